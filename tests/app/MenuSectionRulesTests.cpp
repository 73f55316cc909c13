// The menu window's rules: which sections appear in which state, the issue list's button, the update and
// virtual microphone presentations, and the display picker's labels.
#include <gtest/gtest.h>

#include "app/MenuSectionRules.hpp"
#include "app/PermissionHelpPage.hpp"

namespace quillbridge {
namespace {

using Readiness = MenuSectionRules::Readiness;
using PairingSlot = MenuSectionRules::PairingSlot;
using Issue = MandatoryPermissionIssue;
using RowState = MenuSectionRules::RowState;

// One row of the section table: a label streamed into any failure message, the inputs handed to
// sections(), and the expected Sections. Members left out of the designated initializers keep
// their defaults, so each expectation names only what differs from an all-default Sections.
struct SectionCase {
    const char* name;
    MenuSectionRules::Inputs inputs;
    MenuSectionRules::Sections expected;
};

// Builds default Inputs with only the permission-flow flag set. The first table case shows that
// without this flag everything collapses to the setup banner, so nearly every other case starts
// here.
MenuSectionRules::Inputs started() {
    MenuSectionRules::Inputs inputs;
    inputs.hasStartedPermissionFlow = true;
    return inputs;
}

// Copies started(), applies the caller's callable to that copy by reference and returns it. Each
// case can then state just the flags it adds, here through generic lambdas taking auto&.
template <class Change>
MenuSectionRules::Inputs startedWith(Change change) {
    auto inputs = started();
    change(inputs);
    return inputs;
}

// The table checks precedence. The flow gate comes first. Issues outrank both the local network
// progress row and a failed streaming status, and a failed status outranks the progress row. The
// camera banner needs two flags together, and each optional section has its own flag.
TEST(MenuSectionRulesTest, SectionsFollowTheGateThePromptAndTheReadiness) {
    // Sets every pending flag except the detached-window and streaming-failure flags, and leaves
    // the flow unstarted. The first case then proves that the gate alone hides all of it.
    MenuSectionRules::Inputs everything;
    everything.hasPairingPrompt = true;
    everything.hasPermissionIssues = true;
    everything.isResolvingLocalNetworkPermission = true;
    everything.isPersonaCameraSharingEnabled = true;
    everything.cameraExtensionRequiresApproval = true;
    everything.hasPairedPeers = true;
    everything.hasInstallerResources = true;

    // Each expected Sections lists its members in declaration order, as designated initializers
    // require. For example, the inline prompt case expects pairingSlot inlinePrompt and readiness
    // settings, with every other member at its default.
    const SectionCase cases[] = {
        {"flow not started: only the banner, even with everything pending",
         everything,
         {.setupBanner = true}},
        {"started, nothing else: the settings", started(), {.readiness = Readiness::settings}},
        {"prompt shown inline",
         startedWith([](auto& in) { in.hasPairingPrompt = true; }),
         {.pairingSlot = PairingSlot::inlinePrompt, .readiness = Readiness::settings}},
        {"prompt in the detached window",
         startedWith([](auto& in) {
             // With the prompt moved to its own window, the slot shows a return button instead of
             // the prompt. The next case sets the window flag without a prompt and expects no slot
             // at all.
             in.hasPairingPrompt = true;
             in.isPairingPromptInWindow = true;
         }),
         {.pairingSlot = PairingSlot::returnButton, .readiness = Readiness::settings}},
        {"detached flag without a prompt: no slot",
         startedWith([](auto& in) { in.isPairingPromptInWindow = true; }),
         {.readiness = Readiness::settings}},
        {"issues win over the progress row",
         startedWith([](auto& in) {
             // Readiness holds one value, so with both flags set the issue list replaces the
             // progress row rather than appearing beside it.
             in.hasPermissionIssues = true;
             in.isResolvingLocalNetworkPermission = true;
         }),
         {.readiness = Readiness::permissionIssues}},
        {"resolving without issues",
         startedWith([](auto& in) { in.isResolvingLocalNetworkPermission = true; }),
         {.readiness = Readiness::localNetworkProgress}},
        {"resolving while the host cannot listen: the status line shows why",
         startedWith([](auto& in) {
             // A failed streaming status pulls readiness back to settings even while the local
             // network permission is resolving. The next case shows that issues still win over
             // such a failure.
             in.isResolvingLocalNetworkPermission = true;
             in.isStreamingStatusFailure = true;
         }),
         {.readiness = Readiness::settings}},
        {"issues win over a failed status",
         startedWith([](auto& in) {
             // Issues outrank the failure just as they outrank the progress row, so
             // permissionIssues is the top readiness of the three.
             in.hasPermissionIssues = true;
             in.isStreamingStatusFailure = true;
         }),
         {.readiness = Readiness::permissionIssues}},
        {"camera banner needs sharing and approval",
         startedWith([](auto& in) {
             // Sharing enabled and approval required are both needed for the camera banner. The
             // two cases after this one each drop one of the flags and expect no banner.
             in.isPersonaCameraSharingEnabled = true;
             in.cameraExtensionRequiresApproval = true;
         }),
         {.readiness = Readiness::settings, .cameraBanner = true}},
        {"approval without sharing: no banner",
         startedWith([](auto& in) { in.cameraExtensionRequiresApproval = true; }),
         {.readiness = Readiness::settings}},
        {"sharing without approval needed: no banner",
         startedWith([](auto& in) { in.isPersonaCameraSharingEnabled = true; }),
         {.readiness = Readiness::settings}},
        {"paired peers",
         startedWith([](auto& in) { in.hasPairedPeers = true; }),
         {.readiness = Readiness::settings, .pairedDevices = true}},
        {"installer resources",
         startedWith([](auto& in) { in.hasInstallerResources = true; }),
         {.readiness = Readiness::settings, .virtualMicrophone = true}},
    };
    // EXPECT_EQ does not stop the loop, so every row is checked, and the streamed name tells which
    // row failed.
    for (const auto& testCase : cases) {
        EXPECT_EQ(MenuSectionRules::sections(testCase.inputs), testCase.expected) << testCase.name;
    }
}

// orderedIssues puts issues into one fixed order whatever order they arrive in. Screen and audio
// capture comes first, then local network, then synthetic input, as both calls show.
TEST(MenuSectionRulesTest, IssueListOrderAndItsOneButton) {
    EXPECT_EQ(MenuSectionRules::orderedIssues({Issue::syntheticInput, Issue::localNetwork}),
              (std::vector{Issue::localNetwork, Issue::syntheticInput}));
    EXPECT_EQ(MenuSectionRules::orderedIssues(
                  {Issue::syntheticInput, Issue::screenAndAudioCapture, Issue::localNetwork}),
              (std::vector{Issue::screenAndAudioCapture, Issue::localNetwork, Issue::syntheticInput}));

    // leading is the issue at the head of the list and state is that issue's row state. Either may
    // be absent.
    struct ButtonCase {
        std::optional<Issue> leading;
        std::optional<RowState> state;
        const char* title;
    };
    // Only needsSettings paired with a present issue gives a specific title: local network gets
    // its help wording, and the other two issues get Open Settings. Every other state, a missing
    // state, or a missing issue gives Continue Setup.
    const ButtonCase cases[] = {
        {Issue::localNetwork, RowState::needsSettings, "Open Local Network Help"},
        {Issue::screenAndAudioCapture, RowState::needsSettings, "Open Settings"},
        {Issue::syntheticInput, RowState::needsSettings, "Open Settings"},
        {Issue::localNetwork, RowState::upcoming, "Continue Setup"},
        {Issue::screenAndAudioCapture, RowState::requesting, "Continue Setup"},
        {Issue::syntheticInput, RowState::granted, "Continue Setup"},
        {Issue::localNetwork, std::nullopt, "Continue Setup"},
        {std::nullopt, RowState::needsSettings, "Continue Setup"},
    };
    for (const auto& testCase : cases) {
        // The title comes in two steps. issueAction picks an action from the issue and its state,
        // and issueActionTitle receives that action and the issue again to word the button.
        const auto action = MenuSectionRules::issueAction(testCase.leading, testCase.state);
        EXPECT_EQ(MenuSectionRules::issueActionTitle(action, testCase.leading), testCase.title);
    }
    // settingsPath returns an optional text. Local network has a fixed instruction string, while
    // synthetic input has none, which EXPECT_FALSE checks as an empty optional.
    EXPECT_EQ(MenuSectionRules::settingsPath(Issue::localNetwork),
              "avahi-daemon running; UDP ports 5353 and 49555 open");
    EXPECT_FALSE(MenuSectionRules::settingsPath(Issue::syntheticInput));
    // helpSection maps each issue to a section name of the help page. The next test requires these
    // names to match the page's own.
    EXPECT_EQ(MenuSectionRules::helpSection(Issue::screenAndAudioCapture), "screen-recording");
    EXPECT_EQ(MenuSectionRules::helpSection(Issue::localNetwork), "local-network");
    EXPECT_EQ(MenuSectionRules::helpSection(Issue::syntheticInput), "accessibility");
}

// The sections the menu opens are the installed help page's own: an unknown one would open nothing.
TEST(MenuSectionRulesTest, EveryHelpSectionIsAnAnchorOfTheHelpPage) {
    // Runs over every mandatory issue and requires the menu's section name to equal the help
    // page's. rawValue labels the issue that fails.
    for (Issue issue : allMandatoryPermissionIssues) {
        EXPECT_EQ(MenuSectionRules::helpSection(issue), PermissionHelpPage::section(issue))
            << rawValue(issue);
    }
    // The camera extension section is not among the issues looped over above, so its membership in
    // the help page is checked on its own.
    EXPECT_TRUE(PermissionHelpPage::isSection(MenuSectionRules::cameraExtensionHelpSection));
}

// Each row pairs a status and whether a check may run with every field of the resulting
// presentation, so a change to any one field shows up here.
TEST(MenuSectionRulesTest, UpdatePresentationByStatus) {
    using Model = SoftwareUpdateModel;
    // The fields in order: status, canCheck, then the expected icon, text, error flag, button
    // title, button enabled, update button shown and progress shown.
    struct UpdateCase {
        Model::Status status;
        bool canCheck;
        const char* icon;
        const char* text;
        bool error;
        const char* button;
        bool enabled;
        bool updateButton;
        bool progress;
    };
    // A failure prefixes a fixed sentence to the model's message, turns on the error flag and
    // retitles the button Try Again. NotConfigured without text uses a development-build sentence,
    // and with text shows that text verbatim. Checking disables the button and shows progress even
    // when canCheck is true. With canCheck false, the button is disabled in the rows shown.
    const UpdateCase cases[] = {
        {Model::UpdateAvailable{"1.2.3"}, true, "arrow.down.circle.fill",
         "Quillbridge Host 1.2.3 is available.", false, "Check Now", true, true, false},
        {Model::Failed{"The feed is unreachable."}, true, "exclamationmark.triangle.fill",
         "Couldn\u2019t check for updates. The feed is unreachable.", true, "Try Again", true, false, false},
        {Model::NotConfigured{}, false, "exclamationmark.triangle.fill",
         "Update checking is not configured for this development build.", false, "Check Now", false, false,
         false},
        {Model::NotConfigured{
             "Update checking is off: this copy of Quillbridge Host is installed in /opt/q, and "
             "updates install to /usr."},
         false, "exclamationmark.triangle.fill",
         "Update checking is off: this copy of Quillbridge Host is installed in /opt/q, and updates install "
         "to "
         "/usr.",
         false, "Check Now", false, false, false},
        {Model::Idle{}, true, "checkmark.circle.fill",
         "You\u2019re using the latest version of Quillbridge Host.", false, "Check Now", true, false, false},
        {Model::Checking{}, true, "arrow.trianglehead.2.clockwise.rotate.90", "Checking for updates\u2026",
         false, "Check Now", false, false, true},
        {Model::UpToDate{}, false, "checkmark.circle.fill",
         "You\u2019re using the latest version of Quillbridge Host.", false, "Check Now", false, false,
         false},
    };
    // SCOPED_TRACE attaches the expected status text to every failure in this iteration, since the
    // struct has no name field.
    for (const auto& testCase : cases) {
        const auto shown = MenuSectionRules::updatePresentation(testCase.status, testCase.canCheck);
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(shown.iconSymbol, testCase.icon);
        EXPECT_EQ(shown.statusText, testCase.text);
        EXPECT_EQ(shown.statusIsError, testCase.error);
        EXPECT_EQ(shown.checkButtonTitle, testCase.button);
        EXPECT_EQ(shown.checkButtonEnabled, testCase.enabled);
        EXPECT_EQ(shown.showsUpdateButton, testCase.updateButton);
        EXPECT_EQ(shown.showsProgress, testCase.progress);
    }
    // Joins the version and build as "Version X (B)". Missing values become Unknown and 0.
    EXPECT_EQ(MenuSectionRules::versionLine("1.2", "45"), "Version 1.2 (45)");
    EXPECT_EQ(MenuSectionRules::versionLine(std::nullopt, std::nullopt), "Version Unknown (0)");
}

TEST(MenuSectionRulesTest, MicrophonePresentationByStateWithTheRestartOverride) {
    using State = SystemMicrophoneInstallerModel::InstallationState;
    using Package = SystemMicrophoneInstallerModel::Package;
    using Shown = MenuSectionRules::MicrophonePresentation;
    // One row: installation state, optional installed version, and the full presentation expected
    // without a restart (icon, status, detail, buttons).
    struct MicrophoneCase {
        State state;
        std::optional<std::string> version;
        Shown expected;
    };
    // The status reads "Version X" for installed and newer-version states only when a version is
    // known, and Installed otherwise. Update-available offers both install and remove. An invalid
    // installation offers no buttons.
    const MicrophoneCase cases[] = {
        {State::notInstalled,
         std::nullopt,
         {"mic.badge.plus",
          "Not Installed",
          "Installation may briefly interrupt audio. If the microphone is not available afterward, run "
          "systemctl --user restart quillbridge-microphone.",
          {Package::install}}},
        {State::installed,
         "1.4",
         {"checkmark.circle.fill", "Version 1.4", "Installed and up to date.", {Package::remove}}},
        {State::installed,
         std::nullopt,
         {"checkmark.circle.fill", "Installed", "Installed and up to date.", {Package::remove}}},
        {State::updateAvailable,
         "1.0",
         {"arrow.down.circle.fill",
          "Update Available",
          "An updated version is included with this app. Updating may briefly interrupt audio. If the change "
          "does not take effect, run systemctl --user restart quillbridge-microphone.",
          {Package::install, Package::remove}}},
        {State::newerVersionInstalled,
         "9.0",
         {"checkmark.circle.fill",
          "Version 9.0",
          "The installed virtual microphone is newer than the version included with this app, so it will not "
          "be "
          "replaced.",
          {Package::remove}}},
        {State::invalidInstallation,
         "1.0",
         {"exclamationmark.triangle.fill",
          "Needs Attention",
          "The existing virtual microphone installation could not be verified, so it has not been changed.",
          {}}},
    };
    // Each state is checked twice, first without and then with the restart flag, against the same
    // buttons.
    for (const auto& testCase : cases) {
        EXPECT_EQ(MenuSectionRules::microphonePresentation(testCase.state, testCase.version, false),
                  testCase.expected)
            << testCase.expected.statusText;
        // A program that does not answer (or still answers after a removal) takes the header and the detail;
        // the buttons still follow the state.
        const auto restart = MenuSectionRules::microphonePresentation(testCase.state, testCase.version, true);
        // With the flag, notInstalled advises a stop, because the program may still run after a
        // removal. Every other state, invalid included, advises a restart. Icon, header and detail
        // are replaced in both cases.
        EXPECT_EQ(restart,
                  (Shown{"arrow.clockwise.circle.fill",
                         testCase.state == State::notInstalled ? "Stop Recommended" : "Restart Recommended",
                         testCase.state == State::notInstalled
                             ? "Run systemctl --user stop quillbridge-microphone to finish virtual "
                               "microphone removal."
                             : "Run systemctl --user restart quillbridge-microphone to finish virtual "
                               "microphone installation.",
                         testCase.expected.buttons}));
    }
    // The install button's wording depends on the state: Install when nothing is installed, Update
    // when an update is available.
    EXPECT_EQ(MenuSectionRules::microphoneButtonTitle(Package::install, State::notInstalled),
              "Install Virtual Microphone");
    EXPECT_EQ(MenuSectionRules::microphoneButtonTitle(Package::install, State::updateAvailable),
              "Update Virtual Microphone");
    EXPECT_EQ(MenuSectionRules::microphoneButtonTitle(Package::remove, State::installed),
              "Remove Virtual Microphone");
}

// The advice names what works on this desktop: the user manager's commands while it has the unit, the program
// started by hand without a manager, the unit linked first where the manager does not look for it.
TEST(MenuSectionRulesTest, MicrophoneAdviceFollowsHowThisDesktopStartsTheProgram) {
    using State = SystemMicrophoneInstallerModel::InstallationState;
    using Start = SystemMicrophoneInstallerModel::ProgramStart;
    // Both paths are inserted into the advice verbatim, so the expected strings are built from
    // them.
    const std::string program = "/usr/bin/quillbridge-microphone";
    const std::string unit = "/opt/qb/share/systemd/user/quillbridge-microphone.service";
    // For each start kind, the row gives the tails appended after the fixed openings of the
    // not-installed and update details, plus the complete restart and stop details.
    struct AdviceCase {
        const char* name;
        Start::Kind kind;
        std::string notInstalledTail;
        std::string updateTail;
        std::string restart;
        std::string stop;
    };
    // Only the user manager stops through systemctl; the other two kinds share the pkill stop
    // advice. The unsearched-unit kind links the unit first, then uses start in the not-installed
    // tail and the restart advice but restart in the update tail.
    const AdviceCase cases[] = {
        {"a user manager with the unit", Start::Kind::userManager,
         "run systemctl --user restart quillbridge-microphone.",
         "run systemctl --user restart quillbridge-microphone.",
         "Run systemctl --user restart quillbridge-microphone to finish virtual microphone installation.",
         "Run systemctl --user stop quillbridge-microphone to finish virtual microphone removal."},
        {"no user manager", Start::Kind::byHand, "start it with setsid -f " + program + ".",
         "stop the running microphone program and start the new one with setsid -f " + program + ".",
         "No systemd user manager runs in this session: start the microphone program with setsid -f " +
             program + " to finish virtual microphone installation.",
         "Stop the microphone program that still runs (pkill -f bin/quillbridge-microphone) to finish "
         "virtual "
         "microphone removal."},
        {"a unit where the manager does not look", Start::Kind::unitNotSearched,
         "run systemctl --user link " + unit + ", then systemctl --user start quillbridge-microphone.",
         "run systemctl --user link " + unit + ", then systemctl --user restart quillbridge-microphone.",
         "The systemd user manager does not look for the microphone's unit where it is installed: run "
         "systemctl --user link " +
             unit +
             ", then systemctl --user start quillbridge-microphone, to finish virtual microphone "
             "installation.",
         "Stop the microphone program that still runs (pkill -f bin/quillbridge-microphone) to finish "
         "virtual "
         "microphone removal."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The start carries the kind plus the program and unit paths. The earlier test called
        // microphonePresentation without this fourth argument, so it has a default.
        const Start start{testCase.kind, program, unit};
        EXPECT_EQ(MenuSectionRules::microphonePresentation(State::notInstalled, std::nullopt, false, start)
                      .detailText,
                  "Installation may briefly interrupt audio. If the microphone is not available afterward, " +
                      testCase.notInstalledTail);
        EXPECT_EQ(
            MenuSectionRules::microphonePresentation(State::updateAvailable, "1.0", false, start).detailText,
            "An updated version is included with this app. Updating may briefly interrupt audio. If the "
            "change does not take effect, " +
                testCase.updateTail);
        // Installed, update-available and newer-version states share one restart detail for a
        // given start kind.
        for (const auto state : {State::installed, State::updateAvailable, State::newerVersionInstalled}) {
            EXPECT_EQ(MenuSectionRules::microphonePresentation(state, "1.0", true, start).detailText,
                      testCase.restart);
        }
        EXPECT_EQ(MenuSectionRules::microphonePresentation(State::notInstalled, std::nullopt, true, start)
                      .detailText,
                  testCase.stop);
        // What does not depend on how the program starts stays as it is.
        EXPECT_EQ(MenuSectionRules::microphonePresentation(State::installed, "1.0", false, start).detailText,
                  "Installed and up to date.");
    }
}

// The header over the advice names the step the advice asks for: restart with a user manager that has the
// unit, start by hand without one, link and start a unit the manager does not look for, stop after a removal.
TEST(MenuSectionRulesTest, MicrophoneHeaderNamesWhatTheAdviceAsks) {
    using State = SystemMicrophoneInstallerModel::InstallationState;
    using Start = SystemMicrophoneInstallerModel::ProgramStart;
    using Kind = Start::Kind;
    // asks holds substrings, and all of them must appear somewhere in the detail text, so the test
    // pins the step asked for without pinning the whole sentence.
    struct HeaderCase {
        Kind kind;
        State state;
        std::string header;
        // What the advice under it asks to run or do.
        std::vector<std::string> asks;
    };
    // linkAndStart needs two substrings because the unit path sits between the link and start
    // commands. The first ends in a space so that the path follows it.
    const std::vector<std::string> restart{"systemctl --user restart quillbridge-microphone"};
    const std::vector<std::string> startByHand{"start the microphone program with setsid -f"};
    const std::vector<std::string> linkAndStart{"systemctl --user link ",
                                                "systemctl --user start quillbridge-microphone"};
    const std::vector<std::string> stopUnit{"systemctl --user stop quillbridge-microphone"};
    const std::vector<std::string> stopProgram{"Stop the microphone program that still runs"};
    // Every kind gives Stop Recommended for notInstalled. Only the user manager row covers
    // invalidInstallation.
    const HeaderCase cases[] = {
        {Kind::userManager, State::installed, "Restart Recommended", restart},
        {Kind::userManager, State::updateAvailable, "Restart Recommended", restart},
        {Kind::userManager, State::newerVersionInstalled, "Restart Recommended", restart},
        {Kind::userManager, State::invalidInstallation, "Restart Recommended", restart},
        {Kind::userManager, State::notInstalled, "Stop Recommended", stopUnit},
        {Kind::byHand, State::installed, "Start Recommended", startByHand},
        {Kind::byHand, State::updateAvailable, "Start Recommended", startByHand},
        {Kind::byHand, State::newerVersionInstalled, "Start Recommended", startByHand},
        {Kind::byHand, State::notInstalled, "Stop Recommended", stopProgram},
        {Kind::unitNotSearched, State::installed, "Set Up Recommended", linkAndStart},
        {Kind::unitNotSearched, State::updateAvailable, "Set Up Recommended", linkAndStart},
        {Kind::unitNotSearched, State::newerVersionInstalled, "Set Up Recommended", linkAndStart},
        {Kind::unitNotSearched, State::notInstalled, "Stop Recommended", stopProgram},
    };
    for (const auto& testCase : cases) {
        // Both paths sit under /opt/qb, the same directory as the second prefix tried below.
        const Start start{testCase.kind, "/opt/qb/bin/quillbridge-microphone",
                          "/opt/qb/share/systemd/user/quillbridge-microphone.service"};
        // Each case runs once without and once with an install prefix. Header and icon must come
        // out the same either way, so in these cases the prefix does not change the
        // recommendation.
        for (const auto& prefix : {std::optional<std::string>(), std::optional<std::string>("/opt/qb")}) {
            const auto shown =
                MenuSectionRules::microphonePresentation(testCase.state, "1.0", true, start, prefix);
            SCOPED_TRACE(shown.detailText);
            EXPECT_EQ(shown.statusText, testCase.header);
            EXPECT_EQ(shown.iconSymbol, "arrow.clockwise.circle.fill");
            for (const auto& asked : testCase.asks) {
                // find returns npos when the phrase is missing, and the streamed phrase names
                // which one was absent.
                EXPECT_NE(shown.detailText.find(asked), std::string::npos) << asked;
            }
        }
        // Without a recommendation the header is the state's, however the program starts.
        EXPECT_EQ(MenuSectionRules::microphonePresentation(testCase.state, "1.0", false, start).statusText,
                  MenuSectionRules::microphonePresentation(testCase.state, "1.0", false).statusText);
    }
}

TEST(MenuSectionRulesTest, ACopyWithItsOwnPrefixOffersNoPackageToolAndSaysHowItsMicrophoneComes) {
    using State = SystemMicrophoneInstallerModel::InstallationState;
    // With a prefix set, the presentation treats the copy as carrying its own microphone. The
    // cases below show that it offers no package buttons.
    const std::optional<std::string> prefix = "/home/ada/.local";
    // The sentence names the prefix verbatim. Most states add it to their detail, but the invalid
    // state does not.
    const std::string withHost =
        "This copy of Quillbridge Host installs the virtual microphone into "
        "/home/ada/.local with itself, without administrator rights.";
    struct OwnCase {
        State state;
        std::string detail;
    };
    // Not-installed and update-available add an instruction to install this copy again.
    // Update-available loses its sentence about briefly interrupting audio. Installed and
    // newer-version keep their usual text and add the prefix sentence. Invalid keeps only its
    // usual text.
    const OwnCase cases[] = {
        {State::notInstalled,
         withHost + " Install this copy again (scripts/run or cmake --install) to add it."},
        {State::installed, "Installed and up to date. " + withHost},
        {State::updateAvailable,
         "An updated version is included with this app. " + withHost +
             " Install this copy again (scripts/run or cmake --install) to update it."},
        {State::newerVersionInstalled,
         "The installed virtual microphone is newer than the version included with this app, so it will not "
         "be "
         "replaced. " +
             withHost},
        {State::invalidInstallation,
         "The existing virtual microphone installation could not be verified, so it has not been changed."},
    };
    // The fourth argument {} is a default-constructed program start. Buttons must be empty in
    // every state, and the header must match the call without a prefix.
    for (const auto& testCase : cases) {
        const auto shown = MenuSectionRules::microphonePresentation(testCase.state, "1.0", false, {}, prefix);
        EXPECT_EQ(shown.detailText, testCase.detail);
        EXPECT_TRUE(shown.buttons.empty()) << testCase.detail;
        EXPECT_EQ(shown.statusText,
                  MenuSectionRules::microphonePresentation(testCase.state, "1.0", false).statusText);
    }
    // The restart advice holds for it as for any copy.
    EXPECT_EQ(
        MenuSectionRules::microphonePresentation(State::installed, "1.0", true, {}, prefix).detailText,
        "Run systemctl --user restart quillbridge-microphone to finish virtual microphone installation.");
}

// Labels join the connector name and the resolution, preferring pixel sizes over point sizes when
// both are known.
TEST(MenuSectionRulesTest, DisplayLabelsNameTheOutputAndItsSize) {
    CaptureDisplay display;
    // Surrounding spaces are trimmed from the connector name before it is shown.
    display.connectorName = "  HDMI-1 ";
    display.pixelWidth = 2560;
    display.pixelHeight = 1440;
    // The point size deliberately differs from the pixels, so the expected 2560 x 1440 proves the
    // pixels are used.
    display.pointSize = {1280, 720};
    EXPECT_EQ(MenuSectionRules::displayLabel(display), "HDMI-1: 2560 x 1440");

    // A name of only whitespace trims to nothing and is replaced by Display.
    display.connectorName = " \t";
    EXPECT_EQ(MenuSectionRules::displayLabel(display), "Display: 2560 x 1440")
        << "a blank name counts as none";

    // With only the pixel width removed, both numbers come from the point size, rounded to the
    // nearest whole: 1279.6 becomes 1280 and 720.2 becomes 720.
    display.pixelWidth.reset();
    display.pointSize = {1279.6, 720.2};
    EXPECT_EQ(MenuSectionRules::resolutionDescription(display), "1280 x 720") << "points without pixel sizes";

    // The name passes through unescaped, so the label is plain text with tags included as
    // characters.
    display.connectorName = "<b>x</b>";
    EXPECT_EQ(MenuSectionRules::displayLabel(display), "<b>x</b>: 1280 x 720")
        << "shown as it is, never as markup";
}

}  // namespace
}  // namespace quillbridge
