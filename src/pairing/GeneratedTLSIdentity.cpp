/*
 * Builds, checks, stores and loads the self-signed P-256 TLS certificate and key a local peer
 * presents. makeStoredIdentity assembles the certificate body by hand with DER helpers, signs it
 * with a fresh key, and returns the DER, the raw private key and the expiry. tlsIdentity parses
 * that DER with GnuTLS and accepts it only if its serial is a positive minimal integer and its
 * public key matches the private key. Identities are stored in a secret store as JSON through a
 * plain form whose key bytes are wiped on destruction. loadOrCreate and rotate both run inside one
 * store provider, so a read and the write that follows land in the same place.
 */
#include "pairing/GeneratedTLSIdentity.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "core/Logger.hpp"
#include "core/SecureRandom.hpp"
#include "pairing/DERWriter.hpp"
#include "pairing/P256SigningKey.hpp"

namespace quillbridge {

namespace {

// Built once on first use and shared by every later call.
const Logger& identityLogger() {
    static const Logger instance{"GeneratedTLSIdentity"};
    return instance;
}

using D = DERWriter;

// These are content bytes of OBJECT IDENTIFIER elements; derElement adds the tag and length around
// them.
constexpr std::uint8_t ecdsaWithSHA256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::uint8_t ecPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t prime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t basicConstraints[] = {0x55, 0x1D, 0x13};
constexpr std::uint8_t keyUsage[] = {0x55, 0x1D, 0x0F};
constexpr std::uint8_t extendedKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr std::uint8_t subjectAlternativeName[] = {0x55, 0x1D, 0x11};
constexpr std::uint8_t serverAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr std::uint8_t clientAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
// digitalSignature, keyEncipherment, keyAgreement.
constexpr std::uint8_t keyUsageBits[] = {0x03, 0x02, 0x03, 0xA8};
constexpr std::uint8_t emptySequence[] = {0x30, 0x00};
constexpr std::uint8_t critical[] = {0xFF};

// The algorithm identifier appears twice, inside the signed body and after it, so both copies come
// from this one function and match byte for byte.
Bytes signatureAlgorithm() {
    return D::derConstructed(D::sequence, {D::derElement(D::objectIdentifier, ecdsaWithSHA256)});
}

// The critical flag is written only when true, because DER leaves out a BOOLEAN that equals its
// default of false.
Bytes extension(ByteView oid, bool isCritical, ByteView value) {
    std::vector<Bytes> parts{D::derElement(D::objectIdentifier, oid)};
    if (isCritical)
        parts.push_back(D::derElement(D::boolean, critical));
    parts.push_back(D::derElement(D::octetString, value));
    return D::derConstructed(D::sequence, parts);
}

// A BIT STRING's first content byte counts the unused trailing bits. Keys and signatures here are
// whole bytes, so that byte is 0.
Bytes bitString(ByteView content) {
    Bytes value{0x00};
    appendBytes(value, content);
    return D::derElement(D::bitString, value);
}

// Fields follow the X.509 body order: version, serial, algorithm, issuer, validity, subject, key
// and extensions. The same name is used as issuer and subject, which makes the certificate
// self-signed.
Bytes toBeSigned(std::string_view commonName, std::span<const std::string> dnsNames, ByteView publicKeyX963,
                 Date notBefore, Date notAfter, ByteView serialContent) {
    std::vector<Bytes> extensions{
        extension(basicConstraints, true, emptySequence),
        extension(keyUsage, true, keyUsageBits),
        extension(extendedKeyUsage, false,
                  D::derConstructed(D::sequence, {D::derElement(D::objectIdentifier, serverAuth),
                                                  D::derElement(D::objectIdentifier, clientAuth)})),
    };
    // With no names, the subject alternative name extension is omitted rather than written as an
    // empty sequence.
    if (!dnsNames.empty()) {
        std::vector<Bytes> names;
        for (const auto& name : dnsNames)
            names.push_back(D::derElement(D::contextPrimitive2, asBytes(name)));
        extensions.push_back(extension(subjectAlternativeName, false, D::derConstructed(D::sequence, names)));
    }

    Bytes name = D::derName(commonName);
    // The explicit version holds the integer 2, which X.509 uses for version 3 because versions
    // count from zero.
    return D::derConstructed(
        D::sequence,
        {
            D::derConstructed(D::contextConstructed0, {D::derUnsignedInteger(Bytes{2})}),
            D::derElement(D::integer, serialContent),
            signatureAlgorithm(),
            name,
            D::derConstructed(D::sequence, {D::derTime(notBefore), D::derTime(notAfter)}),
            name,
            D::derConstructed(
                D::sequence,
                {D::derConstructed(D::sequence, {D::derElement(D::objectIdentifier, ecPublicKey),
                                                 D::derElement(D::objectIdentifier, prime256v1)}),
                 bitString(publicKeyX963)}),
            D::derConstructed(D::contextConstructed3, {D::derConstructed(D::sequence, extensions)}),
        });
}

// Lets unique_ptr release the GnuTLS certificate on every return path of tlsIdentity.
struct CertificateDeleter {
    void operator()(gnutls_x509_crt_int* certificate) const { gnutls_x509_crt_deinit(certificate); }
};

// Owns a datum that GnuTLS allocates and frees it on destruction. Copies are deleted so the buffer
// is released only once.
struct GnutlsDatum {
    gnutls_datum_t value{nullptr, 0};
    GnutlsDatum() = default;
    GnutlsDatum(const GnutlsDatum&) = delete;
    GnutlsDatum& operator=(const GnutlsDatum&) = delete;
    ~GnutlsDatum() { gnutls_free(value.data); }
    ByteView view() const { return {value.data, value.size}; }
};

// A coordinate as GnuTLS exports it (leading zero bytes dropped, sometimes a sign byte added), as 32 bytes.
std::optional<Bytes> coordinate(ByteView exported) {
    // Example: a 33-byte export with a leading zero sign byte becomes 32 bytes, and a 31-byte
    // export gains one leading zero. More than 32 bytes after stripping zeros is refused.
    while (!exported.empty() && exported.front() == 0)
        exported = exported.subspan(1);
    if (exported.size() > 32)
        return std::nullopt;
    Bytes padded(32 - exported.size(), 0);
    appendBytes(padded, exported);
    return padded;
}

// The stored identity with its key as plain bytes: what the JSON layer reads and writes.
struct StoredIdentityForm {
    Bytes certificateDER;
    Bytes privateKeyX963;
    std::optional<Date> notValidAfter;

