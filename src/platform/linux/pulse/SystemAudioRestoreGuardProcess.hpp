#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "capture/SystemAudioRestoreGuard.hpp"
#include "platform/linux/pulse/ProcessRunToken.hpp"

namespace quillbridge {

// The guard as a program of its own (quillbridge-sound-guard), started with a pipe as its standard input
// whose only writing end the host holds and with the record's path and the host's run token as its
// arguments: when the host ends, however it ends, the kernel closes that end and the guard gives the sound
// back from the record, touching only what that run left. The guard runs in a session of its own, so a closed
// terminal or a Ctrl+C that ends the host does not end it too. The host does not wait for it: going, this
// object closes its end of the pipe and the guard ends by itself.
class SystemAudioRestoreGuardProcess final : public SystemAudioRestoreGuard {
public:
    static constexpr const char* programName = "quillbridge-sound-guard";

    // The installed guard beside the running program: in its folder (a build folder), or in
    // ../lib/quillbridge from it (an installed prefix). Nothing when neither is there.
    static std::optional<std::filesystem::path> installedProgram();

    // Watches `owner`: this run.
    SystemAudioRestoreGuardProcess(std::filesystem::path program, std::filesystem::path record,
                                   ProcessRunToken owner = ProcessRunToken::current());
    ~SystemAudioRestoreGuardProcess() override;
    SystemAudioRestoreGuardProcess(const SystemAudioRestoreGuardProcess&) = delete;
    SystemAudioRestoreGuardProcess& operator=(const SystemAudioRestoreGuardProcess&) = delete;

    // Starts the guard, or a new one when the last one ended (it is collected then).
    bool ensureRunning() override;

    // The running guard's process ID, -1 when none was started.
    pid_t processID() const { return pid_; }

private:
    void closePipe();

    std::filesystem::path program_;
    std::filesystem::path record_;
    ProcessRunToken owner_;
    pid_t pid_ = -1;
    int pipeWriteEnd_ = -1;
};

}  // namespace quillbridge
