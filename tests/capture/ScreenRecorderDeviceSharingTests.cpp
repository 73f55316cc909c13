// Lending the headset's Persona camera and microphone to the host's virtual devices: sharing reports,
// demand from the host's applications, the ordered transport requests, the microphone passthrough and the
// microphone packets on their way to the device.

#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScreenRecorderTestFixture.hpp"
#include "capture/ScreenRecorder.hpp"
#include "core/Logger.hpp"

namespace quillbridge {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using State = ScreenRecorderSession::State;
using PermissionState = PersonaVirtualCameraController::PermissionState;
using Request = std::pair<bool, std::uint64_t>;

// Builds a packet with fixed timing values 1000, 2000 and 960 and a zero payload of four bytes per
// frame, the size the packet checks accept; 480 frames give 1920 bytes. Defaults to 48 kHz mono.
VirtualMicrophonePacket packet(std::int64_t frameCount, bool startsNewTimeline = false,
                               MicrophoneFormatMessage format = {48000, 1}) {
    VirtualMicrophonePacket result;
    result.format = format;
    result.captureTimeNanoseconds = 1000;
    result.targetHostTimeNanoseconds = 2000;
    result.targetBufferFrameCount = 960;
    result.startsNewTimeline = startsNewTimeline;
    result.frameCount = frameCount;
    result.payload = Bytes(static_cast<std::size_t>(frameCount) * 4, 0);
    return result;
}

// Every test here gets a recorder from SetUp, so the tests start from the state makeRecorder
// leaves.
class DeviceSharingTest : public ScreenRecorderTest {
protected:
    void SetUp() override { makeRecorder(); }
    // A failing test must not leave the microphone queue waiting inside publication.
    void TearDown() override {
        // set_value on a promise that is already satisfied throws std::future_error, so the gate
        // is opened only when it was held and not yet released.
        if (isHeld && !isReleased) {
            release();
        }
    }

    // The headset reports its microphone sharing (handled to its end; the stream path has a test of its own).
    void shareMicrophone(bool isEnabled) { run(recorder->handleMicrophoneSharing(isEnabled)); }
    // Yields a camera sharing report into the session's stream and settles so the recorder has
    // handled it.
    void shareCamera(bool isEnabled) {
        session->personaCameraSharingStates().yield(isEnabled);
        settle();
    }
    // Reports whether any host application wants the microphone, then lets the recorder react.
    void demandMicrophone(bool isDemanded) {
        microphone->reportDemand(isDemanded);
        settle();
    }
    void endSession(State state = State::idle()) {
        // Marked disconnected before the state is reported, so the recorder sees no connection
        // while handling the end.
        session->connected = false;
        report(std::move(state));
    }

    // Makes publication wait inside the microphone queue until release() is called.
    void holdPublication() {
        // std::promise::get_future may be called only once, so holdPublication can hold
        // publication once per test; the shared future is copied into the hook, and each
        // publication blocks the thread that calls it until release().
        isHeld = true;
        microphone->onPublish = [gate = gate.get_future().share()] { gate.wait(); };
    }
    void release() {
        isReleased = true;
        gate.set_value();
    }

