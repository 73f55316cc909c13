/*
 * Tests how SystemAudioMuteController mutes the usable outputs for a session and later unmutes
 * only what it muted itself and nobody changed since. Each test writes device states into a shared
 * state object, which fake mute controls, a fake routing and a fake restore record read and
 * change. The controller is built lazily through a fixture accessor, then the test calls
 * muteOutputDevices and restoreSavedMuteStates and checks the shared state, the routing journal
 * and the saved records. The fixtures stack: the base one passes only mute controls, the routing
 * one adds routing, and the record one adds a restore record and a guard. Building late matters,
 * because construction alone already recovers routing and unmutes what an earlier record names.
 */
#include "capture/SystemAudioMuteController.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeAudioOutputMuteControls.hpp"
#include "support/FakeSystemAudioRestoreRecord.hpp"
#include "support/FakeSystemAudioRouting.hpp"

namespace quillbridge {
namespace {

using MuteControlsState = FakeAudioOutputMuteControls::State;

// Fixture that shares one State object between the test and the fake mute controls, so the test
// can set device states before a session and act as the user during one.
class SystemAudioMuteControllerTest : public testing::Test {
protected:
    // Outputs "speakers" and "headphones", with the given states before the session.
    void setUpOutputs(bool speakersMuted, bool headphonesMuted) {
        state_->outputs = {"speakers", "headphones"};
        state_->controls["speakers"].muted = speakersMuted;
        state_->controls["headphones"].muted = headphonesMuted;
    }
    // Built on first use rather than in the constructor, so a test can finish setting up state_
    // first; resetting controller_ makes the next call build a new controller on whatever state_
    // then holds.
    SystemAudioMuteController& controller() {
        if (!controller_) {
            controller_ = std::make_unique<SystemAudioMuteController>(
                std::make_unique<FakeAudioOutputMuteControls>(state_));
        }
        return *controller_;
    }

