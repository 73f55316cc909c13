/*
 * Runs all Caps Lock work serially on stateQueue_: the constructor seeds the cache, refresh
 * reports changes made elsewhere, and toggle and set write through the port. ensureOpen opens the
 * port lazily on the first call that needs it, and tries only once: a failed open is remembered,
 * so every later call fails at once without retrying.
 */
#include "input/KeyboardLockController.hpp"

#include <utility>

namespace quillbridge {

KeyboardLockController::KeyboardLockController(std::unique_ptr<KeyboardLockPort> port)
    : port_(std::move(port)) {
    stateQueue_.sync([this] {
        if (!ensureOpen())
            return;
        // When the port cannot be opened or read, the cache starts as off.
        cachedCapsLockIsEnabled_ = port_->readCapsLock().value_or(false);
    });
}

KeyboardLockController::~KeyboardLockController() {
    // Let queued work finish before the port goes.
    stateQueue_.sync([] {});
}

bool KeyboardLockController::ensureOpen() {
    if (isOpen_)
        return true;
    if (openDidFail_ || !port_)
        return false;
    KeyboardLockPort::OpenResult result = port_->open();
    if (result.opened) {
        isOpen_ = true;
        return true;
    }
    // The flag makes this failure be logged once, as no later call opens again.
    openDidFail_ = true;
    if (result.failure == KeyboardLockPort::OpenFailure::serviceUnavailable)
        logger_.error("IOHIDSystem service is unavailable; Caps Lock cannot be locked");
    else
        logger_.error("Failed to open IOHIDSystem: ", result.status);
    return false;
}

std::optional<bool> KeyboardLockController::refreshCapsLockState() {
    return stateQueue_.sync([this]() -> std::optional<bool> {
        if (!ensureOpen())
            return std::nullopt;
        std::optional<bool> state = port_->readCapsLock();
        // A failed read also gives nothing, so callers act only on a real change.
        if (!state || *state == cachedCapsLockIsEnabled_)
            return std::nullopt;
        cachedCapsLockIsEnabled_ = *state;
        return state;
    });
}

std::optional<bool> KeyboardLockController::toggleCapsLock() {
    return stateQueue_.sync([this]() -> std::optional<bool> {
        std::optional<bool> read;
        if (ensureOpen())
            read = port_->readCapsLock();
        // Toggles from the live state when it can be read, else from the cache: with the cache on
        // and a failed read, the new state is off.
        bool newState = read ? !*read : !cachedCapsLockIsEnabled_;
        if (!setOnQueue(newState))
            return std::nullopt;
        cachedCapsLockIsEnabled_ = newState;
        return newState;
    });
}

// Leaves the cache as it is; a later refreshCapsLockState reports the new state if it took.
bool KeyboardLockController::setCapsLock(bool enabled) {
    return stateQueue_.sync([this, enabled] { return setOnQueue(enabled); });
}

bool KeyboardLockController::setOnQueue(bool enabled) {
    if (!ensureOpen())
        return false;
    int status = port_->setCapsLock(enabled);
    if (status != 0) {
        logger_.error("Failed to set Caps Lock state: ", status);
        return false;
    }
    return true;
}

}  // namespace quillbridge
