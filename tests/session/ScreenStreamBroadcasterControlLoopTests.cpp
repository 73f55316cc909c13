/*
 * Tests how the broadcaster's control loop handles control messages from a headset: which cases
 * each authorisation gate admits, what every case visibly does before and after authorisation,
 * clock synchronisation replies, receiver report high-water marks, sharing state changes, camera
 * format replies and refusals, outbound gating, bad framing and scroll momentum. Each fixture test
 * connects a headset, sends messages and then reads what the broadcaster yielded or wrote to the
 * recording sinks. effectsOf captures every observable output of a single message and then ends
 * the session, so the next case starts again from listening. Momentum tests move time forward with
 * the fixture clock and drain pending tasks after each step.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Logger.hpp"
#include "session/ScreenStreamBroadcaster.hpp"
#include "session/ScreenStreamBroadcasterFixture.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using Gate = ControlMessageGate;

// One message of every case: default payloads, with values that have a visible effect where the default
// would not.
template <std::size_t... Index>
std::vector<StreamControlMessage> defaultMessages(std::index_sequence<Index...>) {
    // The pack expansion builds one message per index, each holding a value-initialised payload of
    // that alternative, so messages[i] always carries case i.
    return {StreamControlMessage{StreamControlMessage::Payload(
        std::in_place_index<Index>, std::variant_alternative_t<Index, StreamControlMessage::Payload>{})}...};
}

std::vector<StreamControlMessage> sampleMessages() {
    // set below relies on this ordering: it overwrites an entry by the numeric value of its case.
    auto messages = defaultMessages(std::make_index_sequence<StreamControlMessage::caseCount>{});
    // The lambda is a template over the case, and C cannot be deduced from the payload argument,
    // so each call names it explicitly with operator()<C>.
    auto set = [&]<Case C>(StreamControlMessage::PayloadType<C> payload) {
        messages[static_cast<std::size_t>(C)] = StreamControlMessage::make<C>(std::move(payload));
    };
    set.operator()<Case::personaCameraSharingState>({true});
    set.operator()<Case::microphoneSharingState>({true});
    // The first field is the frame identifier and the third the audio chunk identifier, as the
    // receiver report test shows; 4 raises the highest frame identifier from none.
    set.operator()<Case::receiverReport>({4, std::nullopt, 8});
    set.operator()<Case::keyboardTypePreference>({KeyboardTypePreference::iso});
    set.operator()<Case::textInput>({"hi"});
    set.operator()<Case::microphoneFormat>({48000, 1});
    return messages;
}

// Everything a message can visibly do.
struct Effects {
    // Case names of every reply the headset received after the message, in arrival order.
    std::vector<std::string> replies;
    std::vector<std::string> input;
    // States yielded by the broadcaster after the message was sent.
    std::vector<State> states;
    std::size_t configurations = 0;
    std::vector<bool> cameraSharing;
    std::vector<bool> microphoneSharing;
    std::size_t clockSynchronizations = 0;
    std::size_t cameraFormats = 0;
    std::size_t microphoneFormats = 0;
    // Only messages logged under the ScreenStreamBroadcaster category while the message was
    // handled.
    std::vector<std::string> logs;
    bool closed = false;
    bool forcesKeyFrame = false;
    // The broadcaster's highest frame identifier after the message, read whether or not it
    // changed.
    std::optional<std::uint64_t> highestReceivedFrameID;
    // True only when the preference after the message differs from the one read just before it.
    bool changesKeyboardTypePreference = false;

    // The defaulted equality lets a whole Effects be compared with an empty one to prove that
    // nothing happened.
    bool operator==(const Effects&) const = default;
};

class BroadcasterControlLoopTest : public ScreenStreamBroadcasterFixture {
protected:
    // Listening starts before any test body runs, so every test can connect a headset straight
    // away.
    void SetUp() override {
        ScreenStreamBroadcasterFixture::SetUp();
        startListening();
    }

    // updates() and taken() consume pending yields, and the recorder vectors are emptied, so a
    // later read counts only what happens after this call.
    void clearOutputs() {
        updates();
        taken(broadcaster->configurations());
        taken(broadcaster->personaCameraSharingStates());
        taken(broadcaster->microphoneSharingStates());
        taken(broadcaster->pairingPrompts());
        input.events.clear();
        input.scrolls.clear();
        coordinator->synchronizations.clear();
        camera->formats.clear();
        microphone->formats.clear();
    }

    // When authorised, camera and microphone are also marked as requested, so the two format cases
    // pass their stricter gates and can show an effect.
    Effects effectsOf(const StreamControlMessage& message, bool authorised) {
        auto headset = connect();
        if (authorised) {
            authorize();
            Access::isPersonaCameraRequested(*broadcaster) = true;
            Access::isMicrophoneRequested(*broadcaster) = true;
        }
        // The flag starts false so a message that forces a key frame shows up as a change from
        // false to true.
        Access::forceNextKeyFrame(*broadcaster) = false;
        clearOutputs();
        const auto preference = Access::keyboardTypePreference(*broadcaster);
        Effects effects;
        {
            // The capture covers only the send and the reply loop, so logs from connecting or
            // ending the session are not counted.
            ScopedLogCapture logs;
            send(headset, message);
            // receive returns an empty optional once nothing more is queued, so this loop collects
            // every reply to the message.
            while (auto reply = receive(headset)) {
                effects.replies.emplace_back(reply->caseName());
            }
            effects.logs = logs.messages("ScreenStreamBroadcaster");
        }
        effects.input = input.events;
        effects.states = updates();
        effects.configurations = taken(broadcaster->configurations()).size();
        effects.cameraSharing = taken(broadcaster->personaCameraSharingStates());
        effects.microphoneSharing = taken(broadcaster->microphoneSharingStates());
        effects.clockSynchronizations = coordinator->synchronizations.size();
        effects.cameraFormats = camera->formats.size();
        effects.microphoneFormats = microphone->formats.size();
        effects.closed = isClosed(headset);
        effects.forcesKeyFrame = Access::forceNextKeyFrame(*broadcaster);
        effects.highestReceivedFrameID = Access::highestReceivedFrameID(*broadcaster);
        effects.changesKeyboardTypePreference = Access::keyboardTypePreference(*broadcaster) != preference;
        // Back to listening for the next case.
        run(broadcaster->endSession(nullptr, std::nullopt, true, true));
        // Draining runs the tasks left by ending the session. The flag is then reset and the
        // outputs cleared again, so nothing from the shutdown leaks into the next case's Effects.
        drain();
        Access::forceNextKeyFrame(*broadcaster) = false;
        clearOutputs();
        return effects;
    }

    // Admission outputs are discarded so tests see only what their own messages cause.
    Headset authorisedHeadset() {
        auto headset = connect();
        authorize();
        clearOutputs();
        return headset;
    }

    void advanceOneTick() {
        // 16,666,666 ns is about 1/60 s, the tick length the momentum expectations below assume.
        clock.advance(std::chrono::nanoseconds(16'666'666));
        drain();
    }
};

// The expected gate is built from the listed set, and the two format cases are then overridden
// with their stricter gates. Every case outside the set should pass ungated.
TEST(ControlMessageGateTest, OnlyAdmissionDisconnectAndHostSentMessagesPassBeforeAuthorisation) {
    const std::set<Case> authorised{Case::streamConfiguration,
                                    Case::requestKeyFrame,
                                    Case::certificateRotation,
                                    Case::receiverReport,
                                    Case::clockSynchronizationRequest,
                                    Case::clockSynchronizationResult,
                                    Case::personaCameraSharingState,
                                    Case::microphoneSharingState,
                                    Case::receiverReady,
                                    Case::mouseClick,
                                    Case::mouseMove,
                                    Case::mouseScroll,
                                    Case::mousePosition,
                                    Case::keyboardEvent,
                                    Case::keyboardTypePreference,
                                    Case::textInput,
                                    Case::systemAction,
                                    Case::clipboardTransferRequest,
                                    Case::clipboardTransferCancel};
    for (std::size_t index = 0; index < StreamControlMessage::caseCount; ++index) {
        const auto messageCase = static_cast<Case>(index);
        // Each case is checked one at a time, and the trace names the case on failure.
        Gate expected = authorised.contains(messageCase) ? Gate::authorized : Gate::any;
        if (messageCase == Case::personaCameraFormat) {
            expected = Gate::authorizedWithCameraRequested;
        } else if (messageCase == Case::microphoneFormat) {
            expected = Gate::authorizedWithMicrophoneRequested;
        }
        EXPECT_EQ(ScreenStreamBroadcaster::gate(messageCase), expected)
            << StreamControlMessage::name(messageCase);
    }
}

// Every sample message runs twice, once unauthorised and once authorised, and each run ends the
// session in between, so the two runs are independent.
TEST_F(BroadcasterControlLoopTest, GatedCasesDoNothingUntilAuthorisedAndOpenCasesActTheSameEitherWay) {
    const Effects nothing{};
    for (const auto& message : sampleMessages()) {
        SCOPED_TRACE(std::string(message.caseName()));
        const Effects before = effectsOf(message, false);
        const Effects after = effectsOf(message, true);
        // Ungated cases must reply, close, yield states and log identically either way. Input and
        // the other counters are not compared.
        if (ScreenStreamBroadcaster::gate(message.messageCase()) == Gate::any) {
            EXPECT_EQ(before.replies, after.replies);
            EXPECT_EQ(before.closed, after.closed);
            EXPECT_EQ(before.states, after.states);
            EXPECT_EQ(before.logs, after.logs);
        } else {
            EXPECT_EQ(before.replies, nothing.replies);
            EXPECT_EQ(before.input, nothing.input);
            EXPECT_EQ(before.states, nothing.states);
            EXPECT_EQ(before.logs, nothing.logs);
            // Equality with the empty Effects covers every field at once, including counters and
            // flags that the separate checks above skip.
            EXPECT_TRUE(before == nothing) << "dropped silently before authorisation";
            EXPECT_FALSE(after == nothing) << "acts once authorised";
            // A rotation that does not verify against a paired headset ends the session (the admission
            // tests cover the accepted one); every other case leaves it open.
            EXPECT_EQ(after.closed, message.messageCase() == Case::certificateRotation);
        }
    }
}

// The request carries sequence number 7 and client send time 123456789, and both must come back
// unchanged in the response.
TEST_F(BroadcasterControlLoopTest, ClockSynchronisationEchoesTheRequestWithReceiveAndSendStamps) {
    auto headset = authorisedHeadset();
    send(headset, StreamControlMessage::make<Case::clockSynchronizationRequest>({7, 123456789}));
    auto reply = receive(headset);
    ASSERT_TRUE(reply.has_value());
    const auto* response = reply->get<Case::clockSynchronizationResponse>();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->sequenceNumber, 7u);
    EXPECT_EQ(response->clientSendTimeNanoseconds, 123456789u);
    // The receive stamp is the host clock's reading as the frame came in, the send stamp the next reading,
    // taken while the reply was built: nothing read the clock in between.
    EXPECT_LT(response->hostReceiveTimeNanoseconds, response->hostSendTimeNanoseconds);
    // The fixture clock is expected to step 1000 ns per reading, and the send stamp must equal the
    // fixture's last hostTime.
    EXPECT_EQ(response->hostSendTimeNanoseconds - response->hostReceiveTimeNanoseconds, 1000u);
    EXPECT_EQ(response->hostSendTimeNanoseconds, hostTime);
}

// The second field is unsigned on the wire but signed at the coordinator. The maximum uint64 value
// is clamped to the maximum int64 rather than wrapping negative, and -5000 passes through as it
// is.
TEST_F(BroadcasterControlLoopTest, ClockSynchronisationResultReachesTheTimingCoordinatorSaturated) {
    auto headset = authorisedHeadset();
    send(headset, StreamControlMessage::make<Case::clockSynchronizationResult>({-5000, 30'000'000}));
    send(headset, StreamControlMessage::make<Case::clockSynchronizationResult>(
                      {7, std::numeric_limits<std::uint64_t>::max()}));
    using Synchronization = RecordingPersonaAVTimingCoordinator::Synchronization;
    EXPECT_EQ(
        coordinator->synchronizations,
        (std::vector<Synchronization>{{-5000, 30'000'000}, {7, std::numeric_limits<std::int64_t>::max()}}));
}

// Each step lists the expected highest frame and audio identifiers after its report. The second
// report field (999) never affects either value.
TEST_F(BroadcasterControlLoopTest, ReceiverReportsOnlyRaiseTheHighestIdentifiers) {
    struct Step {
        StreamReceiverReportMessage report;
        std::optional<std::uint64_t> frame;
        std::optional<std::uint64_t> audio;
    };
    // Trace: 10 sets the frame to 10; a later 4 leaves it at 10 while audio 3 is set; audio 2
    // leaves 3; then 11 and 30 raise both.
    const std::vector<Step> steps{
        {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {{10, 999, std::nullopt}, 10, std::nullopt},
        {{4, std::nullopt, 3}, 10, 3},
        {{std::nullopt, std::nullopt, 2}, 10, 3},
        {{11, std::nullopt, 30}, 11, 30},
    };
    auto headset = authorisedHeadset();
    for (const auto& step : steps) {
        send(headset, StreamControlMessage::make<Case::receiverReport>(step.report));
        EXPECT_EQ(Access::highestReceivedFrameID(*broadcaster), step.frame);
        EXPECT_EQ(Access::highestReceivedAudioChunkID(*broadcaster), step.audio);
    }
}

// Starting from false, the first false is no change and the repeated true is none either, so only
// true and then false are yielded.
TEST_F(BroadcasterControlLoopTest, SharingStatesAreYieldedOnlyWhenTheyChange) {
    auto headset = authorisedHeadset();
    for (bool value : {false, true, true, false}) {
        send(headset, StreamControlMessage::make<Case::personaCameraSharingState>({value}));
    }
    EXPECT_EQ(taken(broadcaster->personaCameraSharingStates()), (std::vector<bool>{true, false}));
}

// The requested flag is set because a camera format is gated on it. The recording camera's report,
// 41, is expected back as the reply.
TEST_F(BroadcasterControlLoopTest, PersonaCameraFormatRepliesWithTheReceiversReportOrLogsARefusal) {
    auto headset = authorisedHeadset();
    Access::isPersonaCameraRequested(*broadcaster) = true;
    camera->report = PersonaCameraReceiverReportMessage{41};
    send(headset, StreamControlMessage::make<Case::personaCameraFormat>({}));
    auto reply = receive(headset);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, StreamControlMessage::make<Case::personaCameraReceiverReport>({41}));

    // A refused format gets no reply and one log line, and the session stays open.
    camera->rejectsFormats = true;
    ScopedLogCapture logs;
    send(headset, StreamControlMessage::make<Case::personaCameraFormat>({}));
    EXPECT_FALSE(receive(headset).has_value());
    EXPECT_EQ(logs.messages("ScreenStreamBroadcaster"),
              std::vector<std::string>{"Invalid Persona camera format: The format cannot be used"});
    EXPECT_FALSE(isClosed(headset));
}

// The first send has no headset connected and must simply complete.
TEST_F(BroadcasterControlLoopTest, SendControlMessageSendsNothingWithoutAControlStreamOrBeforeAuthorisation) {
    run(broadcaster->sendControlMessage(StreamControlMessage::make<Case::heartbeat>()));
    auto headset = connect();
    // Before the headset proved itself only the admission's own messages leave, and the rest succeeds
    // without a word.
    for (auto message : {StreamControlMessage::make<Case::heartbeat>(),
                         StreamControlMessage::make<Case::displayGeometry>(DisplayGeometryMessage{800, 600}),
                         StreamControlMessage::make<Case::personaCameraRequest>({true}),
                         StreamControlMessage::make<Case::pairingRejected>(PairingFailureReason::failed)}) {
        // Before authorisation, heartbeat, geometry and camera request are dropped without error,
        // and only pairingRejected goes out, as the following receives check.
        run(broadcaster->sendControlMessage(std::move(message)));
    }
    auto message = receive(headset);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->messageCase(), Case::pairingRejected);
    EXPECT_FALSE(receive(headset).has_value());
    // Once authorised, the same heartbeat that was dropped earlier reaches the headset.
    authorize();
    run(broadcaster->sendControlMessage(StreamControlMessage::make<Case::heartbeat>()));
    message = receive(headset);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->messageCase(), Case::heartbeat);
}

// Four zero bytes arrive where the broadcaster expects a frame length it can accept; it closes the
// connection, yields only listening and logs nothing.
TEST_F(BroadcasterControlLoopTest, InvalidFrameLengthEndsTheSessionQuietlyAsAnExpectedEnd) {
    auto headset = connect();
    updates();
    ScopedLogCapture logs;
    sendRaw(headset, Bytes{0, 0, 0, 0});
    EXPECT_TRUE(isClosed(headset));
    EXPECT_EQ(updates(), std::vector<State>{State::listening()});
    EXPECT_TRUE(logs.messages("ScreenStreamBroadcaster").empty());
}

// Scroll momentum.

MouseScrollMessage fingerScroll(MouseScrollPhase phase, std::optional<double> velocityX = std::nullopt,
                                std::optional<double> velocityY = std::nullopt) {
    // A finger gesture with deltas 1 and 2 and no momentum phase of its own; the velocities
    // default to absent.
    return MouseScrollMessage{1, 2, phase, MouseScrollMomentumPhase::none, velocityX, velocityY};
}

// Momentum needs an ended phase, momentum phase none and both velocities present, and one axis
// must be large enough in magnitude: 0.9 on both axes is too small, 2 on one axis is enough, and
// -400 shows the sign does not matter.
TEST_F(BroadcasterControlLoopTest, MomentumStartsOnlyFromAnEndedGestureWithEnoughVelocity) {
    struct Row {
        const char* name;
        MouseScrollMessage message;
        bool starts;
    };
    const std::vector<Row> cases{
        {"slow", fingerScroll(MouseScrollPhase::ended, 0.5, 0.9), false},
        {"no velocity", fingerScroll(MouseScrollPhase::ended), false},
        {"one velocity", fingerScroll(MouseScrollPhase::ended, 300, std::nullopt), false},
        {"still moving", fingerScroll(MouseScrollPhase::changed, 300, 300), false},
        {"own momentum",
         MouseScrollMessage{1, 2, MouseScrollPhase::ended, MouseScrollMomentumPhase::begin, 300, 300}, false},
        {"vertical", fingerScroll(MouseScrollPhase::ended, 0.5, 2), true},
        {"negative", fingerScroll(MouseScrollPhase::ended, -400, 0), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto headset = authorisedHeadset();
        send(headset, StreamControlMessage::make<Case::mouseScroll>(testCase.message));
        EXPECT_EQ(Access::isScrollMomentumRunning(*broadcaster), testCase.starts);
        ASSERT_FALSE(input.scrolls.empty());
        // The gesture's own scroll goes first, unchanged.
        EXPECT_EQ(input.scrolls[0], (RecordingRemoteInputSink::Scroll{1, 2, testCase.message.phase,
                                                                      testCase.message.momentumPhase}));
        // Ending the session between rows means each row starts with no momentum running.
        run(broadcaster->endSession(nullptr, std::nullopt, true, true));
        drain();
    }
}

TEST_F(BroadcasterControlLoopTest, MomentumDecaysTickByTickAndEndsOnce) {
    auto headset = authorisedHeadset();
    send(headset,
         StreamControlMessage::make<Case::mouseScroll>(fingerScroll(MouseScrollPhase::ended, 0.5, 600)));
    // The 200-tick cap keeps the loop bounded if momentum never stops.
    for (int tick = 0; tick < 200 && Access::isScrollMomentumRunning(*broadcaster); ++tick) {
        advanceOneTick();
    }
    ASSERT_FALSE(Access::isScrollMomentumRunning(*broadcaster));
    const auto& scrolls = input.scrolls;
    ASSERT_GE(scrolls.size(), 4u);
    // 600 units/s falls below 1 after about ln(600)/6 s: some 64 ticks.
    EXPECT_NEAR(static_cast<double>(scrolls.size()), 66.0, 3.0);
    EXPECT_EQ(scrolls[1].momentumPhase, MouseScrollMomentumPhase::begin);
    // Index 0 is the gesture's own scroll and the last entry is the end, so only the momentum
    // ticks in between are checked.
    for (std::size_t index = 1; index + 1 < scrolls.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(scrolls[index].deltaX, 0.0)
            << "a horizontal velocity below 1 is dropped from the first tick";
        EXPECT_EQ(scrolls[index].phase, MouseScrollPhase::none);
        if (index > 1) {
            EXPECT_EQ(scrolls[index].momentumPhase, MouseScrollMomentumPhase::continuous);
            EXPECT_LT(scrolls[index].deltaY, scrolls[index - 1].deltaY);
        }
    }
    // The first momentum delta is the velocity after one tick of decay, times one tick: 600 ×
    // e^-0.1 / 60 ≈ 542.9 / 60 ≈ 9.05.
    EXPECT_NEAR(scrolls[1].deltaY, 600 * std::exp(-6.0 / 60) / 60, 1e-6);
    EXPECT_EQ(scrolls.back(), (RecordingRemoteInputSink::Scroll{0, 0, MouseScrollPhase::none,
                                                                MouseScrollMomentumPhase::end}));
    // Exactly one end should be posted, however many ticks ran.
    const auto ends = std::count_if(scrolls.begin(), scrolls.end(), [](const auto& scroll) {
        return scroll.momentumPhase == MouseScrollMomentumPhase::end;
    });
    EXPECT_EQ(ends, 1);
}

// The scrolls are the gesture's own scroll, the begin posted on send and then one tick that comes
// 50 ms late.
TEST_F(BroadcasterControlLoopTest, LateTickScalesItsDeltaByTheElapsedTime) {
    auto headset = authorisedHeadset();
    send(headset,
         StreamControlMessage::make<Case::mouseScroll>(fingerScroll(MouseScrollPhase::ended, 0, 3000)));
    clock.advance(50ms);
    drain();
    ASSERT_EQ(input.scrolls.size(), 3u);
    // 3000 × e^-0.1 ≈ 2714.5 after the begin. A 50 ms gap decays this by e^-0.3 to about 2011.0,
    // and the delta is that times 0.05, about 100.6, rather than one 1/60 s step.
    const double firstVelocity = 3000 * std::exp(-6.0 / 60);
    const double secondVelocity = firstVelocity * std::exp(-6.0 * 0.05);
    EXPECT_NEAR(input.scrolls[2].deltaY, secondVelocity * 0.05, 1e-6);
}

// A relative move and a headset-sent momentum scroll leave momentum running. A click, an absolute
// position and a new finger scroll stop it, and each of these first posts an end scroll before its
// own event.
TEST_F(BroadcasterControlLoopTest, WhatInterruptsMomentum) {
    using Scroll = RecordingRemoteInputSink::Scroll;
    const Scroll end{0, 0, MouseScrollPhase::none, MouseScrollMomentumPhase::end};
    struct Row {
        const char* name;
        StreamControlMessage message;
        bool stops;
        std::vector<std::string> events;
    };
    const std::vector<Row> cases{
        {"move", StreamControlMessage::make<Case::mouseMove>({3, 4}), false, {"moveBy"}},
        {"click", StreamControlMessage::make<Case::mouseClick>({}), true, {"scroll", "mouseButton"}},
        {"position", StreamControlMessage::make<Case::mousePosition>({0.5, 0.5}), true, {"scroll", "moveTo"}},
        {"finger scroll",
         StreamControlMessage::make<Case::mouseScroll>(fingerScroll(MouseScrollPhase::began)),
         true,
         {"scroll", "scroll"}},
        {"headset momentum",
         StreamControlMessage::make<Case::mouseScroll>(MouseScrollMessage{
             0, 1, MouseScrollPhase::none, MouseScrollMomentumPhase::continuous, std::nullopt, std::nullopt}),
         false,
         {"scroll"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto headset = authorisedHeadset();
        send(headset,
             StreamControlMessage::make<Case::mouseScroll>(fingerScroll(MouseScrollPhase::ended, 0, 900)));
        ASSERT_TRUE(Access::isScrollMomentumRunning(*broadcaster));
        // Clearing the recorders keeps the momentum begin out of the comparison, so only what the
        // interrupting message caused is checked.
        input.events.clear();
        input.scrolls.clear();
        send(headset, testCase.message);
        EXPECT_EQ(input.events, testCase.events);
        EXPECT_EQ(Access::isScrollMomentumRunning(*broadcaster), !testCase.stops);
        if (testCase.stops) {
            ASSERT_FALSE(input.scrolls.empty());
            EXPECT_EQ(input.scrolls[0], end);
            // The stopped task posts nothing more.
            input.scrolls.clear();
            // Two more ticks give a stopped task the chance to post again; nothing should arrive.
            advanceOneTick();
            advanceOneTick();
            EXPECT_TRUE(input.scrolls.empty());
        }
        run(broadcaster->endSession(nullptr, std::nullopt, true, true));
        drain();
    }
}

// The first momentum runs one tick before the opposite gesture arrives.
TEST_F(BroadcasterControlLoopTest, NewMomentumReplacesTheOldWithoutAnEndInBetween) {
    auto headset = authorisedHeadset();
    send(headset,
         StreamControlMessage::make<Case::mouseScroll>(fingerScroll(MouseScrollPhase::ended, 0, 900)));
    advanceOneTick();
    input.scrolls.clear();
    // A gesture that ends with momentum: its own scroll (with momentum phase none) stops the old momentum,
    // which posts one end; the replacement then begins.
    send(headset,
         StreamControlMessage::make<Case::mouseScroll>(fingerScroll(MouseScrollPhase::ended, 0, -900)));
    ASSERT_GE(input.scrolls.size(), 3u);
    EXPECT_EQ(input.scrolls[0].momentumPhase, MouseScrollMomentumPhase::end);
    EXPECT_EQ(input.scrolls[1].momentumPhase, MouseScrollMomentumPhase::none);
    EXPECT_EQ(input.scrolls[2].momentumPhase, MouseScrollMomentumPhase::begin);
    // The replacement's negative velocity gives negative deltas from its very first tick.
    EXPECT_LT(input.scrolls[2].deltaY, 0);
    // The same 200-tick cap bounds the loop while the replacement decays.
    for (int tick = 0; tick < 200 && Access::isScrollMomentumRunning(*broadcaster); ++tick) {
        advanceOneTick();
    }
    // Counted over everything since the second gesture, expecting the stopped momentum's end and
    // the replacement's own end.
    const auto ends = std::count_if(input.scrolls.begin(), input.scrolls.end(), [](const auto& scroll) {
        return scroll.momentumPhase == MouseScrollMomentumPhase::end;
    });
    EXPECT_EQ(ends, 2) << "one for the stopped momentum, one for the replacement";
}

}  // namespace
}  // namespace quillbridge
