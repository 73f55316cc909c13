#include "platform/linux/host/LinuxHostServices.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "bridge/DecodingPersonaCameraReceiver.hpp"
#include "bridge/PersonaAVTimingCoordinator.hpp"
#include "bridge/QueuedPersonaVirtualCameraFeeder.hpp"
#include "bridge/SystemPersonaVirtualCameraController.hpp"
#include "capture/AudioOutputMuteControls.hpp"
#include "capture/BroadcasterRecorderSession.hpp"
#include "capture/ScreenRecorder.hpp"
#include "capture/SessionMemoryReclaimer.hpp"
#include "capture/SystemAudioMuteController.hpp"
#include "core/BlockingWorkPool.hpp"
#include "core/DeadlineWatch.hpp"
#include "core/Logger.hpp"
#include "core/SteadyClock.hpp"
#include "input/KeyboardInputSourceSwitcher.hpp"
#include "input/KeyboardLockController.hpp"
#include "input/RemoteClipboardController.hpp"
#include "input/RemoteKeyboardController.hpp"
#include "input/RemoteMouseController.hpp"
#include "input/RemoteSystemActionController.hpp"
#include "platform/linux/audio/FdkAacAudioConverterFactory.hpp"
#include "platform/linux/avahi/AvahiServiceAdvertiser.hpp"
#include "platform/linux/avahi/AvahiServiceBrowser.hpp"
#include "platform/linux/capture/LinuxCaptureStreamFactory.hpp"
#include "platform/linux/dbus/HostDisplayNameReader.hpp"
#include "platform/linux/dbus/LinuxConnectionPowerActivity.hpp"
#include "platform/linux/dbus/LogindHostPowerEventSource.hpp"
#include "platform/linux/dbus/UPowerLidStateObserver.hpp"
#include "platform/linux/defaults/FileDefaultsStore.hpp"
#include "platform/linux/host/CachedMandatoryPermissionProbe.hpp"
#include "platform/linux/host/DesktopSystemServices.hpp"
#include "platform/linux/host/HostMicrophoneParts.hpp"
#include "platform/linux/host/LinuxMandatoryPermissionProbe.hpp"
#include "platform/linux/host/LinuxMemoryRelease.hpp"
#include "platform/linux/host/LinuxPersonaCamera.hpp"
#include "platform/linux/power/SysfsPowerSourceReader.hpp"
#include "platform/linux/pulse/PulseAudioOutputMuteControls.hpp"
#include "platform/linux/pulse/PulseSystemAudioRouter.hpp"
#include "platform/linux/pulse/SystemAudioRestoreGuardProcess.hpp"
#include "platform/linux/pulse/SystemAudioRestoreRecordFile.hpp"
#include "platform/linux/qt/QtDesktopClipboard.hpp"
#include "platform/linux/qt/QtFileContentTypeDetector.hpp"
#include "platform/linux/quic/LinuxQuicTransport.hpp"
#include "platform/linux/secrets/LinuxSecretStore.hpp"
#include "platform/linux/video/LibavPersonaCameraFrameDecoder.hpp"
#include "platform/linux/video/LibavVideoEncoderFactory.hpp"
#include "platform/linux/x11/RandRDisplayChangeObserver.hpp"
#include "platform/linux/x11/RandRDisplayProvider.hpp"
#include "platform/linux/x11/X11MandatoryPermissionProbe.hpp"
#include "platform/linux/x11/XTestInputPoster.hpp"
#include "platform/linux/x11/XcbDisplayWaker.hpp"
#include "platform/linux/x11/XkbKeyboardLayoutChangeObserver.hpp"
#include "platform/linux/x11/XkbKeyboardLayouts.hpp"
#include "platform/linux/x11/XkbKeyboardLockPort.hpp"
#include "session/HostFormFactor.hpp"
#include "session/RemoteClipboardTransferAdapter.hpp"
#include "session/RemoteInputControllers.hpp"
#include "session/RemoteKeyboardReportingAdapter.hpp"
#include "session/ScreenStreamBroadcaster.hpp"

