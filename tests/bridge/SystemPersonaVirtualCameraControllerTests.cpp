/*
 * Tests the system Persona camera controller against fakes for the extension manager, device
 * registry, demand notification center and restart alert, with a manual clock and an io_context
 * polled by hand. Activation is submitted once per run; its result decides the permission state,
 * posts a demand query and, on completion, starts a timed registry check that verifies the camera
 * node or ends in a restart alert. Replacement requests compare both version strings, property
 * answers for the newest request set the permission state, and demand notifications reach the
 * handler only when the demand flips.
 */
#include "bridge/SystemPersonaVirtualCameraController.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "core/Logger.hpp"
#include "core/ManualClock.hpp"
#include "support/bridge/FakeCameraExtensionSystem.hpp"
#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using PermissionState = PersonaVirtualCameraController::PermissionState;
using ManagerError = FakeCameraExtensionManager::Kind;

// Category the controller logs activation messages under; tests filter captured logs by it.
constexpr std::string_view activationCategory = "PersonaCameraExtensionActivation";
// Held as std::string so it compares directly against the names the fake center records as posted.
const std::string demandQuery{CameraNotifications::demandQuery};

// The short version comes first here but is placed second in the braced initializer, so callers
// write versions as the log prints them: properties("1.2", "42") appears as "1.2 (42)".
CameraExtensionProperties properties(std::string shortVersion, std::string bundleVersion,
                                     bool enabled = false, bool awaitingApproval = false,
                                     bool uninstalling = false) {
    return {std::move(bundleVersion), std::move(shortVersion), enabled, awaitingApproval, uninstalling};
}

// Each test owns one controller wired to shared fakes, so tests can inspect what the controller
// asked of each fake after driving it.
class SystemPersonaVirtualCameraControllerTest : public ::testing::Test {
protected:
    SystemPersonaVirtualCameraControllerTest() {
        // The handlers record every published demand and permission state, in order, for
        // ElementsAre checks.
        controller = SystemPersonaVirtualCameraController::create(
            {context.get_executor(), &clock, manager, registry, notifications, alert});
        controller->setDemandChangedHandler([this](bool demand) { demands.push_back(demand); });
        controller->setPermissionStateChangedHandler(
            [this](PermissionState state) { states.push_back(state); });
    }
    // Resetting first and then polling lets work already posted by the controller run against a
    // gone controller, which must then do nothing.
    ~SystemPersonaVirtualCameraControllerTest() override {
        controller.reset();
        run();
    }

    // restart is needed because poll leaves the context stopped once it runs out of work, and a
    // stopped context polls nothing.
    void run() {
        context.restart();
        context.poll();
    }
    // Moving the manual clock wakes sleepers that are due; the poll then runs whatever they
    // posted.
    void advance(Clock::Duration duration) {
        clock.advance(duration);
        run();
    }
    // Delivers a notification name the way the system center would, and fails the test if the
    // controller never registered an observer.
    void notify(std::string_view name) {
        ASSERT_TRUE(notifications->observer);
        notifications->observer(std::string(name));
        run();
    }
    // Returns the ID the fake manager gave the newest activation request, so tests can answer that
    // exact request.
    CameraExtensionRequestID activate() {
        controller->activateExtension();
        return manager->last(ManagerError::activation);
    }
    // Only error-level records count: the same category also carries informational lines such as
    // the activation notice.
    std::vector<std::string> errors() const {
        std::vector<std::string> texts;
        for (const auto& record : logs.records()) {
            if (record.category == activationCategory && record.level == LogLevel::error)
                texts.push_back(record.message);
        }
        return texts;
    }

    ScopedLogCapture logs;
    asio::io_context context;
    ManualClock clock;
    std::shared_ptr<FakeCameraExtensionManager> manager = std::make_shared<FakeCameraExtensionManager>();
    std::shared_ptr<FakeCameraDeviceRegistry> registry = std::make_shared<FakeCameraDeviceRegistry>();
    std::shared_ptr<FakeCameraDemandNotificationCenter> notifications =
        std::make_shared<FakeCameraDemandNotificationCenter>();
    std::shared_ptr<FakeCameraRestartAlertPresenter> alert =
        std::make_shared<FakeCameraRestartAlertPresenter>();
    std::shared_ptr<SystemPersonaVirtualCameraController> controller;
    std::vector<bool> demands;
    std::vector<PermissionState> states;
};

