#include "platform/linux/secrets/SecretServiceSecretStore.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <libsecret/secret.h>

#include "core/LogOncePerState.hpp"
#include "core/Logger.hpp"
#include "core/UnicodeText.hpp"
#include "platform/linux/secrets/SecretServiceAccessWatch.hpp"

// A Secret Service proxy that refuses every prompt. libsecret runs a prompt whenever the service asks for
// one (to unlock a collection, say); refusing here makes "never show a user interface" hold even if a
// collection is locked between our check and our call.
struct QuillbridgeNoPromptService {
    SecretService parent;
};
struct QuillbridgeNoPromptServiceClass {
    SecretServiceClass parentClass;
};

G_DEFINE_TYPE(QuillbridgeNoPromptService, quillbridge_no_prompt_service, SECRET_TYPE_SERVICE)

static void setPromptRefused(GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                        "The Secret Service asked for a prompt, which this program never shows");
}

static GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                                  GError** error) {
    setPromptRefused(error);
    return nullptr;
}

static void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                              GAsyncReadyCallback callback, gpointer userData) {
    g_task_report_new_error(self, callback, userData, reinterpret_cast<gpointer>(refusePromptAsync),
                            G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                            "The Secret Service asked for a prompt, which this program never shows");
}

static GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

static void quillbridge_no_prompt_service_init(QuillbridgeNoPromptService*) {}

static void quillbridge_no_prompt_service_class_init(QuillbridgeNoPromptServiceClass* klass) {
    auto* serviceClass = reinterpret_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = refusePromptSync;
    serviceClass->prompt_async = refusePromptAsync;
    serviceClass->prompt_finish = refusePromptFinish;
}

