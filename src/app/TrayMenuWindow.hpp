#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include "app/WindowFocusWatch.hpp"
#include "app/WindowSystemTime.hpp"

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

    // The window system's account of the panel's focus, for every panel made from now on (the program sets it
    // on the GUI thread at start; X11: makeXInputFocusWatch). Nothing set: the panel goes by Qt's activation
    // alone.
    static void setFocusWatchFactory(WindowFocusWatch::Factory factory);

    // Opens the panel next to the anchor (the tray icon's place on screen; empty: where the pointer is).
    void showAsPanel(QRect anchor);
    // A click on the tray icon: opens the panel, or closes it when it was open at the moment of the click.
    // With the click's time (where it came to this program as input: an XEmbed tray) and the window system's
    // times of the panel's focus losses, a click after a loss (a click elsewhere first, however soon before
    // and however late this program gets to either) opens it, and the click that itself took the focus (a
    // tray that takes the focus when clicked) closes it and does not open it again. Without them (a
    // StatusNotifierItem tray tells of the click over D-Bus, with no time), a click soon after the panel
    // closed on losing the focus, with the pointer where it was when this program got to that, is taken for
    // the one that took the focus.
    void togglePanel(QRect anchor, std::optional<WindowSystemTime> clickTime = std::nullopt);
    // Opens it as an ordinary window titled "Quillbridge Host", brought forward.
    void showAsWindow();
    bool isPanelOpen() const { return isPanel_ && window_ && window_->isVisible(); }
    QWidget* window() const { return window_; }

    // Where a panel of the size goes: centred below the anchor, or above it when the anchor is in the lower
    // half of the screen, always inside the screen's available area.
    static QPoint panelPosition(QSize panel, QRect anchor, QRect available);

    enum class ClickEffect { open, close, none };
    // What a click on the icon at `clickTime` does, by the window system's times: the panel is shown or not,
    // it was closed because it lost the focus or not, and when it last lost the focus since it was shown
    // (nothing: it has not). A panel still shown that lost the focus before the click had closed for the
    // user: it opens again.
    static ClickEffect effectOfClick(bool isShown, bool closedOnFocusLoss, WindowSystemTime clickTime,
                                     std::optional<WindowSystemTime> focusLostAt);

private:
    class PanelFollower;

    QWidget* ensureWindow(Qt::WindowFlags flags);
    // Places the open panel again for its current size, so that a panel whose content grows or shrinks keeps
    // its edge at the tray icon.
    void placePanel();
    // Closes the panel once it has lost the focus to another window (not to a menu it opened); the pointer
    // was at the point when Qt told of it.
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
    std::unique_ptr<WindowFocusWatch> focusWatch_;
    // Whether the window system tells of the shown panel's focus, and when the panel last lost it since it
    // was shown (nothing: it has not, or has it back).
    bool isFocusFollowed_ = false;
    std::optional<WindowSystemTime> focusLostAt_;
};

}  // namespace quillbridge
