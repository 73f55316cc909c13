// The recorder's session port over a real broadcaster built on in-memory fakes: every call reaches the
// broadcaster and its effect shows there, and the streams the recorder reads are the broadcaster's own.

#include "capture/BroadcasterRecorderSession.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "pairing/PairedPeerStore.hpp"
#include "session/ScreenStreamBroadcasterFixture.hpp"
#include "support/pairing/ClientPairingExchange.hpp"

namespace quillbridge {
namespace {

// Passed as the headset's certificate to every client pairing exchange the fixture opens, so every
// round presents the same bytes.
const Bytes headsetCertificate{0x30, 0x82, 0x01};

// Each test gets a fresh session wrapped around the fixture's broadcaster. The pairing helpers
// below drive a headset through the real pairing messages, so tests can reach an authorised
// session without shortcuts.
class BroadcasterRecorderSessionTest : public ScreenStreamBroadcasterFixture {
protected:
    // The base fixture runs first so the broadcaster exists before the session wraps it; the
    // constructor rejects a null broadcaster, as StreamsAreTheBroadcastersOwn shows.
    void SetUp() override {
        ScreenStreamBroadcasterFixture::SetUp();
        session = std::make_unique<BroadcasterRecorderSession>(broadcaster);
    }

    // Teardown is the reverse of SetUp: the session is released before the fixture's own teardown.
    void TearDown() override {
        session.reset();
        ScreenStreamBroadcasterFixture::TearDown();
    }

    // Builds a new store over the fixture's defaults and secrets in the mac role on each call.
    // Records written through it are the ones the session reads back, so tests seed and inspect
    // peers this way.
    PairedPeerStore store() { return PairedPeerStore(defaults, secrets, PairingRole::mac); }

    // The next message from the host, which must be of this case.
    template <Case C>
    auto expect(Headset& headset) {
        // The Payload type comes from decltype, which is unevaluated, so nothing is dereferenced
        // before the null check below.
        auto message = receive(headset);
        using Payload = std::decay_t<decltype(*message->template get<C>())>;
        // Covers both a missing message and a wrong case; -1 in the failure text marks no message
        // at all. A default Payload is returned so the calling test carries on and reports its own
        // expectations instead of crashing.
        if (!message || message->messageCase() != C) {
            ADD_FAILURE() << "unexpected message case " << (message ? int(message->messageCase()) : -1);
            return Payload{};
        }
        return Payload(*message->template get<C>());
    }

    // A headset connects and asks to pair; the host shows the prompt.
    Headset startPairing() {
        // openPairingRound expects a running listener, so the listener is started first.
        startListening();
        return openPairingRound();
    }

    // A headset connects to the running listener, asks to pair and opens a round with the code it shows.
    Headset openPairingRound(const std::string& name = "Vision") {
        // The identity is replaced on every round. Later checks such as store().peer(identity.id)
        // therefore refer to the most recently opened round.
        auto headset = connect();
        identity = LocalDeviceIdentity{Uuid::random(), name};
        // Each round gets a freshly generated signing key, the fixed certificate, the
        // broadcaster's own peer id and the current date.
        client =
            std::make_unique<ClientPairingExchange>(identity, P256SigningKey::generate(), headsetCertificate,
                                                    broadcaster->localPeerIdentity().id, Date::now());
        // The host's reply to hello is consumed and discarded; it only has to arrive with the
        // expected case before pairing starts.
        send(headset, StreamControlMessage::make<Case::hello>(client->hello()));
        expect<Case::hello>(headset);
        send(headset, StreamControlMessage::make<Case::pairingStart>(client->start()));
        // The challenge is checked against the broadcaster's TLS certificate. EXPECT is used
        // rather than ASSERT because this helper returns a value.
        const auto challenge = expect<Case::pairingChallenge>(headset);
        EXPECT_TRUE(client->receiveChallenge(challenge, *Access::tlsCertificateDER(*broadcaster)));
        // Opens the round with the same code that pairWithTypedCode and the cancel test submit, so
        // the host's typed code matches the headset's.
        auto round = client->openRound("123456");
        EXPECT_TRUE(round.has_value());
        // If no round opened, the client challenge is not sent, but the headset is still returned
        // so the test fails on its expectations.
        if (round) {
            send(headset, StreamControlMessage::make<Case::pairingClientChallenge>(*round));
        }
        return headset;
    }