    // Each fake built from this pointer keeps sharing it, so replacing state_ only affects
    // controllers built afterwards.
    std::shared_ptr<MuteControlsState> state_ = std::make_shared<MuteControlsState>();
    std::unique_ptr<SystemAudioMuteController> controller_;
};

// One mute change made as the user while a session is in force, applied through userSetsMute in
// list order.
struct UserChange {
    std::string control;
    bool muted;
};

// One row of the restore table: states before the session, the user's changes during it, and the
// states expected after restoring.
struct RestoreCase {
    const char* name;
    bool speakersMutedBefore;
    bool headphonesMutedBefore;
    std::vector<UserChange> userChangesDuringSession;
    bool speakersMutedAfter;
    bool headphonesMutedAfter;
};

TEST_F(SystemAudioMuteControllerTest, RestorePutsBackOnlyWhatItMutedAndNobodyTouched) {
    // The rows trace one rule: restore unmutes an output only if it was unmuted before and no user
    // change reached it during the session. In "user unmutes and mutes again" the speakers end
    // muted because the user touched them; in the last row the headphones, muted before, stay
    // unmuted as the user left them.
    const RestoreCase cases[] = {
        {"both unmuted before", false, false, {}, false, false},
        {"one muted by the user before", false, true, {}, false, true},
        {"both muted before", true, true, {}, true, true},
        {"user unmutes during the session", false, false, {{"speakers", false}}, false, false},
        {"user unmutes and mutes again",
         false,
         false,
         {{"speakers", false}, {"speakers", true}},
         true,
         false},
        {"user unmutes an output muted before", false, true, {{"headphones", false}}, false, false},
    };
    for (const RestoreCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh state and controller per row keeps one row's saved states and observers out of
        // the next; resetting destroys the previous row's controller, which restores on the old
        // state object, not the new one.
        state_ = std::make_shared<MuteControlsState>();
        controller_.reset();
        setUpOutputs(testCase.speakersMutedBefore, testCase.headphonesMutedBefore);

        ASSERT_TRUE(controller().muteOutputDevices().has_value());
        EXPECT_TRUE(controller().isActive());
        // Both outputs end muted whatever they were before, including one the user had muted
        // already.
        EXPECT_TRUE(state_->muted("speakers"));
        EXPECT_TRUE(state_->muted("headphones"));
        for (const UserChange& change : testCase.userChangesDuringSession) {
            state_->userSetsMute(change.control, change.muted);
        }

        controller().restoreSavedMuteStates();
        EXPECT_FALSE(controller().isActive());
        EXPECT_EQ(state_->muted("speakers"), testCase.speakersMutedAfter);
        EXPECT_EQ(state_->muted("headphones"), testCase.headphonesMutedAfter);
        // After a restore the controller watches no output any longer, whichever row ran.
        EXPECT_FALSE(state_->isObserved("speakers"));
        EXPECT_FALSE(state_->isObserved("headphones"));
    }
}

TEST_F(SystemAudioMuteControllerTest, MutingTwiceMutesOnceAndRestoringWhenIdleDoesNothing) {
    setUpOutputs(false, false);
    // Three entries but two devices: the write counts below show the duplicate is set only once.
    state_->outputs.push_back("speakers");  // The same device in two roles.

    // With no session in force a restore writes nothing.
    controller().restoreSavedMuteStates();
    EXPECT_EQ(state_->writes, 0);

    ASSERT_TRUE(controller().muteOutputDevices().has_value());
    ASSERT_TRUE(controller().muteOutputDevices().has_value());
    // Two writes in all: one per distinct device on the first call, none on the second because a
    // session is already in force.
    EXPECT_EQ(state_->writes, 2);

    controller().restoreSavedMuteStates();
    controller().restoreSavedMuteStates();
    // The first restore adds two writes, one unmute per device; the second finds nothing to
    // restore and adds none, so the total is 4.
    EXPECT_EQ(state_->writes, 4);
    EXPECT_FALSE(state_->muted("speakers"));
}

TEST_F(SystemAudioMuteControllerTest, AMuteAfterARestoreSavesTheStatesAfresh) {
    setUpOutputs(false, false);
    ASSERT_TRUE(controller().muteOutputDevices().has_value());
    controller().restoreSavedMuteStates();

    // Between sessions the user mutes the headphones; the next session must keep them muted afterwards.
    state_->userSetsMute("headphones", true);
    // This mute saves states anew, so the headphones now count as muted before the session and
    // stay muted after the restore.
    ASSERT_TRUE(controller().muteOutputDevices().has_value());
    controller().restoreSavedMuteStates();
    EXPECT_FALSE(state_->muted("speakers"));
    EXPECT_TRUE(state_->muted("headphones"));
}

TEST_F(SystemAudioMuteControllerTest, ControlsThatCannotBeUsedAreSkipped) {
    setUpOutputs(false, false);
    // "headphones" rejects writes, "hdmi" cannot be observed, and "missing" gets no entry in
    // controls; only "speakers" is fully usable.
    state_->outputs = {"speakers", "headphones", "hdmi", "missing"};
    state_->controls["headphones"].writable = false;
    state_->controls["hdmi"].observable = false;

    // Collects log messages for the comparison below.
    ScopedLogCapture logs;
    ASSERT_TRUE(controller().muteOutputDevices().has_value());
    EXPECT_TRUE(state_->muted("speakers"));
    EXPECT_FALSE(state_->muted("headphones"));
    EXPECT_FALSE(state_->muted("hdmi"));
    // A control whose write failed is no longer watched, so the restore leaves it alone.
    EXPECT_FALSE(state_->isObserved("headphones"));
    // Only the two unusable controls are logged, in output order; "missing" adds no message.
    EXPECT_EQ(logs.messages("SystemAudioMuteController"),
              (std::vector<std::string>{"Could not set output mute property: device=headphones",
                                        "Could not observe output mute state: device=hdmi"}));

    // Restore unmutes the speakers, the only output this session muted.
    controller().restoreSavedMuteStates();
    EXPECT_FALSE(state_->muted("speakers"));
}

TEST_F(SystemAudioMuteControllerTest, NoSettableControlIsAnErrorAndLeavesNothingInForce) {
    struct Case {
        const char* name;
        std::vector<std::string> outputs;
        bool writable;
    };
    // Either no output at all or a sole output that rejects writes leaves nothing muted, which
    // muteOutputDevices reports as noSettableMuteControl.
    const Case cases[] = {
        {"no outputs", {}, true},
        {"read-only control", {"speakers"}, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        state_ = std::make_shared<MuteControlsState>();
        controller_.reset();
        state_->outputs = testCase.outputs;
        // Set even in the row with no outputs, where it has no effect.
        state_->controls["speakers"].writable = testCase.writable;

        ScopedLogCapture logs;
        auto result = controller().muteOutputDevices();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), MuteError::noSettableMuteControl);
        // No session stays in force after the error, so a later restore has nothing to undo.
        EXPECT_FALSE(controller().isActive());
    }
    EXPECT_EQ(muteErrorDescription(MuteError::noSettableMuteControl),
              "The active audio output device does not provide a settable mute control.");
}

TEST_F(SystemAudioMuteControllerTest, DestroyingTheControllerRestores) {
    setUpOutputs(false, true);
    ASSERT_TRUE(controller().muteOutputDevices().has_value());
    // Destroying the controller mid-session unmutes the speakers and stops watching them, while
    // the headphones keep the mute they had before.
    controller_.reset();
    EXPECT_FALSE(state_->muted("speakers"));
    EXPECT_TRUE(state_->muted("headphones"));
    EXPECT_FALSE(state_->isObserved("speakers"));
}

// Same fixture, but the controller also gets a fake routing whose calls are listed in a journal
// and whose routed() tells whether a routing is in place.
class SystemAudioMuteControllerRoutingTest : public SystemAudioMuteControllerTest {
protected:
    // Same lazy building as controller(); both share controller_, so a test uses one accessor or
    // the other.
    SystemAudioMuteController& routedController() {
        if (!controller_) {
            controller_ = std::make_unique<SystemAudioMuteController>(
                std::make_unique<FakeAudioOutputMuteControls>(state_),
                std::make_unique<FakeSystemAudioRouting>(routing_));
        }
        return *controller_;
    }
    std::vector<std::string> journal() { return routing_->journal(); }

