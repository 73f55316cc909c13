/*
 * Exercises the host's update controller against a fake that is both the updater and its
 * controller, recording the calls it receives by name. It covers which feed and key pairs build an
 * updater at all, the start-up order, how the quiet check and the updater's callbacks set the
 * status, and how the updater's window takes the software-update activation role. It also covers
 * HostSoftwareUpdateModel, which the menus use to reach the controller. The fixture's factory
 * stores a raw pointer to the fake it builds, so fake stays null whenever the controller decides
 * not to make one.
 */
#include "app/HostUpdateController.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestDoubles.hpp"
#include "app/HostSoftwareUpdateModel.hpp"

namespace quillbridge {
namespace {

using Status = HostUpdateController::Status;

// Used by the fixture's default configuration; the first case of the configuration test shows that
// it is accepted.
constexpr const char* validKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes

// The updater and its controller in one, recording what the host controller asks of it.
class FakeUpdaterController final : public SoftwareUpdaterController, public SoftwareUpdater {
public:
    explicit FakeUpdaterController(SoftwareUpdaterDelegate& delegate) : delegate(delegate) {}

    SoftwareUpdater& updater() override { return *this; }
    // Starting enables checks and reports that through the observer, so a controller that observed
    // first sees canCheckForUpdates become true.
    void startUpdater() override {
        calls.push_back("startUpdater");
        setCanCheck(true);
    }
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyChecksForUpdates() const override { return automaticallyChecks; }
    void setAutomaticallyChecksForUpdates(bool value) override {
        if (!settingIsLocked) {
            automaticallyChecks = value;
        }
    }
    void checkForUpdates() override { calls.push_back("checkForUpdates"); }
    void checkForUpdateInformation() override { calls.push_back("checkForUpdateInformation"); }
    // The handler is called at once with the current value. The returned shared pointer is the
    // observation token, and its use count shows whether the controller still holds it.
    std::shared_ptr<void> observeCanCheckForUpdates(std::function<void(bool)> handler) override {
        calls.push_back("observeCanCheckForUpdates");
        observer = std::make_shared<std::function<void(bool)>>(std::move(handler));
        (*observer)(canCheck);
        return observer;
    }

    // Only a registered observer is told; before observation a change is silent.
    void setCanCheck(bool value) {
        canCheck = value;
        if (observer) {
            (*observer)(value);
        }
    }

    SoftwareUpdaterDelegate& delegate;
    bool canCheck = false;
    bool automaticallyChecks = true;
    // A setting the administrator fixed: writes are ignored.
    bool settingIsLocked = false;
    std::shared_ptr<std::function<void(bool)>> observer;
    std::vector<std::string> calls;
};

// Errors in the updater's own domain. The cases below show that code 1001 counts as "no update"
// only in this domain.
SoftwareUpdateError sparkleError(int code, std::string description = "text") {
    return {std::string(softwareUpdateErrorDomain), code, std::move(description)};
}

class HostUpdateControllerTest : public ::testing::Test {
protected:
    // The default is an https feed with validKey, which counts as configured. The factory copies
    // updaterChecksAutomatically into the fake before returning it, so set that field before
    // calling this.
    std::unique_ptr<HostUpdateController> makeController(
        HostUpdateController::ReleaseConfiguration configuration = {"https://updates.example.org/appcast.xml",
                                                                    validKey}) {
        return std::make_unique<HostUpdateController>(
            configuration,
            [this](SoftwareUpdaterDelegate& delegate) {
                auto made = std::make_unique<FakeUpdaterController>(delegate);
                made->automaticallyChecks = updaterChecksAutomatically;
                fake = made.get();
                return made;
            },
            activation);
    }

