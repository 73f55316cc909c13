#include "session/SessionAdmission.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "core/BlockingWorkPool.hpp"
#include "core/SecureRandom.hpp"
#include "pairing/GeneratedTLSIdentity.hpp"
#include "pairing/P256PublicKey.hpp"

// The host's identity, the hello exchange, reconnect authentication of a paired headset, the start of an
// authorised session and the admission's part of a session's end. Pairing on the session is in
// SessionAdmissionPairing.cpp; the peer-store writes and certificate rotation in SessionAdmissionRecords.cpp.

namespace quillbridge {

namespace {

constexpr std::size_t serverNonceByteCount = 32;

constexpr std::string_view missingIdentityText = "Missing local security identity";
constexpr std::string_view lockedDefaultKeyringText =
    "The default keyring is locked. Unlock it so that headsets can connect.";
constexpr std::string_view noKeyringText =
    "No default keyring to keep the host's keys in. Make a keyring the default, or create one, so that "
    "headsets can connect.";
constexpr std::string_view noSecretServiceText =
    "No Secret Service answers. Start the desktop's keyring so that headsets can connect.";
// The longest keyring name the status line shows in full.
constexpr std::size_t longestShownKeyringName = 40;

// "The keyring “Work” is locked. ...": the name as the user knows it, kept to one short line.
std::string lockedKeyringText(std::string_view name) {
    std::string shown;
    std::size_t characters = 0;
    for (std::size_t index = 0; index < name.size(); ++index) {
        const auto byte = static_cast<unsigned char>(name[index]);
        const bool continuation = (byte & 0xC0) == 0x80;
        if (!continuation && ++characters > longestShownKeyringName) {
            shown.erase(shown.find_last_not_of(' ') + 1);
            shown += "\u2026";
            break;
        }
        // Line breaks, tabs and other control characters would break the status line.
        shown += byte < 0x20 || byte == 0x7F ? ' ' : name[index];
    }
    return "The keyring \u201C" + shown + "\u201D is locked. Unlock it so that headsets can connect.";
}

// Hands a load's turn back when the load ends, or when the job that carries it is dropped unrun.
class IdentityLoadTurn {
public:
    explicit IdentityLoadTurn(std::shared_ptr<AsyncChannel<bool>> turns) : turns_(std::move(turns)) {}
    IdentityLoadTurn(IdentityLoadTurn&& other) noexcept : turns_(std::move(other.turns_)) {}
    IdentityLoadTurn& operator=(IdentityLoadTurn&&) = delete;
    ~IdentityLoadTurn() { end(); }

    void end() {
        if (turns_) {
            turns_->trySend(true);
            turns_.reset();
        }
    }

private:
    std::shared_ptr<AsyncChannel<bool>> turns_;
};

AuthenticationResultMessage refusal(PairingFailureReason reason) {
    AuthenticationResultMessage result;
    result.accepted = false;
    result.reason = reason;
    return result;
}

}  // namespace

std::string hostDisplayName(std::string_view systemName) {
    constexpr std::string_view whitespace = " \t\n\r\v\f";
    const auto first = systemName.find_first_not_of(whitespace);
    if (first == std::string_view::npos) {
        return "Mac";
    }
    const auto last = systemName.find_last_not_of(whitespace);
    return std::string(systemName.substr(first, last - first + 1));
}

struct SessionAdmission::IdentityLoad {
    std::optional<P256SigningKey> signingKey;
    std::optional<GeneratedTLSIdentity::Loaded> tls;
    bool triedTLS = false;
    // The store's error behind a missing part; one that waits for the user goes first.
    std::optional<SecretStoreError> failure;
    // The keyring found locked, when the failure is a locked one and the store can name it.
    std::optional<std::string> lockedKeyringName;

