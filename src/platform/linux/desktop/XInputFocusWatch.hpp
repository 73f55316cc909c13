#pragma once

#include <memory>

#include "app/WindowFocusWatch.hpp"

namespace quillbridge {

// The X server's account of a window's keyboard focus, from the X Input extension's focus events, which carry
// the server's time of each change (the core FocusOut carries none). They are read from Qt's own connection
// as Qt reads them, before Qt handles them: in the order the server sent them. Nothing off Qt's X11 platform
// or where the server has no X Input 2. GUI thread only; the program sets it as the tray panel's focus watch
// (TrayMenuWindow::setFocusWatchFactory).
std::unique_ptr<WindowFocusWatch> makeXInputFocusWatch(WindowFocusWatch::Observer observer);

}  // namespace quillbridge
