#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pairing/SecretStore.hpp"

namespace quillbridge {

// In-memory secret store for tests, with switches that make reads or writes fail with a given error, and
// access watches that a test fires by hand (notifyAccessChanged, as a keyring being unlocked would).
class FakeSecretStore final : public SecretStore {
public:
    ReadResult read(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        ++readCount_;
        if (readFailure)
            return std::unexpected(*readFailure);
        auto found = items_.find(Key(service, account));
        if (found == items_.end())
            return std::optional<SecretBytes>{};
        return std::optional<SecretBytes>{SecretBytes(ByteView(found->second))};
    }

    WriteResult write(std::string_view service, std::string_view account, ByteView secret) override {
        std::lock_guard lock(mutex_);
        ++writeCount_;
        if (writeFailure)
            return std::unexpected(*writeFailure);
        items_.insert_or_assign(Key(service, account), Bytes(secret.begin(), secret.end()));
        return {};
    }

    std::unique_ptr<Watch> watchAccess(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        ++watchCount_;
        auto watch = std::make_unique<FakeWatch>(*this);
        watchers_[watch.get()] = std::move(changed);
        return watch;
    }

    // Calls every running watch, as a store does when a collection is unlocked or created.
    void notifyAccessChanged() {
        std::vector<std::function<void()>> watchers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [watch, changed] : watchers_)
                watchers.push_back(changed);
        }
        for (const auto& changed : watchers)
            changed();
    }
    // Watches running now, and started so far.
    std::size_t runningWatchCount() const {
        std::lock_guard lock(mutex_);
        return watchers_.size();
    }
    int watchCount() const {
        std::lock_guard lock(mutex_);
        return watchCount_;
    }

    // Direct access for arranging and inspecting a test; not counted as reads or writes.
    std::optional<Bytes> item(std::string_view service, std::string_view account) const {
        std::lock_guard lock(mutex_);
        auto found = items_.find(Key(service, account));
        if (found == items_.end())
            return std::nullopt;
        return found->second;
    }
    void setItem(std::string_view service, std::string_view account, Bytes secret) {
        std::lock_guard lock(mutex_);
        items_.insert_or_assign(Key(service, account), std::move(secret));
    }
    std::size_t itemCount() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    int readCount() const {
        std::lock_guard lock(mutex_);
        return readCount_;
    }
    int writeCount() const {
        std::lock_guard lock(mutex_);
        return writeCount_;
    }

    // Back to an empty store with nothing counted and no failures (running watches stay).
    void reset() {
        std::lock_guard lock(mutex_);
        items_.clear();
        readCount_ = 0;
        writeCount_ = 0;
        watchCount_ = 0;
        readFailure.reset();
        writeFailure.reset();
    }

    std::optional<SecretStoreError> readFailure;
    std::optional<SecretStoreError> writeFailure;

private:
    using Key = std::pair<std::string, std::string>;

    struct FakeWatch final : Watch {
        explicit FakeWatch(FakeSecretStore& store) : store(store) {}
        ~FakeWatch() override {
            std::lock_guard lock(store.mutex_);
            store.watchers_.erase(this);
        }
        FakeSecretStore& store;
    };

    mutable std::mutex mutex_;
    std::map<const Watch*, std::function<void()>> watchers_;
    int watchCount_ = 0;
    std::map<Key, Bytes> items_;
    int readCount_ = 0;
    int writeCount_ = 0;
};

}  // namespace quillbridge
