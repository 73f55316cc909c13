// The host's cost of one captured frame: a BGRA frame in memory handed to the video encoder until its
// length-prefixed payload is back on the caller's executor (conversion to YUV, compression, Annex B
// rewriting, the hand-over between threads). Median and 95th percentile per frame, the conversion's own
// median and share, and where the frame's time went: the CPU time of all the process's threads
// (cpu_p50_ms) and the time they spent runnable but waiting for a processor (runq_p50_ms), both summed over
// the threads. SparseFrames compares the encoder with x264 alone on a still screen where only a patch
// changes. Printed, not asserted.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "core/FrameStageTrace.hpp"
#include "platform/linux/video/LibavVideoEncoder.hpp"
#include "platform/linux/video/VideoFrameConverter.hpp"
#include "session/CaptureDamageHistory.hpp"
#include "session/VideoCompressionSupport.hpp"

namespace quillbridge {
namespace {

// Desktop-like content that changes every frame: a gradient background, text-like stripes and a window
// that moves.
std::shared_ptr<const CapturedPixelBuffer> desktopFrame(std::uint32_t width, std::uint32_t height,
                                                        int index) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* pixel = bytes->data() + (static_cast<std::size_t>(y) * width + x) * 4;
            const bool inWindow =
                x - (200 + index * 12) % width < 640 && y - (100 + index * 6) % height < 400;
            const bool stripe = (y / 3) % 5 == 0 && (x / 7) % 9 != 0;
            const std::uint8_t shade = static_cast<std::uint8_t>((x + y) / 12);
            pixel[0] = inWindow ? (stripe ? 30 : 250) : shade;
            pixel[1] = inWindow ? (stripe ? 30 : 250) : static_cast<std::uint8_t>(shade / 2 + 40);
            pixel[2] = inWindow ? (stripe ? 30 : 250) : static_cast<std::uint8_t>(120 - shade / 3);
            pixel[3] = 255;
        }
    }
    auto buffer = std::make_shared<CapturedPixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->pixelFormat = pixelFormatBGRA;
    buffer->planes = {{bytes->data(), static_cast<std::size_t>(width) * 4}};
    buffer->storage = bytes;
    return buffer;
}

double percentileMilliseconds(std::vector<double> nanoseconds, double fraction) {
    if (nanoseconds.empty())
        return 0;
    const auto index = static_cast<std::size_t>(fraction * (nanoseconds.size() - 1));
    std::nth_element(nanoseconds.begin(), nanoseconds.begin() + index, nanoseconds.end());
    return nanoseconds[index] / 1e6;
}

// The time the process's threads ran and waited runnable for a processor so far
// (/proc/self/task/*/schedstat).
struct SchedulerTimes {
    double runNanoseconds = 0;
    double waitNanoseconds = 0;
};

SchedulerTimes processSchedulerTimes() {
    SchedulerTimes times;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream file(task.path() / "schedstat");
        double run = 0;
        double wait = 0;
        if (file >> run >> wait) {
            times.runNanoseconds += run;
            times.waitNanoseconds += wait;
        }
    }
    return times;
}