    // The user types the code the headset shows; the headset finishes the round. True once the host accepted
    // the headset and authorised its session.
    bool pairWithTypedCode(Headset& headset) {
        // Submitting the code is what makes the host send its server challenge; the drain lets
        // that message arrive before it is expected.
        run(session->submitPairingCode("123456"));
        drain();
        // The exchange must run in this order: server challenge, client response, server
        // confirmation, client confirmation, acceptance. Any refused step returns false at once.
        auto response = client->receiveServerChallenge(expect<Case::pairingServerChallenge>(headset));
        if (!response) {
            return false;
        }
        send(headset, StreamControlMessage::make<Case::pairingClientResponse>(*response));
        auto reply = client->receiveServerConfirmation(expect<Case::pairingServerConfirmation>(headset));
        // The reply is a variant; only its client-confirmation alternative lets pairing continue.
        if (!reply || !std::holds_alternative<PairingClientConfirmationMessage>(*reply)) {
            return false;
        }
        send(headset, StreamControlMessage::make<Case::pairingClientConfirmation>(
                          std::get<PairingClientConfirmationMessage>(*reply)));
        // Success needs both sides: the headset accepts the host, and the broadcaster marks the
        // session authorised.
        return client->receiveAcceptance(expect<Case::pairingAccepted>(headset)) &&
               Access::isAuthorized(*broadcaster);
    }

    // Created in SetUp and released in TearDown.
    std::unique_ptr<BroadcasterRecorderSession> session;
    // Together with client below, holds the state of the latest round opened by openPairingRound;
    // each call replaces both.
    LocalDeviceIdentity identity;
    std::unique_ptr<ClientPairingExchange> client;
};

// Comparing addresses shows the session hands out the broadcaster's own streams rather than
// copies.
TEST_F(BroadcasterRecorderSessionTest, StreamsAreTheBroadcastersOwn) {
    EXPECT_EQ(&session->updates(), &broadcaster->updates());
    EXPECT_EQ(&session->configurations(), &broadcaster->configurations());
    EXPECT_EQ(&session->pairingPrompts(), &broadcaster->pairingPrompts());
    EXPECT_EQ(&session->personaCameraSharingStates(), &broadcaster->personaCameraSharingStates());
    EXPECT_EQ(&session->microphoneSharingStates(), &broadcaster->microphoneSharingStates());
    EXPECT_EQ(&session->pairedPeerChanges(), &broadcaster->pairedPeerChanges());
    // A null broadcaster is rejected at construction with invalid_argument.
    EXPECT_THROW(BroadcasterRecorderSession(nullptr), std::invalid_argument);
}

// Checks that listening, connection queries and ending a session through the session port all act
// on the broadcaster.
TEST_F(BroadcasterRecorderSessionTest, ListeningConnectionAndEndingASessionReachTheBroadcaster) {
    run(session->startObservingKeyboardLayoutChanges());
    run(session->startListening());
    drain();
    ASSERT_NE(listener(), nullptr);
    EXPECT_FALSE(run(session->hasConnection()));

    auto headset = connect();
    EXPECT_TRUE(run(session->hasConnection()));
    // With a headset connected, the conditional stop leaves the listener running.
    run(session->stopListeningIfNotConnected());
    drain();
    EXPECT_FALSE(listener()->isStopped()) << "a connected headset keeps the listener";

    // Clears the states published so far, so the next read holds only those caused by ending the
    // session.
    updates();
    // Snapshot of the listen count; ending the session must close the headset and move idle to
    // listening without a new listen call.
    const int listensBefore = transport.listenCount();
    run(session->endSessionKeepingListener());
    drain();
    EXPECT_TRUE(isClosed(headset));
    EXPECT_FALSE(run(session->hasConnection()));
    const auto states = updates();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), State::idle());
    EXPECT_EQ(states.back(), State::listening());
    EXPECT_EQ(transport.listenCount(), listensBefore) << "the running listener is kept";

