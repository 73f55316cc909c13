// The application's root object, its delegate and the onboarding coordinator's launch entry, around a
// recorder made of fakes.
#include "app/HostApp.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "AppTestDoubles.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

// Passed to the app as its applications folder. installedProgram lies inside it, so launches from
// it pass the location check, and the folder the alert offers to open is this prefix's bin
// directory.
const std::filesystem::path installPrefix = "/opt/quillbridge-test-prefix";
const std::filesystem::path installedProgram = installPrefix / "bin/quillbridge-host";

// Each test builds the HostApp itself through makeApp, so it can set the defaults, the program
// path or allowsUninstalled first; the executor, fakes and clock come from AppTest.
class HostAppTest : public AppTest {
protected:
    // The recorder exists before any app so that makeScreenRecorder can hand back this same
    // instance and tests can compare the delegate's reference with it.
    void SetUp() override { makeRecorder(); }

    void TearDown() override {
        // The app goes first, and settle then runs whatever its destruction posted on the main
        // actor, so no queued work is left for the next test.
        app.reset();
        settle();
    }

    // The update configuration is empty and the updater, notification centre and help page
    // factories are null, so only the recorder, defaults, activation controller and clock take
    // part. The recorder factory also checks what exists at that point of construction, counting
    // its calls in recorderCreations.
    void makeApp(std::filesystem::path program = installedProgram) {
        app = std::make_unique<HostApp>(HostApp::Environment{
            .mainActor = context.get_executor(),
            .application = application,
            .programPath = std::move(program),
            .applicationsFolder = installPrefix,
            .allowsUninstalledProgram = allowsUninstalled,
            .makeScreenRecorder =
                [this](const HostApp& partial) {
                    // Counted so tests can check that the graph asks for exactly one recorder.
                    ++recorderCreations;
                    // What exists when the recorder is made: the delegate (without its references yet) and
                    // the activation controller; the coordinator comes later.
                    EXPECT_TRUE(partial.applicationDelegate());
                    EXPECT_TRUE(partial.applicationDelegate()->screenRecorder().expired());
                    EXPECT_EQ(partial.appActivationController(), activationController);
                    EXPECT_FALSE(partial.permissionOnboarding());
                    // The fixture's shared recorder, which the delegate's weak reference must
                    // later lock to.
                    return recorder;
                },
            .standardDefaults = [this] { return defaults; },
            .appActivationController = activationController,
            .updateReleaseConfiguration = {},
            .makeUpdaterController = nullptr,
            .makeNotificationCenter = nullptr,
            .permissionHelpPage = nullptr,
            .clock = clock,
        });
        // Runs the work construction posted, so tests see the app as it settles after being built.
        settle();
    }

    // The coordinator reads these flags when it is built, so this must run before makeApp to have
    // any effect.
    void completeFlowEarlier() {
        defaults->setBoolean(PermissionOnboardingCoordinator::hasStartedDefaultsKey, true);
        defaults->setBoolean(PermissionOnboardingCoordinator::hasCompletedDefaultsKey, true);
    }

    // Dereferences without a check, so it is valid only after makeApp.
    HostApplicationDelegate& delegate() { return *app->applicationDelegate(); }

    std::unique_ptr<HostApp> app;
    int recorderCreations = 0;
    // Read by makeApp, so it must be set before that call; false makes a launch outside
    // installPrefix raise the alert.
    bool allowsUninstalled = false;
};

// Weak references in the delegate must lock to the very objects the app holds. Building alone
// leaves the scene inactive, starts no power observer, resolves nothing and presents no window.
TEST_F(HostAppTest, BuildsTheGraphInOrderAndGivesTheDelegateWeakReferences) {
    makeApp();
    EXPECT_EQ(recorderCreations, 1);
    EXPECT_EQ(delegate().screenRecorder().lock(), recorder);
    EXPECT_EQ(delegate().permissionOnboarding().lock(), app->permissionOnboarding());
    EXPECT_EQ(delegate().appActivationController().lock(), activationController);
    EXPECT_EQ(app->scenePhase(), ScenePhase::inactive);
    // Nothing starts while the graph is built.
    EXPECT_FALSE(power->isStarted());
    // No local-network resolution was asked for during construction.
    EXPECT_FALSE(takeResolutions());
    EXPECT_TRUE(activationController->presentedWindowRoles().empty());
}

TEST_F(HostAppTest, TheCoordinatorsFlagsComeFromTheUserDefaults) {
    makeApp();
    EXPECT_FALSE(app->permissionOnboarding()->hasStartedPermissionFlow());
    EXPECT_FALSE(app->permissionOnboarding()->hasCompletedPermissionFlow());
    // The first app goes before the defaults change, so the second one reads the flags afresh.
    app.reset();
    completeFlowEarlier();
    makeApp();
    EXPECT_TRUE(app->permissionOnboarding()->hasStartedPermissionFlow());
    EXPECT_TRUE(app->permissionOnboarding()->hasCompletedPermissionFlow());
    // Flags read from defaults do not by themselves mean the permission requests have been made in
    // this run.
    EXPECT_FALSE(app->permissionOnboarding()->permissionRequestsHaveStarted());
}

