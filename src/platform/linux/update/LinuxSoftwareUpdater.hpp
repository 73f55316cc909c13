#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/SoftwareUpdater.hpp"
#include "core/Bytes.hpp"
#include "core/DefaultsStore.hpp"
#include "platform/linux/update/AppcastParser.hpp"
#include "platform/linux/update/SoftwareUpdateUserInterface.hpp"
#include "platform/linux/update/UpdateArchiveVerifier.hpp"
#include "platform/linux/update/UpdateCommandRunner.hpp"

class QByteArray;
class QNetworkAccessManager;
class QNetworkReply;
class QObject;
class QTemporaryDir;
class QTimer;

namespace quillbridge {

// The host's updater: reads the update feed over HTTPS (QtNetwork on the GUI thread, so that every step and
// every callback stays on the main actor without hops), picks the newest release above the running build,
// shows its own window, downloads the Debian package into a private temporary folder, checks its length and
// Ed25519 signature on a thread of its own (the window shows the progress), then hands it to the package
// helper through pkexec ("pkexec <helper> install-update FILE LENGTH SIGNATURE"). The helper, as root, copies
// the file into a folder of root's, checks it again there (with the key it was built with), checks that it
// is the host's package and newer than the installed one, and installs its copy; its refusals come back as
// exit statuses whose messages the window shows. Then the host restarts. With automatic checks on it checks
// once a day (the last check's time is kept in the user's defaults) and leaves a found update to its
// delegate when the delegate prefers to announce it. Main actor only.
class LinuxSoftwareUpdater final : public SoftwareUpdaterController, public SoftwareUpdater {
public:
    struct Options {
        std::string feedURL;
        // The 32-byte Ed25519 public key that signs the packages.
        Bytes publicKey;
        // The running build's version (compared with the feed's versions) and the one people read.
        std::string currentVersion;
        std::string currentDisplayVersion;
        std::shared_ptr<DefaultsStore> defaults;
        std::shared_ptr<UpdateCommandRunner> commandRunner;
        // The package helper pkexec runs (<prefix>/lib/quillbridge/quillbridge-update-helper).
        std::string helperProgram;
        std::function<std::unique_ptr<SoftwareUpdateUserInterface>()> makeUserInterface;
        // Called once an update is installed.
        std::function<void()> restartHost;
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
    };

    // The defaults the updater keeps.
    static constexpr std::string_view automaticallyChecksKey = "softwareUpdate.automaticallyChecks";
    static constexpr std::string_view lastCheckTimeKey = "softwareUpdate.lastCheckTime";
    static constexpr std::string_view skippedVersionKey = "softwareUpdate.skippedVersion";
    static constexpr std::chrono::hours checkInterval{24};

    // Where the update packages install the host.
    static constexpr std::string_view packageInstallPrefix = "/usr";
    // Why a copy of the host installed under installPrefix cannot take an update (one line for the menu):
    // an update package would install a second copy under /usr beside it. Nothing for a copy under /usr.
    static std::optional<std::string> whyNotUpdatable(const std::string& installPrefix);

    LinuxSoftwareUpdater(Options options, SoftwareUpdaterDelegate& delegate);
    ~LinuxSoftwareUpdater() override;

    // SoftwareUpdaterController
    SoftwareUpdater& updater() override { return *this; }
    void startUpdater() override;

    // SoftwareUpdater
    bool canCheckForUpdates() const override { return started_ && !session_; }
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool automaticallyChecks) override;
    void checkForUpdates() override;
    void checkForUpdateInformation() override;
    std::shared_ptr<void> observeCanCheckForUpdates(std::function<void(bool)> handler) override;

    // When the next scheduled check is due; nothing while automatic checks are off or the updater has not
    // started.
    std::optional<std::chrono::system_clock::time_point> scheduledCheckTime() const {
        return scheduledCheck_;
    }

private:
    struct Session;

    void beginSession(SoftwareUpdateCheck check);
    void fetchFeed();
    void feedArrived(QNetworkReply* reply);
    void attachWindow();
    void userChose(SoftwareUpdateUserInterface::Choice choice);
    void userClosedWindow();
    void download();
    // Whether the chunk fitted within the announced length and was written.
    bool appendDownloaded(const QByteArray& chunk);
    void downloadFinished(QNetworkReply* reply);
    void verified(const std::expected<void, UpdateArchiveFailure>& result);
    void install();
    void installFinished(std::optional<int> exitStatus);
    // Reports the error, shows it in the window when there is one, and ends the cycle (not the window).
    void fail(int code, const std::string& description);
    // Ends the update cycle with the error, if any; closes the window unless it stays to show a result.
    void finishCycle(const std::optional<SoftwareUpdateError>& error);
    void endSession();
    void scheduleNextCheck();
    void scheduledCheckDue();
    void announceCanCheck();
    void logDroppedItems(const std::vector<AppcastDroppedItem>& dropped);

    Options options_;
    SoftwareUpdaterDelegate& delegate_;
    bool started_ = false;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::unique_ptr<QTimer> scheduleTimer_;
    std::optional<std::chrono::system_clock::time_point> scheduledCheck_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<std::map<std::uint64_t, std::function<void(bool)>>> canCheckObservers_;
    std::uint64_t nextObserverID_ = 0;
    bool lastAnnouncedCanCheck_ = false;
    // The feed items already logged as left out: each is logged once, not at every check.
    std::set<std::string> loggedDroppedItems_;
};

}  // namespace quillbridge
