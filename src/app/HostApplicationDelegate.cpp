/*
 * Carries the application's life-cycle events to the recorder, the onboarding coordinator and the
 * activation controller. Each is reached through a weak reference that `setReferences` supplies,
 * so an event that arrives before then, or after that object is gone, takes a fallback. Launch
 * first checks the program's location and may end the application there. Activation and
 * termination each start an unkept task on the main actor. A quit answers `terminateLater` and
 * replies once the recorder's shutdown has finished.
 */
#include "app/HostApplicationDelegate.hpp"

#include <string>
#include <utility>

#include "app/ApplicationsFolderCheck.hpp"
#include "app/MainActorTask.hpp"
#include "core/Logger.hpp"

namespace quillbridge {

HostApplicationDelegate::HostApplicationDelegate(Environment environment)
    : environment_(std::move(environment)) {}

// The three references are only stored here, so the delegate keeps none of these objects alive;
// each handler locks the one it needs when it runs.
void HostApplicationDelegate::setReferences(
    std::weak_ptr<ScreenRecorder> screenRecorder,
    std::weak_ptr<PermissionOnboardingCoordinator> permissionOnboarding,
    std::weak_ptr<HostAppActivationController> appActivationController) {
    screenRecorder_ = std::move(screenRecorder);
    permissionOnboarding_ = std::move(permissionOnboarding);
    appActivationController_ = std::move(appActivationController);
}

void HostApplicationDelegate::applicationDidFinishLaunching() {
    // A failed check has already shown the alert and called `terminate`, so the onboarding must
    // not start behind it.
    if (!ensureRunningFromApplicationsFolder()) {
        return;
    }
    if (auto coordinator = permissionOnboarding_.lock()) {
        coordinator->startIfNeeded();
    }
}

bool HostApplicationDelegate::ensureRunningFromApplicationsFolder() {
    if (ApplicationsFolderCheck::isInside(environment_.programPath, environment_.applicationsFolder)) {
        return true;
    }
    // A build-tree run is logged and let through, with no alert.
    if (environment_.allowsUninstalledProgram) {
        Logger("App").notice("Running from ", environment_.programPath.string(),
                             ", outside the install prefix ", environment_.applicationsFolder.string(),
                             ", as allowed for a build tree");
        return true;
    }
    // The first button opens the folder and the second quits; `AlertResponse::firstButton` selects
    // the first.
    const ApplicationAlert alert{
        std::string(ApplicationsFolderCheck::messageText),
        std::string(ApplicationsFolderCheck::informativeText),
        {std::string(ApplicationsFolderCheck::openFolderButton),
         std::string(ApplicationsFolderCheck::quitButton)},
    };
    auto application = environment_.application;
    if (application->runModalAlert(alert) == AlertResponse::firstButton) {
        // Opens the prefix's `bin` folder, for example `/opt/qb` gives `/opt/qb/bin`; either
        // button then reaches `terminate`.
        application->openFolder(environment_.applicationsFolder / "bin");
    }
    application->terminate();
    return false;
}

void HostApplicationDelegate::applicationDidBecomeActive() {
    auto coordinator = permissionOnboarding_.lock();
    if (!coordinator) {
        return;
    }
    // Either condition is enough: a completed flow, or one whose requests have started; before
    // both, activation does nothing.
    if (!coordinator->hasCompletedPermissionFlow() && !coordinator->permissionRequestsHaveStarted()) {
        return;
    }
    // The task is not kept, so it captures the delegate weakly; when the delegate or the recorder
    // is gone by the time it runs, it ends without a call.
    startUnkeptTask(
        environment_.mainActor,
        [weakSelf = weak_from_this()]() -> asio::awaitable<void> {
            auto self = weakSelf.lock();
            auto recorder = self ? self->screenRecorder_.lock() : nullptr;
            if (recorder) {
                co_await recorder->resolveLocalNetworkPermission();
            }
        },
        "activation Local Network resolution");
}

// The window-visibility flag is ignored. True, so that the default handling runs, when there is no
// controller or when it brought no presented window forward.
bool HostApplicationDelegate::applicationShouldHandleReopen(bool) {
    auto controller = appActivationController_.lock();
    if (!controller) {
        return true;
    }
    return !controller->bringPresentedWindowsToFront();
}

TerminateReply HostApplicationDelegate::applicationShouldTerminate() {
    auto recorder = screenRecorder_.lock();
    // No recorder to shut down, or a second request while the first waits: the process ends at
    // once.
    if (!recorder || isPreparingForTermination_) {
        return TerminateReply::terminateNow;
    }
    // Set before the task starts, so a quit request during the shutdown takes the branch above.
    isPreparingForTermination_ = true;
    startUnkeptTask(
        environment_.mainActor,
        [recorder, application = environment_.application]() -> asio::awaitable<void> {
            try {
                co_await recorder->shutdown();
            } catch (const std::exception& failure) {
                // Quitting goes on: a host that cannot quit would need a second request to end.
                Logger("App").error("The shutdown failed: ", failure.what());
            }
            // Reached after a shutdown that succeeded or failed with a `std::exception`, so the
            // deferred quit gets its answer either way.
            application->replyToApplicationShouldTerminate(true);
        },
        "shutdown");
    return TerminateReply::terminateLater;
}

}  // namespace quillbridge
