/*
 * Tests when the recorder may start its host listener and what it does for the host: permission
 * grants and checks, the lid and external displays, display reports, the host audio mute, shutdown
 * order, codec choice, power events and display changes. Each test builds a recorder from the base
 * fixture's fakes; table-driven tests make a fresh session, and where needed a fresh recorder, for
 * each case and close the session's update and configuration streams between cases so the previous
 * recorder can end. Timing-sensitive cases advance a fake clock step by step and settle after each
 * step, so debounced refreshes and restarts run at exact offsets.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScreenRecorderTestFixture.hpp"

namespace quillbridge {
namespace {

using ::testing::ElementsAre;
using State = ScreenRecorderSession::State;

TEST_F(ScreenRecorderTest, HostServicesStartOnlyWhenEverythingAllowsIt) {
    struct Case {
        std::string name;
        bool checksEnabled;
        bool screenGranted;
        bool inputGranted;
        int expectedListenerStarts;
        int expectedStopListening;
    };
    // The listener starts only with local network checks enabled and both grants; in every other
    // case the session is told once to stop listening unless connected.
    const std::vector<Case> cases{
        {"all granted", true, true, true, 1, 0},
        {"local network handling not enabled yet", false, true, true, 0, 1},
        {"screen capture missing", true, false, true, 0, 1},
        {"synthetic input missing", true, true, false, 0, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh session per case makes the call counts start from zero.
        session = std::make_shared<FakeScreenRecorderSession>();
        probe->screenCaptureGranted = testCase.screenGranted;
        probe->syntheticInputGranted = testCase.inputGranted;
        makeRecorder();
        recorder->setLocalNetworkPermissionChecksEnabled(testCase.checksEnabled);
        run(recorder->resolveLocalNetworkPermission());
        EXPECT_EQ(session->count("startListening"), testCase.expectedListenerStarts);
        EXPECT_EQ(session->count("stopListeningIfNotConnected"), testCase.expectedStopListening);
        EXPECT_EQ(recorder->isSetup(), testCase.expectedListenerStarts == 1);
        // Direct calls are refused the same way.
        run(recorder->startHostServicesIfPermitted());
        // The direct call starts the listener again only when allowed: 2 in all for the granted
        // case, still 0 otherwise.
        EXPECT_EQ(session->count("startListening"), 2 * testCase.expectedListenerStarts);
        session->updates().finish();
        session->configurations().finish();
        settle();
    }
}

TEST_F(ScreenRecorderTest, HostServicesWithTheLidClosedAndNoExternalDisplayStopTheSession) {
    // A closed lid without an external display makes starting the services stop the session
    // instead of listening.
    lid->lidClosed = true;
    displayConfiguration->externalDisplayOnline = false;
    makeRecorder();
    startServices();
    EXPECT_EQ(session->count("stop"), 1);
    EXPECT_EQ(session->count("startListening"), 0);
    EXPECT_FALSE(recorder->isSetup());
}

TEST_F(ScreenRecorderTest, HostServicesReportTheCapturedDisplay) {
    makeRecorder();
    startServices();
    ASSERT_FALSE(session->displayReports.empty());
    const auto& report = session->displayReports.back();
    // The report describes display 1 at 60 frames per second and 1920x1080, while both test
    // displays stay available.
    EXPECT_EQ(report.displayID, 1u);
    EXPECT_EQ(report.frameRate, 60);
    EXPECT_EQ(report.pixelSize, (CaptureSize{1920, 1080}));
    EXPECT_EQ(recorder->availableDisplays().size(), 2u);
}

TEST_F(ScreenRecorderTest, CanStartStreamingNeedsTheCheckBothGrantsAndTheLocalNetwork) {
    makeRecorder();
    // Streaming needs a completed permission check, both grants and a local network grant reported
    // by the session; withdrawing synthetic input makes it false again.
    EXPECT_FALSE(recorder->canStartStreaming());
    recorder->refreshPermissionState();
    EXPECT_FALSE(recorder->canStartStreaming());
    report(State::localNetworkPermissionGranted());
    EXPECT_TRUE(recorder->canStartStreaming());
    probe->syntheticInputGranted = false;
    recorder->refreshPermissionState();
    EXPECT_FALSE(recorder->canStartStreaming());
}

TEST_F(ScreenRecorderTest, PermissionUpdatesAlwaysNotify) {
    makeRecorder();
    recorder->refreshPermissionState();
    const int afterFirst = changeCount(ScreenRecorderProperty::permissionIssues);
    // Each refresh notifies permissionIssues twice, even with nothing changed (2, then 4); the
    // completed-check flag notifies only the first time.
    EXPECT_EQ(afterFirst, 2);
    EXPECT_EQ(changeCount(ScreenRecorderProperty::hasCompletedMandatoryPermissionCheck), 1);
    recorder->refreshPermissionState();
    EXPECT_EQ(changeCount(ScreenRecorderProperty::permissionIssues), 4);
    EXPECT_EQ(changeCount(ScreenRecorderProperty::hasCompletedMandatoryPermissionCheck), 1);
}

TEST_F(ScreenRecorderTest, CheckingUnchangedGrantsDoesNothing) {
    makeRecorder();
    recorder->setLocalNetworkPermissionChecksEnabled(true);
    // The first check resolves the permissions and starts the listener; a second check with the
    // same grants makes no session call at all.
    run(recorder->checkMandatoryPermissions());  // the first check always resolves
    EXPECT_EQ(session->count("startListening"), 1);
    session->calls.clear();
    run(recorder->checkMandatoryPermissions());
    EXPECT_TRUE(session->calls.empty());
}

TEST_F(ScreenRecorderTest, RevokedScreenCaptureStopsListeningAndIsRecorded) {
    makeRecorder();
    startServices();
    probe->screenCaptureGranted = false;
    run(recorder->checkMandatoryPermissions());
    EXPECT_TRUE(recorder->permissionIssues().contains(MandatoryPermissionIssue::screenAndAudioCapture));
    EXPECT_EQ(session->count("stopListeningIfNotConnected"), 1);
}

TEST_F(ScreenRecorderTest, MissingLocalNetworkRestartsTheListenerOnlyWithoutAConnection) {
    // Runs once without a connection and once with one, each with a fresh recorder and a local
    // network denial already reported.
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "idle");
        session = std::make_shared<FakeScreenRecorderSession>();
        makeRecorder();
        recorder->setLocalNetworkPermissionChecksEnabled(true);
        report(State::localNetworkPermissionDenied());
        session->calls.clear();
        session->connected = connected;
        run(recorder->resolveLocalNetworkPermission());
        EXPECT_TRUE(recorder->isResolvingLocalNetworkPermission());
        // Resolving restarts the listener only without a connection, and never uses
        // startListening.
        EXPECT_EQ(session->count("restartListening"), connected ? 0 : 1);
        EXPECT_EQ(session->count("startListening"), 0);
        session->updates().finish();
        session->configurations().finish();
        settle();
    }
}

TEST_F(ScreenRecorderTest, PermissionRequestsAskOnlyWhenNotGranted) {
    makeRecorder();
    // With both grants held, the requests ask the probe nothing.
    recorder->requestScreenCapturePermission();
    recorder->requestAccessibilityPermission();
    EXPECT_EQ(probe->screenCaptureRequests, 0);
    EXPECT_EQ(probe->syntheticInputRequests, 0);

    probe->screenCaptureGranted = false;
    probe->syntheticInputGranted = false;
    recorder->requestScreenCapturePermission();
    recorder->requestAccessibilityPermission();
    EXPECT_EQ(probe->screenCaptureRequests, 1);
    EXPECT_EQ(probe->syntheticInputRequests, 1);
    EXPECT_TRUE(recorder->permissionIssues().contains(MandatoryPermissionIssue::screenAndAudioCapture));
    EXPECT_TRUE(recorder->permissionIssues().contains(MandatoryPermissionIssue::syntheticInput));

    // grantOnRequest makes the probe grant on request, so the issue clears right after the
    // request.
    probe->grantOnRequest = true;
    recorder->requestScreenCapturePermission();
    EXPECT_FALSE(recorder->permissionIssues().contains(MandatoryPermissionIssue::screenAndAudioCapture));
}

// Host mute.

StreamConfigurationMessage configurationMuting(bool mutes) {
    // Only mutesHostAudio is set; the other fields keep their defaults.
    StreamConfigurationMessage message;
    message.mutesHostAudio = mutes;
    return message;
}

TEST_F(ScreenRecorderTest, MuteAppliesOncePerConnectionAndRestoresWhatTheUserHad) {
    // The headphones were muted by the user, so restoring after the connection must leave them
    // muted.
    audio->controls["headphones"].muted = true;  // muted by the user beforehand
    makeRecorder();
    startServices();
    configure(configurationMuting(true));
    EXPECT_FALSE(audio->muted("speakers")) << "nothing is muted before the connection";
    connectHeadset();
    EXPECT_TRUE(audio->muted("speakers"));
    EXPECT_TRUE(audio->muted("headphones"));

    // A later configuration of the same connection does not unmute.
    configure(configurationMuting(false));
    EXPECT_TRUE(audio->muted("speakers"));

    // Returning to listening ends the connection: the speakers are unmuted, the user's headphone
    // mute stays.
    report(State::listening());
    EXPECT_FALSE(audio->muted("speakers"));
    EXPECT_TRUE(audio->muted("headphones"));

    // The next connection applies its own request again.
    configure(configurationMuting(true));
    connectHeadset();
    EXPECT_TRUE(audio->muted("speakers"));
}

TEST_F(ScreenRecorderTest, ConfigurationNotMutingLeavesDevicesAlone) {
    makeRecorder();
    startServices();
    connectHeadset();
    configure(configurationMuting(false));
    EXPECT_FALSE(audio->muted("speakers"));
    EXPECT_FALSE(audio->muted("headphones"));
}

TEST_F(ScreenRecorderTest, ShutdownRestoresTheMute) {
    makeRecorder();
    startServices();
    connectHeadset();
    configure(configurationMuting(true));
    ASSERT_TRUE(audio->muted("speakers"));
    std::optional<bool> mutedWhenSessionStopped;
    std::optional<bool> capturingWhenSessionStopped;
    // Records the mute and the stream state at the moment the session is told to stop, which
    // proves the order of the shutdown steps.
    session->onCall = [&](const std::string& call) {
        if (call == "stop") {
            mutedWhenSessionStopped = audio->muted("speakers");
            capturingWhenSessionStopped = lastStream()->isRunning;
        }
    };
    run(recorder->shutdown());
    // The session is stopped last: after the mute is restored and capture has stopped.
    EXPECT_EQ(mutedWhenSessionStopped, false);
    EXPECT_EQ(capturingWhenSessionStopped, false);
    EXPECT_FALSE(audio->muted("speakers"));
    EXPECT_FALSE(recorder->isRunning());
}

// Once the shutdown has begun nothing starts listening again: not a click on the peer-to-peer box (whose
// setting is still stored for the next start), not a permission check, not a wake, the session becoming
// active or the lid opening. Also when the shutdown begins while the click's or the check's own visits to the
// session are under way: it begins here while one of them asks the session for its connection.
TEST_F(ScreenRecorderTest, NothingStartsListeningOnceTheShutdownHasBegun) {
    struct Case {
        const char* name;
        // The local network was found denied before: a check restarts the listener.
        bool localNetworkDenied;
        // The shutdown begins during the act, at its question for the connection; else before the act.
        bool meetsTheShutdown;
        // The act clicks the peer-to-peer box, turning it on.
        bool clicks;
        std::function<void()> act;
    };
    // click turns peer-to-peer on, check spawns permission resolution, and powerEvent builds an
    // act that spawns handling of the given event.
    const auto click = [this] { recorder->setEnablePeerToPeer(true); };
    const auto check = [this] { spawn(recorder->resolveLocalNetworkPermission()); };
    const auto powerEvent = [this](HostPowerEvent event) {
        return [this, event] { spawn(recorder->handlePowerEvent(event, SleepDelayRelease())); };
    };
    const Case cases[] = {
        {"a click after the shutdown", false, false, true, click},
        {"a click that meets the shutdown", false, true, true, click},
        {"a check after the shutdown", true, false, false, check},
        {"a check that meets the shutdown", true, true, false, check},
        {"host services starting as the shutdown begins", false, true, false, check},
        {"changed grants checked after the shutdown", true, false, false,
         [this] {
             // Dropping and restoring a grant makes the second check see a change from the first.
             probe->syntheticInputGranted = false;
             run(recorder->checkMandatoryPermissions());
             probe->syntheticInputGranted = true;
             run(recorder->checkMandatoryPermissions());
         }},
        {"the host woke", true, false, false, powerEvent(HostPowerEvent::didWake)},
        {"the screens woke", true, false, false, powerEvent(HostPowerEvent::screensDidWake)},
        {"the session became active", true, false, false, powerEvent(HostPowerEvent::sessionDidBecomeActive)},
        {"the lid opened", true, false, false, [this] { spawn(recorder->evaluateClamshellState()); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        session = std::make_shared<FakeScreenRecorderSession>();
        defaults = std::make_shared<FakeDefaultsStore>();
        makeRecorder();
        startServices();
        // A reported local network denial is what makes a later check restart the listener.
        if (row.localNetworkDenied) {
            report(State::localNetworkPermissionDenied());
        }
        session->calls.clear();
        if (row.meetsTheShutdown) {
            // The shutdown runs inside the session's answer about its connection, so it begins in
            // the middle of the act.
            session->beforeConnectionAnswer = [this]() -> asio::awaitable<void> {
                co_await recorder->shutdown();
            };
        } else {
            run(recorder->shutdown());
        }
        row.act();
        // The shutdown and whatever the act started, to their ends.
        waitFor([&] { return session->count("stop") == 1; });
        settle();
        ASSERT_TRUE(recorder->isTerminating());
        EXPECT_EQ(session->callsAmong({"stopListeningForGood", "stop", "startListening", "restartListening"}),
                  (std::vector<std::string>{"stopListeningForGood", "stop"}));
        if (row.clicks) {
            // The click still takes effect and is stored in the defaults, even though nothing
            // listens.
            EXPECT_TRUE(recorder->enablePeerToPeer());
            EXPECT_EQ(defaults->boolean(ScreenRecorder::peerToPeerDefaultsKey), true)
                << "the setting is stored for the next start";
        }
        session->updates().finish();
        session->configurations().finish();
        settle();
        recorder.reset();
        settle();
    }
}

// Stream configuration.

TEST_F(ScreenRecorderTest, HDRSelectsHEVCAndResetsThePipelineOnlyWhenTheModeChanges) {
    makeRecorder();
    startServices();
    connectHeadset();
    session->calls.clear();
    StreamConfigurationMessage message;
    message.isHDREnabled = true;
    // HDR is requested with H.264, and the recorder uses HEVC instead.
    message.videoCodec = StreamCodec::h264;
    configure(message);
    EXPECT_EQ(recorder->effectiveVideoCodec(), StreamCodec::hevc);
    // The codec is set before the pipeline reset, and the HDR preset needs a second stream, with
    // capture left running.
    EXPECT_EQ(session->callsAmong({"codec=hevc", "codec=h264", "pipelineReset"}),
              (std::vector<std::string>{"codec=hevc", "pipelineReset"}));
    // A new stream for the HDR preset.
    EXPECT_EQ(factory->streams.size(), 2u);
    EXPECT_TRUE(recorder->isRunning());

    session->calls.clear();
    // The same message again leaves the mode unchanged, so there is no reset and no new stream.
    configure(message);
    EXPECT_EQ(session->count("pipelineReset"), 0);
    EXPECT_EQ(factory->streams.size(), 2u);
}

// Power and display reactions.

TEST_F(ScreenRecorderTest, SleepEndsTheSessionButKeepsListeningAndReleasesTheSleepDelayAfterwards) {
    makeRecorder();
    startServices();
    recorder->startHostAvailabilityMonitoring();
    connectHeadset();
    configure(configurationMuting(true));
    ASSERT_TRUE(audio->muted("speakers"));
    // willSleep ends the session without stopping it; the sleep delay is released only once
    // streaming is suspended, so the test waits for the release.
    power->emit(HostPowerEvent::willSleep);
    EXPECT_EQ(power->sleepDelayReleases, 0) << "released only once streaming is suspended";
    waitFor([&] { return power->sleepDelayReleases == 1; });
    EXPECT_EQ(power->sleepDelayReleases, 1);
    EXPECT_EQ(session->count("endSession"), 1);
    EXPECT_EQ(session->count("stop"), 0);
    EXPECT_FALSE(recorder->isConnected());
    EXPECT_FALSE(recorder->isRunning());
    EXPECT_FALSE(audio->muted("speakers"));
}

TEST_F(ScreenRecorderTest, ScreenSleepSuspendsOnlyWhenTheDisplayCannotBeKeptAwake) {
    struct Case {
        bool connected;
        bool staysAwake;
        bool suspended;
    };
    for (const auto& testCase :
         std::vector<Case>{{true, true, false}, {true, false, true}, {false, true, true}}) {
        session = std::make_shared<FakeScreenRecorderSession>();
        // A fresh power source per case keeps its counts and subscriptions apart.
        power = std::make_shared<FakeHostPowerEventSource>();
        makeRecorder();
        startServices();
        recorder->startHostAvailabilityMonitoring();
        if (testCase.connected) {
            connectHeadset();
        }
        session->displayStaysAwake = testCase.staysAwake;
        run(recorder->handlePowerEvent(HostPowerEvent::screensDidSleep, SleepDelayRelease()));
        // Waking the display is tried once in every case; connection and capture survive only when
        // it stays awake.
        EXPECT_EQ(session->count("wakeDisplay"), 1);
        EXPECT_EQ(recorder->isConnected(), testCase.connected && !testCase.suspended);
        EXPECT_EQ(recorder->isRunning(), testCase.connected && !testCase.suspended);
        session->updates().finish();
        session->configurations().finish();
        settle();
        recorder.reset();
        settle();
    }
}

TEST_F(ScreenRecorderTest, WakeBringsTheServicesBack) {
    makeRecorder();
    // With checks enabled, the wake resolves the permissions again and starts the listener.
    recorder->setLocalNetworkPermissionChecksEnabled(true);
    recorder->startHostAvailabilityMonitoring();
    power->emit(HostPowerEvent::didWake);
    waitFor([&] { return session->count("startListening") == 1; });
    EXPECT_EQ(session->count("startListening"), 1);
}

TEST_F(ScreenRecorderTest, ABurstOfDisplayChangesRefreshesOnceAfterTheLast) {
    makeRecorder();
    startServices();
    recorder->startHostAvailabilityMonitoring();
    const int queriesBefore = displays->queries;
    session->calls.clear();
    // Five changes 100 ms apart: each one pushes the display refresh back, so none runs during the
    // burst.
    for (int change = 0; change < 5; ++change) {
        displayConfiguration->change(true);
        settle();
        clock->advance(std::chrono::milliseconds(100));
        settle();
    }
    // Every change re-evaluated the lid (and, with it open, resolved the permissions again).
    EXPECT_EQ(session->count("startListening"), 5);
    EXPECT_EQ(displays->queries, queriesBefore);
    // 100 + 150 = 250 ms after the last change the single refresh queries the displays once.
    clock->advance(std::chrono::milliseconds(150));
    settle();
    EXPECT_EQ(displays->queries, queriesBefore + 1);
}

// The changes of one mode switch can reach the host spread out (a busy host, several notifications): one that
// arrives while the refresh of an earlier one is restarting the capture must not leave it stopped, nor
// running at the old size, with the new display already recorded as the one captured.
TEST_F(ScreenRecorderTest, ADisplayChangeDuringARefreshLetsItRestartCaptureAtTheNewSize) {
    for (const auto secondChangeAfter :
         {std::chrono::milliseconds(260), std::chrono::milliseconds(310), std::chrono::milliseconds(360)}) {
        SCOPED_TRACE(secondChangeAfter.count());
        session = std::make_shared<FakeScreenRecorderSession>();
        factory = std::make_shared<FakeCaptureStreamFactory>();
        // Display 1 keeps the default size and display 2 is 2560x1440.
        displays->displays = {makeTestDisplay(1), makeTestDisplay(2, 2560, 1440)};
        displayConfiguration = std::make_shared<FakeDisplayConfigurationObserver>();
        makeRecorder();
        startServices();
        recorder->startHostAvailabilityMonitoring();
        connectHeadset();
        ASSERT_EQ(factory->streams.size(), 1u);
        // Each exchange with the session takes a while, as on a busy session actor.
        session->beforeCapturedDisplayUpdate = [clock = clock]() -> asio::awaitable<void> {
            co_await clock->sleepFor(std::chrono::milliseconds(50));
        };
        // Display 1 switches to 1280x720, the size capture must end up with.
        displays->displays[0] = makeTestDisplay(1, 1280, 720);
        displayConfiguration->change(true);
        settle();
        for (auto elapsed = std::chrono::milliseconds(0); elapsed < secondChangeAfter;
             elapsed += std::chrono::milliseconds(10)) {
            clock->advance(std::chrono::milliseconds(10));
            settle();
        }
        displayConfiguration->change(true);
        settle();
        // One second of fake time in 10 ms steps lets all debounced refreshes and restarts finish.
        for (int step = 0; step < 100; ++step) {
            clock->advance(std::chrono::milliseconds(10));
            settle();
        }
        EXPECT_TRUE(recorder->isRunning());
        EXPECT_GE(factory->streams.size(), 2u);
        EXPECT_TRUE(lastStream()->isRunning);
        EXPECT_EQ(lastStream()->configuration.width, 1280u);
        run(recorder->shutdown());
        session->updates().finish();
        session->configurations().finish();
        settle();
        recorder.reset();
        settle();
    }
}

TEST_F(ScreenRecorderTest, ANewDisplaySignatureRestartsRunningCapture) {
    makeRecorder();
    startServices();
    connectHeadset();
    ASSERT_EQ(factory->streams.size(), 1u);
    displays->displays[0] = makeTestDisplay(1, 1280, 720);
    // The refresh sees a new size for the captured display, creates a second stream at width 1280
    // and leaves capture running.
    run(recorder->refreshAvailableContent());
    EXPECT_EQ(factory->streams.size(), 2u);
    EXPECT_TRUE(recorder->isRunning());
    EXPECT_EQ(lastStream()->configuration.width, 1280u);
}

}  // namespace
}  // namespace quillbridge