TEST_F(HostAppTest, LaunchAfterACompletedFlowStartsTheObserversAndListens) {
    completeFlowEarlier();
    makeApp();
    delegate().applicationDidFinishLaunching();
    EXPECT_TRUE(power->isStarted());
    // startListening is checked only after settle because it happens on a later turn than the
    // power observer's start.
    settle();
    EXPECT_EQ(session->count("startListening"), 1);
    EXPECT_TRUE(application->alerts.empty());
}

// Started but not completed: launch must wait for the flow, so neither the observers nor a
// resolution begin.
TEST_F(HostAppTest, LaunchBeforeTheFlowCompletedStartsNothing) {
    defaults->setBoolean(PermissionOnboardingCoordinator::hasStartedDefaultsKey, true);
    makeApp();
    delegate().applicationDidFinishLaunching();
    settle();
    EXPECT_FALSE(power->isStarted());
    EXPECT_FALSE(takeResolutions());
}

TEST_F(HostAppTest, LaunchOutsideThePrefixAlertsAndQuitsWithoutOnboarding) {
    // Each alert button is tried in turn. The first opens the prefix's bin folder and then quits,
    // the second only quits, and in both cases there is one alert and one termination.
    for (AlertResponse response : {AlertResponse::firstButton, AlertResponse::secondButton}) {
        SCOPED_TRACE(response == AlertResponse::firstButton ? "Open Install Folder" : "Quit");
        // The flow counts as completed, so only the location check can be what keeps the
        // onboarding from starting.
        completeFlowEarlier();
        *application = FakeHostApplication();
        application->alertResponse = response;
        makeApp("/home/someone/Downloads/quillbridge-host");
        delegate().applicationDidFinishLaunching();
        settle();

        ASSERT_EQ(application->alerts.size(), 1u);
        EXPECT_EQ(application->alerts[0].messageText, "Run the Installed Quillbridge Host");
        EXPECT_EQ(
            application->alerts[0].informativeText,
            "To use Quillbridge Host, run the installed copy (scripts/run installs it) from the applications "
            "menu. To run this build anyway, start it with --allow-uninstalled.");
        EXPECT_EQ(application->alerts[0].buttons, (std::vector<std::string>{"Open Install Folder", "Quit"}));
        EXPECT_EQ(application->openedFolders, response == AlertResponse::firstButton
                                                  ? std::vector<std::filesystem::path>{installPrefix / "bin"}
                                                  : std::vector<std::filesystem::path>{});
        EXPECT_EQ(application->terminations, 1);
        EXPECT_FALSE(power->isStarted()) << "the onboarding never starts";
        EXPECT_FALSE(takeResolutions());
        // The next pass builds a fresh app with the other alert response.
        app.reset();
    }
}

TEST_F(HostAppTest, ADeveloperRunOutsideThePrefixLaunchesWithoutTheAlert) {
    completeFlowEarlier();
    // Set before makeApp, which passes it on as allowsUninstalledProgram.
    allowsUninstalled = true;
    makeApp("/home/someone/src/quillbridge/build/src/app/quillbridge-host");
    delegate().applicationDidFinishLaunching();
    settle();
    EXPECT_TRUE(application->alerts.empty());
    EXPECT_EQ(application->terminations, 0);
    EXPECT_TRUE(power->isStarted()) << "the launch goes on as from the prefix";
    EXPECT_EQ(session->count("startListening"), 1);
}

TEST_F(HostAppTest, BecomingActiveResolvesLocalNetworkOnlyOnceTheFlowHasBegun) {
    makeApp();
    // Before the flow: neither the scene phase nor the delegate starts a resolution.
    app->handleScenePhaseChange(ScenePhase::inactive, ScenePhase::active);
    delegate().applicationDidBecomeActive();
    settle();
    EXPECT_FALSE(takeResolutions());

    app.reset();
    completeFlowEarlier();
    makeApp();
    // Leaving active, whether for inactive or for background, never resolves.
    for (ScenePhase phase : {ScenePhase::inactive, ScenePhase::background}) {
        app->handleScenePhaseChange(ScenePhase::active, phase);
        settle();
        EXPECT_FALSE(takeResolutions());
    }
    // Only the transition into active resolves, and applicationDidBecomeActive then resolves again
    // on its own.
    app->handleScenePhaseChange(ScenePhase::inactive, ScenePhase::active);
    settle();
    EXPECT_TRUE(takeResolutions());
    EXPECT_EQ(app->scenePhase(), ScenePhase::active);
    delegate().applicationDidBecomeActive();
    settle();
    EXPECT_TRUE(takeResolutions());
}

