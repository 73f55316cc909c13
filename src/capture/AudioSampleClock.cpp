#include "capture/AudioSampleClock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillbridge {

std::uint64_t AudioSampleClock::nominalNanoseconds(std::uint64_t frames) const {
    if (sampleRate_ == 0) {
        return 0;
    }
    // Whole seconds and the remainder apart, so long counts cannot overflow.
    return frames / sampleRate_ * 1'000'000'000u + frames % sampleRate_ * 1'000'000'000u / sampleRate_;
}

std::uint64_t AudioSampleClock::counted() const {
    if (frameNanoseconds_ <= 0) {
        return *anchorNanoseconds_ + nominalNanoseconds(framesSinceAnchor_);
    }
    return *anchorNanoseconds_ + static_cast<std::uint64_t>(std::llround(
                                     static_cast<double>(framesSinceAnchor_) * frameNanoseconds_));
}

std::uint64_t AudioSampleClock::startTimeline(std::uint64_t nanoseconds, std::uint64_t frames, bool measured,
                                              double frameNanoseconds) {
    anchorNanoseconds_ = nanoseconds;
    anchorIsMeasured_ = measured;
    frameNanoseconds_ = frameNanoseconds;
    framesSinceAnchor_ = frames;
    return nanoseconds;
}

double AudioSampleClock::learnBlock(std::uint64_t firstFrame, const AudioCaptureMeasure& measure) {
    if (measure.handedOverFrames == 0 || measure.frameNanoseconds <= 0) {
        return 0;
    }
    const std::uint64_t end = firstFrame + measure.handedOverFrames;
    // The stream's start is the first end: a first reading that finds several blocks waiting takes them for
    // one, until the next readings show a smaller step.
    if (end > handedOverEnd_) {
        blockSteps_[nextBlockStep_] = end - handedOverEnd_;
        nextBlockStep_ = (nextBlockStep_ + 1) % blockStepsKept;
        blockStepCount_ = std::min(blockStepCount_ + 1, blockStepsKept);
        handedOverEnd_ = end;
    }
    if (blockStepCount_ == 0 || measure.mixedBlockFrames == 0) {
        return 0;
    }
    // The server's block as its answers show it, but never more than the reader was handed at once: answers
    // that happened to step alike would show a block of their common step.
    const std::uint64_t handedAtOnce = *std::min_element(
        blockSteps_.begin(), blockSteps_.begin() + static_cast<std::ptrdiff_t>(blockStepCount_));
    return static_cast<double>(std::min(measure.mixedBlockFrames, handedAtOnce)) * measure.frameNanoseconds;
}

double AudioSampleClock::placeAt(const Reading& reading, std::uint64_t frame, double frameNanoseconds) {
    return reading.nanoseconds +
           static_cast<double>(static_cast<std::int64_t>(frame - reading.frame)) * frameNanoseconds;
}

double AudioSampleClock::keptReadingsScatter(std::uint64_t frame, double frameNanoseconds) const {
    const Range kept = keptReadingsRange(frame, frameNanoseconds, 0);
    return std::max(readingCount_ >= 2 ? kept.highest - kept.lowest : 0.0, minimumStepNanoseconds);
}

