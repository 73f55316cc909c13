#include "session/KeyboardReporting.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/BlockingWorkPool.hpp"
#include "core/Task.hpp"

namespace quillbridge {

namespace {

constexpr int maximumKeyboardLayoutReads = 10;
constexpr auto keyboardLayoutSettleInterval = std::chrono::milliseconds(50);
constexpr auto keyboardLockStatePollInterval = std::chrono::milliseconds(500);

// Runs a call of the host keyboard off the strand when there is a blocking-work pool: reading the layout,
// its key caps or the lock state asks the display server, and its round trips would hold up the control
// stream. Without a pool, or when the pool takes no more work, the call runs here. The call may use only
// what outlives the pool; a cancelled caller stops waiting at once and the call ends on the pool.
template <class Function>
asio::awaitable<std::invoke_result_t<Function&>> callKeyboard(BlockingWorkPool* pool, Function function) {
    if (pool != nullptr) {
        try {
            co_return co_await runBlocking(*pool, "keyboard state read", function);
        } catch (const BlockingWorkRefused&) {
            // Full or stopping: the call runs here after all.
        }
    }
    co_return function();
}

}  // namespace

KeyboardReporting::KeyboardReporting(SessionStrand& strand, SessionConnectionQueries& session,
                                     ControlMessageSender& controlMessages,
                                     const ScreenStreamBroadcasterDependencies& dependencies)
    : strand_(strand), session_(session), controlMessages_(controlMessages), dependencies_(dependencies) {}

KeyboardReporting::~KeyboardReporting() {
    if (isObservingLayoutChanges_) {
        dependencies_.keyboardLayoutChanges->stop();
    }
}

void KeyboardReporting::startObservingLayoutChanges() {
    if (isObservingLayoutChanges_ || dependencies_.keyboardLayoutChanges == nullptr) {
        return;
    }
    // Called on the observer's thread: hop onto the session's strand.
    isObservingLayoutChanges_ = dependencies_.keyboardLayoutChanges->start(
        [this, weakOwner = strand_.weakKeepAlive(), executor = strand_.executor()] {
            asio::post(executor, [this, weakOwner] {
                if (auto owner = weakOwner.lock()) {
                    scheduleLayoutRefresh();
                }
            });
        });
    if (!isObservingLayoutChanges_) {
        logger_.error("Could not observe keyboard layout changes");
    }
}

void KeyboardReporting::scheduleLayoutRefresh() {
    if (!dependencies_.keyboardReporting) {
        return;
    }
    // Replacing the task cancels the older refresh.
    layoutRefreshTask_ = Task::spawn(
        strand_.executor(),
        [this, owner = strand_.keepAlive()]() -> asio::awaitable<void> { co_await runLayoutRefresh(); },
        "keyboard layout refresh");
}

void KeyboardReporting::setTypePreference(KeyboardTypePreference preference) {
    typePreference_ = preference;
    layoutSnapshotCache_.clear();
}

void KeyboardReporting::endSession() {
    layoutRefreshTask_.cancel();
    lockStateMonitorTask_.cancel();
    lastSentLockState_.reset();
    layoutRefreshTask_ = Task();
    lockStateMonitorTask_ = Task();
}

asio::awaitable<void> KeyboardReporting::runLayoutRefresh() {
    auto& keyboard = *dependencies_.keyboardReporting;
    auto refresh = [&keyboard] { keyboard.refreshInputSource(); };
    co_await callKeyboard(dependencies_.blockingWork, refresh);
    std::optional<KeyboardInputSourceIdentity> previous;
    int reads = 0;
    for (;;) {
        if (co_await isCurrentCoroutineCancelled() || !session_.isAuthorizedWithControlStream()) {
            co_return;
        }
        auto read = [&keyboard] { return keyboard.currentInputSource(); };
        auto identity = co_await callKeyboard(dependencies_.blockingWork, read);
        if (co_await isCurrentCoroutineCancelled() || !session_.isAuthorizedWithControlStream()) {
            co_return;
        }
        ++reads;
        if (identity && identity == previous) {
            co_await sendLayout(*identity);
            co_return;
        }
        previous = std::move(identity);
        if (reads >= maximumKeyboardLayoutReads) {
            co_return;
        }
        co_await dependencies_.clock->sleepFor(keyboardLayoutSettleInterval);
    }
}

asio::awaitable<void> KeyboardReporting::sendLayout(const KeyboardInputSourceIdentity& identity) {
    if (!session_.isAuthorizedWithControlStream()) {
        co_return;
    }
    auto& keyboard = *dependencies_.keyboardReporting;
    // The key caps (unless cached) and the special-key style, read together off the strand.
    struct Reading {
        std::optional<KeyboardLayoutSnapshot> snapshot;
        KeyboardSpecialKeyStyle specialKeyStyle{};
    };
    const bool isCached = layoutSnapshotCache_.contains(identity.inputSourceID);
    const KeyboardTypePreference preference = typePreference_;
    auto read = [&keyboard, identity, preference, isCached] {
        Reading reading;
        if (!isCached) {
            reading.snapshot = keyboard.keyboardLayoutSnapshot(identity, preference);
        }
        reading.specialKeyStyle = keyboard.currentSpecialKeyStyle();
        return reading;
    };
    Reading reading = co_await callKeyboard(dependencies_.blockingWork, std::move(read));
    // A refresh that replaced this one (a new layout, a new type preference) or the session's end wins.
    if (co_await isCurrentCoroutineCancelled() || !session_.isAuthorizedWithControlStream() ||
        preference != typePreference_) {
        co_return;
    }
    auto cached = layoutSnapshotCache_.find(identity.inputSourceID);
    if (cached == layoutSnapshotCache_.end()) {
        if (!reading.snapshot) {
            logger_.error("Could not read the keyboard layout ", identity.inputSourceID);
            co_return;
        }
        cached =
            layoutSnapshotCache_.insert_or_assign(identity.inputSourceID, std::move(*reading.snapshot)).first;
    }
    KeyboardLayoutSnapshot message = cached->second;
    message.specialKeyStyle = reading.specialKeyStyle;
    try {
        co_await controlMessages_.sendControlMessage(
            StreamControlMessage::make<StreamControlMessage::Case::keyboardLayout>(std::move(message)));
    } catch (const std::exception&) {
        // Not retried: the next layout change sends it again.
    }
}

void KeyboardReporting::startLockStateReporting() {
    if (!dependencies_.keyboardReporting) {
        return;
    }
    dependencies_.keyboardReporting->setLockStateDidChange(
        [this, weakOwner = strand_.weakKeepAlive(),
         executor = strand_.executor()](KeyboardLockStateMessage state) {
            // Called on the keyboard's queue: hop onto the session's strand.
            asio::post(executor, [this, weakOwner, state] {
                if (auto owner = weakOwner.lock()) {
                    handleLockStateReport(state);
                }
            });
        });
    if (lockStateMonitorTask_.isFinished()) {
        lockStateMonitorTask_ = Task::spawn(
            strand_.executor(),
            [this, owner = strand_.keepAlive()]() -> asio::awaitable<void> { co_await runLockStatePoll(); },
            "keyboard lock state poll");
    }
}

void KeyboardReporting::handleLockStateReport(KeyboardLockStateMessage state) {
    ++lockStateReportCount_;
    std::erase_if(lockStateSendTasks_, [](const Task& task) { return task.isFinished(); });
    lockStateSendTasks_.push_back(Task::spawn(
        strand_.executor(),
        [this, owner = strand_.keepAlive(), state]() -> asio::awaitable<void> {
            co_await sendLockStateIfChanged(state);
        },
        "keyboard lock state"));
}

asio::awaitable<void> KeyboardReporting::runLockStatePoll() {
    auto& keyboard = *dependencies_.keyboardReporting;
    auto status = [&keyboard] { return keyboard.capsLockStatus(); };
    co_await sendLockStateIfChanged(co_await callKeyboard(dependencies_.blockingWork, status));
    auto refreshedStatus = [&keyboard] {
        keyboard.refreshCapsLockState();
        return keyboard.capsLockStatus();
    };
    while (!co_await isCurrentCoroutineCancelled()) {
        co_await dependencies_.clock->sleepFor(keyboardLockStatePollInterval);
        const std::uint64_t reportsBefore = lockStateReportCount_;
        auto state = co_await callKeyboard(dependencies_.blockingWork, refreshedStatus);
        if (co_await isCurrentCoroutineCancelled()) {
            co_return;
        }
        // A report from the keyboard that came in meanwhile is newer than this reading.
        if (lockStateReportCount_ == reportsBefore) {
            co_await sendLockStateIfChanged(state);
        }
    }
}

asio::awaitable<void> KeyboardReporting::sendLockStateIfChanged(KeyboardLockStateMessage state) {
    if (!session_.isAuthorizedWithControlStream()) {
        co_return;
    }
    const auto same = [](const KeyboardLockStateMessage& a, const KeyboardLockStateMessage& b) {
        return a.capsLock == b.capsLock && a.languageSwitchIsLatin == b.languageSwitchIsLatin;
    };
    if (lastSentLockState_ && same(*lastSentLockState_, state)) {
        co_return;
    }
    try {
        co_await controlMessages_.sendControlMessage(
            StreamControlMessage::make<StreamControlMessage::Case::keyboardLockState>(state));
    } catch (const std::exception&) {
        // Not recorded, so the next change or poll tries again.
        co_return;
    }
    lastSentLockState_ = state;
}

}  // namespace quillbridge
