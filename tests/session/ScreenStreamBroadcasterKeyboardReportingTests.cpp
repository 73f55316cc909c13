/*
 * Tests how the broadcaster reports the host keyboard to a ready, authorised headset. Layout
 * reports depend on two reads 50 ms apart agreeing, and snapshots are cached for each type
 * preference. Host layout-change notices are observed once for the broadcaster's lifetime. Lock
 * states come from a 500 ms poll and from change callbacks, and each is sent only when it differs
 * from the last state sent. A subclass moves keyboard reads onto a one-thread blocking-work pool
 * and shows that a busy pool delays only the keyboard reports.
 */
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/BlockingWorkPool.hpp"
#include "session/ScreenStreamBroadcasterStreamsFixture.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

const KeyboardInputSourceIdentity usLayout{"com.example.keylayout.US", "U.S.", {"en"}};
const KeyboardInputSourceIdentity germanLayout{"com.example.keylayout.German", "German", {"de"}};

class KeyboardReportingTest : public ScreenStreamBroadcasterStreamsFixture {
protected:
    // receiverReady is sent after authorisation, and the keyboard reports are checked only once it
    // has been sent.
    Headset readyHeadset() {
        auto headset = authorizedHeadset();
        send(headset, StreamControlMessage::make<Case::receiverReady>());
        return headset;
    }

    std::vector<KeyboardLayoutSnapshot> layouts(Headset& headset) {
        return only<Case::keyboardLayout>(messages(headset));
    }
};

TEST_F(KeyboardReportingTest, LayoutIsReportedOnceTwoReadsFiftyMillisecondsApartAgree) {
    struct Example {
        const char* name;
        std::vector<std::optional<KeyboardInputSourceIdentity>> reads;
        std::optional<std::string> reported;
        int readsMade;
    };
    // Traced: "switching" reads US, German, German, and reads 2 and 3 agree, giving 3 reads. "None
    // at first" needs 4 reads because two agreeing empty reads do not count as settled. "Never
    // settles" stops at 10 reads with no report, even though reads 11 and 12 would agree.
    const std::vector<Example> examples{
        {"stable", {usLayout}, usLayout.inputSourceID, 2},
        {"switching", {usLayout, germanLayout, germanLayout}, germanLayout.inputSourceID, 3},
        {"none at first", {std::nullopt, std::nullopt, usLayout, usLayout}, usLayout.inputSourceID, 4},
        {"never settles",
         {usLayout, germanLayout, usLayout, germanLayout, usLayout, germanLayout, usLayout, germanLayout,
          usLayout, germanLayout, usLayout, usLayout},
         std::nullopt,
         10},
        {"no layout", {std::nullopt}, std::nullopt, 10},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        keyboard.inputSources.assign(example.reads.begin(), example.reads.end());
        keyboard.inputSourceReadCount = 0;
        auto headset = readyHeadset();
        // Discards whatever was sent during setup, so later filters see only the reports made
        // while the clock runs.
        messages(headset);
        // Twelve steps of 50 ms leave room beyond the 10-read limit, so a missing report cannot be
        // caused by running out of time.
        for (int step = 0; step < 12; ++step) {
            clock.advance(50ms);
            drain();
        }
        const auto sent = layouts(headset);
        EXPECT_EQ(keyboard.inputSourceReadCount, example.readsMade);
        if (example.reported) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].inputSourceID, *example.reported);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        // Ending the session between examples gives each example a fresh session and refresh.
        run(broadcaster->endSession(nullptr, State::idle(), true, true));
        drain();
    }
}

