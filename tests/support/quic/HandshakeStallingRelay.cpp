/*
 * Relays UDP from QUIC clients to a server on loopback but passes back only Retry packets.
 * Handshakes therefore never complete once they get past a Retry. Each client endpoint gets its
 * own upstream socket, whose source address cycles through sourceAddressCount loopback addresses,
 * so the server sees several client addresses. Replies other than Retry are dropped and counted
 * once per client in clientsAnswered; Retries are forwarded and counted in retriesPassed. Both
 * counters are atomics so that the getters can read them while the relay runs.
 */
#include "support/quic/HandshakeStallingRelay.hpp"

#include <array>
#include <atomic>
#include <map>

#include <asio/ip/udp.hpp>

#include "support/quic/UdpRelay.hpp"

namespace quillbridge {

namespace {

// A QUIC version 1 Retry: long header, packet type 3.
bool isRetry(const std::uint8_t* data, std::size_t length) {
    // The top bit marks a long header, and bits 4 and 5 hold the long packet type. For example,
    // first byte 0xF0 gives (0xF0 & 0x30) >> 4 = 3. An empty datagram is never treated as a Retry.
    return length > 0 && (data[0] & 0x80) != 0 && ((data[0] & 0x30) >> 4) == 3;
}

}  // namespace

class HandshakeStallingRelay::Impl final : public UdpRelay {
public:
    Impl(std::uint16_t serverPort, std::size_t sourceAddressCount)
        : UdpRelay(asio::ip::address_v4::loopback()),
          sourceAddressCount_(sourceAddressCount == 0 ? 1 : sourceAddressCount),
          server_(asio::ip::address_v4::loopback(), serverPort) {
        start();
    }

    ~Impl() override { stop(); }

    std::atomic<std::size_t> clientsAnswered{0};
    std::atomic<std::uint64_t> retriesPassed{0};

private:
    struct Upstream {
        explicit Upstream(asio::io_context& context, const asio::ip::address_v4& source)
            : socket(context, asio::ip::udp::endpoint(source, 0)) {}
        asio::ip::udp::socket socket;
        asio::ip::udp::endpoint client;
        asio::ip::udp::endpoint sender;
        std::array<std::uint8_t, 65536> buffer{};
        bool answered = false;
    };

    void receivedFromClient(std::size_t length) override {
        // The first datagram from a new client endpoint creates its upstream, and later ones reuse
        // it, so each client keeps one source address and port toward the server.
        auto found = upstreams_.find(client_);
        if (found == upstreams_.end()) {
            // 127.0.0.2, 127.0.0.3, ...: every address of 127.0.0.0/8 is on the loopback device.
            const auto index = static_cast<std::uint32_t>(upstreams_.size() % sourceAddressCount_);
            const asio::ip::address_v4 source((127u << 24) | (2u + index));
            auto upstream = std::make_unique<Upstream>(context_, source);
            upstream->client = client_;
            found = upstreams_.emplace(client_, std::move(upstream)).first;
            Upstream& added = *found->second;
            // The callback holds a reference to the Upstream. That reference stays valid because
            // the map owns it through unique_ptr and no entry is ever erased.
            receiveRepeatedly(added.socket, added.buffer, added.sender,
                              [this, &added](std::size_t received) { receivedFromServer(added, received); });
        }
        std::error_code ignored;
        found->second->socket.send_to(asio::buffer(clientBuffer_.data(), length), server_, 0, ignored);
    }

    void receivedFromServer(Upstream& upstream, std::size_t length) {
        if (isRetry(upstream.buffer.data(), length)) {
            ++retriesPassed;
            std::error_code ignored;
            clientSide_.send_to(asio::buffer(upstream.buffer.data(), length), upstream.client, 0, ignored);
        } else if (!upstream.answered) {
            upstream.answered = true;
            ++clientsAnswered;
        }
    }

    std::size_t sourceAddressCount_;
    asio::ip::udp::endpoint server_;
    std::map<asio::ip::udp::endpoint, std::unique_ptr<Upstream>> upstreams_;
};

HandshakeStallingRelay::HandshakeStallingRelay(std::uint16_t serverPort, std::size_t sourceAddressCount)
    : impl_(std::make_unique<Impl>(serverPort, sourceAddressCount)) {}

HandshakeStallingRelay::~HandshakeStallingRelay() = default;

std::uint16_t HandshakeStallingRelay::port() const {
    return impl_->port();
}

std::size_t HandshakeStallingRelay::clientsAnswered() const {
    return impl_->clientsAnswered;
}

std::uint64_t HandshakeStallingRelay::retriesPassed() const {
    return impl_->retriesPassed;
}

}  // namespace quillbridge
