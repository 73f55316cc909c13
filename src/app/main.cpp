// quillbridge-host: the host application. Qt's application object owns the main thread, which is the main
// actor of the recorder, the session's clients and the clipboard; the host's objects are built around the
// recorder that LinuxHostServices composes, then Qt's event loop runs until the host quits.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QMetaObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app/BuildInfo.hpp"
#include "app/HostApp.hpp"
#include "app/HostAppActivationController.hpp"
#include "app/HostScenes.hpp"
#include "app/QtHostApplication.hpp"
#include "app/QtHostWindow.hpp"
#include "app/SingleInstanceChannel.hpp"
#include "app/SystemMicrophoneInstaller.hpp"
#include "app/TerminationSignals.hpp"
#include "app/TrayMenuWindow.hpp"
#include "core/Base64.hpp"
#include "core/BlockingWorkPool.hpp"
#include "core/Logger.hpp"
#include "core/MainActorExecutor.hpp"
#include "core/SteadyClock.hpp"
#include "platform/linux/desktop/FreedesktopNotificationCenter.hpp"
#include "platform/linux/desktop/X11WindowActivation.hpp"
#include "platform/linux/desktop/XInputFocusWatch.hpp"
#include "platform/linux/desktop/XdgOpenPermissionHelpPage.hpp"
#include "platform/linux/host/LinuxHostServices.hpp"
#include "platform/linux/journal/JournalLogSink.hpp"
#include "platform/linux/microphone/PropertyChannelMicrophoneAudioObjectSystem.hpp"
#include "platform/linux/qt/QtMainThreadQueue.hpp"
#include "platform/linux/update/LinuxSoftwareUpdater.hpp"
#include "platform/linux/update/MicrophoneProgramStartProbe.hpp"
#include "platform/linux/update/QProcessUpdateCommandRunner.hpp"
#include "platform/linux/update/SoftwareUpdateDialog.hpp"
#include "session/ScreenStreamBroadcaster.hpp"

