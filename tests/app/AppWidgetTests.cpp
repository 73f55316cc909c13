// The application's widgets and Qt adapters on the off-screen platform: window scenes and their roles, the
// window accessor, fronting a window, the tray item's rules at work, the scenes' reopen and launch, the menu
// panel and what assistive technology reads in each window, quitting through the application object, the quit
// signals and the single-instance channel.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "AccessibleRows.hpp"
#include "AppTestDoubles.hpp"
#include "QtEventPump.hpp"
#include "app/AccessibilityTree.hpp"
#include "app/AppWindowAccessor.hpp"
#include "app/BuildInfo.hpp"
#include "app/ContentView.hpp"
#include "app/DisclosureGroup.hpp"
#include "app/HostAboutDetails.hpp"
#include "app/HostAboutWindow.hpp"
#include "app/HostApp.hpp"
#include "app/HostScenes.hpp"
#include "app/PairingPromptView.hpp"
#include "app/PermissionStartupView.hpp"
#include "app/QtHostApplication.hpp"
#include "app/QtHostWindow.hpp"
#include "app/SingleInstanceChannel.hpp"
#include "app/TerminationSignals.hpp"
#include "app/TrayMenuWindow.hpp"
#include "app/WindowFocusWatch.hpp"
#include "app/WindowSystemTime.hpp"
#include "core/Logger.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

// Runs Qt's queued work, deferred deletions included.

TEST(AppWindowAccessorTest, ResolvesOnALaterTurnOncePerMakeAndUpdate) {
    QWidget window;
    std::vector<QWidget*> resolved;
    auto* accessor = new AppWindowAccessor([&](QWidget* host) { resolved.push_back(host); }, &window);
    EXPECT_TRUE(resolved.empty()) << "never inside the make step itself";
    processQtEvents();
    EXPECT_EQ(resolved, std::vector<QWidget*>{&window});

    accessor->scheduleResolution();
    processQtEvents();
    EXPECT_EQ(resolved, (std::vector<QWidget*>{&window, &window}));

    resolved.clear();
    accessor->scheduleResolution();
    delete accessor;
    processQtEvents();
    EXPECT_EQ(resolved, std::vector<QWidget*>{nullptr}) << "gone before its turn: nothing";

    resolved.clear();
    AppWindowAccessor alone([&](QWidget* host) { resolved.push_back(host); });
    processQtEvents();
    EXPECT_EQ(resolved, std::vector<QWidget*>{nullptr}) << "in no window";
}

// The application's windows as assistive technology lists them.
QAccessibleInterface* applicationWindowElement(const QWidget* window) {
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    for (int index = 0; index < application->childCount(); ++index) {
        if (QAccessibleInterface* child = application->child(index);
            child != nullptr && child->object() == window) {
            return child;
        }
    }
    return nullptr;
}

QString softwareUpdateHeaderName() {
    return QStringLiteral("Software Update, ") + QString::fromStdString(MenuSectionRules::versionLine(
                                                     BuildInfo::shortVersion(), BuildInfo::buildNumber()));
}

const QString notConfiguredUpdate =
    QStringLiteral("Update checking is not configured for this development build.");

TEST(TrayMenuWindowTest, PanelOpensNextToTheTrayInsideTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(320, 200);
    // A tray at the bottom right: above the icon, kept inside the right edge.
    EXPECT_EQ(TrayMenuWindow::panelPosition(panel, QRect(1890, 1050, 24, 24), screen), QPoint(1600, 850));
    // A tray at the top left: below the icon, kept inside the left edge.
    EXPECT_EQ(TrayMenuWindow::panelPosition(panel, QRect(4, 2, 24, 24), screen), QPoint(0, 26));
    // In the middle of a top panel: centred below.
    EXPECT_EQ(TrayMenuWindow::panelPosition(panel, QRect(950, 0, 21, 24), screen), QPoint(800, 24));
}

