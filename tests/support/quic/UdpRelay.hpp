#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace quillbridge {

// What the test relays share: an io_context run on the relay's own thread, the socket clients send to, and
// receive loops that go on until the relay stops. A relay calls start() last in its constructor and stop()
// first in its destructor, so that no handler runs while its members are made or go.
class UdpRelay {
public:
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;
    virtual ~UdpRelay();

    // Where clients send to.
    std::uint16_t port() const { return clientSide_.local_endpoint().port(); }

protected:
    explicit UdpRelay(const asio::ip::address& clientSideAddress);

    void start();
    void stop();

    // A datagram of `length` bytes from client_ is in clientBuffer_. Runs on the relay's thread.
    virtual void receivedFromClient(std::size_t length) = 0;

    // Receives on `socket` into `buffer` (the sender into `sender`) until the relay stops, calling
    // handler(length) for every datagram; receive errors other than the stop are passed over.
    template <typename Handler>
    void receiveRepeatedly(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                           asio::ip::udp::endpoint& sender, Handler handler) {
        socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                                  [this, &socket, buffer, &sender, handler = std::move(handler)](
                                      std::error_code error, std::size_t length) mutable {
                                      if (error == asio::error::operation_aborted) {
                                          return;
                                      }
                                      if (!error) {
                                          handler(length);
                                      }
                                      receiveRepeatedly(socket, buffer, sender, std::move(handler));
                                  });
    }

    asio::io_context context_;
    asio::ip::udp::socket clientSide_;
    // The sender of the latest datagram from a client.
    asio::ip::udp::endpoint client_;
    std::array<std::uint8_t, 65536> clientBuffer_{};

private:
    std::thread thread_;
};

}  // namespace quillbridge
