// Runs against a real Secret Service (gnome-keyring-daemon on a private session bus), started by
// run-with-keyring.sh. The locked-collection test locks the keyring for good, so the script runs it in a pass
// of its own; the tests named *DefaultNamedLater* and *WithoutADefaultKeyring* run against a daemon that has
// made no login keyring yet, in passes of their own too (in that order: the first leaves no default behind).
// The tests named *KeyringDaemon* start, replace and stop keyring daemons of their own, in a pass where no
// other runs. The bus can start gnome-keyring on demand (D-Bus activation), as a desktop's can: a store that
// let it would show here as a daemon where none should run.
#include "platform/linux/secrets/SecretServiceSecretStore.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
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
                                            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                                            nullptr, &error);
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

// Makes a keyring (a collection) with the test password, as gnome-keyring's create prompt does; its object
// path, or nothing.
std::optional<std::string> createKeyring(const char* label, std::string& failure) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label));
    GVariant* reply = callWithKeyringPassword("CreateWithMasterPassword", g_variant_builder_end(&properties),
                                              "(o)", failure);
    if (reply == nullptr)
        return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string made = path;
    g_variant_unref(reply);
    return made;
}

bool createLoginKeyring(std::string& failure) {
    return createKeyring("login", failure).has_value();
}

// One call on the session bus; the reply, or nothing (with the error in `failure` when given).
GVariant* callOnBus(const char* destination, const char* path, const char* interface, const char* method,
                    GVariant* arguments, const char* replyType, std::string* failure = nullptr) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GVariant* reply = nullptr;
    if (bus != nullptr) {
        reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
                                            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                                            nullptr, &error);
        g_object_unref(bus);
    } else if (arguments != nullptr) {
        g_variant_unref(g_variant_ref_sink(arguments));
    }
    if (reply == nullptr) {
        if (failure != nullptr)
            *failure = error->message;
        g_error_free(error);
    }
    return reply;
}

// The process that provides the Secret Service now, as the bus tells; 0 when nobody does.
pid_t secretServiceProcess() {
    GVariant* reply =
        callOnBus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), "(u)");
    if (reply == nullptr)
        return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// The object path the "default" alias names ("/" for none), or nothing when the service does not answer.
