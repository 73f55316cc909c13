// An app that reads the Persona camera, for the application's end-to-end suite: a CameraConsumerStream on the
// camera's source node that tells on standard output what it gets.
//
//   quillbridge_e2e_camera_consumer [PICTURE_PREFIX]
//
// Lines printed:
// - "format FORMAT WIDTHxHEIGHT" once the stream has agreed on a format (FORMAT: nv12, or the raw number);
// - "streaming" once frames may flow;
// - "colour R G B flat|uneven at NANOSECONDS" for the first frame of each new colour (the picture's mean,
//   0..255; "uneven" when a sampled pixel strays from it; the arrival on CLOCK_MONOTONIC);
// - "resumed after MILLISECONDS ms at NANOSECONDS" for the first frame after none came for a quarter of a
//   second or more (the pause, the arrival on CLOCK_MONOTONIC);
// - "frames N" at the end: every frame received.
// With PICTURE_PREFIX the first frame of each new colour (at most 12) is written as PREFIX-K.ppm.
// Ends on SIGTERM or SIGINT; the stream goes first, so the camera sees its user leave.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "CameraConsumerStream.hpp"
#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {
namespace {

namespace Ids = CameraDeviceIdentifiers;

std::atomic<bool> stopRequested = false;

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void writePicture(const CameraImage& image, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << Ids::widthPixels << ' ' << Ids::heightPixels << "\n255\n";
    std::string row(std::size_t(Ids::widthPixels) * 3, '\0');
    for (std::size_t y = 0; y < Ids::heightPixels; ++y) {
        for (std::size_t x = 0; x < Ids::widthPixels; ++x) {
            const std::uint8_t* chroma = image.chroma + y / 2 * image.chromaStrideBytes + x / 2 * 2;
            const auto colour =
                CameraConsumerStream::rgbOf(image.luma[y * image.lumaStrideBytes + x], chroma[0], chroma[1]);
            row[x * 3] = char(colour.red);
            row[x * 3 + 1] = char(colour.green);
            row[x * 3 + 2] = char(colour.blue);
        }
        out.write(row.data(), std::streamsize(row.size()));
    }
}

void requestStop(int) {
    stopRequested = true;
}

}  // namespace
}  // namespace quillbridge

int main(int argc, char** argv) {
    using namespace quillbridge;
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const std::string picturePrefix = argc > 1 ? argv[1] : "";
    PipeWireTestSession session;
    if (!session.isConnected()) {
        say("error no PipeWire server");
        return 1;
    }
    int pictures = 0;
    CameraConsumerStream::Handlers handlers;
    handlers.formatAgreed = [](const std::string& format, std::uint32_t width, std::uint32_t height) {
        say("format " + format + " " + std::to_string(width) + "x" + std::to_string(height));
    };
    handlers.streaming = [] { say("streaming"); };
    handlers.failed = [](const std::string& error) { say("error " + error); };
    handlers.newColour = [&](const CameraConsumerStream::Colour& colour, bool isFlat, std::int64_t arrived,
                             const CameraImage& image) {
        say("colour " + std::to_string(colour.red) + " " + std::to_string(colour.green) + " " +
            std::to_string(colour.blue) + (isFlat ? " flat" : " uneven") + " at " + std::to_string(arrived));
        if (!picturePrefix.empty() && pictures < 12)
            writePicture(image, picturePrefix + "-" + std::to_string(++pictures) + ".ppm");
    };
    handlers.resumed = [](std::int64_t pauseNanoseconds, std::int64_t arrived) {
        say("resumed after " + std::to_string(pauseNanoseconds / 1'000'000) + " ms at " +
            std::to_string(arrived));
    };
    std::uint64_t frames = 0;
    {
        CameraConsumerStream consumer(session, std::move(handlers));
        while (!stopRequested)
            ::usleep(50'000);
        frames = consumer.frameCount();
    }
    say("frames " + std::to_string(frames));
    return 0;
}