    StoredIdentityForm() = default;
    // Copies are deleted so the plain key bytes exist in one place that the destructor wipes;
    // moving is allowed so decode can hand the form back.
    StoredIdentityForm(const StoredIdentityForm&) = delete;
    StoredIdentityForm& operator=(const StoredIdentityForm&) = delete;
    StoredIdentityForm(StoredIdentityForm&&) = default;
    StoredIdentityForm& operator=(StoredIdentityForm&&) = delete;
    // Every exit from encode or decode destroys its local form, so the plain key is cleared on
    // error paths too.
    ~StoredIdentityForm() { wipeBytes(privateKeyX963); }
};

}  // namespace

// These key names are the stored format. Renaming one makes loadStoredIdentity treat existing
// entries as absent, and loadOrCreate would then replace them with new identities.
template <>
struct JsonFields<StoredIdentityForm> {
    static auto fields() {
        return std::tuple{jsonField("certificateDER", &StoredIdentityForm::certificateDER),
                          jsonField("privateKeyX963", &StoredIdentityForm::privateKeyX963),
                          jsonField("notValidAfter", &StoredIdentityForm::notValidAfter)};
    }
};

// The key is exposed only into the form, whose destructor wipes it once toJson has read it.
JsonResult<Json> JsonCoder<GeneratedTLSIdentity::StoredIdentity>::encode(
    const GeneratedTLSIdentity::StoredIdentity& value) {
    StoredIdentityForm form;
    form.certificateDER = value.certificateDER;
    form.privateKeyX963 = value.privateKeyX963.exposedCopy();
    form.notValidAfter = value.notValidAfter;
    return toJson(form);
}

// The decoded key bytes are moved into SecretBytes, and the form's destructor then wipes whatever
// remains.
JsonResult<GeneratedTLSIdentity::StoredIdentity> JsonCoder<GeneratedTLSIdentity::StoredIdentity>::decode(
    const Json& json) {
    auto form = JsonCoder<StoredIdentityForm>::decode(json);
    if (!form)
        return std::unexpected(form.error());
    return GeneratedTLSIdentity::StoredIdentity{std::move(form->certificateDER),
                                                SecretBytes::consuming(std::move(form->privateKeyX963)),
                                                form->notValidAfter};
}

// The account name selects the stored entry. Changing its format points every load at a different
// entry, so a new identity would be generated.
std::string GeneratedTLSIdentity::secretAccount(const Uuid& localPeerID) {
    return "local." + localPeerID.string() + "-v2";
}

// Lower-cases the peer ID before prefixing it, while the DNS name below uses the ID string
// unchanged.
std::string GeneratedTLSIdentity::commonName(const Uuid& localPeerID) {
    std::string text = localPeerID.string();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return "Quillbridge-" + text;
}

std::string GeneratedTLSIdentity::dnsName(const Uuid& localPeerID) {
    return localPeerID.string() + ".local";
}

// Example: a first byte of 0x9C has the top bit set, so the result is 17 bytes, 00 9C and so on,
// keeping the INTEGER positive. A first byte of 0x3A leaves 16 bytes.
Bytes GeneratedTLSIdentity::serialNumberContent(const RandomSource& random) {
    Bytes serial(16);
    // A leading zero byte would make the INTEGER non-minimal (or shorter than the rest of the system
    // expects), which strict certificate parsers refuse.
    do {
        random(serial);
    } while (serial[0] == 0);
    if ((serial[0] & 0x80) != 0)
        serial.insert(serial.begin(), 0x00);
    return serial;
}

std::optional<GeneratedTLSIdentity::StoredIdentity> GeneratedTLSIdentity::makeStoredIdentity(
    std::string_view commonName, std::span<const std::string> dnsNames, Date now) {
    // Each call makes a new key pair and a new serial. Validity runs from now to now plus
    // validitySeconds.
    auto key = P256SigningKey::generate();
    Date notValidAfter = now.addingSeconds(validitySeconds);
    Bytes serial = serialNumberContent([](std::span<std::uint8_t> buffer) { fillSecureRandom(buffer); });
    Bytes tbs =
        toBeSigned(commonName, dnsNames, key.publicKey().x963Representation(), now, notValidAfter, serial);
    // Signs the exact body bytes that go into the certificate. A signing failure returns nothing
    // instead of an unsigned certificate.
    auto signature = key.signature(tbs);
    if (!signature)
        return std::nullopt;
    // The certificate is the body, the algorithm identifier and the signature as a bit string, in
    // that order.
    Bytes certificate = D::derConstructed(D::sequence, {tbs, signatureAlgorithm(), bitString(*signature)});
    return StoredIdentity{std::move(certificate), key.x963Representation(), notValidAfter};
}

// Checks in turn that the key parses, the DER imports, the serial is a positive minimal integer,
// the curve is P-256, and the certificate's public key equals the one derived from the private
// key. Any failure gives nothing, which loadOrCreate answers by generating a new identity.
std::optional<TLSIdentity> GeneratedTLSIdentity::tlsIdentity(const StoredIdentity& stored) {
    auto key = P256SigningKey::fromX963Representation(stored.privateKeyX963);
    if (!key)
        return std::nullopt;

    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) != GNUTLS_E_SUCCESS)
        return std::nullopt;
    std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter> certificate(raw);
    gnutls_datum_t der{const_cast<unsigned char*>(stored.certificateDER.data()),
                       static_cast<unsigned int>(stored.certificateDER.size())};
    // Empty DER, or DER larger than the store's secret limit, is refused before GnuTLS parses it.
    if (stored.certificateDER.empty() || stored.certificateDER.size() > SecretStore::maximumSecretByteCount ||
        gnutls_x509_crt_import(certificate.get(), &der, GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS) {
        return std::nullopt;
    }

    // 40 bytes fits the 16- or 17-byte serials made here. A serial too long for the buffer makes
    // the GnuTLS call fail, and the identity is refused.
    std::uint8_t serial[40];
    std::size_t serialSize = sizeof serial;
    if (gnutls_x509_crt_get_serial(certificate.get(), serial, &serialSize) != GNUTLS_E_SUCCESS ||
        serialSize == 0) {
        return std::nullopt;
    }
    // Example: 00 7F is refused as non-minimal because the zero was not needed, while 00 80 is
    // accepted because the zero keeps it positive.
    bool negative = (serial[0] & 0x80) != 0;
    bool notMinimal = serialSize > 1 && serial[0] == 0x00 && (serial[1] & 0x80) == 0;
    if (negative || notMinimal)
        return std::nullopt;

    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    GnutlsDatum x;
    GnutlsDatum y;
    // x and y take ownership of the coordinate buffers GnuTLS allocates and free them on every
    // return.
    if (gnutls_x509_crt_get_pk_ecc_raw(certificate.get(), &curve, &x.value, &y.value) != GNUTLS_E_SUCCESS ||
        curve != GNUTLS_ECC_CURVE_SECP256R1) {
        return std::nullopt;
    }
    auto xBytes = coordinate(x.view());
    auto yBytes = coordinate(y.view());
    if (!xBytes || !yBytes)
        return std::nullopt;
    // Joins the padded X and Y and compares them with the key's raw representation, so a
    // certificate paired with a different private key is refused.
    Bytes certificateKey = *xBytes;
    appendBytes(certificateKey, *yBytes);
    if (certificateKey != key->publicKey().rawRepresentation())
        return std::nullopt;

    // Returns copies of the DER and key, leaving the stored identity as it was.
    return TLSIdentity{stored.certificateDER, stored.privateKeyX963.copy()};
}

