/*
 * Counts how often the session asks the keyboard for each thing and answers from public fields the
 * test sets beforehand: a queue of input-source identities, a special-key style and a lock state.
 * A snapshot is built from the identity passed in rather than from stored data. The lock-state
 * callback is only stored, so a test fires a change by calling lockStateDidChange itself.
 */
#pragma once

// A stand-in for the host keyboard as the session reports its layout and lock state and presses the paste
// chord. Used from the test's own thread.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/KeyboardReportingService.hpp"

namespace quillbridge {

class FakeKeyboardReportingService final : public KeyboardReportingService {
public:
    void pressPasteChord() override { ++pasteChordCount; }

    void refreshInputSource() override { ++inputSourceRefreshCount; }
    // Answers the queued identities in turn, then the last one again.
    std::optional<KeyboardInputSourceIdentity> currentInputSource() override {
        ++inputSourceReadCount;
        // With more than one identity queued, each read pops the front. The last one is never
        // popped, so a queue of A, B answers A, B, B and so on. An empty queue answers nullopt.
        if (inputSources.size() > 1) {
            auto next = inputSources.front();
            inputSources.pop_front();
            return next;
        }
        return inputSources.empty() ? std::nullopt : inputSources.front();
    }
    std::optional<KeyboardLayoutSnapshot> keyboardLayoutSnapshot(const KeyboardInputSourceIdentity& identity,
                                                                 KeyboardTypePreference preference) override {
        ++snapshotBuildCount;
        // Only the identity's fields and the requested preference are copied; every other snapshot
        // field keeps its default.
        KeyboardLayoutSnapshot snapshot;
        snapshot.inputSourceID = identity.inputSourceID;
        snapshot.localizedName = identity.localizedName;
        snapshot.languages = identity.languages;
        snapshot.effectivePreference = preference;
        return snapshot;
    }
    KeyboardSpecialKeyStyle currentSpecialKeyStyle() override { return specialKeyStyle; }

    void refreshCapsLockState() override { ++capsLockRefreshCount; }
    KeyboardLockStateMessage capsLockStatus() override { return lockState; }
    void setLockStateDidChange(std::function<void(KeyboardLockStateMessage)> callback) override {
        lockStateDidChange = std::move(callback);
    }

    // An element may itself be nullopt, which scripts a read that finds no input source.
    std::deque<std::optional<KeyboardInputSourceIdentity>> inputSources;
    KeyboardSpecialKeyStyle specialKeyStyle{};
    KeyboardLockStateMessage lockState;
    std::function<void(KeyboardLockStateMessage)> lockStateDidChange;
    int pasteChordCount = 0;
    int inputSourceRefreshCount = 0;
    int inputSourceReadCount = 0;
    int snapshotBuildCount = 0;
    int capsLockRefreshCount = 0;
};

}  // namespace quillbridge
