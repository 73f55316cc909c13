#include "session/Listener.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/AsyncChannel.hpp"
#include "core/BlockingWorkPool.hpp"
#include "core/Date.hpp"
#include "session/SessionErrors.hpp"

namespace quillbridge {

namespace {

using State = ScreenStreamBroadcasterState;

constexpr std::string_view serviceType = "_quillbridge._udp";

std::string withDescription(std::string_view prefix, std::string_view description) {
    return std::string(prefix) + ": " + std::string(description);
}

// Stops a browser or an advertiser when the scope that started it ends, however it ends.
template <class Service>
struct StopOnExit {
    Service* service;
    ~StopOnExit() {
        if (service != nullptr) {
            service->stop();
        }
    }
};

}  // namespace

Listener::Listener(SessionStrand& strand, SessionConnectionQueries& session, SessionListening& listening,
                   const ScreenStreamBroadcasterDependencies& dependencies,
                   LocalDeviceIdentity localPeerIdentity)
    : strand_(strand),
      session_(session),
      listening_(listening),
      dependencies_(dependencies),
      localPeerIdentity_(std::move(localPeerIdentity)),
      peerToPeerEnabled_(dependencies.peerToPeerEnabled) {}

void Listener::start() {
    if (isStoppedForGood_) {
        return;
    }
    isListeningWanted_ = true;
    resume();
}

void Listener::restart() {
    if (isStoppedForGood_) {
        return;
    }
    isListeningWanted_ = true;
    pause();
    resume();
}

void Listener::stop() {
    isListeningWanted_ = false;
    pause();
}

void Listener::stopForGood() {
    isStoppedForGood_ = true;
    stop();
}

void Listener::resume() {
    // Every start goes through here: the session's end and the identity wait's end come here directly.
    if (isStoppedForGood_) {
        return;
    }
    startLocalNetworkProbe();
    if (listenerTask_.isFinished() && !listenerStarted_) {
        listenerStarted_ = true;
        listenerTask_ = Task::spawn(
            strand_.executor(),
            [this, owner = strand_.keepAlive()]() -> asio::awaitable<void> { co_await runListener(); },
            "listener");
    }
}

void Listener::pause() {
    cancelLocalNetworkProbe();
    identityWaitTask_.cancel();
    identityWaitTask_ = Task();
    // Kept until its body has ended: the next run listens only after that (runListener).
    listenerTask_.cancel();
    std::erase_if(endingListenerTasks_, [](const Task& task) { return task.isFinished(); });
    if (!listenerTask_.isFinished()) {
        endingListenerTasks_.push_back(std::move(listenerTask_));
    }
    listenerTask_ = Task();
    listenerStarted_ = false;
    ++listenerGeneration_;
    if (quicListener_) {
        quicListener_->stop();
        quicListener_.reset();
    }
    if (advertiser_) {
        advertiser_->stop();
        advertiser_.reset();
    }
    isListenerReady_ = false;
}

ServiceAdvertisement Listener::makeAdvertisement(std::uint16_t port) const {
    ServiceAdvertisement advertisement;
    advertisement.name = localPeerIdentity_.name;
    advertisement.type = std::string(serviceType);
    advertisement.txtRecord = {{"peer_id", localPeerIdentity_.id.string()},
                               {"mac_form", std::string(hostFormFactorText(dependencies_.hostFormFactor))}};
    advertisement.port = port;
    return advertisement;
}

asio::awaitable<void> Listener::runListener() {
    // A listen once asked for goes on to its end even when its run is cancelled, and that run then stops the
    // listener it got: until the runs before this one have ended, the port may still be taken.
    for (;;) {
        std::erase_if(endingListenerTasks_, [](const Task& task) { return task.isFinished(); });
        if (endingListenerTasks_.empty()) {
            break;
        }
        co_await endingListenerTasks_.front().join();
        if (co_await isCurrentCoroutineCancelled()) {
            co_return;
        }
    }
    const TLSIdentity* identity = listening_.listenerIdentity();
    if (identity == nullptr) {
        listening_.publishState(State::failed(listening_.missingIdentityStatus()));
        if (listening_.identityMayCome()) {
            startIdentityWait();
        }
        co_return;
    }
    const std::uint64_t generation = ++listenerGeneration_;
    // One capture per listener run, shared by its certificate validator and the sessions it accepts.
    auto capture = std::make_shared<PeerCertificateCapture>(*dependencies_.clock);

    QuicListenerParameters parameters;
    parameters.port = dependencies_.listenPort;
    parameters.bindAddress = dependencies_.bindAddress;
    parameters.identity = *identity;
    parameters.certificateValidator = [capture](ByteView certificate) {
        if (certificate.empty()) {
            return false;
        }
        return capture->recordHandshakeCertificate(certificate, Date::now());
    };

    std::shared_ptr<QuicListener> listener;
    std::exception_ptr failure;
    try {
        listener = co_await dependencies_.transport->listen(std::move(parameters));
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancelled(co_await asio::this_coro::cancellation_state) || generation != listenerGeneration_) {
        if (listener) {
            listener->stop();
        }
        co_return;
    }
    if (failure) {
        handleListenerFailure(failure);
        co_return;
    }
    quicListener_ = listener;
    startAdvertising(listener->localPort(), generation);

    for (;;) {
        std::shared_ptr<QuicConnection> connection;
        try {
            connection = co_await listener->accept();
        } catch (...) {
            failure = std::current_exception();
        }
        if (isCancelled(co_await asio::this_coro::cancellation_state) || generation != listenerGeneration_) {
            if (connection) {
                connection->close(0);
            }
            co_return;
        }
        if (failure) {
            isListenerReady_ = false;
            if (advertiser_) {
                advertiser_->stop();
                advertiser_.reset();
            }
            quicListener_.reset();
            handleListenerFailure(failure);
            co_return;
        }
        co_await listening_.acceptConnection(std::move(connection), capture);
    }
}

void Listener::startIdentityWait() {
    if (!identityWaitTask_.isFinished()) {
        return;
    }
    identityWaitTask_ = Task::spawn(
        strand_.executor(),
        [this, owner = strand_.keepAlive()]() -> asio::awaitable<void> { co_await waitForIdentity(); },
        "identity wait");
}

namespace {

// After a failed step (a watch that did not start, work the pool refused, a read that failed for another
// reason than the user's) the wait tries again after this, doubled each time up to the longest.
constexpr Clock::Duration firstRetryDelay = std::chrono::seconds(1);
constexpr Clock::Duration longestRetryDelay = std::chrono::seconds(30);
// Making a keyring the default (the Secret Service's SetAlias) sends no signal: while there is no default
// keyring, the keys are read again this often.
constexpr Clock::Duration defaultKeyringRecheckInterval = std::chrono::seconds(2);

// The secret store's watch, ended on the blocking-work pool (its destructor joins the watch's thread) when
// the wait ends.
struct WatchOwner {
    std::unique_ptr<SecretStore::Watch> watch;
    BlockingWorkPool* pool = nullptr;

