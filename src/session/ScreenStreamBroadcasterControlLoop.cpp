/*
 * Reads one headset session's control stream, decodes each framed JSON message and routes it
 * through a constant table that holds, for every message case, an inbound gate, an outbound rule
 * and a handler. runControlMessageLoop adopts the stream, then repeats read, timestamp, decode and
 * dispatch. dispatch skips a message whose gate the admission state fails; otherwise it awaits the
 * handler, whose LoopStep says whether to keep reading. Refused admission steps end the session
 * through endAfterRefusal. Outgoing messages pass through sendControlMessageOnActor, which uses
 * the same table to hold back cases not marked beforeAuthorization.
 */
#include "session/ScreenStreamBroadcaster.hpp"

#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "session/RemoteInputForwarding.hpp"
#include "session/SessionErrors.hpp"
#include "wire/ControlMessageFraming.hpp"

namespace quillbridge {

namespace {

using Case = StreamControlMessage::Case;
using Gate = ControlMessageGate;

// Whether the host may send a case before the headset proved itself: only the answers of the admission
// (hello, authentication, pairing) and the acknowledgement of a disconnect go out earlier.
enum class Outbound { beforeAuthorization, onceAuthorized };

// Nanoseconds on CLOCK_MONOTONIC, which does not jump when the wall clock is set; used only when
// no host time source is injected.
std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds scaled to nanoseconds plus the nanosecond part: 2 s and 500 ns give 2'000'000'500. A
    // uint64 holds about 584 years of this.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

// What the control loop does with one case: the gate it passes on the way in, whether the host may send it
// before authorisation, and the handler, which gets the payload of its own case.
struct ScreenStreamBroadcaster::ControlRoute {
    // What a handler knows of the message beyond its payload.
    struct Received {
        // When the frame was read, before decoding.
        std::uint64_t hostReceiveTime;
        // The session that read it.
        Uuid sessionID;
    };
    using Handler = asio::awaitable<LoopStep> (*)(ScreenStreamBroadcaster&, const StreamControlMessage&,
                                                  Received);

    // The case this route serves; coversEveryCaseInOrder requires it to equal the route's index in
    // the table.
    Case messageCase;
    // Checked by dispatch against the admission state before the handler runs; a message that
    // fails it is dropped and reading continues.
    Gate gate;
    // Consulted when the host sends a message of this case, not when one arrives.
    Outbound outbound;
    // Points at the handlePayload instantiation that unwraps this case's payload before calling
    // the body.
    Handler handle;

    // Only the body's type is kept: the passed lambda is discarded and a fresh one is
    // default-constructed on each call, so bodies must be captureless.
    template <Case C, typename Body>
    static constexpr ControlRoute make(Gate gate, Outbound outbound, Body) {
        return ControlRoute{C, gate, outbound, &handlePayload<C, Body>};
    }

