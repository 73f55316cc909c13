/*
 * Tests drive an AudioObjectVirtualMicrophoneDevice against a fake audio-object system, a manual
 * clock, a recording log sink and captured sleep and observation callbacks, so every wait and
 * listener call can be replayed exactly. The fixture installs the sink and a demand handler in
 * SetUp, then destroys the device before it restores the previous sink in TearDown. A test
 * typically publishes, changes the fake's state, fires a fake property change, and then drains the
 * device's queues or advances the clock so heartbeats, polls and delayed demand-off reports run.
 * Each test then checks demand and availability reports, acquisitions, packets and log lines.
 */
#include "bridge/AudioObjectVirtualMicrophoneDevice.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Logger.hpp"
#include "core/ManualClock.hpp"
#include "support/RecordingLogSink.hpp"
#include "support/bridge/FakeMicrophoneAudioObjectSystem.hpp"
#include "virtual_devices/MicrophoneDiagnosticsKeys.hpp"
#include "virtual_devices/MicrophonePacket.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using Fake = FakeMicrophoneAudioObjectSystem;
using Kind = VirtualMicrophoneDeviceError::Kind;
namespace selector = microphone::selector;

class AudioObjectVirtualMicrophoneDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        previousSink_ = installLogSink(sink_);
        // Reports are appended under mutex_, which demandReports() also takes, so a test always
        // reads a whole copy rather than a vector being appended to.
        device_->setDemandChangedHandler([this](bool isDemanded) {
            std::lock_guard lock(mutex_);
            demandReports_.push_back(isDemanded);
        });
    }
    void TearDown() override {
        // The device goes first so that anything it logs while shutting down still lands in the
        // recording sink, and it is gone before the earlier sink returns.
        device_.reset();
        installLogSink(previousSink_);
    }

    // Moves time forward deadline by deadline, letting the queues run what fell due at each.
    void advance(std::chrono::nanoseconds duration) {
        // The target is fixed before draining, so work scheduled while draining cannot push it
        // further out.
        const auto target = clock_->now() + duration;
        device_->drainQueuesForTesting();
        // Each deadline up to the target is visited in turn, so a task that re-arms itself also
        // runs at its later deadline. For example, advance(4s) with a 2 s heartbeat stops at +2 s
        // and again at +4 s.
        while (auto next = clock_->nextDeadline()) {
            if (*next > target) {
                break;
            }
            clock_->advanceTo(*next);
            device_->drainQueuesForTesting();
        }
        // The last jump covers any remainder after the final deadline, and the drain runs whatever
        // fell due exactly at the target.
        clock_->advanceTo(target);
        device_->drainQueuesForTesting();
    }

    std::vector<bool> demandReports() {
        std::lock_guard lock(mutex_);
        return demandReports_;
    }
    // Records every availability report from now on.
    void recordAvailability() {
        device_->setAvailabilityChangedHandler([this](std::optional<VirtualMicrophoneDeviceError> error) {
            std::lock_guard lock(mutex_);
            availabilityReports_.push_back(error);
        });
    }
    std::vector<std::optional<VirtualMicrophoneDeviceError>> availabilityReports() {
        std::lock_guard lock(mutex_);
        return availabilityReports_;
    }
    // acquisitions records every acquire or release as a bool, so only the true entries are
    // counted and the release that publish makes first is left out.
    int acquireCount() {
        return system_->with([](Fake& fake) {
            int count = 0;
            for (bool acquired : fake.acquisitions) {
                count += acquired ? 1 : 0;
            }
            return count;
        });
    }
    // Firing the isRunning property and draining sends the change through the device's listener
    // path at once, without waiting for the poll.
    void setRunning(std::uint32_t running) {
        system_->with([running](Fake& fake) { fake.running = running; });
        system_->fire(Fake::deviceID, selector::isRunning);
        device_->drainQueuesForTesting();
    }

    std::shared_ptr<RecordingLogSink> sink_ = std::make_shared<RecordingLogSink>("VirtualMicrophoneDevice");
    std::shared_ptr<LogSink> previousSink_;
    std::shared_ptr<Fake> system_ = std::make_shared<Fake>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Each duration the device asks to sleep during publish's device lookups; the tests expect one
    // 20 ms entry per failed lookup.
    std::vector<std::chrono::nanoseconds> sleeps_;
    // Each (source, host) pair the device hands to its observation callback after reading
    // diagnostics.
    std::vector<std::pair<std::int64_t, std::int64_t>> observations_;
    std::mutex mutex_;
    std::vector<bool> demandReports_;
    std::vector<std::optional<VirtualMicrophoneDeviceError>> availabilityReports_;
    // Declared last, so it is built after every member its lambdas capture and destroyed before
    // them.
    std::unique_ptr<AudioObjectVirtualMicrophoneDevice> device_ =
        std::make_unique<AudioObjectVirtualMicrophoneDevice>(
            system_, std::make_shared<PersonaAVTimingCoordinator>(), clock_,
            [this](std::chrono::nanoseconds duration) { sleeps_.push_back(duration); },
            [this](std::int64_t source, std::int64_t host) { observations_.emplace_back(source, host); });
};

