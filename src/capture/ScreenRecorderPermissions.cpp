/*
 * Tracks which mandatory grants the recorder lacks, and from that decides whether streaming may
 * start and what the host listener should do. Each refresh or request asks the permission probe,
 * then hands the answer to recordPermission. recordPermission adds or removes the issue in
 * permissionIssues_, recomputes mandatoryGrantMissing_ and notifies observers.
 * refreshPermissionState runs both probes and only then marks the mandatory check as done.
 * checkMandatoryPermissions stops early when the probes still agree with what was recorded;
 * otherwise resolveLocalNetworkPermission stops, starts or restarts the listener according to the
 * recorded issues.
 */
#include "capture/ScreenRecorder.hpp"

namespace quillbridge {

void ScreenRecorder::recordPermission(MandatoryPermissionIssue issue, bool granted) {
    if (granted) {
        permissionIssues_.erase(issue);
    } else {
        permissionIssues_.insert(issue);
    }
    // Only the screen-and-audio and synthetic-input issues count here, so a local network issue on
    // its own leaves this false.
    mandatoryGrantMissing_ = permissionIssues_.contains(MandatoryPermissionIssue::screenAndAudioCapture) ||
                             permissionIssues_.contains(MandatoryPermissionIssue::syntheticInput);
    // Observers are notified on every call, even when the set did not change.
    notify(ScreenRecorderProperty::permissionIssues);
}

void ScreenRecorder::refreshScreenCapturePermission() {
    recordPermission(MandatoryPermissionIssue::screenAndAudioCapture,
                     dependencies_.permissionProbe->isScreenCaptureGranted());
}

void ScreenRecorder::refreshAccessibilityPermission() {
    recordPermission(MandatoryPermissionIssue::syntheticInput,
                     dependencies_.permissionProbe->isSyntheticInputGranted());
}

void ScreenRecorder::refreshPermissionState() {
    // The camera extension is refreshed only while Persona camera sharing is on; a null camera
    // controller is skipped.
    if (isPersonaCameraSharingEnabled_ && dependencies_.cameraController) {
        dependencies_.cameraController->refreshExtensionProperties();
    }
    refreshScreenCapturePermission();
    refreshAccessibilityPermission();
    // Set after both probes are recorded, so canStartStreaming and checkMandatoryPermissions never
    // see a finished check with a stale issue set.
    assign(hasCompletedMandatoryPermissionCheck_, true,
           ScreenRecorderProperty::hasCompletedMandatoryPermissionCheck);
}

void ScreenRecorder::requestScreenCapturePermission() {
    auto& probe = *dependencies_.permissionProbe;
    if (probe.isScreenCaptureGranted()) {
        recordPermission(MandatoryPermissionIssue::screenAndAudioCapture, true);
        return;
    }
    probe.requestScreenCaptureAccess();
    // The probe is read again after the request; if access is not granted at once, the issue stays
    // recorded.
    recordPermission(MandatoryPermissionIssue::screenAndAudioCapture, probe.isScreenCaptureGranted());
}

void ScreenRecorder::requestAccessibilityPermission() {
    auto& probe = *dependencies_.permissionProbe;
    if (probe.isSyntheticInputGranted()) {
        recordPermission(MandatoryPermissionIssue::syntheticInput, true);
        return;
    }
    probe.requestSyntheticInputAccess();
    refreshAccessibilityPermission();
}

// False until refreshPermissionState has run at least once, even when every probe would grant.
bool ScreenRecorder::canStartStreaming() const {
    return hasCompletedMandatoryPermissionCheck_ &&
           !permissionIssues_.contains(MandatoryPermissionIssue::screenAndAudioCapture) &&
           !permissionIssues_.contains(MandatoryPermissionIssue::syntheticInput) &&
           localNetworkPermissionIsGranted_;
}

asio::awaitable<void> ScreenRecorder::checkMandatoryPermissions() {
    const bool screenGranted = dependencies_.permissionProbe->isScreenCaptureGranted();
    // Before the first check this is false, so a probe that grants still differs from it and
    // forces a full resolve.
    const bool recordedScreenGranted =
        hasCompletedMandatoryPermissionCheck_ &&
        !permissionIssues_.contains(MandatoryPermissionIssue::screenAndAudioCapture);
    const bool inputGranted = dependencies_.permissionProbe->isSyntheticInputGranted();
    const bool recordedInputGranted = hasCompletedMandatoryPermissionCheck_ &&
                                      !permissionIssues_.contains(MandatoryPermissionIssue::syntheticInput);
    // Example: the check is done and screen capture was recorded as granted, but the user revoked
    // it. The probe now says false while the record says true, so the code goes on to resolve.
    if (hasCompletedMandatoryPermissionCheck_ && screenGranted == recordedScreenGranted &&
        inputGranted == recordedInputGranted) {
        co_return;
    }
    co_await resolveLocalNetworkPermission();
}

asio::awaitable<void> ScreenRecorder::resolveLocalNetworkPermission() {
    // A host that shuts down checks nothing more: what follows would start the listener again, and the
    // shutdown stops it itself.
    if (isTerminating_) {
        co_return;
    }
    refreshPermissionState();
    if (!areLocalNetworkPermissionChecksEnabled_ ||
        permissionIssues_.contains(MandatoryPermissionIssue::screenAndAudioCapture) ||
        permissionIssues_.contains(MandatoryPermissionIssue::syntheticInput)) {
        // No advertising before local network handling is enabled or while a grant is missing; a live
        // session is left alone.
        co_await session_->stopListeningIfNotConnected();
        co_return;
    }
    // With no local network issue recorded, the host services start directly.
    if (!permissionIssues_.contains(MandatoryPermissionIssue::localNetwork)) {
        co_await startHostServicesIfPermitted();
        co_return;
    }
    assign(isResolvingLocalNetworkPermission_, true,
           ScreenRecorderProperty::isResolvingLocalNetworkPermission);
    // isTerminating_ is checked again after each suspension, because a shutdown may begin while
    // this coroutine waits.
    const bool connected = co_await session_->hasConnection();
    if (!connected && !isTerminating_) {
        // The restarted listener probes the local network again.
        co_await session_->startObservingKeyboardLayoutChanges();
        if (!isTerminating_) {
            co_await session_->restartListening();
        }
    }
}

}  // namespace quillbridge
