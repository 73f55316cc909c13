// The application's tray item and menu window around a recorder of fakes, in one of its states, for the
// screenshot test: "setup" (the permission flow not started), "ready" (a listening host with a paired
// device), "pairing" (a pairing request shown in the menu), and "ready" with the Virtual Microphone group
// open for each way the microphone program is started: "microphone-manager" (a user manager with the unit),
// "microphone-by-hand" (no user manager), "microphone-link" (the unit where the manager does not look),
// "microphone-long-prefix" (the same under a prefix whose path is wider than the menu) and
// "microphone-own-prefix" (a copy installed in a home prefix). It runs until it is terminated. It prints what
// the recorder tells the session of the peer-to-peer setting, with the value stored in the defaults at that
// moment. It plays the listener's Local Network check as the host goes through it: a restart of the listener
// begins it, and it ends (the host's own advertisement found, the host listening) when the program receives
// SIGUSR1; it prints when the check begins and ends. For the tray click test it also prints each click on the
// tray icon once handled and what the menu window did (shown, hidden, activated, deactivated), and SIGUSR2
// keeps its main thread busy for two seconds.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app/DisclosureGroup.hpp"
#include "app/HostApp.hpp"
#include "app/HostScenes.hpp"
#include "app/PermissionOnboardingCoordinator.hpp"
#include "app/QtHostApplication.hpp"
#include "app/QtHostWindow.hpp"
#include "app/TrayMenuWindow.hpp"
#include "capture/ScreenRecorder.hpp"
#include "core/MainActorExecutor.hpp"
#include "core/SteadyClock.hpp"
#include "platform/linux/desktop/X11WindowActivation.hpp"
#include "platform/linux/desktop/XInputFocusWatch.hpp"
#include "platform/linux/qt/QtMainThreadQueue.hpp"
#include "support/FakeAudioOutputMuteControls.hpp"
#include "support/FakeCaptureStream.hpp"
#include "support/FakeDefaultsStore.hpp"
#include "support/FakeDisplayProvider.hpp"
#include "support/FakeHostObservers.hpp"
#include "support/FakeScreenRecorderSession.hpp"
#include "support/bridge/FakeVirtualDevices.hpp"
#include "support/bridge/RecordingBridgeReceivers.hpp"