// The conversion alone, as the encoder's worker does it.
double conversionMedianMilliseconds(const std::vector<std::shared_ptr<const CapturedPixelBuffer>>& frames) {
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = static_cast<int>(frames[0]->width);
    picture->height = static_cast<int>(frames[0]->height);
    av_frame_get_buffer(picture, 0);
    VideoFrameConverter converter;
    std::vector<double> durations;
    for (int round = 0; round < 60; ++round) {
        const auto start = std::chrono::steady_clock::now();
        converter.convert(*frames[round % frames.size()], *picture);
        durations.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    av_frame_free(&picture);
    return percentileMilliseconds(durations, 0.5);
}

// Arguments: codec (0 H.264, 1 HEVC), height (1080 or 720; 16:9), encoder threads, and whether each next
// frame is converted ahead while the frame before is encoded, as the session does when frames come faster
// than the encoder takes them (the figures are then the time between outputs).
void EncodeFrame(benchmark::State& state) {
    const auto codec = state.range(0) == 0 ? StreamCodec::h264 : StreamCodec::hevc;
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto width = height * 16 / 9;
    std::vector<std::shared_ptr<const CapturedPixelBuffer>> frames;
    for (int index = 0; index < 12; ++index)
        frames.push_back(desktopFrame(width, height, index));

    VideoEncoderConfiguration configuration;
    configuration.codec = codec;
    configuration.width = width;
    configuration.height = height;
    configuration.frameRate = 60;
    configuration.averageBitRate = recommendedBitrate(width, height, 60);
    LibavVideoEncoder::Options options;
    options.threadCount = static_cast<int>(state.range(2));
    const bool ahead = state.range(3) != 0;

    asio::io_context outputs;
    auto guard = asio::make_work_guard(outputs);
    std::size_t payloadBytes = 0;
    bool failed = false;
    auto encoder = LibavVideoEncoder::open(configuration, options, outputs.get_executor(),
                                           [&](VideoEncoderOutput output) {
                                               if (output.sample)
                                                   payloadBytes += output.sample->payload.size();
                                               else
                                                   failed = true;
                                           });
    if (!encoder) {
        state.SkipWithError("the encoder did not open");
        return;
    }
    // The first frame (an IDR picture, and the encoder's warm-up) is not part of the figures.
    (*encoder)->encode({frames[0], 0, 0, true, 1});
    outputs.run_one();
    payloadBytes = 0;
    if (ahead)
        (*encoder)->prepare(frames[1], 16'666'667ull);

    std::vector<double> durations;
    std::vector<double> running;
    std::vector<double> waiting;
    std::size_t next = 1;
    for (auto _ : state) {
        const auto before = processSchedulerTimes();
        const auto start = std::chrono::steady_clock::now();
        (*encoder)->encode({frames[next], next * 16'666'667ull, 16'666'667, false, 1});
        const std::size_t following = (next + 1) % frames.size();
        if (ahead)
            (*encoder)->prepare(frames[following], following * 16'666'667ull);
        outputs.run_one();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        durations.push_back(std::chrono::duration<double, std::nano>(elapsed).count());
        const auto after = processSchedulerTimes();
        running.push_back(after.runNanoseconds - before.runNanoseconds);
        waiting.push_back(after.waitNanoseconds - before.waitNanoseconds);
        next = following;
        if (failed) {
            state.SkipWithError("a frame gave no payload");
            break;
        }
    }
    const double median = percentileMilliseconds(durations, 0.50);
    const double conversion = conversionMedianMilliseconds(frames);
    state.counters["p50_ms"] = median;
    state.counters["p95_ms"] = percentileMilliseconds(durations, 0.95);
    state.counters["cpu_p50_ms"] = percentileMilliseconds(running, 0.50);
    state.counters["runq_p50_ms"] = percentileMilliseconds(waiting, 0.50);
    state.counters["convert_p50_ms"] = conversion;
    state.counters["convert_share"] = median > 0 ? conversion / median : 0;
    state.counters["payload_kB"] = durations.empty() ? 0 : payloadBytes / 1000.0 / durations.size();
}
BENCHMARK(EncodeFrame)
    ->ArgNames({"hevc", "height", "threads", "ahead"})
    ->Args({0, 1080, 4, 0})
    ->Args({0, 1080, 4, 1})
    ->Args({0, 1080, 2, 0})
    ->Args({0, 1080, 2, 1})
    ->Args({1, 720, 4, 0})
    ->Args({1, 1080, 4, 0})
    ->Args({1, 1080, 4, 1})
    ->Iterations(240)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Sparse frames: a still desktop on which only a 256x256 patch changes colour, every 60 ms plus up to 17 ms
// (as the end-to-end program's latency run draws it), on a frame clock of 60 per second. Fed to x264 alone
// (libavcodec with the host's settings, on the calling thread) or to the host's encoder, either with every
// tick of the frame clock (a still frame between the changes, as a grabber that does not follow damage does)
// or with the changed frames alone (as the host's capture does). The figure is the time each changed frame
// spends in the encoder: for x264 alone, avcodec_send_frame until its packet; for the host, from its
// conversion done to its packet (the end-to-end program's encoder stage), and its whole turn, encode() until
// the output is back (turn_p50_ms). With every tick, still_cpu_p50_ms is what each still frame between the
// changes costs.
enum class SparseFeed { x264EveryTick = 0, x264ChangesOnly = 1, hostEveryTick = 2, hostChangesOnly = 3 };

constexpr std::uint32_t patchColours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};

class SparseDesktop {
public:
    SparseDesktop(std::uint32_t width, std::uint32_t height)
        : width_(width), height_(height), still_(desktopFrame(width, height, 0)) {}

    // The desktop with the patch in the next colour, as a frame of its own.
    std::shared_ptr<const CapturedPixelBuffer> changed() {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(
            still_->planes[0].data, still_->planes[0].data + static_cast<std::size_t>(width_) * height_ * 4);
        const std::uint32_t colour = patchColours[changes_++ % std::size(patchColours)];
        const PixelRect patch = patchRect();
        for (std::uint32_t y = patch.y; y < patch.y + patch.height; ++y) {
            for (std::uint32_t x = patch.x; x < patch.x + patch.width; ++x) {
                auto* pixel = bytes->data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
                pixel[0] = static_cast<std::uint8_t>(colour);
                pixel[1] = static_cast<std::uint8_t>(colour >> 8);
                pixel[2] = static_cast<std::uint8_t>(colour >> 16);
                pixel[3] = 255;
            }
        }
        current_ = bytes;
        return frame(std::vector<PixelRect>{patch});
    }
    // The same pixels as the frame before.
    std::shared_ptr<const CapturedPixelBuffer> unchanged() { return frame(std::vector<PixelRect>{}); }

private:
    PixelRect patchRect() const {
        return PixelRect{width_ * 832 / 1920, height_ * 412 / 1080, 256 * height_ / 1080,
                         256 * height_ / 1080};
    }