// Each case sets up a failure, clears the recorded sleeps and publishes. It then checks that
// nothing is acquired, no listener is registered and no heartbeat or poll is sleeping.
TEST_F(AudioObjectVirtualMicrophoneDeviceTest, PublishingFailuresLeaveNothingAcquired) {
    struct Case {
        const char* name;
        bool boxInstalled;
        int lookupsBeforeDevice;
        std::int32_t acquireStatus;
        VirtualMicrophoneDeviceError error;
        std::string description;
        int lookups;
    };
    // A lookupsBeforeDevice of -1 means the device never appears, so publish gives up after 50
    // lookups. In the refusal case the error carries the unspecified status, not the status the
    // fake returned.
    const Case cases[] = {
        {"not installed",
         false,
         0,
         0,
         {Kind::driverNotInstalled},
         "Quillbridge Microphone must be installed before microphone sharing can be used.",
         0},
        {"device never appears",
         true,
         -1,
         0,
         {Kind::driverDeviceUnavailable},
         "Quillbridge Microphone is not available yet. Start quillbridge-microphone and try again.",
         50},
        {"acquisition refused",
         true,
         0,
         microphone::status::illegalOperation,
         {Kind::publishDriver, microphone::status::unspecified},
         "Could not make Quillbridge Microphone available (2003329396).",
         0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        system_->with([&](Fake& fake) {
            fake.boxInstalled = testCase.boxInstalled;
            fake.lookupsBeforeDevice = testCase.lookupsBeforeDevice;
            fake.acquireStatus = testCase.acquireStatus;
            // Lookups are reset so each case counts only its own, since every case reuses the same
            // device.
            fake.deviceLookups = 0;
        });
        sleeps_.clear();
        auto result = device_->publish();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), testCase.error);
        EXPECT_EQ(result.error().description(), testCase.description);
        EXPECT_EQ(system_->with([](Fake& fake) { return fake.deviceLookups; }), testCase.lookups);
        // One 20 ms sleep is expected per lookup, and none when no lookup happens.
        EXPECT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>(testCase.lookups, 20ms));
        EXPECT_FALSE(system_->with([](Fake& fake) { return fake.boxAcquired; }));
        EXPECT_FALSE(device_->rendererIsRunning());
        EXPECT_TRUE(system_->registeredListeners().empty());
        EXPECT_EQ(clock_->pendingSleeperCount(), 0u) << "no heartbeat, no poll";
    }
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest, PublishRetractsFirstThenFindsTheDeviceAndRenewsTheLease) {
    // Two failed lookups come before the device is found, so publish sleeps twice.
    system_->with([](Fake& fake) { fake.lookupsBeforeDevice = 2; });
    ASSERT_TRUE(device_->publish().has_value());
    EXPECT_TRUE(device_->rendererIsRunning());
    EXPECT_EQ(sleeps_.size(), 2u);
    // false then true: publish releases the box before it acquires it.
    EXPECT_EQ(system_->with([](Fake& fake) { return fake.acquisitions; }), (std::vector<bool>{false, true}));
    EXPECT_EQ(sink_->messages(),
              std::vector<std::string>{"Published Quillbridge Microphone through the installed HAL driver"});

    // The lease is renewed every 2 s. There is no renewal at 1999 ms and the second acquire comes
    // at 2000 ms; the next 4 s add renewals at 4 s and 6 s, giving 4.
    advance(1999ms);
    EXPECT_EQ(acquireCount(), 1);
    advance(1ms);
    EXPECT_EQ(acquireCount(), 2);
    advance(4s);
    EXPECT_EQ(acquireCount(), 4);

    // stop releases the box, removes every listener and ends the heartbeat, so 10 more seconds add
    // no acquisition.
    device_->stop();
    EXPECT_FALSE(device_->rendererIsRunning());
    EXPECT_FALSE(system_->with([](Fake& fake) { return fake.boxAcquired; }));
    EXPECT_TRUE(system_->registeredListeners().empty());
    advance(10s);
    EXPECT_EQ(acquireCount(), 4) << "the heartbeat stopped";

    // Publishing again passes through retracted first.
    ASSERT_TRUE(device_->publish().has_value());
    EXPECT_EQ(system_->with([](Fake& fake) { return fake.boxAcquired; }), true);
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest, DemandTurnsOnAtOnceAndOffOnlyAfter750Milliseconds) {
    ASSERT_TRUE(device_->publish().has_value());
    EXPECT_TRUE(demandReports().empty());

    // A running change seen through the listener is reported at once, without the 750 ms delay
    // that turning demand off waits for.
    setRunning(1);
    EXPECT_EQ(demandReports(), std::vector<bool>{true}) << "a listener call reports at once";

    setRunning(0);
    // After running drops to 0, 749 ms brings no report and the 750th millisecond brings false.
    advance(749ms);
    EXPECT_EQ(demandReports(), std::vector<bool>{true});
    advance(1ms);
    EXPECT_EQ(demandReports(), (std::vector<bool>{true, false}));

    // Recording resumes within the delay: no demand-off.
    setRunning(1);
    // Running returns 600 ms into the delay, so the pending off is dropped. Demand never ended, so
    // no second true is added, and 2 more seconds bring no late off.
    setRunning(0);
    advance(600ms);
    setRunning(1);
    advance(2s);
    EXPECT_EQ(demandReports(), (std::vector<bool>{true, false, true}));

    device_->stop();
    EXPECT_EQ(demandReports(), (std::vector<bool>{true, false, true, false})) << "stop reports demand off";
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest, WithoutListenersThePollFindsDemand) {
    // Both listeners are refused, yet publish still succeeds after logging a warning for each.
    system_->with([](Fake& fake) {
        fake.refusedListeners[selector::isRunning] = microphone::status::unknownProperty;
        fake.refusedListeners[MicrophoneAudioObjectSystem::processObjectListSelector] =
            microphone::status::unknownProperty;
    });
    ASSERT_TRUE(device_->publish().has_value());
    EXPECT_EQ(sink_->messages(),
              (std::vector<std::string>{
                  "Could not observe installed virtual microphone running state: "
                  "status=2003332927; lightweight polling will remain active",
                  "Could not observe the microphone program's client changes: status=2003332927; "
                  "polling will remain active",
                  "Published Quillbridge Microphone through the installed HAL driver"}));
    // Nothing is fired, so only the poll can see this change. It runs every 500 ms, so nothing is
    // reported at 499 ms and true is reported at 500 ms.
    system_->with([](Fake& fake) { fake.running = 1; });
    advance(499ms);
    EXPECT_TRUE(demandReports().empty());
    advance(1ms);
    EXPECT_EQ(demandReports(), std::vector<bool>{true});
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest, ARecordingProcessCountsOnlyForThisDeviceAndWhileItRecords) {
    ASSERT_TRUE(device_->publish().has_value());
    system_->with([](Fake& fake) {
        // Process 7 records on another device and process 8 is on this device but not recording,
        // so neither creates demand.
        fake.processes[7] = {{Fake::otherDeviceID}, 1};
        fake.processes[8] = {{Fake::deviceID}, 0};
    });
    system_->fire(MicrophoneAudioObjectSystem::systemObjectID,
                  MicrophoneAudioObjectSystem::processObjectListSelector);
    device_->drainQueuesForTesting();
    EXPECT_TRUE(demandReports().empty());
    // The process-list change makes the device register a running-input listener on process 8, the
    // process bound to this device.
    EXPECT_EQ(
        system_->registeredListeners().count({8, MicrophoneAudioObjectSystem::processIsRunningInputSelector}),
        1u);

    system_->with([](Fake& fake) { fake.processes[8].isRunningInput = 1; });
    system_->fire(8, MicrophoneAudioObjectSystem::processIsRunningInputSelector);
    device_->drainQueuesForTesting();
    EXPECT_EQ(demandReports(), std::vector<bool>{true});

    // The process goes away: its listeners go, and demand ends after the delay.
    system_->with([](Fake& fake) { fake.processes.erase(8); });
    advance(500ms);
    EXPECT_EQ(system_->registeredListeners().count({8, MicrophoneAudioObjectSystem::processDevicesSelector}),
              0u);
    advance(750ms);
    EXPECT_EQ(demandReports(), (std::vector<bool>{true, false}));
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest, AProcessWhoseSecondListenerFailsGetsNeither) {
    system_->with([](Fake& fake) {
        // Refusing the second listener also rolls back the process-devices listener registered
        // before it, so process 8 keeps no listener.
        fake.refusedListeners[MicrophoneAudioObjectSystem::processIsRunningInputSelector] = 1;
        fake.processes[8] = {{Fake::deviceID}, 1};
    });
    ASSERT_TRUE(device_->publish().has_value());
    EXPECT_EQ(system_->registeredListeners().count({8, MicrophoneAudioObjectSystem::processDevicesSelector}),
              0u);
    // Demand is still reported right after publish because the process is read directly, not only
    // through its listeners.
    EXPECT_EQ(demandReports(), std::vector<bool>{true}) << "the poll still reads the process";
}

