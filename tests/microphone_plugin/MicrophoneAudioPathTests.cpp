// The audio path: packet checks in their order, the ring, the adaptive reader on a manual clock, and the
// diagnostics.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "microphone_plugin/MicrophoneAdaptiveReader.hpp"
#include "microphone_plugin/MicrophoneSequencedPair.hpp"
#include "support/microphone/MicrophoneDriverHarness.hpp"

namespace quillbridge {
namespace {

using namespace microphone;
namespace sel = microphone::selector;

// Sample values number the frames from `first`, so a played sample tells which frame it came from
// and, with the default of 1, a zero sample can only be silence.
std::vector<float> ramp(std::size_t count, float first = 1) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// Packs `frames` samples of 0.5 after a 40-byte header, so a packet is 40 + 4 × frames bytes: 480
// frames give 1960 and no frames give 40.
std::vector<std::uint8_t> packetOf(std::uint32_t frames) {
    return encodeMicrophonePacket(MicrophonePacketHeader{1, 0, 0, 0, 1440},
                                  std::span<const float>(std::vector<float>(frames, 0.5f)));
}

// Exact comparison is enough here: the reader emits literal zeros while prebuffering, waiting or
// starved.
bool allZero(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float sample) { return sample == 0; });
}

TEST(MicrophonePacketTests, ChecksRunInOrderAndTheFirstThatFailsDecides) {
    MicrophoneDriverHarness harness;
    auto address = MicrophoneDriverHarness::address(sel::audioPacket);
    // Goes around writePacket so that the test can hand the property a size and pointer that do
    // not match a packet reference.
    auto setRaw = [&harness, &address](std::uint32_t size, const void* data) {
        return harness.table().setPropertyData(harness.ref, deviceObjectID, 0, &address, 0, nullptr, size,
                                               data);
    };
    // Takes the bytes by value, so each case mutates its own copy of `good` and the cases stay
    // independent.
    auto withBytes = [](std::vector<std::uint8_t> bytes, auto&& change) {
        change(bytes);
        return bytes;
    };
    auto good = packetOf(480);
    ASSERT_EQ(good.size(), 1960u);
    // The magic starts at byte 0 and the version at byte 4; each lambda spoils just one of them.
    auto badMagic = [](std::vector<std::uint8_t>& bytes) { bytes[0] = 'X'; };
    auto version1 = [](std::vector<std::uint8_t>& bytes) { bytes[4] = 1; };
    // Returns a mutator, so truncations to different lengths read like the other changes in the
    // table.
    auto truncate = [](std::size_t size) {
        return [size](std::vector<std::uint8_t>& bytes) { bytes.resize(size); };
    };

    struct PacketCase {
        const char* name;
        std::vector<std::uint8_t> packet;
        MicrophoneStatus status;
    };
    // The expected statuses fix the order of the checks: under 40 bytes is a size error, then the
    // magic and the version are illegal operations, then the length must be exactly 40 + 4 ×
    // frames.
    const PacketCase cases[] = {
        {"480 frames in 1960 bytes", good, 0},
        {"no frames in 40 bytes", packetOf(0), 0},
        {"4 bytes short", withBytes(good, truncate(1956)), status::badPropertySize},
        {"4 bytes over", withBytes(good, [](auto& bytes) { bytes.resize(1964); }), status::badPropertySize},
        {"version 1", withBytes(good, version1), status::illegalOperation},
        {"wrong magic", withBytes(good, badMagic), status::illegalOperation},
        {"under a header", withBytes(good, truncate(39)), status::badPropertySize},
        {"empty", {}, status::badPropertySize},
        // Length before magic: a short packet with a wrong magic is a size error.
        {"under a header with wrong magic", withBytes(withBytes(good, badMagic), truncate(20)),
         status::badPropertySize},
        // Magic before exact length: a wrong magic of the wrong length is refused for its magic.
        {"wrong magic and length", withBytes(withBytes(good, badMagic), truncate(1000)),
         status::illegalOperation},
    };
    // One harness takes every case in turn, so writeFrames at the end sums only the packets that
    // were accepted: 480 + 0.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(harness.writePacket(test.packet), test.status);
    }

    // A property object that is a string, not data, to show that the type of the referenced object
    // is checked too.
    auto text = MicrophonePropertyObjectRef::adopt(MicrophonePropertyObject::createString("AMBQ"));
    const MicrophonePropertyObject* textPointer = text.get();
    const MicrophonePropertyObject* null = nullptr;
    std::uint32_t four = 0;
    // Four bytes cannot hold the 8-byte object reference, so this is refused for its size.
    EXPECT_EQ(setRaw(4, &four), status::badPropertySize) << "the reference is 8 bytes";
    EXPECT_EQ(setRaw(8, nullptr), status::illegalOperation);
    EXPECT_EQ(setRaw(8, &null), status::illegalOperation);
    EXPECT_EQ(setRaw(8, &textPointer), status::illegalOperation) << "a string is not data";
    // A null pointer with a wrong size is reported as a size error, which shows the size is tested
    // first.
    EXPECT_EQ(setRaw(4, nullptr), status::badPropertySize) << "the size is checked before the pointer";
    // Only the two accepted packets were written.
    EXPECT_EQ(harness.diagnostics().writeFrames, 480);
}

