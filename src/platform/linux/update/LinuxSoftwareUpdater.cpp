/*
 * Runs update checks against the feed. A check creates a Session held in session_, optionally with
 * a window whose choices drive the download. finishCycle() reports the outcome to the delegate,
 * and endSession() releases the session once no window remains. A single-shot timer plans
 * background checks from the last check time stored in defaults. Observers of whether a check can
 * start hear only changes, worked out by announceCanCheck() at start, when a session begins and
 * when it ends.
 */
#include "platform/linux/update/LinuxSoftwareUpdater.hpp"

#include <algorithm>
#include <compare>
#include <filesystem>
#include <limits>
#include <utility>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "core/Base64.hpp"
#include "core/Logger.hpp"
#include "platform/linux/update/LinuxSoftwareUpdaterSession.hpp"
#include "platform/linux/update/UpdateArchiveVerifier.hpp"
#include "platform/linux/update/UpdateHelperProtocol.hpp"
#include "platform/linux/update/UpdateVerificationJob.hpp"
#include "platform/linux/update/UpdateVersionComparator.hpp"

namespace quillbridge {

using namespace software_updater;

// Normalizing and stripping trailing slashes makes "/usr/" and "/usr/./" compare as "/usr"; the
// loop keeps a lone "/". Nothing is returned when updating is possible, otherwise a message for
// the user.
std::optional<std::string> LinuxSoftwareUpdater::whyNotUpdatable(const std::string& installPrefix) {
    auto prefix = std::filesystem::path(installPrefix).lexically_normal().string();
    while (prefix.size() > 1 && prefix.ends_with('/')) {
        prefix.pop_back();
    }
    if (prefix == packageInstallPrefix) {
        return std::nullopt;
    }
    return "Update checking is off: this copy of Quillbridge Host is installed in " + prefix +
           ", and updates install to /usr.";
}

// The redirect policy refuses redirects from https to http. The timer is the context of its own
// connection and is owned by the updater, so the connection ends with the updater.
LinuxSoftwareUpdater::LinuxSoftwareUpdater(Options options, SoftwareUpdaterDelegate& delegate)
    : options_(std::move(options)),
      delegate_(delegate),
      network_(std::make_unique<QNetworkAccessManager>()),
      scheduleTimer_(std::make_unique<QTimer>()),
      canCheckObservers_(std::make_shared<std::map<std::uint64_t, std::function<void(bool)>>>()) {
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    scheduleTimer_->setSingleShot(true);
    QObject::connect(scheduleTimer_.get(), &QTimer::timeout, scheduleTimer_.get(),
                     [this] { scheduledCheckDue(); });
}

// Stops the timer first so no check begins during teardown, aborts any running reply, and deletes
// the raw context QObject at once rather than with deleteLater as endSession() does.
LinuxSoftwareUpdater::~LinuxSoftwareUpdater() {
    scheduleTimer_->stop();
    if (session_) {
        if (session_->reply) {
            session_->reply->abort();
        }
        session_->verification.reset();
        delete session_->context;
        session_->context = nullptr;
        if (session_->window) {
            session_->window->close();
        }
        session_.reset();
    }
}

// Only the first call announces and schedules.
void LinuxSoftwareUpdater::startUpdater() {
    if (started_) {
        return;
    }
    started_ = true;
    announceCanCheck();
    scheduleNextCheck();
}

// Off unless a defaults store exists and holds true for the key.
bool LinuxSoftwareUpdater::automaticallyChecksForUpdates() const {
    return options_.defaults && options_.defaults->boolean(automaticallyChecksKey).value_or(false);
}

// Reschedules even when storing fails, so the timer follows the value read back from defaults, not
// the argument.
void LinuxSoftwareUpdater::setAutomaticallyChecksForUpdates(bool automaticallyChecks) {
    if (!options_.defaults || !options_.defaults->setBoolean(automaticallyChecksKey, automaticallyChecks)) {
        updaterLog().error("Unable to store the automatic update check setting");
    }
    scheduleNextCheck();
}

// The handler is called at once with the current answer. The returned handle owns no object; its
// deleter removes the handler through a weak pointer, so dropping the handle after the updater is
// gone does nothing.
std::shared_ptr<void> LinuxSoftwareUpdater::observeCanCheckForUpdates(std::function<void(bool)> handler) {
    const auto id = nextObserverID_++;
    auto& stored = canCheckObservers_->emplace(id, std::move(handler)).first->second;
    stored(canCheckForUpdates());
    return std::shared_ptr<void>(nullptr, [weakObservers = std::weak_ptr(canCheckObservers_), id](void*) {
        if (auto observers = weakObservers.lock()) {
            observers->erase(id);
        }
    });
}

// The map is copied before calling out so handlers may add or remove observers; the contains check
// skips one that an earlier handler in this round removed.
void LinuxSoftwareUpdater::announceCanCheck() {
    const bool canCheck = canCheckForUpdates();
    if (canCheck == lastAnnouncedCanCheck_) {
        return;
    }
    lastAnnouncedCanCheck_ = canCheck;
    const auto observers = *canCheckObservers_;
    for (const auto& [id, handler] : observers) {
        if (canCheckObservers_->contains(id)) {
            handler(canCheck);
        }
    }
}

// beginSession() replaces any earlier session_, so this goes ahead only when canCheckForUpdates()
// allows it.
void LinuxSoftwareUpdater::checkForUpdates() {
    if (!canCheckForUpdates()) {
        return;
    }
    beginSession(SoftwareUpdateCheck::updates);
    if (options_.makeUserInterface) {
        session_->window = options_.makeUserInterface();
    }
    if (session_->window) {
        attachWindow();
        session_->window->showChecking();
    }
    fetchFeed();
}

// Like checkForUpdates() but with no window, so no user choice is awaited.
void LinuxSoftwareUpdater::checkForUpdateInformation() {
    if (!canCheckForUpdates()) {
        return;
    }
    beginSession(SoftwareUpdateCheck::updateInformation);
    fetchFeed();
}

// The new QObject context ties the session's connections to a lifetime ended by endSession() or
// the destructor; announcing re-evaluates canCheckForUpdates() now that a session exists.
void LinuxSoftwareUpdater::beginSession(SoftwareUpdateCheck check) {
    session_ = std::make_shared<Session>();
    session_->check = check;
    session_->context = new QObject();
    announceCanCheck();
}

// Each handler holds the session weakly and acts only while it is still the current one, so a late
// event from the window of an ended or replaced session is ignored.
void LinuxSoftwareUpdater::attachWindow() {
    std::weak_ptr<Session> weak = session_;
    session_->window->setHandlers(
        [this, weak](SoftwareUpdateUserInterface::Choice choice) {
            if (auto session = weak.lock(); session && session == session_) {
                userChose(choice);
            }
        },
        [this, weak] {
            if (auto session = weak.lock(); session && session == session_) {
                userClosedWindow();
            }
        });
}

// Choices count only once an item was found, while no download, verification or install runs, and
// before the cycle finished, so repeated clicks are dropped. Install keeps the window for
// download(); skip and remind close it and finish the cycle without error.
void LinuxSoftwareUpdater::userChose(SoftwareUpdateUserInterface::Choice choice) {
    if (!session_->item || session_->cycleFinished || session_->reply || session_->verification ||
        session_->installing) {
        return;
    }
    switch (choice) {
        case SoftwareUpdateUserInterface::Choice::install:
            download();
            return;
        case SoftwareUpdateUserInterface::Choice::skipThisVersion:
            if (!options_.defaults ||
                !options_.defaults->setString(skippedVersionKey, session_->item->versionString)) {
                updaterLog().error("Unable to store the skipped version");
            }
            break;
        case SoftwareUpdateUserInterface::Choice::remindMeLater:
            break;
    }
    if (session_->window) {
        session_->window->close();
        session_->window.reset();
    }
    finishCycle(std::nullopt);
}

// Closing the window cancels a download or verification, but not an install.
void LinuxSoftwareUpdater::userClosedWindow() {
    if (session_->installing) {
        // The package manager runs on; its outcome is still reported.
        return;
    }
    if (session_->reply) {
        auto* reply = session_->reply;
        session_->reply = nullptr;
        // Disconnecting first keeps the abort's finished signal from reaching handlers tied to the
        // session's context.
        reply->disconnect(session_->context);
        reply->abort();
        reply->deleteLater();
    }
    session_->verification.reset();
    // The window is gone: drop it later, its own close event is still on the stack.
    if (auto window = std::shared_ptr<SoftwareUpdateUserInterface>(std::move(session_->window))) {
        QTimer::singleShot(0, [window] {});
    }
    // A finished cycle, such as one showing an error, was waiting only for the window, so the
    // session ends now.
    if (!session_->cycleFinished) {
        finishCycle(std::nullopt);
    } else {
        endSession();
    }
}

// Closes the partial file and drops the download folder before showing the message and telling the
// delegate.
void LinuxSoftwareUpdater::fail(int code, const std::string& description) {
    const auto error = updateError(code, description);
    session_->verification.reset();
    if (session_->file) {
        session_->file->close();
    }
    session_->folder.reset();
    if (session_->window) {
        session_->window->showError(description);
    }
    delegate_.updaterDidAbortWithError(error);
    finishCycle(error);
}

// The delegate may start a new check from its callback, which replaces session_; the copy keeps
// the old session alive and the comparison stops this call from ending the new one. With a window
// open, the session lives until the user closes it.
void LinuxSoftwareUpdater::finishCycle(const std::optional<SoftwareUpdateError>& error) {
    session_->cycleFinished = true;
    const auto check = session_->check;
    auto session = session_;
    delegate_.updaterDidFinishUpdateCycle(check, error);
    if (session != session_) {
        return;
    }
    if (!session_->window) {
        endSession();
    }
}

// session_ is emptied before observers are announced, so canCheckForUpdates() is evaluated without
// it.
void LinuxSoftwareUpdater::endSession() {
    auto session = std::move(session_);
    if (session->context) {
        session->context->deleteLater();
        session->context = nullptr;
    }
    if (session->windowShowsUpdate) {
        delegate_.standardUserDriverWillFinishUpdateSession();
    }
    announceCanCheck();
}

// Any earlier schedule is dropped first, so stopping automatic checks leaves no timer. The next
// check is the stored last check plus checkInterval, or now if none is stored or it is overdue: a
// check 10 hours ago with a 24-hour interval waits 14 hours.
void LinuxSoftwareUpdater::scheduleNextCheck() {
    scheduleTimer_->stop();
    scheduledCheck_.reset();
    if (!started_ || !automaticallyChecksForUpdates()) {
        return;
    }
    const auto now = options_.now();
    auto due = now;
    if (options_.defaults) {
        if (const auto last = options_.defaults->integer(lastCheckTimeKey)) {
            const auto lastCheck = std::chrono::system_clock::time_point(std::chrono::seconds(*last));
            // A last check in the future (a clock set back) counts as now.
            due = std::min(lastCheck, now) + checkInterval;
        }
    }
    scheduledCheck_ = std::max(due, now);
    // QTimer takes an int of milliseconds, about 24.8 days at most, so longer waits are capped and
    // scheduledCheckDue() re-arms.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*scheduledCheck_ - now);
    scheduleTimer_->start(std::chrono::milliseconds(
        std::min<std::chrono::milliseconds::rep>(wait.count(), std::numeric_limits<int>::max())));
}

// The check time is stored before fetching, so the next schedule counts from this check even if it
// fails, and a new schedule is set even when no check could start.
void LinuxSoftwareUpdater::scheduledCheckDue() {
    if (!scheduledCheck_) {
        return;
    }
    if (options_.now() < *scheduledCheck_) {
        // The timer's range is shorter than the wait: wait again.
        scheduleNextCheck();
        return;
    }
    if (options_.defaults) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
        if (!options_.defaults->setInteger(lastCheckTimeKey, seconds)) {
            updaterLog().error("Unable to store the time of the update check");
        }
    }
    if (canCheckForUpdates()) {
        beginSession(SoftwareUpdateCheck::updatesInBackground);
        fetchFeed();
    }
    scheduleNextCheck();
}

}  // namespace quillbridge
