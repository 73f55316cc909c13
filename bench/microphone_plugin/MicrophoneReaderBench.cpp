// The microphone program's IO cycle: one 480-frame read of input (the adaptive reader with interpolation, as
// the PipeWire process callback runs it) while the host keeps the queue at its target, and, for comparison,
// the host's 480-frame packet write. Median and 99th percentile per call. Printed, not asserted; the goal
// for the read is a 99th percentile under 20 µs.
//
// SlowServerClock/N: ten minutes of the host writing a 480-frame chunk every 10 ms of the headset's clock
// while the sound server asks for 512-frame cycles on a clock N tenths of a percent slower. Beyond the
// rate's 2 % reach the reader drops whole chunks; the figures are the largest queue at the start of a cycle
// (the ring holds 16384 frames) and the chunks dropped, with the underflows and overflows.
//
//   quillbridge_microphone_reader_bench --benchmark_counters_tabular=true
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/Percentile.hpp"
#include "support/microphone/MicrophoneDriverHarness.hpp"

namespace quillbridge {
namespace {

using namespace microphone;

std::vector<std::uint8_t> tonePacket(std::uint64_t firstFrame) {
    std::vector<float> samples(480);
    for (std::size_t index = 0; index < samples.size(); ++index) {
        samples[index] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * (firstFrame + index) / 48000.0));
    }
    return encodeMicrophonePacket(MicrophonePacketHeader{1, 0, firstFrame * 20833, 0, 1440},
                                  std::span<const float>(samples));
}

void reportPercentiles(benchmark::State& state, const std::vector<double>& durations) {
    state.counters["p50_us"] = percentileMicroseconds(durations, 0.50);
    state.counters["p99_us"] = percentileMicroseconds(durations, 0.99);
    state.counters["max_us"] = percentileMicroseconds(durations, 1.0);
}

void ReadInputCycle(benchmark::State& state) {
    MicrophoneDriverHarness harness;
    std::uint64_t written = 0;
    // Prebuffered to the target and a little over, so the reader plays, adjusting its rate.
    while (written < 1920) {
        harness.writePacket(tonePacket(written));
        written += 480;
    }
    std::vector<float> output(480);
    MicrophoneIOCycleInfo cycle;
    cycle.outputTime.flags = MicrophoneTimeStamp::hostTimeValid;
    std::vector<double> durations;
    durations.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        harness.writePacket(tonePacket(written));
        written += 480;
        cycle.outputTime.hostTime += 10'000'000;
        auto start = std::chrono::steady_clock::now();
        harness.table().doIOOperation(harness.ref, deviceObjectID, inputStreamObjectID, 0,
                                      microphone_io::readInput, 480, &cycle, output.data(), nullptr);
        auto elapsed = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(output.data());
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        durations.push_back(std::chrono::duration<double, std::nano>(elapsed).count());
    }
    if (harness.diagnostics().underflows != 0) {
        state.SkipWithError("the reader ran dry");
    }
    reportPercentiles(state, durations);
}
BENCHMARK(ReadInputCycle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50000);

void WritePacket(benchmark::State& state) {
    MicrophoneDriverHarness harness;
    auto packet = MicrophonePropertyObjectRef::adopt(MicrophonePropertyObject::createData(tonePacket(0)));
    const MicrophonePropertyObject* reference = packet.get();
    auto address = MicrophoneDriverHarness::address(selector::audioPacket);
    std::vector<double> durations;
    durations.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        harness.table().setPropertyData(harness.ref, deviceObjectID, 0, &address, 0, nullptr, 8, &reference);
        auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        durations.push_back(std::chrono::duration<double, std::nano>(elapsed).count());
    }
    reportPercentiles(state, durations);
}
BENCHMARK(WritePacket)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50000);

void SlowServerClock(benchmark::State& state) {
    const double speed = 1.0 - static_cast<double>(state.range(0)) / 1000;
    constexpr std::uint32_t cycleFrames = 512;
    constexpr std::uint64_t seconds = 600;
    const std::uint64_t cycleNanoseconds = static_cast<std::uint64_t>(cycleFrames * 1e9 / 48000 / speed);
    for (auto _ : state) {
        MicrophoneDriverHarness harness;
        harness.startIO();
        std::vector<float> output(cycleFrames);
        MicrophoneIOCycleInfo cycle;
        std::uint64_t written = 0;
        std::uint64_t readAt = 0;
        std::int64_t largestQueue = 0;
        while (written < seconds * 48000) {
            // The chunks due by this cycle's time on the headset's clock, then the cycle.
            while (written * 1'000'000'000 / 48000 <= readAt) {
                harness.writePacket(tonePacket(written));
                written += 480;
            }
            largestQueue = std::max(largestQueue, harness.diagnostics().queuedFrames);
            harness.table().doIOOperation(harness.ref, deviceObjectID, inputStreamObjectID, 0,
                                          microphone_io::readInput, cycleFrames, &cycle, output.data(),
                                          nullptr);
            readAt += cycleNanoseconds;
        }
        const auto diagnostics = harness.diagnostics();
        const auto& audio = MicrophoneDriverTestAccess::audio(*harness.driver);
        state.counters["max_queued_frames"] = static_cast<double>(largestQueue);
        state.counters["max_queued_ms"] = static_cast<double>(largestQueue) / 48;
        state.counters["dropped_chunks"] =
            static_cast<double>(audio.droppedChunkCount.load(std::memory_order_relaxed));
        state.counters["underflows"] = static_cast<double>(diagnostics.underflows);
        state.counters["overflows"] = static_cast<double>(diagnostics.overflows);
        harness.stopIO();
    }
}
BENCHMARK(SlowServerClock)->Arg(10)->Arg(20)->Arg(30)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillbridge
