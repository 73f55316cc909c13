#include "platform/linux/update/MicrophoneProgramStartProbe.hpp"

#include <string>
#include <system_error>

#include "platform/linux/dbus/SystemdUserManager.hpp"
#include "virtual_devices/MicrophoneDeviceIdentifiers.hpp"

namespace quillbridge {

SystemMicrophoneInstallerModel::ProgramStart MicrophoneProgramStartProbe::describe(
    const std::filesystem::path& prefix) {
    using Kind = SystemMicrophoneInstallerModel::ProgramStart::Kind;
    const std::string unit(microphone::programUserUnitName);
    const auto unitFile = SystemdUserManager::unitDirectoryForPrefix(prefix) / unit;
    SystemMicrophoneInstallerModel::ProgramStart start;
    start.programPath = (prefix / "bin" / "quillbridge-microphone").string();
    start.unitFile = unitFile.string();
    SystemdUserManager manager;
    const auto status = manager.loadUnit(unit);
    if (!status) {
        if (status.error().kind == SystemdUserManagerError::Kind::noUserManager) {
            start.kind = Kind::byHand;
        }
        return start;
    }
    // Not found while its file is there: installed where the manager does not look. (Without the file the
    // microphone is not installed yet, and its package puts the unit where the manager looks.)
    std::error_code error;
    if (status->loadState == "not-found" && std::filesystem::is_regular_file(unitFile, error)) {
        start.kind = Kind::unitNotSearched;
    }
    return start;
}

}  // namespace quillbridge