    void noteFailure(const std::optional<SecretStoreError>& error) {
        if (error && (!failure || !secretStoreNeedsUser(*failure)))
            failure = error;
    }
};

SessionAdmission::IdentityLoad SessionAdmission::loadMissingIdentity(PairedPeerStore& store,
                                                                     SecretStore& secrets,
                                                                     const Uuid& localPeerID,
                                                                     bool needsSigningKey, bool needsTLS) {
    const std::lock_guard identityStore(identityStoreMutex());
    IdentityLoad loaded;
    if (needsSigningKey) {
        auto key = store.loadOrCreateSigningKey();
        if (key)
            loaded.signingKey = std::move(*key);
        else
            loaded.noteFailure(key.error());
    }
    if (needsTLS) {
        loaded.triedTLS = true;
        auto identity = GeneratedTLSIdentity::loadOrCreate(secrets, localPeerID);
        if (identity)
            loaded.tls = std::move(*identity);
        else
            loaded.noteFailure(identity.error());
    }
    if (loaded.failure == SecretStoreError::interactionRequired)
        loaded.lockedKeyringName = secrets.lockedKeyringName();
    return loaded;
}

std::mutex& SessionAdmission::identityStoreMutex() {
    static std::mutex mutex;
    return mutex;
}

SessionAdmission::SessionAdmission(SessionStrand& strand, SessionConnectionQueries& session,
                                   SessionEnding& ending, ControlMessageSender& controlMessages,
                                   const ScreenStreamBroadcasterDependencies& dependencies)
    : strand_(strand),
      session_(session),
      ending_(ending),
      controlMessages_(controlMessages),
      dependencies_(dependencies),
      peerStore_(std::make_unique<PairedPeerStore>(*dependencies.defaults, *dependencies.secrets,
                                                   PairingRole::mac, signingKeyReports_)),
      identityLoadTurn_(std::make_shared<AsyncChannel<bool>>(1)),
      clockAnchor_(dependencies.clock != nullptr ? dependencies.clock->now() : Clock::TimePoint{}) {
    identityLoadTurn_->trySend(true);
    localPeerIdentity_ =
        LocalDeviceIdentity{peerStore_->localPeerID(), hostDisplayName(dependencies_.hostDisplayName)};
    takeIdentity(loadMissingIdentity(*peerStore_, *dependencies_.secrets, localPeerIdentity_.id, true, true));
    yieldCurrentPairingPrompt();
}

void SessionAdmission::takeIdentity(IdentityLoad loaded) {
    if (loaded.signingKey)
        localSigningPrivateKey_ = std::move(loaded.signingKey);
    if (loaded.tls) {
        tlsIdentity_ = std::move(loaded.tls->identity);
        tlsCertificateDER_ = std::move(loaded.tls->certificateDER);
    }
    identityFailure_ = listenerIdentity() != nullptr ? std::nullopt : loaded.failure;
    lockedKeyringName_ = identityFailure_ == SecretStoreError::interactionRequired
                             ? std::move(loaded.lockedKeyringName)
                             : std::nullopt;
    if (listenerIdentity() != nullptr) {
        identityReports_.forget();
        return;
    }
    // Said once for each state: the wait reads the keys again and again.
    if (identityWaitsForUser()) {
        // Not a failure of the host's: the user (or the desktop) has a keyring to open, make or start.
        switch (*identityFailure_) {
            case SecretStoreError::interactionRequired:
                identityReports_.log(logger_, LogLevel::notice,
                                     "The keyring is locked: the host listens once it is unlocked");
                break;
            case SecretStoreError::noService:
                identityReports_.log(logger_, LogLevel::notice,
                                     "No Secret Service answers: the host listens once one does");
                break;
            default:
                identityReports_.log(
                    logger_, LogLevel::notice,
                    "No keyring can keep the host's keys: the host listens once there is one");
                break;
        }
    } else if (loaded.triedTLS && !loaded.tls) {
        identityReports_.log(logger_, LogLevel::error, "Failed to load or create the local TLS identity: ",
                             loaded.failure ? secretStoreErrorText(*loaded.failure)
                                            : std::string_view("no usable identity could be made"));
    }
}

const TLSIdentity* SessionAdmission::listenerIdentity() const {
    if (!tlsIdentity_ || !localSigningPrivateKey_) {
        return nullptr;
    }
    return &*tlsIdentity_;
}

bool SessionAdmission::identityWaitsForUser() const {
    return listenerIdentity() == nullptr && identityFailure_ && secretStoreNeedsUser(*identityFailure_);
}

bool SessionAdmission::identityMayCome() const {
    return identityWaitsForUser() || (listenerIdentity() == nullptr && identityFailure_ &&
                                      secretStoreFailureIsPassing(*identityFailure_));
}

std::string SessionAdmission::missingIdentityStatus() const {
    if (identityWaitsForUser()) {
        switch (*identityFailure_) {
            case SecretStoreError::interactionRequired:
                return lockedKeyringName_ ? lockedKeyringText(*lockedKeyringName_)
                                          : std::string(lockedDefaultKeyringText);
            case SecretStoreError::noService:
                return std::string(noSecretServiceText);
            default:
                return std::string(noKeyringText);
        }
    }
    return std::string(missingIdentityText);
}

asio::awaitable<bool> SessionAdmission::reloadIdentity() {
    if (listenerIdentity() != nullptr) {
        co_return true;
    }
    if (dependencies_.blockingWork == nullptr) {
        takeIdentity(loadMissingIdentity(*peerStore_, *dependencies_.secrets, localPeerIdentity_.id,
                                         !localSigningPrivateKey_, !tlsIdentity_));
        co_return listenerIdentity() != nullptr;
    }
    // The turn of an earlier load that nobody waits for any more comes back when that load has ended.
    co_await identityLoadTurn_->receive();
    IdentityLoadTurn turn(identityLoadTurn_);
    co_await throwIfCancelled();
    if (listenerIdentity() != nullptr) {
        co_return true;
    }
    // The job owns what it uses: a store of its own over the same settings and secrets, and the turn.
    auto work = [defaults = dependencies_.defaults, secrets = dependencies_.secrets,
                 reports = signingKeyReports_, localID = localPeerIdentity_.id,
                 needsSigningKey = !localSigningPrivateKey_, needsTLS = !tlsIdentity_,
                 turn = std::move(turn)]() mutable {
        PairedPeerStore store(*defaults, *secrets, PairingRole::mac, std::move(reports));
        IdentityLoad loaded = loadMissingIdentity(store, *secrets, localID, needsSigningKey, needsTLS);
        turn.end();
        return loaded;
    };
    IdentityLoad loaded = co_await runBlocking(*dependencies_.blockingWork, "identity load", std::move(work));
    // A load that ends after its caller stopped waiting has stored what it made, and changes nothing here:
    // the next load reads it.
    co_await throwIfCancelled();
    takeIdentity(std::move(loaded));
    co_return listenerIdentity() != nullptr;
}

Date SessionAdmission::currentDate() const {
    const auto elapsed = std::chrono::duration<double>(dependencies_.clock->now() - clockAnchor_).count();
    return dateAnchor_.addingSeconds(elapsed);
}

asio::awaitable<void> SessionAdmission::sendInline(const StreamControlMessage& message) {
    co_await controlMessages_.sendControlMessage(message);
}

asio::awaitable<void> SessionAdmission::endSessionNow(bool clearPairingPrompt) {
    // Named before it is awaited: GCC 12 mangles a temporary of this type inside co_await.
    std::optional<ScreenStreamBroadcasterState> noState;
    co_await ending_.endSession(std::move(noState), clearPairingPrompt);
}

asio::awaitable<void> SessionAdmission::takePeerCertificate(std::shared_ptr<PeerCertificateCapture> capture) {
    if (pendingPeerCertificate_) {
        co_return;
    }
    const Uuid sessionID = session_.sessionID();
    auto certificate = co_await capture->takeHandshakeCertificate();
    if (session_.sessionID() == sessionID) {
        pendingPeerCertificate_ = std::move(certificate);
    }
}

// Hello and reconnect authentication.

asio::awaitable<void> SessionAdmission::handleHello(const SessionHelloMessage& hello) {
    currentHello_ = hello;
    logger_.info("Received hello from ", privateValue(hello.displayName));
    const Uuid sessionID = session_.sessionID();

    SessionHelloMessage own;
    own.peerID = localPeerIdentity_.id;
    own.displayName = localPeerIdentity_.name;
    own.wantsPairing = false;
    own.controlProtocolVersion = hostControlProtocolVersion;
    own.minimumCompatibleControlProtocolVersion = hostControlProtocolVersion;
    // A failed write takes the control loop's error path.
    const StreamControlMessage ownHello = StreamControlMessage::make<StreamControlMessage::Case::hello>(own);
    co_await sendInline(ownHello);
    if (session_.sessionID() != sessionID) {
        co_return;
    }

    if (!negotiatedControlProtocolVersion(hello)) {
        logger_.error("Refusing headset with control protocol version ", hello.controlProtocolVersion,
                      " (minimum ", hello.minimumCompatibleControlProtocolVersion, ")");
        co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::incompatibleVersion);
        if (session_.sessionID() == sessionID) {
            co_await endSessionNow(true);
        }
        co_return;
    }
    if (hello.wantsPairing) {
        // The headset opens the attempt with pairingStart.
        co_return;
    }
    if (!peerStore_->peer(hello.peerID)) {
        // The session stays: the headset may still ask to pair.
        const StreamControlMessage outgoing =
            StreamControlMessage::make<StreamControlMessage::Case::pairingRejected>(
                PairingFailureReason::unpaired);
        co_await sendInline(outgoing);
        co_return;
    }
    currentServerNonce_ = secureRandomBytes(serverNonceByteCount);
    const StreamControlMessage outgoing =
        StreamControlMessage::make<StreamControlMessage::Case::authenticate>(
            AuthenticationChallengeMessage{*currentServerNonce_});
    co_await sendInline(outgoing);
}

