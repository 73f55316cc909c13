#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/AudioCaptureTiming.hpp"

namespace quillbridge {

// Presentation times of captured audio: the capture time of each buffer's first frame by the sound server's
// clock, in CLOCK_MONOTONIC nanoseconds. Consecutive buffers are spaced by their durations at the server's
// measured frame rate (which can be well off the nominal one), and the small differences between that count
// and the server's measure are taken up smoothly, at most `maxSlew` of a buffer's duration per buffer, so
// that times never go backwards. When the server's measure is later than the count by more than the threshold
// (it lost data), the timeline moves on to it at once; when it is earlier by more, it is taken up smoothly as
// well. Both count as a resync. A buffer is never stamped later than its reading less its duration, but
// for the server's block (below).
//
// When the server also tells how much it has handed over to the stream
// (AudioCaptureMeasure::handedOverFrames), the readings place the buffers: the server had handed over the
// newest frame by the moment of reading, which puts the buffer's first frame that much earlier (but see the
// server's block, below). A server that skips cycles of its graph (PipeWire under load) moves its timeline on
// by a few milliseconds at a time, far more often than its timing answers come; the readings see each such
// step within a few buffers. The middle of the last `readingsKept` readings (the latest, once the server's
// block is known), each carried to the buffer at the measured frame duration, is the buffer's capture time; a
// count behind it by more than `forwardStepNanoseconds` moves on to it at once (the server's timeline did; a
// resync), smaller differences are taken up smoothly as above, and a count past the reading's bound by more
// than a smooth step is set back to it (a resync too). When the two newest readings, one after the other,
// are both later than the older ones by more than those scatter and agree with each other within it, the
// timeline stepped on and only the newest readings count. A reading later than the count by more than the
// threshold is left out until such readings have agreed with the first of them (within the kept readings'
// scatter) for `lateReadingsForStepNanoseconds` (then only it counts): a server's timeline that moved on
// stays late by as much, while a reader that fell behind, however far behind it already was, reads what
// waited for it in a burst, each buffer closer to when it came, and later again when it stalls once more.
//
// The server mixes a block (PipeWire's quantum) at once and hands it over a moment later, alone or gathered
// with earlier ones into the stream's fragment; its frames stand for the block's length from the moment it
// was mixed on, so the newest of them stands for a moment still to come when it arrives. A reading is thus
// early by as much as a block, by where the fragment's end fell in its block, and late only by the moment of
// handing over. Once the block is known, the latest of the readings (not their middle) places the buffer, and
// a buffer may be stamped up to a block later than its reading less its duration. The block is what the
// server's answers show (AudioCaptureMeasure::mixedBlockFrames), at most the smallest step by which the
// handed-over count grew in the last `blockStepsKept` readings that found it grown.
//
// While the server has not told its timing yet, a buffer counts as captured just before it was read, buffers
// are spaced exactly by their nominal durations, and the count is set again when it falls behind the time
// of reading by more than the threshold, or is later than the reading allows; the first measure from the
// server then replaces that guess. A measure missing for a while keeps the measured count, held to the same
// bound. After reset() a new timeline starts.
class AudioSampleClock {
public:
    static constexpr double maxSlew = 0.05;
    static constexpr std::uint64_t forwardStepNanoseconds = 3'000'000;
    static constexpr std::size_t readingsKept = 9;
    // How many older readings a step of the server's timeline is told against, and how far it goes at least.
    static constexpr std::size_t stepReadings = 4;
    static constexpr double minimumStepNanoseconds = 3e6;
    static constexpr std::uint64_t lateReadingsForStepNanoseconds = 30'000'000;
    static constexpr std::size_t blockStepsKept = 32;

    AudioSampleClock(std::uint32_t sampleRate, std::uint64_t resyncThresholdNanoseconds,
                     AudioCaptureTiming& timing)
        : sampleRate_(sampleRate), resyncThresholdNanoseconds_(resyncThresholdNanoseconds), timing_(timing) {}

