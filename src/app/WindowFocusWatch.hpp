#pragma once

#include <functional>
#include <memory>

#include "app/WindowSystemTime.hpp"

class QWidget;

namespace quillbridge {

// The window system's own account of a window's keyboard focus, heard as each change arrives, before Qt makes
// window activation of it (which Qt may hold back a moment, and a busy main thread gets to late). A loss
// carries the window system's time of it, so that it can be put in order with a click. GUI thread only.
class WindowFocusWatch {
public:
    struct Observer {
        // The window lost the focus at this time.
        std::function<void(WindowSystemTime)> lost;
        // The window has the focus (again).
        std::function<void()> gained;
    };
    // Makes the watch of the window system the program runs on, reporting to the observer; nothing where the
    // window system gives no such account.
    using Factory = std::function<std::unique_ptr<WindowFocusWatch>(Observer)>;

    virtual ~WindowFocusWatch() = default;
    // Follows the focus of this top-level window from now on, in place of the one followed before; false
    // where the window system does not tell of it (the observer then hears nothing).
    virtual bool follow(QWidget& window) = 0;
};

}  // namespace quillbridge