// The requested target is clamped to 1440…5760 frames (30 to 120 ms at 48 kHz) and the kept value
// is what the input latency property returns.
TEST(MicrophoneRingTests, TheTargetIsKeptWithinItsBoundsAndReportedAsTheLatency) {
    MicrophoneDriverHarness harness;
    auto latency = [&harness] {
        return harness.u32(deviceObjectID, MicrophoneDriverHarness::address(sel::latency, scope::input));
    };
    // The third writeSamples argument is the target: 100 rises to 1440, 10000 falls to 5760, and
    // 2000 is kept.
    for (auto [given, kept] : {std::pair{100u, 1440u}, {10000u, 5760u}, {2000u, 2000u}}) {
        ASSERT_EQ(harness.writeSamples({0.5f}, 1, given), 0);
        EXPECT_EQ(latency(), kept);
        EXPECT_EQ(harness.diagnostics().targetFrames, static_cast<std::int32_t>(kept));
    }
}

TEST(MicrophoneRingTests, NothingPlaysUntilTheTargetIsQueued) {
    MicrophoneDriverHarness harness;
    // One frame short of the default target of 1440, so the cycle stays silent and counts no
    // underflow.
    ASSERT_EQ(harness.writeSamples(ramp(1439)), 0);
    EXPECT_TRUE(allZero(harness.readInput(480)));
    EXPECT_EQ(harness.diagnostics().queuedFrames, 1439);
    EXPECT_EQ(harness.diagnostics().underflows, 0) << "prebuffering is not starvation";
    // The 1440th frame reaches the target; with the queue exactly at the target the rate is 1.0,
    // so frame 1 plays first.
    ASSERT_EQ(harness.writeSamples({1440.0f}), 0);
    auto output = harness.readInput(480);
    EXPECT_EQ(output[0], 1.0f);
    EXPECT_NE(output[479], 0.0f);
}

TEST(MicrophoneRingTests, TheRateFollowsTheQueueWithinTwoPercent) {
    // The rate is 1 + 0.02 × (queued − target) / target, clamped to 0.98…1.02: 720 of 1440 gives 1
    // − 0.01 = 0.99, while 4320 would give 1.04 and 0 would give 0.96, and both are clamped.
    EXPECT_DOUBLE_EQ(MicrophoneAdaptiveReader::playbackRate(1440, 1440), 1.0);
    EXPECT_DOUBLE_EQ(MicrophoneAdaptiveReader::playbackRate(2880, 1440), 1.02);
    EXPECT_DOUBLE_EQ(MicrophoneAdaptiveReader::playbackRate(720, 1440), 0.99);
    EXPECT_DOUBLE_EQ(MicrophoneAdaptiveReader::playbackRate(4320, 1440), 1.02);
    EXPECT_DOUBLE_EQ(MicrophoneAdaptiveReader::playbackRate(0, 1440), 0.98);
}

