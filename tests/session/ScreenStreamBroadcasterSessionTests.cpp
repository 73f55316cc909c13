/*
 * Drives ScreenStreamBroadcaster through its test fixture to check the life of one headset
 * session: admission, the setup deadline, readiness, pairing messages that are refused, and the
 * single teardown that every ending must reach. Each test starts with the broadcaster listening
 * and with updates and pairing prompts already taken, so a later updates() returns only what the
 * test itself caused. The fixture's clock moves time, and run(), drain() and runUntil() move
 * asynchronous work, so deadlines and orderings are checked in a fixed order. A test can block
 * BroadcasterReadyWakeTest's one-thread blocking-work pool to show that power and display work
 * queued there never stalls the session.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/BlockingWorkPool.hpp"
#include "core/Logger.hpp"
#include "session/ScreenStreamBroadcaster.hpp"
#include "session/ScreenStreamBroadcasterFixture.hpp"
#include "session/StreamSessionSetupError.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

class BroadcasterSessionTest : public ScreenStreamBroadcasterFixture {
protected:
    // Whatever startListening queued is taken here, so expectations in each test start empty.
    void SetUp() override {
        ScreenStreamBroadcasterFixture::SetUp();
        startListening();
        updates();
        taken(broadcaster->pairingPrompts());
    }

    // A connected headset whose control stream is adopted.
    Headset connected() {
        // The check on hasConnection makes a test fail at once if the connection was not adopted,
        // before it goes on to rely on it.
        auto headset = connect();
        EXPECT_TRUE(Access::hasConnection(*broadcaster));
        return headset;
    }

    Headset receiverReady() {
        auto headset = connected();
        // Authorization comes before receiverReady, which is the order in which the tests below
        // see a session report connected.
        authorize();
        send(headset, StreamControlMessage::make<Case::receiverReady>());
        return headset;
    }
};

TEST_F(BroadcasterSessionTest, AdmissionWakesTheDisplayAndHoldsThePowerActivityUntilTheSessionEnds) {
    auto headset = connected();
    // A connection that may come from anyone asks nothing of the system.
    EXPECT_EQ(*power.heldCount, 0);
    EXPECT_TRUE(power.reasons.empty());
    EXPECT_TRUE(waker.names.empty());
    // Before authorization the wake is declined and the waker is never reached.
    EXPECT_FALSE(run(broadcaster->wakeDisplayForActiveConnection())) << "not admitted, no wake";
    EXPECT_TRUE(waker.names.empty());
    // Authorization is the point of admission: from here one power activity is held and the
    // display is woken once, under the names asserted below.
    authorize();
    EXPECT_EQ(*power.heldCount, 1);
    EXPECT_EQ(power.reasons, std::vector<std::string>{"Active Quillbridge Vision Pro connection"});
    EXPECT_EQ(waker.names, std::vector<std::string>{"Quillbridge Vision Pro connection"});
    run(broadcaster->stop());
    // The release of the activity is checked only after drain(), so it is counted once the stop's
    // queued work has run.
    drain();
    EXPECT_EQ(*power.heldCount, 0);
    EXPECT_FALSE(run(broadcaster->wakeDisplayForActiveConnection())) << "no connection, no wake";
    // The count stays at 1, which shows the declined wake after stop never reached the waker.
    EXPECT_EQ(waker.names.size(), 1u);
}

TEST_F(BroadcasterSessionTest, DisplayWakeOutcomes) {
    struct Case {
        DisplayWaker::Outcome outcome;
        bool woken;
    };
    auto headset = connected();
    authorize();
    // Only the woken outcome makes the call return true, and only the failed outcome is logged,
    // with its code 5 at the end of the message.
    for (const auto& testCase : {Case{{DisplayWaker::Outcome::Kind::woken, 0}, true},
                                 Case{{DisplayWaker::Outcome::Kind::noDisplay, 0}, false},
                                 Case{{DisplayWaker::Outcome::Kind::failed, 5}, false}}) {
        waker.outcome = testCase.outcome;
        // The capture is made inside the loop, so each case sees only its own log lines.
        ScopedLogCapture logs;
        EXPECT_EQ(run(broadcaster->wakeDisplayForActiveConnection()), testCase.woken);
        // Only the last message is compared, because other lines may be logged before it.
        const bool loggedFailure = !logs.messages("ScreenStreamBroadcaster").empty() &&
                                   logs.messages("ScreenStreamBroadcaster").back() ==
                                       "Failed to wake the display for an active connection: 5";
        EXPECT_EQ(loggedFailure, testCase.outcome.kind == DisplayWaker::Outcome::Kind::failed);
    }
}

TEST_F(BroadcasterSessionTest, SecondConnectionIsClosedAndTheFirstIsUndisturbed) {
    auto first = connected();
    // The second connection is handed back to the test, but it has already been closed.
    auto second = connect(false);
    ASSERT_NE(second.connection, nullptr);
    EXPECT_TRUE(isClosed(second));
    EXPECT_FALSE(isClosed(first));
    authorize();
    send(first, StreamControlMessage::make<Case::clockSynchronizationRequest>({3, 99}));
    auto reply = receive(first);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->messageCase(), Case::clockSynchronizationResponse);
    // Neither the refused connection nor the clock reply publishes any state.
    EXPECT_EQ(updates(), std::vector<State>{});
}

TEST_F(BroadcasterSessionTest, ConnectionArrivingDuringTeardownIsDeclinedAndTheNextOneServed) {
    auto first = connected();
    // The camera double's reset waits on this channel, which keeps the teardown open until trySend
    // gives it a value.
    camera->resetGate = std::make_shared<AsyncChannel<bool>>(AsyncChannel<bool>::unbounded);
    send(first, StreamControlMessage::make<Case::sessionDisconnectRequest>());
    ASSERT_TRUE(Access::isTearingDown(*broadcaster)) << "the teardown waits on the camera receiver";
    auto during = connect(false);
    ASSERT_NE(during.connection, nullptr);
    EXPECT_TRUE(isClosed(during)) << "declined while the old session is torn down";

    camera->resetGate->trySend(true);
    // The gate is cleared so that later resets do not wait again.
    camera->resetGate = nullptr;
    drain();
    EXPECT_FALSE(Access::isTearingDown(*broadcaster));
    EXPECT_FALSE(Access::hasConnection(*broadcaster));

    // Once the teardown is done, the next connection is adopted as usual.
    auto after = connected();
    EXPECT_FALSE(isClosed(after));
    EXPECT_TRUE(Access::hasConnection(*broadcaster));
}

TEST_F(BroadcasterSessionTest, SetupTimeoutEndsASessionThatNeverBecomesReady) {
    auto headset = connected();
    // The deadline is 10 seconds from the connection: at 9 s the headset is still open, and one
    // more second closes it.
    clock.advance(9s);
    drain();
    EXPECT_FALSE(isClosed(headset));
    clock.advance(1s);
    drain();
    EXPECT_TRUE(isClosed(headset));
    EXPECT_EQ(updates(), (std::vector<State>{State::failed("Connection timed out"), State::listening()}));
}

TEST_F(BroadcasterSessionTest, SetupTimerOfAnEarlierSessionDoesNothing) {
    auto first = connected();
    // First session at t=0, disconnected at t=4, second session adopted at t=4; t=10 is the first
    // deadline and t=14 the second's.
    clock.advance(4s);
    send(first, StreamControlMessage::make<Case::sessionDisconnectRequest>());
    ASSERT_FALSE(Access::hasConnection(*broadcaster));
    auto second = connected();
    // A timer left from an earlier session must not close a later one, so the second connection
    // stays open.
    clock.advance(6s);  // the first session's deadline passes
    drain();
    EXPECT_FALSE(isClosed(second));
    clock.advance(4s);  // the second session's own deadline
    drain();
    EXPECT_TRUE(isClosed(second));
}

TEST_F(BroadcasterSessionTest, ReceiverReadyStopsTheTimeoutAndReportsConnected) {
    auto headset = connected();
    // The display name from hello becomes the name in the connected state.
    send(headset, StreamControlMessage::make<Case::hello>(
                      SessionHelloMessage{.peerID = {},
                                          .displayName = "Ada's Headset",
                                          .controlProtocolVersion = 19,
                                          .minimumCompatibleControlProtocolVersion = 19}));
    authorize();
    send(headset, StreamControlMessage::make<Case::receiverReady>());
    EXPECT_EQ(updates(), std::vector<State>{State::connected("Ada's Headset")});
    // Twice the setup deadline goes by with no close, so readiness stopped the timer.
    clock.advance(20s);
    drain();
    EXPECT_FALSE(isClosed(headset));
}

TEST_F(BroadcasterSessionTest, ReceiverReadyWithoutHelloNamesTheHeadsetGenerically) {
    auto headset = receiverReady();
    // With no hello, the connected state falls back to a fixed generic name.
    EXPECT_EQ(updates(), std::vector<State>{State::connected("Vision Pro")});
}

// With a blocking-work pool the host is kept awake and its display woken there once the headset is ready.
class BroadcasterReadyWakeTest : public BroadcasterSessionTest {
protected:
    // The adjust hook hands the pool to the broadcaster's dependencies before it is built.
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.blockingWork = &pool;
    }

    void TearDown() override {
        // The pool is released before the base teardown, so its one thread is not left waiting on
        // the promise.
        release();
        BroadcasterSessionTest::TearDown();
    }

    // Keeps the pool's only thread busy until release().
    void hold() {
        // A fresh promise is made for each hold, because a promise can be fulfilled only once.
        gate = std::promise<void>();
        released = false;
        // The shared future is captured by value, so the task can wait on it after hold() returns.
        pool.tryPost([held = gate.get_future().share()] { held.wait(); });
    }
    void release() {
        // The flag stops set_value from being called twice, which std::promise would reject with
        // std::future_error.
        if (!released) {
            released = true;
            gate.set_value();
        }
    }
    // Waits until the pool has run what was queued so far and the strand has taken up its results.
    void settlePool() {
        // The flag is shared and atomic because the pool thread sets it while this thread polls
        // it. With one worker, the marker runs only after every task queued before it.
        auto idle = std::make_shared<std::atomic<bool>>(false);
        pool.tryPost([idle] { *idle = true; });
        ASSERT_TRUE(runUntil([&] { return idle->load(); }));
    }

    // One thread, so tasks run one at a time in the order they were posted.
    BlockingWorkPool pool{1};
    std::promise<void> gate;
    bool released = true;
};

TEST_F(BroadcasterReadyWakeTest, ASlowWakeHoldsUpNeitherTheSessionNorTheControlStream) {
    // Refused when the headset was admitted, the activity is asked for again once the headset is ready.
    power.refuses = true;
    auto headset = connected();
    authorize();
    // The wake and activity request made at admission are finished before the pool is held.
    settlePool();
    ASSERT_EQ(waker.names.size(), 1u);
    hold();
    // The pool is blocked, yet readiness still reports connected and a clock request is answered,
    // so neither waits for the pool.
    send(headset, StreamControlMessage::make<Case::receiverReady>());
    EXPECT_EQ(updates(), std::vector<State>{State::connected("Vision Pro")});
    send(headset, StreamControlMessage::make<Case::clockSynchronizationRequest>({7, 1}));
    auto reply = receive(headset);
    ASSERT_TRUE(reply && reply->get<Case::clockSynchronizationResponse>());
    EXPECT_EQ(waker.names.size(), 1u);

    power.refuses = false;
    // Released, the queued ready-time work asks for the activity again; this time it is granted
    // and the display is woken a second time.
    release();
    settlePool();
    EXPECT_EQ(waker.names.size(), 2u);
    EXPECT_EQ(power.reasons.size(), 2u);
    EXPECT_EQ(*power.heldCount, 1);
    run(broadcaster->endSession(nullptr, std::nullopt, true, true));
    drain();
    // Ended on the pool, like it began.
    settlePool();
    EXPECT_EQ(*power.heldCount, 0);
}

TEST_F(BroadcasterReadyWakeTest, AnActivityBegunForASessionThatEndedMeanwhileIsLetGo) {
    power.refuses = true;
    auto headset = connected();
    authorize();
    settlePool();
    hold();
    send(headset, StreamControlMessage::make<Case::receiverReady>());
    // The session ends while its ready-time request is still queued behind the held task.
    run(broadcaster->endSession(nullptr, std::nullopt, true, true));
    drain();
    power.refuses = false;
    release();
    settlePool();
    // A second settle lets work posted while the first settle ran finish as well.
    settlePool();
    EXPECT_EQ(power.reasons.size(), 2u);
    // The activity was granted (two requests) but belonged to a session that had ended, so it is
    // not kept.
    EXPECT_EQ(*power.heldCount, 0);
}

TEST_F(BroadcasterSessionTest, TeardownResetsTheSessionWhateverEndsIt) {
    struct Cause {
        const char* name;
        std::function<void(Headset&)> end;
        std::vector<State> states;
        bool logsTransportFailure;
    };
    const std::vector<Cause> causes{
        {"disconnect request",
         [this](Headset& h) { send(h, StreamControlMessage::make<Case::sessionDisconnectRequest>()); },
         {State::listening()},
         false},
        {"connection failed",
         [this](Headset& h) {
             // A transport failure is reported as a lost connection and logged as a QUIC transport
             // failure.
             h.connection->fail(make_error_code(QuicError::idleTimeout));
             drain();
         },
         {State::failed("Connection lost"), State::listening()},
         true},
        {"peer closed",
         [this](Headset& h) {
             h.connection->close(7);
             drain();
         },
         {State::failed("Connection lost"), State::listening()},
         true},
        {"bad JSON",
         [this](Headset& h) {
             // A framed but malformed JSON body is handled like a lost connection.
             sendRaw(h, ControlMessageFraming::frame(Bytes{'{', 'x'}));
         },
         {State::failed("Connection lost"), State::listening()},
         true},
        {"control stream ended",
         [this](Headset& h) {
             // An empty send that finishes the control stream ends the session cleanly, with no
             // failed state.
             run(h.control->send({}, true));
             drain();
         },
         {State::listening()},
         false},
        {"stop", [this](Headset&) { run(broadcaster->stop()); }, {State::idle()}, false},
    };
    for (const auto& cause : causes) {
        SCOPED_TRACE(cause.name);
        auto headset = receiverReady();
        // Sharing, report and scroll messages put per-session state in place, so its reset can be
        // seen.
        send(headset, StreamControlMessage::make<Case::personaCameraSharingState>({true}));
        send(headset, StreamControlMessage::make<Case::microphoneSharingState>({true}));
        send(headset, StreamControlMessage::make<Case::receiverReport>({5, std::nullopt, 9}));
        send(headset, StreamControlMessage::make<Case::mouseScroll>(MouseScrollMessage{
                          0, 4, MouseScrollPhase::ended, MouseScrollMomentumPhase::none, 0, 600}));
        // These fields are set away from their reset values (true, 0, 0) so the assertions below
        // prove the teardown reset them.
        Access::forceNextKeyFrame(*broadcaster) = false;
        Access::nextSentFrameID(*broadcaster) = 12;
        Access::nextSentAudioChunkID(*broadcaster) = 40;
        // Queues are taken and input records cleared, so only what the teardown emits is compared.
        updates();
        taken(broadcaster->personaCameraSharingStates());
        taken(broadcaster->microphoneSharingStates());
        input.events.clear();
        input.scrolls.clear();
        // Reset counts build up across loop iterations, so each is compared with its own baseline.
        const int cameraResets = camera->resetCount;
        const int microphoneResets = microphone->resetCount;

        ScopedLogCapture logs;
        cause.end(headset);
        drain();

        EXPECT_TRUE(isClosed(headset));
        EXPECT_FALSE(Access::hasConnection(*broadcaster));
        EXPECT_FALSE(Access::isAuthorized(*broadcaster));
        EXPECT_FALSE(Access::isReceiverReady(*broadcaster));
        EXPECT_FALSE(Access::isTearingDown(*broadcaster));
        EXPECT_TRUE(Access::forceNextKeyFrame(*broadcaster));
        EXPECT_EQ(Access::nextSentFrameID(*broadcaster), 0u);
        EXPECT_EQ(Access::nextSentAudioChunkID(*broadcaster), 0u);
        EXPECT_FALSE(Access::highestReceivedFrameID(*broadcaster).has_value());
        EXPECT_FALSE(Access::highestReceivedAudioChunkID(*broadcaster).has_value());
        EXPECT_EQ(*power.heldCount, 0);
        // Each sharing state is reported false exactly once.
        EXPECT_EQ(taken(broadcaster->personaCameraSharingStates()), std::vector<bool>{false});
        EXPECT_EQ(taken(broadcaster->microphoneSharingStates()), std::vector<bool>{false});
        EXPECT_EQ(camera->resetCount, cameraResets + 1);
        EXPECT_EQ(microphone->resetCount, microphoneResets + 1);
        // Any pending pairing prompt is withdrawn with one nullopt.
        EXPECT_EQ(taken(broadcaster->pairingPrompts()),
                  std::vector<std::optional<PairingPrompt>>{std::nullopt});
        // Momentum ends with one end scroll, then held input is released.
        EXPECT_EQ(input.events, (std::vector<std::string>{"scroll", "releaseAll"}));
        ASSERT_EQ(input.scrolls.size(), 1u);
        EXPECT_EQ(input.scrolls[0].momentumPhase, MouseScrollMomentumPhase::end);
        EXPECT_EQ(updates(), cause.states);
        bool loggedFailure = false;
        for (const auto& message : logs.messages("ScreenStreamBroadcaster")) {
            loggedFailure = loggedFailure || message.starts_with("QUIC transport failed: ");
        }
        EXPECT_EQ(loggedFailure, cause.logsTransportFailure);
        // After stop, listening is started again so the next cause begins from the same state.
        if (std::string_view(cause.name) == "stop") {
            startListening();
            updates();
        }
    }
}

TEST_F(BroadcasterSessionTest, ConcurrentTeardownsTearDownOnce) {
    auto headset = connected();
    camera->resetGate = std::make_shared<AsyncChannel<bool>>(AsyncChannel<bool>::unbounded);
    headset.connection->fail(make_error_code(QuicError::idleTimeout));
    drain();
    ASSERT_TRUE(Access::isTearingDown(*broadcaster));
    // This second teardown arrives while the first is held at the camera gate, and it is absorbed:
    // no second reset and no state of its own.
    run(broadcaster->endSession(nullptr, State::failed("Pairing removed"), true, true));
    camera->resetGate->trySend(true);
    camera->resetGate = nullptr;
    drain();
    EXPECT_EQ(camera->resetCount, 1);
    // Only the first ending's states are published; the pairing-removed failure never appears.
    EXPECT_EQ(updates(), (std::vector<State>{State::failed("Connection lost"), State::listening()}));
    // Once done, a teardown without a session runs again (and restarts nothing twice).
    run(broadcaster->endSession(nullptr, std::nullopt, true, false));
    EXPECT_EQ(camera->resetCount, 2);
    // The listen count stays at the one listen made in SetUp.
    EXPECT_EQ(transport.listenCount(), 1);
}

TEST_F(BroadcasterSessionTest, StopDuringALostConnectionsTeardownStaysStoppedAndReleasesTheBroadcaster) {
    // Both ways of stopping are run against a teardown that is still in progress.
    for (const bool stopsListeningOnly : {false, true}) {
        SCOPED_TRACE(stopsListeningOnly ? "stopListeningIfNotConnected" : "stop");
        auto headset = connected();
        const int listens = transport.listenCount();
        camera->resetGate = std::make_shared<AsyncChannel<bool>>(AsyncChannel<bool>::unbounded);
        headset.connection->fail(make_error_code(QuicError::idleTimeout));
        drain();
        ASSERT_TRUE(Access::isTearingDown(*broadcaster));
        // The connection is already gone: the stop itself has no session left to end.
        run(stopsListeningOnly ? broadcaster->stopListeningIfNotConnected() : broadcaster->stop());
        camera->resetGate->trySend(true);
        camera->resetGate = nullptr;
        drain();
        EXPECT_EQ(updates(),
                  (std::vector<State>{State::idle(), State::failed("Connection lost"), State::idle()}));
        EXPECT_EQ(transport.listenCount(), listens) << "the teardown must not listen again after a stop";
        EXPECT_TRUE(discovery.browsers().empty()) << "nor probe the local network";
        // Listening starts again only when asked.
        startListening();
        EXPECT_EQ(transport.listenCount(), listens + 1);
        updates();
    }
    // Nothing the teardown left behind keeps the broadcaster alive once stopped and released.
    run(broadcaster->stop());
    drain();
    // A weak pointer shows that, once the test lets go of the broadcaster, no pending task or
    // callback still owns it.
    std::weak_ptr<ScreenStreamBroadcaster> released = broadcaster;
    broadcaster.reset();
    drain();
    EXPECT_TRUE(released.expired());
}

TEST_F(BroadcasterSessionTest, LateStateOfAnEndedSessionChangesNothing) {
    auto first = connected();
    send(first, StreamControlMessage::make<Case::sessionDisconnectRequest>());
    auto second = connected();
    updates();
    // The first connection fails only after the second session has begun.
    first.connection->fail(make_error_code(QuicError::idleTimeout));
    drain();
    EXPECT_FALSE(isClosed(second));
    // Its failure neither closes the current session nor publishes a state.
    EXPECT_EQ(updates(), std::vector<State>{});
}

TEST_F(BroadcasterSessionTest, DisconnectRequestIsAcknowledgedBeforeTheClose) {
    auto headset = connected();
    send(headset, StreamControlMessage::make<Case::sessionDisconnectRequest>());
    auto reply = receive(headset);
    ASSERT_TRUE(reply.has_value());
    // The acknowledgement is read before the close is checked, which shows it was sent first.
    EXPECT_EQ(reply->messageCase(), Case::sessionDisconnectAcknowledged);
    EXPECT_TRUE(isClosed(headset));
    // The close carries application error code 0.
    EXPECT_EQ(headset.connection->closeInfo().applicationErrorCode, std::optional<std::uint64_t>(0));
    EXPECT_EQ(updates(), std::vector<State>{State::listening()}) << "no state of its own";
}

TEST_F(BroadcasterSessionTest, HostOnlyPairingMessagesAreRefusedAndEndTheSession) {
    // Each of these messages is refused with pairingRejected(failed), and the connection is
    // closed.
    const std::vector<StreamControlMessage> messages{
        StreamControlMessage::make<Case::pairingChallenge>({}),
        StreamControlMessage::make<Case::pairingServerChallenge>({}),
        StreamControlMessage::make<Case::pairingServerConfirmation>({}),
        StreamControlMessage::make<Case::pairingAccepted>({}),
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(std::string(message.caseName()));
        auto headset = connected();
        send(headset, message);
        auto reply = receive(headset);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, StreamControlMessage::make<Case::pairingRejected>(PairingFailureReason::failed));
        EXPECT_TRUE(isClosed(headset));
        // A refused message adds no failed state, only the return to listening.
        EXPECT_EQ(updates(), std::vector<State>{State::listening()});
    }
}

TEST_F(BroadcasterSessionTest, PairingRejectedFromTheHeadsetEndsTheSessionQuietly) {
    auto headset = connected();
    send(headset, StreamControlMessage::make<Case::pairingRejected>(PairingFailureReason::canceled));
    // A rejection from the headset gets no reply, and the connection is closed.
    EXPECT_FALSE(receive(headset).has_value());
    EXPECT_TRUE(isClosed(headset));
    EXPECT_EQ(updates(), std::vector<State>{State::listening()});
}

TEST_F(BroadcasterSessionTest, ControlStreamAdoptionReopensTheCertificateCapture) {
    // A connection that fails right after adopting its control stream must not keep the next one out.
    auto first = connected();
    // The first connection fails right after adopting its control stream.
    first.connection->fail(make_error_code(QuicError::idleTimeout));
    drain();
    auto second = connect();
    ASSERT_NE(second.connection, nullptr) << "the handshake was refused";
    EXPECT_FALSE(isClosed(second));
}

TEST_F(BroadcasterSessionTest, StreamsBeforeAuthorisationAreIgnoredAndTheControlStreamStaysFirst) {
    auto headset = connected();
    // A unidirectional stream opened before authorization is ignored, and its bytes are not taken
    // as control data.
    auto early = run(headset.connection->openStream(QuicStreamDirectionality::unidirectional));
    run(early->send(Bytes{3, 1, 2}, false));
    drain();
    // The control stream still works.
    send(headset, StreamControlMessage::make<Case::hello>(
                      SessionHelloMessage{.peerID = {},
                                          .displayName = "X",
                                          .controlProtocolVersion = 19,
                                          .minimumCompatibleControlProtocolVersion = 19}));
    // The hello sent afterwards is still parsed on the control stream, and the session stays open.
    ASSERT_TRUE(Access::currentHello(*broadcaster).has_value());
    EXPECT_EQ(Access::currentHello(*broadcaster)->displayName, "X");
    EXPECT_FALSE(isClosed(headset));
}

}  // namespace
}  // namespace quillbridge
