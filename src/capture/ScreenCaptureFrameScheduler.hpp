#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillbridge {

// When a screen capture thread grabs, following what it was told: a change of the screen's content (a damage
// notice, a cursor move), a change of the captured output's geometry, and the passing of time. Grabs keep to
// the gate interval (gateInterval, a thirty-second shorter than the frame interval) counted from when each
// previous grab was due, so that a screen that never stops changing is grabbed at the frame rate; a change
// held back by it is grabbed as soon as it is up (a late wake-up does not push every later frame back).
// When the frame interval stands for the display's own rate rather than a throttle below it, one interval of
// tolerance is added (grabTolerance): a change is grabbed at once unless two grabs already fell within the
// last gate interval. X11 has no vertical sync, so content drawn at the display's rate comes on a clock of
// its own and with jitter; a drawing that came late and the next one on time then both have a grab of their
// own, where a strict gate would hold the second back behind the first and, with the next drawing early,
// merge two drawings into one grab. A gate interval shorter than the frame interval lets the grabs come
// back to the drawing after a late one. A periodic tick, one frame interval after the previous tick or grab,
// looks at what changes without a notice (the cursor) and sends one idle frame after a grab once the screen
// stays static. A grab that found every pooled buffer held is tried again when a buffer comes back, or at
// the next tick; a failed grab at the next tick.
// Pure: no clock of its own and no I/O; one capture thread owns it.
class ScreenCaptureFrameScheduler {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    // What the capture thread does in one pass of its loop.
    struct Pass {
        // Nothing to do before this much time has passed (or an event or setting arrives): the thread
        // waits; none of the fields below apply.
        std::optional<Duration> wait;
        // The periodic tick is due in this pass.
        bool tick = false;
        // The output's geometry is to be looked at again before anything is grabbed.
        bool checkGeometry = false;
        // A grab may be made in this pass (the frame interval since the previous grab is up).
        bool grabAllowed = false;
        // When a grab became allowed.
        TimePoint grabAllowedAt{};
    };

    // `deliversScreen`: whether anyone takes the screen's frames (without, nothing is grabbed and no idle
    // frame is sent). The first tick is due at `start`; the first pass looks at the geometry and grabs.
    ScreenCaptureFrameScheduler(bool deliversScreen, TimePoint start);

    // The interval between frames: the configured minimum, or without one (zero or less) the display's
    // refresh rate (60 Hz when unknown or under 1 Hz).
    static Duration frameInterval(std::int64_t minimumFrameIntervalNanoseconds,
                                  std::optional<double> refreshRate);

    // The least time between the due times of two grabs at this frame interval, on average.
    static Duration gateInterval(Duration frameInterval);
    // How early a grab may come before its gate: one gate interval when the frame interval is the display's
    // rate (no minimum configured, or one no longer than the display's refresh interval, 60 Hz when
    // unknown), none when it throttles the capture below the display's rate.
    static Duration grabTolerance(std::int64_t minimumFrameIntervalNanoseconds,
                                  std::optional<double> refreshRate);

    // The capture's settings changed: look at the geometry again and grab.
    void settingsChanged();
    // The screen's content changed (a damage notice, a cursor move).
    void contentChanged();
    // The output's geometry may have changed (a RandR notice).
    void geometryChanged();

    // Decides the pass at `now`; a tick that falls due is counted off here. `tolerance`: see grabTolerance.
    Pass plan(TimePoint now, Duration frameInterval, Duration tolerance = Duration::zero());
    // The geometry was looked at again (and the frames sized for it): the next grab shows it.
    void geometryChecked();
    // Whether the cursor is to be read in this pass: on every tick (its moves send no notice) and before
    // every grab (it is drawn in).
    bool looksAtCursor(const Pass& pass) const;
    // Whether to grab in this pass (after the cursor was looked at).
    bool grabs(const Pass& pass) const;
    // Every pooled buffer was held: the grab is tried again when one comes back, or at the next tick.
    void grabSkipped();
    // A pooled buffer came back: a grab skipped for the want of one is tried at once.
    void bufferReturned();
    // The grab failed: the geometry is looked at again and the grab tried at the next tick.
    void grabFailed();
    // A frame was grabbed at `grabbedAt`.
    void grabbed(const Pass& pass, TimePoint grabbedAt, Duration frameInterval);
    // Whether this pass sends the idle frame: a tick with no change after a grab, once.
    bool sendsIdleFrame(const Pass& pass) const;
    void idleFrameSent();

private:
    bool deliversScreen_;
    bool pendingChange_ = true;
    bool idleSent_ = false;
    bool geometryChanged_ = true;
    TimePoint nextTick_;
    // A gate interval after the later of when the previous grab was due (the grab's own time when it came at
    // once, the time it waited for otherwise) and this time before it: the grabs' rate holds under a screen
    // that never stops changing, whatever the tolerance.
    std::optional<TimePoint> gateEnd_;
    // Whether the change waiting to be grabbed was held back until a grab is due.
    bool heldBack_ = false;
    // The earliest time a grab is tried again after one that found every pooled buffer held or failed.
    TimePoint retryGrabAt_{};
    // The grab waits for a pooled buffer to come back.
    bool awaitingBuffer_ = false;
};

}  // namespace quillbridge
