// The engine's side of the C callbacks: the TLS hooks and what ngtcp2 reports about the connection.

#include "platform/linux/quic/QuicConnectionEngine.hpp"

#include <algorithm>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "core/LogRateLimiter.hpp"
#include "core/Logger.hpp"
#include "core/SecureRandom.hpp"
#include "platform/linux/quic/QuicConnectionEngineShared.hpp"
#include "platform/linux/quic/QuicEndpoint.hpp"
#include "platform/linux/quic/QuicHandles.hpp"

namespace quillbridge {

using namespace quic_engine;

// --- TLS hooks ---------------------------------------------------------------------------------------------

ngtcp2_conn* QuicConnectionEngine::connectionFromReference(ngtcp2_crypto_conn_ref* reference) {
    // The reference's user_data is taken to be this engine, so the GnuTLS glue gets the engine's
    // current ngtcp2 connection, which is null once finish() has deleted it.
    return static_cast<QuicConnectionEngine*>(reference->user_data)->connection_;
}

// Runs as a GnuTLS hook on the ClientHello. The handshake fails with
// GNUTLS_E_NO_APPLICATION_PROTOCOL unless an ALPN protocol has been selected by then, so a client
// without a common protocol gets no further.
int QuicConnectionEngine::checkClientHello(gnutls_session_t session, unsigned int, unsigned, unsigned int,
                                           const gnutls_datum_t*) {
    gnutls_datum_t selected;
    if (gnutls_alpn_get_selected_protocol(session, &selected) != GNUTLS_E_SUCCESS) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

// GnuTLS verify callback. The session pointer must be the engine's connection reference; without
// one, the certificate is refused rather than accepted.
int QuicConnectionEngine::verifyPeerCertificate(gnutls_session_t session) {
    auto* reference = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (reference == nullptr) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto* self = static_cast<QuicConnectionEngine*>(reference->user_data);
    return self->acceptPeerCertificate(session) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Only the first entry of the peer's chain, the leaf, is judged. The validator is optional, so
// with none any non-empty leaf passes.
bool QuicConnectionEngine::acceptPeerCertificate(gnutls_session_t session) {
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (chain == nullptr || count == 0 || chain[0].size == 0) {
        refusedCertificateLog.debug("Refused a handshake without a peer certificate");
        return false;
    }
    // The leaf is copied out of the GnuTLS datum so the engine keeps its own bytes for
    // peerCertificateDER().
    Bytes leaf(chain[0].data, chain[0].data + chain[0].size);
    if (configuration_.certificateValidator && !configuration_.certificateValidator(leaf)) {
        refusedCertificateLog.debug("The certificate validator refused a handshake");
        return false;
    }
    // The stored certificate is read by peerCertificateDER() from any thread, hence the lock.
    std::lock_guard lock(snapshotMutex_);
    peerCertificate_ = std::move(leaf);
    return true;
}

// --- ngtcp2 callbacks --------------------------------------------------------------------------------------

int QuicConnectionEngine::onHandshakeCompleted(ngtcp2_conn*, void* userData) {
    // A server counts as ready on completion; a client instead waits for onHandshakeConfirmed.
    // Either path sets handshakeCompletedPending_.
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    if (self->configuration_.isServer) {
        self->phase_ = Phase::ready;
        self->handshakeCompletedPending_ = true;
    }
    return 0;
}

int QuicConnectionEngine::onHandshakeConfirmed(ngtcp2_conn*, void* userData) {
    // A client knows the server accepted its certificate only once the handshake is confirmed.
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    self->phase_ = Phase::ready;
    self->handshakeCompletedPending_ = true;
    return 0;
}

// Data for a stream not seen yet creates its state, including any lower-numbered remote streams it
// implies. A zero-length frame that carries FIN still marks the end.
int QuicConnectionEngine::onReceiveStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t streamID,
                                              std::uint64_t, const std::uint8_t* data, std::size_t length,
                                              void* userData, void*) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    auto stream = self->streamFor(streamID, true);
    if (!stream) {
        return 0;
    }
    // The bytes are dropped, so only the connection-level window is extended by their length.
    if (stream->readShutDown) {
        // Nobody reads it: give the credit back at once.
        if (length > 0) {
            ngtcp2_conn_extend_max_offset(self->connection_, length);
        }
        return 0;
    }
    // The bytes are copied into receivedChunks. bufferedBytes counts them until readers take them
    // through serviceReceives.
    if (length > 0) {
        stream->receivedChunks.emplace_back(data, data + length);
        stream->bufferedBytes += length;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        stream->finReceived = true;
    }
    self->serviceReceives(*stream);
    self->returnStreamCredit(*stream);
    return 0;
}

// acknowledgedOffset only grows: an acknowledgement of [0,100) arriving after one of [100,250)
// leaves it at 250.
int QuicConnectionEngine::onAcknowledgedStreamData(ngtcp2_conn*, std::int64_t streamID, std::uint64_t offset,
                                                   std::uint64_t length, void* userData, void*) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    auto found = self->streams_.find(streamID);
    if (found == self->streams_.end()) {
        return 0;
    }
    auto& stream = *found->second;
    stream.acknowledgedOffset = std::max(stream.acknowledgedOffset, offset + length);
    // Only chunks that were written whole and acknowledged whole can go.
    std::uint64_t released = 0;
    // Only chunks before firstUnwrittenChunk are fully written. With acknowledgedOffset 250, a
    // written chunk ending at 200 is popped, while one ending at 300 stays queued.
    while (stream.firstUnwrittenChunk > 0 &&
           stream.sendQueue.front().endOffset <= stream.acknowledgedOffset) {
        released += stream.sendQueue.front().data.size();
        stream.sendQueue.pop_front();
        --stream.firstUnwrittenChunk;
    }
    // Keeps the statistics' queued-bytes figure in step with the chunks just popped.
    self->releaseQueuedStreamBytes(released);
    return 0;
}

