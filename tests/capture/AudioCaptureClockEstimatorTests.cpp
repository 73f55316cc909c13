#include "capture/AudioCaptureClockEstimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/AudioSampleClock.hpp"

namespace quillbridge {
namespace {

constexpr double oneSecond = 1e9;
constexpr double oneMillisecond = 1e6;
constexpr std::uint32_t nominalFrameRate = 48000;

// A sound server whose clock runs at its own rate, on a manual clock: it captures `rate` frames a oneSecond
// of CLOCK_MONOTONIC, hands them over in blocks once a block's last frame is in, and answers timing requests
// with how many frames it had handed over, the answer read up to `answerDelay` late. From `lossAt` on it has
// lost `lossNanoseconds` of audio: later frames were captured that much later than their count says.
struct SimulatedSoundServer {
    double rate;
    std::int64_t blockFrames;
    double answerDelay = 2 * oneMillisecond;
    double lossAt = 0;
    double lossNanoseconds = 0;
    double start = 1000 * oneSecond;

    double capturedAt(std::int64_t frame) const {
        const double time = start + static_cast<double>(frame) * oneSecond / rate;
        return lossNanoseconds != 0 && time >= lossAt ? time + lossNanoseconds : time;
    }
    // Frames handed over by `time`.
    std::int64_t handedOver(double time) const {
        std::int64_t blocks = static_cast<std::int64_t>((time - start) * rate / oneSecond) / blockFrames;
        while (blocks > 0 && capturedAt(blocks * blockFrames - 1) > time) {
            --blocks;
        }
        while (capturedAt((blocks + 1) * blockFrames - 1) <= time) {
            ++blocks;
        }
        return blocks * blockFrames;
    }
};

// The stream's timing as the capture sees it: the estimator's measure of the first unread frame.
struct EstimatedCaptureTiming final : AudioCaptureTiming {
    AudioCaptureClockEstimator estimator{nominalFrameRate, 20'000'000};
    double now = 0;
    std::int64_t readFrame = 0;

