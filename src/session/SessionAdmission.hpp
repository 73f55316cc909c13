#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/AsyncChannel.hpp"
#include "core/AsyncStream.hpp"
#include "core/Clock.hpp"
#include "core/Date.hpp"
#include "core/LogOncePerState.hpp"
#include "core/Logger.hpp"
#include "core/Task.hpp"
#include "core/Uuid.hpp"
#include "pairing/HostPairingExchange.hpp"
#include "pairing/P256SigningKey.hpp"
#include "pairing/PairedPeerStore.hpp"
#include "pairing/PeerCertificateCapture.hpp"
#include "pairing/SessionAuthentication.hpp"
#include "pairing/TLSIdentity.hpp"
#include "session/Listener.hpp"
#include "session/PairingPrompt.hpp"
#include "session/PeerStoreWriteOrder.hpp"
#include "session/ScreenStreamBroadcasterDependencies.hpp"
#include "session/SessionContext.hpp"
#include "session/VideoPipeline.hpp"
#include "wire/LocalDeviceIdentity.hpp"
#include "wire/SessionHelloMessage.hpp"
#include "wire/StreamControlMessage.hpp"

namespace quillbridge {

// Admission of the headset to the session: the hello exchange, reconnect authentication of a paired
// headset, pairing on the session with the code the user types, certificate rotation in both directions and
// the start of an authorised session. It owns the host's identity (the paired-peer store and its writes, the
// signing key, the TLS identity and certificate), the session's admission state (the headset's hello, the
// challenge nonce, the certificate the headset presented, the pairing attempt, its expiry timer and the
// prompt) and whether the headset is authorised; and the two outputs the user interface follows, the
// pairing prompts and the changes of the paired-peer list.
// Runs on the session's strand; every member is called there. Only message writes and, with a blocking-work
// pool, the code's key derivation, the identity rotation and the peer-store writes (on its workers) suspend,
// so every step after one re-checks that its session is still current.
class SessionAdmission {
public:
    // Loads (or creates) the paired-peer store's local identity and signing key and the TLS identity.
    SessionAdmission(SessionStrand& strand, SessionConnectionQueries& session, SessionEnding& ending,
                     ControlMessageSender& controlMessages,
                     const ScreenStreamBroadcasterDependencies& dependencies);

    const LocalDeviceIdentity& localPeerIdentity() const { return localPeerIdentity_; }
    // The identity a listener presents; null when the local security identity is missing.
    const TLSIdentity* listenerIdentity() const;
    // Why the identity is missing, as the status line says it: the keyring to unlock or to make, else
    // "Missing local security identity".
    std::string missingIdentityStatus() const;
    // Whether the missing identity waits for the user (a locked keyring, none to keep it in, or no Secret
    // Service running): reading it again once the secret store changes may bring it, with no restart.
    bool identityWaitsForUser() const;
    // Whether reading the missing identity again may bring it, with no restart: it waits for the user, or the
    // store failed for a passing reason (no answer in time, a keyring daemon being replaced, a storage
    // error).
    bool identityMayCome() const;
    // The secret store's error that left the identity incomplete, when it was the store's.
    std::optional<SecretStoreError> identityFailure() const { return identityFailure_; }
    // Reads again what is missing of the signing key and the TLS identity, making either only where the store
    // is sure there is none (on a blocking-work worker when there is a pool). True when the listener has an
    // identity now. One load runs at a time: a load whose caller stopped waiting runs on to its end on its
    // worker, where it may be storing a new identity, and changes nothing else; the next load starts only
    // after it and reads what it stored. Throws operation_aborted when cancelled, BlockingWorkRefused when
    // the pool takes no work.
    asio::awaitable<bool> reloadIdentity();
    std::vector<PairedPeerRecord> pairedPeers() const { return peerStore_->allPeers(); }
    AsyncStream<std::optional<PairingPrompt>>& pairingPrompts() { return pairingPrompts_; }
    // How many values pairingPrompts() has been given so far; states carry it (ScreenStreamBroadcasterState).
    std::uint64_t pairingPromptsPublished() const { return pairingPromptsPublished_; }
    AsyncStream<std::monostate>& pairedPeerChanges() { return *pairedPeerChanges_; }

