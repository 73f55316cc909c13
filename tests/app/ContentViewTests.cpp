// The menu window's content on the off-screen platform, around a recorder of fakes: the sections in each
// state, the groups collapsed at each opening, what opening and becoming active resolve, Forget, the display
// picker, the login toggle on a temporary XDG_CONFIG_HOME, the microphone and update groups, and names from
// the network shown as plain text.
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QThreadPool>

#include "AccessibleRows.hpp"
#include "AppTestDoubles.hpp"
#include "QtEventPump.hpp"
#include "app/ContentView.hpp"
#include "app/HostAboutWindow.hpp"
#include "app/TrayMenuWindow.hpp"
#include "app/XdgAutostartLoginItem.hpp"
#include "support/ScopedEnvironment.hpp"

namespace quillbridge {
namespace {

namespace fs = std::filesystem;

// Answers the view from fields the test sets, and counts the two kinds of check it is asked for.
// It reports an updater for every instance, so the update group's controls appear wherever this
// model is passed. change() is the only path that tells observers anything; setting the fields
// directly changes what the next read sees but notifies no one.
class FakeSoftwareUpdate final : public SoftwareUpdateModel {
public:
    void addObserver(std::function<void()> observer) override { observers.push_back(std::move(observer)); }
    Status status() const override { return currentStatus; }
    bool automaticallyChecksForUpdates() const override { return automaticChecks; }
    bool canCheckForUpdates() const override { return canCheck; }
    bool hasUpdater() const override { return true; }
    void checkForUpdates() override { ++checks; }
    void checkForUpdatesInteractively() override { ++interactiveChecks; }
    // Counts every call as well as storing the value. A refresh that only shows a value changed
    // elsewhere leaves the count alone, and the settings test relies on that difference.
    void setAutomaticallyChecksForUpdates(bool enabled) override {
        automaticChecks = enabled;
        ++automaticChecksChanges;
    }
    // The status is stored before any observer runs, because observers read status() from inside
    // their callback. They are called in the order they registered, synchronously, on the caller's
    // thread.
    void change(Status status) {
        currentStatus = std::move(status);
        for (auto& observer : observers) {
            observer();
        }
    }

    // Idle by default, so a new view starts with nothing pending and the "Check Now" button
    // enabled.
    Status currentStatus = Idle{};
    bool automaticChecks = false;
    // Every call to setAutomaticallyChecksForUpdates adds one, including a call that writes the
    // value already stored.
    int automaticChecksChanges = 0;
    bool canCheck = true;
    int checks = 0;
    int interactiveChecks = 0;
    std::vector<std::function<void()>> observers;
};

// Returns the test's fields as the installer's state. refreshState() only counts, and nothing here
// calls the observers. A test that changes a field must call the observers itself before the view
// shows the change.
class FakeMicrophoneInstaller final : public SystemMicrophoneInstallerModel {
public:
    void addObserver(std::function<void()> observer) override { observers.push_back(std::move(observer)); }
    bool hasInstallerResources() const override { return resources; }
    InstallationState state() const override { return currentState; }
    std::optional<std::string> installedVersion() const override { return version; }
    std::optional<std::string> launchErrorMessage() const override { return launchError; }
    bool restartIsRecommended() const override { return restart; }
    ProgramStart programStart() const override { return start; }
    std::optional<std::string> ownInstallPrefix() const override { return prefix; }
    // The count is how the tests see when the view asks the installer to read again: on each
    // showing and on each activation.
    void refreshState() override { ++refreshes; }
    // Keeps every package in the order asked for; a duplicate request appears twice.
    void openInstallerPackage(Package package) override { opened.push_back(package); }

    bool resources = true;
    InstallationState currentState = InstallationState::notInstalled;
    std::optional<std::string> version;
    std::optional<std::string> launchError;
    bool restart = false;
    ProgramStart start;
    std::optional<std::string> prefix;
    int refreshes = 0;
    std::vector<Package> opened;
    std::vector<std::function<void()>> observers;
};

// Keeps the in-window flag and notifies observers at once when it is set.
// closePairingPromptWindow() only counts; it leaves inWindow untouched and fires nothing. A test
// that closes the window therefore checks the count, not the flag.
class FakePromptPlacement final : public PairingPromptPlacement {
public:
    void addObserver(std::function<void()> observer) override { observers.push_back(std::move(observer)); }
    bool isPairingPromptInWindow() const override { return inWindow; }
    void setPairingPromptInWindow(bool value) override {
        inWindow = value;
        for (auto& observer : observers) {
            observer();
        }
    }
    // Decides which way the view's return button goes. With no window the view clears the flag
    // itself; with a window it asks for the window to close.
    bool hasPairingPromptWindow() const override { return hasWindow; }
    void closePairingPromptWindow() override { ++closes; }

    bool inWindow = false;
    bool hasWindow = false;
    int closes = 0;
    std::vector<std::function<void()>> observers;
};

// What a label shows on screen, markup rendered.
QString shownText(const QLabel& label) {
    // A label set to AutoText or RichText is parsed as HTML below, so a rich label holding
    // "<b>x</b>" yields "x". A plain-text label returns its characters unchanged, markup included.
    if (label.textFormat() == Qt::PlainText) {
        return label.text();
    }
    QTextDocument document;
    document.setHtml(label.text());
    return document.toPlainText();
}

// Every visible label inside `widget` ends within the window's width and has room for its whole text, wrapped
// when it wraps; what the window would cut off fails.
void expectLabelsShowTheirWholeText(const QWidget& widget, const QWidget& window) {
    for (const QLabel* label : widget.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) {
            continue;
        }
        const std::string shown = shownText(*label).toStdString();
        // (label width, 0) is the first column past the label, so a label whose last column is the
        // window's last column maps exactly to window.width() and passes.
        EXPECT_LE(label->mapTo(&window, QPoint(label->width(), 0)).x(), window.width()) << shown;
        QTextDocument document;
        document.setDefaultFont(label->font());
        // QTextDocument adds a 4-pixel margin by default. The label draws its text without one, so
        // leaving the margin in would fail labels that fit.
        document.setDocumentMargin(0);
        if (label->textFormat() == Qt::PlainText) {
            document.setPlainText(label->text());
        } else {
            document.setHtml(label->text());
        }
        const QRect area = label->contentsRect();
        // Only a wrapping label gets a text width. For a label that does not wrap, idealWidth is
        // its longest unbroken line, and that line must fit in full.
        if (label->wordWrap()) {
            document.setTextWidth(area.width());
        }
        EXPECT_LE(std::ceil(document.idealWidth()), area.width()) << shown;
        // One pixel of slack for the document's fractional height, which ceil can push one pixel
        // past a label that fits.
        EXPECT_LE(std::ceil(document.size().height()), area.height() + 1) << shown;
    }
}

TEST(TrayMenuWindowPanelTest, PanelKeepsItsEdgeAtTheIconWhenItsContentGrows) {
    // Kept so the test can resize the content after the window has taken it from the factory.
    QWidget* content = nullptr;
    TrayMenuWindow menu([&content] {
        content = new QWidget();
        content->setFixedSize(340, 200);
        return content;
    });
    // An icon in a tray at the bottom of the screen: the panel opens upwards and ends at the icon's top.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect's right() and bottom() are the last pixel inside, so this 24 by 24 icon sits 30 pixels
    // from the right and 24 from the bottom of the free area.
    const QRect icon(screen.right() - 30, screen.bottom() - 24, 24, 24);
    menu.showAsPanel(icon);
    processQtEvents();
    // bottom() + 1 is the first row below the panel, so equality means the panel's last row
    // touches the icon's top edge.
    EXPECT_EQ(menu.window()->geometry().bottom() + 1, icon.top());
    // Growing by 120 pixels has to move the top up by 120 rather than push the bottom over the
    // icon. That is checked after the layout settles.
    content->setFixedSize(340, 320);
    processQtEvents();
    EXPECT_EQ(menu.window()->height(), 320);
    EXPECT_EQ(menu.window()->geometry().bottom() + 1, icon.top()) << "grown upwards, not over the tray";
}

// A configuration folder of the test's own (where the login toggle writes), named in the environment before
// the fixture's worker threads start and until they have ended: a base constructed first and destroyed last.
// The ways a user toggles a check box: a mouse click, the space bar once the box has the keyboard, and
// assistive technology's Toggle action (what a screen reader or voice control does on AT-SPI), which changes
// the box without a click.
enum class ToggleWay { mouse, spaceBar, accessibleToggle };

// Gives the trace text for SCOPED_TRACE. The closing "?" answers any value outside the three
// enumerators, since the switch has no default.
const char* nameOf(ToggleWay way) {
    switch (way) {
        case ToggleWay::mouse:
            return "mouse";
        case ToggleWay::spaceBar:
            return "space bar";
        case ToggleWay::accessibleToggle:
            return "accessible Toggle action";
    }
    return "?";
}

// Looping over this runs each assertion once per way, in this order.
constexpr ToggleWay everyToggleWay[] = {ToggleWay::mouse, ToggleWay::spaceBar, ToggleWay::accessibleToggle};

// Performs one toggle the way a user would, then returns without waiting. The caller pumps events
// if the view reacts asynchronously.
void toggleAs(ToggleWay way, QCheckBox* box) {
    switch (way) {
        case ToggleWay::mouse: {
            // On the box's indicator, at its left end.
            const QPoint indicator(box->height() / 2, box->height() / 2);
            QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator);
            break;
        }
        case ToggleWay::spaceBar:
            // Space toggles only the box that has focus, so the focus is given first, as Tab would
            // give it.
            box->setFocus(Qt::TabFocusReason);
            QTest::keyClick(box, Qt::Key_Space);
            break;
        case ToggleWay::accessibleToggle: {
            QAccessibleActionInterface* actions =
                QAccessible::queryAccessibleInterface(box)->actionInterface();
            // ASSERT inside a void helper returns from toggleAs alone. The failure is still
            // recorded, and the caller then goes on with a box that was not toggled.
            ASSERT_NE(actions, nullptr);
            // The action AT-SPI offers for a check box, and the one it does.
            ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()))
                << actions->actionNames().join(", ").toStdString();
            actions->doAction(QAccessibleActionInterface::toggleAction());
            break;
        }
    }
}

