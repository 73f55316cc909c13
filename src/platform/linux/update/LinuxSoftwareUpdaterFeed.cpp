// The updater's feed: fetched as it arrives, bounded, parsed, and its newest item offered.
#include "platform/linux/update/LinuxSoftwareUpdater.hpp"

#include <algorithm>
#include <utility>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "platform/linux/update/LinuxSoftwareUpdaterSession.hpp"
#include "platform/linux/update/UpdateVersionComparator.hpp"

namespace quillbridge {

using namespace software_updater;

namespace {

constexpr const char* feedFailedText =
    "An error occurred in retrieving update information. Please try again later.";
constexpr const char* feedMalformedText = "An error occurred while parsing the update feed.";
constexpr const char* noUpdateText = "You’re up to date!";
constexpr const char* tooLargeText =
    "The update is larger than an update may be (32 MB). It was not downloaded.";

// How much of the feed QtNetwork holds before it waits for the updater to read: it is read as it arrives,
// never gathered whole by QtNetwork first.
constexpr qint64 feedReadBufferLength = 64 * 1024;
// How many left-out feed items the updater remembers having logged.
constexpr std::size_t maximumLoggedDroppedItems = 256;

SoftwareUpdateItem itemOf(const AppcastItem& item) {
    return {item.displayVersionString, item.versionString};
}

}  // namespace

// Builds a GET for the feed URL and parents the reply to the session's context, so deleting that
// context ends the request. Bytes are collected in readyRead, and feedArrived runs once the reply
// finishes, including after an abort.
void LinuxSoftwareUpdater::fetchFeed() {
    QNetworkRequest request(QUrl(QString::fromStdString(options_.feedURL)));
    request.setHeader(
        QNetworkRequest::UserAgentHeader,
        QStringLiteral("Quillbridge Host/%1").arg(QString::fromStdString(options_.currentDisplayVersion)));
    // AlwaysNetwork skips the network cache, so a cached copy of the feed can never hide a release
    // published since.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    auto* reply = network_->get(request);
    reply->setParent(session_->context);
    reply->setReadBufferSize(feedReadBufferLength);
    session_->reply = reply;
    // Each handler holds only a weak pointer and acts only while its session is still the current
    // one: a late signal from an ended or replaced session changes nothing.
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
            // Reads at most one byte past the bound so that going over shows. With a bound of 1000
            // bytes and 990 held, room is 10 and up to 11 bytes are read; if all 11 arrive, the
            // size is 1001 and the feed is refused.
            const auto room = static_cast<qint64>(AppcastParser::maximumFeedLength) - session_->feed.size();
            session_->feed += reply->read(room + 1);
            if (session_->feed.size() > static_cast<qsizetype>(AppcastParser::maximumFeedLength)) {
                session_->feedTooLarge = true;
                // The buffer is emptied at once. The abort still ends in finished, where
                // feedArrived sees feedTooLarge and reports it.
                session_->feed.clear();
                reply->abort();
            }
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, session_->context, [this, weak, reply] {
        if (auto session = weak.lock(); session && session == session_) {
            // Cleared before feedArrived so that the session no longer points at a reply that is
            // about to be deleted.
            session_->reply = nullptr;
            feedArrived(reply);
        }
        // Runs whether or not the session is current, so a stale reply is still freed; deleteLater
        // waits until the signal has returned.
        reply->deleteLater();
    });
}

void LinuxSoftwareUpdater::feedArrived(QNetworkReply* reply) {
    // Tested before the network error, because the abort that refuses a large feed also leaves the
    // reply with an error. The log must name the real cause, while the user sees the general text
    // either way.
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
    // Adds the bytes still unread when the reply finished, with the same room-plus-one limit as in
    // readyRead.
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
    // Keeps the highest version strictly above the running one. Among equal versions the first
    // stays, since only a greater one replaces it.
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
    // A skipped version is passed over only in background checks; a check the user starts still
    // offers it.
    if (newest && scheduled && options_.defaults &&
        options_.defaults->string(skippedVersionKey) == newest->versionString) {
        newest = nullptr;
    }
    // With nothing newer, the delegate gets a noUpdate error and the cycle ends with it. A window,
    // if one is open, says the build is up to date.
    if (!newest) {
        const auto error = updateError(SoftwareUpdateErrorCode::noUpdate, noUpdateText);
        if (session_->window) {
            session_->window->showUpToDate(options_.currentDisplayVersion);
        }
        delegate_.updaterDidNotFindUpdate(error);
        finishCycle(error);
        return;
    }
    // The announced length is checked against the helper's bound before anything is downloaded.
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
    // An information-only check reports the item to the delegate and ends there, with no window
    // and no download.
    if (session_->check == SoftwareUpdateCheck::updateInformation) {
        finishCycle(std::nullopt);
        return;
    }
    if (scheduled) {
        // Without gentle reminders the delegate cannot announce it: the window shows it.
        const bool windowShows = !delegate_.supportsGentleScheduledUpdateReminders() ||
                                 delegate_.standardUserDriverShouldHandleShowingScheduledUpdate(item, false);
        // When the window will not show it, or no window can be made, the delegate is told it
        // shows the update itself, and the cycle ends without error.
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
    // Only a window made just above, for a scheduled check, is attached here.
    if (scheduled) {
        attachWindow();
    }
    session_->window->showUpdate(*newest, options_.currentDisplayVersion);
}

// Each dropped item is keyed by version, URL and reason. Once 256 keys are held, new ones are no
// longer remembered, so those items are logged again at every check.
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

}  // namespace quillbridge
