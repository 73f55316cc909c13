#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/Bytes.hpp"
#include "core/Date.hpp"
#include "core/Json.hpp"
#include "core/SecretBytes.hpp"
#include "core/Uuid.hpp"
#include "pairing/SecretStore.hpp"
#include "pairing/TLSIdentity.hpp"

namespace quillbridge {

// The host's self-signed P-256 TLS identity: made once, kept in the secret store as JSON under
// service "Quillbridge.tls-identity" and account "local.<UUID>-v2", reused on every launch, replaced by
// a rotation. No instances: the session calls the two entry points from its own serial context.
class GeneratedTLSIdentity {
public:
    static constexpr std::string_view secretService = "Quillbridge.tls-identity";
    // The certificate is valid for this long after it is made.
    static constexpr double validitySeconds = 365.0 * 86400.0;

    // The stored form: the certificate, the private key as 0x04 || X || Y || scalar (97 bytes), and the
    // certificate's expiry (always set when generated; optional when read).
    struct StoredIdentity {
        Bytes certificateDER;
        SecretBytes privateKeyX963;
        std::optional<Date> notValidAfter;
    };

    // What the session gets: the identity for the QUIC listener and the certificate's DER bytes for the
    // pairing transcript and the certificate signature.
    struct Loaded {
        TLSIdentity identity;
        Bytes certificateDER;

        bool operator==(const Loaded&) const = default;
    };

    // Fills a buffer from a secure random source.
    using RandomSource = std::function<void(std::span<std::uint8_t>)>;

    // Why loadOrCreate gave no identity: the store's error when reading or storing failed; nothing when no
    // identity could be made.
    using LoadResult = std::expected<Loaded, std::optional<SecretStoreError>>;

    // The stored identity when it reads, decodes and converts. A new one only when the store is sure there
    // is no item, or the item it gave is not a usable identity; a new one is used only once it has been
    // stored. A read that fails makes nothing: the item may be there, and a replacement would change the
    // certificate every paired headset knows. The read and the write go to one provider of the store; when
    // another took over in between, it starts over with a read there (providerChanged when that keeps
    // happening).
    static LoadResult loadOrCreate(SecretStore& secrets, const Uuid& localPeerID);
    // Why rotate gave no identity, in words for the log ("the stored identity could not be read: the keyring
    // is locked", ...).
    using RotateResult = std::expected<Loaded, std::string>;
    // A new identity in place of the stored one, written to the provider of the store it was read from. Never
    // creates the first identity, and changes the stored item only when it returns a result.
    static RotateResult rotate(SecretStore& secrets, const Uuid& localPeerID);

    // A fresh key and a certificate for it, valid from `now` for `validitySeconds`. Nothing when signing
    // fails.
    static std::optional<StoredIdentity> makeStoredIdentity(std::string_view commonName,
                                                            std::span<const std::string> dnsNames,
                                                            Date now = Date::now());
    // The identity the transport can use: the certificate parses, its serial number is a minimally encoded
    // positive integer, and its public key is the stored private key's. Nothing otherwise.
    static std::optional<TLSIdentity> tlsIdentity(const StoredIdentity& stored);

    // "local." + upper-case UUID text + "-v2".
    static std::string secretAccount(const Uuid& localPeerID);
    // "Quillbridge-" + lower-case UUID text.
    static std::string commonName(const Uuid& localPeerID);
    // Upper-case UUID text + ".local".
    static std::string dnsName(const Uuid& localPeerID);

    // The content of the certificate's serial-number INTEGER: 16 random bytes whose first byte is not
    // zero (drawn again until it is), with 0x00 put in front when its top bit is set, so the number is
    // positive and minimally encoded.
    static Bytes serialNumberContent(const RandomSource& random);

private:
    // The stored identity; nothing when there is none or it does not decode; the store's error when it
    // could not be read.
    static std::expected<std::optional<StoredIdentity>, SecretStoreError> loadStoredIdentity(
        SecretStore& secrets, const std::string& account);
    // Nothing when the JSON cannot be made.
    static std::optional<SecretStore::WriteResult> persist(SecretStore& secrets, const std::string& account,
                                                           const StoredIdentity& identity);
    static std::optional<StoredIdentity> generate(const Uuid& localPeerID);
};

// The stored form as JSON: {"certificateDER": Base64, "privateKeyX963": Base64, "notValidAfter": date}. The
// plain copies of the key that the JSON layer needs on the way are wiped before these return.
template <>
struct JsonCoder<GeneratedTLSIdentity::StoredIdentity> {
    static JsonResult<Json> encode(const GeneratedTLSIdentity::StoredIdentity& value);
    static JsonResult<GeneratedTLSIdentity::StoredIdentity> decode(const Json& json);
};

}  // namespace quillbridge
