#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/HostWindow.hpp"

namespace quillbridge {

// A Qt top-level window as the activation controller fronts it: shown, raised and activated through Qt, then
// handed to the activation request the program set, if any.
class QtHostWindow final : public HostWindow {
public:
    // Asks the desktop to give a shown window the focus as the user's own request, which window managers with
    // focus-stealing prevention grant where Qt's activation (an application's request) is refused. The
    // program sets the desktop's (X11: requestX11WindowActivation) on the GUI thread before the first window
    // is fronted; nothing set, fronting is Qt's activation alone.
    using ActivationRequest = std::function<void(QWidget& window)>;
    static void setActivationRequest(ActivationRequest request);

    explicit QtHostWindow(QWidget* window) : window_(window) {}

    // The one HostWindow of a top-level widget: created on first use, released when the widget goes, so
    // weak references to it end with the window. Nothing for no widget.
    static std::shared_ptr<HostWindow> of(QWidget* window);

    bool isMiniaturized() const override { return window_ && window_->isMinimized(); }
    void deminiaturize() override;
    void makeKeyAndOrderFront() override;

    QWidget* widget() const { return window_; }

private:
    QPointer<QWidget> window_;
};

}  // namespace quillbridge