// The panel is a window of the application as assistive technology lists them (a popup is not): named,
// shown and active while open, the focus on its first control at once. Escape and a click on the tray icon
// close it; so does the focus going to another window, and the click that took the focus (on the icon, where
// the pointer still is) does not open it again, while a click on the icon right after a click elsewhere does.
TEST(TrayMenuWindowTest, PanelIsAnActiveApplicationWindowWithTheFocusInsideAndClosesAsAMenuDoes) {
    QPushButton* first = nullptr;
    TrayMenuWindow menu([&first] {
        auto* content = new QWidget();
        auto* column = new QVBoxLayout(content);
        column->addWidget(new QLabel(QStringLiteral("Status: Ready"), content));
        first = new QPushButton(QStringLiteral("Set Up Permissions"), content);
        column->addWidget(first);
        column->addWidget(new QPushButton(QStringLiteral("Quit Quillbridge Host"), content));
        return content;
    });
    menu.showAsPanel(QRect(900, 1040, 24, 24));
    processQtEvents();
    QWidget* panel = menu.window();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    QAccessibleInterface* element = applicationWindowElement(panel);
    ASSERT_NE(element, nullptr) << "listed among the application's windows";
    EXPECT_EQ(element->role(), QAccessible::Window);
    EXPECT_EQ(element->text(QAccessible::Name), "Quillbridge Host");
    EXPECT_FALSE(element->state().invisible);
    EXPECT_TRUE(element->state().active);
    EXPECT_EQ(QApplication::focusWidget(), first);
    ASSERT_NE(element->focusChild(), nullptr);
    EXPECT_EQ(element->focusChild()->object(), first);
    EXPECT_EQ(accessibleRows(panel), (std::vector<AccessibleRow>{
                                         {QAccessible::StaticText, "Status: Ready", ""},
                                         {QAccessible::Button, "Set Up Permissions", ""},
                                         {QAccessible::Button, "Quit Quillbridge Host", ""},
                                     }));

    QTest::keyClick(panel, Qt::Key_Escape);
    processQtEvents();
    EXPECT_FALSE(menu.isPanelOpen()) << "Escape closes it";

    // Another window has the focus, as when the user clicks the tray icon (the off-screen platform activates
    // a window again only once another one was active in between).
    QWidget elsewhere;
    const auto focusElsewhere = [&elsewhere] {
        elsewhere.show();
        elsewhere.activateWindow();
        processQtEvents();
    };
    focusElsewhere();
    menu.togglePanel(QRect(900, 1040, 24, 24));
    processQtEvents();
    EXPECT_TRUE(menu.isPanelOpen());
    EXPECT_TRUE(panel->isActiveWindow());
    menu.togglePanel(QRect(900, 1040, 24, 24));
    EXPECT_FALSE(menu.isPanelOpen()) << "a click on the tray icon closes the open panel";

    const QPoint onTheIcon(910, 1050);
    const QPoint elsewherePoint(300, 300);
    const auto openWithTheFocus = [&] {
        QCursor::setPos(onTheIcon);
        focusElsewhere();
        menu.togglePanel(QRect(900, 1040, 24, 24));
        processQtEvents();
        return panel->isActiveWindow();
    };
    ASSERT_TRUE(openWithTheFocus());
    focusElsewhere();
    EXPECT_FALSE(menu.isPanelOpen()) << "another window took the focus";
    menu.togglePanel(QRect(900, 1040, 24, 24));
    EXPECT_FALSE(menu.isPanelOpen()) << "the click on the tray icon that took the focus closed it";

    // A click elsewhere closes it; the user's click on the icon a moment later opens it again, however soon
    // it comes after the close.
    ASSERT_TRUE(openWithTheFocus());
    QCursor::setPos(elsewherePoint);
    focusElsewhere();
    EXPECT_FALSE(menu.isPanelOpen()) << "a click elsewhere closed it";
    QCursor::setPos(onTheIcon);
    menu.togglePanel(QRect(900, 1040, 24, 24));
    processQtEvents();
    EXPECT_TRUE(menu.isPanelOpen()) << "the click on the icon after a click elsewhere opens it";

    // As an ordinary window (no tray), Escape and the focus leaving leave it open.
    menu.showAsWindow();
    processQtEvents();
    QTest::keyClick(panel, Qt::Key_Escape);
    focusElsewhere();
    EXPECT_TRUE(panel->isVisible());
}

// What a click on the tray icon does by the window system's times (the panel shown or not, closed by a focus
// loss or not, the click's time, when it last lost the focus since it was shown), across the clock's wrap.
TEST(TrayMenuWindowTest, AClickActsOnThePanelAsItWasWhenTheClickWasMade) {
    using Effect = TrayMenuWindow::ClickEffect;
    constexpr std::optional<WindowSystemTime> never;
    struct Case {
        const char* what;
        bool isShown;
        bool closedOnFocusLoss;
        WindowSystemTime click;
        std::optional<WindowSystemTime> focusLostAt;
        Effect effect;
    };
    const Case cases[] = {
        {"the open panel, a click on the icon", true, false, 5000, never, Effect::close},
        {"a click elsewhere first, not yet told by Qt", true, false, 5060, 5000, Effect::open},
        {"a tray that takes the focus as it gets the click", true, false, 5000, 5000, Effect::close},
        {"a tray that takes the focus at the button's release", true, false, 5000, 5024, Effect::close},
        {"closed by the focus loss the click made", false, true, 5000, 5024, Effect::none},
        {"closed by a click elsewhere before", false, true, 5060, 5000, Effect::open},
        {"closed by Escape, a click on the icon", false, false, 5000, 5010, Effect::open},
        {"never opened", false, false, 5000, never, Effect::open},
        {"a click elsewhere first, across the wrap", true, false, 0x10, 0xFFFFFFF0, Effect::open},
        {"closed by the focus loss the click made, across the wrap", false, true, 0xFFFFFFF0, 0x10,
         Effect::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrayMenuWindow::effectOfClick(c.isShown, c.closedOnFocusLoss, c.click, c.focusLostAt),
                  c.effect)
            << c.what;
    }
}

// Stands in for the window system's account of the panel's focus: the test tells of losses and gains.
class FakeWindowFocusWatch final : public WindowFocusWatch {
public:
    explicit FakeWindowFocusWatch(Observer observer) : observer(std::move(observer)) {}
    bool follow(QWidget& window) override {
        followed = &window;
        return true;
    }
    Observer observer;
    QWidget* followed = nullptr;
};

