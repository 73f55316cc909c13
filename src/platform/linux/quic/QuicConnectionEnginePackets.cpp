// Datagrams both ways, incoming packets and the write loop that batches outgoing ones.

#include "platform/linux/quic/QuicConnectionEngine.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "core/FrameStageTrace.hpp"
#include "core/LogRateLimiter.hpp"
#include "core/Logger.hpp"
#include "core/SecureRandom.hpp"
#include "platform/linux/quic/QuicConnectionEngineShared.hpp"
#include "platform/linux/quic/QuicEndpoint.hpp"
#include "platform/linux/quic/QuicHandles.hpp"

namespace quillbridge {

using namespace quic_engine;

// --- Datagrams -------------------------------------------------------------------------------------------

std::size_t QuicConnectionEngine::computeMaximumDatagramSize() const {
    // Without a connection no datagram can be sent, so the usable size is 0.
    if (connection_ == nullptr) {
        return 0;
    }
    const auto* remote = ngtcp2_conn_get_remote_transport_params(connection_);
    // A peer whose transport parameters give a zero maximum DATAGRAM frame size accepts no
    // datagrams, which also yields 0.
    if (remote == nullptr || remote->max_datagram_frame_size == 0) {
        return 0;
    }
    // A DATAGRAM frame: type, length, payload.
    auto payloadFor = [](std::uint64_t frameLimit) -> std::size_t {
        // A frame needs one type byte, a length field and the payload. Below 3 bytes nothing
        // useful fits.
        if (frameLimit < 3) {
            return 0;
        }
        // The first guess assumes a two-byte length field. The loop then shrinks the payload until
        // type byte, varintLength(payload) and payload together fit within frameLimit.
        std::uint64_t payload = frameLimit - 1 - 2;
        while (payload > 0 && 1 + varintLength(payload) + payload > frameLimit) {
            --payload;
        }
        return static_cast<std::size_t>(payload);
    };
    // This is the largest payload the peer's advertised frame limit admits.
    const std::size_t peerLimit = payloadFor(remote->max_datagram_frame_size);
    // A short-header packet: flags, destination connection ID, packet number (up to 4), AEAD tag.
    const std::size_t pathPayload = ngtcp2_conn_get_path_max_tx_udp_payload_size(connection_);
    // The overhead is 1 flags byte, the current destination connection ID, 4 bytes for the longest
    // packet number and a 16-byte AEAD tag. Example: an 8-byte ID gives 29, so a 1200-byte path
    // payload leaves payloadFor(1171).
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(connection_)->datalen + 4 + 16;
    // A path too small for even the overhead gives 0 instead of an unsigned underflow.
    const std::size_t pathLimit = pathPayload > overhead ? payloadFor(pathPayload - overhead) : 0;
    // The result is the smaller of what the peer accepts and what fits in one packet on the
    // current path.
    return std::min(peerLimit, pathLimit);
}

void QuicConnectionEngine::sendDatagram(Bytes datagram, QuicCompletion<QuicUnit> completion) {
    // Sending is refused outside the ready phase, and the completion fails with the terminal
    // error.
    if (phase_ != Phase::ready) {
        completion.fail(terminalException());
        return;
    }
    // An oversized datagram is only counted as dropped. The completion below still succeeds,
    // because a datagram carries no delivery promise.
    if (datagram.size() > computeMaximumDatagramSize()) {
        std::lock_guard lock(snapshotMutex_);
        ++statistics_.datagramsDroppedOversized;
    } else {
        // When the queue is full, the oldest queued datagram is discarded to make room, and the
        // drop is counted as unsent.
        if (outgoingDatagrams_.size() >= datagramQueueLimit) {
            outgoingDatagrams_.pop_front();
            std::lock_guard lock(snapshotMutex_);
            ++statistics_.datagramsDroppedUnsent;
        }
        // The queue time is kept so that dropStaleDatagrams can expire the entry later.
        outgoingDatagrams_.push_back({std::move(datagram), now()});
        scheduleWrite();
    }
    completion.succeed({});
}

void QuicConnectionEngine::receiveDatagram(QuicCompletion<Bytes> completion) {
    // Datagrams that already arrived are handed out even after the connection has left the ready
    // phase.
    if (!receivedDatagrams_.empty()) {
        auto datagram = std::move(receivedDatagrams_.front());
        receivedDatagrams_.pop_front();
        completion.succeed(std::move(datagram));
        return;
    }
    if (phase_ != Phase::ready) {
        completion.fail(terminalException());
        return;
    }
    // Each waiter gets its own id, so the canceller can remove exactly this waiter and no other.
    const auto id = nextWaiterID_++;
    datagramWaiters_.push_back({id, std::move(completion)});
    // The canceller holds only a weak pointer. It does nothing once the engine is gone and never
    // keeps the engine alive.
    datagramWaiters_.back().completion.setCanceller([weak = weak_from_this(), id] {
        if (auto self = weak.lock()) {
            self->cancelWaiter(self->datagramWaiters_, id);
        }
    });
}

void QuicConnectionEngine::dropStaleDatagrams(ngtcp2_tstamp timestamp) {
    std::size_t dropped = 0;
    // Entries are appended with now(), so the queue is ordered by age and the sweep can stop at
    // the first fresh entry. An entry exactly at the deadline is kept, because the comparison is
    // strict.
    while (!outgoingDatagrams_.empty() &&
           outgoingDatagrams_.front().queuedAt + datagramQueueDeadline < timestamp) {
        outgoingDatagrams_.pop_front();
        ++dropped;
    }
    if (dropped > 0) {
        std::lock_guard lock(snapshotMutex_);
        statistics_.datagramsDroppedUnsent += dropped;
    }
}

// The token is compared over NGTCP2_STATELESS_RESET_TOKENLEN bytes, so the caller must pass at
// least that many.
bool QuicConnectionEngine::matchesStatelessResetToken(const std::uint8_t* token) const {
    if (connection_ == nullptr) {
        return false;
    }
    // The vector is sized by the active-ID count, then trimmed to the number of entries the
    // library actually filled.
    std::vector<ngtcp2_cid_token> tokens(ngtcp2_conn_get_num_active_dcid(connection_));
    tokens.resize(ngtcp2_conn_get_active_dcid(connection_, tokens.data()));
    // Only IDs that carry a token can match.
    return std::any_of(tokens.begin(), tokens.end(), [token](const ngtcp2_cid_token& candidate) {
        return candidate.token_present &&
               std::memcmp(candidate.token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0;
    });
}

// --- Packets ---------------------------------------------------------------------------------------------

void QuicConnectionEngine::handlePacket(const ngtcp2_path& path, const std::uint8_t* data,
                                        std::size_t length) {
    // This reference keeps the engine alive while callbacks run during the read, in case they
    // release the last outside owner.
    auto self = shared_from_this();
    if (phase_ == Phase::closing) {
        // Answer what still arrives with the close, a bounded number of times.
        if (!closePacket_.empty() && closePacketsResent_ < closePacketResendLimit && endpoint_ != nullptr) {
            ++closePacketsResent_;
            // A segment size equal to the whole length sends the close as a single packet.
            endpoint_->sendPackets(path.remote, closePacket_.data(), closePacket_.size(),
                                   closePacket_.size());
        }
        return;
    }
    // Draining and finished connections ignore incoming packets altogether.
    if (connection_ == nullptr || phase_ == Phase::draining || phase_ == Phase::finished) {
        return;
    }
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(connection_, &path, &info, data, length, now());
    // Any read failure goes to handleLibraryError, and nothing after it runs for this packet.
    if (rv != 0) {
        handleLibraryError(rv);
        return;
    }
    // The snapshot is refreshed only once the handshake has been fully published, as the branch
    // below does on its first pass.
    if (phase_ == Phase::ready && !handshakeCompletedPending_) {
        // An acknowledged probe of path MTU discovery grows the datagrams that fit.
        const std::size_t maximumDatagram = computeMaximumDatagramSize();
        std::lock_guard lock(snapshotMutex_);
        maximumDatagramSizeSnapshot_ = maximumDatagram;
    }
    // This flag is found set after a read. Statistics and state go out first, then the connection
    // is handed out exactly once.
    if (handshakeCompletedPending_) {
        handshakeCompletedPending_ = false;
        publishStatistics();
        notifyState();
        if (configuration_.isServer) {
            if (endpoint_ != nullptr) {
                // On the server, the endpoint is told that the connection is ready.
                endpoint_->connectionReady(self);
            }
        } else if (connectCompletion_) {
            // On the client, handedOut_ is set before the connect completes, so
            // deliverInboundStreams can start handing out streams as soon as a user exists.
            handedOut_ = true;
            connectCompletion_.succeed(makeHandle());
        }
    }
}

void QuicConnectionEngine::scheduleWrite() {
    // Requests are coalesced into at most one posted write. No write is posted while the write
    // loop runs, since that loop keeps asking for work until nothing is left.
    if (writeScheduled_ || inWriteLoop_ || connection_ == nullptr) {
        return;
    }
    auto runtime = runtime_.lock();
    if (!runtime) {
        return;
    }
    // The flag is set before the post and cleared inside the posted task, so a request made while
    // the task waits is merged into it.
    writeScheduled_ = true;
    asio::post(runtime->context(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->writeScheduled_ = false;
            self->writePackets();
        }
    });
}

void QuicConnectionEngine::writePackets() {
    if (connection_ == nullptr || endpoint_ == nullptr || inWriteLoop_ ||
        (phase_ != Phase::handshaking && phase_ != Phase::ready)) {
        return;
    }
    // While the endpoint cannot send, the engine registers to be written again once sending is
    // unblocked, and writes nothing now.
    if (endpoint_->isSendBlocked()) {
        endpoint_->writeWhenUnblocked(shared_from_this());
        return;
    }
    auto self = shared_from_this();
    inWriteLoop_ = true;
    writeLoop();
    inWriteLoop_ = false;
    // writeLoop may end the connection through handleLibraryError, so the timer is updated only if
    // the connection is still active.
    if (phase_ == Phase::handshaking || phase_ == Phase::ready) {
        updateTimer();
    }
}

bool QuicConnectionEngine::flushBatch(std::size_t& batchLength, std::size_t segmentSize,
                                      std::size_t& packetCount) {
    // All packets in the batch go out in one call, cut into segments of segmentSize. The trace key
    // is stamped on the first send only and then cleared.
    if (batchLength > 0 && endpoint_ != nullptr) {
        if (batchTraceKey_ != 0) {
            FrameStageTrace::stamp(FrameStage::firstUdpSend, std::exchange(batchTraceKey_, 0));
        }
        endpoint_->sendPackets(batchPath_.path.remote, sendBuffer_.data(), batchLength, segmentSize);
    }
    // The counters are reset even when nothing was sent, so the next packet starts a fresh batch
    // at the start of the buffer.
    batchLength = 0;
    packetCount = 0;
    // The result is true only when the endpoint still exists and can take more packets.
    return endpoint_ != nullptr && !endpoint_->isSendBlocked();
}

// One round of writeLoop: what every packet written in it shares, and the batch being gathered.
struct QuicConnectionEngine::WriteRound {
    // This is one timestamp for every library call in the round, so all packets of the round share
    // a single send time.
    ngtcp2_tstamp timestamp = 0;
    // This is the buffer room given to each write, which can be larger than the current path size.
    std::size_t maximumPayload = 0;
    // This is the cap on packets per round, taken from the send quantum.
    std::size_t maximumPackets = 1;
    // The library fills in the path of each packet it writes, and addToBatch compares it with the
    // batch's path.
    ngtcp2_path_storage pathStorage;
    ngtcp2_pkt_info info{};
    // The packets gathered for one segmented send, and how many this round wrote in all.
    std::size_t batchLength = 0;
    // This is the size of the first packet in the current batch, which every later packet in the
    // batch must not exceed.
    std::size_t segmentSize = 0;
    std::size_t packetCount = 0;
    std::size_t totalPackets = 0;
    // Datagrams are offered once per packet at most, ahead of stream data.
    bool datagramTriedInPacket = false;
};

void QuicConnectionEngine::writeLoop() {
    WriteRound round;
    round.timestamp = now();
    // Packets are as large as the path allows so far, but each write gets room for the largest packet this
    // side may ever send: path MTU discovery's probes are larger than the path's current size, and a probe
    // that does not fit is never sent, so the path would never grow.
    const std::size_t pathPayload = ngtcp2_conn_get_path_max_tx_udp_payload_size(connection_);
    // The room given to each write is the larger of this side's maximum UDP payload and the path's
    // current one.
    round.maximumPayload = std::max(ngtcp2_conn_get_max_tx_udp_payload_size(connection_), pathPayload);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(connection_);
    // Example: a send quantum of 12000 on a 1200-byte path allows 10 packets, clamped between 1
    // and maximumPacketsPerWrite.
    round.maximumPackets = std::clamp<std::size_t>(quantum / pathPayload, 1, maximumPacketsPerWrite);
    // The send buffer only grows. It holds a full batch of the largest packets a write may
    // produce.
    if (sendBuffer_.size() < maximumPacketsPerWrite * round.maximumPayload) {
        sendBuffer_.resize(maximumPacketsPerWrite * round.maximumPayload);
    }
    // Expired datagrams are removed before the round, so they take no packet space.
    dropStaleDatagrams(round.timestamp);
    // A new round number releases streams that were marked flow-control blocked in earlier rounds.
    ++writeRound_;
    ngtcp2_path_storage_zero(&round.pathStorage);

    for (;;) {
        // Each attempt writes right after the packets already gathered in the batch.
        std::uint8_t* destination = sendBuffer_.data() + round.batchLength;
        // Nothing means that no packet came of the attempt yet: the next offer is made at once.
        std::optional<ngtcp2_ssize> written;
        // A queued datagram is offered first, unless it already failed to fit into the packet
        // being built.
        if (!outgoingDatagrams_.empty() && !round.datagramTriedInPacket) {
            written = writeDatagram(round, destination);
        } else if (auto stream = nextStreamToWrite()) {
            written = writeStream(round, destination, *stream);
        } else {
            // With no datagram and no stream to offer, the write still produces acknowledgements,
            // control frames and handshake packets, using stream ID -1.
            written = ngtcp2_conn_writev_stream(
                connection_, &round.pathStorage.path, &round.info, destination, round.maximumPayload, nullptr,
                NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, round.timestamp);
        }
        if (!written) {
            // The packet is still open for more frames, so the next offer writes into the same
            // destination.
            continue;
        }
        if (*written < 0) {
            // A negative result is a connection error. It is handled here and the round ends
            // without flushing the batch.
            handleLibraryError(static_cast<int>(*written));
            return;
        }
        if (*written == 0) {
            // A zero result ends the round normally.
            break;  // congestion, pacing or nothing left
        }
        // The packet is complete, so the next packet may offer a datagram again.
        round.datagramTriedInPacket = false;
        if (!addToBatch(round, destination, static_cast<std::size_t>(*written))) {
            break;
        }
    }
    // Whatever is left in the batch is sent here.
    flushBatch(round.batchLength, round.segmentSize, round.packetCount);
    if (connection_ != nullptr) {
        // The library is told the round's send time.
        ngtcp2_conn_update_pkt_tx_time(connection_, round.timestamp);
        // Where a close goes, should one follow.
        ngtcp2_path_copy(&path_.path, ngtcp2_conn_get_path(connection_));
    }
    // If the endpoint became blocked during the round, the engine asks to be written again once it
    // unblocks.
    if (endpoint_ != nullptr && endpoint_->isSendBlocked()) {
        endpoint_->writeWhenUnblocked(shared_from_this());
    }
}

std::optional<ngtcp2_ssize> QuicConnectionEngine::writeDatagram(WriteRound& round,
                                                                std::uint8_t* destination) {
    auto& datagram = outgoingDatagrams_.front();
    // Only the front datagram is offered. The MORE flag lets the library keep filling the same
    // packet after it.
    ngtcp2_vec vector{datagram.data.data(), datagram.data.size()};
    int accepted = 0;
    const ngtcp2_ssize written = ngtcp2_conn_writev_datagram(
        connection_, &round.pathStorage.path, &round.info, destination, round.maximumPayload, &accepted,
        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vector, 1, round.timestamp);
    // Once the library takes the datagram, it leaves the queue and is counted as sent.
    if (accepted) {
        outgoingDatagrams_.pop_front();
        std::lock_guard lock(snapshotMutex_);
        ++statistics_.datagramsSent;
    } else {
        // A datagram that did not fit is not offered again within this packet, which lets stream
        // data use the rest of the packet.
        round.datagramTriedInPacket = true;
    }
    if (written == NGTCP2_ERR_WRITE_MORE) {
        return std::nullopt;
    }
    if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
        // Too large for the peer after all, or the peer takes no datagrams: dropped, not fatal.
        outgoingDatagrams_.pop_front();
        std::lock_guard lock(snapshotMutex_);
        ++statistics_.datagramsDroppedOversized;
        return std::nullopt;
    }
    return written;
}

