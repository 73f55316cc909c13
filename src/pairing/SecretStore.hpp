#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/SecretBytes.hpp"

namespace quillbridge {

// Why a secret could not be read or written. The numeric value is what logs show as the status.
enum class SecretStoreError : int {
    // The item may exist, but reaching it would need the user (a locked collection, a prompt).
    interactionRequired = 1,
    // The backend did not answer or refused the call.
    unavailable = 2,
    // Reading or writing the backing storage failed.
    ioFailure = 3,
    // An item exists but cannot be used (wrong kind of file, unsafe ownership, too large).
    invalidItem = 4,
    // The store has no collection to keep items in until the user makes one (a Secret Service without a
    // default collection); an item it lacks may still be in a collection it cannot show.
    noDefaultCollection = 5,
    // The secrets are kept in a service that nobody provides now (no Secret Service owns its name on the
    // session bus: the desktop's keyring has not started, or has ended); they may be there once one starts.
    noService = 6,
    // Another program provides the store than the one a view pinned to a provider (pinnedToProvider) called
    // first, or took over during the call: a keyring daemon restarted or replaced, or another keyring program
    // took the Secret Service's name. Nothing was read or written on the new one; read there before writing.
    providerChanged = 7,
};

// Whether the store waits for the user: what it refused may succeed, without a restart, once the user (or the
// desktop) unlocks, creates or starts a keyring.
inline bool secretStoreNeedsUser(SecretStoreError error) {
    return error == SecretStoreError::interactionRequired || error == SecretStoreError::noDefaultCollection ||
           error == SecretStoreError::noService;
}

// Whether what the store refused may succeed later without anyone acting: the service did not answer in
// time or was being replaced, another program took it over during the call, or the storage could not be read
// or written. Tried again after a while. An item that exists but cannot be used (invalidItem) is not: the
// same read gives the same answer until someone changes the item, and nothing tells when that happens.
inline bool secretStoreFailureIsPassing(SecretStoreError error) {
    return error == SecretStoreError::unavailable || error == SecretStoreError::ioFailure ||
           error == SecretStoreError::providerChanged;
}

// The error in words, for logs: "the keyring is locked", "no Secret Service answers", ...
std::string_view secretStoreErrorText(SecretStoreError error);

inline int secretStoreStatus(SecretStoreError error) {
    return static_cast<int>(error);
}

// A protected store of small secrets, each named by a service and an account
// ("Quillbridge.tls-identity" / "local.<UUID>-v2", "Quillbridge.signing-private-key" / "mac.signing-key").
// It never shows a user interface: whatever would need the user fails with interactionRequired.
class SecretStore {
public:
    // The largest secret any caller stores is a JSON identity of a few kilobytes.
    static constexpr std::size_t maximumSecretByteCount = 1 << 20;

    // Found: the bytes, wiped when the caller drops them. Not found: nothing (only when the store is sure the
    // item does not exist). Anything else: an error.
    using ReadResult = std::expected<std::optional<SecretBytes>, SecretStoreError>;
    using WriteResult = std::expected<void, SecretStoreError>;

    virtual ~SecretStore() = default;

    virtual ReadResult read(std::string_view service, std::string_view account) = 0;
    // Adds the item, or replaces the value of the existing one.
    virtual WriteResult write(std::string_view service, std::string_view account, ByteView secret) = 0;

    // A view of this store for one load-or-create, so that what it writes goes where it read: its calls all
    // go to whoever provided the store at the view's first call (one keyring program, where several can take
    // the Secret Service's name in turn). A call made after another program took over fails with
    // providerChanged and reaches nobody; so does a call during which the provider changed (a write may then
    // have reached the old one). A store with one provider only gives a view that calls the store itself. The
    // view must not outlive the store.
    virtual std::unique_ptr<SecretStore> pinnedToProvider();

    // The name the user knows the keyring by (its label) that the last call refused with interactionRequired
    // found locked: the one holding the item, or the one new items go to. Nothing when the store cannot tell.
    virtual std::optional<std::string> lockedKeyringName() { return std::nullopt; }

    // A running watch; dropping it ends the watch, and `changed` is not called after its destructor returned.
    class Watch {
    public:
        virtual ~Watch() = default;
    };
    // Calls `changed`, on a thread of the watch's own, whenever what the store can give may have changed: a
    // collection was unlocked, locked, created or removed, or the service behind the store started, ended or
    // was replaced. Nothing for a store whose answers never wait for
    // the user, or when the watch cannot be set up. May block (it connects to the store's service).
    virtual std::unique_ptr<Watch> watchAccess(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }
};

// The most times a load-or-create starts over because the store's provider changed (throughOneProvider).
inline constexpr int maximumProviderRounds = 3;

// Runs `attempt` on a view of `store` pinned to one provider. An attempt that gives nothing met a change of
// provider: it starts over, reading again, on a new view; nothing once `maximumProviderRounds` rounds in a
// row met one.
template <class Attempt>
auto throughOneProvider(SecretStore& store, Attempt attempt) -> decltype(attempt(store)) {
    for (int round = 0; round < maximumProviderRounds; ++round) {
        auto provider = store.pinnedToProvider();
        if (auto result = attempt(*provider))
            return result;
    }
    return std::nullopt;
}

}  // namespace quillbridge
