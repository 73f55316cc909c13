/*
 * Implements the end-to-end camera consumer stream. The constructor builds a format offer and
 * connects an input stream to the camera's source node, holding the session lock. PipeWire then
 * calls the three static callbacks on its own thread with `this` as their data. onParamChanged
 * records whether the agreed format is the camera's NV12 layout, then answers with buffer params.
 * onProcess drains the buffers, times arrivals to spot pauses, reads the mean colour of
 * camera-format frames and reports only a change of more than 40 in a channel. The destructor
 * destroys the stream under the same lock.
 */
#include "CameraConsumerStream.hpp"

#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "camera_extension/linux/PipeWireCameraFormat.hpp"
#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {

namespace {

namespace Ids = CameraDeviceIdentifiers;

std::uint8_t clampByte(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

// isFlat starts true, so only a sample that strays clears it.
struct Reading {
    CameraConsumerStream::Colour colour;
    bool isFlat = true;
};

// The mean colour of a picture from a grid of samples, and whether every sample is close to it.
Reading read(const CameraImage& image) {
    // Every 24th pixel of every 24th row is sampled; a row 48 pixels wide would be sampled at
    // columns 0 and 24.
    constexpr std::size_t step = 24;
    double sums[3] = {};
    std::vector<std::array<int, 3>> samples;
    for (std::size_t row = 0; row < Ids::heightPixels; row += step) {
        for (std::size_t column = 0; column < Ids::widthPixels; column += step) {
            // NV12 chroma is one interleaved Cb,Cr pair per 2x2 block. Pixel row 24 maps to chroma
            // row 12, and column 24 to byte 24 of that row.
            const std::uint8_t* chroma = image.chroma + row / 2 * image.chromaStrideBytes + column / 2 * 2;
            const std::array<int, 3> sample{image.luma[row * image.lumaStrideBytes + column], chroma[0],
                                            chroma[1]};
            samples.push_back(sample);
            for (std::size_t plane = 0; plane < 3; ++plane)
                sums[plane] += sample[plane];
        }
    }
    // The means are taken in Y, Cb and Cr and converted to RGB once. Flatness is judged in YCbCr:
    // any plane of any sample more than 12 from its mean makes the picture uneven.
    double means[3];
    for (std::size_t plane = 0; plane < 3; ++plane)
        means[plane] = sums[plane] / double(samples.size());
    Reading reading;
    reading.colour = CameraConsumerStream::rgbOf(means[0], means[1], means[2]);
    for (const auto& sample : samples) {
        for (std::size_t plane = 0; plane < 3; ++plane) {
            if (std::abs(sample[plane] - means[plane]) > 12)
                reading.isFlat = false;
        }
    }
    return reading;
}

// A single channel moving by more than 40 counts. (100,100,100) against (100,141,100) differ;
// against (100,140,100) they do not.
bool differ(const CameraConsumerStream::Colour& a, const CameraConsumerStream::Colour& b) {
    return std::abs(a.red - b.red) > 40 || std::abs(a.green - b.green) > 40 || std::abs(a.blue - b.blue) > 40;
}

}  // namespace

// Video range maps Y 16..235 onto 0..255, and Cb and Cr 16..240 around 128. Y=235 with Cb=Cr=128
// gives y=255, so white (255,255,255); Y=16 gives black.
CameraConsumerStream::Colour CameraConsumerStream::rgbOf(double luma, double chromaBlue, double chromaRed) {
    const double y = (luma - 16) * 255.0 / 219.0;
    const double cb = (chromaBlue - 128) * 255.0 / 224.0;
    const double cr = (chromaRed - 128) * 255.0 / 224.0;
    return Colour{clampByte(y + 1.402 * cr), clampByte(y - 0.344136 * cb - 0.714136 * cr),
                  clampByte(y + 1.772 * cb)};
}

CameraConsumerStream::CameraConsumerStream(PipeWireTestSession& session, Handlers handlers)
    : session_(session), handlers_(std::move(handlers)) {
    // The event table is built once and shared by every instance. Its static lifetime outlasts any
    // listener that points at it.
    static const pw_stream_events events = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &CameraConsumerStream::onStateChanged;
        events.param_changed = &CameraConsumerStream::onParamChanged;
        events.process = &CameraConsumerStream::onProcess;
        return events;
    }();
    // This is the stack storage behind the format pod built below.
    alignas(8) std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    const spa_rectangle preferred = SPA_RECTANGLE(1280, 720);
    const spa_rectangle largest = SPA_RECTANGLE(8192, 8192);
    const spa_fraction slowest = SPA_FRACTION(0, 1);
    const spa_fraction usual = SPA_FRACTION(30, 1);
    const spa_fraction fastest = SPA_FRACTION(240, 1);
    // Offers YUY2, NV12 or I420, with YUY2 as the default entry of the enum choice. Sizes run from
    // 1x1 to 8192x8192, preferring 1280x720, and rates from 0 to 240, preferring 30.
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_NV12,
                               SPA_VIDEO_FORMAT_I420),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&usual, &slowest, &fastest)))};
    // The target object names the camera's source node, so autoconnect links the stream to it. The
    // temporary std::string lasts until pw_properties_new returns.
    auto* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                          "Camera", PW_KEY_TARGET_OBJECT, std::string(Ids::sourceNodeName).c_str(), nullptr);
    // The lock keeps these calls from running alongside the session's PipeWire thread.
    session_.lock();
    stream_ = pw_stream_new(&session_.core(), "Quillbridge camera consumer", properties);
    pw_stream_add_listener(stream_, &listener_, &events, this);
    // MAP_BUFFERS lets onProcess read frame memory directly. Exactly one format param is passed.
    pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    session_.unlock();
}

