#pragma once

#include <cstdint>

namespace quillbridge {

// A moment on the window system's own clock, as input events carry it (QInputEvent::timestamp; on X11 the
// server's milliseconds). It tells the order of what the user did whenever this program gets to it. The
// clock wraps around (every 49.7 days on X11).
using WindowSystemTime = std::uint32_t;

// Whether `earlier` comes before `later`, across the wrap: times less than half the clock's range apart.
constexpr bool comesBefore(WindowSystemTime earlier, WindowSystemTime later) {
    return static_cast<std::int32_t>(later - earlier) > 0;
}

}  // namespace quillbridge