    std::uint64_t nowNanoseconds() override { return static_cast<std::uint64_t>(now); }
    std::optional<AudioCaptureMeasure> unreadAudioMeasure() override { return estimator.measure(readFrame); }
};

struct SimulatedRun {
    // After the settling time: the largest distance of a stamp from the true capture time.
    double worstError = 0;
    bool alwaysForward = true;
    // After the settling time.
    std::uint64_t resyncs = 0;
};

// Reads every block as it is handed over (a little late, as a reader is) and stamps it, asking for timing
// answers on the estimator's schedule, for `length` of server time; errors count from `settled` on.
SimulatedRun simulate(const SimulatedSoundServer& server, double length, double settled) {
    EstimatedCaptureTiming timing;
    AudioSampleClock clock(nominalFrameRate, 20'000'000, timing);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    SimulatedRun run;
    double nextRequest = server.start + 5 * oneMillisecond;
    std::uint64_t requests = 0;
    std::optional<std::uint64_t> previousStamp;
    std::optional<std::uint64_t> resyncsWhenSettled;
    for (std::int64_t block = 0;; ++block) {
        const std::int64_t first = block * server.blockFrames;
        const double handed = server.capturedAt(first + server.blockFrames - 1);
        if (handed > server.start + length) {
            break;
        }
        // Answers asked for before this block is read.
        const double readAt = handed + 3 * oneMillisecond * unit(random);
        while (nextRequest <= readAt) {
            timing.estimator.addAnswer(
                server.handedOver(nextRequest),
                static_cast<std::int64_t>(nextRequest + server.answerDelay * unit(random)));
            nextRequest +=
                static_cast<double>(AudioCaptureClockEstimator::requestDelayNanoseconds(requests++));
        }
        timing.now = readAt;
        timing.readFrame = first;
        const std::uint64_t stamp = clock.stamp(static_cast<std::uint64_t>(server.blockFrames));
        if (previousStamp && stamp <= *previousStamp) {
            run.alwaysForward = false;
        }
        previousStamp = stamp;
        if (handed >= server.start + settled) {
            if (!resyncsWhenSettled) {
                resyncsWhenSettled = clock.resyncCount();
            }
            run.worstError =
                std::max(run.worstError, std::fabs(static_cast<double>(stamp) - server.capturedAt(first)));
        }
    }
    run.resyncs = clock.resyncCount() - resyncsWhenSettled.value_or(0);
    return run;
}

TEST(AudioCaptureClockEstimatorTest, StampsFollowAServerClockOffTheNominalRateWithinFiveMilliseconds) {
    struct Case {
        const char* name;
        double rate;
        std::int64_t blockFrames;
    };
    const Case cases[] = {
        {"6 % slow, blocks of 1024", nominalFrameRate * 0.94, 1024},
        {"6 % slow, blocks of 480", nominalFrameRate * 0.94, 480},
        {"100 ppm fast, blocks of 1024", nominalFrameRate * 1.0001, 1024},
        {"100 ppm fast, blocks of 256", nominalFrameRate * 1.0001, 256},
        {"the nominal rate, blocks of 1024", nominalFrameRate, 1024},
        {"6 % fast, blocks of 512", nominalFrameRate * 1.06, 512},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const SimulatedRun run =
            simulate({testCase.rate, testCase.blockFrames}, 600 * oneSecond, 10 * oneSecond);
        EXPECT_LT(run.worstError, 5 * oneMillisecond);
        EXPECT_TRUE(run.alwaysForward);
        EXPECT_EQ(run.resyncs, 0u);
    }
}

TEST(AudioCaptureClockEstimatorTest, AfterTheServerLostAudioTheStampsMoveOnAndFollowItAgain) {
    SimulatedSoundServer server{nominalFrameRate * 0.94, 1024};
    server.lossAt = server.start + 60 * oneSecond;
    server.lossNanoseconds = 100 * oneMillisecond;
    // The timeline moves on once, within a oneSecond of the loss, and follows the server again 5 s after it.
    const SimulatedRun around = simulate(server, 61 * oneSecond, 59 * oneSecond);
    EXPECT_EQ(around.resyncs, 1u);
    EXPECT_TRUE(around.alwaysForward);
    const SimulatedRun after = simulate(server, 120 * oneSecond, 65 * oneSecond);
    EXPECT_LT(after.worstError, 5 * oneMillisecond);
    EXPECT_EQ(after.resyncs, 0u);
}

// A graph like PipeWire's under load: a cycle of `quantumFrames` every quantum of CLOCK_MONOTONIC, some of
// them skipped (their time passes, no frames come), in runs drawn from the gaps recorded on this machine
// (mostly one cycle, now and then a few, rarely a dozen). A frame's true capture time is the start of the
// cycle that delivered it plus its place in the cycle. The server hands the stream buffers of `bufferFrames`
// once they are whole, just after the cycle that completes them starts, one at a time (the reader sees one
// in its queue); the reader gets each a little late, and now and then stalls for `stallNanoseconds` (then
// the buffers come in a burst, each read late).
struct SkippingGraph {
    std::int64_t quantumFrames = 256;
    std::int64_t bufferFrames = 480;
    double skipRunsPerCycle = 0.022;
    double stallsPerBuffer = 0.002;
    double stallNanoseconds = 60 * oneMillisecond;
    double start = 1000 * oneSecond;
};

struct SkippingGraphRun {
    SkippingGraph graph;
    // When each cycle that ran started.
    std::vector<double> cycleStarts;

    SkippingGraphRun(const SkippingGraph& shape, double length, std::mt19937& random) : graph(shape) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        // The skipped runs recorded: 300 of one cycle, 34 of two, 17 of three, 5 of four, 4 of five, one
        // of 13.
        const std::vector<std::pair<int, int>> runs = {{1, 300}, {2, 34}, {3, 17}, {4, 5}, {5, 4}, {13, 1}};
        const double quantum = static_cast<double>(graph.quantumFrames) * oneSecond / nominalFrameRate;
        for (double time = graph.start; time < graph.start + length; time += quantum) {
            if (unit(random) < graph.skipRunsPerCycle) {
                int pick = static_cast<int>(unit(random) * 361);
                for (const auto& [cycles, count] : runs) {
                    if (pick < count) {
                        time += cycles * quantum;
                        break;
                    }
                    pick -= count;
                }
            }
            cycleStarts.push_back(time);
        }
    }
    double capturedAt(std::int64_t frame) const {
        return cycleStarts[static_cast<std::size_t>(frame / graph.quantumFrames)] +
               static_cast<double>(frame % graph.quantumFrames) * oneSecond / nominalFrameRate;
    }
    double handedOverAt(std::int64_t frame) const {
        return cycleStarts[static_cast<std::size_t>(frame / graph.quantumFrames)] + 0.3 * oneMillisecond;
    }
    // Frames the graph had produced by `time` (a timing answer's count).
    std::int64_t produced(double time) const {
        const auto ran =
            std::upper_bound(cycleStarts.begin(), cycleStarts.end(), time - 0.3 * oneMillisecond);
        return static_cast<std::int64_t>(ran - cycleStarts.begin()) * graph.quantumFrames;
    }
};

// The stream's timing with the stream's queue: what the server has handed over beyond the read position.
struct QueuedCaptureTiming final : AudioCaptureTiming {
    AudioCaptureClockEstimator estimator{nominalFrameRate, 20'000'000};
    double now = 0;
    std::int64_t readFrame = 0;
    std::int64_t handedOver = 0;

