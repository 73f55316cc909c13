/*
 * Publishes the installed driver's virtual microphone through a MicrophoneAudioObjectSystem:
 * publish acquires the driver box, waits for the device with the microphone UID to be listed, then
 * starts two serial queues. The publication heartbeat queue re-acquires the box on a fixed
 * interval and watches the device list, reporting the device as unavailable when it vanishes and
 * publishing again when it returns. The demand listener queue combines listeners on the device,
 * the process list and each process with a periodic poll to decide whether anything records from
 * the device, and it delays reports that demand has ended. Demand and availability handlers share
 * one lock but are called after it is released. submitAudio encodes packets for the published
 * device, and retract undoes publish in reverse order, ending with the box's release.
 */
#include "bridge/AudioObjectVirtualMicrophoneDevice.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include "virtual_devices/MicrophoneDiagnosticsKeys.hpp"
#include "virtual_devices/MicrophonePacket.hpp"

namespace quillbridge {
namespace {

using ObjectID = MicrophoneAudioObjectSystem::ObjectID;
namespace selector = microphone::selector;
namespace scope = microphone::scope;

// Negative values become 0 and values above 4294967295 become 4294967295, so a frame count of -5
// is sent as 0.
std::uint32_t clampToUnsigned32(std::int64_t value) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Readings above the signed 64-bit maximum are recorded as that maximum rather than wrapping
// negative.
std::int64_t clampToSigned64(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// A diagnostics value as an unsigned 64-bit number; nothing for a value that is not a number.
std::optional<std::uint64_t> unsignedNumber(const microphone::PropertyChannelScalar* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const auto* number = std::get_if<std::int64_t>(value)) {
        return static_cast<std::uint64_t>(*number);
    }
    if (const auto* number = std::get_if<std::uint32_t>(value)) {
        return *number;
    }
    // The range test also fails for NaN, since every comparison with it is false; the upper bound
    // is 2^64, so the cast stays defined, and fractions truncate (12.9 gives 12).
    if (const auto* number = std::get_if<double>(value)) {
        if (!(*number >= 0 && *number < 18446744073709551616.0)) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(*number);
    }
    return std::nullopt;
}

}  // namespace

// Without a sleep function, lookups block the calling thread; without a recorder, playback
// observations go to the timing coordinator, whose pointer the default recorder holds.
AudioObjectVirtualMicrophoneDevice::AudioObjectVirtualMicrophoneDevice(
    std::shared_ptr<MicrophoneAudioObjectSystem> system,
    std::shared_ptr<PersonaAVTimingCoordinator> timingCoordinator, std::shared_ptr<Clock> clock,
    SleepFunction sleep, PlaybackObservationRecorder recordPlayback)
    : system_(std::move(system)),
      timingCoordinator_(std::move(timingCoordinator)),
      clock_(std::move(clock)),
      sleep_(sleep ? std::move(sleep) : SleepFunction([](std::chrono::nanoseconds duration) {
          std::this_thread::sleep_for(duration);
      })),
      recordPlayback_(std::move(recordPlayback)) {
    if (!recordPlayback_) {
        recordPlayback_ = [coordinator = timingCoordinator_](std::int64_t source, std::int64_t host) {
            coordinator->recordAudioPlaybackObservation(source, host);
        };
    }
}

AudioObjectVirtualMicrophoneDevice::~AudioObjectVirtualMicrophoneDevice() {
    retract();
}

std::expected<void, VirtualMicrophoneDeviceError> AudioObjectVirtualMicrophoneDevice::publish() {
    using Kind = VirtualMicrophoneDeviceError::Kind;
    // A repeated publish starts from nothing: the earlier listeners, heartbeat and acquired box go
    // first.
    retract();
    if (!findBox()) {
        return std::unexpected(VirtualMicrophoneDeviceError{Kind::driverNotInstalled});
    }
    if (!setBoxAcquired(true)) {
        return std::unexpected(
            VirtualMicrophoneDeviceError{Kind::publishDriver, microphone::status::unspecified});
    }
    // Each failed lookup is followed by a sleep, the last one included, so giving up takes
    // deviceLookupAttemptCount times deviceLookupInterval.
    for (int attempt = 0; attempt < deviceLookupAttemptCount; ++attempt) {
        if (auto device = findDevice()) {
            driverDeviceID_ = *device;
            rendererIsRunning_ = true;
            // Both blocks run synchronously, so the demand listeners and the heartbeat are in
            // place before publish returns.
            demandListenerQueue_.sync([this, device = *device] { startDemandMonitoring(device); });
            publicationHeartbeatQueue_.sync([this] {
                isPublished_ = true;
                isDeviceLost_ = false;
                startHeartbeat();
            });
            // Without this listener a lost device goes unnoticed, which is all its failure costs.
            if (auto listener = system_->addListener(
                    MicrophoneAudioObjectSystem::systemObjectID, selector::deviceList, scope::global,
                    [this] { publicationHeartbeatQueue_.async([this] { checkDeviceStillListed(); }); })) {
                deviceListListener_ = *listener;
            }
            logger_.notice("Published Quillbridge Microphone through the installed HAL driver");
            return {};
        }
        sleep_(deviceLookupInterval);
    }
    // A device that never appeared leaves the box released again.
    setBoxAcquired(false);
    return std::unexpected(VirtualMicrophoneDeviceError{Kind::driverDeviceUnavailable});
}

void AudioObjectVirtualMicrophoneDevice::stop() {
    retract();
}

void AudioObjectVirtualMicrophoneDevice::retract() {
    rendererIsRunning_ = false;
    // The listener goes before the heartbeat stops; a check it already queued finds isPublished_
    // false and does nothing.
    if (deviceListListener_) {
        system_->removeListener(*deviceListListener_);
        deviceListListener_.reset();
    }
    publicationHeartbeatQueue_.sync([this] {
        stopHeartbeat();
        isPublished_ = false;
        isDeviceLost_ = false;
    });
    demandListenerQueue_.sync([this] {
        if (monitoredDeviceID_ != 0) {
            removeDemandMonitoring();
        }
        lastHALRenderedSourceTimeNanoseconds_.reset();
    });
    // A zero device makes submitAudio drop packets from here on.
    driverDeviceID_ = 0;
    // This calls the demand handler only if demand was last reported as true.
    reportDemand(false);
    // Clearing the flag lets the next publication log its first submission failure again.
    didLogHALAudioSubmissionFailure_ = false;
    setBoxAcquired(false);
}

std::optional<ObjectID> AudioObjectVirtualMicrophoneDevice::findBox() {
    auto box = system_->translateUIDToBox(microphone::boxUID);
    // A box ID of 0 counts as no box, the same as a failed translation.
    if (!box || *box == 0) {
        return std::nullopt;
    }
    return *box;
}

std::optional<ObjectID> AudioObjectVirtualMicrophoneDevice::findDevice() {
    auto devices = system_->deviceList();
    if (!devices) {
        return std::nullopt;
    }
    for (ObjectID device : *devices) {
        auto uid = system_->deviceUID(device);
        // An unreadable UID ends the search with nothing instead of skipping that device, and a
        // retry may then find it.
        if (!uid) {
            return std::nullopt;
        }
        if (*uid == microphone::deviceUID) {
            return device;
        }
    }
    return std::nullopt;
}

bool AudioObjectVirtualMicrophoneDevice::setBoxAcquired(bool acquired) {
    // The box is looked up on every call, so a box that reappears with a new ID is still found; a
    // missing box returns false without a log.
    auto box = findBox();
    if (!box) {
        return false;
    }
    auto status = system_->setBoxAcquired(*box, acquired);
    if (status != microphone::status::ok) {
        logger_.error("Could not ", acquired ? "publish" : "retract",
                      " the installed virtual microphone: status=", status);
        return false;
    }
    return true;
}

void AudioObjectVirtualMicrophoneDevice::reportDemand(bool isDemanded) {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(demandHandlerLock_);
        // Repeated states are dropped, so the handler sees only changes; it is called after the
        // lock is released, so it may set handlers again.
        if (lastDemandState_ == isDemanded) {
            return;
        }
        lastDemandState_ = isDemanded;
        handler = demandChangedHandler_;
    }
    if (handler) {
        handler(isDemanded);
    }
}

