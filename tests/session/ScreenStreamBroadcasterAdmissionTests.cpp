// Admission of a headset with fakes: the hello exchange, reconnect authentication, pairing with the code
// typed on the host, certificate rotation both ways and the start of the authorised session.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "core/BlockingWorkPool.hpp"
#include "core/DefaultsStore.hpp"
#include "pairing/P256SigningKey.hpp"
#include "pairing/PairedPeerStore.hpp"
#include "pairing/SessionAuthentication.hpp"
#include "session/ScreenStreamBroadcasterFixture.hpp"
#include "support/WorkGate.hpp"
#include "support/pairing/ClientPairingExchange.hpp"

namespace quillbridge {
namespace {

using Prompt = PairingPrompt;

// What the fixture's headsets present in their TLS handshake.
const Bytes headsetCertificate{0x30, 0x82, 0x01};

// Each test starts with the broadcaster listening and its start-up state updates already taken.
// The helpers drive one headset's control stream: connect, send a control message, and check the
// case of the next message from the host.
class AdmissionTest : public ScreenStreamBroadcasterFixture {
protected:
    // A paired headset as the tests hold it: a random identifier and its own signing key, whose
    // public half goes into the host's store.
    struct KnownHeadset {
        Uuid id = Uuid::random();
        std::string name = "Vision";
        P256SigningKey key = P256SigningKey::generate();
    };

    void SetUp() override {
        ScreenStreamBroadcasterFixture::SetUp();
        startListening();
        // Takes the updates made by starting to listen, so a later updates() call returns only
        // what the test triggers.
        updates();
    }

    // A new store object on each call, over the fixture's defaults and secrets, so every read sees
    // what the host has written so far.
    PairedPeerStore store() { return PairedPeerStore(defaults, secrets, PairingRole::mac); }
    // The host's own key, used to verify every signature the host sends.
    P256PublicKey hostKey() { return store().loadOrCreateSigningKey()->publicKey(); }
    Uuid hostID() { return broadcaster->localPeerIdentity().id; }

    // The record's name starts as "Old name" so a test can see an accepted reconnect rename it. A
    // given storedKey replaces the headset's real public key. A null certificate means none is
    // stored yet.
    KnownHeadset addKnownHeadset(std::optional<Bytes> certificate, std::optional<Bytes> storedKey = {}) {
        KnownHeadset headset;
        store().upsert(PairedPeerRecord{headset.id, "Old name",
                                        storedKey.value_or(headset.key.publicKey().rawRepresentation()),
                                        std::move(certificate), std::nullopt});
        return headset;
    }

    // Drains after connecting and again after opening the control stream, so the host has taken
    // both before the test sends anything.
    Headset connectWith(const Bytes& certificate) {
        Headset headset;
        headset.connection = listener()->connect(certificate);
        drain();
        headset.control = run(headset.connection->openStream(QuicStreamDirectionality::bidirectional));
        drain();
        return headset;
    }

    // By default the version and the minimum both equal the host's own, 19, so the hello is
    // compatible.
    static SessionHelloMessage helloFrom(const Uuid& id, bool wantsPairing = false,
                                         std::uint16_t version = 19, std::uint16_t minimum = 19) {
        return SessionHelloMessage{id, "Vision", wantsPairing, version, minimum};
    }

    // The next message from the host, which must be of this case.
    template <Case C>
    auto expect(Headset& headset) {
        // On a missing message or the wrong case, a failure is recorded and a default payload is
        // returned, so the test runs on to its other checks.
        auto message = receive(headset);
        EXPECT_TRUE(message.has_value()) << "nothing sent";
        using Payload = std::decay_t<decltype(*message->template get<C>())>;
        if (!message || message->messageCase() != C) {
            ADD_FAILURE() << "unexpected message case " << (message ? int(message->messageCase()) : -1);
            return Payload{};
        }
        return Payload(*message->template get<C>());
    }

    // Sends hello and returns the nonce of the host's challenge.
    Bytes challenge(Headset& headset, const Uuid& id) {
        send(headset, StreamControlMessage::make<Case::hello>(helloFrom(id)));
        expect<Case::hello>(headset);
        // Only a known headset that does not ask to pair gets an authenticate message. Otherwise
        // expect records a failure and the nonce is empty.
        return expect<Case::authenticate>(headset).serverNonce;
    }

    // The client signature binds the headset's id, the host's id and the host's nonce. The display
    // name is what an accepted reconnect stores. The host signs the fixed 32-byte client nonce
    // back in its result.
    AuthenticationResponseMessage responseFor(const KnownHeadset& headset, const Bytes& nonce) {
        AuthenticationResponseMessage response;
        response.peerID = headset.id;
        response.displayName = "New name";
        response.clientSignature = *headset.key.signature(SessionAuthentication::signedPayload(
            SessionAuthentication::Side::client, headset.id, hostID(), nonce));
        response.clientNonce = Bytes(32, 0x5A);
        return response;
    }

    // Proof, under the headset's key, that it owns this certificate for this host. It is needed
    // when the presented certificate differs from the stored one.
    Bytes certificateSignature(const KnownHeadset& headset, const Bytes& certificate) {
        return *headset.key.signature(
            SessionAuthentication::certificateSignaturePayload(headset.id, hostID(), certificate));
    }

