// The setup window's content on the off-screen platform, around a recorder of fakes: the explanation list
// before the flow, the status rows in their four states during it, "Done" versus closing the window, and the
// help page in place of the settings panes.
#include "app/PermissionStartupView.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "AccessibleRows.hpp"
#include "AppTestDoubles.hpp"
#include "app/WindowScene.hpp"
#include "support/FakePermissionHelpPage.hpp"

namespace quillbridge {
namespace {

using Permission = MandatoryPermissionSequence::Permission;
using RowState = MandatoryPermissionSequence::RowState;
using State = ScreenRecorderSession::State;

// Each opening of the scene calls the factory below, so `view` always points at the newest
// window's widget; as a QPointer it turns null once Qt deletes that widget, which is why tests
// check it before use.
class PermissionStartupViewTest : public AppTest {
protected:
    void SetUp() override {
        makeRecorder();
        // Completions are counted through the coordinator's completion callback; tests that need a
        // later run replace this coordinator before opening the scene, and the factory reads the
        // member at open time, so the replacement is what the view gets.
        coordinator = makeOnboardingCoordinator([this] { ++completions; });
        scene = std::make_unique<WindowScene>(
            "permission-onboarding", QStringLiteral("Quillbridge Host Setup"), [this] {
                // Help sections go to the fake page and termination only bumps a counter, so the
                // tests can observe both without opening anything or ending the test process.
                auto* made = new PermissionStartupView(PermissionStartupView::Environment{
                    .permissionOnboarding = coordinator,
                    .screenRecorder = recorder,
                    .openHelpSection = [this](std::string_view section) { helpPage.openSection(section); },
                    .terminate = [this] { ++terminations; },
                });
                // Recorded before the widget is handed to the scene, so `view` is set as soon as
                // the window exists.
                view = made;
                return made;
            });
    }

    void TearDown() override {
        // The window goes first, while the coordinator it reports to is still alive; the event
        // rounds then deliver its deferred deletion before the coordinator is released.
        scene.reset();
        processEvents();
        coordinator.reset();
        settle();
    }

    // Qt's queued work and the main actor's, a few rounds.
    void processEvents() {
        // Three rounds because delivering one batch can post more, for instance a deletion queued
        // by a close or work queued by the main actor that posts Qt events in turn.
        for (int round = 0; round < 3; ++round) {
            // processEvents alone does not deliver DeferredDelete events outside a running event
            // loop, so they are sent explicitly first.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
            settle();
        }
    }

    // Waits for the view's start task (its short delay) and the flow's first poll.
    void waitForStart() {
        // Real time is waited for here, up to 5000 ms; if no view exists the predicate stays false
        // and the assertion fails at the timeout.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view && !view->isStartPending(); }, 5000));
        processEvents();
    }

    void nextPoll() {
        // The manual clock is moved by exactly one poll interval, which makes the next poll due
        // without any real waiting; the event rounds then run it.
        clock->advance(PermissionOnboardingCoordinator::pollInterval);
        processEvents();
    }

    // Rows come back in the order of `allPermissions`, which the expectations below take as screen
    // capture, accessibility, local network.
    std::vector<RowState> shownRows() const {
        std::vector<RowState> rows;
        for (Permission permission : MandatoryPermissionSequence::allPermissions) {
            rows.push_back(view->shownRowState(permission));
        }
        return rows;
    }

