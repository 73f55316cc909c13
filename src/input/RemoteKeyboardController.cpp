/*
 * Turns remote key presses, chords and text into synthetic keyboard events. The held-key list, the
 * held-modifier list, the per-key repeat tasks, the keyboard-type preference and the lock-state
 * callback all live on the serial event queue. Public calls enter that queue with sync and hand
 * each key to handleKeyOnQueue. It passes the permission gate, posts the event through the poster
 * with flags built from the held modifiers and the cached Caps Lock state, and starts or cancels a
 * repeat. Caps Lock presses go to the input-source switcher or the lock controller instead.
 * Layout, special-key and Caps Lock queries read their dependencies directly, outside the queue.
 */
#include "input/RemoteKeyboardController.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/UnicodeText.hpp"
#include "input/KeyboardLayoutProbe.hpp"
#include "input/KeyboardTextChunks.hpp"
#include "input/RemoteKeyboardKeyCodes.hpp"
#include "wire/RawValueEnumeration.hpp"

namespace quillbridge {

namespace {

// Appends only when absent, so the held lists hold each key at most once however many presses
// arrive.
void addUnique(std::vector<RemoteKeyboardKey>& keys, RemoteKeyboardKey key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        keys.push_back(key);
}

// Erases every copy of the key; releasing a key that is not held leaves the list unchanged.
void removeKey(std::vector<RemoteKeyboardKey>& keys, RemoteKeyboardKey key) {
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
}

// duration_cast truncates toward zero to the clock's duration type.
Clock::Duration secondsToDuration(double seconds) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

RemoteKeyboardController::RemoteKeyboardController(Dependencies dependencies)
    : poster_(dependencies.poster),
      permission_(dependencies.permission),
      layout_(dependencies.layout),
      clock_(dependencies.clock),
      lockController_(std::move(dependencies.lockController)),
      inputSourceSwitcher_(std::move(dependencies.inputSourceSwitcher)),
      repeatSettings_(std::move(dependencies.repeatSettings)) {}

RemoteKeyboardController::~RemoteKeyboardController() {
    // Cancel the repeats on the queue; their cancelled bodies unwind there before the queue stops.
    eventQueue_.sync([this] { repeatTimers_.clear(); });
}

// Resolves the stored preference against the hardware type the poster reports; used on the queue
// by postKeyEvent and typeText, the same queue where keyboardTypePreference_ is written.
std::uint32_t RemoteKeyboardController::currentKeyboardType() {
    return keyboardTypeFor(keyboardTypePreference_, poster_.hardwareKeyboardType());
}

void RemoteKeyboardController::handleKey(RemoteKeyboardKey key, KeyboardEventPhase phase) {
    eventQueue_.sync([&] { handleKeyOnQueue(key, phase); });
}

void RemoteKeyboardController::handleKeyOnQueue(RemoteKeyboardKey key, KeyboardEventPhase phase) {
    // Every key, Caps Lock included, is dropped here when the gate fails, so the held lists stay
    // as they were.
    if (!passSyntheticInputGate(permission_, logger_))
        return;
    bool isPress = phase == KeyboardEventPhase::pressed;
    // Caps Lock never becomes a key event or a repeat: only its press acts. The key is still
    // tracked as held, so releaseAllKeys and activeKeyboardKeys see it.
    if (key == RemoteKeyboardKey::capsLock) {
        if (isPress)
            handleCapsLockPress();
        if (isPress)
            addUnique(activeKeyboardKeys_, key);
        else
            removeKey(activeKeyboardKeys_, key);
        return;
    }
    // The event is posted before the held lists change; postKeyEvent applies the key's own
    // modifier change itself, so the flags already match this press or release.
    postKeyEvent(key, isPress, false);
    if (isPress) {
        addUnique(activeKeyboardKeys_, key);
        if (isModifierKey(key))
            addUnique(activeModifierKeys_, key);
        // Started after the key is in activeKeyboardKeys_, which repeatKey checks before each
        // repeated event.
        startRepeat(key);
    } else {
        removeKey(activeKeyboardKeys_, key);
        if (isModifierKey(key))
            removeKey(activeModifierKeys_, key);
        // Erasing the Task ends that key's repeat; a key that never repeated erases nothing.
        repeatTimers_.erase(key);
    }
}

void RemoteKeyboardController::handleCapsLockPress() {
    // When the switcher takes the press, the lock is not toggled; the callback gets the cached
    // Caps Lock state together with the language side.
    if (inputSourceSwitcher_ && inputSourceSwitcher_->handleCapsLock()) {
        if (lockStateDidChange_) {
            KeyboardLockStateMessage state;
            state.capsLock = lockController_->cachedCapsLockIsEnabled();
            state.languageSwitchIsLatin = inputSourceSwitcher_->currentLanguageSwitchIsLatin();
            lockStateDidChange_(state);
        }
        return;
    }
    // Otherwise the lock is toggled; an empty result means no new state is known, so no callback
    // is made.
    std::optional<bool> newState = lockController_->toggleCapsLock();
    if (newState && lockStateDidChange_)
        lockStateDidChange_(KeyboardLockStateMessage{*newState, std::nullopt});
}

void RemoteKeyboardController::postKeyEvent(RemoteKeyboardKey key, bool isDown, bool isRepeat) {
    SyntheticKeyEvent event;
    event.key = key;
    event.virtualKeyCode = virtualKeyCode(key);
    event.isDown = isDown;
    event.isRepeat = isRepeat;
    event.isFlagsChanged = isModifierKey(key);
    event.keyboardType = currentKeyboardType();
    // Works on a copy so the flags show the modifiers after this event, while activeModifierKeys_
    // is updated only by the caller. With control held, pressing shift gives control and shift
    // flags; releasing shift gives control alone.
    std::vector<RemoteKeyboardKey> modifiers = activeModifierKeys_;
    if (isModifierKey(key)) {
        if (isDown)
            addUnique(modifiers, key);
        else
            removeKey(modifiers, key);
    }
    std::uint64_t flags = 0;
    for (RemoteKeyboardKey modifier : modifiers)
        flags |= modifierFlag(modifier);
    // Alpha-shift comes from the lock controller's cached state, since Caps Lock never enters
    // activeModifierKeys_.
    if (lockController_->cachedCapsLockIsEnabled())
        flags |= keyboardFlagAlphaShift;
    event.flags = flags;
    if (!poster_.postKeyEvent(event))
        logger_.error("Failed to create synthetic keyboard event");
}

void RemoteKeyboardController::startRepeat(RemoteKeyboardKey key) {
    // One repeat per key: another press of a held key keeps the running timer instead of
    // restarting its delay.
    if (!isRepeatableKey(key) || repeatTimers_.contains(key))
        return;
    // When the desktop repeats held keys itself, no timer starts, so a key is not repeated twice.
    if (poster_.desktopRepeatsHeldKeys())
        return;
    KeyRepeatSettings settings = repeatSettings_ ? repeatSettings_() : KeyRepeatSettings{};
    // Settings are in sixtieths of a second. The default delay is 40/60 ≈ 0.667 s and the default
    // interval 0.1 s; a setting of 15 gives 0.25 s and 2 gives about 0.033 s. Absent, zero or
    // negative settings keep the default, and the floors below hold the delay at 0.05 s or more
    // and the interval at 0.01 s or more.
    double initialDelay = 40.0 / 60.0;
    double interval = 0.1;
    if (settings.initialKeyRepeat && *settings.initialKeyRepeat > 0)
        initialDelay = *settings.initialKeyRepeat / 60.0;
    if (settings.keyRepeat && *settings.keyRepeat > 0)
        interval = *settings.keyRepeat / 60.0;
    initialDelay = std::max(initialDelay, 0.05);
    interval = std::max(interval, 0.01);
    repeatTimers_.emplace(
        key, Task::spawn(eventQueue_.executor(),
                         repeatKey(key, secondsToDuration(initialDelay), secondsToDuration(interval)),
                         "key repeat"));
}

asio::awaitable<void> RemoteKeyboardController::repeatKey(RemoteKeyboardKey key, Clock::Duration initialDelay,
                                                          Clock::Duration interval) {
    // Each deadline advances from the previous one rather than from now, so a late wake-up does
    // not push later repeats back. The loop has no exit; it runs until its Task in repeatTimers_
    // is erased or cleared.
    Clock::TimePoint deadline = clock_.now() + initialDelay;
    for (;;) {
        co_await clock_.sleepUntil(deadline);
        // A key no longer held skips the event but keeps the schedule.
        if (std::find(activeKeyboardKeys_.begin(), activeKeyboardKeys_.end(), key) !=
            activeKeyboardKeys_.end())
            postKeyEvent(key, true, true);
        deadline += interval;
    }
}

void RemoteKeyboardController::setKeyboardTypePreference(KeyboardTypePreference preference) {
    eventQueue_.sync([&] { keyboardTypePreference_ = preference; });
}

KeyboardTypePreference RemoteKeyboardController::keyboardTypePreference() {
    return eventQueue_.sync([&] { return keyboardTypePreference_; });
}

void RemoteKeyboardController::pressChord(std::span<const RemoteKeyboardKey> keys) {
    // Every key is checked before the queue is entered, so either the whole chord is pressed or
    // nothing is.
    for (RemoteKeyboardKey key : keys) {
        if (!poster_.hasKey(key)) {
            // Half a chord could do something else entirely.
            logger_.error("Key chord needs the ", rawValue(key),
                          " key, which this desktop lacks; nothing is pressed");
            return;
        }
    }
    // Presses and releases run in one queue turn, so no other key event lands between them. For
    // control, shift, a: press control, shift, a, then release a, shift, control. Each release
    // also erases the repeat its press started.
    eventQueue_.sync([&] {
        for (RemoteKeyboardKey key : keys)
            handleKeyOnQueue(key, KeyboardEventPhase::pressed);
        for (auto key = keys.rbegin(); key != keys.rend(); ++key)
            handleKeyOnQueue(*key, KeyboardEventPhase::released);
    });
}

void RemoteKeyboardController::releaseAllKeys() {
    eventQueue_.sync([&] {
        // Iterates over a copy because each release removes its key from activeKeyboardKeys_;
        // walking it backwards releases the last pressed key first.
        std::vector<RemoteKeyboardKey> held = activeKeyboardKeys_;
        for (auto key = held.rbegin(); key != held.rend(); ++key)
            handleKeyOnQueue(*key, KeyboardEventPhase::released);
        // Also drops any repeat left for a key that is no longer held.
        repeatTimers_.clear();
    });
}

void RemoteKeyboardController::postMediaKey(std::int32_t keyType, bool isDown) {
    if (!poster_.postMediaKey(keyType, isDown))
        logger_.error("Failed to create media key event");
}

void RemoteKeyboardController::typeText(std::string_view text) {
    // Checked before entering the queue, so an empty, oversized or malformed string posts nothing
    // and causes no queue wait.
    if (text.empty() || text.size() > maximumTypedTextBytes || !isValidUtf8(text)) {
        logger_.error("Rejected invalid remote text input");
        return;
    }
    eventQueue_.sync([&] {
        if (!passSyntheticInputGate(permission_, logger_))
            return;
        // One keyboard type serves the whole text; a failed chunk is logged and the remaining
        // chunks are still posted.
        std::uint32_t keyboardType = currentKeyboardType();
        for (const std::u16string& chunk : splitTextIntoKeyboardChunks(text)) {
            if (!poster_.postText(chunk, keyboardType))
                logger_.error("Failed to create Unicode keyboard event");
        }
    });
}

std::optional<KeyboardLayoutSnapshot> RemoteKeyboardController::keyboardLayoutSnapshot(
    const std::optional<KeyboardInputSourceIdentity>& identity, KeyboardTypePreference preference) {
    // Builds a fresh probe over the layout port on each call and uses the caller's preference, not
    // the stored one.
    return KeyboardLayoutProbe(layout_).snapshot(identity, preference);
}

void RemoteKeyboardController::refreshInputSource() {
    if (inputSourceSwitcher_)
        inputSourceSwitcher_->refresh();
}

KeyboardSpecialKeyStyle RemoteKeyboardController::currentSpecialKeyStyle() {
    return inputSourceSwitcher_ ? inputSourceSwitcher_->currentSpecialKeyStyle()
                                : KeyboardSpecialKeyStyle::standard;
}

KeyboardLockStateMessage RemoteKeyboardController::capsLockStatus() {
    KeyboardLockStateMessage status;
    status.capsLock = lockController_->cachedCapsLockIsEnabled();
    // Without a switcher, languageSwitchIsLatin stays unset.
    if (inputSourceSwitcher_)
        status.languageSwitchIsLatin = inputSourceSwitcher_->currentLanguageSwitchIsLatin();
    return status;
}

void RemoteKeyboardController::setLockStateDidChange(std::function<void(KeyboardLockStateMessage)> callback) {
    // An empty function clears the callback, and handleCapsLockPress then skips the report.
    eventQueue_.sync([&] { lockStateDidChange_ = std::move(callback); });
}

std::vector<RemoteKeyboardKey> RemoteKeyboardController::activeKeyboardKeys() {
    return eventQueue_.sync([&] { return activeKeyboardKeys_; });
}

std::vector<RemoteKeyboardKey> RemoteKeyboardController::activeModifierKeys() {
    return eventQueue_.sync([&] { return activeModifierKeys_; });
}

std::vector<RemoteKeyboardKey> RemoteKeyboardController::repeatingKeys() {
    return eventQueue_.sync([&] {
        std::vector<RemoteKeyboardKey> keys;
        // Lists the keys that have a repeat task, in the map's key order.
        for (const auto& [key, task] : repeatTimers_)
            keys.push_back(key);
        return keys;
    });
}

}  // namespace quillbridge
