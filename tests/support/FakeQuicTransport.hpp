/*
 * Imitates the QUIC transport in memory. A listener hands out connections made in pairs by
 * makePair, and each stream end reads and writes shared Pipes, each an unbounded channel of items
 * plus end and stop state. Each connection shares one ConnectionEnd with its streams: ending a
 * connection records its error there and closes the channels of its pipes, so waiting readers wake
 * and fail with that error. State changes are posted to the installed handler's executor, and a
 * generation counter drops posts meant for an older handler. The transport carries out listens
 * under its mutex, can hold them back, and refuses a second running listener on a port.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/AsyncChannel.hpp"
#include "core/PendingCompletion.hpp"
#include "session/QuicError.hpp"
#include "session/QuicTransport.hpp"

namespace quillbridge {

// In-memory stand-ins for the QUIC ports, for the session's unit tests: connections come in pairs (host
// side, headset side) and streams are byte pipes. Thread-safe like the real ones, but with no network:
// nothing is lost, reordered or delayed. Test hooks let a test fail a connection or inspect codes.

class FakeQuicStream final : public QuicStream {
public:
    // One direction of a stream.
    struct Pipe {
        // An item is one write: data, whether it ends the stream, or a reset code in place of
        // data.
        struct Item {
            Bytes data;
            bool endsStream = false;
            std::optional<std::uint64_t> resetCode;
        };
        AsyncChannel<Item> items{AsyncChannel<Item>::unbounded};
        std::mutex mutex;
        std::optional<std::uint64_t> stopSendingCode;  // set by the reading side
        // Once this is set, further sends on the pipe throw streamClosed and further resets do
        // nothing.
        bool ended = false;                            // the writing side ended or reset it
    };

    // How one side's connection ended, shared with its streams: once set, their waits end and their
    // operations fail with it, as on the real transport.
    struct ConnectionEnd {
        std::mutex mutex;
        // Empty while the connection is ready; end() writes the state's error here once, when the
        // connection first leaves ready.
        std::error_code error;
    };

    // A unidirectional stream has one null pipe: the opener has no incoming pipe and the receiver
    // no outgoing one. The default ConnectionEnd is never set, so a stream built directly never
    // sees its connection end.
    FakeQuicStream(std::int64_t id, QuicStreamDirectionality directionality, bool local,
                   std::shared_ptr<Pipe> incoming, std::shared_ptr<Pipe> outgoing,
                   std::shared_ptr<ConnectionEnd> connectionEnd = std::make_shared<ConnectionEnd>())
        : id_(id),
          directionality_(directionality),
          local_(local),
          incoming_(std::move(incoming)),
          outgoing_(std::move(outgoing)),
          connectionEnd_(std::move(connectionEnd)) {}

    std::int64_t id() const override { return id_; }
    QuicStreamDirectionality directionality() const override { return directionality_; }
    bool isLocallyInitiated() const override { return local_; }

    // Fills one chunk by first taking what leftover_ holds, up to maximumLength, then waiting for
    // more items until at least minimumLength bytes are there or the stream is finished. For
    // example, with 10 bytes left over, receive(4, 6) returns 6 bytes and keeps 4.
    asio::awaitable<QuicStreamChunk> receive(std::size_t minimumLength, std::size_t maximumLength) override {
        auto incoming = incoming_;
        if (!incoming) {
            throw std::system_error(make_error_code(QuicError::streamClosed));
        }
        // A minimum of 0 becomes 1 and the maximum never falls below the minimum; receive(0, 0)
        // therefore returns at most one byte.
        minimumLength = std::max<std::size_t>(minimumLength, 1);
        maximumLength = std::max(maximumLength, minimumLength);
        QuicStreamChunk chunk;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                const std::size_t count = std::min(maximumLength - chunk.data.size(), leftover_.size());
                chunk.data.insert(chunk.data.end(), leftover_.begin(), leftover_.begin() + count);
                leftover_.erase(leftover_.begin(), leftover_.begin() + count);
                // Completion is reported only once leftover_ is drained and the stream is
                // finished, and the chunk may then be shorter than minimumLength, even empty.
                if (leftover_.empty() && finished_) {
                    chunk.isComplete = true;
                    co_return chunk;
                }
                if (chunk.data.size() >= minimumLength) {
                    co_return chunk;
                }
            }
            auto item = co_await incoming->items.receive();
            std::lock_guard lock(mutex_);
            // If the channel closed with no connection error, the stream is treated as finished,
            // and the next pass returns the rest marked complete.
            if (!item) {
                // Closed without an end of stream: the connection ended.
                if (auto error = connectionError()) {
                    throw std::system_error(error);
                }
                finished_ = true;
                continue;
            }
            // A reset item makes the read throw streamReset with the code the writer reset with.
            if (item->resetCode) {
                throw QuicStreamAbortedError(QuicError::streamReset, *item->resetCode);
            }
            leftover_.insert(leftover_.end(), item->data.begin(), item->data.end());
            // finished_ follows the endsStream flag of the latest item.
            finished_ = item->endsStream;
        }
    }

    // The checks run in this order: no outgoing pipe, the injected test error, the connection's
    // end, the reader's stopSending code, then an already ended stream.
    asio::awaitable<void> send(Bytes data, bool endOfStream) override {
        auto outgoing = outgoing_;
        if (!outgoing) {
            throw std::system_error(make_error_code(QuicError::streamClosed));
        }
        // std::exchange clears the injected error, so only one send fails.
        if (auto error = std::exchange(nextSendError_, std::nullopt)) {
            throw std::system_error(*error);
        }
        if (auto error = connectionError()) {
            throw std::system_error(error);
        }
        {
            std::lock_guard lock(outgoing->mutex);
            if (outgoing->stopSendingCode) {
                throw QuicStreamAbortedError(QuicError::streamStopped, *outgoing->stopSendingCode);
            }
            if (outgoing->ended) {
                throw std::system_error(make_error_code(QuicError::streamClosed));
            }
            // ended is set under the pipe mutex before the item is queued, so a concurrent reset
            // or second send already sees the stream as ended.
            outgoing->ended = endOfStream;
        }
        outgoing->items.trySend({std::move(data), endOfStream, std::nullopt});
        if (endOfStream) {
            // After the final item the channel is closed, so the reader's next receive gets no
            // item and finishes without waiting.
            outgoing->items.close();
        }
        co_return;
    }

    // Test hook: the next send on this end fails with `error` and sends nothing.
    void failNextSend(std::error_code error) { nextSendError_ = error; }

    void setApplicationErrorCode(std::uint64_t code) override {
        std::lock_guard lock(mutex_);
        applicationErrorCode_ = code;
    }
    // Does nothing without an outgoing side or once the stream has ended. Otherwise it queues an
    // empty item that carries the code and closes the channel, so the reader throws streamReset
    // after taking the earlier items.
    void reset(std::uint64_t code) override {
        if (!outgoing_) {
            return;
        }
        {
            std::lock_guard lock(outgoing_->mutex);
            if (outgoing_->ended) {
                return;
            }
            outgoing_->ended = true;
        }
        std::lock_guard lock(mutex_);
        resetCode_ = code;
        outgoing_->items.trySend({{}, false, code});
        outgoing_->items.close();
    }
    // Only records the code on the incoming pipe; the writer's next send throws streamStopped, and
    // items already queued stay readable.
    void stopSending(std::uint64_t code) override {
        if (!incoming_) {
            return;
        }
        std::lock_guard lock(incoming_->mutex);
        incoming_->stopSendingCode = code;
    }

    // Test inspection.
    std::uint64_t applicationErrorCode() const {
        std::lock_guard lock(mutex_);
        return applicationErrorCode_;
    }
    std::optional<std::uint64_t> resetCode() const {
        std::lock_guard lock(mutex_);
        return resetCode_;
    }

private:
    std::optional<std::error_code> nextSendError_;
    std::error_code connectionError() const {
        std::lock_guard lock(connectionEnd_->mutex);
        return connectionEnd_->error;
    }

    const std::int64_t id_;
    const QuicStreamDirectionality directionality_;
    const bool local_;
    std::shared_ptr<Pipe> incoming_;
    std::shared_ptr<Pipe> outgoing_;
    std::shared_ptr<ConnectionEnd> connectionEnd_;
    mutable std::mutex mutex_;
    // leftover_ holds bytes taken from items but not yet returned to a caller.
    Bytes leftover_;
    bool finished_ = false;
    std::uint64_t applicationErrorCode_ = 0;
    std::optional<std::uint64_t> resetCode_;
};

class FakeQuicConnection final : public QuicConnection,
                                 public std::enable_shared_from_this<FakeQuicConnection> {
public:
    // peerCertificate is what peerCertificateDER returns; isHost sets the lowest bit of the ids of
    // streams this end opens.
    explicit FakeQuicConnection(bool isHost, Bytes peerCertificate = {})
        : isHost_(isHost), peerCertificate_(std::move(peerCertificate)) {}

    // Two connected ends.
    static std::pair<std::shared_ptr<FakeQuicConnection>, std::shared_ptr<FakeQuicConnection>> makePair(
        Bytes headsetCertificate = {}, Bytes hostCertificate = {}) {
        // Each end is given the other end's certificate as its peer certificate; peer_ is weak, so
        // the two ends do not keep each other alive.
        auto host = std::make_shared<FakeQuicConnection>(true, std::move(headsetCertificate));
        auto headset = std::make_shared<FakeQuicConnection>(false, std::move(hostCertificate));
        host->peer_ = headset;
        headset->peer_ = host;
        return {host, headset};
    }

    // Releasing an end closes it as the real transport does: the peer sees `closedByPeer`, the released
    // end's handler hears nothing more.
    ~FakeQuicConnection() override {
        {
            // Raising the generation first makes any state post already queued skip the old
            // handler; close then ends this end as cancelled and fails the peer with closedByPeer.
            std::lock_guard lock(mutex_);
            ++*handlerGeneration_;
            handler_ = nullptr;
            executor_.reset();
        }
        close(0);
    }

    void setStateHandler(asio::any_io_executor executor, StateHandler handler) override {
        std::lock_guard lock(mutex_);
        // Each install takes a new generation, so posts made for an earlier handler are dropped. A
        // null handler only clears, and a new handler is posted the current state right away.
        installedGeneration_ = ++*handlerGeneration_;
        if (!handler) {
            handler_ = nullptr;
            executor_.reset();
            return;
        }
        executor_ = std::move(executor);
        handler_ = std::move(handler);
        postState(state_);
    }
    QuicConnectionState state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    QuicConnectionCloseInfo closeInfo() const override {
        std::lock_guard lock(mutex_);
        return closeInfo_;
    }

    asio::awaitable<std::shared_ptr<QuicStream>> acceptStream() override {
        // self keeps the connection alive while the coroutine waits for a stream.
        auto self = shared_from_this();
        auto stream = co_await inbound_.receive();
        if (stream) {
            co_return *stream;
        }
        // A closed inbound channel throws the error of a failed connection, but returns nullptr
        // after a local close, which leaves the state cancelled.
        const auto state = this->state();
        if (state.kind == QuicConnectionState::Kind::failed) {
            throw std::system_error(state.error);
        }
        co_return nullptr;
    }

    asio::awaitable<std::shared_ptr<QuicStream>> openStream(
        QuicStreamDirectionality directionality) override {
        auto peer = peer_.lock();
        // Opening fails with connectionClosed once the peer is gone or this end is no longer
        // ready.
        if (!peer || state().kind != QuicConnectionState::Kind::ready) {
            throw std::system_error(make_error_code(QuicError::connectionClosed));
        }
        const bool bidirectional = directionality == QuicStreamDirectionality::bidirectional;
        auto up = std::make_shared<FakeQuicStream::Pipe>();
        auto down = bidirectional ? std::make_shared<FakeQuicStream::Pipe>() : nullptr;
        std::int64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            auto& next = bidirectional ? nextBidirectionalIndex_ : nextUnidirectionalIndex_;
            // The index goes above two low bits: bit 0 set for the host's streams, bit 1 for
            // unidirectional ones. For example, the host's second unidirectional stream gets
            // 1*4+2+1 = 7, and the headset's first bidirectional stream gets 0.
            id = static_cast<std::int64_t>(next++ * 4 + (bidirectional ? 0 : 2) + (isHost_ ? 1 : 0));
        }
        auto local = std::make_shared<FakeQuicStream>(id, directionality, true, down, up, connectionEnd_);
        auto remote =
            std::make_shared<FakeQuicStream>(id, directionality, false, up, down, peer->connectionEnd_);
        // Both connections register the pipes, so ending either one closes the channels and wakes
        // readers on both sides.
        addPipes({up, down});
        peer->addPipes({up, down});
        // The remote end is what the peer's acceptStream returns.
        peer->inbound_.trySend(remote);
        co_return local;
    }

    asio::awaitable<void> sendDatagram(Bytes datagram) override {
        auto peer = peer_.lock();
        if (state().kind != QuicConnectionState::Kind::ready) {
            throw std::system_error(make_error_code(QuicError::connectionClosed));
        }
        std::lock_guard lock(mutex_);
        // With the fresh-path size of 1158, a 1159-byte datagram only increases
        // datagramsDroppedOversized. When the peer is gone, a datagram that fits is neither
        // counted nor recorded.
        if (datagram.size() > maximumDatagramSize()) {
            ++statistics_.datagramsDroppedOversized;
        } else if (peer) {
            ++statistics_.datagramsSent;
            sentDatagrams_.push_back(datagram);
            peer->datagrams_.trySend(std::move(datagram));
        }
        co_return;
    }
    asio::awaitable<Bytes> receiveDatagram() override {
        auto datagram = co_await datagrams_.receive();
        if (!datagram) {
            throw std::system_error(make_error_code(QuicError::connectionClosed));
        }
        co_return std::move(*datagram);
    }
    // What the real transport reports on a fresh path (1,200-byte UDP payloads, the host's 18-byte
    // connection IDs) until path MTU discovery raises it; setMaximumDatagramSize() stands for that growth.
    static constexpr std::size_t freshPathMaximumDatagramSize = 1158;
    std::size_t maximumDatagramSize() const override {
        std::lock_guard lock(maximumDatagramSizeMutex_);
        return maximumDatagramSize_;
    }
    Bytes peerCertificateDER() const override { return peerCertificate_; }
    QuicConnectionStatistics statistics() const override {
        std::lock_guard lock(mutex_);
        return statistics_;
    }

    // end() returns false unless the connection is still ready, so a second close, or a close
    // after a failure, does nothing. Both close infos carry the same application error code, and
    // only the peer's first member is true.
    void close(std::uint64_t applicationErrorCode) override {
        if (!end(QuicConnectionState{QuicConnectionState::Kind::cancelled,
                                     make_error_code(QuicError::connectionClosed)},
                 QuicConnectionCloseInfo{false, applicationErrorCode, std::nullopt})) {
            return;
        }
        if (auto peer = peer_.lock()) {
            peer->end(QuicConnectionState{QuicConnectionState::Kind::failed,
                                          make_error_code(QuicError::closedByPeer)},
                      QuicConnectionCloseInfo{true, applicationErrorCode, std::nullopt});
        }
    }

    // Test hooks: the connection fails with the error (idle time-out, ...), the peer sees it too.
    void fail(std::error_code error) {
        // Both ends fail with the same error and an empty close info; an end that had already
        // ended stays as it was.
        end(QuicConnectionState{QuicConnectionState::Kind::failed, error}, {});
        if (auto peer = peer_.lock()) {
            peer->end(QuicConnectionState{QuicConnectionState::Kind::failed, error}, {});
        }
    }
    // The path grew (or shrank): datagrams up to this size go out from now on.
    void setMaximumDatagramSize(std::size_t size) {
        std::lock_guard lock(maximumDatagramSizeMutex_);
        maximumDatagramSize_ = size;
    }
    std::vector<Bytes> sentDatagrams() const {
        std::lock_guard lock(mutex_);
        return sentDatagrams_;
    }

private:
    // Only the first change away from ready takes effect. The error goes into ConnectionEnd before
    // the pipes are closed, so a stream reader woken by the close finds it.
    bool end(QuicConnectionState state, QuicConnectionCloseInfo info) {
        std::lock_guard lock(mutex_);
        if (state_.kind != QuicConnectionState::Kind::ready) {
            return false;
        }
        state_ = state;
        closeInfo_ = info;
        inbound_.close();
        datagrams_.close();
        {
            std::lock_guard endLock(connectionEnd_->mutex);
            connectionEnd_->error = state.error;
        }
        for (const auto& weakPipe : pipes_) {
            if (auto pipe = weakPipe.lock()) {
                pipe->items.close();
            }
        }
        // The closed pipes are dropped; streams opened later on an ended connection cannot occur,
        // because openStream requires ready.
        pipes_.clear();
        postState(state);
        return true;
    }

    // With mutex_ held. Like the real transport, the call checks on the executor that the handler is still
    // the installed one.
    void postState(const QuicConnectionState& state) {
        // Nothing is posted without an executor and handler, so a handler installed later learns
        // the state only from setStateHandler's own post.
        if (!executor_ || !handler_) {
            return;
        }
        // The handler and its generation are captured by value, and the shared counter is compared
        // on the executor. If handler A was installed as generation 1 and B then takes 2, A's
        // queued post sees 2 and is dropped.
        asio::post(*executor_, [handler = handler_, state, current = handlerGeneration_,
                                generation = installedGeneration_] {
            if (current->load() == generation) {
                handler(state);
            }
        });
    }

    void addPipes(std::initializer_list<std::shared_ptr<FakeQuicStream::Pipe>> pipes) {
        std::lock_guard lock(mutex_);
        for (const auto& pipe : pipes) {
            if (pipe) {
                pipes_.push_back(pipe);
            }
        }
    }

    const bool isHost_;
    const Bytes peerCertificate_;
    std::weak_ptr<FakeQuicConnection> peer_;
    const std::shared_ptr<FakeQuicStream::ConnectionEnd> connectionEnd_ =
        std::make_shared<FakeQuicStream::ConnectionEnd>();
    // These are weak, so pipes whose streams are gone can be freed before the connection ends.
    std::vector<std::weak_ptr<FakeQuicStream::Pipe>> pipes_;
    AsyncChannel<std::shared_ptr<QuicStream>> inbound_{AsyncChannel<std::shared_ptr<QuicStream>>::unbounded};
    AsyncChannel<Bytes> datagrams_{AsyncChannel<Bytes>::unbounded};
    mutable std::mutex mutex_;
    QuicConnectionState state_;
    QuicConnectionCloseInfo closeInfo_;
    QuicConnectionStatistics statistics_;
    std::vector<Bytes> sentDatagrams_;
    std::optional<asio::any_io_executor> executor_;
    StateHandler handler_;
    // The counter is shared so that posted lambdas can still check it after the connection is
    // destroyed.
    const std::shared_ptr<std::atomic<std::uint64_t>> handlerGeneration_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t installedGeneration_ = 0;
    // The maximum datagram size has its own mutex, so sendDatagram can read it while holding
    // mutex_.
    mutable std::mutex maximumDatagramSizeMutex_;
    std::size_t maximumDatagramSize_ = freshPathMaximumDatagramSize;
    std::uint64_t nextBidirectionalIndex_ = 0;
    std::uint64_t nextUnidirectionalIndex_ = 0;
};

class FakeQuicListener final : public QuicListener {
public:
    // The destructor calls gone with this; the transport uses it to drop the listener from its
    // list.
    explicit FakeQuicListener(QuicListenerParameters parameters,
                              std::function<void(FakeQuicListener*)> gone = nullptr)
        : parameters_(std::move(parameters)), gone_(std::move(gone)) {}
    ~FakeQuicListener() override {
        stop();
        if (gone_) {
            gone_(this);
        }
    }

    std::uint16_t localPort() const override { return parameters_.port; }
    // Once the listener is stopped and its queue is drained, accept throws connectionClosed.
    asio::awaitable<std::shared_ptr<QuicConnection>> accept() override {
        auto connection = co_await incoming_.receive();
        if (!connection) {
            throw std::system_error(make_error_code(QuicError::connectionClosed));
        }
        co_return *connection;
    }
    // stopped_ is set under the mutex before the channel closes, so a connect that sees stopped_
    // false can still meet a closed channel.
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        incoming_.close();
    }

    const QuicListenerParameters& parameters() const { return parameters_; }
    bool isStopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // A headset connects with this certificate: the listener's validator decides, as in a real handshake.
    // Returns the headset's end, or nullptr when the handshake was refused or the listener stopped.
    std::shared_ptr<FakeQuicConnection> connect(Bytes headsetCertificate) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return nullptr;
            }
        }
        // Without a validator every certificate is accepted.
        if (parameters_.certificateValidator && !parameters_.certificateValidator(headsetCertificate)) {
            return nullptr;
        }
        // The host end gets the headset's certificate as its peer certificate, and the headset end
        // gets the listener's own identity certificate.
        auto [host, headset] =
            FakeQuicConnection::makePair(headsetCertificate, parameters_.identity.certificateDER);
        // If the channel takes no more connections, the headset gets nullptr, as with a stopped
        // listener.
        if (!incoming_.trySend(host)) {
            return nullptr;
        }
        return headset;
    }

private:
    QuicListenerParameters parameters_;
    std::function<void(FakeQuicListener*)> gone_;
    AsyncChannel<std::shared_ptr<QuicConnection>> incoming_{
        AsyncChannel<std::shared_ptr<QuicConnection>>::unbounded};
    mutable std::mutex mutex_;
    bool stopped_ = false;
};

// As the real transport: a port that a listener listens on (one not stopped yet) refuses another listener
// with addressInUse, decided when the listen is carried out (the engine's turn), not when its awaiter
// resumes; and a listen, once asked for, goes on to its end whatever happens to the coroutine that awaits it.
class FakeQuicTransport final : public QuicTransport {
public:
    // Every call is counted, including listens that are held or that fail.
    asio::awaitable<std::unique_ptr<QuicListener>> listen(QuicListenerParameters parameters) override {
        {
            std::lock_guard lock(mutex_);
            ++listenCount_;
        }
        // Its awaiter's cancellation does not end it: the handler takes no cancellation.
        std::unique_ptr<FakeQuicListener> listener =
            co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::error_code, std::unique_ptr<FakeQuicListener>)>(
                [this](auto handler, QuicListenerParameters parameters) {
                    // The listen is either queued while listens are held or carried out now. The
                    // lock is released first, because carryOut takes the same non-recursive mutex.
                    Listen listen{Completion(std::move(handler)), std::move(parameters)};
                    std::unique_lock lock(mutex_);
                    if (holdsListens_) {
                        heldListens_.push_back(std::move(listen));
                        return;
                    }
                    lock.unlock();
                    carryOut(std::move(listen));
                },
                asio::use_awaitable, std::move(parameters));
        co_return listener;
    }

    // Listens asked for from now on wait until released (a transport's engine busy for a moment), then are
    // carried out in the order they were asked for.
    void holdListens() {
        std::lock_guard lock(mutex_);
        holdsListens_ = true;
    }
    void releaseListens() {
        std::vector<Listen> held;
        {
            std::lock_guard lock(mutex_);
            holdsListens_ = false;
            // The held list is swapped out under the lock and carried out without it, in the order
            // it was asked for; listens asked for meanwhile are no longer held and go straight
            // through.
            held = std::exchange(heldListens_, {});
        }
        for (auto& listen : held) {
            carryOut(std::move(listen));
        }
    }
    std::size_t heldListenCount() const {
        std::lock_guard lock(mutex_);
        return heldListens_.size();
    }
    // Listeners not stopped yet.
    std::size_t runningListenerCount() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(listeners_.begin(), listeners_.end(),
                          [](const auto* listener) { return !listener->isStopped(); }));
    }

    // Test hooks. Listeners are owned by the code under test: only use the latest one while it lives.
    void failNextListen(std::error_code error) {
        std::lock_guard lock(mutex_);
        nextListenFailure_ = error;
    }
    int listenCount() const {
        std::lock_guard lock(mutex_);
        return listenCount_;
    }
    // Returns a raw pointer into a listener owned elsewhere; it turns null only when every
    // listener has been destroyed.
    FakeQuicListener* latestListener() const {
        std::lock_guard lock(mutex_);
        return listeners_.empty() ? nullptr : listeners_.back();
    }

private:
    mutable std::mutex mutex_;
    int listenCount_ = 0;
    // An empty code means no failure; the next listen that is carried out, a released held one
    // included, consumes it.
    std::error_code nextListenFailure_;
    // The listeners alive now, stopped or not.
    std::vector<FakeQuicListener*> listeners_;
    using Completion = PendingCompletion<std::error_code, std::unique_ptr<FakeQuicListener>>;
    struct Listen {
        Completion completion;
        QuicListenerParameters parameters;
    };

    void carryOut(Listen listen) {
        std::unique_lock lock(mutex_);
        // An injected failure wins over addressInUse, and only listeners not yet stopped block the
        // port. For example, a listener on 9000 that is stopped but still alive lets a new listen
        // on 9000 succeed.
        std::error_code failure = std::exchange(nextListenFailure_, {});
        for (const FakeQuicListener* running : listeners_) {
            if (!failure && running->localPort() == listen.parameters.port && !running->isStopped()) {
                failure = make_error_code(QuicError::addressInUse);
            }
        }
        std::unique_ptr<FakeQuicListener> listener;
        if (!failure) {
            // The callback captures this, so the transport must outlive every listener it made; it
            // removes the listener's pointer when the code under test destroys it.
            listener = std::make_unique<FakeQuicListener>(std::move(listen.parameters),
                                                          [this](FakeQuicListener* gone) {
                                                              std::lock_guard lock(mutex_);
                                                              std::erase(listeners_, gone);
                                                          });
            listeners_.push_back(listener.get());
        }
        // The lock is released before completing, so whatever the completion runs can call back
        // into the transport and take the mutex again.
        lock.unlock();
        listen.completion.complete(failure, std::move(listener));
    }

    // While this is true, listens wait in heldListens_ until releaseListens.
    bool holdsListens_ = false;
    std::vector<Listen> heldListens_;
};

}  // namespace quillbridge
