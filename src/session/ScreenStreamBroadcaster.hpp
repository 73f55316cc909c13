#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/Actor.hpp"
#include "core/AsyncStream.hpp"
#include "core/Logger.hpp"
#include "core/Task.hpp"
#include "core/Uuid.hpp"
#include "pairing/PairedPeerStore.hpp"
#include "pairing/PeerCertificateCapture.hpp"
#include "session/AudioPCMBuffer.hpp"
#include "session/AudioPipeline.hpp"
#include "session/CapturedDisplay.hpp"
#include "session/CapturedVideoFrame.hpp"
#include "session/ClipboardTransfers.hpp"
#include "session/ConnectionPowerActivity.hpp"
#include "session/ControlMessageGate.hpp"
#include "session/InboundStreamRouter.hpp"
#include "session/KeyboardReporting.hpp"
#include "session/Listener.hpp"
#include "session/PairingPrompt.hpp"
#include "session/QuicConnection.hpp"
#include "session/QuicStream.hpp"
#include "session/ScreenStreamBroadcasterDependencies.hpp"
#include "session/ScreenStreamBroadcasterState.hpp"
#include "session/ScrollMomentum.hpp"
#include "session/SessionAdmission.hpp"
#include "session/SessionContext.hpp"
#include "session/SessionErrors.hpp"
#include "session/VideoPipeline.hpp"
#include "wire/LocalDeviceIdentity.hpp"
#include "wire/StreamCodec.hpp"
#include "wire/StreamConfigurationMessage.hpp"
#include "wire/StreamControlMessage.hpp"

namespace quillbridge {

// The host's network session: one actor (a strand) that owns the advertised QUIC listener, the one
// accepted headset connection and its streams, the control conversation and everything that crosses the
// connection. Every session ends through endSession(). Create it with create(); all public awaitables may
// be awaited from any executor and run on the broadcaster's strand.
class ScreenStreamBroadcaster : public std::enable_shared_from_this<ScreenStreamBroadcaster> {
public:
    using State = ScreenStreamBroadcasterState;

    static ControlMessageGate gate(StreamControlMessage::Case messageCase);

    static std::shared_ptr<ScreenStreamBroadcaster> create(ScreenStreamBroadcasterDependencies dependencies);
    ~ScreenStreamBroadcaster();
    ScreenStreamBroadcaster(const ScreenStreamBroadcaster&) = delete;
    ScreenStreamBroadcaster& operator=(const ScreenStreamBroadcaster&) = delete;

    // Outputs, in the order they are created.
    AsyncStream<State>& updates() { return updates_; }
    AsyncStream<StreamConfigurationMessage>& configurations() { return configurations_; }
    AsyncStream<bool>& personaCameraSharingStates() { return personaCameraSharingStates_; }
    AsyncStream<bool>& microphoneSharingStates() { return microphoneSharingStates_; }
    AsyncStream<std::optional<PairingPrompt>>& pairingPrompts() { return admission_->pairingPrompts(); }
    // Yields once after every write of the paired-peer list has ended, also one that went on after the
    // session that asked for it ended: whoever shows the list reads it again.
    AsyncStream<std::monostate>& pairedPeerChanges() { return admission_->pairedPeerChanges(); }

    asio::any_io_executor executor() const { return actor_.executor(); }
    const LocalDeviceIdentity& localPeerIdentity() const { return admission_->localPeerIdentity(); }

    // Starts the Local Network probe and, unless one runs, the listener.
    asio::awaitable<void> startListening();
    // Cancels probe and listener and starts both again.
    asio::awaitable<void> restartListening();
    // Stops the listener and the probe and ends any session. A teardown already under way when it is called
    // no longer restarts the listener. The owner calls it before releasing the broadcaster: the listener and
    // the probe keep it alive while they run.
    asio::awaitable<void> stop();
    // Stops the listener and the probe unless a headset is connected; a teardown under way then no longer
    // restarts the listener either.
    asio::awaitable<void> stopListeningIfNotConnected();
    // Stops listening for good, as the host's shutdown does first: the advertisement is withdrawn and no
    // connection is accepted any more (a live session goes on until stop()), and nothing starts listening
    // again: neither startListening() nor restartListening(), nor the end of a session, nor the host's keys
    // once they can be read.
    asio::awaitable<void> stopListeningForGood();

    // The one teardown of a session. A second teardown while one runs returns at once. Runs to its end
    // even when the awaiting coroutine is cancelled.
    asio::awaitable<void> endSession(std::exception_ptr error, std::optional<State> state,
                                     bool clearPairingPrompt, bool restartListening);

    // Audio: takes one captured PCM buffer (its presentationTimeNanoseconds is the host time of its first
    // frame), cuts it into 512-frame chunks, compresses them and sends each as one audio datagram. Audio
    // that arrives while no headset is ready for it is dropped, not queued. Never throws: failures end in a
    // log line, in forgetting the datagram flow, or in ending the session.
    asio::awaitable<void> sendAudioDatagrams(AudioPCMBuffer buffer);