TEST(MicrophoneRingTests, PlaybackInterpolatesLinearlyAtTheAdjustedRate) {
    MicrophoneDriverHarness harness;
    // 2880 queued is twice the target of 1440, so the rate is 1.02; the ramp starts at 0, so
    // output[i] should equal i × 1.02.
    ASSERT_EQ(harness.writeSamples(ramp(2880, 0)), 0);
    auto output = harness.readInput(480);
    for (std::size_t index = 0; index < output.size(); ++index) {
        ASSERT_NEAR(output[index], index * 1.02, 1e-3) << index;
    }
    // 480 frames at 1.02 consume 489.6 frames: 489 whole frames, and the phase carries the rest.
    EXPECT_EQ(harness.diagnostics().queuedFrames, 2880 - 489);
    EXPECT_EQ(harness.diagnostics().readFrames, 480);
}

TEST(MicrophoneRingTests, AQueueBelowTargetWhilePlayingSlowsDown) {
    MicrophoneDriverHarness harness;
    ASSERT_EQ(harness.writeSamples(ramp(1440, 0)), 0);
    // At the target the rate is 1.0, so exactly 720 frames are consumed and the next cycle starts
    // at frame 720.
    harness.readInput(720);  // at 1.0, leaving 720 queued
    ASSERT_EQ(harness.diagnostics().queuedFrames, 720);
    // 720 of 1440 queued gives 0.99, so each output sample advances 0.99 frames from 720.
    auto output = harness.readInput(100);
    for (std::size_t index = 0; index < output.size(); ++index) {
        ASSERT_NEAR(output[index], 720 + index * 0.99, 1e-3) << index;
    }
}

