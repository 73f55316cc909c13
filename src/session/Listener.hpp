#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/AsyncChannel.hpp"
#include "core/Clock.hpp"
#include "core/LogOncePerState.hpp"
#include "core/Logger.hpp"
#include "core/Task.hpp"
#include "pairing/SecretStore.hpp"
#include "session/QuicListener.hpp"
#include "session/ScreenStreamBroadcasterDependencies.hpp"
#include "session/ServiceAdvertiser.hpp"
#include "session/ServiceDiscoveryState.hpp"
#include "session/SessionContext.hpp"
#include "wire/LocalDeviceIdentity.hpp"

namespace quillbridge {

// The session's listener: the QUIC listener and its advertisement on the local network, the Local Network
// probe (a browse for the host's own service type that proves the system lets the host use the network),
// and the peer-to-peer flag the next listener is built with. It owns all of their state and tasks, and hands
// each accepted connection to the session. Runs on the session's strand; every member is called there.
class Listener {
public:
    Listener(SessionStrand& strand, SessionConnectionQueries& session, SessionListening& listening,
             const ScreenStreamBroadcasterDependencies& dependencies, LocalDeviceIdentity localPeerIdentity);

    // Marks listening as wanted, starts the probe and, unless one runs, the listener.
    void start();
    // Marks listening as wanted, stops the probe and the listener and starts both again.
    void restart();
    // Marks listening as no longer wanted and stops the listener and the probe.
    void stop();
    // Stops as stop() does, for good: from then on nothing starts the listener or the probe again, neither
    // start() nor restart(), nor the end of a session, nor the host's keys once they can be read.
    void stopForGood();
    // Stops the listener and the probe for now (while a session runs), leaving listening wanted.
    void pause();
    // Whether the owner wants the host to listen: set by starting or restarting listening (unless it was
    // stopped for good), cleared by stopping it. A session's teardown starts listening again only while this
    // holds.
    bool isWanted() const { return isListeningWanted_; }
    // Starts the probe and the listener again after a session, without changing whether listening is wanted;
    // nothing once listening was stopped for good.
    void resume();
    // Whether both the advertisement and the probe report ready.
    bool isReady() const { return isListenerReady_ && isLocalNetworkProbeReady_; }

    bool peerToPeerEnabled() const { return peerToPeerEnabled_; }
    void setPeerToPeerEnabled(bool enabled) { peerToPeerEnabled_ = enabled; }

private:
    friend struct ScreenStreamBroadcasterTestAccess;

    asio::awaitable<void> runListener();
    // While the identity may come without a restart (it waits for the user, or its load failed for a passing
    // reason): watches the secret store and reads the identity again whenever it changes, and after a failed
    // step or load (1 s, doubling up to 30 s), then starts the listener. Only stop(), pause() or the
    // identity, once read, end the wait.
    void startIdentityWait();
    asio::awaitable<void> waitForIdentity();
    // Starts the secret store's watch, which sends on `changes` at every change; nothing when the store has
    // none or it cannot start.
    asio::awaitable<std::unique_ptr<SecretStore::Watch>> startSecretStoreWatch(
        std::shared_ptr<AsyncChannel<bool>> changes);
    // Sends on `changes` once the delay has passed, unless the task is dropped first.
    Task scheduleIdentityRecheck(std::shared_ptr<AsyncChannel<bool>> changes, Clock::Duration delay);
    // A state of the local network probe, followed by the missing identity's status while there is no
    // identity to listen with.
    void publishLocalNetworkState(ScreenStreamBroadcasterState state);
    // Clears the listener after its accept loop failed and reports why.
    void handleListenerFailure(const std::exception_ptr& failure);
    void handleListenerState(const ServiceDiscoveryState& state);
    void startAdvertising(std::uint16_t port, std::uint64_t generation);
    void startLocalNetworkProbe();
    void cancelLocalNetworkProbe();
    asio::awaitable<void> runLocalNetworkProbe(std::uint64_t generation);
    void handleLocalNetworkProbeFailure(const ServiceDiscoveryState& state, std::uint64_t generation);
    void localNetworkProbeSucceeded(std::uint64_t generation);
    ServiceAdvertisement makeAdvertisement(std::uint16_t port) const;

    SessionStrand& strand_;
    SessionConnectionQueries& session_;
    SessionListening& listening_;
    const ScreenStreamBroadcasterDependencies& dependencies_;
    const LocalDeviceIdentity localPeerIdentity_;
    Logger logger_{"ScreenStreamBroadcaster"};

    Task listenerTask_;
    // Listener runs cancelled by a pause whose bodies have not ended yet.
    std::vector<Task> endingListenerTasks_;
    Task identityWaitTask_;
    // What the identity waits said of their failed steps: each reason once, also across waits.
    LogOncePerState identityWaitReports_;
    Task localNetworkProbeTask_;
    std::uint64_t localNetworkProbeGeneration_ = 0;
    bool localNetworkProbeNeedsRetry_ = false;
    bool isListenerReady_ = false;
    bool isLocalNetworkProbeReady_ = false;
    bool peerToPeerEnabled_ = false;
    // Whether a listener task was started and not cleared since (a failed listener stays until cleared).
    bool listenerStarted_ = false;
    bool isListeningWanted_ = false;
    bool isStoppedForGood_ = false;
    // Fences the callbacks of earlier listener runs.
    std::uint64_t listenerGeneration_ = 0;
    // The running listener and its advertisement, stopped when listening stops.
    std::shared_ptr<QuicListener> quicListener_;
    std::unique_ptr<ServiceAdvertiser> advertiser_;
};

}  // namespace quillbridge