void AudioObjectVirtualMicrophoneDevice::setDemandChangedHandler(std::function<void(bool)> handler) {
    std::lock_guard lock(demandHandlerLock_);
    demandChangedHandler_ = std::move(handler);
}

// Unlike demand, availability is not de-duplicated; an empty value means the device is available
// again.
void AudioObjectVirtualMicrophoneDevice::reportAvailability(
    std::optional<VirtualMicrophoneDeviceError> unavailable) {
    AvailabilityChangedHandler handler;
    {
        std::lock_guard lock(demandHandlerLock_);
        handler = availabilityChangedHandler_;
    }
    if (handler) {
        handler(std::move(unavailable));
    }
}

void AudioObjectVirtualMicrophoneDevice::setAvailabilityChangedHandler(AvailabilityChangedHandler handler) {
    std::lock_guard lock(demandHandlerLock_);
    availabilityChangedHandler_ = std::move(handler);
}

std::vector<std::uint8_t> AudioObjectVirtualMicrophoneDevice::makePacket(
    std::uint64_t generation, std::uint64_t captureTimeNanoseconds, std::int64_t targetHostTimeNanoseconds,
    std::int64_t targetBufferFrameCount, std::int64_t frameCount, const Bytes& samples) {
    microphone::MicrophonePacketHeader header;
    header.streamIdentifier = generation;
    header.startHostTimeNanoseconds = targetHostTimeNanoseconds;
    header.sourceTimeNanoseconds = captureTimeNanoseconds;
    // Both counts are clamped to 32 bits, as the packet header holds them.
    header.frameCount = clampToUnsigned32(frameCount);
    header.targetBufferFrameCount = clampToUnsigned32(targetBufferFrameCount);
    return microphone::encodeMicrophonePacket(header,
                                              std::span<const std::uint8_t>(samples.data(), samples.size()));
}

