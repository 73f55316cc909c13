#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/Logger.hpp"

namespace quillbridge {

// Keeps a component that tries something again and again (a read of the host's keys every few seconds while
// it waits) from saying the same thing each time: a message is logged at its level when it differs from the
// last one logged through this, and at debug level when it repeats it. forget() (the state it told of has
// ended) lets the next message be said again. Thread-safe: jobs on other threads may share one.
//
//   LogOncePerState readFailures;
//   readFailures.log(logger, LogLevel::error, "Unable to read the key: ", reason);
class LogOncePerState {
public:
    template <class... Args>
    void log(const Logger& logger, LogLevel level, const Args&... args) {
        std::string message = makeLogMessage(args...);
        logger.log(isNew(message) ? level : LogLevel::debug, std::move(message));
    }

    void forget() {
        std::lock_guard lock(mutex_);
        last_.reset();
    }

private:
    // Whether `message` differs from the last one; it becomes the last one.
    bool isNew(const std::string& message) {
        std::lock_guard lock(mutex_);
        if (last_ == message)
            return false;
        last_ = message;
        return true;
    }

    std::mutex mutex_;
    std::optional<std::string> last_;
};

}  // namespace quillbridge
