// Runs against a real Secret Service (gnome-keyring-daemon on a private session bus), started by
// run-with-keyring.sh. The locked-collection test locks the keyring for good, so the script runs it in a pass
// of its own; the tests named *WithoutADefaultKeyring* run against a daemon that has made no login keyring
// yet, in a pass of their own too.
#include "platform/linux/secrets/SecretServiceSecretStore.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/Logger.hpp"
#include "pairing/GeneratedTLSIdentity.hpp"
#include "pairing/PairedPeerStore.hpp"
#include "platform/linux/secrets/LinuxSecretStore.hpp"
#include "support/FakeDefaultsStore.hpp"
#include "support/SecretStoreOutcome.hpp"

namespace quillbridge {
namespace {

namespace fs = std::filesystem;

// The password run-with-keyring.sh unlocks the login keyring with.
constexpr const char* keyringPassword = "quillbridge-test";

// Calls one of gnome-keyring's own methods that take the keyring's password, as its unlock and create prompts
// do: a plain session and the call on one connection (the session belongs to the connection that opened it).
// The reply, or nothing (with the error in `failure`).
GVariant* callWithKeyringPassword(const char* method, GVariant* firstArgument, const char* replyType,
                                  std::string& failure) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        failure = error->message;
        g_error_free(error);
        g_variant_unref(g_variant_ref_sink(firstArgument));
        return nullptr;
    }
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    GVariant* reply = nullptr;
    if (opened != nullptr) {
        const gchar* session = nullptr;
        GVariant* output = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        g_variant_unref(output);
        GVariant* password = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, keyringPassword, std::strlen(keyringPassword), 1),
            "text/plain");
        reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                            method, g_variant_new("(@*@(oayays))", firstArgument, password),
                                            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                            &error);
        g_variant_unref(opened);
    } else {
        g_variant_unref(g_variant_ref_sink(firstArgument));
    }
    if (reply == nullptr) {
        failure = error->message;
        g_error_free(error);
    }
    g_object_unref(bus);
    return reply;
}

bool unlockLoginKeyring(std::string& failure) {
    GVariant* reply = callWithKeyringPassword(
        "UnlockWithMasterPassword", g_variant_new_object_path("/org/freedesktop/secrets/collection/login"),
        "()", failure);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

bool createLoginKeyring(std::string& failure) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("login"));
    GVariant* reply = callWithKeyringPassword("CreateWithMasterPassword", g_variant_builder_end(&properties),
                                              "(o)", failure);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

// Counts what a store's access watch reports, from the watch's thread.
struct WatchedChanges {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    // Whether a change came within a generous limit (a daemon under a loaded test run can be slow).
    bool waitForOne() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return count > 0; });
    }
};

class SecretServiceSecretStoreTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("QUILLBRIDGE_TEST_SECRET_SERVICE") == nullptr) {
            GTEST_SKIP() << "needs the private Secret Service that run-with-keyring.sh starts";
        }
        store = SecretServiceSecretStore::connect();
        ASSERT_TRUE(store) << "the Secret Service did not answer";
    }

    // A fresh account per test, so tests do not see each other's items.
    std::string account(std::string_view name) {
        return std::string(name) + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    std::unique_ptr<SecretServiceSecretStore> store;
    ScopedLogCapture logs;
};

TEST_F(SecretServiceSecretStoreTests, StoresReplacesAndReadsBinarySecrets) {
    auto missing = store->read("Quillbridge.test", account("a"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    Bytes secret{0x00, 0xFF, 0x00, 0x7F};
    ASSERT_TRUE(store->write("Quillbridge.test", account("a"), secret));
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("a"))), "found " + toHex(secret));
    ASSERT_TRUE(store->write("Quillbridge.test", account("a"), toBytes("replaced")));
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("a"))), "found " + toHex(toBytes("replaced")));

    // Service and account both select the item.
    EXPECT_EQ(outcome(store->read("Quillbridge.other", account("a"))), "not found");
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("b"))), "not found");

    // A second connection (a restarted program) sees the same item.
    auto again = SecretServiceSecretStore::connect();
    ASSERT_TRUE(again);
    EXPECT_EQ(outcome(again->read("Quillbridge.test", account("a"))), "found " + toHex(toBytes("replaced")));
}

