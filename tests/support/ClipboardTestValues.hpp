#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/Bytes.hpp"
#include "wire/ClipboardRepresentation.hpp"

namespace quillbridge {

// A clipboard representation of the given type; the tests' inputs are always valid.
inline ClipboardRepresentation representation(std::string identifier, Bytes data) {
    return *ClipboardRepresentation::make(std::move(identifier), std::move(data));
}
inline ClipboardRepresentation representation(std::string identifier, std::string_view data = "x") {
    return representation(std::move(identifier), toBytes(data));
}

}  // namespace quillbridge