CameraConsumerStream::~CameraConsumerStream() {
    session_.lock();
    pw_stream_destroy(stream_);
    session_.unlock();
}

// The old state is ignored. The streaming handler runs once only, even if the stream re-enters
// that state. A null error text is passed on as an empty string.
void CameraConsumerStream::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                          const char* error) {
    auto& self = *static_cast<CameraConsumerStream*>(data);
    if (state == PW_STREAM_STATE_STREAMING && !self.saidStreaming_) {
        self.saidStreaming_ = true;
        if (self.handlers_.streaming)
            self.handlers_.streaming();
    } else if (state == PW_STREAM_STATE_ERROR && self.handlers_.failed) {
        self.handlers_.failed(error != nullptr ? error : "");
    }
}

void CameraConsumerStream::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto& self = *static_cast<CameraConsumerStream*>(data);
    // A Format id with a null param is skipped, leaving isCameraFormat_ as it was.
    if (id != SPA_PARAM_Format || param == nullptr)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0)
        return;
    // Frames are read only in the camera's own layout.
    self.isCameraFormat_ = info.format == SPA_VIDEO_FORMAT_NV12 && info.size.width == Ids::widthPixels &&
                           info.size.height == Ids::heightPixels;
    // Any format other than NV12 is reported as its enum number.
    if (self.handlers_.formatAgreed)
        self.handlers_.formatAgreed(
            info.format == SPA_VIDEO_FORMAT_NV12 ? std::string("nv12") : std::to_string(info.format),
            info.size.width, info.size.height);
    alignas(8) std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    // Buffer params are sent after every parsed format, whether or not it is the camera's. If
    // building them fails, nothing is sent.
    if (auto params = PipeWireCameraFormat::buildBufferParams(builder, {4, 2, 8}))
        pw_stream_update_params(self.stream_, params->data(), std::uint32_t(params->size()));
}

void CameraConsumerStream::onProcess(void* data) {
    auto& self = *static_cast<CameraConsumerStream*>(data);
    // Each call drains every queued buffer, and each one goes back through pw_stream_queue_buffer.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream_)) {
        const std::int64_t arrived = monotonicNanoseconds();
        ++self.frames_;
        // exchange stores this arrival and yields the previous one. The first frame measures from
        // 0, so frames_ > 1 excludes it. Arrivals at 1.00 s and 1.30 s give a 300 ms pause, at
        // least 250 ms, so resumed fires.
        const std::int64_t pause = arrived - std::exchange(self.lastArrivalNanoseconds_, arrived);
        if (self.frames_ > 1 && pause >= pauseThresholdNanoseconds && self.handlers_.resumed)
            self.handlers_.resumed(pause, arrived);
        std::optional<CameraImage> image;
        // Frames not in the camera's layout are still counted and timed but never read. imageIn
        // may also yield nothing.
        if (self.isCameraFormat_)
            image = PipeWireCameraFormat::imageIn(*buffer->buffer);
        if (image) {
            const Reading reading = read(*image);
            // lastColour_ changes only when a change is reported. A slow drift is therefore
            // measured against the last reported colour, not the previous frame.
            if (!self.lastColour_ || differ(*self.lastColour_, reading.colour)) {
                self.lastColour_ = reading.colour;
                if (self.handlers_.newColour)
                    self.handlers_.newColour(reading.colour, reading.isFlat, arrived, *image);
            }
        }
        // The image points into this buffer, so every use of it comes before the buffer is queued
        // back.
        pw_stream_queue_buffer(self.stream_, buffer);
    }
}

}  // namespace quillbridge
