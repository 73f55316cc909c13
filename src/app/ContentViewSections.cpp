/*
 * Builds the menu window's content with one method per section. Each method appends its widgets to
 * the root layout, so the sections appear in the order the methods are called. Widgets that change
 * after construction are kept in members, and clicks are wired to the callbacks and controllers in
 * dependencies_. The optional callbacks markPermissionFlowStarted, openWindow, openHelp and
 * terminate are tested before each call, so a missing one turns its button into a no-op.
 * pairingPromptPresenter and updateController are dereferenced directly, so they must be set.
 * Content handed to a DisclosureGroup is created without a parent, since the group reparents it.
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

// The menu window's sections, built once in their order; ContentView.cpp keeps them current.

void ContentView::addSetupBanner(QVBoxLayout* root) {
    setupBanner_ = stackOf(this, 10);
    stackLayout(setupBanner_)
        ->addWidget(
            bannerTitle("exclamationmark.circle.fill", QStringLiteral("Setup Required"), setupBanner_));
    stackLayout(setupBanner_)
        ->addWidget(
            secondaryLabel(QStringLiteral("Before Quillbridge Host can connect, it needs permission for "
                                          "Screen & System Audio, Accessibility, and Local Network."),
                           setupBanner_));
    // The button stays a local because nothing reaches it after construction; only the connection
    // below refers to it.
    auto* setUp = new QPushButton(QStringLiteral("Set Up Permissions"), setupBanner_);
    stackLayout(setupBanner_)->addWidget(setUp, 0, Qt::AlignLeft);
    // Starting the permission flow is left entirely to the callback; without
    // markPermissionFlowStarted the click does nothing.
    QObject::connect(setUp, &QPushButton::clicked, this, [this] {
        if (dependencies_.markPermissionFlowStarted) {
            dependencies_.markPermissionFlowStarted();
        }
    });
    root->addWidget(setupBanner_);
}

void ContentView::addPairingSlot(QVBoxLayout* root) {
    // The pairing prompt slot: the inline prompt goes first into it when it comes.
    pairingSlot_ = stackOf(this, 8);
    // Kept in a member rather than a local, unlike the setup button, so code outside this method
    // can reach it.
    returnPromptButton_ = new QPushButton(QStringLiteral("Return Pairing Prompt to Menu"), pairingSlot_);
    stackLayout(pairingSlot_)->addWidget(returnPromptButton_, 0, Qt::AlignLeft);
    stackLayout(pairingSlot_)->addWidget(paddedDivider(pairingSlot_));
    // Two cases: when the prompt has its own window, the click closes that window; otherwise it
    // tells the presenter to stop showing the prompt in a window. The presenter is dereferenced
    // unchecked, so it must exist before any click.
    QObject::connect(returnPromptButton_, &QPushButton::clicked, this, [this] {
        auto& presenter = *dependencies_.pairingPromptPresenter;
        if (presenter.hasPairingPromptWindow()) {
            presenter.closePairingPromptWindow();
        } else {
            presenter.setPairingPromptInWindow(false);
        }
    });
    root->addWidget(pairingSlot_);
}

void ContentView::addReadinessBlock(QVBoxLayout* root) {
    // The readiness block: the issue list, the progress row or the settings.
    issueList_ = stackOf(this, 12);
    // The rows get their own nested stack inside issueList_, added before the action button, so
    // rows placed in it stay above the button.
    issueRows_ = stackOf(issueList_, 12);
    stackLayout(issueList_)->addWidget(issueRows_);
    issueActionButton_ = new QPushButton(issueList_);
    stackLayout(issueList_)->addWidget(issueActionButton_, 0, Qt::AlignLeft);
    QObject::connect(issueActionButton_, &QPushButton::clicked, this, [this] {
        // shownIssueAction_ is read at click time, not when connecting, so the button follows
        // whatever action was last stored. Any action other than openSettings opens the window
        // named "permission-onboarding", and only if openWindow is set.
        if (shownIssueAction_ == MenuSectionRules::IssueAction::openSettings) {
            openLeadingIssueSettings();
        } else if (dependencies_.openWindow) {
            dependencies_.openWindow("permission-onboarding");
        }
    });
    root->addWidget(issueList_);

    // The progress row is its own root widget, separate from the issue list and the settings view,
    // so each of the block's three parts can be shown on its own.
    progressRow_ = busyRow(QStringLiteral("Checking local network access\u2026"), this);
    root->addWidget(progressRow_);

    // ConfigurationView receives four of the dependencies, copied into its own Dependencies
    // struct, and is parented to this view.
    configurationView_ = new ConfigurationView(
        ConfigurationView::Dependencies{dependencies_.mainActor, dependencies_.screenRecorder,
                                        dependencies_.loginItem, dependencies_.localDeviceName},
        this);
    root->addWidget(configurationView_);
}

void ContentView::addCameraBanner(QVBoxLayout* root) {
    // The divider is kept in a member, like the banner itself, so it can be reached after
    // construction.
    cameraBannerDivider_ = paddedDivider(this);
    root->addWidget(cameraBannerDivider_);
    cameraBanner_ = stackOf(this, 8);
    stackLayout(cameraBanner_)
        ->addWidget(bannerTitle("video.badge.exclamationmark",
                                QStringLiteral("Persona Camera Could Not Start"), cameraBanner_));
    stackLayout(cameraBanner_)
        ->addWidget(secondaryLabel(
            QStringLiteral(
                "The connected Vision Pro has Persona camera sharing enabled, but the camera program "
                "could not be started, so desktop apps cannot use it. Its journal says why:"),
            cameraBanner_));
    stackLayout(cameraBanner_)
        ->addWidget(
            calloutLabel(QStringLiteral("journalctl --user -u quillbridge-camera-extension"), cameraBanner_));
    auto* cameraSettings = new QPushButton(QStringLiteral("Open Camera Help"), cameraBanner_);
    stackLayout(cameraBanner_)->addWidget(cameraSettings, 0, Qt::AlignLeft);
    // Opens the help at MenuSectionRules::cameraExtensionHelpSection through openHelp; without
    // openHelp the click does nothing.
    QObject::connect(cameraSettings, &QPushButton::clicked, this, [this] {
        if (dependencies_.openHelp) {
            dependencies_.openHelp(MenuSectionRules::cameraExtensionHelpSection);
        }
    });
    root->addWidget(cameraBanner_);
}

void ContentView::addPairedDevices(QVBoxLayout* root) {
    pairedDevicesDivider_ = divider(this);
    root->addWidget(pairedDevicesDivider_);
    // Created without a parent: the DisclosureGroup below reparents it as its content.
    pairedDevicesList_ = new QListWidget();
    pairedDevicesList_->setObjectName(QStringLiteral("paired-devices"));
    pairedDevicesList_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pairedDevicesList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Uniform item sizes let the list skip measuring each row. Right elision keeps long names on
    // one line, since horizontal scrolling is off.
    pairedDevicesList_->setUniformItemSizes(true);
    pairedDevicesList_->setTextElideMode(Qt::ElideRight);
    pairedDevicesList_->setSelectionMode(QAbstractItemView::SingleSelection);
    // CustomContextMenu makes the list emit customContextMenuRequested with a viewport position
    // instead of showing a default menu.
    pairedDevicesList_->setContextMenuPolicy(Qt::CustomContextMenu);
    pairedDevicesList_->setStyleSheet(QStringLiteral(
        "QListWidget { border: none; border-radius: 10px; background: palette(window); padding: 0px; }"
        "QListWidget::item { padding: 8px 12px; }"));
    QObject::connect(pairedDevicesList_, &QListWidget::customContextMenuRequested, this,
                     [this](const QPoint& at) {
                         // A right-click on empty space yields an invalid index, and then no menu
                         // opens; otherwise the row number picks the device.
                         const QModelIndex index = pairedDevicesList_->indexAt(at);
                         if (!index.isValid()) {
                             return;
                         }
                         // pairedDeviceMenu may return nothing for a row, and then no menu opens.
                         // exec needs a global position, hence the mapping from viewport
                         // coordinates.
                         if (auto menu = pairedDeviceMenu(index.row())) {
                             menu->exec(pairedDevicesList_->viewport()->mapToGlobal(at));
                         }
                     });
    pairedDevicesGroup_ = new DisclosureGroup(QStringLiteral("My Devices"), pairedDevicesList_, this);
    pairedDevicesGroup_->setIcon(symbolIcon("vision.pro"));
    root->addWidget(pairedDevicesGroup_);
}

void ContentView::addVirtualMicrophone(QVBoxLayout* root) {
    microphoneDivider_ = divider(this);
    root->addWidget(microphoneDivider_);
    // Parentless for the same reason as the device list: the group below adopts it.
    auto* microphoneContent = stackOf(nullptr, 8);
    stackLayout(microphoneContent)
        ->addWidget(captionLabel(
            QStringLiteral(
                "Shares microphone audio from a connected Apple Vision Pro with apps on this computer as a "
                "microphone named Quillbridge Microphone. It appears only while connected to a Vision Pro "
                "with microphone sharing enabled in the Quillbridge app settings."),
            microphoneContent));
    // The advice holds commands with paths: selectable, and wrapped only at spaces.
    microphoneDetail_ = selectableCaption(microphoneContent);
    stackLayout(microphoneContent)->addWidget(microphoneDetail_);
    microphoneStartError_ = captionLabel(QString(), microphoneContent);
    makeRed(microphoneStartError_);
    stackLayout(microphoneContent)->addWidget(microphoneStartError_);
    microphoneButtons_ = new QWidget(microphoneContent);
    // The layout installs itself on microphoneButtons_ and is reached afterwards only through
    // layout(). Zero margins line the buttons up with the captions.
    new QHBoxLayout(microphoneButtons_);
    microphoneButtons_->layout()->setContentsMargins(0, 0, 0, 0);
    stackLayout(microphoneContent)->addWidget(microphoneButtons_);
    microphoneLaunchError_ = captionLabel(QString(), microphoneContent);
    makeRed(microphoneLaunchError_);
    stackLayout(microphoneContent)->addWidget(microphoneLaunchError_);
    microphoneGroup_ = new DisclosureGroup(QStringLiteral("Virtual Microphone"), microphoneContent, this);
    root->addWidget(microphoneGroup_);
}

void ContentView::addSoftwareUpdate(QVBoxLayout* root) {
    root->addWidget(divider(this));
    auto* updateContent = stackOf(nullptr, 8);
    updateStatus_ = captionLabel(QString(), updateContent);
    stackLayout(updateContent)->addWidget(updateStatus_);
    automaticChecks_ = new QCheckBox(QStringLiteral("Automatically Check for Updates"), updateContent);
    stackLayout(updateContent)->addWidget(automaticChecks_);
    {
        // The row layout has no parent until addLayout below attaches it to the content's stack.
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        updateNowButton_ = new QPushButton(QStringLiteral("Update\u2026"), updateContent);
        updateCheckButton_ = new QPushButton(updateContent);
        auto* spinner = new QProgressBar(updateContent);
        // A 0–0 range turns the progress bar into an indeterminate busy indicator; 32 by 10 pixels
        // keeps it small beside the buttons.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(32, 10);
        updateProgress_ = spinner;
        row->addWidget(updateNowButton_);
        row->addWidget(updateCheckButton_);
        row->addWidget(spinner);
        row->addStretch(1);
        stackLayout(updateContent)->addLayout(row);
    }
    // Toggled by a click, a key or assistive technology's Toggle action; the refresh sets it with its signals
    // blocked.
    QObject::connect(automaticChecks_, &QCheckBox::toggled, this, [this](bool enabled) {
        // Stores the new preference in the update controller first, then refreshes the section so
        // the rest of it matches the stored value.
        dependencies_.updateController->setAutomaticallyChecksForUpdates(enabled);
        refreshSoftwareUpdate();
    });
    // "Update…" runs the interactive check, while updateCheckButton_ calls checkForUpdates. Both
    // go to the update controller, which must be set.
    QObject::connect(updateNowButton_, &QPushButton::clicked, this,
                     [this] { dependencies_.updateController->checkForUpdatesInteractively(); });
    QObject::connect(updateCheckButton_, &QPushButton::clicked, this,
                     [this] { dependencies_.updateController->checkForUpdates(); });
    softwareUpdateGroup_ = new DisclosureGroup(QStringLiteral("Software Update"), updateContent, this);
    // The trailing text is fixed at build time from the short version and the build number,
    // formatted by MenuSectionRules::versionLine.
    softwareUpdateGroup_->setTrailingText(QString::fromStdString(
        MenuSectionRules::versionLine(BuildInfo::shortVersion(), BuildInfo::buildNumber())));
    root->addWidget(softwareUpdateGroup_);
}

void ContentView::addAboutAndQuit(QVBoxLayout* root) {
    root->addWidget(divider(this));
    // The same details view the About window shows, created parentless for the group to adopt.
    aboutGroup_ = new DisclosureGroup(QStringLiteral("About"), new HostAboutDetailsView(), this);
    aboutGroup_->setIcon(symbolIcon("info.circle"));
    root->addWidget(aboutGroup_);

    // Quit.
    root->addWidget(divider(this));
    quitButton_ = new QPushButton(QStringLiteral("Quit Quillbridge Host"), this);
    // Quitting goes through terminate alone; with no terminate callback the button does nothing.
    QObject::connect(quitButton_, &QPushButton::clicked, this, [this] {
        if (dependencies_.terminate) {
            dependencies_.terminate();
        }
    });
    root->addWidget(quitButton_, 0, Qt::AlignLeft);
}

}  // namespace quillbridge