    std::shared_ptr<FakeSystemAudioRouting::State> routing_ =
        std::make_shared<FakeSystemAudioRouting::State>();
};

TEST_F(SystemAudioMuteControllerRoutingTest, SoundGoesToTheCaptureBeforeMutingAndBackBeforeUnmuting) {
    setUpOutputs(false, false);
    // Whether the speakers were muted at each routing call.
    std::vector<bool> speakersMutedAtCall;
    // Called on each routing call, so it snapshots whether the speakers were muted at that moment.
    routing_->observer = [&](const std::string&) {
        speakersMutedAtCall.push_back(state_->muted("speakers"));
    };

    // A routing left by an earlier run is undone first; not muting moves nothing.
    routedController().restoreSavedMuteStates();
    // This first accessor call builds the controller, and the journal holds only its recover call:
    // a restore while idle routes nothing.
    EXPECT_EQ(journal(), (std::vector<std::string>{"recover"}));

    ASSERT_TRUE(routedController().muteOutputDevices().has_value());
    // The second mute neither routes nor mutes again: the journal below holds one route.
    ASSERT_TRUE(routedController().muteOutputDevices().has_value());
    EXPECT_TRUE(routing_->routed());
    EXPECT_TRUE(state_->muted("speakers"));

    routedController().restoreSavedMuteStates();
    routedController().restoreSavedMuteStates();
    EXPECT_FALSE(routing_->routed());
    EXPECT_FALSE(state_->muted("speakers"));
    // The three entries pair with the snapshots {false, false, true}: recover and route happen
    // while the speakers are still unmuted, so routing comes before muting, and restore happens
    // while they are still muted, so routing is put back before unmuting.
    EXPECT_EQ(journal(), (std::vector<std::string>{"recover", "route", "restore"}));
    EXPECT_EQ(speakersMutedAtCall, (std::vector<bool>{false, false, true}));
}

TEST_F(SystemAudioMuteControllerRoutingTest, TheRoutingFollowsWhetherMutingIsInForce) {
    struct Case {
        const char* name;
        bool refusesRouting;
        bool writable;
        bool muted;
        std::vector<std::string> journalAfterMute;
    };
    // First row: routing is refused but the outputs are writable, so the mute succeeds with
    // nothing routed and the journal stops at route. Second row: routing works but nothing can be
    // written, so the mute fails and the routing it made is undone at once, leaving routed()
    // false.
    const Case cases[] = {
        {"a refused routing still mutes", true, true, true, {"recover", "route"}},
        {"nothing muted undoes the routing", false, false, false, {"recover", "route", "restore"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        state_ = std::make_shared<MuteControlsState>();
        routing_ = std::make_shared<FakeSystemAudioRouting::State>();
        controller_.reset();
        setUpOutputs(false, false);
        state_->controls["speakers"].writable = testCase.writable;
        state_->controls["headphones"].writable = testCase.writable;
        routing_->refusesRouting = testCase.refusesRouting;

        EXPECT_EQ(routedController().muteOutputDevices().has_value(), testCase.muted);
        EXPECT_EQ(state_->muted("speakers"), testCase.muted);
        EXPECT_FALSE(routing_->routed());
        EXPECT_EQ(journal(), testCase.journalAfterMute);
        // Nothing routed: nothing to put back.
        routedController().restoreSavedMuteStates();
        EXPECT_EQ(journal(), testCase.journalAfterMute);
    }
}

// Destruction during a session undoes both the routing and the mute, with one restore entry in the
// journal.
TEST_F(SystemAudioMuteControllerRoutingTest, DestroyingTheControllerPutsTheSoundBack) {
    setUpOutputs(false, false);
    ASSERT_TRUE(routedController().muteOutputDevices().has_value());
    controller_.reset();
    EXPECT_FALSE(routing_->routed());
    EXPECT_FALSE(state_->muted("speakers"));
    EXPECT_EQ(journal(), (std::vector<std::string>{"recover", "route", "restore"}));
}

// The record kept outside the host's process: what the host muted, written before it mutes, so that a guard
// or the next start can unmute exactly that after the host died.
class SystemAudioMuteControllerRecordTest : public SystemAudioMuteControllerRoutingTest {
protected:
    // Adds a restore record and a guard to the routed setup; record_ and guard_ let the test read
    // what was saved and how often the guard was asked to start.
    SystemAudioMuteController& recordingController() {
        if (!controller_) {
            controller_ = std::make_unique<SystemAudioMuteController>(
                std::make_unique<FakeAudioOutputMuteControls>(state_),
                std::make_unique<FakeSystemAudioRouting>(routing_),
                std::make_unique<FakeSystemAudioRestoreRecord>(record_),
                std::make_unique<FakeSystemAudioRestoreGuard>(guard_));
        }
        return *controller_;
    }
    using Names = std::set<std::string>;

    // current() gives the saved names, or nullopt once nothing is recorded; saves lists every save
    // in order.
    std::shared_ptr<FakeSystemAudioRestoreRecord::State> record_ =
        std::make_shared<FakeSystemAudioRestoreRecord::State>();
    std::shared_ptr<FakeSystemAudioRestoreGuard::State> guard_ =
        std::make_shared<FakeSystemAudioRestoreGuard::State>();
};

TEST_F(SystemAudioMuteControllerRecordTest, WhatTheHostMutesIsRecordedBeforeItIsMutedAndUntilRestored) {
    // The headphones were muted by the user before the session: never the host's to unmute.
    setUpOutputs(false, true);
    // At each save: whether routing and the speakers' mute had happened yet.
    std::vector<std::pair<bool, bool>> routedAndMutedAtSave;
    // Runs at each save, so the test can see what had happened by then.
    record_->observer = [&](const Names&) {
        routedAndMutedAtSave.emplace_back(routing_->routed(), state_->muted("speakers"));
    };

    ASSERT_TRUE(recordingController().muteOutputDevices().has_value());
    EXPECT_EQ(guard_->calls, 1) << "the guard watches before anything changes";
    EXPECT_EQ(record_->current(), Names{"speakers"});
    // Two saves: an empty one, then one naming only the speakers; the headphones, muted before,
    // never appear.
    EXPECT_EQ(record_->saves, (std::vector<Names>{{}, {"speakers"}}));
    // The pairs read {false, false} then {true, false}: the routing came only after the first
    // save, and the mute only after the second.
    EXPECT_EQ(routedAndMutedAtSave, (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}}))
        << "recorded before routing, and before muting";

    // The user's own choice during the session is not the host's to undo after a crash either.
    state_->userSetsMute("speakers", false);
    state_->userSetsMute("speakers", true);
    EXPECT_TRUE(recordingController().isActive());
    // The user touching the speakers drops them from the record at once, although the session is
    // still in force.
    EXPECT_EQ(record_->current(), Names{});

    recordingController().restoreSavedMuteStates();
    EXPECT_EQ(record_->current(), std::nullopt) << "nothing left to restore";
    // The speakers stay muted as the user left them, since the user had touched them.
    EXPECT_TRUE(state_->muted("speakers"));
    EXPECT_TRUE(state_->muted("headphones"));

    // The next session starts the guard again (it is started once; the fake counts each ask).
    ASSERT_TRUE(recordingController().muteOutputDevices().has_value());
    EXPECT_EQ(guard_->calls, 2);
    EXPECT_EQ(record_->current(), Names{}) << "both muted before: nothing is the host's to unmute";
}

TEST_F(SystemAudioMuteControllerRecordTest, AnOutputThatCannotBeUnmutedStaysRecorded) {
    setUpOutputs(false, false);
    ASSERT_TRUE(recordingController().muteOutputDevices().has_value());
    // Names is a std::set, so the expected names compare in sorted order.
    EXPECT_EQ(record_->current(), (Names{"headphones", "speakers"}));
    // Read-only speakers cannot be unmuted by the coming restore.
    state_->controls["speakers"].writable = false;
    recordingController().restoreSavedMuteStates();
    // Only the headphones, which were unmuted, leave the record; the speakers stay named.
    EXPECT_EQ(record_->current(), Names{"speakers"}) << "for the guard and the next start";
    EXPECT_FALSE(state_->muted("headphones"));
}

TEST_F(SystemAudioMuteControllerRecordTest,
       NothingMutedLeavesNoRecordAndAGuardThatCannotStartMutesAllTheSame) {
    setUpOutputs(false, false);
    state_->controls["speakers"].writable = false;
    state_->controls["headphones"].writable = false;
    guard_->canStart = false;
    // Nothing writable: the mute fails and no record is left behind, not even an empty one.
    EXPECT_FALSE(recordingController().muteOutputDevices().has_value());
    EXPECT_EQ(record_->current(), std::nullopt);

    state_->controls["speakers"].writable = true;
    // The guard still cannot start, yet muting now succeeds and is recorded.
    EXPECT_TRUE(recordingController().muteOutputDevices().has_value());
    EXPECT_TRUE(state_->muted("speakers"));
    EXPECT_EQ(record_->current(), Names{"speakers"});
}

TEST_F(SystemAudioMuteControllerRecordTest, TheNextStartUnmutesExactlyWhatTheRecordNames) {
    // A run that died muted speakers and headphones; since then the user unmuted the headphones. The TV was
    // muted by the user, "gone" was unplugged.
    state_->outputs = {"speakers", "headphones", "tv"};
    state_->controls["speakers"].muted = true;
    state_->controls["headphones"].muted = false;
    state_->controls["tv"].muted = true;
    // The record left by the dead run; "gone" is not among the current outputs.
    record_->record = Names{"speakers", "headphones", "gone"};
    std::vector<bool> speakersMutedAtCall;
    routing_->observer = [&](const std::string&) {
        speakersMutedAtCall.push_back(state_->muted("speakers"));
    };

    // Building the controller is enough: this first call constructs it, which acts on the record.
    // Speakers are named and still muted, so they are unmuted; headphones are named but already
    // unmuted, so not written; tv is not named and stays muted; "gone" is skipped. That makes one
    // write in all.
    EXPECT_FALSE(recordingController().isActive());
    EXPECT_FALSE(state_->muted("speakers"));
    EXPECT_FALSE(state_->muted("headphones"));
    EXPECT_TRUE(state_->muted("tv"));
    EXPECT_EQ(state_->writes, 1);
    // Once the record is carried out it is cleared.
    EXPECT_EQ(record_->current(), std::nullopt);
    EXPECT_EQ(journal(), (std::vector<std::string>{"recover"}));
    EXPECT_EQ(speakersMutedAtCall, (std::vector<bool>{true})) << "the routing first, as a restore does";
    EXPECT_EQ(guard_->calls, 0) << "no guard before a session mutes";
}

}  // namespace
}  // namespace quillbridge
