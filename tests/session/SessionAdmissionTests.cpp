/*
 * Drives one SessionAdmission against a RecordingSessionContext that stands in for every session
 * role, and checks the control messages it sends, the session ends it asks for, the set-up
 * time-out flag and the paired-peer store. AdmissionHarness builds the admission with the session
 * marked unauthorised and wires the manual clock and the fake defaults and secret stores into its
 * dependencies. Its helpers present the headset certificate, open a pairing attempt, and take the
 * sent messages and buffered prompts. Each step runs one admission coroutine on the harness loop,
 * then reads what was sent since the last step.
 */
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "ComponentEventLoop.hpp"
#include "RecordingSessionContext.hpp"
#include "core/ManualClock.hpp"
#include "pairing/GeneratedTLSIdentity.hpp"
#include "pairing/P256SigningKey.hpp"
#include "pairing/PairedPeerStore.hpp"
#include "pairing/SessionAuthentication.hpp"
#include "session/Listener.hpp"
#include "session/SessionAdmission.hpp"
#include "session/VideoPipeline.hpp"
#include "support/FakeDefaultsStore.hpp"
#include "support/FakeSecretStore.hpp"
#include "support/pairing/ClientPairingExchange.hpp"

// The session's admission on its own, against a recording session: what it sends, when it asks the session
// to end (and how), the set-up time-out it stops and starts again, and what it stores.

namespace quillbridge {
namespace {

using Case = StreamControlMessage::Case;
using EndedSession = RecordingSessionContext::EndedSession;

// The headset certificate used by every test: it is presented at the handshake and expected back
// byte for byte in the stored record. The tests only compare it for equality.
const Bytes admissionHeadsetCertificate{0x30, 0x82, 0x01, 0x07};

// One admission and the session, clock and stores around it.
struct AdmissionHarness : ComponentEventLoop {
    // The control messages sent since the last call.
    std::vector<StreamControlMessage> takeSent() { return std::exchange(session.sent, {}); }

    // Reduces messages to their cases, so a whole exchange can be compared as one vector, such as
    // {hello, authenticate}.
    static std::vector<Case> cases(const std::vector<StreamControlMessage>& messages) {
        std::vector<Case> result;
        for (const auto& message : messages) {
            result.push_back(message.messageCase());
        }
        return result;
    }

    // Reads only prompts already buffered, so run never waits on an empty channel. A result
    // holding nothing is skipped, but a held empty prompt is kept, because the tests read it as
    // the prompt being cleared.
    std::vector<std::optional<PairingPrompt>> takePrompts() {
        std::vector<std::optional<PairingPrompt>> prompts;
        // Loops until the buffer is empty, so one call collects every prompt published since the
        // last call, in order.
        while (admission->pairingPrompts().bufferedCount() > 0) {
            if (auto prompt = run(admission->pairingPrompts().next())) {
                prompts.push_back(std::move(*prompt));
            }
        }
        return prompts;
    }

    // Each call builds a fresh store over the same fake defaults and secrets, so it sees every
    // record the admission wrote through them.
    PairedPeerStore store() { return PairedPeerStore(defaults, secrets, PairingRole::mac); }
    // The host's current TLS certificate, as stored.
    Bytes hostCertificate() { return GeneratedTLSIdentity::loadOrCreate(secrets, hostID())->certificateDER; }
    // The admission's own identity acts as the host in every signed payload and pairing exchange
    // below.
    Uuid hostID() const { return admission->localPeerIdentity().id; }

    // The headset's handshake certificate, taken by the admission as the control loop does.
    void presentCertificate(const Bytes& certificate) {
        // The capture runs on the harness clock and is stamped with the current time, like a real
        // handshake capture.
        auto capture = std::make_shared<PeerCertificateCapture>(clock);
        // A failed assertion here only returns from this helper; the calling test carries on.
        ASSERT_TRUE(capture->recordHandshakeCertificate(certificate, Date::now()));
        run(admission->takePeerCertificate(capture));
    }