    // After stop there is no connection, so waking the display for an active connection reports
    // false.
    run(session->stop());
    drain();
    EXPECT_FALSE(run(session->hasConnection()));
    EXPECT_FALSE(run(session->wakeDisplayForActiveConnection()));
}

// The flag starts false, and a value set through the session is read back from the broadcaster
// itself.
TEST_F(BroadcasterRecorderSessionTest, PeerToPeerFlagIsStoredOnTheBroadcaster) {
    EXPECT_FALSE(run(session->peerToPeerEnabled()));
    run(session->setPeerToPeerEnabled(true));
    EXPECT_TRUE(run(broadcaster->peerToPeerEnabled()));
    EXPECT_TRUE(run(session->peerToPeerEnabled()));
}

TEST_F(BroadcasterRecorderSessionTest, PairedPeersAreReadFromTheStoreAndForgottenThere) {
    EXPECT_TRUE(run(session->pairedPeers()).empty());
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    // "Beta" and "alpha" differ in case: plain byte order would put "Beta" first, because 'B'
    // sorts before 'a'. The case-insensitive order checked below puts "alpha" first.
    store().upsert(PairedPeerRecord{first, "Beta", Bytes(64, 1), std::nullopt, std::nullopt});
    store().upsert(PairedPeerRecord{second, "alpha", Bytes(64, 2), std::nullopt, std::nullopt});

    auto peers = run(session->pairedPeers());
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].id, second) << "sorted by name, ignoring case";
    EXPECT_EQ(peers[1].id, first);

    // Snapshot of the buffered changes; forgetting one peer must add exactly one announcement.
    const auto changesBefore = session->pairedPeerChanges().bufferedCount();
    run(session->forgetPairedPeer(second));
    drain();
    peers = run(session->pairedPeers());
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, first);
    EXPECT_EQ(session->pairedPeerChanges().bufferedCount(), changesBefore + 1) << "the write is announced";
}

// Checks that starting pairing publishes a prompt and that cancelling withdraws it and ends the
// attempt.
TEST_F(BroadcasterRecorderSessionTest, PairingPromptIsPublishedAndCancellingEndsTheAttempt) {
    auto headset = startPairing();
    auto prompts = taken(session->pairingPrompts());
    ASSERT_FALSE(prompts.empty());
    ASSERT_TRUE(prompts.back().has_value());
    EXPECT_EQ(prompts.back()->peerName, "Vision");
    EXPECT_EQ(prompts.back()->peerID, identity.id);

    // A code that is not six digits changes nothing.
    run(session->submitPairingCode("12a456"));
    drain();
    // The malformed code publishes no prompt, sends nothing to the headset and leaves its
    // connection open.
    EXPECT_EQ(session->pairingPrompts().bufferedCount(), 0u);
    EXPECT_FALSE(receive(headset).has_value());
    EXPECT_FALSE(isClosed(headset));
    // The typed code goes to the open round.
    run(session->submitPairingCode("123456"));
    drain();
    expect<Case::pairingServerChallenge>(headset);

    // Cancelling publishes an empty prompt, sends a rejection with the canceled reason and closes
    // the headset, so no connection remains.
    run(session->cancelPairing());
    drain();
    prompts = taken(session->pairingPrompts());
    ASSERT_FALSE(prompts.empty());
    EXPECT_FALSE(prompts.back().has_value()) << "the prompt is withdrawn";
    EXPECT_EQ(expect<Case::pairingRejected>(headset), PairingFailureReason::canceled);
    EXPECT_TRUE(isClosed(headset));
    EXPECT_FALSE(run(session->hasConnection()));
}

