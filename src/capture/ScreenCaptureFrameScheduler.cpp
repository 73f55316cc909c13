/*
 * Implements the scheduler as a state machine. Event methods set flags, plan turns the flags and
 * the given time into a Pass, and the grab-outcome methods move the gate, tick and retry times.
 * Within one pass the caller checks geometry when asked, then reads the cursor and grabs. It
 * reports the grab through grabbed, grabSkipped or grabFailed, then asks whether to send the idle
 * frame.
 */
#include "capture/ScreenCaptureFrameScheduler.hpp"

#include <algorithm>

namespace quillbridge {

ScreenCaptureFrameScheduler::ScreenCaptureFrameScheduler(bool deliversScreen, TimePoint start)
    : deliversScreen_(deliversScreen), nextTick_(start) {}

ScreenCaptureFrameScheduler::Duration ScreenCaptureFrameScheduler::frameInterval(
    std::int64_t minimumFrameIntervalNanoseconds, std::optional<double> refreshRate) {
    if (minimumFrameIntervalNanoseconds > 0) {
        return Duration(minimumFrameIntervalNanoseconds);
    }
    // No limit asked for: at most the display's own rate.
    const double refresh = refreshRate.value_or(60.0);
    // At 144 Hz this gives 1e9/144 = 6944444 ns after truncation; a missing rate or one such as
    // 0.5 Hz falls back to 60 Hz, which is 16666666 ns.
    return Duration(static_cast<std::int64_t>(1e9 / (refresh >= 1 ? refresh : 60.0)));
}

ScreenCaptureFrameScheduler::Duration ScreenCaptureFrameScheduler::gateInterval(Duration frameInterval) {
    // One thirty-second shorter: 16666666 ns gives 16666666 - 520833 = 16145833 ns, with the
    // division truncating.
    return frameInterval - frameInterval / 32;
}

ScreenCaptureFrameScheduler::Duration ScreenCaptureFrameScheduler::grabTolerance(
    std::int64_t minimumFrameIntervalNanoseconds, std::optional<double> refreshRate) {
    const Duration interval = frameInterval(minimumFrameIntervalNanoseconds, refreshRate);
    // A configured minimum of one display refresh, give or take the rounding of whole nanoseconds.
    const Duration displayInterval = frameInterval(0, refreshRate) + std::chrono::microseconds(1);
    return interval <= displayInterval ? gateInterval(interval) : Duration::zero();
}

void ScreenCaptureFrameScheduler::settingsChanged() {
    geometryChanged_ = true;
    pendingChange_ = true;
}

void ScreenCaptureFrameScheduler::contentChanged() {
    pendingChange_ = true;
}

void ScreenCaptureFrameScheduler::geometryChanged() {
    geometryChanged_ = true;
}

ScreenCaptureFrameScheduler::Pass ScreenCaptureFrameScheduler::plan(TimePoint now, Duration frameInterval,
                                                                    Duration tolerance) {
    Pass pass;
    pass.grabAllowedAt = retryGrabAt_;
    if (gateEnd_) {
        // Tolerance moves the gate earlier. A default retryGrabAt_ (the clock's epoch) places no
        // limit of its own.
        pass.grabAllowedAt = std::max(pass.grabAllowedAt, *gateEnd_ - tolerance);
    }
    pass.tick = now >= nextTick_;
    pass.grabAllowed = now >= pass.grabAllowedAt;
    pass.checkGeometry = geometryChanged_;
    const bool wantsGrab = pendingChange_ && deliversScreen_;
    // Once set, heldBack_ stays set across passes until grabbed clears it, so the grab knows its
    // change had to wait.
    heldBack_ = heldBack_ || (wantsGrab && !pass.grabAllowed);
    // Waits only when there is no tick, no geometry to check and no grab to make now. A wanted
    // grab wakes the thread at the earlier of the tick and the grab time.
    if (!pass.tick && !geometryChanged_ && !(wantsGrab && pass.grabAllowed)) {
        const auto until = wantsGrab ? std::min(nextTick_, pass.grabAllowedAt) : nextTick_;
        pass.wait = until - now;
        return pass;
    }
    if (pass.tick) {
        nextTick_ += frameInterval;
        // After falling behind, missed ticks are skipped rather than fired in a burst. With the
        // next tick at 100 ms, an interval of 16 ms and now at 150 ms, 116 < 150, so the next tick
        // is set to 166 ms.
        if (nextTick_ < now) {
            nextTick_ = now + frameInterval;
        }
    }
    return pass;
}

void ScreenCaptureFrameScheduler::geometryChecked() {
    geometryChanged_ = false;
    // Forces a grab so that the next frame shows the new geometry.
    pendingChange_ = true;
}

bool ScreenCaptureFrameScheduler::looksAtCursor(const Pass& pass) const {
    return pass.tick || grabs(pass);
}

bool ScreenCaptureFrameScheduler::grabs(const Pass& pass) const {
    return pendingChange_ && deliversScreen_ && pass.grabAllowed;
}

void ScreenCaptureFrameScheduler::grabSkipped() {
    // Sets the retry to the next tick; bufferReturned can bring it forward.
    retryGrabAt_ = nextTick_;
    awaitingBuffer_ = true;
}

void ScreenCaptureFrameScheduler::bufferReturned() {
    if (awaitingBuffer_) {
        awaitingBuffer_ = false;
        // The epoch time point lets plan allow the grab at once, subject only to the gate.
        retryGrabAt_ = TimePoint{};
    }
}

void ScreenCaptureFrameScheduler::grabFailed() {
    geometryChanged_ = true;
    retryGrabAt_ = nextTick_;
    awaitingBuffer_ = false;
}

void ScreenCaptureFrameScheduler::grabbed(const Pass& pass, TimePoint grabbedAt, Duration frameInterval) {
    // A grab more than an interval late starts the count afresh.
    const TimePoint due =
        heldBack_ && grabbedAt < pass.grabAllowedAt + frameInterval ? pass.grabAllowedAt : grabbedAt;
    // gateEnd_ never moves back. Taking the max with the previous end keeps grabs allowed early by
    // tolerance from raising the rate.
    gateEnd_ = (gateEnd_ ? std::max(*gateEnd_, due) : due) + gateInterval(frameInterval);
    heldBack_ = false;
    awaitingBuffer_ = false;
    // The next tick falls one interval after the due time, so each grab restarts the idle tick.
    nextTick_ = due + frameInterval;
    pendingChange_ = false;
    idleSent_ = false;
}

bool ScreenCaptureFrameScheduler::sendsIdleFrame(const Pass& pass) const {
    // Once per static period, because grabbed resets idleSent_.
    return pass.tick && !pendingChange_ && !idleSent_ && deliversScreen_;
}

void ScreenCaptureFrameScheduler::idleFrameSent() {
    idleSent_ = true;
}

}  // namespace quillbridge