    std::optional<Prompt> lastPrompt() {
        auto prompts = taken(broadcaster->pairingPrompts());
        EXPECT_FALSE(prompts.empty()) << "no prompt published";
        // Returns the newest published value. That value is nullopt once the prompt has been taken
        // down.
        return prompts.empty() ? std::nullopt : prompts.back();
    }
};

// Hello.

TEST_F(AdmissionTest, HelloAnswersWithOwnHelloThenChecksVersionsAndPairing) {
    struct Row {
        std::uint16_t version;
        std::uint16_t minimum;
        bool known;
        bool wantsPairing;
        std::optional<Case> answer;  // after the host's hello
        bool ends;
    };
    // Host version 19 must lie within the headset's range from minimum to version. 25/19 holds it.
    // 18/18 is below it, and 19/20 asks for 20, which the host lacks; both are refused as
    // incompatible, and the session closes. An unknown, non-pairing headset is told it is
    // unpaired, but its session stays open.
    const std::vector<Row> rows{
        {19, 19, false, false, Case::pairingRejected, false},  // unpaired: told so, session kept
        {25, 19, true, false, Case::authenticate, false},      // newer headset, compatible
        {18, 18, true, false, Case::pairingRejected, true},    // too old
        {19, 20, true, false, Case::pairingRejected, true},    // needs a newer host
        {19, 19, false, true, std::nullopt, false},            // waits for pairingStart
    };
    // Each row uses its own connection. stop and startListening at the end reset the broadcaster
    // for the next row.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.version << "/" << row.minimum << " known " << row.known);
        // Known rows store the very certificate that is then presented, so only versions and
        // pairing decide the answer.
        const Uuid id = row.known ? addKnownHeadset(headsetCertificate).id : Uuid::random();
        auto headset = connectWith(headsetCertificate);
        send(headset, StreamControlMessage::make<Case::hello>(
                          helloFrom(id, row.wantsPairing, row.version, row.minimum)));
        // In every row the host's hello comes first, before any verdict.
        const auto own = expect<Case::hello>(headset);
        EXPECT_EQ(own.peerID, hostID());
        EXPECT_EQ(own.displayName, "Studio Host");
        EXPECT_FALSE(own.wantsPairing);
        EXPECT_EQ(own.controlProtocolVersion, 19);
        EXPECT_EQ(own.minimumCompatibleControlProtocolVersion, 19);
        auto answer = receive(headset);
        if (!row.answer) {
            // In the pairing row nothing follows the hello until the headset sends pairingStart.
            EXPECT_FALSE(answer.has_value());
        } else {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->messageCase(), *row.answer);
            if (*row.answer == Case::pairingRejected) {
                EXPECT_EQ(
                    *answer->get<Case::pairingRejected>(),
                    row.ends ? PairingFailureReason::incompatibleVersion : PairingFailureReason::unpaired);
            } else {
                EXPECT_EQ(answer->get<Case::authenticate>()->serverNonce.size(), 32u);
            }
        }
        EXPECT_EQ(isClosed(headset), row.ends);
        run(broadcaster->stop());
        startListening();
    }
}

// Reconnect authentication.

TEST_F(AdmissionTest, AcceptedReconnectSignsStoresRotatesAndStartsTheSession) {
    auto known = addKnownHeadset(headsetCertificate);
    // Fractional sizes show the rounding in the geometry message: 1440.5 becomes 1441 and 899.4
    // becomes 899.
    Access::setCapturedDisplayPointSize(*broadcaster, 1440.5, 899.4);
    // Taken before the exchange so the test can check that the result signs this certificate and
    // that the rotation replaces it.
    const Bytes hostCertificate = *Access::tlsCertificateDER(*broadcaster);
    auto headset = connectWith(headsetCertificate);
    const Bytes nonce = challenge(headset, known.id);
    const auto response = responseFor(known, nonce);
    send(headset, StreamControlMessage::make<Case::authenticationResponse>(response));

    const auto result = expect<Case::authenticationResult>(headset);
    EXPECT_TRUE(result.accepted);
    EXPECT_FALSE(result.reason.has_value());
    EXPECT_EQ(result.peerID, hostID());
    EXPECT_EQ(result.displayName, "Studio Host");
    ASSERT_TRUE(result.serverSignature && result.certificateSignature);
    // The server signature uses the server side, with the host's id first, and covers the
    // headset's own client nonce, not the host's challenge.
    EXPECT_TRUE(hostKey().isValidSignature(
        *result.serverSignature,
        SessionAuthentication::signedPayload(SessionAuthentication::Side::server, hostID(), known.id,
                                             response.clientNonce)));
    // The certificate signature vouches for the certificate the host presented on this connection.
    EXPECT_TRUE(hostKey().isValidSignature(
        *result.certificateSignature,
        SessionAuthentication::certificateSignaturePayload(hostID(), known.id, hostCertificate)));

    // The rotation follows the result straight away. Its certificate is already the broadcaster's
    // current one and is signed the same way as the old one.
    const auto rotation = expect<Case::certificateRotation>(headset);
    EXPECT_EQ(rotation.peerID, hostID());
    EXPECT_NE(rotation.certificateDER, hostCertificate);
    EXPECT_EQ(Access::tlsCertificateDER(*broadcaster), rotation.certificateDER);
    EXPECT_TRUE(hostKey().isValidSignature(
        rotation.certificateSignature,
        SessionAuthentication::certificateSignaturePayload(hostID(), known.id, rotation.certificateDER)));

    const auto geometry = expect<Case::displayGeometry>(headset);
    EXPECT_EQ(geometry.pointWidth, 1441);
    EXPECT_EQ(geometry.pointHeight, 899);
    // With no video format set, nothing follows the geometry.
    EXPECT_FALSE(receive(headset).has_value()) << "no video format before one was announced";

    EXPECT_TRUE(Access::isAuthorized(*broadcaster));
    const auto record = store().peer(known.id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name, "New name");
    // An accepted reconnect stores the name from the response and a last-seen time.
    EXPECT_TRUE(record->lastSeenAt.has_value());

    // The listener is down and the advertisement withdrawn while the session lasts; the next listener run,
    // after the session, presents the rotated certificate.
    EXPECT_FALSE(Access::isListenerReady(*broadcaster));
    EXPECT_TRUE(discovery.advertisers().empty());
    // Counted before the close, so exactly one new listen after the session can be verified.
    const int listens = transport.listenCount();
    headset.connection->close(0);
    drain();
    EXPECT_FALSE(Access::hasConnection(*broadcaster));
    EXPECT_EQ(transport.listenCount(), listens + 1);
    EXPECT_EQ(listener()->parameters().identity.certificateDER, rotation.certificateDER);
}

