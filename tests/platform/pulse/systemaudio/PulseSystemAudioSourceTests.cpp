#include "platform/linux/pulse/PulseSystemAudioSource.hpp"

#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Logger.hpp"
#include "platform/linux/pulse/PulseConnection.hpp"
#include "support/DesktopServices.hpp"
#include "support/ScopedEnvironment.hpp"

namespace quillbridge {
namespace {

constexpr double sampleRate = 48000;

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class RecordingOutput final : public CaptureStreamOutput {
public:
    void captureStreamDidOutputVideoFrame(std::shared_ptr<const CapturedVideoFrame>) override {}
    void captureStreamDidOutputAudioBuffer(std::shared_ptr<AudioPCMBuffer> buffer) override {
        std::lock_guard lock(mutex_);
        buffers_.push_back(std::move(buffer));
    }
    void captureStreamDidStop(const CaptureStreamFailure&) override {
        std::lock_guard lock(mutex_);
        ++failures_;
    }

    std::vector<std::shared_ptr<AudioPCMBuffer>> buffers() const {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    int failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        buffers_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<AudioPCMBuffer>> buffers_;
    int failures_ = 0;
};

// Plays interleaved stereo float samples into a sink; the server may hold `latencyMilliseconds` of them
// ahead.
bool play(const std::string& sink, const std::vector<float>& samples, int latencyMilliseconds) {
    const std::string command = "pacat --playback --device=" + sink +
                                " --format=float32le --rate=48000 --channels=2 --raw --latency-msec=" +
                                std::to_string(latencyMilliseconds);
    FILE* player = popen(command.c_str(), "w");
    if (player == nullptr) {
        return false;
    }
    const bool written = std::fwrite(samples.data(), sizeof(float), samples.size(), player) == samples.size();
    return pclose(player) == 0 && written;
}

// Plays a 1 kHz tone into a sink: amplitude 0.5 on the left, 0.25 on the right.
bool playTone(const std::string& sink, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(frames * 2);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const double value = std::sin(2 * std::numbers::pi * 1000 * double(frame) / sampleRate);
        samples[2 * frame] = static_cast<float>(0.5 * value);
        samples[2 * frame + 1] = static_cast<float>(0.25 * value);
    }
    return play(sink, samples, 100);
}

// A ramp that tells which frame a sample is: on the left, frame n (modulo rampFrames) is
// (n - rampFrames / 2) / 32768, a whole 16-bit step a frame, which the sink's 16-bit samples keep exactly;
// the right is 0.25 throughout, so that silence (nothing played) shows.
constexpr std::int64_t rampFrames = 65536;

// How many frames of the ramp lie between a frame of value `last` and the next one heard, of value `next`.
std::int64_t rampFramesBetween(std::int64_t last, std::int64_t next) {
    const std::int64_t step = ((next - last - 1) % rampFrames + rampFrames) % rampFrames;
    // A step past half the ramp is one back: a sample rounded the other way, as good as none dropped.
    return step > rampFrames / 2 ? step - rampFrames : step;
}

// Plays the ramp into a sink, all of it handed to the server before it starts: a player slow to be scheduled
// on a busy machine cannot leave gaps in it.
bool playRamp(const std::string& sink, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(frames * 2);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        samples[2 * frame] = static_cast<float>(std::int64_t(frame) % rampFrames - rampFrames / 2) / 32768.0f;
        samples[2 * frame + 1] = 0.25f;
    }
    return play(sink, samples, static_cast<int>(seconds * 1000) + 1000);
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct ToneAnalysis {
    bool found = false;
    double leftRms = 0;
    double rightRms = 0;
    double frequency = 0;
};

// Looks for the tone in the captured channels and measures half a second from its middle.
ToneAnalysis analyse(const std::vector<std::shared_ptr<AudioPCMBuffer>>& buffers) {
    std::vector<float> left, right;
    for (const auto& buffer : buffers) {
        left.insert(left.end(), buffer->floatChannels[0].begin(), buffer->floatChannels[0].end());
        right.insert(right.end(), buffer->floatChannels[1].begin(), buffer->floatChannels[1].end());
    }
    std::size_t start = 0;
    while (start < left.size() && std::fabs(left[start]) < 0.1f) {
        ++start;
    }
    const std::size_t window = 24000;
    start += 9600;
    ToneAnalysis result;
    if (start + window > left.size()) {
        return result;
    }
    result.found = true;
    // Under load the player may underrun and leave short gaps of silence: measure only 10 ms blocks that
    // carry the tone, and take the frequency from the median distance between zero crossings.
    double leftEnergy = 0, rightEnergy = 0;
    std::size_t measured = 0;
    const std::size_t block = 480;
    for (std::size_t first = start; first + block <= start + window; first += block) {
        double blockEnergy = 0;
        for (std::size_t index = first; index < first + block; ++index) {
            blockEnergy += double(left[index]) * left[index];
        }
        if (std::sqrt(blockEnergy / block) < 0.05) {
            continue;
        }
        for (std::size_t index = first; index < first + block; ++index) {
            leftEnergy += double(left[index]) * left[index];
            rightEnergy += double(right[index]) * right[index];
        }
        measured += block;
    }
    if (measured == 0) {
        return result;
    }
    result.leftRms = std::sqrt(leftEnergy / measured);
    result.rightRms = std::sqrt(rightEnergy / measured);
    std::vector<std::size_t> periods;
    std::size_t previousCrossing = 0;
    for (std::size_t index = start + 1; index < start + window; ++index) {
        if (left[index - 1] < 0 && left[index] >= 0) {
            if (previousCrossing != 0) {
                periods.push_back(index - previousCrossing);
            }
            previousCrossing = index;
        }
    }
    if (periods.empty()) {
        return result;
    }
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    result.frequency = sampleRate / double(periods[periods.size() / 2]);
    return result;
}

class PulseSystemAudioSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLBRIDGE_NEEDS_DESKTOP_SERVICES(DesktopService::soundServer);
        if (!run("pacat --version")) {
            QUILLBRIDGE_MISSING_SERVICE() << "pacat is not installed";
        }
        run("pactl set-default-sink quillbridge_sink_a");
    }
    void TearDown() override {
        run("pactl set-default-sink quillbridge_sink_a");
        run("pactl set-sink-mute quillbridge_sink_a 0");
    }

