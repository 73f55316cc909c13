#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillbridge {

// Lets an owner wait, without polling, until shared objects it made are destroyed: each holds a named token
// for its whole life (as the last member it destroys), and before the owner destroys what those objects use
// it waits until every token has been released, on whatever thread their last holders let them go.
class ReleaseLatch {
public:
    using Token = std::shared_ptr<const void>;

    ReleaseLatch();
    ReleaseLatch(const ReleaseLatch&) = delete;
    ReleaseLatch& operator=(const ReleaseLatch&) = delete;

    // A token that counts as held under `name` until its last copy goes.
    Token token(std::string name);
    // Blocks until every token handed out has been released. Every `reportInterval` that it still waits,
    // `report` is called on this thread with the names still held.
    void wait(std::chrono::milliseconds reportInterval,
              const std::function<void(const std::vector<std::string>& held)>& report);

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable released;
        std::vector<std::string> held;
    };

    std::shared_ptr<State> state_;
};

}  // namespace quillbridge