// Checks that each published state records how many pairing prompts had been published before it.
TEST_F(BroadcasterRecorderSessionTest, EveryStateCountsThePromptsPublishedBeforeIt) {
    // The recorder places each state among the prompts by this count (the two come on separate streams).
    std::size_t prompts = taken(session->pairingPrompts()).size();
    auto headset = startPairing();
    prompts += taken(session->pairingPrompts()).size();
    auto states = taken(session->updates());
    ASSERT_FALSE(states.empty());
    for (const auto& state : states) {
        ASSERT_TRUE(state.pairingPromptsPublished.has_value()) << state.statusText();
        // While pairing is still open, every state precedes at least one prompt, so its recorded
        // count stays below the running total.
        EXPECT_LT(*state.pairingPromptsPublished, prompts) << state.statusText();
    }

    run(session->cancelPairing());
    drain();
    prompts += taken(session->pairingPrompts()).size();
    states = taken(session->updates());
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), ScreenRecorderSession::State::listening());
    // The final listening state counts every prompt, including the withdrawal, which places the
    // end of the attempt after it.
    EXPECT_EQ(states.back().pairingPromptsPublished, std::optional<std::uint64_t>(prompts))
        << "the end comes after the withdrawn prompt";
}

// A new headset that asks to pair right after an authorised session ended meets the listener still on its
// way back. Whichever of the advertisement and the probe becomes ready last meanwhile must not tell the
// recorder that the host is listening: the recorder takes that for the end of a session and would withdraw
// the new headset's prompt while its user types the code.
TEST_F(BroadcasterRecorderSessionTest, AListenerBackDuringANewPairingLeavesItsPromptUp) {
    // probeLast picks which discovery report is held back until the second headset's prompt is up.
    struct Row {
        const char* name;
        bool probeLast;
    };
    // Each row rebuilds the fixture with discovery responding automatically, so the first
    // pairing's listener becomes ready without manual reports.
    for (const Row row : {Row{"advertisement ready last", false}, Row{"probe ready last", true}}) {
        SCOPED_TRACE(row.name);
        TearDown();
        discovery.respondsAutomatically = true;
        SetUp();
        auto first = startPairing();
        ASSERT_TRUE(pairWithTypedCode(first));
        send(first, StreamControlMessage::make<Case::receiverReady>());
        ASSERT_EQ(updates().back(), State::connected("Vision"));

        // The session ends; the listener comes back, its advertisement and probe not ready yet.
        discovery.respondsAutomatically = false;
        // Automatic responses are switched off first, so the returning listener's advertiser and
        // browser stay pending until this test reports their state.
        first.connection->close(0);
        drain();
        auto states = updates();
        // Exactly two states follow: one telling the recorder the session ended, then the
        // local-network permission check.
        ASSERT_EQ(states.size(), 2u);
        EXPECT_TRUE(states.front().kind == State::Kind::failed ||
                    states.front().kind == State::Kind::listening)
            << "the recorder hears that the session ended: " << states.front().statusText();
        EXPECT_EQ(states.back(), State::localNetworkPermissionChecking());
        auto* advertiser = discovery.lastAdvertiser();
        auto* browser = discovery.lastBrowser();
        // The advertiser must be started but not yet published, so the later report is what
        // completes the listener.
        ASSERT_TRUE(advertiser != nullptr && advertiser->isStarted() && !advertiser->isPublished());
        ASSERT_TRUE(browser != nullptr && browser->isStarted());
        // Only one of the two discovery reports is given here; the other arrives after the second
        // headset has opened its round.
        if (row.probeLast) {
            advertiser->reportState(ServiceDiscoveryState::ready());
        } else {
            // Another host's service lets the browse succeed before our advertisement is up.
            discovery.addRemoteService(
                {"Other", "_quillbridge._udp", "local", "other.local", "192.0.2.1", 49555, {}});
            // The browse becomes ready before the advertisement is up, relying on the other host's
            // service added above.
            browser->reportState(ServiceDiscoveryState::ready());
        }
        drain();
        updates();

        // The second headset pairs while the listener is still half ready.
        auto second = openPairingRound("Second Vision");
        auto prompts = taken(session->pairingPrompts());
        ASSERT_FALSE(prompts.empty());
        ASSERT_TRUE(prompts.back().has_value());
        EXPECT_EQ(prompts.back()->peerName, "Second Vision");
        // The remaining report comes now, completing the listener while the new prompt is up.
        if (row.probeLast) {
            browser->reportState(ServiceDiscoveryState::ready());
        } else {
            advertiser->reportState(ServiceDiscoveryState::ready());
        }
        drain();
        ASSERT_TRUE(Access::isListenerReady(*broadcaster));
        // Neither order may publish a listening state. The probe-last row yields only the
        // permission grant, and the other row yields nothing.
        EXPECT_EQ(updates(), row.probeLast ? std::vector<State>{State::localNetworkPermissionGranted()}
                                           : std::vector<State>{})
            << "nothing that ends a session while the new headset pairs";
        // No buffered prompt change means the second headset's prompt was not withdrawn.
        EXPECT_EQ(session->pairingPrompts().bufferedCount(), 0u) << "the prompt stays up";

        EXPECT_TRUE(pairWithTypedCode(second));
        EXPECT_TRUE(store().peer(identity.id).has_value());
        // Removes the other host's service added in the advertisement row; the next row rebuilds
        // the fixture anyway.
        discovery.removeRemoteService("Other", "_quillbridge._udp");
    }
}

