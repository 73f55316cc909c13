/*
 * Fills the audio server's output buffers from the shared microphone ring, following the writer
 * through the atomics in MicrophoneAudioState. Each read applies any reset the start of IO asked
 * for and snapshots the stream serial, write position and target. It then resynchronises on a new
 * stream or a lapped ring, decides whether to start or stop playing, and drops chunks when the
 * queue stays far over target. Frames are rendered by renderFrame at the rate playbackRate picks.
 * Afterwards read publishes the read position, counts an underflow if a frame was missing and
 * records when the first rendered frame plays.
 */
#include "microphone_plugin/MicrophoneAdaptiveReader.hpp"

#include <algorithm>
#include <cmath>

namespace quillbridge {

std::uint64_t microphoneTicksToNanoseconds(std::uint64_t ticks, double nanosecondsPerTick) {
    // Returns the ticks unchanged for a factor of 1.0, which keeps them exact above 2^53, where a
    // double cannot hold every integer; other factors are multiplied and rounded to the nearest
    // nanosecond.
    if (nanosecondsPerTick == 1.0) {
        return ticks;
    }
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(ticks) * nanosecondsPerTick));
}

double MicrophoneAdaptiveReader::playbackRate(std::uint64_t queuedFrames, std::uint32_t targetFrames) {
    double target = targetFrames;
    // With a target of 1440: 2160 queued gives 1 + 0.02 × 720 ÷ 1440 = 1.01; 0 queued gives 0.98;
    // 4320 queued gives 1.04, clamped to 1.02.
    double rate = 1.0 + 0.02 * (static_cast<double>(queuedFrames) - target) / target;
    return std::clamp(rate, 0.98, 1.02);
}

void MicrophoneAdaptiveReader::applyRequestedReset() {
    // This acquire pairs with the fetch_add in resetForStartIO, so once a new generation is seen
    // the zeroed shared fields are visible too. The reader-owned fields are reset below, and the
    // generation is stored last to mark the reset as done.
    std::uint64_t requested = state_.resetGeneration.load(std::memory_order_acquire);
    if (requested == state_.readerResetGeneration.load(std::memory_order_relaxed)) {
        return;
    }
    streamSerial_ = 0;
    readPosition_ = 0;
    phase_ = 0;
    previousTarget_ = microphoneMinimumTargetFrames;
    playing_ = false;
    state_.publishedReadPosition.store(0, std::memory_order_release);
    state_.renderedTimes.write(0, 0);
    state_.readerResetGeneration.store(requested, std::memory_order_release);
}

bool MicrophoneAdaptiveReader::startTimeHasCome(const MicrophoneTimeStamp& outputTime,
                                                double nanosecondsPerTick) const {
    std::int64_t startTime = state_.streamStartHostTimeNanoseconds.load(std::memory_order_relaxed);
    // With no start time or no valid host time, the start is not held back.
    if (startTime <= 0 || !outputTime.hasValidHostTime()) {
        return true;
    }
    return microphoneTicksToNanoseconds(outputTime.hostTime, nanosecondsPerTick) >=
           static_cast<std::uint64_t>(startTime);
}

bool MicrophoneAdaptiveReader::renderFrame(std::uint64_t writePosition, double rate, float& sample,
                                           std::uint64_t& sourceTime) {
    std::uint64_t position = readPosition_;
    float current = 0;
    if (position >= writePosition || !state_.slots.load(position, current, sourceTime)) {
        return false;
    }
    sample = current;
    float next = 0;
    // Interpolates toward the next frame only when that frame is written and complete; otherwise
    // the current sample plays alone.
    if (writePosition - position >= 2 && state_.slots.loadSample(position + 1, next)) {
        sample = current + (next - current) * static_cast<float>(phase_);
    }
    // From phase 0.5 at rate 1.01 the phase becomes 1.51, so the position moves one frame and 0.51
    // remains. The loop never moves the position past writePosition.
    phase_ += rate;
    while (phase_ >= 1.0 && readPosition_ < writePosition) {
        ++readPosition_;
        phase_ -= 1.0;
    }
    return true;
}

