/*
 * A thread started by the constructor waits up to `limit` for the destructor's flag and calls
 * `overrun` only when that time passes first. thread_ is declared last, so the mutex, condition
 * and flag exist before it starts.
 */
#include "core/DeadlineWatch.hpp"

#include <utility>

namespace quillbridge {

DeadlineWatch::DeadlineWatch(std::chrono::milliseconds limit, std::function<void()> overrun)
    : thread_([this, limit, overrun = std::move(overrun)] {
          {
              std::unique_lock lock(mutex_);
              if (ended_.wait_for(lock, limit, [this] { return isEnded_; })) {
                  return;
              }
          }
          if (overrun) {
              overrun();
          }
      }) {}

DeadlineWatch::~DeadlineWatch() {
    {
        std::lock_guard lock(mutex_);
        isEnded_ = true;
    }
    ended_.notify_all();
    thread_.join();
}

}  // namespace quillbridge
