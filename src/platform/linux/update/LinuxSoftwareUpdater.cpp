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
#include "platform/linux/update/UpdateArchiveVerifier.hpp"
#include "platform/linux/update/UpdateHelperProtocol.hpp"
#include "platform/linux/update/UpdateVerificationJob.hpp"
#include "platform/linux/update/UpdateVersionComparator.hpp"

namespace quillbridge {
namespace {

Logger& updaterLog() {
    static Logger logger("SoftwareUpdate");
    return logger;
}

constexpr const char* feedFailedText =
    "An error occurred in retrieving update information. Please try again later.";
constexpr const char* feedMalformedText = "An error occurred while parsing the update feed.";
constexpr const char* noUpdateText = "You’re up to date!";
constexpr const char* downloadFailedText =
    "An error occurred while downloading the update. Please try again later.";
constexpr const char* signatureFailedText =
    "The update is improperly signed and could not be validated. Please try again later.";
constexpr const char* truncatedText = "The update download ended early. Please try again later.";
constexpr const char* tooLargeText =
    "The update is larger than an update may be (32 MB). It was not downloaded.";
constexpr const char* installFailedText =
    "An error occurred while installing the update. Please try again later.";
constexpr const char* installCanceledText = "The installation was cancelled.";

// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int pkexecDismissedStatus = 126;

// How much of a reply QtNetwork holds before it waits for the updater to read: the feed and the package are
// read as they arrive, never gathered whole by QtNetwork first.
constexpr qint64 feedReadBufferLength = 64 * 1024;
constexpr qint64 packageReadBufferLength = 256 * 1024;
// How many left-out feed items the updater remembers having logged.
constexpr std::size_t maximumLoggedDroppedItems = 256;

// The length the server announces, when it announces one.
std::optional<std::uint64_t> announcedLength(QNetworkReply* reply) {
    const auto header = reply->header(QNetworkRequest::ContentLengthHeader);
    bool valid = false;
    const auto length = header.toLongLong(&valid);
    if (!header.isValid() || !valid || length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

SoftwareUpdateError updateError(int code, std::string description) {
    return {std::string(softwareUpdateErrorDomain), code, std::move(description)};
}

SoftwareUpdateItem itemOf(const AppcastItem& item) {
    return {item.displayVersionString, item.versionString};
}

}  // namespace

struct LinuxSoftwareUpdater::Session {
    SoftwareUpdateCheck check = SoftwareUpdateCheck::updates;
    // Parent of the session's replies and receiver of their signals: deleting it ends them.
    QObject* context = nullptr;
    QNetworkReply* reply = nullptr;
    std::unique_ptr<SoftwareUpdateUserInterface> window;
    bool windowShowsUpdate = false;
    std::optional<AppcastItem> item;
    std::unique_ptr<QTemporaryDir> folder;
    QByteArray feed;
    bool feedTooLarge = false;
    std::unique_ptr<QFile> file;
    std::uint64_t received = 0;
    bool downloadExceededLength = false;
    bool downloadLengthMismatch = false;
    bool downloadWriteFailed = false;
    std::unique_ptr<UpdateVerificationJob> verification;
    bool installing = false;
    bool cycleFinished = false;
};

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

void LinuxSoftwareUpdater::startUpdater() {
    if (started_) {
        return;
    }
    started_ = true;
    announceCanCheck();
    scheduleNextCheck();
}

bool LinuxSoftwareUpdater::automaticallyChecksForUpdates() const {
    return options_.defaults && options_.defaults->boolean(automaticallyChecksKey).value_or(false);
}

void LinuxSoftwareUpdater::setAutomaticallyChecksForUpdates(bool automaticallyChecks) {
    if (!options_.defaults || !options_.defaults->setBoolean(automaticallyChecksKey, automaticallyChecks)) {
        updaterLog().error("Unable to store the automatic update check setting");
    }
    scheduleNextCheck();
}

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

void LinuxSoftwareUpdater::checkForUpdateInformation() {
    if (!canCheckForUpdates()) {
        return;
    }
    beginSession(SoftwareUpdateCheck::updateInformation);
    fetchFeed();
}

void LinuxSoftwareUpdater::beginSession(SoftwareUpdateCheck check) {
    session_ = std::make_shared<Session>();
    session_->check = check;
    session_->context = new QObject();
    announceCanCheck();
}

void LinuxSoftwareUpdater::fetchFeed() {
    QNetworkRequest request(QUrl(QString::fromStdString(options_.feedURL)));
    request.setHeader(
        QNetworkRequest::UserAgentHeader,
        QStringLiteral("Quillbridge Host/%1").arg(QString::fromStdString(options_.currentDisplayVersion)));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    auto* reply = network_->get(request);
    reply->setParent(session_->context);
    reply->setReadBufferSize(feedReadBufferLength);
    session_->reply = reply;
    std::weak_ptr<Session> weak = session_;
    // A feed larger than the bound is refused as soon as it shows: by its announced length, else once the
    // bytes read pass the bound.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, session_->context, [this, weak, reply] {
        if (auto session = weak.lock(); session && session == session_) {
            if (const auto length = announcedLength(reply);
                length && *length > AppcastParser::maximumFeedLength) {
                session_->feedTooLarge = true;
                reply->abort();
            }
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, session_->context, [this, weak, reply] {
        if (auto session = weak.lock(); session && session == session_ && !session_->feedTooLarge) {
            const auto room = static_cast<qint64>(AppcastParser::maximumFeedLength) - session_->feed.size();
            session_->feed += reply->read(room + 1);
            if (session_->feed.size() > static_cast<qsizetype>(AppcastParser::maximumFeedLength)) {
                session_->feedTooLarge = true;
                session_->feed.clear();
                reply->abort();
            }
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, session_->context, [this, weak, reply] {
        if (auto session = weak.lock(); session && session == session_) {
            session_->reply = nullptr;
            feedArrived(reply);
        }
        reply->deleteLater();
    });
}

void LinuxSoftwareUpdater::feedArrived(QNetworkReply* reply) {
    if (session_->feedTooLarge) {
        updaterLog().error("The update feed is larger than ", AppcastParser::maximumFeedLength,
                           " bytes; it was not read");
        fail(SoftwareUpdateErrorCode::appcastError, feedFailedText);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        updaterLog().error("The update feed could not be read: ", reply->errorString().toStdString());
        fail(SoftwareUpdateErrorCode::appcastError, feedFailedText);
        return;
    }
    auto body = std::move(session_->feed);
    body += reply->read(static_cast<qint64>(AppcastParser::maximumFeedLength) - body.size() + 1);
    std::vector<AppcastDroppedItem> dropped;
    const auto items = AppcastParser::parse(
        std::string_view(body.constData(), static_cast<std::size_t>(body.size())), &dropped);
    if (!items) {
        updaterLog().error("The update feed is not a valid feed");
        fail(SoftwareUpdateErrorCode::appcastError, feedMalformedText);
        return;
    }
    logDroppedItems(dropped);
    const AppcastItem* newest = nullptr;
    for (const auto& item : *items) {
        if (UpdateVersionComparator::compare(item.versionString, options_.currentVersion) !=
            std::strong_ordering::greater) {
            continue;
        }
        if (!newest || UpdateVersionComparator::compare(item.versionString, newest->versionString) ==
                           std::strong_ordering::greater) {
            newest = &item;
        }
    }
    const bool scheduled = session_->check == SoftwareUpdateCheck::updatesInBackground;
    if (newest && scheduled && options_.defaults &&
        options_.defaults->string(skippedVersionKey) == newest->versionString) {
        newest = nullptr;
    }
    if (!newest) {
        const auto error = updateError(SoftwareUpdateErrorCode::noUpdate, noUpdateText);
        if (session_->window) {
            session_->window->showUpToDate(options_.currentDisplayVersion);
        }
        delegate_.updaterDidNotFindUpdate(error);
        finishCycle(error);
        return;
    }
    if (newest->length > update_helper::maximumPackageLength) {
        // Refused before anything is downloaded: no release of the host comes near the bound.
        updaterLog().error("The update feed offers ", newest->displayVersionString, " as a package of ",
                           newest->length, " bytes, above the bound of ",
                           update_helper::maximumPackageLength);
        fail(SoftwareUpdateErrorCode::downloadError, tooLargeText);
        return;
    }
    session_->item = *newest;
    const auto item = itemOf(*newest);
    delegate_.updaterDidFindValidUpdate(item);
    if (session_->check == SoftwareUpdateCheck::updateInformation) {
        finishCycle(std::nullopt);
        return;
    }
    if (scheduled) {
        // Without gentle reminders the delegate cannot announce it: the window shows it.
        const bool windowShows = !delegate_.supportsGentleScheduledUpdateReminders() ||
                                 delegate_.standardUserDriverShouldHandleShowingScheduledUpdate(item, false);
        if (!windowShows || !options_.makeUserInterface) {
            delegate_.standardUserDriverWillHandleShowingUpdate(false, item, {.userInitiated = false});
            finishCycle(std::nullopt);
            return;
        }
        session_->window = options_.makeUserInterface();
    }
    if (!session_->window) {
        finishCycle(std::nullopt);
        return;
    }
    delegate_.standardUserDriverWillHandleShowingUpdate(true, item, {.userInitiated = !scheduled});
    session_->windowShowsUpdate = true;
    if (scheduled) {
        attachWindow();
    }
    session_->window->showUpdate(*newest, options_.currentDisplayVersion);
}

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

void LinuxSoftwareUpdater::userClosedWindow() {
    if (session_->installing) {
        // The package manager runs on; its outcome is still reported.
        return;
    }
    if (session_->reply) {
        auto* reply = session_->reply;
        session_->reply = nullptr;
        reply->disconnect(session_->context);
        reply->abort();
        reply->deleteLater();
    }
    session_->verification.reset();
    // The window is gone: drop it later, its own close event is still on the stack.
    if (auto window = std::shared_ptr<SoftwareUpdateUserInterface>(std::move(session_->window))) {
        QTimer::singleShot(0, [window] {});
    }
    if (!session_->cycleFinished) {
        finishCycle(std::nullopt);
    } else {
        endSession();
    }
}

void LinuxSoftwareUpdater::download() {
    auto& item = *session_->item;
    session_->folder =
        std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quillbridge-update-XXXXXX"));
    if (!session_->folder->isValid()) {
        updaterLog().error("No private folder for the download");
        fail(SoftwareUpdateErrorCode::downloadError, downloadFailedText);
        return;
    }
    session_->file = std::make_unique<QFile>(session_->folder->filePath(QStringLiteral("update.deb")));
    if (!session_->file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        updaterLog().error("The download cannot be written");
        fail(SoftwareUpdateErrorCode::downloadError, downloadFailedText);
        return;
    }
    if (session_->window) {
        session_->window->showDownloadProgress(0, item.length);
    }
    QNetworkRequest request(QUrl(QString::fromStdString(item.downloadURL)));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    auto* reply = network_->get(request);
    reply->setParent(session_->context);
    reply->setReadBufferSize(packageReadBufferLength);
    session_->reply = reply;
    std::weak_ptr<Session> weak = session_;
    // A server that announces another length than the feed's serves another file: refused at once.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, session_->context, [this, weak, reply] {
        if (auto session = weak.lock(); session && session == session_) {
            const auto length = announcedLength(reply);
            const bool served = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
            if (served && length && *length != session_->item->length) {
                session_->downloadLengthMismatch = true;
                reply->abort();
            }
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, session_->context, [this, weak, reply] {
        // Only the package itself is written: an error page is not part of it.
        const bool served = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        if (auto session = weak.lock();
            session && session == session_ && served && !session_->downloadLengthMismatch) {
            if (!appendDownloaded(reply->readAll())) {
                reply->abort();
            }
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, session_->context, [this, weak, reply] {
        if (auto session = weak.lock(); session && session == session_) {
            session_->reply = nullptr;
            downloadFinished(reply);
        }
        reply->deleteLater();
    });
}

bool LinuxSoftwareUpdater::appendDownloaded(const QByteArray& chunk) {
    const auto expected = session_->item->length;
    const auto written = session_->received;
    // Never more than the feed announced: a longer answer is refused.
    if (written + static_cast<std::uint64_t>(chunk.size()) > expected) {
        session_->downloadExceededLength = true;
        return false;
    }
    if (session_->file->write(chunk) != chunk.size()) {
        session_->downloadWriteFailed = true;
        return false;
    }
    session_->received += static_cast<std::uint64_t>(chunk.size());
    if (session_->window) {
        session_->window->showDownloadProgress(written + static_cast<std::uint64_t>(chunk.size()), expected);
    }
    return true;
}

void LinuxSoftwareUpdater::downloadFinished(QNetworkReply* reply) {
    const auto& item = *session_->item;
    if (reply->error() == QNetworkReply::NoError && !session_->downloadLengthMismatch) {
        appendDownloaded(reply->readAll());
    }
    const bool flushed = session_->file->flush();
    session_->file->close();
    if (session_->downloadExceededLength || session_->downloadLengthMismatch) {
        updaterLog().error("The server's update is not ", item.length, " bytes long as the feed announced");
        fail(SoftwareUpdateErrorCode::signatureError,
             std::string(update_helper::messageFor(static_cast<int>(update_helper::Status::wrongLength))));
        return;
    }
    if (session_->downloadWriteFailed || !flushed) {
        updaterLog().error("The download could not be written");
        fail(SoftwareUpdateErrorCode::downloadError, downloadFailedText);
        return;
    }
    if (session_->received > 0 && session_->received < item.length) {
        updaterLog().error("The download ended after ", session_->received, " of ", item.length,
                           " bytes: ", reply->errorString().toStdString());
        fail(SoftwareUpdateErrorCode::downloadError, truncatedText);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        updaterLog().error("The update could not be downloaded: ", reply->errorString().toStdString());
        fail(SoftwareUpdateErrorCode::downloadError, downloadFailedText);
        return;
    }
    if (session_->window) {
        session_->window->showVerificationProgress(0, item.length);
    }
    std::weak_ptr<Session> weak = session_;
    session_->verification = std::make_unique<UpdateVerificationJob>(
        session_->file->fileName().toStdString(), item.length, item.edSignature, options_.publicKey,
        [this, weak](std::uint64_t checked) {
            if (auto session = weak.lock(); session && session == session_ && session_->window) {
                session_->window->showVerificationProgress(checked, session_->item->length);
            }
        },
        [this, weak](const UpdateVerificationJob::Result& result) {
            if (auto session = weak.lock(); session && session == session_) {
                verified(result);
            }
        });
}

void LinuxSoftwareUpdater::verified(const std::expected<void, UpdateArchiveFailure>& result) {
    // The job has reported all it will: it ends here (its thread has finished).
    session_->verification.reset();
    if (!result) {
        if (result.error() == UpdateArchiveFailure::wrongLength) {
            updaterLog().error("The downloaded update changed its length while it was checked");
            fail(
                SoftwareUpdateErrorCode::signatureError,
                std::string(update_helper::messageFor(static_cast<int>(update_helper::Status::wrongLength))));
        } else {
            updaterLog().error("The downloaded update failed its signature check");
            fail(SoftwareUpdateErrorCode::signatureError, signatureFailedText);
        }
        return;
    }
    install();
}

void LinuxSoftwareUpdater::install() {
    if (!options_.commandRunner || options_.helperProgram.empty()) {
        fail(SoftwareUpdateErrorCode::installationError, installFailedText);
        return;
    }
    session_->installing = true;
    if (session_->window) {
        session_->window->showInstalling();
    }
    std::weak_ptr<Session> weak = session_;
    const auto& item = *session_->item;
    updaterLog().notice("Installing update ", item.displayVersionString);
    options_.commandRunner->run("pkexec",
                                {options_.helperProgram, std::string(update_helper::installUpdateCommand),
                                 session_->file->fileName().toStdString(), std::to_string(item.length),
                                 encodeBase64(item.edSignature)},
                                [this, weak](std::optional<int> exitStatus) {
                                    if (auto session = weak.lock(); session && session == session_) {
                                        installFinished(exitStatus);
                                    }
                                });
}

void LinuxSoftwareUpdater::installFinished(std::optional<int> exitStatus) {
    session_->installing = false;
    if (exitStatus == 0) {
        updaterLog().notice("The update was installed; restarting");
        if (session_->window) {
            session_->window->showInstalled();
        }
        session_->folder.reset();
        finishCycle(std::nullopt);
        if (options_.restartHost) {
            options_.restartHost();
        }
        return;
    }
    if (exitStatus == pkexecDismissedStatus) {
        updaterLog().notice("The installation was cancelled");
        const auto error = updateError(SoftwareUpdateErrorCode::installationCanceled, installCanceledText);
        session_->folder.reset();
        if (session_->window) {
            session_->window->showCancelled(installCanceledText);
        }
        delegate_.updaterDidAbortWithError(error);
        finishCycle(error);
        return;
    }
    if (exitStatus) {
        const auto message = update_helper::messageFor(*exitStatus);
        updaterLog().error("The package helper ended with status ", *exitStatus);
        if (!message.empty()) {
            fail(SoftwareUpdateErrorCode::installationError, std::string(message));
            return;
        }
    } else {
        updaterLog().error("The package helper could not be run");
    }
    fail(SoftwareUpdateErrorCode::installationError, installFailedText);
}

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

void LinuxSoftwareUpdater::logDroppedItems(const std::vector<AppcastDroppedItem>& dropped) {
    for (const auto& item : dropped) {
        auto key = item.version + '\n' + item.downloadURL + '\n' + item.reason;
        if (loggedDroppedItems_.contains(key)) {
            continue;
        }
        if (loggedDroppedItems_.size() < maximumLoggedDroppedItems) {
            loggedDroppedItems_.insert(std::move(key));
        }
        updaterLog().error("The update feed's item ",
                           item.version.empty() ? "without a version" : item.version, " at \"",
                           item.downloadURL, "\" is left out: ", item.reason);
    }
}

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
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*scheduledCheck_ - now);
    scheduleTimer_->start(std::chrono::milliseconds(
        std::min<std::chrono::milliseconds::rep>(wait.count(), std::numeric_limits<int>::max())));
}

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
