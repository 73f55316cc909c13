/*
 * Checks once, on a background thread, whether the microphone program answers on its socket. If it
 * does not, the code asks the systemd user manager to load and start the program's user unit, and
 * logs each outcome.
 */
#include "platform/linux/host/MicrophoneProgramStarter.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "core/Logger.hpp"
#include "platform/linux/dbus/SystemdUserManager.hpp"
#include "virtual_devices/MicrophoneDeviceIdentifiers.hpp"

namespace quillbridge {

namespace {

// Probes the socket with a throwaway connection: success means some program is listening, and the
// descriptor is closed at once. A path too long for sun_path counts as no answer.
bool channelAnswers(const std::string& socketPath) {
    sockaddr_un address{};
    if (socketPath.size() >= sizeof(address.sun_path))
        return false;
    const int descriptor = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const bool connected =
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(descriptor);
    return connected;
}

void startProgramIfAbsent(const std::string& socketPath) {
    // An empty path skips the whole check, and a program that already answers is left alone.
    if (socketPath.empty() || channelAnswers(socketPath))
        return;
    Logger logger("VirtualMicrophoneProgram");
    const std::string unit(microphone::programUserUnitName);
    std::string expected;
    if (const std::filesystem::path prefix = SystemdUserManager::ownPrefix(); !prefix.empty())
        expected =
            " (expected at " + (SystemdUserManager::unitDirectoryForPrefix(prefix) / unit).string() + ")";
    SystemdUserManager manager;
    auto status = manager.loadUnit(unit);
    // If the manager reports that the unit file changed on disk, a reload and a second load pick
    // up the change. If the reload fails, the first status is kept.
    if (status && status->needsDaemonReload && manager.reload())
        status = manager.loadUnit(unit);
    if (!status) {
        // A missing user manager is logged only as a notice, naming the unit to start by hand.
        // Every other failure is an error that names the expected unit file when the prefix is
        // known.
        if (status.error().kind == SystemdUserManagerError::Kind::noUserManager)
            logger.notice("The microphone program is not running and no systemd user manager answers: start ",
                          unit, " yourself");
        else
            logger.error("Could not ask the systemd user manager for ", unit, expected, ": ",
                         status.error().description);
        return;
    }
    // Any load state other than "loaded" stops here, before any attempt to start the unit.
    if (status->loadState != "loaded") {
        logger.error("The systemd user manager could not load ", unit, " (", status->loadState, ")", expected,
                     ": the microphone program is not running");
        return;
    }
    if (const auto started = manager.startUnit(unit); !started) {
        logger.error("Could not start ", unit, ": ", started.error().description);
        return;
    }
    logger.notice("Started the microphone program through the systemd user manager (", unit, ")");
}

}  // namespace

MicrophoneProgramStarter::MicrophoneProgramStarter(std::string socketPath)
    : thread_([socketPath = std::move(socketPath)] { startProgramIfAbsent(socketPath); }) {}

MicrophoneProgramStarter::~MicrophoneProgramStarter() = default;

}  // namespace quillbridge
