// The whole microphone program against a private PipeWire session with WirePlumber: the node appears when
// the host acquires the box over the socket, a tone written as packets is what an application records, and
// the node goes when the host retracts it or stops renewing the lease.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "support/microphone/MicrophoneProcessTestSupport.hpp"
#include "support/microphone/PropertyChannelTestClient.hpp"
#include "virtual_devices/MicrophoneDiagnosticsKeys.hpp"
#include "virtual_devices/MicrophonePacket.hpp"

namespace quillbridge {
namespace {

using namespace microphone;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto testLease = milliseconds(3000);

// The PipeWire node's information (all its properties) as pw-cli shows it, or nothing when there is no such
// node.
std::optional<std::string> microphoneNode() {
    std::string nodes = commandOutput("pw-cli ls Node 2>/dev/null");
    auto at = nodes.find("node.name = \"quillbridge-microphone\"");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    auto start = nodes.rfind("\tid ", at);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    std::string id = nodes.substr(start + 4, nodes.find(',', start) - start - 4);
    return commandOutput("pw-cli info " + id + " 2>/dev/null");
}

// Waits until the node exists (or is gone); the time it took, or nothing at the time-out.
std::optional<Clock::duration> waitForNode(bool present, Clock::duration timeout) {
    auto start = Clock::now();
    while (Clock::now() - start < timeout) {
        if (microphoneNode().has_value() == present) {
            return Clock::now() - start;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return std::nullopt;
}

class MicrophoneProgramPipeWireTests : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("QUILLBRIDGE_TEST_PIPEWIRE") == nullptr) {
            GTEST_SKIP() << "needs the PipeWire session of tests/support/run-desktop-services.sh --pipewire";
        }
        folder = std::filesystem::temp_directory_path() /
                 ("quillbridge-microphone-test." + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        program = std::make_unique<LoggedChildProcess>(
            std::vector<std::string>{QUILLBRIDGE_MICROPHONE_PROGRAM, "--foreground", "--lease-milliseconds",
                                     std::to_string(testLease.count())},
            (folder / "program.log").string());
        client = PropertyChannelTestClient::connectWhenReady(PropertyChannelTestClient::defaultPath(),
                                                             seconds(10));
        ASSERT_TRUE(client) << programLog();
    }
    void TearDown() override {
        client.reset();
        if (program) {
            EXPECT_EQ(program->stop(SIGTERM), 0) << programLog();
        }
        std::filesystem::remove_all(folder);
    }
    std::string programLog() const {
        std::ifstream file(folder / "program.log");
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    std::int64_t diagnostic(std::string_view key) {
        auto response = client->get(deviceObjectID, selector::diagnostics);
        if (!response) {
            return -1;
        }
        const auto& dictionary = std::get<PropertyChannelDictionary>(response->value);
        return std::get<std::int64_t>(*dictionary.find(key));
    }

    std::filesystem::path folder;
    std::unique_ptr<LoggedChildProcess> program;
    std::unique_ptr<PropertyChannelTestClient> client;
};

TEST_F(MicrophoneProgramPipeWireTests, TheNodeExistsWhileTheBoxIsAcquiredAndGoesAtOnceWhenReleased) {
    EXPECT_FALSE(microphoneNode().has_value());
    ASSERT_TRUE(client->setAcquired(true));
    ASSERT_TRUE(waitForNode(true, seconds(10))) << programLog();
    auto node = *microphoneNode();
    EXPECT_NE(node.find("media.class = \"Audio/Source\""), std::string::npos) << node;
    EXPECT_NE(node.find("node.description = \"Quillbridge Microphone\""), std::string::npos) << node;
    EXPECT_NE(node.find("quillbridge.device.uid = \"com.mossharbor.quillbridge.microphone.device.v2\""),
              std::string::npos)
        << node;
    ASSERT_TRUE(client->setAcquired(false));
    EXPECT_TRUE(waitForNode(false, seconds(5)));
}

TEST_F(MicrophoneProgramPipeWireTests, TheNodeGoesALeaseAfterTheLastRenewal) {
    ASSERT_TRUE(client->setAcquired(true));
    ASSERT_TRUE(waitForNode(true, seconds(10)));
    Clock::time_point lastRenewal;
    for (int renewal = 0; renewal < 3; ++renewal) {
        std::this_thread::sleep_for(milliseconds(1000));
        EXPECT_TRUE(microphoneNode().has_value()) << "renewals keep the node";
        ASSERT_TRUE(client->setAcquired(true));
        lastRenewal = Clock::now();
    }
    ASSERT_TRUE(waitForNode(false, testLease + seconds(5))) << programLog();
    // The node is seen gone no earlier than it went.
    EXPECT_GE(Clock::now() - lastRenewal, testLease) << "the node went before the lease ran out";
}

// The tone inside a recording: where it is, its silent runs of three samples or more (a sine brushes zero
// for at most two), and its frequency from zero crossings.
struct RecordedTone {
    std::size_t frameCount = 0;
    std::vector<std::size_t> gaps;
    double frequency = 0;
};

RecordedTone analyseTone(const std::vector<float>& samples) {
    auto loud = [](float sample) { return std::fabs(sample) > 1e-4f; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    RecordedTone tone;
    if (first >= last) {
        return tone;
    }
    tone.frameCount = static_cast<std::size_t>(last - first);
    std::size_t quiet = 0;
    int crossings = 0;
    for (auto sample = first; sample != last; ++sample) {
        quiet = loud(*sample) ? 0 : quiet + 1;
        if (quiet == 3) {
            tone.gaps.push_back(quiet);
        } else if (quiet > 3) {
            tone.gaps.back() = quiet;
        }
        if (sample + 1 != last && (*sample < 0) != (*(sample + 1) < 0)) {
            ++crossings;
        }
    }
    tone.frequency = crossings / 2.0 / (static_cast<double>(tone.frameCount) / 48000.0);
    return tone;
}

// The queue the writer asks the reader to hold: the most a host asks for (120 ms), as a host whose packets
// come late asks for more; the reader drops what is queued beyond twice its target.
constexpr std::uint32_t toneTargetFrames = 5760;
constexpr std::uint32_t tonePacketFrames = 480;

// Writes 2.5 s of the tone by the clock, as the host would: at real-time priority where it may, the target at
// once and then a 480-frame packet per 10 ms, with the lease renewed now and then. Requests go out without
// waiting for their answers, which are collected as they come: on a loaded machine a round trip to the
// program can take as long as a packet lasts, and a writer waiting for each would fall behind real time.
// A writer held up sends every packet that fell due meanwhile at once.
void writeTone(PropertyChannelTestClient& client, double frequency) {
    sched_param priority{};
    priority.sched_priority = 50;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    constexpr int packetCount = 250;
    constexpr int headStart = toneTargetFrames / tonePacketFrames;
    const auto start = Clock::now();
    auto due = [start](int packet) { return start + milliseconds(10) * std::max(0, packet - headStart + 1); };
    std::uint64_t frame = 0;
    int unanswered = 0;
    auto collectAnswer = [&](milliseconds timeout) {
        auto response = client.nextResponse(timeout);
        if (response) {
            EXPECT_EQ(response->status, status::ok) << "request " << response->requestID;
            --unanswered;
        }
        return response.has_value();
    };
    for (int packet = 0; packet < packetCount;) {
        while (packet < packetCount && Clock::now() >= due(packet)) {
            std::vector<float> samples(tonePacketFrames);
            for (auto& sample : samples) {
                sample =
                    static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * frame++ / 48000.0));
            }
            MicrophonePacketHeader header{7, 0, frame * 1'000'000'000 / 48000, 0, toneTargetFrames};
            ASSERT_TRUE(client.send(PropertyChannelTestClient::setRequest(
                deviceObjectID, selector::audioPacket,
                encodeMicrophonePacket(header, std::span<const float>(samples)))));
            ++unanswered;
            if (packet % 50 == 0) {
                ASSERT_TRUE(client.send(PropertyChannelTestClient::setRequest(boxObjectID, selector::acquired,
                                                                              std::uint32_t{1})));
                ++unanswered;
            }
            ++packet;
        }
        // The answers that come before the next packet falls due.
        while (packet < packetCount && unanswered > 0 && Clock::now() < due(packet)) {
            auto left = std::chrono::ceil<milliseconds>(due(packet) - Clock::now());
            if (!collectAnswer(left)) {
                break;
            }
        }
        if (packet < packetCount) {
            std::this_thread::sleep_until(due(packet));
        }
    }
    while (unanswered > 0) {
        ASSERT_TRUE(collectAnswer(seconds(5))) << unanswered << " requests unanswered";
    }
    priority.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &priority);
}

// A 440 Hz tone written in 10 ms packets at real-time pace is recorded by pw-record from the node as
// that tone, without gaps once the reader has buffered its target.
TEST_F(MicrophoneProgramPipeWireTests, AnApplicationRecordsTheToneTheHostWrites) {
    ASSERT_TRUE(client->setAcquired(true));
    ASSERT_TRUE(waitForNode(true, seconds(10)));
    auto recording = (folder / "recording.wav").string();
    LoggedChildProcess recorder({"pw-record", "--target", "quillbridge-microphone", "--rate", "48000",
                                 "--channels", "1", "--format", "f32", recording},
                                (folder / "pw-record.log").string());
    // The recorder streams from the node once the driver's IO runs.
    auto running = [this] {
        auto response = client->get(deviceObjectID, selector::isRunning);
        return response && response->value == PropertyChannelValue(1u);
    };
    auto waitUntilRunning = [&running](bool wanted) {
        auto deadline = Clock::now() + seconds(10);
        while (running() != wanted && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        return running() == wanted;
    };
    ASSERT_TRUE(waitUntilRunning(true)) << programLog();

    constexpr double frequency = 440;
    writeTone(*client, frequency);
    std::int64_t underflowsWhileWriting = diagnostic(diagnosticsKey::underflows);
    std::this_thread::sleep_for(milliseconds(200));
    recorder.stop(SIGINT);
    EXPECT_TRUE(waitUntilRunning(false)) << "with nobody recording the node pauses and the driver's IO stops";

    auto samples = readFloatWav(recording);
    ASSERT_GT(samples.size(), 48000u) << "recorded " << samples.size() << " samples";
    RecordedTone tone = analyseTone(samples);
    // The recorder too may lose a cycle to a late scheduler; most of the 2.5 s tone must be there.
    EXPECT_GT(tone.frameCount, 3 * 48000u / 2) << "most of the 2.5 s tone was recorded";
    // No gaps: the reader never runs dry. On a loaded (virtual) machine the audio server may miss the
    // deadline of a graph cycle or two, which silences the node's output for that time whatever the program
    // does: one such disturbance of up to three cycles (1536 frames) is tolerated, nothing more.
    EXPECT_EQ(underflowsWhileWriting, 0) << "the reader ran dry";
    EXPECT_LE(tone.gaps.size(), 1u) << "gaps in the recorded tone";
    std::size_t longestGap = tone.gaps.empty() ? 0 : *std::max_element(tone.gaps.begin(), tone.gaps.end());
    EXPECT_LE(longestGap, 1536u) << "a gap longer than three graph cycles";
    // The reader plays within ±2 % of real time (here at it, the queue held at its target).
    EXPECT_GE(tone.frequency, frequency * 0.975);
    EXPECT_LE(tone.frequency, frequency * 1.025);
    std::printf("recorded %zu samples, tone over %zu, %zu gaps (longest %zu), %.2f Hz, %lld underflows\n",
                samples.size(), tone.frameCount, tone.gaps.size(), longestGap, tone.frequency,
                static_cast<long long>(underflowsWhileWriting));
}

}  // namespace
}  // namespace quillbridge
