/*
 * Talks to the user's systemd manager over the session bus with blocking sd-bus calls. Each method
 * sends one manager or unit call and turns a negative result into a SystemdUserManagerError whose
 * kind tells a missing manager from an unknown unit. The bus is opened once in the constructor;
 * when that fails, every method answers noUserManager without calling anything. loadUnit first
 * asks the manager for the unit's object path, then reads the unit's properties from that path.
 * Two static helpers locate installed unit files from the program's own install prefix.
 */
#include "platform/linux/dbus/SystemdUserManager.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace quillbridge {

namespace {

constexpr const char* userManagerService = "org.freedesktop.systemd1";
constexpr const char* userManagerPath = "/org/freedesktop/systemd1";
constexpr const char* userManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* userUnitInterface = "org.freedesktop.systemd1.Unit";
// Five seconds, applied by the constructor to every method call on this bus, so a manager that
// does not answer blocks a caller for at most that long.
constexpr std::uint64_t userManagerCallTimeoutMicroseconds = 5'000'000;

SystemdUserManagerError noUserManagerError() {
    return {SystemdUserManagerError::Kind::noUserManager, -ENOTCONN,
            "no systemd user manager on the session bus"};
}

// Chooses the kind by the bus error's name, falling back to the errno: a result of -ENOENT with no
// recognised name becomes noSuchUnit, and any other unknown name stays failed. An empty message is
// replaced by strerror of the negated result.
SystemdUserManagerError userManagerErrorOf(SdBusError& error, int result) {
    const std::string name = error.name();
    SystemdUserManagerError failure;
    failure.code = result;
    failure.description = error.message().empty() ? std::strerror(-result) : error.message();
    // The bus may also try to start a manager through its activation files and fail (Spawn.ChildExited, ...).
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name.starts_with("org.freedesktop.DBus.Error.Spawn."))
        failure.kind = SystemdUserManagerError::Kind::noUserManager;
    else if (name == "org.freedesktop.systemd1.NoSuchUnit" ||
             name == "org.freedesktop.DBus.Error.FileNotFound" || result == -ENOENT)
        failure.kind = SystemdUserManagerError::Kind::noSuchUnit;
    return failure;
}

// Reads one string property of a unit object; any failure gives an empty string, which callers
// store as it is. sd-bus hands back a newly allocated string, so it is freed once copied.
std::string unitStringProperty(sd_bus* bus, const char* path, const char* name) {
    SdBusError error;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, userManagerService, path, userUnitInterface, name, error.get(),
                                   &value) < 0)
        return {};
    std::string result = value != nullptr ? value : "";
    std::free(value);
    return result;
}

// Calls a manager method that takes a unit's name and answers one string (type "s") or object path ("o").
std::expected<std::string, SystemdUserManagerError> callWithUnit(sd_bus* bus, const char* method,
                                                                 const std::string& unit,
                                                                 const char* answerType) {
    if (bus == nullptr)
        return std::unexpected(noUserManagerError());
    SdBusError error;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(bus, userManagerService, userManagerPath, userManagerInterface,
                                          method, error.get(), &reply, "s", unit.c_str());
    // From here on the reply is owned, failure included, so every return releases it. The answer
    // read below points into the reply, which is why it is copied into a std::string before owned
    // goes out of scope.
    SdBusMessagePointer owned(reply);
    if (result < 0)
        return std::unexpected(userManagerErrorOf(error, result));
    const char* answer = nullptr;
    if (sd_bus_message_read(reply, answerType, &answer) < 0 || answer == nullptr)
        return std::unexpected(SystemdUserManagerError{
            SystemdUserManagerError::Kind::failed, -EBADMSG,
            std::string("the user manager's answer to ") + method + " was malformed"});
    return std::string(answer);
}

}  // namespace

SystemdUserManager::SystemdUserManager() : bus_(openSdBus(SdBusKind::session)) {
    if (bus_)
        sd_bus_set_method_call_timeout(bus_.get(), userManagerCallTimeoutMicroseconds);
}

