#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillbridge {

// What the menu window's "Virtual Microphone" group reads of the microphone installer and asks of it.
class SystemMicrophoneInstallerModel {
public:
    enum class InstallationState {
        notInstalled,
        installed,
        updateAvailable,
        newerVersionInstalled,
        invalidInstallation
    };
    // The two packages the program carries: the installation and the removal of the virtual microphone.
    enum class Package { install, remove };
    // How this desktop starts the microphone program, which decides what the group advises when the program
    // does not run as installed.
    struct ProgramStart {
        enum class Kind {
            // The systemd user manager has the program's unit (or has no reason yet not to find it).
            userManager,
            // No systemd user manager answers: the program is started by hand.
            byHand,
            // The unit is installed where the user manager does not look: it is linked once.
            unitNotSearched,
        };
        Kind kind = Kind::userManager;
        // The installed program.
        std::string programPath;
        // The installed unit file.
        std::string unitFile;
        bool operator==(const ProgramStart&) const = default;
    };

    virtual ~SystemMicrophoneInstallerModel() = default;

    // Called with no argument after each change of what it reports.
    virtual void addObserver(std::function<void()> observer) = 0;

    // Whether the program carries the installer packages at all; without them the group is absent.
    virtual bool hasInstallerResources() const = 0;
    virtual InstallationState state() const = 0;
    virtual std::optional<std::string> installedVersion() const = 0;
    virtual std::optional<std::string> launchErrorMessage() const = 0;
    virtual bool restartIsRecommended() const = 0;
    // As last asked.
    virtual ProgramStart programStart() const { return {}; }
    // For a copy of the host installed outside /usr: its prefix, where its own install put the microphone
    // program and unit as the user; the group then runs no package tool. Nothing for a copy the system's
    // packages installed.
    virtual std::optional<std::string> ownInstallPrefix() const { return std::nullopt; }

    // Re-evaluates the installation state.
    virtual void refreshState() = 0;
    // Starts the package and follows the state until its operation is done; a failure to start it shows in
    // launchErrorMessage().
    virtual void openInstallerPackage(Package package) = 0;
};

// A program without the installer packages: the group is absent.
class MissingSystemMicrophoneInstaller final : public SystemMicrophoneInstallerModel {
public:
    void addObserver(std::function<void()>) override {}
    bool hasInstallerResources() const override { return false; }
    InstallationState state() const override { return InstallationState::notInstalled; }
    std::optional<std::string> installedVersion() const override { return std::nullopt; }
    std::optional<std::string> launchErrorMessage() const override { return std::nullopt; }
    bool restartIsRecommended() const override { return false; }
    void refreshState() override {}
    void openInstallerPackage(Package) override {}
};

}  // namespace quillbridge
