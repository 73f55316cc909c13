#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quillbridge {

// The session state the user interface shows.
struct ScreenStreamBroadcasterState {
    enum class Kind {
        connected,
        localNetworkPermissionCheckFailed,
        failed,
        idle,
        listening,
        localNetworkPermissionChecking,
        localNetworkPermissionGranted,
        localNetworkPermissionDenied,
    };
    Kind kind = Kind::idle;
    // The headset's name (connected) or the failure text.
    std::string text;
    // How many pairing prompts the session had published when it published this state. Prompts come on a
    // stream of their own; this places the state among them, so that a follower handling the end of a
    // session late does not take down the prompt of the next one. Not part of the state's value.
    std::optional<std::uint64_t> pairingPromptsPublished;

    static ScreenStreamBroadcasterState connected(std::string name) {
        return make(Kind::connected, std::move(name));
    }
    static ScreenStreamBroadcasterState localNetworkPermissionCheckFailed(std::string text) {
        return make(Kind::localNetworkPermissionCheckFailed, std::move(text));
    }
    static ScreenStreamBroadcasterState failed(std::string text) {
        return make(Kind::failed, std::move(text));
    }
    static ScreenStreamBroadcasterState idle() { return make(Kind::idle); }
    static ScreenStreamBroadcasterState listening() { return make(Kind::listening); }
    static ScreenStreamBroadcasterState localNetworkPermissionChecking() {
        return make(Kind::localNetworkPermissionChecking);
    }
    static ScreenStreamBroadcasterState localNetworkPermissionGranted() {
        return make(Kind::localNetworkPermissionGranted);
    }
    static ScreenStreamBroadcasterState localNetworkPermissionDenied() {
        return make(Kind::localNetworkPermissionDenied);
    }

    static ScreenStreamBroadcasterState make(Kind kind, std::string text = {}) {
        ScreenStreamBroadcasterState state;
        state.kind = kind;
        state.text = std::move(text);
        return state;
    }

    // The status line for the user.
    std::string statusText() const;

    bool operator==(const ScreenStreamBroadcasterState& other) const {
        return kind == other.kind && text == other.text;
    }
};

}  // namespace quillbridge
