"""Serves a folder over HTTPS on 127.0.0.1 for the updater's tests.

Arguments: the folder, the certificate and its key. Prints the port once it listens, then serves until its
standard input closes. Each request's path is appended to requests.log in the folder.

Two paths misbehave on purpose: /short/NAME announces the whole length of NAME but sends only its first half
and closes; /endless.xml sends the start of a feed and then padding without a length until the client goes,
and then appends the number of bytes it sent to sent.log.
"""
import http.server
import os
import ssl
import sys
import threading

root, certificate, key = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *arguments, **keywords):
        super().__init__(*arguments, directory=root, **keywords)

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/short/"):
            with open(os.path.join(root, self.path[len("/short/"):]), "rb") as file:
                contents = file.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(contents)))
            self.end_headers()
            self.wfile.write(contents[: len(contents) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path == "/endless.xml":
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.end_headers()
            sent = 0
            padding = b"<!--" + b" " * 65536 + b"-->"
            try:
                self.wfile.write(b'<?xml version="1.0"?><rss version="2.0"><channel>')
                while sent < 1024 * 1024 * 1024:
                    self.wfile.write(padding)
                    sent += len(padding)
            except OSError:
                pass
            with open(os.path.join(root, "sent.log"), "a") as log:
                log.write(str(sent) + "\n")
            self.close_connection = True
            return
        super().do_GET()

    def log_message(self, *arguments):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
