/*
 * Builds the pairing prompt and keeps it in step with the recorder's pending prompt. The
 * constructor lays out the widgets, then starts a one-second timer and a recorder observer, and
 * both call refresh(). refresh() re-derives the time left and the locked state and redraws every
 * label, box and button from them. Typing goes through setPairingCode(), which filters the text
 * and redraws. Submit and Cancel hand the code or the cancellation to the recorder as tasks on the
 * main actor and wait for nothing; the next prompt change redraws the view.
 */
#include "app/PairingPromptView.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include "app/AccessibilityTree.hpp"
#include "app/MainActorTask.hpp"

namespace quillbridge {
namespace {

// Gives each border the string that boxStyleSheet's [border="..."] selectors match, so a box's
// outline follows its dynamic property.
const char* borderName(PairingPromptView::BoxBorder border) {
    switch (border) {
        case PairingPromptView::BoxBorder::locked:
            return "locked";
        case PairingPromptView::BoxBorder::active:
            return "active";
        case PairingPromptView::BoxBorder::filled:
            return "filled";
        case PairingPromptView::BoxBorder::empty:
            return "empty";
    }
    // Reached only for a value outside the four enumerators.
    return "empty";
}

// The boxes' look: the text background behind, an outline by state (red when locked, the accent colour
// for the next box to fill, a grey of two strengths otherwise).
const char* const boxStyleSheet = R"(
QLabel[pairingBox="true"] { border-radius: 8px; background: rgba(255, 255, 255, 230); }
QLabel[pairingBox="true"][locked="true"] { background: rgba(255, 255, 255, 128); }
QLabel[border="locked"] { border: 1px solid rgba(255, 0, 0, 115); }
QLabel[border="active"] { border: 2px solid palette(highlight); }
QLabel[border="filled"] { border: 1px solid rgba(128, 128, 128, 128); }
QLabel[border="empty"] { border: 1px solid rgba(128, 128, 128, 64); }
)";

// Starts from the widget's current font, so a scale of 1.0 changes only the weight.
QFont scaledFont(const QWidget& widget, double scale, QFont::Weight weight) {
    QFont font = widget.font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(weight);
    return font;
}

// The placeholder text role draws the label in the palette's dimmer colour.
QLabel* promptSecondaryLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

PairingPromptView::PairingPromptView(std::shared_ptr<ScreenRecorder> screenRecorder,
                                     asio::any_io_executor mainActor, QWidget* parent,
                                     CurrentDate currentDate)
    : QWidget(parent),
      screenRecorder_(std::move(screenRecorder)),
      mainActor_(std::move(mainActor)),
      currentDate_(currentDate ? std::move(currentDate) : CurrentDate(&Date::now)) {
    // The outer layout holds only content_, so refresh() can hide the whole prompt with one call
    // when no prompt is pending.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget(this);
    outer->addWidget(content_);

    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* title = new QLabel(QStringLiteral("Pair Vision Pro"), content_);
    title->setFont(scaledFont(*title, 1.3, QFont::DemiBold));
    stack->addWidget(title);

    auto* asker = new QVBoxLayout();
    asker->setSpacing(4);
    auto* deviceKind = promptSecondaryLabel(QStringLiteral("Vision Pro"), content_);
    deviceKind->setFont(scaledFont(*deviceKind, 0.85, QFont::DemiBold));
    asker->addWidget(deviceKind);
    peerNameLabel_ = new QLabel(content_);
    peerNameLabel_->setTextFormat(Qt::PlainText);
    peerNameLabel_->setFont(scaledFont(*peerNameLabel_, 1.0, QFont::DemiBold));
    asker->addWidget(peerNameLabel_);
    stack->addLayout(asker);

    stack->addWidget(
        promptSecondaryLabel(QStringLiteral("Enter the PIN shown on the Vision Pro."), content_));

    // followPrompt() and refresh() come last, because the timer, the observer and the redraw all
    // touch every widget made above.
    addCodeEntry(stack);
    addStatusAndButtons(stack);
    followPrompt();
    refresh();
}

void PairingPromptView::addCodeEntry(QVBoxLayout* stack) {
    auto* entry = new QVBoxLayout();
    entry->setSpacing(6);
    auto* pinLabel = promptSecondaryLabel(QStringLiteral("PIN"), content_);
    pinLabel->setFont(scaledFont(*pinLabel, 0.85, QFont::DemiBold));
    entry->addWidget(pinLabel);

    // The code entry: a line edit that takes the typing, almost invisible, over the six boxes the user sees.
    // Assistive technology reads the line edit alone: the boxes show what its value says.
    boxRow_ = new QWidget(content_);
    AccessibilityTree::hide(boxRow_);
    boxRow_->setStyleSheet(QString::fromUtf8(boxStyleSheet));
    auto* boxes = new QHBoxLayout(boxRow_);
    boxes->setContentsMargins(0, 0, 0, 0);
    boxes->setSpacing(10);
    // The style hint lets Qt pick a fixed-width family when none is named "Monospace", so the
    // digits line up in the equal boxes.
    QFont boxFont = QFont(QStringLiteral("Monospace"));
    boxFont.setStyleHint(QFont::Monospace);
    boxFont.setPixelSize(28);
    boxFont.setWeight(QFont::DemiBold);
    for (int index = 0; index < codeLength; ++index) {
        auto* box = new QLabel(boxRow_);
        box->setProperty("pairingBox", true);
        box->setFont(boxFont);
        box->setAlignment(Qt::AlignCenter);
        box->setFixedSize(34, 44);
        box->setFocusPolicy(Qt::NoFocus);
        boxes->addWidget(box);
        boxes_[static_cast<std::size_t>(index)] = box;
    }
    boxes->addStretch();
    // The filter on the row moves the line edit as the row moves; the filters on the row and the
    // boxes send a click on any box to the line edit.
    boxRow_->installEventFilter(this);
    for (auto* box : boxes_) {
        box->installEventFilter(this);
    }

    // Beside the boxes in the tree, over them on screen (made after them, kept at their place as the row
    // moves).
    codeField_ = new QLineEdit(content_);
    // The line edit is not added to any layout: eventFilter() places its 1×1 pixel at the box
    // row's top-left corner, and both share content_ as parent.
    codeField_->setObjectName(QStringLiteral("pairingCodeField"));
    codeField_->setFrame(false);
    codeField_->setFixedSize(1, 1);
    codeField_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    codeField_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* faint = new QGraphicsOpacityEffect(codeField_);
    faint->setOpacity(0.01);
    codeField_->setGraphicsEffect(faint);
    codeField_->setAccessibleName(QStringLiteral("PIN"));
    updateCodeFieldValue();
    // Every edit goes through setPairingCode(), which may rewrite the field's text and so raise
    // this signal a second time.
    QObject::connect(codeField_, &QLineEdit::textChanged, this,
                     [this](const QString& text) { setPairingCode(text); });
    // Return passes true, and submit() then refuses while the prompt is verifying as well as when
    // it has expired.
    QObject::connect(codeField_, &QLineEdit::returnPressed, this, [this] { submit(true); });
    entry->addWidget(boxRow_);
    stack->addLayout(entry);
}

void PairingPromptView::addStatusAndButtons(QVBoxLayout* stack) {
    statusLabel_ = new QLabel(content_);
    statusLabel_->setObjectName(QStringLiteral("pairingStatus"));
    statusLabel_->setFont(scaledFont(*statusLabel_, 0.9, QFont::DemiBold));
    stack->addWidget(statusLabel_);

    remainingAttemptsLabel_ = promptSecondaryLabel(QString(), content_);
    remainingAttemptsLabel_->setFont(scaledFont(*remainingAttemptsLabel_, 0.9, QFont::Normal));
    stack->addWidget(remainingAttemptsLabel_);

    auto* buttons = new QHBoxLayout();
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), content_);
    // Only Submit is the default button, so Return never triggers Cancel.
    cancelButton_->setAutoDefault(false);
    submitButton_ = new QPushButton(QStringLiteral("Submit"), content_);
    submitButton_->setDefault(true);
    buttons->addWidget(cancelButton_);
    buttons->addStretch();
    buttons->addWidget(submitButton_);
    stack->addLayout(buttons);
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    QObject::connect(submitButton_, &QPushButton::clicked, this, [this] { submit(false); });
}

