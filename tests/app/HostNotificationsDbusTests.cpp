// The host notifications on a real notification service: python3-dbusmock's notification_daemon template on
// a private session bus (run-desktop-services.sh --session-bus), with the controller, the detached prompt
// window on Qt's off-screen platform and a recorder made of fakes. Without a session bus the suite skips
// (fails under QUILLBRIDGE_REQUIRE_SERVICES=1).
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include "AppTestDoubles.hpp"
#include "app/HostNotificationController.hpp"
#include "app/PairingPromptPresenter.hpp"
#include "core/Logger.hpp"
#include "platform/linux/desktop/FreedesktopNotificationCenter.hpp"
#include "support/MissingService.hpp"

namespace quillbridge {
namespace {

// Interface that dbusmock adds on the mocked object; this file uses it for GetMethodCalls and
// EmitSignal.
const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

// One call the mock service received: its arguments in order.
using MockCall = QList<QVariant>;

// Each test starts its own mock notification daemon, except the one that checks the host without a
// service.
class HostNotificationsDbusTest : public AppTest {
protected:
    void SetUp() override {
        // Both checks matter: the variable may be set while the bus cannot be reached.
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr ||
            !QDBusConnection::sessionBus().isConnected()) {
            QUILLBRIDGE_MISSING_SERVICE()
                << "no session bus (run through run-desktop-services.sh --session-bus)";
        }
        makeRecorder();
    }

    void TearDown() override {
        // Released in the reverse of makeController's build order.
        controller.reset();
        center.reset();
        presenter.reset();
        // Windows closed on a later turn go before the recorder's main actor does.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Does nothing when the service was never started.
        stopService();
    }

    // python3-dbusmock's notification_daemon template is started with its errors forwarded to this
    // process. The wait for the bus name is bounded by waitUntil's ten seconds, so the assertion
    // after it is what reports a name that never appeared.
    void startService() {
        service.setProgram(QStringLiteral("/usr/bin/python3"));
        service.setArguments({QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                              QStringLiteral("notification_daemon")});
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start();
        ASSERT_TRUE(service.waitForStarted(10000)) << "python3-dbusmock is missing";
        waitUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                QString::fromUtf8(FreedesktopNotificationCenter::serviceName));
        });
        ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QString::fromUtf8(FreedesktopNotificationCenter::serviceName)));
    }

    // A polite terminate first, then a kill if the service has not exited within five seconds,
    // each wait bounded at five seconds.
    void stopService() {
        if (service.state() != QProcess::NotRunning) {
            service.terminate();
            if (!service.waitForFinished(5000)) {
                service.kill();
                service.waitForFinished(5000);
            }
        }
    }

    // The update link is left empty here, so only pairing notifications have somewhere to go on a
    // click.
    void makeController() {
        presenter =
            std::make_shared<PairingPromptPresenter>(recorder, activationController, context.get_executor());
        center = std::make_shared<FreedesktopNotificationCenter>();
        controller = std::make_unique<HostNotificationController>(HostNotificationController::Dependencies{
            context.get_executor(), recorder, presenter, {}, center, defaults});
    }

    // Runs the main actor and Qt's events until the condition holds (bounded, so a fault cannot hang).
    template <class Condition>
    void waitUntil(Condition condition) {
        // Ten seconds in all. Each pass runs the main actor, handles Qt events for up to ten
        // milliseconds and destroys widgets scheduled for deletion, so a closed prompt window can
        // read back as null.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < limit) {
            settle();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // A blocking call with a ten-second timeout to the mock's object. The returned message is
    // either the reply or an error.
    QDBusMessage callMock(const QString& method, const QList<QVariant>& arguments) {
        auto message = QDBusMessage::createMethodCall(
            QString::fromUtf8(FreedesktopNotificationCenter::serviceName),
            QString::fromUtf8(FreedesktopNotificationCenter::objectPath), mockInterface, method);
        message.setArguments(arguments);
        return QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
    }

    // The calls of one method the service received, in order.
    std::vector<MockCall> callsOf(const QString& method) {
        // The reply holds an array of (timestamp, arguments) structures, one for each call of that
        // method so far.
        const auto reply = callMock(QStringLiteral("GetMethodCalls"), {method});
        std::vector<MockCall> calls;
        // An error reply adds a non-fatal failure and returns no calls, so a waitUntil on the
        // count simply keeps polling.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ADD_FAILURE() << "GetMethodCalls failed: " << reply.errorMessage().toStdString();
            return calls;
        }
        const auto list = reply.arguments().at(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            // The timestamp is read only to get past it.
            qulonglong timestamp = 0;
            QList<QDBusVariant> arguments;
            list.beginStructure();
            list >> timestamp >> arguments;
            list.endStructure();
            MockCall call;
            // Each argument arrives wrapped in a variant and is unwrapped, so call.at(i) is the
            // i-th argument of the D-Bus call.
            for (const auto& argument : arguments) {
                call.push_back(argument.variant());
            }
            calls.push_back(call);
        }
        list.endArray();
        return calls;
    }

    static QVariantMap hintsOf(const MockCall& notify) {
        QVariantMap hints;
        // Position 6 of a Notify call is the hints dictionary. It comes back as a QDBusArgument
        // and must be streamed into a map.
        notify.at(6).value<QDBusArgument>() >> hints;
        return hints;
    }

    ScreenRecorder::PairingPrompt makePrompt(std::string name) {
        ScreenRecorder::PairingPrompt prompt;
        // New random ids each time, so every prompt is a distinct request. It allows three
        // attempts and expires 300 seconds from now.
        prompt.id = Uuid::random();
        prompt.peerID = Uuid::random();
        prompt.peerName = std::move(name);
        prompt.remainingAttempts = 3;
        prompt.expiresAt = Date::now().addingSeconds(300);
        return prompt;
    }

    void publish(std::optional<ScreenRecorder::PairingPrompt> prompt) {
        // std::nullopt withdraws the current prompt; the settle lets the controller react before
        // the test looks.
        recorder->handlePairingPrompt(std::move(prompt));
        settle();
    }

    QProcess service;
    std::shared_ptr<PairingPromptPresenter> presenter;
    std::shared_ptr<FreedesktopNotificationCenter> center;
    std::unique_ptr<HostNotificationController> controller;
};