    // Opened by release(); until then any publication on the microphone queue blocks.
    std::promise<void> gate;
    bool isHeld = false;
    bool isReleased = false;
};

// Camera.

TEST_F(DeviceSharingTest, StartingUpAsksARunningCameraExtensionForItsDemandAfterTheHandlersAreInstalled) {
    // makeRecorder in SetUp already asked the running extension for its demand once, and only
    // after the handlers that receive its answers were installed.
    EXPECT_EQ(cameraController->demandQueryCount, 1);
    EXPECT_TRUE(cameraController->handlersWereInstalledAtDemandQuery);
}

TEST_F(DeviceSharingTest, CameraSharingActivatesTheExtensionAndItsStateIsShown) {
    // Turning sharing on activates the extension once and asks for its properties once.
    shareCamera(true);
    EXPECT_TRUE(recorder->isPersonaCameraSharingEnabled());
    EXPECT_EQ(cameraController->activationCount, 1);
    EXPECT_EQ(cameraController->propertiesRequestCount, 1);

    cameraController->permissionStateChanged(PermissionState::requiresApproval);
    // The same permission state reported twice changes the shown state once, so only one change
    // notification follows.
    cameraController->permissionStateChanged(PermissionState::requiresApproval);
    EXPECT_EQ(recorder->personaCameraExtensionPermissionState(), PermissionState::requiresApproval);
    EXPECT_EQ(changeCount(ScreenRecorderProperty::personaCameraExtensionPermissionState), 1);

    // While sharing is on, a permission refresh also asks for the extension's state.
    recorder->refreshPermissionState();
    EXPECT_EQ(cameraController->propertiesRequestCount, 2);

    // Turning sharing off does not activate again, and refreshes stop asking for properties; the
    // sharing flag notified twice, on and off.
    shareCamera(false);
    EXPECT_FALSE(recorder->isPersonaCameraSharingEnabled());
    EXPECT_EQ(cameraController->activationCount, 1);
    recorder->refreshPermissionState();
    EXPECT_EQ(cameraController->propertiesRequestCount, 2);
    EXPECT_EQ(changeCount(ScreenRecorderProperty::isPersonaCameraSharingEnabled), 2);
}

TEST_F(DeviceSharingTest, CameraIsRequestedOnlyWhileConnectedAndDemandedEachChangeOnceInOrder) {
    // Demand before any headset still reaches the camera feeder, but no transport request is sent.
    cameraController->demandChanged(true);
    EXPECT_THAT(cameraFeeder->feeding, ElementsAre(true));
    settle();
    EXPECT_THAT(session->cameraRequests, IsEmpty()) << "nothing is asked for without a headset";

    connectHeadset();
    // Demand repeated as true after the connection is not fed twice; each request carries a
    // sequence number that grows by one: 1, 2, 3.
    cameraController->demandChanged(true);
    cameraController->demandChanged(false);
    cameraController->demandChanged(true);
    settle();
    EXPECT_THAT(cameraFeeder->feeding, ElementsAre(true, false, true));
    EXPECT_THAT(session->cameraRequests, ElementsAre(Request{true, 1}, Request{false, 2}, Request{true, 3}));

    // The first end withdraws the request with sequence 4; the second end, already disconnected,
    // sends nothing more.
    endSession();
    endSession(State::listening());
    EXPECT_THAT(session->cameraRequests,
                ElementsAre(Request{true, 1}, Request{false, 2}, Request{true, 3}, Request{false, 4}));
    EXPECT_FALSE(recorder->isPersonaCameraTransportRequested());
}

// Microphone passthrough.

TEST_F(DeviceSharingTest, SharingReportsFromTheSessionReachTheRecorder) {
    connectHeadset();
    session->personaCameraSharingStates().yield(true);
    session->microphoneSharingStates().yield(true);
    // Both reports are handled asynchronously, so the test waits until both effects are visible.
    waitFor([&] { return recorder->isPersonaCameraSharingEnabled() && microphone->isPublished(); });
    EXPECT_TRUE(recorder->isPersonaCameraSharingEnabled());
    EXPECT_TRUE(recorder->isMicrophoneSharingEnabled());
    EXPECT_TRUE(microphone->isPublished());
}

TEST_F(DeviceSharingTest, MicrophoneSharingWithoutAHeadsetStopsThePassthrough) {
    // Without a headset, sharing is recorded but the passthrough is stopped instead of published
    // and nothing is requested from the session.
    demandMicrophone(true);
    shareMicrophone(true);
    EXPECT_TRUE(recorder->isMicrophoneSharingEnabled());
    EXPECT_EQ(microphone->publishCount, 0);
    EXPECT_EQ(microphone->stopCount, 1);
    EXPECT_THAT(session->microphoneRequests, IsEmpty());
    // The timing source is told twice that the microphone is not demanded.
    EXPECT_THAT(timing->microphoneDemands, ElementsAre(false, false));
}

TEST_F(DeviceSharingTest, ConnectedSharingAndDemandPublishRequestAndEndWithTheSession) {
    shareMicrophone(true);
    // Sharing reported before the connection is published once the headset connects.
    connectHeadset();
    EXPECT_EQ(microphone->publishCount, 1);
    EXPECT_TRUE(recorder->isVirtualMicrophonePassthroughDesired());
    EXPECT_THAT(session->microphoneRequests, IsEmpty()) << "no application reads the microphone yet";

    // The first demand sends the first microphone request, numbered 1.
    demandMicrophone(true);
    EXPECT_THAT(session->microphoneRequests, ElementsAre(Request{true, 1}));
    EXPECT_TRUE(timing->microphoneDemands.back());
    // Sharing reported again: the running passthrough is kept.
    shareMicrophone(true);
    EXPECT_EQ(microphone->publishCount, 1);

    const int resetsBefore = timing->resetCount;
    const int stopsBefore = microphone->stopCount;
    // A failed session stops the passthrough once, withdraws the request with sequence 2 and
    // resets the media timing once.
    endSession(State::failed("Connection lost"));
    EXPECT_FALSE(recorder->isVirtualMicrophonePassthroughDesired());
    EXPECT_EQ(microphone->stopCount, stopsBefore + 1);
    EXPECT_THAT(session->microphoneRequests, ElementsAre(Request{true, 1}, Request{false, 2}));
    EXPECT_FALSE(timing->microphoneDemands.back());
    EXPECT_EQ(timing->resetCount, resetsBefore + 1);

    // Local Network denial ends the session too, but keeps the media timing.
    connectHeadset();
    // A local network denial also ends the session, but leaves the timing's reset count where it
    // was.
    endSession(State::localNetworkPermissionDenied());
    EXPECT_EQ(timing->resetCount, resetsBefore + 1);
}

TEST_F(DeviceSharingTest, FailedStartShowsTheErrorAndLogsIt) {
    // ScopedLogCapture collects log messages while it is in scope, so the message under
    // ScreenRecorder can be checked.
    ScopedLogCapture logs;
    // A publishDriver failure with code -50 shows a message that carries the code in parentheses,
    // and is logged with the passthrough prefix.
    microphone->publishFailure =
        VirtualMicrophoneDeviceError{VirtualMicrophoneDeviceError::Kind::publishDriver, -50};
    shareMicrophone(true);
    connectHeadset();
    EXPECT_FALSE(recorder->isVirtualMicrophonePassthroughDesired());
    EXPECT_EQ(recorder->virtualMicrophoneErrorMessage(),
              std::optional<std::string>("Could not make Quillbridge Microphone available (-50)."));
    EXPECT_THAT(logs.messages("ScreenRecorder"),
                ::testing::Contains("Could not start microphone passthrough: Could not make Quillbridge "
                                    "Microphone available (-50)."));

    // Sharing turned off clears the message; the session's end clears it too.
    shareMicrophone(false);
    EXPECT_FALSE(recorder->virtualMicrophoneErrorMessage().has_value());
    // driverNotInstalled has its own message, without a code.
    microphone->publishFailure =
        VirtualMicrophoneDeviceError{VirtualMicrophoneDeviceError::Kind::driverNotInstalled};
    shareMicrophone(true);
    EXPECT_EQ(recorder->virtualMicrophoneErrorMessage(),
              std::optional<std::string>(
                  "Quillbridge Microphone must be installed before microphone sharing can be used."));
    endSession();
    EXPECT_FALSE(recorder->virtualMicrophoneErrorMessage().has_value());
}

TEST_F(DeviceSharingTest, ALostDeviceIsShownAndLoggedUntilItIsBackAndAReportAfterAStopIsIgnored) {
    ScopedLogCapture logs;
    shareMicrophone(true);
    connectHeadset();
    const int stopsBefore = microphone->stopCount;
    const VirtualMicrophoneDeviceError unavailable{
        VirtualMicrophoneDeviceError::Kind::driverDeviceUnavailable};

    // Unavailability reported while published shows the message but keeps the passthrough desired
    // and does not stop it.
    microphone->reportAvailability(unavailable);
    settle();
    EXPECT_EQ(
        recorder->virtualMicrophoneErrorMessage(),
        std::optional<std::string>(
            "Quillbridge Microphone is not available yet. Start quillbridge-microphone and try again."));
    EXPECT_THAT(logs.messages("ScreenRecorder"),
                ::testing::Contains("Could not start microphone passthrough: Quillbridge Microphone is not "
                                    "available yet. Start quillbridge-microphone and try again."));
    EXPECT_TRUE(recorder->isVirtualMicrophonePassthroughDesired()) << "the device comes back by itself";
    EXPECT_EQ(microphone->stopCount, stopsBefore);

    // std::nullopt means the device is available again: the message clears and nothing is
    // published again.
    microphone->reportAvailability(std::nullopt);
    settle();
    EXPECT_FALSE(recorder->virtualMicrophoneErrorMessage().has_value());
    EXPECT_EQ(microphone->publishCount, 1) << "nothing to publish from here";

    shareMicrophone(false);
    // Once sharing is off, an unavailability report shows nothing.
    microphone->reportAvailability(unavailable);
    settle();
    EXPECT_FALSE(recorder->virtualMicrophoneErrorMessage().has_value());
}

TEST_F(DeviceSharingTest, AStopDuringAStartMakesItsResultStaleAndASecondStartReturnsAtOnce) {
    connectHeadset();
    // Publication will block and then fail as unavailable, so the first start stays inside it
    // until release().
    holdPublication();
    microphone->publishFailure =
        VirtualMicrophoneDeviceError{VirtualMicrophoneDeviceError::Kind::driverDeviceUnavailable};
    bool started = false;
    bool startedAgain = false;
    bool stopped = false;
    // The first start blocks in publication; the second returns at once because a start is already
    // under way.
    asio::co_spawn(context, recorder->startVirtualMicrophonePassthrough(),
                   [&](std::exception_ptr) { started = true; });
    asio::co_spawn(context, recorder->startVirtualMicrophonePassthrough(),
                   [&](std::exception_ptr) { startedAgain = true; });
    settle();
    EXPECT_TRUE(startedAgain);
    EXPECT_FALSE(started);
    // The stop is issued while the first start is still blocked, so that start's result becomes
    // stale.
    asio::co_spawn(context, recorder->stopVirtualMicrophonePassthrough(),
                   [&](std::exception_ptr) { stopped = true; });
    settle();
    release();
    waitFor([&] { return started && stopped; });
    ASSERT_TRUE(started && stopped);
    // One publication and one stop in all; the stale unavailable failure leaves no message and the
    // passthrough is not desired.
    EXPECT_EQ(microphone->publishCount, 1);
    EXPECT_EQ(microphone->stopCount, 1);
    EXPECT_FALSE(recorder->isVirtualMicrophonePassthroughDesired());
    EXPECT_FALSE(recorder->virtualMicrophoneErrorMessage().has_value()) << "the stale failure is not shown";
}

// Microphone packets.

TEST_F(DeviceSharingTest, OnlyMono48kHzPacketsWithFourBytesAFrameReachARenderingDevice) {
    struct Row {
        const char* name;
        VirtualMicrophonePacket packet;
        bool rendering;
        bool submitted;
    };
    // 1919 bytes for 480 frames, one byte short of four per frame.
    auto shortPayload = packet(480);
    shortPayload.payload.pop_back();
    // frameCount -1 with the empty payload of packet(0).
    auto negativeFrames = packet(0);
    negativeFrames.frameCount = -1;
    const std::vector<Row> rows{
        {"mono 48 kHz", packet(480), true, true},
        {"44.1 kHz", packet(480, false, {44100, 1}), true, false},
        {"stereo", packet(480, false, {48000, 2}), true, false},
        {"payload short of a byte", shortPayload, true, false},
        {"negative frame count", negativeFrames, true, false},
        {"renderer stopped", packet(480), false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeVirtualMicrophoneDevice device;
        device.rendererRunning = row.rendering;
        ScreenRecorder::consumeMicrophonePacket(device, row.packet);
        EXPECT_EQ(device.submissions.size(), row.submitted ? 1u : 0u);
        // None of these packets starts a new timeline, so the generation stays 0 whether or not it
        // was submitted.
        EXPECT_EQ(device.generation, 0u);
    }

    // A rendering device receives the helper's timing values 1000, 2000 and 960 with 480 frames
    // and 1920 payload bytes.
    FakeVirtualMicrophoneDevice device;
    ScreenRecorder::consumeMicrophonePacket(device, packet(480));
    EXPECT_THAT(device.submissions,
                ElementsAre(FakeVirtualMicrophoneDevice::Submission{1000, 2000, 960, 480, 1920}));
}

TEST_F(DeviceSharingTest, ANewTimelineAdvancesTheGenerationEvenWhenDroppedAndWrapsToOne) {
    FakeVirtualMicrophoneDevice device;
    device.rendererRunning = false;
    // A new timeline advances the generation from 0 to 1 even though the stopped renderer drops
    // the packet.
    ScreenRecorder::consumeMicrophonePacket(device, packet(480, true));
    EXPECT_EQ(device.generation, 1u);
    // From the largest uint64 value the generation wraps to 1, skipping 0, even for a rejected
    // 44.1 kHz stereo packet; nextHalAudioGeneration maps 0 to 1 and 41 to 42.
    device.generation = std::numeric_limits<std::uint64_t>::max();
    ScreenRecorder::consumeMicrophonePacket(device, packet(480, true, {44100, 2}));
    EXPECT_EQ(device.generation, 1u);
    EXPECT_EQ(ScreenRecorder::nextHalAudioGeneration(0), 1u);
    EXPECT_EQ(ScreenRecorder::nextHalAudioGeneration(41), 42u);
}

TEST_F(DeviceSharingTest, PacketsReachTheDeviceInOrderThroughTheMailbox) {
    for (std::int64_t frames : {480, 240, 960}) {
        // Each enqueue is accepted; the mailbox hands packets to the microphone on another thread.
        EXPECT_TRUE(recorder->enqueueMicrophonePacket(packet(frames)));
    }
    waitFor([&] {
        // Submissions are written on the microphone's own thread, so every read takes its mutex.
        std::lock_guard lock(microphone->mutex);
        return microphone->submissions.size() == 3;
    });
    std::lock_guard lock(microphone->mutex);
    ASSERT_EQ(microphone->submissions.size(), 3u);
    EXPECT_EQ(microphone->submissions[0].frameCount, 480);
    EXPECT_EQ(microphone->submissions[1].frameCount, 240);
    EXPECT_EQ(microphone->submissions[2].frameCount, 960);
}

TEST_F(DeviceSharingTest, WithdrawnDemandEmptiesTheMailboxAndStartsANewTimeline) {
    shareMicrophone(true);
    connectHeadset();
    demandMicrophone(true);
    // Hold the microphone queue so that packets wait in the mailbox.
    run(recorder->stopVirtualMicrophonePassthrough());
    holdPublication();
    bool started = false;
    asio::co_spawn(context, recorder->startVirtualMicrophonePassthrough(),
                   [&](std::exception_ptr) { started = true; });
    settle();
    // Read before the withdrawal so the new timeline shows as exactly one step.
    const std::uint64_t generationBefore = microphone->halAudioGeneration();
    // 4 x 960 frames: the oldest is dropped to keep at most 2880 waiting.
    for (int index = 0; index < 4; ++index) {
        recorder->enqueueMicrophonePacket(packet(960));
    }
    EXPECT_EQ(recorder->virtualMicrophoneAudioDispatcher().pendingFrameCount(), 2880);
    EXPECT_EQ(recorder->virtualMicrophoneAudioDispatcher().pendingPacketCount(), 3u);

    // Withdrawn demand empties the mailbox at once and tells the timing source; after release,
    // nothing is submitted and the generation has advanced by one.
    demandMicrophone(false);
    EXPECT_EQ(recorder->virtualMicrophoneAudioDispatcher().pendingPacketCount(), 0u);
    EXPECT_FALSE(timing->microphoneDemands.back());
    release();
    waitFor([&] { return started && microphone->halAudioGeneration() == generationBefore + 1; });
    std::lock_guard lock(microphone->mutex);
    EXPECT_THAT(microphone->submissions, IsEmpty());
    EXPECT_EQ(microphone->generation, generationBefore + 1);
}

}  // namespace
}  // namespace quillbridge
