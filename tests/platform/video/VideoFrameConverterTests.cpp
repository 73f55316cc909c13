#include "platform/linux/video/VideoFrameConverter.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
extern "C" {
#include <libavutil/frame.h>
}

namespace quillbridge {
namespace {

// A 4x2 frame of one colour, given as 10-bit R, G, B.
std::shared_ptr<CapturedPixelBuffer> flatFrame(std::uint32_t pixelFormat, std::uint32_t red,
                                               std::uint32_t green, std::uint32_t blue) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(4 * 2 * 4);
    for (std::size_t pixel = 0; pixel < 8; ++pixel) {
        auto* p = bytes->data() + pixel * 4;
        if (pixelFormat == pixelFormatARGB2101010) {
            const std::uint32_t word = 3u << 30 | red << 20 | green << 10 | blue;
            p[0] = word & 0xFF;
            p[1] = (word >> 8) & 0xFF;
            p[2] = (word >> 16) & 0xFF;
            p[3] = word >> 24;
        } else {
            p[0] = static_cast<std::uint8_t>(blue >> 2);
            p[1] = static_cast<std::uint8_t>(green >> 2);
            p[2] = static_cast<std::uint8_t>(red >> 2);
            p[3] = 255;
        }
    }
    auto buffer = std::make_shared<CapturedPixelBuffer>();
    buffer->width = 4;
    buffer->height = 2;
    buffer->pixelFormat = pixelFormat;
    buffer->planes = {{bytes->data(), 16}};
    buffer->storage = bytes;
    return buffer;
}

struct Picture {
    AVFrame* frame = av_frame_alloc();
    Picture(AVPixelFormat format, int width, int height) {
        frame->format = format;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
    }
    ~Picture() { av_frame_free(&frame); }
    int sample(int plane, int x, int y) const {
        if (frame->format == AV_PIX_FMT_YUV420P10LE)
            return reinterpret_cast<const std::uint16_t*>(frame->data[plane] + y * frame->linesize[plane])[x];
        return frame->data[plane][y * frame->linesize[plane] + x];
    }
};

TEST(VideoFrameConverterTest, ConvertsToLimitedRangeYuv) {
    struct Case {
        const char* name;
        std::uint32_t pixelFormat;
        AVPixelFormat target;
        std::uint32_t red, green, blue;
        int y, cb, cr;
    };
    const Case cases[] = {
        // BT.2020 in 10 bits.
        {"10-bit white", pixelFormatARGB2101010, AV_PIX_FMT_YUV420P10LE, 1023, 1023, 1023, 940, 512, 512},
        {"10-bit black", pixelFormatARGB2101010, AV_PIX_FMT_YUV420P10LE, 0, 0, 0, 64, 512, 512},
        {"10-bit red", pixelFormatARGB2101010, AV_PIX_FMT_YUV420P10LE, 1023, 0, 0, 294, 387, 960},
        {"10-bit blue", pixelFormatARGB2101010, AV_PIX_FMT_YUV420P10LE, 0, 0, 1023, 116, 960, 476},
        {"8-bit white in 10 bits", pixelFormatBGRA, AV_PIX_FMT_YUV420P10LE, 1020, 1020, 1020, 940, 512, 512},
        // libyuv's BT.601 in 8 bits, from both inputs.
        {"8-bit white", pixelFormatBGRA, AV_PIX_FMT_YUV420P, 1020, 1020, 1020, 235, 128, 128},
        {"8-bit black", pixelFormatBGRA, AV_PIX_FMT_YUV420P, 0, 0, 0, 16, 128, 128},
        {"10-bit red in 8 bits", pixelFormatARGB2101010, AV_PIX_FMT_YUV420P, 1023, 0, 0, 82, 90, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture picture(c.target, 4, 2);
        VideoFrameConverter converter;
        ASSERT_TRUE(converter.convert(*flatFrame(c.pixelFormat, c.red, c.green, c.blue), *picture.frame));
        EXPECT_NEAR(picture.sample(0, 3, 1), c.y, 1);
        EXPECT_NEAR(picture.sample(1, 1, 0), c.cb, 1);
        EXPECT_NEAR(picture.sample(2, 1, 0), c.cr, 1);
    }
}

TEST(VideoFrameConverterTest, RefusesPixelsThatDoNotFit) {
    VideoFrameConverter converter;
    Picture picture(AV_PIX_FMT_YUV420P, 4, 2);
    Picture larger(AV_PIX_FMT_YUV420P, 8, 2);
    EXPECT_FALSE(converter.convert(*flatFrame(pixelFormatBGRA, 0, 0, 0), *larger.frame));
    auto shortRows = flatFrame(pixelFormatBGRA, 0, 0, 0);
    shortRows->planes[0].bytesPerRow = 8;
    EXPECT_FALSE(converter.convert(*shortRows, *picture.frame));
    auto other = flatFrame(pixelFormatBGRA, 0, 0, 0);
    other->pixelFormat = fourCharacterCode('y', 'u', 'v', 's');
    EXPECT_FALSE(converter.convert(*other, *picture.frame));
    auto noPlanes = flatFrame(pixelFormatBGRA, 0, 0, 0);
    noPlanes->planes.clear();
    EXPECT_FALSE(converter.convert(*noPlanes, *picture.frame));
}

// A frame of noise, of odd size so that the pictures have edge columns and rows of their own.
constexpr std::uint32_t noiseWidth = 37;
constexpr std::uint32_t noiseHeight = 21;

std::shared_ptr<CapturedPixelBuffer> noiseFrame(std::uint32_t seed) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(noiseWidth * noiseHeight * 4);
    for (auto& byte : *bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    auto buffer = std::make_shared<CapturedPixelBuffer>();
    buffer->width = noiseWidth;
    buffer->height = noiseHeight;
    buffer->pixelFormat = pixelFormatBGRA;
    buffer->planes = {{bytes->data(), noiseWidth * 4}};
    buffer->storage = bytes;
    return buffer;
}

// `frame` with the rectangles painted over from `source`, as a new frame of the same capture.
std::shared_ptr<CapturedPixelBuffer> changedFrame(const CapturedPixelBuffer& frame,
                                                  const CapturedPixelBuffer& source,
                                                  const std::vector<PixelRect>& rectangles,
                                                  const std::shared_ptr<CaptureDamageHistory>& history) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(
        frame.planes[0].data, frame.planes[0].data + noiseWidth * noiseHeight * 4);
    for (const auto& rectangle : rectangles) {
        for (std::uint32_t y = rectangle.y; y < rectangle.y + rectangle.height; ++y) {
            for (std::uint32_t x = rectangle.x; x < rectangle.x + rectangle.width; ++x) {
                for (int byte = 0; byte < 4; ++byte)
                    (*bytes)[(y * noiseWidth + x) * 4 + byte] =
                        source.planes[0].data[(y * noiseWidth + x) * 4 + byte];
            }
        }
    }
    auto buffer = std::make_shared<CapturedPixelBuffer>(frame);
    buffer->planes = {{bytes->data(), noiseWidth * 4}};
    buffer->storage = bytes;
    buffer->damageHistory = history;
    buffer->damageSequence = history->record(rectangles);
    return buffer;
}

// Every sample of the picture's planes.
std::vector<std::uint8_t> samples(const AVFrame& picture) {
    std::vector<std::uint8_t> all;
    const int planes = picture.format == AV_PIX_FMT_NV12 ? 2 : 3;
    for (int plane = 0; plane < planes; ++plane) {
        const int rows = plane == 0 ? picture.height : (picture.height + 1) / 2;
        const int bytes = plane == 0 || planes == 2 ? picture.width + (plane == 0 ? 0 : picture.width % 2)
                                                    : (picture.width + 1) / 2;
        for (int row = 0; row < rows; ++row)
            all.insert(all.end(), picture.data[plane] + row * picture.linesize[plane],
                       picture.data[plane] + row * picture.linesize[plane] + bytes);
    }
    return all;
}

// A picture that holds an earlier frame of the same capture is brought up to a later one by converting only
// the rectangles changed in between, also over frames it never saw, and ends up exactly as a whole
// conversion of the later frame. Rectangles at odd places and on the right and bottom edges.
TEST(VideoFrameConverterTest, ChangedRectanglesBringAPictureUpToALaterFrameOfTheCapture) {
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        SCOPED_TRACE(format);
        auto history = std::make_shared<CaptureDamageHistory>();
        auto first = noiseFrame(1);
        first->damageHistory = history;
        first->damageSequence = history->record(std::nullopt);
        const auto other = noiseFrame(2);
        const auto skipped = changedFrame(*first, *other, {{3, 5, 7, 4}}, history);
        const auto latest = changedFrame(*skipped, *other, {{30, 15, 7, 6}, {0, 0, 1, 1}}, history);

        VideoFrameConverter converter;
        Picture picture(format, noiseWidth, noiseHeight);
        ASSERT_TRUE(converter.convert(*first, *picture.frame));
        EXPECT_EQ(converter.lastConvertedPixelCount(), noiseWidth * noiseHeight);
        ASSERT_TRUE(converter.convert(*latest, *picture.frame));
        EXPECT_LT(converter.lastConvertedPixelCount(), noiseWidth * noiseHeight / 4);

        VideoFrameConverter whole;
        Picture expected(format, noiseWidth, noiseHeight);
        ASSERT_TRUE(whole.convert(*latest, *expected.frame));
        EXPECT_EQ(samples(*picture.frame), samples(*expected.frame));

        // The same frame again changes nothing.
        ASSERT_TRUE(converter.convert(*latest, *picture.frame));
        EXPECT_EQ(converter.lastConvertedPixelCount(), 0u);
        EXPECT_EQ(samples(*picture.frame), samples(*expected.frame));
    }
}