    std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
};

TEST_F(PulseSystemAudioSourceTest, CapturesAToneAsPlanarFloatWithItsFrequencyLevelAndTimes) {
    PulseSystemAudioSource source({}, output);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(eventually([&] { return source.recordedSinkName() == "quillbridge_sink_a"; }));
    ASSERT_TRUE(playTone("quillbridge_sink_a", 1.5));
    ASSERT_TRUE(eventually([&] { return analyse(output->buffers()).found; }));
    source.stop();

    const auto buffers = output->buffers();
    for (const auto& buffer : buffers) {
        EXPECT_EQ(buffer->format, (AudioPCMFormat{48000, 2, AudioSampleFormat::float32, false}));
        ASSERT_TRUE(buffer->hasFloatChannelData());
        EXPECT_EQ(buffer->floatChannels[0].size(), buffer->frameLength);
    }
    const auto tone = analyse(buffers);
    EXPECT_NEAR(tone.frequency, 1000, 10);
    EXPECT_NEAR(tone.leftRms, 0.5 / std::numbers::sqrt2, 0.02);
    EXPECT_NEAR(tone.rightRms, 0.25 / std::numbers::sqrt2, 0.01);

    // Times advance by each buffer's duration (to the millisecond), except where the source re-anchored its
    // count to the clock.
    std::uint64_t irregular = 0;
    for (std::size_t index = 1; index < buffers.size(); ++index) {
        const double spacing = double(buffers[index]->presentationTimeNanoseconds) -
                               double(buffers[index - 1]->presentationTimeNanoseconds);
        const double duration = buffers[index - 1]->frameLength * 1e9 / sampleRate;
        irregular += std::fabs(spacing - duration) > 1e6;
    }
    EXPECT_LE(irregular, source.resyncCount());
    EXPECT_GT(buffers.size(), 100u);
    EXPECT_EQ(output->failures(), 0);
}

TEST_F(PulseSystemAudioSourceTest, StoppingWhileTheSinkIsBeingChosenEndsCleanly) {
    // start() asks the server which sink to record; an answer that arrives while stop() closes the connection
    // must find nothing more to do (it once started a recording on the connection going away).
    PulseSystemAudioSource source({}, output);
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(source.start());
        source.stop();
        ASSERT_EQ(source.recordedSinkName(), "") << "round " << round;
    }
    ASSERT_TRUE(source.start());
    EXPECT_TRUE(eventually([&] { return source.recordedSinkName() == "quillbridge_sink_a"; }));
}

