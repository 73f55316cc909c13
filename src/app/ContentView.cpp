/*
 * Builds the menu window's column of sections and keeps it in step with the recorder, onboarding,
 * pairing-prompt placement, update and microphone-installer models. Model observers hold only a
 * weak handle to the view and ask for a queued refresh, so a burst of changes in one turn gives a
 * single relayout. Each refresh feeds model state into MenuSectionRules::sections, then shows,
 * hides, creates or rebuilds widgets from the result. When the readiness block swaps parts,
 * showReadiness moves keyboard focus. The issue rows and the paired-device list are rebuilt only
 * when their contents differ from what is shown.
 */
#include "app/ContentView.hpp"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QProgressBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include "app/BuildInfo.hpp"
#include "app/HostAboutWindow.hpp"
#include "app/MainActorTask.hpp"
#include "app/MenuWidgets.hpp"

namespace quillbridge {
using namespace menu_widgets;

// Empty dependencies are filled before any section is built, so the rest of the class dereferences
// the presenter and update controller without checks. followModels runs before the first refresh,
// so the installer exists and observers are registered when the view is first laid out.
ContentView::ContentView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), dependencies_(std::move(dependencies)), self_(std::make_shared<ContentView*>(this)) {
    // With no presenter, the inline placement is used, so the prompt is always shown in the menu.
    if (!dependencies_.pairingPromptPresenter) {
        dependencies_.pairingPromptPresenter = std::make_shared<InlinePairingPromptPlacement>();
    }
    if (!dependencies_.updateController) {
        dependencies_.updateController = std::make_shared<NotConfiguredSoftwareUpdate>();
    }
    setObjectName(QStringLiteral("content-view"));
    setFixedWidth(fixedWidth);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);

    addSetupBanner(root);
    addPairingSlot(root);
    addReadinessBlock(root);
    addCameraBanner(root);
    addPairedDevices(root);
    addVirtualMicrophone(root);
    addSoftwareUpdate(root);
    addAboutAndQuit(root);
    followModels();
    refresh();
}

void ContentView::followModels() {
    // Following the models: each change lays the view out again on a later turn; a change of the permission
    // issues also sets whether the settings take input.
    const std::weak_ptr<ContentView*> weak = self_;
    // Callbacks copy only the weak handle; once the destructor resets self_, lock fails and a late
    // notification does nothing.
    auto observe = [weak] {
        if (auto alive = weak.lock()) {
            (*alive)->scheduleRefresh();
        }
    };
    // The recorder's observer recomputes disableInput_ only when the permission issues change;
    // every other property only schedules a layout.
    dependencies_.screenRecorder->addPropertyObserver([weak](ScreenRecorderProperty property) {
        auto alive = weak.lock();
        if (!alive) {
            return;
        }
        ContentView& view = **alive;
        if (property == ScreenRecorderProperty::permissionIssues) {
            view.disableInput_ = !view.dependencies_.screenRecorder->permissionIssues().empty();
        }
        view.scheduleRefresh();
    });
    dependencies_.permissionOnboarding->addObserver(observe);
    dependencies_.pairingPromptPresenter->addObserver(observe);
    dependencies_.updateController->addObserver(observe);
    // Going through the accessor creates the installer here, at construction, rather than at its
    // first use in refresh.
    systemMicrophoneInstaller().addObserver(observe);

    // Without a QGuiApplication, scenePhase_ keeps its inactive default and no phase changes
    // arrive.
    if (qGuiApp != nullptr) {
        scenePhase_ =
            qGuiApp->applicationState() == Qt::ApplicationActive ? ScenePhase::active : ScenePhase::inactive;
        QObject::connect(
            qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                // Active maps to active and Inactive to inactive; every other Qt state (hidden,
                // suspended) counts as background.
                const ScenePhase phase = state == Qt::ApplicationActive     ? ScenePhase::active
                                         : state == Qt::ApplicationInactive ? ScenePhase::inactive
                                                                            : ScenePhase::background;
                // Repeated signals for the same state are ignored, so Local Network resolution
                // does not start again without a real change.
                if (phase != scenePhase_) {
                    scenePhaseDidChange(phase);
                }
            });
    }
}

ContentView::~ContentView() {
    // Resetting the handle at the start of destruction makes every weak lock fail from here on,
    // including in a coroutine still awaiting.
    self_.reset();
}

