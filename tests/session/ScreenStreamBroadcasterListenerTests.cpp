#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/BlockingWorkPool.hpp"
#include "pairing/GeneratedTLSIdentity.hpp"
#include "pairing/PairedPeerStore.hpp"
#include "session/ScreenStreamBroadcaster.hpp"
#include "session/ScreenStreamBroadcasterFixture.hpp"
#include "support/WorkGate.hpp"

namespace quillbridge {
namespace {

using Status = ServiceDiscoveryState::Status;

class BroadcasterListenerTest : public ScreenStreamBroadcasterFixture {};

TEST_F(BroadcasterListenerTest, ConstructionYieldsIdleAndNoPromptAndStartsNothing) {
    EXPECT_EQ(updates(), std::vector<State>{State::idle()});
    EXPECT_EQ(taken(broadcaster->pairingPrompts()), std::vector<std::optional<PairingPrompt>>{std::nullopt});
    EXPECT_EQ(transport.listenCount(), 0);
    EXPECT_TRUE(discovery.browsers().empty());
}

TEST_F(BroadcasterListenerTest, ListeningFollowsWhicheverOfListenerAndProbeIsReadySecond) {
    struct Order {
        const char* name;
        bool probeFirst;
    };
    for (const Order order : {Order{"probe first", true}, Order{"listener first", false}}) {
        SCOPED_TRACE(order.name);
        TearDown();
        discovery.respondsAutomatically = false;
        makeBroadcaster();
        updates();
        startListening();
        auto* advertiser = discovery.lastAdvertiser();
        auto* browser = discovery.lastBrowser();
        ASSERT_NE(advertiser, nullptr);
        ASSERT_NE(browser, nullptr);
        EXPECT_EQ(updates(), std::vector<State>{State::localNetworkPermissionChecking()});

        if (order.probeFirst) {
            // Another host's service makes the browse succeed before our own advertisement is up.
            discovery.addRemoteService(
                {"Other", "_quillbridge._udp", "local", "other.local", "192.0.2.1", 49555, {}});
            browser->reportState(ServiceDiscoveryState::ready());
            drain();
            EXPECT_EQ(updates(), std::vector<State>{State::localNetworkPermissionGranted()});
            advertiser->reportState(ServiceDiscoveryState::ready());
            drain();
            EXPECT_EQ(updates(), std::vector<State>{State::listening()});
            discovery.removeRemoteService("Other", "_quillbridge._udp");
        } else {
            advertiser->reportState(ServiceDiscoveryState::ready());
            drain();
            EXPECT_EQ(updates(), std::vector<State>{});
            browser->reportState(ServiceDiscoveryState::ready());
            drain();
            EXPECT_EQ(updates(),
                      (std::vector<State>{State::localNetworkPermissionGranted(), State::listening()}));
        }
    }
}

// A connection holds the host whether or not its headset has proved itself: whichever of the listener and
// the probe becomes ready second while it lasts says nothing of listening (a pairing headset keeps its
// prompt), and the connection's end does.
TEST_F(BroadcasterListenerTest, ListeningWaitsUntilNoConnectionIsLeft) {
    struct Order {
        const char* name;
        bool probeLast;
    };
    for (const Order order : {Order{"probe last", true}, Order{"listener last", false}}) {
        SCOPED_TRACE(order.name);
        TearDown();
        discovery.respondsAutomatically = false;
        makeBroadcaster();
        startListening();
        auto* advertiser = discovery.lastAdvertiser();
        auto* browser = discovery.lastBrowser();
        ASSERT_NE(advertiser, nullptr);
        ASSERT_NE(browser, nullptr);
        if (!order.probeLast) {
            // Another host's service makes the browse succeed before our own advertisement is up.
            discovery.addRemoteService(
                {"Other", "_quillbridge._udp", "local", "other.local", "192.0.2.1", 49555, {}});
            browser->reportState(ServiceDiscoveryState::ready());
            drain();
        }
        updates();
        auto headset = connect();
        ASSERT_TRUE(Access::hasConnection(*broadcaster));
        advertiser->reportState(ServiceDiscoveryState::ready());
        drain();
        if (order.probeLast) {
            // The browse finds the host's own advertisement, up by now.
            browser->reportState(ServiceDiscoveryState::ready());
            drain();
        }
        ASSERT_TRUE(Access::isListenerReady(*broadcaster));
        EXPECT_EQ(updates(), order.probeLast ? std::vector<State>{State::localNetworkPermissionGranted()}
                                             : std::vector<State>{});

        authorize();
        advertiser->reportState(ServiceDiscoveryState::ready());
        drain();
        EXPECT_EQ(updates(), std::vector<State>{}) << "nor while an authorised one lasts";

        headset.connection->close(0);
        drain();
        ASSERT_FALSE(Access::hasConnection(*broadcaster));
        const auto states = updates();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), State::listening()) << "the connection's end says it";
        discovery.removeRemoteService("Other", "_quillbridge._udp");
    }
}

TEST_F(BroadcasterListenerTest, StartingTwiceMakesOneListenerAndOneProbe) {
    startListening();
    startListening();
    EXPECT_EQ(transport.listenCount(), 1);
    EXPECT_EQ(discovery.browsers().size(), 1u);
    EXPECT_EQ(updates(), (std::vector<State>{State::idle(), State::localNetworkPermissionChecking(),
                                             State::localNetworkPermissionGranted(), State::listening()}));
}

// Listening restarted (the peer-to-peer box clicked again and again) while the transport is still starting a
// listener: a cancelled run's listen goes on to its end, and that run stops the listener it gets. A later run
// that asked meanwhile would find the port taken; it waits for the runs before it instead, and the host ends
// up listening, advertised, with one listener.
TEST_F(BroadcasterListenerTest, RestartsWhileAListenIsUnderwayEndWithOneListenerListening) {
    for (const int restarts : {1, 2, 10}) {
        SCOPED_TRACE(restarts);
        TearDown();
        makeBroadcaster();
        transport.holdListens();
        startListening();
        ASSERT_EQ(transport.heldListenCount(), 1u);
        for (int restart = 0; restart < restarts; ++restart) {
            run(broadcaster->restartListening());
            drain();
        }
        transport.releaseListens();
        drain();
        updates();
        EXPECT_EQ(transport.runningListenerCount(), 1u);
        ASSERT_NE(listener(), nullptr);
        EXPECT_FALSE(listener()->isStopped());
        EXPECT_NE(discovery.lastAdvertiser(), nullptr);
        EXPECT_TRUE(discovery.lastAdvertiser()->isPublished());
        // It takes a headset.
        EXPECT_NE(connect().connection, nullptr);
    }
}

TEST_F(BroadcasterListenerTest, AdvertisesTrimmedNameTypeTxtRecordAndListenerPort) {
    startListening();
    const auto& advertisement = discovery.lastAdvertiser()->advertisement();
    ASSERT_TRUE(advertisement.has_value());
    EXPECT_EQ(advertisement->name, "Studio Host");
    EXPECT_EQ(advertisement->type, "_quillbridge._udp");
    EXPECT_EQ(advertisement->port, 49555);
    const std::string peerID = broadcaster->localPeerIdentity().id.string();
    EXPECT_EQ(advertisement->txtRecord,
              (std::map<std::string, std::string>{{"peer_id", peerID}, {"mac_form", "desktop"}}));
    EXPECT_EQ(peerID.find_first_of("abcdef"), std::string::npos) << "the UUID is written in upper case";
    EXPECT_EQ(listener()->parameters().alpn, "quillbridge-spatial-stream");
    EXPECT_EQ(listener()->parameters().maximumDatagramFrameSize, 1200u);
    EXPECT_EQ(listener()->parameters().idleTimeout, std::chrono::milliseconds(15000));
}

TEST(HostDisplayNameTest, TrimsWhitespaceAndFallsBackToMac) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Studio", "Studio"}, {"  Desk Box \n", "Desk Box"}, {"", "Mac"}, {" \t\n", "Mac"}};
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(hostDisplayName(input), expected) << "input '" << input << "'";
    }
}

class LaptopBroadcasterTest : public ScreenStreamBroadcasterFixture {
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.hostFormFactor = HostFormFactor::laptop;
    }
};

TEST_F(LaptopBroadcasterTest, AdvertisesLaptopForm) {
    startListening();
    EXPECT_EQ(discovery.lastAdvertiser()->advertisement()->txtRecord.at("mac_form"), "laptop");
}

class NoIdentityBroadcasterTest : public ScreenStreamBroadcasterFixture {
    void adjust(ScreenStreamBroadcasterDependencies&) override {
        secrets.writeFailure = SecretStoreError::ioFailure;
    }
};

TEST_F(NoIdentityBroadcasterTest, MissingIdentityFailsWithoutListening) {
    updates();
    startListening();
    EXPECT_EQ(transport.listenCount(), 0);
    EXPECT_EQ(discovery.advertisers().size(), 0u);
    const auto states = updates();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), State::failed("Missing local security identity"));
}

// A keyring locked at start (or none made yet) keeps the host from listening, says what the user can do, and
// makes nothing; once the store changes and its items can be read, the host listens with the identity it had.
class LockedKeyringBroadcasterTest : public ScreenStreamBroadcasterFixture {
protected:
    static constexpr const char* lockedText =
        "The default keyring is locked. Unlock it so that headsets can connect.";
    static constexpr const char* noKeyringText =
        "No default keyring to keep the host's keys in. Make a keyring the default, or create one, so that "
        "headsets can connect.";
    static constexpr const char* noServiceText =
        "No Secret Service answers. Start the desktop's keyring so that headsets can connect.";

    Bytes listeningCertificate() { return listener()->parameters().identity.certificateDER; }
};

