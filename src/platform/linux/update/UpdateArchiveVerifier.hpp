#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include <sodium.h>

#include "core/Bytes.hpp"

namespace quillbridge {

enum class UpdateArchiveFailure { unreadable, wrongLength, badSignature, cryptoUnavailable, stopped };

// An Ed25519 signature check over a message that arrives in pieces: the same check as libsodium's
// crypto_sign_verify_detached (R and the key canonical points of the main subgroup, S below the group order,
// [S]B - [k]A equal to R for k = SHA-512(R || A || M) mod L), with the hash fed piece by piece, so that a
// large file is checked without holding it.
class StreamingSignatureVerifier {
public:
    // False when the signature or the key is malformed (nothing then verifies).
    bool start(ByteView signature, ByteView publicKey);
    void update(const unsigned char* bytes, std::size_t count);
    // Whether the signature is valid for everything given to update.
    bool finish();

private:
    bool started_ = false;
    crypto_hash_sha512_state hash_{};
    unsigned char r_[32]{};
    unsigned char s_[32]{};
    unsigned char publicKey_[32]{};
};

// Checks a downloaded package before anything else touches it: it must be exactly the length the feed gave
// and carry a valid Ed25519 signature (of the whole file) by the release key. The file is read in chunks of
// a MiB; progress (when given) hears the bytes checked after each, and a set stop ends the check early.
// Blocking: callers run it off the GUI thread.
struct UpdateArchiveVerifier {
    static constexpr std::size_t chunkLength = 1024 * 1024;

    static std::expected<void, UpdateArchiveFailure> verify(
        const std::filesystem::path& file, std::uint64_t expectedLength, ByteView signature,
        ByteView publicKey, const std::function<void(std::uint64_t checkedBytes)>& progress = {},
        const std::atomic<bool>* stop = nullptr);
};

}  // namespace quillbridge
