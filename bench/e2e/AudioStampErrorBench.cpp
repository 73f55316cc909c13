// The error of the system audio's capture stamps against the sound server's own clock. Not a test: it prints
// what it measured. Run it (Release build) inside the end-to-end environment, under PipeWire or PulseAudio:
//   tests/e2e/run-e2e-environment.sh --pipewire BUILD/bench/e2e/quillbridge_audio_stamp_error_bench \
//       [SECONDS [RECORD_DIR]]
//
// What "stamp error" is: a click (a step from silence to 0.8) is played into the default sink every 500 ms.
// The host's system-audio capture (PulseSystemAudioSource, the real adapter) records the sink's monitor and
// stamps its buffers; the stamp of a click is its buffer's stamp plus its place in the buffer. The same
// monitor is recorded by a PipeWire stream of this program, whose process callback runs inside the graph's
// cycle: the click's true time is the start of the graph cycle that delivered it (the driver's own clock,
// CLOCK_MONOTONIC) plus its place in the cycle. The stamp error is the host's stamp less that time, for every
// click; figures are given per minute and for the last minute. Under PulseAudio (no PipeWire stream) only the
// stamps' spacing is checked.
//
// With RECORD_DIR it also writes what the sound server told: answers.csv (a record stream of its own asking
// for timing every 250 ms, as the host does: asked, answered, write_index, read_index, source_usec,
// sink_usec, transport_usec, the server's timestamp), cycles.csv (each graph cycle the PipeWire stream saw:
// its start, the driver's position, frames) and clicks.csv (each click: stamp, true time).
#include <pipewire/pipewire.h>
#include <pulse/rtclock.h>
#include <pulse/simple.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>
#include <spa/param/audio/format-utils.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureStreamOutput.hpp"
#include "platform/linux/pulse/PulseConnection.hpp"
#include "platform/linux/pulse/PulseSystemAudioSource.hpp"

namespace quillbridge {
namespace {

// The rate every stream here asks for; all frame-to-time conversions divide by it, so one frame is
// about 20.8 µs.
constexpr std::uint32_t sampleRate = 48000;
// 24,000 frames, so one click every 500 ms of played audio.
constexpr std::uint64_t clickEveryFrames = sampleRate / 2;
constexpr float clickLevel = 0.8f;

// Reads CLOCK_MONOTONIC in nanoseconds, the clock the header names for graph cycle starts, so
// recorded arrival, ask and answer times compare directly with them.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Finds the onsets of clicks in a run of samples: a sample above half the click level after one below a
// tenth of it.
class ClickFinder {
public:
    // Calls `found(index)` for each onset in `samples` (one channel, `stride` apart).
    template <class Found>
    void scan(const float* samples, std::size_t count, std::size_t stride, Found found) {
        // inClick_ outlasts the call, so a click split across two buffers gives one onset; the gap
        // between 0.08 and 0.4 keeps a value near one threshold from firing twice.
        for (std::size_t index = 0; index < count; ++index) {
            const float value = samples[index * stride];
            if (!inClick_ && value > clickLevel / 2) {
                inClick_ = true;
                found(index);
            } else if (inClick_ && value < clickLevel / 10) {
                inClick_ = false;
            }
        }
    }

private:
    // Each stream owns its finder, since this state belongs to one sample sequence.
    bool inClick_ = false;
};

// Plays silence with a click every 500 ms into the default sink, paced by the server.
class ClickPlayer {
public:
    bool start() {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, 2};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // 4 bytes × 2 channels × 480 frames × 4 = 15,360 bytes, a 40 ms target; -1 leaves the
        // other fields to the server.
        attributes.tlength = static_cast<std::uint32_t>(sizeof(float) * 2 * 480 * 4);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        int code = 0;
        // A null device means the default sink; pa_simple writes block until there is room, so the
        // server's consumption paces the clicks.
        stream_ = pa_simple_new(nullptr, "quillbridge-stamp-bench", PA_STREAM_PLAYBACK, nullptr, "clicks",
                                &spec, nullptr, &attributes, &code);
        if (stream_ == nullptr) {
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // The thread is joined before the stream is freed so run() never writes to a freed stream.
    ~ClickPlayer() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (stream_ != nullptr) {
            pa_simple_free(stream_);
        }
    }

private:
    void run() {
        std::vector<float> samples(480 * 2);
        std::uint64_t frame = 0;
        while (!stopping_) {
            for (std::size_t index = 0; index < 480; ++index, ++frame) {
                // frame runs on across writes, so frames 0–47 of every 24,000 are loud regardless
                // of where a 480-frame write starts.
                const std::uint64_t inCycle = frame % clickEveryFrames;
                // 48 frames at 0.8 is a 1 ms click, on both channels.
                const float value = inCycle < 48 ? clickLevel : 0.0f;
                samples[2 * index] = value;
                samples[2 * index + 1] = value;
            }
            int code = 0;
            if (pa_simple_write(stream_, samples.data(), samples.size() * sizeof(float), &code) < 0) {
                return;
            }
        }
    }

