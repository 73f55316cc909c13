#pragma once

#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

class QShortcut;

namespace quillbridge {

// The tray item's window: a panel that opens at the tray icon, takes the focus (a control inside it has the
// keyboard focus at once) and closes on Escape and when it loses the focus (a click elsewhere), or, where the
// desktop has no tray, an ordinary window. The panel is an ordinary top-level window without a frame, not a
// popup, so assistive technology lists it among the application's windows and hears it open. Its content is
// made once and kept.
class TrayMenuWindow {
public:
    using ContentFactory = std::function<QWidget*()>;

    explicit TrayMenuWindow(ContentFactory makeContent);
    ~TrayMenuWindow();
    TrayMenuWindow(const TrayMenuWindow&) = delete;
    TrayMenuWindow& operator=(const TrayMenuWindow&) = delete;

    // Opens the panel next to the anchor (the tray icon's place on screen; empty: where the pointer is).
    void showAsPanel(QRect anchor);
    // A click on the tray icon: opens the panel, or closes it when it is open. A click that closed the panel
    // already, by taking the focus from it a moment before with the pointer where it still is (a tray that
    // takes the focus when its icon is clicked), does not open it again.
    void togglePanel(QRect anchor);
    // Opens it as an ordinary window titled "Quillbridge Host", brought forward.
    void showAsWindow();
    bool isPanelOpen() const { return isPanel_ && window_ && window_->isVisible(); }
    QWidget* window() const { return window_; }

    // Where a panel of the size goes: centred below the anchor, or above it when the anchor is in the lower
    // half of the screen, always inside the screen's available area.
    static QPoint panelPosition(QSize panel, QRect anchor, QRect available);

private:
    class PanelFollower;

    QWidget* ensureWindow(Qt::WindowFlags flags);
    // Places the open panel again for its current size, so that a panel whose content grows or shrinks keeps
    // its edge at the tray icon.
    void placePanel();
    // Closes the panel once it has lost the focus to another window (not to a menu it opened); the pointer
    // was at the point when the focus went.
    void closeIfDeactivated(QPoint pointer);

    ContentFactory makeContent_;
    QPointer<QWidget> window_;
    QShortcut* escape_ = nullptr;
    QRect anchor_;
    bool isPanel_ = false;
    // Since the panel last closed because it lost the focus, and where the pointer was then.
    QElapsedTimer closedOnDeactivation_;
    QPoint pointerAtDeactivation_;
    std::unique_ptr<PanelFollower> follower_;
};

}  // namespace quillbridge
