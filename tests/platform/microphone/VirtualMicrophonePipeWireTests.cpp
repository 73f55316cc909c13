// The host's virtual microphone against the real microphone program under a private PipeWire session: the
// host publishes the device, a recording application makes demand appear and vanish, and a tone the host
// submits is what the application records.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <thread>

#include "bridge/AudioObjectVirtualMicrophoneDevice.hpp"
#include "core/SteadyClock.hpp"
#include "platform/linux/microphone/PropertyChannelMicrophoneAudioObjectSystem.hpp"
#include "support/microphone/MicrophoneProcessTestSupport.hpp"

namespace quillbridge {
namespace {

using SteadyTime = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls every 10 ms until the deadline, then checks once more, so a condition that turned true
// during the last sleep still counts; with 10 s that is about 1000 polls.
template <class Predicate>
bool waitFor(Predicate predicate, SteadyTime::duration timeout) {
    auto deadline = SteadyTime::now() + timeout;
    while (SteadyTime::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// One nanosecond count from CLOCK_MONOTONIC: 2 s and 5 ns give 2'000'000'005.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Each test gets a running microphone program, a system connected over its default socket, and a
// device built on that system.
class VirtualMicrophonePipeWireTests : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("QUILLBRIDGE_TEST_PIPEWIRE") == nullptr) {
            GTEST_SKIP() << "needs the PipeWire session of tests/support/run-desktop-services.sh --pipewire";
        }
        // The process ID in the name keeps concurrent runs of this binary from sharing a folder or
        // log.
        folder_ = std::filesystem::temp_directory_path() /
                  ("quillbridge-virtual-microphone-test." + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        program_ = std::make_unique<LoggedChildProcess>(
            std::vector<std::string>{QUILLBRIDGE_MICROPHONE_PROGRAM, "--foreground"},
            (folder_ / "program.log").string());
        auto path = PropertyChannelMicrophoneAudioObjectSystem::defaultSocketPath();
        // An empty optional here means no socket path could be found, and setup stops.
        ASSERT_TRUE(path);
        system_ = std::make_shared<PropertyChannelMicrophoneAudioObjectSystem>(*path);
        // The device is only built once the program has published its box, or after 10 s with the
        // program's log attached.
        ASSERT_TRUE(
            waitFor([this] { return system_->translateUIDToBox(microphone::boxUID).has_value(); }, 10s))
            << programLog();
        device_ = std::make_unique<AudioObjectVirtualMicrophoneDevice>(
            system_, std::make_shared<PersonaAVTimingCoordinator>(), std::make_shared<SteadyClock>());
        // The handler stores the demand and the time of each change in atomics, which the test
        // thread reads while polling.
        device_->setDemandChangedHandler([this](bool isDemanded) {
            demand_ = isDemanded;
            (isDemanded ? demandOnAt_ : demandOffAt_) = SteadyTime::now();
        });
    }
    void TearDown() override {
        // The device goes first, then the system it shares, then the program they talk to; the
        // folder, holding the logs, goes last.
        device_.reset();
        system_.reset();
        program_.reset();
        std::filesystem::remove_all(folder_);
    }
    std::string programLog() const {
        std::ifstream file(folder_ / "program.log");
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path folder_;
    std::unique_ptr<LoggedChildProcess> program_;
    std::shared_ptr<PropertyChannelMicrophoneAudioObjectSystem> system_;
    std::unique_ptr<AudioObjectVirtualMicrophoneDevice> device_;
    std::atomic<bool> demand_{false};
    std::atomic<SteadyTime::time_point> demandOnAt_{};
    std::atomic<SteadyTime::time_point> demandOffAt_{};
};

TEST_F(VirtualMicrophonePipeWireTests, PublishedDeviceFollowsARecorderAndCarriesTheTone) {
    ASSERT_TRUE(device_->publish().has_value()) << programLog();
    EXPECT_TRUE(device_->rendererIsRunning());
    ASSERT_TRUE(waitFor(microphoneNodeExists, 10s)) << programLog();
    // Publishing alone brings no demand; only a recorder does.
    EXPECT_FALSE(demand_);

    auto recording = (folder_ / "recording.wav").string();
    // pw-record records the published node at 48 kHz mono float, the same format as the submitted
    // packets.
    auto recorder = std::make_unique<LoggedChildProcess>(
        std::vector<std::string>{"pw-record", "--target", "quillbridge-microphone", "--rate", "48000",
                                 "--channels", "1", "--format", "f32", recording},
        (folder_ / "pw-record.log").string());
    ASSERT_TRUE(waitFor([this] { return demand_.load(); }, 10s)) << "demand appears while pw-record records";

    // Two seconds of a 440 Hz tone in 10 ms packets at real-time pace.
    constexpr double frequency = 440;
    // 480 frames at 48000 Hz are 10 ms, so the 200 packets below are two seconds.
    constexpr int framesPerPacket = 480;
    std::uint64_t frame = 0;
    SteadyTime::duration submitTime{};
    auto start = SteadyTime::now();
    for (int packet = 0; packet < 200; ++packet) {
        Bytes samples;
        for (int index = 0; index < framesPerPacket; ++index, ++frame) {
            // Half amplitude; a 440 Hz period spans 48000 / 440 ≈ 109.1 frames.
            float value = 0.5f * float(std::sin(2 * std::numbers::pi * frequency * double(frame) / 48000));
            auto bits = std::bit_cast<std::uint32_t>(value);
            for (int byte = 0; byte < 4; ++byte) {
                // Little-endian bytes of the float's bits, low byte first.
                samples.push_back(static_cast<std::uint8_t>(bits >> (8 * byte)));
            }
        }
        const auto submitStart = SteadyTime::now();
        // `frame` already counts this packet's frames, so the first call passes 480 × 20833; the
        // host time is 30 ms past now.
        device_->submitAudio(frame * 20833, monotonicNanoseconds() + 30'000'000, 1440, framesPerPacket,
                             samples);
        // Only the call itself is timed; its average per packet is printed below.
        submitTime += SteadyTime::now() - submitStart;
        // Sleeping until start plus (packet + 1) × 10 ms keeps real-time pace without the drift of
        // relative sleeps.
        std::this_thread::sleep_until(start + (packet + 1) * 10ms);
    }
    // Lets the last packets reach the recording before the recorder stops.
    std::this_thread::sleep_for(200ms);

    // SIGINT lets pw-record finish the WAV file it writes.
    recorder->stop(SIGINT);
    const auto recorderStoppedAt = SteadyTime::now();
    ASSERT_TRUE(waitFor([this] { return !demand_.load(); }, 10s))
        << "demand vanishes after the recorder stops";
    const auto offDelay =
        std::chrono::duration_cast<std::chrono::milliseconds>(demandOffAt_.load() - recorderStoppedAt);

    auto samples = readFloatWav(recording);
    // More than one second of samples at 48 kHz.
    ASSERT_GT(samples.size(), 48000u);
    // Frequency from the rising zero crossings of the loud part.
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t index = 1; index < samples.size(); ++index) {
        // A rising crossing only counts when the step exceeds 0.01, so near-silent noise around
        // zero does not count.
        if (samples[index - 1] < 0 && samples[index] >= 0 &&
            std::abs(samples[index] - samples[index - 1]) > 0.01f) {
            if (crossings == 0) {
                first = index;
            }
            last = index;
            ++crossings;
        }
    }
    ASSERT_GT(crossings, 400u) << "the tone was recorded";
    // Crossings minus one periods over the frames between the first and last crossing: 881
    // crossings over 96000 frames give 880 × 48000 / 96000 = 440 Hz.
    const double measured = double(crossings - 1) * 48000 / double(last - first);
    // Three percent of 440 Hz allows 426.8 to 453.2 Hz.
    EXPECT_NEAR(measured, frequency, frequency * 0.03);

    std::printf(
        "demand off %lld ms after the recorder stopped (delay 750 ms); tone %.1f Hz; one packet's "
        "submission (socket round trip) %.1f us on average\n",
        static_cast<long long>(offDelay.count()), measured,
        std::chrono::duration<double, std::micro>(submitTime).count() / 200);
    device_->stop();
    EXPECT_FALSE(device_->rendererIsRunning());
    // After stop, the node must be gone within 10 s.
    EXPECT_TRUE(waitFor([] { return !microphoneNodeExists(); }, 10s)) << "stop retracts the device at once";
}

TEST_F(VirtualMicrophonePipeWireTests, AKilledProgramMakesTheDeviceUnavailableUntilItIsBack) {
    std::atomic<int> lost{0};
    std::atomic<int> back{0};
    // Counts losses and returns of availability; every loss must be of the unavailable kind.
    device_->setAvailabilityChangedHandler([&](std::optional<VirtualMicrophoneDeviceError> error) {
        if (error) {
            EXPECT_EQ(error->kind, VirtualMicrophoneDeviceError::Kind::driverDeviceUnavailable);
            ++lost;
        } else {
            ++back;
        }
    });
    ASSERT_TRUE(device_->publish().has_value()) << programLog();
    ASSERT_TRUE(waitFor(microphoneNodeExists, 10s)) << programLog();

    // SIGKILL ends the program without any cleanup of its own.
    program_->stop(SIGKILL);
    ASSERT_TRUE(waitFor([&] { return lost.load() == 1; }, 10s)) << "the channel's end tells the host at once";
    EXPECT_FALSE(device_->rendererIsRunning());
    EXPECT_EQ(back.load(), 0);

    // A separate log file keeps the killed program's log readable.
    program_ = std::make_unique<LoggedChildProcess>(
        std::vector<std::string>{QUILLBRIDGE_MICROPHONE_PROGRAM, "--foreground"},
        (folder_ / "program-again.log").string());
    // Allows 15 s for the heartbeat to find the program back and publish again.
    ASSERT_TRUE(waitFor([&] { return back.load() == 1; }, 15s)) << "a heartbeat publishes it again";
    EXPECT_TRUE(device_->rendererIsRunning());
    EXPECT_TRUE(waitFor(microphoneNodeExists, 10s));
    // The restart brings no second loss.
    EXPECT_EQ(lost.load(), 1);
}

TEST_F(VirtualMicrophonePipeWireTests, WithoutTheProgramPublishingSaysTheDriverIsNotInstalled) {
    // With no program running, publishing must fail as not installed.
    program_.reset();
    auto result = device_->publish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, VirtualMicrophoneDeviceError::Kind::driverNotInstalled);
}

}  // namespace
}  // namespace quillbridge
