/*
 * Wraps utf8proc for UTF-8 validation and canonical (NFD) comparison, and adds an ASCII-only
 * case-insensitive comparison. canonicallyEquivalent is built on canonicalDecomposition, while the
 * validity and case helpers stand alone.
 */
#include "core/UnicodeText.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quillbridge {

bool isValidUtf8(std::string_view text) {
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        if (*bytes < 0x80) {  // ASCII needs no decoding
            ++bytes;
            --remaining;
            continue;
        }
        utf8proc_int32_t codePoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codePoint);
        // utf8proc_iterate reports a malformed sequence with a non-positive length or a negative
        // code point, and one bad sequence rejects the whole text.
        if (length <= 0 || codePoint < 0)
            return false;
        bytes += length;
        remaining -= length;
    }
    return true;
}

std::string canonicalDecomposition(std::string_view text) {
    utf8proc_uint8_t* decomposed = nullptr;
    utf8proc_ssize_t length = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
        &decomposed, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE));
    // On a utf8proc error, such as invalid UTF-8, the input is returned unchanged.
    if (length < 0)
        return std::string(text);
    // utf8proc_map allocates its result with malloc; the owner frees it after the copy below.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(decomposed, &std::free);
    return std::string(reinterpret_cast<const char*>(decomposed), static_cast<std::size_t>(length));
}

bool canonicallyEquivalent(std::string_view left, std::string_view right) {
    // Byte-equal strings skip both decompositions.
    if (left == right)
        return true;
    return canonicalDecomposition(left) == canonicalDecomposition(right);
}

bool equalsIgnoringAsciiCase(std::string_view left, std::string_view right) {
    // Only A–Z are folded, so bytes of 0x80 and above must match exactly; strings of different
    // lengths are never equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(left, right, [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace quillbridge
