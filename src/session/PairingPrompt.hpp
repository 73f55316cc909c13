#pragma once

#include <string>

#include "core/Date.hpp"
#include "core/Uuid.hpp"

namespace quillbridge {

// The pairing code prompt shown while a headset pairs.
struct PairingPrompt {
    Uuid id;
    Uuid peerID;
    std::string peerName;
    int remainingAttempts = 0;
    Date expiresAt;
    bool isExpired = false;
    bool isVerifying = false;

    bool operator==(const PairingPrompt&) const = default;
};

}  // namespace quillbridge