namespace quillbridge {

namespace {

const Logger& secretServiceLogger() {
    static const Logger instance{"SecretStore"};
    return instance;
}

const SecretSchema& schema() {
    static const SecretSchema instance = {
        "org.quillbridge.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return instance;
}

struct ErrorOwner {
    GError* error = nullptr;
    ~ErrorOwner() {
        if (error != nullptr)
            g_error_free(error);
    }
    GError** out() { return &error; }
    std::string message() const { return error != nullptr ? error->message : "unknown error"; }
};

template <typename T>
struct ObjectOwner {
    T* object = nullptr;
    explicit ObjectOwner(T* value) : object(value) {}
    ObjectOwner(const ObjectOwner&) = delete;
    ObjectOwner& operator=(const ObjectOwner&) = delete;
    ~ObjectOwner() {
        if (object != nullptr)
            g_object_unref(object);
    }
};

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct ValueOwner {
    SecretValue* value = nullptr;
    ~ValueOwner() {
        if (value != nullptr)
            secret_value_unref(value);
    }
};

struct AttributesOwner {
    GHashTable* table = nullptr;
    ~AttributesOwner() {
        if (table != nullptr)
            g_hash_table_unref(table);
    }
};

// D-Bus strings are UTF-8 without NUL characters.
bool isUsableName(std::string_view text) {
    return text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

bool sessionBusConfigured() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && address[0] != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return false;
    struct stat status {};
    std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

constexpr int callTimeoutMilliseconds = 10000;

struct VariantOwner {
    GVariant* value = nullptr;
    ~VariantOwner() {
        if (value != nullptr)
            g_variant_unref(value);
    }
};

// The object path of the default collection, or "/" when there is none. Asked afresh every time: cached
// proxy properties only follow the service's signals while a GLib main loop runs, and none does here.
std::expected<std::string, std::string> defaultCollectionPath(GDBusProxy* service) {
    ErrorOwner error;
    VariantOwner reply{g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(service), g_dbus_proxy_get_name(service), "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMilliseconds, nullptr, error.out())};
    if (reply.value == nullptr)
        return std::unexpected(error.message());
    const gchar* path = nullptr;
    g_variant_get(reply.value, "(&o)", &path);
    return std::string(path);
}

using VariantPointer = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// The property `name` of the collection at `path`, asked of the service; the error in words when it does not
// answer.
std::expected<VariantPointer, std::string> collectionProperty(GDBusProxy* service, const std::string& path,
                                                              const char* name) {
    ErrorOwner error;
    VariantOwner reply{g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(service), g_dbus_proxy_get_name(service), path.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMilliseconds, nullptr, error.out())};
    if (reply.value == nullptr)
        return std::unexpected(error.message());
    GVariant* inner = nullptr;
    g_variant_get(reply.value, "(v)", &inner);
    return VariantPointer(inner, &g_variant_unref);
}

std::expected<bool, std::string> isCollectionLocked(GDBusProxy* service, const std::string& path) {
    auto locked = collectionProperty(service, path, "Locked");
    if (!locked)
        return std::unexpected(locked.error());
    if (!g_variant_is_of_type(locked->get(), G_VARIANT_TYPE_BOOLEAN))
        return std::unexpected("Locked is not a boolean");
    return g_variant_get_boolean(locked->get()) != FALSE;
}

// The label of the collection at `path` (the name the user knows the keyring by); nothing when the service
// does not say.
std::optional<std::string> collectionLabel(GDBusProxy* service, const std::string& path) {
    auto label = collectionProperty(service, path, "Label");
    if (!label || !g_variant_is_of_type(label->get(), G_VARIANT_TYPE_STRING))
        return std::nullopt;
    std::string text = g_variant_get_string(label->get(), nullptr);
    if (text.empty() || !isValidUtf8(text))
        return std::nullopt;
    return text;
}

// The object path of the collection an item is in: the item's path without its last element.
std::string collectionPathOf(SecretItem* item) {
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

constexpr const char* secretServiceBusName = "org.freedesktop.secrets";

// Who provides the Secret Service now: the unique name of its connection to the bus, or nothing when nobody
// does. Never starts one.
std::expected<std::optional<std::string>, std::string> secretServiceOwner(GDBusConnection* bus) {
    ErrorOwner error;
    VariantOwner reply{g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", secretServiceBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        callTimeoutMilliseconds, nullptr, error.out())};
    if (reply.value == nullptr) {
        if (g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            return std::optional<std::string>{};
        return std::unexpected(error.message());
    }
    const gchar* owner = nullptr;
    g_variant_get(reply.value, "(&s)", &owner);
    return std::optional<std::string>{owner};
}

// Asks the bus to start the Secret Service when one is installed to start on demand (D-Bus activation).
std::expected<void, std::string> startSecretService(GDBusConnection* bus) {
    ErrorOwner error;
    // The bus's own limit (the default timeout): a keyring daemon started at login can be slow.
    VariantOwner reply{g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", secretServiceBusName, 0U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, error.out())};
    if (reply.value == nullptr)
        return std::unexpected(error.message());
    return {};
}

// The items a search found: the first that is unlocked, and whether any was locked.
struct SearchResult {
    ItemList found;
    SecretItem* firstUnlocked = nullptr;
    SecretItem* firstLocked = nullptr;
    bool sawLocked() const { return firstLocked != nullptr; }
};

}  // namespace

struct SecretServiceSecretStore::Connection {
    GDBusConnection* bus = nullptr;
    // A proxy to the process that provided the Secret Service when the session was opened, with that
    // session. It is addressed by that process's unique name, so that no call ever reaches another provider
    // (which would not know the session) or makes the bus start one. Nothing while there is no session.
    SecretService* service = nullptr;
    std::string owner;
    // Whether a session was ever opened, and whether a call was refused for want of one before that: what
    // the log says when a session opens.
    bool opened = false;
    bool refusedBeforeOpening = false;
    bool reportedNoBus = false;
    // What went wrong, said once while it lasts: the host reads again and again while it waits for its keys.
    LogOncePerState failures;
    // The label of the keyring that the last call refused with interactionRequired found locked.
    std::optional<std::string> lockedLabel;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        close();
        if (bus != nullptr)
            g_object_unref(bus);
    }

    void close() {
        if (service != nullptr)
            g_object_unref(service);
        service = nullptr;
        owner.clear();
    }

    std::expected<void, SecretStoreError> refuse(SecretStoreError error) {
        if (!opened)
            refusedBeforeOpening = true;
        return std::unexpected(error);
    }

    // Makes `service` a session with whoever provides the Secret Service now: keeps the session while the
    // same process provides it, opens a new one when another does (a restarted or replaced daemon), fails
    // with noService while nobody does. Only `startIfInstalled` lets the bus start a provider.
    std::expected<void, SecretStoreError> ensure(bool startIfInstalled) {
        if (bus == nullptr) {
            if (!sessionBusConfigured()) {
                if (!reportedNoBus)
                    secretServiceLogger().info(
                        "No session bus is configured, so no Secret Service can be reached");
                reportedNoBus = true;
                return refuse(SecretStoreError::unavailable);
            }
            ErrorOwner error;
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
            if (bus == nullptr) {
                failures.log(secretServiceLogger(), LogLevel::error,
                             "Unable to connect to the session bus: ", error.message());
                return refuse(SecretStoreError::unavailable);
            }
        }
        auto current = secretServiceOwner(bus);
        if (current && !*current && startIfInstalled) {
            if (auto started = startSecretService(bus); !started)
                secretServiceLogger().info("No Secret Service runs or can be started: ", started.error());
            current = secretServiceOwner(bus);
        }
        if (!current) {
            failures.log(secretServiceLogger(), LogLevel::error,
                         "The session bus did not tell who provides the Secret Service: ", current.error());
            return refuse(SecretStoreError::unavailable);
        }
        if (!*current) {
            if (service != nullptr)
                secretServiceLogger().info(
                    "The Secret Service has ended; secrets wait until it starts again");
            close();
            return refuse(SecretStoreError::noService);
        }
        if (service != nullptr && owner == **current)
            return {};

        close();
        ErrorOwner error;
        // Our own proxy type, not the shared default one: it refuses every prompt.
        auto* opening =
            secret_service_open_sync(quillbridge_no_prompt_service_get_type(), (*current)->c_str(),
                                     SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
        if (opening == nullptr) {
            // It may have ended while the session was being opened.
            if (auto now = secretServiceOwner(bus); now && !*now)
                return refuse(SecretStoreError::noService);
            failures.log(secretServiceLogger(), LogLevel::error,
                         "Unable to open a session with the Secret Service: ", error.message());
            return refuse(SecretStoreError::unavailable);
        }
        service = opening;
        owner = **current;
        if (opened)
            secretServiceLogger().info("The Secret Service has restarted; opened a new session with it");
        else if (refusedBeforeOpening)
            secretServiceLogger().info("The Secret Service has started; secrets are read from it now");
        opened = true;
        return {};
    }

    // A call's answer: a failure logged before is said again only once another state came between (the call
    // answered, or failed otherwise than `unavailable`: no service, a locked keyring, ...).
    template <typename Result>
    Result answered(Result result) {
        if (result || result.error() != SecretStoreError::unavailable)
            failures.forget();
        return result;
    }

    // Runs `operation` on a session with whoever provides the Secret Service now. A read that failed because
    // that service ended or was replaced meanwhile runs once more on a new session (reading twice changes
    // nothing); a write never does: on another provider it could replace an item that was never read there.
    template <typename Operation>
    auto run(Operation operation, bool repeatOnNewProvider) -> decltype(operation()) {
        for (int attempt = 0;; ++attempt) {
            if (auto ready = ensure(false); !ready)
                return answered(decltype(operation())(std::unexpected(ready.error())));
            auto result = operation();
            if (result || result.error() != SecretStoreError::unavailable || attempt > 0 ||
                !repeatOnNewProvider)
                return answered(std::move(result));
            auto now = secretServiceOwner(bus);
            if (!now || (*now && **now == owner))
                return answered(std::move(result));
        }
    }

    // Runs `operation` on the session with the provider `pin` names, the one a view's first call went to
    // (which that call sets): providerChanged, with no call, while another provides the service; and
    // providerChanged when the bus names another provider, or none, right after the call.
    template <typename Operation>
    auto runPinned(std::optional<std::string>& pin, Operation operation) -> decltype(operation()) {
        if (auto ready = ensure(false); !ready)
            return answered(decltype(operation())(std::unexpected(ready.error())));
        if (pin && *pin != owner)
            return std::unexpected(SecretStoreError::providerChanged);
        pin = owner;
        auto result = operation();
        if (auto now = secretServiceOwner(bus); now && (!*now || **now != *pin))
            return std::unexpected(SecretStoreError::providerChanged);
        return answered(std::move(result));
    }

    // Refuses a call for a locked collection, remembering the label it goes by.
    std::expected<void, SecretStoreError> refuseLocked(const std::string& collectionPath) {
        lockedLabel = collectionLabel(G_DBUS_PROXY(service), collectionPath);
        return std::unexpected(SecretStoreError::interactionRequired);
    }

    // Succeeds when the collection at `path` is unlocked; interactionRequired when it is locked.
    std::expected<void, SecretStoreError> requireUnlockedCollection(const std::string& path) {
        auto locked = isCollectionLocked(G_DBUS_PROXY(service), path);
        if (!locked) {
            failures.log(secretServiceLogger(), LogLevel::error,
                         "Secret Service collection state unavailable: ", locked.error());
            return std::unexpected(SecretStoreError::unavailable);
        }
        if (*locked)
            return refuseLocked(path);
        return {};
    }

    // Succeeds when there is a default collection, the one new items go to, and it is unlocked:
    // noDefaultCollection without one, interactionRequired when it is locked, unavailable (logged) when the
    // service does not say.
    std::expected<void, SecretStoreError> requireUnlockedDefaultCollection() {
        auto path = defaultCollectionPath(G_DBUS_PROXY(service));
        if (!path) {
            failures.log(secretServiceLogger(), LogLevel::error,
                         "Secret Service default collection lookup failed: ", path.error());
            return std::unexpected(SecretStoreError::unavailable);
        }
        if (*path == "/")
            return std::unexpected(SecretStoreError::noDefaultCollection);
        return requireUnlockedCollection(*path);
    }

    AttributesOwner attributes(std::string_view service, std::string_view account) const {
        AttributesOwner owner;
        owner.table = secret_attributes_build(&schema(), "service", std::string(service).c_str(), "account",
                                              std::string(account).c_str(), nullptr);
        return owner;
    }

    // The items stored under `attributes`; nothing (logged) when the search fails.
    bool search(const AttributesOwner& attributes, SecretSearchFlags flags, SearchResult& result) {
        ErrorOwner error;
        result.found.items =
            secret_service_search_sync(service, &schema(), attributes.table, flags, nullptr, error.out());
        if (error.error != nullptr) {
            failures.log(secretServiceLogger(), LogLevel::error,
                         "Secret Service search failed: ", error.message());
            return false;
        }
        for (GList* entry = result.found.items; entry != nullptr; entry = entry->next) {
            auto* item = static_cast<SecretItem*>(entry->data);
            if (!secret_item_get_locked(item)) {
                result.firstUnlocked = item;
                break;
            }
            if (result.firstLocked == nullptr)
                result.firstLocked = item;
        }
        return true;
    }

    SecretStore::ReadResult read(std::string_view serviceName, std::string_view account) {
        auto attributes = this->attributes(serviceName, account);
        SearchResult search;
        if (!this->search(attributes,
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                          search))
            return std::unexpected(SecretStoreError::unavailable);
        if (search.firstUnlocked != nullptr) {
            ValueOwner value{secret_item_get_secret(search.firstUnlocked)};
            if (value.value == nullptr) {
                failures.log(secretServiceLogger(), LogLevel::error,
                             "The Secret Service gave an item without its secret");
                return std::unexpected(SecretStoreError::unavailable);
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.value, &length);
            if (length > maximumSecretByteCount)
                return std::unexpected(SecretStoreError::invalidItem);
            auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
            return std::optional<SecretBytes>{SecretBytes(ByteView(begin, length))};
        }
        if (search.sawLocked())
            return std::unexpected(refuseLocked(collectionPathOf(search.firstLocked)).error());

        // Nothing found. Only trust that when the collection new items go to is unlocked. Without a default
        // collection an item may still sit in a locked collection that hides it, and there is nowhere to keep
        // a new one: the user has to make a keyring first.
        if (auto unlocked = requireUnlockedDefaultCollection(); !unlocked)
            return std::unexpected(unlocked.error());
        return std::optional<SecretBytes>{};
    }

    SecretStore::WriteResult write(std::string_view serviceName, std::string_view account, ByteView secret) {
        auto attributes = this->attributes(serviceName, account);
        ValueOwner value{secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream")};

        SearchResult search;
        if (!this->search(attributes, SECRET_SEARCH_ALL, search))
            return std::unexpected(SecretStoreError::unavailable);
        if (search.firstUnlocked != nullptr) {
            ErrorOwner error;
            if (!secret_item_set_secret_sync(search.firstUnlocked, value.value, nullptr, error.out())) {
                failures.log(secretServiceLogger(), LogLevel::error,
                             "Secret Service update failed: ", error.message());
                return std::unexpected(SecretStoreError::unavailable);
            }
            return {};
        }
        // A locked copy would shadow a new one as soon as it is unlocked again.
        if (search.sawLocked())
            return refuseLocked(collectionPathOf(search.firstLocked));

        if (auto unlocked = requireUnlockedDefaultCollection(); !unlocked) {
            if (unlocked.error() == SecretStoreError::noDefaultCollection)
                failures.log(secretServiceLogger(), LogLevel::error,
                             "The Secret Service has no default collection to keep secrets in");
            return unlocked;
        }
        ErrorOwner collectionError;
        ObjectOwner<SecretCollection> collection(secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, collectionError.out()));
        if (collection.object == nullptr) {
            failures.log(secretServiceLogger(), LogLevel::error,
                         "Secret Service collection unavailable: ", collectionError.message());
            return std::unexpected(SecretStoreError::unavailable);
        }
        std::string label = "Quillbridge " + std::string(serviceName) + " (" + std::string(account) + ")";
        ErrorOwner createError;
        ObjectOwner<SecretItem> created(
            secret_item_create_sync(collection.object, &schema(), attributes.table, label.c_str(),
                                    value.value, SECRET_ITEM_CREATE_REPLACE, nullptr, createError.out()));
        if (created.object == nullptr) {
            failures.log(secretServiceLogger(), LogLevel::error,
                         "Secret Service item creation failed: ", createError.message());
            return std::unexpected(SecretStoreError::unavailable);
        }
        return {};
    }
};

std::unique_ptr<SecretServiceSecretStore> SecretServiceSecretStore::connect() {
    std::unique_ptr<SecretServiceSecretStore> store(
        new SecretServiceSecretStore(std::make_unique<Connection>()));
    std::lock_guard lock(store->mutex_);
    if (!store->connection_->ensure(true))
        return nullptr;
    return store;
}

std::unique_ptr<SecretServiceSecretStore> SecretServiceSecretStore::follow(bool startNowIfInstalled,
                                                                           bool* connected) {
    std::unique_ptr<SecretServiceSecretStore> store(
        new SecretServiceSecretStore(std::make_unique<Connection>()));
    std::lock_guard lock(store->mutex_);
    bool ready = store->connection_->ensure(startNowIfInstalled).has_value();
    if (connected != nullptr)
        *connected = ready;
    return store;
}

SecretServiceSecretStore::SecretServiceSecretStore(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

SecretServiceSecretStore::~SecretServiceSecretStore() = default;

SecretStore::ReadResult SecretServiceSecretStore::read(std::string_view service, std::string_view account) {
    if (!isUsableName(service) || !isUsableName(account))
        return std::unexpected(SecretStoreError::invalidItem);
    std::lock_guard lock(mutex_);
    return connection_->run([&] { return connection_->read(service, account); }, true);
}

SecretStore::WriteResult SecretServiceSecretStore::write(std::string_view service, std::string_view account,
                                                         ByteView secret) {
    if (!isUsableName(service) || !isUsableName(account) || secret.size() > maximumSecretByteCount) {
        return std::unexpected(SecretStoreError::invalidItem);
    }
    std::lock_guard lock(mutex_);
    return connection_->run([&] { return connection_->write(service, account, secret); }, false);
}

// Reads and writes through the provider its first call went to.
class SecretServiceSecretStore::PinnedView final : public SecretStore {
public:
    explicit PinnedView(SecretServiceSecretStore& store) : store_(store) {}

    ReadResult read(std::string_view service, std::string_view account) override {
        if (!isUsableName(service) || !isUsableName(account))
            return std::unexpected(SecretStoreError::invalidItem);
        std::lock_guard lock(store_.mutex_);
        Connection& connection = *store_.connection_;
        return connection.runPinned(pin_, [&] { return connection.read(service, account); });
    }
    WriteResult write(std::string_view service, std::string_view account, ByteView secret) override {
        if (!isUsableName(service) || !isUsableName(account) || secret.size() > maximumSecretByteCount)
            return std::unexpected(SecretStoreError::invalidItem);
        std::lock_guard lock(store_.mutex_);
        Connection& connection = *store_.connection_;
        return connection.runPinned(pin_, [&] { return connection.write(service, account, secret); });
    }
    std::optional<std::string> lockedKeyringName() override { return store_.lockedKeyringName(); }

private:
    SecretServiceSecretStore& store_;
    // The unique bus name of the provider the first call went to.
    std::optional<std::string> pin_;
};

std::unique_ptr<SecretStore> SecretServiceSecretStore::pinnedToProvider() {
    return std::make_unique<PinnedView>(*this);
}

std::optional<std::string> SecretServiceSecretStore::lockedKeyringName() {
    std::lock_guard lock(mutex_);
    return connection_->lockedLabel;
}

std::unique_ptr<SecretStore::Watch> SecretServiceSecretStore::watchAccess(std::function<void()> changed) {
    // Without a configured bus, GLib would try to launch one.
    if (!sessionBusConfigured())
        return nullptr;
    return SecretServiceAccessWatch::start(std::move(changed));
}

SecretStore::WriteResult SecretServiceSecretStore::unlockDefaultCollection() {
    std::lock_guard lock(mutex_);
    if (auto ready = connection_->ensure(false); !ready)
        return ready;
    ErrorOwner collectionError;
    ObjectOwner<SecretCollection> collection(
        secret_collection_for_alias_sync(connection_->service, SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, nullptr, collectionError.out()));
    if (collection.object == nullptr)
        return std::unexpected(SecretStoreError::unavailable);
    GList objects{collection.object, nullptr, nullptr};
    ErrorOwner error;
    gint unlocked = secret_service_unlock_sync(connection_->service, &objects, nullptr, nullptr, error.out());
    if (error.error != nullptr) {
        if (g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
            return std::unexpected(SecretStoreError::interactionRequired);
        return std::unexpected(SecretStoreError::unavailable);
    }
    if (unlocked < 1)
        return std::unexpected(SecretStoreError::unavailable);
    return {};
}

bool SecretServiceSecretStore::lockDefaultCollection() {
    std::lock_guard lock(mutex_);
    if (!connection_->ensure(false))
        return false;
    auto* proxy = G_DBUS_PROXY(connection_->service);
    auto path = defaultCollectionPath(proxy);
    if (!path || *path == "/")
        return false;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path->c_str());
    ErrorOwner error;
    VariantOwner reply{g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMilliseconds, nullptr, error.out())};
    if (reply.value == nullptr)
        return false;
    auto locked = isCollectionLocked(proxy, *path);
    return locked && *locked;
}

}  // namespace quillbridge
