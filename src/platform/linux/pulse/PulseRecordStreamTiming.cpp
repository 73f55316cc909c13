#include "platform/linux/pulse/PulseRecordStreamTiming.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace quillbridge {

void PulseRecordStreamTiming::reset(pa_stream* stream, std::uint32_t sampleRate, std::size_t frameBytes) {
    stream_ = stream;
    sampleRate_ = sampleRate;
    frameBytes_ = frameBytes;
    estimator_ = AudioCaptureClockEstimator(sampleRate, stepThresholdNanoseconds_);
    lastCapturedFrame_.reset();
    latestSinkLatencyNanoseconds_ = 0;
    sinkLatenciesSeen_ = 0;
}

std::uint64_t PulseRecordStreamTiming::nowNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::int64_t PulseRecordStreamTiming::frames(std::int64_t bytes) const {
    return frameBytes_ == 0 ? 0 : bytes / static_cast<std::int64_t>(frameBytes_);
}

void PulseRecordStreamTiming::timingUpdated() {
    const pa_timing_info* timing = stream_ != nullptr ? pa_stream_get_timing_info(stream_) : nullptr;
    // While the source does not run its queue does not grow with time: such an answer tells nothing.
    if (timing == nullptr || timing->playing == 0 || timing->write_index_corrupt != 0 ||
        timing->write_index < 0 || sampleRate_ == 0) {
        return;
    }
    // The server answered transport_usec ago; by then the frames up to write_index, and source_usec more
    // still in the device, had been captured, the newest of them to be played sink_usec later.
    const auto answered = static_cast<std::int64_t>(nowNanoseconds()) -
                          static_cast<std::int64_t>(timing->transport_usec) * 1000;
    const std::int64_t captured =
        frames(timing->write_index) +
        static_cast<std::int64_t>(timing->source_usec) * static_cast<std::int64_t>(sampleRate_) / 1'000'000;
    const std::int64_t sink = static_cast<std::int64_t>(timing->sink_usec) * 1000;
    latestSinkLatencyNanoseconds_ = sink;
    // An answer that finds the count where the last one left it, or where the stream started, was given while
    // no audio flowed: it tells nothing of the server's rate. Nor of when the stream's first frames are
    // mixed: an idle sink mixes far ahead and sleeps until that has played, and the latency it reports
    // meanwhile is what it still has to play of audio mixed before the stream was there; the stream's first
    // frames come when it wakes.
    if (captured == lastCapturedFrame_.value_or(0)) {
        return;
    }
    recentSinkLatencies_[sinkLatenciesSeen_++ % recentSinkLatencies_.size()] = sink;
    lastCapturedFrame_ = captured;
    estimator_.addAnswer(captured, answered + sink);
}

std::optional<AudioCaptureMeasure> PulseRecordStreamTiming::unreadAudioMeasure() {
    const pa_timing_info* timing = stream_ != nullptr ? pa_stream_get_timing_info(stream_) : nullptr;
    if (timing == nullptr || timing->read_index_corrupt != 0 || !lastCapturedFrame_) {
        return std::nullopt;
    }
    // When the first unread frame plays, less how far ahead the sink mixes just after it mixed a block (the
    // most of the recent answers while audio flowed): when it was mixed.
    std::optional<AudioCaptureMeasure> measure = estimator_.measure(frames(timing->read_index));
    if (measure) {
        const std::size_t kept = std::min(sinkLatenciesSeen_, recentSinkLatencies_.size());
        const auto sink = static_cast<std::uint64_t>(
            kept == 0 ? latestSinkLatencyNanoseconds_
                      : *std::max_element(recentSinkLatencies_.begin(), recentSinkLatencies_.begin() + kept));
        measure->capturedNanoseconds =
            measure->capturedNanoseconds > sink ? measure->capturedNanoseconds - sink : 0;
        // What the stream holds from the read position on: handed over by now.
        const std::size_t readable = pa_stream_readable_size(stream_);
        if (readable != static_cast<std::size_t>(-1)) {
            measure->handedOverFrames =
                static_cast<std::uint64_t>(frames(static_cast<std::int64_t>(readable)));
        }
    }
    return measure;
}

}  // namespace quillbridge