// Creates a unique folder under /tmp and names it in XDG_CONFIG_HOME for as long as the object
// lives. The members are built in declaration order: configHome is declared first, so the folder
// exists before the variable points at it.
class TemporaryConfigHome {
protected:
    TemporaryConfigHome()
        : configHome(makeFolder()), configEnvironment("XDG_CONFIG_HOME", configHome.c_str()) {}
    // The destructor body runs before the members are destroyed. The folder is therefore removed
    // while XDG_CONFIG_HOME still names it, and the environment is restored afterwards.
    ~TemporaryConfigHome() {
        // This overload reports failure through the error code instead of throwing, so a leftover
        // file cannot throw out of a destructor.
        std::error_code ignored;
        fs::remove_all(configHome, ignored);
    }

    fs::path configHome;

private:
    static fs::path makeFolder() {
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a
        // string literal. The filled-in array then becomes the returned path.
        char pattern[] = "/tmp/quillbridge-menu.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("no temporary configuration folder");
        }
        return pattern;
    }

    ScopedEnvironment configEnvironment;
};

// The bases are constructed in the order listed, so the temporary configuration home exists before
// AppTest's members, and it outlives them on destruction. The recorder, session, defaults,
// executor, probe and report helpers used below come from AppTest.
class ContentViewTest : protected TemporaryConfigHome, public AppTest {
protected:
    void SetUp() override {
        // The recorder must exist before makeView, which passes it to both the coordinator and the
        // view.
        makeRecorder();
        // The application is active before the view exists, as it is when the user opens the menu; the
        // tests change the phase themselves.
        activeWindow.show();
        activeWindow.activateWindow();
        processQtEvents();
    }

    // The view goes first so that none of its callbacks are left pending. Then queued Qt events
    // and the executor's remaining work are drained while the fixture is still whole.
    void TearDown() override {
        view.reset();
        processQtEvents();
        settle();
        // Qt's pool threads (the view's work started some) end here, before the environment is restored.
        QThreadPool::globalInstance()->waitForDone();
    }

    // The view as a top-level window, as the menu window holds it.
    void makeView(bool flowStarted = true, bool flowCompleted = true) {
        // Both flags are written before the coordinator and the view are made, so each of them
        // sees them from the start. The tests vary these flags to choose between the setup banner
        // and the full menu.
        defaults->setBoolean(PermissionOnboardingCoordinator::hasStartedDefaultsKey, flowStarted);
        defaults->setBoolean(PermissionOnboardingCoordinator::hasCompletedDefaultsKey, flowCompleted);
        onboarding =
            std::make_shared<PermissionOnboardingCoordinator>(PermissionOnboardingCoordinator::Dependencies{
                context.get_executor(), recorder, activationController, defaults, [] {}, nullptr});
        view = std::make_unique<ContentView>(ContentView::Dependencies{
            .mainActor = context.get_executor(),
            .screenRecorder = recorder,
            .permissionOnboarding = onboarding,
            .pairingPromptPresenter = placement,
            .updateController = update,
            .loginItem = std::make_shared<XdgAutostartLoginItem>(
                XdgAutostartLoginItem::defaultAutostartFolder(), "/usr/bin/quillbridge-host"),
            .makeSystemMicrophoneInstaller =
                [this] {
                    ++installersMade;
                    return installer;
                },
            .makePairingPromptView =
                [](QWidget* parent) {
                    // The parent makes the view own the label. The object name lets a lookup find
                    // it among the slot's children.
                    auto* prompt = new QLabel(QStringLiteral("Pairing prompt"), parent);
                    prompt->setObjectName(QStringLiteral("pairing-prompt"));
                    return prompt;
                },
            .markPermissionFlowStarted = [this] { ++flowStarts; },
            .permissionRowState = [this](MandatoryPermissionIssue) { return rowState; },
            .openWindow = [this](std::string_view identifier) { openedWindows.emplace_back(identifier); },
            .openHelp = [this](std::string_view section) { helpSections.emplace_back(section); },
            .terminate = [this] { ++terminations; },
            .localDeviceName = deviceName,
        });
        // Lets the work the new view starts on the executor finish before the test looks at it.
        pump();
    }

    // Work on the executor can post Qt events, and those events can queue more executor work.
    // Alternating three times drains chains of that depth.
    void pump() {
        for (int round = 0; round < 3; ++round) {
            settle();
            processQtEvents();
        }
    }

    // The recorder as a host whose grants are all there and whose listener runs.
    void bringListenerUp() {
        // Reported in this order: the grant, then listening. The pump lets the view move from the
        // progress row to the settings.
        report(ScreenRecorderSession::State::localNetworkPermissionGranted());
        report(ScreenRecorderSession::State::listening());
        pump();
    }

    void show() {
        // Showing starts the per-opening work: groups collapse, the installer is read again, and
        // the login entry is read again. The pump lets it finish.
        view->show();
        pump();
    }

    void hide() {
        view->hide();
        pump();
    }

    // Stays shown and active for the whole test, so the application counts as active before any
    // view exists.
    QWidget activeWindow;
    std::shared_ptr<PermissionOnboardingCoordinator> onboarding;
    std::shared_ptr<FakePromptPlacement> placement = std::make_shared<FakePromptPlacement>();
    std::shared_ptr<FakeSoftwareUpdate> update = std::make_shared<FakeSoftwareUpdate>();
    std::shared_ptr<FakeMicrophoneInstaller> installer = std::make_shared<FakeMicrophoneInstaller>();
    // Empty unless a test sets it; permissionRowState hands this same value back for every issue.
    std::optional<MenuSectionRules::RowState> rowState;
    std::string deviceName = "Desk Host";
    int installersMade = 0;
    int flowStarts = 0;
    int terminations = 0;
    std::vector<std::string> openedWindows;
    std::vector<std::string> helpSections;
    std::unique_ptr<ContentView> view;
};