TEST_F(LockedKeyringBroadcasterTest, WaitsForTheKeyringThenListensWithTheSameIdentity) {
    struct Case {
        const char* name;
        SecretStoreError failure;
        // The locked keyring's name, as the store gives it.
        std::optional<std::string> keyringName;
        const char* status;
    };
    const Case cases[] = {
        {"locked, the keyring's name unknown", SecretStoreError::interactionRequired, std::nullopt,
         lockedText},
        {"locked, the keyring named", SecretStoreError::interactionRequired, "Login",
         "The keyring \u201CLogin\u201D is locked. Unlock it so that headsets can connect."},
        {"locked, a long name with a tab", SecretStoreError::interactionRequired,
         "Tab\there and a name far longer than any status line shows",
         "The keyring \u201CTab here and a name far longer than any\u2026\u201D is locked. "
         "Unlock it so that headsets can connect."},
        {"no default keyring", SecretStoreError::noDefaultCollection, "Login", noKeyringText},
        {"no Secret Service", SecretStoreError::noService, std::nullopt, noServiceText},
    };
    // The identity of an earlier run, the one a paired headset knows.
    startListening();
    const Bytes certificate = listeningCertificate();
    const auto storedItems = secrets.itemCount();
    ASSERT_EQ(storedItems, 2u);

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TearDown();
        secrets.readFailure = row.failure;
        secrets.lockedKeyring = row.keyringName;
        const int listensBefore = transport.listenCount();
        const int writesBefore = secrets.writeCount();
        makeBroadcaster();
        updates();
        startListening();
        EXPECT_EQ(transport.listenCount(), listensBefore);
        auto states = updates();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), State::failed(row.status));
        EXPECT_EQ(secrets.runningWatchCount(), 1u);

        // Another change while the keyring still refuses: read again, nothing made, nothing said twice.
        secrets.notifyAccessChanged();
        drain();
        EXPECT_EQ(transport.listenCount(), listensBefore);
        EXPECT_EQ(updates(), std::vector<State>{});

        secrets.readFailure.reset();
        secrets.notifyAccessChanged();
        drain();
        ASSERT_EQ(transport.listenCount(), listensBefore + 1);
        EXPECT_EQ(listeningCertificate(), certificate);
        EXPECT_EQ(secrets.writeCount(), writesBefore) << "the stored identity is used, never a new one";
        EXPECT_EQ(secrets.itemCount(), storedItems);
        EXPECT_EQ(updates().back(), State::listening());
        EXPECT_EQ(secrets.runningWatchCount(), 0u) << "the watch ends once the identity is there";
    }
}

class FirstStartLockedKeyringTest : public LockedKeyringBroadcasterTest {
    void adjust(ScreenStreamBroadcasterDependencies&) override {
        secrets.readFailure = SecretStoreError::interactionRequired;
    }
};

TEST_F(FirstStartLockedKeyringTest, MakesItsIdentityOnlyOnceTheKeyringOpens) {
    startListening();
    EXPECT_EQ(secrets.writeCount(), 0);
    EXPECT_EQ(secrets.itemCount(), 0u);

    secrets.readFailure.reset();
    secrets.notifyAccessChanged();
    drain();
    EXPECT_EQ(transport.listenCount(), 1);
    EXPECT_EQ(secrets.itemCount(), 2u) << "the signing key and the TLS identity";
}

TEST_F(LockedKeyringBroadcasterTest, StoppingListeningEndsTheWatchAndStartingAgainWatchesAgain) {
    TearDown();
    secrets.readFailure = SecretStoreError::interactionRequired;
    makeBroadcaster();
    startListening();
    ASSERT_EQ(secrets.runningWatchCount(), 1u);
    run(broadcaster->stopListeningIfNotConnected());
    drain();
    EXPECT_EQ(secrets.runningWatchCount(), 0u);
    startListening();
    EXPECT_EQ(secrets.runningWatchCount(), 1u);
    EXPECT_EQ(secrets.watchCount(), 2);
}

// Nothing is read while nothing changes, but for a missing default keyring: making a keyring the default
// sends no signal, so the keys are read again every few seconds while there is none.
TEST_F(LockedKeyringBroadcasterTest, OnlyAMissingDefaultKeyringIsReadAgainWithoutAChange) {
    TearDown();
    secrets.readFailure = SecretStoreError::interactionRequired;
    makeBroadcaster();
    startListening();
    const int readsWhileLocked = secrets.readCount();
    clock.advance(std::chrono::minutes(10));
    drain();
    EXPECT_EQ(secrets.readCount(), readsWhileLocked);

    // The default keyring goes (the user deletes it): said, and then read again on the clock alone.
    secrets.readFailure = SecretStoreError::noDefaultCollection;
    secrets.notifyAccessChanged();
    drain();
    EXPECT_EQ(updates().back(), State::failed(noKeyringText));
    const int readsWithoutDefault = secrets.readCount();
    clock.advance(std::chrono::seconds(2));
    drain();
    EXPECT_GT(secrets.readCount(), readsWithoutDefault);
    EXPECT_EQ(transport.listenCount(), 0);

    // A keyring made the default without a word from the store.
    secrets.readFailure.reset();
    clock.advance(std::chrono::seconds(2));
    drain();
    EXPECT_EQ(transport.listenCount(), 1);
    EXPECT_EQ(updates().back(), State::listening());
    const int readsListening = secrets.readCount();
    clock.advance(std::chrono::minutes(1));
    drain();
    EXPECT_EQ(secrets.readCount(), readsListening) << "no reads once the host listens";
}

