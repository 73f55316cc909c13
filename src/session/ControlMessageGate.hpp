#pragma once

namespace quillbridge {

// Which control messages are handled before the headset is authorised.
enum class ControlMessageGate {
    // Handled whatever the authorisation.
    any,
    // Dropped silently until the session is authorised.
    authorized,
    // Authorised and the host asked for the Persona camera.
    authorizedWithCameraRequested,
    // Authorised and the host asked for the microphone.
    authorizedWithMicrophoneRequested,
};

}  // namespace quillbridge
