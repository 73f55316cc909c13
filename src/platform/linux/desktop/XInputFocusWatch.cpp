/*
 * Reports keyboard focus changes of one widget's native window from X Input 2 events. It reads
 * them by filtering Qt's native XCB events. makeXInputFocusWatch checks that the extension is
 * present on Qt's connection and hands its major opcode to the watch. The watch installs itself as
 * an application-wide native event filter for its whole lifetime. follow selects the focus events
 * on a window and makes it the only one reported. The filter passes matching events on to the
 * observer and never consumes any, so Qt still handles each one.
 */
#include "platform/linux/desktop/XInputFocusWatch.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>

namespace quillbridge {
namespace {

class XInputFocusWatch final : public WindowFocusWatch, public QAbstractNativeEventFilter {
public:
    XInputFocusWatch(xcb_connection_t* connection, std::uint8_t opcode, Observer observer)
        : connection_(connection), opcode_(opcode), observer_(std::move(observer)) {
        // The factory creates a watch only when qGuiApp exists, so the application instance is
        // there to install on.
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~XInputFocusWatch() override {
        if (QCoreApplication* application = QCoreApplication::instance()) {
            application->removeNativeEventFilter(this);
        }
    }

    // Following another widget replaces the window that is reported. A failed selection clears it,
    // so nothing is reported until a later follow succeeds.
    bool follow(QWidget& widget) override {
        const auto window = static_cast<xcb_window_t>(widget.winId());
        // Selected for all devices: Qt selects its pointer events on its windows for the master devices, and
        // a selection replaces the client's earlier one for the same devices.
        struct {
            // The header and its single mask word lie next to each other, as the request reads
            // them: mask_len 1 counts 4-byte words.
            xcb_input_event_mask_t header;
            std::uint32_t bits;
        } mask{{XCB_INPUT_DEVICE_ALL, 1},
               XCB_INPUT_XI_EVENT_MASK_FOCUS_IN | XCB_INPUT_XI_EVENT_MASK_FOCUS_OUT};
        // The checked request with xcb_request_check makes a round trip, so a rejected selection
        // shows here rather than later as an asynchronous error.
        xcb_generic_error_t* error = xcb_request_check(
            connection_, xcb_input_xi_select_events_checked(connection_, window, 1, &mask.header));
        if (error != nullptr) {
            std::free(error);
            window_ = XCB_NONE;
            return false;
        }
        window_ = window;
        return true;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (window_ == XCB_NONE || eventType != "xcb_generic_event_t") {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // Clearing bit 0x80, which marks events sent through SendEvent, lets those events match
        // too.
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) {
            return false;
        }
        const auto* generic = static_cast<const xcb_ge_generic_event_t*>(message);
        if (generic->extension != opcode_ ||
            (generic->event_type != XCB_INPUT_FOCUS_IN && generic->event_type != XCB_INPUT_FOCUS_OUT)) {
            return false;
        }
        // Focus-in and focus-out events share one layout, so the focus-out struct reads both.
        const auto* focus = static_cast<const xcb_input_focus_out_event_t*>(message);
        // As Qt: the focus is elsewhere, this is only where the pointer is.
        if (focus->event != window_ || focus->detail == XCB_INPUT_NOTIFY_DETAIL_POINTER) {
            return false;
        }
        if (generic->event_type == XCB_INPUT_FOCUS_OUT) {
            // Only a loss passes on the server's time of the change; a gain passes nothing.
            observer_.lost(focus->time);
        } else {
            observer_.gained();
        }
        // Returning false leaves every event to Qt as well.
        return false;
    }

private:
    xcb_connection_t* connection_;
    std::uint8_t opcode_;
    Observer observer_;
    // XCB_NONE until follow succeeds; while it holds, the filter ignores everything.
    xcb_window_t window_ = XCB_NONE;
};

}  // namespace

std::unique_ptr<WindowFocusWatch> makeXInputFocusWatch(WindowFocusWatch::Observer observer) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return nullptr;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    if (extension == nullptr || extension->present == 0) {
        return nullptr;
    }
    return std::make_unique<XInputFocusWatch>(connection, extension->major_opcode, std::move(observer));
}

}  // namespace quillbridge