// The panel with the window system's account of its focus, the clicks on the icon told with their times, the
// losses before Qt turns them into deactivation (as a busy main thread gets to both at once): a click after a
// loss opens the panel again, even one Qt has not yet told of, and Qt's late word does not close it; a click
// that itself took the focus closes it, whether Qt told of the loss before the click or after, and the next
// click opens it; a focus that came back (a menu of its own let it go) leaves the panel open for the click to
// close.
TEST(TrayMenuWindowTest, ClicksOnTheIconGoByTheWindowSystemsTimesOfTheFocus) {
    FakeWindowFocusWatch* watch = nullptr;
    TrayMenuWindow::setFocusWatchFactory([&watch](WindowFocusWatch::Observer observer) {
        auto made = std::make_unique<FakeWindowFocusWatch>(std::move(observer));
        watch = made.get();
        return made;
    });
    struct Unset {
        ~Unset() { TrayMenuWindow::setFocusWatchFactory({}); }
    } unset;
    TrayMenuWindow menu([] {
        auto* content = new QWidget();
        auto* column = new QVBoxLayout(content);
        column->addWidget(new QPushButton(QStringLiteral("Quit Quillbridge Host"), content));
        return content;
    });
    ASSERT_NE(watch, nullptr);
    const QRect icon(900, 1040, 24, 24);
    QWidget elsewhere;
    // Qt's word that another window has the focus (the off-screen platform activates a window again only
    // once another one was active in between).
    const auto qtTellsOfTheLoss = [&elsewhere] {
        elsewhere.show();
        elsewhere.activateWindow();
        processQtEvents();
    };
    // Opened afresh by a click, from closed.
    const auto openWithTheFocus = [&](WindowSystemTime click) {
        if (menu.window() != nullptr) {
            menu.window()->hide();
        }
        qtTellsOfTheLoss();
        menu.togglePanel(icon, click);
        processQtEvents();
        return menu.isPanelOpen() && menu.window()->isActiveWindow();
    };

    ASSERT_TRUE(openWithTheFocus(1000));
    EXPECT_EQ(watch->followed, menu.window()) << "the shown panel's focus is followed";

    // A click elsewhere at 2000, the icon at 2060, both handled before Qt tells of the loss.
    watch->observer.lost(2000);
    menu.togglePanel(icon, 2060);
    processQtEvents();
    EXPECT_TRUE(menu.isPanelOpen());
    EXPECT_TRUE(menu.window()->isActiveWindow()) << "activated again";
    qtTellsOfTheLoss();
    EXPECT_TRUE(menu.isPanelOpen()) << "Qt's late word of the loss before the click does not close it";

    // The tray takes the focus with the click at 3000: the click, then Qt's word.
    ASSERT_TRUE(openWithTheFocus(2900));
    watch->observer.lost(3004);
    menu.togglePanel(icon, 3000);
    EXPECT_FALSE(menu.isPanelOpen()) << "the closing click closes it";
    qtTellsOfTheLoss();
    EXPECT_FALSE(menu.isPanelOpen());

    // The same with Qt's word first.
    ASSERT_TRUE(openWithTheFocus(3900));
    watch->observer.lost(4004);
    qtTellsOfTheLoss();
    ASSERT_FALSE(menu.isPanelOpen()) << "closed on the loss";
    menu.togglePanel(icon, 4000);
    processQtEvents();
    EXPECT_FALSE(menu.isPanelOpen()) << "the click that took the focus does not open it again";
    ASSERT_TRUE(openWithTheFocus(4500)) << "the next click opens it";

    // A click elsewhere that Qt told of first, then the icon.
    watch->observer.lost(5000);
    qtTellsOfTheLoss();
    ASSERT_FALSE(menu.isPanelOpen());
    menu.togglePanel(icon, 5060);
    processQtEvents();
    EXPECT_TRUE(menu.isPanelOpen()) << "the click on the icon after a click elsewhere opens it";

    // The focus went to a menu of the panel's own and came back: the panel has it at the click.
    ASSERT_TRUE(openWithTheFocus(5900));
    watch->observer.lost(6000);
    watch->observer.gained();
    menu.togglePanel(icon, 6100);
    EXPECT_FALSE(menu.isPanelOpen()) << "a click on the icon closes the panel that has the focus";
}