// A read that fails for another reason than the user's while the host waits (the Secret Service ends in the
// middle of a call, say) does not end the wait: it is logged and tried again, a second later, then less
// often.
TEST_F(LockedKeyringBroadcasterTest, AFailedReadWhileWaitingIsTriedAgain) {
    TearDown();
    secrets.readFailure = SecretStoreError::interactionRequired;
    makeBroadcaster();
    startListening();
    updates();
    ScopedLogCapture logs;
    secrets.readFailure = SecretStoreError::unavailable;
    secrets.notifyAccessChanged();
    drain();
    EXPECT_EQ(updates(), std::vector<State>{State::failed("Missing local security identity")});
    EXPECT_EQ(secrets.runningWatchCount(), 1u);
    const auto errors = logs.messages("ScreenStreamBroadcaster");
    EXPECT_NE(
        std::find(
            errors.begin(), errors.end(),
            "Waiting for the host's keys: they could not be read (the secret store did not answer or refused "
            "the call); trying again"),
        errors.end());

    // Tried again after a second, then after two more.
    int reads = secrets.readCount();
    clock.advance(std::chrono::milliseconds(999));
    drain();
    EXPECT_EQ(secrets.readCount(), reads);
    clock.advance(std::chrono::milliseconds(1));
    drain();
    EXPECT_GT(secrets.readCount(), reads);
    reads = secrets.readCount();
    clock.advance(std::chrono::milliseconds(1999));
    drain();
    EXPECT_EQ(secrets.readCount(), reads);

    secrets.readFailure = SecretStoreError::interactionRequired;
    clock.advance(std::chrono::milliseconds(1));
    drain();
    EXPECT_EQ(updates(), std::vector<State>{State::failed(lockedText)});
    secrets.readFailure.reset();
    secrets.notifyAccessChanged();
    drain();
    EXPECT_EQ(transport.listenCount(), 1);
}

// While the host waits for its keys, what the local network probe finds does not replace the keyring's status
// on the status line.
TEST_F(LockedKeyringBroadcasterTest, ALocalNetworkReportKeepsTheKeyringStatus) {
    const ServiceDiscoveryError daemonDown{ServiceDiscoveryError::Domain::dns, -26, "Daemon not running"};
    const ServiceDiscoveryState reports[] = {
        ServiceDiscoveryState::waiting(daemonDown),
        ServiceDiscoveryState::failed(daemonDown),
        ServiceDiscoveryState::failed({ServiceDiscoveryError::Domain::posix, EPERM, "Not allowed"}),
    };
    for (const auto& report : reports) {
        TearDown();
        secrets.readFailure = SecretStoreError::interactionRequired;
        discovery.respondsAutomatically = false;
        makeBroadcaster();
        startListening();
        EXPECT_EQ(updates().back(), State::failed(lockedText));
        discovery.lastBrowser()->reportState(report);
        drain();
        auto states = updates();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), State::failed(lockedText));

        // The menu's recheck restarts listening: the probe's "checking" does not replace it either.
        run(broadcaster->restartListening());
        drain();
        states = updates();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), State::failed(lockedText));
    }
}

// A first load that fails for a passing reason (a keyring daemon that did not answer in time or is being
// replaced, another keyring program taking over, a storage error) is tried again 1 s later, then after 2, 4,
// 8 s, ..., with the status of a missing identity meanwhile and each line said once; once the keys read, the
// host listens with the identity it had and has made nothing. A store that can be watched is watched too (a
// keyring daemon taking the Secret Service's name is read at once); one of files has nothing to watch.
TEST_F(LockedKeyringBroadcasterTest, AFirstLoadThatFailsForAPassingReasonIsTriedAgain) {
    using namespace std::chrono_literals;
    struct Case {
        SecretStoreError failure;
        bool watchable;
    };
    const Case cases[] = {
        {SecretStoreError::unavailable, true},
        {SecretStoreError::providerChanged, true},
        {SecretStoreError::ioFailure, false},
    };
    startListening();
    const Bytes certificate = listeningCertificate();
    for (const auto& [failure, watchable] : cases) {
        SCOPED_TRACE(secretStoreErrorText(failure));
        TearDown();
        secrets.readFailure = failure;
        secrets.watchable = watchable;
        const int listensBefore = transport.listenCount();
        const int writesBefore = secrets.writeCount();
        ScopedLogCapture logs;
        makeBroadcaster();
        const int readsAtStart = secrets.readCount();
        updates();
        startListening();
        EXPECT_EQ(updates().back(), State::failed("Missing local security identity"));
        EXPECT_EQ(secrets.runningWatchCount(), watchable ? 1u : 0u);
        EXPECT_EQ(secrets.readCount(), readsAtStart) << "read again at once";

        for (const auto delay : {1s, 2s, 4s, 8s}) {
            const int reads = secrets.readCount();
            clock.advance(delay - 1ms);
            drain();
            EXPECT_EQ(secrets.readCount(), reads) << "read again before " << delay.count() << " s";
            clock.advance(1ms);
            drain();
            EXPECT_GT(secrets.readCount(), reads) << "not read again after " << delay.count() << " s";
        }
        EXPECT_EQ(transport.listenCount(), listensBefore);
        EXPECT_EQ(updates(), std::vector<State>{}) << "the status stays as it is";
        EXPECT_EQ(secrets.writeCount(), writesBefore) << "nothing is made while the store cannot say";

        // Five loads failed the same way: each line about it said once, its repeats at debug level.
        const std::string reason(secretStoreErrorText(failure));
        const std::string lines[] = {
            "Waiting for the host's keys: they could not be read (" + reason + "); trying again",
            "Failed to load or create the local TLS identity: " + reason,
            "Unable to read the signing private key from the secret store: " + reason,
        };
        for (const auto& line : lines) {
            int said = 0;
            int repeated = 0;
            for (const auto& record : logs.records()) {
                if (record.message == line)
                    ++(record.level == LogLevel::debug ? repeated : said);
            }
            EXPECT_EQ(said, 1) << line;
            EXPECT_GE(repeated, 3) << line;
        }
        for (const auto& record : logs.records())
            EXPECT_EQ(record.message.find("watch"), std::string::npos) << record.message;

        secrets.readFailure.reset();
        clock.advance(16s);
        drain();
        ASSERT_EQ(transport.listenCount(), listensBefore + 1);
        EXPECT_EQ(listeningCertificate(), certificate);
        EXPECT_EQ(secrets.writeCount(), writesBefore);
        EXPECT_EQ(updates().back(), State::listening());
        EXPECT_EQ(secrets.runningWatchCount(), 0u);
        secrets.watchable = true;
    }
}

