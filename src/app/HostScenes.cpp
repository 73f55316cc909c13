/*
 * Builds the host's Qt windows and tray item and connects them to the application object. The
 * constructor registers the setup and About scenes with `openWindow_`, fills the context menu and
 * creates the tray icon, whose click toggles the menu window. It then forwards Qt's
 * application-state changes as scene-phase changes and activations. The menu's content is made by
 * `makeMenuContent`, which completes the given menu parts from `HostApp`. Whether a tray exists is
 * read once; every later show, open and toggle chooses between a panel anchored at the icon and an
 * ordinary window.
 */
#include "app/HostScenes.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include "app/ContentView.hpp"
#include "app/HostAboutWindow.hpp"
#include "app/HostApplication.hpp"
#include "app/HostSoftwareUpdateModel.hpp"
#include "app/PairingPromptView.hpp"
#include "app/PermissionStartupView.hpp"
#include "app/XdgAutostartLoginItem.hpp"

namespace quillbridge {
namespace {

// Only two Qt states have their own phase; all others, such as hidden or suspended, count as
// background.
ScenePhase scenePhaseOf(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive:
            return ScenePhase::active;
        case Qt::ApplicationInactive:
            return ScenePhase::inactive;
        default:
            return ScenePhase::background;
    }
}

}  // namespace

HostScenes::HostScenes(HostApp& app, HostApplication& application, ContentView::Dependencies menuParts)
    : app_(app),
      menuWindow_([this, &application, menuParts = std::move(menuParts)] {
          // `menuParts` is const inside the lambda and `makeMenuContent` takes it by value, so
          // each content made starts from a copy of the same parts.
          return makeMenuContent(application, menuParts);
      }),
      setupScene_("permission-onboarding", QStringLiteral("Quillbridge Host Setup"),
                  [this, &application] {
                      // The environment is read from `app_` each time the view is made, not at
                      // construction.
                      return new PermissionStartupView(PermissionStartupView::Environment{
                          .permissionOnboarding = app_.permissionOnboarding(),
                          .screenRecorder = app_.screenRecorder(),
                          .openHelpSection = app_.openPermissionHelpSection(),
                          .terminate = [&application] { application.terminate(); },
                      });
                  }),
      aboutScene_("about", QStringLiteral("About Quillbridge Host"),
                  [this] { return new HostAboutWindow(app_.appActivationController()); }) {
    // Registered so that the identifiers "permission-onboarding" and "about" open these scenes
    // through `openWindow_`.
    openWindow_.add(setupScene_);
    openWindow_.add(aboutScene_);

    // The context menu holds the application commands, a separator, then Quit.
    HostAppCommands::addTo(contextMenu_, openWindow_);
    contextMenu_.addSeparator();
    contextMenu_.addAction(QString::fromUtf8(quitTitle), [&application] { application.terminate(); });

    hasTray_ = QSystemTrayIcon::isSystemTrayAvailable();
    // `statusBarIcon_` is declared after `contextMenu_`, so the icon is destroyed before the menu
    // it points to.
    statusBarIcon_ = std::make_unique<StatusBarIcon>(
        app_.screenRecorder(), app_.permissionOnboarding(), openWindow_,
        [this](std::optional<WindowSystemTime> clickTime) { toggleMenuWindow(clickTime); }, &contextMenu_);

    // The connection is kept so that the destructor can cut it before the lambda's `this` dangles.
    applicationState_ = QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged,
                                         [this](Qt::ApplicationState state) {
                                             const ScenePhase oldPhase = app_.scenePhase();
                                             const ScenePhase newPhase = scenePhaseOf(state);
                                             // Two Qt states can map to one phase, for example
                                             // hidden then suspended, both background: no change
                                             // is reported.
                                             if (newPhase == oldPhase) {
                                                 return;
                                             }
                                             app_.handleScenePhaseChange(oldPhase, newPhase);
                                             // The scene phase is handled first, then the delegate
                                             // hears of the activation.
                                             if (newPhase == ScenePhase::active) {
                                                 app_.applicationDelegate()->applicationDidBecomeActive();
                                             }
                                         });
}

