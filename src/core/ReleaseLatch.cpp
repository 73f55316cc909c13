/*
 * Each token is a shared_ptr whose deleter, run when its last copy goes, removes the token's name
 * from the shared list and notifies. wait() sleeps on that condition until the list is empty.
 */
#include "core/ReleaseLatch.hpp"

#include <algorithm>
#include <utility>

namespace quillbridge {

ReleaseLatch::ReleaseLatch() : state_(std::make_shared<State>()) {}

ReleaseLatch::Token ReleaseLatch::token(std::string name) {
    {
        std::lock_guard lock(state_->mutex);
        // Each token adds its own entry, so two tokens under one name count twice and each release
        // removes one of them.
        state_->held.push_back(name);
    }
    // The token points at the state it reports to and keeps it alive; its deleter only reports.
    return Token(state_.get(), [state = state_, name = std::move(name)](const void*) {
        {
            std::lock_guard lock(state->mutex);
            auto found = std::find(state->held.begin(), state->held.end(), name);
            if (found != state->held.end())
                state->held.erase(found);
        }
        state->released.notify_all();
    });
}

void ReleaseLatch::wait(std::chrono::milliseconds reportInterval,
                        const std::function<void(const std::vector<std::string>& held)>& report) {
    std::unique_lock lock(state_->mutex);
    const auto allReleased = [this] { return state_->held.empty(); };
    while (!state_->released.wait_for(lock, reportInterval, allReleased)) {
        // The names are copied under the lock and reported without it, so report never holds up
        // releases on other threads.
        std::vector<std::string> held = state_->held;
        lock.unlock();
        if (report)
            report(held);
        lock.lock();
    }
}

}  // namespace quillbridge
