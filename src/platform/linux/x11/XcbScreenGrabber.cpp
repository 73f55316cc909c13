/*
 * Reads rectangles of the root window into BGRA memory, choosing once at creation between MIT-SHM
 * and core GetImage. create checks the server's pixel format and, when shared memory is allowed
 * and the version query answers, attaches a segment sized for the whole root. grab fills the
 * grabber's own segment (or a copy of a GetImage reply), while grabInto and grabRowsInto write
 * into a segment the caller attached. Every path first checks the rectangle against the root size
 * from setRootSize and against a failed connection, and each returned image points into memory the
 * next grab may overwrite.
 */
#include "platform/linux/x11/XcbScreenGrabber.hpp"

#include "platform/linux/x11/XcbSharedSegment.hpp"

#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace quillbridge {

namespace {

// Bits per pixel of the server's Z-pixmap format of a depth; 0 when it has none.
int bitsPerPixel(xcb_connection_t* connection, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth) {
            return formats.data->bits_per_pixel;
        }
    }
    return 0;
}

}  // namespace

std::unique_ptr<XcbScreenGrabber> XcbScreenGrabber::create(XcbConnection& connection, bool allowSharedMemory,
                                                           std::string* error) {
    const std::uint8_t depth = connection.screen()->root_depth;
    // Only a depth whose Z-pixmap uses 32 bits per pixel, stored least significant byte first, is
    // accepted; a depth-24 root that packs pixels into 24 bits is refused, since the frames are
    // read as 4 bytes a pixel without conversion.
    if ((depth != 24 && depth != 32) || bitsPerPixel(connection.get(), depth) != 32 ||
        xcb_get_setup(connection.get())->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        if (error) {
            *error = "The X screen's pixel format is not 32-bit BGRA (depth " + std::to_string(depth) + ")";
        }
        return nullptr;
    }
    std::unique_ptr<XcbScreenGrabber> grabber(new XcbScreenGrabber(connection));
    grabber->setRootSize(connection.screen()->width_in_pixels, connection.screen()->height_in_pixels);
    // When the version query fails or the segment cannot be attached, method_ stays coreGetImage
    // and the grabber is still returned; only an unreadable pixel format gives nullptr. For a
    // 1920x1080 root the segment is 1920 * 1080 * 4 = 8,294,400 bytes.
    if (allowSharedMemory && connection.hasExtension("MIT-SHM")) {
        XcbReply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(connection.get(), xcb_shm_query_version(connection.get()), nullptr));
        const auto* screen = connection.screen();
        if (version &&
            grabber->attachSegment(std::size_t{screen->width_in_pixels} * screen->height_in_pixels * 4)) {
            grabber->method_ = Method::sharedMemory;
        }
    }
    return grabber;
}

XcbScreenGrabber::~XcbScreenGrabber() {
    detachSegment();
}

bool XcbScreenGrabber::attachSegment(std::size_t size) {
    // The old segment goes first, so a failed attach leaves no segment (size 0) rather than the
    // old one, and the next shared grab tries to attach again.
    detachSegment();
    const auto attached = XcbSharedSegment::attach(connection_, size);
    if (!attached) {
        return false;
    }
    segment_ = attached->segment;
    segmentID_ = attached->id;
    segmentData_ = attached->data;
    segmentSize_ = size;
    return true;
}

void XcbScreenGrabber::detachSegment() {
    // A null mapping means nothing is attached, which makes this a no-op on a core grabber and on
    // a repeated call.
    if (segmentData_ == nullptr) {
        return;
    }
    // On a broken connection no detach request is sent, but the local mapping is still released.
    if (!connection_.hasError()) {
        xcb_shm_detach(connection_.get(), segment_);
        xcb_flush(connection_.get());
    }
    shmdt(segmentData_);
    segmentData_ = nullptr;
    segmentSize_ = 0;
    segmentID_ = -1;
}

bool XcbScreenGrabber::fits(int x, int y, int width, int height) const {
    // For a 1920x1080 root, x = 1000 with width 920 fits (1000 + 920 = 1920), while width 921 is
    // refused.
    return width > 0 && height > 0 && x >= 0 && y >= 0 && x + width <= rootWidth_ &&
           y + height <= rootHeight_ && !connection_.hasError();
}