TEST(MicrophoneRingTests, AnOversizedPacketKeepsItsLastRingOfFramesWithTheirSourceTimes) {
    MicrophoneDriverHarness harness;
    const std::uint64_t sourceTime = 5'000'000'000;
    // The ring holds 16384 frames: of 20000, only the last 16384 are kept (frames 3616 to 19999),
    // so writeFrames is 16384 and, with no reader lapped, nothing overflows.
    ASSERT_EQ(harness.writeSamples(ramp(20000, 0), 1, 1440, sourceTime), 0);
    EXPECT_EQ(harness.diagnostics().writeFrames, 16384);
    EXPECT_EQ(harness.diagnostics().overflows, 0);
    auto output = harness.readInput(480, 7'000'000'000);
    // Frame 3616 plays first, and its source time is the packet's plus 3616 / 48000 s; the cycle's
    // host time is stored beside it.
    EXPECT_EQ(output[0], 3616.0f);
    auto diagnostics = harness.diagnostics();
    EXPECT_EQ(diagnostics.renderedSourceTimeNanoseconds,
              static_cast<std::int64_t>(sourceTime + 3616ull * 1'000'000'000 / 48000));
    EXPECT_EQ(diagnostics.renderHostTimeNanoseconds, 7'000'000'000);
}

TEST(MicrophoneRingTests, ALappedReaderCountsOneOverflowPerPacketAndSkipsToTheLastRing) {
    MicrophoneDriverHarness harness;
    // The first packet fills the ring; each later packet laps the reader once, which gives two
    // overflows.
    ASSERT_EQ(harness.writeSamples(ramp(16384, 0)), 0);
    ASSERT_EQ(harness.writeSamples(ramp(480, 16384)), 0);
    ASSERT_EQ(harness.writeSamples(ramp(480, 16864)), 0);
    EXPECT_EQ(harness.diagnostics().overflows, 2);
    auto output = harness.readInput(480);
    // 16384 + 960 frames have been written, and the reader is set one ring behind the writer, so
    // it starts at frame 960.
    EXPECT_EQ(output[0], 960.0f) << "the reader starts a ring behind the writer";
    EXPECT_EQ(harness.diagnostics().underflows, 0);
}

TEST(MicrophoneRingTests, RunningDryOutputsSilenceCountsOneUnderflowAndWaitsForTheTargetAgain) {
    MicrophoneDriverHarness harness;
    // 1500 is above the target, so the rate is just over 1.0: the 1400-frame cycle consumes about
    // 1401 frames and leaves about 99.
    ASSERT_EQ(harness.writeSamples(ramp(1500, 1)), 0);
    harness.readInput(1400);
    // The last queued frames play, then silence; running dry counts a single underflow, not one
    // per silent frame.
    auto dry = harness.readInput(480);
    EXPECT_NE(dry[0], 0.0f);
    EXPECT_EQ(dry[479], 0.0f);
    auto firstSilent = std::find(dry.begin(), dry.end(), 0.0f) - dry.begin();
    EXPECT_TRUE(std::all_of(dry.begin() + firstSilent, dry.end(), [](float sample) { return sample == 0; }));
    EXPECT_EQ(harness.diagnostics().underflows, 1);

    // Frames 2000 to 2999 are fewer than the 1440-frame target, so the reader prebuffers again,
    // silently and without another underflow.
    ASSERT_EQ(harness.writeSamples(ramp(1000, 2000)), 0);
    EXPECT_TRUE(allZero(harness.readInput(480))) << "back to prebuffering below the target";
    EXPECT_EQ(harness.diagnostics().underflows, 1);
    // 1000 + 440 reaches the target, and playback resumes at 2000, the first frame written after
    // running dry.
    ASSERT_EQ(harness.writeSamples(ramp(440, 3000)), 0);
    EXPECT_EQ(harness.readInput(480)[0], 2000.0f);
}

TEST(MicrophoneRingTests, ANewStreamWithAFutureStartTimeWaitsForIt) {
    MicrophoneDriverHarness harness;
    const std::uint64_t now = 50'000'000'000;
    ASSERT_EQ(harness.writeSamples(ramp(2000, 1), 1), 0);
    EXPECT_NE(harness.readInput(480, now)[0], 0.0f);
    // The second argument changes to 2 and the last argument asks for a start 1 s after `now`; the
    // queue shows 2000, so the frames left from the first stream are dropped.
    ASSERT_EQ(harness.writeSamples(ramp(2000, 7), 2, 1440, 0, static_cast<std::int64_t>(now + 1'000'000'000)),
              0);
    EXPECT_TRUE(allZero(harness.readInput(480, now + 10'000'000)));
    EXPECT_EQ(harness.diagnostics().queuedFrames, 2000) << "the new stream starts at position 0";
    // Silence until the host time reaches the start time; even 1 ns before it nothing plays.
    EXPECT_TRUE(allZero(harness.readInput(480, now + 999'999'999)));
    EXPECT_EQ(harness.readInput(480, now + 1'000'000'000)[0], 7.0f);
}

TEST(MicrophoneRingTests, AStartTimeIsNotWaitedForWithoutAValidHostTime) {
    MicrophoneDriverHarness harness;
    // The start time is far in the future, but the cycle has no host time, so the reader plays at
    // once.
    ASSERT_EQ(harness.writeSamples(ramp(2000, 1), 1, 1440, 0, 1'000'000'000'000'000), 0);
    EXPECT_EQ(harness.readInput(480)[0], 1.0f);
}

TEST(MicrophoneRingTests, RaisingTheTargetPausesPlaybackUntilTheQueueReachesIt) {
    MicrophoneDriverHarness harness;
    ASSERT_EQ(harness.writeSamples(ramp(2000, 1)), 0);
    EXPECT_NE(harness.readInput(480)[0], 0.0f);
    // With the target raised to 2880, about 1516 frames left plus 480 are below it, so the cycle
    // is silent and consumes nothing.
    ASSERT_EQ(harness.writeSamples(ramp(480, 5000), 1, 2880), 0);
    EXPECT_TRUE(allZero(harness.readInput(480)));
    // About 1996 + 960 reaches 2880, so playback resumes.
    ASSERT_EQ(harness.writeSamples(ramp(960, 6000), 1, 2880), 0);
    EXPECT_NE(harness.readInput(480)[0], 0.0f);
}

TEST(MicrophoneRingTests, StartingIOResetsPositionsCountersAndTheReaderButKeepsTheTotals) {
    MicrophoneDriverHarness harness;
    // 16864 frames overfill the 16384-frame ring; the three reads drain it and run dry, producing
    // underflows and a render host time.
    ASSERT_EQ(harness.writeSamples(ramp(16384 + 480, 1), 1, 2880), 0);
    harness.readInput(480, 1'000'000'000);
    harness.readInput(16000, 1'000'000'000);
    harness.readInput(480, 1'000'000'000);
    auto before = harness.diagnostics();
    ASSERT_GT(before.underflows, 0);
    ASSERT_NE(before.renderHostTimeNanoseconds, 0);

    ASSERT_EQ(harness.startIO(), 0);
    // After startIO only the writeFrames and readFrames totals survive; the target returns to the
    // default of 1440 and every other field is zero.
    MicrophoneDiagnostics expected{before.writeFrames, before.readFrames, 0, 0, 0, 1440, 0, 0};
    EXPECT_EQ(harness.diagnostics(), expected);
    // A silent prebuffering cycle still adds its 480 frames to readFrames.
    EXPECT_TRUE(allZero(harness.readInput(480)));
    expected.readFrames += 480;
    EXPECT_EQ(harness.diagnostics(), expected);
    // The writer's stream continues, from position 0.
    ASSERT_EQ(harness.writeSamples(ramp(1440, 9), 1), 0);
    EXPECT_EQ(harness.readInput(480)[0], 9.0f);
}

TEST(MicrophoneRingTests, AnEmptyCyclePublishesTheReadPositionOnly) {
    MicrophoneDriverHarness harness;
    // Queued counts 16484, more than the ring holds, because the lapped reader's position is not
    // yet moved.
    ASSERT_EQ(harness.writeSamples(ramp(16384, 0)), 0);
    ASSERT_EQ(harness.writeSamples(ramp(100, 0)), 0);
    ASSERT_EQ(harness.diagnostics().queuedFrames, 16484);
    // A zero-frame cycle moves the read position to one ring behind the writer (16384 queued) but
    // reads no frames and records no rendered pair.
    harness.readInput(0);
    EXPECT_EQ(harness.lastIOStatus, 0);
    EXPECT_EQ(harness.diagnostics().queuedFrames, 16384);
    EXPECT_EQ(harness.diagnostics().readFrames, 0);
    EXPECT_EQ(harness.diagnostics().renderedSourceTimeNanoseconds, 0);
}

TEST(MicrophoneRingTests, TheRenderedPairIsKeptOnlyForCyclesWithAHostTime) {
    MicrophoneDriverHarness harness;
    // 4000 queued is above twice the target, so the rate is clamped to 1.02; the packet's source
    // time is 1 ms.
    ASSERT_EQ(harness.writeSamples(ramp(4000, 0), 1, 1440, 1'000'000), 0);
    // This cycle has no host time, so no rendered pair is stored, although its frames are still
    // consumed.
    harness.readInput(480);
    EXPECT_EQ(harness.diagnostics().renderHostTimeNanoseconds, 0);
    harness.readInput(480, 2'000'000'000);
    auto diagnostics = harness.diagnostics();
    EXPECT_EQ(diagnostics.renderHostTimeNanoseconds, 2'000'000'000);
    // The second cycle started where the first (at 1.02 with 4000 queued) left off: 489 frames in.
    EXPECT_EQ(diagnostics.renderedSourceTimeNanoseconds, 1'000'000 + 489ll * 1'000'000'000 / 48000);
}

// A cycle that runs dry while the host is still writing, only too slowly: the frames left play, then
// silence; one underflow; silence until the target is queued again; then playback resumes at the frame
// after the last one played. No frame is played twice.
TEST(MicrophoneRingTests, AStarvedCycleWhileTheHostWritesPlaysSilenceAndBuffersAgain) {
    MicrophoneDriverHarness harness;
    // `next` is the number of the next frame to write, so the last frame written is always next -
    // 1.
    float next = 1;
    auto writeChunk = [&harness, &next] {
        ASSERT_EQ(harness.writeSamples(ramp(480, next)), 0);
        next += 480;
    };
    // Three chunks, 1440 frames, reach the target exactly.
    for (int chunk = 0; chunk < 3; ++chunk) {
        writeChunk();
    }
    // The server asks for 720 frames per 480 written: the queue drains within a few cycles.
    float lastPlayed = 0;
    std::vector<float> starved;
    // Each cycle consumes 720 frames and the loop writes 480, so the queue falls by about 240 per
    // cycle and runs dry within the ten cycles.
    for (int cycle = 0; cycle < 10 && starved.empty(); ++cycle) {
        auto output = harness.readInput(720);
        if (harness.diagnostics().underflows > 0) {
            starved = output;
            break;
        }
        // Each cycle must start above the last frame played before it, so no frame is repeated.
        ASSERT_GT(output.front(), lastPlayed);
        lastPlayed = output.back();
        writeChunk();
    }
    ASSERT_FALSE(starved.empty()) << "the reader never ran dry";
    // The index of the first silent sample is also the number of frames played before the queue
    // ran dry.
    const auto played = std::find(starved.begin(), starved.end(), 0.0f) - starved.begin();
    ASSERT_GT(played, 0);
    EXPECT_GT(starved.front(), lastPlayed);
    EXPECT_TRUE(std::all_of(starved.begin() + played, starved.end(), [](float sample) {
        return sample == 0;
    })) << "after the first missing frame, only silence";
    lastPlayed = starved[played - 1];
    EXPECT_EQ(lastPlayed, next - 1) << "it played up to the last frame written";
    EXPECT_EQ(harness.diagnostics().queuedFrames, 0);

    // Writing on at the same pace: silent, with no further underflow, until 1440 frames are queued.
    writeChunk();
    // 480, then 960 queued, both below 1440: silent, and the single underflow is not counted
    // again.
    EXPECT_TRUE(allZero(harness.readInput(720)));
    writeChunk();
    EXPECT_TRUE(allZero(harness.readInput(720)));
    EXPECT_EQ(harness.diagnostics().underflows, 1);
    writeChunk();
    // The third chunk reaches 1440, so playback resumes.
    auto resumed = harness.readInput(720);
    EXPECT_EQ(resumed.front(), lastPlayed + 1) << "the next frame, not one played before";
    EXPECT_EQ(harness.diagnostics().underflows, 1);
}

// The host writes a 480-frame chunk every 10 ms; the audio server asks for 512-frame cycles at its own pace,
// `speed` times the headset's. Over a minute: the largest queue at the start of a cycle from 2 s on, the
// frames skipped between one played sample and the next, whether a frame was ever played again, the
// counters at the end and the notice that stopping IO logs.
struct PacedConsumption {
    // The largest queue sampled at the start of a cycle, from 2 s on, so the initial prebuffering
    // does not count.
    std::int64_t largestQueue = 0;
    std::int64_t skippedFrames = 0;
    bool playedAgain = false;
    MicrophoneDiagnostics diagnostics;
    std::vector<std::string> notices;
};

// Simulates both clocks: a 480-frame write every 10 ms and a 512-frame read every 512 / 48000 /
// speed seconds, so a speed above 1 reads faster than the writer fills.
PacedConsumption consumeAtPace(double speed) {
    MicrophoneDriverHarness harness;
    EXPECT_EQ(harness.startIO(), 0);
    constexpr double chunkSeconds = 0.010;
    constexpr std::uint32_t cycleFrames = 512;
    const double cycleSeconds = cycleFrames / 48000.0 / speed;
    PacedConsumption result;
    int chunks = 0;
    int cycles = 0;
    float next = 1;
    float lastPlayed = 0;
    while (chunks * chunkSeconds < 60) {
        const double writeAt = chunks * chunkSeconds;
        // The 0.1 ms offset and the <= below make a write that falls due with a read go first.
        const double readAt = cycles * cycleSeconds + 0.0001;
        if (writeAt <= readAt) {
            EXPECT_EQ(harness.writeSamples(ramp(480, next)), 0);
            next += 480;
            ++chunks;
            continue;
        }
        if (readAt >= 2) {
            result.largestQueue = std::max(result.largestQueue, harness.diagnostics().queuedFrames);
        }
        // The samples are the frames' numbers: played at a rate within 2 %, each one is 0.98 to 1.02
        // above the one before, unless frames were skipped.
        for (float sample : harness.readInput(cycleFrames)) {
            if (sample == 0) {
                continue;
            }
            // Silent samples are skipped above, so any sample not above the last one played means
            // a repeat.
            result.playedAgain = result.playedAgain || sample <= lastPlayed;
            // A step above 2 cannot come from a rate of at most 1.02, so the frames between the
            // two samples were skipped.
            if (lastPlayed != 0 && sample - lastPlayed > 2) {
                result.skippedFrames += std::lround(sample - lastPlayed - 1);
            }
            lastPlayed = sample;
        }
        ++cycles;
    }
    result.diagnostics = harness.diagnostics();
    // The notices are read after stopIO because stopping IO is what logs the drop notice.
    EXPECT_EQ(harness.stopIO(), 0);
    result.notices = harness.scheduler.notices();
    return result;
}

TEST(MicrophoneRingTests, BeyondTheRatesReachASlowServerHasWholeChunksDroppedAndAFastOneRunsDry) {
    struct Case {
        const char* name;
        double speed;
        bool drops;
        bool runsDry;
    };
    const Case cases[] = {
        {"consumed 6 % slower than written", 0.94, true, false},
        {"consumed 3 % slower", 0.97, true, false},
        {"within the rate's reach, 1 % slower", 0.99, false, false},
        {"within the rate's reach, 0.5 % faster", 1.005, false, false},
        {"consumed 6 % faster", 1.06, false, true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const PacedConsumption run = consumeAtPace(testCase.speed);
        // The queue never grows up the ring: at most twice the target of 1440 frames, a chunk and a cycle.
        EXPECT_LE(run.largestQueue, 2 * 1440 + 480 + 512);
        EXPECT_EQ(run.diagnostics.overflows, 0);
        EXPECT_FALSE(run.playedAgain) << "a frame was played again";
        // Skipped frames come only in whole 480-frame chunks, never in part of a packet.
        EXPECT_EQ(run.skippedFrames % 480, 0) << "only whole chunks are skipped";
        const std::int64_t droppedChunks = run.skippedFrames / 480;
        if (testCase.drops) {
            // Each chunk dropped makes up 480 frames of the difference the rate did not.
            const double difference = std::fabs(1 - testCase.speed) * 48000 * 60 / 480;
            EXPECT_GT(droppedChunks, 0.4 * difference);
            EXPECT_LT(droppedChunks, difference);
            EXPECT_EQ(run.notices,
                      std::vector<std::string>{"Dropped " + std::to_string(droppedChunks) +
                                               " chunks of 10 ms of microphone audio to keep its "
                                               "buffer: the sound server's clock runs slower than "
                                               "the headset's"});
        } else {
            EXPECT_EQ(droppedChunks, 0);
            EXPECT_TRUE(run.notices.empty());
        }
        if (testCase.runsDry) {
            EXPECT_GT(run.diagnostics.underflows, 0);
        } else {
            EXPECT_EQ(run.diagnostics.underflows, 0);
        }
    }
}

TEST(MicrophoneSequencedPairTests, AReadGivesUpOnAWriterStoppedHalfWayInsteadOfSpinning) {
    MicrophoneSequencedPair pair;
    pair.write(1, 2);
    // With no write in progress, read returns the stored pair.
    EXPECT_EQ(pair.read(), (std::pair<std::uint64_t, std::uint64_t>(1, 2)));
    pair.beginWrite();
    pair.storeValues(3, 4);
    // A write was begun and not ended, so read returns nullopt instead of waiting.
    EXPECT_EQ(pair.read(), std::nullopt);
    pair.endWrite();
    // endWrite publishes the values stored during the write.
    EXPECT_EQ(pair.read(), (std::pair<std::uint64_t, std::uint64_t>(3, 4)));
}

}  // namespace
}  // namespace quillbridge
