/*
 * Thin helpers for pairing: secure random bytes, a length-checked constant-time comparison with
 * libsodium, SHA-256 with Nettle, and a pairing-code format check.
 */
#include "pairing/PairingCrypto.hpp"

#include <algorithm>

#include <nettle/sha2.h>
#include <sodium.h>

#include "core/SecureRandom.hpp"

namespace quillbridge {

Bytes randomData(std::size_t count) {
    return secureRandomBytes(count);
}

bool constantTimeEqual(ByteView left, ByteView right) {
    if (left.size() != right.size())
        return false;
    // Skips sodium_memcmp for empty views, whose data pointer may be null.
    if (left.empty())
        return true;
    return sodium_memcmp(left.data(), right.data(), left.size()) == 0;
}

Bytes sha256(ByteView bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    Bytes digest(SHA256_DIGEST_SIZE);
    sha256_digest(&context, digest.size(), digest.data());
    return digest;
}

// Only '0' to '9' count, so "12345" or "12 456" fails.
bool isSixAsciiDigits(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace quillbridge
