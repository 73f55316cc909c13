// End-to-end figures of the host as the application builds it from its real adapters, met by the headset
// simulator over loopback inside the private end-to-end environment (its own network namespace, avahi-daemon,
// Xvfb at 1920x1080, PulseAudio with a null sink). Not a test: it prints what it measured.
//
//   tests/e2e/run-e2e-environment.sh BUILD/bench/e2e/quillbridge_e2e_bench
//
// (or `cmake --build BUILD --target quillbridge_e2e_bench_run`). It exits with 0 when everything went well, 2
// outside the environment, 1 when a measurement could not be made, and 3 when the figures are out but the
// host did not shut down in time. QUILLBRIDGE_E2E_BENCH_TRACE=FILE writes the raw times behind the latencies.
// Measured at the size of the screen and the frame rate the capture runs at (both printed; 1920x1080 at 60 in
// the environment), with H.264 (x264), or HEVC (x265) with QUILLBRIDGE_E2E_BENCH_CODEC=hevc:
// - glass to grab, wire and decoded: a patch on the screen changes colour (the colour marks the change); the
//   time is taken just before the fill is sent to the X server. "Grab" is the captured frame's timestamp,
//   "wire" the first large UDP send of the host's socket after that grab (the first packet of the frame's
//   payload handed to the kernel), "decoded" the moment the simulator's decoder gave out the picture
//   showing the new colour.
// - the host's CPU time while the whole screen scrolls a busy texture at 60 frames a second and a tone
//   plays: the process's CPU time less the simulator's threads (its event loop, which decodes the video
//   and audio, and its QUIC engine thread) and less this program's own drawing, tone and bookkeeping
//   threads. The X server's own CPU time is shown apart.
// - audio capture to datagram: from the capture timestamp a chunk carries to its arrival at the simulator
//   (loopback, after the simulator's AAC decode of it, which takes microseconds).
// - side by side with ffmpeg, when an `ffmpeg` is on PATH (QUILLBRIDGE_E2E_BENCH_FFMPEG=0 leaves it out):
//   once the host's session is over, `ffmpeg -f x11grab` grabs the same screen at the same size and frame
//   rate and encodes it with the host's encoder settings (FfmpegComparison.hpp), as MPEG-TS to a loopback
//   UDP port of this program, which decodes it as the simulator does; the same patch changes give its
//   glass to decoded, the same scrolling desktop and tone its CPU per frame (ffmpeg's process, from /proc)
//   and frame rate. Both are printed with the ratio host / ffmpeg.
//
// With --application it meets the installed application instead, as a user runs it:
//
//   tests/e2e/run-e2e-environment.sh --tray --window-manager --keyring --pipewire --installed BUILD \
//       BUILD/bench/e2e/quillbridge_e2e_bench --application
//
// The installed `quillbridge-host` runs as a process of its own (its setup done before); the code the headset
// shows is typed with xdotool into the menu window that a second start of the program opens. Its CPU time is
// read from /proc (idle before any session and after it, and while streaming), the per-stage stamps and the
// host's sends are not seen. It adds:
// - Persona camera, headset to app: the headset films 1920x1080 H.264 at 30 frames a second in colours that
//   change every half second (PersonaCameraFilm); an app's capture stream on "Quillbridge Persona Camera"
//   (CameraConsumerStream) in this process notes the first frame of each new colour. From just before the
//   headset hands that colour's first frame to its connection to the app's process callback holding it; it
//   includes the presentation lead the host's media clock gives every frame.
// - microphone, headset to recorder: with microphone sharing on, a recording app in this process
//   (PipeWirePulseRecorder) on "Quillbridge Microphone"; once the host asks for the microphone, the headset
//   speaks in 480-frame chunks every 10 ms, silent but for a pulse every half second after 2 s of warm-up
//   (MicrophonePulseTrain). From just before the pulse's chunk is handed to the headset's connection to the
//   recorder's process callback holding the pulse; it includes the buffer the microphone program keeps.
// - with QUILLBRIDGE_E2E_BENCH_SOAK_SECONDS=S (600 for ten minutes): the application's resident memory, read
//   every 10 s while for S seconds the desktop scrolls at 60 frames a second, a tone plays and the camera is
//   watched, and at the end split into anonymous, file-backed and shared memory.
//   QUILLBRIDGE_E2E_BENCH_SMAPS=FILE copies the application's /proc/PID/smaps there at the end of the soak.
// QUILLBRIDGE_E2E_BENCH_APPLICATION_WRAPPER=PROGRAM starts the application as `PROGRAM quillbridge-host`; the
// wrapper must exec the application in its own process (a memory profiler's preload, say), which is the
// process measured and ended.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "FfmpegComparison.hpp"
#include "HostSendLog.hpp"
#include "capture/DisplayCaptureConfigurator.hpp"
#include "capture/ScreenRecorder.hpp"
#include "core/FrameStageTrace.hpp"
#include "e2e/CameraConsumerStream.hpp"
#include "e2e/PersonaCameraFilm.hpp"
#include "e2e/PulseTonePlayer.hpp"
#include "e2e/X11PatternWindow.hpp"
#include "platform/linux/avahi/AvahiServiceBrowser.hpp"
#include "platform/linux/host/LinuxHostServices.hpp"
#include "platform/linux/quic/LinuxQuicTransport.hpp"
#include "session/ScreenStreamBroadcaster.hpp"
#include "support/HostProcessChannel.hpp"
#include "support/MicrophonePulseTrain.hpp"
#include "support/PipeWirePulseRecorder.hpp"
#include "support/ProcessCpuTime.hpp"
#include "support/headset/HeadsetSimulator.hpp"
#include "support/headset/ServiceBrowserHostLocator.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using Case = StreamControlMessage::Case;

constexpr auto waitBound = 60s;
constexpr auto teardownBound = 30s;
// The changes measured for latency, and the pause before each (a random part keeps the changes from
// falling at one phase of the capture's frame clock).
constexpr int changeCount = 240;
constexpr auto changeSpacing = 60ms;
constexpr auto changeJitter = 17ms;
// The streaming period the CPU time is measured over, after a warm-up.
constexpr auto loadWarmUp = 2s;
constexpr auto loadPeriod = 10s;
// The application left alone before its idle CPU is read, and for how long it is read.
constexpr auto idleSettle = 10s;
constexpr auto idlePeriod = 30s;
// How long the app watches the Persona camera for its latency, and how often the soak reads the memory.
constexpr auto cameraPeriod = 20s;
// The microphone's chunks: 2 s of warm-up, then 20 s with a pulse every half second.
constexpr int microphoneWarmUpChunks = 200;
constexpr int microphoneMeasuredChunks = 2000;
constexpr auto soakSampleSpacing = 10s;
// A send at least this large is taken for video payload. While only the patch changes, the frames carrying
// it go out as one segmented send of about 1 to 3 kB, while audio datagrams (no sound plays then),
// acknowledgements and control messages stay under about 450 bytes.
constexpr std::size_t videoSendThreshold = 800;

// The patch that changes colour, in screen pixels.
constexpr int patchX = 832;
constexpr int patchY = 412;
constexpr int patchSize = 256;
// Well apart from each other after 4:2:0 compression; consecutive changes never repeat a colour.
constexpr std::uint32_t palette[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
constexpr int paletteSize = static_cast<int>(std::size(palette));

std::uint64_t monotonicNanoseconds() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(time.tv_nsec);
}

std::uint64_t cpuNanoseconds(clockid_t clock) {
    timespec time{};
    if (clock_gettime(clock, &time) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(time.tv_nsec);
}

std::uint64_t threadCpuNanoseconds(std::thread& thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) {
        return 0;
    }
    return cpuNanoseconds(clock);
}

// CPU time on each of this process's threads, summed by thread name (from the scheduler's own count, in
// nanoseconds): where the composed host's CPU goes.
std::unordered_map<std::string, std::uint64_t> cpuByThreadName() {
    std::unordered_map<std::string, std::uint64_t> byName;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream schedstat(task.path() / "schedstat");
        std::string name;
        std::uint64_t onCpu = 0;
        if (std::getline(comm, name) && (schedstat >> onCpu)) {
            byName[name] += onCpu;
        }
    }
    return byName;
}

