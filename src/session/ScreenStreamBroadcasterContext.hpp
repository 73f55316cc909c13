/*
 * Adapts the broadcaster to the SessionContext interface, so that admission, listener and pipeline
 * components can read and drive the session without seeing its private members. Each override
 * forwards to one broadcaster field, one private method or the admission component, and adds no
 * state of its own. The answers reflect the session as it is at the moment of the call, so they
 * can change between awaits. Every forwarded method expects to be called on the broadcaster's
 * strand.
 */
#pragma once

#include "session/ScreenStreamBroadcaster.hpp"

namespace quillbridge {

// The session as its components see it: a view of the broadcaster's connection, authorisation and outputs.
// Private to the broadcaster's sources.
class ScreenStreamBroadcaster::Context final : public SessionContext {
public:
    explicit Context(ScreenStreamBroadcaster& broadcaster) : broadcaster_(broadcaster) {}

    asio::any_io_executor executor() const override { return broadcaster_.actor_.executor(); }
    // A strong owner that components hold so the broadcaster outlives their coroutines;
    // weakKeepAlive lets them check that it still exists without extending its life.
    std::shared_ptr<void> keepAlive() override { return broadcaster_.shared_from_this(); }
    std::weak_ptr<void> weakKeepAlive() override { return broadcaster_.weak_from_this(); }
    // A reference to the live field, which the next accepted connection overwrites: copy it when a
    // later comparison is needed.
    const Uuid& sessionID() const override { return broadcaster_.sessionID_; }
    std::shared_ptr<QuicConnection> connection() const override { return broadcaster_.connection_; }
    bool isAuthorized() const override { return broadcaster_.admission_->isAuthorized(); }
    bool isReceiverReady() const override { return broadcaster_.isReceiverReady_; }
    bool hasControlStream() const override { return broadcaster_.controlStream_ != nullptr; }
    std::uint64_t hostTimeNanoseconds() const override { return broadcaster_.hostTimeNanoseconds(); }
    bool isExpectedTransportError(const std::exception_ptr& error) const override {
        return broadcaster_.handleTransportError(error);
    }
    void endSessionForLostConnection(std::exception_ptr error) override {
        broadcaster_.startConnectionLostTeardown(std::move(error));
    }
    asio::awaitable<void> endSession(std::optional<ScreenStreamBroadcasterState> state,
                                     bool clearPairingPrompt) override {
        // A session ended by a component carries no error and always asks for the listener to
        // start again, subject to endSession's own rules.
        return broadcaster_.endSession(nullptr, std::move(state), clearPairingPrompt, true);
    }
    void cancelSessionSetupTimeout() override {
        broadcaster_.sessionSetupTimeoutTask_.cancel();
        // Cancelling alone would leave the finished task in the field; replacing it with an empty
        // Task clears it.
        broadcaster_.sessionSetupTimeoutTask_ = Task();
    }
    void restartSessionSetupTimeout() override {
        // Uses the session current at the time of the call, so the new timeout belongs to that
        // session.
        broadcaster_.startSessionSetupTimeout(broadcaster_.sessionID_);
    }
    bool hasConnection() const override { return broadcaster_.connection_ != nullptr; }
    bool isAuthorizedWithControlStream() const override {
        return broadcaster_.admission_->isAuthorized() && broadcaster_.controlStream_ != nullptr;
    }
    asio::awaitable<void> sendControlMessage(const StreamControlMessage& message) override {
        // Goes straight to the strand-side sender, without the actor hop that the public
        // sendControlMessage makes.
        return broadcaster_.sendControlMessageOnActor(message);
    }
    void publishState(ScreenStreamBroadcasterState state) override {
        broadcaster_.publishState(std::move(state));
    }
    void spawnDetached(std::string name, std::function<asio::awaitable<void>()> body) override {
        broadcaster_.spawnDetached(std::move(name), std::move(body));
    }
    const TLSIdentity* listenerIdentity() const override {
        return broadcaster_.admission_->listenerIdentity();
    }
    std::string missingIdentityStatus() const override {
        return broadcaster_.admission_->missingIdentityStatus();
    }
    bool identityWaitsForUser() const override { return broadcaster_.admission_->identityWaitsForUser(); }
    bool identityMayCome() const override { return broadcaster_.admission_->identityMayCome(); }
    std::optional<SecretStoreError> identityFailure() const override {
        return broadcaster_.admission_->identityFailure();
    }
    asio::awaitable<bool> reloadIdentity() override { return broadcaster_.admission_->reloadIdentity(); }
    asio::awaitable<void> acceptConnection(std::shared_ptr<QuicConnection> connection,
                                           std::shared_ptr<PeerCertificateCapture> capture) override {
        // accept declines the connection when one already exists or a teardown is running.
        return broadcaster_.accept(std::move(connection), std::move(capture));
    }

private:
    // Not owning: the broadcaster owns this view through context_, so the view cannot outlive it.
    ScreenStreamBroadcaster& broadcaster_;
};

}  // namespace quillbridge