// Falls back to MissingSystemMicrophoneInstaller when there is no factory or the factory returns
// null, so the returned reference is always valid.
SystemMicrophoneInstallerModel& ContentView::systemMicrophoneInstaller() {
    if (!systemMicrophoneInstaller_) {
        systemMicrophoneInstaller_ = dependencies_.makeSystemMicrophoneInstaller
                                         ? dependencies_.makeSystemMicrophoneInstaller()
                                         : nullptr;
        if (!systemMicrophoneInstaller_) {
            systemMicrophoneInstaller_ = std::make_shared<MissingSystemMicrophoneInstaller>();
        }
    }
    return *systemMicrophoneInstaller_;
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system; only an explicit show counts as the
    // view appearing.
    if (!event->spontaneous()) {
        didAppear();
    }
}

void ContentView::didAppear() {
    // Every opening starts with the groups collapsed, and the keyboard where the opening puts it.
    keyboardPlace_ = nullptr;
    // The groups were all created by the add* calls in the constructor; didAppear must not run
    // before those calls.
    for (auto* group : {pairedDevicesGroup_, microphoneGroup_, softwareUpdateGroup_, aboutGroup_}) {
        group->setExpanded(false);
    }
    systemMicrophoneInstaller().refreshState();
    resolveLocalNetworkIfFlowBegan();
    refresh();
}

// The phase is stored even when not active. Becoming active re-reads state but does not refresh
// directly; the layout follows once a model reports a change.
void ContentView::scenePhaseDidChange(ScenePhase newPhase) {
    scenePhase_ = newPhase;
    if (newPhase != ScenePhase::active) {
        return;
    }
    systemMicrophoneInstaller().refreshState();
    resolveLocalNetworkIfFlowBegan();
}

void ContentView::resolveLocalNetworkIfFlowBegan() {
    const auto& onboarding = *dependencies_.permissionOnboarding;
    // For example, if the flow has neither completed nor started its requests, nothing is asked of
    // the recorder yet.
    if (!onboarding.hasCompletedPermissionFlow() && !onboarding.permissionRequestsHaveStarted()) {
        return;
    }
    // The task holds the recorder by shared pointer and the view only weakly. After the await,
    // disableInput_ is recomputed the same way as in the recorder's observer.
    startUnkeptTask(
        dependencies_.mainActor,
        [recorder = dependencies_.screenRecorder,
         weak = std::weak_ptr<ContentView*>(self_)]() -> asio::awaitable<void> {
            co_await recorder->resolveLocalNetworkPermission();
            if (auto alive = weak.lock()) {
                (*alive)->disableInput_ = !recorder->permissionIssues().empty();
                (*alive)->scheduleRefresh();
            }
        },
        "menu Local Network resolution");
}