struct DecodedPicture {
    std::uint64_t timeNanoseconds = 0;
    std::uint64_t presentationTimeNanoseconds = 0;
    // Index into the palette, or -1 when the patch shows none of its colours.
    int colour = -1;
};

struct ArrivedChunk {
    std::uint64_t timeNanoseconds = 0;
    std::uint64_t presentationTimeNanoseconds = 0;
};

// What the simulator's event loop notes of each decoded picture and each audio chunk, the moment the
// simulator has it. Touched only on that loop.
struct HeadsetRecords {
    std::vector<DecodedPicture> pictures;
    std::vector<ArrivedChunk> chunks;
    std::size_t seenPictures = 0;
    std::size_t seenChunks = 0;
};

int nearestPaletteColour(const DecodedVideoFrame::Rgb& colour) {
    int best = -1;
    int bestDistance = 3 * 60 * 60;
    for (int index = 0; index < paletteSize; ++index) {
        const int red = static_cast<int>((palette[index] >> 16) & 0xFF) - colour.red;
        const int green = static_cast<int>((palette[index] >> 8) & 0xFF) - colour.green;
        const int blue = static_cast<int>(palette[index] & 0xFF) - colour.blue;
        const int distance = red * red + green * green + blue * blue;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = index;
        }
    }
    return best;
}

// Which palette colour the patch shows on a decoded picture of the whole screen (-1 for none).
int patchColour(const DecodedVideoFrame& frame, int screenWidth, int screenHeight) {
    // The middle of the patch, scaled to the picture.
    const int x = (patchX + patchSize / 2 - 16) * frame.width / screenWidth;
    const int y = (patchY + patchSize / 2 - 16) * frame.height / screenHeight;
    return nearestPaletteColour(frame.averageRgb(x, y, 32, 32));
}

void noteNewRecords(const HeadsetSimulator& headset, HeadsetRecords& records, int screenWidth,
                    int screenHeight) {
    const std::uint64_t now = monotonicNanoseconds();
    const std::size_t decoded = headset.decodedVideoFrameCount();
    if (decoded > records.seenPictures) {
        const auto& frames = headset.decodedVideoFrames();
        const std::size_t fresh = std::min(decoded - records.seenPictures, frames.size());
        for (std::size_t index = frames.size() - fresh; index < frames.size(); ++index) {
            const auto& frame = frames[index];
            records.pictures.push_back(
                {now, frame.presentationTimeNanoseconds, patchColour(frame, screenWidth, screenHeight)});
        }
        records.seenPictures = decoded;
    }
    const auto& chunks = headset.receivedAudioChunks();
    for (; records.seenChunks < chunks.size(); ++records.seenChunks) {
        records.chunks.push_back({now, chunks[records.seenChunks].presentationTimeNanoseconds});
    }
}

struct Percentiles {
    std::size_t count = 0;
    double p50 = 0;
    double p95 = 0;
    double minimum = 0;
    double maximum = 0;
};

// Milliseconds.
Percentiles percentiles(std::vector<double> values) {
    Percentiles result;
    result.count = values.size();
    if (values.empty()) {
        return result;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double fraction) {
        const double position = fraction * static_cast<double>(values.size() - 1);
        const auto lower = static_cast<std::size_t>(std::floor(position));
        const auto upper = std::min(lower + 1, values.size() - 1);
        return values[lower] + (values[upper] - values[lower]) * (position - static_cast<double>(lower));
    };
    result.p50 = at(0.5);
    result.p95 = at(0.95);
    result.minimum = values.front();
    result.maximum = values.back();
    return result;
}

void printLatency(const char* name, const Percentiles& figures, std::size_t attempted) {
    std::printf("  %-34s p50 %7.2f ms   p95 %7.2f ms   (min %.2f, max %.2f; %zu of %zu)\n", name, figures.p50,
                figures.p95, figures.minimum, figures.maximum, figures.count, attempted);
}

// Milliseconds from the chunk's capture timestamp to its arrival.
double chunkLatency(const ArrivedChunk& chunk) {
    return static_cast<double>(
               static_cast<std::int64_t>(chunk.timeNanoseconds - chunk.presentationTimeNanoseconds)) /
           1e6;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    file >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

void printStageTable(const char* title, const std::vector<FrameStageTrace::Entry>& entries) {
    const auto table = FrameStageTable::compute(entries);
    std::printf(" Per-stage time %s (%zu frames stamped; ms from the stage before):\n", title,
                table.frameCount);
    std::printf("  %-36s %7s %7s %7s %6s\n", "stage", "p50", "p95", "p99", "frames");
    const auto print = [](const std::string& name, const FrameStageTable::Row& row) {
        std::printf("  %-36s %7.2f %7.2f %7.2f %6zu\n", name.c_str(), row.p50, row.p95, row.p99, row.count);
    };
    for (const auto& row : table.rows) {
        print(std::string(frameStageName(row.from)) + " -> " + std::string(frameStageName(row.to)), row);
    }
    print("whole path (damage -> first UDP send)", table.total);
}

struct Change {
    std::uint64_t timeNanoseconds = 0;
    int colour = 0;
};

// Resident memory of a process in MiB (VmRSS); nothing when it cannot be read.
std::optional<double> residentMebibytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return std::nullopt;
}

// Resident memory of a process by kind, in MiB: anonymous (heap, stacks, mapped buffers), file-backed (the
// program and its libraries), shared memory; nothing when it cannot be read.
struct ResidentKinds {
    double anonymous = 0;
    double file = 0;
    double shared = 0;
};

std::optional<ResidentKinds> residentKinds(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    ResidentKinds kinds;
    int found = 0;
    for (const auto& [key, value] :
         {std::pair{"RssAnon:", &kinds.anonymous}, std::pair{"RssFile:", &kinds.file},
          std::pair{"RssShmem:", &kinds.shared}}) {
        status.clear();
        status.seekg(0);
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) == 0) {
                *value = std::stod(line.substr(std::string_view(key).size())) / 1024.0;
                ++found;
                break;
            }
        }
    }
    if (found != 3) {
        return std::nullopt;
    }
    return kinds;
}

