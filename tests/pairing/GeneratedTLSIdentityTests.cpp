/*
 * Tests how a self-signed TLS identity for the local peer is generated, stored, reloaded and
 * rotated. Certificates are written to temporary files and parsed through popen by openssl,
 * certtool and Python's ssl and cryptography modules, so the DER is judged by independent parsers.
 * Serial numbers are checked through serialNumberContent with scripted random sources, and also by
 * reading the INTEGER straight out of the DER with serialElement. The store tests use a
 * FakeSecretStore with injected read and write failures and a write counter. These show when
 * loadOrCreate and rotate create, reuse, replace or leave an item, and a log capture records what
 * they report.
 */
#include "pairing/GeneratedTLSIdentity.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/Base64.hpp"
#include "core/Json.hpp"
#include "core/Logger.hpp"
#include "core/SecureRandom.hpp"
#include "pairing/P256SigningKey.hpp"
#include "support/FakeSecretStore.hpp"

namespace quillbridge {
namespace {

const Uuid exampleID = *Uuid::parse("AB12CD34-EF56-AB78-CD90-EF12AB34CD56");
// 2026-03-04 05:06:07 UTC.
const Date exampleDate = Date::fromUnixSeconds(1772600767);

struct CommandResult {
    // Stays -1 when the pipe cannot be opened or the child did not exit normally. Every caller
    // compares it with 0, so those cases fail the test.
    int exitCode = -1;
    std::string output;
};

// Runs a shell command with stderr merged into stdout and collects all output until EOF. The
// command is built by plain concatenation and handed to the shell.
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    // fread returns 0 at EOF or on error, which ends the loop. Partial reads are appended as they
    // arrive.
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, count);
    int status = ::pclose(pipe);
    // When WIFEXITED is false, a signal ended the child, and that case is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Writes the given bytes to a fresh file in the system temp directory and deletes it on
// destruction. Failures are EXPECT checks because fatal assertions cannot be used in a
// constructor.
class TemporaryFile {
public:
    explicit TemporaryFile(ByteView content) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillbridge-certificate-XXXXXX").string();
        // mkstemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
        // string that then becomes the path.
        int descriptor = ::mkstemp(pattern.data());
        EXPECT_GE(descriptor, 0);
        path_ = pattern;
        // A single write must take the whole content. A short write is reported as a failure and
        // not retried.
        EXPECT_EQ(::write(descriptor, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(descriptor);
    }
    ~TemporaryFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Gives the tests that use it a certificate built from the same common name, single DNS name and
// creation date.
GeneratedTLSIdentity::StoredIdentity exampleIdentity() {
    std::string names[] = {GeneratedTLSIdentity::dnsName(exampleID)};
    auto stored = GeneratedTLSIdentity::makeStoredIdentity(GeneratedTLSIdentity::commonName(exampleID), names,
                                                           exampleDate);
    EXPECT_TRUE(stored);
    return std::move(*stored);
}

// The serial number INTEGER: certificate SEQUENCE, tbsCertificate SEQUENCE, [0] version, then the serial.
ByteView serialElement(ByteView certificate) {
    std::size_t cursor = 0;
    // Returns the index just past a tag, its length byte and any long-form length bytes. For
    // example, at 0 with bytes 30 82 01 2C, 0x82 - 0x80 = 2 extra bytes, so the result is 4.
    auto skipHeader = [&](std::size_t at) {
        std::size_t lengthByte = certificate[at + 1];
        return at + 2 + (lengthByte >= 0x80 ? lengthByte - 0x80 : 0);
    };
    cursor = skipHeader(0);       // certificate
    cursor = skipHeader(cursor);  // tbsCertificate
    cursor += 5;                  // A0 03 02 01 02
    // The serial's length (16 or 17) is below 0x80, so its header is one tag byte plus one length
    // byte, and the element spans 2 + length bytes.
    return certificate.subspan(cursor, 2 + certificate[cursor + 1]);
}

// Fixes the exact text derived from the identifier. The common name is lower-case with a prefix,
// while the DNS name and account keep the upper-case form.
TEST(GeneratedTLSIdentityTests, NamesAndAccountFollowTheLocalPeerIdentifier) {
    EXPECT_EQ(GeneratedTLSIdentity::commonName(exampleID),
              "Quillbridge-ab12cd34-ef56-ab78-cd90-ef12ab34cd56");
    EXPECT_EQ(GeneratedTLSIdentity::dnsName(exampleID), "AB12CD34-EF56-AB78-CD90-EF12AB34CD56.local");
    EXPECT_EQ(GeneratedTLSIdentity::secretAccount(exampleID),
              "local.AB12CD34-EF56-AB78-CD90-EF12AB34CD56-v2");
}

TEST(GeneratedTLSIdentityTests, StrictParsersAcceptTheCertificateAndItsContentIsAsIntended) {
    auto stored = exampleIdentity();
    ASSERT_TRUE(stored.notValidAfter);
    // Validity is exactly 365 days of 86400 seconds. The 97 bytes are the X9.63 form of a P-256
    // key: a 0x04 byte, 32-byte X and Y coordinates, and the 32-byte private scalar.
    EXPECT_DOUBLE_EQ(stored.notValidAfter->unixSeconds(), exampleDate.unixSeconds() + 365 * 86400.0);
    EXPECT_EQ(stored.privateKeyX963.size(), 97u);
    TemporaryFile file(stored.certificateDER);

    // Lines are matched as substrings anywhere in openssl's -text output, so spacing such as the
    // double space in the dates must match openssl's layout exactly.
    auto openssl = run("openssl x509 -inform DER -noout -text -in " + file.path());
    ASSERT_EQ(openssl.exitCode, 0) << openssl.output;
    for (const char* expected : {
             "Version: 3 (0x2)",
             "Signature Algorithm: ecdsa-with-SHA256",
             "Issuer: CN = Quillbridge-ab12cd34-ef56-ab78-cd90-ef12ab34cd56",
             "Subject: CN = Quillbridge-ab12cd34-ef56-ab78-cd90-ef12ab34cd56",
             "Not Before: Mar  4 05:06:07 2026 GMT",
             "Not After : Mar  4 05:06:07 2027 GMT",
             "NIST CURVE: P-256",
             "X509v3 Basic Constraints: critical",
             "CA:FALSE",
             "X509v3 Key Usage: critical",
             "Digital Signature, Key Encipherment, Key Agreement",
             "TLS Web Server Authentication, TLS Web Client Authentication",
             "DNS:AB12CD34-EF56-AB78-CD90-EF12AB34CD56.local",
         }) {
        EXPECT_NE(openssl.output.find(expected), std::string::npos) << expected << "\n" << openssl.output;
    }
    // Exactly these four extensions, the last two not critical.
    EXPECT_NE(openssl.output.find("X509v3 Extended Key Usage: \n"), std::string::npos) << openssl.output;
    EXPECT_NE(openssl.output.find("X509v3 Subject Alternative Name: \n"), std::string::npos)
        << openssl.output;

    // A second, independent parser. Only its exit status and the presence of the common name are
    // checked.
    auto certtool = run("certtool --certificate-info --inder --infile " + file.path());
    EXPECT_EQ(certtool.exitCode, 0) << certtool.output;
    EXPECT_NE(certtool.output.find("Quillbridge-ab12cd34-ef56-ab78-cd90-ef12ab34cd56"), std::string::npos);

    // Python's own ssl decoder and the cryptography package, which also checks the signature with the
    // certificate's own key and reads the validity back.
    std::string script =
        "import ssl, sys, datetime\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "der = open(sys.argv[1], 'rb').read()\n"
        "pem = sys.argv[1] + '.pem'\n"
        "open(pem, 'w').write(ssl.DER_cert_to_PEM_cert(der))\n"
        "decoded = ssl._ssl._test_decode_cert(pem)\n"
        "assert decoded['subjectAltName'] == (('DNS', 'AB12CD34-EF56-AB78-CD90-EF12AB34CD56.local'),), "
        "decoded\n"
        "cert = x509.load_der_x509_certificate(der)\n"
        "cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes, "
        "ec.ECDSA(cert.signature_hash_algorithm))\n"
        "assert cert.not_valid_after - cert.not_valid_before == datetime.timedelta(days=365)\n"
        "assert cert.serial_number > 0\n"
        "print('ok')\n";
    // The script gets the certificate path as argv[1]. It writes a PEM copy beside the certificate
    // because the ssl decoder it calls reads a PEM file.
    TemporaryFile scriptFile(asBytes(script));
    auto python = run("/usr/bin/python3 " + scriptFile.path() + " " + file.path());
    // The PEM copy is not owned by a TemporaryFile, so it is removed by hand before the checks.
    std::filesystem::remove(file.path() + ".pem");
    EXPECT_EQ(python.exitCode, 0) << python.output;
    // run merges stderr, so any warning Python prints also breaks this exact comparison.
    EXPECT_EQ(python.output, "ok\n");
}

TEST(GeneratedTLSIdentityTests, ACertificateThatOutlives2049SaysSo) {
    // Made 2049-06-01 00:00:00 UTC: it expires in 2050, which a two-digit year would read as 1950.
    std::string names[] = {"host.local"};
    // X.509 writes times from 2050 on as four-digit GeneralizedTime. Only the dates are printed,
    // and the notAfter line fails if the year came back two-digit.
    auto stored = GeneratedTLSIdentity::makeStoredIdentity("host", names, Date::fromUnixSeconds(2506118400));
    ASSERT_TRUE(stored);
    TemporaryFile file(stored->certificateDER);
    auto openssl = run("openssl x509 -inform DER -noout -dates -in " + file.path());
    ASSERT_EQ(openssl.exitCode, 0) << openssl.output;
    EXPECT_NE(openssl.output.find("notBefore=Jun  1 00:00:00 2049 GMT"), std::string::npos) << openssl.output;
    EXPECT_NE(openssl.output.find("notAfter=Jun  1 00:00:00 2050 GMT"), std::string::npos) << openssl.output;
}

// DER INTEGERs are minimal two's complement. A positive serial whose top bit is set needs a
// leading 0x00, and a leading 0x00 is allowed only before such a byte.
TEST(GeneratedTLSIdentityTests, SerialNumbersAreAlwaysMinimalPositiveIntegers) {
    auto random = [](std::span<std::uint8_t> buffer) { fillSecureRandom(buffer); };
    for (int round = 0; round < 1000; ++round) {
        Bytes serial = GeneratedTLSIdentity::serialNumberContent(random);
        ASSERT_TRUE(serial.size() == 16 || serial.size() == 17);
        EXPECT_EQ(serial[0] & 0x80, 0);
        if (serial[0] == 0x00) {
            EXPECT_EQ(serial.size(), 17u);
            EXPECT_NE(serial[1] & 0x80, 0);
        } else {
            EXPECT_EQ(serial.size(), 16u);
        }
    }

    // A draw that starts with a zero byte is drawn again; a top bit set gets a zero byte in front.
    std::deque<std::uint8_t> firstBytes{0x00, 0x00, 0x7F, 0x00, 0x80, 0x01};
    // Every draw is all 0x11 except its first byte, which is taken from the queue in order. The
    // queue must hold an entry for every draw the three calls make.
    auto scripted = [&](std::span<std::uint8_t> buffer) {
        std::fill(buffer.begin(), buffer.end(), 0x11);
        buffer[0] = firstBytes.front();
        firstBytes.pop_front();
    };
    // Trace of the three calls. The first rejects 0x00 twice and accepts 0x7F, giving 16 bytes.
    // The second rejects 0x00 and prefixes 0x80, giving 17 bytes. The third accepts 0x01.
    EXPECT_EQ(toHex(GeneratedTLSIdentity::serialNumberContent(scripted)), "7f111111111111111111111111111111");
    EXPECT_EQ(toHex(GeneratedTLSIdentity::serialNumberContent(scripted)),
              "0080111111111111111111111111111111");
    EXPECT_EQ(toHex(GeneratedTLSIdentity::serialNumberContent(scripted)), "01111111111111111111111111111111");

    // And the certificate carries it as it is.
    auto stored = exampleIdentity();
    ByteView serial = serialElement(stored.certificateDER);
    // Tag 0x02 is INTEGER, and its length byte must match one of the two sizes serialNumberContent
    // returns.
    EXPECT_EQ(serial[0], 0x02);
    EXPECT_TRUE(serial[1] == 16 || serial[1] == 17);
}

TEST(GeneratedTLSIdentityTests, TheStoredFormIsTheJSONOfItsThreeFields) {
    auto stored = exampleIdentity();
    auto json = encodeJson(stored);
    ASSERT_TRUE(json);
    auto parsed = parseJson(*json);
    ASSERT_TRUE(parsed);
    // Exactly three keys. The binary fields are Base64 text, and the expiry is seconds since the
    // reference date, not Unix seconds.
    EXPECT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)["certificateDER"], encodeBase64(stored.certificateDER));
    EXPECT_EQ((*parsed)["privateKeyX963"], encodeBase64(stored.privateKeyX963));
    EXPECT_DOUBLE_EQ((*parsed)["notValidAfter"].get<double>(),
                     stored.notValidAfter->secondsSinceReferenceDate);
}

// Each test gets a fresh FakeSecretStore and log capture. The helpers read and write the item
// under the service and the account derived from exampleID, so tests can plant an item or inspect
// what was stored.
class GeneratedTLSIdentityStoreTests : public ::testing::Test {
protected:
    std::optional<GeneratedTLSIdentity::StoredIdentity> storedItem() {
        auto item =
            secrets.item(GeneratedTLSIdentity::secretService, GeneratedTLSIdentity::secretAccount(exampleID));
        if (!item)
            return std::nullopt;
        // An item that does not decode yields nullopt, the same as a missing item.
        auto decoded = decodeJson<GeneratedTLSIdentity::StoredIdentity>(asText(*item));
        if (!decoded)
            return std::nullopt;
        return std::move(*decoded);
    }
    void storeItem(std::string json) {
        secrets.setItem(GeneratedTLSIdentity::secretService, GeneratedTLSIdentity::secretAccount(exampleID),
                        toBytes(json));
    }
    void storeItem(const GeneratedTLSIdentity::StoredIdentity& stored) { storeItem(*encodeJson(stored)); }