// Coalesces requests: the flag holds further calls back until the queued call runs. It is cleared
// before refresh, so a change raised during refresh schedules one more turn.
void ContentView::scheduleRefresh() {
    if (isRefreshScheduled_) {
        return;
    }
    isRefreshScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            isRefreshScheduled_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

// With no callback, the row state is unknown.
std::optional<MenuSectionRules::RowState> ContentView::rowState(MandatoryPermissionIssue issue) const {
    if (!dependencies_.permissionRowState) {
        return std::nullopt;
    }
    return dependencies_.permissionRowState(issue);
}

void ContentView::refresh() {
    const auto& recorder = *dependencies_.screenRecorder;
    const auto& onboarding = *dependencies_.permissionOnboarding;
    const auto& presenter = *dependencies_.pairingPromptPresenter;

    MenuSectionRules::Inputs inputs;
    inputs.hasStartedPermissionFlow = onboarding.hasStartedPermissionFlow();
    inputs.hasPairingPrompt = recorder.pairingPrompt().has_value();
    inputs.isPairingPromptInWindow = presenter.isPairingPromptInWindow();
    inputs.hasPermissionIssues = !recorder.permissionIssues().empty();
    inputs.isResolvingLocalNetworkPermission = recorder.isResolvingLocalNetworkPermission();
    inputs.isStreamingStatusFailure = recorder.isStreamingStatusFailure();
    inputs.isPersonaCameraSharingEnabled = recorder.isPersonaCameraSharingEnabled();
    inputs.cameraExtensionRequiresApproval =
        recorder.personaCameraExtensionPermissionState() ==
        PersonaVirtualCameraController::PermissionState::requiresApproval;
    inputs.hasPairedPeers = !recorder.pairedPeers().empty();
    inputs.hasInstallerResources = systemMicrophoneInstaller().hasInstallerResources();
    // Every visibility decision below comes from this one result, so the rule for which section
    // shows lives in MenuSectionRules.
    sections_ = MenuSectionRules::sections(inputs);

    setupBanner_->setVisible(sections_.setupBanner);

    // The pairing prompt slot: the inline prompt lives while the prompt is shown in the menu.
    using PairingSlot = MenuSectionRules::PairingSlot;
    // The prompt is created once per stay in the menu, and only if the factory exists and returns
    // a widget. Otherwise the slot keeps only its return button.
    if (sections_.pairingSlot == PairingSlot::inlinePrompt && !inlinePrompt_ &&
        dependencies_.makePairingPromptView) {
        inlinePrompt_ = dependencies_.makePairingPromptView(pairingSlot_);
        if (inlinePrompt_) {
            // Inserted at the top of the slot's column, then moved in the tab chain, because it
            // was created after every other control.
            stackLayout(pairingSlot_)->insertWidget(0, inlinePrompt_);
            placeInTabOrder(inlinePrompt_);
        }
    } else if (sections_.pairingSlot != PairingSlot::inlinePrompt && inlinePrompt_) {
        // Hidden now so it leaves the layout at once. Deletion is deferred, and the QPointer
        // already reads null.
        inlinePrompt_->hide();
        inlinePrompt_->deleteLater();
        inlinePrompt_ = nullptr;
    }
    returnPromptButton_->setVisible(sections_.pairingSlot == PairingSlot::returnButton);
    pairingSlot_->setVisible(sections_.pairingSlot != PairingSlot::absent);

    // The issue rows are touched only while they are the part shown; their text can go stale while
    // the list is hidden.
    if (sections_.readiness == MenuSectionRules::Readiness::permissionIssues) {
        rebuildIssueList(std::vector<MandatoryPermissionIssue>(recorder.permissionIssues().begin(),
                                                               recorder.permissionIssues().end()));
    }
    // Enabled before the keyboard may come back to the settings, disabled once it has left them.
    if (!disableInput_) {
        configurationView_->setEnabled(true);
    }
    showReadiness(sections_.readiness);
    if (disableInput_) {
        configurationView_->setEnabled(false);
    }
    configurationView_->refresh();

    cameraBannerDivider_->setVisible(sections_.cameraBanner);
    cameraBanner_->setVisible(sections_.cameraBanner);

    refreshPairedDevices();
    pairedDevicesDivider_->setVisible(sections_.pairedDevices);
    pairedDevicesGroup_->setVisible(sections_.pairedDevices);

    refreshMicrophone();
    microphoneDivider_->setVisible(sections_.virtualMicrophone);
    microphoneGroup_->setVisible(sections_.virtualMicrophone);

    refreshSoftwareUpdate();

    // When the view sits inside a visible window, that window is resized to the new content. When
    // the view is its own window, or hidden, this step is skipped.
    if (QWidget* top = window(); top != this && top->isVisible()) {
        top->adjustSize();
    }
}

void ContentView::showReadiness(MenuSectionRules::Readiness readiness) {
    using Readiness = MenuSectionRules::Readiness;
    // A readiness value other than these three leaves shown null, and all three parts are hidden.
    QWidget* const parts[] = {issueList_, progressRow_, configurationView_};
    QWidget* const shown = readiness == Readiness::permissionIssues       ? issueList_
                           : readiness == Readiness::localNetworkProgress ? progressRow_
                           : readiness == Readiness::settings             ? configurationView_
                                                                          : nullptr;
    QWidget* const focused = window()->focusWidget();
    const auto holdsTheKeyboard = [focused](QWidget* part) {
        // Hidden parts never count, so a stale focus widget inside a hidden part does not trigger
        // a handoff.
        return focused != nullptr && part->isVisible() && (part == focused || part->isAncestorOf(focused));
    };
    // The settings that go remember the control the keyboard was on, to give it back when they return.
    if (shown != configurationView_ && configurationView_->isVisible()) {
        keyboardPlace_ = holdsTheKeyboard(configurationView_) ? focused : nullptr;
    }
    // A part that goes while it has the keyboard hands it to the part that comes, before it hides: left to
    // itself the keyboard would fall on a control further down, where the user's next key would act.
    const bool handsTheKeyboardOn =
        std::ranges::any_of(parts, [&](QWidget* part) { return part != shown && holdsTheKeyboard(part); });
    if (shown != nullptr) {
        // The part is shown before focus is given, because Qt does not focus a hidden widget.
        // Hiding the others comes after, so focus has already moved.
        shown->setVisible(true);
        if (handsTheKeyboardOn) {
            // For example, a switch in the settings had the keyboard when an issue appeared, and
            // the issue list took focus. When the issues clear, that switch gets focus back if it
            // is still inside the settings, visible and enabled. Otherwise the first control does.
            if (keyboardPlace_ && shown->isAncestorOf(keyboardPlace_) && keyboardPlace_->isVisible() &&
                keyboardPlace_->isEnabled()) {
                keyboardPlace_->setFocus(Qt::OtherFocusReason);
            } else {
                focusFirstControl(shown, Qt::OtherFocusReason);
            }
        }
    }
    for (QWidget* part : parts) {
        if (part != shown) {
            part->setVisible(false);
        }
    }
}

void ContentView::placeInTabOrder(QWidget* prompt) {
    // Made after the rest, the prompt's controls come last in the chain: they go where the prompt stands,
    // after the set-up banner's button.
    std::vector<QWidget*> controls;
    // Walks the focus chain from the prompt for as long as widgets are its descendants, keeping
    // only controls reachable by Tab.
    for (QWidget* widget = prompt->nextInFocusChain(); prompt->isAncestorOf(widget);
         widget = widget->nextInFocusChain()) {
        if ((widget->focusPolicy() & Qt::TabFocus) != 0) {
            controls.push_back(widget);
        }
    }
    // Links the prompt's controls one after another, starting from the first push button found in
    // the set-up banner.
    QWidget* previous = setupBanner_->findChild<QPushButton*>();
    for (QWidget* control : controls) {
        QWidget::setTabOrder(previous, control);
        previous = control;
    }
}

// The action button's title and action are updated on every call, since the row state can change
// on its own. The rows are rebuilt only when the ordered issue list differs.
void ContentView::rebuildIssueList(const std::vector<MandatoryPermissionIssue>& present) {
    const auto issues = MenuSectionRules::orderedIssues(present);
    const std::optional<MandatoryPermissionIssue> leading =
        issues.empty() ? std::nullopt : std::optional(issues.front());
    // The action depends only on the first issue in order and that issue's row state; with no
    // issues, leading is empty.
    const auto action = MenuSectionRules::issueAction(leading, leading ? rowState(*leading) : std::nullopt);
    issueActionButton_->setText(QString::fromUtf8(MenuSectionRules::issueActionTitle(action, leading)));
    shownIssueAction_ = action;
    if (issues == shownIssues_) {
        return;
    }
    shownIssues_ = issues;
    auto* layout = stackLayout(issueRows_);
    // Every row is deleted before the new ones are added.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto issue : issues) {
        auto* block = stackOf(issueRows_, 4);
        // Each block's object name is its issue's raw value.
        block->setObjectName(QString::fromUtf8(rawValue(issue)));
        stackLayout(block)->addWidget(
            headlineLabel(QString::fromUtf8(mandatoryPermissionIssueTitle(issue)), block));
        stackLayout(block)->addWidget(
            secondaryLabel(QString::fromUtf8(mandatoryPermissionIssueMessage(issue)), block));
        if (const auto path = MenuSectionRules::settingsPath(issue)) {
            stackLayout(block)->addWidget(calloutLabel(QString::fromUtf8(*path), block));
        }
        layout->addWidget(block);
    }
}