namespace quillbridge {
namespace {

// How long start-up waits for the sound server before the host goes on without muting its outputs.
constexpr std::chrono::milliseconds soundServerTimeout{3000};
// How often destruction says what it still waits for.
constexpr std::chrono::milliseconds progressReportInterval{2000};
// How long destruction may take before the host ends without waiting on: longer than one call to the keyring
// (10 s), so that a write of the host's keys or of a paired headset under way at the quit is not cut short.
constexpr std::chrono::seconds endLimit{15};

// The outputs of a host without a reachable sound server: none, so muting reports that nothing could be
// muted and restoring has nothing to do.
class NoAudioOutputMuteControls final : public AudioOutputMuteControls {
public:
    std::vector<std::string> outputMuteControls() override { return {}; }
    std::optional<bool> readMute(const std::string&) override { return std::nullopt; }
    bool writeMute(const std::string&, bool) override { return false; }
    bool observe(const std::string&, std::function<void(bool)>) override { return false; }
    void stopObserving(const std::string&) override {}
};

// Runs a handler on the executor and waits until it has run: what the executor was running before is done.
void runOnce(const asio::any_io_executor& executor) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    asio::post(executor, [ran] { ran->set_value(); });
    done.wait();
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        joined += joined.empty() ? "" : ", ";
        joined += name;
    }
    return joined;
}

// Waits until the pool has finished what it runs and what is queued, logging what still runs meanwhile; each
// report also goes to `waitingFor`.
void waitForBlockingWork(BlockingWorkPool& pool, const Logger& logger,
                         const std::function<void(std::string)>& waitingFor) {
    waitingFor("blocking work");
    pool.waitUntilIdle(progressReportInterval, [&logger, &waitingFor](const std::vector<std::string>& running,
                                                                      std::size_t queued) {
        std::string work = (running.empty() ? std::string("nothing running") : joinNames(running)) + " (" +
                           std::to_string(queued) + " queued)";
        logger.notice("The host's services wait for blocking work to end: ", work);
        waitingFor("blocking work: " + work);
    });
}

void setError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// The host's audio mute: the sound server's when one answers; while muted, the desktop's sound goes to the
// capture through the host's own sink. What it mutes is recorded in $XDG_RUNTIME_DIR, and a guard installed
// beside the host gives the sound back from that record when the host ends without restoring it.
std::shared_ptr<SystemAudioMuteController> makeMuteController(const Logger& logger) {
    std::string soundServerError;
    std::unique_ptr<AudioOutputMuteControls> muteControls =
        PulseAudioOutputMuteControls::connect(soundServerTimeout, &soundServerError);
    if (!muteControls) {
        logger.error("No sound server for the output mute: ", soundServerError);
        muteControls = std::make_unique<NoAudioOutputMuteControls>();
    }
    std::unique_ptr<SystemAudioRestoreRecordFile> record;
    std::unique_ptr<SystemAudioRestoreGuardProcess> guard;
    if (auto path = SystemAudioRestoreRecordFile::defaultPath()) {
        record = std::make_unique<SystemAudioRestoreRecordFile>(*path);
        if (auto program = SystemAudioRestoreGuardProcess::installedProgram()) {
            guard = std::make_unique<SystemAudioRestoreGuardProcess>(*program, *path);
        } else {
            logger.error("No ", SystemAudioRestoreGuardProcess::programName,
                         " beside the host: the sound comes back at the next start if the host ends "
                         "without restoring it");
        }
    } else {
        logger.error(
            "XDG_RUNTIME_DIR is not set: the sound is not restored if the host ends without "
            "restoring it");
    }
    return std::make_shared<SystemAudioMuteController>(
        std::move(muteControls), std::make_unique<PulseSystemAudioRouter>(soundServerTimeout),
        std::move(record), std::move(guard));
}

}  // namespace

std::unique_ptr<LinuxHostServices> LinuxHostServices::create(LinuxHostServicesOptions options,
                                                             std::string* error) {
    Logger logger("HostServices");
    LinuxMemoryRelease::configureAllocator();
    std::unique_ptr<LinuxHostServices> host(new LinuxHostServices());

    host->mainActor_ = options.mainActor;
    host->clock_ = options.clock ? options.clock : std::make_shared<SteadyClock>();
    host->workers_ = std::make_unique<asio::thread_pool>(options.workerThreadCount);
    host->blockingWork_ = std::make_unique<BlockingWorkPool>();

    // Settings and secrets in the XDG folders.
    host->defaults_ = std::make_shared<FileDefaultsStore>(
        options.defaultsFile.empty() ? FileDefaultsStore::defaultLocation() : options.defaultsFile);
    host->secrets_ = LinuxSecretStore::open(
        options.dataDirectory.empty() ? LinuxSecretStore::defaultDataDirectory() : options.dataDirectory,
        options.useSecretService);

    // Remote input on the X server.
    if (!host->createRemoteInput(options)) {
        setError(error, "The X display cannot be reached");
        return nullptr;
    }

    // The desktop clipboard, touched on the main actor only; files are read and written on the workers.
    host->createClipboard(options);

    // Encoding, power and the network.
    host->videoEncoders_ = std::make_unique<LibavVideoEncoderFactory>();
    host->audioConverters_ = std::make_unique<FdkAacAudioConverterFactory>();
    // One thread of its own: chunks are encoded in order and never wait behind the blocking-work pool.
    host->audioEncoding_ = std::make_unique<BlockingWorkPool>(1);
    host->powerActivity_ = std::make_unique<LinuxConnectionPowerActivity>();
    host->displayWaker_ = std::make_unique<XcbDisplayWaker>(options.displayName);
    try {
        host->transport_ = std::make_unique<LinuxQuicTransport>();
    } catch (const std::exception& failure) {
        setError(error, std::string("The QUIC transport cannot be started: ") + failure.what());
        return nullptr;
    }

    // The host's audio mute first, as the application creates it, then the media clock, the Persona camera
    // receiver and the session.
    auto muteController = makeMuteController(logger);

    host->timingCoordinator_ = std::make_shared<PersonaAVTimingCoordinator>();
    // Decoded Persona pictures go to the virtual camera's feeder.
    host->personaCamera_ = LinuxPersonaCamera::create(options.mainActor, *host->clock_, *host->blockingWork_);
    host->personaCameraReceiver_ = std::make_shared<DecodingPersonaCameraReceiver>(
        host->workers_->get_executor(), host->timingCoordinator_,
        std::make_unique<LibavPersonaCameraFrameDecoder>(host->personaCamera_->frameHandler()));
    host->microphone_ = std::make_unique<HostMicrophoneParts>(host->workers_->get_executor(),
                                                              host->timingCoordinator_, host->clock_);

    host->broadcaster_ = ScreenStreamBroadcaster::create(host->sessionDependencies(options));
    host->session_ = std::make_shared<BroadcasterRecorderSession>(host->broadcaster_);

    // The capture side and its observers.
    if (!host->createRecorder(options, std::move(muteController))) {
        setError(error, "The X display has no RandR");
        return nullptr;
    }
    host->reclaimMemoryAfterSessions();
    return host;
}

bool LinuxHostServices::createRemoteInput(const LinuxHostServicesOptions& options) {
    inputPoster_ = XTestInputPoster::open(options.displayName);
    keyboardLayouts_ = XkbKeyboardLayouts::open(options.displayName);
    if (!inputPoster_ || !keyboardLayouts_)
        return false;
    systemServices_ = std::make_unique<DesktopSystemServices>();
    mouse_ = std::make_unique<RemoteMouseController>(*inputPoster_, *inputPoster_, *clock_);
    keyboard_ = std::make_unique<RemoteKeyboardController>(RemoteKeyboardController::Dependencies{
        *inputPoster_,
        *inputPoster_,
        *keyboardLayouts_,
        *clock_,
        std::make_unique<KeyboardLockController>(std::make_unique<XkbKeyboardLockPort>(options.displayName)),
        std::make_unique<KeyboardInputSourceSwitcher>(*keyboardLayouts_, *defaults_),
        {}});
    systemActions_ = std::make_unique<RemoteSystemActionController>(*systemServices_);
    remoteInput_ = std::make_unique<RemoteInputControllers>(*mouse_, *keyboard_, *systemActions_);
    keyboardLayoutChanges_ = std::make_unique<XkbKeyboardLayoutChangeObserver>(options.displayName);
    keyboardReporting_ = std::make_unique<RemoteKeyboardReportingAdapter>(
        *keyboard_, [layouts = keyboardLayouts_.get()]() -> std::optional<KeyboardInputSourceIdentity> {
            return layouts->currentLayoutIdentity();
        });
    return true;
}

void LinuxHostServices::createClipboard(const LinuxHostServicesOptions& options) {
    clipboard_ = std::make_unique<QtDesktopClipboard>();
    typeDetector_ = std::make_unique<QtFileContentTypeDetector>();
    clipboardController_ = std::make_unique<RemoteClipboardController>(
        asio::make_strand(workers_->get_executor()), options.mainActor, workers_->get_executor(), *clipboard_,
        typeDetector_.get());
    clipboardTransfers_ = std::make_unique<RemoteClipboardTransferAdapter>(*clipboardController_);
}

