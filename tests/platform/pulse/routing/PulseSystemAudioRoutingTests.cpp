// The desktop's sound while the host is muted, on a real sound server (PulseAudio, or PipeWire through
// pipewire-pulse): the host's mute controller with its routing and system-audio capture, as the host
// composes them, next to tones standing for the desktop's applications.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PulseTestTone.hpp"
#include "RefusedRenaming.hpp"
#include "TestRunTokens.hpp"
#include "capture/SystemAudioMuteController.hpp"
#include "core/Logger.hpp"
#include "platform/linux/pulse/ProcessRunToken.hpp"
#include "platform/linux/pulse/PulseAudioOutputMuteControls.hpp"
#include "platform/linux/pulse/PulseConnection.hpp"
#include "platform/linux/pulse/PulseHostAudioSink.hpp"
#include "platform/linux/pulse/PulseIntrospection.hpp"
#include "platform/linux/pulse/PulseSystemAudioRouter.hpp"
#include "platform/linux/pulse/PulseSystemAudioSource.hpp"
#include "platform/linux/pulse/SystemAudioRestoreRecordFile.hpp"
#include "support/DesktopServices.hpp"
#include "support/FakeAudioOutputMuteControls.hpp"
#include "support/PipedChildProcess.hpp"
#include "support/audio/ToneAnalysis.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

constexpr const char* sinkA = "quillbridge_sink_a";
constexpr const char* sinkB = "quillbridge_sink_b";
const std::string hostSink(PulseHostAudioSink::name);
constexpr double recordingSampleRate = 48000;

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A state of the server once it has settled after a change, or as it is when it does not: PulseAudio
// settles at once, PipeWire a moment later (WirePlumber links streams and picks the default on its own time).
template <class Read>
auto settled(Read read, const decltype(read())& expected) {
    eventually([&] { return read() == expected; });
    return read();
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Keeps the left channel of the last few seconds captured.
class RecentAudio final : public CaptureStreamOutput {
public:
    void captureStreamDidOutputVideoFrame(std::shared_ptr<const CapturedVideoFrame>) override {}
    void captureStreamDidOutputAudioBuffer(std::shared_ptr<AudioPCMBuffer> buffer) override {
        std::lock_guard lock(mutex_);
        const auto& left = buffer->floatChannels[0];
        samples_.insert(samples_.end(), left.begin(), left.end());
        if (samples_.size() > 4 * recordingSampleRate) {
            samples_.erase(samples_.begin(),
                           samples_.end() - static_cast<std::ptrdiff_t>(2 * recordingSampleRate));
        }
    }
    void captureStreamDidStop(const CaptureStreamFailure&) override {}

    void clear() {
        std::lock_guard lock(mutex_);
        samples_.clear();
    }
    // Whether the last half second carries every one of the tones.
    bool carries(const std::vector<double>& frequencies) {
        std::lock_guard lock(mutex_);
        if (samples_.size() < recordingSampleRate / 2) {
            return false;
        }
        const std::span<const float> recent(samples_.data() + samples_.size() - 24000, 24000);
        return std::ranges::all_of(frequencies, [&](double frequency) {
            return toneAmplitude(recent, recordingSampleRate, frequency) > 0.1;
        });
    }

private:
    std::mutex mutex_;
    std::vector<float> samples_;
};

// The loudest sample of half a second recorded from a sink's monitor, on a recorder of its own.
std::optional<float> monitorPeak(const std::string& sink) {
    const std::string command =
        "parec --device=" + sink +
        ".monitor --format=float32le --rate=48000 --channels=2 --raw --latency-msec=20 2>/dev/null";
    FILE* recorder = popen(command.c_str(), "r");
    if (recorder == nullptr) {
        return std::nullopt;
    }
    std::vector<float> samples(48000);
    const std::size_t read = std::fread(samples.data(), sizeof(float), samples.size(), recorder);
    pclose(recorder);
    if (read != samples.size()) {
        return std::nullopt;
    }
    float peak = 0;
    for (float sample : samples) {
        peak = std::max(peak, std::abs(sample));
    }
    return peak;
}

// A sink's monitor recorded from its start on for a few seconds, on a recorder of its own, to tell when a
// sound began there.
class MonitorRecording {
public:
    MonitorRecording(const std::string& sink, std::chrono::seconds length)
        : samples_(static_cast<std::size_t>(2 * recordingSampleRate) * length.count()) {
        const std::string command =
            "parec --device=" + sink +
            ".monitor --format=float32le --rate=48000 --channels=2 --raw --latency-msec=20 2>/dev/null";
        recorder_ = popen(command.c_str(), "r");
        if (recorder_ == nullptr) {
            return;
        }
        thread_ = std::thread([this] {
            // 10 ms a read: the time of the first read dates the recording's start.
            constexpr std::size_t chunk = 960;
            std::size_t filled = 0;
            while (filled < samples_.size()) {
                const std::size_t read = std::fread(samples_.data() + filled, sizeof(float),
                                                    std::min(chunk, samples_.size() - filled), recorder_);
                if (read == 0) {
                    break;
                }
                if (filled == 0) {
                    std::lock_guard lock(mutex_);
                    started_ = std::chrono::steady_clock::now() - 10ms;
                }
                filled += read;
            }
            samples_.resize(filled);
        });
    }
    ~MonitorRecording() {
        if (thread_.joinable()) {
            thread_.join();
        }
        if (recorder_ != nullptr) {
            pclose(recorder_);
        }
    }

    // Whether the recording runs.
    bool started() {
        std::lock_guard lock(mutex_);
        return started_.has_value();
    }
    // Once the recording is done: when its first sample louder than `level` was recorded, nothing when none.
    std::optional<std::chrono::steady_clock::time_point> firstSoundAbove(float level) {
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        const auto loud =
            std::ranges::find_if(samples_, [&](float sample) { return std::abs(sample) > level; });
        if (!started_ || loud == samples_.end()) {
            return std::nullopt;
        }
        const auto frame = static_cast<double>(loud - samples_.begin()) / 2;
        return *started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(frame / recordingSampleRate));
    }

private:
    std::vector<float> samples_;
    FILE* recorder_ = nullptr;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::thread thread_;
};

class PulseSystemAudioRoutingTest : public testing::Test {
protected:
    void SetUp() override {
        QUILLBRIDGE_NEEDS_DESKTOP_SERVICES(DesktopService::soundServer);
        std::string error;
        server_ = PulseConnection::connect("Quillbridge routing test", 10s, &error);
        ASSERT_NE(server_, nullptr) << error;
        // Each test starts with both sinks unmuted, sink A the default and no sink of the host.
        ASSERT_TRUE(run(std::string("pactl set-sink-mute ") + sinkA + " 0"));
        ASSERT_TRUE(run(std::string("pactl set-sink-mute ") + sinkB + " 0"));
        ASSERT_TRUE(run(std::string("pactl set-default-sink ") + sinkA));
        ASSERT_FALSE(sinkNamed(hostSink));
    }