// Registers the peer's new stream so that later callbacks for it find the state in streams_.
int QuicConnectionEngine::onStreamOpen(ngtcp2_conn*, std::int64_t streamID, void* userData) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    self->streamFor(streamID, true);
    return 0;
}

// The stream leaves streams_ before its waiters are failed, so nothing that runs from those
// completions finds it there again.
int QuicConnectionEngine::onStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t streamID,
                                        std::uint64_t code, void* userData, void*) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    auto found = self->streams_.find(streamID);
    if (found != self->streams_.end()) {
        auto stream = found->second;
        self->streams_.erase(found);
        stream->closed = true;
        // A stop code already recorded when the peer stopped the stream is kept; the close's code
        // only fills one in when none was recorded.
        if (stream->stoppedByPeer && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) &&
            !stream->peerStopCode) {
            stream->peerStopCode = code;
        }
        if (stream->stoppedByPeer) {
            self->failUnwrittenSends(
                *stream, abortErrorsOf(QuicError::streamStopped, stream->peerStopCode.value_or(0)));
        } else {
            self->failUnwrittenSends(*stream, errorsOf(QuicError::streamClosed));
        }
        // The QUIC stack no longer refers to the bytes.
        self->releaseQueuedStreamBytes(queuedBytes(*stream));
        stream->sendQueue.clear();
        stream->firstUnwrittenChunk = 0;
        // Readers are failed only if the stream ended neither by FIN nor by a peer reset, since
        // those paths report the end themselves.
        if (!stream->finReceived && !stream->resetByPeerCode && stream->canReceive()) {
            self->failReceives(*stream, errorsOf(QuicError::streamClosed));
        }
        self->returnStreamCredit(*stream);
    } else if (!ngtcp2_conn_is_local_stream(self->connection_, streamID)) {
        if (ngtcp2_is_bidi_stream(streamID)) {
            ngtcp2_conn_extend_max_streams_bidi(self->connection_, 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(self->connection_, 1);
        }
    }
    return 0;
}

