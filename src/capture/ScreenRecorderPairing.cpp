/*
 * Keeps the recorder's list of paired peers and the current pairing prompt in step with the
 * session. Pairing actions (submitting a code, cancelling, forgetting a peer) are passed on to the
 * session. Forgetting a peer reloads the list afterwards. Observers are notified only when the
 * list's contents actually change.
 */
#include "capture/ScreenRecorder.hpp"

#include <algorithm>
#include <utility>

namespace quillbridge {

namespace {

// Equal only when both lists have the same length and, position by position, match on all five
// fields, so a reordered list counts as changed.
bool sameRecords(const std::vector<PairedPeerRecord>& left, const std::vector<PairedPeerRecord>& right) {
    return std::ranges::equal(left, right, [](const PairedPeerRecord& a, const PairedPeerRecord& b) {
        return a.id == b.id && a.name == b.name && a.signingPublicKey == b.signingPublicKey &&
               a.tlsCertificate == b.tlsCertificate && a.lastSeenAt == b.lastSeenAt;
    });
}

}  // namespace

void ScreenRecorder::assignPairedPeers(std::vector<PairedPeerRecord> peers) {
    if (sameRecords(pairedPeers_, peers)) {
        return;
    }
    pairedPeers_ = std::move(peers);
    notify(ScreenRecorderProperty::pairedPeers);
}

void ScreenRecorder::handlePairingPrompt(std::optional<PairingPrompt> prompt) {
    // Every prompt is counted, including an empty one that clears the current prompt.
    ++pairingPromptsReceived_;
    assign(pairingPrompt_, std::move(prompt), ScreenRecorderProperty::pairingPrompt);
}

asio::awaitable<void> ScreenRecorder::submitPairingCode(std::string code) {
    co_await session_->submitPairingCode(std::move(code));
}

asio::awaitable<void> ScreenRecorder::cancelPairing() {
    co_await session_->cancelPairing();
}

asio::awaitable<void> ScreenRecorder::forgetPairedPeer(Uuid id) {
    co_await session_->forgetPairedPeer(id);
    // Reloaded so that the stored list reflects the removal.
    co_await reloadPairedPeers();
}

asio::awaitable<void> ScreenRecorder::reloadPairedPeers() {
    auto peers = co_await session_->pairedPeers();
    assignPairedPeers(std::move(peers));
}

}  // namespace quillbridge