namespace quillbridge {
namespace {

// A build for the start-up tests fails right after the services are made (QUILLBRIDGE_FAIL_AFTER_RECORDER).
#ifdef QUILLBRIDGE_FAIL_AFTER_RECORDER
constexpr bool failsAfterTheRecorderForTests = true;
#else
constexpr bool failsAfterTheRecorderForTests = false;
#endif

// How long a second launch waits for the running host to take its reopen.
constexpr std::chrono::milliseconds handOffTimeout{2000};

// The main actor's timers and I/O objects keep their services on a loop of their own.
class ServiceLoop {
public:
    ServiceLoop() : guard_(asio::make_work_guard(context)), thread_([this] { context.run(); }) {}
    ~ServiceLoop() {
        guard_.reset();
        context.stop();
        thread_.join();
    }
    asio::io_context context;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Destroys the host's services on a thread of its own while the main thread goes on running the main actor,
// where the recorder's last tasks let the session go.
void destroyOffTheMainThread(std::unique_ptr<LinuxHostServices> services) {
    QEventLoop loop;
    std::thread destroyer([&services, &loop] {
        services.reset();
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    destroyer.join();
}

// The package helper pkexec runs for the updater and the microphone installer.
std::string packageHelperPath() {
    return (std::filesystem::path(BuildInfo::installPrefix()) / "lib" / "quillbridge" /
            "quillbridge-update-helper")
        .string();
}

// The updater of a configured build: it installs packages through pkexec and asks for a restart.
SoftwareUpdaterControllerFactory makeUpdaterController(
    const std::function<std::shared_ptr<DefaultsStore>()>& defaults, std::function<void()> restartHost) {
    return [defaults,
            restartHost](SoftwareUpdaterDelegate& delegate) -> std::unique_ptr<SoftwareUpdaterController> {
        LinuxSoftwareUpdater::Options options;
        options.feedURL = BuildInfo::updateFeedURL().value_or("");
        options.publicKey = decodeBase64(BuildInfo::updatePublicEDKey().value_or("")).value_or(Bytes{});
        options.currentVersion = BuildInfo::buildNumber().value_or("0");
        options.currentDisplayVersion = BuildInfo::shortVersion().value_or("Unknown");
        options.defaults = defaults();
        options.commandRunner = std::make_shared<QProcessUpdateCommandRunner>();
        options.helperProgram = packageHelperPath();
        options.makeUserInterface = [] { return std::make_unique<SoftwareUpdateDialog>(); };
        options.restartHost = restartHost;
        return std::make_unique<LinuxSoftwareUpdater>(std::move(options), delegate);
    };
}

// The menu window's microphone installer: the host's carried metadata and package under the installed
// share/quillbridge, the installed microphone's property list beside them, the program's socket for whether
// it runs and the user manager for how it is started (both asked on the blocking pool, never on the GUI
// thread), and the package tool started detached (only for a copy in /usr).
std::shared_ptr<SystemMicrophoneInstallerModel> makeSystemMicrophoneInstaller(asio::any_io_executor mainActor,
                                                                              BlockingWorkPool& probeWork) {
    const std::filesystem::path share =
        std::filesystem::path(BuildInfo::installPrefix()) / "share" / "quillbridge";
    return SystemMicrophoneInstaller::create({
        .executor = std::move(mainActor),
        .clock = std::make_shared<SteadyClock>(),
        .resourcesDirectory = share / "SystemMicrophone",
        .installedDriverDirectory = share / "QuillbridgeMicrophone.driver",
        .isDriverLoaded =
            [] {
                auto path = PropertyChannelMicrophoneAudioObjectSystem::defaultSocketPath();
                if (!path) {
                    return false;
                }
                PropertyChannelMicrophoneAudioObjectSystem channel(*path, std::chrono::milliseconds(250));
                auto box = channel.translateUIDToBox(microphone::boxUID);
                return box.has_value() && *box != 0;
            },
        .launch =
            [](const std::vector<std::string>& command) {
                QStringList arguments;
                for (std::size_t index = 1; index < command.size(); ++index) {
                    arguments.push_back(QString::fromStdString(command[index]));
                }
                return QProcess::startDetached(QString::fromStdString(command.front()), arguments);
            },
        .packageHelper = packageHelperPath(),
        .probeWork = &probeWork,
        .installPrefix = BuildInfo::installPrefix(),
        .describeProgramStart =
            [] { return MicrophoneProgramStartProbe::describe(BuildInfo::installPrefix()); },
    });
}

// The application's objects around the recorder that the host services compose when the application asks for
// it (into `services`). Throws when the services cannot be made.
std::unique_ptr<HostApp> makeHostApp(const asio::any_io_executor& mainActor,
                                     const std::shared_ptr<QtHostApplication>& application,
                                     std::unique_ptr<LinuxHostServices>& services,
                                     std::function<void()> restartHost, bool allowsUninstalledProgram) {
    return std::make_unique<HostApp>(HostApp::Environment{
        .mainActor = mainActor,
        .application = application,
        .programPath = QCoreApplication::applicationFilePath().toStdString(),
        .applicationsFolder = BuildInfo::installPrefix(),
        .allowsUninstalledProgram = allowsUninstalledProgram,
        .makeScreenRecorder =
            [mainActor, &services](const HostApp&) {
                std::string error;
                LinuxHostServicesOptions options;
                options.mainActor = mainActor;
                services = LinuxHostServices::create(std::move(options), &error);
                if (!services) {
                    throw std::runtime_error(error);
                }
                return services->sharedRecorder();
            },
        .standardDefaults =
            [&services] {
                if (failsAfterTheRecorderForTests) {
                    throw std::runtime_error("start-up failure after the recorder, as the test build asks");
                }
                return services->sharedDefaults();
            },
        .appActivationController = nullptr,
        .updateReleaseConfiguration = {BuildInfo::updateFeedURL(), BuildInfo::updatePublicEDKey(),
                                       LinuxSoftwareUpdater::whyNotUpdatable(BuildInfo::installPrefix())},
        .makeUpdaterController =
            makeUpdaterController([&services] { return services->sharedDefaults(); }, std::move(restartHost)),
        .makeNotificationCenter = [] { return std::make_shared<FreedesktopNotificationCenter>(); },
        .permissionHelpPage = std::make_shared<XdgOpenPermissionHelpPage>(
            XdgOpenPermissionHelpPage::installedPage(BuildInfo::installPrefix())),
        .clock = nullptr,
    });
}

// Whether this process ends before the application starts, with its exit status: another host took the
// reopen, or there is no X display.
std::optional<int> exitBeforeStarting(const Logger& logger, const std::filesystem::path& socketPath) {
    if (SingleInstanceChannel::handOffToRunningInstance(socketPath, handOffTimeout)) {
        logger.notice("Quillbridge Host is already running; it was asked to come forward");
        return 0;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr,
                     "quillbridge-host: no X display (DISPLAY is not set); the host runs on an X11 "
                     "desktop\n");
        return 1;
    }
    // Capture and input are X11: the windows and the tray go through the same display.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    return std::nullopt;
}

// The application's name, version, desktop entry and icon, once Qt's application object exists.
void describeApplication() {
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("quillbridge-host"));
    // No display name: Qt would append it to every window title ("About Quillbridge Host — ...").
    QApplication::setApplicationVersion(QString::fromStdString(BuildInfo::shortVersion().value_or("")));
    QGuiApplication::setDesktopFileName(
        QString::fromUtf8(HostAppActivationController::applicationIdentifier));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quillbridge/icons/quillbridge-host.svg")));
}

// Whether a developer lets this program run from outside the install prefix (a build tree): the option
// --allow-uninstalled, or QUILLBRIDGE_ALLOW_UNINSTALLED=1 in the environment. The installed program never
// needs it.
bool allowsUninstalledProgram(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--allow-uninstalled") {
            return true;
        }
    }
    const char* allowed = std::getenv("QUILLBRIDGE_ALLOW_UNINSTALLED");
    return allowed != nullptr && std::string_view(allowed) == "1";
}

// Where the first termination signal goes: to the application once it runs, else it waits for it.
struct QuitRequest {
    std::function<void()> handler;
    bool isPending = false;

