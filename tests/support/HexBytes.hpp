#pragma once

#include <string_view>

#include "core/Bytes.hpp"

namespace quillbridge {

// The bytes a hex string in a test spells out (the string must be valid hex).
inline Bytes hex(std::string_view text) {
    return *fromHex(text);
}

}  // namespace quillbridge
