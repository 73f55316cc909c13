#pragma once

// What the updater's parts share: the state of one check (feed, download, verification, install) and the
// helpers its feed and package parts both use. Only the updater's own files include it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTemporaryDir>

#include "core/Logger.hpp"
#include "platform/linux/update/LinuxSoftwareUpdater.hpp"
#include "platform/linux/update/UpdateVerificationJob.hpp"

namespace quillbridge {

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

namespace software_updater {

inline Logger& updaterLog() {
    static Logger logger("SoftwareUpdate");
    return logger;
}

// The length the server announces, when it announces one.
inline std::optional<std::uint64_t> announcedLength(QNetworkReply* reply) {
    const auto header = reply->header(QNetworkRequest::ContentLengthHeader);
    bool valid = false;
    const auto length = header.toLongLong(&valid);
    if (!header.isValid() || !valid || length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

inline SoftwareUpdateError updateError(int code, std::string description) {
    return {std::string(softwareUpdateErrorDomain), code, std::move(description)};
}

}  // namespace software_updater
}  // namespace quillbridge
