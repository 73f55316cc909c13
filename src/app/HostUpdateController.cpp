/*
 * Judges the release configuration, owns and starts the updater when updating is configured, and
 * maps the updater's delegate callbacks to one status. Every change of status, automatic-check
 * setting or can-check flag is announced to handlers registered through `observeChanges`. A token
 * is returned for each handler, and releasing it removes that handler. A scheduled update shown by
 * the host goes to `scheduledUpdateDidBecomeAvailable`. An update shown by the updater itself
 * holds the software-update window role until its session ends.
 */
#include "app/HostUpdateController.hpp"

#include <utility>

#include <QString>
#include <QUrl>

#include "core/Base64.hpp"

namespace quillbridge {
namespace {

// The length of an Ed25519 public key in bytes.
constexpr std::size_t ed25519PublicKeyLength = 32;

}  // namespace

// One shared empty string lets the accessors return a reference for kinds with no text.
const std::string& HostUpdateController::Status::empty() {
    static const std::string none;
    return none;
}

bool HostUpdateController::isUpdateFeedConfigured(const ReleaseConfiguration& configuration) {
    if (!configuration.feedURL) {
        return false;
    }
    const QUrl feed(QString::fromStdString(*configuration.feedURL), QUrl::StrictMode);
    if (!feed.isValid()) {
        return false;
    }
    if (feed.scheme().isEmpty() || feed.scheme().toLower() != QStringLiteral("https")) {
        return false;
    }
    if (feed.host().isEmpty()) {
        return false;
    }
    if (!configuration.publicEDKey) {
        return false;
    }
    const auto key = decodeBase64(*configuration.publicEDKey);
    return key && key->size() == ed25519PublicKeyLength;
}

HostUpdateController::HostUpdateController(
    const ReleaseConfiguration& configuration, const SoftwareUpdaterControllerFactory& makeUpdaterController,
    std::shared_ptr<HostAppActivationController> appActivationController)
    : appActivationController_(std::move(appActivationController)),
      changeHandlers_(std::make_shared<std::map<std::uint64_t, std::function<void()>>>()),
      lifetime_(std::make_shared<HostUpdateController*>(this)) {
    // The reason counts only when the feed is configured; without a feed the next test returns,
    // and the status stays `notConfigured` with an empty reason.
    if (configuration.notUpdatableReason && isUpdateFeedConfigured(configuration)) {
        status_ = Status::notConfigured(*configuration.notUpdatableReason);
        return;
    }
    // No updater: the status stays `notConfigured` and both flags stay false.
    if (!isUpdateFeedConfigured(configuration) || !makeUpdaterController) {
        return;
    }
    updaterController_ = makeUpdaterController(*this);
    // A factory that returns nothing leaves the same state as an unconfigured feed.
    if (!updaterController_) {
        return;
    }
    auto& updater = updaterController_->updater();
    // The can-check flag stays false until the observation below reports.
    automaticallyChecksForUpdates_ = updater.automaticallyChecksForUpdates();
    canCheckForUpdatesObservation_ =
        updater.observeCanCheckForUpdates([weakSelf = std::weak_ptr(lifetime_)](bool canCheck) {
            if (auto self = weakSelf.lock()) {
                (*self)->setCanCheckForUpdates(canCheck);
            }
        });
    updaterController_->startUpdater();
    setStatus(Status::idle());
}

HostUpdateController::~HostUpdateController() {
    // `lifetime_` is reset first, so a callback during the teardown below finds the controller
    // gone; then the observation, the updater, and finally the scheduled-update action.
    lifetime_.reset();
    canCheckForUpdatesObservation_.reset();
    updaterController_.reset();
    scheduledUpdateDidBecomeAvailable = nullptr;
}

void HostUpdateController::checkForUpdates() {
    // A check in progress is not started again; with no updater, or one that cannot check, the
    // status is left unchanged.
    if (status_ == Status::checking()) {
        return;
    }
    if (!updaterController_ || !updaterController_->updater().canCheckForUpdates()) {
        return;
    }
    setStatus(Status::checking());
    updaterController_->updater().checkForUpdateInformation();
}

void HostUpdateController::setAutomaticallyChecksForUpdates(bool automaticallyChecks) {
    if (automaticallyChecksForUpdates_ == automaticallyChecks) {
        return;
    }
    automaticallyChecksForUpdates_ = automaticallyChecks;
    announceChange();
}

// Identifiers count up from 0. The token owns a null pointer, and its deleter erases the handler.
// The deleter reaches the map weakly, so a token released after the controller is gone does
// nothing.
std::shared_ptr<void> HostUpdateController::observeChanges(std::function<void()> handler) {
    const auto id = nextChangeHandlerID_++;
    changeHandlers_->emplace(id, std::move(handler));
    return std::shared_ptr<void>(nullptr, [weakHandlers = std::weak_ptr(changeHandlers_), id](void*) {
        if (auto handlers = weakHandlers.lock()) {
            handlers->erase(id);
        }
    });
}

void HostUpdateController::updaterDidFindValidUpdate(const SoftwareUpdateItem& item) {
    setStatus(Status::updateAvailable(item.displayVersionString));
}

void HostUpdateController::updaterDidNotFindUpdate(const SoftwareUpdateError& error) {
    applyError(error);
}

void HostUpdateController::updaterDidAbortWithError(const SoftwareUpdateError& error) {
    applyError(error);
}

void HostUpdateController::updaterDidFinishUpdateCycle(SoftwareUpdateCheck check,
                                                       const std::optional<SoftwareUpdateError>& error) {
    if (error) {
        applyError(*error);
        return;
    }
    // Success only moves a running check back to idle; a found update or an up-to-date result set
    // during the cycle stays.
    if (status_ == Status::checking()) {
        setStatus(Status::idle());
    }
}

void HostUpdateController::standardUserDriverWillHandleShowingUpdate(
    bool handleShowingUpdate, const SoftwareUpdateItem& item, const SoftwareUpdateUserDriverState& state) {
    // True means the updater shows its own window, so the window role is presented. False means
    // the host announces the update itself: the status is set, then the action gets the display
    // version and the version.
    if (handleShowingUpdate) {
        if (appActivationController_) {
            appActivationController_->present(WindowRole::softwareUpdate);
        }
        return;
    }
    setStatus(Status::updateAvailable(item.displayVersionString));
    if (scheduledUpdateDidBecomeAvailable) {
        scheduledUpdateDidBecomeAvailable(item.displayVersionString, item.versionString);
    }
}

void HostUpdateController::standardUserDriverWillFinishUpdateSession() {
    if (appActivationController_) {
        appActivationController_->dismiss(WindowRole::softwareUpdate);
    }
}

void HostUpdateController::applyError(const SoftwareUpdateError& error) {
    // `noUpdate` means up to date, and a cancelled installation leaves the status as it was; any
    // other error becomes `failed` with its localized text.
    if (error.domain == softwareUpdateErrorDomain && error.code == SoftwareUpdateErrorCode::noUpdate) {
        setStatus(Status::upToDate());
        return;
    }
    if (error.domain == softwareUpdateErrorDomain &&
        error.code == SoftwareUpdateErrorCode::installationCanceled) {
        return;
    }
    setStatus(Status::failed(error.localizedDescription));
}

void HostUpdateController::setStatus(Status status) {
    // Statuses compare by kind and text, so a second failure with the same message announces
    // nothing.
    if (status_ == status) {
        return;
    }
    status_ = std::move(status);
    announceChange();
}

void HostUpdateController::setCanCheckForUpdates(bool canCheck) {
    if (canCheckForUpdates_ == canCheck) {
        return;
    }
    canCheckForUpdates_ = canCheck;
    announceChange();
}

void HostUpdateController::announceChange() {
    // A handler may release its own token (or another's) while it runs: call a copy.
    const auto handlers = *changeHandlers_;
    for (const auto& [id, handler] : handlers) {
        // A handler erased by an earlier one in this round is skipped, and one added during the
        // round waits for the next announcement.
        if (changeHandlers_->contains(id)) {
            handler();
        }
    }
}

}  // namespace quillbridge