TEST_F(PulseSystemAudioSourceTest, FollowsAChangeOfTheDefaultSink) {
    PulseSystemAudioSource source({}, output);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(eventually([&] { return source.recordedSinkName() == "quillbridge_sink_a"; }));
    ASSERT_TRUE(run("pactl set-default-sink quillbridge_sink_b"));
    ASSERT_TRUE(eventually([&] { return source.recordedSinkName() == "quillbridge_sink_b"; }));
    output->clear();
    ASSERT_TRUE(playTone("quillbridge_sink_b", 1.0));
    EXPECT_TRUE(eventually([&] { return analyse(output->buffers()).found; }));
}

// What the host mute does to system-audio capture: the sound server applies a sink's mute before its
// monitor, so a muted default sink is recorded as silence. (Its volume scales the monitor the same way.)
TEST_F(PulseSystemAudioSourceTest, AMutedSinkIsRecordedAsSilence) {
    const auto peak = [](const std::vector<std::shared_ptr<AudioPCMBuffer>>& buffers) {
        float loudest = 0;
        for (const auto& buffer : buffers) {
            for (const auto& channel : buffer->floatChannels) {
                for (float sample : channel) {
                    loudest = std::max(loudest, std::fabs(sample));
                }
            }
        }
        return loudest;
    };
    const auto frames = [](const std::vector<std::shared_ptr<AudioPCMBuffer>>& buffers) {
        std::size_t total = 0;
        for (const auto& buffer : buffers) {
            total += buffer->frameLength;
        }
        return total;
    };
    ASSERT_TRUE(run("pactl set-sink-mute quillbridge_sink_a 1"));
    PulseSystemAudioSource source({}, output);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(eventually([&] { return source.recordedSinkName() == "quillbridge_sink_a"; }));
    ASSERT_TRUE(playTone("quillbridge_sink_a", 1.0));
    // The player returns once the server took the whole second; what the monitor recorded meanwhile is
    // at least most of it.
    ASSERT_TRUE(eventually([&] { return frames(output->buffers()) >= 36000; }));
    EXPECT_EQ(peak(output->buffers()), 0.0f);

    ASSERT_TRUE(run("pactl set-sink-mute quillbridge_sink_a 0"));
    output->clear();
    ASSERT_TRUE(playTone("quillbridge_sink_a", 1.5));
    ASSERT_TRUE(eventually([&] { return analyse(output->buffers()).found; }))
        << "the tone is back once unmuted";
    source.stop();
    EXPECT_GT(peak(output->buffers()), 0.4f);
}

// Notes when each buffer arrived and, on the ramp, which frames it holds; holds the loop thread as a reader
// that falls behind would: 35 ms on one buffer of the ramp (longer than the source's resync threshold), then
// 150 ms on the next.
class TimedOutput final : public CaptureStreamOutput {
public:
    struct Arrival {
        std::uint64_t stampNanoseconds;
        std::uint64_t durationNanoseconds;
        std::uint64_t arrivalNanoseconds;
        // Whether every frame is of the ramp, and the ramp's values of the first and last frame.
        bool onRamp;
        std::int64_t firstRampValue;
        std::int64_t lastRampValue;
    };

    void captureStreamDidOutputVideoFrame(std::shared_ptr<const CapturedVideoFrame>) override {}
    void captureStreamDidOutputAudioBuffer(std::shared_ptr<AudioPCMBuffer> buffer) override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto& left = buffer->floatChannels[0];
        const auto& right = buffer->floatChannels[1];
        const bool onRamp = std::ranges::all_of(right, [](float sample) { return sample == 0.25f; });
        std::lock_guard lock(mutex_);
        arrivals_.push_back({buffer->presentationTimeNanoseconds,
                             static_cast<std::uint64_t>(buffer->frameLength * 1e9 / sampleRate),
                             static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                                 static_cast<std::uint64_t>(now.tv_nsec),
                             onRamp, std::lround(left.front() * 32768.0f),
                             std::lround(left.back() * 32768.0f)});
        rampBuffers_ += onRamp ? 1 : 0;
        if (onRamp && rampBuffers_ == stallOn - 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(35));
        } else if (onRamp && rampBuffers_ == stallOn) {
            stalledOn_ = arrivals_.size() - 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    void captureStreamDidStop(const CaptureStreamFailure&) override {}

    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    // The buffer whose delivery stalled, once it has.
    std::optional<std::size_t> stalledOn() const {
        std::lock_guard lock(mutex_);
        return stalledOn_;
    }

private:
    static constexpr std::size_t stallOn = 30;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::size_t rampBuffers_ = 0;
    std::optional<std::size_t> stalledOn_;
};

// Stamps are capture times on the monotonic clock, from the server's own timing: a buffer was captured
// before it arrived, not long before, and one read late (the reader stalled, already behind) keeps the time
// it was captured.
TEST_F(PulseSystemAudioSourceTest, StampsAreCaptureTimesOnTheMonotonicClockHoweverLateTheyAreRead) {
    auto timed = std::make_shared<TimedOutput>();
    PulseSystemAudioSource source({}, timed);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(eventually([&] { return source.recordedSinkName() == "quillbridge_sink_a"; }));
    // A second of recording first: the server has told its timing several times.
    ASSERT_TRUE(eventually([&] { return timed->arrivals().size() >= 100; }));
    ASSERT_TRUE(playRamp("quillbridge_sink_a", 1.5));
    ASSERT_TRUE(eventually([&] {
        const auto stalledOn = timed->stalledOn();
        return stalledOn && timed->arrivals().size() > *stalledOn + 1;
    }));
    source.stop();

    // The server's measure has some slack: a millisecond or two.
    constexpr std::uint64_t slack = 3'000'000;
    const auto arrivals = timed->arrivals();
    for (const auto& arrival : arrivals) {
        EXPECT_LE(arrival.stampNanoseconds + arrival.durationNanoseconds, arrival.arrivalNanoseconds + slack);
        // On the same clock: a stamp from another clock would be off by far more.
        EXPECT_LT(double(arrival.arrivalNanoseconds) - double(arrival.stampNanoseconds), 5e9);
    }
    // The buffer read after the stall starts where the one before it ended, or later by what the server
    // dropped meanwhile, as the ramp tells; a stamp taken from its arrival would put it some 150 ms later.
    // The count may move by up to the resync threshold where the readings of a reader slow to wake on a busy
    // machine look like a step of the server's timeline.
    const auto& before = arrivals[*timed->stalledOn()];
    const auto& after = arrivals[*timed->stalledOn() + 1];
    ASSERT_TRUE(before.onRamp && after.onRamp) << "the ramp is silent around the stall";
    const std::int64_t dropped = rampFramesBetween(before.lastRampValue, after.firstRampValue);
    const double gap =
        double(after.stampNanoseconds) - double(before.stampNanoseconds + before.durationNanoseconds);
    const auto threshold =
        std::chrono::nanoseconds(PulseSystemAudioSource::Options{}.resyncThreshold).count();
    EXPECT_NEAR(gap, double(dropped) * 1e9 / sampleRate, double(threshold))
        << "frames the server dropped during the stall: " << dropped;
}

// An idle sink has mixed far ahead and sleeps until what it mixed has played; a stream connected meanwhile
// gets its first audio when the sink wakes. Those first buffers are stamped when the sink mixed them, not
// when the stream connected (which would put them as far in the past as the sink slept).
TEST_F(PulseSystemAudioSourceTest, TheFirstBuffersFromAnIdleSinkAreStampedWhenItMixedThem) {
    auto timed = std::make_shared<TimedOutput>();
    PulseSystemAudioSource source({}, timed);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(eventually([&] { return timed->arrivals().size() >= 40; }));
    source.stop();

    const auto arrivals = timed->arrivals();
    for (std::size_t index = 0; index < 40; ++index) {
        const auto& arrival = arrivals[index];
        const double age = double(arrival.arrivalNanoseconds) - double(arrival.stampNanoseconds) -
                           double(arrival.durationNanoseconds);
        EXPECT_LT(age, 150e6) << "buffer " << index;
    }
}