std::expected<bool, SystemdUserManagerError> SystemdUserManager::enableUnitFile(const std::string& unit) {
    if (!bus_)
        return std::unexpected(noUserManagerError());
    SdBusError error;
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_call_method(bus_.get(), userManagerService, userManagerPath, userManagerInterface,
                           "EnableUnitFiles", error.get(), &reply, "asbb", 1, unit.c_str(), 0, 0);
    SdBusMessagePointer owned(reply);
    if (result < 0)
        return std::unexpected(userManagerErrorOf(error, result));
    // (carries install information, [(type, file, destination)]): any entry is a change on disk.
    int carriesInstallInfo = 0;
    // An answer that cannot be read this far counts as a change, so the caller still reloads.
    // Otherwise the first read inside the change array is positive only if the array has an entry
    // and returns zero at its end, so an empty array means nothing changed on disk.
    if (sd_bus_message_read(reply, "b", &carriesInstallInfo) < 0 ||
        sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(sss)") < 0)
        return true;
    const char* type = nullptr;
    const char* file = nullptr;
    const char* destination = nullptr;
    return sd_bus_message_read(reply, "(sss)", &type, &file, &destination) > 0;
}

std::expected<void, SystemdUserManagerError> SystemdUserManager::reload() {
    if (!bus_)
        return std::unexpected(noUserManagerError());
    SdBusError error;
    const int result = sd_bus_call_method(bus_.get(), userManagerService, userManagerPath,
                                          userManagerInterface, "Reload", error.get(), nullptr, "");
    if (result < 0)
        return std::unexpected(userManagerErrorOf(error, result));
    return {};
}

std::expected<SystemdUnitStatus, SystemdUserManagerError> SystemdUserManager::loadUnit(
    const std::string& unit) {
    // LoadUnit answers the unit's object path; its errors, such as noSuchUnit, end the call before
    // any property is read.
    const auto loaded = callWithUnit(bus_.get(), "LoadUnit", unit, "o");
    if (!loaded)
        return std::unexpected(loaded.error());
    const char* path = loaded->c_str();
    SystemdUnitStatus status;
    status.loadState = unitStringProperty(bus_.get(), path, "LoadState");
    status.activeState = unitStringProperty(bus_.get(), path, "ActiveState");
    SdBusError propertyError;
    sd_bus_message* property = nullptr;
    // NeedDaemonReload is optional here: when it cannot be read, needsDaemonReload stays false and
    // the status is still returned.
    if (sd_bus_get_property(bus_.get(), userManagerService, path, userUnitInterface, "NeedDaemonReload",
                            propertyError.get(), &property, "b") >= 0) {
        SdBusMessagePointer ownedProperty(property);
        int needsReload = 0;
        if (sd_bus_message_read(property, "b", &needsReload) >= 0)
            status.needsDaemonReload = needsReload != 0;
    }
    return status;
}

std::expected<std::string, SystemdUserManagerError> SystemdUserManager::unitFileState(
    const std::string& unit) {
    return callWithUnit(bus_.get(), "GetUnitFileState", unit, "s");
}

std::expected<void, SystemdUserManagerError> SystemdUserManager::startUnit(const std::string& unit) {
    if (!bus_)
        return std::unexpected(noUserManagerError());
    SdBusError error;
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_call_method(bus_.get(), userManagerService, userManagerPath, userManagerInterface, "StartUnit",
                           error.get(), &reply, "ss", unit.c_str(), "replace");
    SdBusMessagePointer owned(reply);
    if (result < 0)
        return std::unexpected(userManagerErrorOf(error, result));
    return {};
}

std::filesystem::path SystemdUserManager::unitDirectoryForPrefix(const std::filesystem::path& prefix) {
    // An install under /usr uses the directory fixed at build time; any other prefix, say /opt/qb,
    // gives /opt/qb/share/systemd/user.
    if (prefix == "/usr")
        return QUILLBRIDGE_SYSTEM_USER_UNIT_DIR;
    return prefix / "share/systemd/user";
}

std::filesystem::path SystemdUserManager::ownPrefix() {
    std::error_code error;
    // Resolves the running executable, for example /opt/qb/bin/host, then drops the file name and
    // its folder, which gives /opt/qb.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    return self.parent_path().parent_path();
}

}  // namespace quillbridge
