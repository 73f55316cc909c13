/*
 * Checks KeyboardLockController over a fake lock port that reads and writes a State owned by the
 * fixture. Each test can flip the Caps Lock value, make reads fail or choose the open result
 * before or after building a controller, then inspect open counts and the messages logged under
 * the controller's category. The controller keeps a cached Caps Lock value that reads update and
 * failures leave alone.
 */
#include "input/KeyboardLockController.hpp"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/input/FakeKeyboardLockPort.hpp"

namespace quillbridge {
namespace {

using ::testing::ElementsAre;

class KeyboardLockControllerTest : public ::testing::Test {
protected:
    FakeKeyboardLockPort::State state;
    ScopedLogCapture logs;

    // Every controller gets a new port over the same State, so openCalls and capsLock carry across
    // rebuilds.
    std::unique_ptr<KeyboardLockController> make() {
        return std::make_unique<KeyboardLockController>(std::make_unique<FakeKeyboardLockPort>(state));
    }
    std::vector<std::string> errors() const { return logs.messages("MacKeyboardLockController"); }
};

// The initial read caches true, each toggle returns the new value, and one open serves all the
// calls.
TEST_F(KeyboardLockControllerTest, ReadsTheInitialStateAndTogglesBackAndForth) {
    state.capsLock = true;
    auto controller = make();
    EXPECT_TRUE(controller->cachedCapsLockIsEnabled());
    EXPECT_EQ(controller->toggleCapsLock(), false);
    EXPECT_EQ(controller->toggleCapsLock(), true);
    EXPECT_TRUE(state.capsLock);
    EXPECT_EQ(state.openCalls, 1);
}

// Refresh returns a value only when the read differs from the cache; a failed read returns nothing
// and keeps the cached true.
TEST_F(KeyboardLockControllerTest, RefreshReportsAChangeOnce) {
    auto controller = make();
    EXPECT_EQ(controller->refreshCapsLockState(), std::nullopt);
    state.capsLock = true;  // switched on by a real keyboard
    EXPECT_EQ(controller->refreshCapsLockState(), true);
    EXPECT_EQ(controller->refreshCapsLockState(), std::nullopt);
    state.failReads = true;
    state.capsLock = false;
    EXPECT_EQ(controller->refreshCapsLockState(), std::nullopt);
    EXPECT_TRUE(controller->cachedCapsLockIsEnabled());
}

TEST_F(KeyboardLockControllerTest, ToggleUsesTheCacheWhenTheReadFails) {
    auto controller = make();
    state.failReads = true;
    state.capsLock = true;
    // With the read failing, the toggle flips the cached false to true.
    EXPECT_EQ(controller->toggleCapsLock(), true) << "opposite of the cached false, not of the unread true";
}

// A failed open is tried once and logged once, even across three calls, and every call fails. An
// open that succeeds but cannot set the state leaves the cache at false and logs the status.
TEST_F(KeyboardLockControllerTest, FailuresAreLoggedOnceAndLeaveTheCache) {
    struct Case {
        KeyboardLockPort::OpenResult open;
        const char* message;
    };
    const Case cases[] = {
        {{false, KeyboardLockPort::OpenFailure::serviceUnavailable, 0},
         "IOHIDSystem service is unavailable; Caps Lock cannot be locked"},
        {{false, KeyboardLockPort::OpenFailure::openFailed, -5}, "Failed to open IOHIDSystem: -5"},
    };
    for (const Case& c : cases) {
        // Clears the log and the open count so each case is checked on its own.
        logs.clear();
        state.openCalls = 0;
        state.openResult = c.open;
        auto controller = make();
        EXPECT_EQ(controller->toggleCapsLock(), std::nullopt);
        EXPECT_EQ(controller->refreshCapsLockState(), std::nullopt);
        EXPECT_FALSE(controller->setCapsLock(true));
        EXPECT_THAT(errors(), ElementsAre(c.message));
        EXPECT_EQ(state.openCalls, 1);
    }
    logs.clear();
    state.openResult = {true, KeyboardLockPort::OpenFailure::serviceUnavailable, 0};
    state.setStatus = 7;
    auto controller = make();
    EXPECT_EQ(controller->toggleCapsLock(), std::nullopt);
    EXPECT_FALSE(controller->cachedCapsLockIsEnabled());
    EXPECT_THAT(errors(), ElementsAre("Failed to set Caps Lock state: 7"));
}

}  // namespace
}  // namespace quillbridge
