#pragma once

#include <QWidget>

namespace quillbridge {

// Asks the X11 window manager to activate a shown window as a direct user action (source indication 2 of
// _NET_ACTIVE_WINDOW): Qt asks as an application (1), which window managers with focus-stealing prevention
// refuse when the request follows no input to this program, as a reopen from a second launch does. Does
// nothing off Qt's X11 platform or for a window without its native window yet. GUI thread only; the program
// sets it as the application's window activation request (QtHostWindow::setActivationRequest).
void requestX11WindowActivation(QWidget& window);

}  // namespace quillbridge