// Records a source with as many streams as the server lets it have, from a connection of its own: the next
// stream of anyone on that source is refused until one of these goes. The streams are corked: each holds its
// place on the source, and the server sends it nothing (hundreds of streams of audio that nobody reads keep a
// busy server from answering anything else for many seconds).
class SourceFiller {
public:
    explicit SourceFiller(const std::string& source) {
        std::string error;
        connection_ = PulseConnection::connect("Quillbridge test filler", std::chrono::seconds(5), &error);
        if (!connection_) {
            return;
        }
        PulseConnection::Lock lock(*connection_);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
        for (int count = 0; count < 1000; ++count) {
            pa_stream* stream = pa_stream_new(connection_->context(), "filler", &spec, nullptr);
            if (stream == nullptr) {
                break;
            }
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
            if (pa_stream_connect_record(stream, source.c_str(), nullptr, flags) < 0) {
                pa_stream_unref(stream);
                break;
            }
            pa_stream_state_t state = pa_stream_get_state(stream);
            while (state != PA_STREAM_READY && state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) {
                pa_threaded_mainloop_unlock(connection_->mainLoop());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                pa_threaded_mainloop_lock(connection_->mainLoop());
                state = pa_stream_get_state(stream);
            }
            if (state != PA_STREAM_READY) {
                pa_stream_unref(stream);
                full_ = true;
                break;
            }
            streams_.push_back(stream);
        }
    }
    ~SourceFiller() {
        if (!connection_) {
            return;
        }
        PulseConnection::Lock lock(*connection_);
        for (pa_stream* stream : streams_) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
    }
    // Whether the server refused a stream at last.
    bool isFull() const { return full_; }

private:
    std::unique_ptr<PulseConnection> connection_;
    std::vector<pa_stream*> streams_;
    bool full_ = false;
};

// The server refuses the capture's stream (here: the monitor has all the recorders it takes). It is asked for
// again a moment later, five times over about six seconds: recording starts once the server takes it. Refused
// beyond that, the capture says it stopped, and the next change of sink records again.
TEST_F(PulseSystemAudioSourceTest, AStreamTheServerRefusedIsAskedForAgain) {
    const auto said = [](const ScopedLogCapture& logs, const std::string& start) {
        const auto messages = logs.messages("SystemAudioCapture");
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& message) { return message.starts_with(start); });
    };
    for (const bool refusedForLong : {false, true}) {
        SCOPED_TRACE(refusedForLong ? "refused for long" : "refused for a moment");
        ScopedLogCapture logs;
        output->clear();
        // The stream of the capture before goes a moment after it stopped: filling the monitor before would
        // leave a place free once it has gone, which a later request would take.
        ASSERT_TRUE(eventually([] { return run("test -z \"$(pactl list short source-outputs)\""); }));
        auto filler = std::make_unique<SourceFiller>("quillbridge_sink_a.monitor");
        ASSERT_TRUE(filler->isFull());
        PulseSystemAudioSource source({}, output);
        ASSERT_TRUE(source.start());
        if (refusedForLong) {
            // Six refusals, 0.2 s to 3.2 s of back-off apart: each is waited for on its own, as a server slow
            // to answer under load can stretch the whole sequence beyond one wait.
            for (int failures = 1; failures <= 5; ++failures) {
                ASSERT_TRUE(eventually([&] {
                    return said(logs, "System audio capture failed (") >= failures;
                })) << "refusal "
                    << failures;
            }
            ASSERT_TRUE(eventually([&] { return said(logs, "System audio capture stopped: ") >= 1; }));
            EXPECT_EQ(said(logs, "System audio capture stopped: "), 1);
            EXPECT_EQ(said(logs, "System audio capture failed ("), 5);
        } else {
            ASSERT_TRUE(eventually([&] { return said(logs, "System audio capture failed (") >= 1; }));
        }
        EXPECT_TRUE(output->buffers().empty());
        filler.reset();
        if (refusedForLong) {
            ASSERT_TRUE(run("pactl set-default-sink quillbridge_sink_b"));
        }
        const std::string recorded = refusedForLong ? "quillbridge_sink_b" : "quillbridge_sink_a";
        EXPECT_TRUE(eventually([&] { return source.recordedSinkName() == recorded; }));
        EXPECT_TRUE(eventually([&] { return output->buffers().size() >= 20; }));
        source.stop();
    }
}

TEST_F(PulseSystemAudioSourceTest, WithoutASoundServerStartIsRefusedAndLogged) {
    ScopedEnvironment nowhere("PULSE_SERVER", "unix:/nonexistent/quillbridge/native");
    ScopedLogCapture logs;
    PulseSystemAudioSource source({}, output);
    const bool started = source.start();
    EXPECT_FALSE(started);
    EXPECT_THAT(logs.messages("SystemAudioCapture"),
                ::testing::ElementsAre(::testing::StartsWith("System audio is not captured: ")));
    EXPECT_EQ(output->failures(), 0);
}

}  // namespace
}  // namespace quillbridge
