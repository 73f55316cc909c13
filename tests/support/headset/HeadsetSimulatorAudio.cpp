/*
 * Receives the host's audio datagrams, parses each one's fixed header and decodes its packets with
 * the decoder set up for the format revision the datagram names. readDatagrams loops on the
 * connection and hands each datagram to takeAudioDatagram. A datagram whose revision has no
 * announced format yet is parked in a bounded queue, which takeAudioFormat replays once the
 * announcement arrives. Decoded first-channel samples and one record per chunk build up in members
 * that both paths share. When receiver reports are on, one is sent after chunks at a fixed
 * interval of chunk IDs.
 */
#include "support/headset/HeadsetSimulator.hpp"

#include "support/headset/HeadsetSimulatorSupport.hpp"

// Audio: the host's datagrams, their format and decoding.

namespace quillbridge {

using namespace headset_simulator_detail;

// Audio.

asio::awaitable<void> HeadsetSimulator::readDatagrams(std::shared_ptr<QuicConnection> connection,
                                                      std::shared_ptr<bool> alive) {
    for (;;) {
        Bytes datagram;
        try {
            // Any transport failure while waiting ends this reader quietly.
            datagram = co_await connection->receiveDatagram();
        } catch (const std::system_error&) {
            co_return;
        }
        // The session may have ended while this coroutine was suspended, so the shared flag is
        // checked after every await before any member is touched.
        if (!*alive) {
            co_return;
        }
        ++receivedDatagramCount_;
        // The chunk count before and after tells whether this datagram added a chunk, so parked or
        // unreadable datagrams never trigger a report.
        const auto chunksBefore = receivedAudioChunks_.size();
        if (!takeAudioDatagram(datagram)) {
            datagramsAwaitingFormat_.push_back(std::move(datagram));
            // The queue keeps only the newest keptDatagramsAwaitingFormat datagrams; the oldest
            // are dropped first.
            while (datagramsAwaitingFormat_.size() > keptDatagramsAwaitingFormat) {
                datagramsAwaitingFormat_.pop_front();
            }
        }
        notifyChange();
        // A report follows each chunk whose ID is one short of a multiple of audioChunksPerReport;
        // if that were 4, chunks 3, 7, 11 and so on would trigger one.
        if (options_.sendsReceiverReports && receivedAudioChunks_.size() > chunksBefore &&
            receivedAudioChunks_.back().chunkID % audioChunksPerReport == audioChunksPerReport - 1) {
            co_await sendAutomaticReport(false);
            if (!*alive) {
                co_return;
            }
        }
    }
}

// A later announcement with the same revision replaces the earlier one, decoder included.
void HeadsetSimulator::takeAudioFormat(const AudioStreamFormatAnnouncementMessage& announcement) {
    audioFormats_[announcement.revision] = announcement;
    // The decoder stays null when there is no magic cookie, the descriptor cannot be read or the
    // decoder cannot be made. The revision is still registered, so its datagrams are taken and
    // their packets counted as undecodable instead of waiting forever.
    std::unique_ptr<AacTestDecoder> decoder;
    if (announcement.format.magicCookie) {
        if (const auto descriptor = readElementaryStreamDescriptor(*announcement.format.magicCookie)) {
            decoder = FdkAacTestDecoder::make(descriptor->audioSpecificConfig);
        }
    }
    audioDecoders_[announcement.revision] = std::move(decoder);
    // The deque is cleared after the move because a moved-from container is only valid, not known
    // to be empty. Datagrams still lacking their revision are parked again in their original
    // order.
    auto waiting = std::move(datagramsAwaitingFormat_);
    datagramsAwaitingFormat_.clear();
    for (auto& datagram : waiting) {
        if (!takeAudioDatagram(datagram)) {
            datagramsAwaitingFormat_.push_back(std::move(datagram));
        }
    }
}

// Returns false only for a well-formed datagram whose revision has no format yet. Every other
// datagram is consumed, whether it decoded or not.
bool HeadsetSimulator::takeAudioDatagram(const Bytes& datagram) {
    std::size_t cursor = 0;
    const auto kind = readUInt8(datagram, cursor);
    const auto revision = readBigEndianUInt32(datagram, cursor);
    const auto version = readUInt8(datagram, cursor);
    const auto chunkID = readBigEndianUInt64(datagram, cursor);
    const auto time = readBigEndianUInt64(datagram, cursor);
    const auto packetCount = readBigEndianUInt16(datagram, cursor);
    const auto descriptionsBytes = readBigEndianUInt32(datagram, cursor);
    const auto payloadBytes = readBigEndianUInt32(datagram, cursor);
    // Any field that cannot be read rejects the datagram, as do lengths that do not match. With 3
    // packets, the descriptions must take exactly 3 × AudioPacketDescription::byteCount bytes, and
    // those plus the payload must be all that is left. A packet count of zero passes and records
    // an empty chunk.
    if (!kind || *kind != AudioFrameDatagram::kindByte || !revision || !version ||
        *version != AudioFrameStreamHeader::currentProtocolVersion || !chunkID || !time || !packetCount ||
        !descriptionsBytes || !payloadBytes ||
        *descriptionsBytes != *packetCount * AudioPacketDescription::byteCount ||
        datagram.size() - cursor != static_cast<std::size_t>(*descriptionsBytes) + *payloadBytes) {
        // Not an audio datagram the headset can read: counted as undecodable, never retried.
        ++undecodableAudioPacketCount_;
        return true;
    }
    const auto decoder = audioDecoders_.find(*revision);
    if (decoder == audioDecoders_.end()) {
        return false;
    }
    std::vector<std::uint32_t> packetSizes;
    // Each description's first four bytes are read as the packet size, and the next four are
    // skipped.
    for (std::uint16_t packet = 0; packet < *packetCount; ++packet) {
        packetSizes.push_back(readBigEndianUInt32(datagram, cursor).value_or(0));
        cursor += 4;
    }
    ReceivedAudioChunk chunk{*revision, *chunkID, *time, *packetCount, 0};
    const ByteView payload = ByteView(datagram).subspan(cursor);
    std::size_t offset = 0;
    for (const auto size : packetSizes) {
        // Comparing against what remains avoids overflow. One packet that runs past the payload
        // ends the chunk and is counted once.
        if (size > payload.size() - offset) {
            ++undecodableAudioPacketCount_;
            break;
        }
        const ByteView packet = payload.subspan(offset, size);
        offset += size;
        auto decoded = decoder->second ? decoder->second->decode(packet) : std::nullopt;
        if (!decoded || decoded->channels.empty()) {
            ++undecodableAudioPacketCount_;
            continue;
        }
        // Only the first channel is kept; other channels are decoded and dropped.
        chunk.decodedFrameCount += decoded->channels[0].size();
        decodedAudioSamples_.insert(decodedAudioSamples_.end(), decoded->channels[0].begin(),
                                    decoded->channels[0].end());
    }
    // The chunk is recorded even when some of its packets failed.
    receivedAudioChunks_.push_back(chunk);
    // The highest ID is kept as a maximum, so a late datagram never lowers it.
    if (!highestAudioChunkID_ || *chunkID > *highestAudioChunkID_) {
        highestAudioChunkID_ = *chunkID;
    }
    return true;
}

}  // namespace quillbridge
