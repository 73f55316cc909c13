/*
 * Drives activation of the Persona camera extension and turns camera notifications into a demand
 * flag. create() registers a notification observer that posts each named notification onto the
 * main actor. There, demand-started and demand-stopped are passed to the demand handler only when
 * the value changes. activateExtension() submits one activation request, and the extension manager
 * calls back with a replacement decision, approval, properties and a finish or fail result. Each
 * callback is matched against the stored request ID and moves the permission state. After a
 * completed activation, a task looks for the camera device in the registry a fixed number of times
 * and shows a restart alert once if it never appears.
 */
#include "bridge/SystemPersonaVirtualCameraController.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {

namespace {

namespace Notifications = CameraNotifications;

// On this system nothing waits for a restart: the camera program runs or it could not be started, and its
// journal says why.
constexpr std::string_view restartAlertMessage = "Persona Camera Not Available";
constexpr std::string_view restartAlertInformativeText =
    "The Persona camera program could not be started, so apps do not see the camera. See journalctl --user "
    "-u "
    "quillbridge-camera-extension for the reason.";
constexpr std::string_view restartAlertButtonTitle = "OK";

}  // namespace

std::shared_ptr<SystemPersonaVirtualCameraController> SystemPersonaVirtualCameraController::create(
    Dependencies dependencies) {
    std::shared_ptr<SystemPersonaVirtualCameraController> controller(
        new SystemPersonaVirtualCameraController(std::move(dependencies)));
    // Observation starts only after the shared_ptr exists, because the observer captures
    // weak_from_this(), which would be empty inside the constructor.
    controller->observeDemandNotifications();
    return controller;
}

SystemPersonaVirtualCameraController::SystemPersonaVirtualCameraController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

SystemPersonaVirtualCameraController::~SystemPersonaVirtualCameraController() {
    // Removes the observer first so no more notifications are posted for this controller, then
    // cancels the registration check.
    if (dependencies_.notifications)
        dependencies_.notifications->setObserver(nullptr);
    registrationVerificationTask_.cancel();
}

void SystemPersonaVirtualCameraController::observeDemandNotifications() {
    if (!dependencies_.notifications)
        return;
    dependencies_.notifications->setObserver(
        [weak = weak_from_this(), mainActor = dependencies_.mainActor](std::string name) {
            // Notifications with an empty name are dropped on the notifier's thread. The rest are
            // handled on the main actor through a weak pointer, so one that arrives after
            // destruction is ignored.
            if (name.empty())
                return;
            asio::post(mainActor, [weak, name = std::move(name)] {
                if (auto self = weak.lock())
                    self->handleNotification(name);
            });
        });
}

void SystemPersonaVirtualCameraController::handleNotification(const std::string& name) {
    // Names other than the two demand notifications are ignored.
    if (name == Notifications::demandStarted)
        publishDemand(true);
    else if (name == Notifications::demandStopped)
        publishDemand(false);
}

void SystemPersonaVirtualCameraController::setDemandChangedHandler(std::function<void(bool)> handler) {
    demandChangedHandler_ = std::move(handler);
}

void SystemPersonaVirtualCameraController::setPermissionStateChangedHandler(
    std::function<void(PermissionState)> handler) {
    permissionStateChangedHandler_ = std::move(handler);
}

void SystemPersonaVirtualCameraController::changePermissionState(PermissionState state) {
    const PermissionState previous = std::exchange(permissionState_, state);
    // The handler fires only on a change, so setting the same state twice calls it once.
    if (previous != state && permissionStateChangedHandler_)
        permissionStateChangedHandler_(state);
}

void SystemPersonaVirtualCameraController::publishDemand(bool demand) {
    const bool previous = std::exchange(lastPublishedDemand_, demand);
    if (previous != demand && demandChangedHandler_)
        demandChangedHandler_(demand);
}