// An item that exists but cannot be used is not waited for: reading it again gives the same answer until
// someone changes it, and nothing tells when that happens.
TEST_F(LockedKeyringBroadcasterTest, AnUnusableItemIsNotWaitedFor) {
    TearDown();
    secrets.readFailure = SecretStoreError::invalidItem;
    const int writesBefore = secrets.writeCount();
    makeBroadcaster();
    updates();
    startListening();
    EXPECT_EQ(updates().back(), State::failed("Missing local security identity"));
    EXPECT_EQ(secrets.watchCount(), 0);
    const int reads = secrets.readCount();
    clock.advance(std::chrono::minutes(1));
    drain();
    EXPECT_EQ(secrets.readCount(), reads);
    EXPECT_EQ(secrets.writeCount(), writesBefore);
}

// The secret store behind a gate, for a wait whose identity load runs on a real blocking-work pool: while the
// gate is closed, writes wait on the worker that makes them, so that a test can restart listening while a
// load is storing a new identity. Counts the calls in progress at once.
class GatedSecretStore final : public SecretStore {
public:
    explicit GatedSecretStore(FakeSecretStore& inner) : inner_(inner) {}

    ReadResult read(std::string_view service, std::string_view account) override {
        Call call(*this);
        return inner_.read(service, account);
    }
    WriteResult write(std::string_view service, std::string_view account, ByteView secret) override {
        Call call(*this);
        gate_.pass();
        return inner_.write(service, account, secret);
    }
    std::unique_ptr<Watch> watchAccess(std::function<void()> changed) override {
        return inner_.watchAccess(std::move(changed));
    }

    void close() { gate_.close(); }
    void open() { gate_.open(); }
    int waitingCount() const { return gate_.waitingCount(); }
    void resetCounts() {
        std::lock_guard lock(mutex_);
        mostCallsAtOnce_ = 0;
    }
    // The most calls that were in progress at one time.
    int mostCallsAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostCallsAtOnce_;
    }

private:
    struct Call {
        explicit Call(GatedSecretStore& store) : store(store) {
            std::lock_guard lock(store.mutex_);
            store.mostCallsAtOnce_ = std::max(store.mostCallsAtOnce_, ++store.calls_);
        }
        ~Call() {
            std::lock_guard lock(store.mutex_);
            --store.calls_;
        }
        GatedSecretStore& store;
    };

    FakeSecretStore& inner_;
    WorkGate gate_;
    mutable std::mutex mutex_;
    int calls_ = 0;
    int mostCallsAtOnce_ = 0;
};

// A first start with the keyring locked, the identity read and made on a real blocking-work pool.
class IdentityWaitOnWorkersTest : public LockedKeyringBroadcasterTest {
protected:
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        secrets.readFailure = SecretStoreError::interactionRequired;
        dependencies.secrets = &gated;
        dependencies.blockingWork = poolInUse;
    }

    void TearDown() override {
        gated.open();
        LockedKeyringBroadcasterTest::TearDown();
        pool.waitUntilIdle();
    }

    // The certificate of the TLS identity the store holds.
    Bytes storedCertificate() {
        PairedPeerStore peers(defaults, secrets, PairingRole::mac);
        auto stored = GeneratedTLSIdentity::loadOrCreate(secrets, peers.localPeerID());
        EXPECT_TRUE(stored);
        return stored ? stored->certificateDER : Bytes{};
    }

    GatedSecretStore gated{secrets};
    // Destroyed before the fixture's context, which its callers resume on.
    BlockingWorkPool pool;
    BlockingWorkPool* poolInUse = &pool;
};

