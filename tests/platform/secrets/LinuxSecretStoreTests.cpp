/*
 * Tests how the Linux secret store chooses where secrets live and whether it keeps them across
 * reopening. Each test gets a fresh temporary root made in SetUp and removed in TearDown. Under
 * that root are a data folder, which holds the "secret-backend" marker and the file-based secrets,
 * and a defaults file, which holds the peer list. LinuxSecretStore::open takes the data folder and
 * whether the Secret Service may be used. PairedPeerStore and GeneratedTLSIdentity are driven
 * through the returned store to check that keys, certificates and peers read back, and that bad or
 * unreachable storage fails instead of making new data.
 */
#include "platform/linux/secrets/LinuxSecretStore.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/Logger.hpp"
#include "pairing/GeneratedTLSIdentity.hpp"
#include "pairing/PairedPeerStore.hpp"
#include "platform/linux/defaults/FileDefaultsStore.hpp"
#include "platform/linux/secrets/FileSecretStore.hpp"
#include "support/ScopedEnvironment.hpp"

namespace quillbridge {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, so markers compare together with their trailing newline.
std::string readText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

class LinuxSecretStoreTests : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place through data(), so the pattern must end in
        // exactly those six characters; the assert stops the test if no folder was made.
        std::string pattern = (fs::temp_directory_path() / "quillbridge-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Neither path is created here; a test that needs the data folder before opening the store
        // creates it itself.
        dataDirectory = root / "data" / "quillbridge";
        defaultsFile = root / "config" / "quillbridge" / "defaults.json";
    }
    // Removing the root also removes whatever the stores created beneath it.
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    fs::path dataDirectory;
    fs::path defaultsFile;
    ScopedLogCapture logs;
};

TEST_F(LinuxSecretStoreTests, WithoutASecretServiceSecretsGoToFilesAndTheChoiceIsLogged) {
    // false forbids the Secret Service, so with no marker yet the file backend is chosen.
    auto store = LinuxSecretStore::open(dataDirectory, false);
    ASSERT_TRUE(store->write("s", "a", toBytes("x")));
    EXPECT_TRUE(fs::exists(dataDirectory / "secrets"));
    EXPECT_EQ(readText(dataDirectory / "secret-backend"), "file\n");
    EXPECT_EQ(logs.messages("SecretStore"), std::vector<std::string>{"Keeping secrets in files under " +
                                                                     (dataDirectory / "secrets").string()});
}

struct UnreachableSecretServiceCase {
    // Used by PrintTo and by the instantiation's name generator.
    const char* name;
    // True: the host may use the Secret Service, but no session bus is configured to reach it on.
    bool useSecretService;
};

// gtest calls this to show a parameter in failure output, so rows appear by name instead of as raw
// bytes.
void PrintTo(const UnreachableSecretServiceCase& row, std::ostream* stream) {
    *stream << row.name;
}

class LinuxSecretStoreUnreachableTests : public LinuxSecretStoreTests,
                                         public ::testing::WithParamInterface<UnreachableSecretServiceCase> {
};

