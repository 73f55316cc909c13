/*
 * Finds the guard program beside the running executable and starts it as a child whose standard
 * input is a pipe, keeping only the pipe's writing end here. ensureRunning reaps a guard that has
 * ended and spawns a fresh one. closePipe, called on restart and by the destructor, drops that
 * writing end, which is the signal the guard watches for.
 */
#include "platform/linux/pulse/SystemAudioRestoreGuardProcess.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/Logger.hpp"

// Handed to posix_spawn, so the guard inherits the host's environment.
extern char** environ;

namespace quillbridge {
namespace {

const Logger guardLogger{"SystemAudioMuteController"};

// The error_code overload returns false for a missing or unreadable path instead of throwing.
bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> SystemAudioRestoreGuardProcess::installedProgram() {
    std::error_code error;
    // Without /proc there is no folder to search, so no guard is found.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    const std::filesystem::path folder = self.parent_path();
    // For example, /usr/bin/host tries /usr/bin/quillbridge-sound-guard first, then
    // /usr/lib/quillbridge/quillbridge-sound-guard.
    for (const std::filesystem::path& candidate :
         {folder / programName, folder.parent_path() / "lib" / "quillbridge" / programName}) {
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

SystemAudioRestoreGuardProcess::SystemAudioRestoreGuardProcess(std::filesystem::path program,
                                                               std::filesystem::path record,
                                                               ProcessRunToken owner)
    : program_(std::move(program)), record_(std::move(record)), owner_(std::move(owner)) {}

SystemAudioRestoreGuardProcess::~SystemAudioRestoreGuardProcess() {
    // The guard finds the record removed after a clean restore and ends at once; what is left, it restores.
    // It is not waited for: once the host is gone, init collects it.
    closePipe();
}

void SystemAudioRestoreGuardProcess::closePipe() {
    // -1 marks that no end is held, so closing twice does nothing.
    if (pipeWriteEnd_ >= 0) {
        ::close(pipeWriteEnd_);
        pipeWriteEnd_ = -1;
    }
}

bool SystemAudioRestoreGuardProcess::ensureRunning() {
    if (pid_ > 0) {
        int status = 0;
        // A result of 0 means the guard is still running; anything else (reaped, or a waitpid
        // error) leads to starting a new one.
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == 0) {
            return true;
        }
        guardLogger.error("The sound guard ended early; starting another: pid=", pid_);
        pid_ = -1;
        closePipe();
    }
    int ends[2];
    // Close-on-exec: no other program the host starts keeps the host's end open.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        guardLogger.error("Could not start the sound guard: ", std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the guard's copy of the reading end.
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = program_.string();
    std::string record = record_.string();
    std::string owner = owner_.text();
    // The strings above must outlive the spawn, since argv points into them.
    char* arguments[] = {program.data(), record.data(), owner.data(), nullptr};
    pid_t pid = -1;
    const int failure = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (failure != 0) {
        ::close(ends[1]);
        guardLogger.error("Could not start the sound guard ", program, ": ", std::strerror(failure));
        return false;
    }
    pid_ = pid;
    // Held until closePipe; closing it, or the host ending, gives the guard end of input.
    pipeWriteEnd_ = ends[1];
    guardLogger.info("The sound guard watches the host: pid=", pid_);
    return true;
}

}  // namespace quillbridge