// However listening is stopped, restarted or started around the unlock, one load runs at a time, one
// identity is made, and the host listens with the one the store keeps.
TEST_F(IdentityWaitOnWorkersTest, ListeningRestartedWhileALoadStoresTheIdentityUsesTheStoredOne) {
    struct Case {
        const char* name;
        std::function<void()> act;
        // Whether listening is wanted after the act.
        bool wanted;
    };
    const Case cases[] = {
        {"stopped and started",
         [this] {
             run(broadcaster->stopListeningIfNotConnected());
             drain();
             startListening();
         },
         true},
        {"restarted", [this] { run(broadcaster->restartListening()); }, true},
        {"restarted twenty times",
         [this] {
             for (int restart = 0; restart < 20; ++restart) {
                 run(broadcaster->restartListening());
             }
         },
         true},
        {"stopped", [this] { run(broadcaster->stopListeningIfNotConnected()); }, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TearDown();
        secrets.reset();
        gated.resetCounts();
        const int listensBefore = transport.listenCount();
        makeBroadcaster();
        startListening();
        ASSERT_TRUE(runUntil([&] { return secrets.runningWatchCount() == 1; }));

        // The keyring opens; the load makes the first identity and stores it behind the closed gate.
        gated.close();
        secrets.readFailure.reset();
        secrets.notifyAccessChanged();
        ASSERT_TRUE(runUntil([&] { return gated.waitingCount() == 1; }));
        row.act();
        drain();
        EXPECT_EQ(transport.listenCount(), listensBefore);

        gated.open();
        if (row.wanted) {
            ASSERT_TRUE(runUntil([&] { return transport.listenCount() == listensBefore + 1; }));
            EXPECT_EQ(listeningCertificate(), storedCertificate());
            EXPECT_EQ(updates().back(), State::listening());
        } else {
            pool.waitUntilIdle();
            drain();
            EXPECT_EQ(transport.listenCount(), listensBefore) << "nothing listens once listening has stopped";
            startListening();
            ASSERT_TRUE(runUntil([&] { return transport.listenCount() == listensBefore + 1; }));
            EXPECT_EQ(listeningCertificate(), storedCertificate());
        }
        EXPECT_EQ(secrets.writeCount(), 2) << "one signing key and one TLS identity, made once";
        EXPECT_EQ(gated.mostCallsAtOnce(), 1) << "two loads ran at once";
        // The watch is ended on the pool once the wait is over.
        EXPECT_TRUE(runUntil([&] { return secrets.runningWatchCount() == 0; }));
    }
}

// The blocking-work pool takes no work: the wait says so, tries again a second later, and listens once the
// pool has room and the keyring opens.
TEST_F(IdentityWaitOnWorkersTest, WorkThePoolRefusesIsTriedAgain) {
    TearDown();
    BlockingWorkPool full(1, 1);
    // One job holds the pool's only worker and another its only place in the queue.
    WorkGate blockers;
    blockers.close();
    ASSERT_TRUE(full.tryPost([&] { blockers.pass(); }));
    while (blockers.waitingCount() < 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(full.tryPost([&] { blockers.pass(); }));
    ScopedLogCapture logs;
    poolInUse = &full;
    makeBroadcaster();
    startListening();
    EXPECT_EQ(secrets.runningWatchCount(), 0u);
    const auto messages = logs.messages("ScreenStreamBroadcaster");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "The secret store watch could not start: the blocking-work pool takes no work"),
              messages.end());

    blockers.open();
    full.waitUntilIdle();
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runUntil([&] { return secrets.runningWatchCount() == 1; }));
    EXPECT_EQ(transport.listenCount(), 0);
    secrets.readFailure.reset();
    secrets.notifyAccessChanged();
    ASSERT_TRUE(runUntil([&] { return transport.listenCount() == 1; }));
    run(broadcaster->stop());
    drain();
    broadcaster.reset();
    full.waitUntilIdle();
    drain();
}

// While the host waits, its keys are read again and again (every 2 s while there is no default keyring), each
// time by a job with a store of its own: each state is said once and its repeats at debug level only; a state
// that comes back after another is said again.
TEST_F(IdentityWaitOnWorkersTest, EachStateOfTheWaitIsSaidOnce) {
    using namespace std::chrono_literals;
    TearDown();
    ScopedLogCapture logs;
    const auto said = [&](std::string_view message) {
        int count = 0;
        for (const auto& record : logs.records())
            count += record.message == message && record.level != LogLevel::debug ? 1 : 0;
        return count;
    };
    const auto rechecks = [&](int count) {
        for (int recheck = 0; recheck < count; ++recheck) {
            // The load has ended and the next read is due in 2 s.
            ASSERT_TRUE(runUntil([&] { return clock.nextDeadline() == clock.now() + 2s; }));
            const int reads = secrets.readCount();
            clock.advance(2s);
            ASSERT_TRUE(runUntil([&] { return secrets.readCount() >= reads + 2; }));
        }
    };
    const std::string noDefault = "The signing private key cannot be read yet: there is no default keyring";
    const std::string locked = "The signing private key cannot be read yet: the keyring is locked";
    const std::string hostWaits = "No keyring can keep the host's keys: the host listens once there is one";
    // The keyring locked when the host starts; then it goes.
    makeBroadcaster();
    EXPECT_EQ(said(locked), 1);
    secrets.readFailure = SecretStoreError::noDefaultCollection;
    startListening();
    rechecks(5);
    EXPECT_EQ(said(noDefault), 1);
    EXPECT_EQ(said(hostWaits), 1);

    // A keyring is made, but locked; then it goes again.
    secrets.readFailure = SecretStoreError::interactionRequired;
    const int reads = secrets.readCount();
    secrets.notifyAccessChanged();
    ASSERT_TRUE(runUntil([&] { return secrets.readCount() >= reads + 2; }));
    secrets.readFailure = SecretStoreError::noDefaultCollection;
    secrets.notifyAccessChanged();
    rechecks(3);
    EXPECT_EQ(said(locked), 2);
    EXPECT_EQ(said(noDefault), 2);
    EXPECT_EQ(said(hostWaits), 2);
    EXPECT_EQ(transport.listenCount(), 0);
}