    std::shared_ptr<PermissionOnboardingCoordinator> coordinator;
    std::unique_ptr<WindowScene> scene;
    QPointer<PermissionStartupView> view;
    FakePermissionHelpPage helpPage;
    int completions = 0;
    int terminations = 0;
};

TEST_F(PermissionStartupViewTest, WidthFollowsTheTextSize) {
    // The width stays at 500 up to 11 pt, grows by 25 per point from 12 pt (12 → 525, 13 → 550),
    // and is capped at 575 from 14 pt on, so 24 pt still gives 575.
    const std::vector<std::pair<double, int>> cases{{8, 500},  {10, 500}, {11, 500}, {12, 525},
                                                    {13, 550}, {14, 575}, {24, 575}};
    for (const auto& [pointSize, width] : cases) {
        EXPECT_EQ(PermissionStartupView::contentWidth(pointSize), width) << pointSize;
    }
}

TEST_F(PermissionStartupViewTest, ExplainsFirstAndAsksNothingUntilTheUserContinues) {
    // Refused so that a request, once the flow runs, would show up in the probe's request count.
    probe->screenCaptureGranted = false;
    scene->open();
    processEvents();
    ASSERT_TRUE(view);
    EXPECT_EQ(scene->window()->windowTitle(), "Quillbridge Host Setup");
    EXPECT_TRUE(coordinator->isSetupWindowPresented());
    EXPECT_FALSE(view->showsStatusList());
    EXPECT_TRUE(view->setUpButton()->isVisible());
    EXPECT_FALSE(view->doneButton()->isVisible());
    EXPECT_FALSE(view->isStartPending()) << "the start task ends at once before the flow";
    // The view's width is the derived width for its own font's point size.
    EXPECT_EQ(view->width(), PermissionStartupView::contentWidth(view->font().pointSizeF()));
    EXPECT_EQ(probe->screenCaptureRequests, 0);

    // Return on the window acts as the set-up button, as the expectations that follow show.
    QTest::keyClick(scene->window(), Qt::Key_Return);
    processEvents();
    EXPECT_TRUE(coordinator->hasStartedPermissionFlow());
    EXPECT_TRUE(view->showsStatusList());
    EXPECT_FALSE(view->setUpButton()->isVisible());
    // The flow has started but its first request waits for the start task's delay, hence the
    // explicit wait before checking the request count.
    EXPECT_TRUE(view->isStartPending());
    waitForStart();
    EXPECT_EQ(probe->screenCaptureRequests, 1) << "the first request after the short delay";
}

TEST_F(PermissionStartupViewTest, StatusRowsFollowTheFlowAndDoneAppearsOnceEverythingIsGranted) {
    using enum MandatoryPermissionSequence::RowState;
    // Set before the coordinator is built, so it reads this as a run after the flow was once
    // started and shows the status list without the explanation step.
    defaults->setBoolean(PermissionOnboardingCoordinator::hasStartedDefaultsKey, true);
    coordinator =
        std::make_shared<PermissionOnboardingCoordinator>(PermissionOnboardingCoordinator::Dependencies{
            .mainActor = context.get_executor(),
            .screenRecorder = recorder,
            .appActivationController = activationController,
            .defaults = defaults,
            .permissionFlowDidComplete = [this] { ++completions; },
            .clock = clock,
        });
    probe->screenCaptureGranted = false;
    probe->syntheticInputGranted = false;
    scene->open();
    processEvents();
    EXPECT_TRUE(view->showsStatusList()) << "a later run shows the status list at once";
    // All rows wait until the first poll has run.
    EXPECT_EQ(shownRows(), (std::vector<RowState>{upcoming, upcoming, upcoming}));
    waitForStart();

    // Screen capture refused: its row sends the user to the help page; the others wait.
    EXPECT_EQ(shownRows(), (std::vector<RowState>{needsSettings, upcoming, upcoming}));
    QPushButton* openSettings = view->openSettingsButton(Permission::screenCapture);
    ASSERT_TRUE(openSettings->isVisible());
    EXPECT_EQ(openSettings->accessibleName(), "Open Settings for Screen & System Audio");
    EXPECT_FALSE(view->openSettingsButton(Permission::accessibility)->isVisible());
    // The button opens the help page at a fixed section key, not the system settings.
    openSettings->click();
    EXPECT_EQ(helpPage.opened, std::vector<std::string>{"screen-recording"});
    EXPECT_FALSE(view->doneButton()->isVisible());

    // Granted meanwhile: the next poll asks for Accessibility, refused as well.
    probe->screenCaptureGranted = true;
    nextPoll();
    EXPECT_EQ(shownRows(), (std::vector<RowState>{granted, needsSettings, upcoming}));
    // As a screen reader reads it: each title with its state as the value, the icons and the check mark left
    // out.
    EXPECT_EQ(
        accessibleRows(view),
        (std::vector<AccessibleRow>{
            {QAccessible::Heading, "Quillbridge Host lives in the system tray", ""},
            {QAccessible::StaticText,
             "Click the app icon in the system tray to view status, change settings, or quit the app.", ""},
            {QAccessible::StaticText, "Finish setting up Quillbridge Host", ""},
            {QAccessible::StaticText, "Screen & System Audio",
             PermissionStartupView::accessibilityValue(granted)},
            {QAccessible::StaticText, "Accessibility",
             PermissionStartupView::accessibilityValue(needsSettings)},
            {QAccessible::Button, "Open Settings for Accessibility", ""},
            {QAccessible::StaticText, "Local Network", PermissionStartupView::accessibilityValue(upcoming)},
            {QAccessible::Button, "Quit", ""},
        }));
    EXPECT_FALSE(openSettings->isVisible());
    // A hidden button can still be clicked programmatically, so the view itself must ignore a row
    // that is no longer refused; the size check below proves it did.
    openSettings->click();
    EXPECT_EQ(helpPage.opened.size(), 1u) << "a row that no longer needs the settings opens nothing";
    view->openSettingsButton(Permission::accessibility)->click();
    EXPECT_EQ(helpPage.opened, (std::vector<std::string>{"screen-recording", "accessibility"}));

    // Then Local Network, which waits for the probe's answer.
    probe->syntheticInputGranted = true;
    nextPoll();
    // Local Network is shown as requesting until the recorder reports an answer.
    EXPECT_EQ(shownRows(), (std::vector<RowState>{granted, granted, requesting}));
    report(State::localNetworkPermissionDenied());
    processEvents();
    EXPECT_EQ(shownRows(), (std::vector<RowState>{granted, granted, needsSettings}));
    view->openSettingsButton(Permission::localNetwork)->click();
    EXPECT_EQ(helpPage.opened,
              (std::vector<std::string>{"screen-recording", "accessibility", "local-network"}));
    EXPECT_FALSE(view->doneButton()->isVisible());

    report(State::localNetworkPermissionGranted());
    processEvents();
    EXPECT_EQ(shownRows(), (std::vector<RowState>{granted, granted, granted}));
    EXPECT_TRUE(view->doneButton()->isVisible());
    // The fake help page was never asked for an unknown section.
    EXPECT_TRUE(helpPage.refused.empty());
}

TEST_F(PermissionStartupViewTest, DoneKeepsTheHostRunningClosingOrQuitEndsIt) {
    defaults->setBoolean(PermissionOnboardingCoordinator::hasStartedDefaultsKey, true);
    coordinator =
        std::make_shared<PermissionOnboardingCoordinator>(PermissionOnboardingCoordinator::Dependencies{
            .mainActor = context.get_executor(),
            .screenRecorder = recorder,
            .appActivationController = activationController,
            .defaults = defaults,
            .permissionFlowDidComplete = [this] { ++completions; },
            .clock = clock,
        });
    // Only the Local Network answer needs reporting here, as the fixture's probe grants the other
    // two.
    scene->open();
    processEvents();
    waitForStart();
    report(State::localNetworkPermissionGranted());
    processEvents();
    ASSERT_TRUE(view->doneButton()->isVisible());

    // Done closes the window without terminating, completes the flow once and withdraws the window
    // from activation control.
    view->doneButton()->click();
    processEvents();
    EXPECT_EQ(scene->window(), nullptr) << "the window closed";
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(coordinator->hasCompletedPermissionFlow());
    EXPECT_FALSE(coordinator->isSetupWindowPresented());
    EXPECT_FALSE(activationController->isPresented(WindowRole::permissionOnboarding));

    // A fresh window closed by the user (or its Quit button) quits.
    scene->open();
    processEvents();
    // Closing the window counts as quitting and also cancels the permission flow's task.
    scene->window()->close();
    processEvents();
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(coordinator->isSetupWindowPresented());
    EXPECT_FALSE(coordinator->hasPermissionFlowTask());

    scene->open();
    processEvents();
    view->quitButton()->click();
    // Quit terminates synchronously, with no event rounds needed before the count rises.
    EXPECT_EQ(terminations, 2);

    // The application's end destroys the open window: no further quit, and the window is gone all the same.
    scene.reset();
    processEvents();
    EXPECT_EQ(terminations, 2);
    EXPECT_FALSE(coordinator->isSetupWindowPresented());
    EXPECT_FALSE(activationController->isPresented(WindowRole::permissionOnboarding));
}

}  // namespace
}  // namespace quillbridge