void SystemPersonaVirtualCameraController::postDemandQuery() {
    if (dependencies_.notifications)
        dependencies_.notifications->post(Notifications::demandQuery);
}

void SystemPersonaVirtualCameraController::activateExtension() {
    // hasSubmittedActivationRequest_ is reset only in requestDidFail(), and not after a
    // redundant-activation cancel. Once an activation completes, later calls do nothing.
    if (hasSubmittedActivationRequest_ || isActivationInProgress_)
        return;
    hasSubmittedActivationRequest_ = true;
    isActivationInProgress_ = true;
    changePermissionState(PermissionState::activating);
    logger_.notice("Activating or updating the Persona camera extension");
    activationRequest_ = dependencies_.extensionManager->submitActivationRequest(weak_from_this());
}

void SystemPersonaVirtualCameraController::refreshExtensionProperties() {
    propertiesRequest_ = dependencies_.extensionManager->submitPropertiesRequest(weak_from_this());
}

CameraExtensionReplacementAction SystemPersonaVirtualCameraController::actionForReplacingExtension(
    CameraExtensionRequestID, const CameraExtensionProperties& installed,
    const CameraExtensionProperties& replacement) {
    // A matching bundle and short version means the installed extension is current. The
    // replacement is canceled, and the flag marks the failure that follows as expected.
    if (installed.bundleVersion == replacement.bundleVersion &&
        installed.shortVersion == replacement.shortVersion) {
        isCancelingRedundantActivation_ = true;
        return CameraExtensionReplacementAction::cancel;
    }
    // A real replacement first publishes demand off when it was on.
    if (lastPublishedDemand_)
        publishDemand(false);
    logger_.notice("Replacing Persona camera extension ", installed.shortVersion, " (",
                   installed.bundleVersion, ") with ", replacement.shortVersion, " (",
                   replacement.bundleVersion, ")");
    return CameraExtensionReplacementAction::replace;
}

void SystemPersonaVirtualCameraController::requestNeedsUserApproval(CameraExtensionRequestID) {
    logger_.notice("The Persona camera extension is waiting for user approval");
    changePermissionState(PermissionState::requiresApproval);
}

void SystemPersonaVirtualCameraController::requestFoundProperties(
    CameraExtensionRequestID request, const std::vector<CameraExtensionProperties>& properties) {
    // Replies to other requests, or to one already answered, are ignored, and an empty list leaves
    // the state as it is.
    if (propertiesRequest_ != request)
        return;
    propertiesRequest_.reset();
    if (properties.empty())
        return;
    // Order of precedence: any entry awaiting approval gives requiresApproval; else any enabled
    // entry gives granted; else any entry not uninstalling gives requiresApproval. If every entry
    // is uninstalling, the state is unchanged.
    if (std::ranges::any_of(properties, &CameraExtensionProperties::isAwaitingUserApproval))
        changePermissionState(PermissionState::requiresApproval);
    else if (std::ranges::any_of(properties, &CameraExtensionProperties::isEnabled))
        changePermissionState(PermissionState::granted);
    else if (std::ranges::any_of(properties, [](const auto& entry) { return !entry.isUninstalling; }))
        changePermissionState(PermissionState::requiresApproval);
}

void SystemPersonaVirtualCameraController::requestDidFinish(CameraExtensionRequestID request,
                                                            CameraExtensionActivationResult result) {
    if (activationRequest_ != request)
        return;
    // Every outcome, including an unknown one, clears both in-progress flags and ends by posting a
    // demand query.
    activationRequest_.reset();
    isActivationInProgress_ = false;
    isCancelingRedundantActivation_ = false;
    switch (result) {
        case CameraExtensionActivationResult::completed:
            logger_.notice("Persona camera extension activation completed");
            changePermissionState(PermissionState::granted);
            startRegistrationVerification();
            break;
        case CameraExtensionActivationResult::willCompleteAfterReboot:
            logger_.notice("Persona camera extension activation will complete after restart");
            changePermissionState(PermissionState::granted);
            // A reboot-pending activation counts as granted but also shows the one-time restart
            // alert.
            presentRestartAlert();
            break;
        case CameraExtensionActivationResult::unknown:
            logger_.notice("Persona camera extension activation returned an unknown completion result");
            break;
    }
    postDemandQuery();
}

