// Timers, library errors, closing and the connection's terminal phases.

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

// --- Timers and errors -----------------------------------------------------------------------------------

void QuicConnectionEngine::updateTimer() {
    // armedExpiry_ holds the expiry the timer waits for, with UINT64_MAX meaning none. Armed for
    // 100 ms and asked for 120 ms, the wait stays; asked for 80 ms, it is re-armed.
    if (connection_ == nullptr || !timer_) {
        return;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(connection_);
    // The expiry moves with almost every packet, mostly later, and moving the wait costs a system call
    // each time. A wait that ends no later than the expiry stays: when it ends early, nothing is due yet,
    // and the expiry is handled and waited for again from there.
    if (armedExpiry_ <= expiry) {
        return;
    }
    armedExpiry_ = expiry;
    // ngtcp2 timestamps are used as nanoseconds on steady_clock, the same base now() must give.
    timer_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_->async_wait([weak = weak_from_this(), expiry](std::error_code error) {
        auto self = weak.lock();
        // Re-arming cancels the earlier wait and changes armedExpiry_, so a superseded or aborted
        // wait does nothing.
        if (error || !self || self->armedExpiry_ != expiry) {
            return;
        }
        // Cleared before onTimer so that the updateTimer it leads to arms a fresh wait.
        self->armedExpiry_ = UINT64_MAX;
        self->onTimer();
    });
}

void QuicConnectionEngine::onTimer() {
    // Holds the engine alive, because finish() hands it back to the endpoint.
    auto self = shared_from_this();
    // In closing or draining, the only timer is the linger set by enterTerminal, so its end
    // finishes the connection.
    if (phase_ == Phase::closing || phase_ == Phase::draining) {
        finish();
        return;
    }
    if (connection_ == nullptr) {
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(connection_, now());
    if (rv != 0) {
        handleLibraryError(rv);
        return;
    }
    publishStatistics();
    writePackets();
}

std::exception_ptr QuicConnectionEngine::terminalException() const {
    std::lock_guard lock(snapshotMutex_);
    if (stateSnapshot_.error) {
        return std::make_exception_ptr(std::system_error(stateSnapshot_.error));
    }
    return errorOf(QuicError::connectionClosed);
}

// handshaking is read before enterTerminal changes the phase, so the error chosen reflects the
// phase the failure hit.
void QuicConnectionEngine::handleLibraryError(int error) {
    const bool handshaking = phase_ == Phase::handshaking;
    switch (error) {
        case NGTCP2_ERR_IDLE_CLOSE:
            // Nothing is sent after an idle time-out. One that ends a handshake means the peer never
            // answered it.
            enterTerminal(
                Phase::finished, QuicConnectionState::Kind::failed,
                make_error_code(handshaking ? QuicError::handshakeTimeout : QuicError::idleTimeout));
            finish();
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            enterTerminal(Phase::finished, QuicConnectionState::Kind::failed,
                          make_error_code(QuicError::handshakeTimeout));
            finish();
            return;
        case NGTCP2_ERR_DROP_CONN:
            enterTerminal(
                Phase::finished, QuicConnectionState::Kind::failed,
                make_error_code(handshaking ? QuicError::handshakeFailed : QuicError::protocolViolation));
            finish();
            return;
        // The peer sent CONNECTION_CLOSE, or a stateless reset arrived. The engine drains
        // silently, records the peer's code by its type, and prefers statelessReset over a
        // handshake failure as the cause.
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error received;
            ngtcp2_conn_get_connection_close_error(connection_, &received);
            QuicError cause = QuicError::closedByPeer;
            {
                std::lock_guard lock(snapshotMutex_);
                closeInfoSnapshot_.closedByPeer = true;
                if (received.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
                    closeInfoSnapshot_.applicationErrorCode = received.error_code;
                } else if (received.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
                    closeInfoSnapshot_.transportErrorCode = received.error_code;
                }
            }
            if (statelessResetReceived_) {
                cause = QuicError::statelessReset;
            } else if (handshaking) {
                cause = QuicError::handshakeFailed;
            }
            enterTerminal(Phase::draining, QuicConnectionState::Kind::failed, make_error_code(cause));
            return;
        }
        default:
            break;
    }
    // Any other error is answered with CONNECTION_CLOSE. A crypto failure carries the TLS alert
    // ngtcp2 recorded; others carry ngtcp2's own error mapping.
    ngtcp2_connection_close_error closeError;
    ngtcp2_connection_close_error_default(&closeError);
    if (error == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &closeError, ngtcp2_conn_get_tls_alert(connection_), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&closeError, error, nullptr, 0);
    }
    connectionErrorLog.debug("QUIC connection error: ", ngtcp2_strerror(error));
    sendConnectionClose(closeError);
    enterTerminal(Phase::closing, QuicConnectionState::Kind::failed,
                  make_error_code(handshaking || error == NGTCP2_ERR_CRYPTO ? QuicError::handshakeFailed
                                                                            : QuicError::protocolViolation));
}

