#include "capture/ScreenCaptureFrameScheduler.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using Scheduler = ScreenCaptureFrameScheduler;
using TimePoint = Scheduler::TimePoint;

constexpr Scheduler::Duration interval = 10ms;
const TimePoint start{std::chrono::seconds(100)};

// Drives a scheduler the way the capture thread does, grabbing whenever it may and recording when.
struct CaptureLoop {
    Scheduler scheduler{true, start};
    // Zero: the interval throttles the capture; a gate interval: it is the display's rate.
    Scheduler::Duration tolerance = Scheduler::Duration::zero();
    std::vector<TimePoint> grabs;
    int idleFrames = 0;

    // One pass at `now`: the wait it asks for, or nothing when it acted.
    std::optional<Scheduler::Duration> pass(TimePoint now) {
        const auto pass = scheduler.plan(now, interval, tolerance);
        if (pass.wait) {
            return pass.wait;
        }
        if (pass.checkGeometry) {
            scheduler.geometryChecked();
        }
        if (scheduler.grabs(pass)) {
            scheduler.grabbed(pass, now, interval);
            grabs.push_back(now);
        } else if (scheduler.sendsIdleFrame(pass)) {
            scheduler.idleFrameSent();
            ++idleFrames;
        }
        return std::nullopt;
    }
};

TEST(ScreenCaptureFrameSchedulerTest, FrameIntervalIsTheConfiguredMinimumElseTheDisplayRate) {
    struct Case {
        std::int64_t minimumNanoseconds;
        std::optional<double> refreshRate;
        Scheduler::Duration expected;
    };
    for (const auto& [minimum, refresh, expected] : {
             Case{5'000'000, 144.0, 5ms},
             Case{0, 50.0, 20ms},
             Case{-1, std::nullopt, Scheduler::Duration(16'666'666)},
             Case{0, 0.5, Scheduler::Duration(16'666'666)},
         }) {
        EXPECT_EQ(Scheduler::frameInterval(minimum, refresh), expected) << minimum;
    }
}

TEST(ScreenCaptureFrameSchedulerTest, FirstPassLooksAtTheGeometryAndGrabs) {
    CaptureLoop loop;
    const auto pass = loop.scheduler.plan(start, interval);
    ASSERT_FALSE(pass.wait);
    EXPECT_TRUE(pass.tick);
    EXPECT_TRUE(pass.checkGeometry);
    loop.scheduler.geometryChecked();
    EXPECT_TRUE(loop.scheduler.looksAtCursor(pass));
    EXPECT_TRUE(loop.scheduler.grabs(pass));
}

TEST(ScreenCaptureFrameSchedulerTest, DamageInsideTheIntervalWaitsUntilItIsUpThenKeepsTheRate) {
    const auto gate = Scheduler::gateInterval(interval);
    EXPECT_EQ(gate, 9'687'500ns);
    CaptureLoop loop;
    loop.pass(start);
    ASSERT_EQ(loop.grabs.size(), 1u);

    // A change 3 ms after the grab is held back for the rest of the interval.
    loop.scheduler.contentChanged();
    EXPECT_EQ(loop.pass(start + 3ms), std::optional<Scheduler::Duration>(gate - 3ms));
    // Woken 2 ms late, the grab counts from when it was due, so the next one is due an interval after that.
    loop.pass(start + gate + 2ms);
    ASSERT_EQ(loop.grabs.size(), 2u);
    loop.scheduler.contentChanged();
    EXPECT_EQ(loop.pass(start + gate + 3ms), std::optional<Scheduler::Duration>(gate - 3ms));
}

// Feeds the loop drawings noticed at `noticed` (in order), grabbing as the scheduler allows, until each is
// grabbed or the next one is noticed first (the two are then merged into one grab). The time from each
// drawing's notice to the grab that took it; nothing for a drawing merged into the next one's grab.
std::vector<std::optional<Scheduler::Duration>> feedDrawings(CaptureLoop& loop,
                                                             const std::vector<TimePoint>& noticed) {
    std::vector<std::optional<Scheduler::Duration>> lags;
    for (std::size_t index = 0; index < noticed.size(); ++index) {
        loop.scheduler.contentChanged();
        auto now = noticed[index];
        const std::size_t grabs = loop.grabs.size();
        while (loop.grabs.size() == grabs) {
            const auto wait = loop.pass(now);
            if (wait && index + 1 < noticed.size() && now + *wait >= noticed[index + 1]) {
                break;  // the next drawing is noticed first
            }
            now += wait.value_or(Scheduler::Duration::zero());
        }
        lags.push_back(loop.grabs.size() > grabs ? std::optional(loop.grabs.back() - noticed[index])
                                                 : std::nullopt);
    }
    return lags;
}