    // The presentation time of the first frame of a buffer of `frames` frames about to be read: the first of
    // the frames not yet read.
    std::uint64_t stamp(std::uint64_t frames);
    // Frames the server reported missing: the timeline moves on without a buffer.
    void skip(std::uint64_t frames) {
        framesSinceAnchor_ += frames;
        framesRead_ += frames;
    }
    void reset() {
        anchorNanoseconds_.reset();
        framesRead_ = 0;
        readingCount_ = 0;
        nextReading_ = 0;
        lateSince_.reset();
        readingsSinceOneLeftOut_ = 0;
        handedOverEnd_ = 0;
        blockStepCount_ = 0;
        nextBlockStep_ = 0;
    }

    std::uint64_t resyncCount() const { return resyncCount_; }

private:
    std::uint64_t nominalNanoseconds(std::uint64_t frames) const;
    // Where the count has got to: the anchor plus the frames since it.
    std::uint64_t counted() const;
    std::uint64_t startTimeline(std::uint64_t nanoseconds, std::uint64_t frames, bool measured,
                                double frameNanoseconds);
    // Notes the reading of the buffer whose first frame is `firstFrame`; the capture time of that frame the
    // readings give, if any. `block`: the server's block in nanoseconds, 0 while not known.
    std::optional<double> placeByReadings(std::uint64_t now, std::uint64_t firstFrame,
                                          const AudioCaptureMeasure& measure, double block);
    // Notes how far the server has handed over by this reading; its block by the readings so far, in
    // nanoseconds (0 while no step was seen).
    double learnBlock(std::uint64_t firstFrame, const AudioCaptureMeasure& measure);

    struct Reading {
        // When frame `frame` was captured, by this reading.
        double nanoseconds = 0;
        std::uint64_t frame = 0;
    };
    struct Range {
        double lowest;
        double highest;
    };

    // The kept reading `age` readings older than the newest one.
    const Reading& newestReading(std::size_t age) const {
        return readings_[(nextReading_ + readingsKept - 1 - age) % readingsKept];
    }
    // When `frame` was captured by `reading`, carried at the given frame duration.
    static double placeAt(const Reading& reading, std::uint64_t frame, double frameNanoseconds);
    // Where the kept readings but the `newestLeftOut` newest ones place `frame`: the earliest and the latest.
    Range keptReadingsRange(std::uint64_t frame, double frameNanoseconds, std::size_t newestLeftOut) const;
    // How far apart the kept readings place `frame`, at least minimumStepNanoseconds: readings closer than
    // this agree.
    double keptReadingsScatter(std::uint64_t frame, double frameNanoseconds) const;

    std::uint32_t sampleRate_;
    std::uint64_t resyncThresholdNanoseconds_;
    AudioCaptureTiming& timing_;
    std::optional<std::uint64_t> anchorNanoseconds_;
    // Whether the anchor came from the server's measure rather than from the time of reading.
    bool anchorIsMeasured_ = false;
    // The server's frame duration the count runs at since the anchor (0: nominal, counted exactly).
    double frameNanoseconds_ = 0;
    std::uint64_t framesSinceAnchor_ = 0;
    // Taking up a measure earlier than the count by more than the threshold.
    bool catchingUp_ = false;
    std::uint64_t resyncCount_ = 0;
    // Frames stamped or skipped since the start of the stream.
    std::uint64_t framesRead_ = 0;
    // The last readings: a ring of readingCount_ of them filled from the start, the next one written at
    // nextReading_.
    std::array<Reading, readingsKept> readings_{};
    std::size_t readingCount_ = 0;
    std::size_t nextReading_ = 0;
    // Since when the readings have been later than the count by more than the threshold, agreeing with the
    // first of them, lateRunStart_.
    std::optional<std::uint64_t> lateSince_;
    Reading lateRunStart_;
    // Readings kept since one was left out as late (counted up to 2): the readings on either side of those
    // left out are not one after the other.
    std::size_t readingsSinceOneLeftOut_ = 0;
    // The end of what the server had handed over at the last reading, and the last steps by which it grew.
    std::uint64_t handedOverEnd_ = 0;
    std::array<std::uint64_t, blockStepsKept> blockSteps_{};
    std::size_t blockStepCount_ = 0;
    std::size_t nextBlockStep_ = 0;
};

}  // namespace quillbridge