void AudioObjectVirtualMicrophoneDevice::submitAudio(std::uint64_t captureTimeNanoseconds,
                                                     std::int64_t targetHostTimeNanoseconds,
                                                     std::int64_t targetBufferFrameCount,
                                                     std::int64_t frameCount, const Bytes& samples) {
    // The device ID is read once, so the packet goes to one device even if retract clears it
    // meanwhile.
    const ObjectID device = driverDeviceID_;
    if (device == 0) {
        return;
    }
    auto packet = makePacket(halAudioGeneration_, captureTimeNanoseconds, targetHostTimeNanoseconds,
                             targetBufferFrameCount, frameCount, samples);
    auto status = system_->setAudioPacket(device, packet);
    // exchange makes only the first failure of a publication log, however many packets fail.
    if (status != microphone::status::ok && !didLogHALAudioSubmissionFailure_.exchange(true)) {
        logger_.error("Could not submit audio to the installed HAL microphone driver: status=", status);
    }
}

void AudioObjectVirtualMicrophoneDevice::drainQueuesForTesting() {
    // Work on one queue can post to the other, such as a device-list check leading to a demand
    // evaluation, so several rounds let such chains finish.
    for (int round = 0; round < 3; ++round) {
        publicationHeartbeatQueue_.sync([] {});
        demandListenerQueue_.sync([] {});
    }
}

// Publication heartbeat.

void AudioObjectVirtualMicrophoneDevice::startHeartbeat() {
    // Any earlier heartbeat is replaced first, so only one runs.
    stopHeartbeat();
    publicationHeartbeatTask_ = Task::spawn(
        publicationHeartbeatQueue_.executor(),
        [this]() -> asio::awaitable<void> {
            // The deadline moves by whole intervals, so slow passes do not shift the schedule:
            // with a 1 s interval starting at 10 s, wakes are at 11, 12, 13 s.
            auto deadline = clock_->now() + heartbeatInterval;
            for (;;) {
                co_await clock_->sleepUntil(deadline);
                deadline += heartbeatInterval;
                if (!setBoxAcquired(true)) {
                    // The program may have gone without its notice reaching us (a connection closed just
                    // before it went tells nothing): the device list says whether the device went with it.
                    checkDeviceStillListed();
                } else if (isDeviceLost_) {
                    // The box accepted acquisition again after a loss, so the device is looked up
                    // and published again.
                    publishAgain();
                }
            }
        },
        "virtual microphone heartbeat");
}

void AudioObjectVirtualMicrophoneDevice::stopHeartbeat() {
    publicationHeartbeatTask_ = Task();
}

