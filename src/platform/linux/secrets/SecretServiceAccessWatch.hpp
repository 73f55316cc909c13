#pragma once

#include <functional>
#include <memory>

#include "pairing/SecretStore.hpp"

namespace quillbridge {

// Follows the Secret Service on the session bus for what can make a refused read succeed: a collection
// created, removed or changed, a change of a collection's properties (gnome-keyring tells a lock or an
// unlock both ways; a keyring made where there was none comes as CollectionCreated), and the service's name
// "org.freedesktop.secrets" taken, passed to another process or released (a keyring daemon started,
// restarted or ended). It can start while nobody provides the service, and hears the collections of
// whichever process provides it later. The signals arrive on a GLib main loop on a thread of the watch's
// own, which calls `changed` once for each. The destructor ends the thread: `changed` is not called after it
// returned.
class SecretServiceAccessWatch final : public SecretStore::Watch {
public:
    // Returns once the bus routes the signals to the watch. Nothing when no session bus answers.
    static std::unique_ptr<SecretServiceAccessWatch> start(std::function<void()> changed);

    ~SecretServiceAccessWatch() override;
    SecretServiceAccessWatch(const SecretServiceAccessWatch&) = delete;
    SecretServiceAccessWatch& operator=(const SecretServiceAccessWatch&) = delete;

private:
    struct Loop;
    explicit SecretServiceAccessWatch(std::unique_ptr<Loop> loop);

    std::unique_ptr<Loop> loop_;
};

}  // namespace quillbridge
