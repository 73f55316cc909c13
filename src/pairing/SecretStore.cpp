#include "pairing/SecretStore.hpp"

namespace quillbridge {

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
    }
    return "unknown secret store error";
}

}  // namespace quillbridge
