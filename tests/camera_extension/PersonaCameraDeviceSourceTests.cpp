/*
 * Tests of the Persona camera device source and its provider, run entirely on fakes. A
 * FakeCameraDeviceHost stands in for the platform device and lets each test start and stop app
 * (source) and sink streams. A ManualCameraStateQueue runs queued work only on runUntilIdle or
 * advance, and its time is the clock the expectations use. Posted notifications and log lines are
 * recorded for checking. The tests follow three areas: demand notifications; the sink loop that
 * consumes a buffer, sends it to the apps and acknowledges it; and that loop's back-off, restarts
 * and buffer retention.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "camera_extension/PersonaCameraDeviceSource.hpp"
#include "camera_extension/PersonaCameraProviderSource.hpp"
#include "support/camera_extension/FakeCameraDeviceHost.hpp"
#include "support/camera_extension/FakeCameraNotificationCenter.hpp"
#include "support/camera_extension/ManualCameraStateQueue.hpp"
#include "support/camera_extension/RecordingCameraLog.hpp"
#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::IsEmpty;

// The three notification names as strings, so they compare directly with what the fake center
// records in posted and observers.
const std::string started(CameraNotifications::demandStarted);
const std::string stopped(CameraNotifications::demandStopped);
const std::string query(CameraNotifications::demandQuery);

// The device source on fakes: a fake platform device, a manual state queue and clock, recorded notifications
// and log lines.
class CameraDeviceSourceTest : public testing::Test {
protected:
    // Builds a fresh Environment over the fixture's own members, so every device or provider a
    // test creates shares the fakes the test then inspects. The same queue fills two places, and
    // the mirror is passed by address.
    PersonaCameraDeviceSource::Environment environment() {
        return PersonaCameraDeviceSource::Environment{host,  notifications, queue,
                                                      queue, log.logger(),  &mirror};
    }

    // Creation itself posts demand stopped and may log. Clearing both afterwards leaves later
    // expectations with only what the test does next. The ASSERT returns from this helper only,
    // not from the calling test.
    void createDevice() {
        device = PersonaCameraDeviceSource::create(CameraDeviceIdentifiers::deviceName, environment());
        ASSERT_NE(device, nullptr);
        notifications.posted.clear();
        log.clear();
    }

    // Starts the sink and answers its first consume request with nothing waiting.
    void startSink() {
        // Running the queue until idle lets the device handle the start and issue its first
        // consume request.
        host.startSink();
        queue.runUntilIdle();
    }

    // Completes the sink's outstanding consume request with `result`, then runs queued work so the
    // device sends, acknowledges and schedules its next request.
    void completeConsume(CameraSinkConsumeResult result) {
        sink().complete(std::move(result));
        queue.runUntilIdle();
    }

    FakeCameraSinkStream& sink() { return host.sinkStreamFake; }
    FakeCameraSourceStream& source() { return host.sourceStreamFake; }
    // The manual queue's current time as unsigned, the value expected in Sent and Acknowledgement
    // records.
    std::uint64_t now() const { return std::uint64_t(queue.nowNanoseconds()); }

    FakeCameraDeviceHost host;
    FakeCameraNotificationCenter notifications;
    ManualCameraStateQueue queue;
    RecordingCameraLog log;
    RecordingCameraFrameMirror mirror;
    std::shared_ptr<PersonaCameraDeviceSource> device;
};

// Creation posts demand stopped exactly once and observes the query. Destroying the device removes
// that observer and removes the streams once.
TEST_F(CameraDeviceSourceTest, SettingUpObservesTheDemandQueryAndPostsDemandStoppedOnce) {
    auto deviceSource = PersonaCameraDeviceSource::create(CameraDeviceIdentifiers::deviceName, environment());

    ASSERT_NE(deviceSource, nullptr);
    EXPECT_EQ(deviceSource->localizedName(), "Quillbridge Persona Camera");
    EXPECT_THAT(notifications.posted, ElementsAre(stopped));
    EXPECT_TRUE(notifications.observers.contains(query));
    EXPECT_THAT(log.lines(), IsEmpty());

    deviceSource.reset();
    EXPECT_FALSE(notifications.observers.contains(query));
    EXPECT_EQ(host.removeStreamsCount, 1);
}

// One set-up step made to fail. A nonzero formatStatus fails the format. A present streamsFailure
// or deviceFailure message fails that host step. logLine is the single error expected, and
// postsDemandStopped says whether stopped was posted before the failure.
struct SetUpFailureCase {
    const char* name;
    int formatStatus;
    std::optional<std::string> streamsFailure;
    std::optional<std::string> deviceFailure;
    const char* logLine;
    bool postsDemandStopped;
};

// Lets gtest print a case by its name.
void PrintTo(const SetUpFailureCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class CameraSetUpFailureTest : public CameraDeviceSourceTest,
                               public testing::WithParamInterface<SetUpFailureCase> {};

// Each failure is logged and leaves the provider without a device, observing nothing and with no streams
// left.
TEST_P(CameraSetUpFailureTest, LogsAndLeavesNoDevice) {
    const SetUpFailureCase& failure = GetParam();
    host.formatStatus = failure.formatStatus;
    host.streamsFailure = failure.streamsFailure;
    host.deviceFailure = failure.deviceFailure;

    // The provider creates its device source while it is constructed, so the failure happens here.
    PersonaCameraProviderSource provider(environment());

    EXPECT_EQ(provider.deviceSource(), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], (RecordingCameraLog::Line{CameraLogLevel::error, failure.logLine}));
    EXPECT_EQ(notifications.posted,
              failure.postsDemandStopped ? std::vector<std::string>{stopped} : std::vector<std::string>{});
    EXPECT_TRUE(notifications.observers.empty());
    // Streams are removed once whenever the format step passed, even when adding the streams was
    // the step that failed.
    EXPECT_EQ(host.removeStreamsCount, failure.formatStatus != 0 ? 0 : 1);
}

// One case per step, in set-up order: format, streams, device. Only the device step fails after
// demand stopped was posted. The format status, -28, appears as a number in the log line.
INSTANTIATE_TEST_SUITE_P(
    EachStep, CameraSetUpFailureTest,
    testing::Values(
        SetUpFailureCase{"Format", -28, {}, {}, "Could not create the Persona camera format: -28", false},
        SetUpFailureCase{
            "Streams", 0, "no server", {}, "Could not add the Persona camera streams: no server", false},
        SetUpFailureCase{
            "Device", 0, {}, "timed out", "Could not add the Persona camera device: timed out", true}),
    [](const auto& info) { return std::string(info.param.name); });

// On success the provider holds the device, and the streams stay in place.
TEST_F(CameraDeviceSourceTest, ProviderKeepsTheDeviceItSetUp) {
    PersonaCameraProviderSource provider(environment());

    ASSERT_NE(provider.deviceSource(), nullptr);
    EXPECT_EQ(host.removeStreamsCount, 0);
}

// Demand is counted across apps. Two starts post one started. The first stop leaves one app
// streaming and posts nothing. The second stop posts stopped. Log lines appear only on these
// transitions.
TEST_F(CameraDeviceSourceTest, TwoAppsThenOneThenNonePostOneDemandStopped) {
    createDevice();

    host.startSource();
    host.startSource();
    queue.runUntilIdle();
    EXPECT_THAT(notifications.posted, ElementsAre(started));

    host.stopSource();
    queue.runUntilIdle();
    EXPECT_THAT(notifications.posted, ElementsAre(started));

    host.stopSource();
    queue.runUntilIdle();
    EXPECT_THAT(notifications.posted, ElementsAre(started, stopped));
    EXPECT_THAT(log.messages(),
                ElementsAre("Persona camera source stream started", "Persona camera source stream stopped"));
}

// A stop with no app streaming still posts stopped. The single start that follows posts started,
// so that stop did not leave the count below zero.
TEST_F(CameraDeviceSourceTest, AStopWithNoAppStreamingStillReportsNoDemand) {
    createDevice();

    host.stopSource();
    queue.runUntilIdle();

    EXPECT_THAT(notifications.posted, ElementsAre(stopped));
    host.startSource();
    queue.runUntilIdle();
    EXPECT_THAT(notifications.posted, ElementsAre(stopped, started));
}

// Each query is answered with the current demand: stopped before any start, started after one.
TEST_F(CameraDeviceSourceTest, DemandQueryIsAnsweredWithTheCurrentDemand) {
    createDevice();

    notifications.deliver(query);
    queue.runUntilIdle();
    host.startSource();
    queue.runUntilIdle();
    notifications.deliver(query);
    queue.runUntilIdle();

    EXPECT_THAT(notifications.posted, ElementsAre(stopped, started, started));
}

// The start and the query are queued but not yet run when the device is destroyed. Running them
// afterwards must post nothing.
TEST_F(CameraDeviceSourceTest, WorkQueuedForADeviceSourceThatIsGoneDoesNothing) {
    createDevice();
    host.startSource();
    notifications.deliver(query);

    device.reset();
    queue.runUntilIdle();

    EXPECT_THAT(notifications.posted, IsEmpty());
}

// The consume request names the client the fake sink reports, 41. buffer(7, 123'000) carries
// sequence 7 and presentation time 123000, and the flags set on it reach Sent unchanged. Sent
// records presentation time, flags and host time. The held buffer count back at 0 shows the device
// released the buffer.
TEST_F(CameraDeviceSourceTest, SinkBufferGoesToTheAppsAndIsAcknowledged) {
    createDevice();
    host.startSource();
    startSink();
    ASSERT_EQ(sink().requests.size(), 1u);
    EXPECT_EQ(sink().requests.front().client, 41u);

    auto result = sink().buffer(7, 123'000);
    result.discontinuityFlags = 1;
    completeConsume(std::move(result));

    EXPECT_THAT(source().sent, ElementsAre(FakeCameraSourceStream::Sent{123'000, 1, now()}));
    EXPECT_THAT(sink().acknowledgements, ElementsAre(FakeCameraSinkStream::Acknowledgement{7, now()}));
    EXPECT_EQ(mirror.writeCount, 1);
    EXPECT_EQ(*sink().heldBufferCount, 0);
    EXPECT_THAT(log.messages(), ElementsAre("Persona camera source stream started",
                                            "Persona camera sink stream started; visible clients: 1",
                                            "Consumed first Persona sink buffer, sequence 7",
                                            "Sent first Persona buffer to camera source clients",
                                            "Acknowledged first Persona scheduled output"));
    // Nothing more was waiting: the next request comes one poll later.
    EXPECT_THAT(queue.requestedDelays, ElementsAre(milliseconds(33)));
    // With nothing more waiting, no request is outstanding until the 33 ms poll delay has passed.
    EXPECT_TRUE(sink().requests.empty());
    queue.advance(milliseconds(33));
    EXPECT_EQ(sink().requests.size(), 1u);
}

// hasMore asks again at once, with no delay scheduled.
TEST_F(CameraDeviceSourceTest, MoreBuffersWaitingAreAskedForAtOnce) {
    createDevice();
    startSink();

    completeConsume(sink().buffer(1, {}, /*hasMore=*/true));

    EXPECT_EQ(sink().requests.size(), 1u);
    EXPECT_THAT(queue.requestedDelays, IsEmpty());
    // One request is outstanding at a time.
    host.startSink();
    // A second host start while a request is outstanding does not add another request.
    queue.runUntilIdle();
    EXPECT_EQ(sink().requests.size(), 1u);
}

