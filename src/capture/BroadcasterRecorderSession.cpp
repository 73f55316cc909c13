/*
 * Adapts a ScreenStreamBroadcaster to the ScreenRecorderSession interface by forwarding each call
 * to the broadcaster held since construction. The stream accessors hand out references to the
 * broadcaster's own streams, so subscribers through this session and through the broadcaster see
 * the same events. Each coroutine awaits the broadcaster's matching coroutine and returns its
 * result unchanged. Only three methods add anything of their own: sendAudioBuffer drops a null
 * buffer, endSessionKeepingListener passes fixed arguments, and updateCapturedDisplay converts a
 * display report into a CapturedDisplay.
 */
#include "capture/BroadcasterRecorderSession.hpp"

#include <stdexcept>
#include <utility>

namespace quillbridge {

BroadcasterRecorderSession::BroadcasterRecorderSession(std::shared_ptr<ScreenStreamBroadcaster> broadcaster)
    : broadcaster_(std::move(broadcaster)) {
    // This is the only null check; every other method dereferences broadcaster_ without one, so a
    // null broadcaster has to be rejected here.
    if (!broadcaster_) {
        throw std::invalid_argument("BroadcasterRecorderSession needs a broadcaster");
    }
}

AsyncStream<ScreenRecorderSession::State>& BroadcasterRecorderSession::updates() {
    // The reference stays valid while the broadcaster lives; the session's shared ownership keeps
    // the broadcaster alive at least as long as the session.
    return broadcaster_->updates();
}

AsyncStream<StreamConfigurationMessage>& BroadcasterRecorderSession::configurations() {
    return broadcaster_->configurations();
}

AsyncStream<std::optional<ScreenRecorderSession::PairingPrompt>>&
BroadcasterRecorderSession::pairingPrompts() {
    return broadcaster_->pairingPrompts();
}

AsyncStream<bool>& BroadcasterRecorderSession::personaCameraSharingStates() {
    return broadcaster_->personaCameraSharingStates();
}

AsyncStream<bool>& BroadcasterRecorderSession::microphoneSharingStates() {
    return broadcaster_->microphoneSharingStates();
}

AsyncStream<std::monostate>& BroadcasterRecorderSession::pairedPeerChanges() {
    return broadcaster_->pairedPeerChanges();
}

asio::awaitable<bool> BroadcasterRecorderSession::hasConnection() {
    co_return co_await broadcaster_->hasConnection();
}

asio::awaitable<void> BroadcasterRecorderSession::startObservingKeyboardLayoutChanges() {
    co_await broadcaster_->startObservingKeyboardLayoutChanges();
}

asio::awaitable<void> BroadcasterRecorderSession::startListening() {
    co_await broadcaster_->startListening();
}

asio::awaitable<void> BroadcasterRecorderSession::restartListening() {
    co_await broadcaster_->restartListening();
}

asio::awaitable<void> BroadcasterRecorderSession::stopListeningIfNotConnected() {
    co_await broadcaster_->stopListeningIfNotConnected();
}

asio::awaitable<void> BroadcasterRecorderSession::stopListeningForGood() {
    co_await broadcaster_->stopListeningForGood();
}

asio::awaitable<void> BroadcasterRecorderSession::stop() {
    co_await broadcaster_->stop();
}

asio::awaitable<void> BroadcasterRecorderSession::endSessionKeepingListener() {
    // Ends the session with nullptr as the first argument and the broadcaster's idle state. The
    // two trailing flags are fixed to true, so callers of this interface cannot choose them.
    co_await broadcaster_->endSession(nullptr, ScreenStreamBroadcaster::State::idle(), true, true);
}

asio::awaitable<bool> BroadcasterRecorderSession::wakeDisplayForActiveConnection() {
    co_return co_await broadcaster_->wakeDisplayForActiveConnection();
}

asio::awaitable<bool> BroadcasterRecorderSession::peerToPeerEnabled() {
    co_return co_await broadcaster_->peerToPeerEnabled();
}

asio::awaitable<void> BroadcasterRecorderSession::setPeerToPeerEnabled(bool enabled) {
    co_await broadcaster_->setPeerToPeerEnabled(enabled);
}

asio::awaitable<void> BroadcasterRecorderSession::encodeOrDeferVideoFrame(
    std::shared_ptr<const CapturedVideoFrame> frame) {
    // The frame's shared pointer is moved on rather than copied, so this wrapper adds no reference
    // count of its own.
    co_await broadcaster_->encodeOrDeferVideoFrame(std::move(frame));
}

asio::awaitable<void> BroadcasterRecorderSession::completePendingFrames() {
    co_await broadcaster_->completePendingFrames();
}

asio::awaitable<bool> BroadcasterRecorderSession::deliverVideoFrame(
    std::shared_ptr<const CapturedVideoFrame> frame, bool askConnection) {
    // askConnection is passed through as given, and the bool comes straight from the broadcaster.
    co_return co_await broadcaster_->deliverVideoFrame(std::move(frame), askConnection);
}

asio::awaitable<void> BroadcasterRecorderSession::sendAudioBuffer(
    std::shared_ptr<const AudioPCMBuffer> buffer) {
    // A null buffer is ignored, because the broadcaster takes the buffer by reference and there
    // would be nothing to dereference.
    if (!buffer) {
        co_return;
    }
    // The shared pointer parameter lives in the coroutine frame, which keeps the buffer alive
    // across the await while the broadcaster uses the reference.
    co_await broadcaster_->sendAudioDatagrams(*buffer);
}

asio::awaitable<void> BroadcasterRecorderSession::updateCapturedDisplay(CapturedDisplayReport report) {
    // Flattens the report's nested frame, point size and pixel size into CapturedDisplay's
    // separate fields. The designated initialisers must follow the declaration order of
    // CapturedDisplay's members.
    CapturedDisplay display{
        .displayID = report.displayID,
        .frameRate = report.frameRate,
        .frame = DisplayRect{report.frame.x, report.frame.y, report.frame.width, report.frame.height},
        .pointWidth = report.pointSize.width,
        .pointHeight = report.pointSize.height,
        .pixelWidth = report.pixelSize.width,
        .pixelHeight = report.pixelSize.height,
    };
    co_await broadcaster_->updateCapturedDisplay(std::move(display));
}

asio::awaitable<void> BroadcasterRecorderSession::applyVideoCodec(StreamCodec codec) {
    // The session's apply names map onto the broadcaster's set methods, with the value passed
    // unchanged.
    co_await broadcaster_->setVideoCodec(codec);
}

asio::awaitable<void> BroadcasterRecorderSession::applyFrameRate(int framesPerSecond) {
    co_await broadcaster_->setVideoFrameRate(framesPerSecond);
}

asio::awaitable<void> BroadcasterRecorderSession::requestVideoEncodingPipelineReset() {
    // The flag is always true; this interface offers no way to request the reset with false.
    co_await broadcaster_->requestVideoEncodingPipelineReset(true);
}

asio::awaitable<void> BroadcasterRecorderSession::submitPairingCode(std::string code) {
    co_await broadcaster_->submitPairingCode(std::move(code));
}

asio::awaitable<void> BroadcasterRecorderSession::cancelPairing() {
    co_await broadcaster_->cancelPairing();
}

asio::awaitable<void> BroadcasterRecorderSession::forgetPairedPeer(Uuid id) {
    co_await broadcaster_->forgetPairedPeer(id);
}

asio::awaitable<std::vector<PairedPeerRecord>> BroadcasterRecorderSession::pairedPeers() {
    co_return co_await broadcaster_->pairedPeers();
}

asio::awaitable<void> BroadcasterRecorderSession::setPersonaCameraRequested(bool isRequested,
                                                                            std::uint64_t revision) {
    // The revision is forwarded untouched; this wrapper compares or orders nothing itself.
    co_await broadcaster_->setPersonaCameraRequested(isRequested, revision);
}

asio::awaitable<void> BroadcasterRecorderSession::setMicrophoneRequested(bool isRequested,
                                                                         std::uint64_t revision) {
    // The microphone request is forwarded the same way as the camera one, revision included.
    co_await broadcaster_->setMicrophoneRequested(isRequested, revision);
}

}  // namespace quillbridge