TEST_F(SecretServiceSecretStoreTests, TheHostChoosesTheSecretServiceAndKeepsItsKeysThere) {
    std::string pattern = (fs::temp_directory_path() / "quillbridge-keyring-data-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path data = pattern;

    FakeDefaultsStore defaults;
    Bytes signingKey;
    Bytes certificate;
    Uuid localPeerID = Uuid::random();
    {
        auto secrets = LinuxSecretStore::open(data, true);
        EXPECT_EQ(logs.messages("SecretStore"),
                  std::vector<std::string>{"Keeping secrets in the Secret Service"});
        PairedPeerStore peers(defaults, *secrets, PairingRole::mac);
        auto key = peers.loadOrCreateSigningKey();
        ASSERT_TRUE(key);
        signingKey = key->rawRepresentation().exposedCopy();
        auto identity = GeneratedTLSIdentity::loadOrCreate(*secrets, localPeerID);
        ASSERT_TRUE(identity);
        certificate = identity->certificateDER;
    }
    std::ifstream marker(data / "secret-backend");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "secret-service\n");
    EXPECT_FALSE(fs::exists(data / "secrets"));

    auto secrets = LinuxSecretStore::open(data, true);
    PairedPeerStore peers(defaults, *secrets, PairingRole::mac);
    auto key = peers.loadOrCreateSigningKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->rawRepresentation(), signingKey);
    EXPECT_EQ(GeneratedTLSIdentity::loadOrCreate(*secrets, localPeerID)->certificateDER, certificate);
    fs::remove_all(data);
}

// The keyring locked, then unlocked as the desktop's prompt does: the watch tells of it, and the item reads
// again as it was.
TEST_F(SecretServiceSecretStoreTests, TheAccessWatchSeesAnUnlockAndTheItemReadsAgain) {
    ASSERT_TRUE(store->write("Quillbridge.test", account("kept"), toBytes("identity")));
    ASSERT_TRUE(store->lockDefaultCollection());
    auto locked = store->read("Quillbridge.test", account("kept"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), SecretStoreError::interactionRequired);

    WatchedChanges changes;
    auto watch = store->watchAccess(changes.callback());
    ASSERT_TRUE(watch);
    std::string failure;
    ASSERT_TRUE(unlockLoginKeyring(failure)) << failure;
    EXPECT_TRUE(changes.waitForOne()) << "the watch heard of no change";
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("kept"))),
              "found " + toHex(toBytes("identity")));

    // No word comes after the watch has ended.
    watch.reset();
    const int heard = changes.count;
    ASSERT_TRUE(store->lockDefaultCollection());
    ASSERT_TRUE(unlockLoginKeyring(failure)) << failure;
    ASSERT_TRUE(store->write("Quillbridge.test", account("after"), toBytes("x")));
    std::lock_guard lock(changes.mutex);
    EXPECT_EQ(changes.count, heard);
}

// A Secret Service that has made no login keyring yet: nothing can be read or kept until the user makes one,
// which the watch tells of; then the store answers as usual.
TEST_F(SecretServiceSecretStoreTests, WithoutADefaultKeyringNothingIsNotFoundUntilOneIsMade) {
    auto read = store->read("Quillbridge.test", account("a"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), SecretStoreError::noDefaultCollection);
    auto written = store->write("Quillbridge.test", account("a"), toBytes("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), SecretStoreError::noDefaultCollection);

    WatchedChanges changes;
    auto watch = store->watchAccess(changes.callback());
    ASSERT_TRUE(watch);
    std::string failure;
    ASSERT_TRUE(createLoginKeyring(failure)) << failure;
    EXPECT_TRUE(changes.waitForOne()) << "the watch heard of no change";
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("a"))), "not found");
    EXPECT_TRUE(store->write("Quillbridge.test", account("a"), toBytes("x")));
}

TEST_F(SecretServiceSecretStoreTests, LockedCollectionIsAFailureNeverNotFound) {
    ASSERT_TRUE(store->write("Quillbridge.test", account("present"), toBytes("x")));
    ASSERT_TRUE(store->lockDefaultCollection());

    for (const auto& name : {account("present"), account("absent")}) {
        auto read = store->read("Quillbridge.test", name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), SecretStoreError::interactionRequired) << name;
    }
    auto written = store->write("Quillbridge.test", account("absent"), toBytes("y"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), SecretStoreError::interactionRequired);

    // Unlocking would need the user: the service's prompt is refused, never shown.
    auto unlocked = store->unlockDefaultCollection();
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(unlocked.error(), SecretStoreError::interactionRequired);
    auto stillLocked = store->read("Quillbridge.test", account("present"));
    ASSERT_FALSE(stillLocked);
    EXPECT_EQ(stillLocked.error(), SecretStoreError::interactionRequired);

    // No new signing key is made while the keyring is locked.
    FakeDefaultsStore defaults;
    PairedPeerStore peers(defaults, *store, PairingRole::visionPro);
    EXPECT_FALSE(peers.loadOrCreateSigningKey());
    EXPECT_EQ(logs.messages("PairedPeerStore"),
              std::vector<std::string>{"Unable to read the signing private key from the Secret Service: 1"});
}

}  // namespace
}  // namespace quillbridge
