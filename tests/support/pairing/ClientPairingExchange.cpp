/*
 * Drives the headset's side of one pairing attempt as a series of phases held in one variant:
 * AwaitingChallenge, then ReadyForRound, AwaitingServerChallenge, AwaitingServerConfirmation and
 * AwaitingAcceptance. Each receive or open method checks that phase_ holds the phase it expects
 * and that identifiers match. It then runs its key, hash and signature work, then asks
 * protocolState_ to record the step, and only after all of that does it move phase_ on. Any
 * failure returns nothing or false with phase_ unchanged. The handshake built from the host's
 * challenge is carried into every later phase, and a mismatched confirmation falls back to
 * ReadyForRound so that another round can be opened.
 */
#include "support/pairing/ClientPairingExchange.hpp"

#include <utility>

#include "pairing/P256PublicKey.hpp"
#include "pairing/PairingCrypto.hpp"
#include "pairing/PairingTranscript.hpp"

namespace quillbridge {

// Members are initialised in declaration order, and start_ is declared before localIdentity_ and
// signingPrivateKey_. So start_ reads the parameters before they are moved from; reordering those
// declarations would leave start_ built from moved-from values. expiresAt_ is now plus
// attemptLifetimeSeconds (60).
ClientPairingExchange::ClientPairingExchange(LocalDeviceIdentity localIdentity,
                                             P256SigningKey signingPrivateKey, Bytes certificateDER,
                                             std::optional<Uuid> expectedHostPeerID, Date now,
                                             std::optional<Uuid> attemptID)
    : expiresAt_(now.addingSeconds(attemptLifetimeSeconds)),
      start_{
          .attemptID = attemptID.value_or(Uuid::random()),
          .controlProtocolVersion = hostControlProtocolVersion,
          .peerID = localIdentity.id,
          .displayName = localIdentity.name,
          .signingPublicKey = signingPrivateKey.publicKey().rawRepresentation(),
      },
      expectedHostPeerID_(expectedHostPeerID),
      localIdentity_(std::move(localIdentity)),
      signingPrivateKey_(std::move(signingPrivateKey)),
      certificateDER_(std::move(certificateDER)),
      protocolState_(start_.attemptID),
      phase_(AwaitingChallenge{}) {}

// Builds the hello from the local identity and passes hostControlProtocolVersion in both of its
// last two fields.
SessionHelloMessage ClientPairingExchange::hello() const {
    return {localIdentity_.id, localIdentity_.name, true, hostControlProtocolVersion,
            hostControlProtocolVersion};
}

// Uses a requires-expression to pick, at compile time, each phase type that has a handshake
// member. Only AwaitingChallenge has none, so the result is null until receiveChallenge succeeds.
// The pointer goes stale whenever phase_ is reassigned.
const ClientPairingExchange::Handshake* ClientPairingExchange::handshake() const {
    return std::visit(
        [](const auto& phase) -> const Handshake* {
            if constexpr (requires { phase.handshake; }) {
                return &phase.handshake;
            } else {
                return nullptr;
            }
        },
        phase_);
}

// Returns a copy, so the caller keeps the hash after the phase changes.
std::optional<Bytes> ClientPairingExchange::transcriptHash() const {
    if (const auto* current = handshake())
        return current->transcriptHash;
    return std::nullopt;
}

// Checks run in this order: phase, expected host peer ID (skipped when none was given), whether
// the host's signing key parses as P-256, then the transcript hash over start_, the challenge and
// both certificates. protocolState_ is told only after all of these pass.
bool ClientPairingExchange::receiveChallenge(const PairingChallengeMessage& challenge,
                                             ByteView hostCertificateDER) {
    if (!std::holds_alternative<AwaitingChallenge>(phase_))
        return false;
    if (expectedHostPeerID_ && challenge.peerID != *expectedHostPeerID_)
        return false;
    if (!P256PublicKey::fromRawRepresentation(challenge.signingPublicKey))
        return false;
    auto hash = pairingTranscriptHash(start_, challenge, certificateDER_, hostCertificateDER);
    if (!hash)
        return false;
    if (!protocolState_.receiveChallenge(challenge.attemptID))
        return false;
    phase_ = ReadyForRound{Handshake{challenge, std::move(*hash)}};
    return true;
}

// Opens a round with a random round ID and salt, no scalar source and the identities in their
// normal places.
std::optional<PairingClientChallengeMessage> ClientPairingExchange::openRound(std::string_view code) {
    return openRound(code, RoundOptions{});
}

std::optional<PairingClientChallengeMessage> ClientPairingExchange::openRound(std::string_view code,
                                                                              RoundOptions options) {
    auto* ready = std::get_if<ReadyForRound>(&phase_);
    if (!ready)
        return std::nullopt;
    // Unset options are drawn fresh here. For example, with no salt given, the salt is
    // pairingSaltByteCount random bytes.
    Uuid roundID = options.roundID.value_or(Uuid::random());
    Bytes salt = options.salt.value_or(randomData(pairingSaltByteCount));
    auto additionalData = spakeAdditionalData(ready->handshake.transcriptHash, roundID, salt);
    if (!additionalData)
        return std::nullopt;

    // The headset takes the client role's identity, and the host's peer ID gets the host role's
    // identity. swapIdentities exchanges the two.
    Bytes clientIdentity = spakeIdentity(PairingRole::visionPro, localIdentity_.id);
    Bytes serverIdentity = spakeIdentity(PairingRole::mac, ready->handshake.challenge.peerID);
    if (options.swapIdentities)
        std::swap(clientIdentity, serverIdentity);
    // An empty privateScalarSource selects the overload that takes none.
    auto round =
        options.privateScalarSource
            ? SPAKE2Round::create(SPAKE2Round::Role::client, code, salt, clientIdentity, serverIdentity,
                                  options.privateScalarSource)
            : SPAKE2Round::create(SPAKE2Round::Role::client, code, salt, clientIdentity, serverIdentity);
    if (!round)
        return std::nullopt;
    // protocolState_ advances only after the SPAKE2 round is built, so a failed setup leaves
    // phase_ at ReadyForRound.
    if (!protocolState_.openRound(roundID))
        return std::nullopt;

    // The message is built before the assignment because salt and the round are then moved into
    // the new phase. ready points into phase_, so its handshake is moved into the new value before
    // the assignment destroys the old alternative.
    PairingClientChallengeMessage message{start_.attemptID, roundID, salt, (*round)->outboundPublicValue()};
    phase_ = AwaitingServerChallenge{
        std::move(ready->handshake),
        Round{roundID, std::move(salt), std::move(*round), std::move(*additionalData)}};
    return message;
}

// Messages for another attempt or round are rejected before the SPAKE2 round is touched. finish()
// uses the additional data bound to the transcript hash, round ID and salt. The round transcript
// hash then covers both public values and the headset's confirmation, and both later signatures
// are checked over it.
std::optional<PairingClientResponseMessage> ClientPairingExchange::receiveServerChallenge(
    const PairingServerChallengeMessage& message) {
    auto* awaiting = std::get_if<AwaitingServerChallenge>(&phase_);
    if (!awaiting)
        return std::nullopt;
    if (message.attemptID != start_.attemptID || message.roundID != awaiting->round.roundID)
        return std::nullopt;
    auto& round = awaiting->round;
    auto result = round.pakeRound->finish(message.publicValue, round.additionalData);
    if (!result)
        return std::nullopt;
    auto roundHash = roundTranscriptHash(awaiting->handshake.transcriptHash, round.roundID, round.salt,
                                         round.pakeRound->outboundPublicValue(), message.publicValue,
                                         result->outboundConfirmation);
    if (!roundHash)
        return std::nullopt;
    if (!protocolState_.receiveServerChallenge(message.attemptID, message.roundID))
        return std::nullopt;

    PairingClientResponseMessage response{start_.attemptID, round.roundID, result->outboundConfirmation};
    // These copies live outside phase_, so tests can still read them after the phase moves on or
    // falls back.
    lastPakeResult_ = *result;
    lastRoundTranscriptHash_ = *roundHash;
    phase_ = AwaitingServerConfirmation{
        std::move(awaiting->handshake),
        ServerChallengeState{std::move(round), std::move(*result), std::move(*roundHash)}};
    return response;
}

// A bad host signature returns nothing and keeps the phase. A signed but mismatched confirmation
// is a failed round instead: protocolState_ records it, the reply is a rejection, and phase_
// returns to ReadyForRound with the same handshake.
std::optional<ClientPairingExchange::ConfirmationReply> ClientPairingExchange::receiveServerConfirmation(
    const PairingServerConfirmationMessage& message) {
    auto* awaiting = std::get_if<AwaitingServerConfirmation>(&phase_);
    if (!awaiting)
        return std::nullopt;
    auto& state = awaiting->state;
    if (message.attemptID != start_.attemptID || message.roundID != state.round.roundID)
        return std::nullopt;
    auto hostKey = P256PublicKey::fromRawRepresentation(awaiting->handshake.challenge.signingPublicKey);
    if (!hostKey)
        return std::nullopt;
    // The host signs, in its role, over the round transcript hash and its own confirmation.
    if (!hostKey->isValidSignature(message.signature,
                                   confirmationSignaturePayload(PairingRole::mac, state.roundTranscriptHash,
                                                                message.confirmation))) {
        return std::nullopt;
    }

    // The comparison runs in constant time against the confirmation that SPAKE2 expected from the
    // host.
    if (!constantTimeEqual(message.confirmation, state.pakeResult.expectedPeerConfirmation)) {
        if (!protocolState_.failRound(message.attemptID, message.roundID))
            return std::nullopt;
        PairingRoundRejectedMessage rejected{start_.attemptID, state.round.roundID};
        phase_ = ReadyForRound{std::move(awaiting->handshake)};
        return rejected;
    }

    const Bytes& ownConfirmation = state.pakeResult.outboundConfirmation;
    // The headset signs its own confirmation, in its role, over the same round transcript hash.
    auto signature = signingPrivateKey_.signature(
        confirmationSignaturePayload(PairingRole::visionPro, state.roundTranscriptHash, ownConfirmation));
    if (!signature)
        return std::nullopt;
    if (!protocolState_.confirm(message.attemptID, message.roundID))
        return std::nullopt;
    PairingClientConfirmationMessage confirmation{start_.attemptID, state.round.roundID, ownConfirmation,
                                                  std::move(*signature)};
    // The host's confirmation is kept because the acceptance payload is built from it.
    phase_ = AwaitingAcceptance{std::move(awaiting->handshake),
                                AwaitedAcceptance{std::move(state), message.confirmation}};
    return confirmation;
}

// The acceptance must repeat the peer ID and signing key from the challenge. Its signature must
// verify over a payload built from the round transcript hash, the host's confirmation and the
// headset's. phase_ stays at AwaitingAcceptance even on success, so the outcome is read from the
// return value or protocolState_.
bool ClientPairingExchange::receiveAcceptance(const PairingAcceptedMessage& message) {
    auto* awaiting = std::get_if<AwaitingAcceptance>(&phase_);
    if (!awaiting)
        return false;
    const auto& challenge = awaiting->handshake.challenge;
    if (message.attemptID != start_.attemptID || message.peerID != challenge.peerID ||
        message.signingPublicKey != challenge.signingPublicKey) {
        return false;
    }
    const auto& state = awaiting->awaited.serverChallengeState;
    auto payload = acceptancePayload(state.roundTranscriptHash, awaiting->awaited.serverConfirmation,
                                     state.pakeResult.outboundConfirmation);
    auto hostKey = P256PublicKey::fromRawRepresentation(challenge.signingPublicKey);
    if (!payload || !hostKey || !hostKey->isValidSignature(message.serverSignature, *payload))
        return false;
    return protocolState_.accept(message.attemptID);
}

}  // namespace quillbridge
