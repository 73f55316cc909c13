/*
 * Tests that the Linux capture stream, driven through the capture engine, delivers screen frames
 * and system audio on a desktop with an X11 display and a sound server, and that video keeps
 * coming when the sound server cannot be reached. The fixture builds the engine on its own
 * io_context and installs handlers that add to shared counters under a mutex. `run` drives one
 * engine coroutine to completion on the test thread and rethrows its failure. `received` then
 * polls the counters without running the context, so the counters must be advanced from elsewhere
 * while the test waits.
 */
#include "platform/linux/capture/LinuxCaptureStream.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "capture/CaptureEngine.hpp"
#include "platform/linux/capture/LinuxCaptureStreamFactory.hpp"
#include "support/DesktopServices.hpp"
#include "support/ScopedEnvironment.hpp"

namespace quillbridge {
namespace {

template <class Condition>
bool eventually(Condition condition) {
    // Twenty seconds bound every wait built on this, so a stream that never delivers fails the
    // test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Yields rather than sleeping, so the condition is checked again as soon as the scheduler
        // allows; the loop keeps one core busy until it returns.
        std::this_thread::yield();
    }
    return true;
}

class LinuxCaptureStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test needs both an X11 display and a sound server, and checks for them before any
        // engine exists.
        QUILLBRIDGE_NEEDS_DESKTOP_SERVICES(DesktopService::x11, DesktopService::soundServer);
        engine = CaptureEngine::create(context.get_executor(), std::make_shared<LinuxCaptureStreamFactory>());
        // The counters are read by `received` on the test thread while the context is idle, so
        // every access goes through the mutex.
        engine->setScreenFrameHandler([this](std::shared_ptr<const CapturedVideoFrame> frame) {
            std::lock_guard lock(mutex);
            // The bool adds 1 only for frames that carry an image buffer, so empty frames do not
            // count toward `minimumFrames`.
            frames += frame->imageBuffer != nullptr;
        });
        engine->setAudioBufferHandler([this](std::shared_ptr<const AudioPCMBuffer> buffer) {
            std::lock_guard lock(mutex);
            // Sums sample frames, not buffers, so the 4800 threshold below is a count of audio
            // frames however they are split into buffers.
            audioFrames += buffer->frameLength;
        });
        // A 1920x1080 area is captured and scaled to 960x540, half in each direction.
        filter.display.frame = CaptureRect{0, 0, 1920, 1080};
        configuration.width = 960;
        configuration.height = 540;
        configuration.capturesAudio = true;
    }

    // Runs the call on the test's loop, on this thread. Its result is taken by a plain handler: a future's
    // would complete through Asio's system executor, whose pool of threads stays for the process's life.
    template <class T>
    T run(asio::awaitable<T> awaitable) {
        // `result` is optional so that `T` need not be default constructible before the handler
        // fills it.
        std::exception_ptr failure;
        std::optional<T> result;
        asio::co_spawn(context, std::move(awaitable), [&](std::exception_ptr error, T value) {
            failure = error;
            result = std::move(value);
        });
        // An io_context that has run out of work stays stopped, so without `restart` every `run`
        // after the first would return at once and leave the coroutine unstarted.
        context.restart();
        context.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*result);
    }

    void run(asio::awaitable<void> awaitable) {
        std::exception_ptr failure;
        asio::co_spawn(context, std::move(awaitable), [&](std::exception_ptr error) { failure = error; });
        context.restart();
        context.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // True once at least `minimumFrames` frames with images and `minimumAudioFrames` audio frames
    // have arrived, false if the deadline passes first.
    bool received(int minimumFrames, std::uint64_t minimumAudioFrames) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            return frames >= minimumFrames && audioFrames >= minimumAudioFrames;
        });
    }

    asio::io_context context;
    std::shared_ptr<CaptureEngine> engine;
    CaptureContentFilter filter;
    CaptureStreamConfiguration configuration;
    std::mutex mutex;
    int frames = 0;
    std::uint64_t audioFrames = 0;
};

TEST_F(LinuxCaptureStreamTest, TheEngineDeliversScreenFramesAndSystemAudio) {
    const auto generation = run(engine->startCapture(configuration, filter));
    // On a fresh engine the first start is generation 1.
    EXPECT_EQ(generation, 1u);
    // The null sink's monitor delivers silence continuously, so audio arrives without anything playing.
    EXPECT_TRUE(received(1, 4800));
    // Stopping needs the generation that start returned; afterwards the engine holds no stream.
    run(engine->stopCapture(generation));
    EXPECT_FALSE(engine->hasStream());
}

// The sound server's address pointing nowhere from before the engine is made until after it is gone: the
// capture's threads read the environment.
class SoundServerNowhere {
protected:
    ScopedEnvironment server{"PULSE_SERVER", "unix:/nonexistent/quillbridge/native"};
};

// Bases are built in the order listed, so `SoundServerNowhere` is built before the fixture that
// owns the engine and destroyed after it.
class LinuxCaptureStreamWithoutSoundServerTest : private SoundServerNowhere, public LinuxCaptureStreamTest {};

TEST_F(LinuxCaptureStreamWithoutSoundServerTest, VideoStillRuns) {
    const auto generation = run(engine->startCapture(configuration, filter));
    // Waits only for a video frame; an audio minimum of 0 is met from the start.
    EXPECT_TRUE(received(1, 0));
    {
        std::lock_guard lock(mutex);
        // With no reachable sound server, no audio frames may arrive at all.
        EXPECT_EQ(audioFrames, 0u);
    }
    run(engine->stopCapture(generation));
}

}  // namespace
}  // namespace quillbridge
