/*
 * Stands in for the session when one component is tested on its own. Each query returns a public
 * field the test sets, and each action the component takes is recorded into a public field rather
 * than carried out. Control messages, published states, session ends and detached tasks collect in
 * order, so tests can assert on what was sent and in what sequence. The identity queries report no
 * identity and no prospect of one.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "core/Task.hpp"
#include "session/SessionContext.hpp"

namespace quillbridge {

// A session for one component on its own: an executor, a lifetime token, switches for the connection, the
// authorisation and the receiver, the connection it hands out, a control stream whose presence it reports,
// and a record of the control messages, states, session ends and time-out changes the component gave it.
class RecordingSessionContext final : public SessionContext {
public:
    // All work, including detached tasks, runs on the test's io_context and advances only when the
    // test drives that context.
    explicit RecordingSessionContext(asio::io_context& context) : executor_(context.get_executor()) {}

    asio::any_io_executor executor() const override { return executor_; }
    // Both the strong and the weak token point to `alive`, so the component's lifetime checks
    // follow that one object.
    std::shared_ptr<void> keepAlive() override { return alive; }
    std::weak_ptr<void> weakKeepAlive() override { return alive; }
    const Uuid& sessionID() const override { return currentSessionID; }
    std::shared_ptr<QuicConnection> connection() const override { return quicConnection; }
    bool hasConnection() const override { return connected; }
    bool isAuthorized() const override { return authorized; }
    // Derived from the two switches alone, so setting `control` does not change it.
    bool isAuthorizedWithControlStream() const override { return authorized && connected; }
    bool isReceiverReady() const override { return receiverReady; }
    bool hasControlStream() const override { return control != nullptr; }
    // A constant host clock keeps timestamps derived from it predictable.
    std::uint64_t hostTimeNanoseconds() const override { return 0; }
    // The same answer applies to every error, whatever the exception holds.
    bool isExpectedTransportError(const std::exception_ptr&) const override {
        return transportErrorsExpected;
    }
    // Only counted, without ending anything or recording the error.
    void endSessionForLostConnection(std::exception_ptr) override { ++lostConnectionCount; }
    asio::awaitable<void> endSession(std::optional<ScreenStreamBroadcasterState> state,
                                     bool clearPairingPrompt) override {
        // The state and flag are kept in call order, and the awaitable completes immediately.
        endedSessions.push_back(EndedSession{std::move(state), clearPairingPrompt});
        co_return;
    }
    // These two only flip `isSessionSetupTimeoutRunning`, which starts true.
    void cancelSessionSetupTimeout() override { isSessionSetupTimeoutRunning = false; }
    void restartSessionSetupTimeout() override { isSessionSetupTimeoutRunning = true; }
    asio::awaitable<void> sendControlMessage(const StreamControlMessage& message) override {
        // Messages are kept, not written to `control`, so tests read them from `sent`.
        sent.push_back(message);
        co_return;
    }
    void publishState(ScreenStreamBroadcasterState state) override { states.push_back(std::move(state)); }
    void spawnDetached(std::string name, std::function<asio::awaitable<void>()> body) override {
        // The Task is kept in `detachedTasks`, and its body runs only when the context is polled.
        detachedTasks.push_back(Task::spawn(
            executor_, [body = std::move(body)]() -> asio::awaitable<void> { co_await body(); },
            std::move(name)));
    }
    const TLSIdentity* listenerIdentity() const override { return nullptr; }
    std::string missingIdentityStatus() const override { return "Missing local security identity"; }
    bool identityWaitsForUser() const override { return false; }
    bool identityMayCome() const override { return false; }
    std::optional<SecretStoreError> identityFailure() const override { return std::nullopt; }
    // Reloading never yields an identity.
    asio::awaitable<bool> reloadIdentity() override { co_return false; }
    asio::awaitable<void> acceptConnection(std::shared_ptr<QuicConnection>,
                                           std::shared_ptr<PeerCertificateCapture>) override {
        co_return;
    }

    std::shared_ptr<int> alive = std::make_shared<int>(0);
    // Tests assign a new id to act as a later session.
    Uuid currentSessionID = Uuid::random();
    bool connected = true;
    bool authorized = true;
    bool receiverReady = false;
    bool transportErrorsExpected = false;
    // Null unless the test sets it.
    std::shared_ptr<QuicConnection> quicConnection;
    std::shared_ptr<QuicStream> control;
    int lostConnectionCount = 0;
    // The ends asked for without an error, in order.
    struct EndedSession {
        std::optional<ScreenStreamBroadcasterState> state;
        bool clearPairingPrompt = false;
    };
    std::vector<EndedSession> endedSessions;
    bool isSessionSetupTimeoutRunning = true;
    std::vector<StreamControlMessage> sent;
    std::vector<ScreenStreamBroadcasterState> states;
    std::vector<Task> detachedTasks;

private:
    asio::any_io_executor executor_;
};

}  // namespace quillbridge
