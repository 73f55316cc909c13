/*
 * Tests how the recorder starts, feeds, stops and restarts its capture stream, using fake
 * sessions, streams, lid, display and permission sources driven on one asio context. The helper
 * startStreaming brings each test to one running stream with an empty session call log, so later
 * counts cover only the test's own calls, and deliverFrame pushes a frame through the stream's
 * output and settles it. Frames are routed by their status, and frames still in flight must not
 * restart the listener when the lid, the displays or a withdrawn grant forbid listening. Held
 * starts check that overlapping, cancelled or superseded starts end with one running stream or
 * none. Other tests cover restarts after a self-stopped stream and a shutdown that stops the
 * session last.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ScreenRecorderTestFixture.hpp"
#include "capture/CaptureStreamFailure.hpp"

namespace quillbridge {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using State = ScreenRecorderSession::State;

// Builds a frame whose only set field is the status; std::nullopt stands for a frame that carries
// no status at all.
std::shared_ptr<CapturedVideoFrame> frameWithStatus(std::optional<CapturedFrameStatus> status) {
    auto frame = std::make_shared<CapturedVideoFrame>();
    frame->status = status;
    return frame;
}

class ScreenRecorderCaptureTest : public ScreenRecorderTest {
protected:
    // Connects a headset on a fresh recorder and checks that exactly one capture stream was
    // created and is running.
    void startStreaming() {
        makeRecorder();
        startServices();
        connectHeadset();
        ASSERT_TRUE(recorder->isRunning());
        ASSERT_EQ(factory->streams.size(), 1u);
        // Clearing the log here means every count a test makes starts from zero after the
        // connection's own calls.
        session->calls.clear();
    }

    void deliverFrame(std::optional<CapturedFrameStatus> status) {
        lastStream()->output->captureStreamDidOutputVideoFrame(frameWithStatus(status));
        // Settling runs the handlers the frame queued, so expectations see the frame fully
        // handled.
        settle();
    }
};

TEST_F(ScreenRecorderCaptureTest, ConnectedSessionStartsCaptureOfTheSelectedDisplay) {
    startStreaming();
    // The fixture's first display has ID 1 and is the one selected, so the stream's filter must
    // name it.
    EXPECT_EQ(lastStream()->filter.display.displayID, 1u);
    EXPECT_TRUE(lastStream()->isRunning);
    EXPECT_FALSE(recorder->isCaptureStarting());
}

TEST_F(ScreenRecorderCaptureTest, VideoFramesAreHandledByTheirStatus) {
    // Each case pairs a frame status with the encode or drain calls it must cause, in order.
    struct Case {
        std::optional<CapturedFrameStatus> status;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, {"encode"}},
        {CapturedFrameStatus::complete, {"encode"}},
        {CapturedFrameStatus::idle, {"completePendingFrames"}},
        {CapturedFrameStatus::blank, {}},
        {CapturedFrameStatus::suspended, {}},
        {CapturedFrameStatus::started, {}},
        {CapturedFrameStatus::stopped, {}},
    };
    startStreaming();
    for (const auto& testCase : cases) {
        // Cleared per case so the expected list and the keyboard count describe this frame alone.
        session->calls.clear();
        deliverFrame(testCase.status);
        // callsAmong keeps only the named calls, so unrelated session calls do not affect the
        // comparison; blank, suspended, started and stopped frames cause neither call.
        EXPECT_EQ(session->callsAmong({"encode", "completePendingFrames"}), testCase.expected);
        // Every frame makes sure the keyboard layout is watched; a connected session needs no listener.
        EXPECT_EQ(session->count("observeKeyboard"), 1);
        EXPECT_EQ(session->count("startListening"), 0);
    }
}

TEST_F(ScreenRecorderCaptureTest, AudioBuffersGoToTheSession) {
    startStreaming();
    auto buffer = std::make_shared<AudioPCMBuffer>();
    // 48 kHz stereo with 4 frames per channel, each sample 0.25; the content is not checked, only
    // that one sendAudio follows one buffer.
    buffer->format = AudioPCMFormat{.sampleRate = 48000, .channelCount = 2};
    buffer->frameLength = 4;
    buffer->floatChannels.assign(2, std::vector<float>(4, 0.25f));
    lastStream()->output->captureStreamDidOutputAudioBuffer(buffer);
    settle();
    EXPECT_EQ(session->count("sendAudio"), 1);
}

TEST_F(ScreenRecorderCaptureTest, FramesInFlightBringTheListenerBackOnlyWhileListeningIsAllowed) {
    // Listening is allowed with the lid open, or closed with an external display online, and only
    // while screen capture stays granted; the expected count is 1 or 0 accordingly.
    struct Case {
        std::string name;
        bool lidClosed;
        bool externalDisplay;
        bool screenGranted;
        int expectedListenerStarts;
    };
    const std::vector<Case> cases{
        {"lid open", false, false, true, 1},
        {"lid closed with an external display", true, true, true, 1},
        {"lid closed without an external display", true, false, true, 0},
        {"screen capture withdrawn", false, true, false, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts from an open lid with an external display, so startStreaming succeeds
        // whatever the previous case left behind.
        lid->lidClosed = false;
        displayConfiguration->externalDisplayOnline = true;
        startStreaming();
        // The connection went away and the host's state changed, but the capture stream still delivers.
        session->connected = false;
        lid->lidClosed = testCase.lidClosed;
        displayConfiguration->externalDisplayOnline = testCase.externalDisplay;
        probe->screenCaptureGranted = testCase.screenGranted;
        // The refresh makes the recorder see the withdrawn grant before the frame arrives, not
        // only at its next check.
        recorder->refreshPermissionState();
        deliverFrame(CapturedFrameStatus::complete);
        EXPECT_EQ(session->count("startListening"), testCase.expectedListenerStarts);
        // The grant is restored so the next case can start streaming again.
        probe->screenCaptureGranted = true;
        // Finishing both session streams lets whatever reads them end, so the recorder can be
        // destroyed and settled before fresh fakes replace the old ones for the next case.
        session->updates().finish();
        session->configurations().finish();
        settle();
        recorder.reset();
        settle();
        session = std::make_shared<FakeScreenRecorderSession>();
        factory = std::make_shared<FakeCaptureStreamFactory>();
    }
}

TEST_F(ScreenRecorderCaptureTest, ClosingTheLidWithoutExternalDisplayStopsEverythingEvenWithFramesInFlight) {
    startStreaming();
    recorder->startHostAvailabilityMonitoring();
    // With no external display online, closing the lid is a reason to stop everything rather than
    // keep streaming.
    displayConfiguration->externalDisplayOnline = false;
    // A frame is waiting in the mailbox when the lid closes.
    lastStream()->output->captureStreamDidOutputVideoFrame(frameWithStatus(CapturedFrameStatus::complete));
    lid->setLidClosed(true);
    // The stop runs asynchronously after the lid event, so the test polls for the disconnection
    // instead of settling once.
    waitFor([&] { return !recorder->isConnected(); });
    settle();
    EXPECT_FALSE(recorder->isRunning());
    EXPECT_FALSE(recorder->isConnected());
    EXPECT_EQ(session->count("stop"), 1);
    EXPECT_FALSE(lastStream()->isRunning);
    // More frames of the stopped stream arrive late: no listener comes back.
    lastStream()->output->captureStreamDidOutputVideoFrame(frameWithStatus(CapturedFrameStatus::complete));
    settle();
    EXPECT_EQ(session->count("startListening"), 0);
}

TEST_F(ScreenRecorderCaptureTest, FramesWhileTheClosedLidStopsTheSessionDoNotAskAboutTheConnection) {
    startStreaming();
    recorder->startHostAvailabilityMonitoring();
    displayConfiguration->externalDisplayOnline = false;
    // The timer expires at time_point::max, so it never fires by itself; only cancel() ends the
    // wait.
    asio::steady_timer release(context, asio::steady_timer::time_point::max());
    // The session's stop blocks here; redirect_error turns the cancellation error into a value, so
    // the hook returns normally once released.
    session->beforeStop = [&release]() -> asio::awaitable<void> {
        asio::error_code released;
        co_await release.async_wait(asio::redirect_error(asio::use_awaitable, released));
    };
    // Counts every question the session is asked about its connection while the stop is held.
    int connectionQuestions = 0;
    session->beforeConnectionAnswer = [&connectionQuestions]() -> asio::awaitable<void> {
        ++connectionQuestions;
        co_return;
    };
    lid->setLidClosed(true);
    settle();
    ASSERT_TRUE(lastStream()->isRunning) << "the capture should still run while the session stops";
    deliverFrame(CapturedFrameStatus::complete);
    // A frame arriving while the stop is held is still encoded, and handling it asks nothing about
    // the connection.
    EXPECT_EQ(session->count("encode"), 1);
    EXPECT_EQ(connectionQuestions, 0);
    // Releasing the held stop lets the shutdown run to its end.
    release.cancel();
    waitFor([&] { return !recorder->isConnected(); });
    settle();
    EXPECT_FALSE(lastStream()->isRunning);
    EXPECT_EQ(session->count("startListening"), 0);
}

TEST_F(ScreenRecorderCaptureTest, DrainedFramesAskNeitherTheLidNorTheDisplays) {
    // Closed with an external display: a check reaches both observers, each a round trip on a real host.
    lid->lidClosed = true;
    displayConfiguration->externalDisplayOnline = true;
    startStreaming();
    // Snapshots taken after streaming started, so only the three frames' own queries could change
    // them.
    const int lidQueries = lid->queries;
    const int displayQueries = displayConfiguration->queries;
    for (int frame = 0; frame < 3; ++frame) {
        deliverFrame(CapturedFrameStatus::complete);
    }
    EXPECT_EQ(session->count("encode"), 3);
    EXPECT_EQ(lid->queries, lidQueries);
    EXPECT_EQ(displayConfiguration->queries, displayQueries);
}

TEST_F(ScreenRecorderCaptureTest, AFrameDrainedAcrossShutdownLeavesTheSessionStopped) {
    startStreaming();
    // The drain asks whether a headset is connected; the session answers only once shutdown has run.
    asio::steady_timer answer(context, asio::steady_timer::time_point::max());
    // Only the first connection question is held; std::exchange flips the flag, so every later
    // question is answered at once.
    bool isFirstQuestion = true;
    session->beforeConnectionAnswer = [&answer, &isFirstQuestion]() -> asio::awaitable<void> {
        if (!std::exchange(isFirstQuestion, false)) {
            co_return;
        }
        asio::error_code released;
        co_await answer.async_wait(asio::redirect_error(asio::use_awaitable, released));
    };
    // With no connection reported, the held drain is the one that could decide to start listening
    // again.
    session->connected = false;
    lastStream()->output->captureStreamDidOutputVideoFrame(frameWithStatus(CapturedFrameStatus::complete));
    settle();
    ASSERT_EQ(session->count("encode"), 0) << "the drain should be waiting for the session's answer";
    // Shutdown runs to its end while the drain still waits for its answer.
    run(recorder->shutdown());
    ASSERT_EQ(session->count("stop"), 1);
    // Cancelling the timer answers the held question after the shutdown; the frame is then
    // encoded, and the only listener call in the log is the stop.
    answer.cancel();
    settle();
    EXPECT_EQ(session->count("encode"), 1);
    EXPECT_THAT(session->callsAmong({"stop", "startListening"}), ElementsAre("stop"));
}

TEST_F(ScreenRecorderCaptureTest, ClosingTheLidWithAnExternalDisplayKeepsStreaming) {
    startStreaming();
    recorder->startHostAvailabilityMonitoring();
    displayConfiguration->externalDisplayOnline = true;
    lid->setLidClosed(true);
    settle();
    EXPECT_TRUE(recorder->isRunning());
    EXPECT_TRUE(recorder->isConnected());
    EXPECT_EQ(session->count("stop"), 0);
}

TEST_F(ScreenRecorderCaptureTest, TwoStartsForTheSameDisplayStartOneStream) {
    // holdsStart makes each fake stream's start wait until completeStart is called, so starts can
    // overlap.
    factory->prepare = [](FakeCaptureStream& stream) { stream.holdsStart = true; };
    makeRecorder();
    startServices();
    session->connected = true;
    // spawn does not wait, so the first start is still pending when startCaptureIfNeeded runs; the
    // second call finds it and creates no stream of its own.
    spawn(recorder->handleSessionState(State::connected("Headset")));  // the start waits in the engine
    run(recorder->startCaptureIfNeeded());
    ASSERT_EQ(factory->streams.size(), 1u);
    lastStream()->completeStart();
    settle();
    EXPECT_TRUE(recorder->isRunning());
    EXPECT_EQ(factory->streams.size(), 1u);
}

TEST_F(ScreenRecorderCaptureTest, StopDuringAPendingStartStopsTheNewStream) {
    factory->prepare = [](FakeCaptureStream& stream) { stream.holdsStart = true; };
    makeRecorder();
    startServices();
    session->connected = true;
    spawn(recorder->handleSessionState(State::connected("Headset")));
    ASSERT_TRUE(recorder->isCaptureStarting());
    // The generation is read before the stop so the test can see the stop invalidate the pending
    // start.
    const auto generation = recorder->captureLifecycleGeneration();
    run(recorder->stopCapture());
    EXPECT_GT(recorder->captureLifecycleGeneration(), generation);
    // The start completes after the stop; the recorder must stop this stream, and isRunning must
    // never have changed.
    lastStream()->completeStart();
    settle();
    EXPECT_FALSE(recorder->isRunning());
    EXPECT_FALSE(recorder->isCaptureStarting());
    EXPECT_FALSE(lastStream()->isRunning);
    EXPECT_EQ(changeCount(ScreenRecorderProperty::isRunning), 0);
}

TEST_F(ScreenRecorderCaptureTest, AStartForANewlySelectedDisplaySupersedesThePendingOne) {
    factory->prepare = [](FakeCaptureStream& stream) { stream.holdsStart = true; };
    makeRecorder();
    startServices();
    session->connected = true;
    spawn(recorder->handleSessionState(State::connected("Headset")));
    ASSERT_EQ(factory->streams.size(), 1u);
    auto first = lastStream();

    // The selected display changes mode while its start is pending.
    displays->displays[0] = makeTestDisplay(1, 1280, 720);
    // The refresh sees the changed display while the first start is pending and begins a second
    // start at width 1280.
    spawn(recorder->refreshAvailableContent());
    ASSERT_EQ(factory->streams.size(), 2u);
    auto second = lastStream();
    EXPECT_EQ(second->configuration.width, 1280u);

    // The late completion of the first start changes nothing.
    first->completeStart();
    settle();
    EXPECT_FALSE(recorder->isRunning());
    EXPECT_TRUE(recorder->isCaptureStarting());
    EXPECT_FALSE(first->isRunning);

    second->completeStart();
    settle();
    EXPECT_TRUE(recorder->isRunning());
    EXPECT_TRUE(second->isRunning);
    // Only the second start made the recorder run, so isRunning changed exactly once.
    EXPECT_EQ(changeCount(ScreenRecorderProperty::isRunning), 1);
}

TEST_F(ScreenRecorderCaptureTest, FailedStartRecordsAWithdrawnScreenGrant) {
    // failsStart makes the fake stream's start fail; with the screen grant withdrawn, the failure
    // is recorded as a permission issue.
    factory->prepare = [](FakeCaptureStream& stream) { stream.failsStart = true; };
    makeRecorder();
    startServices();
    probe->screenCaptureGranted = false;
    connectHeadset();
    EXPECT_FALSE(recorder->isRunning());
    EXPECT_FALSE(recorder->isCaptureStarting());
    EXPECT_TRUE(recorder->permissionIssues().contains(MandatoryPermissionIssue::screenAndAudioCapture));
}

TEST_F(ScreenRecorderCaptureTest, StreamStoppingByItselfRestartsAfterAQuarterSecondUnlessTheUserStoppedIt) {
    struct Case {
        CaptureStreamFailure failure;
        std::size_t expectedStreams;
    };
    // A user stop is recognized only by the capture error domain and the userStopped code
    // together: the same code from another domain still restarts, giving 2 streams.
    const std::vector<Case> cases{
        {{std::string(captureStreamErrorDomain), captureStreamErrorCode::displayUnavailable, "gone"}, 2},
        {{std::string(captureStreamErrorDomain), captureStreamErrorCode::userStopped, "stopped"}, 1},
        {{"OtherDomain", captureStreamErrorCode::userStopped, "other"}, 2},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.failure.message);
        startStreaming();
        lastStream()->output->captureStreamDidStop(testCase.failure);
        settle();
        EXPECT_FALSE(recorder->isRunning());
        // At 249 ms no new stream exists; one more millisecond reaches 250 ms and the restart, if
        // any, creates the second stream.
        clock->advance(std::chrono::milliseconds(249));
        settle();
        EXPECT_EQ(factory->streams.size(), 1u);
        clock->advance(std::chrono::milliseconds(1));
        settle();
        EXPECT_EQ(factory->streams.size(), testCase.expectedStreams);
        // The recorder runs again only in the cases that restarted.
        EXPECT_EQ(recorder->isRunning(), testCase.expectedStreams == 2);
        session->updates().finish();
        session->configurations().finish();
        settle();
        recorder.reset();
        settle();
        session = std::make_shared<FakeScreenRecorderSession>();
        factory = std::make_shared<FakeCaptureStreamFactory>();
    }
}

TEST_F(ScreenRecorderCaptureTest, SessionEndStopsCapture) {
    startStreaming();
    // Reporting idle ends the client, so the stream stops and the recorder reports no active
    // client.
    report(State::idle());
    EXPECT_FALSE(recorder->isRunning());
    EXPECT_FALSE(lastStream()->isRunning);
    EXPECT_FALSE(recorder->hasActiveClient());
}

TEST_F(ScreenRecorderCaptureTest, ShutdownStopsTheSessionLastAndOnlyOnce) {
    startStreaming();
    // Sharing one journal puts the session's and the streams' events in one order, so the last
    // entry shows what stopped last.
    session->journal = factory->journal;
    run(recorder->shutdown());
    // A second shutdown must not stop the session again; the count stays at 1.
    run(recorder->shutdown());
    const auto& journal = *factory->journal;
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "session.stop");
    EXPECT_EQ(session->count("stop"), 1);
    EXPECT_FALSE(lastStream()->isRunning);
    EXPECT_TRUE(recorder->isTerminating());
    // Terminating: the services stay down.
    run(recorder->startHostServicesIfPermitted());
    EXPECT_EQ(session->count("startListening"), 0);
}

}  // namespace
}  // namespace quillbridge
