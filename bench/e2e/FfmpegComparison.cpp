#include "FfmpegComparison.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/linux/video/AnnexBAccessUnit.hpp"
#include "platform/linux/video/LibavVideoEncoder.hpp"
#include "platform/linux/video/LibavVideoEncoderFactory.hpp"
#include "session/VideoCompressionSupport.hpp"
#include "support/headset/VideoStreamDecoder.hpp"
#include "wire/VideoFrameStreamHeader.hpp"

namespace quillbridge {
namespace {

// Whether `picture` shows what the picture sampled into `previous` showed, and samples it there for the next
// one: the mean difference of every 4th luma sample of every 4th row. Coding leaves a repeated drawing within
// a level or two of the picture before it, while the scrolling texture moved by a few pixels differs by tens.
bool showsTheSameAs(const DecodedVideoFrame& picture, std::vector<std::uint8_t>& previous) {
    constexpr int step = 4;
    constexpr double sameBelow = 2.0;
    const auto samples =
        static_cast<std::size_t>(((picture.width + step - 1) / step) * ((picture.height + step - 1) / step));
    const bool comparable = samples > 0 && previous.size() == samples;
    previous.resize(samples);
    std::uint64_t difference = 0;
    std::size_t index = 0;
    for (int y = 0; y < picture.height; y += step) {
        for (int x = 0; x < picture.width; x += step, ++index) {
            const std::uint8_t value =
                picture.luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                             static_cast<std::size_t>(x)];
            difference += static_cast<std::uint64_t>(std::abs(int{value} - int{previous[index]}));
            previous[index] = value;
        }
    }
    return comparable && static_cast<double>(difference) / static_cast<double>(samples) < sameBelow;
}

// Seven transport packets to a datagram, as MPEG-TS over UDP is usually sent.
constexpr int datagramSize = 7 * static_cast<int>(MpegTsVideoReassembler::packetSize);
constexpr auto stopBound = std::chrono::seconds(5);

std::uint64_t nanoseconds(const timespec& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(time.tv_nsec);
}

std::uint64_t clockNanoseconds(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return nanoseconds(time);
}

}  // namespace

bool ffmpegComparisonWanted() {
    const char* wanted = std::getenv("QUILLBRIDGE_E2E_BENCH_FFMPEG");
    return wanted == nullptr || std::string(wanted) != "0";
}

std::optional<std::string> findFfmpeg() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / "ffmpeg";
        if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

FfmpegStreamSettings FfmpegStreamSettings::ofHost(StreamCodec codec, unsigned width, unsigned height,
                                                  int screenWidth, int screenHeight, int framesPerSecond) {
    FfmpegStreamSettings settings;
    settings.codec = codec;
    settings.width = width;
    settings.height = height;
    settings.screenWidth = screenWidth;
    settings.screenHeight = screenHeight;
    settings.framesPerSecond = framesPerSecond;
    // The host's encoder factory sizes its software encoders by the cores this process may run on, and the
    // video pipeline asks for the bit rate recommended for the picture.
    settings.encoderThreads =
        LibavVideoEncoderFactory::encoderThreadCount(LibavVideoEncoderFactory::availableCoreCount());
    settings.bitRate = recommendedBitrate(width, height, framesPerSecond);
    return settings;
}

