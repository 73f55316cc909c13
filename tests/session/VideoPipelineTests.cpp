#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "ComponentEventLoop.hpp"
#include "RecordingSessionContext.hpp"
#include "VideoTestFrames.hpp"
#include "session/VideoPipeline.hpp"
#include "support/FakeQuicTransport.hpp"
#include "support/FakeVideoEncoder.hpp"

// The video pipeline on its own, against a recording session and a scripted encoder.

namespace quillbridge {

struct VideoPipelineTestAccess {
    static int framesInFlight(const VideoPipeline& pipeline) { return pipeline.framesInFlight_; }
    static bool hasMediaStream(const VideoPipeline& pipeline) { return pipeline.mediaStream_ != nullptr; }
};

namespace {

using Case = StreamControlMessage::Case;

ScreenStreamBroadcasterDependencies encoderOnly(VideoEncoderFactory* factory) {
    ScreenStreamBroadcasterDependencies dependencies;
    dependencies.videoEncoderFactory = factory;
    return dependencies;
}

struct VideoPipelineTest : ::testing::Test, ComponentEventLoop {
    // A headset connected, its control stream open and its receiver ready; the pipeline's media stream open.
    std::shared_ptr<FakeQuicConnection> readyHeadset() {
        auto [host, headset] = FakeQuicConnection::makePair();
        session.quicConnection = host;
        session.control = run(host->openStream(QuicStreamDirectionality::bidirectional));
        session.receiverReady = true;
        bool opened = false;
        asio::co_spawn(context, pipeline.openMediaStream(), [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            opened = true;
        });
        drain();
        EXPECT_TRUE(opened);
        pipeline.startSending();
        drain();
        return headset;
    }

    void answerEveryFrame() {
        auto& encoder = encoders.latest();
        while (encoder.waitingCount() > 0) {
            encoder.emit(outputFormat());
            drain();
        }
    }

    std::vector<Case> sentCases() const {
        std::vector<Case> cases;
        for (const auto& message : session.sent) {
            cases.push_back(message.messageCase());
        }
        return cases;
    }