// Content drawn at the frame rate on a clock of its own, with a little jitter, each drawing noticed as it is
// drawn but one noticed 9 ms late (the capture thread woke late): every drawing is grabbed on its own, and
// the grabs come back to the drawings rather than staying 9 ms behind them, where a drawing a little early
// would fall into the grab of the one before. Throttling or at the display's rate alike.
TEST(ScreenCaptureFrameSchedulerTest, ContentAtTheFrameRateIsGrabbedAsItComesAfterALateWakeUp) {
    for (const auto tolerance : {Scheduler::Duration::zero(), Scheduler::gateInterval(interval)}) {
        SCOPED_TRACE(tolerance.count());
        CaptureLoop loop;
        loop.tolerance = tolerance;
        loop.pass(start);
        const Scheduler::Duration jitter[] = {0us, 1200us, -1200us, 600us, -600us};
        std::vector<TimePoint> drawn;
        std::vector<TimePoint> noticed;
        for (int index = 1; index <= 120; ++index) {
            drawn.push_back(start + index * interval + 300us + jitter[index % 5]);
            noticed.push_back(drawn.back() + (index == 10 ? 9ms : 0ms));
        }
        const auto lags = feedDrawings(loop, noticed);
        EXPECT_EQ(loop.grabs.size(), 1 + drawn.size());
        ASSERT_EQ(lags.size(), drawn.size());
        for (std::size_t index = lags.size() - 50; index < lags.size(); ++index) {
            ASSERT_TRUE(lags[index]);
            EXPECT_LE(*lags[index] + (noticed[index] - drawn[index]), 3ms) << "drawing " << index + 1;
        }
    }
}

// At the display's rate, a drawing that comes late (its program woke late) and the next one on time are
// each grabbed the moment they are noticed. A strict gate holds the second back behind the first, and when
// the hold outlasts the gap to a third drawing that comes a little early, merges the two into one grab.
TEST(ScreenCaptureFrameSchedulerTest, AtTheDisplayRateADrawingLateAndTheNextOnTimeAreEachGrabbedAtOnce) {
    struct Case {
        Scheduler::Duration late;
        // How early the drawing after the one on time comes.
        Scheduler::Duration early;
        bool strictGateMerges;
        // The longest wait from a drawing's notice to its grab at the display's rate.
        Scheduler::Duration worstLagAtTheDisplayRate;
    };
    for (const auto& [lateBy, early, strictGateMerges, worstLag] : {
             Case{3ms, 1ms, false, 0ms},
             Case{6ms, 1ms, false, 0ms},
             // Three drawings within 11 ms of a 10 ms interval: the third waits a little, none is merged.
             Case{9ms, 2ms, true, 1ms},
         }) {
        SCOPED_TRACE(lateBy.count());
        struct Result {
            std::size_t merged = 0;
            Scheduler::Duration worstLag{};
        };
        const auto run = [&](Scheduler::Duration tolerance) {
            CaptureLoop loop;
            loop.tolerance = tolerance;
            loop.pass(start);
            std::vector<TimePoint> noticed;
            for (int index = 1; index <= 60; ++index) {
                // Every tenth drawing late; the one after it on time and the one after that early.
                const auto offset = index % 10 == 0 ? lateBy : index % 10 == 2 ? -early : 0ms;
                noticed.push_back(start + index * interval + offset);
            }
            Result result;
            for (const auto& lag : feedDrawings(loop, noticed)) {
                result.merged += lag ? 0 : 1;
                result.worstLag = std::max(result.worstLag, lag.value_or(Scheduler::Duration::zero()));
            }
            return result;
        };
        const auto strict = run(Scheduler::Duration::zero());
        const auto display = run(Scheduler::gateInterval(interval));
        EXPECT_EQ(strict.merged > 0, strictGateMerges);
        if (!strictGateMerges) {
            // The strict gate holds the drawing after the late one back by about as long.
            EXPECT_GE(strict.worstLag, lateBy - 1ms);
        }
        EXPECT_EQ(display.merged, 0u);
        EXPECT_LE(display.worstLag, worstLag);
    }
}

