/*
 * Gives every store a default provider-pinned view that forwards each call to the store itself,
 * and turns each SecretStoreError into a short phrase for logs. A store that does not override
 * pinnedToProvider gets this pass-through view, which throughOneProvider then uses like any other
 * pinned view.
 */
#include "pairing/SecretStore.hpp"

namespace quillbridge {

namespace {

// The view of a store with one provider: the store itself.
class SameProviderView final : public SecretStore {
public:
    // Holds a reference, not ownership, so the view must be dropped before the store it wraps.
    explicit SameProviderView(SecretStore& store) : store_(store) {}

    ReadResult read(std::string_view service, std::string_view account) override {
        return store_.read(service, account);
    }
    WriteResult write(std::string_view service, std::string_view account, ByteView secret) override {
        return store_.write(service, account, secret);
    }
    // Also forwarded, so the name of a locked keyring reaches the caller exactly as the store
    // reports it.
    std::optional<std::string> lockedKeyringName() override { return store_.lockedKeyringName(); }

private:
    SecretStore& store_;
};

}  // namespace

// The view checks no provider and never produces providerChanged itself; every error it returns
// comes from the store.
std::unique_ptr<SecretStore> SecretStore::pinnedToProvider() {
    return std::make_unique<SameProviderView>(*this);
}

std::string_view secretStoreErrorText(SecretStoreError error) {
    switch (error) {
        case SecretStoreError::interactionRequired:
            return "the keyring is locked";
        case SecretStoreError::unavailable:
            return "the secret store did not answer or refused the call";
        case SecretStoreError::ioFailure:
            return "reading or writing the stored secrets failed";
        case SecretStoreError::invalidItem:
            return "the stored item cannot be used";
        case SecretStoreError::noDefaultCollection:
            return "there is no default keyring";
        case SecretStoreError::noService:
            return "no Secret Service answers";
        case SecretStoreError::providerChanged:
            return "another program took over the secret store meanwhile";
    }
    // Reached only for a value outside the enumerators, such as one cast from an int. Because the
    // switch has no default, a compiler can warn when an enumerator lacks a case.
    return "unknown secret store error";
}

}  // namespace quillbridge