std::optional<XcbScreenGrabber::Image> XcbScreenGrabber::grab(int x, int y, int width, int height) {
    if (!fits(x, y, width, height)) {
        return std::nullopt;
    }
    if (method_ == Method::coreGetImage) {
        return grabCore(x, y, width, height);
    }
    const std::size_t size = std::size_t(width) * height * 4;
    // The segment only grows: a rectangle bigger than any before, as after RandR enlarged the
    // root, re-attaches at the new size, while smaller ones reuse the current segment.
    if (size > segmentSize_ && !attachSegment(size)) {
        return std::nullopt;
    }
    return grabShared(x, y, width, height, segment_, segmentData_);
}

std::optional<XcbScreenGrabber::Image> XcbScreenGrabber::grabInto(int x, int y, int width, int height,
                                                                  std::uint32_t segment, std::uint8_t* data) {
    if (method_ != Method::sharedMemory || data == nullptr || !fits(x, y, width, height)) {
        return std::nullopt;
    }
    return grabShared(x, y, width, height, segment, data);
}

std::optional<XcbScreenGrabber::Image> XcbScreenGrabber::grabRowsInto(int x, int y, int width, int height,
                                                                      const std::vector<Rows>& bands,
                                                                      std::uint32_t segment,
                                                                      std::uint8_t* data) {
    if (method_ != Method::sharedMemory || data == nullptr || !fits(x, y, width, height)) {
        return std::nullopt;
    }
    for (const auto& band : bands) {
        // Each band must be nonempty and lie within [0, height); one bad band refuses the whole
        // grab before any request is sent.
        if (band.top < 0 || band.bottom > height || band.top >= band.bottom) {
            return std::nullopt;
        }
    }
    // A band of whole rows lies in the segment as it lies in the rectangle: each lands in its place. All
    // are asked for before any answer is read.
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(bands.size());
    for (const auto& band : bands) {
        // The offset is the band's first row in the rectangle's layout: with width 1920 and top
        // 100 it is 100 * 1920 * 4 = 768,000 bytes.
        cookies.push_back(requestShared(x, y + band.top, width, band.bottom - band.top, segment,
                                        static_cast<std::uint32_t>(std::size_t(band.top) * width * 4)));
    }
    bool complete = true;
    // Every reply is collected even after one fails, so no request is left unanswered on the
    // connection; a single missing band makes the whole grab fail.
    for (const auto& cookie : cookies) {
        XcbReply<xcb_shm_get_image_reply_t> reply(
            xcb_shm_get_image_reply(connection_.get(), cookie, nullptr));
        complete = complete && reply;
    }
    if (!complete) {
        return std::nullopt;
    }
    return Image{data, std::size_t(width) * 4, width, height};
}

xcb_shm_get_image_cookie_t XcbScreenGrabber::requestShared(int x, int y, int width, int height,
                                                           std::uint32_t segment, std::uint32_t offset) {
    // The plane mask ~0u asks for every plane; the narrowing casts to 16-bit protocol fields hold
    // because fits() keeps the rectangle inside the root.
    return xcb_shm_get_image(connection_.get(), connection_.root(), static_cast<std::int16_t>(x),
                             static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                             static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment,
                             offset);
}

std::optional<XcbScreenGrabber::Image> XcbScreenGrabber::grabShared(int x, int y, int width, int height,
                                                                    std::uint32_t segment,
                                                                    std::uint8_t* data) {
    XcbReply<xcb_shm_get_image_reply_t> reply(
        xcb_shm_get_image_reply(connection_.get(), requestShared(x, y, width, height, segment, 0), nullptr));
    if (!reply) {
        return std::nullopt;
    }
    return Image{data, std::size_t(width) * 4, width, height};
}

std::optional<XcbScreenGrabber::Image> XcbScreenGrabber::grabCore(int x, int y, int width, int height) {
    auto cookie = xcb_get_image(connection_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection_.root(),
                                static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u);
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection_.get(), cookie, nullptr));
    if (!reply) {
        return std::nullopt;
    }
    const std::size_t size = std::size_t(width) * height * 4;
    // A reply shorter than width * height * 4 bytes is refused; otherwise the pixels are copied
    // into coreImage_, which the returned image points into until the next core grab.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) {
        return std::nullopt;
    }
    coreImage_.resize(size);
    std::memcpy(coreImage_.data(), xcb_get_image_data(reply.get()), size);
    return Image{coreImage_.data(), std::size_t(width) * 4, width, height};
}

}  // namespace quillbridge
