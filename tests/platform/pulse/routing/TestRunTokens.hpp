// Run tokens of processes the tests start: one that runs, one that has ended.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/linux/pulse/ProcessRunToken.hpp"

namespace quillbridge {

inline constexpr const char* testRun = "0123456789abcdef";

// Field `index` of a token's text (0: the boot, 1: the ID, 2: the start time, 3: the run).
inline std::string tokenField(const std::string& token, int index) {
    std::istringstream fields(token);
    std::string value;
    for (int at = 0; at <= index; ++at) {
        std::getline(fields, value, ':');
    }
    return value;
}

// Field `index` of /proc/PID/stat from the state (3) on, empty when the process is gone.
inline std::string procStatField(pid_t pid, int index) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        return {};
    }
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string value;
    for (int at = 3; at <= index; ++at) {
        fields >> value;
    }
    return value;
}

inline std::string runTokenText(const std::string& boot, pid_t pid, const std::string& startTime,
                                const std::string& run = testRun) {
    return boot + ":" + std::to_string(pid) + ":" + startTime + ":" + run;
}

// A token of this boot for a process that has ended and been collected.
inline ProcessRunToken endedRunToken() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return *ProcessRunToken::parse(
        runTokenText(tokenField(ProcessRunToken::current().text(), 0), child > 0 ? child : 1, "1"));
}

// A child process that waits until it is destroyed, with the token of its run.
class RunningChild {
public:
    RunningChild() {
        if (::pipe(gate_) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(gate_[1]);
            char byte = 0;
            [[maybe_unused]] auto count = ::read(gate_[0], &byte, 1);
            ::_exit(0);
        }
        ::close(gate_[0]);
    }
    ~RunningChild() { end(); }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t pid() const { return pid_; }
    std::string token() const {
        return runTokenText(tokenField(ProcessRunToken::current().text(), 0), pid_, procStatField(pid_, 22));
    }
    // Lets the child end; it stays a zombie until collected.
    void letEnd() {
        if (gate_[1] >= 0) {
            ::close(gate_[1]);
            gate_[1] = -1;
        }
    }
    void end() {
        letEnd();
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    int gate_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace quillbridge