TEST_F(KeyboardReportingTest, NewerRefreshReplacesTheOlderAndSnapshotsAreCachedPerPreference) {
    keyboard.inputSources = {usLayout};
    keyboard.specialKeyStyle = KeyboardSpecialKeyStyle::rightToLeft;
    auto headset = readyHeadset();
    // A Caps Lock press restarts the refresh before the first one settled: one report only.
    send(headset, StreamControlMessage::make<Case::keyboardEvent>(
                      {RemoteKeyboardKey::capsLock, KeyboardEventPhase::pressed}));
    clock.advance(50ms);
    drain();
    auto sent = layouts(headset);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].specialKeyStyle, KeyboardSpecialKeyStyle::rightToLeft);
    EXPECT_EQ(keyboard.snapshotBuildCount, 1);

    send(headset, StreamControlMessage::make<Case::keyboardEvent>(
                      {RemoteKeyboardKey::capsLock, KeyboardEventPhase::pressed}));
    clock.advance(50ms);
    drain();
    EXPECT_EQ(layouts(headset).size(), 1u);
    // The second press reports the same layout again, and its snapshot comes from the cache built
    // for the current preference.
    EXPECT_EQ(keyboard.snapshotBuildCount, 1);  // from the cache

    send(headset, StreamControlMessage::make<Case::keyboardTypePreference>({KeyboardTypePreference::iso}));
    clock.advance(50ms);
    drain();
    sent = layouts(headset);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].effectivePreference, KeyboardTypePreference::iso);
    // A different preference has no cached snapshot yet, so one more is built.
    EXPECT_EQ(keyboard.snapshotBuildCount, 2);
}

TEST_F(KeyboardReportingTest, HostLayoutChangesAreObservedOnceAndReportedOnlyToAnAuthorisedHeadset) {
    run(broadcaster->startObservingKeyboardLayoutChanges());
    // Starting twice still starts the observer only once.
    run(broadcaster->startObservingKeyboardLayoutChanges());
    EXPECT_EQ(layoutChanges.startCount, 1);

    // Before authorisation a change refreshes but reports nothing.
    keyboard.inputSources = {usLayout};
    auto unauthorised = connect();
    layoutChanges.change();
    drain();
    clock.advance(50ms);
    drain();
    // The notice triggers a refresh, but with no authorised headset the layout is never read.
    EXPECT_EQ(keyboard.inputSourceRefreshCount, 1);
    EXPECT_EQ(keyboard.inputSourceReadCount, 0);
    EXPECT_TRUE(layouts(unauthorised).empty());
    run(broadcaster->endSession(nullptr, State::idle(), true, true));
    drain();

    auto headset = readyHeadset();
    clock.advance(50ms);
    drain();
    ASSERT_EQ(layouts(headset).size(), 1u);

    // Two changes within 50 ms: one report, of the layout they settled on.
    keyboard.inputSources = {germanLayout};
    layoutChanges.change();
    drain();
    layoutChanges.change();
    drain();
    clock.advance(50ms);
    drain();
    clock.advance(50ms);
    drain();
    const auto sent = layouts(headset);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].inputSourceID, germanLayout.inputSourceID);

    // The observer lives as long as the broadcaster; a notice that raced with its end finds nothing.
    run(broadcaster->stop());
    drain();
    // Stopping the broadcaster leaves the observer running; only destroying the broadcaster ends
    // it.
    EXPECT_TRUE(layoutChanges.isRunning);
    broadcaster.reset();
    drain();
    EXPECT_FALSE(layoutChanges.isRunning);
    const int refreshes = keyboard.inputSourceRefreshCount;
    // A notice that arrives after the broadcaster is gone triggers no refresh.
    layoutChanges.changed();
    drain();
    EXPECT_EQ(keyboard.inputSourceRefreshCount, refreshes);
}

TEST_F(KeyboardReportingTest, LockStatesAreSentWhenTheyChangeFromThePollAndFromKeyPresses) {
    keyboard.lockState = {false, std::nullopt};
    auto headset = readyHeadset();
    auto sent = only<Case::keyboardLockState>(messages(headset));
    // The first lock-state pass runs as soon as the headset is ready, without waiting for the
    // poll.
    ASSERT_EQ(sent.size(), 1u);  // the first pass runs at once
    EXPECT_FALSE(sent[0].capsLock);

    clock.advance(500ms);
    drain();
    // One poll interval with an unchanged state sends nothing.
    EXPECT_TRUE(only<Case::keyboardLockState>(messages(headset)).empty());
    EXPECT_EQ(keyboard.capsLockRefreshCount, 1);

    // Going from no value to true counts as a change, so it is sent.
    keyboard.lockState = {false, true};  // absent and false differ
    clock.advance(500ms);
    drain();
    sent = only<Case::keyboardLockState>(messages(headset));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].languageSwitchIsLatin, true);

    ASSERT_TRUE(keyboard.lockStateDidChange);
    keyboard.lockStateDidChange({true, true});
    // The same state reported twice through the callback is sent only once.
    keyboard.lockStateDidChange({true, true});
    drain();
    sent = only<Case::keyboardLockState>(messages(headset));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].capsLock);
}

