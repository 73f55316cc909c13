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
// Providers: the store is provided by one numbered provider at a time (1 at first), each with items of its
// own; replaceProvider() makes another one provide it, as another keyring program taking the Secret Service's
// name would. Views pinned to a provider (pinnedToProvider) refuse calls once another provides the store, as
// the real store's do. Every call that reaches a provider is recorded ("read 1", "write 2"), and afterCall
// runs after each, so that a test can replace the provider between two calls or during one.
class FakeSecretStore final : public SecretStore {
public:
    ReadResult read(std::string_view service, std::string_view account) override {
        std::unique_lock lock(mutex_);
        ++readCount_;
        calls_.push_back("read " + std::to_string(provider_));
        ReadResult result = std::optional<SecretBytes>{};
        if (readFailure) {
            result = std::unexpected(*readFailure);
        } else if (auto found = items().find(Key(service, account)); found != items().end()) {
            result = std::optional<SecretBytes>{SecretBytes(ByteView(found->second))};
        }
        lock.unlock();
        called("read");
        return result;
    }

    WriteResult write(std::string_view service, std::string_view account, ByteView secret) override {
        std::unique_lock lock(mutex_);
        ++writeCount_;
        calls_.push_back("write " + std::to_string(provider_));
        WriteResult result;
        if (writeFailure)
            result = std::unexpected(*writeFailure);
        else
            items().insert_or_assign(Key(service, account), Bytes(secret.begin(), secret.end()));
        lock.unlock();
        called("write");
        return result;
    }

    std::unique_ptr<SecretStore> pinnedToProvider() override { return std::make_unique<PinnedView>(*this); }

    std::optional<std::string> lockedKeyringName() override {
        std::lock_guard lock(mutex_);
        return lockedKeyring;
    }

    std::unique_ptr<Watch> watchAccess(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        if (!watchable)
            return nullptr;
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

    // Another provider takes over the store: a new number, with a copy of the items of the one before (a
    // keyring daemon started again on the same files) or none (another keyring program).
    void replaceProvider(bool sameItems) {
        std::lock_guard lock(mutex_);
        auto items = sameItems ? providers_[provider_] : std::map<Key, Bytes>{};
        providers_[++provider_] = std::move(items);
    }
    int provider() const {
        std::lock_guard lock(mutex_);
        return provider_;
    }
    // The calls that reached a provider, in order: "read N" or "write N", N the provider.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Direct access to the current provider's items, for arranging and inspecting a test; not counted as
    // reads or writes.
    std::optional<Bytes> item(std::string_view service, std::string_view account) const {
        std::lock_guard lock(mutex_);
        const auto& current = providers_.at(provider_);
        auto found = current.find(Key(service, account));
        if (found == current.end())
            return std::nullopt;
        return found->second;
    }
    void setItem(std::string_view service, std::string_view account, Bytes secret) {
        std::lock_guard lock(mutex_);
        items().insert_or_assign(Key(service, account), std::move(secret));
    }
    std::size_t itemCount() const {
        std::lock_guard lock(mutex_);
        return providers_.at(provider_).size();
    }
    int readCount() const {
        std::lock_guard lock(mutex_);
        return readCount_;
    }
    int writeCount() const {
        std::lock_guard lock(mutex_);
        return writeCount_;
    }

    // Back to an empty store of one provider with nothing counted and no failures (running watches stay).
    void reset() {
        std::lock_guard lock(mutex_);
        providers_ = {{1, {}}};
        provider_ = 1;
        calls_.clear();
        readCount_ = 0;
        writeCount_ = 0;
        watchCount_ = 0;
        readFailure.reset();
        writeFailure.reset();
        lockedKeyring.reset();
        watchable = true;
        afterCall = nullptr;
    }

    std::optional<SecretStoreError> readFailure;
    std::optional<SecretStoreError> writeFailure;
    // What lockedKeyringName() gives.
    std::optional<std::string> lockedKeyring;
    // False: no watch, as a store of files has none.
    bool watchable = true;
    // Runs after each call that reached a provider, with "read" or "write", outside the store's lock.
    std::function<void(std::string_view call)> afterCall;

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

    // Calls through the provider of the first one: providerChanged, reaching nobody, once another provides
    // the store, and when another took over during the call.
    class PinnedView final : public SecretStore {
    public:
        explicit PinnedView(FakeSecretStore& store) : store_(store) {}

        ReadResult read(std::string_view service, std::string_view account) override {
            if (!pinCurrent())
                return std::unexpected(SecretStoreError::providerChanged);
            auto result = store_.read(service, account);
            if (store_.provider() != pin_)
                return std::unexpected(SecretStoreError::providerChanged);
            return result;
        }
        WriteResult write(std::string_view service, std::string_view account, ByteView secret) override {
            if (!pinCurrent())
                return std::unexpected(SecretStoreError::providerChanged);
            auto result = store_.write(service, account, secret);
            if (store_.provider() != pin_)
                return std::unexpected(SecretStoreError::providerChanged);
            return result;
        }
        std::optional<std::string> lockedKeyringName() override { return store_.lockedKeyringName(); }

    private:
        // Pins the current provider at the first call; whether it still provides the store.
        bool pinCurrent() {
            const int current = store_.provider();
            if (pin_ == 0)
                pin_ = current;
            return pin_ == current;
        }

        FakeSecretStore& store_;
        int pin_ = 0;
    };

    std::map<Key, Bytes>& items() { return providers_[provider_]; }
    void called(std::string_view call) {
        if (afterCall)
            afterCall(call);
    }

    mutable std::mutex mutex_;
    std::map<const Watch*, std::function<void()>> watchers_;
    int watchCount_ = 0;
    std::map<int, std::map<Key, Bytes>> providers_{{1, {}}};
    int provider_ = 1;
    std::vector<std::string> calls_;
    int readCount_ = 0;
    int writeCount_ = 0;
};

}  // namespace quillbridge
