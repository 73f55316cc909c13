#include "capture/AudioCaptureClockEstimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quillbridge {

AudioCaptureClockEstimator::AudioCaptureClockEstimator(std::uint32_t sampleRate,
                                                       std::uint64_t stepThresholdNanoseconds)
    : nominalFrameNanoseconds_(sampleRate == 0 ? 0.0 : 1e9 / static_cast<double>(sampleRate)),
      stepThresholdNanoseconds_(static_cast<double>(stepThresholdNanoseconds)) {}

void AudioCaptureClockEstimator::reset() {
    first_ = 0;
    count_ = 0;
    laterInARow_ = 0;
    fitted_ = false;
    mixedBlockFrames_ = 0;
}

std::uint64_t AudioCaptureClockEstimator::requestDelayNanoseconds(std::uint64_t requestIndex) {
    // The k-th request is due 250 k ms plus 40 ms times the fractional part of k times the golden ratio after
    // the first: whatever the phase of 250 ms against the server's blocks, the added part spreads evenly.
    constexpr double goldenRatioFraction = 0.6180339887498949;
    const auto spread = [](std::uint64_t index) {
        const double position = static_cast<double>(index % 1'000'000) * goldenRatioFraction;
        return 40e6 * (position - std::floor(position));
    };
    const double delay = 250e6 + spread(requestIndex + 1) - spread(requestIndex);
    return static_cast<std::uint64_t>(std::llround(delay));
}

double AudioCaptureClockEstimator::deviation(const Answer& value) const {
    const double predicted = static_cast<double>(referenceNanoseconds_) + offsetNanoseconds_ +
                             frameNanoseconds_ * static_cast<double>(value.frame - referenceFrame_);
    return static_cast<double>(value.nanoseconds) - predicted;
}

void AudioCaptureClockEstimator::shiftOlderThan(std::size_t newest, double nanoseconds) {
    const auto shift = static_cast<std::int64_t>(std::llround(nanoseconds));
    for (std::size_t index = count_ - newest; index < count_; ++index) {
        // One answered while the server's data was still missing stays out.
        Answer& value = answers_[(first_ + index) % answersKept];
        value.late = deviation(value) < nanoseconds - stepThresholdNanoseconds_;
    }
    for (std::size_t index = 0; index + newest < count_; ++index) {
        answers_[(first_ + index) % answersKept].nanoseconds += shift;
    }
    laterInARow_ = 0;
    ++steps_;
}

void AudioCaptureClockEstimator::addAnswer(std::int64_t frame, std::int64_t capturedNanoseconds) {
    Answer next{frame, capturedNanoseconds, false};
    if (count_ > 0 && frame < answer(count_ - 1).frame) {
        // The server counts from a new start: nothing earlier applies.
        count_ = 0;
        laterInARow_ = 0;
        ++steps_;
    }
    std::optional<double> earlierBy;
    if (fitted_ && count_ >= answersBeforeChecks) {
        const double off = deviation(next);
        if (off < -stepThresholdNanoseconds_) {
            // Earlier than the line allows: the server's count jumped ahead.
            earlierBy = off;
        } else if (off > std::max(stepThresholdNanoseconds_, 1.5 * scatterNanoseconds_)) {
            next.late = true;
            ++laterInARow_;
        } else {
            laterInARow_ = 0;
        }
    }
    if (count_ == answersKept) {
        first_ = (first_ + 1) % answersKept;
        --count_;
    }
    answers_[(first_ + count_) % answersKept] = next;
    ++count_;
    // A step keeps the server's rate: the earlier answers move by it, so the line keeps its slope.
    if (earlierBy) {
        shiftOlderThan(1, *earlierBy);
    } else if (laterInARow_ >= laterAnswersForStep) {
        // The server lost or skipped data: the timeline goes on from the later answers, by the middle one
        // (the first may have been answered while the server's data was still missing, and none is early).
        std::array<double, laterAnswersForStep> deviations{};
        for (std::size_t index = 0; index < laterAnswersForStep; ++index) {
            deviations[index] = deviation(answer(count_ - laterAnswersForStep + index));
        }
        std::sort(deviations.begin(), deviations.end());
        const double step = deviations[laterAnswersForStep / 2];
        shiftOlderThan(laterAnswersForStep, step);
    }
    fit();
    mixedBlockFrames_ = mixedBlock();
}