std::optional<std::string> defaultAlias() {
    GVariant* reply =
        callOnBus("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                  "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (reply == nullptr)
        return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string named = path;
    g_variant_unref(reply);
    return named;
}

// Names the default collection ("/": none), as a desktop's keyring manager does; gnome-keyring tells nobody.
bool setDefaultAlias(const std::string& path, std::string& failure) {
    GVariant* reply =
        callOnBus("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                  "SetAlias", g_variant_new("(so)", "default", path.c_str()), "()", &failure);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

// Whether the login keyring is unlocked, asked of whoever provides the Secret Service now.
bool loginKeyringUnlocked() {
    GVariant* reply = callOnBus("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                                "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (reply == nullptr)
        return false;
    GVariant* locked = nullptr;
    g_variant_get(reply, "(v)", &locked);
    bool unlocked = g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(locked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return unlocked;
}

using Clock = std::chrono::steady_clock;

// A generous limit for what the bus and the daemons do (a loaded test run can be slow); reaching it fails.
constexpr auto serviceLimit = std::chrono::seconds(20);

// Counts what a store's access watch reports, from the watch's thread.
struct WatchedChanges {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::vector<Clock::time_point> times;

    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            times.push_back(Clock::now());
            changed.notify_all();
        };
    }
    int heard() {
        std::lock_guard lock(mutex);
        return count;
    }
    // When the word after the first `since` came.
    Clock::time_point timeOfWordAfter(int since) {
        std::lock_guard lock(mutex);
        return times.at(static_cast<std::size_t>(since));
    }
    // Whether, within the limit, words come after the first `since` until `holds` is true after one of
    // them (checked on the test's thread after each).
    bool waitFor(int since, const std::function<bool()>& holds) {
        auto limit = Clock::now() + serviceLimit;
        std::unique_lock lock(mutex);
        for (;;) {
            if (!changed.wait_until(lock, limit, [&] { return count > since; }))
                return false;
            since = count;
            lock.unlock();
            bool done = holds();
            lock.lock();
            if (done)
                return true;
        }
    }
    bool waitForOne() {
        return waitFor(0, [] { return true; });
    }
    // Whether `words` words came within the limit.
    bool waitForCount(int words) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, serviceLimit, [&] { return count >= words; });
    }
};

// Counts, on the test's own thread, the signals an access watch follows (the same senders and match rules),
// so that a test knows how many words a watch started at the same quiet moment must hear in the end.
class BusSignalTally {
public:
    BusSignalTally() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr)
            return;
        g_main_context_push_thread_default(context_);
        ids_ = {
            g_dbus_connection_signal_subscribe(
                bus_, "org.freedesktop.secrets", "org.freedesktop.Secret.Service", nullptr,
                "/org/freedesktop/secrets", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, counted, this, nullptr),
            g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.secrets",
                                               "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                               nullptr, "org.freedesktop.Secret.Collection",
                                               G_DBUS_SIGNAL_FLAGS_NONE, counted, this, nullptr),
            g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                               "NameOwnerChanged", "/org/freedesktop/DBus",
                                               "org.freedesktop.secrets", G_DBUS_SIGNAL_FLAGS_NONE, counted,
                                               this, nullptr),
        };
        g_main_context_pop_thread_default(context_);
        settle();
    }
    ~BusSignalTally() {
        if (bus_ != nullptr) {
            for (guint id : ids_)
                g_dbus_connection_signal_unsubscribe(bus_, id);
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_object_unref(bus_);
        }
        g_main_context_unref(context_);
    }
    BusSignalTally(const BusSignalTally&) = delete;
    BusSignalTally& operator=(const BusSignalTally&) = delete;

    // The signals counted since the tally began, up to now: a call answered by the bus, and one answered by
    // the Secret Service's main loop if one runs, come after every signal each sent before (gnome-keyring
    // tells some changes from its main loop just after its reply to the call that made them).
    int settle() {
        if (GVariant* reply = callOnBus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId", nullptr, "(s)"))
            g_variant_unref(reply);
        if (GVariant* reply = callOnBus(
                "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties",
                "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), "(v)"))
            g_variant_unref(reply);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        return count_;
    }

private:
    static void counted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
        ++static_cast<BusSignalTally*>(self)->count_;
    }

    GMainContext* context_ = g_main_context_new();
    GDBusConnection* bus_ = nullptr;
    std::vector<guint> ids_;
    int count_ = 0;
};

// A gnome-keyring-daemon of the test's own in the foreground, on the test's session bus and keyring files:
// stopped and reaped when it goes.
class KeyringDaemon {
public:
    enum class Login {
        // The login keyring unlocked with the test password (made first if there is none), as at a login.
        unlocked,
        // The keyring files as they are, every keyring locked.
        locked,
        // Replacing the daemon that runs (--replace, as a desktop does at login), every keyring locked.
        replacing,
    };

    // Returns once the daemon provides the Secret Service; nothing (with `failure`) when it does not.
    static std::unique_ptr<KeyringDaemon> start(Login login, std::string& failure) {
        std::vector<std::string> arguments{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (login == Login::unlocked)
            arguments.emplace_back("--unlock");
        if (login == Login::replacing)
            arguments.emplace_back("--replace");
        int password[2];
        if (::pipe2(password, O_CLOEXEC) != 0) {
            failure = "no pipe";
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, password[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        auto daemon = std::unique_ptr<KeyringDaemon>(new KeyringDaemon());
        int spawned = ::posix_spawnp(&daemon->pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(password[0]);
        if (spawned != 0) {
            ::close(password[1]);
            daemon->pid_ = -1;
            failure = std::string("gnome-keyring-daemon cannot be started: ") + std::strerror(spawned);
            return nullptr;
        }
        if (login == Login::unlocked) {
            std::string_view text = keyringPassword;
            if (::write(password[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                failure = "the password did not reach gnome-keyring-daemon";
        }
        ::close(password[1]);
        // Nothing tells the test when the name is taken but the bus: ask until it is, or the daemon ended.
        auto limit = Clock::now() + serviceLimit;
        while (secretServiceProcess() != daemon->pid_) {
            int status = 0;
            if (::waitpid(daemon->pid_, &status, WNOHANG) == daemon->pid_) {
                daemon->pid_ = -1;
                failure = "gnome-keyring-daemon ended before it provided the Secret Service";
                return nullptr;
            }
            if (Clock::now() > limit) {
                failure = "gnome-keyring-daemon did not provide the Secret Service";
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return daemon;
    }

    ~KeyringDaemon() { stop(); }
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the daemon (as a crash or a logout would) and reaps it; returns once the bus no longer names it
    // as the Secret Service.
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        auto limit = Clock::now() + serviceLimit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > limit) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while (secretServiceProcess() == pid_ && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_ = -1;
    }

private:
    KeyringDaemon() = default;
    pid_t pid_ = -1;
};

// Holds the Secret Service's name on a bus connection of its own and answers no call (every call gets
// UnknownMethod back from GDBus), as a keyring daemon that is ending, or another program that took the name,
// may. Lets the name go when it goes.
class RefusingSecretService {
public:
    static std::unique_ptr<RefusingSecretService> start(std::string& failure) {
        GError* error = nullptr;
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address != nullptr ? address : "",
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus == nullptr) {
            failure = error->message;
            g_error_free(error);
            return nullptr;
        }
        auto service = std::unique_ptr<RefusingSecretService>(new RefusingSecretService(bus));
        // DBUS_NAME_FLAG_DO_NOT_QUEUE (4); 1 is the primary owner.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4U), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            failure = error->message;
            g_error_free(error);
            return nullptr;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) {
            failure = "the name is taken";
            return nullptr;
        }
        return service;
    }

    ~RefusingSecretService() {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (secretServiceProcess() == ::getpid() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RefusingSecretService(const RefusingSecretService&) = delete;
    RefusingSecretService& operator=(const RefusingSecretService&) = delete;

private:
    explicit RefusingSecretService(GDBusConnection* bus) : bus_(bus) {}
    GDBusConnection* bus_;
};

// How many records of `category` say `message` above debug level, and at debug level.
std::pair<int, int> saidAndRepeated(const ScopedLogCapture& logs, std::string_view category,
                                    std::string_view prefix) {
    std::pair<int, int> counts;
    for (const auto& record : logs.records()) {
        if (record.category == category && record.message.starts_with(prefix))
            ++(record.level == LogLevel::debug ? counts.second : counts.first);
    }
    return counts;
}

// Prints how long after an unlock was asked for the watch told of it.
void reportLatency(const char* what, Clock::time_point asked, Clock::time_point heard) {
    auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(heard - asked).count();
    std::printf("[ latency  ] %s: the watch heard the unlock %.1f ms after it was asked for\n", what,
                static_cast<double>(microseconds) / 1000.0);
}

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

    // No word comes after the watch has ended. A second watch, and a tally of the same signals on the
    // test's thread, show when every word about what follows has been given: then the ended watch must still
    // have heard nothing more.
    WatchedChanges control;
    auto controlWatch = store->watchAccess(control.callback());
    ASSERT_TRUE(controlWatch);
    BusSignalTally tally;
    watch.reset();
    const int heard = changes.heard();
    ASSERT_TRUE(store->lockDefaultCollection());
    ASSERT_TRUE(unlockLoginKeyring(failure)) << failure;
    const int words = tally.settle();
    EXPECT_GE(words, 2) << "the lock and the unlock were not told";
    EXPECT_TRUE(control.waitForCount(words))
        << "the control watch heard " << control.heard() << " of " << words;
    EXPECT_EQ(changes.heard(), heard);
}

// A keyring made without being named the default, named so later (as a desktop's keyring manager does, which
// gnome-keyring tells nobody of): the same store, asked again, finds the default without a word from the
// service.
TEST_F(SecretServiceSecretStoreTests, ADefaultNamedLaterIsUsedWithoutASignal) {
    ASSERT_EQ(defaultAlias(), "/") << "needs a daemon without a default keyring";
    std::string failure;
    auto made = createKeyring("Quillbridge test keyring", failure);
    ASSERT_TRUE(made) << failure;
    // gnome-keyring 42 does not name a new keyring the default (with none named, it answers with a keyring
    // called "login", and there is none here); a daemon that did is told to forget it.
    if (defaultAlias() != "/")
        ASSERT_TRUE(setDefaultAlias("/", failure)) << failure;
    ASSERT_EQ(defaultAlias(), "/");
    struct NoDefaultAfterwards {
        ~NoDefaultAfterwards() {
            std::string ignored;
            setDefaultAlias("/", ignored);
        }
    } leavesNoDefault;

    auto read = store->read("Quillbridge.test", account("a"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), SecretStoreError::noDefaultCollection);
    auto written = store->write("Quillbridge.test", account("a"), toBytes("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), SecretStoreError::noDefaultCollection);

    ASSERT_TRUE(setDefaultAlias(*made, failure)) << failure;
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("a"))), "not found");
    EXPECT_TRUE(store->write("Quillbridge.test", account("a"), toBytes("x")));
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("a"))), "found " + toHex(toBytes("x")));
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

    // Whether the item is there (in the locked keyring) or not (and the keyring new items go to is locked),
    // the keyring is named as the user knows it.
    for (const auto& name : {account("present"), account("absent")}) {
        auto read = store->read("Quillbridge.test", name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), SecretStoreError::interactionRequired) << name;
        EXPECT_EQ(store->lockedKeyringName(), "Login") << name;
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
              std::vector<std::string>{"The signing private key cannot be read yet: the keyring is locked"});
}

// Tests that run keyring daemons of their own; run-with-keyring.sh runs them while no other runs.
class KeyringDaemonTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("QUILLBRIDGE_TEST_SECRET_SERVICE") == nullptr) {
            GTEST_SKIP() << "needs the private session bus that run-with-keyring.sh starts";
        }
        ASSERT_EQ(secretServiceProcess(), 0) << "needs a session bus where no Secret Service runs";
    }

    void TearDown() override {
        if (!startsOnDemand())
            setStartsOnDemand(true);
    }

    // The bus's activation file for the Secret Service, in the folder run-with-keyring.sh gave the bus.
    static fs::path activationFile() {
        const char* folder = std::getenv("QUILLBRIDGE_TEST_BUS_SERVICES");
        return fs::path(folder != nullptr ? folder : "/nonexistent") / "org.freedesktop.secrets.service";
    }
    static bool startsOnDemand() { return fs::exists(activationFile()); }
    // Whether the bus can start the Secret Service on demand, as on a desktop whose keyring is installed to
    // start so (or one whose keyring is a program the user starts).
    static void setStartsOnDemand(bool starts) {
        const fs::path aside = activationFile().string() + ".aside";
        if (starts)
            fs::rename(aside, activationFile());
        else
            fs::rename(activationFile(), aside);
        GVariant* reply = callOnBus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReloadConfig", nullptr, "()");
        ASSERT_NE(reply, nullptr) << "the bus did not read its configuration again";
        g_variant_unref(reply);
    }

    // A data folder whose secret-backend records the Secret Service, as an earlier start wrote it.
    static fs::path recordedSecretServiceFolder() {
        std::string pattern = (fs::temp_directory_path() / "quillbridge-keyring-data-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        fs::path data = pattern;
        std::ofstream(data / "secret-backend") << "secret-service\n";
        return data;
    }

    std::string account(std::string_view name) {
        return std::string(name) + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    ScopedLogCapture logs;
};

struct RestartCase {
    const char* name;
    // True: replaced by a new daemon (--replace), with no call in between; false: ended, called while none
    // runs, and started again.
    bool replaced;
};

void PrintTo(const RestartCase& row, std::ostream* stream) {
    *stream << row.name;
}

class KeyringDaemonRestartTests : public KeyringDaemonTests,
                                  public ::testing::WithParamInterface<RestartCase> {};

// The keyring daemon ends, or is replaced, and a new one runs on the same keyring files with every keyring
// locked, until the login keyring is unlocked on it: the watch tells of each step, and the same store follows
// to the new daemon through a new session.
TEST_P(KeyringDaemonRestartTests, TheStoreAndTheWatchFollowTheNewDaemon) {
    std::string failure;
    auto first = KeyringDaemon::start(KeyringDaemon::Login::unlocked, failure);
    ASSERT_TRUE(first) << failure;
    auto store = SecretServiceSecretStore::connect();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write("Quillbridge.test", account("kept"), toBytes("identity")));
    WatchedChanges changes;
    auto watch = store->watchAccess(changes.callback());
    ASSERT_TRUE(watch);
    BusSignalTally tally;

    std::unique_ptr<KeyringDaemon> second;
    if (GetParam().replaced) {
        second = KeyringDaemon::start(KeyringDaemon::Login::replacing, failure);
    } else {
        first->stop();
        EXPECT_TRUE(changes.waitFor(0, [] { return secretServiceProcess() == 0; }))
            << "the watch did not hear the service end";
        auto read = store->read("Quillbridge.test", account("kept"));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), SecretStoreError::noService);
        auto written = store->write("Quillbridge.test", account("other"), toBytes("x"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), SecretStoreError::noService);
        EXPECT_EQ(secretServiceProcess(), 0) << "a call started a Secret Service";
        second = KeyringDaemon::start(KeyringDaemon::Login::locked, failure);
    }
    ASSERT_TRUE(second) << failure;
    const int words = tally.settle();
    EXPECT_TRUE(changes.waitForCount(words))
        << "the watch heard " << changes.heard() << " of " << words << " words about the service's name";

    // A locked keyring on the new daemon is never taken for a missing item.
    auto locked = store->read("Quillbridge.test", account("kept"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), SecretStoreError::interactionRequired);

    const int since = changes.heard();
    auto asked = Clock::now();
    ASSERT_TRUE(unlockLoginKeyring(failure)) << failure;
    ASSERT_TRUE(changes.waitFor(since, loginKeyringUnlocked))
        << "the watch did not hear the new daemon's unlock";
    reportLatency(GetParam().name, asked, changes.timeOfWordAfter(since));
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("kept"))),
              "found " + toHex(toBytes("identity")));
    EXPECT_TRUE(store->write("Quillbridge.test", account("kept"), toBytes("renewed")));
    auto messages = logs.messages("SecretStore");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "The Secret Service has restarted; opened a new session with it"),
              messages.end());
}