    // Declares user activity for the connected headset; false without a connection, before the headset
    // began pairing or proved itself, or when the system refused.
    asio::awaitable<bool> wakeDisplayForActiveConnection();

    // Sends one control message on the control stream; nothing (and no error) without one, and nothing but
    // the admission's own messages before the headset proved itself. Throws the encoding or send error.
    asio::awaitable<void> sendControlMessage(StreamControlMessage message);

    // Opens the authorisation gate of the current session: what reconnect authentication and pairing do
    // once the headset proved itself.
    asio::awaitable<void> authorizeCurrentSession();

    // Admission: the user's answers to the pairing prompt, as SessionAdmission takes them.
    asio::awaitable<void> submitPairingCode(std::string code);
    asio::awaitable<void> cancelPairing();
    asio::awaitable<void> forgetPairedPeer(Uuid id);

    // Video: what the capture side and the host coordinator hand to the session.
    // Submits a captured frame (status complete or absent) to the encoder, or keeps it as the one frame
    // waiting for the encoder when the pipeline cannot take it now; it then replaces any frame kept before.
    asio::awaitable<void> encodeOrDeferVideoFrame(std::shared_ptr<const CapturedVideoFrame> frame);
    // For a captured frame with status idle: asks the encoder to finish the frames it holds.
    asio::awaitable<void> completePendingFrames();
    // A captured frame in one visit to the actor: the keyboard layout watched, the connection noted (when
    // `askConnection`; true otherwise), then the frame handled by its status. Answers the connection.
    asio::awaitable<bool> deliverVideoFrame(std::shared_ptr<const CapturedVideoFrame> frame,
                                            bool askConnection);
    // Takes in a change of the captured display or its frame rate.
    asio::awaitable<void> updateCapturedDisplay(CapturedDisplay display);
    // The codec of the next encoder, taken over by a pipeline reset that drops the waiting frame.
    asio::awaitable<void> setVideoCodec(StreamCodec codec);
    // Rebuilds the encoder as soon as nothing is in flight.
    asio::awaitable<void> requestVideoEncodingPipelineReset(bool dropDeferredFrame);

    // What the host wants of the headset's Persona camera and microphone. A call whose revision is not
    // above the last one's is ignored; a change is told to an authorised headset, and turning one off
    // resets its receiver.
    asio::awaitable<void> setPersonaCameraRequested(bool isRequested, std::uint64_t revision);
    asio::awaitable<void> setMicrophoneRequested(bool isRequested, std::uint64_t revision);

    // Host coordination: what the capture side reads and sets on the session.
    // Starts observing the host's keyboard layout, once: each change restarts the debounced layout refresh.
    asio::awaitable<void> startObservingKeyboardLayoutChanges();
    // Whether a headset connection exists, admitted or not.
    asio::awaitable<bool> hasConnection();
    // The peer-to-peer flag the next listener is built with. Setting it leaves a running listener alone.
    asio::awaitable<bool> peerToPeerEnabled();
    asio::awaitable<void> setPeerToPeerEnabled(bool enabled);
    // The paired headsets as the store holds them now.
    asio::awaitable<std::vector<PairedPeerRecord>> pairedPeers();
    // The frame rate of the next encoder (at least 1), taken over by a pipeline reset that drops the waiting
    // frame; nothing happens when it equals the pending (or, without one, the current) frame rate.
    asio::awaitable<void> setVideoFrameRate(int framesPerSecond);

private:
    // The tests' access: the broadcaster's own, the audio tests' and the loopback stream tests'.
    friend struct ScreenStreamBroadcasterTestAccess;
    friend struct ScreenStreamBroadcasterAudioTestAccess;
    friend struct ScreenStreamBroadcasterLoopbackTestAccess;
    enum class LoopStep { readOn, endLoop };

    // What the system is told the connection's power activity and display wake are for.
    static constexpr std::string_view connectionActivityReason = "Active Quillbridge Vision Pro connection";
    static constexpr std::string_view displayWakeActivityName = "Quillbridge Vision Pro connection";

    explicit ScreenStreamBroadcaster(ScreenStreamBroadcasterDependencies dependencies);
    void initialize();

    // Everything below runs on the strand.

    // Lifecycle.
    void stopOnActor(bool& needsTeardown);
    // Yields a state on updates(), placed among the pairing prompts published before it.
    void publishState(State state);
    void beginConnectionActivity();
    // Holds the activity the system began for the connection, or logs that it refused one.
    void takeConnectionActivity(std::unique_ptr<ConnectionPowerActivity::Token> activity);
    void endConnectionActivity();
    void startSessionSetupTimeout(const Uuid& sessionID);
    bool handleTransportError(const std::exception_ptr& error) const;
    void startConnectionLostTeardown(std::exception_ptr error);
    asio::awaitable<void> runEndSession(std::exception_ptr error, std::optional<State> state,
                                        bool clearPairingPrompt, bool restartListening);
    void closeAfterFlush(std::shared_ptr<QuicConnection> connection,
                         std::shared_ptr<QuicStream> controlStream);
    void spawnDetached(std::string name, std::function<asio::awaitable<void>()> body);