// A waiting prompt and a paired peer exist before the view is made. Their sections must stay
// hidden anyway while the flow has not started.
TEST_F(ContentViewTest, BeforeTheFlowStartsOnlyTheBannerUpdateAboutAndQuitShow) {
    ScreenRecorder::PairingPrompt prompt;
    prompt.peerName = "Headset";
    recorder->handlePairingPrompt(prompt);
    session->peers = {PairedPeerRecord{Uuid::random(), "Headset", {}, {}, {}}};
    run(recorder->reloadPairedPeers());
    makeView(/*flowStarted=*/false, /*flowCompleted=*/false);
    show();

    EXPECT_TRUE(view->setupBanner()->isVisible());
    // The casts give the braced list a single element type, QWidget*, so it can be iterated.
    for (QWidget* hidden : {view->pairingSlot(), view->issueList(), view->localNetworkProgressRow(),
                            static_cast<QWidget*>(view->configurationView()), view->cameraBanner(),
                            static_cast<QWidget*>(view->pairedDevicesGroup()),
                            static_cast<QWidget*>(view->microphoneGroup())}) {
        EXPECT_FALSE(hidden->isVisible()) << hidden->objectName().toStdString();
    }
    EXPECT_TRUE(view->softwareUpdateGroup()->isVisible());
    EXPECT_TRUE(view->aboutGroup()->isVisible());
    EXPECT_TRUE(view->quitButton()->isVisible());
    EXPECT_EQ(view->width(), ContentView::fixedWidth);

    // The banner's only push button is taken as its action.
    auto* setUp = view->setupBanner()->findChild<QPushButton*>();
    ASSERT_NE(setUp, nullptr);
    EXPECT_EQ(setUp->text(), "Set Up Permissions");
    setUp->click();
    EXPECT_EQ(flowStarts, 1);
    view->quitButton()->click();
    EXPECT_EQ(terminations, 1);
}

TEST_F(ContentViewTest, PairingSlotShowsThePromptInlineOrTheReturnButton) {
    makeView();
    bringListenerUp();
    show();
    // With no prompt pending the slot stays hidden, even though the listener is up.
    EXPECT_FALSE(view->pairingSlot()->isVisible());

    ScreenRecorder::PairingPrompt prompt;
    prompt.peerName = "Headset";
    recorder->handlePairingPrompt(prompt);
    pump();
    ASSERT_NE(view->inlinePairingPrompt(), nullptr);
    EXPECT_TRUE(view->inlinePairingPrompt()->isVisible());
    EXPECT_FALSE(view->returnPromptButton()->isVisible());

    // Observers fire inside this call. The view must then drop its inline prompt, and the pump
    // lets it do so.
    placement->setPairingPromptInWindow(true);
    pump();
    EXPECT_EQ(view->inlinePairingPrompt(), nullptr) << "the detached window shows it";
    EXPECT_TRUE(view->returnPromptButton()->isVisible());
    // hasWindow is still false, so the click must not close anything. It must clear the flag
    // instead, which brings the prompt back inline.
    view->returnPromptButton()->click();
    pump();
    EXPECT_EQ(placement->closes, 0);
    EXPECT_FALSE(placement->inWindow) << "without a window the flag goes back";
    ASSERT_NE(view->inlinePairingPrompt(), nullptr);

    // Now a window exists. The same click must ask for it to close, and leave the flag for the
    // closing to reset.
    placement->hasWindow = true;
    placement->setPairingPromptInWindow(true);
    pump();
    view->returnPromptButton()->click();
    EXPECT_EQ(placement->closes, 1) << "a detached window is closed, its closing brings the prompt back";

    recorder->handlePairingPrompt(std::nullopt);
    pump();
    EXPECT_FALSE(view->pairingSlot()->isVisible()) << "the slot and its divider go with the prompt";
}

// A host that cannot listen is not advertised, so the network check cannot end: the status line, which says
// why (a locked keyring), takes the progress row's place until listening starts.
TEST_F(ContentViewTest, AHostThatCannotListenShowsItsStatusInPlaceOfTheNetworkCheck) {
    makeView();
    show();
    // Checking comes first, so the recorder is still resolving when the failure arrives. The
    // failure text replaces the spinner even though resolution has not ended.
    report(ScreenRecorderSession::State::localNetworkPermissionChecking());
    report(ScreenRecorderSession::State::failed(
        "The keyring \u201CLogin\u201D is locked. Unlock it so that headsets can connect."));
    pump();
    EXPECT_TRUE(recorder->isResolvingLocalNetworkPermission());
    EXPECT_FALSE(view->localNetworkProgressRow()->isVisible());
    ASSERT_TRUE(view->configurationView()->isVisible());
    // The view adds the "Status: " prefix and keeps the failure message unchanged, curly quotes
    // included.
    EXPECT_EQ(view->configurationView()->statusLabel()->text(),
              QString::fromUtf8("Status: The keyring \u201CLogin\u201D is locked. Unlock it so that headsets "
                                "can connect."));

    // Once the keyring opens the listener starts and the check runs again.
    report(ScreenRecorderSession::State::localNetworkPermissionChecking());
    pump();
    EXPECT_TRUE(view->localNetworkProgressRow()->isVisible());
    EXPECT_FALSE(view->configurationView()->isVisible());
    bringListenerUp();
    EXPECT_TRUE(view->configurationView()->isVisible());
    EXPECT_EQ(view->configurationView()->statusLabel()->text(), "Status: Not connected");
}

TEST_F(ContentViewTest, ReadinessShowsIssuesProgressOrSettings) {
    makeView();
    show();
    // Before the session reports anything the recorder is resolving Local Network access.
    EXPECT_TRUE(view->localNetworkProgressRow()->isVisible());
    EXPECT_FALSE(view->configurationView()->isVisible());

    bringListenerUp();
    EXPECT_TRUE(view->configurationView()->isVisible());
    EXPECT_FALSE(view->localNetworkProgressRow()->isVisible());
    EXPECT_FALSE(view->disableInput());

    // Synthetic input is revoked and Local Network is denied, which gives two issues at once. The
    // list must order them its own way.
    probe->syntheticInputGranted = false;
    recorder->refreshPermissionState();
    report(ScreenRecorderSession::State::localNetworkPermissionDenied());
    pump();
    EXPECT_TRUE(view->issueList()->isVisible());
    EXPECT_FALSE(view->configurationView()->isVisible());
    EXPECT_TRUE(view->disableInput());
    std::vector<std::string> blocks;
    // Walks two levels: each direct child is a block, and its named direct children are the issue
    // rows. Unnamed widgets, such as spacing, are ignored.
    for (auto* block : view->issueList()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        for (auto* row : block->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!row->objectName().isEmpty()) {
                blocks.push_back(row->objectName().toStdString());
            }
        }
    }
    EXPECT_EQ(blocks, (std::vector<std::string>{"localNetwork", "syntheticInput"})) << "the fixed order";
    // rowState is still empty, so the button leads back into the onboarding window.
    EXPECT_EQ(view->issueActionButton()->text(), "Continue Setup");
    view->issueActionButton()->click();
    EXPECT_EQ(openedWindows, std::vector<std::string>{"permission-onboarding"});

    // needsSettings turns the button into a help link. The refresh lets the view read the new
    // state.
    rowState = MenuSectionRules::RowState::needsSettings;
    recorder->refreshPermissionState();
    pump();
    EXPECT_EQ(view->issueActionButton()->text(), "Open Local Network Help");
    view->issueActionButton()->click();
    EXPECT_EQ(helpSections, std::vector<std::string>{"local-network"});
    // No refresh follows. The second click must therefore read the row state when it is clicked,
    // and with granted it does nothing.
    rowState = MenuSectionRules::RowState::granted;
    view->issueActionButton()->click();
    EXPECT_EQ(helpSections.size(), 1u) << "the state moved on: nothing happens";
}