// Has three outcomes: a store error, nothing (no item, or an item that does not decode), or the
// identity. A corrupt entry is reported as absent, so callers overwrite it.
std::expected<std::optional<GeneratedTLSIdentity::StoredIdentity>, SecretStoreError>
GeneratedTLSIdentity::loadStoredIdentity(SecretStore& secrets, const std::string& account) {
    auto item = secrets.read(secretService, account);
    if (!item)
        return std::unexpected(item.error());
    if (!*item)
        return std::optional<StoredIdentity>{};
    auto decoded = decodeJson<StoredIdentity>((*item)->text());
    if (!decoded)
        return std::optional<StoredIdentity>{};
    return std::optional<StoredIdentity>{std::move(*decoded)};
}

// Returns nothing only when encoding fails; otherwise it returns the store's own write result,
// which can itself be an error.
std::optional<SecretStore::WriteResult> GeneratedTLSIdentity::persist(SecretStore& secrets,
                                                                      const std::string& account,
                                                                      const StoredIdentity& identity) {
    auto json = encodeJson(identity);
    if (!json)
        return std::nullopt;
    // The text holds the private key: it is wiped as soon as it has been handed over.
    SecretBytes text = SecretBytes::consuming(std::move(*json));
    return secrets.write(secretService, account, text);
}