    std::uint64_t nowNanoseconds() override { return static_cast<std::uint64_t>(now); }
    std::optional<AudioCaptureMeasure> unreadAudioMeasure() override {
        std::optional<AudioCaptureMeasure> measure = estimator.measure(readFrame);
        if (measure) {
            measure->handedOverFrames = static_cast<std::uint64_t>(handedOver - readFrame);
        }
        return measure;
    }
};

struct StampErrors {
    std::vector<double> errors;
    bool alwaysForward = true;

    double percentile(double fraction) const {
        std::vector<double> sorted = errors;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
    }
};

// Stamps every buffer of a skipping graph for `length`, answers asked for on the estimator's schedule; the
// distance of each stamp from the true capture time from `settled` on.
StampErrors stampSkippingGraph(const SkippingGraph& shape, double length, double settled,
                               std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const SkippingGraphRun graph(shape, length + oneSecond, random);
    QueuedCaptureTiming timing;
    AudioSampleClock clock(nominalFrameRate, 20'000'000, timing);
    StampErrors result;
    double nextRequest = shape.start + 5 * oneMillisecond;
    std::uint64_t requests = 0;
    double lastRead = 0;
    std::optional<std::uint64_t> previousStamp;
    for (std::int64_t first = 0;; first += shape.bufferFrames) {
        double readAt =
            std::max(graph.handedOverAt(first + shape.bufferFrames - 1) + 2 * oneMillisecond * unit(random),
                     lastRead + 0.05 * oneMillisecond);
        if (unit(random) < shape.stallsPerBuffer) {
            readAt += shape.stallNanoseconds;
        }
        if (readAt > shape.start + length) {
            break;
        }
        lastRead = readAt;
        while (nextRequest <= readAt) {
            timing.estimator.addAnswer(
                graph.produced(nextRequest),
                static_cast<std::int64_t>(nextRequest + 0.5 * oneMillisecond * unit(random)));
            nextRequest +=
                static_cast<double>(AudioCaptureClockEstimator::requestDelayNanoseconds(requests++));
        }
        timing.now = readAt;
        timing.readFrame = first;
        timing.handedOver = first + shape.bufferFrames;
        const std::uint64_t stamp = clock.stamp(static_cast<std::uint64_t>(shape.bufferFrames));
        if (previousStamp && stamp <= *previousStamp) {
            result.alwaysForward = false;
        }
        previousStamp = stamp;
        if (readAt >= shape.start + settled) {
            result.errors.push_back(std::fabs(static_cast<double>(stamp) - graph.capturedAt(first)));
        }
    }
    return result;
}

// PipeWire's graph skips cycles under load, far more often than timing answers come: the readings of the
// stream's queue place the buffers between answers, and a reader that stalls does not move them.
TEST(AudioCaptureClockEstimatorTest, StampsFollowAGraphThatSkipsCyclesWithinFiveMilliseconds) {
    struct Case {
        const char* name;
        SkippingGraph graph;
        // Of the distances from the true capture times, over ten minutes.
        double ninetiethPercentile;
        double ninetyNinthPercentile;
    };
    const Case cases[] = {
        {"skips as recorded, quantum 256", {}, 5 * oneMillisecond, 10 * oneMillisecond},
        {"skips as recorded, quantum 128, buffers of 960",
         {.quantumFrames = 128, .bufferFrames = 960},
         5 * oneMillisecond,
         10 * oneMillisecond},
        {"a reader stalling 150 ms now and then",
         {.stallsPerBuffer = 0.001, .stallNanoseconds = 150 * oneMillisecond},
         5 * oneMillisecond,
         10 * oneMillisecond},
        {"twice as many skips", {.skipRunsPerCycle = 0.044}, 6 * oneMillisecond, 15 * oneMillisecond},
        {"no skips", {.skipRunsPerCycle = 0}, 5 * oneMillisecond, 5 * oneMillisecond},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const StampErrors run = stampSkippingGraph(testCase.graph, 600 * oneSecond, 10 * oneSecond, 11);
        EXPECT_LT(run.percentile(0.5), 3 * oneMillisecond);
        EXPECT_LT(run.percentile(0.9), testCase.ninetiethPercentile);
        EXPECT_LT(run.percentile(0.99), testCase.ninetyNinthPercentile);
        EXPECT_TRUE(run.alwaysForward);
    }
}

TEST(AudioCaptureClockEstimatorTest, StepsOfTheServersClockMoveTheLineAndACountGoingBackStartsANewOne) {
    AudioCaptureClockEstimator estimator(nominalFrameRate, 20'000'000);
    EXPECT_FALSE(estimator.measure(0));
    const auto at = [](double seconds) { return static_cast<std::int64_t>(seconds * oneSecond); };
    const auto capturedAt = [&](std::int64_t frame) {
        return static_cast<double>(estimator.measure(frame).value().capturedNanoseconds);
    };
    // A line of eight answers 250 ms apart, 12000 frames each.
    const auto line = [&](double start) {
        for (std::int64_t index = 0; index < 8; ++index) {
            estimator.addAnswer(index * 12000, at(start + 0.25 * static_cast<double>(index)));
        }
    };
    line(10);
    EXPECT_NEAR(capturedAt(96000), at(12), 1e3);
    EXPECT_NEAR(estimator.measure(0)->frameNanoseconds, oneSecond / nominalFrameRate, 1e-6);

    // 100 ms earlier than the line: the line moves there.
    estimator.addAnswer(96000, at(11.9));
    EXPECT_EQ(estimator.stepCount(), 1u);
    EXPECT_NEAR(capturedAt(96000), at(11.9), 1e3);
    // A count that goes back: the server started again.
    line(13);
    EXPECT_EQ(estimator.stepCount(), 2u);
    EXPECT_NEAR(capturedAt(0), at(13), 1e3);
    // One answer later than the line is not a step; three in a row are, and the line keeps its slope.
    estimator.addAnswer(96000, at(15.1));
    EXPECT_NEAR(capturedAt(96000), at(15), 1e3);
    EXPECT_EQ(estimator.stepCount(), 2u);
    estimator.addAnswer(108000, at(15.35));
    estimator.addAnswer(120000, at(15.6));
    EXPECT_EQ(estimator.stepCount(), 3u);
    EXPECT_NEAR(capturedAt(120000), at(15.6), 1e3);
    estimator.reset();
    EXPECT_FALSE(estimator.measure(0));
}

// The block the server mixes at once, from the steps of the answers' count: whole quanta of a graph show the
// quantum once there are enough steps; a count that moves by any amount shows none worth the name; a new
// start of the count learns it afresh.
TEST(AudioCaptureClockEstimatorTest, AnswersCountingInWholeBlocksShowTheBlock) {
    const auto blockAfter = [](AudioCaptureClockEstimator& estimator, std::int64_t first,
                               const std::vector<std::int64_t>& steps) {
        std::int64_t frame = first;
        std::int64_t time = 10 * static_cast<std::int64_t>(oneSecond);
        estimator.addAnswer(frame, time);
        for (const std::int64_t step : steps) {
            frame += step;
            time += step * static_cast<std::int64_t>(oneSecond) / nominalFrameRate;
            estimator.addAnswer(frame, time);
        }
        return estimator.measure(frame).value().mixedBlockFrames;
    };
    AudioCaptureClockEstimator estimator(nominalFrameRate, 20'000'000);
    EXPECT_EQ(blockAfter(estimator, 0, {12032, 11776, 12288, 12032, 11520, 12544, 12032}), 0u)
        << "seven steps are not yet enough";
    estimator.addAnswer(96768, 12 * static_cast<std::int64_t>(oneSecond));
    EXPECT_EQ(estimator.measure(96768).value().mixedBlockFrames, 256u);

    AudioCaptureClockEstimator anyAmount(nominalFrameRate, 20'000'000);
    EXPECT_LE(blockAfter(anyAmount, 0, {12001, 11990, 12013, 12007, 11996, 12000, 12011, 11989}), 2u);

    EXPECT_EQ(blockAfter(anyAmount, 0, {11520, 12480, 11520, 12480, 12000, 11520, 12480, 12000}), 480u)
        << "after a new start, only its own steps count";
}

TEST(AudioCaptureClockEstimatorTest, RequestsComeEvery250MillisecondsOnAverageInPhasesSpreadOverABlock) {
    double total = 0;
    std::vector<int> phases(8, 0);
    double time = 0;
    for (std::uint64_t index = 0; index < 400; ++index) {
        const auto delay = static_cast<double>(AudioCaptureClockEstimator::requestDelayNanoseconds(index));
        EXPECT_GE(delay, 210 * oneMillisecond);
        EXPECT_LE(delay, 290 * oneMillisecond);
        total += delay;
        time += delay;
        // A block of 25 ms: 250 ms is exactly ten of them, the worst case for a steady rate.
        ++phases[static_cast<std::size_t>(std::fmod(time, 25 * oneMillisecond) / (25 * oneMillisecond) * 8)];
    }
    EXPECT_NEAR(total / 400, 250 * oneMillisecond, 0.2 * oneMillisecond);
    for (const int count : phases) {
        EXPECT_GT(count, 400 / 8 / 2);
    }
}

}  // namespace
}  // namespace quillbridge
