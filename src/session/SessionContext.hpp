#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/Uuid.hpp"
#include "pairing/PeerCertificateCapture.hpp"
#include "pairing/SecretStore.hpp"
#include "pairing/TLSIdentity.hpp"
#include "session/QuicConnection.hpp"
#include "session/QuicStream.hpp"
#include "session/ScreenStreamBroadcasterState.hpp"
#include "wire/StreamControlMessage.hpp"

namespace quillbridge {

// What a component of the session needs of the session that owns it, as a few small capabilities; each
// component takes only those it uses. The session implements them all (SessionContext); every call is made on
// the session's strand, and every answer describes the session as it is at that moment (re-read it after each
// co_await).

// The session's strand and the lifetime of its components.
class SessionStrand {
public:
    virtual ~SessionStrand() = default;

    // The session's strand: the executor of every component task.
    virtual asio::any_io_executor executor() const = 0;
    // Keeps the session (and so every component) alive while a component's task holds it.
    virtual std::shared_ptr<void> keepAlive() = 0;
    virtual std::weak_ptr<void> weakKeepAlive() = 0;
    // Runs `body` on the strand as a task the session keeps until it ends; nobody waits for it.
    virtual void spawnDetached(std::string name, std::function<asio::awaitable<void>()> body) = 0;
};

// What the session's connection is at this moment.
class SessionConnectionQueries {
public:
    virtual ~SessionConnectionQueries() = default;

    // The current session's identity: a fresh one retires every callback of an ended session.
    virtual const Uuid& sessionID() const = 0;
    // The headset connection, admitted or not; null without one.
    virtual std::shared_ptr<QuicConnection> connection() const = 0;
    // Whether a headset connection exists, admitted or not.
    virtual bool hasConnection() const = 0;
    // Whether the headset proved itself (reconnect authentication or pairing).
    virtual bool isAuthorized() const = 0;
    // Whether the headset proved itself and its control stream is open.
    virtual bool isAuthorizedWithControlStream() const = 0;
    // Whether the headset reported its receiver ready (the session's media may flow).
    virtual bool isReceiverReady() const = 0;
    // Whether the headset's control stream is open (it opened it and the session has not ended). Messages go
    // out on it only through the ControlMessageSender, which holds back what must not precede authorisation.
    virtual bool hasControlStream() const = 0;
    // Host media time, CLOCK_MONOTONIC nanoseconds.
    virtual std::uint64_t hostTimeNanoseconds() const = 0;
};

// What a component does when a send or read of its own fails: an expected end forgets the flow, any other
// error ends the session as lost.
class ConnectionLoss {
public:
    virtual ~ConnectionLoss() = default;

    // Whether a transport error is an expected end (cancellation, a closed stream or connection, a teardown
    // under way) that forgets the flow rather than ending the session.
    virtual bool isExpectedTransportError(const std::exception_ptr& error) const = 0;
    // Ends the session as lost, in a task of its own (the caller goes on and re-checks its session).
    virtual void endSessionForLostConnection(std::exception_ptr error) = 0;
};

// Ending the session on the admission's word, and the time-out that ends one whose headset never got ready.
class SessionEnding {
public:
    virtual ~SessionEnding() = default;

    // Ends the session without an error and waits for the teardown: `state`, when given, is told to the user
    // interface; the pairing prompt stays on screen unless `clearPairingPrompt`; listening restarts.
    virtual asio::awaitable<void> endSession(std::optional<ScreenStreamBroadcasterState> state,
                                             bool clearPairingPrompt) = 0;
    // The time-out within which a connected headset must report its receiver ready: stopped while the user
    // types a pairing code, started again for the current session once the headset is paired.
    virtual void cancelSessionSetupTimeout() = 0;
    virtual void restartSessionSetupTimeout() = 0;
};

// Sending on the control stream.
class ControlMessageSender {
public:
    virtual ~ControlMessageSender() = default;

    // Sends one control message on the control stream; nothing without one. Throws the send error.
    virtual asio::awaitable<void> sendControlMessage(const StreamControlMessage& message) = 0;
};

// What the listener alone needs: where the user interface learns the state, the identity a listener presents
// (null when the local security identity is missing) and why it is missing, and where it hands each accepted
// connection.
class SessionListening {
public:
    virtual ~SessionListening() = default;

    // Tells the user interface the session's state.
    virtual void publishState(ScreenStreamBroadcasterState state) = 0;
    virtual const TLSIdentity* listenerIdentity() const = 0;
    // The status line while listenerIdentity() is null.
    virtual std::string missingIdentityStatus() const = 0;
    // Whether the missing identity waits for the user (a locked keyring, or none): it may come without a
    // restart.
    virtual bool identityWaitsForUser() const = 0;
    // Whether reading the missing identity again may bring it without a restart: it waits for the user, or
    // the secret store failed for a passing reason.
    virtual bool identityMayCome() const = 0;
    // The secret store's error behind the missing identity, when it was the store's.
    virtual std::optional<SecretStoreError> identityFailure() const = 0;
    // Reads the missing identity again; true when listenerIdentity() gives one now. One read runs at a time;
    // throws operation_aborted when cancelled and BlockingWorkRefused when the blocking-work pool takes no
    // work.
    virtual asio::awaitable<bool> reloadIdentity() = 0;
    virtual asio::awaitable<void> acceptConnection(std::shared_ptr<QuicConnection> connection,
                                                   std::shared_ptr<PeerCertificateCapture> capture) = 0;
};

// Every capability at once: what the session implements.
class SessionContext : public SessionStrand,
                       public SessionConnectionQueries,
                       public ConnectionLoss,
                       public SessionEnding,
                       public ControlMessageSender,
                       public SessionListening {};

}  // namespace quillbridge