// With no app streaming, nothing is sent, yet each buffer is still acknowledged at its own
// completion time. Buffer 4 has no image, so the mirror is written only for buffer 3, and the
// first-acknowledgement line is logged only once.
TEST_F(CameraDeviceSourceTest, BuffersArrivingWhileNoAppStreamsAreStillAcknowledged) {
    createDevice();
    startSink();

    completeConsume(sink().buffer(3, 50));
    const std::uint64_t firstAcknowledged = now();
    queue.advance(milliseconds(33));
    completeConsume(sink().buffer(4, 60, false, /*hasImage=*/false));

    EXPECT_THAT(source().sent, IsEmpty());
    EXPECT_THAT(sink().acknowledgements,
                ElementsAre(FakeCameraSinkStream::Acknowledgement{3, firstAcknowledged},
                            FakeCameraSinkStream::Acknowledgement{4, now()}));
    EXPECT_EQ(mirror.writeCount, 1);
    EXPECT_EQ(log.count("Acknowledged first Persona scheduled output"), 1u);
}

// Buffer 9 has no presentation time, so Sent uses the host clock, -5000. The recorded host time
// and the acknowledgement time are both 0, because a negative host time counts as zero.
TEST_F(CameraDeviceSourceTest, PresentationTimeFallsBackToTheHostClockAndNegativeHostTimesCountAsZero) {
    createDevice();
    host.startSource();
    queue.startNanoseconds = -5'000;
    startSink();

    completeConsume(sink().buffer(9));

    EXPECT_THAT(source().sent, ElementsAre(FakeCameraSourceStream::Sent{-5'000, 0, 0}));
    EXPECT_THAT(sink().acknowledgements, ElementsAre(FakeCameraSinkStream::Acknowledgement{9, 0}));
}

// The stop and restart leave two requests in the fake, and the first one belongs to the old run.
// Completing it releases its buffer but sends, acknowledges and schedules nothing. The restart's
// request then works as usual.
TEST_F(CameraDeviceSourceTest, CompletionFromBeforeAStopAndRestartIsIgnored) {
    createDevice();
    host.startSource();
    startSink();
    host.stopSink();
    startSink();
    ASSERT_EQ(sink().requests.size(), 2u);

    completeConsume(sink().buffer(1));  // the request of the first run

    EXPECT_THAT(source().sent, IsEmpty());
    EXPECT_THAT(sink().acknowledgements, IsEmpty());
    EXPECT_EQ(*sink().heldBufferCount, 0);
    EXPECT_THAT(queue.requestedDelays, IsEmpty());
    completeConsume(sink().buffer(2));
    EXPECT_THAT(sink().acknowledgements, ElementsAre(FakeCameraSinkStream::Acknowledgement{2, now()}));
}

// The 33 ms request scheduled in the first run is dropped after the restart. requestCount stays at
// 2: the first run's request and the restart's.
TEST_F(CameraDeviceSourceTest, DelayedRequestFromBeforeAStopAndRestartIsIgnored) {
    createDevice();
    startSink();
    completeConsume({});  // nothing waiting: a request 33 ms later
    host.stopSink();
    startSink();
    ASSERT_EQ(sink().requests.size(), 1u);

    queue.advance(milliseconds(33));

    EXPECT_EQ(sink().requestCount, 2);
    EXPECT_EQ(sink().requests.size(), 1u);
}

// Two host starts and one stop leave the loop running. Only the second stop ends it: stopped is
// logged once, and the delayed request from buffer 5 never fires, so requestCount stays 1.
TEST_F(CameraDeviceSourceTest, SinkLoopRunsWhileAnyHostStartRemains) {
    createDevice();
    startSink();
    host.startSink();
    host.stopSink();
    queue.runUntilIdle();

    completeConsume(sink().buffer(5));
    EXPECT_THAT(sink().acknowledgements, ElementsAre(FakeCameraSinkStream::Acknowledgement{5, now()}));

    host.stopSink();
    queue.runUntilIdle();
    EXPECT_EQ(log.count("Persona camera sink stream stopped"), 1u);
    queue.advance(milliseconds(33));
    EXPECT_EQ(sink().requestCount, 1);
}

// The delay doubles from 10 ms and is capped at 1000 ms, so 640 is followed by 1000 and 1000. A
// repeated description is logged once, and a new one is logged at once.
TEST_F(CameraDeviceSourceTest, ConsumeErrorsAreLoggedOncePerDescriptionAndRetriedWithDoublingDelays) {
    createDevice();
    startSink();
    log.clear();

    for (int attempt = 0; attempt < 9; ++attempt) {
        completeConsume(FakeCameraSinkStream::failure("queue gone"));
        queue.advance(queue.requestedDelays.back());
    }
    EXPECT_THAT(
        queue.requestedDelays,
        ElementsAre(milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80), milliseconds(160),
                    milliseconds(320), milliseconds(640), milliseconds(1000), milliseconds(1000)));
    EXPECT_THAT(log.lines(), ElementsAre(RecordingCameraLog::Line{CameraLogLevel::error,
                                                                  "Persona camera sink failed: queue gone"}));

    completeConsume(FakeCameraSinkStream::failure("client gone"));
    EXPECT_EQ(log.count("Persona camera sink failed: client gone"), 1u);
    queue.advance(queue.requestedDelays.back());

    // A success resets the delay; the same error is logged again once a buffer came through.
    completeConsume(sink().buffer(1));
    // The poll after the successful buffer fires the next request, so the failure below completes
    // a fresh request.
    queue.advance(milliseconds(33));
    completeConsume(FakeCameraSinkStream::failure("client gone"));
    EXPECT_EQ(queue.requestedDelays.back(), milliseconds(10));
    EXPECT_EQ(log.count("Persona camera sink failed: client gone"), 2u);
}

// With no sink client, the same doubling back-off drives the retries, no consume request is made,
// and the wait is logged once.
TEST_F(CameraDeviceSourceTest, MissingSinkClientIsWaitedForWithTheSameBackOffAndLoggedOnce) {
    createDevice();
    sink().clients.clear();
    startSink();

    for (int attempt = 0; attempt < 8; ++attempt)
        queue.advance(queue.requestedDelays.back());
    EXPECT_THAT(
        queue.requestedDelays,
        ElementsAre(milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80), milliseconds(160),
                    milliseconds(320), milliseconds(640), milliseconds(1000), milliseconds(1000)));
    EXPECT_EQ(log.count("Waiting for PipeWire to connect the Persona sink client"), 1u);
    EXPECT_THAT(sink().requests, IsEmpty());

    // With clients {8, 9}, the next retry picks the first one. The failure that follows starts
    // over at 10 ms, so the wait's back-off is not carried into the consume loop.
    sink().clients = {8, 9};
    queue.advance(milliseconds(1000));

    ASSERT_EQ(sink().requests.size(), 1u);
    EXPECT_EQ(sink().requests.front().client, 8u);
    EXPECT_EQ(log.count("Resolved the Persona camera sink client"), 1u);
    completeConsume(FakeCameraSinkStream::failure("x"));
    EXPECT_EQ(queue.requestedDelays.back(), milliseconds(10));
}

// Each run logs its own first sequence, 10 then 11, and never the second buffer's (20 + run).
// Every buffer is acknowledged: two per run, four in all.
TEST_F(CameraDeviceSourceTest, OnceOnlyLinesAreLoggedAgainAfterTheSinkRestarts) {
    createDevice();
    host.startSource();
    for (int run = 0; run < 2; ++run) {
        startSink();
        completeConsume(sink().buffer(10 + run, {}, true));
        completeConsume(sink().buffer(20 + run));
        host.stopSink();
        queue.runUntilIdle();
    }

    EXPECT_EQ(log.count("Consumed first Persona sink buffer, sequence 10"), 1u);
    EXPECT_EQ(log.count("Consumed first Persona sink buffer, sequence 11"), 1u);
    EXPECT_EQ(log.count("Sent first Persona buffer to camera source clients"), 2u);
    EXPECT_EQ(log.count("Acknowledged first Persona scheduled output"), 2u);
    EXPECT_EQ(log.count("Persona camera sink stream stopped"), 2u);
    EXPECT_EQ(sink().acknowledgements.size(), 4u);
}

// Twelve buffers are sent, but only the last ten are kept. The first one's weak_ptr expires once
// it is pushed out. Stopping the apps drops every kept buffer.
TEST_F(CameraDeviceSourceTest, KeepsTheLastTenSentBuffersUntilTheAppsStop) {
    createDevice();
    host.startSource();
    startSink();

    std::weak_ptr<CameraSourceSampleBuffer> first;
    for (int index = 0; index < 12; ++index) {
        completeConsume(sink().buffer(std::uint64_t(index), {}, true));
        if (index == 0)
            first = source().lastSent;
    }

    EXPECT_EQ(device->retainedSourceBufferCount(), 10u);
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(source().lastSent.expired());
    host.stopSource();
    queue.runUntilIdle();
    EXPECT_EQ(device->retainedSourceBufferCount(), 0u);
    EXPECT_TRUE(source().lastSent.expired());
}

// All four buffers are acknowledged, but only buffer 3 is sent. Buffer 1 logs the failure. Buffer
// 2 does not log it again, and buffer 4 does, because buffer 3 went through in between.
TEST_F(CameraDeviceSourceTest, BufferThatCannotBePreparedIsStillAcknowledgedAndLoggedOnce) {
    createDevice();
    host.startSource();
    startSink();
    source().failToMake = true;

    completeConsume(sink().buffer(1, {}, true));
    completeConsume(sink().buffer(2, {}, true));
    source().failToMake = false;
    completeConsume(sink().buffer(3, {}, true));
    source().failToMake = true;
    completeConsume(sink().buffer(4, {}, true));

    EXPECT_EQ(sink().acknowledgements.size(), 4u);
    EXPECT_EQ(source().sent.size(), 1u);
    // Logged once, and again after a buffer went through.
    EXPECT_EQ(log.count("Could not prepare Persona sink buffer for source delivery"), 2u);
}

}  // namespace
}  // namespace quillbridge