TEST_F(ContentViewTest, EveryOpeningCollapsesTheGroupsAndReadsTheInstallerAgain) {
    // One paired peer is loaded before the view exists, so the My Devices group has a row and
    // shows.
    session->peers = {PairedPeerRecord{Uuid::random(), "Headset", {}, {}, {}}};
    run(recorder->reloadPairedPeers());
    makeView();
    bringListenerUp();
    show();
    // The first showing has read the installer once.
    EXPECT_EQ(installer->refreshes, 1);
    std::vector<DisclosureGroup*> groups{view->pairedDevicesGroup(), view->microphoneGroup(),
                                         view->softwareUpdateGroup(), view->aboutGroup()};
    for (auto* group : groups) {
        EXPECT_TRUE(group->isVisible());
        EXPECT_FALSE(group->isExpanded());
        // Each group is opened by clicking its header, as the user would, before the view is
        // hidden.
        group->toggle()->click();
        EXPECT_TRUE(group->isExpanded());
        EXPECT_TRUE(group->content()->isVisible());
    }
    hide();
    show();
    for (auto* group : groups) {
        EXPECT_FALSE(group->isExpanded());
        EXPECT_FALSE(group->content()->isVisible());
    }
    // The second showing reads the installer again, but the factory is not called again.
    EXPECT_EQ(installer->refreshes, 2);
    EXPECT_EQ(installersMade, 1) << "one installer for the life of the view";
}

TEST_F(ContentViewTest, OpeningAndBecomingActiveResolveLocalNetworkOnlyOnceTheFlowBegan) {
    recorder->setLocalNetworkPermissionChecksEnabled(true);
    makeView(/*flowStarted=*/true, /*flowCompleted=*/false);
    // Clears the resolutions that making the view caused, so only those from showing and
    // activation are counted.
    takeResolutions();
    show();
    EXPECT_FALSE(takeResolutions()) << "neither completed nor requests started";
    view->scenePhaseDidChange(ScenePhase::active);
    pump();
    EXPECT_FALSE(takeResolutions());
    // Two reads: one from showing, one from becoming active. This happens even though no
    // resolution is started.
    EXPECT_EQ(installer->refreshes, 2) << "the installer is read at every activation";
    // The first view is destroyed before the second is made, so both never observe the recorder at
    // once.
    view.reset();

    makeView(/*flowStarted=*/true, /*flowCompleted=*/true);
    takeResolutions();
    show();
    // With the flow completed, both showing and becoming active resolve Local Network; the
    // inactive phase in between does not.
    EXPECT_TRUE(takeResolutions());
    view->scenePhaseDidChange(ScenePhase::inactive);
    pump();
    EXPECT_FALSE(takeResolutions()) << "other phases do nothing";
    view->scenePhaseDidChange(ScenePhase::active);
    pump();
    EXPECT_TRUE(takeResolutions());
}

TEST_F(ContentViewTest, ForgetReachesTheRecorderAndTheRowGoes) {
    // Two peers share one name but have different ids, so the rows must be told apart by id and
    // not by name.
    const auto kept = Uuid::random();
    const auto forgotten = Uuid::random();
    session->peers = {PairedPeerRecord{kept, "Same Name", {}, {}, {}},
                      PairedPeerRecord{forgotten, "Same Name", {}, {}, {}}};
    run(recorder->reloadPairedPeers());
    makeView();
    bringListenerUp();
    show();
    ASSERT_EQ(view->pairedDevicesList()->count(), 2) << "two peers of one name are two rows";
    EXPECT_LE(view->pairedDevicesList()->height(), ContentView::pairedDevicesMaximumHeight);
    // Index 2 lies past the two rows and gives no menu.
    EXPECT_EQ(view->pairedDeviceMenu(2), nullptr);

    // Row 1 is the second peer, `forgotten`. After Forget only `kept` must remain, which shows the
    // row index maps to the right id.
    auto menu = view->pairedDeviceMenu(1);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), "Forget");
    menu->actions().front()->trigger();
    pump();
    EXPECT_EQ(session->callsAmong({"forgetPairedPeer"}).size(), 1u);
    ASSERT_EQ(recorder->pairedPeers().size(), 1u);
    EXPECT_EQ(recorder->pairedPeers().front().id, kept);
    EXPECT_EQ(view->pairedDevicesList()->count(), 1);

    // Forgetting the only remaining row empties the list.
    view->pairedDeviceMenu(0)->actions().front()->trigger();
    pump();
    EXPECT_FALSE(view->pairedDevicesGroup()->isVisible()) << "the last one gone: the group goes";
}

TEST_F(ContentViewTest, ManyPeersScrollInsideTheBoundedList) {
    // Thirty peers are more than the bounded list can show at once.
    for (int index = 0; index < 30; ++index) {
        session->peers.push_back(
            PairedPeerRecord{Uuid::random(), "Headset " + std::to_string(index), {}, {}, {}});
    }
    run(recorder->reloadPairedPeers());
    makeView();
    bringListenerUp();
    show();
    view->pairedDevicesGroup()->setExpanded(true);
    pump();
    // The list stops exactly at its maximum height, while all 30 rows stay in it to scroll.
    EXPECT_EQ(view->pairedDevicesList()->height(), ContentView::pairedDevicesMaximumHeight);
    EXPECT_EQ(view->pairedDevicesList()->count(), 30);
}

TEST_F(ContentViewTest, MyDevicesShowsTheHeadsetIcon) {
    session->peers = {PairedPeerRecord{Uuid::random(), "Headset", {}, {}, {}}};
    run(recorder->reloadPairedPeers());
    makeView();
    bringListenerUp();
    show();
    ASSERT_TRUE(view->pairedDevicesGroup()->isVisible());
    const QLabel* icon = nullptr;
    // Looks among the header's direct children for a label holding a pixmap. If several qualify,
    // the last one found is used.
    for (const QLabel* label :
         view->pairedDevicesGroup()->toggle()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (!label->pixmap().isNull()) {
            icon = label;
        }
    }
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    // Both images are converted to one pixel format, so the comparison is pixel by pixel and not
    // by how each pixmap is stored.
    const auto image = [](const QPixmap& pixmap) {
        return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    };
    const QImage shown = image(icon->pixmap());
    EXPECT_EQ(
        shown,
        image(QIcon(QStringLiteral(":/quillbridge/icons/quillbridge-host-connected.svg")).pixmap(16, 16)))
        << "the headset the tray shows while connected";
    // Compared with the style's computer icon at the same 16-pixel size, so a fallback to the
    // generic icon would fail here.
    EXPECT_NE(shown, image(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(16, 16)))
        << "not a computer";
}

TEST_F(ContentViewTest, AboutLinesWrapWithinTheMenuAndTheAboutWindow) {
    makeView();
    // In the menu window, which owns the view from here on.
    TrayMenuWindow menu([content = view.release()] { return content; });
    menu.showAsWindow();
    pump();
    auto* content = menu.window()->findChild<ContentView*>();
    ASSERT_NE(content, nullptr);
    content->aboutGroup()->setExpanded(true);
    pump();
    ASSERT_TRUE(content->aboutGroup()->content()->isVisible());
    expectLabelsShowTheirWholeText(*content->aboutGroup()->content(), *menu.window());

    // The About window is checked against its own width, as its own top-level window.
    HostAboutWindow about(activationController);
    about.show();
    pump();
    expectLabelsShowTheirWholeText(about, about);
    about.hide();
    pump();
}

