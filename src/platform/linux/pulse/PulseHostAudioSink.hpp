#pragma once

#include <string_view>

namespace quillbridge {

// The host's private output on the sound server: a null sink into which the desktop's sound goes while the
// host mutes the real outputs, and whose monitor system-audio capture records then. Never muted by the host.
struct PulseHostAudioSink {
    static constexpr std::string_view name = "quillbridge_host_audio";
    static constexpr std::string_view description = "Quillbridge Host Audio";
    // A property of the sink: the default sink it replaced, so a later run can put it back after a crash.
    static constexpr std::string_view replacedDefaultProperty = "quillbridge.replaced-default-sink";
    // A property of the sink and of its maker's connection to the server: the run of the host that made it
    // (ProcessRunToken), so that another run removes it only once that run has ended. Builds before it made
    // the sink without one.
    static constexpr std::string_view ownerProperty = "quillbridge.owner";
};

}  // namespace quillbridge
