/*
 * Tests how the screen-stream broadcaster passes captured frames to a video encoder and writes the
 * encoded output onto a headset's media stream. A fixture subclass swaps in a fake encoder factory
 * and connects a headset that says it is ready. Tests then drive the broadcaster by submitting
 * frames, making the newest fake encoder emit outputs, and sending receiver reports as
 * acknowledgements. After each step the fixture drains the I/O context, so the broadcaster's
 * follow-on work has run before anything is checked. What the headset receives is read back from
 * the media stream and taken apart by a local parser. A second fixture holds encoder creation
 * behind a gate, to test opening encoders on a blocking-work pool.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "core/BlockingWorkPool.hpp"
#include "core/Logger.hpp"
#include "session/ScreenStreamBroadcaster.hpp"
#include "session/ScreenStreamBroadcasterFixture.hpp"
#include "session/VideoCompressionSupport.hpp"
#include "session/VideoTestFrames.hpp"
#include "support/FakeVideoEncoder.hpp"
#include "wire/VideoFrameStreamHeader.hpp"

namespace quillbridge {
namespace {

// One parsed frame of a media stream.
struct MediaFrame {
    VideoFrameStreamHeader header;
    Bytes payload;
};

// A media stream as the headset reads it: the kind byte, then header + payload per frame.
struct MediaStreamContents {
    // Empty only when the stream had no bytes at all; otherwise it is the first byte.
    std::optional<std::uint8_t> kind;
    std::vector<MediaFrame> frames;
    // Set false when the bytes end inside a header or a payload; frames parsed before that point
    // stay in frames.
    bool wellFormed = true;
};

// Walks the buffer from offset 1, reading one fixed-size header and then exactly payloadByteCount
// bytes per frame. An empty buffer gives no kind, no frames and wellFormed true; a buffer holding
// only the kind byte gives the kind and no frames.
MediaStreamContents parseMediaStream(const Bytes& bytes) {
    MediaStreamContents contents;
    if (bytes.empty()) {
        return contents;
    }
    contents.kind = bytes[0];
    std::size_t offset = 1;
    while (offset < bytes.size()) {
        // Comparing the bytes left, rather than offset plus byteCount, against the size avoids
        // overflowing the sum; a tail shorter than one header marks the stream malformed.
        if (bytes.size() - offset < VideoFrameStreamHeader::byteCount) {
            contents.wellFormed = false;
            break;
        }
        // The reader of the wire module takes only the headset's version; read the host's fields by hand.
        ByteView view(bytes.data() + offset, VideoFrameStreamHeader::byteCount);
        // Folds count bytes starting at at into one integer, most significant first; for example
        // the bytes 00 00 01 02 read with count 4 give 258.
        auto be = [&](std::size_t at, std::size_t count) {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < count; ++i) {
                value = (value << 8) | view[at + i];
            }
            return value;
        };
        MediaFrame frame;
        // Header layout as read here: byte 0 is the version, bytes 1 to 8 the frame ID, 9 to 16
        // the presentation time, 17 to 20 the payload length, and byte 21 is non-zero for a key
        // frame.
        frame.header.version = view[0];
        frame.header.frameID = be(1, 8);
        frame.header.presentationTimeNanoseconds = be(9, 8);
        frame.header.payloadByteCount = static_cast<std::uint32_t>(be(17, 4));
        frame.header.isKeyFrame = view[21] != 0;
        offset += VideoFrameStreamHeader::byteCount;
        // Checked after the header has been consumed, so a length larger than what is left stops
        // parsing instead of reading past the buffer.
        if (bytes.size() - offset < frame.header.payloadByteCount) {
            contents.wellFormed = false;
            break;
        }
        frame.payload.assign(
            bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + frame.header.payloadByteCount));
        offset += frame.header.payloadByteCount;
        contents.frames.push_back(std::move(frame));
    }
    return contents;
}

// Fixture that hands the broadcaster the fake encoder factory and starts listening before each
// test, with helpers for the headset side and for the encoder side.
class BroadcasterVideoTest : public ScreenStreamBroadcasterFixture {
protected:
    void SetUp() override {
        ScreenStreamBroadcasterFixture::SetUp();
        // Listening starts only after the base set-up; the table tests repeat this by hand after
        // each makeBroadcaster.
        startListening();
    }

    // The dependencies hold the address of encoders, so tests that reset the factory assign a
    // fresh value to this member instead of making another object.
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.videoEncoderFactory = &encoders;
    }

    // A headset that said it is ready, with the media stream the host opened for it.
    struct ReadyHeadset {
        Headset headset;
        std::shared_ptr<QuicStream> media;
    };
    // Connects and authorises a headset, sends receiverReady, then waits for the media stream the
    // host opens in answer; media is null if no stream was opened by the time the context went
    // idle.
    ReadyHeadset readyHeadset() {
        ReadyHeadset ready{connect(), nullptr};
        authorize();
        send(ready.headset, StreamControlMessage::make<Case::receiverReady>());
        ready.media = acceptMediaStream(ready.headset);
        return ready;
    }
    // Null both when accepting had not finished at idle and when it ended with an exception.
    std::shared_ptr<QuicStream> acceptMediaStream(Headset& headset) {
        return runUntilIdle<std::shared_ptr<QuicStream>>(headset.connection->acceptStream())
            .value_or(nullptr);
    }

    // Runs an awaitable until the context is idle; nothing when it has not finished by then.
    template <class T>
    std::optional<T> runUntilIdle(asio::awaitable<T> awaitable) {
        std::optional<T> result;
        bool done = false;
        // The signal lets a coroutine still waiting at idle be cancelled, so it is not left
        // suspended after this function returns while its handler refers to result and done on
        // this stack frame.
        asio::cancellation_signal signal;
        asio::co_spawn(context, std::move(awaitable),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, T value) {
                           // An exception leaves result empty, the same as not finishing.
                           if (!e) {
                               result = std::move(value);
                           }
                           done = true;
                       }));
        drain();
        if (!done) {
            // Cancelling and draining again gives the coroutine its chance to complete before the
            // locals it captured go away; the optional holds a value only if it finished without
            // an exception.
            signal.emit(asio::cancellation_type::all);
            drain();
        }
        return result;
    }

    // Every byte the host has written on a stream so far.
    Bytes readAvailable(QuicStream& stream) {
        Bytes bytes;
        for (;;) {
            // Each round ends at an empty chunk or when no data arrives before the context goes
            // idle, so the result is what has been written so far, not the whole stream.
            auto chunk = runUntilIdle<QuicStreamChunk>(stream.receive(1, 1 << 20));
            if (!chunk || chunk->data.empty()) {
                return bytes;
            }
            appendBytes(bytes, chunk->data);
        }
    }

    // Control messages the host sent, by case.
    std::vector<Case> receivedCases(Headset& headset) {
        std::vector<Case> cases;
        // Reads until receive comes back empty; tests also call this just to throw away messages
        // already sent.
        while (auto message = receive(headset)) {
            cases.push_back(message->messageCase());
        }
        return cases;
    }

    // The default argument makes a new captured frame on every call. Draining afterwards lets the
    // work the submission started, such as opening an encoder or sending, finish before the test
    // looks.
    void submit(std::shared_ptr<CapturedVideoFrame> frame = capturedFrame()) {
        run(broadcaster->encodeOrDeferVideoFrame(std::move(frame)));
        drain();
    }

    // Answers every frame waiting in the newest encoder.
    void emitAll(std::shared_ptr<const VideoEncoderOutputFormat> format = outputFormat()) {
        // The reference is taken once: if the broadcaster builds a new encoder during the loop,
        // frames waiting in the new one stay unanswered. Frames pushed into this encoder because
        // of an earlier output are answered too, since waitingCount is read again each round.
        auto& encoder = encoders.latest();
        while (encoder.waitingCount() > 0) {
            // One output per round, each followed by a drain, so the broadcaster can react to it,
            // for example by submitting a held-back frame, before the next output.
            encoder.emit(format);
            drain();
        }
    }

    void acknowledge(Headset& headset, std::uint64_t frameID) {
        // A receiver report for frameID with its other two fields left empty; in these tests it
        // serves as the acknowledgement that frees room for more frames.
        send(headset,
             StreamControlMessage::make<Case::receiverReport>({frameID, std::nullopt, std::nullopt}));
    }

    void setFrameRate(int frameRate) {
        // Points and pixels are both 64 by 32, so calls differ only in the frame rate.
        CapturedDisplay display;
        display.displayID = 1;
        display.frameRate = frameRate;
        display.pointWidth = 64;
        display.pointHeight = 32;
        display.pixelWidth = 64;
        display.pixelHeight = 32;
        run(broadcaster->updateCapturedDisplay(display));
        drain();
    }

    // Counts across every encoder the factory made, so frames given to encoders that were later
    // closed are included.
    std::size_t submittedCount() {
        std::size_t count = 0;
        for (const auto& encoder : encoders.encoders) {
            count += encoder->submitted.size();
        }
        return count;
    }

    // Holds the fake encoders made for the broadcaster and the configurations it asked for, in
    // order.
    FakeVideoEncoderFactory encoders;
};

// Each row gives a frame rate, how many frames may wait inside the encoder at once, and how many
// may be submitted with no acknowledgement. At 25 frames per second, five submissions leave one
// frame in the encoder and the newest of the rest held back; fifteen rounds of outputs and
// submissions still reach only two submissions, and acknowledging frame 0 lets a third one in.
TEST_F(BroadcasterVideoTest, FrameRateSetsTheEncoderAndAcknowledgementLimits) {
    struct Row {
        int frameRate;
        std::size_t inEncoder;
        std::size_t unacknowledged;
    };
    const std::vector<Row> rows{{25, 1, 2}, {30, 1, 3}, {50, 1, 4}, {60, 1, 5}, {90, 3, 8}, {120, 3, 10}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.frameRate);
        // Each row stops the old broadcaster and builds a new one on a fresh factory, so counts
        // from the previous row do not carry over.
        if (broadcaster) {
            run(broadcaster->stop());
            drain();
        }
        encoders = FakeVideoEncoderFactory();
        makeBroadcaster();
        startListening();
        setFrameRate(row.frameRate);
        auto ready = readyHeadset();

        for (int i = 0; i < 5; ++i) {
            submit();
        }
        EXPECT_EQ(encoders.latest().waitingCount(), row.inEncoder);
        EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster));

        // Without receiver reports the encoder gets no more than the limit, however many outputs come back.
        for (int i = 0; i < 15; ++i) {
            emitAll();
            submit();
        }
        emitAll();
        EXPECT_EQ(submittedCount(), row.unacknowledged);
        EXPECT_EQ(encoders.configurations.back().frameRate, row.frameRate);
        // The bit rate is checked against recommendedBitrate for the 64 by 32 size that
        // setFrameRate reports.
        EXPECT_EQ(encoders.configurations.back().averageBitRate, recommendedBitrate(64, 32, row.frameRate));

        // Acknowledging the first frame lets the waiting frame go.
        acknowledge(ready.headset, 0);
        EXPECT_EQ(submittedCount(), row.unacknowledged + 1);
        EXPECT_FALSE(Access::hasDeferredVideoFrame(*broadcaster));
    }
}

// The first frame goes straight to the encoder; frame 2 is held back and then replaced by frame 3,
// so after the first output only frame 3 follows. The fourth argument of capturedFrame comes back
// as the submitted presentation time.
TEST_F(BroadcasterVideoTest, OnlyTheNewestHeldBackFrameIsEncoded) {
    auto ready = readyHeadset();
    submit(capturedFrame(64, 32, pixelFormatBGRA, 1));
    submit(capturedFrame(64, 32, pixelFormatBGRA, 2));
    submit(capturedFrame(64, 32, pixelFormatBGRA, 3));
    emitAll();
    auto& submitted = encoders.latest().submitted;
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].presentationTimeNanoseconds, 1u);
    EXPECT_EQ(submitted[1].presentationTimeNanoseconds, 3u);
}

TEST_F(BroadcasterVideoTest, FormatIsAnnouncedBeforeItsFirstFrameAndAgainOnlyWhenItChanges) {
    auto ready = readyHeadset();
    // Throws away messages sent while the headset became ready, so the checks below see only what
    // follows.
    receivedCases(ready.headset);
    // The lambda submits the first frame and binds a reference to the encoder it built, which the
    // rest of the test drives directly.
    auto& encoder = [&]() -> FakeVideoEncoder& {
        submit();
        return encoders.latest();
    }();
    // The first frame an encoder gets is forced to be a key frame.
    EXPECT_TRUE(encoder.submitted.at(0).forceKeyFrame);

    encoder.emit(outputFormat());
    drain();
    EXPECT_EQ(receivedCases(ready.headset), std::vector<Case>{Case::videoFormat});
    // A new format makes the next submitted frame a key frame as well.
    acknowledge(ready.headset, 0);
    submit();
    ASSERT_EQ(encoder.submitted.size(), 2u);
    EXPECT_TRUE(encoder.submitted[1].forceKeyFrame);

    // Emitting the same format again sends no message, and the frame after it is not forced to be
    // a key frame.
    encoder.emit(outputFormat());
    drain();
    EXPECT_TRUE(receivedCases(ready.headset).empty());
    acknowledge(ready.headset, 1);
    submit();
    EXPECT_FALSE(encoder.submitted.at(2).forceKeyFrame);

    // A format made with a different third argument counts as changed, so it is announced again
    // with its parameter sets and the next frame is forced to be a key frame once more.
    encoder.emit(outputFormat(64, 32, 2));
    drain();
    auto message = receive(ready.headset);
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(message->messageCase(), Case::videoFormat);
    EXPECT_EQ(message->get<Case::videoFormat>()->parameterSets, (std::vector<Bytes>{{0x67, 2}, {0x68, 2}}));
    acknowledge(ready.headset, 2);
    submit();
    EXPECT_TRUE(encoder.submitted.at(3).forceKeyFrame);
}

// After the first two frames, which are key frames for other reasons, a key-frame request arrives
// while the encoder refuses input. The refused frame is not counted in flight and stays held back,
// and the request still holds when a later receiver report makes the broadcaster try that frame
// again.
TEST_F(BroadcasterVideoTest, KeyFrameRequestIsHonouredEvenWhenTheEncoderRefusesTheFrame) {
    auto ready = readyHeadset();
    // The first frame and the one after the format announcement are key frames anyway.
    for (std::uint64_t frameID = 0; frameID < 2; ++frameID) {
        submit();
        emitAll();
        acknowledge(ready.headset, frameID);
    }
    auto& encoder = encoders.latest();
    ASSERT_EQ(encoder.submitted.size(), 2u);

    send(ready.headset, StreamControlMessage::make<Case::requestKeyFrame>({}));
    encoder.refuseFrames = true;
    submit();
    EXPECT_EQ(Access::framesInFlight(*broadcaster), 0);
    EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster));

    encoder.refuseFrames = false;
    acknowledge(ready.headset, 1);  // a receiver report retries the waiting frame
    ASSERT_EQ(encoder.submitted.size(), 3u);
    EXPECT_TRUE(encoder.submitted[2].forceKeyFrame);
    EXPECT_FALSE(Access::hasDeferredVideoFrame(*broadcaster));
}

// For each kind of change, a second frame arrives while the first is still in the encoder. Only a
// real change marks a reset pending; the rebuild waits until frame 0 is out and acknowledged,
// after which the old encoder is closed and a new one, configured from the held-back frame's size
// and pixel format, gets that frame as a key frame.
TEST_F(BroadcasterVideoTest, ChangedFramesRebuildTheEncoderOnceThePipelineIsIdle) {
    struct Row {
        const char* name;
        std::shared_ptr<CapturedVideoFrame> next;
        bool rebuilds;
    };
    // A default frame with a transfer-function extension added, so it differs from the others only
    // in its colour description.
    auto hdr = capturedFrame();
    hdr->formatDescription->extensions.emplace_back("CVImageBufferTransferFunction",
                                                    PropertyListValue(std::string("ITU_R_2100_HLG")));
    const std::vector<Row> rows{
        {"same frame", capturedFrame(), false},
        {"new size", capturedFrame(128, 64), true},
        {"new pixel format", capturedFrame(64, 32, pixelFormatARGB2101010), true},
        {"new colour", hdr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (broadcaster) {
            run(broadcaster->stop());
            drain();
        }
        encoders = FakeVideoEncoderFactory();
        makeBroadcaster();
        startListening();
        auto ready = readyHeadset();
        submit();
        // Kept to check at the end of the row whether this first encoder was closed.
        auto first = encoders.encoders.back();
        const auto generation = Access::compressionSessionGeneration(*broadcaster);

        // Busy: the changed frame waits and asks for a reset; nothing is submitted meanwhile.
        submit(row.next);
        EXPECT_EQ(Access::isVideoEncodingPipelineResetPending(*broadcaster), row.rebuilds);
        EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster));
        emitAll();
        // Still one encoder after the output: nothing is rebuilt before frame 0 is acknowledged.
        EXPECT_EQ(encoders.encoders.size(), 1u);
        acknowledge(ready.headset, 0);

        EXPECT_FALSE(Access::hasDeferredVideoFrame(*broadcaster));
        EXPECT_EQ(encoders.encoders.size(), row.rebuilds ? 2u : 1u);
        EXPECT_EQ(first->closed, row.rebuilds);
        const auto& latest = encoders.latest();
        ASSERT_EQ(latest.submitted.size(), row.rebuilds ? 1u : 2u);
        if (row.rebuilds) {
            EXPECT_TRUE(latest.submitted.back().forceKeyFrame);
        }
        EXPECT_EQ(latest.configuration.width, row.next->formatDescription->width);
        EXPECT_EQ(latest.configuration.inputPixelFormat, row.next->imageBuffer->pixelFormat);
        // The generation rises only in rows where the encoder was rebuilt.
        EXPECT_EQ(Access::compressionSessionGeneration(*broadcaster) > generation, row.rebuilds);
    }
}

// After a codec change replaces the encoder, the old one posts a sample and a second output, both
// tagged with its own generation. Neither may touch the new encoder's frame in flight or the next
// frame ID, which stays at 1 because frame 0 was already sent.
TEST_F(BroadcasterVideoTest, LateOutputsOfADiscardedEncoderChangeNothing) {
    auto ready = readyHeadset();
    submit();
    auto old = encoders.encoders.back();
    // Generation stamped on the old encoder's first submission, reused below to tag its late
    // outputs.
    const auto oldGeneration = old->submitted.at(0).generation;
    emitAll();
    acknowledge(ready.headset, 0);
    run(broadcaster->setVideoCodec(StreamCodec::hevc));
    drain();
    submit();
    ASSERT_EQ(encoders.encoders.size(), 2u);
    EXPECT_EQ(encoders.latest().configuration.codec, StreamCodec::hevc);
    ASSERT_EQ(Access::framesInFlight(*broadcaster), 1);

    EncodedVideoSample sample;
    sample.payload = {0, 0, 0, 1, 0x65};
    sample.format = outputFormat();
    old->post(VideoEncoderOutput{oldGeneration, true, sample});
    old->post(VideoEncoderOutput{oldGeneration, false, std::nullopt});
    drain();
    EXPECT_EQ(Access::framesInFlight(*broadcaster), 1);
    EXPECT_EQ(Access::nextSentFrameID(*broadcaster), 1u);
}

// One creation failure is logged and keeps the frame held back; the next submission builds the
// encoder, and its first frame is a key frame. An output that reports failure ends that frame's
// flight without using a frame ID, so both counters are back at zero.
TEST_F(BroadcasterVideoTest, EncoderFailuresAndMissingEncodersKeepTheFrameForLater) {
    auto ready = readyHeadset();
    // Only the first creation fails; the second submit below builds the encoder.
    encoders.failuresLeft = 1;
    {
        ScopedLogCapture logs;
        submit();
        EXPECT_EQ(logs.messages("ScreenStreamBroadcaster"),
                  std::vector<std::string>{"Video encoder creation failed with status -22"});
    }
    EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster));
    submit();
    ASSERT_EQ(encoders.encoders.size(), 1u);
    EXPECT_TRUE(encoders.latest().submitted.at(0).forceKeyFrame);

    // A failed output is counted like any other and loses only its frame.
    encoders.latest().fail();
    drain();
    EXPECT_EQ(Access::framesInFlight(*broadcaster), 0);
    EXPECT_EQ(Access::nextSentFrameID(*broadcaster), 0u);
}

// A headset that is connected and authorised but never sent receiverReady gets nothing: no frame
// ID is used, and nothing is in flight or queued for the media stream.
TEST_F(BroadcasterVideoTest, FramesBeforeTheHeadsetIsReadyAreDropped) {
    auto headset = connect();
    authorize();
    submit();
    emitAll();
    EXPECT_EQ(Access::nextSentFrameID(*broadcaster), 0u);
    EXPECT_EQ(Access::framesInFlight(*broadcaster), 0);
    EXPECT_TRUE(Access::pendingMediaFrames(*broadcaster).empty());
}

// Three frames with presentation times 1000, 2000 and 3000, the middle one emitted as a non-key
// frame, each acknowledged before the next is submitted. The stream read back starts with kind
// byte 1, and each header carries version 2, frame ID 0 to 2, its presentation time and key flag,
// followed by the payload byte for byte.
TEST_F(BroadcasterVideoTest, MediaStreamCarriesKindByteThenHeadersAndPayloadsInOrder) {
    auto ready = readyHeadset();
    ASSERT_TRUE(ready.media);
    const std::vector<Bytes> payloads{{0, 0, 0, 2, 0x65, 0x88}, {0, 0, 0, 1, 0x41}, {0, 0, 0, 3, 0x41, 1, 2}};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        submit(capturedFrame(64, 32, pixelFormatBGRA, 1000 * (i + 1)));
        encoders.latest().emit(outputFormat(), payloads[i], i != 1);
        drain();
        acknowledge(ready.headset, i);
    }
    auto contents = parseMediaStream(readAvailable(*ready.media));
    EXPECT_TRUE(contents.wellFormed);
    EXPECT_EQ(contents.kind, std::optional<std::uint8_t>(1));
    ASSERT_EQ(contents.frames.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& frame = contents.frames[i];
        EXPECT_EQ(frame.header.version, 2);
        EXPECT_EQ(frame.header.frameID, i);
        EXPECT_EQ(frame.header.presentationTimeNanoseconds, 1000 * (i + 1));
        EXPECT_EQ(frame.header.isKeyFrame, i != 1);
        EXPECT_EQ(frame.payload, payloads[i]);
    }
}

// Two sessions in turn on one broadcaster: in each, the first frame carries ID 0 and is a key
// frame, and closing the headset's connection must end the session before the next one starts.
TEST_F(BroadcasterVideoTest, FrameIDsStartOverInEverySession) {
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        auto ready = readyHeadset();
        submit();
        emitAll();
        auto contents = parseMediaStream(readAvailable(*ready.media));
        ASSERT_EQ(contents.frames.size(), 1u);
        EXPECT_EQ(contents.frames[0].header.frameID, 0u);
        EXPECT_TRUE(contents.frames[0].header.isKeyFrame);
        ready.headset.connection->close(0);
        drain();
        ASSERT_FALSE(Access::hasConnection(*broadcaster));
    }
}

// The capture may hand over a frame it grabbed just before the session ended, after the teardown: it must
// not build an encoder (and its picture buffers) that nobody releases until the next session.
TEST_F(BroadcasterVideoTest, AFrameAfterTheSessionEndedBuildsNoEncoder) {
    auto ready = readyHeadset();
    submit();
    emitAll();
    ASSERT_EQ(encoders.encoders.size(), 1u);
    ready.headset.connection->close(0);
    drain();
    ASSERT_FALSE(Access::hasConnection(*broadcaster));
    // Ending the session closes the encoder it used.
    EXPECT_TRUE(encoders.latest().closed);

    // The late frame leaves both the encoder count and the submission count unchanged.
    submit(capturedFrame(64, 32, pixelFormatBGRA, 9000));
    EXPECT_EQ(encoders.encoders.size(), 1u);
    EXPECT_EQ(submittedCount(), 1u);

    // The next session builds its encoder again.
    auto next = readyHeadset();
    submit(capturedFrame(64, 32, pixelFormatBGRA, 12000));
    ASSERT_EQ(encoders.encoders.size(), 2u);
    EXPECT_FALSE(encoders.latest().submitted.empty());
}

// A failed send on the host's media stream drops that stream in every row. A connection reset or a
// broken pipe keeps the session, and the next frame goes out on a new media stream; any other
// error ends the session, and the first state update reads failed with Connection lost.
TEST_F(BroadcasterVideoTest, SendFailuresFollowTheTransportErrorRule) {
    struct Row {
        const char* name;
        std::error_code error;
        bool sessionSurvives;
    };
    const std::vector<Row> rows{
        {"connection reset", std::make_error_code(std::errc::connection_reset), true},
        {"broken pipe", std::make_error_code(std::errc::broken_pipe), true},
        {"other failure", std::make_error_code(std::errc::io_error), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (broadcaster) {
            run(broadcaster->stop());
            drain();
        }
        encoders = FakeVideoEncoderFactory();
        makeBroadcaster();
        startListening();
        auto ready = readyHeadset();
        // Throws away state updates from setting up, so front() below is the update the failure
        // caused.
        updates();
        auto hostMedia = std::dynamic_pointer_cast<FakeQuicStream>(Access::mediaStream(*broadcaster));
        ASSERT_TRUE(hostMedia);
        hostMedia->failNextSend(row.error);
        submit();
        emitAll();
        EXPECT_EQ(Access::mediaStream(*broadcaster), nullptr);
        EXPECT_EQ(Access::hasConnection(*broadcaster), row.sessionSurvives);
        if (!row.sessionSurvives) {
            auto states = updates();
            ASSERT_FALSE(states.empty());
            EXPECT_EQ(states.front(), State::failed("Connection lost"));
            continue;
        }
        // The next frame goes out on a new media stream that starts with its kind byte.
        acknowledge(ready.headset, 0);
        submit();
        emitAll();
        auto media = acceptMediaStream(ready.headset);
        ASSERT_TRUE(media);
        auto contents = parseMediaStream(readAvailable(*media));
        EXPECT_EQ(contents.kind, std::optional<std::uint8_t>(1));
        ASSERT_EQ(contents.frames.size(), 1u);
        // ID 1, because the frame whose send failed had already used ID 0.
        EXPECT_EQ(contents.frames[0].header.frameID, 1u);
    }
}

// Each row queues frames with IDs 0 to queued minus 1 and takes them one at a time by moving the
// start index, compacting after each step. The rows expect the taken prefix to be erased at 32 of
// 40 but not at 31, at 50 of 100 but not at 49, and as soon as all 5 of 5 are taken; each time,
// the frame at the start index is the first one not taken.
TEST_F(BroadcasterVideoTest, SentFramesAreCompactedOnlyInLargeSteps) {
    struct Row {
        std::size_t queued;
        std::size_t taken;
        std::size_t remaining;
        std::size_t startIndex;
    };
    const std::vector<Row> rows{
        {40, 31, 40, 31}, {40, 32, 8, 0}, {100, 49, 100, 49}, {100, 50, 50, 0}, {5, 5, 0, 0}, {5, 0, 5, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.queued << " queued, " << row.taken << " taken");
        // References into the broadcaster's own state, so the writes below act on it directly.
        auto& frames = Access::pendingMediaFrames(*broadcaster);
        auto& start = Access::pendingMediaFrameStartIndex(*broadcaster);
        frames.assign(row.queued, EncodedVideoFrame{});
        for (std::size_t i = 0; i < row.queued; ++i) {
            frames[i].frameID = i;
        }
        start = 0;
        for (std::size_t i = 0; i < row.taken; ++i) {
            ++start;
            Access::compactPendingMediaFrames(*broadcaster);
        }
        EXPECT_EQ(frames.size(), row.remaining);
        EXPECT_EQ(start, row.startIndex);
        if (!frames.empty()) {
            EXPECT_EQ(frames[start].frameID, row.taken);
        }
        // Cleared so the next row starts from an empty queue at index 0.
        frames.clear();
        start = 0;
    }
}

// Point sizes are rounded for the geometry message: 1512.4 gives 1512 and 982.5 gives 983. Each
// later row changes one thing more than the row before it: a new origin only sends geometry, while
// a new pixel size, a display without an ID, or a frame rate of 0 each reset the encoder and send
// no geometry. Every update also passes its frame on to the input side.
TEST_F(BroadcasterVideoTest, CapturedDisplayChangesSendGeometryOrResetAsNeeded) {
    auto headset = connect();
    authorize();
    CapturedDisplay display{7, 60, {0, 0, 1512.4, 982.5}, 1512.4, 982.5, 3024, 1965};
    run(broadcaster->updateCapturedDisplay(display));
    drain();
    auto message = receive(headset);
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(message->messageCase(), Case::displayGeometry);
    EXPECT_EQ(message->get<Case::displayGeometry>()->pointWidth, 1512);
    EXPECT_EQ(message->get<Case::displayGeometry>()->pointHeight, 983);
    submit();
    ASSERT_EQ(encoders.encoders.size(), 1u);
    emitAll();
    // Discards messages so that each row sees only what its own update sends.
    receivedCases(headset);

    struct Row {
        const char* name;
        CapturedDisplay display;
        bool sendsGeometry;
        bool resets;
    };
    auto moved = display;
    moved.frame.x = 1512;
    auto morePixels = moved;
    morePixels.pixelWidth = 1512;
    morePixels.pixelHeight = 983;
    auto otherDisplay = morePixels;
    otherDisplay.displayID = std::nullopt;
    auto stopped = otherDisplay;
    stopped.frameRate = 0;
    const std::vector<Row> rows{
        {"same", display, false, false},         {"moved", moved, true, false},
        {"pixel size", morePixels, false, true}, {"display", otherDisplay, false, true},
        {"frame rate 0", stopped, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto generation = Access::compressionSessionGeneration(*broadcaster);
        run(broadcaster->updateCapturedDisplay(row.display));
        drain();
        EXPECT_EQ(receivedCases(headset),
                  row.sendsGeometry ? std::vector<Case>{Case::displayGeometry} : std::vector<Case>{});
        EXPECT_EQ(Access::compressionSessionGeneration(*broadcaster) > generation, row.resets);
        EXPECT_EQ(input.displayFrames.back(), row.display.frame);
    }
    // After the frame rate 0 row, the broadcaster's frame rate reads 1 and no rate is left
    // pending.
    EXPECT_EQ(Access::frameRate(*broadcaster), 1);
    EXPECT_FALSE(Access::pendingFrameRate(*broadcaster).has_value());
}

// A screen that stops changing sends one frame and no more: the headset must still get a format and a key
// frame when that frame's output was dropped before it was ready, or when the encoder started over.
TEST_F(BroadcasterVideoTest, StaticScreenStillReachesTheHeadsetAfterReadinessOrReset) {
    struct Row {
        const char* name;
        bool encodedBeforeReady;
        bool resetAfterFrame;
    };
    const std::vector<Row> rows{
        {"output dropped before ready", true, false},
        {"frame in the encoder when the frame rate changes", false, true},
        {"both", true, true},
    };
    // Each row uses a new connection on the same broadcaster: the frame with time 5000 is
    // submitted before the headset is ready, and then its output is emitted before readiness, the
    // frame rate changes from 60 to 30 while it is in the encoder, or both. After receiverReady, a
    // format announcement and a key frame with time 5000 must still arrive, and nothing may be
    // left held back.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto headset = connect();
        authorize();
        setFrameRate(60);
        submit(capturedFrame(64, 32, pixelFormatBGRA, 5000));
        if (row.encodedBeforeReady) {
            emitAll();
        }
        if (row.resetAfterFrame) {
            setFrameRate(30);
            emitAll();
        }
        send(headset, StreamControlMessage::make<Case::receiverReady>());
        auto media = acceptMediaStream(headset);
        ASSERT_TRUE(media);
        emitAll();
        const auto cases = receivedCases(headset);
        EXPECT_NE(std::find(cases.begin(), cases.end(), Case::videoFormat), cases.end());
        auto contents = parseMediaStream(readAvailable(*media));
        ASSERT_FALSE(contents.frames.empty());
        EXPECT_TRUE(contents.frames[0].header.isKeyFrame);
        EXPECT_EQ(contents.frames[0].header.presentationTimeNanoseconds, 5000u);
        EXPECT_FALSE(Access::hasDeferredVideoFrame(*broadcaster));
        headset.connection->close(0);
        drain();
        ASSERT_FALSE(Access::hasConnection(*broadcaster));
    }
}

// Switching to HEVC builds a second encoder, which encodes the last picture, time 7000, again as a
// key frame after a new format announcement. A display update with a different pixel size then
// submits nothing and leaves no frame held back.
TEST_F(BroadcasterVideoTest, CodecChangeReencodesTheLastPictureButADisplayChangeDoesNot) {
    auto ready = readyHeadset();
    setFrameRate(60);
    submit(capturedFrame(64, 32, pixelFormatBGRA, 7000));
    emitAll();
    acknowledge(ready.headset, 0);
    receivedCases(ready.headset);

    run(broadcaster->setVideoCodec(StreamCodec::hevc));
    drain();
    ASSERT_EQ(encoders.encoders.size(), 2u);
    EXPECT_EQ(encoders.latest().configuration.codec, StreamCodec::hevc);
    emitAll();
    EXPECT_EQ(receivedCases(ready.headset), std::vector<Case>{Case::videoFormat});
    auto contents = parseMediaStream(readAvailable(*ready.media));
    ASSERT_EQ(contents.frames.size(), 2u);
    EXPECT_TRUE(contents.frames[1].header.isKeyFrame);
    EXPECT_EQ(contents.frames[1].header.presentationTimeNanoseconds, 7000u);
    acknowledge(ready.headset, 1);

    // A picture of another size waits for the capture of the new display.
    CapturedDisplay display{1, 60, {}, 64, 32, 128, 64};
    run(broadcaster->updateCapturedDisplay(display));
    drain();
    EXPECT_EQ(submittedCount(), 2u);
    EXPECT_FALSE(Access::hasDeferredVideoFrame(*broadcaster));
}

// The first completePendingFrames runs before any encoder exists; a flush count of 1 afterwards
// shows that only the second call, made once submit had built an encoder, flushed.
TEST_F(BroadcasterVideoTest, CompletingPendingFramesFlushesTheEncoderIfThereIsOne) {
    // An encoder is built only while an authorised headset is connected.
    auto headset = connect();
    authorize();
    run(broadcaster->completePendingFrames());
    submit();
    run(broadcaster->completePendingFrames());
    EXPECT_EQ(encoders.latest().flushCount, 1);
}

// Encoders that open on the blocking-work pool only when the test lets them, one at a time.
class GatedVideoEncoderFactory final : public VideoEncoderFactory {
public:
    explicit GatedVideoEncoderFactory(FakeVideoEncoderFactory& inner) : inner_(inner) {}

    // Holds the mutex for the whole call, including the inner factory's work, so made() and
    // asked() never read the inner vectors while a pool thread is changing them. It raises
    // waiting_ and wakes waiters so the test can see a blocked caller, then waits for a permit and
    // spends one.
    std::expected<std::unique_ptr<VideoEncoder>, VideoEncoderError> makeEncoder(
        const VideoEncoderConfiguration& configuration, asio::any_io_executor outputExecutor,
        VideoEncoderOutputHandler onOutput) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return allowed_ > 0; });
        --allowed_;
        --waiting_;
        return inner_.makeEncoder(configuration, std::move(outputExecutor), std::move(onOutput));
    }

    // Adds count permits; each lets one blocked or later makeEncoder call through.
    void allow(int count) {
        std::lock_guard lock(mutex_);
        allowed_ += count;
        changed_.notify_all();
    }
    // Callers now blocked in makeEncoder, including one that has been granted a permit but has not
    // yet woken.
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // Encoders the inner factory made, and the configurations it was asked for.
    std::size_t made() {
        std::lock_guard lock(mutex_);
        return inner_.encoders.size();
    }
    std::size_t asked() {
        std::lock_guard lock(mutex_);
        return inner_.configurations.size();
    }

private:
    // The fake factory that does the actual work once a call is let through.
    FakeVideoEncoderFactory& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    // Permits granted by allow() and not yet spent.
    int allowed_ = 0;
};

// With a blocking-work pool the encoder is opened there, never on the strand.
class BroadcasterVideoOpeningTest : public BroadcasterVideoTest {
protected:
    // Encoders come through the gate and are opened on the fixture's pool.
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.videoEncoderFactory = &gated;
        dependencies.blockingWork = &pool;
    }

    void TearDown() override {
        // Lets any still-blocked opening through, then waits until the broadcaster is no longer
        // opening an encoder, so no pool thread is stuck in the gate or still working when the
        // base teardown runs.
        gated.allow(100);
        if (broadcaster) {
            runUntil([&] { return !Access::isOpeningVideoEncoder(*broadcaster); });
        }
        BroadcasterVideoTest::TearDown();
    }

    // Wraps the base fixture's factory; base members are built first, so the reference is valid
    // here.
    GatedVideoEncoderFactory gated{encoders};
    BlockingWorkPool pool{1};
};

// The first frame starts an opening that blocks in the gate. Meanwhile the strand answers
// hasConnection and takes frame 2 as the held-back frame. Once let through, the single opened
// encoder gets frame 2, the newest, as a key frame, and its output reaches the media stream as
// usual.
TEST_F(BroadcasterVideoOpeningTest, EncoderOpensOffTheStrandAndTakesTheNewestWaitingFrame) {
    auto ready = readyHeadset();
    submit(capturedFrame(64, 32, pixelFormatBGRA, 1));
    ASSERT_TRUE(runUntil([&] { return gated.waiting() == 1; }));
    // The strand goes on while the encoder opens: the headset's messages are answered, frames are taken.
    EXPECT_TRUE(run(broadcaster->hasConnection()));
    submit(capturedFrame(64, 32, pixelFormatBGRA, 2));
    EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster));
    EXPECT_EQ(gated.made(), 0u);

    gated.allow(1);
    ASSERT_TRUE(runUntil([&] { return gated.made() == 1 && !encoders.latest().submitted.empty(); }));
    EXPECT_EQ(gated.asked(), 1u) << "one encoder opens at a time";
    ASSERT_EQ(encoders.latest().submitted.size(), 1u);
    EXPECT_EQ(encoders.latest().submitted[0].presentationTimeNanoseconds, 2u);
    EXPECT_TRUE(encoders.latest().submitted[0].forceKeyFrame);
    EXPECT_FALSE(Access::hasDeferredVideoFrame(*broadcaster));

    // Its outputs flow as from an encoder opened in place.
    emitAll();
    auto contents = parseMediaStream(readAvailable(*ready.media));
    ASSERT_EQ(contents.frames.size(), 1u);
    EXPECT_EQ(contents.frames[0].header.presentationTimeNanoseconds, 2u);
}

// A 128 by 64 frame during the first opening changes the generation. The first encoder, once made,
// must get no frames; a second one configured 128 wide gets frame 2, and the generation does not
// change again.
TEST_F(BroadcasterVideoOpeningTest, AnEncoderOpenedForAnOlderGenerationIsLetGoUnused) {
    auto ready = readyHeadset();
    submit(capturedFrame(64, 32, pixelFormatBGRA, 1));
    ASSERT_TRUE(runUntil([&] { return gated.waiting() == 1; }));
    // A new size while the first encoder opens: that one is of no use any more.
    submit(capturedFrame(128, 64, pixelFormatBGRA, 2));
    const auto generation = Access::compressionSessionGeneration(*broadcaster);

    gated.allow(2);
    ASSERT_TRUE(runUntil([&] { return gated.made() == 2 && !encoders.latest().submitted.empty(); }));
    EXPECT_EQ(Access::compressionSessionGeneration(*broadcaster), generation);
    EXPECT_TRUE(encoders.encoders[0]->submitted.empty());
    EXPECT_EQ(encoders.configurations[1].width, 128u);
    ASSERT_EQ(encoders.latest().submitted.size(), 1u);
    EXPECT_EQ(encoders.latest().submitted[0].presentationTimeNanoseconds, 2u);
    EXPECT_FALSE(Access::isOpeningVideoEncoder(*broadcaster));
}

// The connection closes while the opening is blocked; the encoder made afterwards must get no
// frames, and the next session must open a second encoder for its own frame 3.
TEST_F(BroadcasterVideoOpeningTest, AnEncoderStillOpeningWhenTheSessionEndsIsNotKept) {
    {
        auto ready = readyHeadset();
        submit(capturedFrame(64, 32, pixelFormatBGRA, 1));
        ASSERT_TRUE(runUntil([&] { return gated.waiting() == 1; }));
        ready.headset.connection->close(0);
        drain();
    }
    gated.allow(1);
    ASSERT_TRUE(runUntil([&] { return gated.made() == 1 && !Access::isOpeningVideoEncoder(*broadcaster); }));
    EXPECT_TRUE(encoders.latest().submitted.empty());
    EXPECT_FALSE(Access::hasConnection(*broadcaster));
    // The next session opens an encoder of its own.
    auto ready = readyHeadset();
    submit(capturedFrame(64, 32, pixelFormatBGRA, 3));
    gated.allow(1);
    ASSERT_TRUE(runUntil([&] { return gated.made() == 2 && !encoders.latest().submitted.empty(); }));
    EXPECT_EQ(encoders.latest().submitted[0].presentationTimeNanoseconds, 3u);
}

// The permit is granted before submitting, so the opening fails at once on the pool and is logged,
// leaving frame 1 held back; the failed call counts as asked but not made. A second permit and
// frame 2 then give one encoder, whose first submission is frame 2, the newest.
TEST_F(BroadcasterVideoOpeningTest, AFailedOpenKeepsTheFrameAndTheNextFrameTriesAgain) {
    auto ready = readyHeadset();
    encoders.failuresLeft = 1;
    gated.allow(1);
    {
        ScopedLogCapture logs;
        submit(capturedFrame(64, 32, pixelFormatBGRA, 1));
        ASSERT_TRUE(
            runUntil([&] { return gated.asked() == 1 && !Access::isOpeningVideoEncoder(*broadcaster); }));
        EXPECT_EQ(logs.messages("ScreenStreamBroadcaster"),
                  std::vector<std::string>{"Video encoder creation failed with status -22"});
    }
    EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster));
    gated.allow(1);
    submit(capturedFrame(64, 32, pixelFormatBGRA, 2));
    ASSERT_TRUE(runUntil([&] { return gated.made() == 1 && !encoders.latest().submitted.empty(); }));
    EXPECT_EQ(encoders.latest().submitted[0].presentationTimeNanoseconds, 2u);
}

}  // namespace
}  // namespace quillbridge