TEST_F(ContentViewTest, SettingsWriteTheDisplayChoiceAndThePeerToPeerSetting) {
    makeView();
    bringListenerUp();
    // Reading the available content fills the display list the picker shows.
    run(recorder->refreshAvailableContent());
    show();
    auto* picker = view->configurationView()->displayPicker();
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(0), "HDMI-1: 1920 x 1080");
    EXPECT_EQ(picker->itemText(1), "HDMI-2: 2560 x 1440");

    picker->setCurrentIndex(1);
    // setCurrentIndex emits currentIndexChanged but not activated. activated is what a user's
    // choice emits, so the test emits it to stand for that choice.
    Q_EMIT picker->activated(1);
    pump();
    // The choice is stored under the display's id, as "displayID:" followed by the number, and the
    // recorder selects the same display.
    EXPECT_EQ(defaults->string(ScreenRecorder::preferredDisplayDefaultsKey), "displayID:2");
    ASSERT_TRUE(recorder->selectedDisplay());
    EXPECT_EQ(recorder->selectedDisplay()->displayID, 2u);
    EXPECT_EQ(picker->currentIndex(), 1) << "the picker reads the selection back";

    auto* peerToPeer = view->configurationView()->peerToPeerToggle();
    EXPECT_FALSE(peerToPeer->isChecked());
    peerToPeer->click();
    pump();
    EXPECT_TRUE(recorder->enablePeerToPeer());
    EXPECT_EQ(defaults->boolean(ScreenRecorder::peerToPeerDefaultsKey), true);
    EXPECT_TRUE(peerToPeer->isChecked());
}

TEST_F(ContentViewTest, LoginToggleWritesAndRemovesTheAutostartEntry) {
    makeView();
    bringListenerUp();
    show();
    auto& settings = *view->configurationView();
    const auto entry = configHome / "autostart" / "quillbridge-host.desktop";
    EXPECT_FALSE(settings.openAtLoginToggle()->isChecked());

    // No pump between the click and the check, so the entry must be written within the click's
    // handling.
    settings.openAtLoginToggle()->click();
    EXPECT_TRUE(fs::is_regular_file(entry));
    EXPECT_TRUE(settings.openAtLoginToggle()->isChecked());
    EXPECT_FALSE(settings.loginErrorLabel()->isVisible());

    settings.openAtLoginToggle()->click();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(settings.openAtLoginToggle()->isChecked());

    // Changed behind the window's back: read again the next time the section is shown.
    fs::create_directories(entry.parent_path());
    // Written while the view is shown. Only the next showing reads it, so hide and show follow.
    std::ofstream(entry) << "[Desktop Entry]\nExec=quillbridge-host\n";
    hide();
    show();
    EXPECT_TRUE(settings.openAtLoginToggle()->isChecked());
}

TEST_F(ContentViewTest, LoginToggleTellsWhyTheEntryCouldNotBeWritten) {
    // A regular file where the autostart folder belongs makes creating the entry fail, so every
    // toggle meets the error.
    std::ofstream(configHome / "autostart") << "a file where the folder should be";
    makeView();
    bringListenerUp();
    show();
    auto& settings = *view->configurationView();
    for (const ToggleWay way : everyToggleWay) {
        SCOPED_TRACE(nameOf(way));
        // Hidden before each way, so every way has to show the label again on its own.
        settings.loginErrorLabel()->hide();
        toggleAs(way, settings.openAtLoginToggle());
        EXPECT_FALSE(settings.openAtLoginToggle()->isChecked()) << "the status, not the wish";
        EXPECT_TRUE(settings.loginErrorLabel()->isVisible());
        EXPECT_TRUE(settings.loginErrorLabel()->text().startsWith("Could not update startup setting: "))
            << settings.loginErrorLabel()->text().toStdString();
        // Longer than the prefix alone, so some reason follows the colon.
        EXPECT_GT(settings.loginErrorLabel()->text().size(),
                  QString("Could not update startup setting: ").size());
    }
}

// Whichever way the user toggles a setting's box, the setting follows as it does for a click: the recorder
// stores peer-to-peer and restarts the listener, the autostart entry is written or removed, the update checks
// change; the box shows what was stored. A refresh that sets the box from what changed elsewhere is no act of
// the user.
TEST_F(ContentViewTest, SettingBoxesFollowEveryWayTheUserTogglesThemAndNotTheirRefresh) {
    makeView();
    bringListenerUp();
    show();
    view->softwareUpdateGroup()->setExpanded(true);
    pump();
    auto& settings = *view->configurationView();
    // The entry's file name comes from the login item's own constant.
    const auto entry = configHome / "autostart" / XdgAutostartLoginItem::entryFileName;
    auto* automaticChecks = view->softwareUpdateGroup()->content()->findChild<QCheckBox*>();
    ASSERT_NE(automaticChecks, nullptr);
    // One row per setting box: the trace name, the box, and a reader of the stored value.
    struct BoxCase {
        const char* name;
        QCheckBox* box;
        // The setting as stored, when every place that keeps it agrees.
        std::function<std::optional<bool>()> stored;
    };
    // Toggling twice per way, on then off, means each way starts from an unchecked box. Each box
    // is toggled six times in all.
    const BoxCase boxes[] = {
        {"peer-to-peer", settings.peerToPeerToggle(),
         [this]() -> std::optional<bool> {
             const bool inRecorder = recorder->enablePeerToPeer();
             const bool inDefaults = defaults->boolean(ScreenRecorder::peerToPeerDefaultsKey).value_or(false);
             // Any disagreement among the recorder, the stored default and the session gives no
             // value. That fails the comparison against `wanted`, whatever was wanted.
             if (inRecorder != inDefaults || inRecorder != session->peerToPeer) {
                 return std::nullopt;
             }
             return inRecorder;
         }},
        {"open at login", settings.openAtLoginToggle(),
         [&entry]() -> std::optional<bool> { return fs::is_regular_file(entry); }},
        {"automatic update checks", automaticChecks,
         [this]() -> std::optional<bool> { return update->automaticChecks; }},
    };
    for (const auto& boxCase : boxes) {
        for (const ToggleWay way : everyToggleWay) {
            SCOPED_TRACE(std::string(boxCase.name) + " by " + nameOf(way));
            for (const bool wanted : {true, false}) {
                // Read before the toggle, so an extra restart or a missing one shows as a count
                // other than one more.
                const int restarts = session->count("restartListening");
                toggleAs(way, boxCase.box);
                pump();
                EXPECT_EQ(boxCase.stored(), wanted);
                EXPECT_EQ(boxCase.box->isChecked(), wanted);
                if (boxCase.box == settings.peerToPeerToggle()) {
                    EXPECT_EQ(session->count("restartListening"), restarts + 1) << "the listener restarts";
                }
            }
        }
    }
    EXPECT_FALSE(settings.loginErrorLabel()->isVisible());

    // Changed elsewhere: the boxes show it, and nothing is stored or asked for again.
    recorder->setEnablePeerToPeer(true);
    const int writes = defaults->writeCount();
    pump();
    settings.refresh();
    EXPECT_TRUE(settings.peerToPeerToggle()->isChecked());
    EXPECT_EQ(defaults->writeCount(), writes);

    // A marker line the view would not write. If the view rewrote the entry on showing, the text
    // read back would differ.
    const std::string behindTheWindowsBack = "[Desktop Entry]\nExec=quillbridge-host\nX-Written-By=test\n";
    std::ofstream(entry) << behindTheWindowsBack;
    hide();
    show();
    EXPECT_TRUE(settings.openAtLoginToggle()->isChecked());
    std::ifstream written(entry);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), behindTheWindowsBack)
        << "the entry was written again";
    // Removed behind the view's back. The next showing must uncheck the box without creating the
    // entry again.
    fs::remove(entry);
    hide();
    show();
    EXPECT_FALSE(settings.openAtLoginToggle()->isChecked());
    EXPECT_FALSE(fs::exists(entry)) << "the entry was written again";

    const int changes = update->automaticChecksChanges;
    update->automaticChecks = true;
    // The flag changes without the setter, and observers are told through change(). The box must
    // follow while the setter count stays the same.
    update->change(SoftwareUpdateModel::Idle{});
    pump();
    EXPECT_TRUE(automaticChecks->isChecked());
    EXPECT_EQ(update->automaticChecksChanges, changes);
}

// Space on the peer-to-peer box restarts the listener, whose Local Network check puts the progress row in the
// settings' place until it ends. Meanwhile the keyboard waits on the row, where a Space does nothing (not on
// a control further down, which the Space would work); with the settings it comes back to the box, so the
// next Space flips the box back. Whichever control of the settings has the keyboard when a check begins gets
// it back; a user who moved it during the check keeps it where it went.
TEST_F(ContentViewTest, TheKeyboardKeepsItsPlaceThroughTheNetworkCheck) {
    // A paired peer and the display list give the groups and the picker content, so a stray Space
    // or Tab has something it could act on.
    session->peers = {PairedPeerRecord{Uuid::random(), "Headset", {}, {}, {}}};
    run(recorder->reloadPairedPeers());
    makeView();
    bringListenerUp();
    run(recorder->refreshAvailableContent());
    show();
    // Focus widgets exist only in an active window, so the view is activated and the activation
    // checked.
    view->activateWindow();
    pump();
    ASSERT_TRUE(view->isActiveWindow());
    auto& settings = *view->configurationView();
    QWidget* row = view->localNetworkProgressRow();
    // True when the focus is on the progress row or on anything inside it.
    const auto keyboardWaitsOnTheRow = [&] {
        QWidget* focused = QApplication::focusWidget();
        return focused != nullptr && (focused == row || row->isAncestorOf(focused));
    };
    // A Space that reached a group header would expand it, and one that reached Quit would
    // terminate. Neither may have happened.
    const auto nothingActedOn = [&] {
        for (auto* group : {view->pairedDevicesGroup(), view->microphoneGroup(), view->softwareUpdateGroup(),
                            view->aboutGroup()}) {
            EXPECT_FALSE(group->isExpanded()) << group->titleLabel()->text().toStdString();
        }
        EXPECT_EQ(terminations, 0);
    };

    QCheckBox* box = settings.peerToPeerToggle();
    box->setFocus(Qt::TabFocusReason);
    for (const bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "on" : "off");
        const int restarts = session->count("restartListening");
        // Sent to whichever widget has the focus, the way a real key press goes.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        pump();
        EXPECT_EQ(recorder->enablePeerToPeer(), wanted);
        ASSERT_EQ(session->count("restartListening"), restarts + 1);
        // What the restarted listener reports.
        report(ScreenRecorderSession::State::localNetworkPermissionChecking());
        pump();
        ASSERT_TRUE(row->isVisible());
        EXPECT_TRUE(keyboardWaitsOnTheRow());
        // This Space lands on the row. The restart count must not change and no group may open.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        pump();
        nothingActedOn();
        EXPECT_EQ(session->count("restartListening"), restarts + 1);
        bringListenerUp();
        ASSERT_TRUE(box->isVisible());
        // Once listening resumes and the settings return, the focus must be back on the box. The
        // next loop's Space then toggles it back.
        EXPECT_EQ(QApplication::focusWidget(), box);
    }
    // On then off leaves peer-to-peer disabled, as it was at the start.
    EXPECT_FALSE(recorder->enablePeerToPeer());

    // The settings also give way to a missing permission, whose list's button takes the keyboard meanwhile.
    struct Interruption {
        const char* name;
        std::function<void()> begin;
        std::function<bool()> holdsTheKeyboard;
        std::function<void()> end;
    };
    const Interruption interruptions[] = {
        {"network check", [this] { report(ScreenRecorderSession::State::localNetworkPermissionChecking()); },
         keyboardWaitsOnTheRow, [this] { bringListenerUp(); }},
        {"missing permission",
         [this] {
             probe->syntheticInputGranted = false;
             recorder->refreshPermissionState();
         },
         [this] { return QApplication::focusWidget() == view->issueActionButton(); },
         [this] {
             probe->syntheticInputGranted = true;
             recorder->refreshPermissionState();
         }},
    };
    // Each settings control is tried with each interruption, so the focus return is checked for
    // every pair.
    QWidget* const controls[] = {settings.displayPicker(), settings.peerToPeerToggle(),
                                 settings.openAtLoginToggle()};
    for (const auto& interruption : interruptions) {
        for (QWidget* control : controls) {
            SCOPED_TRACE(std::string(interruption.name) + ", " + control->metaObject()->className());
            // The control gets the focus before the interruption begins; after the end it must
            // have it again.
            control->setFocus(Qt::TabFocusReason);
            interruption.begin();
            pump();
            ASSERT_FALSE(settings.isVisible());
            EXPECT_TRUE(interruption.holdsTheKeyboard());
            interruption.end();
            pump();
            ASSERT_TRUE(settings.isVisible());
            EXPECT_EQ(QApplication::focusWidget(), control);
        }
    }

    // Moved away during the check: the keyboard stays where the user took it.
    box->setFocus(Qt::TabFocusReason);
    report(ScreenRecorderSession::State::localNetworkPermissionChecking());
    pump();
    // Tab during the check moves the focus off the row. The new place must lie outside the
    // settings, since those are hidden.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* chosen = QApplication::focusWidget();
    ASSERT_NE(chosen, nullptr);
    EXPECT_FALSE(settings.isAncestorOf(chosen));
    // The check ends, and the focus stays where Tab took it instead of jumping back into the
    // settings.
    bringListenerUp();
    EXPECT_EQ(QApplication::focusWidget(), chosen);
    nothingActedOn();
}

TEST_F(ContentViewTest, NamesFromTheNetworkAndTheSystemShowAsPlainText) {
    // Markup in a peer name, in a display's connector name and in the device name must appear as
    // written, never rendered.
    const std::string hostile = "<b>x</b>";
    session->peers = {PairedPeerRecord{Uuid::random(), hostile, {}, {}, {}}};
    run(recorder->reloadPairedPeers());
    displays->displays.front().connectorName = hostile;
    deviceName = "<i>Desk</i> & Co";
    makeView();
    bringListenerUp();
    run(recorder->refreshAvailableContent());
    show();

    ASSERT_EQ(view->pairedDevicesList()->count(), 1);
    EXPECT_EQ(view->pairedDevicesList()->item(0)->text().toStdString(), hostile);
    EXPECT_EQ(view->configurationView()->displayPicker()->itemText(0).toStdString(),
              hostile + ": 1920 x 1080");
    // What the label shows equals the raw characters, so the device name's tags and ampersand are
    // neither rendered nor dropped.
    EXPECT_EQ(shownText(*view->configurationView()->deviceNameLabel()),
              "This device will appear as <i>Desk</i> & Co");
    // Any label that Qt could read as markup must not carry the peer's raw name. The device-name
    // label is left out because its shown text was checked above.
    for (auto* label : view->findChildren<QLabel*>()) {
        if (label->textFormat() != Qt::PlainText && label != view->configurationView()->deviceNameLabel()) {
            EXPECT_FALSE(label->text().contains(QString::fromStdString(hostile)))
                << label->text().toStdString();
        }
    }
}

