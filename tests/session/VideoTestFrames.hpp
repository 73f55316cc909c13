/*
 * Builds the small shared frames and encoder output formats that the video tests hand to the
 * session. A captured frame wraps a pixel buffer whose size and format match its format
 * description. An encoder output format carries two parameter sets marked with a byte the caller
 * chooses.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "session/CapturedVideoFrame.hpp"
#include "session/VideoEncoder.hpp"

// Captured frames and encoder output formats for the session's video tests.

namespace quillbridge {

// Width and height go into both the pixel buffer and the format description, so the two always
// agree; the description's third member is left empty.
inline std::shared_ptr<CapturedVideoFrame> capturedFrame(std::uint32_t width = 64, std::uint32_t height = 32,
                                                         std::uint32_t pixelFormat = pixelFormatBGRA,
                                                         std::uint64_t presentationTime = 1000) {
    auto pixels = std::make_shared<CapturedPixelBuffer>();
    pixels->width = width;
    pixels->height = height;
    pixels->pixelFormat = pixelFormat;
    auto frame = std::make_shared<CapturedVideoFrame>();
    frame->imageBuffer = pixels;
    frame->formatDescription = CapturedVideoFrame::FormatDescription{width, height, {}};
    frame->presentationTimeNanoseconds = presentationTime;
    return frame;
}

// A 64x32 BGRA frame grabbed at `presentationTime`.
inline std::shared_ptr<CapturedVideoFrame> capturedFrameAt(std::uint64_t presentationTime) {
    return capturedFrame(64, 32, pixelFormatBGRA, presentationTime);
}

inline std::shared_ptr<const VideoEncoderOutputFormat> outputFormat(std::uint32_t width = 64,
                                                                    std::uint32_t height = 32,
                                                                    std::uint8_t parameterSetTag = 1) {
    auto format = std::make_shared<VideoEncoderOutputFormat>();
    format->width = width;
    format->height = height;
    // Each parameter set keeps its fixed first byte and ends with `parameterSetTag`, so a test can
    // build two formats that differ only in their parameter sets.
    format->parameterSets = {Bytes{0x67, parameterSetTag}, Bytes{0x68, parameterSetTag}};
    return format;
}

}  // namespace quillbridge
