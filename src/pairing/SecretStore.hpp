#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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
};

// Whether the store waits for the user: what it refused may succeed, without a restart, once the user (or the
// desktop) unlocks, creates or starts a keyring.
inline bool secretStoreNeedsUser(SecretStoreError error) {
    return error == SecretStoreError::interactionRequired || error == SecretStoreError::noDefaultCollection ||
           error == SecretStoreError::noService;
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

}  // namespace quillbridge
