/*
 * Gives tests one MicrophoneDriver built on a ManualMicrophoneScheduler environment and a
 * RecordingMicrophoneHost, driven only through the driver's interface table, with results decoded
 * from raw bytes. The constructor builds the driver, takes its reference and calls initialize
 * before any test call. Every property read goes through get, which sizes a byte buffer, calls
 * getPropertyData and trims the buffer to what was written; u32, objects, reference, text and
 * diagnostics decode those bytes. Writes go through setPropertyData with fixed payload sizes of 4
 * bytes for numbers and 8 for object pointers. MicrophoneDriverTestAccess reaches the driver's
 * private counters, mutexes and audio state directly.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "microphone_plugin/MicrophoneDiagnostics.hpp"
#include "microphone_plugin/MicrophoneDriver.hpp"
#include "support/microphone/ManualMicrophoneScheduler.hpp"
#include "support/microphone/RecordingMicrophoneHost.hpp"
#include "virtual_devices/MicrophoneDiagnosticsKeys.hpp"
#include "virtual_devices/MicrophonePacket.hpp"

namespace quillbridge {

// setReferenceCount takes stateMutex_ before writing, so the write is ordered with driver code
// that holds the same lock.
struct MicrophoneDriverTestAccess {
    static void setReferenceCount(MicrophoneDriver& driver, std::uint32_t count) {
        std::lock_guard lock(driver.stateMutex_);
        driver.referenceCount_ = count;
    }
    // Both mutex accessors return the driver's own mutexes by reference, so locking them blocks
    // the driver's matching sections.
    static std::mutex& stateMutex(MicrophoneDriver& driver) { return driver.stateMutex_; }
    static std::mutex& clockMutex(MicrophoneDriver& driver) { return driver.clockMutex_; }
    // Dereferences audio_ without a check, so the driver must have audio state when this is
    // called.
    static const MicrophoneAudioState& audio(const MicrophoneDriver& driver) { return *driver.audio_; }
};

// One initialised driver on a manual clock, reached through its interface table as the server reaches it,
// with shorthands for the common calls.
class MicrophoneDriverHarness {
public:
    // Default lease is 15 seconds; storedBoxName is handed to the host before the driver exists.
    explicit MicrophoneDriverHarness(std::chrono::nanoseconds leaseDuration = std::chrono::seconds(15),
                                     std::optional<std::string> storedBoxName = std::nullopt)
        : host(std::move(storedBoxName)),
          driver(std::make_unique<MicrophoneDriver>(scheduler.environment(leaseDuration))),
          ref(driver->reference()) {
        // initialize runs through the table with the harness-owned host before any other test
        // call.
        table().initialize(ref, &host);
    }

    // ref points at a pointer to the interface table, hence the double dereference.
    const MicrophoneDriverInterface& table() const { return **ref; }

    static MicrophonePropertyAddress address(microphone::PropertySelector selector,
                                             microphone::PropertyScope scope = microphone::scope::global,
                                             microphone::PropertyElement element = microphone::mainElement) {
        return {selector, scope, element};
    }

    // Gets a property into a buffer of `capacity` bytes; the bytes written, or the failing status.
    MicrophoneStatus get(MicrophoneObjectID objectID, const MicrophonePropertyAddress& propertyAddress,
                         std::uint32_t capacity, std::vector<std::uint8_t>& bytes,
                         const MicrophonePropertyObject* qualifier = nullptr) const {
        // The buffer holds at least one byte so data() is never null, while the driver is still
        // told the real capacity; capacity 0 gives a 1-byte buffer and a reported size of 0.
        bytes.assign(std::max<std::uint32_t>(capacity, 1), 0);
        std::uint32_t written = 0;
        // A qualifier is passed as the address of its pointer with a size of 8 bytes, the
        // pointer's width.
        MicrophoneStatus status = table().getPropertyData(
            ref, objectID, 0, &propertyAddress, qualifier != nullptr ? 8 : 0,
            qualifier != nullptr ? &qualifier : nullptr, capacity, &written, bytes.data());
        // On failure the bytes are emptied; on success they are cut to the count the driver wrote.
        bytes.resize(status == 0 ? written : 0);
        return status;
    }

    std::optional<std::uint32_t> u32(MicrophoneObjectID objectID,
                                     const MicrophonePropertyAddress& propertyAddress,
                                     const MicrophonePropertyObject* qualifier = nullptr) const {
        std::vector<std::uint8_t> bytes;
        // Only an exactly 4-byte answer counts as a value; shorter or failed reads give nullopt.
        if (get(objectID, propertyAddress, 4, bytes, qualifier) != 0 || bytes.size() != 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data(), 4);
        return value;
    }

    // Capacity 64 allows up to 16 IDs; the status is ignored, so a failed read gives an empty
    // list, and a trailing partial ID is dropped (10 bytes give 2 IDs).
    std::vector<MicrophoneObjectID> objects(MicrophoneObjectID objectID,
                                            const MicrophonePropertyAddress& propertyAddress) const {
        std::vector<std::uint8_t> bytes;
        get(objectID, propertyAddress, 64, bytes);
        std::vector<MicrophoneObjectID> list(bytes.size() / 4);
        // The copy is skipped when empty because memcpy with a null pointer is undefined even for
        // zero bytes.
        if (!list.empty()) {
            std::memcpy(list.data(), bytes.data(), list.size() * 4);
        }
        return list;
    }

    // The object a reference property answers with (the caller's reference adopted).
    MicrophonePropertyObjectRef reference(MicrophoneObjectID objectID,
                                          const MicrophonePropertyAddress& propertyAddress) const {
        std::vector<std::uint8_t> bytes;
        // The answer must be exactly 8 bytes, the size of the object pointer copied out below.
        if (get(objectID, propertyAddress, 8, bytes) != 0 || bytes.size() != 8) {
            return {};
        }
        MicrophonePropertyObject* object = nullptr;
        std::memcpy(&object, bytes.data(), 8);
        return MicrophonePropertyObjectRef::adopt(object);
    }

    std::optional<std::string> text(MicrophoneObjectID objectID,
                                    const MicrophonePropertyAddress& propertyAddress) const {
        auto object = reference(objectID, propertyAddress);
        // A missing object or one of another kind both give nullopt.
        if (!object || object->kind() != MicrophonePropertyObject::Kind::string) {
            return std::nullopt;
        }
        return object->text();
    }

    MicrophoneStatus setU32(MicrophoneObjectID objectID, microphone::PropertySelector selector,
                            std::uint32_t value) {
        auto propertyAddress = address(selector);
        return table().setPropertyData(ref, objectID, 0, &propertyAddress, 0, nullptr, 4, &value);
    }

    MicrophoneStatus setReference(MicrophoneObjectID objectID, microphone::PropertySelector selector,
                                  const MicrophonePropertyObject* object) {
        auto propertyAddress = address(selector);
        // The address of the pointer is sent with size 8, so the driver reads the pointer value
        // itself.
        return table().setPropertyData(ref, objectID, 0, &propertyAddress, 0, nullptr, 8, &object);
    }

    MicrophoneStatus acquire(bool acquired) {
        // The acquired flag lives on the box object and is sent as 1 or 0.
        return setU32(microphone::boxObjectID, microphone::selector::acquired, acquired ? 1 : 0);
    }

    MicrophoneStatus writePacket(const std::vector<std::uint8_t>& packet) {
        // The packet object is adopted here, so this function's reference is dropped when data
        // leaves scope after the set call.
        auto data = MicrophonePropertyObjectRef::adopt(MicrophonePropertyObject::createData(packet));
        return setReference(microphone::deviceObjectID, microphone::selector::audioPacket, data.get());
    }

    // A packet of the samples in the given stream, with the target and source time.
    MicrophoneStatus writeSamples(const std::vector<float>& samples, std::uint64_t streamIdentifier = 1,
                                  std::uint32_t targetFrames = 1440, std::uint64_t sourceTime = 0,
                                  std::int64_t startHostTime = 0) {
        // Header fields in order: stream, start host time, source time, 0, target frames; target
        // frames default to 1440.
        microphone::MicrophonePacketHeader header{streamIdentifier, startHostTime, sourceTime, 0,
                                                  targetFrames};
        return writePacket(microphone::encodeMicrophonePacket(header, std::span<const float>(samples)));
    }

    // One IO cycle; the output time has a host time when one is given.
    std::vector<float> readInput(std::uint32_t frameCount, std::optional<std::uint64_t> outputHostTime = {}) {
        // Prefilled with -1.0f so frames the driver leaves untouched are told apart from written
        // silence.
        std::vector<float> output(frameCount, -1.0f);
        MicrophoneIOCycleInfo cycle;
        // Without a host time the output time keeps its default flags, so no host time is marked
        // valid.
        if (outputHostTime) {
            cycle.outputTime.hostTime = *outputHostTime;
            cycle.outputTime.flags = MicrophoneTimeStamp::hostTimeValid;
        }
        // The status is kept in lastIOStatus because this function returns the samples.
        lastIOStatus =
            table().doIOOperation(ref, microphone::deviceObjectID, microphone::inputStreamObjectID, 0,
                                  microphone_io::readInput, frameCount, &cycle, output.data(), nullptr);
        return output;
    }

    MicrophoneStatus startIO() { return table().startIO(ref, microphone::deviceObjectID, 0); }
    MicrophoneStatus stopIO() { return table().stopIO(ref, microphone::deviceObjectID, 0); }

    // The diagnostics property, read back into its fields.
    MicrophoneDiagnostics diagnostics() const {
        namespace key = microphone::diagnosticsKey;
        // A missing diagnostics object yields default-constructed fields.
        auto dictionary = reference(microphone::deviceObjectID, address(microphone::selector::diagnostics));
        MicrophoneDiagnostics result;
        if (!dictionary) {
            return result;
        }
        // Each entry is checked against every key; unknown names are ignored and a repeated name
        // overwrites the earlier value.
        for (const auto& [name, number] : dictionary->entries()) {
            if (name == key::writeFrames)
                result.writeFrames = number.value;
            if (name == key::readFrames)
                result.readFrames = number.value;
            if (name == key::queuedFrames)
                result.queuedFrames = number.value;
            if (name == key::underflows)
                result.underflows = number.value;
            if (name == key::overflows)
                result.overflows = number.value;
            // targetFrames is the only field narrowed to a signed 32-bit value.
            if (name == key::targetFrames)
                result.targetFrames = static_cast<std::int32_t>(number.value);
            if (name == key::renderedSourceTimeNanoseconds)
                result.renderedSourceTimeNanoseconds = number.value;
            if (name == key::renderHostTimeNanoseconds)
                result.renderHostTimeNanoseconds = number.value;
        }
        return result;
    }

    // Declaration order is construction order: the scheduler must exist before the constructor
    // asks it for the driver's environment, and ref is taken after the driver is made.
    ManualMicrophoneScheduler scheduler;
    RecordingMicrophoneHost host;
    std::unique_ptr<MicrophoneDriver> driver;
    MicrophoneDriverRef ref;
    // Only readInput sets this; it stays 0 until the first IO cycle.
    MicrophoneStatus lastIOStatus = 0;
};

}  // namespace quillbridge
