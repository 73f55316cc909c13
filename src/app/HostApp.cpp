/*
 * Implements HostApp's construction, its hook for completing the permission flow, the help-section
 * opener and the scene-phase handler. The constructor runs its numbered steps in order because
 * later objects take earlier ones. The recorder factory receives *this with the delegate and the
 * activation controller already set, and the presenter, the notification controller and the
 * onboarding coordinator all take the recorder. The delegate's references are filled in only once
 * onboarding exists.
 */
#include "app/HostApp.hpp"

#include <utility>

#include "app/MainActorTask.hpp"
#include "core/Logger.hpp"

namespace quillbridge {

HostApp::HostApp(Environment environment)
    : mainActor_(environment.mainActor), permissionHelpPage_(std::move(environment.permissionHelpPage)) {
    // 1. The delegate, without its references yet.
    applicationDelegate_ = std::make_shared<HostApplicationDelegate>(HostApplicationDelegate::Environment{
        environment.mainActor, environment.application, environment.programPath,
        environment.applicationsFolder, environment.allowsUninstalledProgram});
    // 2. The scene phase starts inactive; changes arrive through handleScenePhaseChange().
    scenePhase_ = ScenePhase::inactive;
    // 3. The activation controller.
    appActivationController_ = environment.appActivationController ? environment.appActivationController
                                                                   : HostAppActivationController::shared();
    // 4. The root model (capture, the session, the mute controller).
    screenRecorder_ = environment.makeScreenRecorder(*this);
    // The defaults store is requested once, after the recorder exists. The same store goes to the
    // notification controller and the onboarding coordinator.
    const auto standardDefaults = environment.standardDefaults();
    // 5. The pairing prompt presenter.
    pairingPromptPresenter_ =
        std::make_shared<PairingPromptPresenter>(screenRecorder_, appActivationController_, mainActor_);
    // 6. The update controller.
    updateController_ = std::make_shared<HostUpdateController>(
        environment.updateReleaseConfiguration, environment.makeUpdaterController, appActivationController_);
    // 7. The notification controller.
    if (environment.makeNotificationCenter) {
        // A notification controller exists only when a factory is given and it returns a center;
        // otherwise notificationController_ stays empty.
        if (auto center = environment.makeNotificationCenter()) {
            // The link holds the update controller weakly, so it never keeps it alive. Once the
            // controller is gone, each callback does nothing, or returns false.
            std::weak_ptr<HostUpdateController> updates = updateController_;
            HostNotificationController::UpdateControllerLink updateLink{
                .setScheduledUpdateDidBecomeAvailable =
                    [updates](
                        HostNotificationController::UpdateControllerLink::ScheduledUpdateAction action) {
                        if (auto controller = updates.lock())
                            controller->scheduledUpdateDidBecomeAvailable = std::move(action);
                    },
                .hasUpdaterController =
                    [updates] {
                        auto controller = updates.lock();
                        // Updating counts as available only when both the update controller and
                        // its updater controller exist.
                        return controller != nullptr && controller->updaterController() != nullptr;
                    },
                .checkForUpdatesWithInterface =
                    [updates] {
                        auto controller = updates.lock();
                        if (controller != nullptr && controller->updaterController() != nullptr)
                            controller->updaterController()->updater().checkForUpdates();
                    },
            };
            notificationController_ =
                std::make_unique<HostNotificationController>(HostNotificationController::Dependencies{
                    mainActor_, screenRecorder_, pairingPromptPresenter_, std::move(updateLink),
                    std::move(center), standardDefaults});
        }
    }
    // 8. The onboarding coordinator.
    permissionOnboarding_ =
        std::make_shared<PermissionOnboardingCoordinator>(PermissionOnboardingCoordinator::Dependencies{
            .mainActor = mainActor_,
            .screenRecorder = screenRecorder_,
            .appActivationController = appActivationController_,
            .defaults = standardDefaults,
            .permissionFlowDidComplete = [this] { permissionFlowDidComplete(); },
            .clock = environment.clock,
        });
    // 10. The delegate's weak references.
    applicationDelegate_->setReferences(screenRecorder_, permissionOnboarding_, appActivationController_);
}

void HostApp::permissionFlowDidComplete() {
    // Without a notification controller, completing the flow requests no authorization.
    if (notificationController_) {
        notificationController_->requestAuthorization();
    }
}

OpenPermissionHelpSection HostApp::openPermissionHelpSection() const {
    // The page pointer is copied into the callable, keeping the page alive as long as the callable
    // lives. With no page, each call logs the requested section and returns.
    return [page = permissionHelpPage_](std::string_view section) {
        if (!page) {
            Logger("App").error("No help page to open at ", section);
            return;
        }
        page->openSection(section);
    };
}

void HostApp::handleScenePhaseChange(ScenePhase, ScenePhase newPhase) {
    // The phase is recorded on every change, so scenePhase() stays current even for phases that
    // trigger nothing else.
    scenePhase_ = newPhase;
    if (newPhase != ScenePhase::active) {
        return;
    }
    // Activation leaves Local Network access alone until the permission flow has completed or its
    // requests have started.
    if (!permissionOnboarding_->hasCompletedPermissionFlow() &&
        !permissionOnboarding_->permissionRequestsHaveStarted()) {
        return;
    }
    // The resolution runs as a coroutine on the main actor. The recorder is captured by shared
    // pointer so it outlives the await, and the string labels the task.
    startUnkeptTask(
        mainActor_,
        [recorder = screenRecorder_]() -> asio::awaitable<void> {
            co_await recorder->resolveLocalNetworkPermission();
        },
        "scene-phase Local Network resolution");
}

}  // namespace quillbridge