TEST_F(KeyboardReportingTest, LockStateIsRecordedOnlyAfterASuccessfulSend) {
    keyboard.lockState = {true, std::nullopt};
    auto headset = readyHeadset();
    EXPECT_EQ(only<Case::keyboardLockState>(messages(headset)).size(), 1u);
    // A new session starts with nothing sent: the same state goes out again.
    run(broadcaster->endSession(nullptr, State::idle(), true, true));
    drain();
    auto next = readyHeadset();
    // The state sent in the previous session is not carried over, so the same state is sent again.
    EXPECT_EQ(only<Case::keyboardLockState>(messages(next)).size(), 1u);
    // Nothing is sent, nor recorded, while the session is not authorised.
    run(broadcaster->endSession(nullptr, State::idle(), true, true));
    drain();
    auto unauthorised = connect();
    // Without authorisation the state is neither sent nor recorded as sent.
    keyboard.lockStateDidChange({false, std::nullopt});
    drain();
    EXPECT_TRUE(messages(unauthorised).empty());
}

// With a blocking-work pool the keyboard is read there: a busy pool holds up the keyboard's reports, while
// the control stream goes on.
class KeyboardReportingOnPoolTest : public KeyboardReportingTest {
protected:
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        KeyboardReportingTest::adjust(dependencies);
        dependencies.blockingWork = &pool;
    }

    void TearDown() override {
        // Releasing the gate first lets the pool's thread finish the held task, so stopping the
        // broadcaster in the base TearDown does not wait on a blocked pool.
        release();
        KeyboardReportingTest::TearDown();
    }

    // Keeps the pool's only thread busy until release().
    void hold() {
        // The task waits on a shared future of the gate. With one thread in the pool, every
        // keyboard read queued after it waits too.
        pool.tryPost([held = gate.get_future().share()] { held.wait(); });
    }
    void release() {
        // The flag makes release safe to call twice, since a promise's value can only be set once.
        if (!released) {
            released = true;
            gate.set_value();
        }
    }

    BlockingWorkPool pool{1};
    std::promise<void> gate;
    bool released = false;
};

TEST_F(KeyboardReportingOnPoolTest, ABusyKeyboardHoldsUpItsReportsButNotTheControlStream) {
    keyboard.inputSources = {usLayout};
    keyboard.lockState = {true, std::nullopt};
    hold();
    auto headset = readyHeadset();
    // The clock synchronization request is answered while the pool is still held, which shows the
    // control stream is not blocked.
    send(headset, StreamControlMessage::make<Case::clockSynchronizationRequest>({7, 1}));
    auto answered = messages(headset);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_TRUE(answered[0].get<Case::clockSynchronizationResponse>());
    // No refresh has run, because the keyboard work is still queued behind the held task.
    EXPECT_EQ(keyboard.inputSourceRefreshCount, 0);

    // Once the pool is free the layout settles (two reads 50 ms apart) and both reports go out.
    release();
    std::vector<StreamControlMessage> reports;
    // The clock is advanced on every turn so the two reads 50 ms apart can happen. Messages are
    // collected as they arrive because messages() takes them off the stream.
    ASSERT_TRUE(runUntil([&] {
        clock.advance(50ms);
        for (auto& message : messages(headset)) {
            reports.push_back(std::move(message));
        }
        return !only<Case::keyboardLayout>(reports).empty();
    }));
    const auto sentLayouts = only<Case::keyboardLayout>(reports);
    ASSERT_EQ(sentLayouts.size(), 1u);
    EXPECT_EQ(sentLayouts[0].inputSourceID, usLayout.inputSourceID);
    const auto lockStates = only<Case::keyboardLockState>(reports);
    ASSERT_FALSE(lockStates.empty());
    EXPECT_TRUE(lockStates[0].capsLock);
}

}  // namespace
}  // namespace quillbridge