// The next stream with data that flow control lets through, round robin. A stream found blocked in this round
// goes to the back, so that it holds up none of the others.
std::shared_ptr<QuicStreamState> QuicConnectionEngine::nextStreamToWrite() {
    // Each stream is looked at no more than once per call, so a list made entirely of blocked
    // streams returns nullptr instead of looping forever.
    for (std::size_t looked = 0, count = sendList_.size(); looked < count && !sendList_.empty(); ++looked) {
        auto candidate = sendList_.front();
        // Streams with nothing left to write, or already closed, leave the list. Clearing
        // inSendList lets addToSendList queue them again later.
        if (!candidate->hasUnwrittenData() || candidate->closed) {
            candidate->inSendList = false;
            sendList_.pop_front();
            continue;
        }
        // A stream already refused by flow control in this round is rotated to the back, not
        // offered again.
        if (candidate->blockedRound == writeRound_) {
            sendList_.pop_front();
            sendList_.push_back(std::move(candidate));
            continue;
        }
        // The candidate returned is always at the front of the list, which writeStream's rotation
        // relies on.
        return candidate;
    }
    return nullptr;
}

std::optional<ngtcp2_ssize> QuicConnectionEngine::writeStream(WriteRound& round, std::uint8_t* destination,
                                                              QuicStreamState& stream) {
    ngtcp2_vec vectors[maximumVectorsPerWrite];
    std::size_t vectorCount = 0;
    std::size_t offeredBytes = 0;
    // Vectors start at the first chunk that is not fully written, and at most
    // maximumVectorsPerWrite of them are built.
    for (std::size_t index = stream.firstUnwrittenChunk;
         index < stream.sendQueue.size() && vectorCount < maximumVectorsPerWrite; ++index) {
        auto& chunk = stream.sendQueue[index];
        // Chunks store their end offset. Example: end 1000 and size 400 put the chunk start at
        // 600. With writtenOffset at 750, the vector starts 150 bytes into the chunk and is 250
        // bytes long.
        const std::uint64_t chunkStart = chunk.endOffset - chunk.data.size();
        const std::uint64_t from = std::max(stream.writtenOffset, chunkStart);
        if (from >= chunk.endOffset) {
            continue;
        }
        vectors[vectorCount].base = chunk.data.data() + (from - chunkStart);
        vectors[vectorCount].len = static_cast<std::size_t>(chunk.endOffset - from);
        offeredBytes += vectors[vectorCount].len;
        ++vectorCount;
    }
    // FIN is offered only when the offered vectors reach the end of everything queued, so a vector
    // list cut short by the cap carries no FIN.
    const bool offeredFin = stream.finQueued && stream.writtenOffset + offeredBytes == stream.queuedEndOffset;
    const std::uint32_t flags =
        NGTCP2_WRITE_STREAM_FLAG_MORE | (offeredFin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    // The value stays -1 if no frame of this stream went into the packet. Zero means a FIN-only
    // frame.
    ngtcp2_ssize streamBytes = -1;
    const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        connection_, &round.pathStorage.path, &round.info, destination, round.maximumPayload, &streamBytes,
        flags, stream.id, vectors, vectorCount, round.timestamp);
    if (streamBytes > 0) {
        // The trace key is taken before writtenOffset advances, because that function measures
        // from the old offset.
        takeTraceKeyOfWrittenChunks(stream, static_cast<std::uint64_t>(streamBytes));
    }
    if (streamBytes >= 0) {
        stream.writtenOffset += static_cast<std::uint64_t>(streamBytes);
        // FIN counts as written only when the library took every offered byte along with it.
        if (offeredFin && static_cast<std::size_t>(streamBytes) == offeredBytes) {
            stream.finWritten = true;
        }
        // Sends whose bytes and FIN are now written complete in order.
        completeWrittenSends(stream);
        // Round robin: the stream goes to the back once it sent something.
        if (sendList_.size() > 1) {
            // This moves the front of the list, which is this stream as returned by
            // nextStreamToWrite.
            sendList_.push_back(sendList_.front());
            sendList_.pop_front();
        }
    }
    if (written == NGTCP2_ERR_WRITE_MORE) {
        return std::nullopt;
    }
    if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The stream is skipped for the rest of this round, and other streams get their turn.
        stream.blockedRound = writeRound_;
        return std::nullopt;
    }
    if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // When this side shut the stream down itself, the sends were already failed by
        // resetStream. Otherwise the peer stopped the stream, and the pending sends fail with the
        // peer's code, or 0 if none is known.
        if (!stream.writeShutDown) {
            stream.stoppedByPeer = true;
            failUnwrittenSends(stream,
                               abortErrorsOf(QuicError::streamStopped, stream.peerStopCode.value_or(0)));
        }
        return std::nullopt;
    }
    return written;
}