// Reads the identifiers the callback delivers while the call runs; it is used inside waitUntil
// conditions and in assertions right after them.
std::vector<std::string> deliveredOf(HostNotificationCenter& center) {
    std::vector<std::string> identifiers;
    center.getDeliveredNotifications([&](std::vector<std::string> found) { identifiers = std::move(found); });
    return identifiers;
}

TEST_F(HostNotificationsDbusTest, PairingNotificationIsPostedReplacedClickedAndWithdrawn) {
    startService();
    makeController();

    auto first = makePrompt("Robin & Kim's <i>Vision Pro</i>");
    publish(first);
    // "pairing" is the identifier the controller gives the pairing notification.
    waitUntil([&] { return deliveredOf(*center) == std::vector<std::string>{"pairing"}; });
    ASSERT_EQ(deliveredOf(*center), std::vector<std::string>{"pairing"});
    auto notifies = callsOf(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), 1U);
    // Notify's arguments by position: 0 application name, 1 replaces_id, 3 summary, 4 body, 5
    // actions, 6 hints.
    EXPECT_EQ(notifies[0].at(0).toString(), QStringLiteral("Quillbridge Host"));
    // A replaces_id of 0 asks the service for a new notification.
    EXPECT_EQ(notifies[0].at(1).toUInt(), 0U);
    EXPECT_EQ(notifies[0].at(3).toString(), QStringLiteral("Pair Vision Pro"));
    // The service reads markup: the headset's name is escaped so it shows as it is.
    EXPECT_EQ(
        notifies[0].at(4).toString(),
        QStringLiteral("Robin &amp; Kim's &lt;i&gt;Vision Pro&lt;/i&gt; is requesting to pair. Click to "
                       "enter the PIN."));
    // The "default" action is what a click on the notification body invokes.
    EXPECT_TRUE(notifies[0].at(5).toStringList().contains(QStringLiteral("default")));
    EXPECT_EQ(hintsOf(notifies[0]).value(QStringLiteral("sound-name")).toString(),
              QStringLiteral("message-new-instant"));

    // Another prompt replaces the notification in place.
    auto second = makePrompt("Kim's Vision Pro");
    publish(second);
    waitUntil([&] { return callsOf(QStringLiteral("Notify")).size() == 2; });
    notifies = callsOf(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), 2U);
    // The id the test expects the fresh service to have given the first notification.
    const uint firstID = 1;
    // The second prompt reuses that id, so the service replaces the notification in place instead
    // of adding a second one.
    EXPECT_EQ(notifies[1].at(1).toUInt(), firstID) << "replaces_id";
    EXPECT_EQ(notifies[1].at(4).toString(),
              QStringLiteral("Kim's Vision Pro is requesting to pair. Click to enter the PIN."));
    waitUntil([&] { return deliveredOf(*center) == std::vector<std::string>{"pairing"}; });

    // A click on it (the service's default action) opens the prompt window.
    callMock(QStringLiteral("EmitSignal"),
             {QString(), QStringLiteral("ActionInvoked"), QStringLiteral("us"),
              QVariant::fromValue(QList<QVariant>{firstID, QStringLiteral("default")})});
    waitUntil([&] { return presenter->pairingPromptWindow() != nullptr; });
    ASSERT_NE(presenter->pairingPromptWindow(), nullptr);
    // The prompt opened from the notification is shown in its own window.
    EXPECT_TRUE(presenter->isPairingPromptInWindow());

    // Withdrawn with the prompt: the notification is closed and the window closes too.
    publish(std::nullopt);
    waitUntil([&] { return deliveredOf(*center).empty() && presenter->pairingPromptWindow() == nullptr; });
    EXPECT_TRUE(deliveredOf(*center).empty());
    EXPECT_EQ(presenter->pairingPromptWindow(), nullptr);
    // Waits for at least two CloseNotification calls, then checks that the last one targets the
    // pairing notification's id.
    waitUntil([&] { return callsOf(QStringLiteral("CloseNotification")).size() >= 2; });
    const auto closes = callsOf(QStringLiteral("CloseNotification"));
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes.back().at(0).toUInt(), firstID);
}

