/*
 * Relays UDP between clients and a server on the test loopback address. Each datagram is dropped
 * with probability lossRate, and each kept one is delayed by options_.delay. Client datagrams
 * arrive through the base relay, server datagrams through serverSide_, and both pass through
 * relay(), which either drops a datagram or queues it in pending_ keyed by its due time. One timer
 * is armed for the earliest due time; when it fires it sends all due datagrams and rearms.
 * clientsForwarded counts the distinct client endpoints whose datagrams reached the server.
 */
#include "support/quic/LossyUdpRelay.hpp"

#include <array>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "support/quic/TestLoopback.hpp"
#include "support/quic/UdpRelay.hpp"

namespace quillbridge {

class LossyUdpRelay::Impl final : public UdpRelay {
public:
    static asio::ip::address loopback() { return asio::ip::make_address(testLoopbackAddress()); }

    Impl(std::uint16_t serverPort, Options options)
        : UdpRelay(loopback()),
          options_(options),
          random_(options.seed),
          serverSide_(context_, asio::ip::udp::endpoint(loopback(), 0)),
          server_(loopback(), serverPort),
          timer_(context_) {
        // Server replies arrive on serverSide_, the same socket that forwards client datagrams to
        // the server.
        receiveRepeatedly(serverSide_, serverBuffer_, serverSender_,
                          [this](std::size_t length) { relay(serverBuffer_.data(), length, false); });
        start();
    }

    ~Impl() override { stop(); }

    void retarget(std::uint16_t serverPort) {
        // The change is posted onto the relay's context, so server_ is written by the context that
        // also reads it when sending, not by the caller.
        asio::post(context_, [this, serverPort] { server_.port(serverPort); });
    }

    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::size_t> clientsForwarded{0};

private:
    struct Pending {
        std::vector<std::uint8_t> data;
        bool toServer = false;
        asio::ip::udp::endpoint client;
    };

    void receivedFromClient(std::size_t length) override { relay(clientBuffer_.data(), length, true); }

    void relay(const std::uint8_t* data, std::size_t length, bool toServer) {
        // When forwardsToClient is off, traffic toward the client is dropped outright, and no
        // random number is drawn for it. Otherwise a uniform draw below lossRate drops the
        // datagram; for example, lossRate 0.25 drops about one in four.
        if ((!toServer && !options_.forwardsToClient) ||
            std::uniform_real_distribution<double>(0.0, 1.0)(random_) < options_.lossRate) {
            ++dropped;
            return;
        }
        ++forwarded;
        const auto due = std::chrono::steady_clock::now() + options_.delay;
        // The bytes are copied because the receive buffer is reused for the next datagram. Entries
        // with equal due times keep their arrival order in the multimap.
        pending_.emplace(due, Pending{std::vector<std::uint8_t>(data, data + length), toServer, client_});
        schedule();
    }

    void schedule() {
        if (pending_.empty()) {
            return;
        }
        const auto due = pending_.begin()->first;
        // The timer is left alone when it already fires at or before the earliest due time.
        // Otherwise it is rearmed earlier, and expires_at cancels the wait already pending.
        if (armed_ && armedFor_ <= due) {
            return;
        }
        armed_ = true;
        armedFor_ = due;
        timer_.expires_at(due);
        timer_.async_wait([this](std::error_code error) {
            // A wait cancelled by rearming ends here without touching armed_, which now belongs to
            // the newer wait.
            if (error) {
                return;
            }
            armed_ = false;
            const auto now = std::chrono::steady_clock::now();
            // Sends every datagram already due, in due-time order, then rearms for whatever
            // remains.
            while (!pending_.empty() && pending_.begin()->first <= now) {
                auto node = pending_.extract(pending_.begin());
                std::error_code ignored;
                if (node.mapped().toServer) {
                    serverSide_.send_to(asio::buffer(node.mapped().data), server_, 0, ignored);
                    clients_.insert(node.mapped().client);
                    // The size is stored in an atomic so that the getter never has to read the
                    // set.
                    clientsForwarded = clients_.size();
                } else {
                    clientSide_.send_to(asio::buffer(node.mapped().data), client_, 0, ignored);
                }
            }
            schedule();
        });
    }

    Options options_;
    std::mt19937 random_;
    asio::ip::udp::socket serverSide_;
    asio::ip::udp::endpoint server_;
    asio::ip::udp::endpoint serverSender_;
    std::array<std::uint8_t, 65536> serverBuffer_{};
    std::multimap<std::chrono::steady_clock::time_point, Pending> pending_;
    std::set<asio::ip::udp::endpoint> clients_;
    asio::steady_timer timer_;
    bool armed_ = false;
    std::chrono::steady_clock::time_point armedFor_{};
};

LossyUdpRelay::LossyUdpRelay(std::uint16_t serverPort, Options options)
    : impl_(std::make_unique<Impl>(serverPort, options)) {}

LossyUdpRelay::~LossyUdpRelay() = default;

std::uint16_t LossyUdpRelay::port() const {
    return impl_->port();
}

void LossyUdpRelay::retarget(std::uint16_t serverPort) {
    impl_->retarget(serverPort);
}

std::uint64_t LossyUdpRelay::forwarded() const {
    return impl_->forwarded;
}

std::uint64_t LossyUdpRelay::dropped() const {
    return impl_->dropped;
}

std::size_t LossyUdpRelay::clientsForwarded() const {
    return impl_->clientsForwarded;
}

}  // namespace quillbridge