// Runs a command line through the shell, bounded; whether it succeeded.
bool shell(const std::string& command) {
    return std::system(("timeout 30 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// The whole screen scrolling a busy texture at 60 frames a second, from a thread of its own, while it lives.
// Notes when each drawing was asked of the X server.
class ScrollingDesktop {
public:
    explicit ScrollingDesktop(X11PatternWindow& painter)
        : thread_([this, &painter] {
              auto next = std::chrono::steady_clock::now();
              for (int frame = 0; !stop_; ++frame) {
                  {
                      std::lock_guard lock(mutex_);
                      drawingStarts_.push_back(monotonicNanoseconds());
                  }
                  painter.drawTexture(frame * 6);
                  drawn_ = frame + 1;
                  next += std::chrono::nanoseconds(16'666'667);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~ScrollingDesktop() {
        stop_ = true;
        thread_.join();
    }
    ScrollingDesktop(const ScrollingDesktop&) = delete;
    ScrollingDesktop& operator=(const ScrollingDesktop&) = delete;

    int drawnFrames() const { return drawn_; }
    std::thread& thread() { return thread_; }
    // When each drawing so far was asked for (CLOCK_MONOTONIC nanoseconds), in order.
    std::vector<std::uint64_t> drawingStarts() const {
        std::lock_guard lock(mutex_);
        return drawingStarts_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> drawn_{0};
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> drawingStarts_;
    std::thread thread_;
};

// How many of the drawings asked for in [from, until) pictures taken at `times` show: a picture shows the
// newest drawing asked for before it was taken (the X server serves a drawing before the damage that
// answers it), so a drawing no picture falls after, before the next one, was merged into a later picture.
std::size_t distinctDrawingsShown(const std::vector<std::uint64_t>& drawingStarts,
                                  std::vector<std::uint64_t> times, std::uint64_t from, std::uint64_t until) {
    std::sort(times.begin(), times.end());
    std::size_t shown = 0;
    for (std::size_t index = 0; index < drawingStarts.size(); ++index) {
        const std::uint64_t start = drawingStarts[index];
        if (start < from || start >= until) {
            continue;
        }
        const std::uint64_t end = index + 1 < drawingStarts.size()
                                      ? drawingStarts[index + 1]
                                      : std::numeric_limits<std::uint64_t>::max();
        const auto first = std::lower_bound(times.begin(), times.end(), start);
        shown += first != times.end() && *first < end ? 1 : 0;
    }
    return shown;
}

// The headset filming its Persona camera (PersonaCameraFilm) while an app in this process watches
// "Quillbridge Persona Camera" (CameraConsumerStream), for as long as it lives; the headset's camera sharing
// must be on. Notes when each colour left the headset and when it reached the app.
class WatchedCamera {
public:
    WatchedCamera(EventLoopThread& headsetLoop, HeadsetSimulator& headset)
        : headsetLoop_(headsetLoop), film_([this](std::size_t colour, std::uint64_t sent) {
              sent_.push_back({colour, sent});
          }) {
        filming_ =
            asio::co_spawn(headsetLoop_.context, film_.run(headset, [this] { return keepFilming_.load(); }),
                           asio::use_future);
        if (!session_.isConnected()) {
            throw std::runtime_error("no PipeWire server for the app");
        }
        CameraConsumerStream::Handlers handlers;
        handlers.newColour = [this](const CameraConsumerStream::Colour& colour, bool, std::int64_t arrived,
                                    const CameraImage&) {
            std::lock_guard lock(mutex_);
            arrivals_.push_back({nearest(colour), static_cast<std::uint64_t>(arrived)});
        };
        consumer_.emplace(session_, std::move(handlers));
    }
    ~WatchedCamera() {
        consumer_.reset();
        keepFilming_ = false;
        if (filming_.wait_for(10s) == std::future_status::ready) {
            try {
                filming_.get();
            } catch (const std::exception&) {
            }
        }
    }
    WatchedCamera(const WatchedCamera&) = delete;
    WatchedCamera& operator=(const WatchedCamera&) = delete;

    // Milliseconds from each colour's first frame leaving the headset to its arrival at the app, leaving out
    // the first colour the app saw (its start-up).
    std::vector<double> latencies() {
        const auto sent = headsetLoop_.call([this] { return sent_; });
        std::vector<Note> arrivals;
        {
            std::lock_guard lock(mutex_);
            arrivals = arrivals_;
        }
        std::vector<double> result;
        for (std::size_t index = 1; index < arrivals.size(); ++index) {
            const auto& arrival = arrivals[index];
            const Note* latest = nullptr;
            for (const auto& departure : sent) {
                if (departure.time <= arrival.time && departure.colour == arrival.colour) {
                    latest = &departure;
                }
            }
            if (latest != nullptr) {
                result.push_back(static_cast<double>(arrival.time - latest->time) / 1e6);
            }
        }
        return result;
    }

    std::uint64_t framesAtApp() const { return consumer_ ? consumer_->frameCount() : 0; }

private:
    struct Note {
        std::size_t colour = 0;
        std::uint64_t time = 0;
    };

    static std::size_t nearest(const CameraConsumerStream::Colour& colour) {
        std::size_t best = 0;
        int bestDistance = std::numeric_limits<int>::max();
        for (std::size_t index = 0; index < PersonaCameraFilm::colours.size(); ++index) {
            const auto& candidate = PersonaCameraFilm::colours[index];
            const int red = candidate.red - colour.red;
            const int green = candidate.green - colour.green;
            const int blue = candidate.blue - colour.blue;
            const int distance = red * red + green * green + blue * blue;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = index;
            }
        }
        return best;
    }

    EventLoopThread& headsetLoop_;
    // Touched on the headset's loop.
    std::vector<Note> sent_;
    PersonaCameraFilm film_;
    std::atomic<bool> keepFilming_{true};
    std::future<void> filming_;
    PipeWireTestSession session_;
    std::mutex mutex_;
    std::vector<Note> arrivals_;
    std::optional<CameraConsumerStream> consumer_;
};

class EndToEndBench {
public:
    explicit EndToEndBench(bool application) : application_(application) {}

    int run() {
        if (std::getenv("QUILLBRIDGE_TEST_E2E") == nullptr) {
            std::cerr << "quillbridge_e2e_bench needs the private end-to-end environment: run it as\n"
                         "  tests/e2e/run-e2e-environment.sh "
                      << "path/to/quillbridge_e2e_bench\n";
            return 2;
        }
        // A window over the whole screen to draw on; its texture is made now, before anything is measured.
        painter_ = X11PatternWindow::open({0x404040});
        if (!painter_) {
            std::cerr << "The X display cannot be reached (or is not 24 bits deep).\n";
            return 1;
        }
        painter_->drawTexture(0);
        const char* stages = std::getenv("QUILLBRIDGE_E2E_BENCH_STAGES");
        FrameStageTrace::global().setEnabled(!application_ &&
                                             (stages == nullptr || std::string(stages) != "0"));
        if (application_) {
            startApplication();
            idleBefore_ = measureIdle();
        } else {
            startHost();
        }
        pairAndStream();
        measureLatency();
        measureLoad();
        if (application_) {
            measureCamera();
            measureMicrophone();
        }
        finish();
        return 0;
    }

private:
    // The installed application, its setup done, as a process of its own.
    void startApplication() {
        const char* prefix = std::getenv("QUILLBRIDGE_TEST_PREFIX");
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (prefix == nullptr || config == nullptr || runtime == nullptr) {
            throw std::runtime_error(
                "--application needs run-e2e-environment.sh --installed BUILD (and "
                "--tray --window-manager --keyring --pipewire)");
        }
        program_ = std::string(prefix) + "/bin/quillbridge-host";
        const auto folder = std::filesystem::path(config) / "quillbridge";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "defaults.json")
            << R"({"hasStartedMandatoryPermissionFlow": true, "hasCompletedMandatoryPermissionFlow": true})"
            << "\n";
        const std::string log = std::string(runtime) + "/quillbridge-host-bench.log";
        hostPid_ = fork();
        if (hostPid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (hostPid_ == 0) {
            // Without the log the host still runs; its output then goes where the bench's goes.
            static_cast<void>(std::freopen(log.c_str(), "w", stdout));
            static_cast<void>(std::freopen(log.c_str(), "a", stderr));
            if (const char* wrapper = std::getenv("QUILLBRIDGE_E2E_BENCH_APPLICATION_WRAPPER");
                wrapper != nullptr && *wrapper != '\0') {
                execl(wrapper, wrapper, program_.c_str(), static_cast<char*>(nullptr));
            } else {
                execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
            }
            std::_Exit(127);
        }
        std::printf("Started the installed application (%s, process %d, its log in %s).\n", program_.c_str(),
                    static_cast<int>(hostPid_), log.c_str());
    }

    // The application's CPU in % of one core over a quiet stretch, after it has settled.
    double measureIdle() {
        std::this_thread::sleep_for(idleSettle);
        const auto before = processCpuNanoseconds(std::to_string(hostPid_));
        const std::uint64_t start = monotonicNanoseconds();
        std::this_thread::sleep_for(idlePeriod);
        const auto after = processCpuNanoseconds(std::to_string(hostPid_));
        if (!before || !after) {
            throw std::runtime_error("the application's CPU time cannot be read: has it ended?");
        }
        return 100.0 * static_cast<double>(*after - *before) /
               static_cast<double>(monotonicNanoseconds() - start);
    }

    // The user types the headset's code into the application: a second start of the program opens the running
    // one's menu window, which shows the pairing prompt with the code field focused.
    void typeCodeIntoApplication(const std::string& code, std::future<void>& paired) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            shell("'" + program_ + "'");
            shell("xdotool search --sync --onlyvisible --name '^Quillbridge Host$' windowactivate --sync");
            std::this_thread::sleep_for(1s);
            shell("xdotool type --delay 60 " + code);
            shell("xdotool key Return");
            if (paired.wait_for(20s) == std::future_status::ready) {
                break;
            }
        }
        // A click elsewhere closes the menu window.
        shell("xdotool mousemove 300 300 click 1");
    }

    void startHost() {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const std::filesystem::path root =
            std::filesystem::path(config != nullptr ? config : "/tmp") / "quillbridge-e2e-bench";
        std::filesystem::create_directories(root);
        LinuxHostServicesOptions options;
        options.mainActor = main_.context.get_executor();
        options.defaultsFile = root / "defaults.json";
        options.dataDirectory = root / "data";
        options.useSecretService = false;
        options.hostDisplayName = "Benchmark Host";
        options.listenPort = 0;
        std::string error;
        host_ = main_.call([&] { return LinuxHostServices::create(std::move(options), &error); });
        if (!host_) {
            throw std::runtime_error("the host could not be built: " + error);
        }
        main_.run([](ScreenRecorder& recorder) -> asio::awaitable<void> {
            recorder.setLocalNetworkPermissionChecksEnabled(true);
            co_await recorder.checkMandatoryPermissions();
        }(host_->recorder()));
    }

    void pairAndStream() {
        ServiceBrowserHostLocator::Options locatorOptions;
        locatorOptions.timeout = 20s;
        auto browse = std::make_shared<ServiceBrowserHostLocator>(
            [] { return std::make_unique<AvahiServiceBrowser>(); }, locatorOptions);
        auto hostPort = hostPort_;
        HostLocator locator = [browse, hostPort]() -> asio::awaitable<HostEndpoint> {
            HostEndpoint endpoint = co_await browse->locate();
            *hostPort = endpoint.port;
            co_return endpoint;
        };
        HeadsetSimulator::Options options;
        options.displayName = "Benchmark Headset";
        options.responseTimeout = 120s;
        headset_ = headsetLoop_.call([&] {
            return std::make_unique<HeadsetSimulator>(headsetLoop_.context.get_executor(), locator, options);
        });
        auto& headset = *headset_;

        auto paired = asio::co_spawn(
            headsetLoop_.context,
            [](HeadsetSimulator& simulator) -> asio::awaitable<void> {
                co_await simulator.connect();
                co_await simulator.pair();
            }(headset),
            asio::use_future);
        // The user reads the code off the headset and types it into the host.
        std::optional<std::string> code;
        const auto deadline = std::chrono::steady_clock::now() + waitBound;
        while (!code && std::chrono::steady_clock::now() < deadline &&
               paired.wait_for(10ms) != std::future_status::ready) {
            code = headsetLoop_.call([&] { return headset.pairingCode(); });
        }
        if (!code) {
            paired.get();
            throw std::runtime_error("the headset never showed a pairing code");
        }
        if (application_) {
            typeCodeIntoApplication(*code, paired);
        } else {
            main_.run(host_->broadcaster()->submitPairingCode(*code));
        }
        if (paired.wait_for(waitBound) != std::future_status::ready) {
            throw std::runtime_error("pairing did not finish");
        }
        paired.get();
        std::printf("Paired with the host on port %u.\n", static_cast<unsigned>(*hostPort_));

        StreamConfigurationMessage configuration;
        configuration.resolution = CaptureResolutionOption::full;
        const char* codec = std::getenv("QUILLBRIDGE_E2E_BENCH_CODEC");
        configuration.videoCodec =
            codec != nullptr && std::string(codec) == "hevc" ? StreamCodec::hevc : StreamCodec::h264;
        stream_.codec = configuration.videoCodec;
        configuration.frameRate = StreamFrameRateOption::fps60;
        configuration.mutesHostAudio = false;
        painter_->fill(0, 0, painter_->width(), painter_->height(), 0x404040);
        painter_->fill(patchX, patchY, patchSize, patchSize, palette[0]);
        // The first clock synchronisations after receiverReady, one round each, timed: they show what holds
        // up the control stream while streaming starts.
        startSynchronizations_ =
            headsetLoop_.run([](HeadsetSimulator& simulator,
                                StreamConfigurationMessage message) -> asio::awaitable<std::vector<double>> {
                co_await simulator.send(StreamControlMessage::make<Case::streamConfiguration>(message));
                co_await simulator.sendReceiverReady();
                std::vector<double> times;
                for (int round = 0; round < 3; ++round) {
                    const std::uint64_t start = monotonicNanoseconds();
                    co_await simulator.synchronizeClock(1);
                    times.push_back(static_cast<double>(monotonicNanoseconds() - start) / 1e6);
                }
                co_return times;
            }(headset, configuration));
        // The capture sends a picture when the screen changes: a frame grabbed before the headset said it was
        // ready is not sent, so keep changing the patch until one arrives.
        const auto decodeDeadline = std::chrono::steady_clock::now() + 20s;
        for (int nudge = 1; headsetLoop_.call([&] { return headset.decodedVideoFrameCount(); }) == 0;
             ++nudge) {
            if (std::chrono::steady_clock::now() > decodeDeadline) {
                const auto state = headsetLoop_.call([&] {
                    std::ostringstream text;
                    text << headset.receivedVideoFrames().size() << " frames received, "
                         << headset.undecodableVideoFrameCount() << " refused by the decoder ("
                         << headset.lastVideoDecodeError() << "), format "
                         << (headset.videoFormat() ? "announced" : "not announced") << ", "
                         << headset.receivedAudioChunks().size() << " audio chunks";
                    return text.str();
                });
                throw std::runtime_error("no picture was decoded: " + state);
            }
            std::this_thread::sleep_for(100ms);
            painter_->fill(patchX, patchY, patchSize, patchSize, palette[nudge % 2]);
        }
        painter_->fill(patchX, patchY, patchSize, patchSize, palette[0]);
        const auto format = headsetLoop_.call([&] { return headset.videoFormat(); });
        if (format) {
            stream_.width = static_cast<unsigned>(format->width);
            stream_.height = static_cast<unsigned>(format->height);
        }
        // The application's capture rate is not visible from here: the rate asked for.
        stream_.framesPerSecond = application_ ? 60 : main_.call([&] {
            return DisplayCaptureConfigurator::effectiveFrameRate(configuration.frameRate,
                                                                  host_->recorder().selectedDisplay());
        });
        if (format) {
            std::printf("Streaming %ux%u at %d frames a second, codec %s.\n", stream_.width, stream_.height,
                        stream_.framesPerSecond, format->codec == StreamCodec::h264 ? "H.264" : "HEVC");
        }
        startRecording();
    }

    // Notes every decoded picture and audio chunk on the simulator's loop until stopped.
    void startRecording() {
        const int width = painter_->width();
        const int height = painter_->height();
        recording_ = asio::co_spawn(
            headsetLoop_.context,
            [](HeadsetSimulator& simulator, HeadsetRecords& records, std::atomic<bool>& stop, int width,
               int height) -> asio::awaitable<void> {
                co_await simulator.waitUntil(
                    [&] {
                        noteNewRecords(simulator, records, width, height);
                        return stop.load();
                    },
                    "the end of the measurement");
            }(*headset_, records_, stopRecording_, width, height),
            asio::use_future);
    }

    // The patch changes colour changeCount times, at random moments apart; each change with the time just
    // before its fill was sent; returns once the last one has had time to be streamed.
    std::vector<Change> drawChanges() {
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> jitter(0, static_cast<int>(changeJitter.count()) * 1000);
        std::vector<Change> changes;
        for (int index = 0; index < changeCount; ++index) {
            std::this_thread::sleep_for(changeSpacing + std::chrono::microseconds(jitter(random)));
            const int colour = (index + 1) % paletteSize;
            const std::uint64_t time = monotonicNanoseconds();
            painter_->fill(patchX, patchY, patchSize, patchSize, palette[colour]);
            changes.push_back({time, colour});
        }
        std::this_thread::sleep_for(300ms);
        return changes;
    }

    void measureLatency() {
        std::printf("Latency: %d colour changes of a %dx%d patch...\n", changeCount, patchSize, patchSize);
        std::this_thread::sleep_for(500ms);
        HostSendLog::start(*hostPort_);
        FrameStageTrace::global().clear();
        changes_ = drawChanges();
        HostSendLog::stop();
        latencyStages_ = FrameStageTrace::global().snapshot();
        sends_ = HostSendLog::sends();
        latencyPictures_ = headsetLoop_.call([&] { return records_.pictures; });
        const auto chunks = headsetLoop_.call([&] { return records_.chunks; });
        for (const auto& chunk : chunks) {
            if (chunk.timeNanoseconds >= changes_.front().timeNanoseconds) {
                quietAudioLatencies_.push_back(chunkLatency(chunk));
            }
        }
    }

    void measureLoad() {
        std::printf("Load: scrolling the whole screen at 60 frames a second with a tone playing...\n");
        std::string error;
        auto tone = PulseTonePlayer::start(440, &error, PulseTonePlayer::Buffer::shortest);
        if (!tone) {
            std::printf("  (no tone: %s)\n", error.c_str());
        }
        auto desktop = std::make_unique<ScrollingDesktop>(*painter_);
        std::this_thread::sleep_for(loadWarmUp);

        const auto& simulatorTransport = headset_->client().transport();
        const char* xvfbPid = std::getenv("QUILLBRIDGE_TEST_XVFB_PID");
        struct Sample {
            std::uint64_t wall = 0;
            // The host's CPU time: this process's less the excluded threads, or the application's.
            std::uint64_t host = 0;
            std::uint64_t excluded = 0;
            std::optional<std::uint64_t> xvfb;
            std::size_t frames = 0;
            std::size_t bytes = 0;
            std::size_t chunks = 0;
        };
        const auto sample = [&] {
            Sample value;
            value.wall = monotonicNanoseconds();
            value.excluded = threadCpuNanoseconds(headsetLoop_.thread()) +
                             static_cast<std::uint64_t>(simulatorTransport.engineCpuTime().count()) +
                             threadCpuNanoseconds(desktop->thread()) +
                             (tone ? threadCpuNanoseconds(tone->thread()) : 0) +
                             cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID);
            value.host = application_ ? processCpuNanoseconds(std::to_string(hostPid_)).value_or(0)
                                      : cpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID) - value.excluded;
            if (xvfbPid != nullptr) {
                value.xvfb = processCpuNanoseconds(xvfbPid);
            }
            return value;
        };
        const auto countReceived = [&](Sample& value) {
            headsetLoop_.call([&] {
                const auto& frames = headset_->receivedVideoFrames();
                value.frames = frames.size();
                for (const auto& frame : frames) {
                    value.bytes += frame.payloadByteCount;
                }
                value.chunks = headset_->receivedAudioChunks().size();
                return 0;
            });
        };
        FrameStageTrace::global().clear();
        const auto threadsBefore = cpuByThreadName();
        Sample before = sample();
        const int drawnBefore = desktop->drawnFrames();
        countReceived(before);
        const std::size_t chunksBefore = headsetLoop_.call([&] { return records_.chunks.size(); });
        std::this_thread::sleep_for(loadPeriod);
        Sample after = sample();
        const auto threadsAfter = cpuByThreadName();
        loadStages_ = FrameStageTrace::global().snapshot();
        const int drawnAfter = desktop->drawnFrames();
        countReceived(after);
        std::vector<std::uint64_t> received = headsetLoop_.call([&] {
            std::vector<std::uint64_t> times;
            const auto& frames = headset_->receivedVideoFrames();
            for (std::size_t index = before.frames; index < frames.size(); ++index) {
                times.push_back(frames[index].presentationTimeNanoseconds);
            }
            return times;
        });
        const auto drawingStarts = desktop->drawingStarts();
        desktop.reset();
        tone.reset();

        const double seconds = static_cast<double>(after.wall - before.wall) / 1e9;
        const double hostCpu = static_cast<double>(after.host - before.host) / 1e9;
        const double excludedCpu = static_cast<double>(after.excluded - before.excluded) / 1e9;
        load_.seconds = seconds;
        load_.hostPercent = 100.0 * hostCpu / seconds;
        load_.simulatorAndDrawingPercent = 100.0 * excludedCpu / seconds;
        if (before.xvfb && after.xvfb) {
            load_.xvfbPercent = 100.0 * static_cast<double>(*after.xvfb - *before.xvfb) / 1e9 / seconds;
        }
        load_.framesPerSecond = static_cast<double>(after.frames - before.frames) / seconds;
        if (!application_) {
            load_.threads.clear();
            for (const auto& [name, total] : threadsAfter) {
                const auto found = threadsBefore.find(name);
                const std::uint64_t earlier = found != threadsBefore.end() ? found->second : 0;
                if (total > earlier) {
                    load_.threads.emplace_back(name, static_cast<double>(total - earlier) / 1e6);
                }
            }
            std::sort(load_.threads.begin(), load_.threads.end(),
                      [](const auto& left, const auto& right) { return left.second > right.second; });
        }
        load_.drawnFramesPerSecond = static_cast<double>(drawnAfter - drawnBefore) / seconds;
        // Drawings are counted up to a margin before the end, so that the pictures showing the last ones
        // have reached the headset.
        const std::uint64_t drawnUntil = after.wall - 100'000'000u;
        load_.drawings = distinctDrawingsShown(drawingStarts, drawingStarts, before.wall, drawnUntil);
        load_.drawingsReceived = distinctDrawingsShown(drawingStarts, received, before.wall, drawnUntil);
        if (FrameStageTrace::global().isEnabled()) {
            std::vector<std::uint64_t> grabs;
            for (const auto& entry : loadStages_) {
                if (entry.stage == FrameStage::grabDone && entry.key >= before.wall &&
                    entry.key < after.wall) {
                    grabs.push_back(entry.key);
                }
            }
            load_.grabsPerSecond = static_cast<double>(grabs.size()) / seconds;
            load_.drawingsGrabbed =
                distinctDrawingsShown(drawingStarts, std::move(grabs), before.wall, drawnUntil);
        }
        load_.hostMillisecondsPerFrame =
            after.frames > before.frames ? hostCpu * 1e3 / static_cast<double>(after.frames - before.frames)
                                         : 0;
        load_.megabitsPerSecond = static_cast<double>(after.bytes - before.bytes) * 8 / 1e6 / seconds;
        load_.chunksPerSecond = static_cast<double>(after.chunks - before.chunks) / seconds;
        const auto chunks = headsetLoop_.call([&] { return records_.chunks; });
        for (std::size_t index = chunksBefore; index < chunks.size(); ++index) {
            if (chunks[index].timeNanoseconds <= after.wall) {
                audioLatencies_.push_back(chunkLatency(chunks[index]));
            }
        }
    }

    // ffmpeg streams the same patch changes and the same scrolling desktop, once the host's session is over;
    // figures kept for the report, or why there are none.
    void compareWithFfmpeg() {
        const auto program = findFfmpeg();
        if (!program) {
            ffmpeg_.missing = "ffmpeg not found: no comparison";
            return;
        }
        if (stream_.width == 0 || stream_.height == 0) {
            ffmpeg_.missing = "the host's picture size is not known: no comparison";
            return;
        }
        const auto settings =
            FfmpegStreamSettings::ofHost(stream_.codec, stream_.width, stream_.height, painter_->width(),
                                         painter_->height(), stream_.framesPerSecond);
        ffmpeg_.description = settings.description();
        std::printf("Side by side: %s...\n", ffmpeg_.description.c_str());
        painter_->fill(0, 0, painter_->width(), painter_->height(), 0x404040);
        painter_->fill(patchX, patchY, patchSize, patchSize, palette[0]);
        std::string error;
        auto ffmpeg = FfmpegStream::start(
            *program, settings,
            [width = painter_->width(), height = painter_->height()](const DecodedVideoFrame& frame) {
                return patchColour(frame, width, height);
            },
            &error);
        if (!ffmpeg) {
            ffmpeg_.missing = "ffmpeg could not be started: " + error;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (ffmpeg->decodedCount() == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ffmpeg_.missing = "no picture from ffmpeg was decoded: " + ffmpeg->diagnostics();
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(500ms);

        const auto changes = drawChanges();
        // This program decodes every picture as the headset simulator does, which may leave it behind ffmpeg.
        ffmpeg->waitUntilCaughtUp(60s);
        const auto pictures = ffmpeg->pictures();
        for (const auto& picture : pictures) {
            if (picture.arrivalNanoseconds >= changes.front().timeNanoseconds) {
                ffmpeg_.waited.push_back(static_cast<double>(picture.waitedNanoseconds) / 1e6);
            }
        }
        ffmpeg_.changes = changes.size();
        for (std::size_t change = 0; change < changes.size(); ++change) {
            // The first picture decoded after the fill that shows its colour; the palette comes round to the
            // same colour again only paletteSize changes later.
            const auto& drawn = changes[change];
            const std::uint64_t until = change + paletteSize - 1 < changes.size()
                                            ? changes[change + paletteSize - 1].timeNanoseconds
                                            : std::numeric_limits<std::uint64_t>::max();
            const auto picture = std::find_if(pictures.begin(), pictures.end(), [&](const auto& value) {
                return value.timeNanoseconds >= drawn.timeNanoseconds && value.timeNanoseconds < until &&
                       value.colour == drawn.colour;
            });
            if (picture != pictures.end()) {
                ffmpeg_.decoded.push_back(
                    static_cast<double>(picture->timeNanoseconds - drawn.timeNanoseconds) / 1e6);
            }
        }

        std::string toneError;
        auto tone = PulseTonePlayer::start(440, &toneError, PulseTonePlayer::Buffer::shortest);
        ScrollingDesktop desktop(*painter_);
        std::this_thread::sleep_for(loadWarmUp);
        const auto sample = [&] {
            return std::pair{monotonicNanoseconds(),
                             processCpuNanoseconds(std::to_string(ffmpeg->pid())).value_or(0)};
        };
        const auto [wallBefore, cpuBefore] = sample();
        std::this_thread::sleep_for(loadPeriod);
        const auto [wallAfter, cpuAfter] = sample();
        // The pictures that reached the socket in the period (the decoder, which decodes them as the headset
        // does, may still be behind).
        std::this_thread::sleep_for(100ms);
        const auto arrivals = ffmpeg->arrivals();
        const auto frames = std::count_if(arrivals.begin(), arrivals.end(), [&](std::uint64_t arrival) {
            return arrival >= wallBefore && arrival < wallAfter;
        });
        const double seconds = static_cast<double>(wallAfter - wallBefore) / 1e9;
        const double cpu = static_cast<double>(cpuAfter - cpuBefore) / 1e9;
        ffmpeg_.cpuPercent = 100.0 * cpu / seconds;
        ffmpeg_.framesPerSecond = static_cast<double>(frames) / seconds;
        ffmpeg_.millisecondsPerFrame = frames > 0 ? cpu * 1e3 / static_cast<double>(frames) : 0;
        if (ffmpeg->waitUntilCaughtUp(60s)) {
            const auto scrolled = ffmpeg->pictures();
            ffmpeg_.distinctPicturesPerSecond =
                static_cast<double>(std::count_if(scrolled.begin(), scrolled.end(),
                                                  [&](const auto& picture) {
                                                      return picture.arrivalNanoseconds >= wallBefore &&
                                                             picture.arrivalNanoseconds < wallAfter &&
                                                             !picture.repeatsPrevious;
                                                  })) /
                seconds;
        }
        ffmpeg_.measured = true;
    }

    // The headset asks to leave and is let go.
    void leave() {
        if (!headset_) {
            return;
        }
        try {
            headsetLoop_.run([](HeadsetSimulator& simulator) -> asio::awaitable<void> {
                co_await simulator.disconnect();
            }(*headset_));
        } catch (const std::exception& error) {
            std::cerr << "The headset did not leave cleanly: " << error.what() << "\n";
        }
        headsetLoop_.call([&] {
            headset_.reset();
            return 0;
        });
    }

    // The headset's Persona camera at an app, and the soak when one is asked for.
    void measureCamera() {
        std::printf("Persona camera: the headset films while an app watches...\n");
        headsetLoop_.run(headset_->sendPersonaCameraSharingState(true));
        // The application starts its camera extension; the app opens the camera once it is there.
        const auto deadline = std::chrono::steady_clock::now() + waitBound;
        while (!shell("pw-cli ls Node | grep -q 'node.name = \"quillbridge_persona_camera\"'")) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the Persona camera did not appear");
            }
            std::this_thread::sleep_for(200ms);
        }
        {
            WatchedCamera camera(headsetLoop_, *headset_);
            std::this_thread::sleep_for(cameraPeriod);
            cameraLatencies_ = camera.latencies();
            cameraFrames_ = camera.framesAtApp();
        }
        const char* soakSeconds = std::getenv("QUILLBRIDGE_E2E_BENCH_SOAK_SECONDS");
        if (soakSeconds != nullptr && std::atoi(soakSeconds) > 0) {
            soak(std::chrono::seconds(std::atoi(soakSeconds)));
        }
        headsetLoop_.run(headset_->sendPersonaCameraSharingState(false));
    }

    // The headset's microphone at a recording app.
    void measureMicrophone() {
        std::printf("Microphone: the headset speaks while an app records...\n");
        headsetLoop_.run(headset_->sendMicrophoneSharingState(true));
        const auto deadline = std::chrono::steady_clock::now() + waitBound;
        const auto waitFor = [&](const char* what, const std::function<bool()>& condition) {
            while (!condition()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    throw std::runtime_error(what);
                }
                std::this_thread::sleep_for(50ms);
            }
        };
        waitFor("the application did not publish Quillbridge Microphone",
                [&] { return shell("pw-cli ls Node | grep -q 'node.name = \"quillbridge-microphone\"'"); });
        PipeWirePulseRecorder recorder;
        if (!recorder.start()) {
            throw std::runtime_error("the recording app could not start");
        }
        waitFor("the recording app did not make the application ask for the microphone",
                [&] { return headsetLoop_.call([&] { return headset_->microphoneRequested(); }) == true; });
        headsetLoop_.run(headset_->sendMicrophoneFormat(MicrophoneFormatMessage{48000, 1}));
        const auto train = MicrophonePulseTrain::send(headsetLoop_, *headset_,
                                                      microphoneWarmUpChunks + microphoneMeasuredChunks,
                                                      microphoneWarmUpChunks, nextMicrophoneChunkID_);
        std::this_thread::sleep_for(300ms);
        microphonePulseLatencies_ = train.latencies(recorder.pulseArrivals());
        microphoneLatencies_ = MicrophonePulseTrain::recorded(microphonePulseLatencies_);
        microphonePulses_ = train.pulseSends.size();
        microphoneLateChunks_ = train.lateChunks;
        headsetLoop_.run(headset_->sendMicrophoneSharingState(false));
    }

    // The application's resident memory while everything runs at once.
    void soak(std::chrono::seconds length) {
        std::printf("Soak: %lld s of a scrolling desktop, a tone and the camera watched...\n",
                    static_cast<long long>(length.count()));
        std::string error;
        auto tone = PulseTonePlayer::start(440, &error, PulseTonePlayer::Buffer::shortest);
        ScrollingDesktop desktop(*painter_);
        WatchedCamera camera(headsetLoop_, *headset_);
        const auto start = std::chrono::steady_clock::now();
        for (auto at = 0s; at <= length; at += soakSampleSpacing) {
            std::this_thread::sleep_until(start + at);
            const auto resident = residentMebibytes(hostPid_);
            if (!resident) {
                throw std::runtime_error("the application's memory cannot be read: has it ended?");
            }
            soakSamples_.push_back({static_cast<int>(at.count()), *resident});
        }
        soakCameraFrames_ = camera.framesAtApp();
        soakVideoFrames_ = headsetLoop_.call([&] { return headset_->receivedVideoFrames().size(); });
        soakResident_ = residentKinds(hostPid_);
        if (const char* copy = std::getenv("QUILLBRIDGE_E2E_BENCH_SMAPS"); copy != nullptr) {
            std::ofstream(copy) << std::ifstream("/proc/" + std::to_string(hostPid_) + "/smaps").rdbuf();
        }
    }

    void finish() {
        stopRecording_ = true;
        // One more picture wakes the recorder to see that it is done.
        painter_->fill(patchX, patchY, patchSize, patchSize, palette[0]);
        if (recording_.wait_for(10s) == std::future_status::ready) {
            try {
                recording_.get();
            } catch (const std::exception&) {
            }
        }
        if (application_) {
            // The application left alone once the headset has gone, before the figures.
            leave();
            idleAfter_ = measureIdle();
        }
        if (ffmpegComparisonWanted()) {
            // ffmpeg alone with the screen: the host's session ends first.
            leave();
            try {
                compareWithFfmpeg();
            } catch (const std::exception& failure) {
                ffmpeg_.missing = std::string("the comparison failed: ") + failure.what();
            }
        } else {
            ffmpeg_.missing = "no comparison with ffmpeg: switched off (QUILLBRIDGE_E2E_BENCH_FFMPEG=0)";
        }
        report();
        std::fflush(stdout);
        // The figures are out; a host that cannot shut down must not hold the program (and the environment)
        // for ever.
        std::thread([] {
            std::this_thread::sleep_for(teardownBound);
            std::fprintf(stderr, "quillbridge_e2e_bench: the host did not shut down within %lld s\n",
                         static_cast<long long>(teardownBound.count()));
            std::fflush(nullptr);
            std::_Exit(3);
        }).detach();
        leave();
        if (application_) {
            kill(hostPid_, SIGTERM);
            int status = 0;
            waitpid(hostPid_, &status, 0);
            std::printf(" The application ended with status %d after SIGTERM.\n",
                        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return;
        }
        main_.run(host_->recorder().shutdown());
        // Off the main actor, which must still run while the host lets its session go.
        host_.reset();
    }

    // With QUILLBRIDGE_E2E_BENCH_TRACE set to a file name, everything the latency figures come from.
    void writeTrace() const {
        const char* path = std::getenv("QUILLBRIDGE_E2E_BENCH_TRACE");
        if (path == nullptr) {
            return;
        }
        std::ofstream trace(path);
        for (const auto& change : changes_) {
            trace << "drawn " << change.timeNanoseconds << " colour " << change.colour << "\n";
        }
        for (const auto& picture : latencyPictures_) {
            trace << "decoded " << picture.timeNanoseconds << " grabbed "
                  << picture.presentationTimeNanoseconds << " colour " << picture.colour << "\n";
        }
        for (const auto& send : sends_) {
            trace << "sent " << send.timeNanoseconds << " bytes " << send.byteCount << "\n";
        }
    }

    void report() {
        std::vector<double> grab;
        std::vector<double> wire;
        std::vector<double> decoded;
        // The first UDP send of each traced frame, by its capture timestamp: exact where the stage trace is
        // on. Without it, the first large enough send after the grab is taken for the frame's (a frame of a
        // few hundred bytes is then missed).
        std::unordered_map<std::uint64_t, std::uint64_t> firstSends;
        for (const auto& entry : latencyStages_) {
            if (entry.stage == FrameStage::firstUdpSend) {
                firstSends.emplace(entry.key, entry.timeNanoseconds);
            }
        }
        std::size_t searchFrom = 0;
        for (std::size_t change = 0; change < changes_.size(); ++change) {
            const auto& drawn = changes_[change];
            // The change can only be on a picture grabbed before the next one was drawn.
            const std::uint64_t nextDrawn = change + 1 < changes_.size()
                                                ? changes_[change + 1].timeNanoseconds
                                                : std::numeric_limits<std::uint64_t>::max();
            for (std::size_t index = searchFrom; index < latencyPictures_.size(); ++index) {
                const auto& picture = latencyPictures_[index];
                if (picture.presentationTimeNanoseconds > nextDrawn) {
                    break;
                }
                if (picture.presentationTimeNanoseconds < drawn.timeNanoseconds ||
                    picture.colour != drawn.colour) {
                    continue;
                }
                searchFrom = index;
                const auto since = [&](std::uint64_t time) {
                    return static_cast<double>(static_cast<std::int64_t>(time - drawn.timeNanoseconds)) / 1e6;
                };
                decoded.push_back(since(picture.timeNanoseconds));
                grab.push_back(since(picture.presentationTimeNanoseconds));
                if (const auto traced = firstSends.find(picture.presentationTimeNanoseconds);
                    traced != firstSends.end()) {
                    wire.push_back(since(traced->second));
                } else if (firstSends.empty()) {
                    const auto send =
                        std::find_if(sends_.begin(), sends_.end(), [&](const HostSendLog::Send& value) {
                            return value.timeNanoseconds >= picture.presentationTimeNanoseconds &&
                                   value.byteCount >= videoSendThreshold;
                        });
                    if (send != sends_.end() && send->timeNanoseconds <= picture.timeNanoseconds) {
                        wire.push_back(since(send->timeNanoseconds));
                    }
                }
                break;
            }
        }
        writeTrace();
        std::printf("\nEnd-to-end figures (%ux%u at %d frames a second, %s, loopback)\n", stream_.width,
                    stream_.height, stream_.framesPerSecond,
                    stream_.codec == StreamCodec::h264 ? "H.264 with x264" : "HEVC with x265");
        std::printf(" Glass latency over %zu colour changes (from the fill request to the X server):\n",
                    changes_.size());
        printLatency("glass to grab (capture timestamp)", percentiles(grab), changes_.size());
        if (!application_) {
            printLatency("glass to wire (host's first send)", percentiles(wire), changes_.size());
        }
        printLatency("glass to decoded (at the headset)", percentiles(decoded), changes_.size());
        std::printf(" Streaming a scrolling %ux%u desktop at %d frames a second with a tone, over %.1f s:\n",
                    stream_.width, stream_.height, stream_.framesPerSecond, load_.seconds);
        std::printf("  host CPU                           %6.1f %% of one core\n", load_.hostPercent);
        if (application_) {
            std::printf(
                "  application CPU while idle         %6.2f %% of one core before any session, %.2f %% after "
                "it "
                "(%lld s each)\n",
                idleBefore_, idleAfter_, static_cast<long long>(idlePeriod.count()));
        }
        std::printf("  host CPU per frame sent            %6.2f ms\n", load_.hostMillisecondsPerFrame);
        if (!load_.threads.empty() && load_.framesPerSecond > 0) {
            // The bench's own threads (headset simulator, drawing, tone) are among them, by their names.
            const double frames = load_.framesPerSecond * load_.seconds;
            std::printf("  CPU per frame sent, by thread of this process (ms):");
            for (std::size_t index = 0; index < std::min<std::size_t>(load_.threads.size(), 12); ++index) {
                std::printf("%s %s %.2f", index == 0 ? "" : ",", load_.threads[index].first.c_str(),
                            load_.threads[index].second / frames);
            }
            std::printf("\n");
        }
        std::printf("  headset simulator and drawing      %6.1f %% of one core (not counted above)\n",
                    load_.simulatorAndDrawingPercent);
        if (load_.xvfbPercent) {
            std::printf("  X server (Xvfb, its own process)   %6.1f %% of one core (not counted above)\n",
                        *load_.xvfbPercent);
        }
        std::printf("  screen drawn                       %6.1f frames/s\n", load_.drawnFramesPerSecond);
        if (load_.drawingsGrabbed) {
            std::printf(
                "  screen grabbed                     %6.1f frames/s; %zu of %zu drawings grabbed, %.3f per "
                "drawn frame\n",
                load_.grabsPerSecond, *load_.drawingsGrabbed, load_.drawings,
                static_cast<double>(*load_.drawingsGrabbed) /
                    static_cast<double>(std::max<std::size_t>(load_.drawings, 1)));
        }
        std::printf(
            "  distinct drawings received         %6.1f frames/s; %zu of %zu drawings, %.3f per drawn "
            "frame\n",
            load_.distinctDrawingsPerSecond(), load_.drawingsReceived, load_.drawings,
            load_.receivedPerDrawing());
        std::printf("  video received                     %6.1f frames/s, %.1f Mbit/s\n",
                    load_.framesPerSecond, load_.megabitsPerSecond);
        std::printf("  audio received                     %6.1f chunks/s\n", load_.chunksPerSecond);
        std::printf(" Audio capture timestamp to datagram at the headset:\n");
        printLatency("while the desktop scrolls, tone", percentiles(audioLatencies_), audioLatencies_.size());
        printLatency("while only the patch changes", percentiles(quietAudioLatencies_),
                     quietAudioLatencies_.size());
        std::printf(" Clock synchronisation round trips right after receiverReady:");
        for (const double time : startSynchronizations_) {
            std::printf(" %.2f ms", time);
        }
        std::printf("\n");
        printFfmpegComparison(percentiles(decoded));
        if (FrameStageTrace::global().isEnabled()) {
            printStageTable("while only the patch changes", latencyStages_);
            printStageTable("while the desktop scrolls", loadStages_);
        }
        if (application_) {
            std::printf(" Persona camera, headset to app (%llu frames at the app in %lld s):\n",
                        static_cast<unsigned long long>(cameraFrames_),
                        static_cast<long long>(cameraPeriod.count()));
            printLatency("colour change, headset to app", percentiles(cameraLatencies_),
                         cameraLatencies_.size());
        }
        if (application_) {
            std::printf(
                " Microphone, headset to recorder (a pulse every %d chunks of 10 ms; %d of %d chunks sent "
                "late):\n",
                MicrophonePulseTrain::chunksPerPulse, microphoneLateChunks_,
                microphoneWarmUpChunks + microphoneMeasuredChunks);
            printLatency("pulse, headset to recorder", percentiles(microphoneLatencies_), microphonePulses_);
            MicrophonePulseTrain::printEach(microphonePulseLatencies_);
        }
        if (!soakSamples_.empty()) {
            std::printf(
                " Application resident memory over the soak (%zu video frames, %llu camera frames at the "
                "app):\n",
                soakVideoFrames_, static_cast<unsigned long long>(soakCameraFrames_));
            double afterFirstMinute = 0;
            double highest = 0;
            for (const auto& [seconds, mebibytes] : soakSamples_) {
                if (seconds % 60 == 0) {
                    std::printf("  at %4d s  %7.1f MiB\n", seconds, mebibytes);
                }
                if (seconds == 60) {
                    afterFirstMinute = mebibytes;
                }
                if (seconds >= 60) {
                    highest = std::max(highest, mebibytes);
                }
            }
            if (afterFirstMinute > 0) {
                std::printf(
                    "  growth after the first minute: %+.1f MiB at the end, %+.1f MiB at the highest\n",
                    soakSamples_.back().second - afterFirstMinute, highest - afterFirstMinute);
            }
            if (soakResident_) {
                std::printf(
                    "  at the end by kind: %.1f MiB anonymous, %.1f MiB file-backed, %.1f MiB shared "
                    "memory\n",
                    soakResident_->anonymous, soakResident_->file, soakResident_->shared);
            }
        }
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
        std::printf(" Machine load average at the end: %s; %u cores, %d of them usable here\n",
                    loadAverage().c_str(), std::thread::hardware_concurrency(), usable);
    }

    void printFfmpegComparison(const Percentiles& hostDecoded) const {
        if (!ffmpeg_.measured) {
            std::printf(" %s\n",
                        ffmpeg_.missing.empty() ? "no comparison with ffmpeg" : ffmpeg_.missing.c_str());
            return;
        }
        const auto ffmpegDecoded = percentiles(ffmpeg_.decoded);
        std::printf(" Side by side with %s\n", ffmpeg_.description.c_str());
        std::printf(
            "  (the same patch changes and scrolling desktop, ffmpeg alone after the host's session; the\n"
            "  host's CPU includes its audio, ffmpeg encodes no sound)\n");
        std::printf("  %-34s %9s %9s %12s\n", "", "host", "ffmpeg", "host/ffmpeg");
        const auto row = [](const char* name, double host, double ffmpeg) {
            std::printf("  %-34s %9.2f %9.2f %12.2f\n", name, host, ffmpeg, ffmpeg > 0 ? host / ffmpeg : 0.0);
        };
        row("CPU per frame (ms)", load_.hostMillisecondsPerFrame, ffmpeg_.millisecondsPerFrame);
        row("CPU (% of one core)", load_.hostPercent, ffmpeg_.cpuPercent);
        row("frames/s while scrolling", load_.framesPerSecond, ffmpeg_.framesPerSecond);
        // Per picture of a drawing of its own: the host's, by when its pictures were grabbed; ffmpeg's, by
        // what its pictures show (one like the picture before it repeats a drawing).
        const double hostDistinct = load_.distinctDrawingsPerSecond();
        if (ffmpeg_.distinctPicturesPerSecond > 0 && hostDistinct > 0) {
            row("distinct drawings/s while scrolling", hostDistinct, ffmpeg_.distinctPicturesPerSecond);
            row("CPU per distinct drawing (ms)", load_.hostPercent * 10.0 / hostDistinct,
                ffmpeg_.cpuPercent * 10.0 / ffmpeg_.distinctPicturesPerSecond);
        }
        row("glass to decoded p50 (ms)", hostDecoded.p50, ffmpegDecoded.p50);
        row("glass to decoded p95 (ms)", hostDecoded.p95, ffmpegDecoded.p95);
        std::printf("  %-34s %9zu %9zu  of %zu\n", "colour changes seen decoded", hostDecoded.count,
                    ffmpegDecoded.count, ffmpeg_.changes);
        const auto waited = percentiles(ffmpeg_.waited);
        std::printf(
            "  (an ffmpeg picture counts as decoded its decoding time after its last datagram reached this\n"
            "  program, which decodes every one as the headset simulator does, and waited for that decoder\n"
            "  p50 %.2f ms, p95 %.2f ms, max %.2f ms while the patch changed)\n",
            waited.p50, waited.p95, waited.maximum);
    }

    const bool application_;
    std::string program_;
    pid_t hostPid_ = 0;
    double idleBefore_ = 0;
    double idleAfter_ = 0;
    std::vector<double> cameraLatencies_;
    std::uint64_t cameraFrames_ = 0;
    std::vector<std::optional<double>> microphonePulseLatencies_;
    std::vector<double> microphoneLatencies_;
    std::size_t microphonePulses_ = 0;
    int microphoneLateChunks_ = 0;
    std::uint64_t nextMicrophoneChunkID_ = 1;
    std::vector<std::pair<int, double>> soakSamples_;
    std::optional<ResidentKinds> soakResident_;
    std::size_t soakVideoFrames_ = 0;
    std::uint64_t soakCameraFrames_ = 0;

    EventLoopThread main_;
    EventLoopThread headsetLoop_;
    std::unique_ptr<X11PatternWindow> painter_;
    std::unique_ptr<LinuxHostServices> host_;
    std::unique_ptr<HeadsetSimulator> headset_;
    std::shared_ptr<std::uint16_t> hostPort_ = std::make_shared<std::uint16_t>(0);

    HeadsetRecords records_;
    std::atomic<bool> stopRecording_{false};
    std::future<void> recording_;

    std::vector<Change> changes_;
    std::vector<HostSendLog::Send> sends_;
    std::vector<DecodedPicture> latencyPictures_;
    std::vector<double> audioLatencies_;
    std::vector<double> quietAudioLatencies_;
    std::vector<FrameStageTrace::Entry> latencyStages_;
    std::vector<double> startSynchronizations_;
    std::vector<FrameStageTrace::Entry> loadStages_;
    // What is streamed: the picture's size as the video format gives it, and the capture's frame rate.
    struct Stream {
        unsigned width = 0;
        unsigned height = 0;
        int framesPerSecond = 0;
        StreamCodec codec = StreamCodec::h264;
    } stream_;
    struct Load {
        double seconds = 0;
        double hostPercent = 0;
        double simulatorAndDrawingPercent = 0;
        std::optional<double> xvfbPercent;
        double framesPerSecond = 0;
        double drawnFramesPerSecond = 0;
        // Drawings asked for in the measured window, and how many of them a grab (when the stage stamps
        // are on) and a picture at the headset showed.
        std::size_t drawings = 0;
        std::optional<std::size_t> drawingsGrabbed;
        double grabsPerSecond = 0;
        std::size_t drawingsReceived = 0;
        double hostMillisecondsPerFrame = 0;

        double receivedPerDrawing() const {
            return static_cast<double>(drawingsReceived) /
                   static_cast<double>(std::max<std::size_t>(drawings, 1));
        }
        double distinctDrawingsPerSecond() const { return receivedPerDrawing() * drawnFramesPerSecond; }
        double megabitsPerSecond = 0;
        double chunksPerSecond = 0;
        // CPU milliseconds over the window by thread name, the busiest first (the composed host only).
        std::vector<std::pair<std::string, double>> threads;
    } load_;
    // The same screen streamed by ffmpeg.
    struct Ffmpeg {
        // Why there are no figures, when there are none.
        std::string missing;
        std::string description;
        std::size_t changes = 0;
        std::vector<double> decoded;
        // How long ffmpeg's pictures waited for this program to decode them while the patch changed.
        std::vector<double> waited;
        bool measured = false;
        double cpuPercent = 0;
        double framesPerSecond = 0;
        double millisecondsPerFrame = 0;
        // Pictures while scrolling that show a drawing the picture before them did not (none when unknown).
        double distinctPicturesPerSecond = 0;
    } ffmpeg_;
};

}  // namespace
}  // namespace quillbridge

int main(int argc, char** argv) {
    // On a failure the host and the simulator are left as they are: their loops are still running, and the
    // environment ends every process with the namespace.
    // Each line as it is printed, also into a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool application = argc > 1 && std::string(argv[1]) == "--application";
    auto* bench = new quillbridge::EndToEndBench(application);
    try {
        const int status = bench->run();
        delete bench;
        return status;
    } catch (const std::exception& error) {
        std::cerr << "quillbridge_e2e_bench: " << error.what() << "\n";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}
