#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "camera_extension/CameraImage.hpp"
#include "support/camera_extension/PipeWireTestCamera.hpp"

namespace quillbridge {

// An app's capture stream on the Persona camera's source node: it offers any raw video size and frame rate
// (YUY2, NV12 or I420), as an app would, takes what the camera agrees on and reads every frame's colour (the
// mean of a grid of samples, BT.601 video range). It tells what happens through its handlers, all called on
// the session's PipeWire thread. Made and destroyed on another thread than that one.
class CameraConsumerStream {
public:
    struct Colour {
        std::uint8_t red = 0;
        std::uint8_t green = 0;
        std::uint8_t blue = 0;
    };
    struct Handlers {
        // The agreed format: "nv12" or the raw format's number, and the size.
        std::function<void(const std::string& format, std::uint32_t width, std::uint32_t height)>
            formatAgreed;
        std::function<void()> streaming;
        std::function<void(const std::string& error)> failed;
        // The first frame of a new colour (one that differs from the last by more than 40 in a channel), its
        // arrival (CLOCK_MONOTONIC nanoseconds) and whether every sample is within 12 of the mean. The image
        // is valid during the call only.
        std::function<void(const Colour& colour, bool isFlat, std::int64_t arrivedNanoseconds,
                           const CameraImage& image)>
            newColour;
        // The first frame after none came for at least `pauseThresholdNanoseconds` (the camera program
        // restarted, the feed stopped): how long the pause was and when the frame arrived (CLOCK_MONOTONIC
        // nanoseconds).
        std::function<void(std::int64_t pauseNanoseconds, std::int64_t arrivedNanoseconds)> resumed;
    };
    static constexpr std::int64_t pauseThresholdNanoseconds = 250'000'000;

    CameraConsumerStream(PipeWireTestSession& session, Handlers handlers);
    ~CameraConsumerStream();
    CameraConsumerStream(const CameraConsumerStream&) = delete;
    CameraConsumerStream& operator=(const CameraConsumerStream&) = delete;

    // Frames received so far (read after the stream is gone, or as a rough count).
    std::uint64_t frameCount() const { return frames_; }

    // BT.601 video range to RGB.
    static Colour rgbOf(double luma, double chromaBlue, double chromaRed);

private:
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);

    PipeWireTestSession& session_;
    Handlers handlers_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    // Touched on the PipeWire thread only.
    bool saidStreaming_ = false;
    bool isCameraFormat_ = false;
    std::optional<Colour> lastColour_;
    std::uint64_t frames_ = 0;
    std::int64_t lastArrivalNanoseconds_ = 0;
};

}  // namespace quillbridge