// A connected headset is identified by hello with a stored peer id. Forgetting that peer closes
// it, first reports "Pairing removed", and leaves the store empty.
TEST_F(BroadcasterRecorderSessionTest, ForgettingTheConnectedHeadsetEndsItsSession) {
    startListening();
    auto headset = connect();
    const Uuid id = Uuid::random();
    store().upsert(PairedPeerRecord{id, "Vision", Bytes(64, 1), std::nullopt, std::nullopt});
    send(headset, StreamControlMessage::make<Case::hello>(SessionHelloMessage{id, "Vision", false, 19, 19}));
    updates();

    run(session->forgetPairedPeer(id));
    drain();
    EXPECT_TRUE(isClosed(headset));
    const auto states = updates();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), State::failed("Pairing removed"));
    EXPECT_TRUE(run(session->pairedPeers()).empty());
}

// Checks that frame-rate, codec, reset and display changes made through the session reach the
// encoding pipeline.
TEST_F(BroadcasterRecorderSessionTest, VideoSettingsGoToTheEncodingPipeline) {
    // Without a headset the pipeline is idle, so each change is taken over at once.
    run(session->applyFrameRate(30));
    EXPECT_EQ(Access::frameRate(*broadcaster), 30);
    EXPECT_FALSE(Access::pendingFrameRate(*broadcaster).has_value());
    const auto generation = Access::compressionSessionGeneration(*broadcaster);
    run(session->applyFrameRate(30));
    EXPECT_EQ(Access::compressionSessionGeneration(*broadcaster), generation)
        << "an equal rate resets nothing";
    // A rate of 0 is raised to 1, the floor for frames per second.
    run(session->applyFrameRate(0));
    EXPECT_EQ(Access::frameRate(*broadcaster), 1) << "at least one frame per second";

    // A codec change starts a new compression session, which raises the generation above the
    // snapshot. The reset request is then not left pending, because the pipeline is idle.
    run(session->applyVideoCodec(StreamCodec::hevc));
    EXPECT_GT(Access::compressionSessionGeneration(*broadcaster), generation);
    run(session->requestVideoEncodingPipelineReset());
    EXPECT_FALSE(Access::isVideoEncodingPipelineResetPending(*broadcaster));

    // The report's frame origin and size reach the input side's display frames, and its frame rate
    // of 60 replaces the current rate.
    run(session->updateCapturedDisplay(CapturedDisplayReport{.displayID = 7,
                                                             .frameRate = 60,
                                                             .frame = {10, 20, 1920, 1080},
                                                             .pointSize = {1920, 1080},
                                                             .pixelSize = {3840, 2160}}));
    ASSERT_FALSE(input.displayFrames.empty());
    EXPECT_EQ(input.displayFrames.back().x, 10);
    EXPECT_EQ(input.displayFrames.back().y, 20);
    EXPECT_EQ(input.displayFrames.back().width, 1920);
    EXPECT_EQ(input.displayFrames.back().height, 1080);
    EXPECT_EQ(Access::frameRate(*broadcaster), 60);

    // Without an encoder the frame waits as the deferred one; an idle status completes nothing harmful.
    auto frame = std::make_shared<CapturedVideoFrame>();
    frame->imageBuffer = std::make_shared<CapturedPixelBuffer>();
    // With no encoder, the frame is kept as the deferred one rather than dropped.
    run(session->encodeOrDeferVideoFrame(frame));
    EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster));
    run(session->completePendingFrames());

    // Neither a null nor an empty audio buffer is checked for any effect; both calls only have to
    // return.
    run(session->sendAudioBuffer(nullptr));
    run(session->sendAudioBuffer(std::make_shared<AudioPCMBuffer>()));
}

