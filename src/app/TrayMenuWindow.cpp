#include "app/TrayMenuWindow.hpp"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QShortcut>
#include <QStyleHints>
#include <QVBoxLayout>

#include "app/AccessibilityTree.hpp"
#include "app/MenuWidgets.hpp"
#include "app/QtHostWindow.hpp"

namespace quillbridge {
namespace {

// Where the window system's times are not known: a click on the tray icon this soon after the panel lost the
// focus, with the pointer where it was when this program got to that, is the click that took it. Time alone
// does not tell: it runs from when this program got to the focus loss, which a busy main thread delays, and
// a user who clicks elsewhere and then on the icon can do both within it.
constexpr qint64 closingClickMilliseconds = 300;

// A focus loss further back than this is never taken for the one a click made: the window system's clock
// wraps (on X11 after 49.7 days), and its times put in order only moments less than half of that apart.
constexpr qint64 focusLossMemoryMilliseconds = 24LL * 60 * 60 * 1000;

// What the program set as the window system's account of the panel's focus.
WindowFocusWatch::Factory& focusWatchFactory() {
    static WindowFocusWatch::Factory factory;
    return factory;
}

bool samePlace(QPoint a, QPoint b) {
    return (a - b).manhattanLength() <= QGuiApplication::styleHints()->mouseDoubleClickDistance();
}

}  // namespace

// Follows the window while it is open as a panel: its resizes, and its losing the focus.
class TrayMenuWindow::PanelFollower final : public QObject {
public:
    explicit PanelFollower(TrayMenuWindow& owner) : owner_(owner) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != owner_.window_ || !owner_.isPanelOpen()) {
            return false;
        }
        if (event->type() == QEvent::Resize) {
            owner_.placePanel();
        } else if (event->type() == QEvent::WindowDeactivate) {
            // Decided on a later turn: the focus may only be passing through. Where the pointer is now tells
            // a click on the tray icon that took the focus from a click elsewhere.
            QMetaObject::invokeMethod(
                this, [this, pointer = QCursor::pos()] { owner_.closeIfDeactivated(pointer); },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    TrayMenuWindow& owner_;
};

TrayMenuWindow::TrayMenuWindow(ContentFactory makeContent)
    : makeContent_(std::move(makeContent)), follower_(std::make_unique<PanelFollower>(*this)) {
    if (const auto& makeWatch = focusWatchFactory()) {
        focusWatch_ = makeWatch(WindowFocusWatch::Observer{
            .lost = [this](WindowSystemTime time) { focusLostAt_ = time; },
            .gained =
                [this] {
                    if (isPanelOpen()) {
                        focusLostAt_.reset();
                    }
                },
        });
    }
}

void TrayMenuWindow::setFocusWatchFactory(WindowFocusWatch::Factory factory) {
    focusWatchFactory() = std::move(factory);
}

TrayMenuWindow::~TrayMenuWindow() {
    delete window_.data();
}

QWidget* TrayMenuWindow::ensureWindow(Qt::WindowFlags flags) {
    if (!window_) {
        // Read as a window, before assistive technology first asks about it.
        AccessibilityTree::install();
        auto* window = new QWidget(nullptr, flags);
        window->setObjectName(QStringLiteral("menu-window"));
        window->setWindowTitle(QStringLiteral("Quillbridge Host"));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->addWidget(makeContent_());
        window->installEventFilter(follower_.get());
        escape_ = new QShortcut(QKeySequence::Cancel, window);
        escape_->setContext(Qt::WindowShortcut);
        QObject::connect(escape_, &QShortcut::activated, window, [this] {
            if (isPanelOpen()) {
                window_->hide();
            }
        });
        window_ = window;
    } else if (window_->windowFlags() != flags) {
        // Switching between panel and window hides it; it is shown again by the caller.
        window_->setWindowFlags(flags);
    }
    window_->adjustSize();
    return window_;
}

QPoint TrayMenuWindow::panelPosition(QSize panel, QRect anchor, QRect available) {
    QPoint position(anchor.center().x() - panel.width() / 2, anchor.bottom() + 1);
    if (anchor.center().y() > available.center().y()) {
        // A tray at the bottom: the panel opens upwards.
        position.setY(anchor.top() - panel.height());
    }
    const int maximumX = std::max(available.left(), available.right() + 1 - panel.width());
    const int maximumY = std::max(available.top(), available.bottom() + 1 - panel.height());
    return QPoint(std::clamp(position.x(), available.left(), maximumX),
                  std::clamp(position.y(), available.top(), maximumY));
}

void TrayMenuWindow::showAsPanel(QRect anchor) {
    // A frameless tool window that stays above the others: taken in by the window manager and given the
    // focus, listed among the application's windows (a popup is neither).
    QWidget* window = ensureWindow(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    if (anchor.isEmpty()) {
        // Trays that do not tell where their icons are: the pointer is on the icon that was clicked.
        anchor = QRect(QCursor::pos(), QSize(1, 1));
    }
    anchor_ = anchor;
    isPanel_ = true;
    closedOnDeactivation_.invalidate();
    focusLostAt_.reset();
    isFocusFollowed_ = focusWatch_ && focusWatch_->follow(*window);
    window->resize(window->sizeHint());
    placePanel();
    QtHostWindow::of(window)->makeKeyAndOrderFront();
    menu_widgets::focusFirstControl(window, Qt::ActiveWindowFocusReason);
}

TrayMenuWindow::ClickEffect TrayMenuWindow::effectOfClick(bool isShown, bool closedOnFocusLoss,
                                                          WindowSystemTime clickTime,
                                                          std::optional<WindowSystemTime> focusLostAt) {
    const bool lostBeforeClick = focusLostAt && comesBefore(*focusLostAt, clickTime);
    if (isShown) {
        return lostBeforeClick ? ClickEffect::open : ClickEffect::close;
    }
    // Closed by a loss at the click or after it: the click took the focus.
    return closedOnFocusLoss && focusLostAt && !lostBeforeClick ? ClickEffect::none : ClickEffect::open;
}

void TrayMenuWindow::togglePanel(QRect anchor, std::optional<WindowSystemTime> clickTime) {
    if (clickTime && isFocusFollowed_) {
        const bool closedOnFocusLoss =
            closedOnDeactivation_.isValid() && closedOnDeactivation_.elapsed() < focusLossMemoryMilliseconds;
        closedOnDeactivation_.invalidate();
        switch (effectOfClick(isPanelOpen(), closedOnFocusLoss, *clickTime, focusLostAt_)) {
            case ClickEffect::open:
                showAsPanel(anchor);
                break;
            case ClickEffect::close:
                window_->hide();
                break;
            case ClickEffect::none:
                break;
        }
        return;
    }
    if (isPanelOpen()) {
        window_->hide();
        return;
    }
    const bool isClosingClick = closedOnDeactivation_.isValid() &&
                                closedOnDeactivation_.elapsed() < closingClickMilliseconds &&
                                samePlace(pointerAtDeactivation_, QCursor::pos());
    closedOnDeactivation_.invalidate();
    if (isClosingClick) {
        return;
    }
    showAsPanel(anchor);
}

void TrayMenuWindow::closeIfDeactivated(QPoint pointer) {
    // Still (or again) the active window, or a menu of its own is open (the device row's context menu).
    if (!isPanelOpen() || window_->isActiveWindow() || QApplication::activePopupWidget() != nullptr) {
        return;
    }
    // The window system tells that the panel has not lost the focus since it was last shown: Qt's word is
    // about a loss before a click that opened the panel again.
    if (isFocusFollowed_ && !focusLostAt_) {
        return;
    }
    window_->hide();
    closedOnDeactivation_.start();
    pointerAtDeactivation_ = pointer;
}

void TrayMenuWindow::placePanel() {
    QScreen* screen = QGuiApplication::screenAt(anchor_.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect available =
        screen != nullptr ? screen->availableGeometry() : QRect(anchor_.center(), QSize(1, 1));
    window_->move(panelPosition(window_->size(), anchor_, available));
}

void TrayMenuWindow::showAsWindow() {
    isPanel_ = false;
    QWidget* window = ensureWindow(Qt::Window);
    if (!window->isVisible()) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    auto front = QtHostWindow::of(window);
    if (front->isMiniaturized()) {
        front->deminiaturize();
    }
    front->makeKeyAndOrderFront();
}

}  // namespace quillbridge