namespace quillbridge {
namespace {

// Pictures of the window for a person to look at: before the flow, with a refused permission, and ready.
// Runs only with QUILLBRIDGE_SCREENSHOT_DIR set, on a real display (for example under
// run-desktop-services.sh --x11 with QT_QPA_PLATFORM=xcb), where it also takes the screen with ImageMagick.
TEST_F(PermissionStartupViewTest, Screenshots) {
    const char* folder = std::getenv("QUILLBRIDGE_SCREENSHOT_DIR");
    if (folder == nullptr) {
        GTEST_SKIP() << "set QUILLBRIDGE_SCREENSHOT_DIR to take the pictures";
    }
    // Each picture waits 300 ms of real time between event rounds so the window has painted before
    // it is grabbed.
    const auto take = [&](const std::string& name) {
        processEvents();
        QTest::qWait(300);
        processEvents();
        // The widget is rendered into an image and saved as `<folder>/<name>.png`; a failed save
        // stops the test.
        ASSERT_TRUE(
            scene->window()->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png")));
        // The whole-screen capture runs only when an X display is set; std::system returns 0 when
        // the command succeeded.
        if (std::getenv("DISPLAY") != nullptr) {
            const std::string command =
                "import -window root '" + std::string(folder) + "/" + name + "-screen.png'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    };
    probe->screenCaptureGranted = false;
    scene->open();
    take("setup-explanations");
    // Clicked directly here, where the other test uses Return, to reach the flow's first refusal.
    view->setUpButton()->click();
    waitForStart();
    take("setup-screen-refused");
    probe->screenCaptureGranted = true;
    nextPoll();
    report(State::localNetworkPermissionDenied());
    take("setup-local-network-refused");
    report(State::localNetworkPermissionGranted());
    take("setup-ready");
}

}  // namespace
}  // namespace quillbridge