    RecordingSessionContext session{context};
    FakeVideoEncoderFactory encoders;
    ScreenStreamBroadcasterDependencies dependencies = encoderOnly(&encoders);
    VideoPipeline pipeline{session, session, session, session, dependencies};
};

// One reset serves both cases: within a session the rebuilt encoder gets the last picture again (a static
// screen sends no other), at a session's end the picture goes with the encoder (the next session captures
// its own).
TEST_F(VideoPipelineTest, ResetReencodesTheLastPictureWithinASessionButNotAcrossSessions) {
    pipeline.encodeOrDefer(capturedFrame());
    ASSERT_EQ(encoders.encoders.size(), 1u);
    EXPECT_TRUE(encoders.latest().submitted.at(0).forceKeyFrame);
    answerEveryFrame();

    pipeline.setCodec(StreamCodec::hevc);
    drain();
    ASSERT_EQ(encoders.encoders.size(), 2u);
    EXPECT_EQ(encoders.latest().configuration.codec, StreamCodec::hevc);
    ASSERT_EQ(encoders.latest().submitted.size(), 1u);
    EXPECT_EQ(encoders.latest().submitted[0].presentationTimeNanoseconds, 1000u);
    EXPECT_TRUE(encoders.latest().submitted[0].forceKeyFrame);
    EXPECT_TRUE(encoders.encoders[0]->closed);

    // The session ends in the teardown's order while that frame is still inside the encoder.
    pipeline.cancelSending();
    pipeline.closeMediaStream();
    pipeline.resetForNextSession();
    pipeline.endSession();
    EXPECT_TRUE(encoders.latest().closed);
    EXPECT_EQ(VideoPipelineTestAccess::framesInFlight(pipeline), 0);

    // The next session's headset is ready before anything was captured for it: no encoder is built for the
    // old picture.
    session.currentSessionID = Uuid::random();
    pipeline.startSending();
    drain();
    EXPECT_EQ(encoders.encoders.size(), 2u);
    // Its first captured frame is a key frame of the codec taken over by the reset.
    pipeline.encodeOrDefer(capturedFrameAt(2000));
    ASSERT_EQ(encoders.encoders.size(), 3u);
    EXPECT_EQ(encoders.latest().configuration.codec, StreamCodec::hevc);
    EXPECT_TRUE(encoders.latest().submitted.at(0).forceKeyFrame);
}

// A frame captured while the encoder is busy is converted for it meanwhile, once; a newer frame takes its
// place there as in the waiting slot, and the encoder then gets only the newest, after the frame it was
// busy with. A rebuilt encoder gets the waiting frame converted afresh.
TEST_F(VideoPipelineTest, FramesCapturedWhileTheEncoderIsBusyAreConvertedAheadAndTheNewestGoesNext) {
    pipeline.encodeOrDefer(capturedFrameAt(1000));
    auto& encoder = encoders.latest();
    ASSERT_EQ(encoder.submitted.size(), 1u);
    auto second = capturedFrameAt(2000);
    auto third = capturedFrameAt(3000);
    pipeline.encodeOrDefer(second);
    pipeline.encodeOrDefer(third);
    // A retry of the waiting frame (after a receiver report) does not convert it again.
    pipeline.noteHighestReceivedFrameID(std::nullopt);
    drain();
    ASSERT_EQ(encoder.prepared.size(), 2u);
    EXPECT_EQ(encoder.prepared[0].pixels, second->imageBuffer);
    EXPECT_EQ(encoder.prepared[1].pixels, third->imageBuffer);
    EXPECT_EQ(encoder.prepared[1].presentationTimeNanoseconds, 3000u);
    EXPECT_EQ(encoder.submitted.size(), 1u);

    encoder.emit(outputFormat());
    drain();
    ASSERT_EQ(encoder.submitted.size(), 2u);
    EXPECT_EQ(encoder.submitted[1].pixels, third->imageBuffer);
    EXPECT_EQ(encoder.submitted[1].presentationTimeNanoseconds, 3000u);

    // While the third frame is encoded, a fourth waits converted; a reset rebuilds the encoder once the
    // pipeline is idle, and the new encoder converts the fourth itself.
    auto fourth = capturedFrameAt(4000);
    pipeline.encodeOrDefer(fourth);
    ASSERT_EQ(encoder.prepared.size(), 3u);
    pipeline.requestReset(false);
    encoder.emit(outputFormat());
    drain();
    ASSERT_EQ(encoders.encoders.size(), 2u);
    auto& rebuilt = encoders.latest();
    ASSERT_EQ(rebuilt.submitted.size(), 1u);
    EXPECT_EQ(rebuilt.submitted[0].pixels, fourth->imageBuffer);
    EXPECT_TRUE(rebuilt.submitted[0].forceKeyFrame);
    EXPECT_TRUE(rebuilt.prepared.empty());
    auto fifth = capturedFrameAt(5000);
    pipeline.encodeOrDefer(fifth);
    ASSERT_EQ(rebuilt.prepared.size(), 1u);
    EXPECT_EQ(rebuilt.prepared[0].pixels, fifth->imageBuffer);
}

// A frame held back because the headset has not acknowledged enough is converted ahead as well, and goes
// into the encoder, unconverted again, when the acknowledgement comes.
TEST_F(VideoPipelineTest, AFrameHeldBackForAcknowledgementsIsConvertedAhead) {
    auto headset = readyHeadset();
    for (std::uint64_t index = 1; index <= 5; ++index) {
        pipeline.encodeOrDefer(capturedFrameAt(1000 * index));
        answerEveryFrame();
    }
    auto& encoder = encoders.latest();
    ASSERT_EQ(encoder.submitted.size(), 5u);
    EXPECT_TRUE(encoder.prepared.empty());

    auto held = capturedFrameAt(9000);
    pipeline.encodeOrDefer(held);
    EXPECT_EQ(encoder.submitted.size(), 5u);
    ASSERT_EQ(encoder.prepared.size(), 1u);
    EXPECT_EQ(encoder.prepared[0].pixels, held->imageBuffer);

    pipeline.noteHighestReceivedFrameID(4);
    drain();
    ASSERT_EQ(encoder.submitted.size(), 6u);
    EXPECT_EQ(encoder.submitted[5].pixels, held->imageBuffer);
    EXPECT_EQ(encoder.prepared.size(), 1u);
}

// The encoder answers on the session's strand after the session (and with it the pipeline's owner) may be
// gone: such an answer must not be handled.
TEST_F(VideoPipelineTest, AnEncoderAnswerAfterTheSessionWentIsDropped) {
    pipeline.encodeOrDefer(capturedFrame());
    ASSERT_EQ(encoders.latest().waitingCount(), 1u);
    session.alive.reset();
    encoders.latest().emit(outputFormat());
    drain();
    EXPECT_EQ(VideoPipelineTestAccess::framesInFlight(pipeline), 1);
    EXPECT_TRUE(session.sent.empty());
}

// A ready headset learns the format before the first frame; a frame the send loop cannot deliver either
// forgets the media stream (an expected end, whose teardown is someone else's) or ends the session, as the
// session's transport rule says.
TEST_F(VideoPipelineTest, FramesFollowTheirFormatAndSendFailuresFollowTheSessionsRule) {
    struct Row {
        bool expected;
        int lostConnections;
        bool keepsMediaStream;
    };
    for (const Row row : {Row{true, 0, false}, Row{false, 1, true}}) {
        SCOPED_TRACE(row.expected ? "expected end" : "unexpected failure");
        session.transportErrorsExpected = row.expected;
        session.lostConnectionCount = 0;
        session.sent.clear();
        auto headset = readyHeadset();
        auto control = run(headset->acceptStream());
        auto media = run(headset->acceptStream());
        ASSERT_NE(media, nullptr);

        pipeline.encodeOrDefer(capturedFrame());
        answerEveryFrame();
        EXPECT_EQ(sentCases(), std::vector<Case>{Case::videoFormat});
        auto kindAndFirstFrame = run(media->receive(1, 1 << 20));
        ASSERT_FALSE(kindAndFirstFrame.data.empty());

        session.quicConnection->close(0);
        drain();
        pipeline.noteHighestReceivedFrameID(0);
        pipeline.encodeOrDefer(capturedFrameAt(2000));
        answerEveryFrame();
        EXPECT_EQ(session.lostConnectionCount, row.lostConnections);
        EXPECT_EQ(VideoPipelineTestAccess::hasMediaStream(pipeline), row.keepsMediaStream);

        pipeline.cancelSending();
        pipeline.closeMediaStream();
        pipeline.resetForNextSession();
        pipeline.endSession();
        session.currentSessionID = Uuid::random();
        drain();
    }
}

}  // namespace
}  // namespace quillbridge