namespace quillbridge {
namespace {

CaptureDisplay previewDisplay(std::uint32_t id, std::string connector, int width, int height) {
    CaptureDisplay display;
    display.displayID = id;
    display.connectorName = std::move(connector);
    display.frame = CaptureRect{0, 0, static_cast<double>(width), static_cast<double>(height)};
    display.pointSize = CaptureSize{static_cast<double>(width), static_cast<double>(height)};
    display.pixelWidth = width;
    display.pixelHeight = height;
    display.modeRefreshRate = 60;
    return display;
}

// Written on SIGUSR1: the Local Network check ends.
int checkEndPipe[2] = {-1, -1};

void endCheckOnSignal(int) {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(checkEndPipe[1], &byte, 1);
}

// Stands in for the pairing prompt view in the preview: who asks, as plain text.
QWidget* previewPairingPrompt(QWidget* parent, std::string peerName) {
    auto* prompt = new QWidget(parent);
    auto* stack = new QVBoxLayout(prompt);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("Pair Vision Pro"), prompt);
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    title->setFont(font);
    stack->addWidget(title);
    auto* name = new QLabel(QString::fromStdString(peerName), prompt);
    name->setTextFormat(Qt::PlainText);
    stack->addWidget(name);
    return prompt;
}

// The microphone installer of a microphone state: installed in the given way, the program not answering (or,
// for the copy in a home prefix, installed and running).
class PreviewMicrophoneInstaller final : public SystemMicrophoneInstallerModel {
public:
    explicit PreviewMicrophoneInstaller(const std::string& state) {
        using Kind = ProgramStart::Kind;
        start_.programPath = "/usr/bin/quillbridge-microphone";
        start_.unitFile = "/usr/lib/systemd/user/quillbridge-microphone.service";
        if (state == "microphone-by-hand") {
            start_.kind = Kind::byHand;
        } else if (state == "microphone-link") {
            start_ = {Kind::unitNotSearched, "/opt/quillbridge/bin/quillbridge-microphone",
                      "/opt/quillbridge/share/systemd/user/quillbridge-microphone.service"};
            prefix_ = "/opt/quillbridge";
        } else if (state == "microphone-long-prefix") {
            prefix_ = "/home/a-rather-long-user-name/apps/quillbridge";
            start_ = {Kind::unitNotSearched, *prefix_ + "/bin/quillbridge-microphone",
                      *prefix_ + "/share/systemd/user/quillbridge-microphone.service"};
        } else if (state == "microphone-own-prefix") {
            prefix_ = "/home/ada/.local";
            restart_ = false;
        }
    }
    void addObserver(std::function<void()>) override {}
    bool hasInstallerResources() const override { return true; }
    InstallationState state() const override { return InstallationState::installed; }
    std::optional<std::string> installedVersion() const override { return "0.1.0 (703)"; }
    std::optional<std::string> launchErrorMessage() const override { return std::nullopt; }
    bool restartIsRecommended() const override { return restart_; }
    ProgramStart programStart() const override { return start_; }
    std::optional<std::string> ownInstallPrefix() const override { return prefix_; }
    void refreshState() override {}
    void openInstallerPackage(Package) override {}

private:
    ProgramStart start_;
    std::optional<std::string> prefix_;
    bool restart_ = true;
};

// Opens the Virtual Microphone group each time the menu window shows (it opens with its groups collapsed).
void keepMicrophoneGroupOpen(QObject* owner) {
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, owner, [] {
        for (auto* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible()) {
                continue;
            }
            // (A DisclosureGroup has no meta-object of its own: qobject_cast cannot tell it.)
            for (auto* widget : window->findChildren<QWidget*>()) {
                auto* group = dynamic_cast<DisclosureGroup*>(widget);
                if (group != nullptr && group->titleLabel()->text() == QStringLiteral("Virtual Microphone") &&
                    !group->isExpanded()) {
                    group->setExpanded(true);
                }
            }
        }
    });
    timer->start(100);
}

// Prints what the menu window does, as it happens.
class MenuWindowReport final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const char* what = nullptr;
        switch (event->type()) {
            case QEvent::Show:
                what = "shown";
                break;
            case QEvent::Hide:
                what = "hidden";
                break;
            case QEvent::WindowActivate:
                what = "activated";
                break;
            case QEvent::WindowDeactivate:
                what = "deactivated";
                break;
            default:
                return false;
        }
        if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow() &&
            watched->objectName() == QStringLiteral("menu-window")) {
            std::printf("menu window %s\n", what);
            std::fflush(stdout);
        }
        return false;
    }
};

// SIGUSR2 keeps the main thread busy for two seconds, as work on it would: what the X server sends meanwhile
// waits for it.
int busySignalPipe[2] = {-1, -1};
void keepBusyOnSignal(QObject* owner) {
    if (::pipe(busySignalPipe) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = [](int) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(busySignalPipe[1], &byte, 1);
    };
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR2, &action, nullptr);
    auto* notifier = new QSocketNotifier(busySignalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(busySignalPipe[0], &byte, 1);
        std::printf("busy\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("not busy\n");
        std::fflush(stdout);
    });
}

