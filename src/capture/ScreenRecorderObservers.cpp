#include "capture/ScreenRecorder.hpp"

#include <chrono>
#include <optional>

namespace quillbridge {

void ScreenRecorder::startHostAvailabilityMonitoring() {
    if (isMonitoringHostAvailability_) {
        return;
    }
    isMonitoringHostAvailability_ = true;
    std::weak_ptr<ScreenRecorder> weakSelf = weak_from_this();
    dependencies_.powerEvents->start([weakSelf](HostPowerEvent event, SleepDelayRelease sleepDelay) {
        if (auto self = weakSelf.lock()) {
            self->spawnOnMainActor("power event",
                                   [event, sleepDelay = std::make_shared<SleepDelayRelease>(
                                               std::move(sleepDelay))](ScreenRecorder& recorder) mutable {
                                       return recorder.handlePowerEvent(event, std::move(*sleepDelay));
                                   });
        }
    });
    dependencies_.lidState->start([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->spawnOnMainActor(
                "lid change", [](ScreenRecorder& recorder) { return recorder.evaluateClamshellState(); });
        }
    });
    dependencies_.displayConfiguration->start([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->spawnOnMainActor("display configuration change", [](ScreenRecorder& recorder) {
                return recorder.handleDisplayConfigurationChange();
            });
        }
    });
}

asio::awaitable<void> ScreenRecorder::handlePowerEvent(HostPowerEvent event, SleepDelayRelease sleepDelay) {
    switch (event) {
        case HostPowerEvent::willSleep:
        case HostPowerEvent::sessionDidResignActive:
            co_await suspendStreaming();
            break;
        case HostPowerEvent::screensDidSleep: {
            // A screen kept awake for the headset keeps streaming.
            const bool keptAwake = co_await session_->wakeDisplayForActiveConnection();
            if (!keptAwake) {
                co_await suspendStreaming();
            }
            break;
        }
        case HostPowerEvent::didWake:
        case HostPowerEvent::screensDidWake:
        case HostPowerEvent::sessionDidBecomeActive:
            if (isLidClosedWithoutExternalDisplay()) {
                co_await suspendStreaming();
            } else {
                co_await resolveLocalNetworkPermission();
            }
            break;
    }
    // The system may sleep only once streaming is suspended.
    sleepDelay.release();
}

asio::awaitable<void> ScreenRecorder::evaluateClamshellState() {
    if (isLidClosedWithoutExternalDisplay()) {
        co_await suspendStreaming();
        co_return;
    }
    co_await resolveLocalNetworkPermission();
}

asio::awaitable<void> ScreenRecorder::suspendStreaming() {
    bool stoppedSession = false;
    if (isLidClosedWithoutExternalDisplay()) {
        co_await session_->stop();
        stoppedSession = true;
    }
    co_await stopCapture();
    co_await stopSystemAudioMute();
    hasPendingConnectionConfiguration_ = false;
    hasHandledConnectionMute_ = false;
    bool connected = false;
    if (!stoppedSession) {
        connected = co_await session_->hasConnection();
    }
    if (connected) {
        co_await session_->endSessionKeepingListener();
    }
    hasActiveClient_ = false;
    assign(isConnected_, false, ScreenRecorderProperty::isConnected);
}

asio::awaitable<void> ScreenRecorder::handleDisplayConfigurationChange() {
    co_await evaluateClamshellState();
    displayConfigurationRefreshTask_.cancel();
    // One refresh for a burst of changes, a quarter second after the last of them. A change cancels only the
    // pause: a refresh under way may have stopped the capture to start it at the new size, and cut short
    // there it would leave the capture stopped for a display the next refresh finds unchanged. It runs to
    // its end, and the next refresh starts after it.
    displayConfigurationRefreshTask_ = Task::spawn(
        dependencies_.mainActor,
        [weakSelf = weak_from_this(), clock = dependencies_.clock]() -> asio::awaitable<void> {
            co_await clock->sleepFor(std::chrono::milliseconds(250));
            // The refresh under way, waited for without holding the recorder.
            std::optional<asio::awaitable<void>> previous;
            if (auto self = weakSelf.lock(); self && self->displayRefreshTask_.isRunning()) {
                previous.emplace(self->displayRefreshTask_.join());
            }
            if (previous) {
                co_await std::move(*previous);
            }
            auto self = weakSelf.lock();
            if (!self || self->isTerminating_) {
                co_return;
            }
            self->displayRefreshTask_ = Task::spawn(
                self->dependencies_.mainActor,
                [weakSelf]() -> asio::awaitable<void> {
                    if (auto self = weakSelf.lock()) {
                        co_await self->refreshAvailableContent();
                    }
                },
                "display refresh");
        },
        "display change pause");
}

}  // namespace quillbridge
