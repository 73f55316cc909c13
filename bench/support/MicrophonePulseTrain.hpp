// The headset's microphone as the microphone benchmarks drive it: 480-frame chunks every 10 ms, stamped with
// their capture time on the headset's audio clock (this machine's CLOCK_MONOTONIC at the first chunk, as the
// simulator's clock synchronisation tells the host, then 10 ms a chunk, however late the sending runs),
// silent but for a short pulse at the start of every 50th chunk once the warm-up is over. A recorder
// (PipeWirePulseRecorder) notes when each pulse reaches it; the latency of a pulse runs from just before its
// chunk is handed to the headset's QUIC stream to the recorder's process callback holding it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "support/HostProcessChannel.hpp"
#include "support/PipeWirePulseRecorder.hpp"
#include "support/headset/HeadsetSimulator.hpp"

namespace quillbridge {

struct MicrophonePulseTrain {
    static constexpr int chunkFrames = 480;
    static constexpr int chunksPerPulse = 50;
    static constexpr std::chrono::milliseconds chunkInterval{10};

    // When each pulse's chunk was handed to the headset (CLOCK_MONOTONIC nanoseconds).
    std::vector<std::int64_t> pulseSends;
    // Chunks sent more than 5 ms behind their pace.
    int lateChunks = 0;

    // Sends `chunks` chunks at their pace from the calling thread, the first `warmUpChunks` without a pulse
    // while the host's media clock and the program's reader settle; chunk identifiers go on from
    // `nextChunkID`.
    static MicrophonePulseTrain send(EventLoopThread& headsetLoop, HeadsetSimulator& headset, int chunks,
                                     int warmUpChunks, std::uint64_t& nextChunkID) {
        MicrophonePulseTrain train;
        const std::vector<float> silence(chunkFrames, 0.0f);
        std::vector<float> pulse(chunkFrames, 0.0f);
        std::fill(pulse.begin(), pulse.begin() + 16, 1.0f);
        auto next = std::chrono::steady_clock::now();
        const std::int64_t firstCaptureTime = monotonicNanoseconds();
        for (int index = 0; index < chunks; ++index) {
            const bool isPulse = index >= warmUpChunks && index % chunksPerPulse == chunksPerPulse / 2;
            const auto& samples = isPulse ? pulse : silence;
            const auto captureTime = static_cast<std::uint64_t>(
                firstCaptureTime + index * std::chrono::nanoseconds(chunkInterval).count());
            const auto sent = headsetLoop.run(
                [](HeadsetSimulator& simulator, std::uint64_t chunkID, std::uint64_t captureTime,
                   std::span<const float> samples) -> asio::awaitable<std::int64_t> {
                    const std::int64_t now = monotonicNanoseconds();
                    co_await simulator.sendMicrophoneChunk(chunkID, captureTime, samples);
                    co_return now;
                }(headset, nextChunkID++, captureTime, samples));
            if (isPulse) {
                train.pulseSends.push_back(sent);
            }
            next += chunkInterval;
            if (std::chrono::steady_clock::now() - next > std::chrono::milliseconds(5)) {
                ++train.lateChunks;
            }
            std::this_thread::sleep_until(next);
        }
        return train;
    }

    // Each pulse's latency to the first arrival after it, in milliseconds: within half the spacing of the
    // pulses, so that a lost pulse is counted as lost rather than matched with the next one's arrival.
    std::vector<double> latencies(const std::vector<std::int64_t>& arrivals) const {
        constexpr std::int64_t window = chunksPerPulse * std::chrono::nanoseconds(chunkInterval).count() / 2;
        std::vector<double> result;
        for (const std::int64_t sent : pulseSends) {
            const auto arrival = std::find_if(arrivals.begin(), arrivals.end(), [sent](std::int64_t time) {
                return time > sent && time - sent < window;
            });
            if (arrival != arrivals.end()) {
                result.push_back(static_cast<double>(*arrival - sent) / 1e6);
            }
        }
        return result;
    }
};

}  // namespace quillbridge
