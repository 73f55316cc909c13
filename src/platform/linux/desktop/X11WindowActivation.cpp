/*
 * Builds a _NET_ACTIVE_WINDOW client message for the widget's native window and sends it on Qt's
 * own XCB connection to the root window of the connection's first screen. It then flushes, so the
 * request goes out now rather than staying in the connection's buffer.
 */
#include "platform/linux/desktop/X11WindowActivation.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QGuiApplication>
#include <QWindow>

namespace quillbridge {

void requestX11WindowActivation(QWidget& window) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr || !window.windowHandle()) {
        return;
    }
    // The atom is interned once per process, on the first call's connection. A failed intern is
    // kept as XCB_ATOM_NONE, so every later call also returns early.
    static const xcb_atom_t activeWindow = [connection] {
        constexpr const char* name = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return atom;
    }();
    if (activeWindow == XCB_ATOM_NONE) {
        return;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window.winId());
    event.type = activeWindow;
    event.data.data32[0] = 2;
    // XCB_CURRENT_TIME stands in for a user-action timestamp, which this code has none of.
    event.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // Propagate is 0. The substructure masks are the ones EWMH window managers listen with on the
    // root window for such requests.
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

}  // namespace quillbridge