    void operator()() {
        if (handler) {
            handler();
        } else {
            isPending = true;
        }
    }
};

int run(int argc, char** argv, std::string& restartProgram, TerminationSignals& quitSignals,
        QuitRequest& quitRequest) {
    // On a terminal the log goes there; started by the desktop, to the journal when there is one.
    if (::isatty(STDERR_FILENO) == 0) {
        useSystemJournalWhenPresent();
    }
    Logger logger("App");
    const auto socketPath = SingleInstanceChannel::defaultSocketPath();
    if (auto status = exitBeforeStarting(logger, socketPath)) {
        return *status;
    }

    QApplication qtApplication(argc, argv);
    describeApplication();
    // A fronted window (a reopen from a second launch, say) asks the window manager as the user would.
    QtHostWindow::setActivationRequest(requestX11WindowActivation);
    // The tray panel puts a click in order with its focus losses by the X server's times.
    TrayMenuWindow::setFocusWatchFactory(makeXInputFocusWatch);
    // The signals are read on the event loop while the application object exists (a signal before that waits
    // in the pipe); ended before the object goes.
    struct EventLoopWatch {
        TerminationSignals& signals;
        ~EventLoopWatch() { signals.stopWatchingEventLoop(); }
    } eventLoopWatch{quitSignals};
    quitSignals.watchEventLoop();

    // Reopen requests wait in the event loop until the scenes exist.
    std::unique_ptr<HostScenes> scenes;
    SingleInstanceChannel channel;
    if (!channel.listen(socketPath, [&scenes] {
            if (scenes) {
                scenes->reopen();
            }
        })) {
        logger.notice("Another Quillbridge Host answers at ", socketPath.string(), "; this one ends");
        return SingleInstanceChannel::handOffToRunningInstance(socketPath, handOffTimeout) ? 0 : 1;
    }

    auto serviceLoop = std::make_unique<ServiceLoop>();
    const asio::any_io_executor mainActor(
        MainActorExecutor(std::make_shared<QtMainThreadQueue>(), serviceLoop->context));
    auto application = std::make_shared<QtHostApplication>();
    std::unique_ptr<LinuxHostServices> services;
    std::unique_ptr<HostApp> app;
    // An installed update restarts the host: it quits as usual and then runs the new program in its place.
    // The path is taken now: once the package manager has replaced the program, the running process's own
    // link names the deleted file.
    auto restartHost = [&restartProgram, application,
                        program = QCoreApplication::applicationFilePath().toStdString()] {
        restartProgram = program;
        application->terminate();
    };
    try {
        app =
            makeHostApp(mainActor, application, services, restartHost, allowsUninstalledProgram(argc, argv));
        application->setDelegate(app->applicationDelegate());

        // The name the headset shows for this host is fixed once the session exists.
        ContentView::Dependencies menuParts;
        menuParts.localDeviceName = services->broadcaster()->localPeerIdentity().name;
        menuParts.makeSystemMicrophoneInstaller = [mainActor, probeWork = &services->blockingWork()] {
            return makeSystemMicrophoneInstaller(mainActor, *probeWork);
        };
        scenes = std::make_unique<HostScenes>(*app, *application, std::move(menuParts));
    } catch (const std::exception& failure) {
        logger.fault("Quillbridge Host cannot start: ", failure.what());
        std::fprintf(stderr, "quillbridge-host: %s\n", failure.what());
        // What was made goes as at the end of a run: the services wait for the recorder's last tasks on the
        // main thread, which keeps running them meanwhile (destroyed here, they would wait for it forever).
        scenes.reset();
        app.reset();
        destroyOffTheMainThread(std::move(services));
        return 1;
    }
    quitRequest.handler = [application] {
        // A shutdown under way (the menu's Quit) is not cut short: it restores the user's sound.
        if (application->isAwaitingTerminationReply()) {
            Logger("App").notice("Quit requested again; the host ends once it has put back what it changed");
            return;
        }
        application->terminate();
    };
    // The launch waits until the grants have been read off the main thread.
    services->whenPermissionsRead([&scenes] {
        if (scenes) {
            scenes->launch();
        }
    });

    if (quitRequest.isPending) {
        QTimer::singleShot(0, [&quitRequest] { quitRequest.handler(); });
    }

    const int status = QApplication::exec();

    // From here a signal is logged and ends nothing: the restore of the user's sound below runs to its end.
    quitSignals.endQuitRequests();
    quitRequest.handler = nullptr;
    // The windows and the application's objects go first, on the main thread; then the services, while the
    // main thread still runs what the recorder's tasks leave on it.
    scenes.reset();
    app.reset();
    destroyOffTheMainThread(std::move(services));
    serviceLoop.reset();
    return status;
}

}  // namespace
}  // namespace quillbridge

int main(int argc, char** argv) {
    std::string restartProgram;
    int status = 0;
    {
        // SIGINT, SIGTERM and SIGHUP are handled from here until the host has restored what it changed:
        // the first one quits as the menu's Quit does, later ones are logged.
        quillbridge::QuitRequest quitRequest;
        quillbridge::TerminationSignals quitSignals([&quitRequest] { quitRequest(); });
        status = quillbridge::run(argc, argv, restartProgram, quitSignals, quitRequest);
        if (restartProgram.empty()) {
            // What the host changed is put back and it exits now: a later signal does not end it with the
            // signal's status instead of its own.
            quitSignals.ignoreOnceGone();
        }
    }
    if (!restartProgram.empty()) {
        // The single-instance socket and every window are gone by now: the new program starts afresh.
        ::execv(restartProgram.c_str(), argv);
        std::perror("quillbridge-host: cannot restart");
    }
    return status;
}