// Only the converter's own picture with an earlier frame of the same capture is converted piece by piece:
// a frame of another capture, a frame without a history, another picture, and a frame before the one held
// are converted whole.
TEST(VideoFrameConverterTest, PicturesItCannotAccountForAreConvertedWhole) {
    auto history = std::make_shared<CaptureDamageHistory>();
    auto first = noiseFrame(1);
    first->damageHistory = history;
    first->damageSequence = history->record(std::nullopt);
    const auto second = changedFrame(*first, *noiseFrame(2), {{2, 2, 4, 4}}, history);
    auto otherCapture = std::make_shared<CaptureDamageHistory>();
    auto foreign = changedFrame(*first, *noiseFrame(3), {{2, 2, 4, 4}}, otherCapture);
    auto unaccounted = noiseFrame(4);

    struct Case {
        const char* name;
        std::shared_ptr<const CapturedPixelBuffer> held;
        std::shared_ptr<const CapturedPixelBuffer> next;
        bool anotherPicture;
    };
    const Case cases[] = {
        {"another capture", first, foreign, false},
        {"no history", first, unaccounted, false},
        {"another picture", first, second, true},
        {"an earlier frame", second, first, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFrameConverter converter;
        Picture picture(AV_PIX_FMT_YUV420P, noiseWidth, noiseHeight);
        Picture another(AV_PIX_FMT_YUV420P, noiseWidth, noiseHeight);
        ASSERT_TRUE(converter.convert(*c.held, *picture.frame));
        AVFrame& target = c.anotherPicture ? *another.frame : *picture.frame;
        ASSERT_TRUE(converter.convert(*c.next, target));
        EXPECT_EQ(converter.lastConvertedPixelCount(), noiseWidth * noiseHeight);
        VideoFrameConverter whole;
        Picture expected(AV_PIX_FMT_YUV420P, noiseWidth, noiseHeight);
        ASSERT_TRUE(whole.convert(*c.next, *expected.frame));
        EXPECT_EQ(samples(target), samples(*expected.frame));
    }
}

}  // namespace
}  // namespace quillbridge
