/*
 * Reacts on the recorder's side to session states and to stream configuration messages from the
 * headset. handleSessionState publishes the status text, reloads the paired peers and folds the
 * local network states into three properties plus the localNetwork permission issue. It then
 * either sets up the connection (mute, microphone passthrough, transport requests, capture) or
 * tears it down through endSession. applyStreamConfiguration stores the requested capture settings
 * and pushes the codec and frame rate to the session. It then either restarts capture or merely
 * updates it, depending on whether the HDR mode changed.
 */
#include "capture/ScreenRecorder.hpp"

#include <algorithm>

namespace quillbridge {

namespace {

// Folds the two flags into 0 (off), 1 (HDR) or 2 (canonical HDR); the canonical flag is ignored
// when HDR is off, so (false, true) gives 0.
int hdrMode(bool isHDREnabled, bool usesCanonicalHDR) {
    if (!isHDREnabled) {
        return 0;
    }
    return usesCanonicalHDR ? 2 : 1;
}

}  // namespace

asio::awaitable<void> ScreenRecorder::handleSessionState(State state) {
    using Kind = State::Kind;
    // Prompts come on a stream of their own and may be handled before an earlier state: one that a new
    // session put up after this state (a refused headset pairing again at once) is not this one's. A state
    // that does not say where it stands among the prompts is placed when its handling starts.
    const std::uint64_t promptsBefore = state.pairingPromptsPublished.value_or(pairingPromptsReceived_);
    // A granted state keeps the previous status text and failure flag.
    if (state.kind != Kind::localNetworkPermissionGranted) {
        isStreamingStatusFailure_ = state.kind == Kind::failed;
        assign(streamingStatus_, state.statusText(), ScreenRecorderProperty::streamingStatus);
    }
    co_await reloadPairedPeers();
    const auto setLocalNetwork = [this](bool resolving, bool granted) {
        assign(isResolvingLocalNetworkPermission_, resolving,
               ScreenRecorderProperty::isResolvingLocalNetworkPermission);
        assign(localNetworkPermissionIsGranted_, granted,
               ScreenRecorderProperty::localNetworkPermissionIsGranted);
        // The issue is recorded only when the permission is neither granted nor being resolved.
        // Checking passes (true, false) and erases the issue; a failed check passes (false, false)
        // and inserts it.
        recordPermission(MandatoryPermissionIssue::localNetwork, granted || resolving);
    };
    switch (state.kind) {
        case Kind::connected:
            setLocalNetwork(false, true);
            hasActiveClient_ = true;
            assign(isConnected_, true, ScreenRecorderProperty::isConnected);
            co_await applyConnectionMuteIfNeeded();
            if (isMicrophoneSharingEnabled_) {
                co_await startVirtualMicrophonePassthrough();
            }
            updatePersonaCameraTransportRequest();
            updateMicrophoneTransportRequest();
            co_await startCaptureIfNeeded();
            break;
        case Kind::localNetworkPermissionChecking:
            setLocalNetwork(true, false);
            break;
        case Kind::localNetworkPermissionGranted:
            setLocalNetwork(false, true);
            break;
        case Kind::localNetworkPermissionCheckFailed:
            setLocalNetwork(false, false);
            break;
        case Kind::localNetworkPermissionDenied:
            setLocalNetwork(false, false);
            // A denial keeps the timing coordinator's state; idle, listening and failed states
            // reset it.
            co_await endSession(true, promptsBefore);
            break;
        case Kind::idle:
        case Kind::listening:
        case Kind::failed:
            co_await endSession(false, promptsBefore);
            break;
    }
}

asio::awaitable<void> ScreenRecorder::endSession(bool keepsTimingState, std::uint64_t promptsBefore) {
    hasActiveClient_ = false;
    assign(isConnected_, false, ScreenRecorderProperty::isConnected);
    assign(virtualMicrophoneErrorMessage_, std::optional<std::string>(),
           ScreenRecorderProperty::virtualMicrophoneErrorMessage);
    co_await stopVirtualMicrophonePassthrough();
    updatePersonaCameraTransportRequest();
    updateMicrophoneTransportRequest();
    if (!keepsTimingState && dependencies_.timingCoordinator) {
        dependencies_.timingCoordinator->reset();
    }
    // An expired prompt stays up so that the user sees why pairing ended, and so does a newer session's.
    if (pairingPrompt_ && !pairingPrompt_->isExpired && pairingPromptsReceived_ <= promptsBefore) {
        assign(pairingPrompt_, std::optional<PairingPrompt>(), ScreenRecorderProperty::pairingPrompt);
    }
    co_await stopCapture();
    co_await stopSystemAudioMute();
    // Cleared so that the next connection's configuration waits for that connection's mute
    // handling again.
    hasPendingConnectionConfiguration_ = false;
    hasHandledConnectionMute_ = false;
}

asio::awaitable<void> ScreenRecorder::applyStreamConfiguration(StreamConfigurationMessage message) {
    // Taken before any field is overwritten, so that it can be compared with the new mode below.
    const int modeBefore = hdrMode(isHDREnabled_, usesCanonicalHDR_);
    if (!hasHandledConnectionMute_) {
        hasPendingConnectionConfiguration_ = true;
    }
    captureResolution_ = message.resolution;
    captureFrameRate_ = message.frameRate;
    assign(requestedVideoCodec_, message.videoCodec, ScreenRecorderProperty::requestedVideoCodec);
    assign(isHDREnabled_, message.isHDREnabled, ScreenRecorderProperty::isHDREnabled);
    // Canonical HDR is kept only together with HDR, which keeps hdrMode consistent.
    usesCanonicalHDR_ = message.isHDREnabled && message.usesCanonicalHDR;
    mutesHostAudio_ = message.mutesHostAudio;
    const bool hdrModeChanged = hdrMode(isHDREnabled_, usesCanonicalHDR_) != modeBefore;

    co_await applyConnectionMuteIfNeeded();
    co_await session_->applyVideoCodec(effectiveVideoCodec());
    if (hdrModeChanged) {
        co_await session_->requestVideoEncodingPipelineReset();
    }
    // The frame rate is clamped to at least 1: an effective rate of 0 is sent as 1.
    co_await session_->applyFrameRate(std::max(1, effectiveFrameRate()));

    if (hdrModeChanged) {
        // When the HDR mode changed but no client is active or capture is not running, nothing is
        // restarted and updateCapture is skipped as well.
        if (hasActiveClient_ && isRunning_) {
            // The HDR preset needs a new stream.
            co_await stopCapture();
            co_await startCaptureIfNeeded();
        }
    } else {
        co_await updateCapture();
    }
}

}  // namespace quillbridge