    FakeSecretStore secrets;
    ScopedLogCapture logs;
};

TEST_F(GeneratedTLSIdentityStoreTests, CreatesOnceAndThenReturnsTheSameCertificateWithoutWriting) {
    auto first = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(first);
    // One write for the creation and none on the second call shows that the second call only read
    // the store.
    EXPECT_EQ(secrets.writeCount(), 1);
    // The certificate is returned both on its own and inside identity, and the two must agree.
    EXPECT_EQ(first->identity.certificateDER, first->certificateDER);
    auto stored = storedItem();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->certificateDER, first->certificateDER);
    EXPECT_EQ(stored->privateKeyX963, first->identity.privateKeyX963);

    auto second = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    EXPECT_EQ(second, first);
    EXPECT_EQ(secrets.writeCount(), 1);
    // The key belongs to the certificate.
    EXPECT_TRUE(GeneratedTLSIdentity::tlsIdentity(*stored));
}

TEST_F(GeneratedTLSIdentityStoreTests, ReusesExpiredItemsAndItemsWithoutExpiry) {
    auto stored = exampleIdentity();
    // An expiry far in the past, and then no expiry at all; in both cases the stored certificate
    // comes back unchanged.
    stored.notValidAfter = Date::fromUnixSeconds(1000);
    storeItem(stored);
    auto loaded = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->certificateDER, stored.certificateDER);

    stored.notValidAfter.reset();
    storeItem(stored);
    loaded = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->certificateDER, stored.certificateDER);
    EXPECT_EQ(secrets.writeCount(), 0);
}

