/*
 * A settings panel that shows the recorder's streaming status, the local device name, a display
 * picker, a peer-to-peer box and an open-at-login box. The constructor builds the widgets, wires
 * the user's changes to the screen recorder and the login item, then fills every control through
 * refresh() and refreshLoginItemStatus(). Each control is set with its signals blocked, so that
 * filling it in is never taken for a user choice. Login state lives in opensAtLogin_ and
 * launchAtLoginErrorMessage_, which showLoginItemState() puts on screen; it is read again each
 * time the view is shown.
 */
#include "app/ConfigurationView.hpp"

#include <QFrame>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/MainActorTask.hpp"
#include "app/MenuSectionRules.hpp"
#include "app/MenuWidgets.hpp"
#include "capture/DisplayCaptureConfigurator.hpp"

namespace quillbridge {
namespace {

// Shown under the login box while the login item's status is requiresApproval.
constexpr const char* approvalHint = "Allow Quillbridge Host in Login Items to open it on startup.";

}  // namespace

ConfigurationView::ConfigurationView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), dependencies_(std::move(dependencies)) {
    setObjectName(QStringLiteral("configuration-view"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    stack->addWidget(status_);

    // The name comes from the system: escaped, so that markup in it shows as typed.
    deviceName_ = menu_widgets::captionLabel({}, this);
    deviceName_->setTextFormat(Qt::RichText);
    deviceName_->setText(QStringLiteral("This device will appear as <b>%1</b>")
                             .arg(QString::fromStdString(dependencies_.localDeviceName).toHtmlEscaped()));
    stack->addWidget(deviceName_);
    stack->addWidget(menu_widgets::divider(this));

    auto* pickerRow = new QHBoxLayout();
    auto* pickerLabel = new QLabel(QStringLiteral("Display"), this);
    displayPicker_ = new QComboBox(this);
    displayPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    displayPicker_->setMinimumContentsLength(12);
    pickerLabel->setBuddy(displayPicker_);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(displayPicker_, 1);
    stack->addLayout(pickerRow);
    stack->addWidget(menu_widgets::divider(this));

    peerToPeer_ = new QCheckBox(QStringLiteral("Allow Peer-to-Peer Connections"), this);
    stack->addWidget(peerToPeer_);
    auto* peerToPeerNote = menu_widgets::captionLabel({}, this);
    peerToPeerNote->setText(
        QStringLiteral("Has no effect on Linux, where the host always connects over the local network. The "
                       "Vision Pro app keeps its own setting for this."));
    stack->addWidget(peerToPeerNote);
    stack->addWidget(menu_widgets::divider(this));

    openAtLogin_ = new QCheckBox(QStringLiteral("Open Quillbridge Host at Login"), this);
    stack->addWidget(openAtLogin_);
    loginError_ = menu_widgets::captionLabel({}, this);
    loginError_->hide();
    stack->addWidget(loginError_);

    // Choosing a row hands its display to the recorder, which records the choice and selects it.
    QObject::connect(displayPicker_, &QComboBox::activated, this, [this](int row) {
        // A row with no matching entry in displayRows_ is ignored.
        if (row < 0 || static_cast<std::size_t>(row) >= displayRows_.size()) {
            return;
        }
        const auto& recorder = dependencies_.screenRecorder;
        // The display is found by identifier in the recorder's current list, not by position. A
        // display that has left that list since the last refresh() matches nothing, and the click
        // does nothing.
        for (const auto& display : recorder->availableDisplays()) {
            if (DisplayCaptureConfigurator::selectionIdentifier(display) == displayRows_[row]) {
                // The task captures the recorder handle and the display by value, so its body does
                // not reach back into this view.
                startUnkeptTask(
                    dependencies_.mainActor,
                    [recorder, display]() -> asio::awaitable<void> {
                        co_await recorder->setPreferredDisplayIdentifier(display);
                    },
                    "display choice");
                return;
            }
        }
    });
    // The user toggles a box with a click, the space bar or assistive technology's Toggle action (which
    // changes the box without a click): each is a change of its state. refresh() and showLoginItemState() set
    // the boxes with their signals blocked, so that only the user's act reaches the recorder and the login
    // item.
    QObject::connect(peerToPeer_, &QCheckBox::toggled, this,
                     [this](bool enabled) { dependencies_.screenRecorder->setEnablePeerToPeer(enabled); });
    // The toggle shows the login item's status, never the user's wish: a toggle asks, then reads back.
    QObject::connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool opens) { setOpensAtLogin(opens); });

    refresh();
    refreshLoginItemStatus();
}

