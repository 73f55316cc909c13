#include "platform/linux/secrets/SecretServiceAccessWatch.hpp"

#include <future>
#include <thread>
#include <utility>

#include <gio/gio.h>

#include "core/Logger.hpp"

namespace quillbridge {

namespace {

const Logger& watchLogger() {
    static const Logger instance{"SecretStore"};
    return instance;
}

constexpr const char* secretServiceName = "org.freedesktop.secrets";
constexpr int busCallTimeoutMilliseconds = 10000;

}  // namespace

struct SecretServiceAccessWatch::Loop {
    std::function<void()> changed;
    GDBusConnection* bus = nullptr;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // Subscriptions the bus still holds (their user data is this loop).
    int subscriptions = 0;

    ~Loop() {
        if (thread.joinable()) {
            g_main_loop_quit(loop);
            thread.join();
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        if (bus != nullptr)
            g_object_unref(bus);
    }

    static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer self) {
        static_cast<Loop*>(self)->changed();
    }

    static void subscriptionGone(gpointer self) { --static_cast<Loop*>(self)->subscriptions; }

    // The thread: subscribes with this loop's context as its own, so that the signals are dispatched here,
    // tells `ready` once the bus has taken the match rules, and runs until quit. It unsubscribes before it
    // ends and waits until the bus has let go of the subscriptions.
    void run(std::promise<void>& ready) {
        g_main_context_push_thread_default(context);
        guint collections = g_dbus_connection_signal_subscribe(
            bus, secretServiceName, "org.freedesktop.Secret.Service", nullptr, "/org/freedesktop/secrets",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signalled, this, subscriptionGone);
        ++subscriptions;
        guint properties = g_dbus_connection_signal_subscribe(
            bus, secretServiceName, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
            "org.freedesktop.Secret.Collection", G_DBUS_SIGNAL_FLAGS_NONE, signalled, this, subscriptionGone);
        ++subscriptions;
        // The service starting, ending or passing to another process. GDBus delivers the two subscriptions
        // above only from the name's current owner, which it follows through these same signals, so a
        // restarted daemon is heard as well.
        guint owner = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            secretServiceName, G_DBUS_SIGNAL_FLAGS_NONE, signalled, this, subscriptionGone);
        ++subscriptions;
        // The match rules go out without a reply; a call answered after them shows the bus has them.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, busCallTimeoutMilliseconds, nullptr, &error);
        if (reply != nullptr) {
            g_variant_unref(reply);
        } else {
            watchLogger().error("The session bus did not confirm the Secret Service watch: ", error->message);
            g_error_free(error);
        }
        GSource* started = g_idle_source_new();
        g_source_set_callback(
            started,
            [](gpointer promise) -> gboolean {
                static_cast<std::promise<void>*>(promise)->set_value();
                return G_SOURCE_REMOVE;
            },
            &ready, nullptr);
        g_source_attach(started, context);
        g_source_unref(started);
        g_main_loop_run(loop);

        g_dbus_connection_signal_unsubscribe(bus, collections);
        g_dbus_connection_signal_unsubscribe(bus, properties);
        g_dbus_connection_signal_unsubscribe(bus, owner);
        while (subscriptions > 0)
            g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
    }
};

std::unique_ptr<SecretServiceAccessWatch> SecretServiceAccessWatch::start(std::function<void()> changed) {
    auto loop = std::make_unique<Loop>();
    loop->changed = std::move(changed);
    GError* error = nullptr;
    loop->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (loop->bus == nullptr) {
        watchLogger().error("Unable to watch the Secret Service: ", error->message);
        g_error_free(error);
        return nullptr;
    }
    std::promise<void> ready;
    auto started = ready.get_future();
    loop->thread = std::thread([raw = loop.get(), &ready] { raw->run(ready); });
    started.wait();
    return std::unique_ptr<SecretServiceAccessWatch>(new SecretServiceAccessWatch(std::move(loop)));
}

SecretServiceAccessWatch::SecretServiceAccessWatch(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

SecretServiceAccessWatch::~SecretServiceAccessWatch() = default;

}  // namespace quillbridge
