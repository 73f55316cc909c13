/*
 * Forwards stream, connection and listener handle operations to the QuicRuntime thread:
 * fire-and-forget calls go through runtime_->post, and awaited ones through runOnEngine, whose
 * engine call gets a QuicCompletion to finish later. Each posted lambda holds its own shared
 * pointers, so the engine, stream state or endpoint stay alive until the work runs. Destructors
 * post a release or a stop instead of acting in place. The connection handle also bumps its
 * state-handler generation on the caller's thread before posting. A few getters read the engine
 * directly, without a hop.
 */
#include "platform/linux/quic/QuicHandles.hpp"

#include "platform/linux/quic/QuicCompletion.hpp"
#include "platform/linux/quic/QuicConnectionEngine.hpp"
#include "platform/linux/quic/QuicEndpoint.hpp"

namespace quillbridge {

// The awaited operations below are not coroutines: each hands copies of what it needs to the engine, so the
// handle itself may be released while they wait.

QuicStreamHandle::QuicStreamHandle(std::shared_ptr<QuicRuntime> runtime,
                                   std::shared_ptr<QuicConnectionEngine> engine,
                                   std::shared_ptr<QuicStreamState> state)
    : runtime_(std::move(runtime)), engine_(std::move(engine)), state_(std::move(state)) {}

// engine_ and state_ are moved into the posted work, so releaseStream runs on the engine thread
// and the destroyed handle keeps no reference. If the runtime no longer accepts work, post returns
// false and the release does not run.
QuicStreamHandle::~QuicStreamHandle() {
    runtime_->post(
        [engine = std::move(engine_), state = std::move(state_)] { engine->releaseStream(state); });
}

asio::awaitable<QuicStreamChunk> QuicStreamHandle::receive(std::size_t minimumLength,
                                                           std::size_t maximumLength) {
    return runOnEngine<QuicStreamChunk>(
        runtime_, [engine = engine_, state = state_, minimumLength,
                   maximumLength](QuicCompletion<QuicStreamChunk> completion) {
            engine->receive(state, minimumLength, maximumLength, std::move(completion));
        });
}

asio::awaitable<void> QuicStreamHandle::send(Bytes data, bool endOfStream) {
    // The completion carries QuicUnit because a void result has no value to pass; the awaitable
    // itself is void. The lambda is mutable so that data is moved into the engine call, not
    // copied.
    return runOnEngine<QuicUnit>(runtime_, [engine = engine_, state = state_, data = std::move(data),
                                            endOfStream](QuicCompletion<QuicUnit> completion) mutable {
        engine->send(state, std::move(data), endOfStream, std::move(completion));
    });
}

asio::awaitable<void> QuicStreamHandle::sendPieces(std::vector<Bytes> pieces, bool endOfStream) {
    return runOnEngine<QuicUnit>(runtime_, [engine = engine_, state = state_, pieces = std::move(pieces),
                                            endOfStream](QuicCompletion<QuicUnit> completion) mutable {
        engine->send(state, std::move(pieces), endOfStream, std::move(completion));
    });
}

void QuicStreamHandle::setApplicationErrorCode(std::uint64_t code) {
    // Only records the code on the stream state, on the engine thread, and sends nothing. reset
    // and stopSending below also store their code before acting.
    runtime_->post([state = state_, code] { state->applicationErrorCode = code; });
}

void QuicStreamHandle::reset(std::uint64_t applicationErrorCode) {
    runtime_->post([engine = engine_, state = state_, applicationErrorCode] {
        state->applicationErrorCode = applicationErrorCode;
        engine->resetStream(state, applicationErrorCode);
    });
}

void QuicStreamHandle::stopSending(std::uint64_t applicationErrorCode) {
    runtime_->post([engine = engine_, state = state_, applicationErrorCode] {
        state->applicationErrorCode = applicationErrorCode;
        engine->stopSending(state, applicationErrorCode);
    });
}

QuicConnectionHandle::QuicConnectionHandle(std::shared_ptr<QuicRuntime> runtime,
                                           std::shared_ptr<QuicConnectionEngine> engine)
    : runtime_(std::move(runtime)), engine_(std::move(engine)) {}

// The counter is incremented directly on this thread rather than through a post, so the new value
// is already in place before any work queued earlier runs.
QuicConnectionHandle::~QuicConnectionHandle() {
    // From here on no state handler call runs, not even one posted already.
    ++*engine_->stateHandlerGeneration();
    runtime_->post([engine = std::move(engine_)] { engine->releaseHandle(); });
}

void QuicConnectionHandle::setStateHandler(asio::any_io_executor executor, StateHandler handler) {
    // Each new handler takes a fresh generation before the post, which also outdates the previous
    // handler at once. The engine receives the number together with the handler.
    const auto generation = ++*engine_->stateHandlerGeneration();
    runtime_->post([engine = engine_, executor = std::move(executor), handler = std::move(handler),
                    generation]() mutable {
        engine->setStateHandler(std::move(executor), std::move(handler), generation);
    });
}

// Unlike the awaited operations, this getter and the others like it call the engine from the
// caller's thread.
QuicConnectionState QuicConnectionHandle::state() const {
    return engine_->state();
}

QuicConnectionCloseInfo QuicConnectionHandle::closeInfo() const {
    return engine_->closeInfo();
}

asio::awaitable<std::shared_ptr<QuicStream>> QuicConnectionHandle::acceptStream() {
    return runOnEngine<std::shared_ptr<QuicStream>>(
        runtime_, [engine = engine_](QuicCompletion<std::shared_ptr<QuicStream>> completion) {
            engine->acceptStream(std::move(completion));
        });
}

asio::awaitable<std::shared_ptr<QuicStream>> QuicConnectionHandle::openStream(
    QuicStreamDirectionality directionality) {
    return runOnEngine<std::shared_ptr<QuicStream>>(
        runtime_, [engine = engine_, directionality](QuicCompletion<std::shared_ptr<QuicStream>> completion) {
            engine->openStream(directionality, std::move(completion));
        });
}

asio::awaitable<void> QuicConnectionHandle::sendDatagram(Bytes datagram) {
    return runOnEngine<QuicUnit>(runtime_, [engine = engine_, datagram = std::move(datagram)](
                                               QuicCompletion<QuicUnit> completion) mutable {
        engine->sendDatagram(std::move(datagram), std::move(completion));
    });
}

asio::awaitable<Bytes> QuicConnectionHandle::receiveDatagram() {
    return runOnEngine<Bytes>(runtime_, [engine = engine_](QuicCompletion<Bytes> completion) {
        engine->receiveDatagram(std::move(completion));
    });
}

std::size_t QuicConnectionHandle::maximumDatagramSize() const {
    return engine_->maximumDatagramSize();
}

Bytes QuicConnectionHandle::peerCertificateDER() const {
    return engine_->peerCertificateDER();
}

QuicConnectionStatistics QuicConnectionHandle::statistics() const {
    return engine_->statistics();
}

// Posted and not awaited, so this returns before the connection is closed.
void QuicConnectionHandle::close(std::uint64_t applicationErrorCode) {
    runtime_->post([engine = engine_, applicationErrorCode] { engine->close(applicationErrorCode); });
}

QuicListenerHandle::QuicListenerHandle(std::shared_ptr<QuicRuntime> runtime,
                                       std::shared_ptr<QuicEndpoint> endpoint, std::uint64_t generation,
                                       std::uint16_t port)
    : runtime_(std::move(runtime)), endpoint_(std::move(endpoint)), generation_(generation), port_(port) {}

// Stops through the same posted path as an explicit stop. It passes this handle's generation,
// which identifies the listener the handle was made for.
QuicListenerHandle::~QuicListenerHandle() {
    stop();
}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicListenerHandle::accept() {
    return runOnEngine<std::shared_ptr<QuicConnection>>(
        runtime_, [endpoint = endpoint_,
                   generation = generation_](QuicCompletion<std::shared_ptr<QuicConnection>> completion) {
            endpoint->accept(generation, std::move(completion));
        });
}

void QuicListenerHandle::stop() {
    runtime_->post([endpoint = endpoint_, generation = generation_] { endpoint->stopListening(generation); });
}

}  // namespace quillbridge
