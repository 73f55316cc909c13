#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

namespace quillbridge {

class HeadsetSimulator;

// The headset's Persona camera as the end-to-end programs send it: 1920x1080 H.264 at 30 frames a second,
// every frame a key frame, a flat colour that steps through red, green and blue every half second. Frames go
// only while the host asks for the camera; the clock is synchronised and the format sent before the first
// frame of each request, as a headset does.
class PersonaCameraFilm {
public:
    struct Colour {
        std::uint8_t red;
        std::uint8_t green;
        std::uint8_t blue;
    };
    static constexpr std::array<Colour, 3> colours{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
    static constexpr std::uint64_t framesPerColour = 15;

    // Called on the simulator's executor with the colour's index and the time (CLOCK_MONOTONIC nanoseconds)
    // just before the first frame of a new colour was handed to the connection.
    using ColourStarted = std::function<void(std::size_t colour, std::uint64_t sentNanoseconds)>;

    explicit PersonaCameraFilm(ColourStarted colourStarted = {}) : colourStarted_(std::move(colourStarted)) {}

    // Films until `keepGoing` says no, the connection goes or sending fails. Run it on the simulator's
    // executor.
    asio::awaitable<void> run(HeadsetSimulator& headset, std::function<bool()> keepGoing);

    // Frames sent so far.
    std::uint64_t frameCount() const { return frames_; }

private:
    ColourStarted colourStarted_;
    std::uint64_t frames_ = 0;
};

}  // namespace quillbridge
