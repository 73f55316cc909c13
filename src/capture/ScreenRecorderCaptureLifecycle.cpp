/*
 * Runs the screen-capture lifecycle on the recorder: it refreshes the display list, picks and
 * remembers a display, and starts, updates, stops and restarts the capture stream. A display only
 * counts as changed when its capture signature differs, and only then is a restart triggered. The
 * counter captureLifecycleGeneration_ is bumped by every stop and every start, so an awaited start
 * that finishes late can tell that it was overtaken and undo or drop its result. A stream that
 * stops on its own is restarted after a short pause, once any pending display refresh has
 * finished.
 */
#include "capture/ScreenRecorder.hpp"

#include <exception>

#include <asio/system_error.hpp>

#include "capture/CaptureStreamError.hpp"
#include "capture/DisplayCaptureConfigurator.hpp"

namespace quillbridge {

namespace {

// Turns a captured exception into a log message: the exception's what() text, or "unknown error"
// for a thrown value that is not a std::exception.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

asio::awaitable<void> ScreenRecorder::refreshAvailableContent() {
    // A refresh that begins while another one is inside the provider call returns at once.
    if (isRefreshingAvailableContent_) {
        co_return;
    }
    isRefreshingAvailableContent_ = true;
    auto displays = dependencies_.displayProvider->availableDisplays();
    isRefreshingAvailableContent_ = false;
    if (!displays) {
        logger_.error("Failed to refresh the available displays: ", displays.error().localizedDescription());
        co_return;
    }
    assign(availableDisplays_, std::move(*displays), ScreenRecorderProperty::availableDisplays);
    auto preferred = DisplayCaptureConfigurator::preferredDisplay(
        availableDisplays_, dependencies_.defaults->string(preferredDisplayDefaultsKey), selectedDisplay_);
    // Read before selectDisplay overwrites the signature. The first display ever chosen has no
    // earlier signature, so it bumps the revision but does not trigger a restart.
    const bool hadSignature = selectedDisplaySignature_.has_value();
    // An unchanged signature, for example the same display listed again, means nothing further to
    // do.
    if (!selectDisplay(std::move(preferred))) {
        co_return;
    }
    assign(displayConfigurationRevision_, displayConfigurationRevision_ + 1,
           ScreenRecorderProperty::displayConfigurationRevision);
    if (hadSignature) {
        co_await applyDisplayChange();
    }
}

// Stores the user's choice and then selects it. A nullopt display removes the stored key, so the
// next refresh falls back to the configurator's own preference.
asio::awaitable<void> ScreenRecorder::setPreferredDisplayIdentifier(std::optional<CaptureDisplay> display) {
    std::optional<std::string> identifier;
    if (display) {
        identifier = DisplayCaptureConfigurator::displayIdentifier(*display);
    }
    // The write waits on the disk: off the main actor when there is a pool for it.
    auto write = [defaults = dependencies_.defaults, identifier] {
        return identifier ? defaults->setString(preferredDisplayDefaultsKey, *identifier)
                          : defaults->removeValue(preferredDisplayDefaultsKey);
    };
    bool stored = false;
    if (dependencies_.blockingWork == nullptr) {
        stored = write();
    } else {
        try {
            stored = co_await runBlocking(*dependencies_.blockingWork, "settings write", std::move(write));
        } catch (const BlockingWorkRefused&) {
            stored = false;
        }
    }
    if (!stored) {
        // The choice still holds until the next start.
        logger_.error("Could not store the preferred display.");
    }
    if (selectDisplay(std::move(display))) {
        // Spawned rather than awaited, so this call returns once the choice is stored and
        // selected.
        spawnOnMainActor("display change", [](ScreenRecorder& self) { return self.applyDisplayChange(); });
    }
}

// Returns true only when the capture signature changed. Two empty selections compare equal, so
// clearing an already empty selection returns false.
bool ScreenRecorder::selectDisplay(std::optional<CaptureDisplay> display) {
    assign(selectedDisplay_, std::move(display), ScreenRecorderProperty::selectedDisplay);
    std::optional<DisplayCaptureSignature> signature;
    if (selectedDisplay_) {
        signature = DisplayCaptureSignature::of(*selectedDisplay_);
    }
    if (signature == selectedDisplaySignature_) {
        return false;
    }
    selectedDisplaySignature_ = signature;
    if (selectedDisplay_) {
        DisplayCaptureConfigurator::logHDRCorrectionEstimate(*selectedDisplay_);
    }
    return true;
}

void ScreenRecorder::installCaptureHandlers() {
    // Each handler captures its dispatcher object through an init-capture and passes every frame
    // or buffer on to it.
    captureEngine_->setScreenFrameHandler(
        [dispatcher = *streamingFrameDispatcher_](std::shared_ptr<const CapturedVideoFrame> frame) {
            dispatcher.submitAndDrain(std::move(frame));
        });
    captureEngine_->setAudioBufferHandler(
        [dispatcher = *streamingAudioDispatcher_](std::shared_ptr<const AudioPCMBuffer> buffer) {
            dispatcher.submitAndDrain(std::move(buffer));
        });
}

void ScreenRecorder::clearCaptureHandlers() {
    // Queued items are discarded before the handlers are detached, so nothing left over from the
    // old stream is delivered afterwards.
    streamingFrameDispatcher_->discardPending();
    streamingAudioDispatcher_->discardPending();
    captureEngine_->setScreenFrameHandler(nullptr);
    captureEngine_->setAudioBufferHandler(nullptr);
}

asio::awaitable<void> ScreenRecorder::startCaptureIfNeeded() {
    // Nothing to do while shutting down, without a client, when already running, or with no
    // display.
    if (isTerminating_ || !hasActiveClient_ || isRunning_ || !selectedDisplay_) {
        co_return;
    }
    // A start already under way for the same display is left alone. A start for a different
    // display goes ahead, and bumping the generation makes the older start stale.
    if (isCaptureStarting_ && startingCaptureDisplaySignature_ == selectedDisplaySignature_) {
        co_return;
    }
    // The token identifies this attempt. For example, if this start takes token 5 and stopCapture
    // runs during the await, the counter becomes 6, and the check below stops the stream this
    // start created.
    const std::uint64_t token = ++captureLifecycleGeneration_;
    isCaptureStarting_ = true;
    startingCaptureDisplaySignature_ = selectedDisplaySignature_;
    auto configuration = DisplayCaptureConfigurator::streamConfiguration(selectedDisplay_, captureSettings());
    auto filter = DisplayCaptureConfigurator::contentFilter(selectedDisplay_);
    // No filter means no display, so the starting state is cleared again before returning.
    if (!filter) {
        logger_.error("Cannot start capture because no display is selected.");
        isCaptureStarting_ = false;
        startingCaptureDisplaySignature_.reset();
        co_return;
    }
    co_await updateCapturedDisplayOnSession();
    installCaptureHandlers();

    std::uint64_t streamGeneration = 0;
    std::exception_ptr error;
    try {
        streamGeneration =
            co_await captureEngine_->startCapture(std::move(configuration), std::move(*filter));
    } catch (...) {
        error = std::current_exception();
    }
    // An engine-side overtaking is reported as aborted too; only a cancellation of this coroutine ends it.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (error && isOperationAborted(error) && isCancelled(cancellation)) {
        std::rethrow_exception(error);
    }

