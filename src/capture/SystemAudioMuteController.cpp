#include "capture/SystemAudioMuteController.hpp"

#include <set>
#include <vector>

namespace quillbridge {

std::string_view muteErrorDescription(MuteError error) {
    switch (error) {
        case MuteError::noSettableMuteControl:
            return "The active audio output device does not provide a settable mute control.";
    }
    return {};
}

SystemAudioMuteController::SystemAudioMuteController(std::unique_ptr<AudioOutputMuteControls> controls,
                                                     std::unique_ptr<SystemAudioRouting> routing,
                                                     std::unique_ptr<SystemAudioRestoreRecord> record,
                                                     std::unique_ptr<SystemAudioRestoreGuard> guard)
    : controls_(std::move(controls)),
      routing_(std::move(routing)),
      record_(std::move(record)),
      guard_(std::move(guard)) {
    if (routing_ || record_) {
        // Off the caller's thread: the sound server may take a moment to answer.
        queue_.async([this] {
            if (routing_) {
                routing_->recoverAbandonedRouting();
            }
            recoverAbandonedMuting();
        });
    }
}

SystemAudioMuteController::~SystemAudioMuteController() {
    queue_.sync([this] { restoreOnQueue(); });
}

std::expected<void, MuteError> SystemAudioMuteController::muteOutputDevices() {
    return queue_.sync([this]() -> std::expected<void, MuteError> {
        if (isActive_) {
            return {};
        }
        isActive_ = true;
        // Whatever happens to the host from now on, the sound comes back: the guard watches the host, and
        // the record tells it (or the next start) what to undo.
        if (guard_ && !guard_->ensureRunning()) {
            logger_.error("No guard gives the sound back if the host ends without restoring it");
        }
        saveRecord();
        // The sound goes to the capture's own output before the real ones fall silent.
        isRouted_ = routing_ && routing_->routeDesktopAudioToCapture();
        std::set<std::string> seen;
        for (const std::string& control : controls_->outputMuteControls()) {
            if (seen.insert(control).second) {
                muteControl(control);
            }
        }
        if (savedMuteStates_.empty()) {
            isActive_ = false;
            restoreRouting();
            if (record_) {
                record_->clear();
            }
            return std::unexpected(MuteError::noSettableMuteControl);
        }
        return {};
    });
}

void SystemAudioMuteController::restoreSavedMuteStates() {
    queue_.sync([this] { restoreOnQueue(); });
}

bool SystemAudioMuteController::isActive() {
    return queue_.sync([this] { return isActive_; });
}

void SystemAudioMuteController::muteControl(const std::string& control) {
    if (savedMuteStates_.contains(control)) {
        return;
    }
    std::optional<bool> muted = controls_->readMute(control);
    if (!muted) {
        return;
    }
    // The handler runs on the sound server's thread: it only queues the check. The queue outlives every
    // observation (restore stops them all before the controller goes).
    bool observing = controls_->observe(control, [this, control](bool muted) {
        queue_.async([this, control, muted] { controlChanged(control, muted); });
    });
    if (!observing) {
        logger_.error("Could not observe output mute state: device=", control);
        return;
    }
    savedMuteStates_[control] = SavedMuteState{*muted, *muted, false};
    // Recorded before it is muted: a host that dies right after the write still has it unmuted.
    if (!*muted) {
        saveRecord();
    }
    if (controls_->writeMute(control, true)) {
        savedMuteStates_[control].lastObservedMuted = true;
    } else {
        logger_.error("Could not set output mute property: device=", control);
        controls_->stopObserving(control);
        savedMuteStates_.erase(control);
        if (!*muted) {
            saveRecord();
        }
    }
}

void SystemAudioMuteController::controlChanged(const std::string& control, bool muted) {
    if (!isActive_) {
        return;
    }
    auto saved = savedMuteStates_.find(control);
    if (saved == savedMuteStates_.end()) {
        return;
    }
    // The reported state, not a fresh read: a quick unmute and mute again must still count as the user's.
    if (muted != saved->second.lastObservedMuted) {
        saved->second.lastObservedMuted = muted;
        if (!saved->second.userChangedMute) {
            saved->second.userChangedMute = true;
            // The user's choice now: no later run undoes it either.
            if (!saved->second.originalMuted) {
                saveRecord();
            }
        }
    }
}

void SystemAudioMuteController::saveRecord() {
    if (!record_) {
        return;
    }
    std::set<std::string> mutedByHost;
    for (const auto& [control, state] : savedMuteStates_) {
        if (!state.originalMuted && !state.userChangedMute) {
            mutedByHost.insert(control);
        }
    }
    // The record logs why it could not be written; muting goes on, and the next start finds less to undo.
    record_->save(mutedByHost);
}

void SystemAudioMuteController::recoverAbandonedMuting() {
    if (!record_) {
        return;
    }
    std::optional<std::set<std::string>> left = record_->load();
    if (!left) {
        return;
    }
    for (const std::string& control : *left) {
        // A control that is gone, or that is unmuted already, needs nothing.
        if (controls_->readMute(control) != true) {
            continue;
        }
        if (controls_->writeMute(control, false)) {
            logger_.notice("Unmuted an output that an earlier run left muted: device=", control);
        } else {
            logger_.error("Could not restore output mute state: device=", control);
        }
    }
    record_->clear();
}

void SystemAudioMuteController::restoreRouting() {
    if (isRouted_) {
        isRouted_ = false;
        routing_->restoreDesktopAudioRouting();
    }
}

void SystemAudioMuteController::restoreOnQueue() {
    if (!isActive_ && savedMuteStates_.empty()) {
        return;
    }
    isActive_ = false;
    // The sound goes back to the real outputs while they are still muted; unmuting them then brings it back.
    restoreRouting();
    std::map<std::string, SavedMuteState> saved = std::move(savedMuteStates_);
    savedMuteStates_.clear();
    // What could not be unmuted stays recorded for the guard and the next start.
    std::set<std::string> notRestored;
    for (const auto& [control, state] : saved) {
        controls_->stopObserving(control);
        if (state.originalMuted || state.userChangedMute) {
            continue;
        }
        if (controls_->readMute(control) == true && !controls_->writeMute(control, false)) {
            logger_.error("Could not restore output mute state: device=", control);
            notRestored.insert(control);
        }
    }
    if (!record_) {
        return;
    }
    if (notRestored.empty()) {
        record_->clear();
    } else {
        record_->save(notRestored);
    }
}

}  // namespace quillbridge
