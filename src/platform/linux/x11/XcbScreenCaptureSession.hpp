#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include "capture/CapturePixelBufferPool.hpp"
#include "capture/CaptureStreamError.hpp"
#include "core/Logger.hpp"
#include "platform/linux/x11/XcbScreenCaptureStream.hpp"
#include "platform/linux/x11/XcbSharedImagePool.hpp"
#include "session/CaptureDamageHistory.hpp"

// The capture thread's own state of XcbScreenCaptureStream: its X connection, the frames' buffers, and what
// changed between the frames it delivered. Included by XcbScreenCaptureStream.cpp only.

namespace quillbridge {

namespace xcb_capture {

inline const Logger logger{"ScreenCapture"};

inline CaptureStreamFailure failure(std::int64_t code, std::string message) {
    return CaptureStreamFailure{std::string(captureStreamErrorDomain), code, std::move(message)};
}

inline CaptureStreamFailure connectionLost() {
    return failure(captureStreamErrorCode::connectionBroken, "The connection to the X server was lost");
}

inline CaptureStreamFailure displayUnavailable() {
    return failure(captureStreamErrorCode::displayUnavailable, "The captured display is no longer available");
}

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;

    // The same rectangle in a frame's pixels; only for one inside the frame (no negative coordinates).
    PixelRect pixels() const {
        return PixelRect{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                         static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    }
};

}  // namespace xcb_capture

// Everything the capture thread owns: the X connection and what hangs off it.
class XcbScreenCaptureStream::Session {
public:
    using Rect = xcb_capture::Rect;

    std::unique_ptr<XcbConnection> connection;
    std::unique_ptr<XcbScreenGrabber> grabber;
    std::uint32_t damage = 0;
    std::uint8_t damageEventBase = 0;
    std::optional<std::uint8_t> randrEventBase;
    bool hasCursor = false;
    std::uint32_t outputID = 0;
    Rect rect;
    std::unique_ptr<CapturePixelBufferPool> pool;
    // While frames are the output's own size and MIT-SHM is in use: segments the server grabs straight
    // into, handed on as the frames' pixels (the pool above is then left unused).
    std::unique_ptr<XcbSharedImagePool> sharedImages;
    std::uint32_t frameWidth = 0;
    std::uint32_t frameHeight = 0;
    std::uint64_t settingsRevision = 0;
    std::vector<std::uint8_t> scratch;
    // When the first damage notify since the previous grab was read (traced frames only).
    std::uint64_t firstDamageTime = 0;
    // What changed between the frames delivered, from the damage each grab takes off; an XFixes region the
    // damage is moved into (none without XFixes: every frame then counts as changed everywhere).
    std::shared_ptr<CaptureDamageHistory> damageHistory = std::make_shared<CaptureDamageHistory>();
    std::uint32_t damageParts = 0;
    // The next frame is not to be compared with the one before: the first, one after a geometry check
    // (the rectangle or the frame size may have changed), and one after a grab that failed once its damage
    // was taken off.
    bool wholeFrameChanged = true;
    // Where the cursor was drawn into the previous frame, in its pixels.
    std::optional<Rect> lastCursorRect;
    // The number of the last frame delivered, and of the frame each shared segment holds (its pixels with the
    // cursor drawn in); a segment not listed holds nothing known.
    std::uint64_t lastFrame = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> heldFrames;
    // Told, from the thread that lets go, when a frame gives its buffer back to the pool in use.
    std::function<void()> onBufferReturned;

    struct CursorState {
        int x = 0;
        int y = 0;
        std::uint32_t serial = 0;
        bool operator==(const CursorState&) const = default;
    };
    std::optional<CursorState> lastCursor;