void SystemPersonaVirtualCameraController::requestDidFail(CameraExtensionRequestID request,
                                                          const CameraExtensionRequestError& error) {
    // A failed properties read is only logged; it does not touch the activation state.
    if (propertiesRequest_ == request) {
        propertiesRequest_.reset();
        logger_.error("Could not read Persona camera extension state: ", error.description);
        return;
    }
    if (activationRequest_ != request)
        return;
    activationRequest_.reset();
    isActivationInProgress_ = false;
    // A failure that follows the cancel chosen in actionForReplacingExtension() is not logged as
    // an error. Properties are re-read, and hasSubmittedActivationRequest_ stays set, so
    // activation is not attempted again.
    if (isCancelingRedundantActivation_) {
        isCancelingRedundantActivation_ = false;
        refreshExtensionProperties();
        postDemandQuery();
        return;
    }
    hasSubmittedActivationRequest_ = false;
    // An authorization-required error from the system extension domain sets requiresApproval
    // directly; any other error re-reads the properties to work out the state.
    if (error.isSystemExtensionDomain && error.code == CameraExtensionRequestError::authorizationRequiredCode)
        changePermissionState(PermissionState::requiresApproval);
    else
        refreshExtensionProperties();
    logger_.error("Persona camera extension activation failed: ", error.description);
    postDemandQuery();
}

void SystemPersonaVirtualCameraController::startRegistrationVerification() {
    // Assigning replaces any earlier verification task.
    registrationVerificationTask_ =
        Task::spawn(dependencies_.mainActor,
                    verifyRegistration(weak_from_this(), dependencies_.deviceRegistry, *dependencies_.clock),
                    "persona camera registration check");
}

// Holds the controller only weakly, so the loop can outlive it without touching it. Cancellation
// is checked before and after each lookup. With a count of 3, it looks up and sleeps three times,
// then logs the error and shows the alert.
asio::awaitable<void> SystemPersonaVirtualCameraController::verifyRegistration(
    std::weak_ptr<SystemPersonaVirtualCameraController> weak, std::shared_ptr<CameraDeviceRegistry> registry,
    Clock& clock) {
    for (int attempt = 0; attempt < registrationLookupCount; ++attempt) {
        if (isCancelled(co_await asio::this_coro::cancellation_state))
            co_return;
        const bool found = co_await registry->containsDevice(std::string(CameraDeviceIdentifiers::deviceUID));
        if (isCancelled(co_await asio::this_coro::cancellation_state))
            co_return;
        if (found) {
            if (auto self = weak.lock()) {
                self->logger_.notice("Persona camera PipeWire node registration verified");
                self->postDemandQuery();
            }
            co_return;
        }
        co_await clock.sleepFor(registrationLookupInterval);
    }
    if (isCancelled(co_await asio::this_coro::cancellation_state))
        co_return;
    if (auto self = weak.lock()) {
        self->logger_.error("Persona camera extension is enabled but its PipeWire node is unavailable");
        self->presentRestartAlert();
    }
}

void SystemPersonaVirtualCameraController::presentRestartAlert() {
    // Shown at most once per controller, whether from a reboot-pending activation or a failed
    // registration check. The flag is set even when no alert presenter is configured.
    if (didPresentRestartAlert_)
        return;
    didPresentRestartAlert_ = true;
    if (dependencies_.restartAlert)
        dependencies_.restartAlert->presentWarning(restartAlertMessage, restartAlertInformativeText,
                                                   restartAlertButtonTitle);
}

}  // namespace quillbridge