void AudioObjectVirtualMicrophoneDevice::checkDeviceStillListed() {
    // Loss is reported once: a published device still listed, or one already lost, changes
    // nothing.
    if (!isPublished_ || isDeviceLost_ || findDevice()) {
        return;
    }
    isDeviceLost_ = true;
    rendererIsRunning_ = false;
    reportDemand(false);
    reportAvailability(
        VirtualMicrophoneDeviceError{VirtualMicrophoneDeviceError::Kind::driverDeviceUnavailable});
}

void AudioObjectVirtualMicrophoneDevice::publishAgain() {
    auto device = findDevice();
    if (!device) {
        return;
    }
    // The same ID keeps its existing listeners; only a device that returns with a new ID moves the
    // demand monitoring.
    if (*device != driverDeviceID_) {
        driverDeviceID_ = *device;
        demandListenerQueue_.sync([this, device = *device] {
            removeDemandMonitoring();
            startDemandMonitoring(device);
        });
    }
    isDeviceLost_ = false;
    rendererIsRunning_ = true;
    logger_.notice("Published Quillbridge Microphone through the installed HAL driver");
    reportAvailability(std::nullopt);
    // A recorder that waited for the device counts at once.
    demandListenerQueue_.async([this] { evaluateDemand(); });
}

// Demand.

std::function<void()> AudioObjectVirtualMicrophoneDevice::evaluateOnDemandQueue() {
    // Listener callbacks only queue the evaluation, so evaluateDemand always runs on the demand
    // queue.
    return [this] { demandListenerQueue_.async([this] { evaluateDemand(); }); };
}

void AudioObjectVirtualMicrophoneDevice::startDemandMonitoring(ObjectID device) {
    monitoredDeviceID_ = device;
    // A listener that cannot be added is logged and left out; the poll started below still notices
    // changes, only later.
    auto running = system_->addListener(device, selector::isRunning, scope::global, evaluateOnDemandQueue());
    if (running) {
        driverRunningListener_ = *running;
    } else {
        logger_.error("Could not observe installed virtual microphone running state: status=",
                      running.error(), "; lightweight polling will remain active");
    }
    auto processes = system_->addListener(MicrophoneAudioObjectSystem::systemObjectID,
                                          MicrophoneAudioObjectSystem::processObjectListSelector,
                                          scope::global, evaluateOnDemandQueue());
    if (processes) {
        processListListener_ = *processes;
    } else {
        logger_.error("Could not observe the microphone program's client changes: status=", processes.error(),
                      "; polling will remain active");
    }
    // The first evaluation runs now, so an already running recorder is reported without waiting
    // for the poll.
    evaluateDemand();
    demandPollTask_ = Task::spawn(
        demandListenerQueue_.executor(),
        [this]() -> asio::awaitable<void> {
            auto deadline = clock_->now() + demandPollInterval;
            for (;;) {
                co_await clock_->sleepUntil(deadline);
                deadline += demandPollInterval;
                evaluateDemand();
            }
        },
        "virtual microphone demand poll");
}

void AudioObjectVirtualMicrophoneDevice::removeDemandMonitoring() {
    // A pending off report is cancelled, so it cannot report demand as ended for a device no
    // longer monitored.
    pendingDemandOff_ = Task();
    hasPendingDemandOff_ = false;
    demandPollTask_ = Task();
    for (const auto& [process, listeners] : processDemandListeners_) {
        system_->removeListener(listeners.devices);
        system_->removeListener(listeners.runningInput);
    }
    processDemandListeners_.clear();
    if (processListListener_) {
        system_->removeListener(*processListListener_);
        processListListener_.reset();
    }
    if (driverRunningListener_) {
        system_->removeListener(*driverRunningListener_);
        driverRunningListener_.reset();
    }
    lastHALRenderedSourceTimeNanoseconds_.reset();
    // A zero ID makes evaluateDemand return at once until monitoring starts again.
    monitoredDeviceID_ = 0;
}

void AudioObjectVirtualMicrophoneDevice::evaluateDemand() {
    if (monitoredDeviceID_ == 0) {
        return;
    }
    readDiagnostics();
    // Demand is reported at once when it starts, but its end goes through a delay.
    if (isDemandedNow(true)) {
        pendingDemandOff_ = Task();
        hasPendingDemandOff_ = false;
        reportDemand(true);
    } else {
        scheduleDemandOff();
    }
}