// A recorded Secret Service that the bus starts on demand is started when the host opens its secrets, as at
// its first start; once it has ended, calls start none (the desktop starts its own).
TEST_F(KeyringDaemonTests, ARecordedSecretServiceIsStartedOnOpeningOnly) {
    ASSERT_TRUE(startsOnDemand());
    const fs::path data = recordedSecretServiceFolder();
    auto store = LinuxSecretStore::open(data, true);
    EXPECT_EQ(logs.messages("SecretStore"),
              std::vector<std::string>{"Keeping secrets in the Secret Service"});
    const pid_t started = secretServiceProcess();
    ASSERT_NE(started, 0) << "no Secret Service was started";
    // Its login keyring was never unlocked: locked, not missing.
    auto locked = store->read("Quillbridge.test", account("kept"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), SecretStoreError::interactionRequired);

    ::kill(started, SIGTERM);
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (secretServiceProcess() != 0 && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(secretServiceProcess(), 0);
    auto read = store->read("Quillbridge.test", account("kept"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), SecretStoreError::noService);
    EXPECT_EQ(secretServiceProcess(), 0) << "a call started a Secret Service";
    fs::remove_all(data);
}

INSTANTIATE_TEST_SUITE_P(Restarts, KeyringDaemonRestartTests,
                         ::testing::Values(RestartCase{"EndedAndStartedAgain", false},
                                           RestartCase{"Replaced", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's secrets are in the Secret Service, which has not started when the host does: nothing is found
// missing, nothing is started, and once the desktop starts a keyring daemon and unlocks the login keyring,
// the watch (started while nothing provided the service) tells of each step and the secrets read.
TEST_F(KeyringDaemonTests, ASecretServiceThatStartsLateIsFollowed) {
    std::string failure;
    {
        auto earlier = KeyringDaemon::start(KeyringDaemon::Login::unlocked, failure);
        ASSERT_TRUE(earlier) << failure;
        auto keeper = SecretServiceSecretStore::connect();
        ASSERT_TRUE(keeper);
        ASSERT_TRUE(keeper->write("Quillbridge.test", account("kept"), toBytes("identity")));
    }
    ASSERT_EQ(secretServiceProcess(), 0);
    // Nothing the bus could start: the desktop starts its keyring later (or the user does).
    setStartsOnDemand(false);
    const fs::path data = recordedSecretServiceFolder();
    logs.clear();

    auto store = LinuxSecretStore::open(data, true);
    const auto opening = logs.messages("SecretStore");
    EXPECT_NE(
        std::find(opening.begin(), opening.end(),
                  "Secrets are kept in the Secret Service, which does not answer on the session bus now; "
                  "they are unavailable until it does"),
        opening.end());
    auto read = store->read("Quillbridge.test", account("kept"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), SecretStoreError::noService);
    auto written = store->write("Quillbridge.test", account("other"), toBytes("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), SecretStoreError::noService);
    EXPECT_EQ(secretServiceProcess(), 0) << "a call started a Secret Service";
    EXPECT_FALSE(fs::exists(data / "secrets"));

    WatchedChanges changes;
    auto watch = store->watchAccess(changes.callback());
    ASSERT_TRUE(watch);
    BusSignalTally tally;
    auto daemon = KeyringDaemon::start(KeyringDaemon::Login::locked, failure);
    ASSERT_TRUE(daemon) << failure;
    const int words = tally.settle();
    EXPECT_GE(words, 1);
    EXPECT_TRUE(changes.waitForCount(words)) << "the watch did not hear the service start";
    auto locked = store->read("Quillbridge.test", account("kept"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), SecretStoreError::interactionRequired);

    const int since = changes.heard();
    auto asked = Clock::now();
    ASSERT_TRUE(unlockLoginKeyring(failure)) << failure;
    ASSERT_TRUE(changes.waitFor(since, loginKeyringUnlocked)) << "the watch did not hear the unlock";
    reportLatency("StartedLate", asked, changes.timeOfWordAfter(since));
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("kept"))),
              "found " + toHex(toBytes("identity")));
    auto messages = logs.messages("SecretStore");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "The Secret Service has started; secrets are read from it now"),
              messages.end());
    fs::remove_all(data);
}

// A view pinned to a provider keeps to the daemon its first call went to: once another has replaced it, the
// view's write reaches nobody, and what the new daemon keeps is read there before anything is written to it.
TEST_F(KeyringDaemonTests, AViewKeepsToTheDaemonItFirstCalled) {
    std::string failure;
    auto first = KeyringDaemon::start(KeyringDaemon::Login::unlocked, failure);
    ASSERT_TRUE(first) << failure;
    auto store = SecretServiceSecretStore::connect();
    ASSERT_TRUE(store);
    auto view = store->pinnedToProvider();
    EXPECT_EQ(outcome(view->read("Quillbridge.test", account("key"))), "not found");

    auto second = KeyringDaemon::start(KeyringDaemon::Login::replacing, failure);
    ASSERT_TRUE(second) << failure;
    auto written = view->write("Quillbridge.test", account("key"), toBytes("made for the first"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), SecretStoreError::providerChanged);
    auto again = view->read("Quillbridge.test", account("key"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), SecretStoreError::providerChanged);

    // The new daemon's keyring is locked until the desktop unlocks it; then it holds nothing of the view's.
    ASSERT_TRUE(unlockLoginKeyring(failure)) << failure;
    auto fresh = store->pinnedToProvider();
    EXPECT_EQ(outcome(fresh->read("Quillbridge.test", account("key"))), "not found");
    EXPECT_TRUE(fresh->write("Quillbridge.test", account("key"), toBytes("made for the second")));
    EXPECT_EQ(outcome(store->read("Quillbridge.test", account("key"))),
              "found " + toHex(toBytes("made for the second")));
}

// A process that holds the Secret Service's name and refuses every call: every call is `unavailable`, which
// the host tries again later, and the store says why once, however often it is asked. Once that process has
// gone and a keyring daemon provides the service, the same store reads from it.
TEST_F(KeyringDaemonTests, AServiceThatRefusesEveryCallIsSaidOnceAndLeftWhenItGoes) {
    std::string failure;
    {
        auto refusing = RefusingSecretService::start(failure);
        ASSERT_TRUE(refusing) << failure;
        bool connected = true;
        auto store = SecretServiceSecretStore::follow(false, &connected);
        EXPECT_FALSE(connected);
        for (int read = 0; read < 4; ++read) {
            auto refused = store->read("Quillbridge.test", account("kept"));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), SecretStoreError::unavailable);
            EXPECT_TRUE(secretStoreFailureIsPassing(refused.error()));
        }
        const auto [said, repeated] =
            saidAndRepeated(logs, "SecretStore", "Unable to open a session with the Secret Service: ");
        EXPECT_EQ(said, 1);
        EXPECT_EQ(repeated, 4);

        refusing.reset();
        auto daemon = KeyringDaemon::start(KeyringDaemon::Login::unlocked, failure);
        ASSERT_TRUE(daemon) << failure;
        EXPECT_EQ(outcome(store->read("Quillbridge.test", account("kept"))), "not found");
        auto messages = logs.messages("SecretStore");
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "The Secret Service has started; secrets are read from it now"),
                  messages.end());
    }
}

}  // namespace
}  // namespace quillbridge
