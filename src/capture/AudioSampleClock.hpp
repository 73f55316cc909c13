#pragma once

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
// well. Both count as a resync. A buffer is never stamped later than its reading less its duration.
//
// While the server has not told its timing yet, a buffer counts as captured just before it was read, buffers
// are spaced exactly by their nominal durations, and the count is set again when it drifts from the time of
// reading by more than the threshold; the first measure from the server then replaces that guess. After
// reset() a new timeline starts.
class AudioSampleClock {
public:
    static constexpr double maxSlew = 0.05;

    AudioSampleClock(std::uint32_t sampleRate, std::uint64_t resyncThresholdNanoseconds,
                     AudioCaptureTiming& timing)
        : sampleRate_(sampleRate), resyncThresholdNanoseconds_(resyncThresholdNanoseconds), timing_(timing) {}

    // The presentation time of the first frame of a buffer of `frames` frames about to be read: the first of
    // the frames not yet read.
    std::uint64_t stamp(std::uint64_t frames);
    // Frames the server reported missing: the timeline moves on without a buffer.
    void skip(std::uint64_t frames) { framesSinceAnchor_ += frames; }
    void reset() { anchorNanoseconds_.reset(); }

    std::uint64_t resyncCount() const { return resyncCount_; }

private:
    std::uint64_t nominalNanoseconds(std::uint64_t frames) const;
    // Where the count has got to: the anchor plus the frames since it.
    std::uint64_t counted() const;
    std::uint64_t startTimeline(std::uint64_t nanoseconds, std::uint64_t frames, bool measured,
                                double frameNanoseconds);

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
};

}  // namespace quillbridge