// Trace: completion triggers one lookup at once, then one after each 500 ms sleep, three in all by
// 1000 ms; after the third, verification is logged and a second demand query is posted.
TEST_F(SystemPersonaVirtualCameraControllerTest, ActivationIsSubmittedOnceAndCompletesWithAVerifiedDevice) {
    const auto request = activate();
    controller->activateExtension();
    EXPECT_EQ(manager->count(ManagerError::activation), 1);
    EXPECT_THAT(states, ElementsAre(PermissionState::activating));
    EXPECT_THAT(logs.messages(activationCategory),
                ElementsAre("Activating or updating the Persona camera extension"));

    registry->foundFromLookup = 3;
    controller->requestDidFinish(request, CameraExtensionActivationResult::completed);
    run();
    EXPECT_THAT(states, ElementsAre(PermissionState::activating, PermissionState::granted));
    EXPECT_THAT(notifications->posted, ElementsAre(demandQuery));
    EXPECT_EQ(registry->lookedUp.size(), 1u);
    advance(500ms);
    advance(500ms);
    EXPECT_THAT(registry->lookedUp, ElementsAre(std::string(CameraDeviceIdentifiers::deviceUID),
                                                std::string(CameraDeviceIdentifiers::deviceUID),
                                                std::string(CameraDeviceIdentifiers::deviceUID)));
    EXPECT_THAT(notifications->posted, ElementsAre(demandQuery, demandQuery));
    EXPECT_THAT(logs.messages(activationCategory),
                Contains("Persona camera PipeWire node registration verified"));
    EXPECT_THAT(alert->messages, IsEmpty());

    // A finished activation is not submitted again in this run, and a late answer for it changes nothing.
    controller->activateExtension();
    // Answered after completion with a reboot result, which would otherwise raise the alert.
    controller->requestDidFinish(request, CameraExtensionActivationResult::willCompleteAfterReboot);
    EXPECT_EQ(manager->count(ManagerError::activation), 1);
    EXPECT_THAT(alert->messages, IsEmpty());
}

// With the device never found the check gives up: one lookup at once plus nine after sleeps makes
// ten, and the eleventh 500 ms step adds no lookup but logs the error and shows the alert once.
TEST_F(SystemPersonaVirtualCameraControllerTest, TheRestartAlertIsShownOnceWhenTheDeviceNeverAppears) {
    registry->foundFromLookup = 0;
    const auto request = activate();
    controller->requestDidFinish(request, CameraExtensionActivationResult::completed);
    run();
    for (int sleep = 0; sleep < 9; ++sleep)
        advance(500ms);
    EXPECT_EQ(registry->lookedUp.size(), 10u);
    EXPECT_THAT(alert->messages, IsEmpty());
    advance(500ms);
    EXPECT_EQ(registry->lookedUp.size(), 10u);
    EXPECT_THAT(errors(),
                ElementsAre("Persona camera extension is enabled but its PipeWire node is unavailable"));
    EXPECT_THAT(alert->messages, ElementsAre("Persona Camera Not Available"));
    EXPECT_EQ(alert->lastButtonTitle, "OK");
}

// A reboot result grants permission and alerts at once, with no registry polling because the
// device cannot appear before the restart.
TEST_F(SystemPersonaVirtualCameraControllerTest,
       AnActivationCompletingAfterRestartShowsTheAlertWithoutACheck) {
    controller->requestDidFinish(activate(), CameraExtensionActivationResult::willCompleteAfterReboot);
    run();
    EXPECT_THAT(states, ElementsAre(PermissionState::activating, PermissionState::granted));
    EXPECT_THAT(alert->messages, ElementsAre("Persona Camera Not Available"));
    EXPECT_THAT(logs.messages(activationCategory),
                Contains("Persona camera extension activation will complete after restart"));
    EXPECT_THAT(notifications->posted, ElementsAre(demandQuery));
    EXPECT_TRUE(registry->lookedUp.empty());
}