    std::shared_ptr<const CapturedPixelBuffer> frame(std::vector<PixelRect> changedRectangles) {
        auto buffer = std::make_shared<CapturedPixelBuffer>();
        buffer->width = width_;
        buffer->height = height_;
        buffer->pixelFormat = pixelFormatBGRA;
        const auto* data = current_ ? current_->data() : still_->planes[0].data;
        buffer->planes = {{data, static_cast<std::size_t>(width_) * 4}};
        buffer->storage = current_ ? std::shared_ptr<const void>(current_) : still_->storage;
        buffer->damageHistory = history_;
        buffer->damageSequence = history_->record(std::move(changedRectangles));
        return buffer;
    }

    std::uint32_t width_;
    std::uint32_t height_;
    std::shared_ptr<const CapturedPixelBuffer> still_;
    std::shared_ptr<std::vector<std::uint8_t>> current_;
    std::shared_ptr<CaptureDamageHistory> history_ = std::make_shared<CaptureDamageHistory>();
    int changes_ = 0;
};

// x264 through libavcodec with the settings the host's encoder gives it.
struct DirectX264 {
    AVCodecContext* context = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;

    DirectX264(const VideoEncoderConfiguration& configuration, int threads) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        context = avcodec_alloc_context3(codec);
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        context->thread_count = threads;
        context->width = static_cast<int>(configuration.width);
        context->height = static_cast<int>(configuration.height);
        context->time_base = AVRational{1, configuration.frameRate};
        context->framerate = AVRational{configuration.frameRate, 1};
        context->max_b_frames = 0;
        context->bit_rate = configuration.averageBitRate;
        context->rc_max_rate = configuration.averageBitRate;
        context->rc_buffer_size =
            LibavVideoEncoder::rateControlBufferBits(configuration.averageBitRate, configuration.frameRate);
        context->colorspace = AVCOL_SPC_SMPTE170M;
        context->color_range = AVCOL_RANGE_MPEG;
        av_opt_set(context->priv_data, "preset", "superfast", 0);
        av_opt_set(context->priv_data, "tune", "zerolatency", 0);
        av_opt_set(context->priv_data, "profile", "high", 0);
        av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
        av_opt_set(context->priv_data, "x264-params", "keyint=infinite:scenecut=0:aud=0:bframes=0", 0);
        if (avcodec_open2(context, codec, nullptr) < 0)
            avcodec_free_context(&context);
        picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = static_cast<int>(configuration.width);
        picture->height = static_cast<int>(configuration.height);
        av_frame_get_buffer(picture, 0);
        packet = av_packet_alloc();
    }
    ~DirectX264() {
        avcodec_free_context(&context);
        av_frame_free(&picture);
        av_packet_free(&packet);
    }
    DirectX264(const DirectX264&) = delete;
    DirectX264& operator=(const DirectX264&) = delete;

    // Converts outside the figure, then returns the time from sending the picture to its packet (negative
    // on failure).
    double encode(const CapturedPixelBuffer& pixels, std::int64_t index) {
        if (av_frame_make_writable(picture) < 0 || !converter.convert(pixels, *picture))
            return -1;
        picture->pts = index;
        picture->pict_type = index == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const auto start = std::chrono::steady_clock::now();
        if (avcodec_send_frame(context, picture) < 0 || avcodec_receive_packet(context, packet) < 0)
            return -1;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        av_packet_unref(packet);
        return std::chrono::duration<double, std::nano>(elapsed).count();
    }

    VideoFrameConverter converter;
};

// The host encoder's stage from conversion done to encoder out for the frame `key`, from the global trace.
std::optional<double> encoderStageNanoseconds(std::uint64_t key) {
    std::optional<std::uint64_t> converted;
    std::optional<std::uint64_t> out;
    for (const auto& entry : FrameStageTrace::global().snapshot()) {
        if (entry.key != key)
            continue;
        if (entry.stage == FrameStage::conversionDone)
            converted = entry.timeNanoseconds;
        else if (entry.stage == FrameStage::encoderOut)
            out = entry.timeNanoseconds;
    }
    if (!converted || !out || *out < *converted)
        return std::nullopt;
    return static_cast<double>(*out - *converted);
}

