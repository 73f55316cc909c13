#include "session/ScreenStreamBroadcaster.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "core/BlockingWorkPool.hpp"
#include "session/SessionErrors.hpp"

namespace quillbridge {

asio::awaitable<void> ScreenStreamBroadcaster::accept(std::shared_ptr<QuicConnection> connection,
                                                      std::shared_ptr<PeerCertificateCapture> capture) {
    // One headset at a time; and none while a session is still being torn down, whose remaining steps would
    // otherwise wipe the new session's state. The headset tries again.
    if (connection_ || isTearingDownSession_) {
        logger_.info(connection_ ? "Declined a second connection while a session runs"
                                 : "Declined a connection while a session ends");
        connection->setStateHandler(actor_.executor(), [](const QuicConnectionState&) {});
        connection->close(0);
        // Its handshake left its certificate in the capture, where it would keep the next handshake out
        // for seconds: take it away and admit handshakes again.
        spawnDetached("declined connection", [capture]() -> asio::awaitable<void> {
            co_await capture->takeHandshakeCertificate();
            capture->finishAcceptingConnection();
        });
        co_return;
    }
    const Uuid sessionID = Uuid::random();
    sessionID_ = sessionID;
    connection_ = connection;
    // Nothing that waits on another process (the login manager, the X server) is done for a connection
    // that may come from anyone: the host is kept awake and its display woken once the headset has begun
    // pairing or proved itself (admitConnection).
    admission_->beginConnection();
    startSessionSetupTimeout(sessionID);

    std::weak_ptr<ScreenStreamBroadcaster> weakSelf = shared_from_this();
    connection->setStateHandler(actor_.executor(), [weakSelf, sessionID](const QuicConnectionState& state) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->spawnDetached("connection state", [self, state, sessionID]() -> asio::awaitable<void> {
            co_await self->handleConnectionState(state, sessionID);
        });
    });

    auto self = shared_from_this();
    inboundStreamTask_ = Task::spawn(
        actor_.executor(),
        [self, connection, sessionID, capture]() -> asio::awaitable<void> {
            co_await self->runInboundStreamLoop(connection, sessionID, capture);
        },
        "inbound streams");
    co_return;
}

asio::awaitable<void> ScreenStreamBroadcaster::runInboundStreamLoop(
    std::shared_ptr<QuicConnection> connection, Uuid sessionID,
    std::shared_ptr<PeerCertificateCapture> capture) {
    for (;;) {
        std::shared_ptr<QuicStream> stream;
        std::exception_ptr failure;
        try {
            stream = co_await connection->acceptStream();
        } catch (...) {
            failure = std::current_exception();
        }
        if (isCancelled(co_await asio::this_coro::cancellation_state) || sessionID_ != sessionID) {
            co_return;
        }
        if (failure) {
            const bool expected = isCancellationError(failure);
            // Values are named before they are awaited: no temporary with a destructor inside co_await.
            std::optional<State> lost;
            std::exception_ptr reported;
            if (!expected) {
                lost = State::failed("Connection lost");
                reported = failure;
            }
            co_await endSession(std::move(reported), std::move(lost), true, true);
            co_return;
        }
        if (!stream) {
            // The connection was closed by this side: its state handler ends the session.
            co_return;
        }
        std::erase_if(inboundStreamHandlerTasks_, [](const Task& task) { return task.isFinished(); });
        auto self = shared_from_this();
        inboundStreamHandlerTasks_.push_back(Task::spawn(
            actor_.executor(),
            [self, stream, sessionID, capture]() -> asio::awaitable<void> {
                co_await self->handleInboundStream(stream, sessionID, capture);
            },
            "inbound stream"));
    }
}

asio::awaitable<void> ScreenStreamBroadcaster::handleInboundStream(
    std::shared_ptr<QuicStream> stream, Uuid sessionID, std::shared_ptr<PeerCertificateCapture> capture) {
    if (sessionID_ != sessionID) {
        co_return;
    }
    if (!controlStream_) {
        co_await runControlMessageLoop(std::move(stream), sessionID, std::move(capture));
        co_return;
    }
    if (admission_->isAuthorized()) {
        co_await inboundStreamRouter_->route(std::move(stream), sessionID);
        co_return;
    }
    // A stream opened before authorisation other than the control stream is not read.
}