    WatchOwner() = default;
    WatchOwner(const WatchOwner&) = delete;
    WatchOwner& operator=(const WatchOwner&) = delete;
    ~WatchOwner() {
        if (pool != nullptr && watch) {
            pool->tryPost("secret store watch release",
                          [watch = std::move(watch)]() mutable { watch.reset(); });
        }
    }
};

}  // namespace

asio::awaitable<std::unique_ptr<SecretStore::Watch>> Listener::startSecretStoreWatch(
    std::shared_ptr<AsyncChannel<bool>> changes) {
    // The watch tells of every change on its own thread; changes that come while the identity is read again
    // are kept as one, so nothing is missed.
    auto changed = [changes] { changes->trySend(true); };
    std::unique_ptr<SecretStore::Watch> watch;
    BlockingWorkPool* pool = dependencies_.blockingWork;
    if (pool != nullptr) {
        auto work = [secrets = dependencies_.secrets, changed] { return secrets->watchAccess(changed); };
        try {
            watch = co_await runBlocking(*pool, "secret store watch", std::move(work));
        } catch (const BlockingWorkRefused&) {
            logger_.error("The secret store watch could not start: the blocking-work pool takes no work");
            co_return nullptr;
        }
    } else {
        watch = dependencies_.secrets->watchAccess(changed);
    }
    co_return watch;
}

asio::awaitable<void> Listener::waitForIdentity() {
    auto changes = std::make_shared<AsyncChannel<bool>>(1);
    WatchOwner watch;
    watch.pool = dependencies_.blockingWork;
    // Reads again after a while where no change would tell: after a failed step, and while there is no
    // default keyring.
    Task recheck;
    Clock::Duration retryDelay = firstRetryDelay;
    std::string status = listening_.missingIdentityStatus();
    // A load that failed for a passing reason (this wait's first cause, or a read during it) is tried again
    // after a while, never at once; one that waits for the user is read again as soon as the watch runs.
    bool readNow = listening_.identityWaitsForUser();
    bool askedForWatch = false;

    for (;;) {
        bool stepFailed = false;
        std::string failure;
        // Without the watch, a wait for the user would not hear of the change it waits for: a failed step. A
        // wait after a passing failure reads again after a while anyway (a store of files has nothing to
        // watch), and asks for the watch once, to read at once when the Secret Service changes hands.
        if (!watch.watch && (listening_.identityWaitsForUser() || !askedForWatch)) {
            askedForWatch = true;
            watch.watch = co_await startSecretStoreWatch(changes);
            if (co_await isCurrentCoroutineCancelled()) {
                co_return;
            }
            if (!watch.watch && listening_.identityWaitsForUser()) {
                stepFailed = true;
                failure = "the secret store cannot be watched";
            }
        }
        // Also right after the watch starts: a change between the last read and the watch's start would
        // otherwise go unnoticed. Without a read, the load that started the wait stands for it.
        std::optional<bool> loaded = false;
        if (readNow) {
            loaded.reset();
            try {
                loaded = co_await listening_.reloadIdentity();
            } catch (const BlockingWorkRefused&) {
                stepFailed = true;
                failure = "the blocking-work pool takes no work";
            }
            if (co_await isCurrentCoroutineCancelled()) {
                co_return;
            }
        }
        readNow = true;
        if (loaded == true) {
            break;
        }
        if (loaded) {
            if (auto now = listening_.missingIdentityStatus(); now != status) {
                status = std::move(now);
                listening_.publishState(State::failed(status));
            }
            if (!listening_.identityWaitsForUser()) {
                stepFailed = true;
                const auto cause = listening_.identityFailure();
                failure = cause ? "they could not be read (" + std::string(secretStoreErrorText(*cause)) + ")"
                                : std::string("they could not be read");
            }
        }

        std::optional<Clock::Duration> recheckAfter;
        if (stepFailed) {
            // Said once for each new reason, also across waits; the same failure again only at debug level.
            identityWaitReports_.log(logger_, LogLevel::error, "Waiting for the host's keys: ", failure,
                                     "; trying again");
            recheckAfter = retryDelay;
            retryDelay = std::min(retryDelay * 2, longestRetryDelay);
        } else {
            identityWaitReports_.forget();
            retryDelay = firstRetryDelay;
            if (listening_.identityFailure() == SecretStoreError::noDefaultCollection) {
                recheckAfter = defaultKeyringRecheckInterval;
            }
        }
        recheck = recheckAfter ? scheduleIdentityRecheck(changes, *recheckAfter) : Task();
        if (!co_await changes->receive()) {
            co_return;
        }
        if (co_await isCurrentCoroutineCancelled()) {
            co_return;
        }
    }
    identityWaitReports_.forget();
    logger_.notice("The host's keys can be read: listening");
    listenerStarted_ = false;
    resume();
}

Task Listener::scheduleIdentityRecheck(std::shared_ptr<AsyncChannel<bool>> changes, Clock::Duration delay) {
    return Task::spawn(
        strand_.executor(),
        [owner = strand_.keepAlive(), clock = dependencies_.clock, changes,
         delay]() -> asio::awaitable<void> {
            co_await clock->sleepFor(delay);
            changes->trySend(true);
        },
        "identity recheck");
}

void Listener::handleListenerFailure(const std::exception_ptr& failure) {
    if (isLocalNetworkDeniedError(failure)) {
        listening_.publishState(State::localNetworkPermissionDenied());
    } else {
        listening_.publishState(State::failed(withDescription("Listener error", errorDescription(failure))));
    }
}

void Listener::startAdvertising(std::uint16_t port, std::uint64_t generation) {
    // Advertise the port; the advertisement's states are the listener's states.
    advertiser_ = dependencies_.makeAdvertiser();
    if (!advertiser_) {
        logger_.error("No service advertiser: the host is not advertised");
        return;
    }
    advertiser_->start(makeAdvertisement(port),
                       [this, weakOwner = strand_.weakKeepAlive(), generation,
                        executor = strand_.executor()](const ServiceDiscoveryState& state) {
                           asio::post(executor, [this, weakOwner, generation, state] {
                               auto owner = weakOwner.lock();
                               if (owner && listenerGeneration_ == generation) {
                                   handleListenerState(state);
                               }
                           });
                       });
}

void Listener::handleListenerState(const ServiceDiscoveryState& state) {
    switch (state.status) {
        case ServiceDiscoveryState::Status::ready:
            isListenerReady_ = true;
            // Only without any connection, admitted or not: a headset that is still pairing keeps its prompt,
            // and the end of its connection tells listening.
            if (!session_.hasConnection() && isLocalNetworkProbeReady_) {
                listening_.publishState(State::listening());
            }
            return;
        case ServiceDiscoveryState::Status::waiting:
        case ServiceDiscoveryState::Status::failed: {
            isListenerReady_ = false;
            const ServiceDiscoveryError error = state.error.value_or(ServiceDiscoveryError{});
            if (isLocalNetworkDeniedError(error)) {
                listening_.publishState(State::localNetworkPermissionDenied());
            } else {
                const bool waiting = state.status == ServiceDiscoveryState::Status::waiting;
                listening_.publishState(State::failed(withDescription(
                    waiting ? "Listener waiting" : "Listener failed", error.localizedDescription)));
            }
            return;
        }
    }
}

void Listener::startLocalNetworkProbe() {
    if (localNetworkProbeNeedsRetry_) {
        cancelLocalNetworkProbe();
    }
    if (isLocalNetworkProbeReady_ || !localNetworkProbeTask_.isFinished()) {
        return;
    }
    const std::uint64_t generation = ++localNetworkProbeGeneration_;
    publishLocalNetworkState(State::localNetworkPermissionChecking());
    localNetworkProbeTask_ = Task::spawn(
        strand_.executor(),
        [this, owner = strand_.keepAlive(), generation]() -> asio::awaitable<void> {
            co_await runLocalNetworkProbe(generation);
        },
        "local network probe");
}

void Listener::cancelLocalNetworkProbe() {
    ++localNetworkProbeGeneration_;
    localNetworkProbeTask_.cancel();
    localNetworkProbeTask_ = Task();
    isLocalNetworkProbeReady_ = false;
    localNetworkProbeNeedsRetry_ = false;
}

asio::awaitable<void> Listener::runLocalNetworkProbe(std::uint64_t generation) {
    auto browser = dependencies_.makeBrowser ? dependencies_.makeBrowser() : nullptr;
    if (!browser) {
        if (generation == localNetworkProbeGeneration_) {
            isLocalNetworkProbeReady_ = false;
            localNetworkProbeNeedsRetry_ = true;
            publishLocalNetworkState(State::localNetworkPermissionCheckFailed(
                withDescription("Local Network access error", "Service discovery is unavailable")));
        }
        co_return;
    }
    StopOnExit<ServiceBrowser> stopBrowser{browser.get()};
    const std::weak_ptr<void> weakOwner = strand_.weakKeepAlive();
    const auto executor = strand_.executor();
    browser->start(
        std::string(serviceType),
        [this, weakOwner, generation, executor](const ServiceDiscoveryState& state) {
            asio::post(executor, [this, weakOwner, generation, state] {
                if (auto owner = weakOwner.lock()) {
                    handleLocalNetworkProbeFailure(state, generation);
                }
            });
        },
        [this, weakOwner, generation, executor](const std::vector<ServiceBrowseResult>& results) {
            if (results.empty()) {
                return;
            }
            asio::post(executor, [this, weakOwner, generation] {
                if (auto owner = weakOwner.lock()) {
                    localNetworkProbeSucceeded(generation);
                }
            });
        });
    // The browse runs until the probe is cancelled.
    AsyncChannel<bool> never;
    co_await never.receive();
}

void Listener::handleLocalNetworkProbeFailure(const ServiceDiscoveryState& state, std::uint64_t generation) {
    if (generation != localNetworkProbeGeneration_ || state.status == ServiceDiscoveryState::Status::ready) {
        return;
    }
    isLocalNetworkProbeReady_ = false;
    localNetworkProbeNeedsRetry_ = true;
    const ServiceDiscoveryError error = state.error.value_or(ServiceDiscoveryError{});
    if (isLocalNetworkDeniedError(error)) {
        publishLocalNetworkState(State::localNetworkPermissionDenied());
        return;
    }
    const bool waiting = state.status == ServiceDiscoveryState::Status::waiting;
    publishLocalNetworkState(State::localNetworkPermissionCheckFailed(
        withDescription(waiting ? "Local Network access waiting" : "Local Network access failed",
                        error.localizedDescription)));
}

void Listener::localNetworkProbeSucceeded(std::uint64_t generation) {
    if (generation != localNetworkProbeGeneration_ || isLocalNetworkProbeReady_) {
        return;
    }
    isLocalNetworkProbeReady_ = true;
    localNetworkProbeNeedsRetry_ = false;
    publishLocalNetworkState(State::localNetworkPermissionGranted());
    if (!session_.hasConnection() && isListenerReady_) {
        listening_.publishState(State::listening());
    }
}

void Listener::publishLocalNetworkState(ScreenStreamBroadcasterState state) {
    listening_.publishState(std::move(state));
    // While the host has no keys to listen with, the status line keeps saying why: a report of the local
    // network does not take its place.
    if (listening_.listenerIdentity() == nullptr) {
        listening_.publishState(State::failed(listening_.missingIdentityStatus()));
    }
}

}  // namespace quillbridge
