/*
 * Tests ScrollMomentum and KeyboardReporting alone against a RecordingSessionContext, using an
 * io_context polled by hand and a manual clock, so timed work runs only when a test advances time.
 * The fixture's drain runs every ready handler without blocking, and advance moves the clock and
 * then drains. The momentum tests read the scrolls a RecordingRemoteInputSink received. The
 * keyboard tests count the keyboardLockState messages in the session's sent list.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "RecordingSessionContext.hpp"
#include "core/ManualClock.hpp"
#include "session/KeyboardReporting.hpp"
#include "session/ScrollMomentum.hpp"
#include "support/RecordingRemoteInputSink.hpp"
#include "support/session/FakeKeyboardReportingService.hpp"

// The session's components on their own, against a recording session instead of a broadcaster.

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using Case = StreamControlMessage::Case;

struct ComponentFixture : ::testing::Test {
    void drain() {
        // poll leaves the context stopped once it runs out of work, and a stopped context does not
        // poll again until it is restarted.
        context.restart();
        context.poll();
    }
    void advance(Clock::Duration duration) {
        clock.advance(duration);
        drain();
    }

    // The context is declared before the session because the session is built from it.
    asio::io_context context;
    ManualClock clock;
    RecordingSessionContext session{context};
};

// Scroll momentum.

struct ScrollMomentumComponentTest : ComponentFixture {
    // An ended vertical gesture whose release velocity decides whether momentum follows. Its own
    // deltaY makes it the first recorded scroll.
    MouseScrollMessage flick(double velocityY) {
        MouseScrollMessage message;
        message.deltaY = 5;
        message.phase = MouseScrollPhase::ended;
        message.momentumVelocityX = 0;
        message.momentumVelocityY = velocityY;
        return message;
    }

    RecordingRemoteInputSink input;
    ScrollMomentum momentum{session, &clock, &input};
};

TEST_F(ScrollMomentumComponentTest, FlickDecaysInTicksAndEndsWithOneEndScroll) {
    momentum.handleMouseScroll(flick(600));
    drain();
    ASSERT_TRUE(momentum.isRunning());
    // The first recorded scroll is the gesture itself, so the momentum's begin is at index 1.
    ASSERT_GE(input.scrolls.size(), 2u);
    EXPECT_EQ(input.scrolls[1].momentumPhase, MouseScrollMomentumPhase::begin);

    for (int tick = 0; tick < 200 && momentum.isRunning(); ++tick) {
        // Each step is about one 60 Hz frame. The 200-step cap (about 3.3 s) makes a momentum that
        // never stops fail instead of looping forever.
        advance(16'666'666ns);
    }
    ASSERT_FALSE(momentum.isRunning());
    const auto& last = input.scrolls.back();
    EXPECT_EQ(last.momentumPhase, MouseScrollMomentumPhase::end);
    // The ticks in between carry a decaying distance, each continuing the momentum.
    for (std::size_t index = 2; index + 1 < input.scrolls.size(); ++index) {
        EXPECT_EQ(input.scrolls[index].momentumPhase, MouseScrollMomentumPhase::continuous);
        EXPECT_LE(input.scrolls[index].deltaY, input.scrolls[index - 1].deltaY);
    }
    // Counts scrolls by their momentum phase through a member projection; exactly one end is
    // allowed.
    EXPECT_EQ(std::ranges::count(input.scrolls, MouseScrollMomentumPhase::end,
                                 &RecordingRemoteInputSink::Scroll::momentumPhase),
              1);
}

TEST_F(ScrollMomentumComponentTest, StopEndsARunningMomentumOnceAndIsSilentOtherwise) {
    // Stopping with nothing running records no scroll at all.
    momentum.stop();
    EXPECT_TRUE(input.scrolls.empty());

    momentum.handleMouseScroll(flick(600));
    drain();
    momentum.stop();
    momentum.stop();
    // A second from now would cover many ticks, so any tick surviving the stop would show up here.
    advance(1s);
    EXPECT_FALSE(momentum.isRunning());
    EXPECT_EQ(std::ranges::count(input.scrolls, MouseScrollMomentumPhase::end,
                                 &RecordingRemoteInputSink::Scroll::momentumPhase),
              1);
}

TEST_F(ScrollMomentumComponentTest, SlowFlickStartsNoMomentum) {
    // A velocity of 0.5 is too slow: only the gesture's own scroll is recorded.
    momentum.handleMouseScroll(flick(0.5));
    drain();
    EXPECT_FALSE(momentum.isRunning());
    EXPECT_EQ(input.scrolls.size(), 1u);
}

// Keyboard reporting.

struct KeyboardReportingComponentTest : ComponentFixture {
    KeyboardReportingComponentTest() {
        dependencies.clock = &clock;
        dependencies.keyboardReporting = &keyboard;
    }

    std::size_t sentLockStates() const {
        return std::ranges::count(session.sent, Case::keyboardLockState, &StreamControlMessage::messageCase);
    }

    FakeKeyboardReportingService keyboard;
    ScreenStreamBroadcasterDependencies dependencies;
    KeyboardReporting reporting{session, session, session, dependencies};
};

TEST_F(KeyboardReportingComponentTest, LockStateIsSentOnceAndAgainOnlyWhenItChanges) {
    reporting.startLockStateReporting();
    drain();
    // The first state goes out on the first drain after reporting starts.
    EXPECT_EQ(sentLockStates(), 1u);
    advance(500ms);
    EXPECT_EQ(sentLockStates(), 1u);
    keyboard.lockState.capsLock = true;
    // 500 ms with an unchanged state sends nothing; after caps lock changes, the same step sends
    // one more.
    advance(500ms);
    EXPECT_EQ(sentLockStates(), 2u);
    // The keyboard's own report of the same state adds nothing.
    keyboard.lockStateDidChange(keyboard.lockState);
    drain();
    EXPECT_EQ(sentLockStates(), 2u);
}

TEST_F(KeyboardReportingComponentTest, NothingIsSentUntilAuthorisedAndASessionEndStartsOver) {
    // While unauthorised, starting reports nothing at all.
    session.authorized = false;
    reporting.startLockStateReporting();
    drain();
    EXPECT_EQ(sentLockStates(), 0u);

    session.authorized = true;
    reporting.startLockStateReporting();
    advance(500ms);
    EXPECT_EQ(sentLockStates(), 1u);

    // After the session ends, time passing sends nothing. Starting again sends the current state
    // anew, even though it has not changed.
    reporting.endSession();
    advance(500ms);
    EXPECT_EQ(sentLockStates(), 1u);
    reporting.startLockStateReporting();
    drain();
    EXPECT_EQ(sentLockStates(), 2u);
}

}  // namespace
}  // namespace quillbridge
