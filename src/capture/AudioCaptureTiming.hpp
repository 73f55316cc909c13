#pragma once

#include <cstdint>
#include <optional>

namespace quillbridge {

// What the sound server's timing says of the first frame of a capture stream not yet read.
struct AudioCaptureMeasure {
    // When that frame was captured (CLOCK_MONOTONIC nanoseconds).
    std::uint64_t capturedNanoseconds = 0;
    // How long one frame lasts by the server's clock, as the recent answers show it.
    double frameNanoseconds = 0;
    // How many frames the server has handed over to the stream from that frame on (the stream's queue, the
    // buffer about to be read included), at the moment of the measure; 0 when not known. The newest of them
    // had been mixed by then.
    std::uint64_t handedOverFrames = 0;
    // The block the server mixes at once (PipeWire's quantum), as its timing answers show it: what every
    // recent step of their count is a whole number of; 0 when not known.
    std::uint64_t mixedBlockFrames = 0;
};

// The timing of a capture stream as the sound server measures it, read when a captured buffer is stamped.
// Times are CLOCK_MONOTONIC nanoseconds, like every host media time.
class AudioCaptureTiming {
public:
    virtual ~AudioCaptureTiming() = default;

    virtual std::uint64_t nowNanoseconds() = 0;
    // Nothing while the server has not told.
    virtual std::optional<AudioCaptureMeasure> unreadAudioMeasure() = 0;
};

}  // namespace quillbridge
