/*
 * Host-facing queries and settings that read or change broadcaster state by handing a small
 * function object to actor_.call and awaiting its result: whether a connection exists, the
 * listener's peer-to-peer switch, and the paired peers known to admission.
 */
#include "session/ScreenStreamBroadcaster.hpp"

#include <algorithm>
#include <utility>

namespace quillbridge {

// Named function objects below: a temporary with captures inside a co_await expression is destroyed twice
// by this compiler.

asio::awaitable<bool> ScreenStreamBroadcaster::hasConnection() {
    // Each method takes shared_from_this first, so the broadcaster stays alive until the actor
    // call returns.
    auto self = shared_from_this();
    auto work = [this] { return connection_ != nullptr; };
    co_return co_await actor_.call(std::move(work));
}

asio::awaitable<bool> ScreenStreamBroadcaster::peerToPeerEnabled() {
    auto self = shared_from_this();
    auto work = [this] { return listener_->peerToPeerEnabled(); };
    co_return co_await actor_.call(std::move(work));
}

asio::awaitable<void> ScreenStreamBroadcaster::setPeerToPeerEnabled(bool enabled) {
    auto self = shared_from_this();
    auto work = [this, enabled] { listener_->setPeerToPeerEnabled(enabled); };
    co_await actor_.call(std::move(work));
}

asio::awaitable<std::vector<PairedPeerRecord>> ScreenStreamBroadcaster::pairedPeers() {
    auto self = shared_from_this();
    auto work = [this] { return admission_->pairedPeers(); };
    co_return co_await actor_.call(std::move(work));
}

}  // namespace quillbridge
