#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quillbridge {

// The threads this process runs, from /proc; -1 when it cannot be read.
inline int runningThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

// The names of this process's threads, for a failure message.
inline std::string runningThreadNames() {
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

// Sets an environment variable, or unsets it (nullptr), for as long as it lives; then restores what was
// there. Only while the test's thread is the process's only one: libraries read the environment from their
// own threads, and setting a variable can move the array they read. A test whose code under test runs
// threads declares this before it, so that the threads end before the variable is restored.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        expectSingleThread();
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        expectSingleThread();
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // A thread that has been joined can still be counted for a moment: the kernel wakes the joiner before it
    // removes the thread from the process. So a count above one is read again until a deadline; a thread that
    // still runs after it is one the test left running.
    void expectSingleThread() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (runningThreadCount() > 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(runningThreadCount(), 1)
            << "the environment (" << name_
            << ") changes while other threads of the process run: " << runningThreadNames();
    }

    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace quillbridge
