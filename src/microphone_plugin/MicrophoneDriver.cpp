/*
 * Implements the microphone driver object that a host sound server reaches through a plug-in
 * interface table: creation, interface lookup, reference counting, initialization, starting and
 * stopping IO, the zero timestamp and the input read. Each live driver's handle address goes into
 * a fixed table of sixteen atomic slots, and fromReference turns an incoming reference back into
 * its owner only while that address is registered. Two locks split the state. stateMutex_ guards
 * the reference count, the IO running count, the host and the box state. clockMutex_ guards the
 * period counter and IO start time that getZeroTimeStamp reads. Nested startIO and stopIO calls
 * are counted, and only the first start and the last stop do real work.
 */
#include "microphone_plugin/MicrophoneDriver.hpp"

#include <array>
#include <limits>
#include <string>

namespace quillbridge {

using namespace microphone;

// The function table that every driver's handle points to; the constructor pairs its address with
// this, and fromReference reads the owner back out of that pair.
const MicrophoneDriverInterface& microphoneDriverInterfaceTable();

namespace {

// The references of the live drivers, checked without a lock (the IO path checks its reference too).
std::array<std::atomic<const void*>, 16> liveReferences{};

// Claims the first empty slot by atomically swapping null for the reference, so two drivers
// registering at once cannot take the same slot, and the loop stops at the first success.
void registerReference(const void* reference) {
    for (auto& slot : liveReferences) {
        const void* expected = nullptr;
        if (slot.compare_exchange_strong(expected, reference, std::memory_order_acq_rel)) {
            return;
        }
    }
    // More live drivers than slots: this one answers '!obj' to everything, which is a clear refusal.
}

// Clears every slot holding this reference rather than stopping at the first; slots holding other
// drivers are untouched because their compare fails.
void unregisterReference(const void* reference) {
    for (auto& slot : liveReferences) {
        const void* expected = reference;
        slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

}  // namespace

// Writer and reader are both handed a reference to the same audio state, so audio_ must outlive
// them. The box name starts as the fixed device name until initialize replaces it.
MicrophoneDriver::MicrophoneDriver(MicrophoneDriverEnvironment environment)
    : environment_(std::move(environment)),
      handle_{&microphoneDriverInterfaceTable(), this},
      boxName_(MicrophonePropertyObjectRef::adopt(MicrophonePropertyObject::createString(deviceName))),
      audio_(std::make_unique<MicrophoneAudioState>()),
      writer_(std::make_unique<MicrophonePacketWriter>(*audio_)),
      reader_(std::make_unique<MicrophoneAdaptiveReader>(*audio_)) {
    // Registered last, once every member exists, so fromReference cannot return a driver that is
    // still being built.
    registerReference(reference());
}

// Unregistering first means no host call can look this driver up while its queues and members are
// torn down.
MicrophoneDriver::~MicrophoneDriver() {
    unregisterReference(reference());
    // No queued work may run once the driver starts going.
    defaultQueue_.reset();
    utilityQueue_.reset();
    publicationQueue_.reset();
}

// Dereferences a pointer only after it matches a registered slot; an unknown or stale pointer gets
// null. A match is cast back to the handle to read its owner.
MicrophoneDriver* MicrophoneDriver::fromReference(MicrophoneDriverRef driver) {
    if (driver == nullptr) {
        return nullptr;
    }
    for (const auto& slot : liveReferences) {
        if (slot.load(std::memory_order_acquire) == driver) {
            return reinterpret_cast<const Handle*>(driver)->owner;
        }
    }
    return nullptr;
}

// Hands back its own reference only for the plug-in type. The allocator is ignored and no
// reference is added.
MicrophoneDriverRef MicrophoneDriver::create(const void* /*allocator*/,
                                             const MicrophoneUUIDBytes& requestedType) {
    return requestedType == microphone_uuid::plugInType ? reference() : nullptr;
}

// The unknown interface and the driver interface both resolve to the same reference. Each
// successful lookup adds one reference that the caller must release.
MicrophoneStatus MicrophoneDriver::queryInterface(const MicrophoneUUIDBytes* interfaceID,
                                                  void** outInterface) {
    if (interfaceID == nullptr || outInterface == nullptr) {
        return status::illegalOperation;
    }
    if (*interfaceID != microphone_uuid::unknownInterface &&
        *interfaceID != microphone_uuid::driverInterface) {
        return status::noInterface;
    }
    addRef();
    *outInterface = const_cast<void*>(static_cast<const void*>(reference()));
    return status::ok;
}

// Saturates at the 32-bit maximum instead of wrapping to zero, and returns the count after the
// change, read under the lock.
std::uint32_t MicrophoneDriver::addRef() {
    std::lock_guard lock(stateMutex_);
    if (referenceCount_ < std::numeric_limits<std::uint32_t>::max()) {
        ++referenceCount_;
    }
    return referenceCount_;
}

// Stops at zero rather than wrapping. It only lowers the count and does not free the driver when
// the count reaches zero.
std::uint32_t MicrophoneDriver::release() {
    std::lock_guard lock(stateMutex_);
    if (referenceCount_ > 0) {
        --referenceCount_;
    }
    return referenceCount_;
}

// The stored box name is fetched before taking stateMutex_, so the host call runs without the lock
// held. A null host keeps the default device name.
MicrophoneStatus MicrophoneDriver::initialize(MicrophoneDriverHost* host) {
    std::optional<std::string> storedName =
        host != nullptr ? host->copyFromStorage("box acquired") : std::nullopt;
    {
        std::lock_guard lock(stateMutex_);
        host_ = host;
        boxAcquired_ = false;
        leaseDeadlineTicks_ = 0;
        publicationGeneration_ = 0;
        boxName_ = MicrophonePropertyObjectRef::adopt(
            MicrophonePropertyObject::createString(storedName ? *storedName : std::string(deviceName)));
    }
    MicrophoneTimebase timebase = environment_.clock->timebase();
    // The timebase gives numerator/denominator nanoseconds per tick. Example: with a 125/3
    // timebase, ticks per nanosecond is 0.024, so a 48000 Hz rate gives 0.024·1e9/48000 = 500
    // ticks per frame.
    double ticksPerNanosecond = static_cast<double>(timebase.denominator) / timebase.numerator;
    hostTicksPerFrame_.store(ticksPerNanosecond * 1e9 / sampleRate, std::memory_order_relaxed);
    nanosecondsPerTick_.store(static_cast<double>(timebase.numerator) / timebase.denominator,
                              std::memory_order_relaxed);
    // The queues are created only on the first initialize; later calls keep the existing ones.
    if (!publicationQueue_) {
        publicationQueue_ = environment_.makeSerialQueue("com.mossharbor.quillbridge.microphone.publication");
        utilityQueue_ = environment_.makeSerialQueue("com.mossharbor.quillbridge.microphone.lease");
        defaultQueue_ = environment_.makeSerialQueue("com.mossharbor.quillbridge.microphone.default");
    }
    return status::ok;
}

// Only the first start resets the clock and audio state and announces running; nested starts only
// raise the count.
MicrophoneStatus MicrophoneDriver::startIO(MicrophoneObjectID deviceID) {
    if (deviceID != deviceObjectID) {
        return status::badObject;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex_);
        // Refuses at the maximum rather than wrapping to zero, which would make the next stop see
        // IO as idle.
        if (ioRunningCount_ == std::numeric_limits<std::uint64_t>::max()) {
            return status::illegalOperation;
        }
        if (ioRunningCount_ > 0) {
            ++ioRunningCount_;
            return status::ok;
        }
        ioRunningCount_ = 1;
        {
            // clockMutex_ is taken while stateMutex_ is held. Taking the two the other way round
            // elsewhere could deadlock.
            std::lock_guard clockLock(clockMutex_);
            periodCounter_ = 0;
            ioStartHostTime_ = environment_.clock->nowHostTicks();
        }
        // The packet writer holds the state lock too, so no packet is half-written across this reset.
        audio_->resetForStartIO();
        // The generation is captured under the lock, so the announcement made after unlocking
        // describes this change.
        generation = publicationGeneration_;
    }
    announceRunningChange(generation, true);
    return status::ok;
}

MicrophoneStatus MicrophoneDriver::stopIO(MicrophoneObjectID deviceID) {
    if (deviceID != deviceObjectID) {
        return status::badObject;
    }
    std::uint64_t generation = 0;
    std::uint64_t droppedChunks = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (ioRunningCount_ == 0) {
            return status::illegalOperation;
        }
        // Only the stop that brings the count to zero reads the dropped chunks and announces;
        // earlier stops return at once.
        if (--ioRunningCount_ > 0) {
            return status::ok;
        }
        generation = publicationGeneration_;
        // exchange(0) reads and clears in one step, so each counted chunk is reported once.
        droppedChunks = audio_->droppedChunkCount.exchange(0, std::memory_order_relaxed);
    }
    if (droppedChunks > 0) {
        // Counted by the IO thread, which must not log; told here, once per run of IO.
        environment_.logNotice("Dropped " + std::to_string(droppedChunks) +
                               " chunks of 10 ms of microphone audio to keep its buffer: the sound server's "
                               "clock runs slower than the headset's");
    }
    announceRunningChange(generation, false);
    return status::ok;
}

MicrophoneStatus MicrophoneDriver::getZeroTimeStamp(MicrophoneObjectID deviceID, double* outSampleTime,
                                                    std::uint64_t* outHostTime, std::uint64_t* outSeed) {
    if (deviceID != deviceObjectID) {
        return status::badObject;
    }
    if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) {
        return status::illegalOperation;
    }
    // A period is one ring of frames. Example with 500 ticks per frame and a 512-frame ring: a
    // period is 256000 ticks, and at 600000 ticks elapsed with the counter at 1, next is 2 and
    // 600000 ≥ 512000, so the counter becomes 2. That gives sample time 1024 and host time
    // start+512000. The counter moves by at most one period per call.
    double ticksPerPeriod = hostTicksPerFrame() * static_cast<double>(microphoneRingFrameCount);
    std::uint64_t now = environment_.clock->nowHostTicks();
    std::lock_guard lock(clockMutex_);
    std::uint64_t next = periodCounter_ + 1;
    // A clock reading earlier than the start counts as zero elapsed instead of wrapping to a huge
    // value.
    std::uint64_t elapsed = now > ioStartHostTime_ ? now - ioStartHostTime_ : 0;
    if (static_cast<double>(elapsed) >= ticksPerPeriod * static_cast<double>(next)) {
        periodCounter_ = next;
    }
    *outSampleTime = static_cast<double>(periodCounter_ * microphoneRingFrameCount);
    *outHostTime =
        static_cast<std::uint64_t>(static_cast<double>(periodCounter_) * ticksPerPeriod) + ioStartHostTime_;
    *outSeed = 1;
    return status::ok;
}

// Only readInput does any work; other operations succeed without touching the buffer. A null
// buffer is accepted only when zero frames are asked for.
MicrophoneStatus MicrophoneDriver::doIOOperation(MicrophoneObjectID deviceID, MicrophoneObjectID streamID,
                                                 std::uint32_t operationID, std::uint32_t bufferFrameSize,
                                                 const MicrophoneIOCycleInfo* cycleInfo, void* mainBuffer) {
    if (deviceID != deviceObjectID || streamID != inputStreamObjectID) {
        return status::badObject;
    }
    if (operationID != microphone_io::readInput) {
        return status::ok;
    }
    if (cycleInfo == nullptr || (mainBuffer == nullptr && bufferFrameSize > 0)) {
        return status::illegalOperation;
    }
    // The reader fills the buffer for the cycle's output time, using nanoseconds per tick to
    // relate host time to audio.
    reader_->read(bufferFrameSize, cycleInfo->outputTime, nanosecondsPerTick(),
                  static_cast<float*>(mainBuffer));
    return status::ok;
}

}  // namespace quillbridge
