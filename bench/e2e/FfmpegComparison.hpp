#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MpegTsVideoReassembler.hpp"
#include "core/Bytes.hpp"
#include "support/headset/DecodedVideoFrame.hpp"
#include "wire/StreamCodec.hpp"

namespace quillbridge {

class VideoStreamDecoder;

// The same screen streamed by ffmpeg, for figures side by side with the host's: `ffmpeg -f x11grab` grabs
// the X display at the host's frame rate and size, encodes it with the encoder the host uses (libx264 or
// libx265) at the host's preset, tuning, threads and bit rate, and sends MPEG-TS to a loopback UDP port of
// this process, which decodes every picture with libavcodec as the headset simulator does.

// Whether the comparison should run: not when QUILLBRIDGE_E2E_BENCH_FFMPEG=0.
bool ffmpegComparisonWanted();
// The `ffmpeg` program on PATH; nothing when there is none.
std::optional<std::string> findFfmpeg();

struct FfmpegStreamSettings {
    StreamCodec codec = StreamCodec::h264;
    // The picture sent, and the screen grabbed (scaled to the picture when they differ).
    unsigned width = 0;
    unsigned height = 0;
    int screenWidth = 0;
    int screenHeight = 0;
    int framesPerSecond = 60;
    int encoderThreads = 1;
    std::int64_t bitRate = 0;

    // The host's own settings for a picture of this size on the cores this process may run on.
    static FfmpegStreamSettings ofHost(StreamCodec codec, unsigned width, unsigned height, int screenWidth,
                                       int screenHeight, int framesPerSecond);
    // ffmpeg's arguments after the program's name, sending to 127.0.0.1:`port`.
    std::vector<std::string> arguments(const std::string& display, std::uint16_t port) const;
    // One line saying what ffmpeg was told.
    std::string description() const;
};

// ffmpeg running and its stream being decoded, for as long as this lives.
class FfmpegStream {
public:
    // CLOCK_MONOTONIC nanoseconds. A receiver that falls behind (this program's thread, which shares the
    // cores with everything else) must not count as ffmpeg's delay: a picture counts as decoded the time its
    // decoding took after the last datagram of its access unit reached the socket.
    struct Picture {
        std::uint64_t timeNanoseconds = 0;
        std::uint64_t arrivalNanoseconds = 0;
        // How long it waited for this program to read and decode it.
        std::uint64_t waitedNanoseconds = 0;
        int colour = -1;
        // Whether it shows what the picture before it showed: ffmpeg grabs by its own clock, so a drawing
        // may be grabbed twice (a cheap picture to encode) and the next one not at all.
        bool repeatsPrevious = false;
    };
    // Tells which of the bench's colours a decoded picture shows (-1 for none).
    using Classifier = std::function<int(const DecodedVideoFrame&)>;

    // Nothing, with the reason in `error`, when the socket cannot be had or ffmpeg does not start.
    static std::unique_ptr<FfmpegStream> start(const std::string& program,
                                               const FfmpegStreamSettings& settings, Classifier classify,
                                               std::string* error);
    // Ends ffmpeg and the receiver.
    ~FfmpegStream();
    FfmpegStream(const FfmpegStream&) = delete;
    FfmpegStream& operator=(const FfmpegStream&) = delete;

    pid_t pid() const { return pid_; }
    std::size_t decodedCount() const { return decoded_.load(); }
    // Waits until everything sent so far has been read and decoded; whether it was within `bound`.
    bool waitUntilCaughtUp(std::chrono::milliseconds bound) const;
    std::vector<Picture> pictures() const;
    // When each access unit reached the socket, decoded or not.
    std::vector<std::uint64_t> arrivals() const;
    // What ffmpeg wrote about itself (its errors), and the last decoding error.
    std::string diagnostics() const;

private:
    FfmpegStream(int socket, Classifier classify);
    struct Unit {
        Bytes data;
        std::uint64_t arrivalNanoseconds = 0;
    };

    void receive();
    void decodeUnits();
    void decode(const Unit& unit);

    int socket_;
    pid_t pid_ = -1;
    std::string logPath_;
    Classifier classify_;
    StreamCodec codec_ = StreamCodec::h264;
    // Touched on the decoder's thread.
    std::unique_ptr<VideoStreamDecoder> videoDecoder_;
    std::uint64_t frameCount_ = 0;
    // A sparse sample of the previous picture's luma, to tell a repeated picture from a new one.
    std::vector<std::uint8_t> previousLuma_;
    // Touched on the receiver's thread, which reads the socket and hands whole access units to the decoder's:
    // a decoder that falls behind then neither loses datagrams nor delays their arrival times.
    MpegTsVideoReassembler reassembler_;
    // When the datagram being read reached the socket.
    std::uint64_t arrival_ = 0;
    std::atomic<bool> busy_{false};
    std::atomic<std::size_t> decoded_{0};
    mutable std::mutex mutex_;
    std::condition_variable unitReady_;
    std::atomic<bool> stop_{false};
    bool decoding_ = false;
    std::deque<Unit> units_;
    std::vector<std::uint64_t> arrivals_;
    std::vector<Picture> pictures_;
    std::string decodeError_;
    std::thread receiver_;
    std::thread decoder_;
};

}  // namespace quillbridge
