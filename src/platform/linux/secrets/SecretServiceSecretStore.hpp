#pragma once

#include <memory>
#include <mutex>

#include "pairing/SecretStore.hpp"

namespace quillbridge {

// Secrets in the freedesktop Secret Service (GNOME Keyring, KeePassXC, ...) through libsecret. Items carry
// the attributes "service" and "account" under the schema "org.quillbridge.Secret". The store never
// unlocks and never prompts:
// - a read that finds only locked items, or finds nothing while the default collection is locked, fails
//   with interactionRequired (a locked collection hides its items, so "not found" could be wrong); one that
//   finds nothing while there is no default collection fails with noDefaultCollection;
// - a write goes to an existing unlocked item, else into the default collection if it is unlocked; a
//   locked or missing default collection fails the same way (unlocking or creating one needs the user).
// The store follows whoever provides the Secret Service (the owner of "org.freedesktop.secrets" on the
// session bus), asked before every call: while nobody does, every call fails with noService and nothing is
// started; when another process provides it than the one the store's session is with (the keyring daemon
// restarted or was replaced), the call opens a new session with that one. Only opening the store may start
// one (follow(), connect()). Without a session bus every call
// fails with unavailable. The default collection is looked up afresh on every call.
// watchAccess() follows the service's collections and its owner (SecretServiceAccessWatch), so that a caller
// refused for a locked or missing keyring, or a missing service, can try again once that changed.
class SecretServiceSecretStore final : public SecretStore {
public:
    // Connects to the Secret Service on the session bus and opens a session, for choosing where secrets
    // go at a first start: when nobody provides the service, the bus is asked to start one that is
    // installed to start on demand (D-Bus activation), as libsecret's own connection does. Nothing when no
    // session bus is configured (no autolaunch is attempted) or no Secret Service answers.
    static std::unique_ptr<SecretServiceSecretStore> connect();
    // A store for secrets kept in the Secret Service: it opens a session now if a Secret Service runs
    // (`connected` tells whether one did), else at the first call once one does. With `startNowIfInstalled`
    // the bus is asked, here and only here, to start one that is installed to start on demand, as every
    // program that opens the Secret Service does; calls never start one (a daemon started by a call could
    // keep the desktop's own from taking the name when it replaces the one that ended).
    static std::unique_ptr<SecretServiceSecretStore> follow(bool startNowIfInstalled,
                                                            bool* connected = nullptr);

    ~SecretServiceSecretStore() override;
    SecretServiceSecretStore(const SecretServiceSecretStore&) = delete;
    SecretServiceSecretStore& operator=(const SecretServiceSecretStore&) = delete;

    ReadResult read(std::string_view service, std::string_view account) override;
    // A write goes to whoever provides the Secret Service at its start, and is never repeated on another.
    WriteResult write(std::string_view service, std::string_view account, ByteView secret) override;
    // Pinned to the process (its unique bus name) that answers the view's first call.
    std::unique_ptr<SecretStore> pinnedToProvider() override;
    // The label of the collection that held the locked item, or of the locked default collection.
    std::optional<std::string> lockedKeyringName() override;
    std::unique_ptr<Watch> watchAccess(std::function<void()> changed) override;

    // Locks the default collection (no prompt is needed for that). For tests of the locked case.
    bool lockDefaultCollection();
    // Asks the service to unlock the default collection, as a program that may prompt would. The store
    // refuses every prompt, so this fails with interactionRequired whenever unlocking needs the user. For
    // tests of the no-prompt rule.
    WriteResult unlockDefaultCollection();

private:
    struct Connection;
    class PinnedView;
    explicit SecretServiceSecretStore(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;
    std::mutex mutex_;
};

}  // namespace quillbridge
