#include "MpegTsVideoReassembler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace quillbridge {
namespace {

constexpr std::uint16_t videoPid = 0x100;

// One transport packet; a payload shorter than the packet's room is padded with adaptation field stuffing,
// as muxers end a PES.
Bytes packet(std::uint16_t pid, bool unitStart, ByteView payload) {
    Bytes result = {0x47, static_cast<std::uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8)),
                    static_cast<std::uint8_t>(pid & 0xFF), 0x10};
    const std::size_t room = MpegTsVideoReassembler::packetSize - 4;
    if (payload.size() < room) {
        result[3] = 0x30;
        const std::size_t fieldLength = room - payload.size() - 1;
        result.push_back(static_cast<std::uint8_t>(fieldLength));
        if (fieldLength > 0) {
            result.push_back(0x00);
            result.insert(result.end(), fieldLength - 1, 0xFF);
        }
    }
    appendBytes(result, payload);
    return result;
}

Bytes elementaryData(std::size_t size, std::uint8_t seed) {
    Bytes data(size);
    std::iota(data.begin(), data.end(), seed);
    return data;
}

// A video PES around `data` with a 5-byte PTS, its length written or left 0, cut into packets.
std::vector<Bytes> pesPackets(std::uint16_t pid, ByteView data, bool withLength,
                              std::uint8_t streamId = 0xE0) {
    const std::size_t length = withLength ? 3 + 5 + data.size() : 0;
    Bytes pes = {0,
                 0,
                 1,
                 streamId,
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length),
                 0x80,
                 0x80,
                 5,
                 0x21,
                 0x00,
                 0x01,
                 0x00,
                 0x01};
    appendBytes(pes, data);
    std::vector<Bytes> packets;
    for (std::size_t offset = 0; offset < pes.size(); offset += MpegTsVideoReassembler::packetSize - 4) {
        const std::size_t size = std::min(MpegTsVideoReassembler::packetSize - 4, pes.size() - offset);
        packets.push_back(packet(pid, offset == 0, ByteView(pes).subspan(offset, size)));
    }
    return packets;
}

class MpegTsVideoReassemblerTest : public ::testing::Test {
protected:
    void push(const std::vector<Bytes>& packets) {
        for (const auto& one : packets) {
            reassembler.push(one);
        }
    }

    std::vector<Bytes> units;
    MpegTsVideoReassembler reassembler{
        [this](ByteView unit) { units.emplace_back(unit.begin(), unit.end()); }};
};

TEST_F(MpegTsVideoReassemblerTest, AUnitWithALengthIsHandedOnWithItsLastPacket) {
    const auto first = elementaryData(700, 1);
    const auto second = elementaryData(90, 7);
    const auto packets = pesPackets(videoPid, first, true);
    ASSERT_EQ(packets.size(), 4u);
    push({packets.begin(), packets.end() - 1});
    EXPECT_TRUE(units.empty());
    push({packets.back()});
    push(pesPackets(videoPid, second, true));
    EXPECT_THAT(units, ::testing::ElementsAre(first, second));
}

TEST_F(MpegTsVideoReassemblerTest, AUnitWithoutALengthEndsWhereTheNextStarts) {
    const auto first = elementaryData(400, 3);
    const auto second = elementaryData(50, 9);
    push(pesPackets(videoPid, first, false));
    EXPECT_TRUE(units.empty());
    push(pesPackets(videoPid, second, false));
    EXPECT_THAT(units, ::testing::ElementsAre(first));
}

TEST_F(MpegTsVideoReassemblerTest, OnlyWholeUnitsOfTheVideoStreamAreHandedOn) {
    const auto lost = elementaryData(600, 2);
    const auto whole = elementaryData(300, 5);
    // Tables and audio come first; the video's first packets are the tail of a PES joined in the middle.
    push({packet(0, true, elementaryData(20, 0)), packet(0x1000, true, elementaryData(30, 0))});
    push(pesPackets(0x101, elementaryData(100, 4), true, 0xC0));
    push({packet(videoPid, false, elementaryData(184, 0))});
    // A unit that lost a packet on the way is dropped.
    auto damaged = pesPackets(videoPid, lost, true);
    damaged.erase(damaged.begin() + 1);
    push(damaged);
    // A datagram of several packets with audio between them, and a torn packet at its end.
    Bytes datagram;
    const auto packets = pesPackets(videoPid, whole, true);
    appendBytes(datagram, packets[0]);
    appendBytes(datagram, pesPackets(0x101, elementaryData(10, 4), true, 0xC0)[0]);
    appendBytes(datagram, packets[1]);
    datagram.insert(datagram.end(), {0x47, 0x41, 0x00});
    reassembler.push(datagram);
    EXPECT_THAT(units, ::testing::ElementsAre(whole));
}

}  // namespace
}  // namespace quillbridge