std::vector<std::string> FfmpegStreamSettings::arguments(const std::string& display,
                                                         std::uint16_t port) const {
    const auto text = [](auto value) { return std::to_string(value); };
    std::vector<std::string> result = {
        "-nostdin", "-hide_banner", "-loglevel", "error",
        // The whole screen, without the pointer (the host's capture leaves it out too).
        "-f", "x11grab", "-framerate", text(framesPerSecond), "-video_size",
        text(screenWidth) + "x" + text(screenHeight), "-draw_mouse", "0", "-i", display + "+0,0", "-an",
        // Every grabbed picture encoded once, none repeated to fill a constant rate.
        "-fps_mode", "passthrough"};
    if (static_cast<int>(width) != screenWidth || static_cast<int>(height) != screenHeight) {
        result.insert(result.end(), {"-vf", "scale=" + text(width) + ":" + text(height)});
    }
    // What LibavVideoEncoder sets: 4:2:0 in limited range with the BT.601 matrix, no B-frames, the average
    // bit rate as the most any second may carry with its rate control buffer, and the encoder's own settings
    // below.
    const std::string rate = text(bitRate);
    result.insert(
        result.end(),
        {"-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-color_range", "tv", "-threads",
         text(encoderThreads), "-bf", "0", "-b:v", rate, "-maxrate", rate, "-bufsize",
         text(LibavVideoEncoder::rateControlBufferBits(bitRate, framesPerSecond)), "-forced-idr", "1"});
    if (codec == StreamCodec::hevc) {
        result.insert(result.end(),
                      {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                       "main", "-x265-params",
                       "log-level=error:keyint=-1:min-keyint=1:scenecut=0:open-gop=0:frame-threads=1:"
                       "bframes=0:repeat-headers=1:aud=0:info=0:wpp=1:rc-lookahead=0:lookahead-slices=0:"
                       "pools=" +
                           text(std::max(encoderThreads, 1))});
    } else {
        result.insert(result.end(),
                      {"-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency", "-profile:v",
                       "high", "-x264-params", "keyint=infinite:scenecut=0:aud=0:bframes=0"});
    }
    // Each picture out of the muxer at once, its PES length written so that the receiver knows where it
    // ends without waiting for the next one.
    result.insert(result.end(),
                  {"-flush_packets", "1", "-muxdelay", "0", "-muxpreload", "0", "-omit_video_pes_length", "0",
                   "-f", "mpegts", "udp://127.0.0.1:" + text(port) + "?pkt_size=" + text(datagramSize)});
    return result;
}

std::string FfmpegStreamSettings::description() const {
    std::ostringstream text;
    text << "ffmpeg x11grab " << width << "x" << height << " at " << framesPerSecond << " frames/s, "
         << (codec == StreamCodec::hevc ? "libx265 ultrafast" : "libx264 superfast") << " zerolatency, "
         << encoderThreads << " threads, " << static_cast<double>(bitRate) / 1e6
         << " Mbit/s, MPEG-TS over loopback UDP";
    return text.str();
}