    void TearDown() override {
        if (auto leftover = sinkNamed(hostSink)) {
            run("pactl unload-module " + std::to_string(leftover->ownerModule));
        }
    }

    std::unique_ptr<SystemAudioMuteController> makeController() {
        std::string error;
        auto controls = PulseAudioOutputMuteControls::connect(10s, &error);
        EXPECT_NE(controls, nullptr) << error;
        return std::make_unique<SystemAudioMuteController>(std::move(controls),
                                                           std::make_unique<PulseSystemAudioRouter>(10s));
    }

    std::unique_ptr<PulseTestTone> playTone(double frequency, std::string sink = {},
                                            bool refusesToMove = false) {
        std::string error;
        auto tone = PulseTestTone::start({frequency, std::move(sink), refusesToMove}, &error);
        EXPECT_NE(tone, nullptr) << error;
        return tone;
    }

    std::vector<PulseSinkSummary> sinks() {
        PulseConnection::Lock lock(*server_);
        return PulseIntrospection::sinks(*server_).value_or(std::vector<PulseSinkSummary>{});
    }
    std::optional<PulseSinkSummary> sinkNamed(const std::string& name) {
        for (const PulseSinkSummary& sink : sinks()) {
            if (sink.name == name) {
                return sink;
            }
        }
        return std::nullopt;
    }
    std::string defaultSink() {
        PulseConnection::Lock lock(*server_);
        return PulseIntrospection::defaultSinkName(*server_).value_or("");
    }
    // The name of the sink the tone plays into, empty when it is not playing.
    std::string sinkOf(const PulseTestTone& tone) {
        std::optional<std::vector<PulseSinkInputSummary>> streams;
        {
            PulseConnection::Lock lock(*server_);
            streams = PulseIntrospection::sinkInputs(*server_);
        }
        for (const PulseSinkInputSummary& stream : streams.value_or(std::vector<PulseSinkInputSummary>{})) {
            if (stream.index != tone.sinkInput()) {
                continue;
            }
            for (const PulseSinkSummary& sink : sinks()) {
                if (sink.index == stream.sink) {
                    return sink.name;
                }
            }
        }
        return {};
    }
    std::optional<bool> muted(const std::string& name) {
        auto sink = sinkNamed(name);
        return sink ? std::optional<bool>(sink->muted) : std::nullopt;
    }
    // The run token the host's sink carries, empty without one.
    std::string hostSinkOwner() {
        const std::string property(PulseHostAudioSink::ownerProperty);
        PulseConnection::Lock lock(*server_);
        for (const PulseSinkSummary& sink :
             PulseIntrospection::sinks(*server_, {property}).value_or(std::vector<PulseSinkSummary>{})) {
            if (sink.name == hostSink) {
                return sink.property(property);
            }
        }
        return {};
    }
    // Whether a client of the server carries the run token.
    bool ownerConnected(const std::string& token) {
        PulseConnection::Lock lock(*server_);
        auto owners =
            PulseIntrospection::clientProperties(*server_, std::string(PulseHostAudioSink::ownerProperty));
        return owners && std::ranges::find(*owners, token) != owners->end();
    }

    std::unique_ptr<PulseConnection> server_;
    std::shared_ptr<RecentAudio> capture_ = std::make_shared<RecentAudio>();
};

TEST_F(PulseSystemAudioRoutingTest, WhileMutedTheDesktopsSoundReachesTheCaptureAndNotTheSinks) {
    auto controller = makeController();
    PulseSystemAudioSource source({}, capture_);
    ASSERT_TRUE(source.start());
    // Before the session: a tone on sink B, which the user muted, and one on sink A, the default.
    ASSERT_TRUE(run(std::string("pactl set-sink-mute ") + sinkB + " 1"));
    auto before = playTone(440, sinkB);
    auto onDefault = playTone(660);
    ASSERT_TRUE(before && onDefault);
    ASSERT_TRUE(eventually([&] { return capture_->carries({660}); }));

    ASSERT_TRUE(controller->muteOutputDevices().has_value());
    EXPECT_EQ(settled([&] { return defaultSink(); }, hostSink), hostSink);
    EXPECT_TRUE(eventually([&] { return source.recordedSinkName() == hostSink; }));
    // During the session: a tone asking for sink A, and one on the default output.
    auto during = playTone(1000, sinkA);
    auto duringOnDefault = playTone(1500);
    ASSERT_TRUE(during && duringOnDefault);
    EXPECT_TRUE(eventually([&] { return capture_->carries({440, 660, 1000, 1500}); }));
    for (const auto* tone : {before.get(), onDefault.get(), during.get(), duringOnDefault.get()}) {
        EXPECT_EQ(settled([&] { return sinkOf(*tone); }, hostSink), hostSink);
    }
    EXPECT_EQ(settled([&] { return muted(sinkA); }, true), true);
    EXPECT_EQ(settled([&] { return muted(sinkB); }, true), true);
    EXPECT_EQ(settled([&] { return muted(hostSink); }, false), false);
    EXPECT_EQ(monitorPeak(sinkA), 0.0f);
    EXPECT_EQ(monitorPeak(sinkB), 0.0f);

    controller->restoreSavedMuteStates();
    EXPECT_TRUE(eventually([&] { return !sinkNamed(hostSink); }));
    EXPECT_EQ(settled([&] { return defaultSink(); }, sinkA), sinkA);
    EXPECT_EQ(settled([&] { return sinkOf(*before); }, sinkB), sinkB);
    EXPECT_EQ(settled([&] { return sinkOf(*onDefault); }, sinkA), sinkA);
    EXPECT_EQ(settled([&] { return sinkOf(*during); }, sinkA), sinkA);
    // Born in the host's sink: given to the default output.
    EXPECT_EQ(settled([&] { return sinkOf(*duringOnDefault); }, sinkA), sinkA);
    EXPECT_EQ(settled([&] { return muted(sinkA); }, false), false);
    EXPECT_EQ(settled([&] { return muted(sinkB); }, true), true) << "the user's own mute stays";
    // Capture is back on the default sink's monitor and hears what plays there.
    EXPECT_TRUE(eventually([&] { return source.recordedSinkName() == sinkA; }));
    capture_->clear();
    EXPECT_TRUE(eventually([&] { return capture_->carries({660, 1000, 1500}); }));
}

TEST_F(PulseSystemAudioRoutingTest, NotMutingMovesNothing) {
    auto controller = makeController();
    PulseSystemAudioSource source({}, capture_);
    ASSERT_TRUE(source.start());
    auto tone = playTone(440, sinkB);
    ASSERT_TRUE(tone);
    // What a session that does not mute the host asks.
    controller->restoreSavedMuteStates();
    EXPECT_FALSE(controller->isActive());
    EXPECT_TRUE(eventually([&] { return !sinkNamed(hostSink); }));
    EXPECT_EQ(settled([&] { return defaultSink(); }, sinkA), sinkA);
    EXPECT_EQ(settled([&] { return sinkOf(*tone); }, sinkB), sinkB);
    EXPECT_EQ(source.recordedSinkName(), sinkA);
}

