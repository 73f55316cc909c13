/*
 * Turns each remote-input message from the headset into one call on the remote-input sink, with
 * one overload per message kind, and lets the sink release everything held. Every overload checks
 * the sink pointer first: with a sink, the message's fields go through unchanged; with a null
 * sink, the message is dropped after a debug line naming its kind.
 */
#include "session/RemoteInputForwarding.hpp"

namespace quillbridge {

void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const MouseClickMessage& message) {
    // A null sink is handled here rather than by the callers; nothing is thrown, and the message
    // is not kept for later.
    if (input != nullptr) {
        input->handleMouseButton(message.button, message.phase);
    } else {
        logger.debug("Remote input is not available: mouse click dropped");
    }
}

void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const MouseMoveMessage& message) {
    if (input != nullptr) {
        input->moveMouseBy(message.deltaX, message.deltaY);
    } else {
        logger.debug("Remote input is not available: mouse move dropped");
    }
}

void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const MousePositionMessage& message) {
    if (input != nullptr) {
        input->moveMouseTo(message.normalizedX, message.normalizedY);
    } else {
        logger.debug("Remote input is not available: mouse position dropped");
    }
}

void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const KeyboardEventMessage& message) {
    if (input != nullptr) {
        input->handleKey(message.key, message.phase);
    } else {
        logger.debug("Remote input is not available: key event dropped");
    }
}

void forwardRemoteInput(RemoteInputSink* input, const Logger& logger,
                        const KeyboardTypePreferenceMessage& message) {
    if (input != nullptr) {
        input->setKeyboardTypePreference(message.preference);
    } else {
        // Without a sink the preference is only logged, and it is not stored for a sink that might
        // appear later.
        logger.debug("Keyboard type preference noted");
    }
}

void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const TextInputMessage& message) {
    if (input != nullptr) {
        input->typeText(message.text);
    } else {
        logger.debug("Remote input is not available: text dropped");
    }
}

void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const SystemActionMessage& message) {
    if (input != nullptr) {
        input->performSystemAction(message.action);
    } else {
        logger.debug("Remote input is not available: system action dropped");
    }
}

// With a null sink there is nothing held to release, so this does nothing.
void releaseRemoteInput(RemoteInputSink* input) {
    if (input != nullptr) {
        input->releaseAll();
    }
}

}  // namespace quillbridge