// Uses one DNS name, derived from the peer ID.
std::optional<GeneratedTLSIdentity::StoredIdentity> GeneratedTLSIdentity::generate(const Uuid& localPeerID) {
    std::string names[] = {dnsName(localPeerID)};
    return makeStoredIdentity(commonName(localPeerID), names);
}

// Inside the lambda, nullopt means the provider changed partway through. Such a result from
// throughOneProvider becomes a providerChanged error below.
GeneratedTLSIdentity::LoadResult GeneratedTLSIdentity::loadOrCreate(SecretStore& secrets,
                                                                    const Uuid& localPeerID) {
    std::string account = secretAccount(localPeerID);
    // Read and written through one provider of the store: a new identity goes only where the read found none.
    auto loaded = throughOneProvider(secrets, [&](SecretStore& provider) -> std::optional<LoadResult> {
        auto stored = loadStoredIdentity(provider, account);
        if (!stored) {
            if (stored.error() == SecretStoreError::providerChanged)
                return std::nullopt;
            return LoadResult(std::unexpected(stored.error()));
        }
        if (*stored) {
            // Reused whenever it converts, expired or not.
            if (auto identity = tlsIdentity(**stored))
                return Loaded{std::move(*identity), (*stored)->certificateDER};
        }

        // Reached when nothing is stored, the stored item does not decode, or it does not convert.
        // The new identity overwrites whatever was there.
        auto generated = generate(localPeerID);
        if (!generated)
            return LoadResult(std::unexpected(std::nullopt));
        auto persisted = persist(provider, account, *generated);
        // A provider change during the write is passed up as nullopt, the same as one during the
        // read.
        if (persisted && !*persisted && persisted->error() == SecretStoreError::providerChanged)
            return std::nullopt;
        // The new identity is returned only after it is stored and converts. If the write succeeds
        // but conversion fails, the failure path below runs with no store error.
        if (persisted && *persisted) {
            if (auto identity = tlsIdentity(*generated))
                return Loaded{std::move(*identity), generated->certificateDER};
        }
        identityLogger().error("Unable to persist a generated TLS identity");
        if (persisted && !*persisted)
            return LoadResult(std::unexpected(persisted->error()));
        // unexpected(nullopt) marks a failure that carries no store error: generation, encoding or
        // conversion.
        return LoadResult(std::unexpected(std::nullopt));
    });
    if (!loaded)
        return std::unexpected(SecretStoreError::providerChanged);
    return std::move(*loaded);
}