TEST_F(AdmissionTest, EveryFailedReconnectCheckIsRefusedAsIdentityChanged) {
    enum class Fault {
        noNonce,
        unknownPeer,
        otherHeadsetsHello,
        badStoredKey,
        malformedSignature,
        wrongSignature
    };
    for (Fault fault : {Fault::noNonce, Fault::unknownPeer, Fault::otherHeadsetsHello, Fault::badStoredKey,
                        Fault::malformedSignature, Fault::wrongSignature}) {
        SCOPED_TRACE(int(fault));
        // For badStoredKey the record holds a key other than the headset's own, so its genuine
        // signature cannot verify.
        auto known = addKnownHeadset(
            headsetCertificate, fault == Fault::badStoredKey ? std::optional(Bytes(64, 0)) : std::nullopt);
        // A second paired headset supplies a real identifier and key to misuse.
        auto other = addKnownHeadset(headsetCertificate);
        const auto before = store().peer(known.id);
        auto headset = connectWith(headsetCertificate);
        Bytes nonce(32, 1);
        // noNonce: a hello asking to pair gets no authenticate message, so the response is signed
        // over a nonce the host never issued.
        if (fault == Fault::noNonce) {
            send(headset, StreamControlMessage::make<Case::hello>(helloFrom(known.id, true)));
            expect<Case::hello>(headset);
        } else {
            // otherHeadsetsHello: the challenge is issued to the other headset's id, but the
            // response claims the known one's.
            nonce = challenge(headset, fault == Fault::otherHeadsetsHello ? other.id : known.id);
        }
        auto response = responseFor(known, nonce);
        if (fault == Fault::unknownPeer) {
            // unknownPeer: a fresh identity with no stored record, signing correctly with its own
            // key.
            KnownHeadset stranger;
            response = responseFor(stranger, nonce);
        } else if (fault == Fault::malformedSignature) {
            response.clientSignature = Bytes{0x30, 0x01, 0x00};
        } else if (fault == Fault::wrongSignature) {
            // wrongSignature: the right payload, signed with the other headset's key.
            response.clientSignature = *other.key.signature(SessionAuthentication::signedPayload(
                SessionAuthentication::Side::client, known.id, hostID(), nonce));
        }
        send(headset, StreamControlMessage::make<Case::authenticationResponse>(response));

        const auto result = expect<Case::authenticationResult>(headset);
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.reason, PairingFailureReason::identityChanged);
        // A refusal carries only the reason: no signatures and no host identity.
        EXPECT_FALSE(result.serverSignature || result.certificateSignature || result.peerID ||
                     result.displayName);
        EXPECT_TRUE(isClosed(headset));
        EXPECT_FALSE(Access::isAuthorized(*broadcaster));
        EXPECT_EQ(store().peer(known.id), before) << "a refused reconnect changes no record";
        // The host has closed the connection itself, so only listening is restarted for the next
        // fault.
        startListening();
    }
}

TEST_F(AdmissionTest, PresentedCertificateIsCheckedAgainstTheStoredOne) {
    const Bytes stored{0x30, 0x82, 0x02};
    enum class Proof { none, valid, overOtherCertificate };
    struct Row {
        std::optional<Bytes> storedCertificate;
        Proof proof;
        bool accepted;
        std::optional<Bytes> afterwards;
    };
    // A first certificate is adopted without proof. A stored one that differs from the presented
    // one is replaced only with a valid proof over the presented certificate. A proof over any
    // other certificate is refused, and the stored one is kept.
    const std::vector<Row> rows{
        {std::nullopt, Proof::none, true, headsetCertificate},  // first certificate adopted
        {headsetCertificate, Proof::none, true, headsetCertificate},
        {stored, Proof::none, false, stored},
        {stored, Proof::valid, true, headsetCertificate},
        {stored, Proof::overOtherCertificate, false, stored},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "stored " << row.storedCertificate.has_value() << " proof " << int(row.proof));
        // The headset always presents headsetCertificate, whatever the stored certificate is.
        auto known = addKnownHeadset(row.storedCertificate);
        auto headset = connectWith(headsetCertificate);
        auto response = responseFor(known, challenge(headset, known.id));
        if (row.proof == Proof::valid) {
            response.certificateSignature = certificateSignature(known, headsetCertificate);
        } else if (row.proof == Proof::overOtherCertificate) {
            response.certificateSignature = certificateSignature(known, stored);
        }
        send(headset, StreamControlMessage::make<Case::authenticationResponse>(response));
        const auto result = expect<Case::authenticationResult>(headset);
        EXPECT_EQ(result.accepted, row.accepted);
        // afterwards is the record's certificate once the exchange is over.
        EXPECT_EQ(store().peer(known.id)->tlsCertificate, row.afterwards);
        run(broadcaster->stop());
        startListening();
    }
}