TEST_F(BroadcasterListenerTest, ListenErrorsBecomeFailedOrDenied) {
    struct Case {
        std::error_code error;
        State expected;
    };
    const std::vector<Case> cases{
        {make_error_code(QuicError::addressInUse),
         State::failed("Listener error: The port is already being listened on")},
        {std::make_error_code(std::errc::operation_not_permitted), State::localNetworkPermissionDenied()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expected.text);
        TearDown();
        makeBroadcaster();
        const int listensBefore = transport.listenCount();
        transport.failNextListen(testCase.error);
        startListening();
        const auto states = updates();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), testCase.expected);
        // A failed listener stays until listening is restarted.
        startListening();
        EXPECT_EQ(transport.listenCount(), listensBefore + 1);
        run(broadcaster->restartListening());
        drain();
        EXPECT_EQ(transport.listenCount(), listensBefore + 2);
    }
}

TEST_F(BroadcasterListenerTest, AdvertiserStatesBecomeListenerStates) {
    struct Case {
        ServiceDiscoveryState state;
        State expected;
    };
    const ServiceDiscoveryError daemonDown{ServiceDiscoveryError::Domain::dns, -26, "Daemon not running"};
    const ServiceDiscoveryError denied{ServiceDiscoveryError::Domain::dns, -1,
                                       "Blocked by LOCAL network policy"};
    const ServiceDiscoveryError accessDenied{ServiceDiscoveryError::Domain::dns, -20, "Access denied"};
    const std::vector<Case> cases{
        {ServiceDiscoveryState::waiting(daemonDown), State::failed("Listener waiting: Daemon not running")},
        {ServiceDiscoveryState::failed(daemonDown), State::failed("Listener failed: Daemon not running")},
        {ServiceDiscoveryState::waiting(denied), State::localNetworkPermissionDenied()},
        {ServiceDiscoveryState::failed(accessDenied), State::localNetworkPermissionDenied()},
    };
    startListening();
    updates();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expected.text);
        discovery.lastAdvertiser()->reportState(testCase.state);
        drain();
        EXPECT_EQ(updates(), std::vector<State>{testCase.expected});
        // Ready again: listening again.
        discovery.lastAdvertiser()->reportState(ServiceDiscoveryState::ready());
        drain();
        EXPECT_EQ(updates(), std::vector<State>{State::listening()});
    }
}

TEST_F(BroadcasterListenerTest, ProbeFailuresAreReportedAndRetriedOnTheNextStart) {
    struct Case {
        ServiceDiscoveryState state;
        State expected;
    };
    const ServiceDiscoveryError daemonDown{ServiceDiscoveryError::Domain::dns, -26, "Daemon not running"};
    const std::vector<Case> cases{
        {ServiceDiscoveryState::waiting(daemonDown),
         State::localNetworkPermissionCheckFailed("Local Network access waiting: Daemon not running")},
        {ServiceDiscoveryState::failed(daemonDown),
         State::localNetworkPermissionCheckFailed("Local Network access failed: Daemon not running")},
        {ServiceDiscoveryState::failed({ServiceDiscoveryError::Domain::posix, EPERM, "Not allowed"}),
         State::localNetworkPermissionDenied()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expected.text);
        TearDown();
        discovery.respondsAutomatically = false;
        makeBroadcaster();
        startListening();
        updates();
        auto* firstBrowser = discovery.lastBrowser();
        firstBrowser->reportState(testCase.state);
        drain();
        EXPECT_EQ(updates(), std::vector<State>{testCase.expected});

        // The next start replaces the failed probe with a new browse.
        const int listensBefore = transport.listenCount();
        startListening();
        EXPECT_EQ(discovery.browsers().size(), 1u);
        EXPECT_NE(discovery.lastBrowser(), nullptr);
        EXPECT_EQ(updates(), std::vector<State>{State::localNetworkPermissionChecking()});
        EXPECT_EQ(transport.listenCount(), listensBefore) << "the listener is left alone";
    }
}

