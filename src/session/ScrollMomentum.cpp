/*
 * Turns the headset's scroll messages into remote scrolls and, after a flick, makes decaying
 * momentum ticks on the session strand. handleMouseScroll decides whether to stop, forward and
 * start. start spawns one task that runs run(); stop or a newer start invalidates it by bumping
 * generation_. Whichever side still holds the current generation posts the single end scroll: stop
 * posts it itself, otherwise run does when its loop exits.
 */
#include "session/ScrollMomentum.hpp"

#include <chrono>
#include <cmath>

#include <asio/this_coro.hpp>

namespace quillbridge {

namespace {

constexpr double tickSeconds = 1.0 / 60.0;
// The same 1/60 s span as tickSeconds, in whole nanoseconds, for the sleep between ticks.
constexpr auto tickInterval = std::chrono::nanoseconds(16'666'666);
// Each tick multiplies velocity by exp(-6 × elapsed). For an on-time tick that is exp(-0.1) ≈
// 0.905, so 100 points a second falls under minimumVelocity after 47 ticks, about 0.78 s.
constexpr double decayPerSecond = 6.0;
constexpr double minimumVelocity = 1.0;

}  // namespace

ScrollMomentum::ScrollMomentum(SessionStrand& strand, Clock* clock, RemoteInputSink* remoteInput)
    : strand_(strand), clock_(clock), remoteInput_(remoteInput) {}

double ScrollMomentum::systemUptimeSeconds() const {
    return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

void ScrollMomentum::postScroll(double deltaX, double deltaY, MouseScrollPhase phase,
                                MouseScrollMomentumPhase momentumPhase) {
    if (remoteInput_ != nullptr) {
        remoteInput_->scroll(deltaX, deltaY, phase, momentumPhase);
    }
}

void ScrollMomentum::stop() {
    if (!isRunning_) {
        return;
    }
    // The generation is bumped before cancelling, so the running loop exits without posting a
    // second end scroll.
    ++generation_;
    task_.cancel();
    task_ = Task();
    isRunning_ = false;
    postScroll(0, 0, MouseScrollPhase::none, MouseScrollMomentumPhase::end);
}

void ScrollMomentum::handleMouseScroll(const MouseScrollMessage& message) {
    const bool carriesNoMomentum = message.momentumPhase == MouseScrollMomentumPhase::none;
    // Only a scroll with no momentum phase of its own stops the local momentum; scrolls that carry
    // a momentum phase pass through and leave it running.
    if (carriesNoMomentum) {
        stop();
    }
    postScroll(message.deltaX, message.deltaY, message.phase, message.momentumPhase);
    if (carriesNoMomentum && message.phase == MouseScrollPhase::ended && message.momentumVelocityX &&
        message.momentumVelocityY &&
        (std::abs(*message.momentumVelocityX) >= minimumVelocity ||
         std::abs(*message.momentumVelocityY) >= minimumVelocity)) {
        start(*message.momentumVelocityX, *message.momentumVelocityY);
    }
}

void ScrollMomentum::start(double velocityX, double velocityY) {
    if (isRunning_) {
        // The new momentum follows at once: no end scroll in between.
        ++generation_;
        task_.cancel();
        task_ = Task();
    }
    const std::int64_t generation = ++generation_;
    isRunning_ = true;
    task_ = Task::spawn(
        strand_.executor(),
        [this, weakOwner = strand_.weakKeepAlive(), generation, velocityX,
         velocityY]() -> asio::awaitable<void> {
            // Nothing runs once the strand's owner is gone; the lock is held for the whole run,
            // which uses this.
            if (auto owner = weakOwner.lock()) {
                co_await run(generation, velocityX, velocityY);
            }
        },
        "scroll momentum");
}

asio::awaitable<void> ScrollMomentum::run(std::int64_t generation, double velocityX, double velocityY) {
    double previousTime = systemUptimeSeconds() - tickSeconds;
    bool isFirstTick = true;
    for (;;) {
        if (isCancelled(co_await asio::this_coro::cancellation_state) || generation_ != generation) {
            break;
        }
        const double now = systemUptimeSeconds();
        double elapsed = now - previousTime;
        // An early or on-time tick counts as one full tick, and a late one counts its real span,
        // so decay and distance follow elapsed time.
        if (elapsed <= tickSeconds) {
            elapsed = tickSeconds;
        }
        previousTime = now;
        const double decay = std::exp(-decayPerSecond * elapsed);
        velocityX *= decay;
        velocityY *= decay;
        if (std::abs(velocityX) < minimumVelocity) {
            velocityX = 0;
        }
        if (std::abs(velocityY) < minimumVelocity) {
            velocityY = 0;
        }
        if (velocityX == 0 && velocityY == 0) {
            break;
        }
        postScroll(velocityX * elapsed, velocityY * elapsed, MouseScrollPhase::none,
                   isFirstTick ? MouseScrollMomentumPhase::begin : MouseScrollMomentumPhase::continuous);
        isFirstTick = false;
        try {
            co_await clock_->sleepFor(tickInterval);
        } catch (...) {
            break;
        }
    }
    // Only the still-current run clears the state and posts the end; a run that stop or start
    // superseded leaves both alone.
    if (generation_ == generation) {
        isRunning_ = false;
        task_ = Task();
        postScroll(0, 0, MouseScrollPhase::none, MouseScrollMomentumPhase::end);
    }
}

}  // namespace quillbridge
