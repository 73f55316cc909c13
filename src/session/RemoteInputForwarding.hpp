#pragma once

#include "core/Logger.hpp"
#include "session/RemoteInputSink.hpp"
#include "wire/StreamControlMessage.hpp"

namespace quillbridge {

// The headset's mouse, keyboard, text and system-action commands, handed to the remote-input sink. Without a
// sink (null) the commands are noted in the log and dropped.
void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const MouseClickMessage& message);
void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const MouseMoveMessage& message);
void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const MousePositionMessage& message);
void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const KeyboardEventMessage& message);
void forwardRemoteInput(RemoteInputSink* input, const Logger& logger,
                        const KeyboardTypePreferenceMessage& message);
void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const TextInputMessage& message);
void forwardRemoteInput(RemoteInputSink* input, const Logger& logger, const SystemActionMessage& message);
// Releases every button and key the headset holds.
void releaseRemoteInput(RemoteInputSink* input);

}  // namespace quillbridge