// A disclosure header is one control and one element: the title and the trailing text as its name, the value
// after it, expandable, pressed to open; nothing under it is an element of its own.
TEST(AccessibilityTreeTest, ADisclosureHeaderIsOneExpandableElement) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* content = new QLabel(QStringLiteral("Shares microphone audio"));
    auto* group = new DisclosureGroup(QStringLiteral("Virtual Microphone"), content, &window);
    group->setIcon(QApplication::style()->standardIcon(QStyle::SP_BrowserReload));
    group->setTrailingText(QStringLiteral("Restart Recommended"));
    group->setAccessibleValue(
        QStringLiteral("Restart the computer to finish virtual microphone installation."));
    column->addWidget(group);
    window.show();
    processQtEvents();

    const AccessibleRow header{QAccessible::Button, "Virtual Microphone, Restart Recommended",
                               "Restart the computer to finish virtual microphone installation."};
    EXPECT_EQ(accessibleRows(&window), std::vector<AccessibleRow>{header});
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(group->toggle());
    EXPECT_EQ(element->childCount(), 0);
    EXPECT_TRUE(element->state().expandable);
    EXPECT_FALSE(element->state().expanded);
    EXPECT_TRUE(element->state().focusable);
    ASSERT_TRUE(
        element->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));

    element->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    processQtEvents();
    EXPECT_TRUE(group->isExpanded());
    EXPECT_TRUE(element->state().expanded);
    EXPECT_EQ(accessibleRows(&window),
              (std::vector<AccessibleRow>{header, {QAccessible::StaticText, "Shares microphone audio", ""}}));

    group->setTrailingText(QString());
    EXPECT_EQ(element->text(QAccessible::Name), "Virtual Microphone") << "only what shows is read";
}

// Fronting shows the window, then hands it, shown, to the activation request the program set; with none set
// the window is still shown.
TEST(QtHostWindowTest, FrontingHandsTheShownWindowToTheActivationRequest) {
    QWidget window;
    std::vector<std::pair<QWidget*, bool>> requests;
    QtHostWindow::setActivationRequest(
        [&](QWidget& shown) { requests.emplace_back(&shown, shown.isVisible()); });
    QtHostWindow::of(&window)->makeKeyAndOrderFront();
    QtHostWindow::setActivationRequest(nullptr);
    EXPECT_EQ(requests, (std::vector<std::pair<QWidget*, bool>>{{&window, true}}));

    QWidget other;
    QtHostWindow::of(&other)->makeKeyAndOrderFront();
    EXPECT_TRUE(other.isVisible());
    EXPECT_EQ(requests.size(), 1u) << "no request once it is cleared";
}

// The application's objects around a recorder of fakes; the scenes built on them.
class AppScenesTest : public AppTest {
protected:
    void SetUp() override { makeRecorder(); }

    void TearDown() override {
        scenes.reset();
        app.reset();
        processQtEvents();
        settle();
        // Qt's pool threads (the menu window's work started some) end here, before a later test changes the
        // environment.
        QThreadPool::globalInstance()->waitForDone();
    }

    // The application's objects, with the scenes unless told otherwise.
    void makeApp(std::shared_ptr<HostApplication> hostApplication = nullptr, bool withScenes = true) {
        if (!hostApplication) {
            hostApplication = application;
        }
        app = std::make_unique<HostApp>(HostApp::Environment{
            .mainActor = context.get_executor(),
            .application = hostApplication,
            .programPath = "/opt/quillbridge-test-prefix/bin/quillbridge-host",
            .applicationsFolder = "/opt/quillbridge-test-prefix",
            .allowsUninstalledProgram = false,
            .makeScreenRecorder = [this](const HostApp&) { return recorder; },
            .standardDefaults = [this] { return defaults; },
            .appActivationController = activationController,
            .updateReleaseConfiguration = {},
            .makeUpdaterController = nullptr,
            .makeNotificationCenter = nullptr,
            .permissionHelpPage = nullptr,
            .clock = clock,
        });
        if (withScenes) {
            scenes = std::make_unique<HostScenes>(*app, *hostApplication);
        }
        processQtEvents();
        settle();
    }

    void completeFlowEarlier() {
        defaults->setBoolean(PermissionOnboardingCoordinator::hasStartedDefaultsKey, true);
        defaults->setBoolean(PermissionOnboardingCoordinator::hasCompletedDefaultsKey, true);
    }

    std::unique_ptr<HostApp> app;
    std::unique_ptr<HostScenes> scenes;
};

TEST_F(AppScenesTest, WindowScenesAreSingleInstanceAndHoldTheirRoleWhileOnScreen) {
    completeFlowEarlier();
    makeApp();
    EXPECT_EQ(scenes->aboutScene().window(), nullptr) << "never opened at launch";
    EXPECT_EQ(scenes->setupScene().window(), nullptr);

    ASSERT_TRUE(scenes->openWindow()("about"));
    processQtEvents();
    QWidget* about = scenes->aboutScene().window();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About Quillbridge Host");
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(activationController->isPresented(WindowRole::about));
    EXPECT_EQ(activation->policy, ActivationPolicy::regular);
    EXPECT_TRUE(activationController->bringPresentedWindowsToFront()) << "its window was registered";

    scenes->openWindow()("about");
    processQtEvents();
    EXPECT_EQ(scenes->aboutScene().window(), about) << "the existing window comes forward";

    about->close();
    processQtEvents();
    EXPECT_EQ(scenes->aboutScene().window(), nullptr);
    EXPECT_FALSE(activationController->isPresented(WindowRole::about));
    EXPECT_EQ(activation->policy, ActivationPolicy::accessory);
    EXPECT_FALSE(scenes->openWindow()("no-such-window"));
}