    // Creates the connection and its extensions; throws CaptureStreamError.
    static std::unique_ptr<Session> open(const Options& options, const CaptureContentFilter& filter) {
        auto session = std::make_unique<Session>();
        session->connection = XcbConnection::open(options.displayName);
        if (!session->connection) {
            throw CaptureStreamError(
                xcb_capture::failure(captureStreamErrorCode::startFailed, "Cannot connect to the X server"));
        }
        xcb_connection_t* c = session->connection->get();
        std::string error;
        session->grabber = XcbScreenGrabber::create(*session->connection, options.allowSharedMemory, &error);
        if (!session->grabber) {
            throw CaptureStreamError(xcb_capture::failure(captureStreamErrorCode::startFailed, error));
        }
        if (!session->connection->hasExtension("DAMAGE")) {
            throw CaptureStreamError(xcb_capture::failure(captureStreamErrorCode::startFailed,
                                                          "The X server has no DAMAGE extension"));
        }
        XcbReply<xcb_damage_query_version_reply_t> damageVersion(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        session->damageEventBase = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
        session->damage = xcb_generate_id(c);
        xcb_damage_create(c, session->damage, session->connection->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);

        if (session->connection->hasExtension("XFIXES")) {
            XcbReply<xcb_xfixes_query_version_reply_t> version(
                xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
            session->hasCursor = version != nullptr;
            // Regions came with XFixes 2.
            if (version && version->major_version >= 2) {
                session->damageParts = xcb_generate_id(c);
                xcb_xfixes_create_region(c, session->damageParts, 0, nullptr);
            }
        }
        if (session->connection->hasExtension("RANDR")) {
            XcbReply<xcb_randr_query_version_reply_t> version(
                xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
            if (version) {
                session->randrEventBase = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
                xcb_randr_select_input(c, session->connection->root(),
                                       XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                           XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                           XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
            }
        }
        session->outputID = filter.display.displayID;
        session->rect =
            Rect{static_cast<int>(filter.display.frame.x), static_cast<int>(filter.display.frame.y),
                 static_cast<int>(filter.display.frame.width), static_cast<int>(filter.display.frame.height)};
        if (session->rect.width <= 0 || session->rect.height <= 0) {
            const auto* screen = session->connection->screen();
            session->rect = Rect{0, 0, screen->width_in_pixels, screen->height_in_pixels};
        }
        xcb_flush(c);
        if (session->connection->hasError()) {
            throw CaptureStreamError(
                xcb_capture::failure(captureStreamErrorCode::startFailed, "The X connection failed"));
        }
        return session;
    }

    // Reads every queued event. False when the connection broke.
    bool readEvents(bool& contentChanged, bool& geometryChanged) {
        xcb_connection_t* c = connection->get();
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const std::uint8_t type = event->response_type & 0x7F;
            if (type == damageEventBase + XCB_DAMAGE_NOTIFY) {
                contentChanged = true;
                if (firstDamageTime == 0 && FrameStageTrace::global().isEnabled()) {
                    firstDamageTime = FrameStageTrace::nowNanoseconds();
                }
            } else if (randrEventBase && (type == *randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                          type == *randrEventBase + XCB_RANDR_NOTIFY)) {
                geometryChanged = true;
            }
            std::free(event);
        }
        return !connection->hasError();
    }

    // The output's current rectangle; nothing when it has no CRTC any more (disabled or disconnected).
    std::optional<Rect> queryOutputRect() {
        if (outputID == 0 || !randrEventBase) {
            return rect;
        }
        xcb_connection_t* c = connection->get();
        XcbReply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputID, XCB_CURRENT_TIME), nullptr));
        if (!output || output->crtc == XCB_NONE || output->connection != XCB_RANDR_CONNECTION_CONNECTED) {
            return std::nullopt;
        }
        XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, output->crtc, XCB_CURRENT_TIME), nullptr));
        if (!crtc || crtc->width == 0 || crtc->height == 0) {
            return std::nullopt;
        }
        return Rect{crtc->x, crtc->y, crtc->width, crtc->height};
    }

    // The root window's current size.
    std::optional<Rect> rootGeometry() {
        xcb_connection_t* c = connection->get();
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, connection->root()), nullptr));
        if (!geometry) {
            return std::nullopt;
        }
        return Rect{0, 0, geometry->width, geometry->height};
    }

    // Follows the output's current rectangle (clipped to the root window) and sizes the frames for it; what
    // stops the capture when the output or the connection went away.
    std::optional<CaptureStreamFailure> followGeometry(const CaptureStreamConfiguration& configuration) {
        auto current = queryOutputRect();
        auto root = rootGeometry();
        if (connection->hasError() || !root) {
            return xcb_capture::connectionLost();
        }
        if (!current) {
            return xcb_capture::displayUnavailable();
        }
        // A rectangle partly off the root window (the screen shrank before the CRTC moved) is clipped.
        current->width = std::min(current->width, root->width - current->x);
        current->height = std::min(current->height, root->height - current->y);
        if (current->width <= 0 || current->height <= 0) {
            return xcb_capture::displayUnavailable();
        }
        if (!(*current == rect)) {
            xcb_capture::logger.info("Captured output is now ", current->width, "x", current->height, "+",
                                     current->x, "+", current->y);
        }
        rect = *current;
        grabber->setRootSize(root->width, root->height);
        configureFrames(configuration);
        wholeFrameChanged = true;
        return std::nullopt;
    }

    void configureFrames(const CaptureStreamConfiguration& configuration) {
        const std::uint32_t width =
            configuration.width > 0 ? configuration.width : static_cast<std::uint32_t>(rect.width);
        const std::uint32_t height =
            configuration.height > 0 ? configuration.height : static_cast<std::uint32_t>(rect.height);
        const std::size_t capacity = static_cast<std::size_t>(std::max(2, configuration.queueDepth));
        if (!pool || width != frameWidth || height != frameHeight || pool->capacity() != capacity) {
            frameWidth = width;
            frameHeight = height;
            pool = std::make_unique<CapturePixelBufferPool>(std::size_t{width} * height * 4, capacity);
            pool->setReturnHandler(onBufferReturned);
        }
        const bool unscaled =
            static_cast<int>(width) == rect.width && static_cast<int>(height) == rect.height;
        const std::size_t size = std::size_t{width} * height * 4;
        if (!unscaled || grabber->method() != XcbScreenGrabber::Method::sharedMemory) {
            sharedImages.reset();
        } else if (!sharedImages || sharedImages->bufferSize() != size ||
                   sharedImages->capacity() != capacity) {
            sharedImages.reset();
            heldFrames.clear();
            sharedImages = XcbSharedImagePool::create(*connection, size, capacity);
            if (sharedImages) {
                sharedImages->setReturnHandler(onBufferReturned);
            }
        }
    }

    // A free buffer for the next grab (a shared segment, with its server name, when the grab lands in
    // place); nothing when frames hold every one.
    std::pair<std::shared_ptr<std::uint8_t>, std::uint32_t> acquireBuffer() {
        if (!grabsInPlace()) {
            return {pool->acquire(), 0};
        }
        if (auto shared = sharedImages->acquire()) {
            return {std::move(shared->data), shared->segment};
        }
        return {};
    }

    // Takes the damage off (into the parts region when there is one) and asks for what it covered; the
    // reply is read after the grab, whose request follows.
    xcb_xfixes_fetch_region_cookie_t takeDamage() {
        xcb_connection_t* c = connection->get();
        xcb_damage_subtract(c, damage, XCB_NONE, damageParts);
        if (damageParts == 0) {
            return xcb_xfixes_fetch_region_cookie_t{0};
        }
        return xcb_xfixes_fetch_region(c, damageParts);
    }

    // The damage taken off by takeDamage(), in the output's pixels: its rectangles, or their bounds when
    // there are many; nothing when it is not known.
    std::optional<std::vector<PixelRect>> changedRectangles(xcb_xfixes_fetch_region_cookie_t cookie) {
        if (cookie.sequence == 0) {
            return std::nullopt;
        }
        XcbReply<xcb_xfixes_fetch_region_reply_t> region(
            xcb_xfixes_fetch_region_reply(connection->get(), cookie, nullptr));
        if (!region) {
            return std::nullopt;
        }
        const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
        const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(region.get());
        std::vector<PixelRect> changed;
        const auto add = [&](const xcb_rectangle_t& area) {
            const int left = std::max(area.x - rect.x, 0);
            const int top = std::max(area.y - rect.y, 0);
            const int right = std::min(area.x + area.width - rect.x, rect.width);
            const int bottom = std::min(area.y + area.height - rect.y, rect.height);
            if (right > left && bottom > top) {
                changed.push_back(PixelRect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                                            static_cast<std::uint32_t>(right - left),
                                            static_cast<std::uint32_t>(bottom - top)});
            }
        };
        if (static_cast<std::size_t>(count) <= CaptureDamageHistory::maximumRectangles) {
            for (int index = 0; index < count; ++index) {
                add(rectangles[index]);
            }
        } else {
            add(region->extents);
        }
        return changed;
    }

    // Numbers a delivered frame in the damage history: what changed since the previous frame is the damage
    // taken off for it, and the cursor where it was drawn into the previous frame and into this one.
    std::uint64_t recordFrame(std::optional<std::vector<PixelRect>> damaged, std::optional<Rect> cursorRect) {
        const bool unscaled =
            static_cast<int>(frameWidth) == rect.width && static_cast<int>(frameHeight) == rect.height;
        if (wholeFrameChanged || !unscaled) {
            damaged.reset();
        }
        if (damaged) {
            for (const auto& drawn : {lastCursorRect, cursorRect}) {
                if (drawn) {
                    damaged->push_back(drawn->pixels());
                }
            }
        }
        wholeFrameChanged = false;
        lastCursorRect = cursorRect;
        lastFrame = damageHistory->record(std::move(damaged));
        return lastFrame;
    }

    // Where a free segment may differ from the screen as it was at the last frame delivered: what changed
    // in the frames after the one it holds, and where the cursor was drawn; nothing when that is not known.
    std::optional<std::vector<PixelRect>> behindScreen(std::uint32_t segment) const {
        const auto held = heldFrames.find(segment);
        if (wholeFrameChanged || held == heldFrames.end()) {
            return std::nullopt;
        }
        auto changed = damageHistory->changedBetween(held->second, lastFrame);
        if (changed && lastCursorRect) {
            changed->push_back(lastCursorRect->pixels());
        }
        return changed;
    }

    // Whether a grab of the current rectangle lands in a shared segment handed on as it is.
    bool grabsInPlace() const {
        return sharedImages && static_cast<int>(frameWidth) == rect.width &&
               static_cast<int>(frameHeight) == rect.height;
    }
};

}  // namespace quillbridge
