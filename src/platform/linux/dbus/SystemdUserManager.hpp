#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/linux/dbus/SdBus.hpp"

namespace quillbridge {

struct SystemdUserManagerError {
    enum class Kind {
        // Nobody serves the user manager on the session bus (or there is no session bus).
        noUserManager,
        // The manager does not know the unit (no unit file where it looks).
        noSuchUnit,
        failed,
    };
    Kind kind = Kind::failed;
    // A negative errno.
    int code = 0;
    std::string description;
};

// What the manager has loaded of a unit.
struct SystemdUnitStatus {
    // "loaded", "not-found", "masked", "bad-setting", "error", ...
    std::string loadState;
    // "active", "inactive", "failed", "activating", ...
    std::string activeState;
    // The unit file changed on disk since the manager read it.
    bool needsDaemonReload = false;
};

// The user's systemd manager (org.freedesktop.systemd1 on the session bus), for the companion programs'
// user units. Each call blocks its caller for at most a few seconds; one instance serves one thread.
class SystemdUserManager {
public:
    // Connects to the session bus; the calls then fail with noUserManager when it cannot.
    SystemdUserManager();

    // Enables the unit file; true when that changed a link (a unit without an [Install] section changes
    // none).
    std::expected<bool, SystemdUserManagerError> enableUnitFile(const std::string& unit);
    std::expected<void, SystemdUserManagerError> reload();
    std::expected<SystemdUnitStatus, SystemdUserManagerError> loadUnit(const std::string& unit);
    // "enabled", "static", "masked", ...; noSuchUnit when no such file is where the manager looks.
    std::expected<std::string, SystemdUserManagerError> unitFileState(const std::string& unit);
    // Queues the unit's start (the manager then starts it whatever its dependencies do).
    std::expected<void, SystemdUserManagerError> startUnit(const std::string& unit);

    // Where the installed user units of a prefix are: systemd's own folder for /usr,
    // <prefix>/share/systemd/user otherwise (what the install does).
    static std::filesystem::path unitDirectoryForPrefix(const std::filesystem::path& prefix);
    // The prefix the running program was installed to (the folder above its bin/); empty when unknown.
    static std::filesystem::path ownPrefix();

private:
    SdBusPointer bus_;
};

}  // namespace quillbridge