TEST_F(GeneratedTLSIdentityStoreTests, ReplacesItemsThatDoNotGiveAUsableIdentity) {
    auto good = exampleIdentity();
    auto otherKey = P256SigningKey::generate().x963Representation();
    GeneratedTLSIdentity::StoredIdentity nonMinimalSerial{good.certificateDER, good.privateKeyX963.copy(),
                                                          good.notValidAfter};
    ByteView serial = serialElement(nonMinimalSerial.certificateDER);
    // The offset points at the serial's first content byte, just past the tag and length. Writing
    // 00 01 there puts a leading zero before a byte whose top bit is clear, which is not minimal
    // DER.
    auto offset = static_cast<std::size_t>(serial.data() - nonMinimalSerial.certificateDER.data()) + 2;
    nonMinimalSerial.certificateDER[offset] = 0x00;
    nonMinimalSerial.certificateDER[offset + 1] = 0x01;

    // Each item here must be replaced. The cases are: no key, a key from another pair, a
    // non-minimal serial, a certificate field that is not a certificate, and text that is not
    // JSON.
    const std::string cases[] = {
        "{\"certificateDER\":\"" + encodeBase64(good.certificateDER) + "\"}",
        "{\"certificateDER\":\"" + encodeBase64(good.certificateDER) + "\",\"privateKeyX963\":\"" +
            encodeBase64(otherKey) + "\"}",
        *encodeJson(nonMinimalSerial),
        "{\"certificateDER\":\"AAAA\",\"privateKeyX963\":\"" + encodeBase64(good.privateKeyX963) + "\"}",
        "not json",
    };
    for (const auto& item : cases) {
        storeItem(item);
        auto loaded = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
        ASSERT_TRUE(loaded) << item;
        // The replacement is newly generated and stored, so it differs from good and matches what
        // the store now holds.
        EXPECT_NE(loaded->certificateDER, good.certificateDER);
        auto stored = storedItem();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->certificateDER, loaded->certificateDER);
    }
}

