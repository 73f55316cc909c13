/*
 * Splits datagrams into 188-byte packets and keeps those whose first byte is 0x47. It locks onto
 * the first PID whose unit-start packet opens a video PES, then appends that PID's payloads into
 * one PES. The PES is closed when it reaches its header length, or when the next PES starts if no
 * length was given. The payload after the PES header goes to the handler, and the state is then
 * cleared.
 */
#include "MpegTsVideoReassembler.hpp"

namespace quillbridge {

void MpegTsVideoReassembler::push(ByteView packets) {
    for (std::size_t offset = 0; offset + packetSize <= packets.size(); offset += packetSize) {
        const auto packet = packets.subspan(offset, packetSize);
        if (packet[0] == 0x47) {
            pushPacket(packet);
        }
    }
}

void MpegTsVideoReassembler::pushPacket(ByteView packet) {
    const bool unitStart = (packet[1] & 0x40) != 0;
    const auto pid = static_cast<std::uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
    const int adaptation = (packet[3] >> 4) & 0x3;
    if ((adaptation & 0x1) == 0) {
        return;
    }
    // The adaptation field's length byte sits at 4 and excludes itself, so a value of 10 puts the
    // payload at 15.
    const std::size_t start = (adaptation & 0x2) != 0 ? 5u + packet[4] : 4u;
    if (start >= packet.size()) {
        return;
    }
    const auto payload = packet.subspan(start);
    const auto isVideoPesStart = [&] {
        return payload.size() >= 9 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 &&
               (payload[3] & 0xF0) == 0xE0;
    };
    if (!videoPid_) {
        if (!unitStart || !isVideoPesStart()) {
            return;
        }
        videoPid_ = pid;
    }
    if (pid != *videoPid_) {
        return;
    }
    if (unitStart) {
        // A PES without a length ends where the next one starts; one that has a length and is still short
        // lost packets on the way and is dropped.
        if (!pes_.empty() && !pesLength_) {
            finishUnit();
        }
        pes_.assign(payload.begin(), payload.end());
        pesLength_.reset();
        // The length counts bytes after the 6-byte header: 708 means 714 bytes in all.
        if (const std::size_t length = static_cast<std::size_t>(payload[4]) << 8 | payload[5]; length > 0) {
            pesLength_ = 6 + length;
        }
    } else if (pes_.empty()) {
        return;
    } else {
        appendBytes(pes_, payload);
    }
    if (pesLength_ && pes_.size() >= *pesLength_) {
        pes_.resize(*pesLength_);
        finishUnit();
    }
}

void MpegTsVideoReassembler::finishUnit() {
    // Byte 8 gives the optional header's size, so a 5-byte PTS puts the access unit at offset 14.
    if (pes_.size() >= 9 && pes_.size() >= 9u + pes_[8]) {
        onAccessUnit_(ByteView(pes_).subspan(9u + pes_[8]));
    }
    pes_.clear();
    pesLength_.reset();
}

}  // namespace quillbridge