// Reads the recorder again instead of shownIssues_, and acts only when the leading issue still
// needs settings. If openHelp is empty, nothing happens.
void ContentView::openLeadingIssueSettings() {
    const auto& present = dependencies_.screenRecorder->permissionIssues();
    const auto issues = MenuSectionRules::orderedIssues(
        std::vector<MandatoryPermissionIssue>(present.begin(), present.end()));
    // The state may have moved on since the button was labelled.
    if (issues.empty() || rowState(issues.front()) != MenuSectionRules::RowState::needsSettings) {
        return;
    }
    if (dependencies_.openHelp) {
        dependencies_.openHelp(MenuSectionRules::helpSection(issues.front()));
    }
}

std::unique_ptr<QMenu> ContentView::pairedDeviceMenu(int row) {
    // Rows index shownPeers_, which is in the same order as the list's items; an out-of-range row
    // gives no menu.
    if (row < 0 || static_cast<std::size_t>(row) >= shownPeers_.size()) {
        return nullptr;
    }
    auto menu = std::make_unique<QMenu>();
    auto* forget = menu->addAction(QStringLiteral("Forget"));
    forget->setIcon(QApplication::style()->standardIcon(QStyle::SP_TrashIcon));
    // Captures the peer's id, not the row, so "Forget" acts on the device the menu was made for
    // even if the list changes before it is chosen.
    QObject::connect(forget, &QAction::triggered, this, [this, id = shownPeers_[row].first] {
        startUnkeptTask(
            dependencies_.mainActor,
            [recorder = dependencies_.screenRecorder, id]() -> asio::awaitable<void> {
                co_await recorder->forgetPairedPeer(id);
            },
            "forget paired device");
    });
    // The caller owns the returned menu.
    return menu;
}