int run(int argc, char** argv) {
    std::string state = argc > 1 ? argv[1] : "ready";
    const bool microphone = state.starts_with("microphone-");
    if (state != "setup" && state != "ready" && state != "pairing" && state != "microphone-manager" &&
        state != "microphone-by-hand" && state != "microphone-link" && state != "microphone-long-prefix" &&
        state != "microphone-own-prefix") {
        std::fprintf(stderr,
                     "usage: %s setup|ready|pairing|microphone-manager|microphone-by-hand|microphone-link|"
                     "microphone-long-prefix|microphone-own-prefix\n",
                     argv[0]);
        return 2;
    }
    const std::string microphoneState = state;
    if (microphone) {
        state = "ready";
    }
    QApplication qtApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Windows come forward as in the host.
    QtHostWindow::setActivationRequest(requestX11WindowActivation);
    // The tray panel puts a click in order with its focus losses by the X server's times.
    TrayMenuWindow::setFocusWatchFactory(makeXInputFocusWatch);

    asio::io_context services;
    auto guard = asio::make_work_guard(services);
    std::thread serviceThread([&services] { services.run(); });
    const asio::any_io_executor mainActor(MainActorExecutor(std::make_shared<QtMainThreadQueue>(), services));

    auto defaults = std::make_shared<FakeDefaultsStore>();
    if (state != "setup") {
        defaults->setBoolean(PermissionOnboardingCoordinator::hasStartedDefaultsKey, true);
        defaults->setBoolean(PermissionOnboardingCoordinator::hasCompletedDefaultsKey, true);
    }
    auto session = std::make_shared<FakeScreenRecorderSession>();
    std::shared_ptr<ScreenRecorder> recorder;
    // The session's states, as the recorder takes them from the session's stream, on the main actor.
    const auto report = [&recorder, mainActor](std::vector<ScreenRecorderSession::State> states,
                                               const char* line) {
        asio::co_spawn(
            mainActor,
            [recorder, states = std::move(states), line]() -> asio::awaitable<void> {
                for (const auto& state : states) {
                    co_await recorder->handleSessionState(state);
                }
                std::printf("%s\n", line);
                std::fflush(stdout);
            },
            asio::detached);
    };
    session->onCall = [defaults, report](const std::string& call) {
        if (call.starts_with("peerToPeer=") || call == "restartListening") {
            const auto stored = defaults->boolean(ScreenRecorder::peerToPeerDefaultsKey);
            std::printf("session: %s (stored peer-to-peer: %s)\n", call.c_str(),
                        stored ? (*stored ? "on" : "off") : "none");
            std::fflush(stdout);
        }
        if (call == "restartListening") {
            report({ScreenRecorderSession::State::localNetworkPermissionChecking()},
                   "local network check: begun");
        }
    };
    if (::pipe2(checkEndPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe2");
        return 1;
    }
    struct sigaction endCheck {};
    endCheck.sa_handler = endCheckOnSignal;
    ::sigemptyset(&endCheck.sa_mask);
    endCheck.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &endCheck, nullptr);
    QSocketNotifier checkEnd(checkEndPipe[0], QSocketNotifier::Read);
    QObject::connect(&checkEnd, &QSocketNotifier::activated, [report] {
        char bytes[16];
        while (::read(checkEndPipe[0], bytes, sizeof bytes) > 0) {
        }
        report({ScreenRecorderSession::State::localNetworkPermissionGranted(),
                ScreenRecorderSession::State::listening()},
               "local network check: ended");
    });
    if (state != "setup") {
        session->peers = {PairedPeerRecord{Uuid::random(), "Living Room Vision Pro", {}, {}, {}}};
    }
    auto displays = std::make_shared<FakeDisplayProvider>();
    displays->displays = {previewDisplay(1, "HDMI-1", 1920, 1080), previewDisplay(2, "DP-2", 2560, 1440)};
    auto audio = std::make_shared<FakeAudioOutputMuteControls::State>();
    recorder = ScreenRecorder::create(ScreenRecorderDependencies{
        .mainActor = mainActor,
        .drainExecutor = mainActor,
        .clock = std::make_shared<SteadyClock>(),
        .defaults = defaults,
        .session = session,
        .captureStreamFactory = std::make_shared<FakeCaptureStreamFactory>(),
        .displayProvider = displays,
        .permissionProbe = std::make_shared<FakeMandatoryPermissionProbe>(),
        .powerEvents = std::make_shared<FakeHostPowerEventSource>(),
        .lidState = std::make_shared<FakeLidStateObserver>(),
        .displayConfiguration = std::make_shared<FakeDisplayConfigurationObserver>(),
        .muteController =
            std::make_shared<SystemAudioMuteController>(std::make_unique<FakeAudioOutputMuteControls>(audio)),
        .blockingWork = nullptr,
        .timingCoordinator = std::make_shared<RecordingPersonaAVTimingCoordinator>(),
        .cameraController = std::make_shared<FakePersonaVirtualCameraController>(),
        .cameraFeeder = std::make_shared<FakePersonaVirtualCameraFeeder>(),
        .microphoneDevice = std::make_shared<FakeVirtualMicrophoneDevice>(),
        .lifetimeToken = nullptr,
    });

    auto application = std::make_shared<QtHostApplication>();
    auto app = std::make_unique<HostApp>(HostApp::Environment{
        .mainActor = mainActor,
        .application = application,
        .programPath = "/opt/quillbridge-preview/bin/quillbridge-host",
        .applicationsFolder = "/opt/quillbridge-preview",
        .allowsUninstalledProgram = false,
        .makeScreenRecorder = [&](const HostApp&) { return recorder; },
        .standardDefaults = [&] { return defaults; },
        .appActivationController = nullptr,
        .updateReleaseConfiguration = {},
        .makeUpdaterController = nullptr,
        .makeNotificationCenter = nullptr,
        .permissionHelpPage = nullptr,
        .clock = nullptr,
    });
    application->setDelegate(app->applicationDelegate());

    const std::string peerName = "<b>Living Room</b> Vision Pro";
    ContentView::Dependencies menuParts;
    menuParts.localDeviceName = "Quillbridge Test Desk";
    menuParts.makePairingPromptView = [peerName](QWidget* parent) {
        return previewPairingPrompt(parent, peerName);
    };
    if (microphone) {
        menuParts.makeSystemMicrophoneInstaller = [microphoneState] {
            return std::make_shared<PreviewMicrophoneInstaller>(microphoneState);
        };
        keepMicrophoneGroupOpen(&qtApplication);
    }
    auto scenes = std::make_unique<HostScenes>(*app, *application, std::move(menuParts));
    scenes->launch();
    MenuWindowReport menuWindowReport;
    qtApplication.installEventFilter(&menuWindowReport);
    // Connected after the scenes: printed once the click is handled (the second press of a double click
    // comes as a double click alone).
    QObject::connect(&scenes->statusBarIcon().tray(), &QSystemTrayIcon::activated,
                     [](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                             std::printf("tray icon clicked\n");
                             std::fflush(stdout);
                         }
                     });
    keepBusyOnSignal(&qtApplication);

    if (state != "setup") {
        asio::co_spawn(
            mainActor,
            [recorder, state, peerName]() -> asio::awaitable<void> {
                co_await recorder->refreshAvailableContent();
                co_await recorder->handleSessionState(
                    ScreenRecorderSession::State::localNetworkPermissionGranted());
                co_await recorder->handleSessionState(ScreenRecorderSession::State::listening());
                if (state == "pairing") {
                    ScreenRecorder::PairingPrompt prompt;
                    prompt.id = Uuid::random();
                    prompt.peerName = peerName;
                    prompt.remainingAttempts = 3;
                    recorder->handlePairingPrompt(prompt);
                }
            },
            asio::detached);
    }
    std::printf("menu window preview running (%s)\n", microphoneState.c_str());
    std::fflush(stdout);
    const int status = QApplication::exec();
    scenes.reset();
    app.reset();
    guard.reset();
    services.stop();
    serviceThread.join();
    return status;
}

}  // namespace
}  // namespace quillbridge

int main(int argc, char** argv) {
    return quillbridge::run(argc, argv);
}
