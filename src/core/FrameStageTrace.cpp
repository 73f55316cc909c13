/*
 * Names the frame stages, records stamps into a lock-free ring and turns a snapshot into per-stage
 * percentile tables. Writers reserve a position with one fetch_add and publish each slot through
 * its sequence number, which snapshot() checks before and after reading. compute() groups entries
 * by frame key and measures consecutive stages, and makeRow() sorts each list to interpolate its
 * percentiles.
 */
#include "core/FrameStageTrace.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace quillbridge {

// Returns "?" for a value outside the enumerators, which no case names.
std::string_view frameStageName(FrameStage stage) {
    switch (stage) {
        case FrameStage::damageNotify:
            return "damage notify";
        case FrameStage::grabDone:
            return "grab done";
        case FrameStage::captureDone:
            return "capture done";
        case FrameStage::mailboxIn:
            return "mailbox in";
        case FrameStage::broadcasterIn:
            return "broadcaster in";
        case FrameStage::conversionDone:
            return "conversion done";
        case FrameStage::encoderOut:
            return "encoder out";
        case FrameStage::mediaQueueIn:
            return "media queue in";
        case FrameStage::handedToQuic:
            return "handed to QUIC";
        case FrameStage::firstUdpSend:
            return "first UDP send";
    }
    return "?";
}

// Rounding keeps the ring a power of two, so positions map to slots with a mask: a capacity of 0
// or 1 gives 2, 3 gives 4, and 1 << 16 stays as it is.
FrameStageTrace::FrameStageTrace(std::size_t capacity)
    : capacity_(std::bit_ceil(std::max<std::size_t>(capacity, 2))) {}

// call_once allocates only on the first enable and never frees. The release store of the flag
// follows it, so a recorder that loads true sees the slots.
void FrameStageTrace::setEnabled(bool enabled) {
    if (enabled) {
        std::call_once(allocation_, [this] { slots_ = std::vector<Slot>(capacity_); });
    }
    enabled_.store(enabled, std::memory_order_release);
}

FrameStageTrace& FrameStageTrace::global() {
    // Never destroyed: threads may still stamp while the process exits.
    static auto* trace = new FrameStageTrace;
    return *trace;
}

void FrameStageTrace::record(FrameStage stage, std::uint64_t key, std::uint64_t timeNanoseconds) {
    if (!enabled_.load(std::memory_order_acquire)) {
        return;
    }
    if (stage == FrameStage::handedToQuic) {
        wireKey_.store(key, std::memory_order_relaxed);
    }
    // Racing writers each get their own position, and the mask wraps it onto the ring: with 65536
    // slots, position 70000 lands in slot 4464 and overwrites position 4464's entry.
    const std::uint64_t position = head_.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slots_[position & (slots_.size() - 1)];
    // Marked as being written first, so that a reader never takes half of two entries for one.
    slot.sequence.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.key.store(key, std::memory_order_relaxed);
    slot.time.store(timeNanoseconds, std::memory_order_relaxed);
    slot.stage.store(static_cast<std::uint8_t>(stage), std::memory_order_relaxed);
    slot.sequence.store(position + 1, std::memory_order_release);
}

std::vector<FrameStageTrace::Entry> FrameStageTrace::snapshot() const {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t size = slots_.size();
    // Only the newest `size` positions can still be in the ring: head 70000 with 65536 slots reads
    // 4464 to 69999, and head 0 reads nothing.
    const std::uint64_t from = head > size ? head - size : 0;
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(head - from));
    for (std::uint64_t position = from; position < head; ++position) {
        const Slot& slot = slots_[position & (size - 1)];
        const std::uint64_t before = slot.sequence.load(std::memory_order_acquire);
        Entry entry;
        entry.key = slot.key.load(std::memory_order_relaxed);
        entry.timeNanoseconds = slot.time.load(std::memory_order_relaxed);
        entry.stage = static_cast<FrameStage>(slot.stage.load(std::memory_order_relaxed));
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t after = slot.sequence.load(std::memory_order_relaxed);
        // A slot rewritten during the read, or taken over by a later position, shows another
        // sequence and is skipped.
        if (before == position + 1 && after == before) {
            entries.push_back(entry);
        }
    }
    return entries;
}

void FrameStageTrace::clear() {
    for (auto& slot : slots_) {
        slot.sequence.store(0, std::memory_order_relaxed);
    }
    wireKey_.store(0, std::memory_order_relaxed);
    // Sequences go to 0 first, so no leftover slot matches a position counted from the new head.
    head_.store(0, std::memory_order_release);
}

namespace {

// Interpolates linearly between the two nearest ranks, and `sorted` must not be empty. For 1, 2,
// 3, 4, 10 at 0.95, position is 3.8, giving 4 + 0.8 × 6 = 8.8.
double percentile(const std::vector<double>& sorted, double fraction) {
    const double position = fraction * static_cast<double>(sorted.size() - 1);
    const auto lower = static_cast<std::size_t>(std::floor(position));
    const auto upper = std::min(lower + 1, sorted.size() - 1);
    return sorted[lower] + (sorted[upper] - sorted[lower]) * (position - static_cast<double>(lower));
}

FrameStageTable::Row makeRow(FrameStage from, FrameStage to, std::vector<double> values) {
    FrameStageTable::Row row{from, to, values.size(), 0, 0, 0};
    if (!values.empty()) {
        std::sort(values.begin(), values.end());
        row.p50 = percentile(values, 0.50);
        row.p95 = percentile(values, 0.95);
        row.p99 = percentile(values, 0.99);
    }
    return row;
}

}  // namespace

FrameStageTable FrameStageTable::compute(const std::vector<FrameStageTrace::Entry>& entries, FrameStage first,
                                         FrameStage last) {
    using Stamps = std::array<std::optional<std::uint64_t>, frameStageCount>;
    std::unordered_map<std::uint64_t, Stamps> frames;
    for (const auto& entry : entries) {
        auto& stamp = frames[entry.key][static_cast<std::size_t>(entry.stage)];
        // A frame encoded again (the last picture repeated) keeps the times of its first pass.
        if (!stamp) {
            stamp = entry.timeNanoseconds;
        }
    }
    const auto firstIndex = static_cast<std::size_t>(first);
    const auto lastIndex = static_cast<std::size_t>(last);
    std::vector<std::vector<double>> deltas(frameStageCount);
    std::vector<double> totals;
    for (const auto& [key, stamps] : frames) {
        for (std::size_t index = firstIndex + 1; index <= lastIndex; ++index) {
            if (stamps[index - 1] && stamps[index]) {
                // The nanosecond difference goes through int64_t, so a stamp earlier than its
                // previous stage gives a negative delta. For example, 1000000 and 3500000 give 2.5
                // ms.
                deltas[index].push_back(
                    static_cast<double>(static_cast<std::int64_t>(*stamps[index] - *stamps[index - 1])) /
                    1e6);
            }
        }
        if (stamps[firstIndex] && stamps[lastIndex]) {
            totals.push_back(
                static_cast<double>(static_cast<std::int64_t>(*stamps[lastIndex] - *stamps[firstIndex])) /
                1e6);
        }
    }
    FrameStageTable table;
    table.frameCount = frames.size();
    // There is one row per step from first to last, nine with the defaults, and none when last is
    // not after first.
    for (std::size_t index = firstIndex + 1; index <= lastIndex; ++index) {
        table.rows.push_back(makeRow(static_cast<FrameStage>(index - 1), static_cast<FrameStage>(index),
                                     std::move(deltas[index])));
    }
    table.total = makeRow(first, last, std::move(totals));
    return table;
}

}  // namespace quillbridge