// The list is cleared and refilled only when an id or a name differs, so an unchanged list keeps
// its selection and scroll position.
void ContentView::refreshPairedDevices() {
    std::vector<std::pair<Uuid, std::string>> peers;
    for (const auto& peer : dependencies_.screenRecorder->pairedPeers()) {
        peers.emplace_back(peer.id, peer.name);
    }
    if (peers == shownPeers_) {
        return;
    }
    shownPeers_ = std::move(peers);
    pairedDevicesList_->clear();
    for (const auto& peer : shownPeers_) {
        // Item texts are plain: a name is shown as the headset announced it.
        new QListWidgetItem(QString::fromStdString(peer.second), pairedDevicesList_);
    }
    // As tall as the rows, at most 180 pixels; beyond that the list scrolls.
    const int rowHeight = shownPeers_.empty() ? 0 : pairedDevicesList_->sizeHintForRow(0);
    const int contentHeight =
        rowHeight * static_cast<int>(shownPeers_.size()) + 2 * pairedDevicesList_->frameWidth();
    pairedDevicesList_->setFixedHeight(std::min(pairedDevicesMaximumHeight, contentHeight));
}

void ContentView::refreshMicrophone() {
    auto& installer = systemMicrophoneInstaller();
    if (!installer.hasInstallerResources()) {
        return;
    }
    const auto state = installer.state();
    const auto presentation = MenuSectionRules::microphonePresentation(
        state, installer.installedVersion(), installer.restartIsRecommended(), installer.programStart(),
        installer.ownInstallPrefix());
    microphoneGroup_->setIcon(symbolIcon(presentation.iconSymbol));
    microphoneGroup_->setTrailingText(QString::fromStdString(presentation.statusText));
    microphoneGroup_->setAccessibleValue(QString::fromStdString(presentation.detailText));
    microphoneDetail_->setContent(QString::fromStdString(presentation.detailText));

    const auto& startError = dependencies_.screenRecorder->virtualMicrophoneErrorMessage();
    microphoneStartError_->setText(startError ? QStringLiteral("The virtual microphone could not start: ") +
                                                    QString::fromStdString(*startError)
                                              : QString());
    microphoneStartError_->setVisible(startError.has_value());

    // Unlike the issue rows and device list, the buttons are rebuilt on every refresh. The
    // trailing stretch keeps them to the left.
    auto* row = static_cast<QHBoxLayout*>(microphoneButtons_->layout());
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto package : presentation.buttons) {
        auto* button = new QPushButton(
            QString::fromUtf8(MenuSectionRules::microphoneButtonTitle(package, state)), microphoneButtons_);
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, package] { systemMicrophoneInstaller().openInstallerPackage(package); });
        row->addWidget(button);
    }
    row->addStretch(1);
    microphoneButtons_->setVisible(!presentation.buttons.empty());

    // The launch error is shown only while the installer reports one; an empty value hides the
    // label.
    const auto launchError = installer.launchErrorMessage();
    microphoneLaunchError_->setText(QString::fromStdString(launchError.value_or("")));
    microphoneLaunchError_->setVisible(launchError.has_value());
}

void ContentView::refreshSoftwareUpdate() {
    auto& update = *dependencies_.updateController;
    const auto status = update.status();
    const auto presentation = MenuSectionRules::updatePresentation(status, update.canCheckForUpdates());
    softwareUpdateGroup_->setIcon(symbolIcon(presentation.iconSymbol));
    softwareUpdateGroup_->setAccessibleValue(QString::fromStdString(presentation.statusText));
    updateStatus_->setText(QString::fromStdString(presentation.statusText));
    if (presentation.statusIsError) {
        // On the non-error path, a default palette and the placeholder role give the muted status
        // text again after a previous error.
        makeRed(updateStatus_);
    } else {
        updateStatus_->setPalette(QPalette());
        updateStatus_->setForegroundRole(QPalette::PlaceholderText);
    }
    {
        // Blocks the checkbox's signals, so setting it from the model does not emit them the way a
        // user click would.
        const QSignalBlocker blocker(automaticChecks_);
        automaticChecks_->setChecked(update.automaticallyChecksForUpdates());
    }
    // Without an updater, the checkbox shows the model's value but cannot be changed.
    automaticChecks_->setEnabled(update.hasUpdater());
    updateNowButton_->setVisible(presentation.showsUpdateButton);
    updateCheckButton_->setText(QString::fromStdString(presentation.checkButtonTitle));
    updateCheckButton_->setEnabled(presentation.checkButtonEnabled);
    updateProgress_->setVisible(presentation.showsProgress);
}

}  // namespace quillbridge