    // True when `routes` holds every case once, in the order of the cases.
    template <std::size_t N>
    static constexpr bool coversEveryCaseInOrder(const std::array<ControlRoute, N>& routes) {
        // A table with more or fewer routes than cases fails, for example when a new case has no
        // route.
        if (N != StreamControlMessage::caseCount) {
            return false;
        }
        for (std::size_t index = 0; index < N; ++index) {
            // Position i must hold case i, so that controlRoute can index the table by the case
            // value without searching.
            if (static_cast<std::size_t>(routes[index].messageCase) != index ||
                routes[index].handle == nullptr) {
                return false;
            }
        }
        return true;
    }

private:
    template <Case C, typename Body>
    static asio::awaitable<LoopStep> handlePayload(ScreenStreamBroadcaster& broadcaster,
                                                   const StreamControlMessage& message, Received received) {
        // get<C> is dereferenced without a check; it matches because dispatch picks the route by
        // the message's own case.
        return Body{}(broadcaster, *message.get<C>(), received);
    }
};

// Returns a case's route from a table built once at compile time; dispatch reads it for inbound
// messages and sendControlMessageOnActor reads it for outbound ones.
const ScreenStreamBroadcaster::ControlRoute& ScreenStreamBroadcaster::controlRoute(Case messageCase) {
    using Step = asio::awaitable<LoopStep>;
    using Received = ControlRoute::Received;
    using enum Outbound;
    // Host-sent messages and heartbeats: nothing to do.
    static constexpr auto ignore = [](ScreenStreamBroadcaster&, const auto&, Received) -> Step {
        co_return LoopStep::readOn;
    };
    // Only the host sends these: refuse and end, whether or not the refusal leaves.
    static constexpr auto refuseHostOnly = [](ScreenStreamBroadcaster& self, const auto&,
                                              Received received) -> Step {
        // A failed refusal send is swallowed, so the session still ends through endAfterRefusal
        // rather than through the loop's error path with a lost-connection state.
        try {
            co_await self.sendControlMessageOnActor(
                StreamControlMessage::make<Case::pairingRejected>(PairingFailureReason::failed));
        } catch (...) {
        }
        // Passing false always ends the loop; the session itself is ended only if it is still the
        // current one.
        co_return co_await self.endAfterRefusal(false, received.sessionID);
    };
    // An admission step that admitted a headset which proved itself: its session begins.
    static constexpr auto beginIfAuthenticated = [](ScreenStreamBroadcaster& self, bool accepted,
                                                    Received received) -> Step {
        // If a newer session replaced this one while the admission step was awaited, nothing is
        // admitted, and the loop stops at its own session check.
        if (accepted && self.sessionID_ == received.sessionID) {
            self.admitConnection(received.sessionID);
            co_await self.admission_->beginAuthorizedSession(*self.listener_, *self.videoPipeline_);
        }
        // Accepted: reading goes on. Refused: the session ends, and the loop with it.
        co_return co_await self.endAfterRefusal(accepted, received.sessionID);
    };
    // Input that goes to the desktop as it is.
    static constexpr auto forward = [](ScreenStreamBroadcaster& self, const auto& input, Received) -> Step {
        // Used for mouse moves, text input and system actions; unlike clicks and positions, it
        // leaves scroll momentum running.
        forwardRemoteInput(self.dependencies_.remoteInput, self.logger_, input);
        co_return LoopStep::readOn;
    };

    // The routes must follow the numeric order of the cases, which the static_assert below
    // enforces.
    static constexpr std::array routes{
        ControlRoute::make<Case::hello>(
            Gate::any, beforeAuthorization,
            [](ScreenStreamBroadcaster& self, const SessionHelloMessage& hello, Received) -> Step {
                // Hello never ends the loop here, whatever admission makes of it.
                co_await self.admission_->handleHello(hello);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::authenticate>(Gate::any, beforeAuthorization, ignore),
        ControlRoute::make<Case::authenticationResponse>(
            Gate::any, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const AuthenticationResponseMessage& response,
               Received received) -> Step {
                // Handed to beginIfAuthenticated, which starts the authorised session on success
                // and ends the session on refusal.
                const bool accepted = co_await self.admission_->handleAuthenticationResponse(response);
                co_return co_await beginIfAuthenticated(self, accepted, received);
            }),
        ControlRoute::make<Case::authenticationResult>(Gate::any, beforeAuthorization, ignore),
        ControlRoute::make<Case::pairingStart>(
            Gate::any, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const PairingStartMessage& start, Received received) -> Step {
                const bool accepted = co_await self.admission_->handlePairingStart(start);
                // Acceptance here only admits the connection; the authorised session begins later,
                // from pairingClientConfirmation through beginIfAuthenticated.
                if (accepted && self.sessionID_ == received.sessionID) {
                    // The user is about to read the code on this screen.
                    self.admitConnection(received.sessionID);
                }
                co_return co_await self.endAfterRefusal(accepted, received.sessionID);
            }),
        ControlRoute::make<Case::pairingChallenge>(Gate::any, beforeAuthorization, refuseHostOnly),
        ControlRoute::make<Case::pairingClientChallenge>(
            Gate::any, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const PairingClientChallengeMessage& challenge,
               Received received) -> Step {
                co_return co_await self.endAfterRefusal(
                    co_await self.admission_->handlePairingClientChallenge(challenge), received.sessionID);
            }),
        ControlRoute::make<Case::pairingServerChallenge>(Gate::any, beforeAuthorization, refuseHostOnly),
        ControlRoute::make<Case::pairingClientResponse>(
            Gate::any, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const PairingClientResponseMessage& response,
               Received received) -> Step {
                co_return co_await self.endAfterRefusal(
                    co_await self.admission_->handlePairingClientResponse(response), received.sessionID);
            }),
        ControlRoute::make<Case::pairingServerConfirmation>(Gate::any, beforeAuthorization, refuseHostOnly),
        ControlRoute::make<Case::pairingClientConfirmation>(
            Gate::any, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const PairingClientConfirmationMessage& confirmation,
               Received received) -> Step {
                const bool accepted = co_await self.admission_->handlePairingClientConfirmation(confirmation);
                co_return co_await beginIfAuthenticated(self, accepted, received);
            }),
        ControlRoute::make<Case::pairingRoundRejected>(
            Gate::any, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const PairingRoundRejectedMessage& rejection,
               Received received) -> Step {
                // A rejected round can continue the exchange; only a false result from
                // continuePairingExchange ends the session.
                co_return co_await self.endAfterRefusal(
                    co_await self.admission_->continuePairingExchange(rejection), received.sessionID);
            }),
        ControlRoute::make<Case::pairingAccepted>(Gate::any, beforeAuthorization, refuseHostOnly),
        ControlRoute::make<Case::pairingRejected>(
            Gate::any, beforeAuthorization,
            [](ScreenStreamBroadcaster& self, const PairingFailureReason&, Received received) -> Step {
                // The headset's own rejection ends the session without a reply.
                co_return co_await self.endAfterRefusal(false, received.sessionID);
            }),
        ControlRoute::make<Case::videoFormat>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::displayGeometry>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::streamConfiguration>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const StreamConfigurationMessage& configuration,
               Received) -> Step {
                // Handed to configurations_ for its consumer and not awaited here.
                self.configurations_.yield(configuration);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::requestKeyFrame>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const KeyFrameRequestMessage&, Received) -> Step {
                self.videoPipeline_->requestKeyFrame();
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::certificateRotation>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const CertificateRotationMessage& rotation,
               Received received) -> Step {
                // A refused rotation ends the session the same way a refused admission step does.
                co_return co_await self.endAfterRefusal(
                    co_await self.admission_->handleCertificateRotation(rotation), received.sessionID);
            }),
        ControlRoute::make<Case::receiverReport>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const StreamReceiverReportMessage& report, Received) -> Step {
                self.applyReceiverReport(report);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::clockSynchronizationRequest>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const ClockSynchronizationRequestMessage& request,
               Received received) -> Step {
                // Stamped with the time the frame was read, so the response's two host times
                // bracket decoding and dispatch.
                co_await self.sendControlMessageOnActor(
                    self.clockSynchronizationResponse(request, received.hostReceiveTime));
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::clockSynchronizationResponse>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::clockSynchronizationResult>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const ClockSynchronizationResultMessage& result,
               Received) -> Step {
                // The lead arrives unsigned but is passed on as int64; values above INT64_MAX
                // clamp instead of wrapping negative, so 2^63 + 5 becomes
                // 9'223'372'036'854'775'807.
                constexpr auto maximumLead =
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                const auto lead = static_cast<std::int64_t>(
                    std::min(result.initialReverseMediaLeadNanoseconds, maximumLead));
                // With no coordinator configured, the result is dropped and reading continues.
                if (const auto& coordinator = self.dependencies_.personaAVTimingCoordinator) {
                    coordinator->applyClockSynchronization(result.visionToMacOffsetNanoseconds, lead);
                }
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::audioFormat>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::personaCameraSharingState>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const PersonaCameraSharingStateMessage& state,
               Received) -> Step {
                self.inboundStreamRouter_->setPersonaCameraSharingEnabled(state.isEnabled);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::personaCameraRequest>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::personaCameraFormat>(
            Gate::authorizedWithCameraRequested, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const PersonaCameraFormatDescriptionMessage& format,
               Received) -> Step {
                // Gated on a prior camera request, so a format for a stream the router has not
                // requested is skipped.
                co_await self.inboundStreamRouter_->updatePersonaCameraFormat(format);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::personaCameraReceiverReport>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::microphoneSharingState>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const MicrophoneSharingStateMessage& state, Received) -> Step {
                self.inboundStreamRouter_->setMicrophoneSharingEnabled(state.isEnabled);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::microphoneRequest>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::microphoneFormat>(
            Gate::authorizedWithMicrophoneRequested, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const MicrophoneFormatMessage& format, Received) -> Step {
                co_await self.inboundStreamRouter_->updateMicrophoneFormat(format);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::microphoneReceiverReport>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::receiverReady>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const StreamControlMessage::NoPayload&, Received received)
                -> Step { co_return co_await self.handleReceiverReady(received.sessionID); }),
        ControlRoute::make<Case::heartbeat>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::sessionDisconnectRequest>(
            Gate::any, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const StreamControlMessage::NoPayload&,
               Received received) -> Step {
                // The acknowledgement is marked beforeAuthorization, so it leaves even for an
                // unauthorised headset; a failed send here is not caught and reaches the loop's
                // error path.
                co_await self.sendControlMessageOnActor(
                    StreamControlMessage::make<Case::sessionDisconnectAcknowledged>());
                // Passing false ends the session and the loop once the acknowledgement has been
                // sent.
                co_return co_await self.endAfterRefusal(false, received.sessionID);
            }),
        ControlRoute::make<Case::sessionDisconnectAcknowledged>(Gate::any, beforeAuthorization, ignore),
        ControlRoute::make<Case::mouseClick>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const MouseClickMessage& click, Received) -> Step {
                // Any scroll momentum is stopped before the click goes to the desktop;
                // mousePosition does the same.
                self.scrollMomentum_->stop();
                forwardRemoteInput(self.dependencies_.remoteInput, self.logger_, click);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::mouseMove>(Gate::authorized, onceAuthorized, forward),
        ControlRoute::make<Case::mouseScroll>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const MouseScrollMessage& scroll, Received) -> Step {
                // Scrolls go to scrollMomentum_ instead of straight to the desktop.
                self.scrollMomentum_->handleMouseScroll(scroll);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::mousePosition>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const MousePositionMessage& position, Received) -> Step {
                self.scrollMomentum_->stop();
                forwardRemoteInput(self.dependencies_.remoteInput, self.logger_, position);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::keyboardEvent>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const KeyboardEventMessage& event, Received) -> Step {
                forwardRemoteInput(self.dependencies_.remoteInput, self.logger_, event);
                // Only the press of Caps Lock schedules a layout report, not its release.
                if (event.key == RemoteKeyboardKey::capsLock && event.phase == KeyboardEventPhase::pressed) {
                    self.keyboardReporting_->scheduleLayoutRefresh();
                }
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::keyboardTypePreference>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const KeyboardTypePreferenceMessage& preference,
               Received) -> Step {
                // The preference is stored before it is forwarded and before the layout refresh is
                // scheduled.
                self.keyboardReporting_->setTypePreference(preference.preference);
                forwardRemoteInput(self.dependencies_.remoteInput, self.logger_, preference);
                self.keyboardReporting_->scheduleLayoutRefresh();
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::keyboardLayout>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::keyboardLockState>(Gate::any, onceAuthorized, ignore),
        ControlRoute::make<Case::textInput>(Gate::authorized, onceAuthorized, forward),
        ControlRoute::make<Case::systemAction>(Gate::authorized, onceAuthorized, forward),
        ControlRoute::make<Case::clipboardTransferRequest>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const ClipboardTransferRequestMessage& request,
               Received) -> Step {
                self.clipboardTransfers_->handleRequest(request);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::clipboardTransferCancel>(
            Gate::authorized, onceAuthorized,
            [](ScreenStreamBroadcaster& self, const ClipboardTransferCancelMessage& cancel,
               Received) -> Step {
                self.clipboardTransfers_->handleCancel(cancel);
                co_return LoopStep::readOn;
            }),
        ControlRoute::make<Case::clipboardTransferResult>(Gate::any, onceAuthorized, ignore),
    };
    // A case added to the message without a route (and so without a gate) does not compile.
    static_assert(ControlRoute::coversEveryCaseInOrder(routes),
                  "every control message case has one route, in the order of the cases");
    // Indexing by the case value holds because the static_assert pins case i to position i.
    return routes[static_cast<std::size_t>(messageCase)];
}