// Neither granted nor alerted: the state stays activating and no device check starts.
TEST_F(SystemPersonaVirtualCameraControllerTest, AnUnknownResultOnlyLogsAndAsksForDemand) {
    controller->requestDidFinish(activate(), CameraExtensionActivationResult::unknown);
    EXPECT_THAT(states, ElementsAre(PermissionState::activating));
    EXPECT_THAT(logs.messages(activationCategory),
                Contains("Persona camera extension activation returned an unknown completion result"));
    EXPECT_THAT(notifications->posted, ElementsAre(demandQuery));
    EXPECT_TRUE(registry->lookedUp.empty());
}

// Identical versions cancel the request; the cancellation failure that follows is not logged as an
// error but leads to reading the extension properties.
TEST_F(SystemPersonaVirtualCameraControllerTest, TheSameInstalledVersionCancelsQuietlyAndReadsTheState) {
    const auto request = activate();
    EXPECT_EQ(
        controller->actionForReplacingExtension(request, properties("1.2", "42"), properties("1.2", "42")),
        CameraExtensionReplacementAction::cancel);
    controller->requestDidFail(request, {true, 1, "The request was canceled"});
    EXPECT_EQ(manager->count(ManagerError::properties), 1);
    EXPECT_THAT(notifications->posted, ElementsAre(demandQuery));
    EXPECT_THAT(errors(), IsEmpty());

    // A redundant activation counts as done for this run.
    controller->activateExtension();
    EXPECT_EQ(manager->count(ManagerError::activation), 1);

    controller->requestFoundProperties(manager->last(ManagerError::properties),
                                       {properties("1.2", "42", true)});
    EXPECT_EQ(controller->permissionState(), PermissionState::granted);
}

// The camera is in use when the replacement is decided, so demand is published as false first; the
// second replacement publishes nothing because demand is already false.
TEST_F(SystemPersonaVirtualCameraControllerTest, AReplacementWhileTheCameraIsInUseFirstEndsTheDemand) {
    notify(CameraNotifications::demandStarted);
    const auto request = activate();
    // Either version differing is a replacement.
    EXPECT_EQ(
        controller->actionForReplacingExtension(request, properties("1.2", "42"), properties("1.2", "43")),
        CameraExtensionReplacementAction::replace);
    EXPECT_THAT(demands, ElementsAre(true, false));
    EXPECT_THAT(logs.messages(activationCategory),
                Contains("Replacing Persona camera extension 1.2 (42) with 1.2 (43)"));
    EXPECT_EQ(
        controller->actionForReplacingExtension(request, properties("1.2", "43"), properties("1.3", "43")),
        CameraExtensionReplacementAction::replace);
    EXPECT_THAT(demands, ElementsAre(true, false));
}

// Approval-required puts the state at requiresApproval; a failure whose first field is true with
// the authorization code keeps it, logs the error and reads no properties.
TEST_F(SystemPersonaVirtualCameraControllerTest, FailedActivationsMayBeRetried) {
    auto request = activate();
    controller->requestNeedsUserApproval(request);
    EXPECT_EQ(controller->permissionState(), PermissionState::requiresApproval);
    EXPECT_THAT(logs.messages(activationCategory),
                Contains("The Persona camera extension is waiting for user approval"));

    controller->requestDidFail(request,
                               {true, CameraExtensionRequestError::authorizationRequiredCode, "Denied"});
    EXPECT_EQ(controller->permissionState(), PermissionState::requiresApproval);
    EXPECT_EQ(manager->count(ManagerError::properties), 0);
    EXPECT_THAT(errors(), ElementsAre("Persona camera extension activation failed: Denied"));
    EXPECT_THAT(notifications->posted, ElementsAre(demandQuery));

    // Another error (the same code in another domain too) leads to reading the state instead.
    request = activate();
    EXPECT_EQ(manager->count(ManagerError::activation), 2);
    EXPECT_EQ(controller->permissionState(), PermissionState::activating);
    controller->requestDidFail(request,
                               {false, CameraExtensionRequestError::authorizationRequiredCode, "No"});
    EXPECT_EQ(manager->count(ManagerError::properties), 1);
    EXPECT_EQ(controller->permissionState(), PermissionState::activating);
    activate();
    EXPECT_EQ(manager->count(ManagerError::activation), 3);
}

