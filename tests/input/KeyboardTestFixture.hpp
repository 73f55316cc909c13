/*
 * Test base that builds a RemoteKeyboardController on recording fakes and a manual clock. The lock
 * state, input sources, defaults and repeat settings live in the fixture, so a test can change
 * them and call makeKeyboard again. Time moves only through advance, which makes repeat timing
 * exact.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Logger.hpp"
#include "core/ManualClock.hpp"
#include "input/RemoteKeyboardController.hpp"
#include "support/FakeDefaultsStore.hpp"
#include "support/input/FakeKeyboardInputSourcePort.hpp"
#include "support/input/FakeKeyboardLayoutPort.hpp"
#include "support/input/FakeKeyboardLockPort.hpp"
#include "support/input/RecordingInputPoster.hpp"

namespace quillbridge {

// A keyboard controller on recording fakes and a manual clock.
class KeyboardTestFixture : public ::testing::Test {
protected:
    RecordingInputPoster poster;
    FakeKeyboardLayoutPort layout;
    // Kept outside the port so a Caps Lock value set before makeKeyboard is what the new
    // controller reads.
    FakeKeyboardLockPort::State lockState;
    FakeKeyboardInputSourcePort sources;
    FakeDefaultsStore defaults;
    ManualClock clock;
    // Default-constructed, which gives the controller's default repeat timing.
    KeyRepeatSettings repeatSettings;
    ScopedLogCapture logs;
    std::unique_ptr<RemoteKeyboardController> keyboard;

    void SetUp() override { makeKeyboard(); }

    void makeKeyboard() {
        // The old controller is destroyed before the new one is built, so two controllers never
        // share the fakes.
        keyboard.reset();
        keyboard = std::make_unique<RemoteKeyboardController>(RemoteKeyboardController::Dependencies{
            poster, poster, layout, clock,
            std::make_unique<KeyboardLockController>(std::make_unique<FakeKeyboardLockPort>(lockState)),
            std::make_unique<KeyboardInputSourceSwitcher>(sources, defaults),
            [this] { return repeatSettings; }});
    }

    // Moves time and lets the event queue run what fell due.
    void advance(Clock::Duration duration) {
        clock.advance(duration);
        keyboard->eventQueue().sync([] {});
    }

    void press(RemoteKeyboardKey key) { keyboard->handleKey(key, KeyboardEventPhase::pressed); }
    void release(RemoteKeyboardKey key) { keyboard->handleKey(key, KeyboardEventPhase::released); }
    // Only key events; media keys are recorded separately.
    std::vector<SyntheticKeyEvent> keyEvents() const { return poster.eventsOf<SyntheticKeyEvent>(); }
    std::vector<std::string> errors() const { return logs.messages("RemoteKeyboardController"); }
};

}  // namespace quillbridge