// Covers each frame status with and without the listener-return flag. Idle and blank frames are
// never encoded, while frames with no status or a complete status are.
TEST_F(BroadcasterRecorderSessionTest, AFrameIsDeliveredByItsStatusInOneVisit) {
    const auto frameWith = [](std::optional<CapturedFrameStatus> status) {
        auto frame = std::make_shared<CapturedVideoFrame>();
        frame->imageBuffer = std::make_shared<CapturedPixelBuffer>();
        frame->status = status;
        return frame;
    };
    // No connection: only asked about while the recorder would bring the listener back.
    EXPECT_FALSE(run(session->deliverVideoFrame(frameWith(CapturedFrameStatus::idle), true)));
    EXPECT_TRUE(run(session->deliverVideoFrame(frameWith(CapturedFrameStatus::blank), false)));
    EXPECT_FALSE(Access::hasDeferredVideoFrame(*broadcaster)) << "idle and blank frames are not encoded";
    EXPECT_FALSE(run(session->deliverVideoFrame(frameWith(std::nullopt), true)));
    EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster)) << "a frame without status is encoded";

    startListening();
    auto headset = connect();
    // With a headset connected, a complete frame returns true and waits as the deferred frame.
    EXPECT_TRUE(run(session->deliverVideoFrame(frameWith(CapturedFrameStatus::complete), true)));
    EXPECT_TRUE(Access::hasDeferredVideoFrame(*broadcaster));
}

// Each request carries a revision: a change under a revision already applied is ignored, and a
// newer revision takes effect.
TEST_F(BroadcasterRecorderSessionTest, CameraAndMicrophoneRequestsFollowRevisions) {
    run(session->setPersonaCameraRequested(true, 1));
    run(session->setMicrophoneRequested(true, 1));
    EXPECT_TRUE(Access::isPersonaCameraRequested(*broadcaster));
    EXPECT_TRUE(Access::isMicrophoneRequested(*broadcaster));

    run(session->setPersonaCameraRequested(false, 1));
    run(session->setMicrophoneRequested(false, 1));
    EXPECT_TRUE(Access::isPersonaCameraRequested(*broadcaster)) << "a stale revision is ignored";
    EXPECT_TRUE(Access::isMicrophoneRequested(*broadcaster));

    run(session->setPersonaCameraRequested(false, 2));
    run(session->setMicrophoneRequested(false, 2));
    EXPECT_FALSE(Access::isPersonaCameraRequested(*broadcaster));
    EXPECT_FALSE(Access::isMicrophoneRequested(*broadcaster));
}

}  // namespace
}  // namespace quillbridge