    // Whether the headset proved itself (reconnect authentication or pairing) in the current session.
    bool isAuthorized() const { return isAuthorized_; }
    // Opens the authorisation gate without a proof (the owner decides when that is allowed).
    void authorize() { isAuthorized_ = true; }
    // The headset's hello of the current session.
    const std::optional<SessionHelloMessage>& currentHello() const { return currentHello_; }

    // A new connection: no certificate of an earlier handshake is kept.
    void beginConnection() { pendingPeerCertificate_.reset(); }
    // Takes the certificate the headset presented in the handshake, unless one was taken already.
    asio::awaitable<void> takePeerCertificate(std::shared_ptr<PeerCertificateCapture> capture);

    // Control messages. Those returning a Boolean return false when the session must end.
    asio::awaitable<void> handleHello(const SessionHelloMessage& hello);
    asio::awaitable<bool> handleAuthenticationResponse(const AuthenticationResponseMessage& response);
    asio::awaitable<bool> handlePairingStart(const PairingStartMessage& message);
    asio::awaitable<bool> handlePairingClientChallenge(const PairingClientChallengeMessage& message);
    asio::awaitable<bool> handlePairingClientResponse(const PairingClientResponseMessage& message);
    asio::awaitable<bool> handlePairingClientConfirmation(const PairingClientConfirmationMessage& message);
    asio::awaitable<bool> continuePairingExchange(const PairingRoundRejectedMessage& message);
    asio::awaitable<bool> handleCertificateRotation(const CertificateRotationMessage& message);
    // The authorised session starts: no other headset can connect while it lasts (listening resumes at the
    // session's end), and the headset learns the display and the current video format.
    asio::awaitable<void> beginAuthorizedSession(Listener& listener, VideoPipeline& videoPipeline);

    // The user's answers to the pairing prompt. A code that is not six digits, or one typed while no attempt
    // waits for it, changes nothing. Cancelling ends the session only while an attempt is open; otherwise it
    // just dismisses the prompt. Forgetting the connected headset ends its session with "Pairing removed".
    asio::awaitable<void> submitPairingCode(std::string code);
    asio::awaitable<void> cancelPairing();
    asio::awaitable<void> forgetPairedPeer(Uuid id);

    // Session end, in two steps: the authorisation goes first; later the hello, the challenge, the captured
    // certificate and any pairing attempt go, and the prompt stays on screen unless told otherwise (it is
    // published either way).
    void revokeAuthorization() { isAuthorized_ = false; }
    void endSession(bool clearPairingPrompt);

private:
    friend struct ScreenStreamBroadcasterTestAccess;

    SessionAuthentication::HostVerification verifyAuthenticationResponse(
        const AuthenticationResponseMessage& response, Date now) const;
    asio::awaitable<void> sendInline(const StreamControlMessage& message);
    asio::awaitable<void> sendPairingRejectedIgnoringFailure(PairingFailureReason reason);
    asio::awaitable<bool> sendPairingMessage(const StreamControlMessage& message);
    void publishPairingPrompt(std::optional<PairingPrompt> prompt);
    void yieldCurrentPairingPrompt();
    void schedulePairingCodeExpiry(const Uuid& attemptID, Date expiresAt);
    void cancelPairingCodeExpiry();
    asio::awaitable<void> expirePairingCode(Uuid attemptID);
    // Ends the current session without an error; listening restarts.
    asio::awaitable<void> endSessionNow(bool clearPairingPrompt);
    // Writes to the paired-peer list: on a blocking-work worker when there is a pool (the actor moves on
    // meanwhile, so callers re-check their session afterwards), else in place. A failure is logged; a write
    // whose caller stops waiting (its session ended) still ends, and reports only its own failure. Every
    // write that ran is announced on pairedPeerChanges().
    asio::awaitable<void> writePeerStore(std::function<void(PairedPeerStore&)> write);
    // Saves the newer state of a record already stored; a record removed meanwhile stays removed.
    asio::awaitable<void> updateStoredPeer(PairedPeerRecord record);
    asio::awaitable<void> sendCertificateRotation(Uuid peerID);
    // Wall-clock time that moves with the injected clock (so that tests drive expiry with a manual clock).
    Date currentDate() const;
    // What a load of the identity gave (SessionAdmission.cpp).
    struct IdentityLoad;
    // Reads the signing key and the TLS identity, each only when asked for, making either only where the
    // store is sure there is none.
    static IdentityLoad loadMissingIdentity(PairedPeerStore& store, SecretStore& secrets,
                                            const Uuid& localPeerID, bool needsSigningKey, bool needsTLS);
    void takeIdentity(IdentityLoad loaded);
    // Held by whatever reads, makes or replaces the host's identity in the secret store, on any thread: two
    // at once could each make an identity where there is none, and the host would use one the store no longer
    // has.
    static std::mutex& identityStoreMutex();