ScreenStreamBroadcasterDependencies LinuxHostServices::sessionDependencies(
    const LinuxHostServicesOptions& options) {
    ScreenStreamBroadcasterDependencies session;
    session.executor = workers_->get_executor();
    session.transport = transport_.get();
    session.makeAdvertiser = [] { return std::make_unique<AvahiServiceAdvertiser>(); };
    session.makeBrowser = [] { return std::make_unique<AvahiServiceBrowser>(); };
    session.clock = clock_.get();
    session.defaults = defaults_.get();
    session.secrets = secrets_.get();
    session.hostDisplayName =
        options.hostDisplayName.empty() ? HostDisplayNameReader::read() : options.hostDisplayName;
    session.hostFormFactor = cachedHostFormFactor(SysfsPowerSourceReader());
    session.peerToPeerEnabled = defaults_->boolean(ScreenRecorder::peerToPeerDefaultsKey).value_or(false);
    session.connectionPowerActivity = powerActivity_.get();
    session.displayWaker = displayWaker_.get();
    session.remoteInput = remoteInput_.get();
    session.audioConverterFactory = audioConverters_.get();
    session.audioEncoding = audioEncoding_.get();
    session.clipboard = clipboardTransfers_.get();
    session.keyboardReporting = keyboardReporting_.get();
    session.keyboardLayoutChanges = keyboardLayoutChanges_.get();
    session.listenPort = options.listenPort;
    session.bindAddress = options.bindAddress;
    session.blockingWork = blockingWork_.get();
    session.videoEncoderFactory = videoEncoders_.get();
    session.personaAVTimingCoordinator = timingCoordinator_;
    session.personaCameraReceiver = personaCameraReceiver_;
    session.microphoneReceiver = microphone_->receiver();
    session.lifetimeToken = released_.token("session");
    return session;
}

bool LinuxHostServices::createRecorder(const LinuxHostServicesOptions& options,
                                       std::shared_ptr<SystemAudioMuteController> muteController) {
    auto displayProvider = RandRDisplayProvider::open(options.displayName);
    if (!displayProvider)
        return false;
    ScreenRecorderDependencies recorder;
    recorder.mainActor = options.mainActor;
    recorder.drainExecutor = workers_->get_executor();
    recorder.clock = clock_;
    recorder.defaults = defaults_;
    recorder.session = session_;
    recorder.captureStreamFactory = std::make_shared<LinuxCaptureStreamFactory>(
        XcbScreenCaptureStream::Options{.displayName = options.displayName});
    recorder.displayProvider = std::move(displayProvider);
    // The grants are read on a thread of the probe's own: the X11 probe makes round trips on every call and
    // the system-audio half connects to the sound server.
    permissionProbe_ =
        std::make_shared<CachedMandatoryPermissionProbe>(std::make_unique<LinuxMandatoryPermissionProbe>(
            std::make_unique<X11MandatoryPermissionProbe>(options.displayName),
            [] { return PulseMonitorCaptureCheck::check(); },
            LinuxMandatoryPermissionProbe::sessionTypeFromEnvironment()));
    recorder.permissionProbe = permissionProbe_;
    recorder.powerEvents = std::make_shared<LogindHostPowerEventSource>(options.mainActor);
    recorder.lidState = std::make_shared<UPowerLidStateObserver>(options.mainActor);
    recorder.displayConfiguration =
        std::make_shared<RandRDisplayChangeObserver>(options.mainActor, options.displayName);
    recorder.muteController = std::move(muteController);
    recorder.timingCoordinator = timingCoordinator_;
    recorder.microphoneDevice = microphone_->device();
    recorder.cameraController = personaCamera_->controller();
    recorder.cameraFeeder = personaCamera_->feeder();
    recorder.blockingWork = blockingWork_.get();
    recorder.lifetimeToken = released_.token("recorder");
    recorder_ = ScreenRecorder::create(std::move(recorder));
    microphone_->attachRecorder(recorder_);
    // A grant that changes shows in the recorder's permission state.
    permissionProbe_->setChangeHandler(
        [mainActor = options.mainActor, weakRecorder = std::weak_ptr<ScreenRecorder>(recorder_)] {
            asio::post(mainActor, [weakRecorder] {
                if (auto recorder = weakRecorder.lock()) {
                    recorder->refreshPermissionState();
                }
            });
        });
    return true;
}