TEST_F(HostAppTest, ReopenFrontsAPresentedWindowOrLeavesItToTheDefault) {
    makeApp();
    // true leaves the reopen to the default handling because no window is presented.
    EXPECT_TRUE(delegate().applicationShouldHandleReopen(false)) << "nothing presented";

    auto about = std::make_shared<FakeHostWindow>();
    activationController->present(WindowRole::about, about);
    // Baseline taken because presenting may already front the window; the reopen must add exactly
    // one fronting and return false.
    const int frontings = about->frontings;
    EXPECT_FALSE(delegate().applicationShouldHandleReopen(true));
    EXPECT_EQ(about->frontings, frontings + 1);

    about.reset();
    // After the test drops its only reference, the role no longer yields a window, so the reopen
    // is left to the default again.
    EXPECT_TRUE(delegate().applicationShouldHandleReopen(true)) << "its window is gone";
}

TEST_F(HostAppTest, ReopenWithoutTheActivationControllerIsLeftToTheDefault) {
    // Built from only the executor, application, program and prefix, the delegate has no
    // activation controller and no recorder.
    HostApplicationDelegate orphan({context.get_executor(), application, installedProgram, installPrefix});
    EXPECT_TRUE(orphan.applicationShouldHandleReopen(false));
}

TEST_F(HostAppTest, QuitOnceWaitsForTheShutdownAndQuitTwiceEndsAtOnce) {
    makeApp();
    // The session's stop then sleeps one second on the test clock, holding the shutdown open until
    // the clock is advanced.
    session->beforeStop = [clock = clock]() -> asio::awaitable<void> { co_await clock->sleepFor(1s); };

    // The first quit defers the answer and starts the shutdown.
    EXPECT_EQ(delegate().applicationShouldTerminate(), TerminateReply::terminateLater);
    EXPECT_TRUE(delegate().isPreparingForTermination());
    // One pending sleeper means the shutdown has reached the session's beforeStop.
    waitFor([&] { return clock->pendingSleeperCount() == 1; });
    ASSERT_EQ(clock->pendingSleeperCount(), 1u) << "the shutdown reached the session's end";
    EXPECT_TRUE(recorder->isTerminating());
    EXPECT_TRUE(application->replies.empty()) << "no reply before the shutdown has finished";

    // A second quit while the shutdown is still under way is answered at once.
    EXPECT_EQ(delegate().applicationShouldTerminate(), TerminateReply::terminateNow);

    // Advancing releases the sleeper. The deferred reply then comes exactly once as true, and stop
    // ran once despite the two quits.
    clock->advance(1s);
    waitFor([&] { return !application->replies.empty(); });
    EXPECT_EQ(application->replies, std::vector<bool>{true});
    EXPECT_EQ(session->count("stop"), 1);
}

TEST_F(HostAppTest, QuitWithTheRecorderGoneEndsAtOnce) {
    HostApplicationDelegate orphan({context.get_executor(), application, installedProgram, installPrefix});
    // With no recorder to shut down, the quit is not deferred and no termination preparation
    // begins.
    EXPECT_EQ(orphan.applicationShouldTerminate(), TerminateReply::terminateNow);
    EXPECT_FALSE(orphan.isPreparingForTermination());
}

TEST_F(HostAppTest, TheSetupWindowsRoleFollowsItsAppearanceAndItsWindow) {
    makeApp();
    auto& coordinator = *app->permissionOnboarding();
    int changes = 0;
    coordinator.addObserver([&] { ++changes; });
    auto window = std::make_shared<FakeHostWindow>();

    // Resolved before it appears: stored, registered only once it is presented.
    coordinator.setupWindowResolved(window);
    EXPECT_FALSE(activationController->isPresented(WindowRole::permissionOnboarding));
    coordinator.setupWindowDidAppear();
    EXPECT_TRUE(coordinator.isSetupWindowPresented());
    // Presenting the setup window makes the app regular and fronts the stored window once.
    EXPECT_EQ(activation->policy, ActivationPolicy::regular);
    EXPECT_EQ(window->frontings, 1);
    EXPECT_TRUE(activationController->bringPresentedWindowsToFront());

    coordinator.setupWindowDidDisappear();
    EXPECT_FALSE(coordinator.isSetupWindowPresented());
    // After it disappears the app goes back to accessory, and no presented window is left to
    // front.
    EXPECT_EQ(activation->policy, ActivationPolicy::accessory);
    EXPECT_FALSE(activationController->bringPresentedWindowsToFront());
    // Exactly two observer notifications across the resolve, appear and disappear calls.
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace quillbridge
