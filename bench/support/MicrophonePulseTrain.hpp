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
#include <cstdio>
#include <optional>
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

    // Each pulse's latency in milliseconds, in the order sent, however late it came; nothing for a pulse
    // never recorded. Latencies drift slowly from pulse to pulse, so a pulse's arrival is the first one not
    // taken by an earlier pulse that lies within half the pulses' spacing of where the last recorded latency
    // puts it (the first pulse takes the first arrival after it); arrivals before that window (a pulse played
    // twice) are passed over, and one beyond it belongs to a later pulse.
    std::vector<std::optional<double>> latencies(const std::vector<std::int64_t>& arrivals) const {
        constexpr std::int64_t halfSpacing =
            chunksPerPulse * std::chrono::nanoseconds(chunkInterval).count() / 2;
        std::vector<std::optional<double>> result;
        std::optional<std::int64_t> lastLatency;
        std::size_t next = 0;
        for (const std::int64_t sent : pulseSends) {
            const std::int64_t earliest = lastLatency ? *lastLatency - halfSpacing : 1;
            while (next < arrivals.size() && arrivals[next] - sent < std::max<std::int64_t>(earliest, 1)) {
                ++next;
            }
            std::optional<double> latency;
            if (next < arrivals.size() &&
                (!lastLatency || arrivals[next] - sent < *lastLatency + halfSpacing)) {
                lastLatency = arrivals[next] - sent;
                latency = static_cast<double>(*lastLatency) / 1e6;
                ++next;
            }
            result.push_back(latency);
        }
        return result;
    }

    // The latencies of the pulses recorded.
    static std::vector<double> recorded(const std::vector<std::optional<double>>& latencies) {
        std::vector<double> result;
        for (const auto& latency : latencies) {
            if (latency) {
                result.push_back(*latency);
            }
        }
        return result;
    }

    // Every pulse's latency in order, "lost" for one never recorded.
    static void printEach(const std::vector<std::optional<double>>& latencies) {
        std::printf("  each pulse, in order (ms):");
        for (const auto& latency : latencies) {
            if (latency) {
                std::printf(" %.0f", *latency);
            } else {
                std::printf(" lost");
            }
        }
        std::printf("\n");
    }
};

}  // namespace quillbridge
