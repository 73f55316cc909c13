#include "support/quic/HandshakeFlood.hpp"

#include <chrono>
#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

namespace quillbridge {

HandshakeFlood::HandshakeFlood(std::uint16_t relayPort, int count, QuicTestClient::Options options) {
    for (int i = 0; i < count; ++i) {
        signals_.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(context_, attempt(relayPort, options),
                       asio::bind_cancellation_slot(signals_.back()->slot(), asio::detached));
    }
    // The context runs out of work once every attempt has ended.
    thread_ = std::thread([this] {
        context_.run();
        attemptsEnded_.set_value();
    });
}

HandshakeFlood::~HandshakeFlood() {
    stop();
    // Attempts that did not end stay where they are: the client's transport ends them as it goes.
    context_.stop();
    thread_.join();
}

bool HandshakeFlood::stop() {
    if (!stopped_) {
        stopped_ = true;
        asio::post(context_, [this] {
            for (auto& signal : signals_) {
                signal->emit(asio::cancellation_type::all);
            }
        });
        // Well within the handshake time-out (10 s): attempts that end in time ended because they were
        // cancelled.
        allEnded_ =
            attemptsEnded_.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
    return allEnded_;
}

asio::awaitable<void> HandshakeFlood::attempt(std::uint16_t relayPort, QuicTestClient::Options options) {
    for (;;) {
        ++started_;
        try {
            co_await client_.connect(relayPort, options);
        } catch (const std::exception&) {
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return;
        }
    }
}

}  // namespace quillbridge