std::unique_ptr<FfmpegStream> FfmpegStream::start(const std::string& program,
                                                  const FfmpegStreamSettings& settings, Classifier classify,
                                                  std::string* error) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        *error = "no UDP socket";
        return nullptr;
    }
    // Room for a key frame's burst while the receiver decodes.
    const int bufferSize = 8 << 20;
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    // Each datagram with the moment the kernel queued it, ahead of this program's own delay in reading it.
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressLength = sizeof address;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
        close(socket);
        *error = "no loopback UDP port";
        return nullptr;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) {
        close(socket);
        *error = "no DISPLAY";
        return nullptr;
    }
    std::unique_ptr<FfmpegStream> stream(new FfmpegStream(socket, std::move(classify)));
    stream->codec_ = settings.codec;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    stream->logPath_ =
        std::string(runtime != nullptr ? runtime : "/tmp") + "/quillbridge-e2e-bench-ffmpeg.log";

    std::vector<std::string> arguments = settings.arguments(display, ntohs(address.sin_port));
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    stream->receiver_ = std::thread([raw = stream.get()] { raw->receive(); });
    stream->decoder_ = std::thread([raw = stream.get()] { raw->decodeUnits(); });
    stream->pid_ = fork();
    if (stream->pid_ < 0) {
        *error = "fork failed";
        return nullptr;
    }
    if (stream->pid_ == 0) {
        const int log = ::open(stream->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return stream;
}

FfmpegStream::FfmpegStream(int socket, Classifier classify)
    : socket_(socket), classify_(std::move(classify)), reassembler_([this](ByteView unit) {
          std::lock_guard lock(mutex_);
          units_.push_back({Bytes(unit.begin(), unit.end()), arrival_});
          arrivals_.push_back(arrival_);
          unitReady_.notify_one();
      }) {}

FfmpegStream::~FfmpegStream() {
    if (pid_ > 0) {
        // ffmpeg finishes its output on an interrupt; one that does not end in time is killed.
        kill(pid_, SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + stopBound;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        unitReady_.notify_one();
    }
    for (auto* thread : {&receiver_, &decoder_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    close(socket_);
}

std::vector<FfmpegStream::Picture> FfmpegStream::pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

std::string FfmpegStream::diagnostics() const {
    std::ifstream log(logPath_);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex_);
    if (!decodeError_.empty()) {
        text += (text.empty() ? "" : "; ") + std::string("decoder: ") + decodeError_;
    }
    return text.empty() ? "nothing said" : text;
}

bool FfmpegStream::waitUntilCaughtUp(std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int queued = 0;
        if (ioctl(socket_, FIONREAD, &queued) == 0 && queued == 0 && !busy_) {
            std::lock_guard lock(mutex_);
            if (units_.empty() && !decoding_) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FfmpegStream::receive() {
    Bytes datagram(65536);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    while (!stop_) {
        pollfd ready{socket_, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        iovec buffer{datagram.data(), datagram.size()};
        msghdr message{};
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        busy_ = true;
        const ssize_t received = recvmsg(socket_, &message, 0);
        // The kernel's time is CLOCK_REALTIME; the bench's times are CLOCK_MONOTONIC.
        const std::uint64_t monotonic = clockNanoseconds(CLOCK_MONOTONIC);
        const std::uint64_t realtime = clockNanoseconds(CLOCK_REALTIME);
        arrival_ = monotonic;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
                timespec queued{};
                std::memcpy(&queued, CMSG_DATA(header), sizeof queued);
                arrival_ =
                    monotonic - std::min(monotonic, realtime - std::min(realtime, nanoseconds(queued)));
            }
        }
        if (received > 0) {
            reassembler_.push(ByteView(datagram).first(static_cast<std::size_t>(received)));
        }
        busy_ = false;
    }
}

std::vector<std::uint64_t> FfmpegStream::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void FfmpegStream::decodeUnits() {
    std::unique_lock lock(mutex_);
    while (true) {
        unitReady_.wait(lock, [this] { return stop_ || !units_.empty(); });
        if (stop_) {
            return;
        }
        const Unit unit = std::move(units_.front());
        units_.pop_front();
        decoding_ = true;
        lock.unlock();
        decode(unit);
        lock.lock();
        decoding_ = false;
    }
}

void FfmpegStream::decode(const Unit& accessUnit) {
    auto unit = AnnexBAccessUnit::fromAnnexB(accessUnit.data, codec_);
    const bool isKeyFrame = !unit.parameterSets.empty();
    if (isKeyFrame) {
        VideoFormatDescriptionMessage format;
        format.codec = codec_;
        format.nalUnitHeaderLength = 4;
        format.parameterSets = std::move(unit.parameterSets);
        videoDecoder_ = VideoStreamDecoder::make(format);
    }
    if (!videoDecoder_ || unit.payload.empty()) {
        return;
    }
    VideoFrameStreamHeader header;
    header.frameID = ++frameCount_;
    header.payloadByteCount = static_cast<std::uint32_t>(unit.payload.size());
    header.isKeyFrame = isKeyFrame;
    const std::uint64_t started = clockNanoseconds(CLOCK_MONOTONIC);
    auto picture = videoDecoder_->decode(header, unit.payload);
    const std::uint64_t decoded = clockNanoseconds(CLOCK_MONOTONIC);
    if (!picture) {
        std::lock_guard lock(mutex_);
        decodeError_ = videoDecoder_->lastError();
        return;
    }
    const int colour = classify_(*picture);
    const bool repeatsPrevious = showsTheSameAs(*picture, previousLuma_);
    videoDecoder_->recycle(std::move(*picture));
    std::lock_guard lock(mutex_);
    const std::uint64_t arrival = accessUnit.arrivalNanoseconds;
    pictures_.push_back({arrival + (decoded - started), arrival, started - std::min(started, arrival), colour,
                         repeatsPrevious});
    decoded_ = pictures_.size();
}

}  // namespace quillbridge
