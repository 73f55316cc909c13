#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "app/SystemMicrophoneInstallerModel.hpp"
#include "core/Clock.hpp"
#include "core/Task.hpp"

namespace quillbridge {

class BlockingWorkPool;

// What a microphone program's property list says of it.
struct DriverBundleInfo {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string displayVersion;

    bool operator==(const DriverBundleInfo&) const = default;
};

// The virtual microphone's installation as the menu window shows it: whether this copy of the host carries
// the microphone's package and its version metadata, whether (and which version of) the microphone program
// is installed, how it compares with the carried one, and whether the user should restart (the running
// program does not match what is on disk). Installing and removing go through the system's package tool;
// the outcome is learned only by watching the disk and the program's socket (every second for up to ten
// minutes, confirmed five seconds later).
//
// On Linux the microphone's Debian package installs its program and a property list of the installed
// program ("Contents/Info.plist" under the installed folder); the host's resources ("SystemMicrophone")
// carry the metadata "QuillbridgeMicrophoneMetadata.plist" and the package "Install Quillbridge
// Microphone.deb". For a copy installed in /usr both go through the host's package helper ("pkexec <helper>
// install-microphone" or "remove-microphone"), which takes the carried package from the place it was built
// for, never from the command line. A copy installed anywhere else runs no package tool: its own install put
// the microphone program and unit into its prefix as the user, and the group says so.
//
// With the running program it also asks how this desktop starts it (the systemd user manager, by hand, or a
// unit to link first), so that its advice is one that works.
//
// Used on the main actor only.
class SystemMicrophoneInstaller final : public SystemMicrophoneInstallerModel,
                                        public std::enable_shared_from_this<SystemMicrophoneInstaller> {
public:
    enum class DriverRuntimeRequirement { loaded, unloaded };

    static constexpr std::string_view expectedBundleIdentifier =
        "com.mossharbor.quillbridge.microphone.driver";
    static constexpr std::string_view metadataFileName = "QuillbridgeMicrophoneMetadata.plist";
    static constexpr std::string_view installPackageFileName = "Install Quillbridge Microphone.deb";
    static constexpr std::string_view debianPackageName = "quillbridge-microphone";
    static constexpr std::string_view missingPackageMessage =
        "The installer package is missing from this copy of Quillbridge Host.";
    static constexpr std::string_view openFailedMessage =
        "pkexec could not be started to open the installer package.";
    static constexpr std::string_view installedWithHostMessage =
        "This copy of Quillbridge Host installs and removes the virtual microphone with itself.";
    // The prefix the system's packages install to; only a copy there installs the microphone's package.
    static constexpr std::string_view packageInstallPrefix = "/usr";
    static constexpr std::chrono::seconds watchDuration{600};
    static constexpr std::chrono::seconds watchPollInterval{1};
    static constexpr std::chrono::seconds watchConfirmationDelay{5};

    struct Dependencies {
        // The main actor.
        asio::any_io_executor executor;
        std::shared_ptr<Clock> clock;
        // The host's "SystemMicrophone" resources folder.
        std::filesystem::path resourcesDirectory;
        // Where the microphone's package installs the program's folder.
        std::filesystem::path installedDriverDirectory;
        // Whether the microphone program answers on its socket with its box. It waits on the socket, so it
        // runs on `probeWork` when given (the answer comes back to the main actor).
        std::function<bool()> isDriverLoaded;
        // Starts a command without waiting for it; false when it could not be started.
        std::function<bool(const std::vector<std::string>& command)> launch;
        // The package helper that installs the carried package and removes the microphone, as root through
        // pkexec; it checks the package's name and version itself.
        std::filesystem::path packageHelper;
        // Where isDriverLoaded and describeProgramStart run; null: in place, on the main actor (tests).
        BlockingWorkPool* probeWork = nullptr;
        // Where this copy of the host is installed: the package helper is used only for /usr.
        std::filesystem::path installPrefix;
        // How this desktop starts the microphone program (it asks the user manager, so it runs beside
        // isDriverLoaded); null: through the user manager.
        std::function<ProgramStart()> describeProgramStart;
    };

    static std::shared_ptr<SystemMicrophoneInstaller> create(Dependencies dependencies);

    void addObserver(std::function<void()> observer) override;
    bool hasInstallerResources() const override { return hasInstallerResources_; }
    InstallationState state() const override { return state_; }
    std::optional<std::string> installedVersion() const override { return installedVersion_; }
    std::optional<std::string> launchErrorMessage() const override { return launchErrorMessage_; }
    bool restartIsRecommended() const override { return restartIsRecommended_; }
    ProgramStart programStart() const override { return programStart_; }
    std::optional<std::string> ownInstallPrefix() const override;
    void refreshState() override;
    void openInstallerPackage(Package package) override;

    // Starts the package for the requirement and watches until `isComplete` accepts the state; true when the
    // package tool was started.
    bool openInstallerPackage(Package package, DriverRuntimeRequirement requirement,
                              std::function<bool(InstallationState)> isComplete);

    // The bundle information in property-list bytes (XML or binary); nothing unless it is a dictionary with
    // a string identifier and a non-empty string version.
    static std::optional<DriverBundleInfo> readDriverBundleInfo(std::span<const std::uint8_t> bytes);
    // Compares versions as numeric string comparison does: runs of digits by their value, other characters
    // one by one.
    static std::strong_ordering compareVersions(std::string_view left, std::string_view right);
    // Whether a copy installed in the prefix installs the microphone through the system's package tool.
    static bool isPackageInstallPrefix(const std::filesystem::path& prefix);

private:
    explicit SystemMicrophoneInstaller(Dependencies dependencies);

    std::optional<DriverBundleInfo> readBundleInfoFile(const std::filesystem::path& path) const;
    void startPackageMonitoring(DriverRuntimeRequirement requirement,
                                std::function<bool(InstallationState)> isComplete);
    // Asks whether the program runs and stores what `recommend` makes of the answer as the restart advice;
    // a later probe or advice supersedes one still under way.
    void probeDriver(std::function<bool(bool loaded)> recommend);
    template <class T>
    void assign(T& field, T value);

    Dependencies dependencies_;
    std::vector<std::function<void()>> observers_;
    InstallationState state_ = InstallationState::notInstalled;
    bool hasInstallerResources_ = false;
    std::optional<std::string> installedVersion_;
    std::optional<std::string> launchErrorMessage_;
    bool restartIsRecommended_ = false;
    ProgramStart programStart_;
    Task packageMonitoringTask_;
    Task driverProbeTask_;
    std::uint64_t driverProbeGeneration_ = 0;
};

}  // namespace quillbridge