TEST_F(ContentViewTest, MicrophoneGroupFollowsTheInstallerAndShowsBothErrors) {
    // An installer with an update waiting and a failed launch, so both the buttons and the launch
    // error show.
    installer->currentState = SystemMicrophoneInstallerModel::InstallationState::updateAvailable;
    installer->launchError = "The installer could not be opened.";
    makeView();
    bringListenerUp();
    show();
    // No pump after expanding: the header, buttons and error label must already match the
    // installer.
    view->microphoneGroup()->setExpanded(true);
    EXPECT_EQ(view->microphoneGroup()->trailingLabel()->text(), "Update Available");
    auto buttons = view->microphoneButtonRow()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "Update Virtual Microphone");
    EXPECT_EQ(buttons[1]->text(), "Remove Virtual Microphone");
    // Update opens the install package and Remove the remove package, in the order clicked.
    buttons[0]->click();
    buttons[1]->click();
    EXPECT_EQ(installer->opened, (std::vector{SystemMicrophoneInstallerModel::Package::install,
                                              SystemMicrophoneInstallerModel::Package::remove}));
    EXPECT_TRUE(view->microphoneLaunchErrorLabel()->isVisible());
    EXPECT_FALSE(view->microphoneStartErrorLabel()->isVisible());

    installer->currentState = SystemMicrophoneInstallerModel::InstallationState::invalidInstallation;
    // The observers are called by hand, since the installer used here never calls them itself.
    for (auto& observer : installer->observers) {
        observer();
    }
    pump();
    EXPECT_EQ(view->microphoneGroup()->trailingLabel()->text(), "Needs Attention");
    EXPECT_FALSE(view->microphoneButtonRow()->isVisible()) << "no action on an unverified installation";
    EXPECT_TRUE(view->microphoneLaunchErrorLabel()->isVisible()) << "errors still show";

    // The installer is read only when the view is made, so a new view is needed to see the missing
    // packages.
    installer->resources = false;
    view.reset();
    makeView();
    show();
    EXPECT_FALSE(view->microphoneGroup()->isVisible()) << "no installer packages: no group";
}

// The lines a selectable text shows, as the user reads them (the joiners that keep words whole left out).
std::vector<QString> shownLines(const SelectableText& text) {
    std::vector<QString> lines;
    for (QTextBlock block = text.document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int index = 0; index < layout->lineCount(); ++index) {
            const QTextLine line = layout->lineAt(index);
            lines.push_back(block.text().mid(line.textStart(), line.textLength()).remove(QChar(0x2060)));
        }
    }
    return lines;
}

// Where the character at a position of a selectable text's content stands among the characters it shows.
int shownPosition(const SelectableText& text, qsizetype contentPosition) {
    const QString shown = text.document()->toRawText();
    int at = 0;
    for (qsizetype seen = 0; at < shown.size() && seen < contentPosition; ++at) {
        if (shown.at(at) != QChar(0x2060)) {
            ++seen;
        }
    }
    while (at < shown.size() && shown.at(at) == QChar(0x2060)) {
        ++at;
    }
    return at;
}

// The microphone's advice holds commands with paths to paste into a terminal: in the panel the mouse selects
// it, and so does the keyboard, which the Tab key brings to it and takes away again; what the clipboard gets
// is the advice, character for character, whole or in part; lines break only at spaces, a path wider than the
// whole line breaking after one of its slashes rather than being cut off. Assistive technology reads it as
// static text.
TEST_F(ContentViewTest, MicrophoneAdviceIsSelectedAndCopiedAsGivenAndWrapsOnlyAtSpaces) {
    using Kind = SystemMicrophoneInstallerModel::ProgramStart::Kind;
    // Each case is a program start, the path its advice must contain, and whether that path is
    // wider than any line.
    struct AdviceCase {
        SystemMicrophoneInstallerModel::ProgramStart start;
        // The path the advice names, and whether it is too wide for any line of the panel.
        QString path;
        bool pathIsWiderThanThePanel;
    };
    const AdviceCase cases[] = {
        {{Kind::unitNotSearched, "/opt/quillbridge/bin/quillbridge-microphone",
          "/opt/quillbridge/share/systemd/user/quillbridge-microphone.service"},
         "/opt/quillbridge/share/systemd/user/quillbridge-microphone.service",
         false},
        {{Kind::byHand, "/usr/bin/quillbridge-microphone",
          "/usr/lib/systemd/user/quillbridge-microphone.service"},
         "/usr/bin/quillbridge-microphone",
         false},
        {{Kind::unitNotSearched, "/home/a-rather-long-user-name/apps/quillbridge/bin/quillbridge-microphone",
          "/home/a-rather-long-user-name/apps/quillbridge/share/systemd/user/quillbridge-microphone.service"},
         "/home/a-rather-long-user-name/apps/quillbridge/share/systemd/user/quillbridge-microphone.service",
         true},
    };
    // Installed and restart recommended, so the detail text with its advice is shown.
    installer->currentState = SystemMicrophoneInstallerModel::InstallationState::installed;
    installer->restart = true;
    makeView();
    bringListenerUp();
    // In the menu window, which owns the view from here on.
    TrayMenuWindow menu([content = view.release()] { return content; });
    menu.showAsWindow();
    pump();
    auto* content = menu.window()->findChild<ContentView*>();
    ASSERT_NE(content, nullptr);
    content->microphoneGroup()->setExpanded(true);
    pump();
    SelectableText* text = content->microphoneDetailText();
    ASSERT_TRUE(text->isVisible());
    QClipboard* clipboard = QGuiApplication::clipboard();

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path.toStdString());
        // Swapping the start and notifying observers changes the advice in the same view between
        // cases.
        installer->start = testCase.start;
        for (auto& observer : installer->observers) {
            observer();
        }
        pump();
        // The expected advice is built by the same rules function the view uses, with the same
        // inputs.
        const QString advice = QString::fromStdString(
            MenuSectionRules::microphonePresentation(installer->currentState, installer->version, true,
                                                     testCase.start, installer->prefix)
                .detailText);
        ASSERT_TRUE(advice.contains(testCase.path));
        ASSERT_EQ(text->content(), advice);
        // The header and the labels around the advice fit the panel too.
        expectLabelsShowTheirWholeText(*content->microphoneGroup(), *menu.window());

        // Dragged over with the mouse from its first character to its last: selected, and the keyboard's.
        QTextCursor end(text->document());
        end.movePosition(QTextCursor::End);
        // Cursor rectangles at the document's start and end give points on the first and last
        // characters for the drag.
        const QPoint from = text->cursorRect(QTextCursor(text->document())).center();
        const QPoint to = text->cursorRect(end).center();
        QTest::mousePress(text->viewport(), Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(text->viewport(), to);
        QTest::mouseRelease(text->viewport(), Qt::LeftButton, Qt::NoModifier, to);
        EXPECT_TRUE(text->textCursor().hasSelection());
        EXPECT_EQ(QApplication::focusWidget(), text) << "the click gave it the keyboard";
        clipboard->clear();
        QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(clipboard->text().toUtf8().toStdString(), advice.toUtf8().toStdString());

        // The path alone, selected with the keyboard from the cursor put before it.
        clipboard->clear();
        const qsizetype pathStart = advice.indexOf(testCase.path);
        // Both ends are mapped from content positions to shown positions, so the joiners inside
        // the path do not cut the selection short.
        const int pathEnd = shownPosition(*text, pathStart + testCase.path.size());
        QTextCursor cursor(text->document());
        cursor.setPosition(shownPosition(*text, pathStart));
        text->setTextCursor(cursor);
        // Each Shift+Right extends the selection by one position. At most 200 presses, so a cursor
        // that stops moving cannot loop for ever.
        for (int step = 0; step < 200 && text->textCursor().position() < pathEnd; ++step) {
            QTest::keyClick(text, Qt::Key_Right, Qt::ShiftModifier);
        }
        QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(clipboard->text().toStdString(), testCase.path.toStdString());
        // All of it with the keyboard.
        QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(clipboard->text().toStdString(), advice.toStdString());

        // Lines break at spaces, but inside a path wider than the line, which breaks after a slash.
        const auto lines = shownLines(*text);
        ASSERT_GE(lines.size(), 2u);
        const QFontMetricsF metrics(text->font());
        QString joined;
        bool pathBroken = false;
        for (std::size_t index = 0; index < lines.size(); ++index) {
            joined += lines[index];
            // The last line has no break after it, and a line ending in a space broke at a space;
            // neither is checked further.
            if (index + 1 == lines.size() || lines[index].endsWith(u' ')) {
                continue;
            }
            const QString word = lines[index].section(u' ', -1) + lines[index + 1].section(u' ', 0, 0);
            // A break inside a word must follow a slash, and the whole word must be wider than the
            // viewport. Otherwise it should have moved whole to the next line.
            EXPECT_TRUE(lines[index].endsWith(u'/')) << lines[index].toStdString();
            EXPECT_GT(metrics.horizontalAdvance(word), text->viewport()->width())
                << "a word that fits is broken: " << word.toStdString();
            pathBroken = pathBroken || word.contains(testCase.path);
        }
        // The shown lines, joiners removed, joined back together equal the advice.
        EXPECT_EQ(joined, advice);
        EXPECT_TRUE(pathBroken || !testCase.pathIsWiderThanThePanel) << "a path wider than the panel breaks";
        // All of it shows: no line wider than the text, the text as tall as its lines, inside the window.
        EXPECT_LE(std::ceil(text->document()->idealWidth()), text->viewport()->width());
        EXPECT_GE(text->viewport()->height(), std::ceil(text->document()->size().height()));
        EXPECT_LE(text->mapTo(menu.window(), QPoint(text->width(), 0)).x(), menu.window()->width());
        EXPECT_EQ(text->verticalScrollBar()->maximum(), 0) << "nothing scrolled out of sight";
    }

    // Read as static text named by the advice, which takes the keyboard.
    const auto rows = accessibleRows(content->microphoneGroup()->content());
    const AccessibleRow advice{QAccessible::StaticText, text->content(), ""};
    // Exactly one static-text row carries the advice, so it is neither missing nor read twice.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), advice), 1) << "read once, as a label is";
    for (const auto& row : rows) {
        EXPECT_NE(row.role, QAccessible::EditableText) << row;
        EXPECT_FALSE(row.name.isEmpty()) << row;
    }
    // No children, so the text is read as a single whole. Being focusable keeps it reachable by
    // the keyboard.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(text)->childCount(), 0);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(text)->state().focusable);

    // With the keyboard alone: the Tab key from the group's header reaches it, the keys select it, Ctrl+C
    // copies it as given, and the Tab key leaves it again, forwards and backwards.
    const QString shownAdvice = text->content();
    // The cursor goes to the start, so the selection left from the loop above does not carry over.
    text->setTextCursor(QTextCursor(text->document()));
    content->microphoneGroup()->toggle()->setFocus(Qt::TabFocusReason);
    int presses = 0;
    // Tab is pressed from the header until the text has the focus, at most 20 times. The ASSERT
    // below fails if it never arrives.
    while (QApplication::focusWidget() != text && presses < 20) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ++presses;
    }
    ASSERT_EQ(QApplication::focusWidget(), text) << "the Tab key never reached it";
    clipboard->clear();
    QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text().toStdString(), shownAdvice.toStdString());
    // Its first word: from the start, Shift+Right up to the first space.
    QTest::keyClick(text, Qt::Key_Home, Qt::ControlModifier);
    // The first space is mapped to its shown position, so the selection stops right before it.
    const int firstSpace = shownPosition(*text, shownAdvice.indexOf(u' '));
    for (int step = 0; step < 200 && text->textCursor().position() < firstSpace; ++step) {
        QTest::keyClick(text, Qt::Key_Right, Qt::ShiftModifier);
    }
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text().toStdString(), shownAdvice.section(u' ', 0, 0).toStdString());
    // Tab must leave the text rather than be typed into it. Shift+Tab must come back and then
    // leave again.
    QTest::keyClick(text, Qt::Key_Tab);
    QWidget* after = QApplication::focusWidget();
    EXPECT_NE(after, text) << "Tab leaves it";
    QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), text) << "Shift+Tab comes back to it";
    QTest::keyClick(text, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_NE(QApplication::focusWidget(), text) << "Shift+Tab leaves it";
}