    pa_simple* stream_ = nullptr;
    // Set by the destructor on the main thread and read by run() on the player's thread.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The graph's own clock: a PipeWire stream on the sink's monitor, noting the cycle start (the driver's
// CLOCK_MONOTONIC time) of each buffer and the true time of each click.
class GraphClockRecorder {
public:
    // One graph cycle: its start time and driver ticks from pw_stream_get_time_n, the samples
    // delivered, and when process() ran on CLOCK_MONOTONIC.
    struct Cycle {
        std::int64_t nanoseconds;
        std::uint64_t ticks;
        std::uint32_t frames;
        std::int64_t processedAt;
    };

    bool start(const std::string& sinkName) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("graph-clock", nullptr);
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.process = [](void* data) { static_cast<GraphClockRecorder*>(data)->process(); };
        pw_properties* properties = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_STREAM_CAPTURE_SINK, "true",
            PW_KEY_TARGET_OBJECT, sinkName.c_str(), PW_KEY_NODE_LATENCY, "1024/48000", nullptr);
        stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "Quillbridge graph clock", properties,
                                       &events_, this);
        std::uint8_t podBuffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, podBuffer, sizeof(podBuffer));
        spa_audio_info_raw format{};
        format.format = SPA_AUDIO_FORMAT_F32;
        format.rate = sampleRate;
        format.channels = 1;
        format.position[0] = SPA_AUDIO_CHANNEL_MONO;
        // Only mono float is offered, so process() scans the samples with stride 1.
        const spa_pod* parameters[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        const auto flags = static_cast<pw_stream_flags>(
            PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (stream_ == nullptr ||
            pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, parameters, 1) != 0) {
            return false;
        }
        // Capacities are reserved before the loop starts and process() only appends below them, so
        // the realtime callback never reallocates; past the limit entries are dropped.
        cycles_.reserve(1 << 20);
        clicks_.reserve(1 << 16);
        clickFrames_.reserve(1 << 16);
        return pw_thread_loop_start(loop_) == 0;
    }
    ~GraphClockRecorder() {
        if (loop_ != nullptr) {
            pw_thread_loop_stop(loop_);
            if (stream_ != nullptr) {
                pw_stream_destroy(stream_);
            }
            pw_thread_loop_destroy(loop_);
        }
    }
    // Halts the loop thread so process() stops; the getters read without a lock and are meant for
    // after this.
    void stop() {
        if (loop_ != nullptr) {
            pw_thread_loop_stop(loop_);
        }
    }
    // After stop().
    const std::vector<Cycle>& cycles() const { return cycles_; }
    const std::vector<std::int64_t>& clicks() const { return clicks_; }
    // The frame of each click, counted from the stream's first.
    const std::vector<std::uint64_t>& clickFrames() const { return clickFrames_; }

private:
    void process() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (buffer == nullptr) {
            return;
        }
        pw_time time{};
        // time.now is the current cycle's start on the driver's clock; every sample in this buffer
        // is placed relative to it.
        pw_stream_get_time_n(stream_, &time, sizeof(time));
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data != nullptr && plane.chunk != nullptr) {
            const auto* samples = static_cast<const float*>(plane.data) + plane.chunk->offset / sizeof(float);
            const std::size_t count = plane.chunk->size / sizeof(float);
            if (cycles_.size() < cycles_.capacity()) {
                cycles_.push_back(
                    {time.now, time.ticks, static_cast<std::uint32_t>(count), monotonicNanoseconds()});
            }
            finder_.scan(samples, count, 1, [&](std::size_t index) {
                if (clicks_.size() < clicks_.capacity()) {
                    // True time is cycle start plus place in the buffer: index 240 is 240 × 1e9 /
                    // 48,000 = 5,000,000 ns after time.now.
                    clicks_.push_back(time.now +
                                      static_cast<std::int64_t>(index) * 1'000'000'000 / sampleRate);
                    // frames_ counts samples seen before this buffer, so frame numbers run on
                    // across cycles.
                    clickFrames_.push_back(frames_ + index);
                }
            });
            frames_ += count;
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_stream_events events_{};
    ClickFinder finder_;
    std::vector<Cycle> cycles_;
    std::vector<std::int64_t> clicks_;
    std::vector<std::uint64_t> clickFrames_;
    std::uint64_t frames_ = 0;
};

// The host's capture: the stamp of each click it delivers.
class StampedClicks final : public CaptureStreamOutput {
public:
    void captureStreamDidOutputVideoFrame(std::shared_ptr<const CapturedVideoFrame>) override {}
    void captureStreamDidOutputAudioBuffer(std::shared_ptr<AudioPCMBuffer> buffer) override {
        // Empty or non-float buffers are skipped without advancing the frame count.
        if (!buffer->hasFloatChannelData() || buffer->frameLength == 0) {
            return;
        }
        const std::int64_t arrival = monotonicNanoseconds();
        // The capture calls this from its own thread while run() reads through the getters, so
        // every member below is under this mutex.
        std::lock_guard lock(mutex_);
        if (buffers_.size() < buffers_.capacity()) {
            buffers_.push_back({arrival, frames_, buffer->frameLength,
                                static_cast<std::int64_t>(buffer->presentationTimeNanoseconds)});
        }
        finder_.scan(buffer->floatChannels[0].data(), buffer->frameLength, 1, [&](std::size_t index) {
            // The host's click stamp: buffer presentation time plus index × 1e9 / 48,000, the same
            // offset rule as the graph, so the two differ only in buffer start times.
            clicks_.push_back(static_cast<std::int64_t>(buffer->presentationTimeNanoseconds) +
                              static_cast<std::int64_t>(index) * 1'000'000'000 / sampleRate);
            clickFrames_.push_back(frames_ + index);
        });
        frames_ += buffer->frameLength;
    }
    void captureStreamDidStop(const CaptureStreamFailure&) override {}

    // Getters return copies under the lock, a consistent snapshot while capture goes on.
    std::vector<std::int64_t> clicks() const {
        std::lock_guard lock(mutex_);
        return clicks_;
    }
    // Read once a minute by run() to report the capture rate.
    std::uint64_t frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // One delivered buffer: CLOCK_MONOTONIC arrival, frame number of its first sample, length and
    // the host's stamp.
    struct Buffer {
        std::int64_t arrival;
        std::uint64_t firstFrame;
        std::uint32_t frames;
        std::int64_t stamp;
    };
    std::vector<Buffer> buffers() const {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    std::vector<std::uint64_t> clickFrames() const {
        std::lock_guard lock(mutex_);
        return clickFrames_;
    }

private:
    mutable std::mutex mutex_;
    ClickFinder finder_;
    // Reserved here so the capacity check in the callback caps buffers_ at 262,144 entries without
    // reallocating.
    std::vector<Buffer> buffers_ = [] {
        std::vector<Buffer> reserved;
        reserved.reserve(1 << 18);
        return reserved;
    }();
    std::vector<std::uint64_t> clickFrames_;
    std::vector<std::int64_t> clicks_;
    std::uint64_t frames_ = 0;
};

// A record stream of the bench's own on the same monitor, asking for timing every 250 ms like the host,
// noting every answer as the server gave it.
class TimingAnswerRecorder {
public:
    // One timing reply: when asked and received on CLOCK_MONOTONIC, the server's write and read
    // positions in frames, its latency parts and timestamp in microseconds, and its playing flag.
    struct Answer {
        std::int64_t askedAt;
        std::int64_t answeredAt;
        std::int64_t writeIndex;
        std::int64_t readIndex;
        std::uint64_t sourceMicroseconds;
        std::uint64_t sinkMicroseconds;
        std::uint64_t transportMicroseconds;
        std::int64_t serverTimestampMicroseconds;
        int playing;
    };

    // Records the sink's monitor in stereo on its own connection and sets a 250 ms timer that asks
    // for timing; answers arrive through the latency update callback.
    bool start(const std::string& sinkName) {
        std::string error;
        connection_ =
            PulseConnection::connect("quillbridge-stamp-bench", std::chrono::milliseconds(2000), &error);
        if (!connection_) {
            return false;
        }
        // Setup happens under the connection's lock, as the threaded main loop requires for calls
        // from outside its thread.
        PulseConnection::Lock lock(*connection_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, 2};
        stream_ = pa_stream_new(connection_->context(), "stamp bench answers", &spec, nullptr);
        pa_stream_set_read_callback(
            stream_,
            [](pa_stream* stream, std::size_t, void* userdata) {
                auto* self = static_cast<TimingAnswerRecorder*>(userdata);
                const void* data = nullptr;
                std::size_t bytes = 0;
                while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
                    // 8 bytes per frame: two float32 channels.
                    const std::size_t frames = bytes / 8;
                    // A null pointer with nonzero size is a hole; it is not scanned but its frames
                    // still count, keeping frame numbers aligned with the server's indices.
                    if (data != nullptr) {
                        self->finder_.scan(
                            static_cast<const float*>(data), frames, 2, [&](std::size_t index) {
                                if (self->clickFrames_.size() < self->clickFrames_.capacity()) {
                                    self->clickFrames_.push_back(self->frames_ + index);
                                }
                            });
                    }
                    self->frames_ += frames;
                    pa_stream_drop(stream);
                }
            },
            this);
        pa_stream_set_latency_update_callback(
            stream_, [](pa_stream*, void* data) { static_cast<TimingAnswerRecorder*>(data)->answered(); },
            this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // 10 ms of bytes (480 frames × 8 = 3,840); with ADJUST_LATENCY the server sizes delivery
        // to it.
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_INTERPOLATE_TIMING);
        const std::string monitor = sinkName + ".monitor";
        if (pa_stream_connect_record(stream_, monitor.c_str(), &attributes, flags) < 0) {
            return false;
        }
        answers_.reserve(1 << 16);
        clickFrames_.reserve(1 << 16);
        // The callback re-arms the timer for another 250 ms each time, giving four requests a
        // second.
        request_ = pa_context_rttime_new(
            connection_->context(), pa_rtclock_now() + 250 * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event* event, const timeval*, void* data) {
                auto* self = static_cast<TimingAnswerRecorder*>(data);
                if (pa_stream_get_state(self->stream_) == PA_STREAM_READY) {
                    // Only the latest request time is kept; each answer is paired with whatever
                    // request was sent last.
                    self->askedAt_ = monotonicNanoseconds();
                    if (pa_operation* operation =
                            pa_stream_update_timing_info(self->stream_, nullptr, nullptr)) {
                        pa_operation_unref(operation);
                    }
                }
                pa_context_rttime_restart(self->connection_->context(), event,
                                          pa_rtclock_now() + 250 * PA_USEC_PER_MSEC);
            },
            this);
        return true;
    }
    // Under the lock it frees the timer, detaches both callbacks so none reaches this object
    // again, and releases the stream; the connection is dropped after the lock ends.
    void stop() {
        if (!connection_) {
            return;
        }
        {
            PulseConnection::Lock lock(*connection_);
            if (request_ != nullptr) {
                pa_threaded_mainloop_get_api(connection_->mainLoop())->time_free(request_);
            }
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        connection_.reset();
    }
    ~TimingAnswerRecorder() { stop(); }
    // After stop().
    const std::vector<Answer>& answers() const { return answers_; }
    const std::vector<std::uint64_t>& clickFrames() const { return clickFrames_; }

private:
    // Runs on the main loop thread per timing update; it stops recording once the reserved 65,536
    // answers are filled.
    void answered() {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (timing == nullptr || answers_.size() == answers_.capacity()) {
            return;
        }
        answers_.push_back(
            {askedAt_, monotonicNanoseconds(), timing->write_index / 8, timing->read_index / 8,
             timing->source_usec, timing->sink_usec, timing->transport_usec,
             static_cast<std::int64_t>(timing->timestamp.tv_sec) * 1'000'000 + timing->timestamp.tv_usec,
             timing->playing});
    }

    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    pa_time_event* request_ = nullptr;
    std::int64_t askedAt_ = 0;
    std::vector<Answer> answers_;
    ClickFinder finder_;
    std::uint64_t frames_ = 0;
    std::vector<std::uint64_t> clickFrames_;
};

// Takes a copy, so sorting leaves the caller's order intact; the rank rounds to nearest: 10 values
// at 0.9 give llround(8.1) = 8, and 1.0 gives the largest. Empty input yields NAN.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const auto index =
        static_cast<std::size_t>(std::llround(fraction * static_cast<double>(values.size() - 1)));
    return values[index];
}

// The signed median shows a steady offset; the magnitudes show how far stamps stray either way.
void printErrors(const char* title, const std::vector<double>& errors) {
    std::vector<double> magnitudes;
    for (const double error : errors) {
        magnitudes.push_back(std::fabs(error));
    }
    std::printf(
        "  %-22s %5zu clicks  error p50 %+7.2f ms  |error| p50 %6.2f p90 %6.2f p99 %6.2f max %6.2f ms\n",
        title, errors.size(), percentile(errors, 0.5), percentile(magnitudes, 0.5),
        percentile(magnitudes, 0.9), percentile(magnitudes, 0.99), percentile(magnitudes, 1.0));
}

// The one-minute load average, or NAN when it cannot be read.
double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : NAN;
}

