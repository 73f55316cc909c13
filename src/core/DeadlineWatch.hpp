#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quillbridge {

// A bound for a wait that has none of its own (threads joined, shared objects waited for until they are let
// go): unless it is destroyed within `limit` of its making, it calls `overrun` once, on a thread of its own,
// while the wait goes on. Its owner destroys it once the wait is over; destruction wakes that thread and
// joins it (after `overrun` has returned, when it runs). What `overrun` does is the owner's policy; ending
// the process is one. Time is the steady clock's: the watch must keep time however stuck the rest of the
// program is.
class DeadlineWatch {
public:
    DeadlineWatch(std::chrono::milliseconds limit, std::function<void()> overrun);
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool isEnded_ = false;
    std::thread thread_;
};

}  // namespace quillbridge