// Each row gives the property list and the state it must yield; an entry awaiting approval
// outweighs an enabled one, and an entry being uninstalled alone yields unknown.
TEST_F(SystemPersonaVirtualCameraControllerTest, PropertiesDecideThePermissionState) {
    const struct {
        std::vector<CameraExtensionProperties> entries;
        PermissionState expected;
    } cases[] = {
        {{}, PermissionState::unknown},
        {{properties("1", "1", true)}, PermissionState::granted},
        {{properties("1", "1")}, PermissionState::requiresApproval},
        {{properties("1", "1", true), properties("2", "2", false, true)}, PermissionState::requiresApproval},
        {{properties("1", "1", false, false, true)}, PermissionState::unknown},
        {{properties("1", "1", false, false, true), properties("2", "2")}, PermissionState::requiresApproval},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(testing::PrintToString(example.entries.size()));
        // A fresh controller per case so the permission state starts at unknown and request IDs
        // from the previous case are stale.
        controller = SystemPersonaVirtualCameraController::create(
            {context.get_executor(), &clock, manager, registry, notifications, alert});
        controller->refreshExtensionProperties();
        const auto stale = manager->last(ManagerError::properties);
        controller->refreshExtensionProperties();
        // Only the answer to the newest request counts, once.
        controller->requestFoundProperties(stale, {properties("1", "1", true)});
        EXPECT_EQ(controller->permissionState(), PermissionState::unknown);
        controller->requestFoundProperties(manager->last(ManagerError::properties), example.entries);
        EXPECT_EQ(controller->permissionState(), example.expected);
        // A second answer for the same request is ignored, so the state from the first answer
        // stays.
        controller->requestFoundProperties(manager->last(ManagerError::properties),
                                           {properties("1", "1", true)});
        EXPECT_EQ(controller->permissionState(), example.expected);
    }
}

// Reading the state failed: only an error line, with no state change and no demand query.
TEST_F(SystemPersonaVirtualCameraControllerTest, AFailedStateReadingIsLoggedOnly) {
    controller->refreshExtensionProperties();
    controller->requestDidFail(manager->last(ManagerError::properties), {true, 4, "Not found"});
    EXPECT_THAT(errors(), ElementsAre("Could not read Persona camera extension state: Not found"));
    EXPECT_THAT(states, IsEmpty());
    EXPECT_THAT(notifications->posted, IsEmpty());
}

// Repeated names and unknown or empty names publish nothing; only the two flips reach the handler.
TEST_F(SystemPersonaVirtualCameraControllerTest, DemandNotificationsPublishOnlyChanges) {
    notify(CameraNotifications::demandStarted);
    notify(CameraNotifications::demandStarted);
    notify("com.example.other");
    notify("");
    notify(CameraNotifications::demandStopped);
    notify(CameraNotifications::demandStopped);
    EXPECT_THAT(demands, ElementsAre(true, false));

    controller->postDemandQuery();
    EXPECT_THAT(notifications->posted, ElementsAre(demandQuery));

    // A notification on its way when the controller goes is dropped; the observation ends with it.
    notifications->observer(std::string(CameraNotifications::demandStarted));
    controller.reset();
    run();
    EXPECT_THAT(demands, ElementsAre(true, false));
    // Destroying the controller also removes its observer from the center.
    EXPECT_FALSE(notifications->observer);
}

}  // namespace
}  // namespace quillbridge
