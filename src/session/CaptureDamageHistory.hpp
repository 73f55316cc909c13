#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace quillbridge {

// A rectangle of a captured frame, in its pixels.
struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelRect&) const = default;
};

// What changed between the frames of one capture: each frame the capture delivers is numbered, with the
// rectangles that differ from the frame before it (or "everything" when that is not known). Whoever holds an
// earlier frame's picture can then bring it up to a later frame by redoing only the rectangles changed in
// between, also across frames it never saw. Keeps the most recent frames only. Recorded by the capture's
// thread and read from any other.
class CaptureDamageHistory {
public:
    // More rectangles than this between two frames count as everything: one pass over the whole picture
    // costs less than many small ones.
    static constexpr std::size_t maximumRectangles = 32;

    explicit CaptureDamageHistory(std::size_t framesKept = 64) : framesKept_(framesKept) {}
    CaptureDamageHistory(const CaptureDamageHistory&) = delete;
    CaptureDamageHistory& operator=(const CaptureDamageHistory&) = delete;

    // Numbers the next frame, whose pixels differ from the previous frame's only inside `changed` (nothing:
    // anywhere), and returns its number.
    std::uint64_t record(std::optional<std::vector<PixelRect>> changed);

    // The rectangles that changed after frame `since` up to and including frame `until`: empty when they are
    // the same frame, nothing when it is not known (a frame no longer kept or not yet recorded, an order
    // backwards, a change of everything, or more than maximumRectangles).
    std::optional<std::vector<PixelRect>> changedBetween(std::uint64_t since, std::uint64_t until) const;

private:
    struct Frame {
        std::uint64_t sequence = 0;
        std::optional<std::vector<PixelRect>> changed;
    };

    const std::size_t framesKept_;
    mutable std::mutex mutex_;
    std::deque<Frame> frames_;
    std::uint64_t nextSequence_ = 1;
};

}  // namespace quillbridge