// A reset can be the first frame of a stream, so its state is created if needed.
int QuicConnectionEngine::onStreamReset(ngtcp2_conn*, std::int64_t streamID, std::uint64_t,
                                        std::uint64_t code, void* userData, void*) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    auto stream = self->streamFor(streamID, true);
    if (!stream) {
        return 0;
    }
    stream->resetByPeerCode = code;
    // Data that was waiting is discarded; its connection credit comes back.
    if (stream->bufferedBytes > stream->creditedBytes) {
        ngtcp2_conn_extend_max_offset(self->connection_, stream->bufferedBytes - stream->creditedBytes);
    }
    stream->receivedChunks.clear();
    stream->receivedHeadOffset = 0;
    stream->bufferedBytes = 0;
    stream->creditedBytes = 0;
    self->failReceives(*stream, abortErrorsOf(QuicError::streamReset, code));
    self->returnStreamCredit(*stream);
    return 0;
}

// The peer allowed more local streams, so opens that were waiting for the limit are tried again.
int QuicConnectionEngine::onExtendMaxLocalStreams(ngtcp2_conn*, std::uint64_t, void* userData) {
    static_cast<QuicConnectionEngine*>(userData)->serviceOpens();
    return 0;
}

// A wider stream window lets queued unwritten data move again, so the stream goes back on the send
// list.
int QuicConnectionEngine::onExtendMaxStreamData(ngtcp2_conn*, std::int64_t streamID, std::uint64_t,
                                                void* userData, void*) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    auto found = self->streams_.find(streamID);
    if (found != self->streams_.end() && found->second->hasUnwrittenData()) {
        self->addToSendList(found->second);
    }
    return 0;
}

void QuicConnectionEngine::onRandom(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
    fillSecureRandom(std::span(destination, length));
}

// ngtcp2 picks the length. The ID is random, and its reset token comes from the endpoint for that
// ID. The endpoint routes packets carrying it to this engine. After finish() has cleared
// endpoint_, issuing fails the callback.
int QuicConnectionEngine::onNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                            std::size_t length, void* userData) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    if (self->endpoint_ == nullptr) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = length;
    fillSecureRandom(std::span(cid->data, length));
    const ByteView id(cid->data, length);
    self->endpoint_->statelessResetToken(id, token);
    self->issuedConnectionIDs_.emplace_back(id.begin(), id.end());
    self->endpoint_->addConnectionID(id, self->shared_from_this());
    return 0;
}

// The ID leaves both the engine's list and the endpoint's routing. Once endpoint_ is null, only
// the list is updated.
int QuicConnectionEngine::onRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    const Bytes id = toBytes(*cid);
    std::erase(self->issuedConnectionIDs_, id);
    if (self->endpoint_ != nullptr) {
        self->endpoint_->removeConnectionID(id);
    }
    return 0;
}

int QuicConnectionEngine::onReceiveDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                            std::size_t length, void* userData) {
    auto* self = static_cast<QuicConnectionEngine*>(userData);
    // A waiting receiver takes the datagram directly. Otherwise it is queued, capped at
    // receivedDatagramLimit by dropping the oldest: with the queue full at the limit, one more
    // arrival pops the front and keeps the size.
    const bool waitedFor = !self->datagramWaiters_.empty();
    const bool dropsOldest = !waitedFor && self->receivedDatagrams_.size() >= receivedDatagramLimit;
    {
        // Both counts at once: a snapshot never shows the arrival without the drop it caused.
        std::lock_guard lock(self->snapshotMutex_);
        ++self->statistics_.datagramsReceived;
        if (dropsOldest) {
            ++self->statistics_.datagramsDroppedOnReceive;
        }
    }
    Bytes datagram(data, data + length);
    if (waitedFor) {
        auto waiter = std::move(self->datagramWaiters_.front());
        self->datagramWaiters_.pop_front();
        waiter.completion.succeed(std::move(datagram));
        return 0;
    }
    if (dropsOldest) {
        self->receivedDatagrams_.pop_front();
    }
    self->receivedDatagrams_.push_back(std::move(datagram));
    return 0;
}

// Lost datagrams are neither retried nor reported.
int QuicConnectionEngine::onLostDatagram(ngtcp2_conn*, std::uint64_t, void*) {
    return 0;
}

// Read by handleLibraryError when ngtcp2 reports draining, so that the failure is reported as
// statelessReset.
int QuicConnectionEngine::onStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* userData) {
    static_cast<QuicConnectionEngine*>(userData)->statelessResetReceived_ = true;
    return 0;
}

}  // namespace quillbridge