TEST_F(AppScenesTest, FirstLaunchOpensTheSetupWindowAndShowsTheBadge) {
    makeApp();
    EXPECT_EQ(scenes->statusBarIcon().symbolName(), StatusBarIconRules::attentionSymbol);
    EXPECT_EQ(scenes->statusBarIcon().tray().toolTip(), "Quillbridge Host setup required");
    QWidget* setup = scenes->setupScene().window();
    ASSERT_NE(setup, nullptr) << "the setup task opened it";
    EXPECT_EQ(setup->windowTitle(), "Quillbridge Host Setup");
    EXPECT_TRUE(app->permissionOnboarding()->isSetupWindowPresented());
    EXPECT_TRUE(activationController->isPresented(WindowRole::permissionOnboarding));

    // Closed by the user: the task runs again and opens it again, as the flow is not complete.
    setup->close();
    processQtEvents();
    EXPECT_NE(scenes->setupScene().window(), nullptr);
}

TEST_F(AppScenesTest, IconFollowsTheRecorderAfterACompletedFlow) {
    completeFlowEarlier();
    makeApp();
    EXPECT_EQ(scenes->setupScene().window(), nullptr) << "the first check is not done yet";
    EXPECT_EQ(scenes->statusBarIcon().symbolName(), StatusBarIconRules::readySymbol);
    EXPECT_EQ(scenes->statusBarIcon().tray().toolTip(), "Quillbridge Host");

    connectHeadset();
    processQtEvents();
    EXPECT_EQ(scenes->statusBarIcon().symbolName(), StatusBarIconRules::connectedSymbol);

    ScreenRecorder::PairingPrompt prompt;
    prompt.peerName = "Headset";
    recorder->handlePairingPrompt(prompt);
    processQtEvents();
    EXPECT_EQ(scenes->statusBarIcon().symbolName(), StatusBarIconRules::attentionSymbol);
    prompt.isExpired = true;
    recorder->handlePairingPrompt(prompt);
    processQtEvents();
    EXPECT_EQ(scenes->statusBarIcon().symbolName(), StatusBarIconRules::connectedSymbol) << "expired";
}

TEST_F(AppScenesTest, WithoutATrayTheMenuWindowShowsAtLaunchAndOnEveryReopen) {
    completeFlowEarlier();
    makeApp();
    ASSERT_FALSE(scenes->hasTray()) << "the off-screen platform has no tray";
    scenes->launch();
    processQtEvents();
    QWidget* menu = scenes->menuWindow().window();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->windowTitle(), "Quillbridge Host");

    menu->hide();
    scenes->reopen();
    processQtEvents();
    EXPECT_TRUE(menu->isVisible()) << "no presented window: the default reopen shows the menu window";

    menu->hide();
    scenes->openWindow()("about");
    processQtEvents();
    scenes->reopen();
    processQtEvents();
    EXPECT_FALSE(menu->isVisible()) << "the presented About window came forward instead";
}

// The menu window runs on the application's own parts: the coordinator's start of the flow, the pairing
// prompt's real view and presenter, the update controller.
TEST_F(AppScenesTest, TheMenuWindowIsWiredToTheApplicationsParts) {
    makeApp();
    scenes->openMenuWindow();
    processQtEvents();
    ASSERT_NE(scenes->menuWindow().window(), nullptr);
    auto* view = scenes->menuWindow().window()->findChild<ContentView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->updateStatusLabel()->text(),
              "Update checking is not configured for this development build.");

    auto* setUp = view->setupBanner()->findChild<QPushButton*>();
    ASSERT_NE(setUp, nullptr);
    setUp->click();
    processQtEvents();
    settle();
    EXPECT_TRUE(app->permissionOnboarding()->hasStartedPermissionFlow());
    EXPECT_EQ(defaults->boolean(PermissionOnboardingCoordinator::hasStartedDefaultsKey),
              std::optional<bool>(true));

    ScreenRecorder::PairingPrompt prompt;
    prompt.id = Uuid::random();
    prompt.peerName = "Headset";
    recorder->handlePairingPrompt(prompt);
    processQtEvents();
    settle();
    EXPECT_NE(dynamic_cast<PairingPromptView*>(view->inlinePairingPrompt()), nullptr);

    // The detached window takes the prompt; "Return Pairing Prompt to Menu" closes it and brings it back.
    const auto& presenter = app->pairingPromptPresenter();
    presenter->presentPairingPromptWindow(prompt.id);
    processQtEvents();
    settle();
    ASSERT_NE(presenter->pairingPromptWindow(), nullptr);
    EXPECT_EQ(view->inlinePairingPrompt(), nullptr);
    ASSERT_TRUE(view->returnPromptButton()->isVisibleTo(view));
    view->returnPromptButton()->click();
    processQtEvents();
    settle();
    processQtEvents();
    EXPECT_EQ(presenter->pairingPromptWindow(), nullptr);
    EXPECT_FALSE(presenter->isPairingPromptInWindow());
    EXPECT_NE(dynamic_cast<PairingPromptView*>(view->inlinePairingPrompt()), nullptr);
}