    SessionStrand& strand_;
    SessionConnectionQueries& session_;
    SessionEnding& ending_;
    ControlMessageSender& controlMessages_;
    const ScreenStreamBroadcasterDependencies& dependencies_;
    Logger logger_{"ScreenStreamBroadcaster"};

    // Outputs.
    AsyncStream<std::optional<PairingPrompt>> pairingPrompts_;
    std::uint64_t pairingPromptsPublished_ = 0;
    // Shared with the peer-store writes that run on blocking-work workers.
    std::shared_ptr<AsyncStream<std::monostate>> pairedPeerChanges_ =
        std::make_shared<AsyncStream<std::monostate>>();

    // The host's identity.
    // What was said of a signing key that could not be read, shared with the stores that the loads on
    // blocking-work workers make (declared before the store that uses it too).
    std::shared_ptr<LogOncePerState> signingKeyReports_ = std::make_shared<LogOncePerState>();
    std::unique_ptr<PairedPeerStore> peerStore_;
    // Peer-store writes that run on blocking-work workers keep the order they were issued in.
    std::shared_ptr<PeerStoreWriteOrder> peerStoreWriteOrder_ = PeerStoreWriteOrder::create();
    LocalDeviceIdentity localPeerIdentity_;
    std::optional<P256SigningKey> localSigningPrivateKey_;
    std::optional<TLSIdentity> tlsIdentity_;
    std::optional<Bytes> tlsCertificateDER_;
    // The secret store's error that left the identity incomplete, when it was the store's.
    std::optional<SecretStoreError> identityFailure_;
    // The keyring the store found locked, when that is why the identity is incomplete and the store named it.
    std::optional<std::string> lockedKeyringName_;
    // What was said of the missing identity, so that a wait that reads the keys again and again says each
    // state once.
    LogOncePerState identityReports_;
    // Holds one token while no identity load runs off the actor; a load takes it and its job gives it back
    // when it ends, whether or not anybody still waits for it.
    std::shared_ptr<AsyncChannel<bool>> identityLoadTurn_;

    // The current session's admission.
    bool isAuthorized_ = false;
    std::optional<SessionHelloMessage> currentHello_;
    std::optional<Bytes> currentServerNonce_;
    std::optional<Bytes> pendingPeerCertificate_;
    std::optional<PairingPrompt> currentPairingPrompt_;
    std::unique_ptr<HostPairingExchange> pairingExchange_;
    Task pairingCodeExpiryTask_;
    // A code is being checked off the actor; further codes wait for its outcome.
    bool isVerifyingPairingCode_ = false;

    Date dateAnchor_ = Date::now();
    Clock::TimePoint clockAnchor_;
};

// The name the host advertises: the system's display name trimmed, "Mac" when that leaves nothing.
std::string hostDisplayName(std::string_view systemName);

}  // namespace quillbridge
