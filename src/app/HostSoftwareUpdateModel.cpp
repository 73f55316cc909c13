/*
 * Presents `HostUpdateController` to the menu window as a `SoftwareUpdateModel`. Reads pass
 * straight through, and the controller's status is turned into the model's own status types. The
 * interactive check and the automatic-check toggle go to the updater itself, and do nothing when
 * no updater was made.
 */
#include "app/HostSoftwareUpdateModel.hpp"

#include <utility>

namespace quillbridge {

HostSoftwareUpdateModel::HostSoftwareUpdateModel(std::shared_ptr<HostUpdateController> controller)
    : controller_(std::move(controller)) {}

// Only three kinds carry text: the version, the message or the reason; the others map to empty
// statuses.
SoftwareUpdateModel::Status HostSoftwareUpdateModel::statusOf(const HostUpdateController::Status& status) {
    using Kind = HostUpdateController::Status::Kind;
    switch (status.kind()) {
        case Kind::updateAvailable:
            return UpdateAvailable{status.version()};
        case Kind::failed:
            return Failed{status.message()};
        case Kind::notConfigured:
            return NotConfigured{status.reason()};
        case Kind::idle:
            return Idle{};
        case Kind::checking:
            return Checking{};
        case Kind::upToDate:
            return UpToDate{};
    }
    // Reached only for a value outside the enumeration.
    return NotConfigured{};
}

void HostSoftwareUpdateModel::addObserver(std::function<void()> observer) {
    // The token is kept in `observations_`, so the observer keeps being called for as long as this
    // model exists.
    observations_.push_back(controller_->observeChanges(std::move(observer)));
}

SoftwareUpdateModel::Status HostSoftwareUpdateModel::status() const {
    return statusOf(controller_->status());
}

bool HostSoftwareUpdateModel::automaticallyChecksForUpdates() const {
    return controller_->automaticallyChecksForUpdates();
}

bool HostSoftwareUpdateModel::canCheckForUpdates() const {
    return controller_->canCheckForUpdates();
}

bool HostSoftwareUpdateModel::hasUpdater() const {
    // True exactly when the controller made an updater, that is when updating is configured and
    // the factory returned one.
    return controller_->updaterController() != nullptr;
}

void HostSoftwareUpdateModel::checkForUpdates() {
    controller_->checkForUpdates();
}

void HostSoftwareUpdateModel::checkForUpdatesInteractively() {
    // With no updater the interactive check does nothing.
    if (auto* updaterController = controller_->updaterController()) {
        updaterController->updater().checkForUpdates();
    }
}

void HostSoftwareUpdateModel::setAutomaticallyChecksForUpdates(bool enabled) {
    auto* updaterController = controller_->updaterController();
    // With no updater the toggle changes nothing, and the controller keeps its value.
    if (updaterController == nullptr) {
        return;
    }
    SoftwareUpdater& updater = updaterController->updater();
    updater.setAutomaticallyChecksForUpdates(enabled);
    // The updater may keep a different value (a setting fixed by the administrator): it has the last word.
    controller_->setAutomaticallyChecksForUpdates(updater.automaticallyChecksForUpdates());
}

}  // namespace quillbridge