TEST_F(BroadcasterListenerTest, ResultOfAnEarlierProbeGenerationChangesNothing) {
    discovery.respondsAutomatically = false;
    TearDown();
    makeBroadcaster();
    startListening();
    const auto staleGeneration = Access::localNetworkProbeGeneration(*broadcaster);
    run(broadcaster->restartListening());
    drain();
    updates();
    Access::localNetworkProbeSucceeded(*broadcaster, staleGeneration);
    EXPECT_EQ(updates(), std::vector<State>{});
    Access::localNetworkProbeSucceeded(*broadcaster, Access::localNetworkProbeGeneration(*broadcaster));
    EXPECT_EQ(updates(), std::vector<State>{State::localNetworkPermissionGranted()});
}

TEST_F(BroadcasterListenerTest, StopWithoutConnectionYieldsIdleAndWithdrawsEverything) {
    startListening();
    updates();
    run(broadcaster->stop());
    drain();
    EXPECT_EQ(updates(), std::vector<State>{State::idle()});
    EXPECT_TRUE(discovery.advertisers().empty());
    EXPECT_TRUE(discovery.browsers().empty());
}

TEST_F(BroadcasterListenerTest, StopListeningIfNotConnectedKeepsALiveSession) {
    startListening();
    auto headset = connect();
    updates();
    run(broadcaster->stopListeningIfNotConnected());
    drain();
    EXPECT_EQ(updates(), std::vector<State>{});
    EXPECT_FALSE(listener()->isStopped());
    EXPECT_FALSE(isClosed(headset));
}

// The host's shutdown stops listening for good, then ends the session. Whatever comes after that (a click on
// the peer-to-peer box, a permission check, the end of the session that was live, the keys once the keyring
// opens) listens, advertises and probes no more, and the broadcaster, let go, is released: nothing on its
// strand holds it.
TEST_F(BroadcasterListenerTest, NothingListensAgainOnceListeningIsStoppedForGood) {
    struct Case {
        const char* name;
        // The host waits for its keys (the keyring is locked) when listening stops for good.
        bool waitsForKeys;
        // A headset is connected then.
        bool connected;
        std::function<void(Headset&)> after;
    };
    const Case cases[] = {
        {"listening restarted", false, false, [this](Headset&) { run(broadcaster->restartListening()); }},
        {"listening started", false, false, [this](Headset&) { run(broadcaster->startListening()); }},
        {"the live session lost", false, true,
         [](Headset& headset) { headset.connection->fail(make_error_code(QuicError::idleTimeout)); }},
        {"the live session ended, keeping the listener", false, true,
         [this](Headset&) { run(broadcaster->endSession(nullptr, State::idle(), true, true)); }},
        {"the keyring opened, listening restarted", true, false,
         [this](Headset&) {
             secrets.readFailure.reset();
             secrets.notifyAccessChanged();
             drain();
             run(broadcaster->restartListening());
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TearDown();
        secrets.readFailure.reset();
        if (row.waitsForKeys) {
            secrets.readFailure = SecretStoreError::interactionRequired;
        }
        makeBroadcaster();
        startListening();
        Headset headset;
        if (row.connected) {
            headset = connect();
            ASSERT_TRUE(Access::hasConnection(*broadcaster));
        }
        const int listens = transport.listenCount();

        run(broadcaster->stopListeningForGood());
        drain();
        EXPECT_TRUE(discovery.advertisers().empty()) << "the advertisement is withdrawn at once";
        EXPECT_TRUE(discovery.browsers().empty());
        if (row.connected) {
            EXPECT_FALSE(isClosed(headset)) << "a live session goes on";
        }
        row.after(headset);
        drain();
        run(broadcaster->stop());
        drain();
        // And once more after the session's stop, as a late click would.
        run(broadcaster->restartListening());
        drain();
        clock.advance(std::chrono::minutes(1));
        drain();
        EXPECT_EQ(transport.listenCount(), listens);
        EXPECT_TRUE(discovery.advertisers().empty());
        EXPECT_TRUE(discovery.browsers().empty());
        EXPECT_EQ(secrets.runningWatchCount(), 0u) << "nor wait for the keys";
        const auto states = updates();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), State::idle());

        std::weak_ptr<ScreenStreamBroadcaster> released = broadcaster;
        broadcaster.reset();
        drain();
        EXPECT_TRUE(released.expired()) << "something on the strand still holds the broadcaster";
    }
}

TEST(LocalNetworkDeniedErrorTest, PermissionTypeErrorsOnly) {
    struct Case {
        ServiceDiscoveryError error;
        bool denied;
    };
    using Domain = ServiceDiscoveryError::Domain;
    const std::vector<Case> cases{
        {{Domain::posix, EPERM, "x"}, true},
        {{Domain::posix, EACCES, "x"}, true},
        {{Domain::posix, ECONNREFUSED, "x"}, false},
        {{Domain::dns, -65570, "x"}, true},
        {{Domain::dns, -20, "Access denied"}, true},
        {{Domain::dns, -26, "Daemon not running"}, false},
        {{Domain::dns, -1, "PolicyDenied"}, true},
        {{Domain::dns, -1, "policy denied by admin"}, true},
        {{Domain::dns, -1, "Operation Not Permitted"}, true},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(isLocalNetworkDeniedError(testCase.error), testCase.denied)
            << testCase.error.localizedDescription;
    }
}

}  // namespace
}  // namespace quillbridge
