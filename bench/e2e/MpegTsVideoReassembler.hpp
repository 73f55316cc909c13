#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "core/Bytes.hpp"

namespace quillbridge {

// Cuts the video elementary stream out of MPEG-TS packets (the first PID that carries a video PES) and hands
// on each access unit whole: as soon as its PES holds the length its header gives, or, when the header
// gives none, once the next PES starts.
class MpegTsVideoReassembler {
public:
    static constexpr std::size_t packetSize = 188;
    using AccessUnitHandler = std::function<void(ByteView accessUnit)>;
    explicit MpegTsVideoReassembler(AccessUnitHandler onAccessUnit)
        : onAccessUnit_(std::move(onAccessUnit)) {}

    // Any number of whole 188-byte packets (one UDP datagram); anything else in it is skipped.
    void push(ByteView packets);

private:
    void pushPacket(ByteView packet);
    void finishUnit();

    AccessUnitHandler onAccessUnit_;
    std::optional<std::uint16_t> videoPid_;
    // The PES being gathered, from its start code; its whole length (header included) when the header gave
    // one.
    Bytes pes_;
    std::optional<std::size_t> pesLength_;
};

}  // namespace quillbridge