TEST_F(AdmissionTest, SecondResponseAfterAcceptanceIsRefusedBecauseTheNonceIsSpent) {
    auto known = addKnownHeadset(headsetCertificate);
    auto headset = connectWith(headsetCertificate);
    const auto response = responseFor(known, challenge(headset, known.id));
    send(headset, StreamControlMessage::make<Case::authenticationResponse>(response));
    EXPECT_TRUE(expect<Case::authenticationResult>(headset).accepted);
    expect<Case::certificateRotation>(headset);
    expect<Case::displayGeometry>(headset);
    // The same response replayed on an authorised session is refused as identityChanged and closes
    // it, because its nonce was used up by the first acceptance.
    send(headset, StreamControlMessage::make<Case::authenticationResponse>(response));
    EXPECT_EQ(expect<Case::authenticationResult>(headset).reason, PairingFailureReason::identityChanged);
    EXPECT_TRUE(isClosed(headset));
}

// Headset rotation.

TEST_F(AdmissionTest, HeadsetRotationIsStoredOnlyWhenAuthorisedAndSigned) {
    const Bytes next{0x30, 0x82, 0x09};
    struct Row {
        bool authorise;
        bool signedByHeadset;
        bool namesSessionHeadset;
        bool stored;
        bool ends;
    };
    // A rotation that arrives before authorisation is dropped, and the session stays open. On an
    // authorised session, a wrong signer or a wrong identifier closes it. Only the first row
    // stores the new certificate.
    const std::vector<Row> rows{
        {true, true, true, true, false},
        {false, true, true, false, false},  // before authorisation: dropped
        {true, false, true, false, true},   // signed by another key
        {true, true, false, false, true},   // another headset's identifier
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.authorise << row.signedByHeadset << row.namesSessionHeadset);
        auto known = addKnownHeadset(headsetCertificate);
        auto other = addKnownHeadset(headsetCertificate);
        auto headset = connectWith(headsetCertificate);
        const auto response = responseFor(known, challenge(headset, known.id));
        if (row.authorise) {
            send(headset, StreamControlMessage::make<Case::authenticationResponse>(response));
            expect<Case::authenticationResult>(headset);
            expect<Case::certificateRotation>(headset);
            expect<Case::displayGeometry>(headset);
        }
        const auto& signer = row.signedByHeadset ? known : other;
        const auto& named = row.namesSessionHeadset ? known : other;
        // The payload binds the named headset's id. The signer's key decides whose signature it
        // is.
        CertificateRotationMessage rotation{
            named.id, next,
            *signer.key.signature(
                SessionAuthentication::certificateSignaturePayload(named.id, hostID(), next))};
        if (!row.signedByHeadset) {
            // Unsigned rows carry the other headset's signature over its own id instead.
            rotation.certificateSignature = certificateSignature(other, next);
        }
        send(headset, StreamControlMessage::make<Case::certificateRotation>(rotation));
        EXPECT_EQ(store().peer(known.id)->tlsCertificate == next, row.stored);
        // The other headset's record never changes, in any row.
        EXPECT_EQ(store().peer(other.id)->tlsCertificate, headsetCertificate);
        EXPECT_EQ(isClosed(headset), row.ends);
        run(broadcaster->stop());
        startListening();
        if (row.stored) {
            // The new certificate then passes a reconnect without a certificate signature.
            auto again = connectWith(next);
            send(again, StreamControlMessage::make<Case::authenticationResponse>(
                            responseFor(known, challenge(again, known.id))));
            EXPECT_TRUE(expect<Case::authenticationResult>(again).accepted);
            run(broadcaster->stop());
            startListening();
        }
    }
}

// Authorised session start.

TEST_F(AdmissionTest, KnownVideoFormatIsRepeatedWithAKeyFrameAtAuthorisation) {
    auto known = addKnownHeadset(headsetCertificate);
    auto headset = connectWith(headsetCertificate);
    const auto response = responseFor(known, challenge(headset, known.id));
    VideoFormatDescriptionMessage format;
    format.width = 2880;
    format.height = 1800;
    // Sets a last-known format and clears the key-frame flag, so the test can see that
    // authorisation resends the one and sets the other.
    Access::lastFormatMessage(*broadcaster) = format;
    Access::forceNextKeyFrame(*broadcaster) = false;
    send(headset, StreamControlMessage::make<Case::authenticationResponse>(response));
    expect<Case::authenticationResult>(headset);
    expect<Case::certificateRotation>(headset);
    expect<Case::displayGeometry>(headset);
    // The repeated format comes after the geometry.
    EXPECT_EQ(expect<Case::videoFormat>(headset).width, 2880);
    EXPECT_TRUE(Access::forceNextKeyFrame(*broadcaster));
}

// Pairing.

class PairingTest : public AdmissionTest {
protected:
    void SetUp() override {
        AdmissionTest::SetUp();
        // Every pairing test begins on a connection that presents headsetCertificate.
        headset = connectWith(headsetCertificate);
    }

    // Hello and start; the challenge taken by the headset.
    void open(std::optional<Bytes> storedKey = {}) {
        // A new identity on each call. A storedKey first stores a record for that id with a
        // different key, so the pairing headset looks known.
        identity = LocalDeviceIdentity{Uuid::random(), "Vision"};
        if (storedKey) {
            store().upsert(PairedPeerRecord{identity.id, "Vision", *storedKey, std::nullopt, std::nullopt});
        }
        client =
            std::make_unique<ClientPairingExchange>(identity, key, headsetCertificate, hostID(), Date::now());
        send(headset, StreamControlMessage::make<Case::hello>(client->hello()));
        expect<Case::hello>(headset);
        send(headset, StreamControlMessage::make<Case::pairingStart>(client->start()));
    }

    void openAndTakeChallenge() {
        open();
        const auto challenge = expect<Case::pairingChallenge>(headset);
        // The client checks the host's challenge against the certificate the host currently
        // presents.
        ASSERT_TRUE(client->receiveChallenge(challenge, *Access::tlsCertificateDER(*broadcaster)));
    }

