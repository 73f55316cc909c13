/*
 * Keeps a bounded, mutex-guarded run of numbered frames, each with its changed rectangles or
 * nothing for "unknown", and answers which rectangles changed across a span of them. record
 * appends under the next sequence number and drops the oldest frames; changedBetween finds frames
 * by their offset from the oldest kept one and joins their rectangles.
 */
#include "session/CaptureDamageHistory.hpp"

#include <utility>

namespace quillbridge {

std::uint64_t CaptureDamageHistory::record(std::optional<std::vector<PixelRect>> changed) {
    // An oversized list is stored as nothing, so any span that includes this frame reports
    // "unknown" instead of merging many small rectangles.
    if (changed && changed->size() > maximumRectangles) {
        changed.reset();
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = nextSequence_++;
    frames_.push_back(Frame{sequence, std::move(changed)});
    // Only the oldest frames are dropped, so the kept sequences stay consecutive; with framesKept
    // 64, recording frame 65 drops frame 1.
    while (frames_.size() > framesKept_) {
        frames_.pop_front();
    }
    return sequence;
}

std::optional<std::vector<PixelRect>> CaptureDamageHistory::changedBetween(std::uint64_t since,
                                                                           std::uint64_t until) const {
    if (since == until) {
        return std::vector<PixelRect>{};
    }
    std::lock_guard lock(mutex_);
    // Frames since + 1 to until must all still be kept.
    if (until < since || frames_.empty() || since + 1 < frames_.front().sequence ||
        until > frames_.back().sequence) {
        return std::nullopt;
    }
    std::vector<PixelRect> changed;
    for (std::uint64_t sequence = since + 1; sequence <= until; ++sequence) {
        // Consecutive numbering makes the offset the index: with frame 10 the oldest kept, frame
        // 12 sits at index 2.
        const auto& frame = frames_[sequence - frames_.front().sequence];
        if (!frame.changed || changed.size() + frame.changed->size() > maximumRectangles) {
            return std::nullopt;
        }
        changed.insert(changed.end(), frame.changed->begin(), frame.changed->end());
    }
    return changed;
}

}  // namespace quillbridge