asio::awaitable<void> ScreenStreamBroadcaster::handleConnectionState(QuicConnectionState state,
                                                                     Uuid sessionID) {
    if (sessionID_ != sessionID) {
        co_return;
    }
    // Named before it is awaited: GCC 12 mangles a temporary of this type inside co_await.
    std::optional<State> lost = State::failed("Connection lost");
    switch (state.kind) {
        case QuicConnectionState::Kind::failed:
            co_await endSession(std::make_exception_ptr(std::system_error(state.error)), std::move(lost),
                                true, true);
            co_return;
        case QuicConnectionState::Kind::cancelled:
            // Closed by this side: an expected end, not logged, still reported as lost.
            co_await endSession(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
                                std::move(lost), true, true);
            co_return;
        case QuicConnectionState::Kind::ready:
            co_return;
    }
}

asio::awaitable<bool> ScreenStreamBroadcaster::wakeDisplayForActiveConnection() {
    auto self = shared_from_this();
    co_return co_await actor_.run([this]() -> asio::awaitable<bool> {
        if (!connection_ || !isConnectionAdmitted_) {
            co_return false;
        }
        const Uuid sessionID = sessionID_;
        co_return co_await wakeDisplayOffActor(sessionID);
    });
}

void ScreenStreamBroadcaster::admitConnection(const Uuid& sessionID) {
    if (isConnectionAdmitted_ || sessionID_ != sessionID || !connection_) {
        return;
    }
    isConnectionAdmitted_ = true;
    wakeDisplayForSession(sessionID);
}

bool ScreenStreamBroadcaster::wakeDisplayInline() {
    if (dependencies_.displayWaker == nullptr) {
        return false;
    }
    return takeDisplayWake(dependencies_.displayWaker->wakeDisplay(displayWakeActivityName));
}

bool ScreenStreamBroadcaster::takeDisplayWake(const DisplayWaker::Outcome& outcome) {
    switch (outcome.kind) {
        case DisplayWaker::Outcome::Kind::woken:
            displayWakeActivityID_ = 1;
            return true;
        case DisplayWaker::Outcome::Kind::noDisplay:
            logger_.debug("No display to wake for the active connection");
            return false;
        case DisplayWaker::Outcome::Kind::failed:
            logger_.error("Failed to wake the display for an active connection: ", outcome.code);
            return false;
    }
    return false;
}

void ScreenStreamBroadcaster::wakeDisplayForSession(const Uuid& sessionID) {
    spawnDetached("display wake", [this, self = shared_from_this(), sessionID]() -> asio::awaitable<void> {
        co_await wakeDisplayOffActor(sessionID);
    });
}

asio::awaitable<bool> ScreenStreamBroadcaster::wakeDisplayOffActor(Uuid sessionID) {
    if (dependencies_.blockingWork == nullptr) {
        // Only a broadcaster made without a pool (a unit test's) asks the system on its own strand.
        beginConnectionActivity();
        co_return wakeDisplayInline();
    }
    struct Wake {
        std::unique_ptr<ConnectionPowerActivity::Token> activity;
        std::optional<DisplayWaker::Outcome> outcome;
    };
    // An activity held already is kept, and none is asked for again.
    ConnectionPowerActivity* power =
        connectionPowerActivity_ ? nullptr : dependencies_.connectionPowerActivity;
    auto work = [power, waker = dependencies_.displayWaker] {
        Wake wake;
        if (power != nullptr) {
            wake.activity = power->begin(connectionActivityReason);
        }
        if (waker != nullptr) {
            wake.outcome = waker->wakeDisplay(displayWakeActivityName);
        }
        return wake;
    };
    Wake wake;
    try {
        wake = co_await runBlocking(*dependencies_.blockingWork, "connection power activity and display wake",
                                    std::move(work));
    } catch (const BlockingWorkRefused&) {
        // The pool takes no more work (the host is shutting down): the session goes on without.
        logger_.debug("No worker to keep the host awake for the connection");
        co_return false;
    }
    const bool isCurrent = sessionID_ == sessionID && connection_ != nullptr;
    if (isCurrent && power != nullptr && !connectionPowerActivity_) {
        takeConnectionActivity(std::move(wake.activity));
    }
    if (wake.activity) {
        // The session ended meanwhile, or holds an activity already: this one ends where it began, since
        // ending one may wait on the bus too.
        dependencies_.blockingWork->tryPost(
            "connection power activity release",
            [activity = std::move(wake.activity)]() mutable { activity.reset(); });
    }
    if (isCurrent && wake.outcome) {
        co_return takeDisplayWake(*wake.outcome);
    }
    co_return false;
}

}  // namespace quillbridge