void AudioCaptureClockEstimator::fit() {
    if (count_ == 0) {
        fitted_ = false;
        return;
    }
    const Answer& newest = answer(count_ - 1);
    referenceFrame_ = newest.frame;
    referenceNanoseconds_ = newest.nanoseconds;
    const auto x = [&](const Answer& value) { return static_cast<double>(value.frame - referenceFrame_); };
    const auto y = [&](const Answer& value) {
        return static_cast<double>(value.nanoseconds - referenceNanoseconds_);
    };

    double slope = nominalFrameNanoseconds_;
    std::size_t used = 0;
    double meanX = 0;
    double meanY = 0;
    for (std::size_t index = 0; index < count_; ++index) {
        if (!answer(index).late) {
            meanX += x(answer(index));
            meanY += y(answer(index));
            ++used;
        }
    }
    if (used >= 3) {
        meanX /= static_cast<double>(used);
        meanY /= static_cast<double>(used);
        double sxx = 0;
        double sxy = 0;
        double syy = 0;
        for (std::size_t index = 0; index < count_; ++index) {
            const Answer& value = answer(index);
            if (value.late) {
                continue;
            }
            const double dx = x(value) - meanX;
            const double dy = y(value) - meanY;
            sxx += dx * dx;
            sxy += dx * dy;
            syy += dy * dy;
        }
        if (sxx > 0) {
            const double fitted = sxy / sxx;
            const double scatter = std::max(syy - fitted * sxy, 0.0) / static_cast<double>(used - 2);
            const double uncertainty = scatter / sxx;
            const double difference = fitted - nominalFrameNanoseconds_;
            const double weight = difference * difference + 4 * uncertainty;
            // Shrunk towards the nominal rate as far as the fit is uncertain; a real difference well beyond
            // the uncertainty is taken nearly whole.
            if (weight > 0) {
                slope = nominalFrameNanoseconds_ + difference * (difference * difference / weight);
            }
            slope = std::clamp(slope, 0.75 * nominalFrameNanoseconds_, 1.25 * nominalFrameNanoseconds_);
        }
    }
    frameNanoseconds_ = slope;

    // Under the recent answers: the earliest of them, by this slope, is the closest to the truth.
    double offset = std::numeric_limits<double>::infinity();
    double offsetOfAny = std::numeric_limits<double>::infinity();
    const std::size_t recent = std::min(count_, recentAnswers);
    for (std::size_t index = count_ - recent; index < count_; ++index) {
        const Answer& value = answer(index);
        const double candidate = y(value) - slope * x(value);
        offsetOfAny = std::min(offsetOfAny, candidate);
        if (!value.late) {
            offset = std::min(offset, candidate);
        }
    }
    offsetNanoseconds_ = std::isfinite(offset) ? offset : offsetOfAny;
    // How late the recent answers come above the line: a later one is a step only well beyond that.
    scatterNanoseconds_ = 0;
    for (std::size_t index = count_ - recent; index < count_; ++index) {
        const Answer& value = answer(index);
        if (!value.late) {
            scatterNanoseconds_ =
                std::max(scatterNanoseconds_, y(value) - slope * x(value) - offsetNanoseconds_);
        }
    }
    fitted_ = true;
}

std::uint64_t AudioCaptureClockEstimator::mixedBlock() const {
    if (count_ <= blockSteps) {
        return 0;
    }
    std::uint64_t block = 0;
    for (std::size_t index = count_ - blockSteps; index < count_; ++index) {
        block = std::gcd(block, static_cast<std::uint64_t>(answer(index).frame - answer(index - 1).frame));
    }
    return block;
}

std::optional<AudioCaptureMeasure> AudioCaptureClockEstimator::measure(std::int64_t frame) const {
    if (!fitted_) {
        return std::nullopt;
    }
    const double captured = static_cast<double>(referenceNanoseconds_) + offsetNanoseconds_ +
                            frameNanoseconds_ * static_cast<double>(frame - referenceFrame_);
    AudioCaptureMeasure result;
    result.capturedNanoseconds = captured > 0 ? static_cast<std::uint64_t>(std::llround(captured)) : 0;
    result.frameNanoseconds = frameNanoseconds_;
    result.mixedBlockFrames = mixedBlockFrames_;
    return result;
}

}  // namespace quillbridge