    void openRound(const std::string& code = "123456") {
        // The headset commits to this code. The default is the code the host user must type for
        // the round to match.
        auto round = client->openRound(code);
        ASSERT_TRUE(round.has_value());
        send(headset, StreamControlMessage::make<Case::pairingClientChallenge>(*round));
    }

    // The user types `typed`; the headset answers the host's round. True when the round matched.
    bool runRound(const std::string& typed) {
        // The host user types the code. Its server challenge comes back only after the host has
        // checked the code.
        run(broadcaster->submitPairingCode(typed));
        const auto serverChallenge = expect<Case::pairingServerChallenge>(headset);
        auto response = client->receiveServerChallenge(serverChallenge);
        EXPECT_TRUE(response.has_value());
        send(headset, StreamControlMessage::make<Case::pairingClientResponse>(*response));
        auto reply = client->receiveServerConfirmation(expect<Case::pairingServerConfirmation>(headset));
        EXPECT_TRUE(reply.has_value());
        // A mismatched code shows up as the client's reply being a round rejection, which is
        // passed back to the host.
        if (auto* rejected = std::get_if<PairingRoundRejectedMessage>(&*reply)) {
            send(headset, StreamControlMessage::make<Case::pairingRoundRejected>(*rejected));
            return false;
        }
        send(headset, StreamControlMessage::make<Case::pairingClientConfirmation>(
                          std::get<PairingClientConfirmationMessage>(*reply)));
        return true;
    }

    Headset headset;
    LocalDeviceIdentity identity;
    P256SigningKey key = P256SigningKey::generate();
    std::unique_ptr<ClientPairingExchange> client;
};

TEST_F(PairingTest, RightCodeAfterAWrongOnePairsAuthorisesAndRotates) {
    openAndTakeChallenge();
    openRound();
    auto prompt = lastPrompt();
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(prompt->id, client->start().attemptID);
    EXPECT_EQ(prompt->peerID, identity.id);
    EXPECT_EQ(prompt->peerName, "Vision");
    // A new attempt starts with three tries.
    EXPECT_EQ(prompt->remainingAttempts, 3);
    EXPECT_FALSE(prompt->isExpired || prompt->isVerifying);

    // Codes that are not six digits change nothing.
    for (const char* code : {"12345", "1234567", "12a456"}) {
        run(broadcaster->submitPairingCode(code));
        EXPECT_FALSE(receive(headset).has_value()) << code;
    }
    EXPECT_EQ(broadcaster->pairingPrompts().bufferedCount(), 0u);

    EXPECT_FALSE(runRound("654321"));
    EXPECT_FALSE(isClosed(headset));
    openRound();
    prompt = lastPrompt();
    ASSERT_TRUE(prompt.has_value());
    // One wrong round takes the count from 3 to 2. The session stays open, and the next round is
    // prompted afresh.
    EXPECT_EQ(prompt->remainingAttempts, 2);
    EXPECT_FALSE(prompt->isVerifying);

    EXPECT_TRUE(runRound("123456"));
    // Acceptance comes first, then the host's rotation, then the geometry, as on a reconnect.
    EXPECT_TRUE(client->receiveAcceptance(expect<Case::pairingAccepted>(headset)));
    const auto rotation = expect<Case::certificateRotation>(headset);
    EXPECT_EQ(Access::tlsCertificateDER(*broadcaster), rotation.certificateDER);
    expect<Case::displayGeometry>(headset);

    EXPECT_TRUE(Access::isAuthorized(*broadcaster));
    EXPECT_FALSE(Access::hasPairingAttempt(*broadcaster));
    // The attempt is cleared and its prompt taken down.
    EXPECT_FALSE(lastPrompt().has_value());
    const auto record = store().peer(identity.id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->signingPublicKey, key.publicKey().rawRepresentation());
    EXPECT_EQ(record->tlsCertificate, headsetCertificate);
    EXPECT_TRUE(discovery.advertisers().empty());

    // The set-up time-out runs again: a paired headset that never reports ready is dropped.
    clock.advance(std::chrono::seconds(11));
    drain();
    EXPECT_TRUE(isClosed(headset));
}

TEST_F(PairingTest, ThirdWrongCodeEndsWithTooManyAttempts) {
    openAndTakeChallenge();
    // Three wrong rounds take the count from 3 to 0. After the third, the host refuses with
    // tooManyAttempts, closes, and stores nothing.
    for (int round = 0; round < 3; ++round) {
        openRound();
        EXPECT_FALSE(runRound("000000"));
    }
    EXPECT_EQ(expect<Case::pairingRejected>(headset), PairingFailureReason::tooManyAttempts);
    EXPECT_TRUE(isClosed(headset));
    EXPECT_FALSE(store().peer(identity.id).has_value());
}

TEST_F(PairingTest, ExpiryKeepsTheExpiredPromptAfterTheSessionEnds) {
    openAndTakeChallenge();
    openRound();
    lastPrompt();
    // The attempt outlives 59 seconds on the fake clock and expires at the 60th.
    clock.advance(std::chrono::seconds(59));
    drain();
    EXPECT_FALSE(isClosed(headset));
    clock.advance(std::chrono::seconds(1));
    drain();
    EXPECT_EQ(expect<Case::pairingRejected>(headset), PairingFailureReason::expired);
    EXPECT_TRUE(isClosed(headset));
    const auto prompts = taken(broadcaster->pairingPrompts());
    ASSERT_FALSE(prompts.empty());
    // The expired prompt stays published rather than being taken down.
    ASSERT_TRUE(prompts.back().has_value());
    EXPECT_TRUE(prompts.back()->isExpired);
    EXPECT_FALSE(store().peer(identity.id).has_value());
}

TEST_F(PairingTest, CancelWithAnOpenAttemptEndsTheSession) {
    openAndTakeChallenge();
    openRound();
    run(broadcaster->cancelPairing());
    drain();
    EXPECT_EQ(expect<Case::pairingRejected>(headset), PairingFailureReason::canceled);
    EXPECT_TRUE(isClosed(headset));
    EXPECT_FALSE(lastPrompt().has_value());
}

TEST_F(PairingTest, DismissingAnExpiredPromptLeavesTheNextSessionAlone) {
    openAndTakeChallenge();
    openRound();
    clock.advance(std::chrono::seconds(60));
    drain();
    ASSERT_TRUE(isClosed(headset));
    // A paired headset reconnects while the expired prompt is still on screen.
    auto known = addKnownHeadset(headsetCertificate);
    auto next = connectWith(headsetCertificate);
    send(next, StreamControlMessage::make<Case::authenticationResponse>(
                   responseFor(known, challenge(next, known.id))));
    EXPECT_TRUE(expect<Case::authenticationResult>(next).accepted);
    // Takes the prompts published so far, so lastPrompt sees only what the cancel publishes.
    taken(broadcaster->pairingPrompts());

    // With no attempt open, cancelling only takes down the stale prompt. The authorised session
    // continues.
    run(broadcaster->cancelPairing());
    drain();
    EXPECT_FALSE(lastPrompt().has_value());
    EXPECT_FALSE(isClosed(next));
    EXPECT_TRUE(Access::isAuthorized(*broadcaster));
}

TEST_F(PairingTest, RefusedStartsAndSecondAttempt) {
    // A second start in the same session is refused.
    openAndTakeChallenge();
    // A second start after a challenge has been sent is refused as failed and closes.
    send(headset, StreamControlMessage::make<Case::pairingStart>(client->start()));
    EXPECT_EQ(expect<Case::pairingRejected>(headset), PairingFailureReason::failed);
    EXPECT_TRUE(isClosed(headset));

    // A known headset presenting another signing key.
    startListening();
    headset = connectWith(headsetCertificate);
    // The stored key differs from the client's key, so the start is refused as identityChanged.
    open(P256SigningKey::generate().publicKey().rawRepresentation());
    EXPECT_EQ(expect<Case::pairingRejected>(headset), PairingFailureReason::identityChanged);
    EXPECT_TRUE(isClosed(headset));

    // A start without a hello asking to pair.
    startListening();
    headset = connectWith(headsetCertificate);
    // The start is sent on the new connection with no hello before it.
    send(headset, StreamControlMessage::make<Case::pairingStart>(client->start()));
    EXPECT_EQ(expect<Case::pairingRejected>(headset), PairingFailureReason::failed);
    EXPECT_TRUE(isClosed(headset));
}

TEST_F(PairingTest, ForgettingTheConnectedHeadsetEndsItsSession) {
    openAndTakeChallenge();
    const auto bystander = addKnownHeadset(std::nullopt);
    // Forgetting a headset that is not connected removes its record and leaves the current session
    // open.
    run(broadcaster->forgetPairedPeer(bystander.id));
    drain();
    EXPECT_FALSE(store().peer(bystander.id).has_value());
    EXPECT_FALSE(isClosed(headset));

    // Takes the earlier state updates, so the search below sees only what the second forget
    // caused.
    updates();
    // The pairing headset has no record yet, but forgetting its id still ends the session, with a
    // failed state.
    run(broadcaster->forgetPairedPeer(identity.id));
    drain();
    EXPECT_TRUE(isClosed(headset));
    const auto states = updates();
    EXPECT_NE(std::find(states.begin(), states.end(), State::failed("Pairing removed")), states.end());
}

// The code's key derivation runs on a worker; the attempt may end before it returns.
class PairingOffActorTest : public PairingTest {
protected:
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        // A real worker pool takes the broadcaster's blocking work, so the code check finishes on
        // another thread.
        dependencies.blockingWork = &pool;
    }

    // Submits the code without waiting; returns the flag set once the submission has finished.
    std::shared_ptr<bool> submitInBackground(const std::string& code) {
        auto done = std::make_shared<bool>(false);
        // The completion handler sets the flag whether or not the submission threw.
        asio::co_spawn(context, broadcaster->submitPairingCode(code),
                       [done](std::exception_ptr) { *done = true; });
        return done;
    }

    // Destroyed before the fixture's context, which its callers resume on.
    BlockingWorkPool pool;
};

TEST_F(PairingOffActorTest, CancelWhileTheCodeIsCheckedDropsTheLateResult) {
    openAndTakeChallenge();
    openRound();
    auto done = submitInBackground("123456");
    // The cancel is handled while the code check is still running on the worker.
    run(broadcaster->cancelPairing());
    drain();
    EXPECT_EQ(expect<Case::pairingRejected>(headset), PairingFailureReason::canceled);
    // Waits for the late check to finish, so the assertion below covers whatever it might have
    // sent.
    ASSERT_TRUE(runUntil([&] { return *done; }));
    EXPECT_FALSE(receive(headset).has_value()) << "no server challenge for a cancelled attempt";
    EXPECT_FALSE(lastPrompt().has_value());

    // The next attempt takes its code as usual.
    headset = connectWith(headsetCertificate);
    openAndTakeChallenge();
    openRound();
    done = submitInBackground("123456");
    ASSERT_TRUE(runUntil([&] { return *done; }));
    expect<Case::pairingServerChallenge>(headset);
}

// Peer-store writes off the actor.

// The fixture's defaults behind a gate: while it is closed, writes wait on the worker that makes them, so
// a test can act while a write is in flight. Records the threads writes ran on.
class GatedDefaultsStore final : public DefaultsStore {
public:
    // Reads pass straight to the inner store and are never held. Only setValue and removeValue
    // wait at the gate.
    explicit GatedDefaultsStore(DefaultsStore& inner) : inner_(inner) {}

    std::optional<DefaultsValue> value(std::string_view key) const override { return inner_.value(key); }
    bool setValue(std::string_view key, DefaultsValue value) override {
        waitForGate();
        return inner_.setValue(key, std::move(value));
    }
    bool removeValue(std::string_view key) override {
        waitForGate();
        return inner_.removeValue(key);
    }

    void close() { gate_.close(); }
    void open() { gate_.open(); }
    // Lets a test wait until a write is held at the gate.
    int waitingCount() const { return gate_.waitingCount(); }
    std::vector<std::thread::id> writerThreads() const {
        std::lock_guard lock(mutex_);
        return writers_;
    }
    void forgetWriterThreads() {
        std::lock_guard lock(mutex_);
        writers_.clear();
    }

private:
    // The thread is recorded before waiting, so a write held at the gate is already listed.
    void waitForGate() {
        {
            std::lock_guard lock(mutex_);
            writers_.push_back(std::this_thread::get_id());
        }
        gate_.pass();
    }

    DefaultsStore& inner_;
    WorkGate gate_;
    // Mutable so that the const writerThreads can lock it.
    mutable std::mutex mutex_;
    std::vector<std::thread::id> writers_;
};

class PeerStoreOffActorTest : public AdmissionTest {
protected:
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.blockingWork = &pool;
        // Both the pool and the gated store are installed, so the host's peer-store writes run on
        // workers and can be held.
        dependencies.defaults = &gated;
    }

    void TearDown() override {
        // Opens the gate first, so no worker is left blocked when the fixture is torn down.
        gated.open();
        AdmissionTest::TearDown();
    }

    // Turns the context until the condition holds (workers answer in their own time).
    // The next message from the host, waiting for workers as long as needed.
    template <Case C>
    auto await(Headset& headset) {
        std::optional<StreamControlMessage> message;
        bool done = false;
        // Unlike expect, reads with a coroutine and keeps turning the context, because the message
        // may come only after a worker finishes. A read error or undecodable data leaves the
        // message empty, which is reported as a failure.
        asio::co_spawn(context, ControlMessageFraming::readMessageData(*headset.control),
                       [&](std::exception_ptr error, Bytes data) {
                           if (!error) {
                               auto decoded = decodeJson<StreamControlMessage>(
                                   std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
                               if (decoded) {
                                   message = *decoded;
                               }
                           }
                           done = true;
                       });
        EXPECT_TRUE(runUntil([&] { return done; }));
        using Payload = std::decay_t<decltype(*message->template get<C>())>;
        if (!message || message->messageCase() != C) {
            ADD_FAILURE() << "unexpected message case " << (message ? int(message->messageCase()) : -1);
            return Payload{};
        }
        return Payload(*message->template get<C>());
    }

    // Sends hello and the signed response, with writes held at the gate once the challenge is out.
    void respondWithGateClosed(Headset& headset, const KnownHeadset& known) {
        send(headset, StreamControlMessage::make<Case::hello>(helloFrom(known.id)));
        expect<Case::hello>(headset);
        const Bytes nonce = expect<Case::authenticate>(headset).serverNonce;
        // Closed only after the challenge, so earlier writes pass. The wait then ensures exactly
        // one write, the accepted reconnect's, is held.
        gated.close();
        send(headset, StreamControlMessage::make<Case::authenticationResponse>(responseFor(known, nonce)));
        ASSERT_TRUE(runUntil([&] { return gated.waitingCount() == 1; }));
    }

    GatedDefaultsStore gated{defaults};
    // Destroyed before the fixture's context, which its callers resume on.
    BlockingWorkPool pool;
};

TEST_F(PeerStoreOffActorTest, AcceptedReconnectAndRotationAreStoredByWorkers) {
    // The host's own identifier was stored at start-up, in place.
    gated.forgetWriterThreads();
    auto known = addKnownHeadset(std::nullopt);
    auto headset = connectWith(headsetCertificate);
    send(headset, StreamControlMessage::make<Case::authenticationResponse>(
                      responseFor(known, challenge(headset, known.id))));
    EXPECT_TRUE(await<Case::authenticationResult>(headset).accepted);
    await<Case::certificateRotation>(headset);
    await<Case::displayGeometry>(headset);
    EXPECT_TRUE(Access::isAuthorized(*broadcaster));
    auto record = store().peer(known.id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name, "New name");
    EXPECT_EQ(record->tlsCertificate, headsetCertificate);

    // The headset's own rotation.
    const Bytes rotated{0x30, 0x82, 0x02};
    send(headset, StreamControlMessage::make<Case::certificateRotation>(
                      CertificateRotationMessage{known.id, rotated, certificateSignature(known, rotated)}));
    // The rotation is written by a worker after the message is taken, so the test polls until the
    // record shows it.
    ASSERT_TRUE(runUntil([&] { return store().peer(known.id)->tlsCertificate == rotated; }));
    EXPECT_FALSE(isClosed(headset));

    const auto writers = gated.writerThreads();
    ASSERT_FALSE(writers.empty());
    for (const auto& writer : writers) {
        // The test thread turns the context, so a write recorded on it would have run on the
        // actor.
        EXPECT_NE(writer, std::this_thread::get_id()) << "a peer-store write ran on the actor";
    }
}

