/*
 * Turns QuicTestClient::Options into QuicClientParameters and opens a connection through this
 * client's own LinuxQuicTransport. The TLS identity is made once in the constructor and reused by
 * every connect call.
 */
#include "support/quic/QuicTestClient.hpp"

#include <algorithm>

#include "support/quic/TestTLSIdentity.hpp"

namespace quillbridge {

// Delegates with default transport options, so both constructors build the identity and transport
// the same way.
QuicTestClient::QuicTestClient() : QuicTestClient(LinuxQuicTransport::Options{}) {}

QuicTestClient::QuicTestClient(LinuxQuicTransport::Options transportOptions)
    : identity_(makeTestTLSIdentity("Test Headset")),
      transport_(std::make_unique<LinuxQuicTransport>(std::move(transportOptions))) {}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicTestClient::connect(std::uint16_t port,
                                                                         Options options) {
    QuicClientParameters parameters;
    parameters.host = options.host;
    parameters.port = port;
    parameters.alpn = options.alpn;
    // Leaving identity unset makes the headset connect without a client certificate.
    if (options.presentsCertificate) {
        parameters.identity = identity_;
    }
    parameters.idleTimeout = options.idleTimeout;
    parameters.keepAliveInterval = options.keepAliveInterval;
    parameters.maximumDatagramFrameSize = options.maximumDatagramFrameSize;
    parameters.maximumUdpPayloadSize = options.maximumUdpPayloadSize;
    // An empty expected DER installs no validator, so no leaf comparison is made here.
    if (!options.expectedServerCertificateDER.empty()) {
        parameters.serverCertificateValidator = [expected =
                                                     options.expectedServerCertificateDER](ByteView leaf) {
            // The four-iterator std::equal also returns false when the lengths differ, so only a
            // byte-for-byte identical leaf is accepted.
            return std::equal(leaf.begin(), leaf.end(), expected.begin(), expected.end());
        };
    }
    co_return co_await transport_->connect(std::move(parameters));
}

}  // namespace quillbridge