// Only a store that is sure there is no item leads to a new identity: after any other failed read the item
// may be there, and a new identity would replace the certificate every paired headset knows.
TEST_F(GeneratedTLSIdentityStoreTests, MakesAnIdentityOnlyWhenTheStoreSaysThereIsNone) {
    struct Case {
        const char* name;
        std::optional<SecretStoreError> readFailure;
        bool created;
    };
    const Case cases[] = {
        {"absent", std::nullopt, true},
        {"locked", SecretStoreError::interactionRequired, false},
        {"no default collection", SecretStoreError::noDefaultCollection, false},
        {"unavailable", SecretStoreError::unavailable, false},
        {"input/output failure", SecretStoreError::ioFailure, false},
        {"invalid", SecretStoreError::invalidItem, false},
    };
    for (const auto& row : cases) {
        FakeSecretStore store;
        // readFailure makes the fake's read fail with that error. nullopt leaves the store
        // readable and empty, which is the absent case.
        store.readFailure = row.readFailure;
        auto loaded = GeneratedTLSIdentity::loadOrCreate(store, exampleID);
        EXPECT_EQ(loaded.has_value(), row.created) << row.name;
        EXPECT_EQ(store.writeCount(), row.created ? 1 : 0) << row.name;
        if (!row.created) {
            // The read error is passed back to the caller unchanged.
            EXPECT_EQ(loaded.error(), row.readFailure) << row.name;
        }
    }

    // A read that fails once leaves the stored identity as it is, to be read when the store answers again.
    auto original = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(original);
    // The failure is injected only after a successful creation, so the stored item already exists
    // when the read fails.
    secrets.readFailure = SecretStoreError::interactionRequired;
    EXPECT_FALSE(GeneratedTLSIdentity::loadOrCreate(secrets, exampleID));
    secrets.readFailure.reset();
    auto reloaded = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->certificateDER, original->certificateDER);
    // One write in total: the failed read created nothing, and the recovered read reused the
    // existing item.
    EXPECT_EQ(secrets.writeCount(), 1);
}