// Diagnostics are read on each 500 ms poll and a pair is passed on only when the rendered source
// time changed. Traced here: {100, 900} is passed on and the identical second read is not. Source
// 0 is not passed on, nor is a host given as a string, nor a missing host. Source -1 with host
// 1000 arrives as the int64 maximum.
TEST_F(AudioObjectVirtualMicrophoneDeviceTest, DiagnosticsFeedTheClockOnlyWhenTheRenderedTimeChanged) {
    ASSERT_TRUE(device_->publish().has_value());
    auto setDiagnostics = [this](microphone::PropertyChannelDictionary dictionary) {
        system_->with([&](Fake& fake) { fake.diagnosticsValue = dictionary; });
    };
    using Entries = std::vector<std::pair<std::string, microphone::PropertyChannelScalar>>;
    const std::string source(microphone::diagnosticsKey::renderedSourceTimeNanoseconds);
    const std::string host(microphone::diagnosticsKey::renderHostTimeNanoseconds);

    setDiagnostics({Entries{{source, std::int64_t{100}}, {host, std::int64_t{900}}}});
    advance(500ms);
    advance(500ms);
    setDiagnostics({Entries{{source, std::int64_t{0}}, {host, std::int64_t{950}}}});
    advance(500ms);
    setDiagnostics({Entries{{source, std::int64_t{200}}, {host, std::string("x")}}});
    advance(500ms);
    setDiagnostics({Entries{{source, std::int64_t{200}}}});
    advance(500ms);
    setDiagnostics({Entries{{source, std::int64_t{-1}}, {host, std::int64_t{1000}}}});
    advance(500ms);
    EXPECT_EQ(observations_, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                 {100, 900}, {std::numeric_limits<std::int64_t>::max(), 1000}}));
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest, SubmittedAudioIsOnePacketWithClampedCounts) {
    const Bytes samples(1920, 0x11);
    device_->submitAudio(1, 2, 1440, 480, samples);
    // Before publish, submitted audio is dropped without sending anything.
    EXPECT_TRUE(system_->with([](Fake& fake) { return fake.packets.empty(); })) << "not published";

    ASSERT_TRUE(device_->publish().has_value());
    device_->setHalAudioGeneration(9);
    device_->submitAudio(123, -5, 1440, 480, samples);
    auto packets = system_->with([](Fake& fake) { return fake.packets; });
    ASSERT_EQ(packets.size(), 1u);
    // A 40-byte header plus 1920 sample bytes gives 1960.
    EXPECT_EQ(packets[0].size(), 1960u);
    auto header = microphone::readMicrophonePacketHeader(packets[0]);
    ASSERT_TRUE(header.has_value());
    // The header holds the generation set just before (9), then the arguments in the order second,
    // first, fourth, third.
    EXPECT_EQ(*header, (microphone::MicrophonePacketHeader{9, -5, 123, 480, 1440}));

    struct Case {
        std::int64_t count;
        std::uint32_t clamped;
    };
    // Frame counts are clamped to the uint32 range and stored little-endian at bytes 32 and 36. -1
    // becomes 0, 2^33 becomes 0xFFFFFFFF and 0xFFFFFFFF is kept.
    for (auto [count, clamped] :
         {Case{-1, 0}, Case{std::int64_t{1} << 33, 0xFFFFFFFFu}, Case{0xFFFFFFFF, 0xFFFFFFFFu}}) {
        auto packet = AudioObjectVirtualMicrophoneDevice::makePacket(1, 0, 0, count, count, {});
        ASSERT_EQ(packet.size(), 40u);
        EXPECT_EQ(microphone::loadLittleEndian<std::uint32_t>(packet.data() + 32), clamped) << count;
        EXPECT_EQ(microphone::loadLittleEndian<std::uint32_t>(packet.data() + 36), clamped) << count;
    }

    // With every packet refused, two submissions produce only one log line.
    system_->with([](Fake& fake) { fake.packetStatus = microphone::status::illegalOperation; });
    device_->submitAudio(1, 2, 1440, 480, samples);
    device_->submitAudio(1, 2, 1440, 480, samples);
    auto messages = sink_->messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Could not submit audio to the installed HAL microphone driver: status=1852797029"),
              1);
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest,
       ADeviceThatGoesAwayIsReportedUnavailableAndPublishedAgainOnReturn) {
    recordAvailability();
    auto listChanged = [this] {
        // Fires a device-list change on the system object and lets the device react at once.
        system_->fire(MicrophoneAudioObjectSystem::systemObjectID, selector::deviceList);
        device_->drainQueuesForTesting();
    };
    ASSERT_TRUE(device_->publish().has_value());
    setRunning(1);

    listChanged();
    EXPECT_TRUE(availabilityReports().empty()) << "the list still holds the device";

    // The program that serves the device goes away, and with it the box, the device and the running state.
    system_->with([](Fake& fake) {
        fake.boxInstalled = false;
        fake.boxAcquired = false;
        fake.runningReadFailure = microphone::status::unspecified;
    });
    // The box is gone and the running state can no longer be read. One list change reports the
    // device unavailable, stops the renderer and ends demand at once, without the 750 ms delay.
    listChanged();
    const VirtualMicrophoneDeviceError unavailable{Kind::driverDeviceUnavailable};
    EXPECT_EQ(availabilityReports(), (std::vector<std::optional<VirtualMicrophoneDeviceError>>{unavailable}));
    EXPECT_EQ(availabilityReports()[0]->description(),
              "Quillbridge Microphone is not available yet. Start quillbridge-microphone and try again.");
    EXPECT_FALSE(device_->rendererIsRunning());
    EXPECT_EQ(demandReports(), (std::vector<bool>{true, false})) << "nobody can record a missing device";
    listChanged();
    // Neither another list change nor two more heartbeats repeat the report while the box is
    // missing.
    advance(4s);
    EXPECT_EQ(availabilityReports().size(), 1u) << "reported once, and not back while the box is missing";

    // The program is back: the next heartbeat publishes the device again.
    system_->with([](Fake& fake) {
        fake.boxInstalled = true;
        fake.runningReadFailure.reset();
    });
    // Within 2 s a heartbeat finds the box again, publishes, reports availability with nullopt and
    // re-acquires. Running is still 1, so demand turns back on.
    advance(2s);
    EXPECT_EQ(availabilityReports(),
              (std::vector<std::optional<VirtualMicrophoneDeviceError>>{unavailable, std::nullopt}));
    EXPECT_TRUE(device_->rendererIsRunning());
    EXPECT_TRUE(system_->with([](Fake& fake) { return fake.boxAcquired; }));
    EXPECT_EQ(demandReports(), (std::vector<bool>{true, false, true})) << "the waiting recorder counts again";
    auto messages = sink_->messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Published Quillbridge Microphone through the installed HAL driver"),
              2);

    // Once stopped, a lost device is nobody's concern.
    device_->stop();
    EXPECT_TRUE(system_->registeredListeners().empty());
    system_->with([](Fake& fake) { fake.boxInstalled = false; });
    listChanged();
    EXPECT_EQ(availabilityReports().size(), 2u);
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest, AProgramThatGoesWithoutNoticeIsFoundByTheHeartbeat) {
    recordAvailability();
    ASSERT_TRUE(device_->publish().has_value());
    // A first heartbeat with everything present reports nothing.
    advance(2s);
    EXPECT_TRUE(availabilityReports().empty());

    // Gone, and no change of the device list announced.
    system_->with([](Fake& fake) {
        fake.boxInstalled = false;
        fake.boxAcquired = false;
    });
    // No list change is fired, so only the next heartbeat can find the missing box; it reports
    // once.
    advance(2s);
    const VirtualMicrophoneDeviceError unavailable{Kind::driverDeviceUnavailable};
    EXPECT_EQ(availabilityReports(), (std::vector<std::optional<VirtualMicrophoneDeviceError>>{unavailable}));
    advance(4s);
    EXPECT_EQ(availabilityReports().size(), 1u) << "reported once";

    system_->with([](Fake& fake) { fake.boxInstalled = true; });
    // The returning box is seen by the next heartbeat, which reports nullopt.
    advance(2s);
    EXPECT_EQ(availabilityReports(),
              (std::vector<std::optional<VirtualMicrophoneDeviceError>>{unavailable, std::nullopt}));
    device_->stop();
}

TEST_F(AudioObjectVirtualMicrophoneDeviceTest, TheHandlerIsCalledOutsideTheDevicesLock) {
    ASSERT_TRUE(device_->publish().has_value());
    std::vector<bool> seen;
    // Replacing the handler from inside it would deadlock if the lock were held.
    device_->setDemandChangedHandler([this, &seen](bool isDemanded) {
        seen.push_back(isDemanded);
        // The replacement handler receives the later false, which shows the new handler took
        // effect while the first one was still running.
        device_->setDemandChangedHandler([&seen](bool again) { seen.push_back(again); });
    });
    setRunning(1);
    setRunning(0);
    advance(750ms);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quillbridge