    std::shared_ptr<FakeApplicationActivation> application = std::make_shared<FakeApplicationActivation>();
    // Window roles go through this controller, and the tests read policy and activation changes on
    // the application beneath it.
    std::shared_ptr<HostAppActivationController> activation =
        std::make_shared<HostAppActivationController>(application);
    bool updaterChecksAutomatically = true;
    FakeUpdaterController* fake = nullptr;
};

// The scheme is matched without regard to case and a port is allowed. Other schemes, a missing or
// malformed host, a missing scheme and an empty or absent feed are refused. An absent or empty
// key, keys of other lengths, text that is not base64, a key without its padding and a key with an
// embedded newline or leading space are refused too.
TEST(HostUpdateConfigurationTest, AcceptsOnlyAnHttpsFeedWithAHostAndA32ByteKey) {
    struct Case {
        std::optional<std::string> feed;
        std::optional<std::string> key;
        bool configured;
    };
    // Named for decoded lengths either side of validKey's 32 bytes.
    const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
    const std::string key33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
    const std::vector<Case> cases = {
        {"https://updates.example.org/appcast.xml", validKey, true},
        {"HTTPS://updates.example.org/appcast.xml", validKey, true},
        {"HtTpS://updates.example.org:8443/a.xml", validKey, true},
        {"http://updates.example.org/appcast.xml", validKey, false},
        {"ftp://updates.example.org/appcast.xml", validKey, false},
        {"https:///appcast.xml", validKey, false},
        {"https:appcast.xml", validKey, false},
        {"updates.example.org/appcast.xml", validKey, false},
        {"https://bad host/appcast.xml", validKey, false},
        {"", validKey, false},
        {std::nullopt, validKey, false},
        {"https://updates.example.org/appcast.xml", std::nullopt, false},
        {"https://updates.example.org/appcast.xml", "", false},
        {"https://updates.example.org/appcast.xml", key31, false},
        {"https://updates.example.org/appcast.xml", key33, false},
        {"https://updates.example.org/appcast.xml", "not base64!", false},
        {"https://updates.example.org/appcast.xml", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},
        {"https://updates.example.org/appcast.xml", "AAECAwQFBgcICQoLDA0ODxAREhMU\nFRYXGBkaGxwdHh8=", false},
        {"https://updates.example.org/appcast.xml", " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", false},
    };
    for (const auto& entry : cases) {
        // Both values are printed so that a failing case can be identified.
        EXPECT_EQ(HostUpdateController::isUpdateFeedConfigured({entry.feed, entry.key}), entry.configured)
            << entry.feed.value_or("<none>") << " " << entry.key.value_or("<none>");
    }
}

TEST_F(HostUpdateControllerTest, WithoutConfigurationNoUpdaterExistsAndNothingHappens) {
    // An http feed is not configured, so the factory is never called and the check does nothing.
    auto controller = makeController({"http://updates.example.org/appcast.xml", validKey});
    EXPECT_EQ(fake, nullptr);
    EXPECT_EQ(controller->updaterController(), nullptr);
    EXPECT_EQ(controller->status(), Status::notConfigured());
    EXPECT_FALSE(controller->canCheckForUpdates());
    EXPECT_FALSE(controller->automaticallyChecksForUpdates());
    controller->checkForUpdates();
    EXPECT_EQ(controller->status(), Status::notConfigured());
}

TEST_F(HostUpdateControllerTest, ACopyThatCannotTakeUpdatesMakesNoUpdaterAndSaysWhy) {
    const std::string reason =
        "Update checking is off: this copy of Quillbridge Host is installed in "
        "/home/ada/.local, and updates install to /usr.";
    // The optional third field gives a reason. With a valid feed it still prevents the updater and
    // is kept in the status, and the menu model shows the same reason.
    auto controller = makeController({"https://updates.example.org/appcast.xml", validKey, reason});
    EXPECT_EQ(fake, nullptr);
    EXPECT_EQ(controller->updaterController(), nullptr);
    EXPECT_EQ(controller->status(), Status::notConfigured(reason));
    EXPECT_EQ(controller->status().reason(), reason);
    controller->checkForUpdates();
    EXPECT_EQ(controller->status(), Status::notConfigured(reason));
    EXPECT_EQ(HostSoftwareUpdateModel(std::move(controller)).status(),
              SoftwareUpdateModel::Status(SoftwareUpdateModel::NotConfigured{reason}));

    // A build without a feed stays the development build it is, whatever its location.
    controller = makeController({std::nullopt, validKey, reason});
    EXPECT_EQ(controller->status(), Status::notConfigured());
}

TEST_F(HostUpdateControllerTest, InitialisationMirrorsTheUpdaterObservesAndStartsIt) {
    updaterChecksAutomatically = true;
    auto controller = makeController();
    ASSERT_NE(fake, nullptr);
    // Observation comes before start, so the canCheck change that startUpdater reports reaches the
    // controller.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"observeCanCheckForUpdates", "startUpdater"}));
    EXPECT_EQ(controller->status(), Status::idle());
    EXPECT_TRUE(controller->automaticallyChecksForUpdates());
    EXPECT_TRUE(controller->canCheckForUpdates());
    fake->setCanCheck(false);
    EXPECT_FALSE(controller->canCheckForUpdates());
}

TEST_F(HostUpdateControllerTest, QuietCheckRunsOnceAndOnlyWhenTheUpdaterCan) {
    auto controller = makeController();
    // Cleared so that only the calls from here on are checked.
    fake->calls.clear();
    int changes = 0;
    auto token = controller->observeChanges([&] { ++changes; });

    fake->setCanCheck(false);
    controller->checkForUpdates();
    // When the updater cannot check, the status stays idle and nothing reaches the updater.
    EXPECT_EQ(controller->status(), Status::idle()) << "the updater cannot check";
    EXPECT_TRUE(fake->calls.empty());

    fake->setCanCheck(true);
    controller->checkForUpdates();
    EXPECT_EQ(controller->status(), Status::checking());
    controller->checkForUpdates();
    // The quiet check uses checkForUpdateInformation. A second request while one is checking is
    // not passed on.
    EXPECT_EQ(fake->calls, std::vector<std::string>{"checkForUpdateInformation"}) << "one check at a time";
    EXPECT_EQ(changes, 3);
    // Dropping the token ends the observation; the status change that follows must not call it.
    token.reset();
    controller->updaterDidFinishUpdateCycle(SoftwareUpdateCheck::updateInformation, std::nullopt);
    EXPECT_EQ(changes, 3) << "a released observer is not called";
}

TEST_F(HostUpdateControllerTest, OutcomesOfAQuietCheck) {
    struct Case {
        const char* name;
        std::function<void(HostUpdateController&)> outcome;
        Status expected;
    };
    const SoftwareUpdateItem item{"1.4.0", "412"};
    // Each case runs on a fresh controller after a quiet check has begun. A found update survives
    // the cycle's end, 1001 gives upToDate even when the cycle repeats it, and a cancelled
    // installation leaves the status at checking. Other aborts and cycle errors fail with the
    // error's description as the text.
    const std::vector<Case> cases = {
        {"found, then finished",
         [&](auto& c) {
             c.updaterDidFindValidUpdate(item);
             c.updaterDidFinishUpdateCycle(SoftwareUpdateCheck::updateInformation, std::nullopt);
         },
         Status::updateAvailable("1.4.0")},
        {"finished without error",
         [](auto& c) { c.updaterDidFinishUpdateCycle(SoftwareUpdateCheck::updates, {}); }, Status::idle()},
        {"no update", [](auto& c) { c.updaterDidNotFindUpdate(sparkleError(1001)); }, Status::upToDate()},
        {"no update, cycle carries it too",
         [](auto& c) {
             c.updaterDidNotFindUpdate(sparkleError(1001));
             c.updaterDidFinishUpdateCycle(SoftwareUpdateCheck::updateInformation, sparkleError(1001));
         },
         Status::upToDate()},
        {"cancelled installation",
         [](auto& c) { c.updaterDidAbortWithError(sparkleError(4007, "The installation was cancelled.")); },
         Status::checking()},
        {"aborted", [](auto& c) { c.updaterDidAbortWithError(sparkleError(2001, "The download failed.")); },
         Status::failed("The download failed.")},
        {"cycle ends with an error",
         [](auto& c) {
             c.updaterDidFinishUpdateCycle(SoftwareUpdateCheck::updates, sparkleError(1000, "Bad feed"));
         },
         Status::failed("Bad feed")},
        {"code 1001 of another domain",
         [](auto& c) {
             // The same code from another domain is an ordinary failure.
             c.updaterDidNotFindUpdate({"NSURLErrorDomain", 1001, "timed out"});
         },
         Status::failed("timed out")},
    };
    for (const auto& entry : cases) {
        auto controller = makeController();
        controller->checkForUpdates();
        entry.outcome(*controller);
        EXPECT_EQ(controller->status(), entry.expected) << entry.name;
    }
}

TEST_F(HostUpdateControllerTest, ACancelledInstallationKeepsAnAvailableUpdate) {
    auto controller = makeController();
    controller->updaterDidFindValidUpdate({"2.0", "500"});
    // Cancelling the installation of a found update keeps it available, even when the cycle ends
    // with the same error.
    controller->updaterDidAbortWithError(sparkleError(SoftwareUpdateErrorCode::installationCanceled));
    controller->updaterDidFinishUpdateCycle(SoftwareUpdateCheck::updates,
                                            sparkleError(SoftwareUpdateErrorCode::installationCanceled));
    EXPECT_EQ(controller->status(), Status::updateAvailable("2.0"));
}

TEST_F(HostUpdateControllerTest, AScheduledUpdateIsAnnouncedByTheHost) {
    auto controller = makeController();
    std::vector<std::pair<std::string, std::string>> announced;
    controller->scheduledUpdateDidBecomeAvailable = [&](const std::string& display,
                                                        const std::string& version) {
        announced.emplace_back(display, version);
    };
    // The host asks for gentle reminders and declines to let the standard driver show a scheduled
    // update, whatever the second argument.
    EXPECT_TRUE(controller->supportsGentleScheduledUpdateReminders());
    EXPECT_FALSE(controller->standardUserDriverShouldHandleShowingScheduledUpdate({"1.5", "420"}, true));
    EXPECT_FALSE(controller->standardUserDriverShouldHandleShowingScheduledUpdate({"1.5", "420"}, false));

    // When the driver will not show its own window (false), the update becomes available in the
    // status and the callback receives the display version and the build.
    controller->standardUserDriverWillHandleShowingUpdate(false, {"1.5", "420"}, {});
    EXPECT_EQ(controller->status(), Status::updateAvailable("1.5"));
    EXPECT_EQ(announced, (std::vector<std::pair<std::string, std::string>>{{"1.5", "420"}}));
    EXPECT_TRUE(application->policyChanges.empty()) << "no window of the updater";
}

TEST_F(HostUpdateControllerTest, TheUpdatersWindowHoldsTheSoftwareUpdateRole) {
    auto controller = makeController();
    // Presenting and dismissing About once, then clearing the records, gives a known baseline for
    // the policy and activation counts.
    activation->present(WindowRole::about);
    activation->dismiss(WindowRole::about);
    application->policyChanges.clear();
    application->activations = 0;

    // When the driver shows its own window, the software-update role is presented and the app
    // turns regular and is activated once. The status stays idle because that window shows the
    // update.
    controller->standardUserDriverWillHandleShowingUpdate(true, {"1.5", "420"}, {.userInitiated = true});
    EXPECT_TRUE(activation->isPresented(WindowRole::softwareUpdate));
    EXPECT_EQ(application->policy, ActivationPolicy::regular);
    EXPECT_EQ(application->activations, 1);
    EXPECT_EQ(controller->status(), Status::idle()) << "the updater's window shows the update";

    activation->present(WindowRole::about);
    // The session's end gives up the software-update role, but the policy stays regular while any
    // other role is presented.
    controller->standardUserDriverWillFinishUpdateSession();
    EXPECT_EQ(application->policy, ActivationPolicy::regular) << "the About window is still presented";
    activation->dismiss(WindowRole::about);
    EXPECT_EQ(application->policy, ActivationPolicy::accessory);
}

TEST_F(HostUpdateControllerTest, TheToggleStoresWhatTheUpdaterReports) {
    updaterChecksAutomatically = false;
    auto controller = makeController();
    EXPECT_FALSE(controller->automaticallyChecksForUpdates());
    auto& updater = controller->updaterController()->updater();
    // The updater's own setting is written first, and the controller is then told what the updater
    // reports.
    updater.setAutomaticallyChecksForUpdates(true);
    controller->setAutomaticallyChecksForUpdates(updater.automaticallyChecksForUpdates());
    EXPECT_TRUE(controller->automaticallyChecksForUpdates());
}

TEST_F(HostUpdateControllerTest, TheObservationEndsWithTheController) {
    auto controller = makeController();
    int changes = 0;
    auto token = controller->observeChanges([&] { ++changes; });
    // A copy of the handler, kept to call it after the controller is gone.
    auto observer = fake->observer;
    (*observer)(false);
    EXPECT_FALSE(controller->canCheckForUpdates());
    EXPECT_EQ(changes, 1) << "while the controller lives, the updater's reports reach it";
    controller.reset();
    // The controller has dropped its copy of the observation token, leaving the test's copy as the
    // only one.
    EXPECT_EQ(observer.use_count(), 1) << "the controller let go of its observation";
    (*observer)(true);  // the updater outliving its owner must not reach it
    EXPECT_EQ(changes, 1);
}

TEST(HostSoftwareUpdateModelStatusTest, EachStatusKeepsItsCaseAndText) {
    using Model = SoftwareUpdateModel;
    // Each controller status maps to the model case of the same kind, and the version and failure
    // text are carried over.
    const std::vector<std::pair<Status, Model::Status>> cases = {
        {Status::updateAvailable("1.4.0"), Model::UpdateAvailable{"1.4.0"}},
        {Status::failed("The download failed."), Model::Failed{"The download failed."}},
        {Status::notConfigured(), Model::NotConfigured{}},
        {Status::idle(), Model::Idle{}},
        {Status::checking(), Model::Checking{}},
        {Status::upToDate(), Model::UpToDate{}},
    };
    for (const auto& [status, expected] : cases) {
        // On a failure the kind is printed as its number.
        EXPECT_EQ(HostSoftwareUpdateModel::statusOf(status), expected) << static_cast<int>(status.kind());
    }
}

TEST_F(HostUpdateControllerTest, TheMenusModelReachesTheControllerAndItsUpdater) {
    // Shared, because the model keeps a reference to the controller.
    auto controller = std::shared_ptr<HostUpdateController>(makeController());
    HostSoftwareUpdateModel model(controller);
    int changes = 0;
    model.addObserver([&] { ++changes; });
    EXPECT_TRUE(model.hasUpdater());
    EXPECT_EQ(model.status(), SoftwareUpdateModel::Status(SoftwareUpdateModel::Idle{}));
    EXPECT_TRUE(model.canCheckForUpdates());
    fake->calls.clear();

    // "Check Now" is the quiet check; "Update…" the updater's own flow.
    model.checkForUpdates();
    EXPECT_EQ(model.status(), SoftwareUpdateModel::Status(SoftwareUpdateModel::Checking{}));
    EXPECT_EQ(changes, 1) << "the model keeps the observation alive";
    model.checkForUpdatesInteractively();
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"checkForUpdateInformation", "checkForUpdates"}));

    // The toggle writes the updater's setting and keeps what the updater reports.
    model.setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(fake->automaticallyChecks);
    EXPECT_FALSE(model.automaticallyChecksForUpdates());
    // With the setting locked, the updater ignores the write and the model keeps reporting false.
    fake->settingIsLocked = true;
    model.setAutomaticallyChecksForUpdates(true);
    EXPECT_FALSE(model.automaticallyChecksForUpdates()) << "the updater refused the change";
}

TEST_F(HostUpdateControllerTest, WithoutAnUpdaterTheMenusModelShowsNotConfiguredAndDoesNothing) {
    // An http feed gives no updater, so every model call below has nothing to reach and the status
    // stays NotConfigured without a reason.
    auto controller = std::shared_ptr<HostUpdateController>(
        makeController({"http://updates.example.org/appcast.xml", validKey}));
    HostSoftwareUpdateModel model(controller);
    EXPECT_FALSE(model.hasUpdater());
    EXPECT_EQ(model.status(), SoftwareUpdateModel::Status(SoftwareUpdateModel::NotConfigured{}));
    model.checkForUpdatesInteractively();
    model.setAutomaticallyChecksForUpdates(true);
    model.checkForUpdates();
    EXPECT_FALSE(model.automaticallyChecksForUpdates());
    EXPECT_EQ(model.status(), SoftwareUpdateModel::Status(SoftwareUpdateModel::NotConfigured{}));
}

}  // namespace
}  // namespace quillbridge