TEST_F(GeneratedTLSIdentityStoreTests, UsesAGeneratedIdentityOnlyOnceItIsStored) {
    // Writes are refused, so the generated identity is not returned. The error comes back, the
    // store stays empty, and exactly one message is logged.
    secrets.writeFailure = SecretStoreError::ioFailure;
    auto loaded = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), SecretStoreError::ioFailure);
    EXPECT_EQ(secrets.itemCount(), 0u);
    EXPECT_EQ(logs.messages("GeneratedTLSIdentity"),
              std::vector<std::string>{"Unable to persist a generated TLS identity"});
}

TEST_F(GeneratedTLSIdentityStoreTests, RotationNeverCreatesTheFirstIdentity) {
    auto absent = GeneratedTLSIdentity::rotate(secrets, exampleID);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "there is no stored identity to replace");
    secrets.readFailure = SecretStoreError::interactionRequired;
    auto locked = GeneratedTLSIdentity::rotate(secrets, exampleID);
    ASSERT_FALSE(locked);
    // The read error is turned into text inside the message; here interactionRequired reads as a
    // locked keyring.
    EXPECT_EQ(locked.error(), "the stored identity could not be read: the keyring is locked");
    EXPECT_EQ(secrets.itemCount(), 0u);
    EXPECT_EQ(secrets.writeCount(), 0);
}

