#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "session/CapturedVideoFrame.hpp"

struct AVFrame;

namespace quillbridge {

// Turns captured RGB pixels (BGRA, or 10-bit 'l10r') into an encoder's YUV 4:2:0 picture. 8-bit pictures
// (YUV420P, NV12) use libyuv's BT.601 limited-range conversion; 10-bit pictures (YUV420P10) use BT.2020
// non-constant-luminance coefficients, limited range. Used by one thread at a time.
//
// A converter remembers what it last put into a picture: when it is asked to fill the same picture (same
// buffers, nobody else writing them) with a later BGRA frame of the same capture, it converts again only the
// rectangles that the capture's damage history says changed in between, so that a mostly still screen costs
// a small fraction of a whole conversion. The result is the same as a whole conversion.
class VideoFrameConverter {
public:
    // Fills `picture`, whose format, width and height are set and whose buffers are allocated and
    // writable. False when the pixels do not fit the picture or their format is not supported.
    bool convert(const CapturedPixelBuffer& pixels, AVFrame& picture);

    // Pixels the last conversion converted (all of the picture's, or those of the changed rectangles).
    std::uint64_t lastConvertedPixelCount() const { return lastConvertedPixelCount_; }

private:
    bool convertTo8Bit(const CapturedPixelBuffer& pixels, AVFrame& picture);
    // The rectangles to convert when `picture` holds an earlier frame of the pixels' capture; nothing when
    // the whole picture has to be.
    std::optional<std::vector<PixelRect>> changedSinceHeldFrame(const CapturedPixelBuffer& pixels,
                                                                const AVFrame& picture) const;
    bool convertRectangles(const CapturedPixelBuffer& pixels, AVFrame& picture,
                           const std::vector<PixelRect>& rectangles);
    void remember(const CapturedPixelBuffer& pixels, const AVFrame& picture);
    // The next conversion fills the whole picture.
    void forget();

    std::vector<std::uint8_t> scratch_;
    // What the picture last filled holds: its first plane, and the frame of which capture.
    const std::uint8_t* heldPlane_ = nullptr;
    std::shared_ptr<const CaptureDamageHistory> heldHistory_;
    std::uint64_t heldSequence_ = 0;
    std::uint64_t lastConvertedPixelCount_ = 0;
};

}  // namespace quillbridge
