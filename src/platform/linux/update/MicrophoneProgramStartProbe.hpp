#pragma once

#include <filesystem>

#include "app/SystemMicrophoneInstallerModel.hpp"

namespace quillbridge {

// How this desktop starts the microphone program that a copy of the host installed in a prefix, as the
// systemd user manager answers for its unit: through the manager, by hand when no manager answers, or after
// linking the unit once when the manager does not find the unit file the install put where it does not look.
// Asks without changing anything (no reload); blocks for at most a few seconds, so it runs off the GUI
// thread.
class MicrophoneProgramStartProbe {
public:
    static SystemMicrophoneInstallerModel::ProgramStart describe(const std::filesystem::path& prefix);
};

}  // namespace quillbridge