// Secrets recorded in a Secret Service that cannot be reached: every call fails, and nothing takes its place.
TEST_P(LinuxSecretStoreUnreachableTests, ARecordedSecretServiceThatCannotBeReachedMakesSecretsUnavailable) {
    fs::create_directories(dataDirectory);
    // Records the Secret Service as an earlier start would, so open must keep to it rather than
    // choose files.
    std::ofstream(dataDirectory / "secret-backend") << "secret-service\n";
    // With no bus address and a runtime folder that holds no bus socket, no session bus can be
    // reached.
    ScopedEnvironment noBusAddress("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnvironment noBusSocket("XDG_RUNTIME_DIR", root.c_str());
    // In both rows the recorded choice wins: even with false, the store does not switch to files.
    auto store = LinuxSecretStore::open(dataDirectory, GetParam().useSecretService);
    auto read = store->read("Quillbridge.signing-private-key", "mac.signing-key");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), SecretStoreError::unavailable);
    auto written = store->write("Quillbridge.test", "a", toBytes("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), SecretStoreError::unavailable);
    // Nothing to watch, and no bus launched to watch on.
    EXPECT_FALSE(store->watchAccess([] {}));

    // So the peer store does not take the missing service for a missing key.
    FileDefaultsStore defaults(defaultsFile);
    PairedPeerStore peers(defaults, *store, PairingRole::mac);
    // Failing here, instead of generating a key, keeps an unreachable service from replacing a key
    // it may still hold.
    EXPECT_FALSE(peers.loadOrCreateSigningKey());
    // Neither a file fallback nor a rewritten marker appears.
    EXPECT_FALSE(fs::exists(dataDirectory / "secrets"));
    EXPECT_EQ(readText(dataDirectory / "secret-backend"), "secret-service\n");
}

// The lambda names each instance after its row, for example
// Cases/LinuxSecretStoreUnreachableTests.SetNotToUseIt/SetNotToUseIt.
INSTANTIATE_TEST_SUITE_P(Cases, LinuxSecretStoreUnreachableTests,
                         ::testing::Values(UnreachableSecretServiceCase{"SetNotToUseIt", false},
                                           UnreachableSecretServiceCase{"WithoutASessionBus", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxSecretStoreTests, IdentityAndSigningKeySurviveARestart) {
    Uuid localPeerID;
    Bytes signingKey;
    Bytes certificate;
    {
        FileDefaultsStore defaults(defaultsFile);
        auto secrets = LinuxSecretStore::open(dataDirectory, false);
        PairedPeerStore peers(defaults, *secrets, PairingRole::mac);
        localPeerID = peers.localPeerID();
        auto key = peers.loadOrCreateSigningKey();
        ASSERT_TRUE(key);
        signingKey = key->rawRepresentation().exposedCopy();
        auto identity = GeneratedTLSIdentity::loadOrCreate(*secrets, localPeerID);
        ASSERT_TRUE(identity);
        certificate = identity->certificateDER;
        peers.upsert(PairedPeerRecord{Uuid::random(), "Headset", Bytes(64, 1), certificate, Date{10}});
    }
    FileDefaultsStore defaults(defaultsFile);
    auto secrets = LinuxSecretStore::open(dataDirectory, false);
    PairedPeerStore peers(defaults, *secrets, PairingRole::mac);
    EXPECT_EQ(peers.localPeerID(), localPeerID);
    auto key = peers.loadOrCreateSigningKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->rawRepresentation(), signingKey);
    auto identity = GeneratedTLSIdentity::loadOrCreate(*secrets, localPeerID);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->certificateDER, certificate);
    ASSERT_EQ(peers.allPeers().size(), 1u);
    EXPECT_EQ(peers.allPeers()[0].tlsCertificate, certificate);
}

TEST_F(LinuxSecretStoreTests, ACorruptedSigningKeyFileGivesNoKeyAndIsLeftAlone) {
    FileSecretStore files(dataDirectory / "secrets");
    // Writes the five bytes "short" straight to the file backend, a value loadOrCreateSigningKey
    // does not accept as a key.
    ASSERT_TRUE(files.write("Quillbridge.signing-private-key", "mac.signing-key", toBytes("short")));
    auto path = files.itemPath("Quillbridge.signing-private-key", "mac.signing-key");
    auto before = fs::last_write_time(path);

    FileDefaultsStore defaults(defaultsFile);
    auto secrets = LinuxSecretStore::open(dataDirectory, false);
    PairedPeerStore peers(defaults, *secrets, PairingRole::mac);
    EXPECT_FALSE(peers.loadOrCreateSigningKey());
    // A second call must not create a key either.
    EXPECT_FALSE(peers.loadOrCreateSigningKey());
    EXPECT_EQ(readText(path), "short");
    // An unchanged write time shows no call rewrote the file.
    EXPECT_EQ(fs::last_write_time(path), before);
}

TEST_F(LinuxSecretStoreTests, AnUnreadablePeerListOnDiskIsBackedUpBeforeItIsReplaced) {
    {
        FileDefaultsStore defaults(defaultsFile);
        // Truncated JSON, written in its own scope so the next FileDefaultsStore reads it from the
        // file.
        defaults.setData("mac.pairedPeers", toBytes("[{\"id\":"));
    }
    FileDefaultsStore defaults(defaultsFile);
    auto secrets = LinuxSecretStore::open(dataDirectory, false);
    PairedPeerStore peers(defaults, *secrets, PairingRole::mac);
    EXPECT_TRUE(peers.allPeers().empty());
    peers.upsert(PairedPeerRecord{Uuid::random(), "Headset", Bytes(64, 1), std::nullopt, std::nullopt});

    FileDefaultsStore reopened(defaultsFile);
    // Before writing the new list, upsert saved the unreadable bytes under the ".unreadable" key.
    EXPECT_EQ(reopened.data("mac.pairedPeers.unreadable"), toBytes("[{\"id\":"));
    EXPECT_EQ(PairedPeerStore(reopened, *secrets, PairingRole::mac).allPeers().size(), 1u);
}

}  // namespace
}  // namespace quillbridge
