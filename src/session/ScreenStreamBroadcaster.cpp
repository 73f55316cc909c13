/*
 * Builds the broadcaster, wires its session components together and then offers one coroutine for
 * each outside request. Each entry point pins the broadcaster with shared_from_this, wraps the
 * request in a callable and awaits the actor, so components are only touched inside those calls.
 * Plain steps go through actor_.call, which returns the callable's value; steps that themselves
 * await go through actor_.run. The components exist only once create() has run initialize().
 */
#include "session/ScreenStreamBroadcaster.hpp"

#include <utility>

#include "session/ScreenStreamBroadcasterContext.hpp"

// The broadcaster's construction and its public entry points, each of which hands its work to a component on
// the strand. The session's own logic is in ScreenStreamBroadcasterConnection.cpp (accepting the connection
// and its streams), ScreenStreamBroadcasterControlLoop.cpp (the control conversation) and
// ScreenStreamBroadcasterLifecycle.cpp (stopping, power and the teardown).
//
// Named function objects below: a temporary with captures inside a co_await expression is destroyed twice by
// this compiler.

namespace quillbridge {

// Ownership is taken before initialize(), so the components are built against an object already
// held by a shared_ptr, and every later entry point can call shared_from_this.
std::shared_ptr<ScreenStreamBroadcaster> ScreenStreamBroadcaster::create(
    ScreenStreamBroadcasterDependencies dependencies) {
    std::shared_ptr<ScreenStreamBroadcaster> broadcaster(
        new ScreenStreamBroadcaster(std::move(dependencies)));
    broadcaster->initialize();
    return broadcaster;
}

// Only the actor, the context and a random session ID are set up here. The context is given *this
// while the object is still being built, and the components come later, in initialize().
ScreenStreamBroadcaster::ScreenStreamBroadcaster(ScreenStreamBroadcasterDependencies dependencies)
    : dependencies_(std::move(dependencies)),
      actor_(dependencies_.executor),
      context_(std::make_unique<Context>(*this)),
      sessionID_(Uuid::random()) {}

ScreenStreamBroadcaster::~ScreenStreamBroadcaster() = default;

void ScreenStreamBroadcaster::initialize() {
    // Each component takes only the capabilities of the session it uses (SessionContext.hpp).
    Context& session = *context_;
    // The admission first: it loads the host's identity, which the listener advertises.
    admission_ = std::make_unique<SessionAdmission>(session, session, session, session, dependencies_);
    // The identity is read from the admission once, here, and the listener keeps it by value.
    listener_ =
        std::make_unique<Listener>(session, session, session, dependencies_, admission_->localPeerIdentity());
    keyboardReporting_ = std::make_unique<KeyboardReporting>(session, session, session, dependencies_);
    audioPipeline_ = std::make_unique<AudioPipeline>(session, session, session, dependencies_);
    videoPipeline_ = std::make_unique<VideoPipeline>(session, session, session, session, dependencies_);
    clipboardTransfers_ = std::make_unique<ClipboardTransfers>(session, session, session, dependencies_);
    // Scroll momentum takes one session capability plus the clock and the remote-input sink
    // straight from the dependencies.
    scrollMomentum_ =
        std::make_unique<ScrollMomentum>(session, dependencies_.clock, dependencies_.remoteInput);
    // The router comes after the clipboard transfers because it is handed that object. It also
    // writes camera and microphone sharing states into outputs owned by the broadcaster itself.
    inboundStreamRouter_ = std::make_unique<InboundStreamRouter>(
        session, session, dependencies_, *clipboardTransfers_,
        InboundStreamRouter::SharingStateOutputs{personaCameraSharingStates_, microphoneSharingStates_});

    // Publishing reads admission_, so the first idle state can only go out once the admission
    // exists.
    publishState(State::idle());
}

void ScreenStreamBroadcaster::publishState(State state) {
    // Whatever the caller put in this field is overwritten: every published state carries the
    // admission's current value.
    state.pairingPromptsPublished = admission_->pairingPromptsPublished();
    updates_.yield(std::move(state));
}

// Listening.

asio::awaitable<void> ScreenStreamBroadcaster::startListening() {
    // self keeps the broadcaster alive in this coroutine's frame until the strand call has
    // finished, even if the caller drops its own reference meanwhile.
    auto self = shared_from_this();
    co_await actor_.call([this] { listener_->start(); });
}

asio::awaitable<void> ScreenStreamBroadcaster::restartListening() {
    auto self = shared_from_this();
    co_await actor_.call([this] { listener_->restart(); });
}

// Admission: the user's answers to the pairing prompt.

asio::awaitable<void> ScreenStreamBroadcaster::submitPairingCode(std::string code) {
    auto self = shared_from_this();
    // code lives in this coroutine's frame, which stays suspended until run completes, so the
    // by-reference capture is still valid when the pairing step moves from it.
    co_await actor_.run([this, &code]() -> asio::awaitable<void> {
        co_await admission_->submitPairingCode(std::move(code));
    });
}

asio::awaitable<void> ScreenStreamBroadcaster::cancelPairing() {
    auto self = shared_from_this();
    co_await actor_.run([this]() -> asio::awaitable<void> { co_await admission_->cancelPairing(); });
}

asio::awaitable<void> ScreenStreamBroadcaster::forgetPairedPeer(Uuid id) {
    auto self = shared_from_this();
    co_await actor_.run([this, id]() -> asio::awaitable<void> { co_await admission_->forgetPairedPeer(id); });
}

// Video.

asio::awaitable<void> ScreenStreamBroadcaster::encodeOrDeferVideoFrame(
    std::shared_ptr<const CapturedVideoFrame> frame) {
    auto self = shared_from_this();
    // The frame pointer is copied into the callable, so the frame stays alive until the pipeline
    // takes it.
    auto work = [this, frame] { videoPipeline_->encodeOrDefer(frame); };
    co_await actor_.call(std::move(work));
}

asio::awaitable<void> ScreenStreamBroadcaster::completePendingFrames() {
    auto self = shared_from_this();
    co_await actor_.call([this] { videoPipeline_->completePendingFrames(); });
}

asio::awaitable<bool> ScreenStreamBroadcaster::deliverVideoFrame(
    std::shared_ptr<const CapturedVideoFrame> frame, bool askConnection) {
    auto self = shared_from_this();
    auto work = [this, frame, askConnection] {
        keyboardReporting_->startObservingLayoutChanges();
        // This is checked before the frame is handled. With askConnection false the result is true
        // whatever the connection.
        const bool connected = !askConnection || connection_ != nullptr;
        if (frame) {
            // A null frame skips this, so the call can serve only to start layout observation and
            // report the connection.
            switch (handlingOf(*frame)) {
                case CapturedFrameHandling::encode:
                    videoPipeline_->encodeOrDefer(frame);
                    break;
                case CapturedFrameHandling::completePendingFrames:
                    videoPipeline_->completePendingFrames();
                    break;
                case CapturedFrameHandling::none:
                    break;
            }
        }
        return connected;
    };
    co_return co_await actor_.call(std::move(work));
}

asio::awaitable<void> ScreenStreamBroadcaster::updateCapturedDisplay(CapturedDisplay display) {
    auto self = shared_from_this();
    auto work = [this, display] { videoPipeline_->updateCapturedDisplay(display); };
    co_await actor_.call(std::move(work));
}

asio::awaitable<void> ScreenStreamBroadcaster::setVideoCodec(StreamCodec codec) {
    auto self = shared_from_this();
    co_await actor_.call([this, codec] { videoPipeline_->setCodec(codec); });
}

asio::awaitable<void> ScreenStreamBroadcaster::requestVideoEncodingPipelineReset(bool dropDeferredFrame) {
    auto self = shared_from_this();
    co_await actor_.call([this, dropDeferredFrame] { videoPipeline_->requestReset(dropDeferredFrame); });
}

asio::awaitable<void> ScreenStreamBroadcaster::setVideoFrameRate(int framesPerSecond) {
    auto self = shared_from_this();
    co_await actor_.call([this, framesPerSecond] { videoPipeline_->setFrameRate(framesPerSecond); });
}

// Audio, and the host's requests for the headset's camera and microphone.

asio::awaitable<void> ScreenStreamBroadcaster::sendAudioDatagrams(AudioPCMBuffer buffer) {
    auto self = shared_from_this();
    try {
        // buffer is captured by reference for the same reason as code above: this frame outlives
        // the awaited run.
        co_await actor_.run(
            [this, &buffer]() -> asio::awaitable<void> { co_await audioPipeline_->send(std::move(buffer)); });
    } catch (...) {
        // Only a cancellation of the caller reaches here; the audio of this call is simply dropped.
    }
}

asio::awaitable<void> ScreenStreamBroadcaster::setPersonaCameraRequested(bool isRequested,
                                                                         std::uint64_t revision) {
    auto self = shared_from_this();
    co_await actor_.run([this, isRequested, revision]() -> asio::awaitable<void> {
        co_await inboundStreamRouter_->setPersonaCameraRequested(isRequested, revision);
    });
}

asio::awaitable<void> ScreenStreamBroadcaster::setMicrophoneRequested(bool isRequested,
                                                                      std::uint64_t revision) {
    auto self = shared_from_this();
    co_await actor_.run([this, isRequested, revision]() -> asio::awaitable<void> {
        co_await inboundStreamRouter_->setMicrophoneRequested(isRequested, revision);
    });
}

// Host coordination: what the capture side reads and sets on the session.

asio::awaitable<void> ScreenStreamBroadcaster::startObservingKeyboardLayoutChanges() {
    auto self = shared_from_this();
    auto work = [this] { keyboardReporting_->startObservingLayoutChanges(); };
    co_await actor_.call(std::move(work));
}

asio::awaitable<bool> ScreenStreamBroadcaster::hasConnection() {
    auto self = shared_from_this();
    // The connection is read inside the actor call, like every other member touched here.
    auto work = [this] { return connection_ != nullptr; };
    co_return co_await actor_.call(std::move(work));
}

asio::awaitable<bool> ScreenStreamBroadcaster::peerToPeerEnabled() {
    auto self = shared_from_this();
    auto work = [this] { return listener_->peerToPeerEnabled(); };
    co_return co_await actor_.call(std::move(work));
}

asio::awaitable<void> ScreenStreamBroadcaster::setPeerToPeerEnabled(bool enabled) {
    auto self = shared_from_this();
    // The flag shapes only the next listener that is built; a running listener keeps its setting
    // until listening restarts.
    auto work = [this, enabled] { listener_->setPeerToPeerEnabled(enabled); };
    co_await actor_.call(std::move(work));
}

asio::awaitable<std::vector<PairedPeerRecord>> ScreenStreamBroadcaster::pairedPeers() {
    auto self = shared_from_this();
    // The list is the admission's as it stands when the call runs.
    auto work = [this] { return admission_->pairedPeers(); };
    co_return co_await actor_.call(std::move(work));
}

}  // namespace quillbridge