    if (!error) {
        // The start only counts if no stop or newer start happened, a client is still present and
        // the recorder is not terminating.
        if (captureLifecycleGeneration_ == token && hasActiveClient_ && !isTerminating_) {
            assign(isRunning_, true, ScreenRecorderProperty::isRunning);
            isCaptureStarting_ = false;
            startingCaptureDisplaySignature_.reset();
        } else {
            // Superseded meanwhile: only the stream this start created is stopped again.
            co_await captureEngine_->stopCapture(streamGeneration);
        }
        co_return;
    }
    // A newer stop or start owns the state now, so this failure is neither logged nor allowed to
    // reset anything.
    if (captureLifecycleGeneration_ != token) {
        co_return;
    }
    logger_.error("Failed to start capture: ", describe(error));
    // A failure without screen-capture permission is recorded as a missing mandatory permission.
    if (!dependencies_.permissionProbe->isScreenCaptureGranted()) {
        recordPermission(MandatoryPermissionIssue::screenAndAudioCapture, false);
    }
    assign(isRunning_, false, ScreenRecorderProperty::isRunning);
    isCaptureStarting_ = false;
    startingCaptureDisplaySignature_.reset();
}

asio::awaitable<void> ScreenRecorder::stopCapture() {
    // Bumped before anything else so that any start still awaiting sees itself as superseded.
    ++captureLifecycleGeneration_;
    isCaptureStarting_ = false;
    startingCaptureDisplaySignature_.reset();
    assign(isRunning_, false, ScreenRecorderProperty::isRunning);
    clearCaptureHandlers();
    co_await captureEngine_->stopCapture();
}

// Reconfigures a running stream in place. Only CaptureStreamError is caught here; any other
// exception propagates to the caller.
asio::awaitable<void> ScreenRecorder::updateCapture() {
    if (!isRunning_) {
        co_return;
    }
    auto filter = DisplayCaptureConfigurator::contentFilter(selectedDisplay_);
    if (!filter) {
        co_return;
    }
    co_await updateCapturedDisplayOnSession();
    auto configuration = DisplayCaptureConfigurator::streamConfiguration(selectedDisplay_, captureSettings());
    std::exception_ptr error;
    try {
        co_await captureEngine_->update(std::move(configuration), std::move(*filter));
    } catch (const CaptureStreamError&) {
        error = std::current_exception();
    }
    if (!error) {
        co_return;
    }
    logger_.error("Failed to update the capture stream: ", describe(error));
    // When an in-place update fails, the stream is rebuilt with a full stop and start.
    if (hasActiveClient_ && isRunning_) {
        co_await stopCapture();
        co_await startCaptureIfNeeded();
    }
}

// Without a client, the stream is only updated (updateCapture returns unless it is running). With
// a client, a stopped capture is started and a running one is stopped and started again.
asio::awaitable<void> ScreenRecorder::applyDisplayChange() {
    co_await updateCapturedDisplayOnSession();
    if (!hasActiveClient_) {
        co_await updateCapture();
    } else if (!isRunning_) {
        co_await startCaptureIfNeeded();
    } else if (hasActiveClient_ && isRunning_) {
        co_await stopCapture();
        co_await startCaptureIfNeeded();
    }
}

asio::awaitable<void> ScreenRecorder::updateCapturedDisplayOnSession() {
    CapturedDisplayReport report;
    report.frameRate = effectiveFrameRate();
    if (selectedDisplay_) {
        report.displayID = selectedDisplay_->displayID;
        report.frame = selectedDisplay_->frame;
        report.pointSize = selectedDisplay_->pointSize;
        // A missing pixel dimension is reported as 0.
        report.pixelSize = CaptureSize{static_cast<double>(selectedDisplay_->pixelWidth.value_or(0)),
                                       static_cast<double>(selectedDisplay_->pixelHeight.value_or(0))};
    }
    co_await session_->updateCapturedDisplay(report);
}

// Reacts to a stream that stopped by itself. The state is reset as if stopCapture had run, and a
// restart task is scheduled, except while terminating.
void ScreenRecorder::handleCaptureStopped(const CaptureStreamFailure& failure) {
    if (isTerminating_) {
        return;
    }
    ++captureLifecycleGeneration_;
    isCaptureStarting_ = false;
    startingCaptureDisplaySignature_.reset();
    assign(isRunning_, false, ScreenRecorderProperty::isRunning);
    clearCaptureHandlers();
    captureRestartTask_ = Task::spawn(
        dependencies_.mainActor,
        restartCaptureAfterStreamStop(weak_from_this(), dependencies_.clock, failure), "capture restart");
}

// Holds only a weak reference, so a pending restart does not keep the recorder alive. The strong
// reference taken in the first block is released before the pause.
asio::awaitable<void> ScreenRecorder::restartCaptureAfterStreamStop(std::weak_ptr<ScreenRecorder> weakSelf,
                                                                    std::shared_ptr<Clock> clock,
                                                                    CaptureStreamFailure failure) {
    {
        auto self = weakSelf.lock();
        if (!self || !self->hasActiveClient_) {
            co_return;
        }
    }
    // A stop made by the user is not restarted.
    if (failure.domain == captureStreamErrorDomain && failure.code == captureStreamErrorCode::userStopped) {
        co_return;
    }
    co_await clock->sleepFor(std::chrono::milliseconds(250));
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancellation)) {
        co_return;
    }
    auto self = weakSelf.lock();
    if (!self) {
        co_return;
    }
    // Any pending display refresh finishes first, so the restart uses the current display list.
    if (self->displayConfigurationRefreshTask_.isRunning()) {
        co_await self->displayConfigurationRefreshTask_.join();
    }
    if (self->displayRefreshTask_.isRunning()) {
        co_await self->displayRefreshTask_.join();
    }
    co_await self->refreshAvailableContent();
    co_await self->startCaptureIfNeeded();
}

}  // namespace quillbridge