SessionAuthentication::HostVerification SessionAdmission::verifyAuthenticationResponse(
    const AuthenticationResponseMessage& response, Date now) const {
    using Verification = SessionAuthentication::HostVerification;
    const Verification rejected{Verification::Rejected{refusal(PairingFailureReason::identityChanged)}};

    const auto& nonce = currentServerNonce_;
    const auto stored = peerStore_->peer(response.peerID);
    if (!nonce || !stored || !currentHello_ || currentHello_->peerID != response.peerID) {
        return rejected;
    }
    const auto peerKey = P256PublicKey::fromRawRepresentation(stored->signingPublicKey);
    if (!peerKey) {
        return rejected;
    }
    // A signature that does not parse as DER is as invalid as one that does not verify.
    const Bytes payload = SessionAuthentication::signedPayload(
        SessionAuthentication::Side::client, response.peerID, localPeerIdentity_.id, *nonce);
    if (!peerKey->isValidSignature(response.clientSignature, payload)) {
        return rejected;
    }

    PairedPeerRecord updated = *stored;
    const auto& captured = pendingPeerCertificate_;
    if (captured) {
        if (stored->tlsCertificate && *stored->tlsCertificate != *captured) {
            // A new certificate must be vouched for by the signing key recorded at pairing.
            if (!response.certificateSignature) {
                return rejected;
            }
            const Bytes certificatePayload = SessionAuthentication::certificateSignaturePayload(
                response.peerID, localPeerIdentity_.id, *captured);
            if (!peerKey->isValidSignature(*response.certificateSignature, certificatePayload)) {
                return rejected;
            }
            updated.tlsCertificate = *captured;
        } else if (!stored->tlsCertificate) {
            updated.tlsCertificate = *captured;
        }
    }
    updated.name = response.displayName;
    updated.lastSeenAt = now;

    AuthenticationResultMessage result;
    result.accepted = true;
    result.serverSignature = localSigningPrivateKey_->signature(SessionAuthentication::signedPayload(
        SessionAuthentication::Side::server, localPeerIdentity_.id, response.peerID, response.clientNonce));
    if (tlsCertificateDER_) {
        result.certificateSignature =
            localSigningPrivateKey_->signature(SessionAuthentication::certificateSignaturePayload(
                localPeerIdentity_.id, response.peerID, *tlsCertificateDER_));
    }
    result.peerID = localPeerIdentity_.id;
    result.displayName = localPeerIdentity_.name;
    return Verification{Verification::Accepted{std::move(result), std::move(updated)}};
}