TEST_F(PulseSystemAudioRoutingTest, TheUsersChoicesDuringTheSessionStand) {
    // A sink that goes away during the session, with a stream on it.
    ASSERT_TRUE(run("pactl load-module module-null-sink sink_name=quillbridge_sink_c rate=48000"));
    auto onC = playTone(440, "quillbridge_sink_c");
    auto onB = playTone(660, sinkB);
    ASSERT_TRUE(onC && onB);
    auto controller = makeController();
    ASSERT_TRUE(controller->muteOutputDevices().has_value());
    ASSERT_EQ(settled([&] { return sinkOf(*onC); }, hostSink), hostSink);

    ASSERT_TRUE(run("pactl unload-module " + std::to_string(sinkNamed("quillbridge_sink_c")->ownerModule)));
    // The user picks sink B as the default and moves the tone on it back there.
    ASSERT_TRUE(run(std::string("pactl set-default-sink ") + sinkB));
    ASSERT_TRUE(run("pactl move-sink-input " + std::to_string(onB->sinkInput()) + " " + sinkB));
    ASSERT_TRUE(eventually([&] { return defaultSink() == sinkB && sinkOf(*onB) == sinkB; }));

    controller->restoreSavedMuteStates();
    EXPECT_TRUE(eventually([&] { return !sinkNamed(hostSink); }));
    EXPECT_EQ(settled([&] { return defaultSink(); }, sinkB), sinkB);
    EXPECT_EQ(settled([&] { return sinkOf(*onB); }, sinkB), sinkB);
    // Its sink is gone: the default output.
    EXPECT_EQ(settled([&] { return sinkOf(*onC); }, sinkB), sinkB);
}

// Which sinks of the host's name a starting host removes: those whose owner has ended, and only those.
TEST_F(PulseSystemAudioRoutingTest, RecoveryRemovesOnlySinksWhoseOwnerHasEnded) {
    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    struct Case {
        const char* name;
        std::optional<std::string> owner;
        bool isRemoved;
    };
    const Case cases[] = {
        {"no owner: made by an earlier build", std::nullopt, true},
        {"this run's own", ProcessRunToken::current().text(), true},
        {"a run that ended", endedRunToken().text(), true},
        {"not a token", "someone-else", true},
        {"a run elsewhere that is not connected", runTokenText("another-boot", 4242, "17"), true},
        {"a process of this machine that runs", running.token(), false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // As a crash leaves it: the default output, the one it replaced named.
        std::string properties = std::string(PulseHostAudioSink::replacedDefaultProperty) + "=" + sinkA;
        if (testCase.owner) {
            properties += " " + std::string(PulseHostAudioSink::ownerProperty) + "=" + *testCase.owner;
        }
        ASSERT_TRUE(run("pactl load-module module-null-sink sink_name=" + hostSink + " 'sink_properties=\"" +
                        properties + "\"'"));
        ASSERT_TRUE(run("pactl set-default-sink " + hostSink));
        ASSERT_EQ(settled([&] { return defaultSink(); }, hostSink), hostSink);
        ASSERT_EQ(hostSinkOwner(), testCase.owner.value_or(""));

        PulseSystemAudioRouter(10s).recoverAbandonedRouting();
        // The router returns once its own connection saw the sink go; pipewire-pulse tells each client of a
        // change on its own time, so this connection may learn of it a moment later.
        EXPECT_EQ(settled([&] { return sinkNamed(hostSink).has_value(); }, !testCase.isRemoved),
                  !testCase.isRemoved);
        const std::string expectedDefault = testCase.isRemoved ? std::string(sinkA) : hostSink;
        EXPECT_EQ(settled([&] { return defaultSink(); }, expectedDefault), expectedDefault);
        TearDown();
        ASSERT_TRUE(run(std::string("pactl set-default-sink ") + sinkA));
        ASSERT_TRUE(eventually([&] { return !sinkNamed(hostSink); }));
    }
}

// A host that this machine cannot see (on another machine, or of another boot) keeps its sink while it is
// connected to the server; once it has gone without restoring, as after a crash, a starting host removes it.
TEST_F(PulseSystemAudioRoutingTest, ASinkOfAHostElsewhereStaysWhileThatHostIsConnected) {
    auto tone = playTone(440, sinkA);
    ASSERT_TRUE(tone);
    const std::string elsewhere = runTokenText("another-boot", 4242, "17");
    auto remote = std::make_unique<PulseSystemAudioRouter>(10s, *ProcessRunToken::parse(elsewhere));
    ASSERT_TRUE(remote->routeDesktopAudioToCapture());
    ASSERT_EQ(hostSinkOwner(), elsewhere);
    ASSERT_EQ(settled([&] { return defaultSink(); }, hostSink), hostSink);
    ASSERT_EQ(settled([&] { return sinkOf(*tone); }, hostSink), hostSink);

    PulseSystemAudioRouter(10s).recoverAbandonedRouting();
    EXPECT_TRUE(sinkNamed(hostSink).has_value());
    EXPECT_EQ(defaultSink(), hostSink);
    EXPECT_EQ(sinkOf(*tone), hostSink);

    // Its connection goes; the sink, its streams and the default stay, as after a crash.
    remote.reset();
    ASSERT_TRUE(eventually([&] { return !ownerConnected(elsewhere); }));
    ASSERT_TRUE(sinkNamed(hostSink).has_value());
    PulseSystemAudioRouter(10s).recoverAbandonedRouting();
    EXPECT_TRUE(eventually([&] { return !sinkNamed(hostSink); }));
    EXPECT_EQ(settled([&] { return defaultSink(); }, sinkA), sinkA);
    EXPECT_EQ(settled([&] { return sinkOf(*tone); }, sinkA), sinkA);
}

// A restore is done when the router returns, on the server as its own connection sees it: a routing or a
// recovery right after it (a session that follows at once, the guard) finds nothing of it left over.
TEST_F(PulseSystemAudioRoutingTest, NothingIsLeftOverForARoutingRightAfterARestore) {
    ScopedLogCapture logs;
    PulseSystemAudioRouter router(10s);
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(router.routeDesktopAudioToCapture());
        router.restoreDesktopAudioRouting();
    }
    router.recoverAbandonedRouting();
    EXPECT_THAT(logs.messages("SystemAudioMuteController"),
                testing::Each(testing::StartsWith("The desktop's sound goes to the capture through ")));
    EXPECT_TRUE(eventually([&] { return !sinkNamed(hostSink); }));
}