TEST_F(ContentViewTest, UpdateGroupFollowsTheControllerAndDefaultsToNotConfigured) {
    makeView();
    show();
    view->softwareUpdateGroup()->setExpanded(true);
    // Idle status gives "Check Now", and a click runs a quiet check, not the interactive one.
    EXPECT_EQ(view->updateCheckButton()->text(), "Check Now");
    view->updateCheckButton()->click();
    EXPECT_EQ(update->checks, 1);

    update->change(SoftwareUpdateModel::Checking{});
    pump();
    // While a check runs, the button is disabled, so a second check cannot start.
    EXPECT_FALSE(view->updateCheckButton()->isEnabled());
    update->change(SoftwareUpdateModel::Failed{"Timed out."});
    pump();
    EXPECT_EQ(view->updateCheckButton()->text(), "Try Again");
    EXPECT_EQ(view->updateStatusLabel()->text(), "Couldn\u2019t check for updates. Timed out.");
    // An available update shows Update Now, which starts the interactive check.
    update->change(SoftwareUpdateModel::UpdateAvailable{"2.0"});
    pump();
    ASSERT_TRUE(view->updateNowButton()->isVisible());
    view->updateNowButton()->click();
    EXPECT_EQ(update->interactiveChecks, 1);
    view.reset();

    // Without an update controller: not configured.
    onboarding =
        std::make_shared<PermissionOnboardingCoordinator>(PermissionOnboardingCoordinator::Dependencies{
            context.get_executor(), recorder, activationController, defaults, [] {}, nullptr});
    // Only the executor, the recorder, the onboarding coordinator and the login item are given.
    // The update controller and the installer factory stay empty.
    ContentView::Dependencies bareParts;
    bareParts.mainActor = context.get_executor();
    bareParts.screenRecorder = recorder;
    bareParts.permissionOnboarding = onboarding;
    // The autostart folder is named directly here instead of through defaultAutostartFolder.
    bareParts.loginItem =
        std::make_shared<XdgAutostartLoginItem>(configHome / "autostart", "/usr/bin/quillbridge-host");
    ContentView bare(std::move(bareParts));
    bare.show();
    bare.softwareUpdateGroup()->setExpanded(true);
    pump();
    EXPECT_EQ(bare.updateStatusLabel()->text(),
              "Update checking is not configured for this development build.");
    EXPECT_FALSE(bare.updateCheckButton()->isEnabled());
    EXPECT_FALSE(bare.updateNowButton()->isVisible());
    auto* automatic = bare.softwareUpdateGroup()->content()->findChild<QCheckBox*>();
    ASSERT_NE(automatic, nullptr);
    EXPECT_FALSE(automatic->isEnabled());
    // With no installer factory, the microphone group stays hidden.
    EXPECT_FALSE(bare.microphoneGroup()->isVisible());
}

TEST_F(ContentViewTest, CameraBannerOpensTheHelpPage) {
    makeView();
    bringListenerUp();
    show();
    EXPECT_FALSE(view->cameraBanner()->isVisible());
    // Turning on camera sharing makes the recorder register the camera's permission callback. The
    // ASSERT checks that it did before the callback is called.
    recorder->handlePersonaCameraSharing(true);
    ASSERT_TRUE(cameraController->permissionStateChanged);
    // Calling the registered callback with requiresApproval is what brings the banner up.
    cameraController->permissionStateChanged(
        PersonaVirtualCameraController::PermissionState::requiresApproval);
    pump();
    ASSERT_TRUE(view->cameraBanner()->isVisible());
    auto* button = view->cameraBanner()->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Open Camera Help");
    button->click();
    EXPECT_EQ(helpSections, std::vector<std::string>{"camera-extension"});
}

}  // namespace
}  // namespace quillbridge