asio::awaitable<bool> SessionAdmission::handleAuthenticationResponse(
    const AuthenticationResponseMessage& response) {
    using Case = StreamControlMessage::Case;
    const Uuid sessionID = session_.sessionID();
    if (!localSigningPrivateKey_) {
        logger_.error("Cannot authenticate the headset without a local signing key");
        try {
            const StreamControlMessage outgoing =
                StreamControlMessage::make<Case::authenticationResult>(refusal(PairingFailureReason::failed));
            co_await sendInline(outgoing);
        } catch (const std::exception&) {
        }
        co_return false;
    }

    auto verification = verifyAuthenticationResponse(response, currentDate());
    if (auto* rejected =
            std::get_if<SessionAuthentication::HostVerification::Rejected>(&verification.outcome)) {
        logger_.error("Reconnect authentication refused for ", privateValue(response.displayName));
        try {
            const StreamControlMessage outgoing =
                StreamControlMessage::make<Case::authenticationResult>(rejected->result);
            co_await sendInline(outgoing);
        } catch (const std::exception&) {
        }
        co_return false;
    }
    auto& accepted = std::get<SessionAuthentication::HostVerification::Accepted>(verification.outcome);
    // Everything that decides the outcome happens before the first write.
    co_await updateStoredPeer(accepted.updatedPeer);
    if (session_.sessionID() != sessionID) {
        // The session ended while the record was saved.
        co_return false;
    }
    isAuthorized_ = true;
    currentServerNonce_.reset();
    logger_.info("Reconnect authentication accepted for ", privateValue(response.displayName));
    try {
        const StreamControlMessage outgoing =
            StreamControlMessage::make<Case::authenticationResult>(accepted.result);
        co_await sendInline(outgoing);
    } catch (const std::exception& error) {
        logger_.error("Failed to send the authentication result: ", error.what());
    }
    if (session_.sessionID() == sessionID) {
        co_await sendCertificateRotation(response.peerID);
    }
    co_return true;
}

// Authorised session start.

asio::awaitable<void> SessionAdmission::beginAuthorizedSession(Listener& listener,
                                                               VideoPipeline& videoPipeline) {
    // No other headset can connect while this session lasts: the probe and the listener stop (the
    // advertisement is withdrawn; the live connection goes on). Listening resumes at the session's end.
    listener.pause();
    co_await videoPipeline.announceDisplayAndFormat();
}

// Session end.

void SessionAdmission::endSession(bool clearPairingPrompt) {
    currentHello_.reset();
    currentServerNonce_.reset();
    pendingPeerCertificate_.reset();
    pairingExchange_.reset();
    pairingCodeExpiryTask_.cancel();
    pairingCodeExpiryTask_ = Task();
    if (clearPairingPrompt) {
        currentPairingPrompt_.reset();
    }
    yieldCurrentPairingPrompt();
}

void SessionAdmission::yieldCurrentPairingPrompt() {
    ++pairingPromptsPublished_;
    pairingPrompts_.yield(currentPairingPrompt_);
}

}  // namespace quillbridge
