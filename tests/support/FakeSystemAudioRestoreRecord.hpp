#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/SystemAudioRestoreGuard.hpp"
#include "capture/SystemAudioRestoreRecord.hpp"

namespace quillbridge {

// A restore record in memory. The test keeps a handle on the shared state (the controller owns the fake) to
// leave a record behind as a dead run would, and to read what was saved, in order.
class FakeSystemAudioRestoreRecord final : public SystemAudioRestoreRecord {
public:
    struct State {
        std::mutex mutex;
        std::optional<std::set<std::string>> record;
        std::vector<std::set<std::string>> saves;
        // Called at each save with what is saved, outside the lock.
        std::function<void(const std::set<std::string>&)> observer;

        std::optional<std::set<std::string>> current() {
            std::lock_guard lock(mutex);
            return record;
        }
    };

    explicit FakeSystemAudioRestoreRecord(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool save(const std::set<std::string>& mutedByHost) override {
        std::function<void(const std::set<std::string>&)> notify;
        {
            std::lock_guard lock(state_->mutex);
            state_->record = mutedByHost;
            state_->saves.push_back(mutedByHost);
            notify = state_->observer;
        }
        if (notify) {
            notify(mutedByHost);
        }
        return true;
    }
    std::optional<std::set<std::string>> load() override {
        std::lock_guard lock(state_->mutex);
        return state_->record;
    }
    void clear() override {
        std::lock_guard lock(state_->mutex);
        state_->record.reset();
    }

private:
    std::shared_ptr<State> state_;
};

// A guard that counts the calls that start it, and starts or not as the test says.
class FakeSystemAudioRestoreGuard final : public SystemAudioRestoreGuard {
public:
    struct State {
        std::mutex mutex;
        int calls = 0;
        bool canStart = true;
    };

    explicit FakeSystemAudioRestoreGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool ensureRunning() override {
        std::lock_guard lock(state_->mutex);
        ++state_->calls;
        return state_->canStart;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillbridge
