/*
 * Turns plain state values into what the menu window shows: sections() picks which sections appear
 * from Inputs, and each of the other static functions maps one piece of state (permission issues,
 * update status, microphone installation, a display) to texts, symbol names or button lists. The
 * functions keep no state and can be called in any order. microphonePresentation builds its result
 * in three steps: a base per installation state, then changes for a copy with its own install
 * prefix, then changes when a restart is recommended, so later steps win. The helpers in the
 * anonymous namespace phrase command advice by how the microphone program is started.
 */
#include "app/MenuSectionRules.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "app/HostAboutDetails.hpp"

namespace quillbridge {
namespace {

// Rounds halves away from zero and prints the result: 1919.5 gives "1920" and -0.4 gives "0". NaN
// and infinities give "0", since llround's result on them is unspecified.
std::string wholeNumber(double value) {
    if (!std::isfinite(value)) {
        return "0";
    }
    return std::to_string(static_cast<long long>(std::llround(value)));
}

// Copies the text without its leading and trailing ASCII whitespace. An empty or all-whitespace
// text gives an empty string, which displayLabel replaces with a default name.
std::string trimmed(std::string_view text) {
    constexpr std::string_view whitespace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(whitespace);
    // Here last is at or after first, because a non-whitespace character exists. For "  HDMI-1 ",
    // first is 2 and last is 7, so 6 characters are kept.
    return std::string(text.substr(first, last - first + 1));
}

using ProgramStart = SystemMicrophoneInstallerModel::ProgramStart;

// The unit name every systemctl command below is built with.
constexpr std::string_view microphoneUnit = "quillbridge-microphone";

std::string startByHand(const ProgramStart& start) {
    // setsid -f starts the program in a new session, detached from the shell that runs the
    // command.
    return "setsid -f " + start.programPath;
}

std::string linkUnit(const ProgramStart& start) {
    // Linking lets the user manager find a unit file kept outside its search path, so the command
    // names the full unitFile path.
    return "systemctl --user link " + start.unitFile;
}

// What makes the installed program run as installed, after an installation.
std::string restartAdvice(const ProgramStart& start) {
    const std::string unit(microphoneUnit);
    // Only byHand and unitNotSearched return inside the switch. userManager breaks out to the
    // restart command at the end, and so would any kind value the cases do not name.
    switch (start.kind) {
        case ProgramStart::Kind::userManager:
            break;
        case ProgramStart::Kind::byHand:
            return "No systemd user manager runs in this session: start the microphone program with " +
                   startByHand(start) + " to finish virtual microphone installation.";
        case ProgramStart::Kind::unitNotSearched:
            return "The systemd user manager does not look for the microphone's unit where it is installed: "
                   "run " +
                   linkUnit(start) + ", then systemctl --user start " + unit +
                   ", to finish virtual microphone installation.";
    }
    return "Run systemctl --user restart " + unit + " to finish virtual microphone installation.";
}

// The header over restartAdvice, in the words of what it asks.
std::string restartHeader(const ProgramStart& start) {
    // Follows the same case split as restartAdvice, so the header and the advice always describe
    // the same step.
    switch (start.kind) {
        case ProgramStart::Kind::userManager:
            break;
        case ProgramStart::Kind::byHand:
            return "Start Recommended";
        case ProgramStart::Kind::unitNotSearched:
            // Linking the unit, then starting it.
            return "Set Up Recommended";
    }
    return "Restart Recommended";
}

// What ends the program that still runs after a removal.
std::string stopAdvice(const ProgramStart& start) {
    // Only userManager names the unit. byHand and unitNotSearched both get the pkill text.
    if (start.kind == ProgramStart::Kind::userManager) {
        return "Run systemctl --user stop " + std::string(microphoneUnit) +
               " to finish virtual microphone removal.";
    }
    return "Stop the microphone program that still runs (pkill -f bin/quillbridge-microphone) to finish "
           "virtual microphone removal.";
}

// The end of a sentence that starts with "If ...,": what to run once the package is in place.
std::string afterPackageAdvice(const ProgramStart& start, bool replacesRunningProgram) {
    const std::string unit(microphoneUnit);
    // replacesRunningProgram is true for an update. In that case byHand asks to stop the old
    // program first, and unitNotSearched swaps start for restart. userManager restarts either way.
    switch (start.kind) {
        case ProgramStart::Kind::userManager:
            break;
        case ProgramStart::Kind::byHand:
            return replacesRunningProgram
                       ? "stop the running microphone program and start the new one with " +
                             startByHand(start) + "."
                       : "start it with " + startByHand(start) + ".";
        case ProgramStart::Kind::unitNotSearched:
            // With replacesRunningProgram false this gives "run systemctl --user link <unitFile>,
            // then systemctl --user start <unit>."
            return "run " + linkUnit(start) + ", then systemctl --user " +
                   (replacesRunningProgram ? "restart " : "start ") + unit + ".";
    }
    return "run systemctl --user restart " + unit + ".";
}

}  // namespace

MenuSectionRules::Sections MenuSectionRules::sections(const Inputs& inputs) {
    Sections sections;
    // The other inputs are not read on this path, so a pairing prompt or paired peers alone do not
    // show their sections.
    if (!inputs.hasStartedPermissionFlow) {
        // Before the flow has started only the banner, Software Update, About and Quit.
        sections.setupBanner = true;
        return sections;
    }
    // Without a pairing prompt the slot stays absent. With one, isPairingPromptInWindow chooses
    // between a button that returns to the prompt and the prompt itself.
    if (inputs.hasPairingPrompt) {
        sections.pairingSlot =
            inputs.isPairingPromptInWindow ? PairingSlot::returnButton : PairingSlot::inlinePrompt;
    }
    // Permission issues take precedence over the local network check. A streaming failure sends
    // readiness to settings even while the check runs.
    if (inputs.hasPermissionIssues) {
        sections.readiness = Readiness::permissionIssues;
    } else if (inputs.isResolvingLocalNetworkPermission && !inputs.isStreamingStatusFailure) {
        // A host that cannot listen (its keys wait for a locked keyring, its port is taken) is not
        // advertised, so the check, which looks for the host's own service, cannot end: the settings show,
        // with the status line that says why.
        sections.readiness = Readiness::localNetworkProgress;
    } else {
        sections.readiness = Readiness::settings;
    }
    // The banner needs both the sharing setting on and an extension still awaiting approval.
    sections.cameraBanner = inputs.isPersonaCameraSharingEnabled && inputs.cameraExtensionRequiresApproval;
    sections.pairedDevices = inputs.hasPairedPeers;
    sections.virtualMicrophone = inputs.hasInstallerResources;
    return sections;
}

// Walks allMandatoryPermissionIssues and keeps each one found in present. The result therefore
// follows that list's order whatever the order of present, and holds each issue once even if
// present repeats it. An empty present gives an empty result.
std::vector<MandatoryPermissionIssue> MenuSectionRules::orderedIssues(
    const std::vector<MandatoryPermissionIssue>& present) {
    std::vector<MandatoryPermissionIssue> ordered;
    for (const auto issue : allMandatoryPermissionIssues) {
        if (std::ranges::find(present, issue) != present.end()) {
            ordered.push_back(issue);
        }
    }
    return ordered;
}

MenuSectionRules::IssueAction MenuSectionRules::issueAction(
    std::optional<MandatoryPermissionIssue> leadingIssue, std::optional<RowState> leadingRowState) {
    // An empty leadingRowState compares unequal to needsSettings, so a missing row state, like a
    // missing issue, gives continueSetup.
    if (leadingIssue && leadingRowState == RowState::needsSettings) {
        return IssueAction::openSettings;
    }
    return IssueAction::continueSetup;
}

std::string_view MenuSectionRules::issueActionTitle(IssueAction action,
                                                    std::optional<MandatoryPermissionIssue> leadingIssue) {
    if (action == IssueAction::continueSetup) {
        return "Continue Setup";
    }
    // Reached only for openSettings. An empty leadingIssue compares unequal to localNetwork and
    // gets "Open Settings".
    return leadingIssue == MandatoryPermissionIssue::localNetwork ? "Open Local Network Help"
                                                                  : "Open Settings";
}

std::optional<std::string_view> MenuSectionRules::settingsPath(MandatoryPermissionIssue issue) {
    // Only localNetwork has a path; every other issue shows none.
    if (issue == MandatoryPermissionIssue::localNetwork) {
        return "avahi-daemon running; UDP ports 5353 and 49555 open";
    }
    return std::nullopt;
}

std::string_view MenuSectionRules::helpSection(MandatoryPermissionIssue issue) {
    // Each enumerator has its own case. The return after the switch covers a value outside the
    // enumeration and falls back to the screen recording section.
    switch (issue) {
        case MandatoryPermissionIssue::screenAndAudioCapture:
            return "screen-recording";
        case MandatoryPermissionIssue::localNetwork:
            return "local-network";
        case MandatoryPermissionIssue::syntheticInput:
            return "accessibility";
    }
    return "screen-recording";
}

MenuSectionRules::UpdatePresentation MenuSectionRules::updatePresentation(
    const SoftwareUpdateModel::Status& status, bool canCheckForUpdates) {
    UpdatePresentation presentation;
    // Each branch sets the icon and status text for one alternative. The final else covers every
    // alternative not named above and shows the up-to-date text for it.
    std::visit(
        [&](const auto& value) {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, SoftwareUpdateModel::UpdateAvailable>) {
                presentation.iconSymbol = "arrow.down.circle.fill";
                presentation.statusText = "Quillbridge Host " + value.version + " is available.";
                presentation.showsUpdateButton = true;
            } else if constexpr (std::is_same_v<Case, SoftwareUpdateModel::Failed>) {
                presentation.iconSymbol = "exclamationmark.triangle.fill";
                presentation.statusText = "Couldn\u2019t check for updates. " + value.message;
                presentation.statusIsError = true;
            } else if constexpr (std::is_same_v<Case, SoftwareUpdateModel::NotConfigured>) {
                presentation.iconSymbol = "exclamationmark.triangle.fill";
                // An empty reason falls back to the development build sentence.
                presentation.statusText =
                    value.reason.empty() ? "Update checking is not configured for this development build."
                                         : value.reason;
            } else if constexpr (std::is_same_v<Case, SoftwareUpdateModel::Checking>) {
                presentation.iconSymbol = "arrow.trianglehead.2.clockwise.rotate.90";
                presentation.statusText = "Checking for updates\u2026";
                presentation.showsProgress = true;
            } else {
                presentation.iconSymbol = "checkmark.circle.fill";
                presentation.statusText = "You\u2019re using the latest version of Quillbridge Host.";
            }
        },
        status);
    // The button fields are set after the visit, from the alternative the status holds. A failure
    // retitles the check button, and a running check disables it even when canCheckForUpdates is
    // true.
    const bool failed = std::holds_alternative<SoftwareUpdateModel::Failed>(status);
    const bool checking = std::holds_alternative<SoftwareUpdateModel::Checking>(status);
    presentation.checkButtonTitle = failed ? "Try Again" : "Check Now";
    presentation.checkButtonEnabled = canCheckForUpdates && !checking;
    return presentation;
}

std::string MenuSectionRules::versionLine(const std::optional<std::string>& shortVersion,
                                          const std::optional<std::string>& build) {
    // Prefixes "Version " to whatever HostAboutDetails::versionText returns for the pair.
    return "Version " + HostAboutDetails::versionText(shortVersion, build);
}

MenuSectionRules::MicrophonePresentation MenuSectionRules::microphonePresentation(
    SystemMicrophoneInstallerModel::InstallationState state,
    const std::optional<std::string>& installedVersion, bool restartIsRecommended,
    const SystemMicrophoneInstallerModel::ProgramStart& programStart,
    const std::optional<std::string>& ownInstallPrefix) {
    using State = SystemMicrophoneInstallerModel::InstallationState;
    using Package = SystemMicrophoneInstallerModel::Package;
    MicrophonePresentation presentation;
    // The status for installed and newerVersionInstalled. It gives "Version 2.0" when the version
    // is known and "Installed" when it is not.
    const std::string versionText = installedVersion ? "Version " + *installedVersion : "Installed";
    // Each case assigns all four fields, so nothing from the default presentation remains.
    // invalidInstallation gets an empty button list, which hides the row.
    switch (state) {
        case State::notInstalled:
            // The afterPackageAdvice result completes the "If ..., " sentence. With byHand it
            // gives "start it with setsid -f <programPath>.".
            presentation = {"mic.badge.plus",
                            "Not Installed",
                            "Installation may briefly interrupt audio. If the microphone is not available "
                            "afterward, " +
                                afterPackageAdvice(programStart, false),
                            {Package::install}};
            break;
        case State::installed:
            presentation = {
                "checkmark.circle.fill", versionText, "Installed and up to date.", {Package::remove}};
            break;
        case State::updateAvailable:
            // Both buttons are listed, install first. microphoneButtonTitle titles the install
            // package "Update Virtual Microphone" in this state.
            presentation = {
                "arrow.down.circle.fill",
                "Update Available",
                "An updated version is included with this app. Updating may briefly interrupt audio. "
                "If the change does not take effect, " +
                    afterPackageAdvice(programStart, true),
                {Package::install, Package::remove}};
            break;
        case State::newerVersionInstalled:
            presentation = {
                "checkmark.circle.fill",
                versionText,
                "The installed virtual microphone is newer than the version included with this app, "
                "so it will not be replaced.",
                {Package::remove}};
            break;
        case State::invalidInstallation:
            presentation = {
                "exclamationmark.triangle.fill",
                "Needs Attention",
                "The existing virtual microphone installation could not be verified, so it has not "
                "been changed.",
                {}};
            break;
    }
    // A prefix replaces the detail text for notInstalled and updateAvailable, appends to it for
    // installed and newerVersionInstalled, and leaves invalidInstallation's unchanged. In every
    // case it empties the buttons.
    if (ownInstallPrefix) {
        // The copy's own install put the microphone beside it, as the user: no package tool, no buttons.
        const std::string withHost = "This copy of Quillbridge Host installs the virtual microphone into " +
                                     *ownInstallPrefix + " with itself, without administrator rights.";
        const std::string again = " Install this copy again (scripts/run or cmake --install) to ";
        switch (state) {
            case State::notInstalled:
                presentation.detailText = withHost + again + "add it.";
                break;
            case State::updateAvailable:
                presentation.detailText =
                    "An updated version is included with this app. " + withHost + again + "update it.";
                break;
            case State::installed:
            case State::newerVersionInstalled:
                presentation.detailText += " " + withHost;
                break;
            case State::invalidInstallation:
                break;
        }
        presentation.buttons.clear();
    }
    // Runs last, so when a restart is recommended its header and advice replace whatever the
    // earlier steps wrote, while the buttons they left stay.
    if (restartIsRecommended) {
        // The program runs where it should not or does not run where it should: the detail says what ends
        // that on this desktop and the header names that step; the buttons still follow the state.
        presentation.iconSymbol = "arrow.clockwise.circle.fill";
        // In this state the program outlived a removal, so the advice is to stop it rather than
        // restart it.
        if (state == State::notInstalled) {
            presentation.statusText = "Stop Recommended";
            presentation.detailText = stopAdvice(programStart);
        } else {
            presentation.statusText = restartHeader(programStart);
            presentation.detailText = restartAdvice(programStart);
        }
    }
    return presentation;
}

std::string_view MenuSectionRules::microphoneButtonTitle(
    SystemMicrophoneInstallerModel::Package package,
    SystemMicrophoneInstallerModel::InstallationState state) {
    // Remove has one title in every state. Install reads "Update" only in updateAvailable.
    if (package == SystemMicrophoneInstallerModel::Package::remove) {
        return "Remove Virtual Microphone";
    }
    return state == SystemMicrophoneInstallerModel::InstallationState::updateAvailable
               ? "Update Virtual Microphone"
               : "Install Virtual Microphone";
}

std::string MenuSectionRules::resolutionDescription(const CaptureDisplay& display) {
    // Pixel sizes win when both are present. With either one missing, the point size is rounded
    // instead: 1470.4 by 956 points gives "1470 x 956".
    if (display.pixelWidth && display.pixelHeight) {
        return std::to_string(*display.pixelWidth) + " x " + std::to_string(*display.pixelHeight);
    }
    return wholeNumber(display.pointSize.width) + " x " + wholeNumber(display.pointSize.height);
}

std::string MenuSectionRules::displayLabel(const CaptureDisplay& display) {
    const std::string name = trimmed(display.connectorName);
    // "  HDMI-1 " at 1920 by 1080 pixels gives "HDMI-1: 1920 x 1080". A name of only spaces gives
    // "Display: 1920 x 1080".
    return (name.empty() ? std::string("Display") : name) + ": " + resolutionDescription(display);
}

}  // namespace quillbridge