// Unlike loadOrCreate, rotation needs an existing entry and reports failures as text. The new
// identity must convert before it is written, so one that does not convert never replaces the
// stored one.
GeneratedTLSIdentity::RotateResult GeneratedTLSIdentity::rotate(SecretStore& secrets,
                                                                const Uuid& localPeerID) {
    std::string account = secretAccount(localPeerID);
    // The new identity replaces the one read, on the provider it was read from.
    auto rotated = throughOneProvider(secrets, [&](SecretStore& provider) -> std::optional<RotateResult> {
        auto stored = loadStoredIdentity(provider, account);
        if (!stored) {
            if (stored.error() == SecretStoreError::providerChanged)
                return std::nullopt;
            return RotateResult(std::unexpected("the stored identity could not be read: " +
                                                std::string(secretStoreErrorText(stored.error()))));
        }
        if (!*stored)
            return RotateResult(std::unexpected("there is no stored identity to replace"));

        auto generated = generate(localPeerID);
        if (!generated)
            return RotateResult(std::unexpected("no new identity could be made"));
        auto identity = tlsIdentity(*generated);
        if (!identity)
            return RotateResult(std::unexpected("the new identity does not convert"));
        auto persisted = persist(provider, account, *generated);
        if (persisted && !*persisted && persisted->error() == SecretStoreError::providerChanged)
            return std::nullopt;
        if (!persisted || !*persisted) {
            identityLogger().error("Unable to persist a rotated TLS identity");
            if (persisted)
                return RotateResult(std::unexpected("the new identity could not be stored: " +
                                                    std::string(secretStoreErrorText(persisted->error()))));
            return RotateResult(std::unexpected("the new identity could not be encoded"));
        }
        return Loaded{std::move(*identity), generated->certificateDER};
    });
    // Only a provider change reaches here as nullopt, and it is reported as text.
    if (!rotated)
        return std::unexpected("the stored identity could not be replaced: " +
                               std::string(secretStoreErrorText(SecretStoreError::providerChanged)));
    return std::move(*rotated);
}

}  // namespace quillbridge