void QuicConnectionEngine::sendConnectionClose(const ngtcp2_connection_close_error& error) {
    // Once ngtcp2 is closing or draining, no new close is written.
    if (connection_ == nullptr || endpoint_ == nullptr || ngtcp2_conn_is_in_closing_period(connection_) ||
        ngtcp2_conn_is_in_draining_period(connection_)) {
        return;
    }
    // The buffer is twice the largest UDP payload that ngtcp2 defines.
    std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2);
    ngtcp2_path_storage pathStorage;
    ngtcp2_path_storage_zero(&pathStorage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
        connection_, &pathStorage.path, &info, packet.data(), packet.size(), &error, now());
    if (written > 0) {
        // The packet is kept in closePacket_ as well as sent once to the current remote address.
        closePacket_.assign(packet.begin(), packet.begin() + written);
        endpoint_->sendPackets(path_.path.remote, closePacket_.data(), closePacket_.size(),
                               closePacket_.size());
    }
}

void QuicConnectionEngine::close(std::uint64_t applicationErrorCode) {
    // Only a live connection sends a close; later calls are ignored.
    if (phase_ != Phase::handshaking && phase_ != Phase::ready) {
        return;
    }
    ngtcp2_connection_close_error closeError;
    ngtcp2_connection_close_error_default(&closeError);
    ngtcp2_connection_close_error_set_application_error(&closeError, applicationErrorCode, nullptr, 0);
    sendConnectionClose(closeError);
    {
        std::lock_guard lock(snapshotMutex_);
        closeInfoSnapshot_.applicationErrorCode = applicationErrorCode;
    }
    // A local close is reported as cancelled, not failed, which for example lets accept waiters
    // end with nullptr.
    enterTerminal(Phase::closing, QuicConnectionState::Kind::cancelled,
                  make_error_code(QuicError::connectionClosed));
}

// Unlike close(), this finishes at once without lingering, since the transport is going away.
void QuicConnectionEngine::shutDownForTransport() {
    if (phase_ == Phase::handshaking || phase_ == Phase::ready) {
        close(0);
    }
    if (phase_ != Phase::finished) {
        finish();
    }
}

void QuicConnectionEngine::releaseHandle() {
    // The user is gone: its handler is dropped before the close, so the close reaches nobody.
    stateHandler_ = nullptr;
    stateExecutor_.reset();
    if (phase_ == Phase::ready || phase_ == Phase::handshaking) {
        close(0);
    }
}