AudioSampleClock::Range AudioSampleClock::keptReadingsRange(std::uint64_t frame, double frameNanoseconds,
                                                            std::size_t newestLeftOut) const {
    Range range{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (std::size_t age = newestLeftOut; age < readingCount_; ++age) {
        const double placed = placeAt(newestReading(age), frame, frameNanoseconds);
        range.lowest = std::min(range.lowest, placed);
        range.highest = std::max(range.highest, placed);
    }
    return range;
}

std::optional<double> AudioSampleClock::placeByReadings(std::uint64_t now, std::uint64_t firstFrame,
                                                        const AudioCaptureMeasure& measure, double block) {
    if (measure.handedOverFrames == 0 || measure.frameNanoseconds <= 0) {
        return std::nullopt;
    }
    const double reading =
        static_cast<double>(now) - static_cast<double>(measure.handedOverFrames) * measure.frameNanoseconds;
    const auto place = [&](const Reading& value) {
        return placeAt(value, firstFrame, measure.frameNanoseconds);
    };
    // Later than the count by more than the threshold: either the server's timeline moved on, and the
    // readings stay late by as much, or the reader fell behind: it reads what waited for it in a burst, each
    // buffer closer to when it came, and later again whenever it stalls once more. Only late readings that
    // agree with each other (within the kept readings' scatter) for a while are a step.
    const double reference = anchorNanoseconds_ && anchorIsMeasured_
                                 ? static_cast<double>(counted())
                                 : static_cast<double>(measure.capturedNanoseconds);
    const bool late = reading > reference + static_cast<double>(resyncThresholdNanoseconds_);
    if (!late) {
        lateSince_.reset();
    } else if (!lateSince_ || std::fabs(reading - place(lateRunStart_)) >
                                  keptReadingsScatter(firstFrame, measure.frameNanoseconds)) {
        // The first late reading, or one that places the stream elsewhere than the first of the run did: the
        // run starts again here, so that the time the reader was behind does not count.
        lateSince_ = now;
        lateRunStart_ = {reading, firstFrame};
    }
    if (!late || now - *lateSince_ >= lateReadingsForStepNanoseconds) {
        if (late) {
            // Late alike for a while: the server's timeline moved on, the readings before no longer apply.
            readingCount_ = 0;
            nextReading_ = 0;
        }
        readings_[nextReading_] = {reading, firstFrame};
        nextReading_ = (nextReading_ + 1) % readingsKept;
        readingCount_ = std::min(readingCount_ + 1, readingsKept);
        readingsSinceOneLeftOut_ = std::min<std::size_t>(readingsSinceOneLeftOut_ + 1, 2);
    } else {
        readingsSinceOneLeftOut_ = 0;
    }
    if (readingCount_ == 0) {
        return std::nullopt;
    }
    std::array<double, readingsKept> placed{};
    if (readingCount_ >= 2 + stepReadings && readingsSinceOneLeftOut_ >= 2) {
        // The two newest readings, one after the other, both later than every older one by more than the
        // older ones spread and agreeing with each other within it: the server's timeline stepped on by more
        // than its readings scatter; the older ones no longer apply. (A reader that worked through what
        // waited for it reads each buffer closer to when it came: its last late readings disagree.)
        const Range older = keptReadingsRange(firstFrame, measure.frameNanoseconds, 2);
        const double spread = std::max(older.highest - older.lowest, minimumStepNanoseconds);
        const double stepAbove = older.highest + spread;
        if (place(newestReading(0)) > stepAbove && place(newestReading(1)) > stepAbove &&
            std::fabs(place(newestReading(0)) - place(newestReading(1))) <= spread) {
            const Reading last = newestReading(0);
            const Reading previous = newestReading(1);
            readings_[0] = previous;
            readings_[1] = last;
            readingCount_ = 2;
            nextReading_ = 2;
        }
    }
    for (std::size_t index = 0; index < readingCount_; ++index) {
        placed[index] = place(readings_[index]);
    }
    if (block > 0) {
        // Each reading is early by where its newest frame fell in its block: the latest is the closest.
        return *std::max_element(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(readingCount_));
    }
    const auto middle = placed.begin() + static_cast<std::ptrdiff_t>(readingCount_ / 2);
    std::nth_element(placed.begin(), middle, placed.begin() + static_cast<std::ptrdiff_t>(readingCount_));
    return *middle;
}

std::uint64_t AudioSampleClock::stamp(std::uint64_t frames) {
    const std::uint64_t now = timing_.nowNanoseconds();
    const std::uint64_t firstFrame = framesRead_;
    framesRead_ += frames;
    const std::optional<AudioCaptureMeasure> measure = timing_.unreadAudioMeasure();
    if (!measure) {
        // Without the server's measure, the buffer's last frame counts as taken just now.
        const std::uint64_t ago = nominalNanoseconds(frames);
        const std::uint64_t expected = now > ago ? now - ago : 0;
        if (anchorNanoseconds_) {
            const std::uint64_t count = counted();
            // Yet it was complete when it was read: a count later than that (anchored on a buffer read late,
            // or run ahead at a rate measured before the measure went missing) is set back to the reading.
            const double duration = frameNanoseconds_ > 0 ? static_cast<double>(frames) * frameNanoseconds_
                                                          : static_cast<double>(ago);
            const double bound = static_cast<double>(now) - duration;
            const std::uint64_t latest = bound > 0 ? static_cast<std::uint64_t>(std::llround(bound)) : 0;
            if (count > latest) {
                ++resyncCount_;
                return startTimeline(latest, frames, anchorIsMeasured_, frameNanoseconds_);
            }
            if (anchorIsMeasured_ || count + resyncThresholdNanoseconds_ >= expected) {
                framesSinceAnchor_ += frames;
                return count;
            }
            ++resyncCount_;
        }
        catchingUp_ = false;
        return startTimeline(expected, frames, false, 0);
    }

    const double frameNanoseconds = measure->frameNanoseconds;
    const double block = learnBlock(firstFrame, *measure);
    // Whatever the measure says, a buffer was complete before it was read, but for the server's block: its
    // frames stand for moments after it was mixed at once.
    const double bound = static_cast<double>(now) + block - static_cast<double>(frames) * frameNanoseconds;
    const std::uint64_t latest = bound > 0 ? static_cast<std::uint64_t>(std::llround(bound)) : 0;
    const std::optional<double> placed = placeByReadings(now, firstFrame, *measure, block);
    const std::uint64_t target =
        std::min(placed ? static_cast<std::uint64_t>(std::llround(std::max(*placed, 0.0)))
                        : measure->capturedNanoseconds,
                 latest);
    if (!anchorNanoseconds_ || !anchorIsMeasured_) {
        // The first measure replaces the guess made at reading.
        if (anchorNanoseconds_) {
            ++resyncCount_;
        }
        catchingUp_ = false;
        return startTimeline(target, frames, true, frameNanoseconds);
    }
    const std::uint64_t count = counted();
    const double error = static_cast<double>(static_cast<std::int64_t>(target - count));
    const auto threshold = static_cast<double>(resyncThresholdNanoseconds_);
    if (error > threshold) {
        // The server lost data: the timeline moves on to its measure.
        ++resyncCount_;
        catchingUp_ = false;
        return startTimeline(target, frames, true, frameNanoseconds);
    }
    if (error < -threshold) {
        if (!catchingUp_) {
            ++resyncCount_;
        }
        catchingUp_ = true;
    } else {
        catchingUp_ = false;
    }
    if (placed && error > static_cast<double>(forwardStepNanoseconds)) {
        // By the readings the server's timeline moved on (it skipped cycles): so does the count.
        ++resyncCount_;
        return startTimeline(target, frames, true, frameNanoseconds);
    }
    const double limit =
        maxSlew * static_cast<double>(frames) *
        (frameNanoseconds > 0 ? frameNanoseconds : 1e9 / std::max<std::uint32_t>(sampleRate_, 1));
    const auto correction = static_cast<std::int64_t>(std::llround(std::clamp(error, -limit, limit)));
    if (correction == 0 && frameNanoseconds == frameNanoseconds_ && count <= latest) {
        framesSinceAnchor_ += frames;
        return count;
    }
    const std::uint64_t next = count + static_cast<std::uint64_t>(correction);
    if (placed && next > latest && static_cast<double>(next - latest) > limit) {
        // Past the reading's bound by more than a smooth step (the readings scatter): the count is set back.
        ++resyncCount_;
    }
    return startTimeline(std::min(next, latest), frames, true, frameNanoseconds);
}

}  // namespace quillbridge