TEST(ScreenCaptureFrameSchedulerTest, AtTheDisplayRateAChangeRightAfterAGrabIsGrabbedOnceThenTheRateHolds) {
    const auto gate = Scheduler::gateInterval(interval);
    CaptureLoop loop;
    loop.tolerance = gate;
    loop.pass(start);
    // A screen that never stops changing, noticed every millisecond for a second.
    for (auto now = start + 1ms; now < start + 1s; now += 1ms) {
        loop.scheduler.contentChanged();
        loop.pass(now);
    }
    // The first change after the start grab is taken at once (one interval of room), after that one grab
    // per gate interval: never three within one.
    ASSERT_GE(loop.grabs.size(), 3u);
    EXPECT_EQ(loop.grabs[1], start + 1ms);
    for (std::size_t index = 2; index < loop.grabs.size(); ++index) {
        EXPECT_GE(loop.grabs[index] - loop.grabs[index - 2], gate) << "grab " << index;
    }
    EXPECT_LE(loop.grabs.size(), 2 + static_cast<std::size_t>(1s / gate));
}

TEST(ScreenCaptureFrameSchedulerTest, ToleranceOnlyWhereTheIntervalIsTheDisplayRate) {
    struct Case {
        std::int64_t minimumNanoseconds;
        std::optional<double> refreshRate;
        bool displayRate;
    };
    for (const auto& [minimum, refresh, displayRate] : {
             // No minimum: the display's rate.
             Case{0, 60.0, true},
             Case{0, std::nullopt, true},
             Case{0, 144.0, true},
             // 60 frames a second asked of a display whose rate is not known (taken for 60 Hz) or is 60 Hz.
             Case{16'666'666, std::nullopt, true},
             Case{16'666'667, 60.0, true},
             // 30 a second on a 60 Hz display, or 60 on a 144 Hz one: a throttle.
             Case{33'333'333, 60.0, false},
             Case{16'666'666, 144.0, false},
         }) {
        const auto gate = Scheduler::gateInterval(Scheduler::frameInterval(minimum, refresh));
        EXPECT_EQ(Scheduler::grabTolerance(minimum, refresh),
                  displayRate ? gate : Scheduler::Duration::zero())
            << minimum;
    }
}

TEST(ScreenCaptureFrameSchedulerTest, ChangeAfterAFullIntervalIsGrabbedAtOnce) {
    CaptureLoop loop;
    loop.pass(start);
    loop.pass(start + 10ms);  // the tick: one idle frame
    loop.scheduler.contentChanged();
    EXPECT_FALSE(loop.pass(start + 15ms));
    ASSERT_EQ(loop.grabs.size(), 2u);
    EXPECT_EQ(loop.grabs.back(), start + 15ms);
}

TEST(ScreenCaptureFrameSchedulerTest, StaticScreenSendsOneIdleFrameUntilTheNextChange) {
    CaptureLoop loop;
    loop.pass(start);
    for (int tick = 1; tick <= 5; ++tick) {
        loop.pass(start + tick * interval);
    }
    EXPECT_EQ(loop.idleFrames, 1);
    EXPECT_EQ(loop.grabs.size(), 1u);

    loop.scheduler.contentChanged();
    loop.pass(start + 55ms);
    loop.pass(start + 65ms);
    EXPECT_EQ(loop.grabs.size(), 2u);
    EXPECT_EQ(loop.idleFrames, 2);
}

TEST(ScreenCaptureFrameSchedulerTest, NothingHappeningWaitsForTheNextTick) {
    CaptureLoop loop;
    loop.pass(start);
    EXPECT_EQ(loop.pass(start + 4ms), std::optional<Scheduler::Duration>(6ms));
}

TEST(ScreenCaptureFrameSchedulerTest, SkippedOrFailedGrabIsTriedAgainAtTheNextTick) {
    for (const bool failed : {false, true}) {
        Scheduler scheduler(true, start);
        auto pass = scheduler.plan(start, interval);
        scheduler.geometryChecked();
        ASSERT_TRUE(scheduler.grabs(pass));
        failed ? scheduler.grabFailed() : scheduler.grabSkipped();

        pass = scheduler.plan(start + 5ms, interval);
        EXPECT_EQ(pass.checkGeometry, failed);
        if (!failed) {
            EXPECT_EQ(pass.wait, std::optional<Scheduler::Duration>(5ms));
        } else {
            scheduler.geometryChecked();
            EXPECT_FALSE(scheduler.grabs(pass));
        }

        pass = scheduler.plan(start + 10ms, interval);
        ASSERT_FALSE(pass.wait);
        if (pass.checkGeometry) {
            scheduler.geometryChecked();
        }
        EXPECT_TRUE(pass.tick);
        EXPECT_TRUE(scheduler.grabs(pass)) << "failed=" << failed;
    }
}