    // A headset asking to pair, its attempt opened and the host's challenge taken.
    std::unique_ptr<ClientPairingExchange> openPairing(const LocalDeviceIdentity& identity,
                                                       const P256SigningKey& key) {
        // The certificate must be taken before the hello. The client below is built with the same
        // bytes, so both sides work from one certificate.
        presentCertificate(admissionHeadsetCertificate);
        auto client = std::make_unique<ClientPairingExchange>(identity, key, admissionHeadsetCertificate,
                                                              hostID(), Date::now());
        run(admission->handleHello(client->hello()));
        // A true result means the attempt opened. The hello reply and the challenge then arrive
        // together in one batch.
        EXPECT_TRUE(run(admission->handlePairingStart(client->start())));
        const auto sent = takeSent();
        EXPECT_EQ(cases(sent), (std::vector<Case>{Case::hello, Case::pairingChallenge}));
        // The size guard keeps a wrong message list from indexing past the vector; the expectation
        // above already reports the failure.
        if (sent.size() == 2) {
            // The client checks the challenge against the host certificate as it is stored at this
            // moment.
            EXPECT_TRUE(client->receiveChallenge(*sent[1].get<Case::pairingChallenge>(), hostCertificate()));
        }
        return client;
    }

    // Members initialise in declaration order, so the session, clock and stores exist before the
    // dependencies take their addresses, and the admission is built last.
    RecordingSessionContext session{context};
    ManualClock clock;
    FakeDefaultsStore defaults;
    FakeSecretStore secrets;
    ScreenStreamBroadcasterDependencies dependencies = [this] {
        ScreenStreamBroadcasterDependencies wired;
        wired.clock = &clock;
        wired.defaults = &defaults;
        wired.secrets = &secrets;
        wired.hostDisplayName = "Studio Host";
        return wired;
    }();
    std::unique_ptr<SessionAdmission> admission = [this] {
        // The session is marked unauthorised before the admission is built, so every test starts
        // with the gate closed.
        session.authorized = false;
        return std::make_unique<SessionAdmission>(session, session, session, session, dependencies);
    }();
};

struct SessionAdmissionTest : ::testing::Test, AdmissionHarness {};

// A paired headset reconnects: the admission answers the hello, verifies the signature, stores the
// certificate the headset presented, opens the gate and rotates the host's certificate once; the authorised
// start then announces the display (no format yet). Its session's end forgets the challenge: a replayed
// response fails.
TEST_F(SessionAdmissionTest, ReconnectAuthorisesStoresTheCertificateAndEndsCleanly) {
    // A fresh random id on each run keeps records from earlier runs out of the fake stores.
    const LocalDeviceIdentity headset{Uuid::random(), "Vision"};
    const auto key = P256SigningKey::generate();
    // A stored record with the headset's public key turns the hello into a reconnect rather than a
    // pairing. The old name lets the test see the update.
    store().upsert(PairedPeerRecord{headset.id, "Old name", key.publicKey().rawRepresentation(), std::nullopt,
                                    std::nullopt});
    const Bytes hostCertificateBefore = hostCertificate();
    // The certificate the headset presents here is the one the admission must store on success.
    presentCertificate(admissionHeadsetCertificate);

    // 19, 19 is the version pair these tests treat as compatible; the table test shows that 18, 18
    // ends the session.
    run(admission->handleHello(SessionHelloMessage{headset.id, headset.name, false, 19, 19}));
    auto sent = takeSent();
    ASSERT_EQ(cases(sent), (std::vector<Case>{Case::hello, Case::authenticate}));
    // The server nonce from the authenticate message is what the client must sign; the test also
    // checks it is 32 bytes long.
    const Bytes nonce = sent[1].get<Case::authenticate>()->serverNonce;
    EXPECT_EQ(nonce.size(), 32u);

    AuthenticationResponseMessage response;
    response.peerID = headset.id;
    response.displayName = "New name";
    // The signature covers the client side, the headset id, the host id and the server nonce. A
    // change to any of them should make the response fail.
    response.clientSignature = *key.signature(SessionAuthentication::signedPayload(
        SessionAuthentication::Side::client, headset.id, hostID(), nonce));
    response.clientNonce = Bytes(32, 0x5A);
    EXPECT_FALSE(admission->isAuthorized());
    EXPECT_TRUE(run(admission->handleAuthenticationResponse(response)));
    EXPECT_TRUE(admission->isAuthorized());
    sent = takeSent();
    ASSERT_EQ(cases(sent), (std::vector<Case>{Case::authenticationResult, Case::certificateRotation}));
    EXPECT_TRUE(sent[0].get<Case::authenticationResult>()->accepted);
    const auto& rotation = *sent[1].get<Case::certificateRotation>();
    // Rotation sends a certificate that differs from the earlier one and matches what is stored
    // now, so rotation replaced the stored identity.
    EXPECT_NE(rotation.certificateDER, hostCertificateBefore);
    EXPECT_EQ(rotation.certificateDER, hostCertificate());
    ASSERT_NE(admission->listenerIdentity(), nullptr);
    const auto stored = store().peer(headset.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->name, "New name");
    EXPECT_EQ(stored->tlsCertificate, admissionHeadsetCertificate);
    // Storing the new name and certificate publishes exactly one paired-peer change.
    EXPECT_EQ(admission->pairedPeerChanges().bufferedCount(), 1u);
    EXPECT_TRUE(session.endedSessions.empty());

    // The listener and the video pipeline share the same recording session, so anything they send
    // lands in the same sent list.
    Listener listener(session, session, session, dependencies, admission->localPeerIdentity());
    VideoPipeline video(session, session, session, session, dependencies);
    run(admission->beginAuthorizedSession(listener, video));
    // Only display geometry is sent here. No video format can go yet, because nothing has been
    // encoded.
    EXPECT_EQ(cases(takeSent()), std::vector<Case>{Case::displayGeometry});

    admission->revokeAuthorization();
    EXPECT_FALSE(admission->isAuthorized());
    admission->endSession(true);
    EXPECT_FALSE(admission->currentHello().has_value());
    // Replaying the accepted response after the session ended fails with identityChanged, because
    // the hello it answered is gone.
    EXPECT_FALSE(run(admission->handleAuthenticationResponse(response)));
    sent = takeSent();
    ASSERT_EQ(cases(sent), std::vector<Case>{Case::authenticationResult});
    EXPECT_EQ(sent[0].get<Case::authenticationResult>()->reason, PairingFailureReason::identityChanged);
}

// Pairing stops the set-up time-out while the user types the code and starts it again once the headset is
// paired; the record is stored only after the acceptance was sent, and the prompt goes.
TEST_F(SessionAdmissionTest, PairingHoldsTheSetUpTimeOutUntilAccepted) {
    const LocalDeviceIdentity identity{Uuid::random(), "Vision"};
    const auto key = P256SigningKey::generate();
    auto client = openPairing(identity, key);
    // Once the attempt opens, the time-out is held while the user reads and types the code.
    EXPECT_FALSE(session.isSessionSetupTimeoutRunning);

    // The client commits to the code first; the host only learns the code when the user submits
    // it.
    auto round = client->openRound("123456");
    ASSERT_TRUE(round.has_value());
    EXPECT_TRUE(run(admission->handlePairingClientChallenge(*round)));
    auto prompts = takePrompts();
    ASSERT_FALSE(prompts.empty());
    ASSERT_TRUE(prompts.back().has_value());
    // The prompt carries the name from the client's identity, so the user can see who is pairing.
    EXPECT_EQ(prompts.back()->peerName, "Vision");

    // The user enters the same code on the host, and the host answers with its own challenge.
    run(admission->submitPairingCode("123456"));
    auto sent = takeSent();
    ASSERT_EQ(cases(sent), std::vector<Case>{Case::pairingServerChallenge});
    auto response = client->receiveServerChallenge(*sent[0].get<Case::pairingServerChallenge>());
    ASSERT_TRUE(response.has_value());
    EXPECT_TRUE(run(admission->handlePairingClientResponse(*response)));
    sent = takeSent();
    ASSERT_EQ(cases(sent), std::vector<Case>{Case::pairingServerConfirmation});
    auto reply = client->receiveServerConfirmation(*sent[0].get<Case::pairingServerConfirmation>());
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(std::holds_alternative<PairingClientConfirmationMessage>(*reply));
    // Right up to the client's last confirmation, nothing is stored and the time-out stays held.
    EXPECT_FALSE(store().peer(identity.id).has_value());
    EXPECT_FALSE(session.isSessionSetupTimeoutRunning);

    EXPECT_TRUE(
        run(admission->handlePairingClientConfirmation(std::get<PairingClientConfirmationMessage>(*reply))));
    // Acceptance goes out before rotation. The record, the authorisation and the restarted
    // time-out only appear after both are sent.
    EXPECT_EQ(cases(takeSent()), (std::vector<Case>{Case::pairingAccepted, Case::certificateRotation}));
    EXPECT_TRUE(admission->isAuthorized());
    EXPECT_TRUE(session.isSessionSetupTimeoutRunning);
    EXPECT_TRUE(store().peer(identity.id).has_value());
    prompts = takePrompts();
    ASSERT_FALSE(prompts.empty());
    // A final empty prompt means the pairing prompt was withdrawn.
    EXPECT_FALSE(prompts.back().has_value());
    EXPECT_TRUE(session.endedSessions.empty());
}

// Every way the admission ends a session goes through the session, with the state and the prompt handling
// that case asks for; the cases that must not end it do not.
TEST_F(SessionAdmissionTest, EndsTheSessionOnlyWhereAndAsEachCaseAsks) {
    struct Row {
        std::string name;
        std::function<void(AdmissionHarness&)> act;
        std::vector<EndedSession> ends;
        // The last prompt published: none, or one marked expired.
        bool promptExpired;
    };
    const LocalDeviceIdentity identity{Uuid::random(), "Vision"};
    const auto key = P256SigningKey::generate();
    // Opens a pairing attempt and its first round, so a prompt is showing before the row acts.
    auto openAttemptWithPrompt = [&](AdmissionHarness& test) {
        auto client = test.openPairing(identity, key);
        auto round = client->openRound("123456");
        ASSERT_TRUE(round.has_value());
        EXPECT_TRUE(test.run(test.admission->handlePairingClientChallenge(*round)));
    };
    const std::vector<Row> rows{
        {"incompatible hello",
         [&](AdmissionHarness& test) {
             // An incompatible version pair ends the session with no state and clears the prompt.
             test.run(test.admission->handleHello(SessionHelloMessage{identity.id, "Vision", false, 18, 18}));
         },
         {EndedSession{std::nullopt, true}},
         false},
        {"cancel while an attempt is open",
         [&](AdmissionHarness& test) {
             openAttemptWithPrompt(test);
             test.run(test.admission->cancelPairing());
         },
         {EndedSession{std::nullopt, true}},
         false},
        {"cancel with only a prompt left over",
         [&](AdmissionHarness& test) { test.run(test.admission->cancelPairing()); },
         {},
         false},
        {"the code expires",
         [&](AdmissionHarness& test) {
             openAttemptWithPrompt(test);
             // The test relies on 61 seconds passing the code's lifetime. Draining runs the expiry
             // handler, which ends the session without clearing the prompt, so the last prompt
             // stays, marked expired.
             test.clock.advance(std::chrono::seconds(61));
             test.drain();
         },
         {EndedSession{std::nullopt, false}},
         true},
        {"the connected headset is forgotten",
         [&](AdmissionHarness& test) {
             // The row first makes the headset a connected, paired peer. Forgetting it must then
             // remove the record and fail the session with "Pairing removed".
             test.store().upsert(PairedPeerRecord{identity.id, "Vision", key.publicKey().rawRepresentation(),
                                                  std::nullopt, std::nullopt});
             test.run(test.admission->handleHello(SessionHelloMessage{identity.id, "Vision", false, 19, 19}));
             test.run(test.admission->forgetPairedPeer(identity.id));
             EXPECT_FALSE(test.store().peer(identity.id).has_value());
         },
         {EndedSession{ScreenStreamBroadcasterState::failed("Pairing removed"), true}},
         false},
        {"another headset is forgotten",
         [&](AdmissionHarness& test) {
             // The hello here comes from an unpaired headset, and the id forgotten is unrelated,
             // so no end may be requested.
             test.run(test.admission->handleHello(SessionHelloMessage{identity.id, "Vision", true, 19, 19}));
             test.run(test.admission->forgetPairedPeer(Uuid::random()));
         },
         {},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new harness per row keeps every row free of the previous row's session, stores and
        // prompts.
        AdmissionHarness test;
        row.act(test);
        // Matching counts are asserted before indexing, so a missing end fails cleanly.
        ASSERT_EQ(test.session.endedSessions.size(), row.ends.size());
        for (std::size_t index = 0; index < row.ends.size(); ++index) {
            EXPECT_EQ(test.session.endedSessions[index].state, row.ends[index].state);
            EXPECT_EQ(test.session.endedSessions[index].clearPairingPrompt,
                      row.ends[index].clearPairingPrompt);
        }
        const auto prompts = test.takePrompts();
        // Every row must leave at least one prompt value buffered. The expiry check looks only at
        // the last one.
        ASSERT_FALSE(prompts.empty());
        EXPECT_EQ(prompts.back().has_value() && prompts.back()->isExpired, row.promptExpired);
    }
}

}  // namespace
}  // namespace quillbridge