void LinuxHostServices::reclaimMemoryAfterSessions() {
    // After each session, once its teardown has settled, what the allocator keeps free goes back to the
    // system, off the main actor.
    memoryReclaimer_ =
        std::make_shared<SessionMemoryReclaimer>(mainActor_, clock_, [pool = blockingWork_.get()] {
            static_cast<void>(
                pool->tryPost("freed memory release", [] { LinuxMemoryRelease::returnFreedMemory(); }));
        });
    recorder_->addPropertyObserver([weakRecorder = std::weak_ptr<ScreenRecorder>(recorder_),
                                    weakReclaimer = std::weak_ptr<SessionMemoryReclaimer>(memoryReclaimer_)](
                                       ScreenRecorderProperty property) {
        if (property != ScreenRecorderProperty::isConnected &&
            property != ScreenRecorderProperty::isRunning) {
            return;
        }
        auto recorder = weakRecorder.lock();
        auto reclaimer = weakReclaimer.lock();
        if (recorder && reclaimer) {
            reclaimer->update(recorder->isConnected() || recorder->isRunning());
        }
    });
}

void LinuxHostServices::whenPermissionsRead(std::function<void()> onMainActor) {
    permissionProbe_->whenFirstRead([mainActor = mainActor_, onMainActor = std::move(onMainActor)]() mutable {
        asio::post(mainActor, std::move(onMainActor));
    });
}

void LinuxHostServices::EndProgress::waitFor(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
}

std::string LinuxHostServices::EndProgress::waitingFor() const {
    std::lock_guard lock(mutex_);
    return what_;
}

LinuxHostServices::~LinuxHostServices() {
    const Logger logger("HostServices");
    // The end is bounded, the members' own ends included (the watch is the member that goes last). Past the
    // limit the host ends at once and says what held it: destroying the services under work that still runs
    // would be unsafe, and a host that lingers keeps its single-instance channel (a new start does nothing)
    // and holds up the desktop's logout. The sound guard gives the user's sound back, as after any abrupt
    // end.
    endDeadline_.emplace(endLimit, [this] {
        Logger("HostServices")
            .fault("The host's services did not end within ", endLimit.count(), " s (still waiting for ",
                   endProgress_.waitingFor(), "); the host ends now");
        std::_Exit(EXIT_FAILURE);
    });
    // The main actor has run the recorder's tasks only once there is a recorder.
    const bool mainActorHeldTheRecorder = recorder_ != nullptr;
    // Nothing listens on the session's strand any more, whatever came after the recorder's shutdown (or a
    // host that was never shut down, a start that failed half-way): a running listener would hold the session
    // for ever. Spawned with its own hold on the broadcaster, which it lets go once done.
    if (broadcaster_) {
        asio::co_spawn(
            broadcaster_->executor(),
            [broadcaster = broadcaster_]() -> asio::awaitable<void> {
                co_await broadcaster->stopListeningForGood();
            },
            asio::detached);
    }
    // The recorder's tasks end on the main actor once it goes, and let the session go there; the session's
    // own tasks end on its strand. Each is released once its destructor has run, wherever that was.
    // The reclaimer's pending reclaim is cancelled; it posts to the blocking-work pool, which outlives it.
    endProgress_.waitFor("recorder, session");
    memoryReclaimer_.reset();
    recorder_.reset();
    permissionProbe_.reset();
    session_.reset();
    broadcaster_.reset();
    released_.wait(progressReportInterval, [this, &logger](const std::vector<std::string>& held) {
        logger.notice("The host's services wait for these to end: ", joinNames(held));
        endProgress_.waitFor(joinNames(held));
    });
    // The main actor may still be inside the last release (destroying strands whose service lives in the
    // worker pool): a handler queued there now runs after it.
    if (mainActorHeldTheRecorder) {
        endProgress_.waitFor("the main thread");
        runOnce(mainActor_);
    }
    // Their last blocking calls (keyboard reads, a display wake, an encoder release) may still run and refer
    // to the services below: they finish first. What they hand back goes to the workers, which then run out
    // of work and are joined; what the workers queued last on the blocking pool finishes too.
    const auto waitingFor = [this](std::string what) { endProgress_.waitFor(std::move(what)); };
    if (blockingWork_) {
        waitForBlockingWork(*blockingWork_, logger, waitingFor);
    }
    if (workers_) {
        endProgress_.waitFor("the worker threads");
        workers_->join();
    }
    if (blockingWork_) {
        waitForBlockingWork(*blockingWork_, logger, waitingFor);
    }
    // The members go now, in the reverse order of their creation.
    endProgress_.waitFor("the services' own ends (network, sound server, X display, buses)");
}

}  // namespace quillbridge