// Starts the observers first and the click player last so every observer is recording when the
// first click plays, runs for the given seconds, stops everything, writes records and prints
// figures.
int run(int seconds, const char* recordDirectory) {
    const char* sink = "quillbridge_sink_a";
    const bool underPipeWire = std::getenv("QUILLBRIDGE_TEST_PIPEWIRE") != nullptr;
    std::printf("Audio stamp error: %d s, clicks every 500 ms into %s, under %s (load %.2f)\n", seconds, sink,
                underPipeWire ? "PipeWire" : "PulseAudio", loadAverage());
    GraphClockRecorder graph;
    // Without the graph recorder there are no true times, and only spacing is checked.
    if (underPipeWire && !graph.start(sink)) {
        std::printf("  no PipeWire stream on the monitor\n");
        return 1;
    }
    TimingAnswerRecorder answers;
    // The timing recorder runs only with a record directory, since its answers go only to files.
    if (recordDirectory != nullptr && !answers.start(sink)) {
        std::printf("  no record stream for the timing answers\n");
        return 1;
    }
    auto stamped = std::make_shared<StampedClicks>();
    PulseSystemAudioSource source({}, stamped);
    if (!source.start()) {
        std::printf("  the host's capture did not start\n");
        return 1;
    }
    ClickPlayer player;
    if (!player.start()) {
        std::printf("  no playback stream\n");
        return 1;
    }
    const std::int64_t started = monotonicNanoseconds();
    std::uint64_t lastFrames = 0;
    for (int second = 1; second <= seconds; ++second) {
        // Deadlines are absolute from started, so sleep overruns do not add up; this treats
        // steady_clock and monotonicNanoseconds as one clock.
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(started + std::int64_t{second} * 1'000'000'000)));
        // Frames captured over the minute divided by 60; near 48,000 means the capture keeps up.
        if (second % 60 == 0) {
            const std::uint64_t frames = stamped->frames();
            std::printf("  %4d s: %.0f frames/s captured, load %.2f\n", second,
                        static_cast<double>(frames - lastFrames) / 60.0, loadAverage());
            std::fflush(stdout);
            lastFrames = frames;
        }
    }
    const double loadAtEnd = loadAverage();
    // Everything stops before records are read: graph and answers hand out references to vectors
    // their threads were filling.
    source.stop();
    answers.stop();
    graph.stop();
    const std::vector<std::int64_t> stamps = stamped->clicks();
    std::printf(" %zu clicks stamped by the host, %llu resyncs, load at the end %.2f\n", stamps.size(),
                static_cast<unsigned long long>(source.resyncCount()), loadAtEnd);

    // Stays null without a record directory or if opening fails; the matching loop checks it.
    FILE* clicksFile = nullptr;
    if (recordDirectory != nullptr) {
        const std::string directory(recordDirectory);
        if (FILE* file = std::fopen((directory + "/answers.csv").c_str(), "w")) {
            std::fprintf(file,
                         "asked,answered,write_index,read_index,source_usec,sink_usec,transport_usec,"
                         "server_timestamp_usec,playing\n");
            for (const auto& answer : answers.answers()) {
                std::fprintf(
                    file, "%lld,%lld,%lld,%lld,%llu,%llu,%llu,%lld,%d\n",
                    static_cast<long long>(answer.askedAt), static_cast<long long>(answer.answeredAt),
                    static_cast<long long>(answer.writeIndex), static_cast<long long>(answer.readIndex),
                    static_cast<unsigned long long>(answer.sourceMicroseconds),
                    static_cast<unsigned long long>(answer.sinkMicroseconds),
                    static_cast<unsigned long long>(answer.transportMicroseconds),
                    static_cast<long long>(answer.serverTimestampMicroseconds), answer.playing);
            }
            std::fclose(file);
        }
        if (FILE* file = std::fopen((directory + "/cycles.csv").c_str(), "w")) {
            std::fprintf(file, "cycle_start,ticks,frames,processed_at\n");
            for (const auto& cycle : graph.cycles()) {
                std::fprintf(file, "%lld,%llu,%u,%lld\n", static_cast<long long>(cycle.nanoseconds),
                             static_cast<unsigned long long>(cycle.ticks), cycle.frames,
                             static_cast<long long>(cycle.processedAt));
            }
            std::fclose(file);
        }
        const auto writeFrames = [&](const char* name, const std::vector<std::uint64_t>& frames) {
            if (FILE* file = std::fopen((directory + name).c_str(), "w")) {
                std::fprintf(file, "frame\n");
                for (const std::uint64_t frame : frames) {
                    std::fprintf(file, "%llu\n", static_cast<unsigned long long>(frame));
                }
                std::fclose(file);
            }
        };
        writeFrames("/answer_click_frames.csv", answers.clickFrames());
        writeFrames("/host_click_frames.csv", stamped->clickFrames());
        writeFrames("/graph_click_frames.csv", graph.clickFrames());
        if (FILE* file = std::fopen((directory + "/graph_clicks.csv").c_str(), "w")) {
            std::fprintf(file, "true_time\n");
            for (const std::int64_t time : graph.clicks()) {
                std::fprintf(file, "%lld\n", static_cast<long long>(time));
            }
            std::fclose(file);
        }
        if (FILE* file = std::fopen((directory + "/buffers.csv").c_str(), "w")) {
            std::fprintf(file, "arrival,first_frame,frames,stamp\n");
            for (const auto& buffer : stamped->buffers()) {
                std::fprintf(file, "%lld,%llu,%u,%lld\n", static_cast<long long>(buffer.arrival),
                             static_cast<unsigned long long>(buffer.firstFrame), buffer.frames,
                             static_cast<long long>(buffer.stamp));
            }
            std::fclose(file);
        }
        // Kept open so the matching loop writes each stamp with the true time it was matched to.
        clicksFile = std::fopen((directory + "/clicks.csv").c_str(), "w");
        if (clicksFile != nullptr) {
            std::fprintf(clicksFile, "stamp,true_time\n");
        }
    }

    // Without true times, each gap between stamps is compared with 500 ms: stamps at 1,000.0 and
    // 1,500.4 ms give +0.4.
    if (!underPipeWire) {
        std::vector<double> spacing;
        for (std::size_t index = 1; index < stamps.size(); ++index) {
            spacing.push_back(static_cast<double>(stamps[index] - stamps[index - 1]) / 1e6 - 500.0);
        }
        printErrors("spacing less 500 ms", spacing);
        return 0;
    }
    // Each stamped click against the true time of the same click: the nearest one, clicks being 500 ms apart.
    const std::vector<std::int64_t>& truths = graph.clicks();
    // One bucket per started minute: 600 s gives 10, 61 s gives 2.
    std::vector<std::vector<double>> perMinute((static_cast<std::size_t>(seconds) + 59) / 60);
    std::vector<double> all;
    std::size_t unmatched = 0;
    for (const std::int64_t stamp : stamps) {
        // The first true time at or after the stamp; truths are appended in time order, so they
        // are sorted.
        const auto next = std::lower_bound(truths.begin(), truths.end(), stamp);
        std::int64_t best = -1;
        if (next != truths.end()) {
            best = *next;
        }
        // The earlier wins only if strictly closer. Truths at 1,000 and 1,500 ms, stamp at 1,003
        // ms: 3 is less than 497, so the match is 1,000 and the error +3 ms.
        if (next != truths.begin() && (best < 0 || stamp - *(next - 1) < best - stamp)) {
            best = *(next - 1);
        }
        // -1 marks no candidate, as monotonic times are not negative; matches over 200 ms away,
        // under half the spacing, count as unmatched rather than taking a neighbour.
        if (best < 0 || std::llabs(stamp - best) > 200'000'000) {
            ++unmatched;
            continue;
        }
        const double error = static_cast<double>(stamp - best) / 1e6;
        // Clicks whose true time precedes started fall into minute one.
        const auto minute =
            static_cast<std::size_t>(std::max<std::int64_t>(best - started, 0) / 60'000'000'000);
        if (minute < perMinute.size()) {
            perMinute[minute].push_back(error);
        }
        all.push_back(error);
        if (clicksFile != nullptr) {
            std::fprintf(clicksFile, "%lld,%lld\n", static_cast<long long>(stamp),
                         static_cast<long long>(best));
        }
    }
    if (clicksFile != nullptr) {
        std::fclose(clicksFile);
    }
    std::printf(" Stamp less the graph's time of the same click (%zu true clicks, %zu stamps unmatched):\n",
                truths.size(), unmatched);
    for (std::size_t minute = 0; minute < perMinute.size(); ++minute) {
        char title[32];
        std::snprintf(title, sizeof(title), "minute %zu", minute + 1);
        printErrors(title, perMinute[minute]);
    }
    printErrors("whole run", all);
    // The first 10 s are the estimator's settling time.
    std::vector<double> settled;
    // Skips the first 20 matched clicks, which at two a second is the first 10 s when none went
    // unmatched.
    for (std::size_t index = 20; index < all.size(); ++index) {
        settled.push_back(all[index]);
    }
    printErrors("after the first 10 s", settled);
    return 0;
}

}  // namespace
}  // namespace quillbridge

int main(int argc, char** argv) {
    // atoi gives 0 for non-numeric text, so that, like a negative count, falls back to 600 s.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    return quillbridge::run(seconds > 0 ? seconds : 600, argc > 2 ? argv[2] : nullptr);
}