// Arguments: the feed (SparseFeed), encoder threads. Each iteration is one changed frame.
void SparseFrames(benchmark::State& state) {
    const auto feed = static_cast<SparseFeed>(state.range(0));
    const bool host = feed == SparseFeed::hostEveryTick || feed == SparseFeed::hostChangesOnly;
    const bool everyTick = feed == SparseFeed::x264EveryTick || feed == SparseFeed::hostEveryTick;
    const int threads = static_cast<int>(state.range(1));
    constexpr std::uint32_t width = 1920;
    constexpr std::uint32_t height = 1080;
    VideoEncoderConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.frameRate = 60;
    configuration.averageBitRate = recommendedBitrate(width, height, 60);
    SparseDesktop desktop(width, height);

    asio::io_context outputs;
    auto guard = asio::make_work_guard(outputs);
    bool failed = false;
    std::unique_ptr<LibavVideoEncoder> hostEncoder;
    std::unique_ptr<DirectX264> direct;
    if (host) {
        LibavVideoEncoder::Options options;
        options.threadCount = threads;
        auto opened = LibavVideoEncoder::open(configuration, options, outputs.get_executor(),
                                              [&](VideoEncoderOutput output) { failed |= !output.sample; });
        if (!opened) {
            state.SkipWithError("the encoder did not open");
            return;
        }
        hostEncoder = std::move(*opened);
    } else {
        direct = std::make_unique<DirectX264>(configuration, threads);
        if (direct->context == nullptr) {
            state.SkipWithError("x264 did not open");
            return;
        }
    }
    auto& trace = FrameStageTrace::global();
    trace.setEnabled(host);

    constexpr auto tick = std::chrono::nanoseconds(16'666'667);
    std::mt19937 random(50);
    std::uniform_int_distribution<int> jitterMicroseconds(0, 17'000);
    std::int64_t index = 0;
    auto submit = [&](std::shared_ptr<const CapturedPixelBuffer> pixels) -> std::pair<double, double> {
        const std::uint64_t key = FrameStageTrace::nowNanoseconds();
        if (!host)
            return {direct->encode(*pixels, index++), 0};
        const auto start = std::chrono::steady_clock::now();
        hostEncoder->encode({std::move(pixels), key, 16'666'667, index++ == 0, 1});
        outputs.run_one();
        const double turn =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        return {encoderStageNanoseconds(key).value_or(-1), turn};
    };
    // The first frame (an IDR picture) and a second of ticks warm up, outside the figures.
    auto nextTick = std::chrono::steady_clock::now();
    submit(desktop.changed());
    for (int warmUp = 0; warmUp < 60; ++warmUp) {
        nextTick += tick;
        std::this_thread::sleep_until(nextTick);
        submit(desktop.changed());
    }

    std::vector<double> stage;
    std::vector<double> turns;
    std::vector<double> running;
    std::vector<double> waiting;
    // The CPU time of each still frame between the changes.
    std::vector<double> stillRunning;
    for (auto _ : state) {
        const auto change =
            nextTick + std::chrono::milliseconds(60) + std::chrono::microseconds(jitterMicroseconds(random));
        for (nextTick += tick; nextTick < change; nextTick += tick) {
            if (everyTick) {
                std::this_thread::sleep_until(nextTick);
                const auto before = processSchedulerTimes();
                submit(desktop.unchanged());
                stillRunning.push_back(processSchedulerTimes().runNanoseconds - before.runNanoseconds);
            }
        }
        auto pixels = desktop.changed();
        std::this_thread::sleep_until(nextTick);
        const auto before = processSchedulerTimes();
        const auto [encoded, turn] = submit(std::move(pixels));
        const auto after = processSchedulerTimes();
        running.push_back(after.runNanoseconds - before.runNanoseconds);
        waiting.push_back(after.waitNanoseconds - before.waitNanoseconds);
        if (encoded < 0 || failed) {
            state.SkipWithError("a frame gave no payload");
            break;
        }
        state.SetIterationTime(encoded / 1e9);
        stage.push_back(encoded);
        if (host)
            turns.push_back(turn);
    }
    trace.setEnabled(false);
    trace.clear();
    state.counters["p50_ms"] = percentileMilliseconds(stage, 0.50);
    state.counters["p95_ms"] = percentileMilliseconds(stage, 0.95);
    state.counters["cpu_p50_ms"] = percentileMilliseconds(running, 0.50);
    state.counters["runq_p50_ms"] = percentileMilliseconds(waiting, 0.50);
    state.counters["runq_p95_ms"] = percentileMilliseconds(waiting, 0.95);
    if (everyTick)
        state.counters["still_cpu_p50_ms"] = percentileMilliseconds(stillRunning, 0.50);
    if (host)
        state.counters["turn_p50_ms"] = percentileMilliseconds(turns, 0.50);
}
BENCHMARK(SparseFrames)
    ->ArgNames({"feed", "threads"})
    ->ArgsProduct({{0, 1, 2, 3}, {4, 2}})
    ->Iterations(120)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillbridge
