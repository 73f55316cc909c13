/*
 * Builds the startup setup window: a header, then either a list explaining each mandatory
 * permission (before the flow starts) or a list of per-permission status rows (during it), and the
 * buttons below. refresh reads the onboarding coordinator's started flag and row states to choose
 * which list and which buttons are visible, and each row's state; observers on the coordinator and
 * the screen recorder call it again on every change. Show and hide events report the window's
 * appearance to the coordinator and drive a single-shot timer that asks it to begin permission
 * requests only while the flow has started and the view is on screen. Closing the watched
 * top-level window in any way other than Done calls the environment's terminate.
 */
#include "app/PermissionStartupView.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "app/AccessibilityTree.hpp"
#include "app/AppWindowAccessor.hpp"
#include "app/QtHostWindow.hpp"

namespace quillbridge {
namespace {

using Permission = MandatoryPermissionSequence::Permission;
using RowState = MandatoryPermissionSequence::RowState;

// Used both as the icon label's fixed size and as the pixmap size, so the pixmap fills the label
// exactly.
constexpr int iconSize = 24;
constexpr int rowSpacing = 12;
// Equals iconSize plus rowSpacing (24 + 12 = 36), so a settings note starts under the title text
// rather than under the icon.
constexpr int noteIndent = 36;

// The placeholder-text role serves as the muted colour for secondary text, so it follows the
// active palette.
QColor secondaryColor(const QWidget& widget) {
    return widget.palette().color(QPalette::PlaceholderText);
}

// Sets both the WindowText and Text roles, so the colour applies whichever of the two roles the
// widget paints with.
void setTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

QFont scaledFont(const QWidget& widget, double scale, bool semibold) {
    QFont font = widget.font();
    // Scales relative to the widget's current font, e.g. 10 pt at 1.4 gives 14 pt.
    font.setPointSizeF(font.pointSizeF() * scale);
    if (semibold) {
        font.setWeight(QFont::DemiBold);
    }
    return font;
}

// A wrapping label that keeps its full height at the view's width.
QLabel* wrappingLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // MinimumExpanding vertically keeps the label at least as tall as its wrapped text needs, so
    // lines are not clipped when the width is fixed.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    return label;
}

// Prefers the desktop theme's icon and falls back to a style standard icon when the theme has
// none.
QPixmap permissionPixmap(Permission permission, const QWidget& widget) {
    QIcon icon;
    switch (permission) {
        case Permission::screenCapture:
            icon = QIcon::fromTheme(QStringLiteral("video-display"),
                                    widget.style()->standardIcon(QStyle::SP_ComputerIcon));
            break;
        case Permission::accessibility:
            icon = QIcon::fromTheme(QStringLiteral("input-mouse"),
                                    widget.style()->standardIcon(QStyle::SP_DesktopIcon));
            break;
        case Permission::localNetwork:
            icon = QIcon::fromTheme(QStringLiteral("network-wired"),
                                    widget.style()->standardIcon(QStyle::SP_DriveNetIcon));
            break;
    }
    // A value outside the three cases leaves the icon null, so the pixmap comes back null.
    return icon.pixmap(iconSize, iconSize);
}

// A permission's icon, decoration only: assistive technology reads the title beside it.
QLabel* iconLabel(Permission permission, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedSize(iconSize, iconSize);
    label->setAlignment(Qt::AlignCenter);
    // Dereferences parent to reach its style, so parent must not be null.
    label->setPixmap(permissionPixmap(permission, *parent));
    AccessibilityTree::hide(label);
    return label;
}

// One permission before the flow: its icon, its title and what it is for, read as one element.
class PermissionExplanationRow final : public QWidget {
public:
    // Icon on the left, title over explanation on the right; combine then exposes the whole row as
    // a single static-text element.
    PermissionExplanationRow(Permission permission, QWidget* parent) : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(rowSpacing);
        row->addWidget(iconLabel(permission, this), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* title = wrappingLabel(PermissionStartupView::title(permission), this);
        title->setFont(scaledFont(*this, 1.0, true));
        auto* explanation = wrappingLabel(PermissionStartupView::explanation(permission), this);
        setTextColor(*explanation, secondaryColor(*this));
        texts->addWidget(title);
        texts->addWidget(explanation);
        // Stretch 1 gives the text column all width left after the icon, which sets where the
        // labels wrap.
        row->addLayout(texts, 1);
        AccessibilityTree::combine(this, QAccessible::StaticText);
    }
};

}  // namespace

// One permission during the flow: its icon and title, and on the right what its state calls for.
class MandatoryPermissionStatusRow final : public QWidget {
public:
    // Every widget for all four states is built here at once; show only toggles their visibility
    // and colours.
    MandatoryPermissionStatusRow(Permission permission, std::function<void()> openSettings, QWidget* parent)
        : QWidget(parent), permission_(permission) {
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        auto* row = new QHBoxLayout();
        row->setSpacing(rowSpacing);
        icon_ = iconLabel(permission, this);
        title_ = wrappingLabel(PermissionStartupView::title(permission), this);
        title_->setFont(scaledFont(*this, 1.0, true));
        waiting_ = new QLabel(QStringLiteral("Waiting for permission…"), this);
        setTextColor(*waiting_, secondaryColor(*this));
        // The title's value says the same.
        AccessibilityTree::hide(waiting_);
        openSettings_ = new QPushButton(QStringLiteral("Open Settings"), this);
        // Adding the title tells the three otherwise identical buttons apart for assistive
        // technology.
        openSettings_->setAccessibleName(QStringLiteral("Open Settings for ") +
                                         PermissionStartupView::title(permission));
        // Not auto-default, so focusing it does not make Return press it; Return is handled by the
        // view's shortcuts.
        openSettings_->setAutoDefault(false);
        QObject::connect(openSettings_, &QPushButton::clicked, openSettings_,
                         [openSettings = std::move(openSettings)] { openSettings(); });
        granted_ = new QLabel(QStringLiteral("✓"), this);
        granted_->setFont(scaledFont(*this, 1.6, true));
        setTextColor(*granted_, QColor(0x28, 0xa7, 0x45));
        AccessibilityTree::hide(granted_);
        row->addWidget(icon_, 0, Qt::AlignVCenter);
        row->addWidget(title_, 1, Qt::AlignVCenter);
        row->addWidget(waiting_, 0, Qt::AlignVCenter);
        row->addWidget(openSettings_, 0, Qt::AlignVCenter);
        row->addWidget(granted_, 0, Qt::AlignVCenter);
        stack->addLayout(row);
        // Only permissions with a non-empty note get note_; for the others it stays null, which
        // show checks.
        const QString noteText = PermissionStartupView::settingsNote(permission);
        if (!noteText.isEmpty()) {
            note_ = wrappingLabel(noteText, this);
            note_->setFont(scaledFont(*this, 0.92, false));
            note_->setContentsMargins(noteIndent, 0, 0, 0);
            setTextColor(*note_, secondaryColor(*this));
            stack->addWidget(note_);
        }
        // force is needed because state_ already starts as upcoming: without it the early return
        // would leave the waiting label, button and check mark all visible.
        show(RowState::upcoming, true);
    }

    RowState state() const { return state_; }
    QPushButton* openSettingsButton() const { return openSettings_; }

    // Returns early when the state is unchanged unless forced, so repeated refreshes do not
    // reapply colours and accessibility values.
    void show(RowState state, bool force = false) {
        if (state == state_ && !force) {
            return;
        }
        state_ = state;
        const bool upcoming = state == RowState::upcoming;
        icon_->setEnabled(!upcoming);
        // An upcoming row is muted; any other state uses the normal window text colour.
        setTextColor(*title_, upcoming ? secondaryColor(*this) : palette().color(QPalette::WindowText));
        // The state is carried as the title's accessible value, since the waiting label and check
        // mark are hidden from assistive technology.
        AccessibilityTree::setValue(title_, PermissionStartupView::accessibilityValue(state));
        waiting_->setVisible(state == RowState::requesting);
        openSettings_->setVisible(state == RowState::needsSettings);
        granted_->setVisible(state == RowState::granted);
        if (note_ != nullptr) {
            note_->setVisible(state == RowState::needsSettings);
        }
    }

private:
    Permission permission_;
    RowState state_ = RowState::upcoming;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* waiting_ = nullptr;
    QPushButton* openSettings_ = nullptr;
    QLabel* granted_ = nullptr;
    QLabel* note_ = nullptr;
};

// Maps the font size to a fixed view width in 25-pixel steps, e.g. 12.5 pt gives 550; the
// constructor caps the font at 14 pt, so 575 is the widest reached in practice.
int PermissionStartupView::contentWidth(double fontPointSize) {
    // Up to the usual desktop sizes, then one step per point, at most three steps.
    if (fontPointSize <= 11.0) {
        return 500;
    }
    if (fontPointSize <= 12.0) {
        return 525;
    }
    if (fontPointSize <= 13.0) {
        return 550;
    }
    return 575;
}

QString PermissionStartupView::title(Permission permission) {
    switch (permission) {
        case Permission::screenCapture:
            return QStringLiteral("Screen & System Audio");
        case Permission::accessibility:
            return QStringLiteral("Accessibility");
        case Permission::localNetwork:
            return QStringLiteral("Local Network");
    }
    // Reached only for a value outside the enum's cases; yields an empty string.
    return {};
}

QString PermissionStartupView::explanation(Permission permission) {
    switch (permission) {
        case Permission::screenCapture:
            return QStringLiteral("Streams the selected display and its audio to your Vision Pro.");
        case Permission::accessibility:
            return QStringLiteral("Lets input from your Vision Pro control this computer.");
        case Permission::localNetwork:
            return QStringLiteral("Lets your Vision Pro discover and connect to this computer.");
    }
    return {};
}

// An empty result means the row gets no note label at all.
QString PermissionStartupView::settingsNote(Permission permission) {
    switch (permission) {
        case Permission::screenCapture:
            return QStringLiteral("You may need to restart the app after changing this permission.");
        case Permission::accessibility:
            return {};
        case Permission::localNetwork:
            return QStringLiteral("Check that avahi-daemon runs and the firewall allows mDNS.");
    }
    return {};
}

QString PermissionStartupView::accessibilityValue(RowState state) {
    switch (state) {
        case RowState::upcoming:
            return QStringLiteral("Available after earlier permissions are granted");
        case RowState::requesting:
            return QStringLiteral("Waiting for permission…");
        case RowState::needsSettings:
            return QStringLiteral("Not granted");
        case RowState::granted:
            return QStringLiteral("Granted");
    }
    return {};
}

// The font is capped before any child is built, so every scaledFont call below scales from the
// capped size.
PermissionStartupView::PermissionStartupView(Environment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
    // Text grows no further than the widest step.
    QFont limited = font();
    // E.g. a 16 pt desktop font becomes 14 pt here, and contentWidth then gives 575.
    if (limited.pointSizeF() > 14.0) {
        limited.setPointSizeF(14.0);
        setFont(limited);
    }

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(20);

    addHeader(stack);
    addExplanations(stack);
    addStatuses(stack);
    addButtons(stack);

    // Computed after the possible cap, from the font actually in use.
    setFixedWidth(contentWidth(font().pointSizeF()));
    // Observers and timer are set up before the first refresh, so the initial visibility matches
    // the coordinator's current state.
    followOnboarding();
    refresh();
}

void PermissionStartupView::addHeader(QVBoxLayout* stack) {
    auto* header = new QVBoxLayout();
    header->setSpacing(4);
    // The headline: one heading element, its two symbols decoration only.
    auto* headlineRow = new QWidget(this);
    auto* headline = new QHBoxLayout(headlineRow);
    headline->setContentsMargins(0, 0, 0, 0);
    headline->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("Quillbridge Host lives in the system tray"), headlineRow);
    title->setFont(scaledFont(*this, 1.4, true));
    auto* appIcon = new QLabel(headlineRow);
    appIcon->setPixmap(QIcon(QStringLiteral(":/quillbridge/icons/quillbridge-host.svg")).pixmap(22, 22));
    AccessibilityTree::hide(appIcon);
    auto* arrow = new QLabel(QStringLiteral("↗"), headlineRow);
    arrow->setFont(scaledFont(*this, 1.4, false));
    AccessibilityTree::hide(arrow);
    headline->addWidget(title);
    headline->addWidget(appIcon);
    headline->addWidget(arrow);
    headline->addStretch();
    // Combining makes the title the heading's text, with the hidden icon and arrow contributing
    // nothing.
    AccessibilityTree::combine(headlineRow, QAccessible::Heading);
    auto* subtitle = wrappingLabel(
        QStringLiteral(
            "Click the app icon in the system tray to view status, change settings, or quit the app."),
        this);
    setTextColor(*subtitle, secondaryColor(*this));
    header->addWidget(headlineRow);
    header->addWidget(subtitle);
    stack->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    AccessibilityTree::hide(divider);
    stack->addWidget(divider);
}

void PermissionStartupView::addExplanations(QVBoxLayout* stack) {
    // Body, before the flow: what will be asked for.
    explanationList_ = new QWidget(this);
    auto* explanations = new QVBoxLayout(explanationList_);
    explanations->setContentsMargins(0, 0, 0, 0);
    explanations->setSpacing(12);
    auto* explanationHeading =
        wrappingLabel(QStringLiteral("Next, Quillbridge Host will ask for access to:"), this);
    explanationHeading->setFont(scaledFont(*this, 1.0, true));
    explanations->addWidget(explanationHeading);
    // One explanation row per entry of allPermissions, in that order.
    for (Permission permission : MandatoryPermissionSequence::allPermissions) {
        explanations->addWidget(new PermissionExplanationRow(permission, explanationList_));
    }
    auto* footer = wrappingLabel(
        QStringLiteral("Quillbridge Host will not request these permissions until you continue."), this);
    footer->setFont(scaledFont(*this, 0.92, false));
    setTextColor(*footer, secondaryColor(*this));
    explanations->addWidget(footer);
    stack->addWidget(explanationList_);
}

void PermissionStartupView::addStatuses(QVBoxLayout* stack) {
    // Body, during the flow: each permission's state.
    statusList_ = new QWidget(this);
    auto* statuses = new QVBoxLayout(statusList_);
    statuses->setContentsMargins(0, 0, 0, 0);
    statuses->setSpacing(12);
    auto* statusHeading = wrappingLabel(QStringLiteral("Finish setting up Quillbridge Host"), this);
    statusHeading->setFont(scaledFont(*this, 1.0, true));
    statuses->addWidget(statusHeading);
    // statusRows_ is filled in allPermissions order; shownRowState and openSettingsButton index it
    // by the permission's enum value, relying on each value equalling its position there.
    for (std::size_t index = 0; index < MandatoryPermissionSequence::allPermissions.size(); ++index) {
        const Permission permission = MandatoryPermissionSequence::allPermissions[index];
        statusRows_[index] = new MandatoryPermissionStatusRow(
            permission, [this, permission] { openSettings(permission); }, statusList_);
        statuses->addWidget(statusRows_[index]);
    }
    stack->addWidget(statusList_);
}

void PermissionStartupView::addButtons(QVBoxLayout* stack) {
    auto* buttons = new QHBoxLayout();
    quitButton_ = new QPushButton(QStringLiteral("Quit"), this);
    quitButton_->setAutoDefault(false);
    setUpButton_ = new QPushButton(QStringLiteral("Set Up Permissions"), this);
    // Both buttons are marked default, and refresh keeps at most one of them visible.
    setUpButton_->setDefault(true);
    doneButton_ = new QPushButton(QStringLiteral("Done"), this);
    doneButton_->setDefault(true);
    buttons->addWidget(quitButton_);
    buttons->addStretch();
    buttons->addWidget(setUpButton_);
    buttons->addWidget(doneButton_);
    stack->addLayout(buttons);

    // terminate is optional; with none set, Quit does nothing.
    QObject::connect(quitButton_, &QPushButton::clicked, this, [this] {
        if (environment_.terminate) {
            environment_.terminate();
        }
    });
    QObject::connect(setUpButton_, &QPushButton::clicked, this,
                     [this] { environment_.permissionOnboarding->markPermissionFlowStarted(); });
    QObject::connect(doneButton_, &QPushButton::clicked, this, [this] { done(); });
    // Return presses the default button on screen ("Set Up Permissions" or "Done").
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        QObject::connect(shortcut, &QShortcut::activated, this, [this] {
            // Presses the first visible one of the two; when both are hidden (started but
            // streaming not yet possible), the key does nothing.
            for (QPushButton* button : {setUpButton_, doneButton_}) {
                if (!button->isHidden()) {
                    button->click();
                    return;
                }
            }
        });
    }
}

void PermissionStartupView::followOnboarding() {
    // Single-shot, so each restart fires at most one begin request after the delay.
    startTimer_.setSingleShot(true);
    startTimer_.setInterval(startDelayMilliseconds);
    QObject::connect(&startTimer_, &QTimer::timeout, this,
                     [this] { environment_.permissionOnboarding->beginPermissionRequestsIfReady(); });

    // The timer is restarted only when the started flag differs from the one it was last armed
    // for, so other coordinator changes do not push back a pending start.
    observerID_ = environment_.permissionOnboarding->addObserver([this] {
        refresh();
        if (startTaskKey_ != environment_.permissionOnboarding->hasStartedPermissionFlow()) {
            restartStartTask();
        }
    });
    // The recorder keeps its observers: this one outlives the view and then does nothing.
    environment_.screenRecorder->addPropertyObserver(
        [view = QPointer<PermissionStartupView>(this)](ScreenRecorderProperty) {
            if (view) {
                view->refresh();
            }
        });

    // Parented to the view; it reports the resolved window, or null, to the coordinator as a
    // shared HostWindow.
    new AppWindowAccessor(
        [coordinator = environment_.permissionOnboarding](QWidget* window) {
            coordinator->setupWindowResolved(window != nullptr ? QtHostWindow::of(window) : nullptr);
        },
        this);
}

// Removing the observer first stops it from calling refresh on a half-destroyed view.
PermissionStartupView::~PermissionStartupView() {
    environment_.permissionOnboarding->removeObserver(observerID_);
    // Destroyed on screen (the application's end): the window is gone all the same.
    if (isOnScreen_) {
        isOnScreen_ = false;
        environment_.permissionOnboarding->setupWindowDidDisappear();
    }
}

// Indexes by enum value, under the same ordering rule as addStatuses.
PermissionStartupView::RowState PermissionStartupView::shownRowState(Permission permission) const {
    return statusRows_[static_cast<std::size_t>(permission)]->state();
}

bool PermissionStartupView::showsStatusList() const {
    return !statusList_->isHidden();
}

QPushButton* PermissionStartupView::openSettingsButton(Permission permission) const {
    return statusRows_[static_cast<std::size_t>(permission)]->openSettingsButton();
}

// Before the flow: explanations plus Set Up. During it: status rows, with Done only once the
// recorder reports it can start streaming.
void PermissionStartupView::refresh() {
    const auto& coordinator = *environment_.permissionOnboarding;
    const bool started = coordinator.hasStartedPermissionFlow();
    explanationList_->setHidden(started);
    statusList_->setHidden(!started);
    for (std::size_t index = 0; index < statusRows_.size(); ++index) {
        statusRows_[index]->show(coordinator.rowState(MandatoryPermissionSequence::allPermissions[index]));
    }
    setUpButton_->setHidden(started);
    // E.g. started but streaming not possible yet hides both Set Up and Done.
    doneButton_->setHidden(!started || !environment_.screenRecorder->canStartStreaming());
}

// Records the started flag the timer was armed for, which the observer compares against; the timer
// runs only when started and on screen.
void PermissionStartupView::restartStartTask() {
    startTimer_.stop();
    startTaskKey_ = environment_.permissionOnboarding->hasStartedPermissionFlow();
    if (startTaskKey_ && isOnScreen_) {
        startTimer_.start();
    }
}

// Asks the coordinator again, since the row may be showing a stale state; clicks are ignored
// unless it is still needsSettings.
void PermissionStartupView::openSettings(Permission permission) {
    if (environment_.permissionOnboarding->rowState(permission) != RowState::needsSettings) {
        return;
    }
    // openHelpSection is optional; with none set, the click has no effect.
    if (environment_.openHelpSection) {
        environment_.openHelpSection(PermissionHelpPage::section(permission));
    }
}

// isCompletingSetup_ must be set before close, or eventFilter would treat this close as a quit and
// terminate.
void PermissionStartupView::done() {
    environment_.permissionOnboarding->completePermissionFlowIfGranted();
    isCompletingSetup_ = true;
    window()->close();
}

// Watches the top-level window when the view is embedded in one, and moves the filter over if that
// window changed since the last show.
void PermissionStartupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (QWidget* host = window(); host != this && host != watchedWindow_) {
        if (watchedWindow_) {
            watchedWindow_->removeEventFilter(this);
        }
        watchedWindow_ = host;
        host->installEventFilter(this);
    }
    // Spontaneous shows come from the window system, not the program, and are skipped; isOnScreen_
    // prevents a second appear report.
    if (event->spontaneous() || isOnScreen_) {
        return;
    }
    isOnScreen_ = true;
    environment_.permissionOnboarding->setupWindowDidAppear();
    restartStartTask();
}

// The counterpart of showEvent: a pending start is cancelled and the coordinator told once.
void PermissionStartupView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous() || !isOnScreen_) {
        return;
    }
    isOnScreen_ = false;
    startTimer_.stop();
    environment_.permissionOnboarding->setupWindowDidDisappear();
}

// Only observes; the close event still goes on to the base filter and is not consumed.
bool PermissionStartupView::eventFilter(QObject* watched, QEvent* event) {
    // Closing the setup window in any other way than "Done" quits the host.
    if (watched == watchedWindow_ && event->type() == QEvent::Close && !isCompletingSetup_ &&
        environment_.terminate) {
        environment_.terminate();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quillbridge
