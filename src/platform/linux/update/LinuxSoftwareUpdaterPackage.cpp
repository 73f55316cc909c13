// The updater's package: downloaded into the session's folder, checked off the GUI thread, and installed by
// the package helper through pkexec.
#include "platform/linux/update/LinuxSoftwareUpdater.hpp"

#include <utility>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QUrl>

#include "core/Base64.hpp"
#include "platform/linux/update/LinuxSoftwareUpdaterSession.hpp"
#include "platform/linux/update/UpdateArchiveVerifier.hpp"
#include "platform/linux/update/UpdateHelperProtocol.hpp"
#include "platform/linux/update/UpdateVerificationJob.hpp"

namespace quillbridge {

using namespace software_updater;

namespace {

constexpr const char* downloadFailedText =
    "An error occurred while downloading the update. Please try again later.";
constexpr const char* signatureFailedText =
    "The update is improperly signed and could not be validated. Please try again later.";
constexpr const char* truncatedText = "The update download ended early. Please try again later.";
constexpr const char* installFailedText =
    "An error occurred while installing the update. Please try again later.";
constexpr const char* installCanceledText = "The installation was cancelled.";

// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int pkexecDismissedStatus = 126;

// How much of the package QtNetwork holds before it waits for the updater to read: it is written to the
// session's folder as it arrives, never gathered whole by QtNetwork first.
constexpr qint64 packageReadBufferLength = 256 * 1024;

}  // namespace

// Makes a fresh private folder and an update.deb inside it, then streams the package into that
// file as it arrives. downloadFinished then starts the verification job, whose result leads to
// verified and then to install, where pkexec's exit status comes back through installFinished.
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
    // NewOnly makes the open fail if a file of that name already exists, so the download never
    // writes into an existing file.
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
            // Only a 200 answer is compared with the feed's length; an answer with another status,
            // such as an error page, is not counted as a length mismatch.
            const bool served = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
            // If the feed gives 5,000,000 bytes and the server announces 4,999,000, the mismatch
            // is flagged and the reply aborted. downloadFinished then reports the wrong-length
            // message.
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
            // A refused chunk aborts the reply; the flag set by appendDownloaded tells
            // downloadFinished why.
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
    // Collects any bytes still unread when the reply ended. Its result is not checked here,
    // because the flags it sets are tested below.
    if (reply->error() == QNetworkReply::NoError && !session_->downloadLengthMismatch) {
        appendDownloaded(reply->readAll());
    }
    // The flush result is kept because close does not report a failed write.
    const bool flushed = session_->file->flush();
    session_->file->close();
    // The causes are tested in a fixed order: length, then write failure, then truncation, then
    // network error. A length fault uses the same wrong-length message the helper gives, under the
    // signature error code.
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
    // A partial body is reported as ended early rather than as a general failure. With nothing
    // received, the network error below applies instead.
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
    // The job checks the file's length and Ed25519 signature on its own thread. Its callbacks
    // reach the window and verified only while this session is current.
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
        // A wrong length here means the file changed after it was downloaded, so it is reported
        // with the same wrong-length message as a length mismatch.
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
    // Without a command runner or a helper path, nothing is run and the installation fails at
    // once.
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
    // The arguments follow the helper's order: command, file, length, then the signature in
    // Base64.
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
    // A missing status (the helper could not be run) is not equal to 0, so only a real zero counts
    // as installed.
    if (exitStatus == 0) {
        updaterLog().notice("The update was installed; restarting");
        if (session_->window) {
            session_->window->showInstalled();
        }
        // The downloaded package is deleted and the cycle finished before the host restarts.
        session_->folder.reset();
        finishCycle(std::nullopt);
        if (options_.restartHost) {
            options_.restartHost();
        }
        return;
    }
    // Status 126 is treated as the user's choice, not a failure: the delegate is told of an
    // aborted update with the installationCanceled code, and the window shows the cancellation.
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
    // For any other status, the helper's own message is shown when it has one, and the general
    // text when the status is unknown.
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

}  // namespace quillbridge