void PairingPromptView::followPrompt() {
    // The countdown redraws every second from the moment the view exists; prompt changes redraw at once.
    timeline_ = new QTimer(this);
    timeline_->setInterval(1000);
    QObject::connect(timeline_, &QTimer::timeout, this, [this] { refresh(); });
    timeline_->start();
    // The QPointer lets the observer outlive the view: once the view is destroyed, later
    // notifications do nothing.
    screenRecorder_->addPropertyObserver(
        [view = QPointer<PairingPromptView>(this)](ScreenRecorderProperty property) {
            if (property == ScreenRecorderProperty::pairingPrompt && view) {
                view->refresh();
            }
        });
}

PairingPromptView::Derived PairingPromptView::derive(const ScreenRecorder::PairingPrompt& prompt, Date now) {
    Derived derived;
    const double left = prompt.expiresAt.secondsSinceReferenceDate - now.secondsSinceReferenceDate;
    // Rounds down, so 0.7 seconds left gives 0 and counts as expired below. An infinite or NaN
    // difference gives -1.
    derived.secondsLeft = std::isfinite(left) ? static_cast<long long>(std::floor(left)) : -1;
    derived.expired = prompt.isExpired || derived.secondsLeft < 1;
    derived.locked = derived.expired || prompt.isVerifying;
    return derived;
}

std::string PairingPromptView::countdownText(long long seconds) {
    const long long shown = seconds < 0 ? 0 : seconds;
    char text[32];
    // For example, 125 seconds gives "2:05", and -3 is shown as 0 and gives "0:00".
    std::snprintf(text, sizeof text, "%lld:%02lld", shown / 60, shown % 60);
    return text;
}

// For example, "12-34 5678" keeps "123456" and stops at the sixth digit.
QString PairingPromptView::filteredPairingCode(const QString& text) {
    QString digits;
    for (const QChar character : text) {
        if (character >= QLatin1Char('0') && character <= QLatin1Char('9')) {
            digits.append(character);
            if (digits.size() == codeLength) {
                break;
            }
        }
    }
    return digits;
}

void PairingPromptView::setPairingCode(const QString& text) {
    const QString filtered = filteredPairingCode(text);
    if (codeField_->text() != filtered) {
        // Comes back here once with the filtered text.
        codeField_->setText(filtered);
        return;
    }
    // Filtered text that matches what is already kept, such as a rejected seventh digit, leaves
    // the view unchanged.
    if (filtered == pairingCode_) {
        return;
    }
    pairingCode_ = filtered;
    updateCodeFieldValue();
    refresh();
}

void PairingPromptView::refresh() {
    const auto& prompt = screenRecorder_->pairingPrompt();
    // With no prompt, the view forgets the last prompt it showed, so the next prompt counts as new
    // and starts from empty boxes.
    if (!prompt) {
        content_->setVisible(false);
        shownPromptID_.reset();
        wasLocked_ = false;
        return;
    }
    derived_ = derive(*prompt, currentDate_());
    // Compares the optional to the id, so the first prompt after none is new too.
    const bool newPrompt = shownPromptID_ != prompt->id;
    // True only on the redraw where the lock lifts, for example when verification ends with the
    // code refused.
    const bool unlocked = wasLocked_ && !derived_.locked;
    shownPromptID_ = prompt->id;
    wasLocked_ = derived_.locked;
    if (newPrompt || unlocked) {
        // A new prompt, or an entry open again after a rejected code: start from empty boxes.
        pairingCode_.clear();
        // The blocker keeps clear() from raising textChanged, so setPairingCode() does not run in
        // the middle of this redraw.
        const QSignalBlocker quiet(codeField_);
        codeField_->clear();
        updateCodeFieldValue();
    }
    content_->setVisible(true);

    peerNameLabel_->setText(QString::fromStdString(prompt->peerName));
    codeField_->setEnabled(!derived_.locked);
    if (derived_.expired) {
        statusLabel_->setText(QStringLiteral("This PIN has timed out."));
    } else if (prompt->isVerifying) {
        statusLabel_->setText(QStringLiteral("Verifying PIN\u2026"));
    } else {
        statusLabel_->setText(QStringLiteral("Time remaining: ") +
                              QString::fromStdString(countdownText(derived_.secondsLeft)));
    }
    statusIsAlarming_ = derived_.expired;
    // The red style sheet overrides the placeholder role set on the next line. An empty sheet lets
    // that dim colour show again.
    statusLabel_->setStyleSheet(statusIsAlarming_ ? QStringLiteral("color: red;") : QString());
    statusLabel_->setForegroundRole(QPalette::PlaceholderText);
    remainingAttemptsLabel_->setText(QStringLiteral("Remaining attempts: %1").arg(prompt->remainingAttempts));
    // Submit needs all six digits and a prompt that is neither expired nor verifying.
    submitButton_->setEnabled(!derived_.expired && !prompt->isVerifying &&
                              filteredPairingCode(pairingCode_).size() == codeLength);
    redrawBoxes(derived_.locked);
    // Focus moves only when the entry opens again; the per-second redraws never pull focus from
    // another control.
    if ((newPrompt || unlocked) && !derived_.locked) {
        focusCodeField();
    }
}

// For example, with the code "12" and the entry unlocked, boxes 0 and 1 are filled, box 2 is
// active and boxes 3 to 5 are empty. When locked, all six are locked.
void PairingPromptView::redrawBoxes(bool locked) {
    for (int index = 0; index < codeLength; ++index) {
        auto* box = boxes_[static_cast<std::size_t>(index)];
        const bool holdsCharacter = pairingCode_.size() > index;
        box->setText(holdsCharacter ? QString(pairingCode_.at(index)) : QString());
        BoxBorder border = holdsCharacter ? BoxBorder::filled : BoxBorder::empty;
        if (locked) {
            border = BoxBorder::locked;
        } else if (pairingCode_.size() < codeLength && index == pairingCode_.size()) {
            border = BoxBorder::active;
        }
        // boxBorders_ starts value-initialised to locked, so the check on the "border" property
        // forces the first draw of each box.
        const bool changed = boxBorders_[static_cast<std::size_t>(index)] != border ||
                             box->property("locked").toBool() != locked || !box->property("border").isValid();
        boxBorders_[static_cast<std::size_t>(index)] = border;
        if (changed) {
            box->setProperty("border", QString::fromUtf8(borderName(border)));
            box->setProperty("locked", locked);
            // Qt re-reads property selectors only after the style is polished again, so without
            // these calls a box would keep its old outline.
            box->style()->unpolish(box);
            box->style()->polish(box);
        }
    }
}

PairingPromptView::BoxBorder PairingPromptView::boxBorder(int index) const {
    return boxBorders_.at(static_cast<std::size_t>(index));
}

QString PairingPromptView::boxText(int index) const {
    return boxes_.at(static_cast<std::size_t>(index))->text();
}

void PairingPromptView::updateCodeFieldValue() {
    AccessibilityTree::setValue(
        codeField_, QStringLiteral("%1 of %2 digits entered").arg(pairingCode_.size()).arg(codeLength));
}

bool PairingPromptView::eventFilter(QObject* watched, QEvent* event) {
    // Move and Show cover every change of the row's place, since the line edit has no layout of
    // its own.
    if (watched == boxRow_ && (event->type() == QEvent::Move || event->type() == QEvent::Show)) {
        codeField_->move(boxRow_->pos());
    }
    // Any click on the row or a box, unless the entry is locked or no prompt is pending, sends the
    // keyboard to the hidden line edit. The event still passes on.
    if (event->type() == QEvent::MouseButtonPress && !derived_.locked && screenRecorder_->pairingPrompt()) {
        focusCodeField();
    }
    return QWidget::eventFilter(watched, event);
}

void PairingPromptView::focusCodeField() {
    // On a later turn, once the entry is on screen and enabled.
    QMetaObject::invokeMethod(
        codeField_,
        [field = QPointer<QLineEdit>(codeField_)] {
            if (field && field->isEnabled()) {
                field->setFocus(Qt::OtherFocusReason);
            }
        },
        Qt::QueuedConnection);
}

void PairingPromptView::submit(bool fromReturnKey) {
    const auto& prompt = screenRecorder_->pairingPrompt();
    if (!prompt) {
        return;
    }
    // Derives again from the present date instead of derived_, which can be up to a second old.
    const Derived now = derive(*prompt, currentDate_());
    // The button is already disabled while verifying, so a click is checked only against expiry.
    if (fromReturnKey ? now.locked : now.expired) {
        return;
    }
    const QString digits = filteredPairingCode(pairingCode_);
    if (digits.size() != codeLength) {
        return;
    }
    // The task holds its own copy of the recorder pointer and the code, so it does not depend on
    // the view staying alive.
    startUnkeptTask(
        mainActor_,
        [recorder = screenRecorder_, code = digits.toStdString()]() -> asio::awaitable<void> {
            co_await recorder->submitPairingCode(code);
        },
        "pairing code submission");
}

void PairingPromptView::cancel() {
    // Clears the code locally first, with the field's signals blocked, and redraws the empty boxes
    // before the recorder is asked to cancel.
    pairingCode_.clear();
    {
        const QSignalBlocker quiet(codeField_);
        codeField_->clear();
    }
    updateCodeFieldValue();
    refresh();
    startUnkeptTask(
        mainActor_,
        [recorder = screenRecorder_]() -> asio::awaitable<void> { co_await recorder->cancelPairing(); },
        "pairing cancellation");
}

}  // namespace quillbridge
