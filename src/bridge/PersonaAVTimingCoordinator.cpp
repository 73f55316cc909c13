/*
 * Computes the host time at which headset video frames and microphone chunks are presented, and
 * how much microphone audio to keep queued, all under one lock. Each public operation takes lock_
 * and calls private helpers that assume it is held. Once applyClockSynchronization has stored an
 * offset, presentation goes to the calibrated timing, and microphone chunks also drive an adaptive
 * reservoir. Without an offset, a local path works instead: it reanchors after idle gaps, tracks
 * transit jitter and maps source times through a session anchor that moves slowly. Playback
 * observations from the virtual microphone steer that anchor, and each one stops frame-driven
 * slewing for 500 ms.
 */
#include "bridge/PersonaAVTimingCoordinator.hpp"

#include <algorithm>
#include <cmath>

#include "bridge/SaturatingNanoseconds.hpp"

namespace quillbridge {
namespace {

namespace sat = saturating;

constexpr std::int64_t minimumLeadNanoseconds =
    PresentationTimingCoordinator::minimumPresentationLeadNanoseconds;
constexpr std::int64_t maximumLeadNanoseconds =
    PresentationTimingCoordinator::maximumPresentationLeadNanoseconds;
constexpr std::int64_t idleReanchorNanoseconds =
    PresentationTimingCoordinator::sessionIdleReanchorAfterNanoseconds;
constexpr std::int64_t renderSafetyMarginNanoseconds =
    PresentationTimingCoordinator::renderSafetyMarginNanoseconds;
// How far one frame or chunk may move the local anchor (slewing, not jumping).
constexpr std::int64_t maximumAnchorSlewNanoseconds = 150'000;
// How long a playback observation keeps the anchor where the virtual microphone put it.
constexpr std::int64_t audioObservationHoldNanoseconds = 500'000'000;
// The jitter estimate rises fast and falls slowly. From 5 ms, a 9 ms deviation moves it by a
// quarter of the gap, to 6 ms. A 1 ms deviation moves it by 1/64 of the gap, to 4.9375 ms.
constexpr double jitterRiseGain = 0.25;
constexpr double jitterFallGain = 1.0 / 64.0;

// These tune the reservoir in synchronised mode. The target decays by 2 ms for each second. The
// applied value rises once the target is 8 ms above it. It falls once it is 18 ms above the
// target, or 8 ms when the target sits at the base. Each fall is a 5 ms step, taken no sooner than
// 5 s after the last change, and applied values are kept to 5 ms multiples.
constexpr std::int64_t reservoirDecayPerSecondNanoseconds = 2'000'000;
constexpr std::int64_t reservoirIncreaseThresholdNanoseconds = 8'000'000;
constexpr std::int64_t reservoirDecreaseThresholdNanoseconds = 18'000'000;
constexpr std::int64_t reservoirDecreaseThresholdAtBaseNanoseconds = 8'000'000;
constexpr std::int64_t reservoirDecreaseDwellNanoseconds = 5'000'000'000;
constexpr std::int64_t reservoirStepNanoseconds = 5'000'000;
constexpr std::int64_t reservoirQuantumNanoseconds = 5'000'000;

// Twice the jitter, rounded half away from zero, in whole nanoseconds: a jitter of 6.25 ms gives
// 12.5 ms.
std::int64_t twiceJitter(double jitter) {
    return sat::roundHalfAwayFromZero(2.0 * jitter);
}

// Moves the anchor toward the wanted correction by at most 150 µs in either direction. A 400 µs
// gap moves it 150 µs, and a 100 µs gap closes fully.
std::int64_t slewAnchor(std::int64_t anchorHost, std::int64_t towards) {
    return sat::add(anchorHost,
                    std::clamp(towards, -maximumAnchorSlewNanoseconds, maximumAnchorSlewNanoseconds));
}

}  // namespace

void PersonaAVTimingCoordinator::applyClockSynchronization(std::int64_t headsetToHostOffsetNanoseconds,
                                                           std::int64_t initialPresentationLeadNanoseconds) {
    std::lock_guard guard(lock_);
    const std::int64_t lead =
        std::clamp(initialPresentationLeadNanoseconds, minimumLeadNanoseconds, maximumLeadNanoseconds);
    state_.headsetToHostClockOffsetNanoseconds = headsetToHostOffsetNanoseconds;
    state_.initialPresentationLeadNanoseconds = lead;
    resetLocalHistory();
    resetReservoir();
    // The calibrated timing gets the lead raised to the demand-dependent floor. state_ keeps the
    // clamped, unraised lead, so a later change of demand can reapply it with a different floor.
    calibratedTiming_.applyClockSynchronization(headsetToHostOffsetNanoseconds,
                                                std::max(lead, calibratedLeadFloor()));
}

void PersonaAVTimingCoordinator::reset() {
    {
        std::lock_guard guard(lock_);
        // The demand flag outlives the reset, since it tracks whether an app is using the
        // microphone, not the session's timing.
        const bool microphoneIsDemanded = state_.microphoneIsDemanded;
        state_ = State{};
        state_.microphoneIsDemanded = microphoneIsDemanded;
        calibratedTiming_.reset();
    }
}

void PersonaAVTimingCoordinator::setMicrophoneDemanded(bool isDemanded) {
    std::lock_guard guard(lock_);
    // Repeating the current demand state does nothing, so the reservoir and history are not thrown
    // away on duplicate reports.
    if (isDemanded == state_.microphoneIsDemanded) {
        return;
    }
    state_.microphoneIsDemanded = isDemanded;
    resetReservoir();
    // In synchronised mode the calibrated timing restarts with the floor for the new demand state.
    // In local mode, history is dropped only when demand turns on.
    if (state_.headsetToHostClockOffsetNanoseconds && state_.initialPresentationLeadNanoseconds) {
        calibratedTiming_.applyClockSynchronization(
            *state_.headsetToHostClockOffsetNanoseconds,
            std::max(*state_.initialPresentationLeadNanoseconds, calibratedLeadFloor()));
    } else if (isDemanded) {
        resetLocalHistory();
    }
}

std::int64_t PersonaAVTimingCoordinator::microphonePresentationHostTime(
    std::uint64_t sourceTimeNanoseconds, std::uint64_t receivedAtHostTimeNanoseconds) {
    std::lock_guard guard(lock_);
    return presentationHostTime(sourceTimeNanoseconds, receivedAtHostTimeNanoseconds, MediaKind::microphone);
}

std::int64_t PersonaAVTimingCoordinator::microphoneReservoirNanoseconds() {
    std::lock_guard guard(lock_);
    if (state_.headsetToHostClockOffsetNanoseconds) {
        return state_.appliedMicrophoneReservoirNanoseconds;
    }
    // In local mode the reservoir comes from jitter alone: the initial 5 ms jitter gives 10 + 30 =
    // 40 ms, capped at 120 ms.
    return std::min(sat::add(twiceJitter(state_.jitterNanoseconds), baseMicrophoneReservoirNanoseconds),
                    maximumMicrophoneReservoirNanoseconds);
}

void PersonaAVTimingCoordinator::resetMicrophoneReservoir() {
    std::lock_guard guard(lock_);
    resetReservoir();
}

std::int64_t PersonaAVTimingCoordinator::videoPresentationHostTime(
    std::uint64_t sourceTimeNanoseconds, std::uint64_t receivedAtHostTimeNanoseconds) {
    std::lock_guard guard(lock_);
    return presentationHostTime(sourceTimeNanoseconds, receivedAtHostTimeNanoseconds, MediaKind::video);
}

void PersonaAVTimingCoordinator::recordAudioPlaybackObservation(std::int64_t sourceTimeNanoseconds,
                                                                std::int64_t hostTimeNanoseconds) {
    std::lock_guard guard(lock_);
    // Observations only steer the local anchor, so they are ignored once a clock offset is known.
    if (state_.headsetToHostClockOffsetNanoseconds) {
        return;
    }
    // Recording this time makes anchoredPresentationHostTime leave the anchor to these
    // observations for the next 500 ms.
    state_.lastAudioObservationHostTimeNanoseconds = hostTimeNanoseconds;
    if (!state_.sessionAnchor) {
        state_.sessionAnchor = Anchor{sourceTimeNanoseconds, hostTimeNanoseconds};
        return;
    }
    Anchor& anchor = *state_.sessionAnchor;
    // Example: with the anchor at source 0 ms and host 100 ms, an observation at source 20 ms and
    // host 120.4 ms projects to 120 ms. The anchor's host time moves by 0.15 ms, to 100.15 ms.
    const std::int64_t projected = sat::add(
        anchor.hostTimeNanoseconds, sat::subtract(sourceTimeNanoseconds, anchor.sourceTimeNanoseconds));
    anchor.hostTimeNanoseconds =
        slewAnchor(anchor.hostTimeNanoseconds, sat::subtract(hostTimeNanoseconds, projected));
}

void PersonaAVTimingCoordinator::resetLocalHistory() {
    state_.minimumObservedOffsetNanoseconds.reset();
    state_.jitterNanoseconds = initialJitterNanoseconds;
    state_.sessionAnchor.reset();
    state_.lastMediaReceiveHostTimeNanoseconds.reset();
    state_.lastAudioObservationHostTimeNanoseconds.reset();
}

void PersonaAVTimingCoordinator::resetReservoir() {
    state_.minimumMicrophoneTransitNanoseconds.reset();
    state_.targetMicrophoneReservoirNanoseconds = baseMicrophoneReservoirNanoseconds;
    state_.appliedMicrophoneReservoirNanoseconds = baseMicrophoneReservoirNanoseconds;
    state_.lastMicrophoneReservoirUpdateHostTimeNanoseconds.reset();
    state_.lastMicrophoneReservoirChangeHostTimeNanoseconds.reset();
}

std::int64_t PersonaAVTimingCoordinator::calibratedLeadFloor() const {
    return state_.microphoneIsDemanded ? microphoneLeadFloorNanoseconds : minimumLeadNanoseconds;
}

void PersonaAVTimingCoordinator::reanchorWhenIdle(std::int64_t receivedAt) {
    // A gap longer than the idle threshold since the last media drops the jitter, anchor and
    // reservoir history, as both reset helpers would. The receive time itself is recorded just
    // below either way.
    if (state_.lastMediaReceiveHostTimeNanoseconds &&
        sat::add(*state_.lastMediaReceiveHostTimeNanoseconds, idleReanchorNanoseconds) < receivedAt) {
        state_.minimumObservedOffsetNanoseconds.reset();
        state_.jitterNanoseconds = initialJitterNanoseconds;
        state_.sessionAnchor.reset();
        state_.lastAudioObservationHostTimeNanoseconds.reset();
        state_.minimumMicrophoneTransitNanoseconds.reset();
        state_.targetMicrophoneReservoirNanoseconds = baseMicrophoneReservoirNanoseconds;
        state_.appliedMicrophoneReservoirNanoseconds = baseMicrophoneReservoirNanoseconds;
        state_.lastMicrophoneReservoirUpdateHostTimeNanoseconds.reset();
        state_.lastMicrophoneReservoirChangeHostTimeNanoseconds.reset();
    }
    state_.lastMediaReceiveHostTimeNanoseconds = receivedAt;
}

void PersonaAVTimingCoordinator::updateJitter(std::int64_t source, std::int64_t receivedAt) {
    // Transit includes the unknown clock offset, so only its excess over the smallest transit seen
    // counts as jitter. The first sample just sets that minimum.
    const std::int64_t transit = sat::subtract(receivedAt, source);
    if (!state_.minimumObservedOffsetNanoseconds) {
        state_.minimumObservedOffsetNanoseconds = transit;
        return;
    }
    const std::int64_t minimum = std::min(*state_.minimumObservedOffsetNanoseconds, transit);
    state_.minimumObservedOffsetNanoseconds = minimum;
    // Deviation is never negative, because the minimum was just lowered to at most this transit.
    const double deviation = static_cast<double>(std::max<std::int64_t>(sat::subtract(transit, minimum), 0));
    const double gain = deviation > state_.jitterNanoseconds ? jitterRiseGain : jitterFallGain;
    state_.jitterNanoseconds += (deviation - state_.jitterNanoseconds) * gain;
}

std::int64_t PersonaAVTimingCoordinator::localTargetHostTime(std::int64_t source, std::int64_t receivedAt,
                                                             std::int64_t lead) const {
    // In the call path the minimum is already set by updateJitter. The current transit is the
    // fallback when it is not.
    const std::int64_t offset =
        state_.minimumObservedOffsetNanoseconds.value_or(sat::subtract(receivedAt, source));
    const std::int64_t adaptiveLead =
        std::min(sat::add(lead, twiceJitter(state_.jitterNanoseconds)), maximumLeadNanoseconds);
    // Example: minimum transit 10 ms, source 0, lead 25 ms and jitter 5 ms give 0 + 10 + 35 = 45
    // ms. The result is never earlier than receivedAt plus the safety margin.
    return std::max(sat::add(sat::add(source, offset), adaptiveLead),
                    sat::add(receivedAt, renderSafetyMarginNanoseconds));
}

std::int64_t PersonaAVTimingCoordinator::anchoredPresentationHostTime(std::int64_t source,
                                                                      std::int64_t receivedAt,
                                                                      std::int64_t lead) {
    const std::int64_t target = localTargetHostTime(source, receivedAt, lead);
    // The first frame or chunk pins the anchor at its own target. Later ones slew the anchor by at
    // most 150 µs each.
    if (!state_.sessionAnchor) {
        state_.sessionAnchor = Anchor{source, target};
    } else {
        // While the virtual microphone reports its playback, the anchor follows those reports instead.
        const bool followsPlayback = state_.lastAudioObservationHostTimeNanoseconds &&
                                     sat::add(*state_.lastAudioObservationHostTimeNanoseconds,
                                              audioObservationHoldNanoseconds) >= receivedAt;
        if (!followsPlayback) {
            Anchor& anchor = *state_.sessionAnchor;
            const std::int64_t projected =
                sat::add(anchor.hostTimeNanoseconds, sat::subtract(source, anchor.sourceTimeNanoseconds));
            anchor.hostTimeNanoseconds =
                slewAnchor(anchor.hostTimeNanoseconds, sat::subtract(target, projected));
        }
    }
    const Anchor& anchor = *state_.sessionAnchor;
    // Mapping through the anchor keeps the gaps between presentation times equal to the gaps
    // between source times. The clamp holds each result between the safety margin and the maximum
    // lead after arrival.
    const std::int64_t mapped =
        sat::add(anchor.hostTimeNanoseconds, sat::subtract(source, anchor.sourceTimeNanoseconds));
    return std::clamp(mapped, sat::add(receivedAt, renderSafetyMarginNanoseconds),
                      sat::add(receivedAt, maximumLeadNanoseconds));
}

std::int64_t PersonaAVTimingCoordinator::presentationHostTime(std::uint64_t sourceTimeNanoseconds,
                                                              std::uint64_t receivedAtHostTimeNanoseconds,
                                                              MediaKind kind) {
    const std::int64_t source = sat::fromUnsigned(sourceTimeNanoseconds);
    const std::int64_t receivedAt = sat::fromUnsigned(receivedAtHostTimeNanoseconds);
    // In synchronised mode the receive time is recorded directly, without the idle check, and only
    // microphone chunks update the reservoir.
    if (state_.headsetToHostClockOffsetNanoseconds) {
        state_.lastMediaReceiveHostTimeNanoseconds = receivedAt;
        if (kind == MediaKind::microphone) {
            updateMicrophoneReservoir(source, receivedAt, *state_.headsetToHostClockOffsetNanoseconds);
        }
        return calibratedTiming_.presentationHostTime(sourceTimeNanoseconds, receivedAtHostTimeNanoseconds);
    }
    // Microphone chunks always use the 25 ms floor. Video uses the same floor while the microphone
    // is demanded, and the minimum lead otherwise.
    const std::int64_t lead =
        kind == MediaKind::microphone ? microphoneLeadFloorNanoseconds : calibratedLeadFloor();
    return localPresentationHostTime(source, receivedAt, lead);
}

std::int64_t PersonaAVTimingCoordinator::localPresentationHostTime(std::int64_t source,
                                                                   std::int64_t receivedAt,
                                                                   std::int64_t lead) {
    // Order matters: the idle reset must clear stale history before updateJitter, and the target
    // uses the minimum and jitter that updateJitter just updated.
    reanchorWhenIdle(receivedAt);
    updateJitter(source, receivedAt);
    return anchoredPresentationHostTime(source, receivedAt, lead);
}

void PersonaAVTimingCoordinator::updateMicrophoneReservoir(std::int64_t source, std::int64_t receivedAt,
                                                           std::int64_t offset) {
    // Transit here is arrival minus source in host time, floored at 0. Its excess over the
    // smallest transit, plus the 30 ms base and capped at 120 ms, is the desired reservoir.
    const std::int64_t transit =
        std::max<std::int64_t>(sat::subtract(receivedAt, sat::add(source, offset)), 0);
    const std::int64_t minimum =
        std::min(state_.minimumMicrophoneTransitNanoseconds.value_or(transit), transit);
    state_.minimumMicrophoneTransitNanoseconds = minimum;
    const std::int64_t desired = std::min(sat::add(transit - minimum, baseMicrophoneReservoirNanoseconds),
                                          maximumMicrophoneReservoirNanoseconds);

    std::int64_t& target = state_.targetMicrophoneReservoirNanoseconds;
    // The target jumps up at once. Otherwise it decays with elapsed time but never below desired.
    // Example: 0.5 s since the last update decays it by 1 ms.
    if (target < desired) {
        target = desired;
    } else if (state_.lastMicrophoneReservoirUpdateHostTimeNanoseconds &&
               *state_.lastMicrophoneReservoirUpdateHostTimeNanoseconds < receivedAt) {
        const double elapsed = static_cast<double>(
            sat::subtract(receivedAt, *state_.lastMicrophoneReservoirUpdateHostTimeNanoseconds));
        const std::int64_t decay = sat::fromDouble(
            std::floor(elapsed * static_cast<double>(reservoirDecayPerSecondNanoseconds) / 1'000'000'000.0));
        target = std::max(sat::subtract(target, decay), desired);
    }
    state_.lastMicrophoneReservoirUpdateHostTimeNanoseconds = receivedAt;

    std::int64_t& applied = state_.appliedMicrophoneReservoirNanoseconds;
    // Example of a rise: applied 30 ms and target 38.2 ms differ by at least 8 ms, so applied
    // rounds up to 40 ms. Returning here means a rise never falls through to the decrease below.
    if (sat::subtract(target, applied) >= reservoirIncreaseThresholdNanoseconds) {
        applied = std::min(sat::roundUpToMultiple(target, reservoirQuantumNanoseconds),
                           maximumMicrophoneReservoirNanoseconds);
        state_.lastMicrophoneReservoirChangeHostTimeNanoseconds = receivedAt;
        return;
    }
    const std::int64_t excess = sat::subtract(applied, target);
    const std::int64_t threshold = target == baseMicrophoneReservoirNanoseconds
                                       ? reservoirDecreaseThresholdAtBaseNanoseconds
                                       : reservoirDecreaseThresholdNanoseconds;
    if (excess < threshold) {
        return;
    }
    // The dwell applies only after an earlier change. A fresh reservoir can step down at once.
    if (state_.lastMicrophoneReservoirChangeHostTimeNanoseconds &&
        sat::subtract(receivedAt, *state_.lastMicrophoneReservoirChangeHostTimeNanoseconds) <
            reservoirDecreaseDwellNanoseconds) {
        return;
    }
    // Example: applied 60 ms and target 40 ms are 20 ms apart, so applied steps to 55 ms. With
    // applied 40 ms and the target at the 30 ms base, it steps to 35 ms, and never goes below the
    // base.
    applied = std::max(
        sat::roundTowardsZeroToMultiple(std::max(sat::subtract(applied, reservoirStepNanoseconds), target),
                                        reservoirQuantumNanoseconds),
        baseMicrophoneReservoirNanoseconds);
    state_.lastMicrophoneReservoirChangeHostTimeNanoseconds = receivedAt;
}

}  // namespace quillbridge