TEST_F(HostNotificationsDbusTest, UpdateNotificationIsSilentAndOpensTheUpdaterCheckWhenClicked) {
    startService();
    int interactiveChecks = 0;
    presenter =
        std::make_shared<PairingPromptPresenter>(recorder, activationController, context.get_executor());
    center = std::make_shared<FreedesktopNotificationCenter>();
    HostNotificationController::UpdateControllerLink link;
    // The link reports an updater and counts the interactive checks a click should start.
    link.hasUpdaterController = [] { return true; };
    link.checkForUpdatesWithInterface = [&] { ++interactiveChecks; };
    controller = std::make_unique<HostNotificationController>(HostNotificationController::Dependencies{
        context.get_executor(), recorder, presenter, link, center, defaults});

    // Display version 2.5, build 250; only the display version appears in the body.
    controller->postSoftwareUpdateNotification("2.5", "250");
    waitUntil([&] { return deliveredOf(*center) == std::vector<std::string>{"software-update"}; });
    const auto notifies = callsOf(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), 1U);
    EXPECT_EQ(notifies[0].at(3).toString(), QStringLiteral("Quillbridge Host Update Available"));
    EXPECT_EQ(notifies[0].at(4).toString(),
              QStringLiteral("Version 2.5 is available. Click to review and install."));
    // The update notification asks the service for silence, while the pairing one above names a
    // sound.
    EXPECT_TRUE(hintsOf(notifies[0]).value(QStringLiteral("suppress-sound")).toBool());

    callMock(QStringLiteral("EmitSignal"),
             {QString(), QStringLiteral("ActionInvoked"), QStringLiteral("us"),
              QVariant::fromValue(QList<QVariant>{1U, QStringLiteral("default")})});
    waitUntil([&] { return interactiveChecks == 1; });
    EXPECT_EQ(interactiveChecks, 1);

    // Dismissed by the user: no longer listed.
    callMock(QStringLiteral("EmitSignal"),
             {QString(), QStringLiteral("NotificationClosed"), QStringLiteral("uu"),
              QVariant::fromValue(QList<QVariant>{1U, 2U})});
    waitUntil([&] { return deliveredOf(*center).empty(); });
    EXPECT_TRUE(deliveredOf(*center).empty());
}

TEST_F(HostNotificationsDbusTest, WithoutAServiceTheHostLogsOnceAndCarriesOn) {
    // No service is started, so every post fails against the bus.
    ScopedLogCapture log;
    makeController();
    publish(makePrompt("First"));
    // An empty pending list means the centre has finished its first attempt.
    waitUntil([&] {
        std::vector<std::string> pending;
        center->getPendingNotificationRequests([&](auto found) { pending = std::move(found); });
        return pending.empty();
    });
    publish(makePrompt("Second"));
    controller->postSoftwareUpdateNotification("2.5", "250");
    waitUntil([&] {
        std::vector<std::string> pending;
        center->getPendingNotificationRequests([&](auto found) { pending = std::move(found); });
        return pending.empty();
    });
    EXPECT_TRUE(deliveredOf(*center).empty());
    // Three posts fail, yet the "HostNotifications" category logs only once.
    EXPECT_EQ(log.messages("HostNotifications").size(), 1U);
    // The failure stops only the notification; the controller still tracks the newest prompt.
    EXPECT_EQ(controller->presentedPromptID(), recorder->pairingPrompt()->id) << "the logic goes on";
}

}  // namespace
}  // namespace quillbridge