ControlMessageGate ScreenStreamBroadcaster::gate(StreamControlMessage::Case messageCase) {
    // Exposes only the inbound gate of a case's route.
    return controlRoute(messageCase).gate;
}

std::uint64_t ScreenStreamBroadcaster::hostTimeNanoseconds() const {
    // An injected host time source takes precedence; an empty std::function falls back to
    // CLOCK_MONOTONIC.
    return dependencies_.hostTimeNanoseconds ? dependencies_.hostTimeNanoseconds() : monotonicNanoseconds();
}

asio::awaitable<void> ScreenStreamBroadcaster::sendControlMessage(StreamControlMessage message) {
    // A strong reference keeps the broadcaster alive across the hop onto the actor.
    auto self = shared_from_this();
    // message is captured by reference; it lives in this coroutine's frame, which stays alive
    // until actor_.run completes.
    co_await actor_.run(
        [this, &message]() -> asio::awaitable<void> { co_await sendControlMessageOnActor(message); });
}

asio::awaitable<void> ScreenStreamBroadcaster::sendControlMessageOnActor(
    const StreamControlMessage& message) {
    // The local copy keeps the stream alive across the send even if controlStream_ is reset
    // meanwhile; with no stream, the message is dropped silently.
    auto stream = controlStream_;
    if (!stream) {
        co_return;
    }
    // Uses the outbound rule of the message's own case: pairingRejected leaves before
    // authorisation, for example, but videoFormat does not.
    if (!admission_->isAuthorized() &&
        controlRoute(message.messageCase()).outbound != Outbound::beforeAuthorization) {
        // Nothing of the session reaches a headset before it is trusted.
        logger_.debug("Not sent before authorisation: ", message.caseName());
        co_return;
    }
    // Prefix and body in one send, so that concurrent senders' frames never interleave.
    Bytes frame = ControlMessageFraming::encode(message);
    co_await stream->send(std::move(frame), false);
}

