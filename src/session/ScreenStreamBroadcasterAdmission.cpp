#include "session/ScreenStreamBroadcaster.hpp"

#include <utility>

namespace quillbridge {

// The user's answers to the pairing prompt, handed to the admission on the strand.

asio::awaitable<void> ScreenStreamBroadcaster::submitPairingCode(std::string code) {
    auto self = shared_from_this();
    co_await actor_.run([this, &code]() -> asio::awaitable<void> {
        co_await admission_->submitPairingCode(std::move(code));
    });
}

asio::awaitable<void> ScreenStreamBroadcaster::cancelPairing() {
    auto self = shared_from_this();
    co_await actor_.run([this]() -> asio::awaitable<void> { co_await admission_->cancelPairing(); });
}

asio::awaitable<void> ScreenStreamBroadcaster::forgetPairedPeer(Uuid id) {
    auto self = shared_from_this();
    co_await actor_.run([this, id]() -> asio::awaitable<void> { co_await admission_->forgetPairedPeer(id); });
}

}  // namespace quillbridge