// A traced frame's first bytes are now in the batch: its key goes with the batch's send.
void QuicConnectionEngine::takeTraceKeyOfWrittenChunks(QuicStreamState& stream, std::uint64_t writtenBytes) {
    // The walk starts at the first unwritten chunk and ends at the first chunk that begins at or
    // beyond the new write end.
    for (std::size_t index = stream.firstUnwrittenChunk; index < stream.sendQueue.size(); ++index) {
        auto& chunk = stream.sendQueue[index];
        if (chunk.endOffset - chunk.data.size() >= stream.writtenOffset + writtenBytes) {
            break;
        }
        // If several traced chunks were written, the last key seen is the one kept. Each key is
        // cleared so it is stamped only once.
        if (chunk.traceKey != 0) {
            batchTraceKey_ = std::exchange(chunk.traceKey, 0);
        }
    }
}

// Adds the packet just written at `destination` to the batch; false when the round stops here.
bool QuicConnectionEngine::addToBatch(WriteRound& round, std::uint8_t* destination, std::size_t size) {
    // totalPackets counts every packet of the round across flushes, which the cap below uses.
    ++round.totalPackets;
    // Packets for different paths cannot share a segmented send.
    if (round.packetCount > 0 && !ngtcp2_path_eq(&round.pathStorage.path, &batchPath_.path)) {
        // A packet for another path (the peer's address changed, or a probe of its new one): the packets
        // before it go first, to their own address.
        std::vector<std::uint8_t> packet(destination, destination + size);
        // If the flush left the endpoint blocked, this packet is still sent on its own, to its own
        // path, since the library already counts it as sent. The round then stops.
        if (!flushBatch(round.batchLength, round.segmentSize, round.packetCount)) {
            ngtcp2_path_copy(&batchPath_.path, &round.pathStorage.path);
            endpoint_->sendPackets(batchPath_.path.remote, packet.data(), packet.size(), packet.size());
            return false;
        }
        // The packet becomes the first of a new batch at the start of the buffer.
        std::memcpy(sendBuffer_.data(), packet.data(), size);
    }
    if (round.packetCount == 0) {
        // The first packet of a batch fixes the batch's path and segment size.
        ngtcp2_path_copy(&batchPath_.path, &round.pathStorage.path);
        round.segmentSize = size;
    } else if (size > round.segmentSize) {
        // A larger packet cannot follow in the same segmented send: send the others first.
        std::vector<std::uint8_t> packet(destination, destination + size);
        if (!flushBatch(round.batchLength, round.segmentSize, round.packetCount)) {
            // This is the same path as the batch, so the packet goes out on its own to that
            // address.
            endpoint_->sendPackets(batchPath_.path.remote, packet.data(), packet.size(), packet.size());
            return false;
        }
        std::memcpy(sendBuffer_.data(), packet.data(), size);
        round.segmentSize = size;
    }
    round.batchLength += size;
    ++round.packetCount;
    // A packet smaller than the segment size can only be the last segment of a batch, so the batch
    // is flushed here. It is also flushed at the round's packet cap, which ends the round.
    if (size < round.segmentSize || round.totalPackets >= round.maximumPackets) {
        return flushBatch(round.batchLength, round.segmentSize, round.packetCount) &&
               round.totalPackets < round.maximumPackets;
    }
    return true;
}

}  // namespace quillbridge
