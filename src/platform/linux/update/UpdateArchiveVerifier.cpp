/*
 * Checks a downloaded package against an Ed25519 signature without holding the whole file in
 * memory. StreamingSignatureVerifier works in three steps: start rejects a malformed signature or
 * key and seeds SHA-512 with R and A, update feeds message bytes, and finish derives k and
 * compares [S]B − [k]A with R. verify opens the file, requires a regular file of the expected
 * length, and streams it through the verifier in chunkLength pieces. Between pieces it checks stop
 * and reports progress, and it reads the whole file before calling finish.
 */
#include "platform/linux/update/UpdateArchiveVerifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quillbridge {
namespace {

// Closes the descriptor when the check ends, however it ends.
struct Descriptor {
    // -1 marks nothing to close; a failed open also leaves -1.
    int value = -1;
    ~Descriptor() {
        if (value >= 0) {
            ::close(value);
        }
    }
};

}  // namespace

bool StreamingSignatureVerifier::start(ByteView signature, ByteView publicKey) {
    // Cleared first so that after a failed start, update ignores input and finish returns false.
    started_ = false;
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
        return false;
    }
    // The 64-byte signature is R followed by S; the key is the 32-byte point A.
    std::copy_n(signature.data(), 32, r_);
    std::copy_n(signature.data() + 32, 32, s_);
    std::copy_n(publicKey.data(), 32, publicKey_);
    // S must be below the group order L: reducing it changes nothing only then.
    unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    // scalar_reduce takes 64 bytes. With the upper half zero, it yields S mod L, which equals S
    // only when S < L.
    std::copy_n(s_, 32, wide);
    unsigned char reduced[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    if (sodium_memcmp(reduced, s_, 32) != 0) {
        return false;
    }
    // Canonical encodings of points of the main subgroup, neither of small order.
    if (crypto_core_ed25519_is_valid_point(r_) != 1 || crypto_core_ed25519_is_valid_point(publicKey_) != 1) {
        return false;
    }
    // The hash holds R then A, and update appends the message, giving SHA-512(R || A || M).
    crypto_hash_sha512_init(&hash_);
    crypto_hash_sha512_update(&hash_, r_, 32);
    crypto_hash_sha512_update(&hash_, publicKey_, 32);
    started_ = true;
    return true;
}

void StreamingSignatureVerifier::update(const unsigned char* bytes, std::size_t count) {
    if (started_) {
        crypto_hash_sha512_update(&hash_, bytes, count);
    }
}

bool StreamingSignatureVerifier::finish() {
    if (!started_) {
        return false;
    }
    // Cleared before finalising, so a second finish returns false instead of finalising the same
    // state again.
    started_ = false;
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&hash_, digest);
    unsigned char k[crypto_core_ed25519_SCALARBYTES];
    // The 64-byte digest reduced mod L is the scalar k.
    crypto_core_ed25519_scalar_reduce(k, digest);
    unsigned char sB[crypto_core_ed25519_BYTES];
    unsigned char kA[crypto_core_ed25519_BYTES];
    unsigned char check[crypto_core_ed25519_BYTES];
    // Both products fail on a zero scalar or an identity result: no valid signature gives either.
    if (crypto_scalarmult_ed25519_base_noclamp(sB, s_) != 0 ||
        crypto_scalarmult_ed25519_noclamp(kA, k, publicKey_) != 0 ||
        crypto_core_ed25519_sub(check, sB, kA) != 0) {
        return false;
    }
    // sodium_memcmp compares in constant time.
    return sodium_memcmp(check, r_, 32) == 0;
}

std::expected<void, UpdateArchiveFailure> UpdateArchiveVerifier::verify(
    const std::filesystem::path& file, std::uint64_t expectedLength, ByteView signature, ByteView publicKey,
    const std::function<void(std::uint64_t)>& progress, const std::atomic<bool>* stop) {
    // libsodium must be initialised before use. A negative result means it could not start, while
    // repeated calls succeed.
    if (sodium_init() < 0) {
        return std::unexpected(UpdateArchiveFailure::cryptoUnavailable);
    }
    StreamingSignatureVerifier verifier;
    if (!verifier.start(signature, publicKey)) {
        return std::unexpected(UpdateArchiveFailure::badSignature);
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and the S_ISREG test
    // below then refuses the FIFO.
    Descriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat info {};
    if (descriptor.value < 0 || ::fstat(descriptor.value, &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(UpdateArchiveFailure::unreadable);
    }
    // A wrong size is refused before any byte is hashed.
    if (static_cast<std::uint64_t>(info.st_size) != expectedLength) {
        return std::unexpected(UpdateArchiveFailure::wrongLength);
    }
    std::vector<unsigned char> chunk(chunkLength);
    std::uint64_t checked = 0;
    for (;;) {
        // stop is read before each read, so a stop takes effect within one chunk (at most 1 MiB).
        if (stop && stop->load(std::memory_order_relaxed)) {
            return std::unexpected(UpdateArchiveFailure::stopped);
        }
        const auto count = ::read(descriptor.value, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::unexpected(UpdateArchiveFailure::unreadable);
        }
        if (count == 0) {
            break;
        }
        checked += static_cast<std::uint64_t>(count);
        // The file grew while it was read.
        if (checked > expectedLength) {
            return std::unexpected(UpdateArchiveFailure::wrongLength);
        }
        verifier.update(chunk.data(), static_cast<std::size_t>(count));
        if (progress) {
            progress(checked);
        }
    }
    // Catches a file that shrank after fstat: fewer bytes than expected reached EOF.
    if (checked != expectedLength) {
        return std::unexpected(UpdateArchiveFailure::wrongLength);
    }
    if (!verifier.finish()) {
        return std::unexpected(UpdateArchiveFailure::badSignature);
    }
    return {};
}

}  // namespace quillbridge