TEST_F(GeneratedTLSIdentityStoreTests, RotationReplacesKeyAndSerialAndStoresThem) {
    auto original = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(original);
    auto rotated = GeneratedTLSIdentity::rotate(secrets, exampleID);
    ASSERT_TRUE(rotated);
    EXPECT_NE(rotated->identity.privateKeyX963, original->identity.privateKeyX963);
    // Both the key and the serial change. The serial elements are copied into Bytes so the two can
    // be compared.
    EXPECT_NE(
        Bytes(serialElement(rotated->certificateDER).begin(), serialElement(rotated->certificateDER).end()),
        Bytes(serialElement(original->certificateDER).begin(),
              serialElement(original->certificateDER).end()));
    EXPECT_EQ(storedItem()->certificateDER, rotated->certificateDER);
    auto reloaded = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(reloaded);
    // A later load returns the rotated identity, which shows that rotate replaced the stored item
    // and did not only return a new one.
    EXPECT_EQ(*reloaded, *rotated);
}

TEST_F(GeneratedTLSIdentityStoreTests, FailedRotationLeavesTheStoredIdentity) {
    auto original = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(original);
    // Writes fail after the original is stored, so rotate cannot keep its new identity. The stored
    // item stays untouched, and a later load with writes allowed returns the original.
    secrets.writeFailure = SecretStoreError::interactionRequired;
    auto failed = GeneratedTLSIdentity::rotate(secrets, exampleID);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the new identity could not be stored: the keyring is locked");
    EXPECT_EQ(storedItem()->certificateDER, original->certificateDER);
    EXPECT_EQ(logs.messages("GeneratedTLSIdentity"),
              std::vector<std::string>{"Unable to persist a rotated TLS identity"});
    secrets.writeFailure.reset();
    auto reloaded = GeneratedTLSIdentity::loadOrCreate(secrets, exampleID);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded, *original);
}

}  // namespace
}  // namespace quillbridge
