/*
 * Records what the code under test asks of the camera controller, the camera feeder and the
 * microphone device, so a test can check calls, counts and order, and can raise the callbacks
 * those interfaces install. The microphone fake copies any hook or handler out under its mutex and
 * calls it only after releasing the lock. A hook that blocks, or that calls back into the fake,
 * therefore does not deadlock on it.
 */
#pragma once

// Stand-ins for the virtual camera and microphone of the host. The camera fakes are used on the test's
// thread; the microphone fake is called on the recorder's microphone queue, so its state is guarded.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "bridge/PersonaVirtualCameraController.hpp"
#include "bridge/PersonaVirtualCameraFeeder.hpp"
#include "bridge/VirtualMicrophoneDevice.hpp"

namespace quillbridge {

class FakePersonaVirtualCameraController final : public PersonaVirtualCameraController {
public:
    void activateExtension() override { ++activationCount; }
    void refreshExtensionProperties() override { ++propertiesRequestCount; }
    void postDemandQuery() override {
        ++demandQueryCount;
        // Records whether both handlers were set when the query was posted, so a test can check
        // the order of setup; a handler installed after the query does not change it.
        handlersWereInstalledAtDemandQuery = demandChanged && permissionStateChanged;
    }
    void setDemandChangedHandler(std::function<void(bool)> handler) override {
        demandChanged = std::move(handler);
    }
    void setPermissionStateChangedHandler(std::function<void(PermissionState)> handler) override {
        permissionStateChanged = std::move(handler);
    }

    int activationCount = 0;
    int propertiesRequestCount = 0;
    int demandQueryCount = 0;
    bool handlersWereInstalledAtDemandQuery = false;
    std::function<void(bool)> demandChanged;
    std::function<void(PermissionState)> permissionStateChanged;
};

class FakePersonaVirtualCameraFeeder final : public PersonaVirtualCameraFeeder {
public:
    // Every call is kept in order, so a test sees each switch between feeding and not feeding,
    // repeats included.
    void setWantsToFeed(bool wantsToFeed) override { feeding.push_back(wantsToFeed); }

    std::vector<bool> feeding;
};

class FakeVirtualMicrophoneDevice final : public VirtualMicrophoneDevice {
public:
    // What one submitAudio call carried. Only the byte count of the samples is kept, not the
    // samples, and the defaulted operator== lets a test compare whole lists of submissions.
    struct Submission {
        std::uint64_t captureTimeNanoseconds = 0;
        std::int64_t targetHostTimeNanoseconds = 0;
        std::int64_t targetBufferFrameCount = 0;
        std::int64_t frameCount = 0;
        std::size_t byteCount = 0;
        bool operator==(const Submission&) const = default;
    };

    // The attempt is counted before the hook runs, so publishCount includes publications that
    // fail; published becomes true only when no failure is configured.
    std::expected<void, VirtualMicrophoneDeviceError> publish() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            ++publishCount;
            // Copied under the lock and called after it, so the hook may block, holding the
            // microphone queue, or touch the fake's fields without deadlocking.
            hook = onPublish;
        }
        // Lets a test hold the queue inside publication.
        if (hook) {
            hook();
        }
        // publishFailure is read only after the hook returns, so a hook may set or clear it for
        // this very call.
        std::lock_guard lock(mutex);
        if (publishFailure) {
            return std::unexpected(*publishFailure);
        }
        published = true;
        return {};
    }
    void stop() override {
        std::lock_guard lock(mutex);
        ++stopCount;
        // Stopping clears published whether or not a publication succeeded; stopCount counts every
        // call.
        published = false;
    }
    bool rendererIsRunning() const override {
        std::lock_guard lock(mutex);
        return rendererRunning;
    }
    std::uint64_t halAudioGeneration() const override {
        std::lock_guard lock(mutex);
        return generation;
    }
    void setHalAudioGeneration(std::uint64_t value) override {
        std::lock_guard lock(mutex);
        generation = value;
    }
    void submitAudio(std::uint64_t captureTime, std::int64_t targetHostTime, std::int64_t targetBufferFrames,
                     std::int64_t frameCount, const Bytes& samples) override {
        std::lock_guard lock(mutex);
        submissions.push_back({captureTime, targetHostTime, targetBufferFrames, frameCount, samples.size()});
    }
    void setDemandChangedHandler(std::function<void(bool)> handler) override {
        std::lock_guard lock(mutex);
        demandChanged = std::move(handler);
    }
    void setAvailabilityChangedHandler(AvailabilityChangedHandler handler) override {
        std::lock_guard lock(mutex);
        availabilityChanged = std::move(handler);
    }

    bool isPublished() const {
        std::lock_guard lock(mutex);
        return published;
    }

    // Reports a change of demand as the device's own thread would.
    void reportDemand(bool demanded) {
        // Copied out under the lock so the handler runs unlocked and may call back into the fake.
        std::function<void(bool)> handler;
        {
            std::lock_guard lock(mutex);
            handler = demandChanged;
        }
        if (handler) {
            handler(demanded);
        }
    }

    // Reports the device lost (with why) or back (nothing), as the device's own thread would.
    void reportAvailability(std::optional<VirtualMicrophoneDeviceError> unavailable) {
        // Copied out under the lock for the same reason: the handler runs unlocked.
        AvailabilityChangedHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = availabilityChanged;
        }
        if (handler) {
            handler(unavailable);
        }
    }

    // Guards every field below; a test that reads or sets them directly while the microphone queue
    // runs must take it too.
    mutable std::mutex mutex;
    int publishCount = 0;
    int stopCount = 0;
    bool published = false;
    // Starts true, so the renderer counts as running unless a test sets it false.
    bool rendererRunning = true;
    std::uint64_t generation = 0;
    std::optional<VirtualMicrophoneDeviceError> publishFailure;
    std::function<void()> onPublish;
    std::vector<Submission> submissions;
    std::function<void(bool)> demandChanged;
    AvailabilityChangedHandler availabilityChanged;
};

}  // namespace quillbridge
