#include "capture/AudioSampleClock.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quillbridge {
namespace {

constexpr std::uint64_t millisecond = 1'000'000;
constexpr std::optional<std::uint64_t> unmeasured = std::nullopt;

// The sound server's timing as a test sets it: how long ago the first unread frame was captured, at the
// nominal rate unless told otherwise.
struct FakeCaptureTiming final : AudioCaptureTiming {
    std::uint64_t now = 0;
    std::optional<std::uint64_t> age;
    double frameNanoseconds = 1e9 / 48000;

    std::uint64_t nowNanoseconds() override { return now; }
    std::optional<AudioCaptureMeasure> unreadAudioMeasure() override {
        if (!age) {
            return std::nullopt;
        }
        return AudioCaptureMeasure{now - *age, frameNanoseconds};
    }
};

// The server's timing with the stream's queue: how many frames it held from the first unread one on.
struct QueuedFakeCaptureTiming final : AudioCaptureTiming {
    std::uint64_t now = 0;
    std::uint64_t captured = 0;
    std::uint64_t handedOver = 0;
    // The block the server's answers show; 0: they show none.
    std::uint64_t mixedBlock = 0;

    std::uint64_t nowNanoseconds() override { return now; }
    std::optional<AudioCaptureMeasure> unreadAudioMeasure() override {
        AudioCaptureMeasure measure{captured, 1e9 / 48000};
        measure.handedOverFrames = handedOver;
        measure.mixedBlockFrames = mixedBlock;
        return measure;
    }
};

struct Read {
    std::uint64_t frames;
    std::uint64_t nowNanoseconds;
    // How long ago the buffer's first frame was captured, as the server tells; unmeasured when it does not.
    std::optional<std::uint64_t> ageNanoseconds;
    std::uint64_t expectedStamp;
    std::uint64_t expectedResyncs;
};

struct ClockCase {
    const char* name;
    std::vector<Read> reads;
};

void check(const ClockCase& testCase, std::uint32_t rate = 48000) {
    SCOPED_TRACE(testCase.name);
    FakeCaptureTiming timing;
    timing.frameNanoseconds = 1e9 / rate;
    AudioSampleClock clock(rate, 20 * millisecond, timing);
    for (const Read& read : testCase.reads) {
        timing.now = read.nowNanoseconds;
        timing.age = read.ageNanoseconds;
        EXPECT_EQ(clock.stamp(read.frames), read.expectedStamp);
        EXPECT_EQ(clock.resyncCount(), read.expectedResyncs);
    }
}

TEST(AudioSampleClockTest, WithoutTheServersTimingStampsCountFromTheFirstReadAndReanchorOnDrift) {
    const ClockCase cases[] = {
        {"jitter under the threshold keeps exact spacing",
         {{480, 1000 * millisecond, unmeasured, 990 * millisecond, 0},
          {480, 1013 * millisecond, unmeasured, 1000 * millisecond, 0},
          {480, 1021 * millisecond, unmeasured, 1010 * millisecond, 0},
          {960, 1045 * millisecond, unmeasured, 1020 * millisecond, 0}}},
        {"a count later than the reading allows is set back to it",
         {{480, 1000 * millisecond, unmeasured, 990 * millisecond, 0},
          {480, 1004 * millisecond, unmeasured, 994 * millisecond, 1},
          {480, 1015 * millisecond, unmeasured, 1004 * millisecond, 1},
          {480, 1025 * millisecond, unmeasured, 1014 * millisecond, 1}}},
        {"a stall beyond the threshold re-anchors to the clock",
         {{480, 1000 * millisecond, unmeasured, 990 * millisecond, 0},
          {480, 1100 * millisecond, unmeasured, 1090 * millisecond, 1},
          {480, 1110 * millisecond, unmeasured, 1100 * millisecond, 1}}},
        {"a burst ahead of the clock also re-anchors",
         {{480, 1000 * millisecond, unmeasured, 990 * millisecond, 0},
          {4800, 1010 * millisecond, unmeasured, 910 * millisecond, 1}}},
    };
    for (const ClockCase& testCase : cases) {
        check(testCase);
    }
    check({"44.1 kHz counts exactly",
           {{441, 1000 * millisecond, unmeasured, 990 * millisecond, 0},
            {441, 1010 * millisecond, unmeasured, 1000 * millisecond, 0},
            {44100, 2010 * millisecond, unmeasured, 1010 * millisecond, 0}}},
          44100);
}

TEST(AudioSampleClockTest, TheServersTimingGivesTheCaptureTimeHoweverLateTheBufferIsRead) {
    const ClockCase cases[] = {
        {"a first buffer read late is stamped when it was captured",
         {{480, 1015 * millisecond, 25 * millisecond, 990 * millisecond, 0},
          {480, 1016 * millisecond, 16 * millisecond, 1000 * millisecond, 0},
          {480, 1030 * millisecond, 20 * millisecond, 1010 * millisecond, 0}}},
        {"a reader stalled far beyond the threshold keeps the count",
         {{480, 1000 * millisecond, 10 * millisecond, 990 * millisecond, 0},
          {480, 1100 * millisecond, 100 * millisecond, 1000 * millisecond, 0},
          {480, 1101 * millisecond, 91 * millisecond, 1010 * millisecond, 0}}},
        {"data the server lost re-anchors to its measure",
         {{480, 1000 * millisecond, 10 * millisecond, 990 * millisecond, 0},
          {480, 1060 * millisecond, 10 * millisecond, 1050 * millisecond, 1},
          {480, 1070 * millisecond, 10 * millisecond, 1060 * millisecond, 1}}},
        {"the first measure replaces an anchor taken at reading, even close to it",
         {{480, 1000 * millisecond, unmeasured, 990 * millisecond, 0},
          {480, 1012 * millisecond, 30 * millisecond, 982 * millisecond, 1},
          {480, 1020 * millisecond, 28 * millisecond, 992 * millisecond, 1}}},
        {"a measure missing later keeps the measured anchor",
         {{480, 1015 * millisecond, 25 * millisecond, 990 * millisecond, 0},
          {480, 1015 * millisecond, unmeasured, 1000 * millisecond, 0},
          {480, 1030 * millisecond, 20 * millisecond, 1010 * millisecond, 0}}},
        {"a measure missing later never stamps past the reading",
         {{480, 1015 * millisecond, 25 * millisecond, 990 * millisecond, 0},
          {480, 1015 * millisecond, unmeasured, 1000 * millisecond, 0},
          {480, 1015 * millisecond, unmeasured, 1005 * millisecond, 1},
          {480, 1025 * millisecond, unmeasured, 1015 * millisecond, 1}}},
    };
    for (const ClockCase& testCase : cases) {
        check(testCase);
    }
}

TEST(AudioSampleClockTest, DifferencesFromTheServersMeasureAreTakenUpSmoothlyAndNeverBackwards) {
    constexpr std::uint64_t microsecond = 1'000;
    const ClockCase cases[] = {
        {"a small difference moves each buffer by at most a twentieth of its duration",
         {{480, 1000 * millisecond, 10 * millisecond, 990 * millisecond, 0},
          {480, 1013 * millisecond, 10 * millisecond, 1000 * millisecond + 500 * microsecond, 0},
          {480, 1023 * millisecond, 10 * millisecond, 1011 * millisecond, 0},
          {480, 1033 * millisecond, 10 * millisecond, 1021 * millisecond + 500 * microsecond, 0},
          {480, 1043 * millisecond, 10 * millisecond, 1032 * millisecond, 0},
          {480, 1053 * millisecond, 10 * millisecond, 1042 * millisecond + 500 * microsecond, 0},
          {480, 1063 * millisecond, 10 * millisecond, 1053 * millisecond, 0},
          {480, 1073 * millisecond, 10 * millisecond, 1063 * millisecond, 0}}},
        {"a measure far earlier than the count is one resync taken up slowly",
         {{480, 1000 * millisecond, 10 * millisecond, 990 * millisecond, 0},
          {480, 1010 * millisecond, 60 * millisecond, 999 * millisecond + 500 * microsecond, 1},
          {480, 1020 * millisecond, 60 * millisecond, 1009 * millisecond, 1},
          {480, 1030 * millisecond, 60 * millisecond, 1018 * millisecond + 500 * microsecond, 1}}},
    };
    for (const ClockCase& testCase : cases) {
        check(testCase);
    }
}

// Buffers of 10 ms, each read as it is handed over, alone in the stream's queue. The server's answers say the
// timeline never moved; the readings show it stepped 6 ms on at the 20th buffer, then the reader stalls 100
// ms at the 30th and gets the next ten in a burst.
TEST(AudioSampleClockTest, ReadingsFollowAStepOfTheServersTimelineButNotABurstAfterAStall) {
    QueuedFakeCaptureTiming timing;
    AudioSampleClock clock(48000, 20 * millisecond, timing);
    timing.handedOver = 480;
    for (std::uint64_t index = 0; index < 50; ++index) {
        SCOPED_TRACE(index);
        const std::uint64_t step = index >= 20 ? 6 * millisecond : 0;
        const std::uint64_t captured = 1000 * millisecond + index * 10 * millisecond + step;
        timing.captured = captured - step;
        timing.now = captured + 10 * millisecond;
        if (index >= 30 && index < 40) {
            // Read late, all within a millisecond.
            timing.now = 1316 * millisecond + 100 * millisecond + (index - 30) * 100'000;
        }
        const std::uint64_t stamp = clock.stamp(480);
        if (index == 20) {
            // One reading later than the others is not yet a step.
            EXPECT_EQ(stamp, captured - step);
        } else {
            EXPECT_EQ(stamp, captured);
        }
        EXPECT_EQ(clock.resyncCount(), index > 20 ? 1u : 0u);
    }
}

// Buffers of 10 ms, handed over one at a time, read by a reader that takes `cost` for each and pauses after
// some; the server's answers say the timeline never moved. A reader that fell behind, however far behind it
// already was, reads what waited for it in a burst, each buffer closer to when it came: neither its late
// readings, however long it takes, nor those just after them are a step of the server's timeline. Readings
// late alike for 30 ms are.
TEST(AudioSampleClockTest, LateReadingsAreAStepOnlyWhenTheyAgreeForAWhile) {
    struct Pause {
        std::uint64_t afterBuffer;
        std::uint64_t nanoseconds;
    };
    // The server lost `nanoseconds` of audio at buffer `at`; its answers do not show it yet.
    struct Step {
        std::uint64_t nanoseconds = 0;
        std::uint64_t at = 0;
        // The first buffer stamped on the stepped timeline.
        std::uint64_t followedFrom = 0;
    };
    struct Case {
        const char* name;
        std::uint64_t cost;
        std::vector<Pause> pauses;
        Step step{};
    };
    const Case cases[] = {
        {"a reader behind by more than the threshold when it stalls",
         100'000,
         {{19, 35 * millisecond}, {20, 150 * millisecond}}},
        {"a reader behind by less than the threshold when it stalls",
         100'000,
         {{19, 25 * millisecond}, {20, 150 * millisecond}}},
        {"a reader that works slowly through what waited while it stalled",
         3 * millisecond,
         {{30, 100 * millisecond}}},
        {"a reader that stalls again while it catches up",
         100'000,
         {{30, 100 * millisecond}, {33, 40 * millisecond}, {36, 40 * millisecond}}},
        {"the server's timeline stepped 50 ms on: followed once the readings agree for 30 ms",
         100'000,
         {},
         {50 * millisecond, 20, 23}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QueuedFakeCaptureTiming timing;
        AudioSampleClock clock(48000, 20 * millisecond, timing);
        timing.handedOver = 480;
        std::uint64_t readerFree = 0;
        for (std::uint64_t index = 0; index < 80; ++index) {
            SCOPED_TRACE(index);
            const std::uint64_t step = index >= testCase.step.at ? testCase.step.nanoseconds : 0;
            const std::uint64_t captured = 1000 * millisecond + index * 10 * millisecond + step;
            timing.captured = captured - step;
            timing.now = std::max(captured + 10 * millisecond, readerFree);
            const std::uint64_t stamp = clock.stamp(480);
            readerFree = timing.now + testCase.cost;
            for (const Pause& pause : testCase.pauses) {
                readerFree += pause.afterBuffer == index ? pause.nanoseconds : 0;
            }
            const bool followed = step == 0 || index >= testCase.step.followedFrom;
            EXPECT_EQ(stamp, followed ? captured : captured - step);
            EXPECT_EQ(clock.resyncCount(), step != 0 && followed ? 1u : 0u);
        }
    }
}

// PipeWire's way: a block of frames (its quantum) mixed at once every cycle, handed over a moment after its
// cycle starts, alone or gathered into the stream's fragments (each handed over with the block that completes
// it), and now and then with the next block (a skipped cycle). A frame stands for its place in its block from
// when the block was mixed; each buffer is read as it comes. The stamps keep within half a block of that,
// plus the moment of handing over, centred on it, not a block early.
TEST(AudioSampleClockTest, BlocksMixedAtOnceAreStampedFromWhenTheyWereMixed) {
    struct Case {
        const char* name;
        std::uint64_t quantum;
        std::uint64_t fragment;
        double latestHandOver;
        bool skips;
    };
    constexpr double frameNanoseconds = 1e9 / 48000;
    const Case cases[] = {
        {"each block handed over alone, within its cycle", 256, 256, 256 * frameNanoseconds, true},
        {"fragments of 480 frames gathered from blocks of 256", 256, 480, 1e6, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const double blockNanoseconds = static_cast<double>(testCase.quantum) * frameNanoseconds;
        constexpr double start = 1e9;
        QueuedFakeCaptureTiming timing;
        timing.mixedBlock = testCase.quantum;
        AudioSampleClock clock(48000, 20 * millisecond, timing);
        std::vector<double> errors;
        std::uint64_t read = 0;
        std::uint64_t previous = 0;
        for (std::uint64_t cycle = 0; cycle < 600; ++cycle) {
            if (testCase.skips && cycle % 7 == 3) {
                // Skipped: this block comes with the next one.
                continue;
            }
            const double mixed = start + static_cast<double>(cycle) * blockNanoseconds;
            timing.now = static_cast<std::uint64_t>(mixed + static_cast<double>(cycle * 37 % 97) / 97 *
                                                                testCase.latestHandOver);
            // Every whole fragment so far, read one at a time.
            const std::uint64_t handedOver =
                (cycle + 1) * testCase.quantum / testCase.fragment * testCase.fragment;
            for (; read < handedOver; read += testCase.fragment) {
                const double truth = start + static_cast<double>(read) * frameNanoseconds;
                timing.captured = static_cast<std::uint64_t>(truth);
                timing.handedOver = handedOver - read;
                const std::uint64_t stamp = clock.stamp(testCase.fragment);
                EXPECT_GT(stamp, previous) << cycle;
                previous = stamp;
                const double error = static_cast<double>(stamp) - truth;
                if (cycle >= 20) {
                    EXPECT_LE(std::abs(error), blockNanoseconds / 2 + testCase.latestHandOver) << cycle;
                    errors.push_back(error);
                }
            }
        }
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        EXPECT_LT(std::abs(errors[errors.size() / 2]), 1 * millisecond) << "centred on when they were mixed";
    }
}

TEST(AudioSampleClockTest, HolesAdvanceTheTimelineAndResetStartsANewOne) {
    FakeCaptureTiming timing;
    AudioSampleClock clock(48000, 20 * millisecond, timing);
    timing.now = 1000 * millisecond;
    EXPECT_EQ(clock.stamp(480), 990 * millisecond);
    clock.skip(480);
    timing.now = 1020 * millisecond;
    EXPECT_EQ(clock.stamp(480), 1010 * millisecond);
    clock.reset();
    timing.now = 5000 * millisecond;
    timing.age = 20 * millisecond;
    EXPECT_EQ(clock.stamp(480), 4980 * millisecond);
    EXPECT_EQ(clock.resyncCount(), 0u);
}

}  // namespace
}  // namespace quillbridge