void ConfigurationView::refresh() {
    const auto& recorder = *dependencies_.screenRecorder;
    status_->setText(QStringLiteral("Status: ") + QString::fromStdString(recorder.streamingStatus()));

    std::vector<std::string> rows;
    QStringList labels;
    for (const auto& display : recorder.availableDisplays()) {
        rows.push_back(DisplayCaptureConfigurator::selectionIdentifier(display));
        labels.push_back(QString::fromStdString(MenuSectionRules::displayLabel(display)));
    }
    // The blocker covers clearing, refilling and setting the current index, so none of these
    // raises the picker's signals.
    const QSignalBlocker blocker(displayPicker_);
    // The list is rebuilt only when the identifiers differ. When the same displays come back with
    // new labels, the labels are replaced in place and the rows stay as they are.
    if (rows != displayRows_) {
        displayRows_ = std::move(rows);
        displayPicker_->clear();
        displayPicker_->addItems(labels);
    } else {
        for (int row = 0; row < labels.size(); ++row) {
            displayPicker_->setItemText(row, labels[row]);
        }
    }
    // If no display is selected, or the selected one is not listed, this stays -1 and the picker
    // shows no selection. If identifiers repeat, the last matching row wins.
    int selectedRow = -1;
    if (const auto& selected = recorder.selectedDisplay()) {
        const auto identifier = DisplayCaptureConfigurator::selectionIdentifier(*selected);
        for (std::size_t row = 0; row < displayRows_.size(); ++row) {
            if (displayRows_[row] == identifier) {
                selectedRow = static_cast<int>(row);
            }
        }
    }
    displayPicker_->setCurrentIndex(selectedRow);

    const QSignalBlocker peerToPeerBlocker(peerToPeer_);
    peerToPeer_->setChecked(recorder.enablePeerToPeer());
}

void ConfigurationView::refreshLoginItemStatus() {
    const auto status = dependencies_.loginItem->status();
    // Only enabled counts as opening at login. requiresApproval leaves the box unchecked and shows
    // the hint instead.
    opensAtLogin_ = status == LoginItemService::Status::enabled;
    if (status == LoginItemService::Status::requiresApproval) {
        launchAtLoginErrorMessage_ = approvalHint;
    } else {
        launchAtLoginErrorMessage_.reset();
    }
    showLoginItemState();
}

void ConfigurationView::setOpensAtLogin(bool opensAtLogin) {
    launchAtLoginErrorMessage_.reset();
    auto& loginItem = *dependencies_.loginItem;
    // The status is read back whatever the outcome, so the box shows what the login item reports
    // rather than the value the user asked for.
    const auto result = opensAtLogin ? loginItem.registerItem() : loginItem.unregisterItem();
    refreshLoginItemStatus();
    // On failure the error replaces any hint that refreshLoginItemStatus() just set, and the state
    // is shown again with it.
    if (!result) {
        launchAtLoginErrorMessage_ = "Could not update startup setting: " + result.error();
        showLoginItemState();
    }
}

void ConfigurationView::showLoginItemState() {
    // Blocked so that setting the box does not call setOpensAtLogin() again through toggled.
    const QSignalBlocker blocker(openAtLogin_);
    openAtLogin_->setChecked(opensAtLogin_);
    loginError_->setText(QString::fromStdString(launchAtLoginErrorMessage_.value_or("")));
    // The caption is hidden when there is no message, so an empty caption never takes up space.
    loginError_->setVisible(launchAtLoginErrorMessage_.has_value());
}

void ConfigurationView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The login item's status is read at every showing, not only at construction.
    refreshLoginItemStatus();
}

}  // namespace quillbridge
