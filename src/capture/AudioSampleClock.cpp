#include "capture/AudioSampleClock.hpp"

#include <algorithm>
#include <cmath>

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

std::uint64_t AudioSampleClock::stamp(std::uint64_t frames) {
    const std::uint64_t now = timing_.nowNanoseconds();
    const std::optional<AudioCaptureMeasure> measure = timing_.unreadAudioMeasure();
    if (!measure) {
        // Without the server's measure, the buffer's last frame counts as taken just now.
        const std::uint64_t ago = nominalNanoseconds(frames);
        const std::uint64_t expected = now > ago ? now - ago : 0;
        if (anchorNanoseconds_) {
            const std::uint64_t count = counted();
            const std::uint64_t drift = count > expected ? count - expected : expected - count;
            if (anchorIsMeasured_ || drift <= resyncThresholdNanoseconds_) {
                framesSinceAnchor_ += frames;
                return count;
            }
            ++resyncCount_;
        }
        catchingUp_ = false;
        return startTimeline(expected, frames, false, 0);
    }

    const double frameNanoseconds = measure->frameNanoseconds;
    // Whatever the measure says, a buffer was complete before it was read.
    const auto duration =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * frameNanoseconds));
    const std::uint64_t latest = now > duration ? now - duration : 0;
    const std::uint64_t target = std::min(measure->capturedNanoseconds, latest);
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
    const double limit =
        maxSlew * static_cast<double>(frames) *
        (frameNanoseconds > 0 ? frameNanoseconds : 1e9 / std::max<std::uint32_t>(sampleRate_, 1));
    const auto correction = static_cast<std::int64_t>(std::llround(std::clamp(error, -limit, limit)));
    if (correction == 0 && frameNanoseconds == frameNanoseconds_ && count <= latest) {
        framesSinceAnchor_ += frames;
        return count;
    }
    return startTimeline(std::min(count + static_cast<std::uint64_t>(correction), latest), frames, true,
                         frameNanoseconds);
}

}  // namespace quillbridge
