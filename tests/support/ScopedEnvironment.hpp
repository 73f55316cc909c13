#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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
    void expectSingleThread() const {
        EXPECT_EQ(runningThreadCount(), 1)
            << "the environment (" << name_
            << ") changes while other threads of the process run: " << runningThreadNames();
    }

    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace quillbridge
