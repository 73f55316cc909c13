#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include "support/quic/QuicTestClient.hpp"

namespace quillbridge {

// A client that keeps `count` handshakes open through a relay that never lets them finish: each attempt that
// ends is started again at once. Its attempts run on a thread of their own until it is stopped.
class HandshakeFlood {
public:
    HandshakeFlood(std::uint16_t relayPort, int count, QuicTestClient::Options options = {});
    ~HandshakeFlood();
    HandshakeFlood(const HandshakeFlood&) = delete;
    HandshakeFlood& operator=(const HandshakeFlood&) = delete;

    int attemptsStarted() const { return started_; }
    // Cancels every attempt and waits (bounded) until each has ended; false when some did not.
    bool stop();

private:
    asio::awaitable<void> attempt(std::uint16_t relayPort, QuicTestClient::Options options);

    // Each outlives what follows it: a connect still waiting when the client's transport goes is ended on the
    // context, and the attempts' cancellation slots stay valid until the context is gone.
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
    asio::io_context context_;
    QuicTestClient client_;
    std::atomic<int> started_{0};
    std::promise<void> attemptsEnded_;
    std::thread thread_;
    bool stopped_ = false;
    bool allEnded_ = false;
};

}  // namespace quillbridge