    // Connection.
    asio::awaitable<void> accept(std::shared_ptr<QuicConnection> connection,
                                 std::shared_ptr<PeerCertificateCapture> capture);
    asio::awaitable<void> runInboundStreamLoop(std::shared_ptr<QuicConnection> connection, Uuid sessionID,
                                               std::shared_ptr<PeerCertificateCapture> capture);
    asio::awaitable<void> handleInboundStream(std::shared_ptr<QuicStream> stream, Uuid sessionID,
                                              std::shared_ptr<PeerCertificateCapture> capture);
    asio::awaitable<void> handleConnectionState(QuicConnectionState state, Uuid sessionID);
    // A connection whose headset began pairing or proved itself is admitted: from then on the host is kept
    // awake and its display woken for it. Before that nothing is asked of the system for a connection.
    void admitConnection(const Uuid& sessionID);
    // Wakes the display on the calling strand; only for a broadcaster made without a blocking-work pool.
    bool wakeDisplayInline();
    // Records how waking the display went; true when it was woken.
    bool takeDisplayWake(const DisplayWaker::Outcome& outcome);
    // Keeps the host awake and wakes the display for the session. Both wait on other processes (the login
    // manager, the X server), so they run on the blocking-work pool while the control loop reads on, and
    // only the session that asked takes up what they bring back.
    void wakeDisplayForSession(const Uuid& sessionID);
    // The same, awaited: true when the display was woken for the session.
    asio::awaitable<bool> wakeDisplayOffActor(Uuid sessionID);

    // Control loop. Each case of the control message has one route: its gate and its handler.
    struct ControlRoute;
    static const ControlRoute& controlRoute(StreamControlMessage::Case messageCase);
    asio::awaitable<void> runControlMessageLoop(std::shared_ptr<QuicStream> stream, Uuid sessionID,
                                                std::shared_ptr<PeerCertificateCapture> capture);
    asio::awaitable<LoopStep> dispatch(const StreamControlMessage& message, std::uint64_t hostReceiveTime,
                                       const Uuid& sessionID);
    asio::awaitable<void> sendControlMessageOnActor(const StreamControlMessage& message);
    asio::awaitable<LoopStep> endAfterRefusal(bool accepted, const Uuid& sessionID);
    asio::awaitable<void> endLoopWithError(std::exception_ptr error, const Uuid& sessionID);
    StreamControlMessage clockSynchronizationResponse(const ClockSynchronizationRequestMessage& request,
                                                      std::uint64_t hostReceiveTime) const;
    void applyReceiverReport(const StreamReceiverReportMessage& report);
    asio::awaitable<LoopStep> handleReceiverReady(const Uuid& sessionID);
    std::uint64_t hostTimeNanoseconds() const;

    ScreenStreamBroadcasterDependencies dependencies_;
    Actor actor_;

    // Outputs.
    AsyncStream<State> updates_;
    AsyncStream<StreamConfigurationMessage> configurations_;
    AsyncStream<bool> personaCameraSharingStates_;
    AsyncStream<bool> microphoneSharingStates_;

    // Collaborators.
    Logger logger_{"ScreenStreamBroadcaster"};
    // What the components below see of the session.
    class Context;
    std::unique_ptr<Context> context_;

    // Components.
    std::unique_ptr<SessionAdmission> admission_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<KeyboardReporting> keyboardReporting_;
    std::unique_ptr<ScrollMomentum> scrollMomentum_;
    std::unique_ptr<ClipboardTransfers> clipboardTransfers_;
    std::unique_ptr<AudioPipeline> audioPipeline_;
    std::unique_ptr<VideoPipeline> videoPipeline_;
    std::unique_ptr<InboundStreamRouter> inboundStreamRouter_;

    // Connection and streams.
    std::shared_ptr<QuicConnection> connection_;
    std::shared_ptr<QuicStream> controlStream_;
    Task inboundStreamTask_;
    // The per-stream handlers of the inbound stream loop (the control loop first).
    std::vector<Task> inboundStreamHandlerTasks_;
    Uuid sessionID_;
    bool isTearingDownSession_ = false;
    bool isReceiverReady_ = false;
    // Whether the headset began pairing or proved itself (see admitConnection).
    bool isConnectionAdmitted_ = false;
    // Whether the user interface was told that this session is connected: its end must then be told too.
    bool isConnectedAnnounced_ = false;
    Task sessionSetupTimeoutTask_;
    // Teardowns run as tasks of their own so that a cancelled caller cannot cut one short.
    std::vector<Task> teardownTasks_;
    // Connections being flushed and closed after their session ended.
    std::vector<Task> closingConnectionTasks_;

    // Power.
    std::unique_ptr<ConnectionPowerActivity::Token> connectionPowerActivity_;
    std::uint32_t displayWakeActivityID_ = 0;
};

}  // namespace quillbridge
