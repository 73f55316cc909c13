#pragma once

#include <cstdint>

namespace quillbridge {

// One millisecond of host media time (CLOCK_MONOTONIC nanoseconds).
inline constexpr std::int64_t ms = 1'000'000;

}  // namespace quillbridge