TEST_F(AppScenesTest, ContextMenuOffersAboutAndQuit) {
    makeApp();
    QStringList titles;
    for (QAction* action : scenes->contextMenu().actions()) {
        if (!action->isSeparator()) {
            titles << action->text();
        }
    }
    ASSERT_EQ(titles, (QStringList{"About Quillbridge Host", "Quit Quillbridge Host"}));
    scenes->contextMenu().actions().front()->trigger();
    processQtEvents();
    EXPECT_NE(scenes->aboutScene().window(), nullptr);
    scenes->contextMenu().actions().back()->trigger();
    EXPECT_EQ(application->terminations, 1);
}

// What a screen reader reads in the menu panel before setup: the banner's headline and text (not its symbol),
// its button, the two group headers as one element each (the update header with the version and the status as
// its value) and Quit; the dividers are not read.
TEST_F(AppScenesTest, TheMenuPanelBeforeSetupReadsAsTheMenuSays) {
    makeApp();
    scenes->menuWindow().showAsPanel(QRect(900, 1040, 24, 24));
    processQtEvents();
    QWidget* panel = scenes->menuWindow().window();
    ASSERT_NE(panel, nullptr);
    QAccessibleInterface* element = applicationWindowElement(panel);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), "Quillbridge Host");
    EXPECT_TRUE(element->state().active);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->window(), panel) << "the focus is inside at once";
    EXPECT_EQ(accessibleRows(panel),
              (std::vector<AccessibleRow>{
                  {QAccessible::StaticText, "Setup Required", ""},
                  {QAccessible::StaticText,
                   "Before Quillbridge Host can connect, it needs permission for Screen & System Audio, "
                   "Accessibility, and Local Network.",
                   ""},
                  {QAccessible::Button, "Set Up Permissions", ""},
                  {QAccessible::Button, softwareUpdateHeaderName(), notConfiguredUpdate},
                  {QAccessible::Button, "About", ""},
                  {QAccessible::Button, "Quit Quillbridge Host", ""},
              }));
}

// Opened while the host checks its local network access (just after a start), the panel gives the keyboard to
// its first control, the progress row, which a screen reader reads as a busy indicator with its text and
// where a Space does nothing; once the check ends the keyboard goes on to the first control of the settings
// that take the row's place, not to a group further down, whose header the next Space would open.
TEST_F(AppScenesTest, ThePanelOpenedDuringTheNetworkCheckKeepsTheKeyboardAtItsTop) {
    completeFlowEarlier();
    session->peers = {PairedPeerRecord{Uuid::random(), "Living Room", {}, {}, {}}};
    run(recorder->reloadPairedPeers());
    makeApp();
    run(recorder->refreshAvailableContent());
    ASSERT_TRUE(recorder->isResolvingLocalNetworkPermission());
    scenes->menuWindow().showAsPanel(QRect(900, 1040, 24, 24));
    processQtEvents();
    QWidget* panel = scenes->menuWindow().window();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->findChild<ContentView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(view->localNetworkProgressRow()->isVisible());
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(focused);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::ProgressBar) << focused->metaObject()->className();
    EXPECT_EQ(element->text(QAccessible::Name), "Checking local network access\u2026");
    EXPECT_TRUE(element->state().focused);
    EXPECT_EQ(applicationWindowElement(panel)->focusChild()->object(), focused);
    QTest::keyClick(focused, Qt::Key_Space);
    processQtEvents();
    for (auto* group : {view->pairedDevicesGroup(), view->softwareUpdateGroup(), view->aboutGroup()}) {
        EXPECT_FALSE(group->isExpanded()) << group->titleLabel()->text().toStdString();
    }

    report(ScreenRecorderSession::State::localNetworkPermissionGranted());
    report(ScreenRecorderSession::State::listening());
    processQtEvents();
    settle();
    processQtEvents();
    ASSERT_TRUE(view->configurationView()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), view->configurationView()->displayPicker());
}

