#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quillbridge {

// The given fraction's percentile (0.5 is the median) of nanosecond samples, in microseconds; 0 when empty.
inline double percentileMicroseconds(std::vector<double> nanoseconds, double fraction) {
    if (nanoseconds.empty())
        return 0;
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(nanoseconds.size() - 1));
    std::nth_element(nanoseconds.begin(), nanoseconds.begin() + static_cast<std::ptrdiff_t>(index),
                     nanoseconds.end());
    return nanoseconds[index] / 1000;
}

}  // namespace quillbridge
