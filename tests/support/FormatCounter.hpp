#pragma once

#include <ostream>

namespace quillbridge {

// Counts how often it is written into a message, to show when a log line is formatted.
struct FormatCounter {
    int* count;
};

inline std::ostream& operator<<(std::ostream& stream, const FormatCounter& counter) {
    ++*counter.count;
    return stream << "counted";
}

}  // namespace quillbridge