// The first terminal call sets the state snapshot. Later calls only move the phase forward in enum
// order: closing followed by a draining error becomes draining and keeps the recorded state.
void QuicConnectionEngine::enterTerminal(Phase phase, QuicConnectionState::Kind kind, std::error_code error) {
    if (phase_ == Phase::closing || phase_ == Phase::draining || phase_ == Phase::finished) {
        phase_ = std::max(phase_, phase);
        return;
    }
    phase_ = phase;
    {
        std::lock_guard lock(snapshotMutex_);
        stateSnapshot_ = QuicConnectionState{kind, error};
        maximumDatagramSizeSnapshot_ = 0;
    }
    publishStatistics();
    notifyState();

    const auto failure = [error] { return std::make_exception_ptr(std::system_error(error)); };
    for (auto& [id, stream] : streams_) {
        // A stream that got FIN with data still buffered keeps its readers, so the user can read
        // the rest.
        if (!(stream->finReceived && stream->bufferedBytes > 0)) {
            failReceives(*stream, failure);
        }
        failUnwrittenSends(*stream, failure);
    }
    inboundStreams_.clear();
    // Each queue is moved out before its completions run, so the member is already empty if one of
    // them calls back into the engine.
    auto acceptWaiters = std::move(acceptWaiters_);
    acceptWaiters_.clear();
    for (auto& waiter : acceptWaiters) {
        if (kind == QuicConnectionState::Kind::cancelled) {
            waiter.completion.succeed(nullptr);
        } else {
            waiter.completion.fail(failure());
        }
    }
    auto opens = std::move(pendingOpens_);
    pendingOpens_.clear();
    for (auto& open : opens) {
        open.completion.fail(failure());
    }
    auto datagramWaiters = std::move(datagramWaiters_);
    datagramWaiters_.clear();
    for (auto& waiter : datagramWaiters) {
        waiter.completion.fail(failure());
    }
    outgoingDatagrams_.clear();
    if (connectCompletion_) {
        connectCompletion_.fail(failure());
    }

    // The linger is three probe time-outs. With armedExpiry_ at UINT64_MAX - 1, only an expiry
    // below that makes updateTimer arm again.
    if ((phase == Phase::closing || phase == Phase::draining) && connection_ != nullptr && timer_) {
        // Stay around for three probe time-outs to absorb what is still in flight.
        const auto linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(connection_));
        armedExpiry_ = UINT64_MAX - 1;
        timer_->expires_after(linger);
        timer_->async_wait([weak = weak_from_this()](std::error_code error) {
            if (auto self = weak.lock(); self && !error) {
                self->finish();
            }
        });
    }
}

void QuicConnectionEngine::finish() {
    // Already finished with the connection deleted means a repeated call returns here.
    if (phase_ == Phase::finished && connection_ == nullptr) {
        return;
    }
    // Keeps the engine alive through connectionFinished, after which the endpoint no longer owns
    // it.
    auto self = shared_from_this();
    if (phase_ != Phase::finished) {
        enterTerminal(Phase::finished, QuicConnectionState::Kind::failed,
                      make_error_code(QuicError::connectionClosed));
    }
    phase_ = Phase::finished;
    publishStatistics();
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    for (auto& [id, stream] : streams_) {
        stream->closed = true;
        releaseQueuedStreamBytes(queuedBytes(*stream));
        stream->sendQueue.clear();
        stream->firstUnwrittenChunk = 0;
    }
    streams_.clear();
    sendList_.clear();
    if (connection_ != nullptr) {
        ngtcp2_conn_del(connection_);
        connection_ = nullptr;
    }
    if (tls_ != nullptr) {
        gnutls_deinit(tls_);
        tls_ = nullptr;
    }
    if (endpoint_ != nullptr) {
        auto* endpoint = endpoint_;
        // endpoint_ is cleared first, so an ngtcp2 callback issuing an ID during teardown fails.
        // The IDs are removed so no more packets are routed here, and the endpoint is told last.
        endpoint_ = nullptr;
        for (const auto& id : issuedConnectionIDs_) {
            endpoint->removeConnectionID(id);
        }
        if (!originalDestinationConnectionID_.empty()) {
            endpoint->removeConnectionID(originalDestinationConnectionID_);
        }
        endpoint->connectionFinished(*this);
    }
}

}  // namespace quillbridge
