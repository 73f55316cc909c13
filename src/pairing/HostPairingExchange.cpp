/*
 * Runs the host side of one pairing attempt as a phase machine. begin validates the start, draws
 * the nonce and fixes the transcript hash that every later step binds to. Each later call accepts
 * a message only in its own phase, before the deadline and with matching attempt and round IDs. It
 * moves phase_ forward only after protocolState_ agrees, so a refused call changes neither. The
 * code step is split into a const prepare, a self-contained run and a complete that rechecks the
 * round, so the slow SPAKE2 work can run elsewhere.
 */
#include "pairing/HostPairingExchange.hpp"

#include <algorithm>
#include <utility>

#include "pairing/P256PublicKey.hpp"
#include "pairing/PairingCrypto.hpp"
#include "pairing/PairingTranscript.hpp"

namespace quillbridge {

std::expected<HostPairingExchange::Begun, HostPairingExchange::BeginFailure> HostPairingExchange::begin(
    const PairingStartMessage& start, const std::optional<SessionHelloMessage>& hello,
    const LocalDeviceIdentity& localIdentity, const P256SigningKey& signingPrivateKey,
    const std::optional<Bytes>& pairedSigningPublicKey, const std::optional<Bytes>& localCertificateDER,
    const std::optional<Bytes>& peerCertificateDER, Date now, RandomSources randomSources) {
    // A missing hello, one that does not ask for pairing, or one from a different peer than the
    // start names is a plain failure.
    if (!hello || !hello->wantsPairing || hello->peerID != start.peerID) {
        return std::unexpected(BeginFailure::failed);
    }
    // The start must carry exactly the version negotiated from the hello; any other value fails
    // rather than being adjusted.
    auto version = negotiatedControlProtocolVersion(*hello);
    if (!version || start.controlProtocolVersion != *version)
        return std::unexpected(BeginFailure::failed);
    // This only checks that the key parses as a P-256 point. The parsed key is not kept:
    // receiveClientConfirmation parses it again from start_.
    if (!P256PublicKey::fromRawRepresentation(start.signingPublicKey))
        return std::unexpected(BeginFailure::failed);
    if (!localCertificateDER || !peerCertificateDER)
        return std::unexpected(BeginFailure::failed);
    // A headset already paired under start.peerID must present the same signing key; a different
    // key gets identityChanged instead of the general failure. When no key is stored, any valid
    // key is taken.
    if (pairedSigningPublicKey && *pairedSigningPublicKey != start.signingPublicKey) {
        return std::unexpected(BeginFailure::identityChanged);
    }

    // The buffer is sized first so that a supplied bytes source fills exactly
    // pairingNonceByteCount bytes; without a source, the secure generator's output replaces it.
    Bytes nonce(pairingNonceByteCount);
    if (randomSources.bytes) {
        randomSources.bytes(nonce);
    } else {
        nonce = randomData(pairingNonceByteCount);
    }
    PairingChallengeMessage challenge{
        .attemptID = start.attemptID,
        .controlProtocolVersion = *version,
        .peerID = localIdentity.id,
        .displayName = localIdentity.name,
        .signingPublicKey = signingPrivateKey.publicKey().rawRepresentation(),
        .nonce = std::move(nonce),
    };
    // The hash covers the start, the challenge and both certificates, with the peer's certificate
    // first. Every round's additional data and round hash derive from it, so nothing in the
    // challenge may change after this line.
    auto transcriptHash = pairingTranscriptHash(start, challenge, *peerCertificateDER, *localCertificateDER);
    if (!transcriptHash)
        return std::unexpected(BeginFailure::failed);

    // The constructor is private, hence the plain new. With now at 1000 s the deadline is 1060 s;
    // isBeforeDeadline is strict, so a message at exactly 1060 s is refused. Only the scalar
    // source is kept, because the bytes source served the nonce alone.
    std::unique_ptr<HostPairingExchange> exchange(new HostPairingExchange(
        now.addingSeconds(attemptLifetimeSeconds), start, std::move(*transcriptHash), localIdentity,
        signingPrivateKey, *peerCertificateDER, std::move(randomSources.scalar)));
    return Begun{std::move(exchange), std::move(challenge)};
}

HostPairingExchange::HostPairingExchange(Date expiresAt, PairingStartMessage start, Bytes transcriptHash,
                                         LocalDeviceIdentity localIdentity,
                                         const P256SigningKey& signingPrivateKey, Bytes peerCertificateDER,
                                         SPAKE2Round::ScalarSource scalarSource)
    : expiresAt_(expiresAt),
      start_(std::move(start)),
      transcriptHash_(std::move(transcriptHash)),
      localIdentity_(std::move(localIdentity)),
      signingPrivateKey_(signingPrivateKey),
      peerCertificateDER_(std::move(peerCertificateDER)),
      scalarSource_(std::move(scalarSource)),
      protocolState_(start_.attemptID),
      phase_(AwaitingClientChallenge{}) {}

HostPairingExchange::~HostPairingExchange() = default;

std::optional<HostPairingExchange::PromptInfo> HostPairingExchange::receiveClientChallenge(
    const PairingClientChallengeMessage& message, Date now) {
    // Only one round is open at a time: a client challenge that arrives while a round is in
    // progress is refused.
    if (!std::holds_alternative<AwaitingClientChallenge>(phase_))
        return std::nullopt;
    if (message.attemptID != start_.attemptID)
        return std::nullopt;
    // Lengths are checked before the message is stored, so later phases use salt and publicValue
    // without checking them again.
    if (message.salt.size() != pairingSaltByteCount || message.publicValue.size() != pairingShareByteCount) {
        return std::nullopt;
    }
    if (!isBeforeDeadline(now))
        return std::nullopt;
    // The state machine decides whether another round may open; phase_ changes only after it
    // agrees.
    if (!protocolState_.receiveClientChallenge(message.attemptID, message.roundID))
        return std::nullopt;

    phase_ = ClientRound{message};
    // With a limit of 3 and one failed round, the prompt shows 2 remaining.
    return PromptInfo{
        .attemptID = start_.attemptID,
        .peerID = start_.peerID,
        .peerName = start_.displayName,
        .remainingAttempts = maximumFailedRounds - protocolState_.failedRoundCount(),
        .expiresAt = expiresAt_,
    };
}

HostPairingExchange::CodeSubmissionOutcome HostPairingExchange::submitCode(std::string_view code, Date now) {
    // Runs prepare, run and complete in sequence on the calling thread, so the Argon2id cost is
    // paid here.
    auto computation = prepareCodeSubmission(code, now);
    if (!computation)
        return CodeSubmissionOutcome::ignored();
    return completeCodeSubmission(computation->run(), now);
}

std::optional<HostPairingExchange::CodeComputation> HostPairingExchange::prepareCodeSubmission(
    std::string_view code, Date now) const {
    const auto* clientRound = std::get_if<ClientRound>(&phase_);
    if (!clientRound)
        return std::nullopt;
    if (!isBeforeDeadline(now))
        return std::nullopt;
    // A malformed code is ignored, not failed, so the user can retype it within the same round.
    if (!isSixAsciiDigits(code))
        return std::nullopt;
    const auto& challenge = clientRound->message;
    auto additionalData = spakeAdditionalData(transcriptHash_, challenge.roundID, challenge.salt);
    if (!additionalData)
        return std::nullopt;

    CodeComputation computation;
    computation.roundID = challenge.roundID;
    // The computation owns its own copy of the code, because the caller's string_view may not
    // outlive the worker.
    computation.code = SecretBytes(asBytes(code));
    computation.salt = challenge.salt;
    // The headset takes the client identity under the visionPro role and the host takes the server
    // identity under mac.
    computation.clientIdentity = spakeIdentity(PairingRole::visionPro, start_.peerID);
    computation.serverIdentity = spakeIdentity(PairingRole::mac, localIdentity_.id);
    computation.clientPublicValue = challenge.publicValue;
    computation.additionalData = std::move(*additionalData);
    // The std::function is copied, so the worker calls the same source; an empty one selects the
    // secure generator in run.
    computation.scalarSource = scalarSource_;
    return computation;
}

HostPairingExchange::CodeComputation::Result HostPairingExchange::CodeComputation::run() const {
    Result result;
    result.roundID = roundID;
    auto round = scalarSource ? SPAKE2Round::create(SPAKE2Round::Role::server, code.text(), salt,
                                                    clientIdentity, serverIdentity, scalarSource)
                              : SPAKE2Round::create(SPAKE2Round::Role::server, code.text(), salt,
                                                    clientIdentity, serverIdentity);
    // When create or finish fails, the result carries only roundID with succeeded false;
    // completeCodeSubmission turns that into failed, not ignored.
    if (!round)
        return result;
    auto confirmations = (*round)->finish(clientPublicValue, additionalData);
    if (!confirmations)
        return result;
    result.succeeded = true;
    result.publicValue = (*round)->outboundPublicValue();
    result.pakeResult = std::move(*confirmations);
    return result;
}

HostPairingExchange::CodeSubmissionOutcome HostPairingExchange::completeCodeSubmission(
    CodeComputation::Result result, Date now) {
    // The exchange may have moved on while the computation ran: only the round it was made for takes it.
    const auto* clientRound = std::get_if<ClientRound>(&phase_);
    if (!clientRound || clientRound->message.roundID != result.roundID)
        return CodeSubmissionOutcome::ignored();
    // The deadline is checked again with the completion time, since the computation may have run
    // past it.
    if (!isBeforeDeadline(now))
        return CodeSubmissionOutcome::ignored();
    // Unlike the ignored outcomes, failed ends the attempt.
    if (!result.succeeded)
        return CodeSubmissionOutcome::failed();
    if (!protocolState_.submitCode(result.roundID))
        return CodeSubmissionOutcome::ignored();

    PairingServerChallengeMessage reply{
        .attemptID = start_.attemptID,
        .roundID = result.roundID,
        .publicValue = result.publicValue,
    };
    // The reply must be built before this line, because the line moves result.publicValue out.
    // HostRound keeps the challenge, this side's public value and both confirmations for the next
    // two steps.
    phase_ = HostRound{*clientRound, std::move(result.publicValue), std::move(result.pakeResult)};
    return {CodeSubmissionOutcome::Kind::sendServerChallenge, std::move(reply)};
}

std::optional<PairingServerConfirmationMessage> HostPairingExchange::receiveClientResponse(
    const PairingClientResponseMessage& message, Date now) {
    const auto* hostRound = std::get_if<HostRound>(&phase_);
    if (!hostRound)
        return std::nullopt;
    const auto& challenge = hostRound->clientRound.message;
    if (message.attemptID != start_.attemptID || message.roundID != challenge.roundID)
        return std::nullopt;
    if (message.confirmation.size() != pairingConfirmationByteCount)
        return std::nullopt;
    if (!isBeforeDeadline(now))
        return std::nullopt;

    // Also checks the lengths of the round data it covers.
    auto roundHash = roundTranscriptHash(transcriptHash_, challenge.roundID, challenge.salt,
                                         challenge.publicValue, hostRound->publicValue, message.confirmation);
    // The round hash must have exactly the expected length, since it is signed here and again at
    // acceptance.
    if (!roundHash || roundHash->size() != pairingHashByteCount)
        return std::nullopt;
    const Bytes& hostConfirmation = hostRound->pakeResult.outboundConfirmation;
    if (hostConfirmation.size() != pairingConfirmationByteCount)
        return std::nullopt;

    // The host signs its own confirmation under the mac role before learning whether the headset's
    // confirmation is right; that check happens in receiveClientConfirmation.
    auto signature = signingPrivateKey_.signature(
        confirmationSignaturePayload(PairingRole::mac, *roundHash, hostConfirmation));
    if (!signature)
        return std::nullopt;
    // The state machine is consulted last, so a signing failure leaves it untouched.
    if (!protocolState_.receiveClientResponse(message.attemptID, message.roundID))
        return std::nullopt;

    PairingServerConfirmationMessage reply{
        .attemptID = message.attemptID,
        .roundID = message.roundID,
        .confirmation = hostConfirmation,
        .signature = std::move(*signature),
    };
    // Keeps the headset's confirmation and the round hash so the next message can be matched
    // against both.
    phase_ = Verification{*hostRound, message.confirmation, std::move(*roundHash)};
    return reply;
}

std::optional<HostPairingExchange::Acceptance> HostPairingExchange::receiveClientConfirmation(
    const PairingClientConfirmationMessage& message, Date now) {
    const auto* verification = std::get_if<Verification>(&phase_);
    if (!verification)
        return std::nullopt;
    const auto& hostRound = verification->hostRound;
    if (message.attemptID != start_.attemptID || message.roundID != hostRound.clientRound.message.roundID) {
        return std::nullopt;
    }
    if (!isBeforeDeadline(now))
        return std::nullopt;
    if (verification->roundTranscriptHash.size() != pairingHashByteCount ||
        message.confirmation.size() != pairingConfirmationByteCount) {
        return std::nullopt;
    }

    auto peerKey = P256PublicKey::fromRawRepresentation(start_.signingPublicKey);
    if (!peerKey)
        return std::nullopt;
    // The headset's signature must cover the visionPro role, the stored round hash and the
    // confirmation it sends now.
    Bytes signedPayload = confirmationSignaturePayload(
        PairingRole::visionPro, verification->roundTranscriptHash, message.confirmation);
    if (!peerKey->isValidSignature(message.signature, signedPayload))
        return std::nullopt;
    // The confirmation must equal the one from the client response, so the headset cannot switch
    // values between its two messages.
    if (!constantTimeEqual(message.confirmation, verification->clientConfirmation))
        return std::nullopt;
    // A wrong code shows here: the headset's confirmation is not the one this side's key expects.
    if (!constantTimeEqual(message.confirmation, hostRound.pakeResult.expectedPeerConfirmation))
        return std::nullopt;

    // The acceptance payload binds the round hash to both confirmations, host's first, and the
    // host signs it.
    auto payload = acceptancePayload(verification->roundTranscriptHash,
                                     hostRound.pakeResult.outboundConfirmation, message.confirmation);
    if (!payload)
        return std::nullopt;
    auto serverSignature = signingPrivateKey_.signature(*payload);
    if (!serverSignature)
        return std::nullopt;
    if (!protocolState_.accept(message.attemptID, message.roundID))
        return std::nullopt;

    // The record keeps the headset certificate seen on this connection and stamps lastSeenAt with
    // the acceptance time.
    return Acceptance{
        .message =
            PairingAcceptedMessage{
                .attemptID = start_.attemptID,
                .peerID = localIdentity_.id,
                .displayName = localIdentity_.name,
                .signingPublicKey = signingPrivateKey_.publicKey().rawRepresentation(),
                .serverSignature = std::move(*serverSignature),
            },
        .peerRecord =
            PairedPeerRecord{
                .id = start_.peerID,
                .name = start_.displayName,
                .signingPublicKey = start_.signingPublicKey,
                .tlsCertificate = peerCertificateDER_,
                .lastSeenAt = now,
            },
    };
}

RoundRejectionOutcome HostPairingExchange::receiveRoundRejected(const PairingRoundRejectedMessage& message,
                                                                Date now) {
    // A rejection counts only after the host has sent its confirmation; in any other phase it is
    // ignored.
    if (!std::holds_alternative<Verification>(phase_))
        return RoundRejectionOutcome::ignored;
    if (!isBeforeDeadline(now))
        return RoundRejectionOutcome::ignored;
    if (!protocolState_.failRound(message.attemptID, message.roundID))
        return RoundRejectionOutcome::ignored;
    // After failRound, the state machine's state decides the answer. Back in
    // awaitingClientChallenge means another round may open. Any other state means the limit is
    // reached, and phase_ stays in Verification.
    if (protocolState_.state() == PairingHostStateMachine::State::awaitingClientChallenge()) {
        phase_ = AwaitingClientChallenge{};
        return RoundRejectionOutcome::newRound;
    }
    return RoundRejectionOutcome::rejected;
}

}  // namespace quillbridge