TEST_F(PulseSystemAudioRoutingTest, AStreamThatRefusesToMoveStaysAndIsLoggedOnce) {
    ScopedLogCapture logs;
    auto fixedBefore = playTone(440, sinkB, true);
    auto movable = playTone(660, sinkB);
    ASSERT_TRUE(fixedBefore && movable);
    auto controller = makeController();
    ASSERT_TRUE(controller->muteOutputDevices().has_value());
    auto fixedDuring = playTone(1000, sinkB, true);
    ASSERT_TRUE(fixedDuring);
    const auto refusals = [&] {
        std::vector<std::string> found;
        for (const std::string& message : logs.messages("SystemAudioMuteController")) {
            if (message.starts_with("An audio stream refuses to move")) {
                found.push_back(message);
            }
        }
        return found;
    };
    ASSERT_TRUE(eventually([&] { return refusals().size() == 2; }));
    EXPECT_THAT(refusals(), testing::UnorderedElementsAre(
                                "An audio stream refuses to move and stays on its output: stream=" +
                                    std::to_string(fixedBefore->sinkInput()),
                                "An audio stream refuses to move and stays on its output: stream=" +
                                    std::to_string(fixedDuring->sinkInput())));
    EXPECT_EQ(settled([&] { return sinkOf(*fixedBefore); }, sinkB), sinkB);
    EXPECT_EQ(settled([&] { return sinkOf(*fixedDuring); }, sinkB), sinkB);
    EXPECT_EQ(settled([&] { return sinkOf(*movable); }, hostSink), hostSink);

    controller->restoreSavedMuteStates();
    EXPECT_EQ(settled([&] { return sinkOf(*fixedBefore); }, sinkB), sinkB);
    EXPECT_EQ(settled([&] { return sinkOf(*movable); }, sinkB), sinkB);
    EXPECT_EQ(refusals().size(), 2u);
}

// A program the tests start, named by CTest in the environment: missing, the test is skipped, or fails
// where the services are required.
std::optional<std::string> requiredProgram(const char* variable) {
    if (const char* program = std::getenv(variable)) {
        return std::string(program);
    }
    return std::nullopt;
}

#define REQUIRE_PROGRAM(name, variable)                                               \
    const std::optional<std::string> name = requiredProgram(variable);                \
    if (!name) {                                                                      \
        const char* require = std::getenv("QUILLBRIDGE_REQUIRE_SERVICES");            \
        if (require != nullptr && std::string(require) == "1") {                      \
            FAIL() << variable << " names a program the test runs (CTest sets it)";   \
        }                                                                             \
        GTEST_SKIP() << variable << " names a program the test runs (CTest sets it)"; \
    }

bool isRunning(pid_t pid) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (status == nullptr) {
        return false;
    }
    int readPid = 0;
    char state = 0;
    const bool read = std::fscanf(status, "%d (%*[^)]) %c", &readPid, &state) == 2;
    std::fclose(status);
    return read && state != 'Z';
}

// What a standing-in host writes on its standard output up to and with the first line that `isLast`, or
// until it ends.
template <typename Predicate>
std::string readThroughLine(int descriptor, Predicate isLast) {
    std::string text;
    std::string line;
    for (char character = 0;;) {
        const ssize_t count = ::read(descriptor, &character, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count != 1) {
            return text;
        }
        text += character;
        if (character != '\n') {
            line += character;
        } else if (isLast(std::exchange(line, {}))) {
            return text;
        }
    }
}

// Everything a standing-in host writes on its standard output until it ends.
std::string readToEnd(int descriptor) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// The helper program standing in for the host, muted as in a session: the user had muted sink B before,
// a tone plays on sink A, the default.
class PulseSystemAudioCrashTest : public PulseSystemAudioRoutingTest {
protected:
    void SetUp() override {
        PulseSystemAudioRoutingTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_NE(runtime, nullptr);
        record_ = std::string(runtime) + "/quillbridge-test-sound-restore";
        std::filesystem::remove(record_);
        ASSERT_TRUE(run(std::string("pactl set-sink-mute ") + sinkB + " 1"));
        // On sink A by name: PulseAudio may place a stream without one by what earlier tests did.
        tone_ = playTone(440, sinkA);
        ASSERT_TRUE(tone_);
        ASSERT_EQ(settled([&] { return sinkOf(*tone_); }, sinkA), sinkA);
    }
    void TearDown() override {
        if (host_.pid > 0) {
            ::kill(host_.pid, SIGKILL);
            ::waitpid(host_.pid, nullptr, 0);
            ::close(host_.toChild);
            ::close(host_.fromChild);
        }
        if (guard_ > 0 && isRunning(guard_)) {
            ::kill(guard_, SIGKILL);
        }
        PulseSystemAudioRoutingTest::TearDown();
    }