asio::awaitable<void> ScreenStreamBroadcaster::authorizeCurrentSession() {
    auto self = shared_from_this();
    co_await actor_.call([this] {
        // With no connection, or during teardown, nothing happens and the session stays
        // unauthorised.
        if (connection_ && !isTearingDownSession_) {
            admission_->authorize();
            admitConnection(sessionID_);
        }
    });
}

asio::awaitable<void> ScreenStreamBroadcaster::runControlMessageLoop(
    std::shared_ptr<QuicStream> stream, Uuid sessionID, std::shared_ptr<PeerCertificateCapture> capture) {
    // One loop per session: a stale session ID or an already adopted control stream returns at
    // once.
    if (sessionID_ != sessionID || controlStream_) {
        co_return;
    }
    controlStream_ = stream;
    // Awaited before any frame is read.
    co_await admission_->takePeerCertificate(capture);
    // The control stream is adopted: the listener admits the next handshake again, so that the host stays
    // reachable whatever becomes of this connection.
    capture->finishAcceptingConnection();
    // Taking the certificate involved an await, so the session may have been replaced meanwhile.
    if (sessionID_ != sessionID) {
        co_return;
    }

    for (;;) {
        Bytes data;
        std::exception_ptr failure;
        // Read errors are captured rather than thrown, so that cancellation and a replaced session
        // are checked first and end the loop without ending any session.
        try {
            data = co_await ControlMessageFraming::readMessageData(*stream);
        } catch (...) {
            failure = std::current_exception();
        }
        // Taken as soon as the frame is in, before decoding.
        const std::uint64_t hostReceiveTime = hostTimeNanoseconds();
        // Cancelled or superseded: return without ending any session.
        if (isCancelled(co_await asio::this_coro::cancellation_state) || sessionID_ != sessionID) {
            co_return;
        }
        if (failure) {
            co_await endLoopWithError(failure, sessionID);
            co_return;
        }
        // The frame's bytes are viewed as text without copying; a decode error goes through
        // endLoopWithError and so ends the session with a "Connection lost" failure.
        auto decoded = decodeJson<StreamControlMessage>(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (!decoded) {
            co_await endLoopWithError(std::make_exception_ptr(JsonCodingError(decoded.error())), sessionID);
            co_return;
        }
        // Handler exceptions are treated like read errors, after the same cancellation and session
        // checks.
        LoopStep step = LoopStep::readOn;
        try {
            step = co_await dispatch(*decoded, hostReceiveTime, sessionID);
        } catch (...) {
            failure = std::current_exception();
        }
        if (isCancelled(co_await asio::this_coro::cancellation_state) || sessionID_ != sessionID) {
            co_return;
        }
        if (failure) {
            co_await endLoopWithError(failure, sessionID);
            co_return;
        }
        // endLoop means the handler has already ended the session, started a teardown, or found
        // the session replaced, so nothing more is done here.
        if (step == LoopStep::endLoop) {
            co_return;
        }
    }
}

asio::awaitable<void> ScreenStreamBroadcaster::endLoopWithError(std::exception_ptr error,
                                                                const Uuid& sessionID) {
    // A superseded session's error is ignored, so it cannot end the newer session.
    if (sessionID_ != sessionID) {
        co_return;
    }
    // Cancellation ends the session with no error and no state; any other error passes a failed
    // "Connection lost" state to endSession.
    if (isCancellationError(error)) {
        co_await endSession(nullptr, std::nullopt, true, true);
    } else {
        // Named before it is awaited: GCC 12 mangles a temporary of this type inside co_await.
        std::optional<State> lost = State::failed("Connection lost");
        co_await endSession(error, std::move(lost), true, true);
    }
}

asio::awaitable<ScreenStreamBroadcaster::LoopStep> ScreenStreamBroadcaster::endAfterRefusal(
    bool accepted, const Uuid& sessionID) {
    // An accepted step keeps the loop reading.
    if (accepted) {
        co_return LoopStep::readOn;
    }
    // The session is ended only if it is still current, but the loop ends either way.
    if (sessionID_ == sessionID) {
        co_await endSession(nullptr, std::nullopt, true, true);
    }
    co_return LoopStep::endLoop;
}

StreamControlMessage ScreenStreamBroadcaster::clockSynchronizationResponse(
    const ClockSynchronizationRequestMessage& request, std::uint64_t hostReceiveTime) const {
    // Echoes the request's sequence number and client send time, so the client can match the reply
    // to its request.
    ClockSynchronizationResponseMessage response;
    response.sequenceNumber = request.sequenceNumber;
    response.clientSendTimeNanoseconds = request.clientSendTimeNanoseconds;
    response.hostReceiveTimeNanoseconds = hostReceiveTime;
    // Taken when the response is built, after decoding and dispatch, so hostSend minus hostReceive
    // is the host's processing time.
    response.hostSendTimeNanoseconds = hostTimeNanoseconds();
    return StreamControlMessage::make<Case::clockSynchronizationResponse>(response);
}

void ScreenStreamBroadcaster::applyReceiverReport(const StreamReceiverReportMessage& report) {
    // Tells both pipelines how far the headset has received, in video frames and in audio chunks.
    videoPipeline_->noteHighestReceivedFrameID(report.highestReceivedFrameID);
    audioPipeline_->noteHighestReceivedChunkID(report.highestReceivedAudioChunkID);
}

asio::awaitable<ScreenStreamBroadcaster::LoopStep> ScreenStreamBroadcaster::handleReceiverReady(
    const Uuid& sessionID) {
    // A ready report stops the setup time-out given by sessionSetupTimeout; the handle is then
    // replaced by an empty Task.
    sessionSetupTimeoutTask_.cancel();
    sessionSetupTimeoutTask_ = Task();
    isReceiverReady_ = true;
    std::exception_ptr failure;
    try {
        co_await videoPipeline_->openMediaStream();
        // Each awaited step may let a newer session take over, and then this one stops without
        // touching it.
        if (sessionID_ != sessionID) {
            co_return LoopStep::endLoop;
        }
        // The audio format is sent only when the pipeline already has one; the audio datagrams
        // open either way.
        if (audioPipeline_->hasFormat()) {
            co_await audioPipeline_->sendAudioFormatIfNeeded();
            if (sessionID_ != sessionID) {
                co_return LoopStep::endLoop;
            }
        }
        co_await audioPipeline_->openAudioDatagrams();
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked before the failure, so a failure in a replaced session does not start a teardown of
    // the current one.
    if (sessionID_ != sessionID) {
        co_return LoopStep::endLoop;
    }
    if (failure) {
        startConnectionLostTeardown(failure);
        co_return LoopStep::endLoop;
    }
    // Reached only after every media path has opened: wake the display, announce the connection
    // with the hello's display name or a fixed fallback, start the keyboard reports, and start
    // sending video last.
    wakeDisplayForSession(sessionID);
    const auto& hello = admission_->currentHello();
    isConnectedAnnounced_ = true;
    publishState(State::connected(hello ? hello->displayName : "Vision Pro"));
    keyboardReporting_->scheduleLayoutRefresh();
    keyboardReporting_->startLockStateReporting();
    videoPipeline_->startSending();
    co_return LoopStep::readOn;
}

asio::awaitable<ScreenStreamBroadcaster::LoopStep> ScreenStreamBroadcaster::dispatch(
    const StreamControlMessage& message, std::uint64_t hostReceiveTime, const Uuid& sessionID) {
    // Gates read the admission state as it is now, so each message is judged by the state that
    // earlier messages left.
    const ControlRoute& route = controlRoute(message.messageCase());
    bool admitted = true;
    switch (route.gate) {
        case Gate::any:
            break;
        case Gate::authorized:
            admitted = admission_->isAuthorized();
            break;
        case Gate::authorizedWithCameraRequested:
            admitted = admission_->isAuthorized() && inboundStreamRouter_->isPersonaCameraRequested();
            break;
        case Gate::authorizedWithMicrophoneRequested:
            admitted = admission_->isAuthorized() && inboundStreamRouter_->isMicrophoneRequested();
            break;
    }
    // A message that fails its gate is skipped silently; reading continues and the session is not
    // ended.
    if (!admitted) {
        co_return LoopStep::readOn;
    }
    // The handler gets the read time and the loop's own session ID rather than sessionID_, so it
    // can tell whether it has been superseded.
    co_return co_await route.handle(*this, message, ControlRoute::Received{hostReceiveTime, sessionID});
}

}  // namespace quillbridge