std::uint64_t MicrophoneAdaptiveReader::dropChunksOverTarget(std::uint64_t queued, std::uint32_t target) {
    constexpr double averaging = 1.0 / 16;
    // An exponential average weighted 1/16, so one large cycle alone does not trigger a drop.
    averageQueued_ += (static_cast<double>(queued) - averageQueued_) * averaging;
    const std::uint64_t chunk = microphoneChunkFrames;
    if (averageQueued_ <= 2.0 * target || queued < target + chunk) {
        return queued;
    }
    // Consumed slower than written beyond what the rate makes up: without this the queue would grow until
    // the writer laps the reader. Whole chunks are skipped, down to the target.
    const std::uint64_t chunks = (queued - target) / chunk;
    readPosition_ += chunks * chunk;
    averageQueued_ -= static_cast<double>(chunks * chunk);
    state_.droppedChunkCount.fetch_add(chunks, std::memory_order_relaxed);
    return queued - chunks * chunk;
}

void MicrophoneAdaptiveReader::read(std::uint32_t frameCount, const MicrophoneTimeStamp& outputTime,
                                    double nanosecondsPerTick, float* output) {
    applyRequestedReset();
    // A snapshot at entry: the stream, then its positions and the target.
    std::uint64_t streamSerial = state_.streamSerial.load(std::memory_order_acquire);
    std::uint64_t writePosition = state_.writePosition.load(std::memory_order_acquire);
    std::uint32_t target = state_.targetBufferFrames.load(std::memory_order_relaxed);

    // A new stream restarts reading at position 0 and waits for the target again.
    if (streamSerial != streamSerial_) {
        streamSerial_ = streamSerial;
        readPosition_ = 0;
        phase_ = 0;
        previousTarget_ = target;
        playing_ = false;
        state_.publishedReadPosition.store(0, std::memory_order_release);
    }
    // When the writer is more than a ring ahead, older frames have been overwritten. With read 0
    // and write 20000, the read jumps to 3616, the oldest frame still held.
    if (readPosition_ + microphoneRingFrameCount < writePosition) {
        readPosition_ = writePosition - microphoneRingFrameCount;
        phase_ = 0;
    }
    std::uint64_t queued = writePosition > readPosition_ ? writePosition - readPosition_ : 0;
    // A target raised while the queue is below it stops playing, so the reader refills to the new
    // target instead of starving.
    if (playing_ && queued < target && target > previousTarget_) {
        playing_ = false;
        phase_ = 0;
    }
    previousTarget_ = target;
    if (!playing_ && queued >= target && startTimeHasCome(outputTime, nanosecondsPerTick)) {
        playing_ = true;
        // Seeding the average at the target means a drop needs the queue to stay high over several
        // cycles.
        averageQueued_ = target;
    }
    if (playing_) {
        queued = dropChunksOverTarget(queued, target);
    }
    double rate = playbackRate(queued, target);

    bool starved = false;
    Rendered rendered;
    for (std::uint32_t index = 0; index < frameCount; ++index) {
        // Each frame starts as silence, which remains when not playing or when the frame is
        // missing.
        output[index] = 0;
        if (!playing_) {
            continue;
        }
        std::uint64_t sourceTime = 0;
        if (!renderFrame(writePosition, rate, output[index], sourceTime)) {
            starved = true;
            continue;
        }
        if (!rendered.any) {
            rendered = {true, sourceTime, index};
        }
    }

    state_.publishedReadPosition.store(readPosition_, std::memory_order_release);
    // One underflow per starved cycle, however many frames were missing.
    if (starved) {
        state_.underflowCount.fetch_add(1, std::memory_order_relaxed);
        playing_ = false;
        phase_ = 0;
    }
    if (rendered.any && outputTime.hasValidHostTime()) {
        // The first rendered frame's host time is the cycle's host time plus its index at 48000
        // frames per second; index 96 adds 2,000,000 ns.
        std::uint64_t hostTime =
            microphoneTicksToNanoseconds(outputTime.hostTime, nanosecondsPerTick) +
            std::uint64_t{rendered.index} * nanosecondsPerSecond / microphoneFramesPerSecond;
        state_.renderedTimes.write(rendered.sourceTimeNanoseconds, hostTime);
    }
    state_.readFrames.fetch_add(frameCount, std::memory_order_relaxed);
}

}  // namespace quillbridge