// With the flow done, a paired device and a pairing request: the pairing prompt reads its PIN field (named
// "PIN", its value the digits entered) and not the six boxes; "My Devices" is one collapsed header.
TEST_F(AppScenesTest, TheMenuPanelReadsThePairingPromptsFieldAndTheDeviceHeader) {
    completeFlowEarlier();
    session->peers = {PairedPeerRecord{Uuid::random(), "Living Room", {}, {}, {}}};
    run(recorder->reloadPairedPeers());
    makeApp();
    ScreenRecorder::PairingPrompt prompt;
    prompt.id = Uuid::random();
    prompt.peerName = "Headset";
    prompt.remainingAttempts = 3;
    prompt.expiresAt = Date{Date::now().secondsSinceReferenceDate + 3600};
    recorder->handlePairingPrompt(prompt);
    processQtEvents();
    settle();
    scenes->menuWindow().showAsPanel(QRect(900, 1040, 24, 24));
    processQtEvents();
    settle();
    processQtEvents();
    auto* view = scenes->menuWindow().window()->findChild<ContentView*>();
    ASSERT_NE(view, nullptr);
    auto* pairing = dynamic_cast<PairingPromptView*>(view->inlinePairingPrompt());
    ASSERT_NE(pairing, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), pairing->codeField())
        << "the PIN field, the panel's first control";

    QTest::keyClicks(pairing->codeField(), QStringLiteral("1a23"));
    auto rows = accessibleRows(pairing);
    ASSERT_GE(rows.size(), 7u);
    rows.erase(rows.begin() + 6);  // the countdown, which moves on
    EXPECT_EQ(rows, (std::vector<AccessibleRow>{
                        {QAccessible::StaticText, "Pair Vision Pro", ""},
                        {QAccessible::StaticText, "Vision Pro", ""},
                        {QAccessible::StaticText, "Headset", ""},
                        {QAccessible::StaticText, "Enter the PIN shown on the Vision Pro.", ""},
                        {QAccessible::StaticText, "PIN", ""},
                        {QAccessible::EditableText, "PIN", "3 of 6 digits entered"},
                        {QAccessible::StaticText, "Remaining attempts: 3", ""},
                        {QAccessible::Button, "Cancel", ""},
                        {QAccessible::Button, "Submit", ""},
                    }));
    pairing->cancelButton()->click();
    EXPECT_EQ(pairing->codeField()->accessibleDescription(), "0 of 6 digits entered") << "emptied";

    const auto panelRows = accessibleRows(scenes->menuWindow().window());
    const AccessibleRow devices{QAccessible::Button, "My Devices", ""};
    EXPECT_NE(std::find(panelRows.begin(), panelRows.end(), devices), panelRows.end());
    EXPECT_FALSE(
        QAccessible::queryAccessibleInterface(view->pairedDevicesGroup()->toggle())->state().expanded);
    for (const auto& row : panelRows) {
        // A busy indicator is read by its role and state.
        EXPECT_TRUE(!row.name.isEmpty() || row.role == QAccessible::ProgressBar)
            << "an element without a name: " << row;
    }
}

// The About window reads its name and details; its icon is left out.
TEST_F(AppScenesTest, TheAboutWindowReadsWithoutItsIcon) {
    completeFlowEarlier();
    makeApp();
    scenes->openWindow()("about");
    processQtEvents();
    QWidget* about = scenes->aboutScene().window();
    ASSERT_NE(about, nullptr);
    QAccessibleInterface* element = applicationWindowElement(about);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::Window);
    EXPECT_EQ(element->text(QAccessible::Name), "About Quillbridge Host");
    std::vector<AccessibleRow> expected{
        {QAccessible::StaticText, "Quillbridge Host", ""},
        {QAccessible::StaticText, "Version", ""},
        {QAccessible::StaticText, QString::fromStdString(HostAboutDetails::currentVersionText()), ""},
    };
    for (const auto& link : HostAboutDetails::productLinks()) {
        expected.push_back({QAccessible::StaticText, QString::fromStdString(link.label), ""});
    }
    expected.push_back({QAccessible::StaticText, "Acknowledgements", ""});
    for (const auto& link : HostAboutDetails::acknowledgements()) {
        expected.push_back({QAccessible::StaticText, QString::fromStdString(link.label), ""});
    }
    EXPECT_EQ(accessibleRows(about), expected);
}

// The setup window before the flow: the headline one heading (its symbols left out), each permission one
// element of its title and its explanation.
TEST_F(AppScenesTest, TheSetupWindowReadsItsHeadlineAndEachPermissionAsOneElement) {
    makeApp();
    QWidget* setup = scenes->setupScene().window();
    ASSERT_NE(setup, nullptr);
    std::vector<AccessibleRow> expected{
        {QAccessible::Heading, "Quillbridge Host lives in the system tray", ""},
        {QAccessible::StaticText,
         "Click the app icon in the system tray to view status, change settings, or quit the app.", ""},
        {QAccessible::StaticText, "Next, Quillbridge Host will ask for access to:", ""},
    };
    for (const auto permission : MandatoryPermissionSequence::allPermissions) {
        expected.push_back({QAccessible::StaticText,
                            PermissionStartupView::title(permission) + QStringLiteral(", ") +
                                PermissionStartupView::explanation(permission),
                            ""});
    }
    expected.push_back({QAccessible::StaticText,
                        "Quillbridge Host will not request these permissions until you continue.", ""});
    expected.push_back({QAccessible::Button, "Quit", ""});
    expected.push_back({QAccessible::Button, "Set Up Permissions", ""});
    EXPECT_EQ(accessibleRows(setup), expected);
}

// Quitting through the Qt application object: the first request ends the event loop once the recorder has
// shut down; a second one during the shutdown ends the process at once.
class QtHostApplicationTest : public AppScenesTest {};

TEST_F(QtHostApplicationTest, FirstQuitEndsTheLoopAfterTheShutdownSecondEndsAtOnce) {
    int immediateExits = 0;
    auto qtApplication = std::make_shared<QtHostApplication>([&] { ++immediateExits; });
    makeApp(qtApplication, false);
    qtApplication->setDelegate(app->applicationDelegate());
    session->beforeStop = [clock = clock]() -> asio::awaitable<void> { co_await clock->sleepFor(1s); };

    QEventLoop loop;
    QTimer mainActor;
    QObject::connect(&mainActor, &QTimer::timeout, [&] {
        settle();
        if (clock->pendingSleeperCount() == 1 && immediateExits == 0) {
            qtApplication->terminate();  // the second request, during the shutdown
            EXPECT_EQ(immediateExits, 1);
            clock->advance(1s);
        }
    });
    mainActor.start(1);
    // Timers bound to the loop: one that fires after the test would reach objects that have gone.
    QTimer::singleShot(0, &loop, [&] {
        qtApplication->terminate();
        EXPECT_TRUE(qtApplication->isAwaitingTerminationReply());
    });
    QTimer::singleShot(10000, &loop, [&] { loop.exit(2); });
    EXPECT_EQ(loop.exec(), 0) << "the reply after the shutdown ended the loop";
    EXPECT_EQ(immediateExits, 1);
    EXPECT_EQ(session->count("stop"), 1);
}

