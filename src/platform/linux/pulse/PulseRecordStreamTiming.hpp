#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <pulse/stream.h>

#include "capture/AudioCaptureClockEstimator.hpp"
#include "capture/AudioCaptureTiming.hpp"

namespace quillbridge {

// When the frames of a record stream were captured, from the sound server's timing answers for the stream
// (asked for every 250 ms or so by the owner, see AudioCaptureClockEstimator::requestDelayNanoseconds): each
// tells how far the server had written into the stream's queue (plus what the device still held) at the
// moment it answered, which places that frame on the CLOCK_MONOTONIC timeline; the estimator draws the
// server's clock through the recent answers, drift included, and the read position gives the frame to place.
// The measure also tells how much the stream holds from the read position on (handed over by now), from which
// AudioSampleClock places each buffer between the answers.
// Used on the connection's loop thread (with its lock held) only.
class PulseRecordStreamTiming final : public AudioCaptureTiming {
public:
    explicit PulseRecordStreamTiming(std::uint64_t stepThresholdNanoseconds)
        : estimator_(0, stepThresholdNanoseconds), stepThresholdNanoseconds_(stepThresholdNanoseconds) {}

    // A new stream (or none): earlier answers no longer count.
    void reset(pa_stream* stream, std::uint32_t sampleRate, std::size_t frameBytes);
    // The stream's latency-update callback: an answer came.
    void timingUpdated();

    std::uint64_t nowNanoseconds() override;
    // From the stream's read position (advanced by pa_stream_drop); nothing before the first answer that
    // found audio in the stream.
    std::optional<AudioCaptureMeasure> unreadAudioMeasure() override;

private:
    std::int64_t frames(std::int64_t bytes) const;

    pa_stream* stream_ = nullptr;
    std::uint32_t sampleRate_ = 0;
    std::size_t frameBytes_ = 0;
    AudioCaptureClockEstimator estimator_;
    std::uint64_t stepThresholdNanoseconds_;
    // How far ahead of playing the monitored sink mixes (0 for a source), by the latest answer and by the
    // recent ones that found the stream's count advanced.
    std::optional<std::int64_t> lastCapturedFrame_;
    std::int64_t latestSinkLatencyNanoseconds_ = 0;
    std::array<std::int64_t, 8> recentSinkLatencies_{};
    std::size_t sinkLatenciesSeen_ = 0;
};

}  // namespace quillbridge
