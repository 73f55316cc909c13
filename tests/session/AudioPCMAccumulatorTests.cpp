/*
 * Checks how the accumulator regroups incoming PCM buffers into 512-frame chunks, using buffers
 * built so that each sample encodes its own channel and frame. The chunk size shows in the
 * expectations (frames left equal the total modulo 512). Each append returns the chunks it
 * completed and keeps the rest as queued segments of (time, frame count). The tests cover four
 * things: chunk times derived from the buffer times, sample order across buffer boundaries,
 * dropping queued audio when the format changes or a buffer is unusable, and what `reset` clears.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "session/AudioPCMAccumulator.hpp"

namespace quillbridge {
namespace {

using Segment = AudioPCMAccumulator::QueuedAudioSegment;

// Five seconds in nanoseconds, far enough from zero that times before and after it stay in range.
constexpr std::uint64_t t0 = 5'000'000'000;
// Start time for the case where advancing by a chunk's duration would pass the end of the 64-bit
// range.
constexpr std::uint64_t maximumTime = std::numeric_limits<std::uint64_t>::max();

// 48 kHz, two channels, planar float32, the layout the accumulator accepts and copies into chunks.
constexpr AudioPCMFormat accumulatorFormat{48'000, 2, AudioSampleFormat::float32, false};
constexpr AudioPCMFormat mono48k{48'000, 1, AudioSampleFormat::float32, false};

// Channel c of frame i (counting from `firstFrame`) holds (c + 1) × (firstFrame + i), so every sample says
// where it came from.
AudioPCMBuffer makeBuffer(const AudioPCMFormat& format, std::uint32_t frameCount,
                          std::uint32_t firstFrame = 0) {
    // Builds one planar float array per channel with exactly `frameCount` samples, the layout the
    // usable-buffer checks require.
    AudioPCMBuffer buffer;
    buffer.format = format;
    buffer.frameLength = frameCount;
    buffer.floatChannels.resize(format.channelCount);
    for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
        for (std::uint32_t frame = 0; frame < frameCount; ++frame)
            buffer.floatChannels[channel].push_back(static_cast<float>((channel + 1) * (firstFrame + frame)));
    }
    return buffer;
}

// One buffer handed to the accumulator: its length in frames and its presentation time.
struct Append {
    std::uint32_t frameCount;
    std::uint64_t presentationTimeNanoseconds;
};

struct TimingCase {
    std::string name;
    std::vector<Append> appends;
    // The times of the chunks each append returns.
    std::vector<std::vector<std::uint64_t>> chunkTimes;
    // Leftover segments expected after the last append, as (time, frame count) pairs.
    std::vector<Segment> segmentsLeft;
};

// Worked numbers at 48 kHz: 300 frames last 6,250,000 ns and 512 frames last 10,666,667 ns. The
// 212 frames taken from a second buffer last 4,416,667 ns. A leftover's time is its buffer's time
// plus the duration of the frames already used from that buffer.
TEST(AudioPCMAccumulatorTests, ChunkTimesCarryTheBufferTimes) {
    const TimingCase cases[] = {
        {"300 + 300 frames: the second buffer's leftover time advances by 212 frames",
         {{300, t0}, {300, t0 + 6'250'000}},
         {{}, {t0}},
         {{t0 + 6'250'000 + 4'416'667, 88}}},
        {"the advanced leftover time stamps the next chunk",
         {{300, t0}, {300, t0 + 6'250'000}, {424, t0 + 12'500'000}},
         {{}, {t0}, {t0 + 10'666'667}},
         {}},
        {"1,100 frames at once: two chunks, 76 frames left",
         {{1100, t0}},
         {{t0, t0 + 10'666'667}},
         {{t0 + 2 * 10'666'667, 76}}},
        {"a gap between buffers passes into the chunk times",
         {{512, t0}, {512, t0 + 50'000'000}},
         {{t0}, {t0 + 50'000'000}},
         {}},
        {"an empty buffer neither cuts nor stamps a chunk",
         {{512, t0}, {0, t0 + 999}, {512, t0 + 20'000'000}},
         {{t0}, {}, {t0 + 20'000'000}},
         {}},
        {"a time at the end of the range stays there",
         {{1100, maximumTime - 5'000'000}},
         {{maximumTime - 5'000'000, maximumTime}},
         {{maximumTime, 76}}},
    };
    // Each case gets a fresh accumulator, so nothing queued by one case reaches the next.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AudioPCMAccumulator accumulator;
        std::size_t framesAppended = 0;
        for (std::size_t index = 0; index < testCase.appends.size(); ++index) {
            const auto& append = testCase.appends[index];
            auto chunks = accumulator.append(makeBuffer(mono48k, append.frameCount),
                                             append.presentationTimeNanoseconds);
            framesAppended += append.frameCount;
            std::vector<std::uint64_t> times;
            for (const auto& chunk : chunks) {
                times.push_back(chunk.presentationTimeNanoseconds);
                // The chunk's buffer must carry the same time as the chunk itself.
                EXPECT_EQ(chunk.buffer.presentationTimeNanoseconds, chunk.presentationTimeNanoseconds);
            }
            EXPECT_EQ(times, testCase.chunkTimes[index]) << "append " << index;
        }
        EXPECT_EQ(accumulator.queuedSegments(), testCase.segmentsLeft);
        // Every complete 512 frames leave as a chunk. For example, 300 + 300 leaves 88 and 1,100
        // leaves 76.
        EXPECT_EQ(accumulator.queuedFrameCount(), framesAppended % 512);
    }
}

// Buffers of 300, 300, 1,100, 7 and 517 frames, 2,224 in all, cut chunks at different offsets
// inside buffers and across their boundaries.
TEST(AudioPCMAccumulatorTests, ChunksHoldTheSamplesInOrderChannelByChannel) {
    AudioPCMAccumulator accumulator;
    std::vector<TimestampedAudioChunk> chunks;
    std::uint32_t nextFrame = 0;
    // `nextFrame` continues the sample numbering from buffer to buffer, so chunk k must hold
    // frames k × 512 to k × 512 + 511.
    for (std::uint32_t frameCount : {300u, 300u, 1100u, 7u, 517u}) {
        for (auto& chunk : accumulator.append(makeBuffer(accumulatorFormat, frameCount, nextFrame), t0))
            chunks.push_back(std::move(chunk));
        nextFrame += frameCount;
    }
    // 2,224 / 512 gives four chunks, and the 176 frames left stay queued.
    ASSERT_EQ(chunks.size(), nextFrame / 512);
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        const auto& buffer = chunks[index].buffer;
        EXPECT_EQ(buffer.format, accumulatorFormat);
        EXPECT_EQ(buffer.frameLength, 512u);
        ASSERT_TRUE(buffer.hasFloatChannelData());
        for (std::uint32_t channel = 0; channel < 2; ++channel) {
            ASSERT_EQ(buffer.floatChannels[channel].size(), 512u);
            for (std::uint32_t frame = 0; frame < 512; ++frame) {
                // Channel 1 holds twice channel 0's value, so swapped channels or shifted frames
                // both show here.
                ASSERT_EQ(buffer.floatChannels[channel][frame], float((channel + 1) * (index * 512 + frame)))
                    << "chunk " << index << " channel " << channel << " frame " << frame;
            }
        }
    }
    EXPECT_EQ(accumulator.queuedFrameCount(), nextFrame % 512);
}

// Both the sample rate and the channel count are part of the format that must match the queued
// audio.
TEST(AudioPCMAccumulatorTests, AnotherFormatThrowsTheQueuedAudioAway) {
    const std::pair<std::string, AudioPCMFormat> changes[] = {
        {"sample rate", {44'100, 2, AudioSampleFormat::float32, false}},
        {"channel count", mono48k},
    };
    for (const auto& [name, format] : changes) {
        SCOPED_TRACE(name);
        AudioPCMAccumulator accumulator;
        // Samples start at 100,000, so any old-format sample surviving into the next chunk would
        // be visible.
        EXPECT_TRUE(accumulator.append(makeBuffer(accumulatorFormat, 300, 100'000), t0).empty());

        EXPECT_TRUE(accumulator.append(makeBuffer(format, 300), t0 + 1'000'000).empty());
        EXPECT_EQ(accumulator.currentFormat(), format);
        EXPECT_EQ(accumulator.queuedFrameCount(), 300u);
        // Only the new-format buffer remains queued, stamped with its own time.
        EXPECT_EQ(accumulator.queuedSegments(), (std::vector<Segment>{{t0 + 1'000'000, 300}}));

        // 300 + 212 makes exactly one chunk. It takes the time of its first queued segment, not
        // the time of this buffer.
        auto chunks = accumulator.append(makeBuffer(format, 212, 300), t0 + 2'000'000);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].presentationTimeNanoseconds, t0 + 1'000'000);
        EXPECT_EQ(chunks[0].buffer.format, format);
        ASSERT_EQ(chunks[0].buffer.floatChannels.size(), format.channelCount);
        EXPECT_EQ(chunks[0].buffer.floatChannels[0].front(), 0.0f) << "no sample of the old format survives";
        EXPECT_EQ(chunks[0].buffer.floatChannels[0].back(), 511.0f);
    }
}

// A buffer is rejected if it is not planar float32, if its channel arrays do not match the channel
// count and frame length, or if its sample rate is zero, NaN or infinite. Rejection empties
// everything and forgets the format.
TEST(AudioPCMAccumulatorTests, BufferWithoutUsableFloatDataResetsEverything) {
    auto withFormat = [](AudioSampleFormat sampleFormat, bool interleaved) {
        auto buffer = makeBuffer(accumulatorFormat, 600);
        buffer.format.sampleFormat = sampleFormat;
        buffer.format.isInterleaved = interleaved;
        // Non-float or interleaved buffers carry their bytes in `interleavedData` (600 frames × 2
        // channels × 4 bytes) instead of planar float arrays.
        if (sampleFormat != AudioSampleFormat::float32 || interleaved) {
            buffer.floatChannels.clear();
            buffer.interleavedData.assign(600 * 2 * 4, 0);
        }
        return buffer;
    };
    auto changed = [](auto change) {
        auto buffer = makeBuffer(accumulatorFormat, 600);
        change(buffer);
        return buffer;
    };
    const std::pair<std::string, AudioPCMBuffer> cases[] = {
        {"16-bit integers", withFormat(AudioSampleFormat::int16, true)},
        {"interleaved floats", withFormat(AudioSampleFormat::float32, true)},
        {"64-bit floats", withFormat(AudioSampleFormat::float64, false)},
        {"a channel array missing", changed([](auto& buffer) { buffer.floatChannels.pop_back(); })},
        {"a channel shorter than the frame length",
         changed([](auto& buffer) { buffer.floatChannels[1].resize(599); })},
        {"no channels", makeBuffer({48'000, 0, AudioSampleFormat::float32, false}, 600)},
        {"sample rate 0", changed([](auto& buffer) { buffer.format.sampleRate = 0; })},
        {"sample rate not a number", changed([](auto& buffer) { buffer.format.sampleRate = std::nan(""); })},
        {"infinite sample rate", changed([](auto& buffer) { buffer.format.sampleRate = INFINITY; })},
    };
    for (const auto& [name, unusable] : cases) {
        SCOPED_TRACE(name);
        AudioPCMAccumulator accumulator;
        EXPECT_TRUE(accumulator.append(makeBuffer(accumulatorFormat, 300), t0).empty());

        EXPECT_TRUE(accumulator.append(unusable, t0 + 6'250'000).empty());
        EXPECT_EQ(accumulator.currentFormat(), std::nullopt);
        EXPECT_EQ(accumulator.queuedFrameCount(), 0u);
        EXPECT_TRUE(accumulator.queuedSegments().empty());

        // Had the 300 earlier frames survived, 600 would be queued here.
        EXPECT_TRUE(accumulator.append(makeBuffer(accumulatorFormat, 300), t0 + 20'000'000).empty());
        EXPECT_EQ(accumulator.queuedFrameCount(), 300u) << "the audio before the unusable buffer is gone";
    }
}

// 700 frames yield one chunk and leave 188 frames queued before the reset.
TEST(AudioPCMAccumulatorTests, ResetForgetsFormatSamplesAndSegments) {
    AudioPCMAccumulator accumulator;
    accumulator.append(makeBuffer(accumulatorFormat, 700), t0);
    accumulator.reset();
    EXPECT_EQ(accumulator.currentFormat(), std::nullopt);
    EXPECT_EQ(accumulator.queuedFrameCount(), 0u);
    EXPECT_TRUE(accumulator.queuedSegments().empty());

    // The chunk consists of only the 512 new frames, starting at sample 40, with no leftover from
    // before the reset placed in front.
    auto chunks = accumulator.append(makeBuffer(mono48k, 512, 40), t0 + 1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].presentationTimeNanoseconds, t0 + 1);
    EXPECT_EQ(chunks[0].buffer.floatChannels[0].front(), 40.0f);
}

}  // namespace
}  // namespace quillbridge
