#pragma once

#include <condition_variable>
#include <mutex>

namespace quillbridge {

// A gate that work on other threads passes through: while it is closed, pass() waits, so that a test can act
// while the work is held in flight; opening it lets every waiting one go on.
class WorkGate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        isOpen_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            isOpen_ = true;
        }
        changed_.notify_all();
    }
    // How many wait at the gate now.
    int waitingCount() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // Returns at once while the gate is open; else once it opens.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.wait(lock, [this] { return isOpen_; });
        --waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool isOpen_ = true;
    int waiting_ = 0;
};

}  // namespace quillbridge
