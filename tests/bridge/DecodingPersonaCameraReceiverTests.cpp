/*
 * Tests for DecodingPersonaCameraReceiver, which holds camera frames until a format arrives and
 * then passes them, from the first key frame on, to a fake decoder. The fake decoder records what
 * it decodes, prepares and invalidates. The fixture runs each receiver coroutine to completion on
 * its own io_context. Each frame's presentation time is checked against a fresh
 * PersonaAVTimingCoordinator fed the same frames in the same order.
 */
#include "bridge/DecodingPersonaCameraReceiver.hpp"

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bridge/PersonaCameraReceiveError.hpp"
#include "support/MediaTimeUnits.hpp"
#include "support/bridge/FakePersonaCameraFrameDecoder.hpp"

namespace quillbridge {
namespace {

// A valid H.264 message with two parameter sets; the refusal cases below each change one part of
// it.
PersonaCameraFormatDescriptionMessage h264Format(std::int32_t nalUnitHeaderLength = 4) {
    return {StreamCodec::h264, 640, 480, nalUnitHeaderLength, {{0x67, 0x42, 0x00, 0x1e}, {0x68, 0xce}}};
}

// One NAL unit of `size` bytes (at least 1) behind a 4-byte length.
Bytes nalPayload(std::size_t size, std::uint8_t header) {
    // Writes the length big-endian and fills the body with 0x5a, e.g. nalPayload(3, 0x65) gives
    // {0,0,0,3,0x65,0x5a,0x5a}. A size of 0 would write payload[4] past the end.
    Bytes payload{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                  static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    payload.resize(4 + size, 0x5a);
    payload[4] = header;
    return payload;
}

// The default payload is a single 3-byte NAL unit, so most tests give only an ID and the key-frame
// flag.
struct SentFrame {
    std::uint64_t frameID;
    bool isKeyFrame;
    Bytes payload = nalPayload(3, 0x65);
};

class DecodingPersonaCameraReceiverTest : public testing::Test {
protected:
    // restart() is needed because run() leaves the context stopped once its work runs out.
    // future.get() rethrows whatever the coroutine threw, so a refused format reaches the test as
    // an exception.
    template <class T>
    T run(asio::awaitable<T> awaitable) {
        auto future = asio::co_spawn(context_, std::move(awaitable), asio::use_future);
        context_.restart();
        context_.run();
        return future.get();
    }

    // An empty report means nothing was waiting for the format. Otherwise the report must name the
    // highest frame ID it received.
    std::optional<std::uint64_t> updateFormat(PersonaCameraFormatDescriptionMessage format) {
        auto report = run(receiver_->updateFormat(std::move(format)));
        if (!report) {
            return std::nullopt;
        }
        EXPECT_TRUE(report->highestReceivedFrameID.has_value());
        return report->highestReceivedFrameID;
    }

    // Sends the frame as the session does: its media time 33 ms a frame, received 10 ms after plus up to
    // 8 ms of jitter.
    void send(const SentFrame& frame) {
        // Frame 4, for example, has media time 132 ms and arrives at 5000 + 132 + 10 + (4 % 3) * 4
        // = 5146 ms. The jitter cycles through 0, 4 and 8 ms.
        const std::uint64_t source = frame.frameID * 33 * ms;
        const std::uint64_t receivedAt = 5'000 * ms + source + 10 * ms + (frame.frameID % 3) * 4 * ms;
        // Kept so clockTimes can replay exactly what the receiver's clock was given.
        sentTimes_[frame.frameID] = {source, receivedAt};
        run(receiver_->receiveFrame(frame.frameID, source, frame.isKeyFrame, frame.payload, receivedAt));
    }

    // The times a fresh clock gives the frames when it is asked for these frames, in this order.
    std::vector<std::int64_t> clockTimes(const std::vector<std::uint64_t>& frameIDs) const {
        // The coordinator changes its state with every call, so only a fresh one given the same
        // sequence gives the same times.
        PersonaAVTimingCoordinator reference;
        std::vector<std::int64_t> times;
        for (std::uint64_t frameID : frameIDs) {
            const auto [source, receivedAt] = sentTimes_.at(frameID);
            times.push_back(reference.videoPresentationHostTime(source, receivedAt));
        }
        return times;
    }

    std::vector<std::int64_t> decodedTimes() const {
        std::vector<std::int64_t> times;
        for (const auto& sample : record_->decoded) {
            times.push_back(sample.presentationTimeNanoseconds);
        }
        return times;
    }

    std::vector<bool> decodedSyncFlags() const {
        std::vector<bool> flags;
        for (const auto& sample : record_->decoded) {
            flags.push_back(!sample.isNotSync);
        }
        return flags;
    }

    // The context is declared before receiver_, so it is built before its executor is passed to
    // the receiver.
    asio::io_context context_;
    // Shared with the fake decoder, so the test can read it after the receiver owns the decoder.
    std::shared_ptr<FakePersonaCameraFrameDecoder::Record> record_ =
        std::make_shared<FakePersonaCameraFrameDecoder::Record>();
    std::shared_ptr<PersonaAVTimingCoordinator> clock_ = std::make_shared<PersonaAVTimingCoordinator>();
    std::unique_ptr<DecodingPersonaCameraReceiver> receiver_ =
        std::make_unique<DecodingPersonaCameraReceiver>(
            context_.get_executor(), clock_, std::make_unique<FakePersonaCameraFrameDecoder>(record_));
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> sentTimes_;
};

// Frames 1 and 2 come before any key frame and are dropped. Frames 3 to 5 are decoded once the
// format arrives.
TEST_F(DecodingPersonaCameraReceiverTest, FramesBeforeTheFormatAreDecodedInOrderFromTheFirstKeyFrame) {
    for (const SentFrame& frame :
         std::vector<SentFrame>{{1, false}, {2, false}, {3, true}, {4, false}, {5, false}}) {
        send(frame);
    }
    EXPECT_TRUE(record_->decoded.empty());

    // The report names 5, the highest frame that was waiting.
    EXPECT_EQ(updateFormat(h264Format()), 5u);
    ASSERT_EQ(record_->decoded.size(), 3u);
    EXPECT_EQ(decodedSyncFlags(), (std::vector<bool>{true, false, false}));
    // Times come from the clock with each frame's own arrival time; the dropped delta frames fed it too.
    const auto times = clockTimes({1, 2, 3, 4, 5});
    EXPECT_EQ(decodedTimes(), (std::vector<std::int64_t>{times[2], times[3], times[4]}));
    for (const auto& sample : record_->decoded) {
        // Integer division gives 33'333'333 ns.
        EXPECT_EQ(sample.durationNanoseconds, 1'000'000'000 / 30);
        EXPECT_TRUE(sample.displaysImmediately);
    }
    // The 4-byte length prefix is replaced by the start code 0,0,0,1.
    EXPECT_EQ(record_->decoded[0].annexBPayload, (Bytes{0, 0, 0, 1, 0x65, 0x5a, 0x5a}));
    EXPECT_EQ(*record_->decoded[0].formatDescription, *PersonaCameraFormatDescription::make(h264Format()));
    // Applying the format invalidated the decoder once.
    EXPECT_EQ(record_->invalidationCount, 1);

    // Once decoding, frames go straight through.
    send({6, false});
    EXPECT_EQ(record_->decoded.size(), 4u);
    EXPECT_EQ(record_->decoded.back().presentationTimeNanoseconds, clockTimes({1, 2, 3, 4, 5, 6}).back());
    // Nothing was waiting this time, so no report is returned.
    EXPECT_EQ(updateFormat(h264Format()), std::nullopt) << "nothing was waiting";
}

// Two kinds of refusal are checked: counts of parameter sets that give -50, and malformed contents
// that give invalidParameterSetsStatus.
TEST_F(DecodingPersonaCameraReceiverTest, RefusedFormatsThrowTheirStatusAndKeepThePreviousFormat) {
    ASSERT_EQ(updateFormat(h264Format()), std::nullopt);
    send({1, true});
    ASSERT_EQ(record_->decoded.size(), 1u);

    auto oneSet = h264Format();
    oneSet.parameterSets.pop_back();
    auto oddLength = h264Format(3);
    auto withoutPictureSet = h264Format();
    // Swaps the second set for different bytes, leaving two sets.
    withoutPictureSet.parameterSets[1] = {0x06, 0x05};
    auto emptySet = h264Format();
    emptySet.parameterSets.push_back({});
    auto hevcWithH264Sets = h264Format();
    hevcWithH264Sets.codec = StreamCodec::hevc;
    struct Case {
        const char* name;
        PersonaCameraFormatDescriptionMessage format;
        std::int32_t status;
    };
    const std::vector<Case> cases{
        {"one parameter set", oneSet, -50},
        {"no parameter sets", {StreamCodec::hevc, 1, 1, 4, {}}, -50},
        {"length field of 3 bytes", oddLength, PersonaCameraFormatDescription::invalidParameterSetsStatus},
        {"no picture parameter set", withoutPictureSet,
         PersonaCameraFormatDescription::invalidParameterSetsStatus},
        {"an empty parameter set", emptySet, PersonaCameraFormatDescription::invalidParameterSetsStatus},
        {"HEVC without a video parameter set", hevcWithH264Sets,
         PersonaCameraFormatDescription::invalidParameterSetsStatus},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // updateFormat rethrows through run, so an accepted format falls through to ADD_FAILURE.
        try {
            updateFormat(testCase.format);
            ADD_FAILURE() << "accepted";
        } catch (const PersonaCameraReceiveError& error) {
            EXPECT_EQ(error.errorCase(), PersonaCameraReceiveError::Case::invalidFormatDescription);
            EXPECT_EQ(error.status(), testCase.status);
        }
    }
    // Still decoding with the first format: a delta frame passes, nothing was invalidated.
    send({2, false});
    EXPECT_EQ(record_->decoded.size(), 2u);
    EXPECT_EQ(record_->invalidationCount, 1);
}

// Sending the same format again still invalidates (count 2) and shuts the gate: delta 2 is
// dropped, key frame 3 reopens it.
TEST_F(DecodingPersonaCameraReceiverTest, AnEqualFormatAgainStillWaitsForTheNextKeyFrame) {
    updateFormat(h264Format());
    send({1, true});
    updateFormat(h264Format());
    EXPECT_EQ(record_->invalidationCount, 2);
    send({2, false});
    send({3, true});
    send({4, false});
    EXPECT_EQ(decodedSyncFlags(), (std::vector<bool>{true, true, false}));
}

// Each malformed key frame is followed by a delta frame. The delta must also be dropped, which
// shows the gate stayed shut.
TEST_F(DecodingPersonaCameraReceiverTest, AMalformedKeyFrameIsDroppedAndKeepsTheGateShut) {
    updateFormat(h264Format());
    struct Case {
        const char* name;
        Bytes payload;
    };
    // "truncated length": length 1 covers only 0x65, leaving two bytes, too few for another 4-byte
    // length.
    const std::vector<Case> cases{
        {"empty", {}},
        {"zero length", {0, 0, 0, 0, 0x65}},
        {"length past the end", {0, 0, 0, 9, 0x65, 1, 2}},
        {"truncated length", {0, 0, 0, 1, 0x65, 0, 0}},
    };
    std::uint64_t frameID = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        send({++frameID, true, testCase.payload});
        send({++frameID, false});
        EXPECT_TRUE(record_->decoded.empty());
    }
    // frameID is 8 here, so 9 is the first good key frame and 10 its delta.
    send({++frameID, true});
    send({++frameID, false});
    EXPECT_EQ(decodedSyncFlags(), (std::vector<bool>{true, false}));
    // Once decoding, a malformed delta frame is dropped alone.
    send({++frameID, false, {0, 0, 0, 0}});
    send({++frameID, false});
    EXPECT_EQ(record_->decoded.size(), 3u);
}

// Key frame 1 fails preparation and is not decoded, yet delta 2 decodes. The fake records both
// frames as prepared.
TEST_F(DecodingPersonaCameraReceiverTest, AFailedPreparationDropsTheFrameButTheKeyFrameOpensTheGate) {
    updateFormat(h264Format());
    record_->preparesSucceed = false;
    send({1, true});
    EXPECT_TRUE(record_->decoded.empty());
    record_->preparesSucceed = true;
    send({2, false});
    EXPECT_EQ(record_->decoded.size(), 1u);
    EXPECT_EQ(record_->prepared.size(), 2u);
}

TEST_F(DecodingPersonaCameraReceiverTest, ResetForgetsTheFormatAndTheWaitingFrames) {
    updateFormat(h264Format());
    send({1, true});
    // Reset invalidates the decoder a second time.
    run(receiver_->reset());
    EXPECT_EQ(record_->invalidationCount, 2);

    // Without a format frames wait again; a second reset drops them.
    send({2, true});
    EXPECT_EQ(record_->decoded.size(), 1u);
    // This reset drops key frame 2 while it waits, so the next format has nothing to report.
    run(receiver_->reset());
    EXPECT_EQ(updateFormat(h264Format()), std::nullopt);
    EXPECT_EQ(record_->decoded.size(), 1u);

    // After a reset the gate is shut again.
    run(receiver_->reset());
    send({3, false});
    EXPECT_EQ(updateFormat(h264Format()), 3u);
    EXPECT_EQ(record_->decoded.size(), 1u);
}

TEST_F(DecodingPersonaCameraReceiverTest, FramesWaitingForAFormatAreBoundedByBytesDroppingTheOldest) {
    // Six key frames of 7 MiB and a small delta frame: the newest four and the delta fit in 32 MiB.
    const std::size_t frameBytes = 7 * 1024 * 1024;
    for (std::uint64_t frameID = 1; frameID <= 6; ++frameID) {
        send({frameID, true, nalPayload(frameBytes - 4, 0x65)});
    }
    send({7, false, nalPayload(1, 0x41)});
    EXPECT_EQ(updateFormat(h264Format()), 7u) << "the last frame taken out";
    EXPECT_EQ(decodedTimes(), clockTimes({3, 4, 5, 6, 7}))
        << "the oldest frames went, the newest stayed in order";
}

}  // namespace
}  // namespace quillbridge