// The previous frames are still with the encoder and every pooled buffer is held when a drawing comes: the
// grab waits for the first buffer to come back and is made then, not at the next tick, so the drawing after
// it (16.7 ms later) gets a grab of its own too.
TEST(ScreenCaptureFrameSchedulerTest, GrabSkippedForWantOfABufferIsMadeWhenOneComesBack) {
    constexpr Scheduler::Duration frame = 16'666'667ns;
    Scheduler scheduler(true, start);
    const auto tolerance = Scheduler::gateInterval(frame);
    auto pass = scheduler.plan(start, frame, tolerance);
    scheduler.geometryChecked();
    ASSERT_TRUE(scheduler.grabs(pass));
    scheduler.grabbed(pass, start, frame);

    // A drawing at 16.7 ms finds every buffer held.
    scheduler.contentChanged();
    pass = scheduler.plan(start + frame, frame, tolerance);
    ASSERT_TRUE(scheduler.grabs(pass));
    scheduler.grabSkipped();
    // The next tick is a whole interval away; nothing is tried before a buffer comes back.
    pass = scheduler.plan(start + frame + 1ms, frame, tolerance);
    ASSERT_TRUE(pass.wait);
    EXPECT_GT(*pass.wait, 10ms);

    // The encoder lets go of a frame 3 ms after the drawing: grabbed then.
    scheduler.bufferReturned();
    pass = scheduler.plan(start + frame + 3ms, frame, tolerance);
    ASSERT_FALSE(pass.wait);
    ASSERT_TRUE(scheduler.grabs(pass));
    scheduler.grabbed(pass, start + frame + 3ms, frame);

    // The next drawing, 16.7 ms after the one before, is grabbed at once.
    scheduler.contentChanged();
    pass = scheduler.plan(start + 2 * frame, frame, tolerance);
    ASSERT_FALSE(pass.wait);
    EXPECT_TRUE(scheduler.grabs(pass));

    // A buffer coming back while nothing waits for one changes nothing.
    scheduler.grabbed(pass, start + 2 * frame, frame);
    scheduler.bufferReturned();
    EXPECT_TRUE(scheduler.plan(start + 2 * frame + 1ms, frame, tolerance).wait);
}

TEST(ScreenCaptureFrameSchedulerTest, TickLooksAtTheCursorWithoutGrabbing) {
    CaptureLoop loop;
    loop.pass(start);
    const auto pass = loop.scheduler.plan(start + 10ms, interval);
    ASSERT_FALSE(pass.wait);
    EXPECT_TRUE(pass.tick);
    EXPECT_TRUE(loop.scheduler.looksAtCursor(pass));
    EXPECT_FALSE(loop.scheduler.grabs(pass));
    // A cursor that moved is a change, grabbed in the same pass.
    loop.scheduler.contentChanged();
    EXPECT_TRUE(loop.scheduler.grabs(pass));
}

TEST(ScreenCaptureFrameSchedulerTest, WithoutAScreenOutputNothingIsGrabbedNorIdle) {
    Scheduler scheduler(false, start);
    auto pass = scheduler.plan(start, interval);
    scheduler.geometryChecked();
    EXPECT_FALSE(scheduler.grabs(pass));
    EXPECT_FALSE(scheduler.sendsIdleFrame(pass));
    scheduler.contentChanged();
    pass = scheduler.plan(start + 1ms, interval);
    EXPECT_EQ(pass.wait, std::optional<Scheduler::Duration>(9ms));
}

TEST(ScreenCaptureFrameSchedulerTest, LateTickStartsTheTicksAfreshFromNow) {
    Scheduler scheduler(false, start);
    scheduler.plan(start, interval);
    scheduler.geometryChecked();
    // Asleep for 35 ms: the missed ticks are not made up.
    EXPECT_TRUE(scheduler.plan(start + 35ms, interval).tick);
    EXPECT_EQ(scheduler.plan(start + 36ms, interval).wait, std::optional<Scheduler::Duration>(9ms));
}

}  // namespace
}  // namespace quillbridge