// The first of SIGINT, SIGTERM and SIGHUP is the quit request, read on the event loop; later ones, and
// every one once the program ends, are logged and end nothing.
TEST(TerminationSignalsTest, TheFirstSignalIsTheQuitRequestAndLaterOnesAreLogged) {
    ScopedLogCapture logs;
    const std::string again = "Quit requested again; the host ends once it has put back what it changed";
    const auto processEventsUntil = [](const std::function<bool()>& condition) {
        for (int round = 0; round < 100 && !condition(); ++round) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    };
    for (int first : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(first);
        logs.clear();
        int requests = 0;
        TerminationSignals quitSignals([&] { ++requests; });
        ASSERT_TRUE(quitSignals.isInstalled());
        ::raise(first);
        EXPECT_EQ(requests, 0) << "not inside the signal handler";
        processEventsUntil([&] { return requests == 1; });
        EXPECT_EQ(requests, 1);
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        processEventsUntil([&] { return logs.messages("App").size() == 2; });
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(logs.messages("App"), (std::vector<std::string>{again, again}));
    }
}

TEST(TerminationSignalsTest, AWriteToAPipeWithoutAReaderFailsInsteadOfEndingTheProcess) {
    // Whatever ran before in this program, SIGPIPE starts at its default action here.
    ::signal(SIGPIPE, SIG_DFL);
    TerminationSignals quitSignals([] {});
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const char byte = 1;
    // With SIGPIPE at its default action this write would end the test program.
    EXPECT_EQ(::write(ends[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
}

TEST(TerminationSignalsTest, SignalsAreHeldUntilWatchedAndLoggedOnceQuitRequestsEnd) {
    ScopedLogCapture logs;
    int requests = 0;
    {
        TerminationSignals quitSignals([&] { ++requests; });
        quitSignals.stopWatchingEventLoop();
        // Received, not read: no default action ends the process, and no request comes yet.
        ::raise(SIGHUP);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(requests, 0);
        quitSignals.watchEventLoop();
        for (int round = 0; round < 100 && requests == 0; ++round) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_EQ(requests, 1) << "the signal held in the pipe";
        quitSignals.stopWatchingEventLoop();
        quitSignals.endQuitRequests();
        ::raise(SIGTERM);
        ::raise(SIGINT);
        EXPECT_TRUE(logs.messages("App").empty());
    }
    // Destroyed after the restore: the unread ones are told.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(logs.messages("App").size(), 2u);
    struct sigaction action {};
    ::sigaction(SIGHUP, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "the default action is back";

    // Gone as the program exits: a signal then is ignored, not the end of the process.
    {
        TerminationSignals quitSignals([&] { ++requests; });
        quitSignals.ignoreOnceGone();
    }
    ::raise(SIGTERM);
    ::sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
    EXPECT_EQ(requests, 1);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

class SingleInstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillbridge-runtime-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        socketPath = folder / "quillbridge-host.socket";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Hands off from another thread while this one runs the event loop, where the listener answers.
    bool handOffWhileServing() {
        auto handedOff = std::async(std::launch::async, [&] {
            return SingleInstanceChannel::handOffToRunningInstance(socketPath, 5s);
        });
        while (handedOff.wait_for(0s) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        processQtEvents();
        return handedOff.get();
    }

    std::filesystem::path folder;
    std::filesystem::path socketPath;
};

TEST_F(SingleInstanceChannelTest, ASecondLaunchHandsItsReopenToTheRunningHost) {
    EXPECT_FALSE(SingleInstanceChannel::handOffToRunningInstance(socketPath, 1s)) << "nobody listens yet";
    int reopens = 0;
    SingleInstanceChannel channel;
    ASSERT_TRUE(channel.listen(socketPath, [&] { ++reopens; }));
    EXPECT_TRUE(handOffWhileServing());
    EXPECT_TRUE(handOffWhileServing());
    EXPECT_EQ(reopens, 2);
}

TEST_F(SingleInstanceChannelTest, TakesOverTheSocketOfAHostThatIsGone) {
    // A socket file nobody listens on any more.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(descriptor);
    ASSERT_TRUE(std::filesystem::exists(socketPath));

    int reopens = 0;
    SingleInstanceChannel channel;
    ASSERT_TRUE(channel.listen(socketPath, [&] { ++reopens; }));
    EXPECT_TRUE(handOffWhileServing());
    EXPECT_EQ(reopens, 1);
}

}  // namespace
}  // namespace quillbridge