TEST_F(PeerStoreOffActorTest, SessionEndedWhileTheRecordIsSavedIsNotAuthorised) {
    auto known = addKnownHeadset(headsetCertificate);
    auto headset = connectWith(headsetCertificate);
    respondWithGateClosed(headset, known);
    auto& changes = broadcaster->pairedPeerChanges();
    // Takes every buffered change, so the count of one below can only come from the held write.
    while (changes.bufferedCount() > 0) {
        run(changes.next());
    }
    ScopedLogCapture logs;
    headset.connection->close(0);
    drain();
    ASSERT_FALSE(Access::hasConnection(*broadcaster));

    gated.open();
    // The held write completes after its session is gone. The record is still renamed, but nothing
    // is authorised.
    ASSERT_TRUE(runUntil([&] { return store().peer(known.id)->name == "New name"; }));
    EXPECT_FALSE(Access::isAuthorized(*broadcaster));
    // The write that went on after its session ended is no failure, and it is announced once it ended.
    ASSERT_TRUE(runUntil([&] { return changes.bufferedCount() == 1; }));
    for (const auto& line : logs.messages("ScreenStreamBroadcaster")) {
        EXPECT_FALSE(line.starts_with("Could not save the paired headsets")) << line;
    }
    // Listening resumed for the next headset and stays up: the late result starts no session.
    ASSERT_NE(listener(), nullptr);
    EXPECT_FALSE(listener()->isStopped());
    EXPECT_NE(listener()->connect(headsetCertificate), nullptr);
}

TEST_F(PeerStoreOffActorTest, ForgettingWhileTheRecordIsSavedLeavesItForgotten) {
    auto known = addKnownHeadset(headsetCertificate);
    auto headset = connectWith(headsetCertificate);
    ScopedLogCapture logs;
    respondWithGateClosed(headset, known);

    // The user forgets the headset while its reconnect is being recorded.
    bool forgotten = false;
    asio::co_spawn(context, broadcaster->forgetPairedPeer(known.id),
                   [&](std::exception_ptr) { forgotten = true; });
    drain();
    // The forget does not complete while the reconnect's write is held.
    EXPECT_FALSE(forgotten);
    gated.open();
    ASSERT_TRUE(runUntil([&] { return forgotten && isClosed(headset); }));
    // The forget wins over the held save: the record is not restored once the gate opens.
    EXPECT_FALSE(store().peer(known.id).has_value());
    const auto states = updates();
    EXPECT_NE(std::find(states.begin(), states.end(), State::failed("Pairing removed")), states.end());
    // Work that went on after its session ended (the record's save, the identity's rotation) is no failure.
    for (const auto& line : logs.messages("ScreenStreamBroadcaster")) {
        EXPECT_FALSE(line.starts_with("Could not")) << line;
    }
    // Work that went on after its session ended (the record's save, the identity's rotation) is no failure.
    for (const auto& line : logs.messages("ScreenStreamBroadcaster")) {
        EXPECT_FALSE(line.starts_with("Could not")) << line;
    }
}

TEST_F(PeerStoreOffActorTest, PairingAcceptanceIsStoredByAWorker) {
    auto headset = connectWith(headsetCertificate);
    const LocalDeviceIdentity identity{Uuid::random(), "Vision"};
    const auto key = P256SigningKey::generate();
    ClientPairingExchange client(identity, key, headsetCertificate, hostID(), Date::now());
    send(headset, StreamControlMessage::make<Case::hello>(client.hello()));
    expect<Case::hello>(headset);
    send(headset, StreamControlMessage::make<Case::pairingStart>(client.start()));
    ASSERT_TRUE(client.receiveChallenge(expect<Case::pairingChallenge>(headset),
                                        *Access::tlsCertificateDER(*broadcaster)));
    auto round = client.openRound("123456");
    ASSERT_TRUE(round.has_value());
    send(headset, StreamControlMessage::make<Case::pairingClientChallenge>(*round));
    lastPrompt();
    bool submitted = false;
    asio::co_spawn(context, broadcaster->submitPairingCode("123456"),
                   [&](std::exception_ptr) { submitted = true; });
    auto response = client.receiveServerChallenge(await<Case::pairingServerChallenge>(headset));
    // The server challenge follows the code check, so the submission has finished by the time it
    // arrives.
    ASSERT_TRUE(response.has_value() && submitted);
    send(headset, StreamControlMessage::make<Case::pairingClientResponse>(*response));
    auto reply = client.receiveServerConfirmation(await<Case::pairingServerConfirmation>(headset));
    ASSERT_TRUE(reply && std::holds_alternative<PairingClientConfirmationMessage>(*reply));

    // Closed before the final confirmation, so the acceptance's record save is the write that is
    // held.
    gated.close();
    send(headset, StreamControlMessage::make<Case::pairingClientConfirmation>(
                      std::get<PairingClientConfirmationMessage>(*reply)));
    // pairingAccepted is sent before the save completes. Rotation and geometry wait until the gate
    // opens.
    EXPECT_TRUE(client.receiveAcceptance(await<Case::pairingAccepted>(headset)));
    ASSERT_TRUE(runUntil([&] { return gated.waitingCount() == 1; }));
    // Not authorised, and the prompt still up, until the record is saved.
    EXPECT_FALSE(Access::isAuthorized(*broadcaster));
    EXPECT_TRUE(Access::hasPairingAttempt(*broadcaster));

    gated.open();
    await<Case::certificateRotation>(headset);
    await<Case::displayGeometry>(headset);
    EXPECT_TRUE(Access::isAuthorized(*broadcaster));
    EXPECT_FALSE(lastPrompt().has_value());
    ASSERT_TRUE(store().peer(identity.id).has_value());
    EXPECT_EQ(store().peer(identity.id)->signingPublicKey, key.publicKey().rawRepresentation());
}

}  // namespace
}  // namespace quillbridge