    // Starts the host and waits until it is muted.
    void startMutedHost(const std::string& helper, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--record", record_.string()});
        host_ = startPipedChild(helper.c_str(), std::move(arguments));
        ASSERT_GT(host_.pid, 0);
        // Its log comes first, on the same output.
        std::string said;
        readThroughLine(host_.fromChild, [&](const std::string& line) {
            said = line;
            return line.starts_with("muted ");
        });
        if (!said.starts_with("muted ")) {
            FAIL() << "the host ended before muting";
        }
        guard_ = std::stoi(said.substr(6));
        // What a muted session looks like.
        ASSERT_EQ(settled([&] { return defaultSink(); }, hostSink), hostSink);
        ASSERT_EQ(settled([&] { return sinkOf(*tone_); }, hostSink), hostSink);
        ASSERT_EQ(settled([&] { return muted(sinkA); }, true), true);
        struct stat status {};
        ASSERT_EQ(::stat(record_.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    // Ends the host as a crash would.
    void killHost() {
        ASSERT_EQ(::kill(host_.pid, SIGKILL), 0);
        ::waitpid(host_.pid, nullptr, 0);
        ::close(host_.toChild);
        ::close(host_.fromChild);
        host_ = {};
    }
    // The user's sound as it was before the session: the tone on sink A, which plays, sink B still muted by
    // the user, sink A the default and no sink of the host.
    bool soundIsBack() {
        return !sinkNamed(hostSink) && defaultSink() == sinkA && sinkOf(*tone_) == sinkA &&
               muted(sinkA) == false && muted(sinkB) == true;
    }

    std::filesystem::path record_;
    std::unique_ptr<PulseTestTone> tone_;
    PipedChild host_;
    pid_t guard_ = -1;
};

TEST_F(PulseSystemAudioCrashTest, AHostKilledMidSessionHasItsGuardGiveTheSoundBack) {
    REQUIRE_PROGRAM(helper, "QUILLBRIDGE_ROUTING_HELPER");
    REQUIRE_PROGRAM(guardProgram, "QUILLBRIDGE_SOUND_GUARD");
    startMutedHost(*helper, {"--guard", *guardProgram});
    ASSERT_GT(guard_, 0);
    ASSERT_TRUE(isRunning(guard_));

    // Sink A is muted: its monitor is silent until the tone plays there again.
    MonitorRecording recording(sinkA, 3s);
    ASSERT_TRUE(eventually([&] { return recording.started(); }));
    std::this_thread::sleep_for(200ms);
    killHost();
    const auto killed = std::chrono::steady_clock::now();
    while (!soundIsBack() && std::chrono::steady_clock::now() - killed < 2s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(soundIsBack()) << "within 2 s of the host's end";
    EXPECT_FALSE(sinkNamed(hostSink));
    EXPECT_EQ(defaultSink(), sinkA);
    EXPECT_EQ(sinkOf(*tone_), sinkA);
    EXPECT_EQ(muted(sinkA), false);
    EXPECT_EQ(muted(sinkB), true) << "the user's own mute stays";
    const auto audible = recording.firstSoundAbove(0.05f);
    ASSERT_TRUE(audible.has_value()) << "the tone plays on the real sink";
    EXPECT_GT(*audible, killed - 50ms) << "not before the host's end";
    EXPECT_LT(*audible - killed, 2s) << "the tone plays on the real sink within 2 s";
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(record_); }));
    EXPECT_TRUE(eventually([&] { return !isRunning(guard_); })) << "the guard ends once it has restored";
}

TEST_F(PulseSystemAudioCrashTest, AHostKilledWithItsGuardHasTheNextStartGiveTheSoundBack) {
    REQUIRE_PROGRAM(helper, "QUILLBRIDGE_ROUTING_HELPER");
    REQUIRE_PROGRAM(guardProgram, "QUILLBRIDGE_SOUND_GUARD");
    startMutedHost(*helper, {"--guard", *guardProgram});
    ASSERT_GT(guard_, 0);
    ASSERT_EQ(::kill(guard_, SIGKILL), 0);
    killHost();
    // What the crash left: the sound goes nowhere, and sink A stays muted.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(sinkNamed(hostSink).has_value());
    ASSERT_EQ(defaultSink(), hostSink);
    ASSERT_EQ(sinkOf(*tone_), hostSink);
    ASSERT_EQ(muted(sinkA), true);

    ScopedLogCapture logs;
    std::string error;
    auto controls = PulseAudioOutputMuteControls::connect(10s, &error);
    ASSERT_NE(controls, nullptr) << error;
    auto controller = std::make_unique<SystemAudioMuteController>(
        std::move(controls), std::make_unique<PulseSystemAudioRouter>(10s),
        std::make_unique<SystemAudioRestoreRecordFile>(record_));
    // Its queue undoes it at construction; a call on the queue waits for that.
    EXPECT_FALSE(controller->isActive());
    EXPECT_TRUE(eventually([&] { return soundIsBack(); }));
    EXPECT_FALSE(sinkNamed(hostSink));
    EXPECT_EQ(defaultSink(), sinkA) << "the default it replaced";
    EXPECT_EQ(sinkOf(*tone_), sinkA);
    EXPECT_EQ(muted(sinkA), false);
    EXPECT_EQ(muted(sinkB), true) << "the user's own mute stays";
    EXPECT_FALSE(std::filesystem::exists(record_));
    EXPECT_THAT(
        logs.messages("SystemAudioMuteController"),
        testing::IsSupersetOf(
            {std::string("Removed the private output left by an earlier run; its streams went to ") + sinkA,
             std::string("Unmuted an output that an earlier run left muted: device=") + sinkA}));
}

// A second host starting on the same sound server (another login, a system-wide server) leaves the routing
// and the mute of a host that runs alone; once that host has died, its next start gives the sound back.
TEST_F(PulseSystemAudioCrashTest, AStartingHostLeavesTheRoutingOfAHostThatRunsAlone) {
    REQUIRE_PROGRAM(helper, "QUILLBRIDGE_ROUTING_HELPER");
    startMutedHost(*helper, {});
    const std::string liveOwner = hostSinkOwner();
    ASSERT_EQ(tokenField(liveOwner, 1), std::to_string(host_.pid));
    const auto routingStands = [&] {
        EXPECT_EQ(hostSinkOwner(), liveOwner);
        EXPECT_EQ(defaultSink(), hostSink);
        EXPECT_EQ(sinkOf(*tone_), hostSink);
        EXPECT_EQ(muted(sinkA), true);
        EXPECT_TRUE(std::filesystem::exists(record_));
    };
    {
        std::string error;
        auto controls = PulseAudioOutputMuteControls::connect(10s, &error);
        ASSERT_NE(controls, nullptr) << error;
        SystemAudioMuteController second(
            std::move(controls), std::make_unique<PulseSystemAudioRouter>(10s),
            std::make_unique<SystemAudioRestoreRecordFile>(record_.string() + "-second"));
        // Its queue recovers at construction; a call on the queue waits for that.
        EXPECT_FALSE(second.isActive());
        routingStands();
    }
    routingStands();

    killHost();
    ASSERT_TRUE(eventually([&] { return !ownerConnected(liveOwner); }));
    std::string error;
    auto controls = PulseAudioOutputMuteControls::connect(10s, &error);
    ASSERT_NE(controls, nullptr) << error;
    SystemAudioMuteController next(std::move(controls), std::make_unique<PulseSystemAudioRouter>(10s),
                                   std::make_unique<SystemAudioRestoreRecordFile>(record_));
    EXPECT_FALSE(next.isActive());
    EXPECT_TRUE(eventually([&] { return soundIsBack(); }));
    EXPECT_FALSE(std::filesystem::exists(record_));
}

// The guard of a host that ended leaves alone what a host that runs has on the sound server: run with the
// ended host's own record, and with the record of a host started again at once in its place (the same path).
TEST_F(PulseSystemAudioCrashTest, TheGuardOfAnEndedHostLeavesTheRoutingOfAHostThatRunsAlone) {
    REQUIRE_PROGRAM(helper, "QUILLBRIDGE_ROUTING_HELPER");
    REQUIRE_PROGRAM(guardProgram, "QUILLBRIDGE_SOUND_GUARD");
    startMutedHost(*helper, {});
    const std::string liveOwner = hostSinkOwner();
    const ProcessRunToken ended = endedRunToken();
    const std::filesystem::path endedRecord = record_.string() + "-ended";
    ASSERT_TRUE(SystemAudioRestoreRecordFile(endedRecord, ended).save({}));
    struct Case {
        const char* name;
        std::filesystem::path record;
        bool recordStays;
    };
    for (const Case& testCase : {Case{"its own record", endedRecord, false},
                                 Case{"the record of the host that runs", record_, true}}) {
        SCOPED_TRACE(testCase.name);
        // Its host ended: its standard input is at its end from the start.
        ASSERT_TRUE(run(*guardProgram + " " + testCase.record.string() + " " + ended.text() + " </dev/null"));
        EXPECT_EQ(hostSinkOwner(), liveOwner);
        EXPECT_EQ(defaultSink(), hostSink);
        EXPECT_EQ(sinkOf(*tone_), hostSink);
        EXPECT_EQ(muted(sinkA), true);
        EXPECT_EQ(std::filesystem::exists(testCase.record), testCase.recordStays);
    }
    std::filesystem::remove(endedRecord);
}

// A host ended by signals restores the sound itself (no guard here) and exits normally: a hang-up mid-
// session, or two SIGTERMs, the second arriving while it ends (the helper waits to be told before its
// restore, so that the second reaches it then however fast it would restore).
TEST_F(PulseSystemAudioCrashTest, TerminationSignalsEndTheHostWithACleanRestore) {
    REQUIRE_PROGRAM(helper, "QUILLBRIDGE_ROUTING_HELPER");
    const std::string again = "Quit requested again; the host ends once it has put back what it changed";
    struct Case {
        const char* name;
        std::vector<int> signals;
    };
    for (const Case& testCase : {Case{"hang-up", {SIGHUP}}, Case{"two SIGTERMs", {SIGTERM, SIGTERM}}}) {
        SCOPED_TRACE(testCase.name);
        startMutedHost(*helper, {"--signals"});
        ASSERT_EQ(::kill(host_.pid, testCase.signals.front()), 0);
        std::string said =
            readThroughLine(host_.fromChild, [](const std::string& line) { return line == "ending"; });
        // Still there to be told (a helper that ended would make the write below a SIGPIPE).
        ASSERT_TRUE(said.ends_with("ending\n")) << said;
        for (std::size_t index = 1; index < testCase.signals.size(); ++index) {
            ASSERT_EQ(::kill(host_.pid, testCase.signals[index]), 0);
            said += readThroughLine(host_.fromChild, [&](const std::string& line) {
                return line.find(again) != std::string::npos;
            });
            ASSERT_TRUE(said.ends_with(again + "\n")) << said;
        }
        ASSERT_EQ(::write(host_.toChild, "\n", 1), 1);
        said += readToEnd(host_.fromChild);
        int status = 0;
        ASSERT_EQ(::waitpid(host_.pid, &status, 0), host_.pid);
        ::close(host_.toChild);
        ::close(host_.fromChild);
        host_ = {};
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended by a signal: " << status;
        EXPECT_THAT(said, testing::HasSubstr("restored\n"));
        std::size_t logged = 0;
        for (std::size_t at = said.find(again); at != std::string::npos; at = said.find(again, at + 1)) {
            ++logged;
        }
        EXPECT_EQ(logged, testCase.signals.size() - 1) << said;
        EXPECT_TRUE(eventually([&] { return soundIsBack(); }));
        EXPECT_FALSE(std::filesystem::exists(record_));
    }
}

// The record file: the user's own, replaced whole, and refused when it is not one.
TEST(SystemAudioRestoreRecordFileTest, KeepsTheNamesPrivatelyAndRefusesWhatIsNotARecord) {
    char pattern[] = "/tmp/quillbridge-record-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder(pattern);
    SystemAudioRestoreRecordFile record(folder / "record");
    EXPECT_EQ(record.load(), std::nullopt);
    ASSERT_TRUE(record.save({"alsa_output.pci-0000_00_1f.3.analog-stereo", "b"}));
    EXPECT_EQ(record.load(), (std::set<std::string>{"alsa_output.pci-0000_00_1f.3.analog-stereo", "b"}));
    struct stat status {};
    ASSERT_EQ(::stat((folder / "record").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_TRUE(record.save({}));
    EXPECT_EQ(record.load(), std::set<std::string>{}) << "muting in force, nothing of the host's muted";
    record.clear();
    EXPECT_EQ(record.load(), std::nullopt);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0) << "nothing left beside it";

    ScopedLogCapture logs;
    const auto write = [&](const std::string& text) {
        FILE* file = std::fopen((folder / "record").c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    };
    for (const std::string& bad :
         {std::string("something else\nsink\n"), std::string("quillbridge-host sound restore 1\nsink"),
          std::string("quillbridge-host sound restore 2\nsink\n"),
          std::string("quillbridge-host sound restore 2\nowner someone\nsink\n"),
          std::string("quillbridge-host sound restore 1\n\nsink\n"),
          std::string("quillbridge-host sound restore 1\n") + std::string(70000, 'x')}) {
        write(bad);
        EXPECT_EQ(record.load(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(folder / "record")) << "removed";
    }
    std::filesystem::create_symlink("/etc/hostname", folder / "record");
    EXPECT_EQ(record.load(), std::nullopt) << "a link is not followed";
    std::filesystem::remove_all(folder);
}

// A record names the run that wrote it. One of an earlier build (none named) is read; one of another run is
// read when that run has ended, and when it still runs it reads as none and stays.
TEST(SystemAudioRestoreRecordFileTest, ReadsTheRecordsOfEndedRunsAndOfEarlierBuilds) {
    char pattern[] = "/tmp/quillbridge-record-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path path = std::filesystem::path(pattern) / "record";
    {
        FILE* file = std::fopen(path.c_str(), "w");
        std::fputs("quillbridge-host sound restore 1\nquillbridge_sink_a\n", file);
        std::fclose(file);
    }
    EXPECT_EQ(SystemAudioRestoreRecordFile(path).load(), std::set<std::string>{"quillbridge_sink_a"});

    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    const ProcessRunToken live = *ProcessRunToken::parse(running.token());
    const ProcessRunToken ended = endedRunToken();
    const ProcessRunToken& self = ProcessRunToken::current();
    struct Case {
        const char* name;
        const ProcessRunToken& writer;
        const ProcessRunToken& reader;
        bool isRead;
    };
    for (const Case& testCase :
         {Case{"its own", self, self, true}, Case{"the ended run a guard watched", ended, ended, true},
          Case{"of an ended run", ended, self, true}, Case{"of a run that goes on", live, self, false}}) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(SystemAudioRestoreRecordFile(path, testCase.writer).save({"b"}));
        const auto loaded = SystemAudioRestoreRecordFile(path, testCase.reader).load();
        EXPECT_EQ(loaded, testCase.isRead ? std::optional<std::set<std::string>>({"b"}) : std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(path)) << "reading leaves it";
    }
    std::filesystem::remove_all(pattern);
}

// Removing the record removes the one this run read or wrote and nothing else: a record another run wrote
// since (a host started again at once, while the guard or the next start of the one before is still at it)
// stays as it was written.
TEST(SystemAudioRestoreRecordFileTest, ClearingRemovesOnlyTheRecordThatWasReadOrWritten) {
    char pattern[] = "/tmp/quillbridge-record-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder(pattern);
    const std::filesystem::path path = folder / "record";
    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    const ProcessRunToken live = *ProcessRunToken::parse(running.token());
    const ProcessRunToken ended = endedRunToken();
    const auto contents = [&] {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    const auto anotherRunWrites = [&](const std::set<std::string>& names) {
        return [&, names] { ASSERT_TRUE(SystemAudioRestoreRecordFile(path, live).save(names)); };
    };
    struct Case {
        const char* name;
        // Before the clear: this run reads the record an ended run left (as its guard or the next start
        // does), or writes its own (as a muted session does until it ends).
        bool reads;
        std::function<void()> meanwhile;
        bool stays;
    };
    for (const Case& testCase : {
             Case{"read, nothing since", true, [] {}, false},
             Case{"written, nothing since", false, [] {}, false},
             Case{"read, another run's since", true, anotherRunWrites({"b"}), true},
             Case{"written, another run's since", false, anotherRunWrites({"b"}), true},
             Case{"read, another run's with the same names since", true, anotherRunWrites({"a"}), true},
             Case{"read, rewritten in the same file since", true,
                  [&] {
                      FILE* file = std::fopen(path.c_str(), "w");
                      ASSERT_NE(file, nullptr);
                      std::fputs("quillbridge-host sound restore 1\nb\n", file);
                      std::fclose(file);
                  },
                  true},
             Case{"read, removed since", true, [&] { std::filesystem::remove(path); }, false},
         }) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(SystemAudioRestoreRecordFile(path, ended).save({"a"}));
        SystemAudioRestoreRecordFile record(path, testCase.reads ? ended : ProcessRunToken::current());
        if (testCase.reads) {
            ASSERT_EQ(record.load(), std::set<std::string>{"a"});
        } else {
            ASSERT_TRUE(record.save({"a"}));
        }
        testCase.meanwhile();
        const std::string written = contents();
        record.clear();
        EXPECT_EQ(std::filesystem::exists(path), testCase.stays);
        if (testCase.stays) {
            EXPECT_EQ(contents(), written) << "as the other run wrote it";
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), testCase.stays ? 1 : 0)
            << "nothing left beside it";
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(folder);
}

// The next start (or the guard) unmutes what an ended run left and removes its record, but not the record
// that a host started meanwhile wrote in its place.
TEST(SystemAudioRestoreRecordFileTest, RecoveryLeavesTheRecordOfAHostStartedMeanwhile) {
    char pattern[] = "/tmp/quillbridge-record-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path path = std::filesystem::path(pattern) / "record";
    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    const ProcessRunToken live = *ProcessRunToken::parse(running.token());
    const ProcessRunToken ended = endedRunToken();
    ASSERT_TRUE(SystemAudioRestoreRecordFile(path, ended).save({"speakers"}));
    auto outputs = std::make_shared<FakeAudioOutputMuteControls::State>();
    outputs->outputs = {"speakers"};
    outputs->controls["speakers"].muted = true;
    // Reported as the recovery unmutes, between its reading the record and removing it.
    outputs->observers["speakers"] = [&](bool) {
        EXPECT_TRUE(SystemAudioRestoreRecordFile(path, live).save({"headphones"}));
    };
    {
        SystemAudioMuteController controller(std::make_unique<FakeAudioOutputMuteControls>(outputs), nullptr,
                                             std::make_unique<SystemAudioRestoreRecordFile>(path, ended));
        // Its queue recovers at construction; a call on the queue waits for that.
        EXPECT_FALSE(controller.isActive());
    }
    EXPECT_FALSE(outputs->muted("speakers"));
    EXPECT_EQ(SystemAudioRestoreRecordFile(path, live).load(), std::set<std::string>{"headphones"});
    std::filesystem::remove_all(pattern);
}

// A folder of its own for a record and what lands beside it, removed with all it holds.
class RecordFolder {
public:
    RecordFolder() {
        char pattern[] = "/tmp/quillbridge-record-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            folder_ = pattern;
        }
    }
    ~RecordFolder() {
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }
    RecordFolder(const RecordFolder&) = delete;
    RecordFolder& operator=(const RecordFolder&) = delete;

    const std::filesystem::path& path() const { return folder_; }
    std::filesystem::path record() const { return folder_ / "record"; }
    // Where the run `run` (a token, or a process ID alone as an earlier build named it) takes the record
    // aside to remove it.
    std::filesystem::path aside(const std::string& run) const {
        return folder_ / ("record." + run + "-0.old");
    }
    std::set<std::string> names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path folder_;
};

// A file's bytes; nothing when no file is there.
std::optional<std::string> textOf(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Whether anything is there by that name, a link too.
bool isThere(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// A run that ended while it had a record aside to remove it (between the renaming and the removal or the
// putting back) left it beside the path, named after its run. The next read puts it back where no record is,
// never over one (it goes when that one says the same, and otherwise waits for a start that finds the path
// free), and leaves alone what a run that goes on has aside.
TEST(SystemAudioRestoreRecordFileTest, ReadingPutsBackWhatAnEndedRunLeftAside) {
    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    const ProcessRunToken live = *ProcessRunToken::parse(running.token());
    const ProcessRunToken ended = endedRunToken();
    const ProcessRunToken endedToo = endedRunToken();
    const ProcessRunToken& self = ProcessRunToken::current();
    enum class AtThePath { nothing, anotherRecord, theSameRecord };
    enum class Outcome { putBack, removed, staysAside };
    struct Case {
        const char* name;
        // The run that took it aside.
        std::string takenBy;
        // The run whose record it is.
        const ProcessRunToken& writer;
        AtThePath atThePath;
        Outcome outcome;
        std::optional<std::set<std::string>> loaded;
        // A link by the aside name, to a record elsewhere.
        bool isLink = false;
    };
    const std::set<std::string> left{"speakers"};
    const std::set<std::string> there{"headphones"};
    for (const Case& testCase : {
             Case{"an ended run's, no record", ended.text(), ended, AtThePath::nothing, Outcome::putBack,
                  left},
             Case{"an ended run's, another record", ended.text(), ended, AtThePath::anotherRecord,
                  Outcome::staysAside, there},
             Case{"an ended run's, the same record", ended.text(), ended, AtThePath::theSameRecord,
                  Outcome::removed, left},
             Case{"a running host's record an ended run took aside", ended.text(), live, AtThePath::nothing,
                  Outcome::putBack, std::nullopt},
             Case{"a run's that goes on", live.text(), ended, AtThePath::nothing, Outcome::staysAside,
                  std::nullopt},
             Case{"this run's", self.text(), ended, AtThePath::nothing, Outcome::staysAside, std::nullopt},
             Case{"an earlier build's, its process ended", tokenField(ended.text(), 1), ended,
                  AtThePath::nothing, Outcome::putBack, left},
             Case{"an earlier build's, its process runs", std::to_string(running.pid()), ended,
                  AtThePath::nothing, Outcome::staysAside, std::nullopt},
             Case{"a link, not a file", ended.text(), ended, AtThePath::nothing, Outcome::staysAside,
                  std::nullopt, true},
         }) {
        SCOPED_TRACE(testCase.name);
        RecordFolder folder;
        ASSERT_FALSE(folder.path().empty());
        const std::filesystem::path record = folder.record();
        const std::filesystem::path aside = folder.aside(testCase.takenBy);
        ASSERT_TRUE(SystemAudioRestoreRecordFile(record, testCase.writer).save(left));
        if (testCase.isLink) {
            std::filesystem::rename(record, folder.path() / "elsewhere");
            std::filesystem::create_symlink(folder.path() / "elsewhere", aside);
        } else {
            std::filesystem::rename(record, aside);
        }
        const std::optional<std::string> leftText = textOf(aside);
        if (testCase.atThePath == AtThePath::anotherRecord) {
            ASSERT_TRUE(SystemAudioRestoreRecordFile(record, endedToo).save(there));
        } else if (testCase.atThePath == AtThePath::theSameRecord) {
            std::filesystem::copy_file(aside, record);
        }
        const std::optional<std::string> before = textOf(record);

        EXPECT_EQ(SystemAudioRestoreRecordFile(record).load(), testCase.loaded);
        EXPECT_EQ(isThere(aside), testCase.outcome == Outcome::staysAside);
        EXPECT_EQ(textOf(record), testCase.outcome == Outcome::putBack ? leftText : before);
        if (testCase.outcome == Outcome::staysAside) {
            EXPECT_EQ(textOf(aside), leftText) << "as it was left";
        }
    }
}

// The next start unmutes what a record left aside names and removes it; of two left aside (two runs ended
// so), the second waits for the start after, as a record at the path keeps it aside.
TEST(SystemAudioRestoreRecordFileTest, RecoveryUnmutesWhatARecordLeftAsideNames) {
    RecordFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path record = folder.record();
    auto outputs = std::make_shared<FakeAudioOutputMuteControls::State>();
    outputs->outputs = {"speakers", "headphones"};
    for (const char* output : {"speakers", "headphones"}) {
        const ProcessRunToken ended = endedRunToken();
        ASSERT_TRUE(SystemAudioRestoreRecordFile(record, ended).save({output}));
        std::filesystem::rename(record, folder.aside(ended.text()));
        outputs->controls[output].muted = true;
    }
    const auto start = [&] {
        SystemAudioMuteController controller(std::make_unique<FakeAudioOutputMuteControls>(outputs), nullptr,
                                             std::make_unique<SystemAudioRestoreRecordFile>(record));
        // Its queue recovers at construction; a call on the queue waits for that.
        EXPECT_FALSE(controller.isActive());
    };
    start();
    EXPECT_NE(outputs->muted("speakers"), outputs->muted("headphones")) << "one of them unmuted";
    EXPECT_EQ(folder.names().size(), 1u) << "the other record still aside";
    start();
    EXPECT_FALSE(outputs->muted("speakers"));
    EXPECT_FALSE(outputs->muted("headphones"));
    EXPECT_EQ(folder.names(), std::set<std::string>{}) << "nothing left, aside or at the path";
}

// Where renaming cannot refuse to replace (the kernel or the file system answers the flag with one of these;
// the C library may pass a kernel's ENOSYS on as EINVAL), a new link puts a record back instead, and refuses
// to replace one just as well.
TEST(SystemAudioRestoreRecordFileTest, PuttingBackFallsBackToALinkWhereRenamingCannotRefuseToReplace) {
    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    const ProcessRunToken live = *ProcessRunToken::parse(running.token());
    const ProcessRunToken ended = endedRunToken();
    if (!runWithRefusedRenaming(EPERM, 0, [] {})) {
        GTEST_SKIP() << "the kernel does not let a thread refuse its own calls";
    }
    for (const int error : {EINVAL, ENOSYS, EOPNOTSUPP, EPERM}) {
        SCOPED_TRACE(std::strerror(error));
        RecordFolder folder;
        ASSERT_FALSE(folder.path().empty());
        const std::filesystem::path record = folder.record();
        const auto refused = [&](const std::function<void()>& work) {
            return runWithRefusedRenaming(error, 0, work);
        };

        // Clearing: the record another run wrote since this one read its own goes back.
        ASSERT_TRUE(SystemAudioRestoreRecordFile(record, ended).save({"a"}));
        SystemAudioRestoreRecordFile reader(record, ended);
        ASSERT_EQ(reader.load(), std::set<std::string>{"a"});
        ASSERT_TRUE(SystemAudioRestoreRecordFile(record, live).save({"b"}));
        const std::optional<std::string> written = textOf(record);
        ASSERT_TRUE(refused([&] { reader.clear(); }));
        EXPECT_EQ(textOf(record), written) << "as the other run wrote it";
        EXPECT_EQ(folder.names(), std::set<std::string>{"record"}) << "nothing left beside it";

        // Reading: what an ended run left aside stays aside while another record is at the path, and goes
        // back once the path is free.
        const std::filesystem::path aside = folder.aside(ended.text());
        ASSERT_TRUE(SystemAudioRestoreRecordFile(folder.path() / "elsewhere", ended).save({"speakers"}));
        std::filesystem::rename(folder.path() / "elsewhere", aside);
        const std::optional<std::string> leftText = textOf(aside);
        std::optional<std::set<std::string>> loaded;
        ASSERT_TRUE(refused([&] { loaded = SystemAudioRestoreRecordFile(record).load(); }));
        EXPECT_EQ(loaded, std::nullopt) << "the record of the run that goes on";
        EXPECT_EQ(textOf(record), written) << "not replaced";
        EXPECT_EQ(textOf(aside), leftText);
        std::filesystem::remove(record);
        ASSERT_TRUE(refused([&] { loaded = SystemAudioRestoreRecordFile(record).load(); }));
        EXPECT_EQ(loaded, std::set<std::string>{"speakers"});
        EXPECT_EQ(textOf(record), leftText);
        EXPECT_EQ(folder.names(), std::set<std::string>{"record"}) << "nothing left beside it";
    }
}

// Where neither renaming nor a new link can refuse to replace, nothing puts a record back safely: it stays
// aside, named after this run, for a start after this run has ended (as above), and the path stays free.
TEST(SystemAudioRestoreRecordFileTest, WhatCannotBePutBackSafelyStaysAsideNamedAfterItsRun) {
    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    const ProcessRunToken live = *ProcessRunToken::parse(running.token());
    const ProcessRunToken ended = endedRunToken();
    RecordFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path record = folder.record();
    ASSERT_TRUE(SystemAudioRestoreRecordFile(record, ended).save({"a"}));
    SystemAudioRestoreRecordFile reader(record, ended);
    ASSERT_EQ(reader.load(), std::set<std::string>{"a"});
    ASSERT_TRUE(SystemAudioRestoreRecordFile(record, live).save({"b"}));
    const std::optional<std::string> written = textOf(record);
    ScopedLogCapture logs;
    if (!runWithRefusedRenaming(EPERM, EPERM, [&] { reader.clear(); })) {
        GTEST_SKIP() << "the kernel does not let a thread refuse its own calls";
    }
    EXPECT_FALSE(isThere(record));
    const std::set<std::string> names = folder.names();
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = *names.begin();
    const std::string prefix = "record." + ProcessRunToken::current().text() + "-";
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".old")) << name;
    EXPECT_TRUE(std::ranges::all_of(name.substr(prefix.size(), name.size() - prefix.size() - 4),
                                    [](char digit) { return digit >= '0' && digit <= '9'; }))
        << name;
    EXPECT_EQ(textOf(folder.path() / name), written) << "as the other run wrote it";
    EXPECT_THAT(logs.messages("SystemAudioMuteController"),
                testing::Contains("Could not put back the sound restore record of another run: " +
                                  (folder.path() / name).string() + ": " + std::strerror(EPERM)));
    EXPECT_EQ(SystemAudioRestoreRecordFile(record).load(), std::nullopt) << "this run's to finish";
    EXPECT_EQ(folder.names(), names);
}

}  // namespace
}  // namespace quillbridge
