#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/AudioCaptureTiming.hpp"

namespace quillbridge {

// The sound server's clock as its timing answers show it. Each answer says that frame n of a stream (counted
// from its start) had been captured by CLOCK_MONOTONIC time t. A server hands captured audio over in blocks,
// and an answer may be read late, so an answer is late by up to a block or so, never early. A server's clock
// runs at its own rate (a sound card's crystal, a graph that skips cycles), which can be several percent off
// the nominal one.
//
// The estimate is a line: its slope (nanoseconds a frame) is the least-squares fit of the answers of the last
// half minute (answersKept), shrunk towards the nominal rate as far as their scatter leaves it uncertain; it
// is then laid under the answers of the last 16 seconds (recentAnswers), as the earliest of them are the
// closest to the truth: with 64 answers the line is rarely more than a few percent of a block late. Answers
// are asked for at a steady rate (requestDelayNanoseconds, not the server library's backing-off updates) so
// the window always holds recent ones; the intervals vary a little so that they do not keep one phase of the
// server's blocks. Once a line has a few answers, an answer earlier than it by more than the step threshold,
// or several in a row later than it by more than that and well beyond the spread of the recent answers (the
// server lost or skipped data), are a step of the server's clock: the line moves to them and keeps its slope.
// A count that goes back starts a new line.
//
// The answers also show the block the server mixes at once: its count moves in whole blocks (PipeWire's
// quantum), so the greatest common divisor of the steps between the last `blockSteps` answers is the block,
// once there are that many; a server whose count moves by any amount shows a block of a frame or a few.
//
// No allocation: it runs on the sound server connection's thread.
class AudioCaptureClockEstimator {
public:
    AudioCaptureClockEstimator(std::uint32_t sampleRate, std::uint64_t stepThresholdNanoseconds);

    // A new stream: earlier answers no longer count.
    void reset();
    void addAnswer(std::int64_t frame, std::int64_t capturedNanoseconds);
    // When `frame` was captured, and how long a frame lasts; nothing before the first answer.
    std::optional<AudioCaptureMeasure> measure(std::int64_t frame) const;

    // New starts of the count and steps of the server's clock seen.
    std::uint64_t stepCount() const { return steps_; }

    // How long to wait before asking for the next answer: 250 ms on average, 230 to 270 ms apart in a
    // sequence that spreads the moments of asking evenly over any block of the server's up to 40 ms.
    static std::uint64_t requestDelayNanoseconds(std::uint64_t requestIndex);

    static constexpr std::size_t answersKept = 128;
    static constexpr std::size_t recentAnswers = 64;
    static constexpr std::size_t laterAnswersForStep = 3;
    // Until a line has this many answers its slope is still being learnt: every answer counts.
    static constexpr std::size_t answersBeforeChecks = 8;
    static constexpr std::size_t blockSteps = 8;

private:
    struct Answer {
        std::int64_t frame = 0;
        std::int64_t nanoseconds = 0;
        // Later than the line by more than the step threshold when it came: left out of the fit.
        bool late = false;
    };

    const Answer& answer(std::size_t indexFromOldest) const {
        return answers_[(first_ + indexFromOldest) % answersKept];
    }
    // How much later than the line an answer is.
    double deviation(const Answer& value) const;
    // Moves every answer but the newest ones by a step of the server's clock.
    void shiftOlderThan(std::size_t newest, double nanoseconds);
    void fit();
    // The block by the last `blockSteps` steps of the answers' count; 0 while there are fewer.
    std::uint64_t mixedBlock() const;

    double nominalFrameNanoseconds_;
    double stepThresholdNanoseconds_;
    std::array<Answer, answersKept> answers_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::size_t laterInARow_ = 0;
    std::uint64_t steps_ = 0;
    // The line: frame `referenceFrame_` at `referenceNanoseconds_ + offsetNanoseconds_`, then
    // frameNanoseconds_ a frame.
    bool fitted_ = false;
    std::int64_t referenceFrame_ = 0;
    std::int64_t referenceNanoseconds_ = 0;
    double offsetNanoseconds_ = 0;
    double frameNanoseconds_ = 0;
    // The spread of the recent answers above the line.
    double scatterNanoseconds_ = 0;
    // mixedBlock() as of the newest answer.
    std::uint64_t mixedBlockFrames_ = 0;
};

}  // namespace quillbridge