// The device counts as demanded when it runs, or when any process lists it among its input devices
// and is running input; any failed read counts as not demanding, and a failed process list as no
// processes.
bool AudioObjectVirtualMicrophoneDevice::isDemandedNow(bool refreshListeners) {
    auto running = system_->isRunning(monitoredDeviceID_);
    std::vector<ObjectID> processes;
    if (auto list = system_->processList()) {
        processes = std::move(*list);
    }
    if (refreshListeners) {
        refreshProcessListeners(processes);
    }
    bool demanded = running && *running != 0;
    for (ObjectID process : processes) {
        // Every process is asked, so that its state is read even once demand is known.
        demanded = processDemandsDevice(process) || demanded;
    }
    return demanded;
}

void AudioObjectVirtualMicrophoneDevice::refreshProcessListeners(const std::vector<ObjectID>& processes) {
    for (auto entry = processDemandListeners_.begin(); entry != processDemandListeners_.end();) {
        // Listeners of processes no longer in the list are removed, keeping the map to current
        // processes.
        if (std::ranges::find(processes, entry->first) == processes.end()) {
            system_->removeListener(entry->second.devices);
            system_->removeListener(entry->second.runningInput);
            entry = processDemandListeners_.erase(entry);
        } else {
            ++entry;
        }
    }
    for (ObjectID process : processes) {
        if (processDemandListeners_.contains(process)) {
            continue;
        }
        auto devices = system_->addListener(process, MicrophoneAudioObjectSystem::processDevicesSelector,
                                            scope::input, evaluateOnDemandQueue());
        if (!devices) {
            continue;
        }
        auto runningInput =
            system_->addListener(process, MicrophoneAudioObjectSystem::processIsRunningInputSelector,
                                 scope::global, evaluateOnDemandQueue());
        // A process gets both listeners or neither; one left out is tried again on the next
        // refresh.
        if (!runningInput) {
            system_->removeListener(*devices);
            continue;
        }
        processDemandListeners_[process] = ProcessListeners{*devices, *runningInput};
    }
}

bool AudioObjectVirtualMicrophoneDevice::processDemandsDevice(ObjectID process) {
    auto devices = system_->processInputDevices(process);
    if (!devices || std::ranges::find(*devices, monitoredDeviceID_) == devices->end()) {
        return false;
    }
    auto runningInput = system_->processIsRunningInput(process);
    return runningInput && *runningInput != 0;
}

void AudioObjectVirtualMicrophoneDevice::scheduleDemandOff() {
    {
        std::lock_guard lock(demandHandlerLock_);
        // Only a reported demand can be ended, and only one off report waits at a time.
        if (!lastDemandState_ || hasPendingDemandOff_) {
            return;
        }
    }
    hasPendingDemandOff_ = true;
    pendingDemandOff_ = Task::spawn(
        demandListenerQueue_.executor(),
        [this]() -> asio::awaitable<void> {
            co_await clock_->sleepFor(demandOffDelay);
            hasPendingDemandOff_ = false;
            // The delayed check does not refresh listeners; demand that returns within the delay,
            // such as a recorder restarting its input, reports nothing.
            if (!isDemandedNow(false)) {
                reportDemand(false);
            }
        },
        "virtual microphone demand off");
}

void AudioObjectVirtualMicrophoneDevice::readDiagnostics() {
    auto diagnostics = system_->diagnostics(monitoredDeviceID_);
    if (!diagnostics || diagnostics->entries.empty()) {
        return;
    }
    auto sourceTime =
        unsignedNumber(diagnostics->find(microphone::diagnosticsKey::renderedSourceTimeNanoseconds));
    auto hostTime = unsignedNumber(diagnostics->find(microphone::diagnosticsKey::renderHostTimeNanoseconds));
    // A zero time is taken as no reading, and either value missing skips the observation.
    if (!sourceTime || !hostTime || *sourceTime == 0 || *hostTime == 0) {
        return;
    }
    // The same rendered source time read by two polls is recorded once.
    if (lastHALRenderedSourceTimeNanoseconds_ == *sourceTime) {
        return;
    }
    lastHALRenderedSourceTimeNanoseconds_ = *sourceTime;
    recordPlayback_(clampToSigned64(*sourceTime), clampToSigned64(*hostTime));
}

}  // namespace quillbridge