// The menu's content, with what the menu parts leave out taken from the application.
ContentView* HostScenes::makeMenuContent(HostApplication& application,
                                         ContentView::Dependencies dependencies) {
    // These five are always set from the application and overwrite whatever the menu parts held;
    // the parts below are filled only where left empty.
    dependencies.mainActor = app_.mainActor();
    dependencies.screenRecorder = app_.screenRecorder();
    dependencies.permissionOnboarding = app_.permissionOnboarding();
    dependencies.openWindow = [this](std::string_view identifier) { openWindow_(identifier); };
    dependencies.terminate = [&application] { application.terminate(); };
    // The default login item is an autostart entry in the default folder that names this
    // executable's path.
    if (!dependencies.loginItem) {
        dependencies.loginItem =
            std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::defaultAutostartFolder(),
                                                    QCoreApplication::applicationFilePath().toStdString());
    }
    if (!dependencies.pairingPromptPresenter) {
        dependencies.pairingPromptPresenter = app_.pairingPromptPresenter();
    }
    if (!dependencies.makePairingPromptView) {
        // The factory captures the recorder and the main actor by value, so each view it makes
        // gets the ones current now.
        dependencies.makePairingPromptView = [recorder = app_.screenRecorder(),
                                              mainActor = app_.mainActor()](QWidget* parent) -> QWidget* {
            return new PairingPromptView(recorder, mainActor, parent);
        };
    }
    if (!dependencies.updateController) {
        dependencies.updateController = std::make_shared<HostSoftwareUpdateModel>(app_.updateController());
    }
    if (!dependencies.openHelp) {
        dependencies.openHelp = app_.openPermissionHelpSection();
    }
    // The lambdas below capture `onboarding` by value, not the reference bound here.
    const auto& onboarding = app_.permissionOnboarding();
    if (!dependencies.markPermissionFlowStarted) {
        dependencies.markPermissionFlowStarted = [onboarding] { onboarding->markPermissionFlowStarted(); };
    }
    if (!dependencies.permissionRowState) {
        dependencies.permissionRowState =
            [onboarding](MandatoryPermissionIssue issue) -> std::optional<MenuSectionRules::RowState> {
            return onboarding->rowState(issue);
        };
    }
    return new ContentView(std::move(dependencies));
}

// Cut so that a state change after destruction does not reach a destroyed `HostScenes`.
HostScenes::~HostScenes() {
    QObject::disconnect(applicationState_);
}

void HostScenes::launch() {
    // Without a tray the menu window opens before the delegate's launch check, which may still
    // show its alert and end the application.
    if (!hasTray_) {
        Logger("App").notice(
            "No system tray on this desktop (no StatusNotifierItem watcher on the session bus and no XEmbed "
            "tray "
            "on the X display): the menu window opens as an ordinary window at launch and on every reopen");
        openMenuWindow();
    }
    app_.applicationDelegate()->applicationDidFinishLaunching();
}

void HostScenes::reopen() {
    // Only the menu window is considered; the delegate ignores this value.
    const bool hasVisibleWindows = menuWindow_.window() != nullptr && menuWindow_.window()->isVisible();
    if (app_.applicationDelegate()->applicationShouldHandleReopen(hasVisibleWindows)) {
        openMenuWindow();
    }
}

void HostScenes::toggleMenuWindow(std::optional<WindowSystemTime> clickTime) {
    if (hasTray_) {
        // With a tray the panel is anchored at the icon's geometry and opens or closes; without
        // one, a click only shows the window.
        menuWindow_.togglePanel(statusBarIcon_->geometry(), clickTime);
    } else {
        menuWindow_.showAsWindow();
    }
}

void HostScenes::openMenuWindow() {
    if (hasTray_) {
        // Same choice as the toggle, but the panel is only shown, never closed.
        menuWindow_.showAsPanel(statusBarIcon_->geometry());
    } else {
        menuWindow_.showAsWindow();
    }
}

}  // namespace quillbridge
