#include "platform/linux/x11/XcbScreenCaptureStream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include "capture/CapturePixelBufferPool.hpp"
#include "capture/CaptureStreamError.hpp"
#include "capture/CapturedFrameColorAttachments.hpp"
#include "capture/CursorCompositor.hpp"
#include "capture/ScreenCaptureFrameScheduler.hpp"
#include "core/FrameStageTrace.hpp"
#include "core/Logger.hpp"
#include "platform/linux/x11/XcbSharedImagePool.hpp"

namespace quillbridge {

namespace {

const Logger logger{"ScreenCapture"};

CaptureStreamFailure failure(std::int64_t code, std::string message) {
    return CaptureStreamFailure{std::string(captureStreamErrorDomain), code, std::move(message)};
}

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

CaptureStreamFailure connectionLost() {
    return failure(captureStreamErrorCode::connectionBroken, "The connection to the X server was lost");
}

CaptureStreamFailure displayUnavailable() {
    return failure(captureStreamErrorCode::displayUnavailable, "The captured display is no longer available");
}

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// Bands of whole rows are this many rows apart at least; closer ones are read as one.
constexpr int rowsBetweenBands = 32;

// The bands of whole rows, of a frame `height` rows high, that cover the rectangles; nothing when they cover
// most of the frame (then one read of all of it costs less).
std::optional<std::vector<XcbScreenGrabber::Rows>> rowBands(const std::vector<PixelRect>& rectangles,
                                                            int height) {
    std::vector<XcbScreenGrabber::Rows> rows;
    for (const auto& rectangle : rectangles) {
        const int top =
            static_cast<int>(std::min<std::uint32_t>(rectangle.y, static_cast<std::uint32_t>(height)));
        const int bottom = static_cast<int>(std::min<std::uint64_t>(
            std::uint64_t{rectangle.y} + rectangle.height, static_cast<std::uint64_t>(height)));
        if (bottom > top) {
            rows.push_back({top, bottom});
        }
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.top < b.top; });
    std::vector<XcbScreenGrabber::Rows> bands;
    for (const auto& row : rows) {
        if (!bands.empty() && row.top <= bands.back().bottom + rowsBetweenBands) {
            bands.back().bottom = std::max(bands.back().bottom, row.bottom);
        } else {
            bands.push_back(row);
        }
    }
    int covered = 0;
    for (const auto& band : bands) {
        covered += band.bottom - band.top;
    }
    if (covered * 4 > height * 3) {
        return std::nullopt;
    }
    return bands;
}

}  // namespace

// Everything the capture thread owns: the X connection and what hangs off it.
class XcbScreenCaptureStream::Session {
public:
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
                failure(captureStreamErrorCode::startFailed, "Cannot connect to the X server"));
        }
        xcb_connection_t* c = session->connection->get();
        std::string error;
        session->grabber = XcbScreenGrabber::create(*session->connection, options.allowSharedMemory, &error);
        if (!session->grabber) {
            throw CaptureStreamError(failure(captureStreamErrorCode::startFailed, error));
        }
        if (!session->connection->hasExtension("DAMAGE")) {
            throw CaptureStreamError(
                failure(captureStreamErrorCode::startFailed, "The X server has no DAMAGE extension"));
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
            throw CaptureStreamError(failure(captureStreamErrorCode::startFailed, "The X connection failed"));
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
            return connectionLost();
        }
        if (!current) {
            return displayUnavailable();
        }
        // A rectangle partly off the root window (the screen shrank before the CRTC moved) is clipped.
        current->width = std::min(current->width, root->width - current->x);
        current->height = std::min(current->height, root->height - current->y);
        if (current->width <= 0 || current->height <= 0) {
            return displayUnavailable();
        }
        if (!(*current == rect)) {
            logger.info("Captured output is now ", current->width, "x", current->height, "+", current->x, "+",
                        current->y);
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
                    damaged->push_back(PixelRect{
                        static_cast<std::uint32_t>(drawn->x), static_cast<std::uint32_t>(drawn->y),
                        static_cast<std::uint32_t>(drawn->width), static_cast<std::uint32_t>(drawn->height)});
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
            changed->push_back(PixelRect{static_cast<std::uint32_t>(lastCursorRect->x),
                                         static_cast<std::uint32_t>(lastCursorRect->y),
                                         static_cast<std::uint32_t>(lastCursorRect->width),
                                         static_cast<std::uint32_t>(lastCursorRect->height)});
        }
        return changed;
    }

    // Whether a grab of the current rectangle lands in a shared segment handed on as it is.
    bool grabsInPlace() const {
        return sharedImages && static_cast<int>(frameWidth) == rect.width &&
               static_cast<int>(frameHeight) == rect.height;
    }
};

XcbScreenCaptureStream::XcbScreenCaptureStream(Options options, CaptureContentFilter filter,
                                               CaptureStreamConfiguration configuration,
                                               std::shared_ptr<CaptureStreamOutput> output)
    : options_(std::move(options)), output_(std::move(output)) {
    settings_.filter = std::move(filter);
    settings_.configuration = std::move(configuration);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

XcbScreenCaptureStream::~XcbScreenCaptureStream() {
    stop();
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

std::expected<void, CaptureStreamFailure> XcbScreenCaptureStream::addStreamOutput(
    CaptureStreamOutputType type) {
    if (type != CaptureStreamOutputType::screen) {
        return std::unexpected(
            failure(captureStreamErrorCode::startFailed, "The X11 screen stream has no audio"));
    }
    deliversScreen_ = true;
    return {};
}

asio::awaitable<void> XcbScreenCaptureStream::startCapture() {
    start();
    co_return;
}

asio::awaitable<void> XcbScreenCaptureStream::stopCapture() {
    stop();
    co_return;
}

asio::awaitable<void> XcbScreenCaptureStream::updateConfiguration(
    const CaptureStreamConfiguration& configuration) {
    {
        std::lock_guard lock(mutex_);
        settings_.configuration = configuration;
        ++settings_.revision;
    }
    wake();
    co_return;
}

asio::awaitable<void> XcbScreenCaptureStream::updateContentFilter(const CaptureContentFilter& filter) {
    {
        std::lock_guard lock(mutex_);
        settings_.filter = filter;
        ++settings_.revision;
    }
    wake();
    co_return;
}

void XcbScreenCaptureStream::start() {
    Settings settings;
    {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() || stopping_) {
            return;
        }
        settings = settings_;
    }
    if (wakeFd_ < 0) {
        throw CaptureStreamError(failure(captureStreamErrorCode::startFailed,
                                         "Cannot create the capture thread's wake descriptor"));
    }
    auto session = Session::open(options_, settings.filter);
    session->onBufferReturned = [this] {
        if (awaitingBuffer_.exchange(false)) {
            bufferReturned_.store(true);
            wake();
        }
    };
    {
        std::lock_guard lock(mutex_);
        method_ = session->grabber->method();
    }
    thread_ = std::thread([this, session = std::move(session)]() mutable { run(std::move(session)); });
}

void XcbScreenCaptureStream::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

std::optional<XcbScreenGrabber::Method> XcbScreenCaptureStream::grabMethod() const {
    std::lock_guard lock(mutex_);
    return method_;
}

void XcbScreenCaptureStream::wake() {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    }
}

bool XcbScreenCaptureStream::waitForActivity(int connectionFd, std::chrono::nanoseconds timeout) {
    timeout = std::max(timeout, std::chrono::nanoseconds::zero());
    const timespec limit{static_cast<time_t>(timeout.count() / 1'000'000'000),
                         static_cast<long>(timeout.count() % 1'000'000'000)};
    pollfd descriptors[2] = {{connectionFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (ppoll(descriptors, 2, &limit, nullptr) < 0) {
        return errno == EINTR;
    }
    if (descriptors[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
    }
    return true;
}

// Takes the settings the owner changed since the previous pass; false once the stream is stopping.
bool XcbScreenCaptureStream::takeSettings(Session& session, Settings& settings,
                                          ScreenCaptureFrameScheduler& scheduler) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    if (settings_.revision != settings.revision || !session.pool) {
        const bool filterChanged = settings_.filter != settings.filter;
        settings = settings_;
        if (filterChanged) {
            const auto& frame = settings.filter.display.frame;
            session.outputID = settings.filter.display.displayID;
            if (frame.width > 0 && frame.height > 0) {
                session.rect = Rect{static_cast<int>(frame.x), static_cast<int>(frame.y),
                                    static_cast<int>(frame.width), static_cast<int>(frame.height)};
            }
        }
        // Look at the output again and size the frames for the new settings.
        scheduler.settingsChanged();
    }
    return true;
}

void XcbScreenCaptureStream::deliverFrame(Session& session, const XcbScreenGrabber::Image& image,
                                          const xcb_xfixes_get_cursor_image_reply_t* cursor,
                                          std::optional<std::vector<PixelRect>> damaged,
                                          std::shared_ptr<std::uint8_t> buffer, std::uint64_t grabTime,
                                          std::chrono::nanoseconds frameInterval) {
    const Rect rect = session.rect;
    std::optional<Rect> cursorRect;
    if (cursor != nullptr) {
        const int left = cursor->x - cursor->xhot - rect.x;
        const int top = cursor->y - cursor->yhot - rect.y;
        compositeCursor(image.data, image.bytesPerRow, image.width, image.height,
                        xcb_xfixes_get_cursor_image_cursor_image(cursor), cursor->width, cursor->height, left,
                        top);
        const int right = std::min(left + cursor->width, image.width);
        const int bottom = std::min(top + cursor->height, image.height);
        if (right > std::max(left, 0) && bottom > std::max(top, 0)) {
            cursorRect = Rect{std::max(left, 0), std::max(top, 0), right - std::max(left, 0),
                              bottom - std::max(top, 0)};
        }
    }
    const std::uint32_t width = session.frameWidth;
    const std::uint32_t height = session.frameHeight;
    const int bytesPerRow = static_cast<int>(width * 4);
    if (image.data == buffer.get()) {
        // Grabbed in place.
    } else if (static_cast<int>(width) == image.width && static_cast<int>(height) == image.height) {
        libyuv::ARGBCopy(image.data, static_cast<int>(image.bytesPerRow), buffer.get(), bytesPerRow,
                         image.width, image.height);
    } else {
        libyuv::ARGBScale(image.data, static_cast<int>(image.bytesPerRow), image.width, image.height,
                          buffer.get(), bytesPerRow, static_cast<int>(width), static_cast<int>(height),
                          libyuv::kFilterBox);
    }

    auto pixels = std::make_shared<CapturedPixelBuffer>();
    pixels->width = width;
    pixels->height = height;
    pixels->pixelFormat = pixelFormatBGRA;
    pixels->planes.push_back({buffer.get(), static_cast<std::size_t>(bytesPerRow)});
    pixels->attachments = standardDynamicRangeColorAttachments();
    pixels->storage = std::move(buffer);
    pixels->damageSequence = session.recordFrame(std::move(damaged), cursorRect);
    pixels->damageHistory = session.damageHistory;

    auto frame = std::make_shared<CapturedVideoFrame>();
    frame->imageBuffer = std::move(pixels);
    frame->formatDescription =
        CapturedVideoFrame::FormatDescription{width, height, standardDynamicRangeColorAttachments()};
    frame->presentationTimeNanoseconds = grabTime;
    frame->durationNanoseconds = static_cast<std::uint64_t>(frameInterval.count());
    frame->status = CapturedFrameStatus::complete;
    FrameStageTrace::stamp(FrameStage::captureDone, grabTime);
    output_->captureStreamDidOutputVideoFrame(std::move(frame));
}

void XcbScreenCaptureStream::deliverIdleFrame(std::chrono::nanoseconds frameInterval) {
    auto frame = std::make_shared<CapturedVideoFrame>();
    frame->presentationTimeNanoseconds = monotonicNanoseconds();
    frame->durationNanoseconds = static_cast<std::uint64_t>(frameInterval.count());
    frame->status = CapturedFrameStatus::idle;
    output_->captureStreamDidOutputVideoFrame(std::move(frame));
}

void XcbScreenCaptureStream::run(std::unique_ptr<Session> session) {
    if (auto stopped = capture(*session)) {
        logger.error("Screen capture stopped: ", stopped->message);
        output_->captureStreamDidStop(std::move(*stopped));
    }
    if (!session->connection->hasError()) {
        xcb_connection_t* c = session->connection->get();
        xcb_damage_destroy(c, session->damage);
        if (session->damageParts != 0) {
            xcb_xfixes_destroy_region(c, session->damageParts);
        }
        xcb_flush(c);
    }
}

std::optional<CaptureStreamFailure> XcbScreenCaptureStream::grab(
    Session& session, ScreenCaptureFrameScheduler& scheduler, const ScreenCaptureFrameScheduler::Pass& pass,
    const std::function<const xcb_xfixes_get_cursor_image_reply_t*()>& readCursor,
    std::chrono::nanoseconds frameInterval) {
    auto [buffer, segment] = session.acquireBuffer();
    if (!buffer) {
        // Asked to be told of the next buffer that comes back, then tried once more: one that came back
        // in between is not missed.
        awaitingBuffer_.store(true);
        std::tie(buffer, segment) = session.acquireBuffer();
    }
    awaitingBuffer_.store(buffer == nullptr);
    if (!buffer) {
        ++skippedGrabs_;
        scheduler.grabSkipped();
        return std::nullopt;
    }
    // A segment that held an earlier frame needs only the rows changed since: those behind it and those of
    // the damage taken off now, read before the grab (unless the rows behind are most of the frame already).
    auto behind = segment != 0 ? session.behindScreen(segment) : std::nullopt;
    if (behind && !rowBands(*behind, session.rect.height)) {
        behind.reset();
    }
    session.heldFrames.erase(segment);
    const auto damageTaken = session.takeDamage();
    const std::uint64_t grabTime = monotonicNanoseconds();
    const Rect rect = session.rect;
    std::optional<std::vector<PixelRect>> damaged;
    std::optional<std::vector<XcbScreenGrabber::Rows>> bands;
    if (behind) {
        damaged = session.changedRectangles(damageTaken);
        if (damaged) {
            auto rows = *behind;
            rows.insert(rows.end(), damaged->begin(), damaged->end());
            bands = rowBands(rows, rect.height);
        }
    }
    std::optional<XcbScreenGrabber::Image> image;
    if (bands) {
        image = session.grabber->grabRowsInto(rect.x, rect.y, rect.width, rect.height, *bands, segment,
                                              buffer.get());
    } else if (segment != 0) {
        image = session.grabber->grabInto(rect.x, rect.y, rect.width, rect.height, segment, buffer.get());
    } else {
        image = session.grabber->grab(rect.x, rect.y, rect.width, rect.height);
    }
    if (!behind) {
        damaged = session.changedRectangles(damageTaken);
    }
    if (!image) {
        if (session.connection->hasError()) {
            return connectionLost();
        }
        // The screen changed under the grab; look at the geometry again and grab at the next tick. The
        // damage taken off is lost with it.
        session.wholeFrameChanged = true;
        scheduler.grabFailed();
        return std::nullopt;
    }
    if (FrameStageTrace::global().isEnabled()) {
        if (session.firstDamageTime != 0) {
            FrameStageTrace::global().record(FrameStage::damageNotify, grabTime, session.firstDamageTime);
        }
        FrameStageTrace::stamp(FrameStage::grabDone, grabTime);
    }
    session.firstDamageTime = 0;
    // Read before the grab is counted: a cursor move it reports is in this frame, not a change after it.
    const auto* cursor = readCursor();
    // The steady clock is CLOCK_MONOTONIC, the clock of the frames' timestamps.
    scheduler.grabbed(pass, std::chrono::steady_clock::time_point{std::chrono::nanoseconds(grabTime)},
                      frameInterval);
    deliverFrame(session, *image, cursor, std::move(damaged), std::move(buffer), grabTime, frameInterval);
    if (segment != 0) {
        session.heldFrames[segment] = session.lastFrame;
    }
    return std::nullopt;
}

std::optional<CaptureStreamFailure> XcbScreenCaptureStream::capture(Session& session) {
    using Clock = std::chrono::steady_clock;
    xcb_connection_t* c = session.connection->get();
    const int connectionFd = xcb_get_file_descriptor(c);
    Settings settings;
    ScreenCaptureFrameScheduler scheduler(deliversScreen_, Clock::now());
    while (takeSettings(session, settings, scheduler)) {
        const auto& configuration = settings.configuration;
        const auto frameInterval = ScreenCaptureFrameScheduler::frameInterval(
            configuration.minimumFrameInterval.nanoseconds(), settings.filter.display.modeRefreshRate);
        const auto tolerance = ScreenCaptureFrameScheduler::grabTolerance(
            configuration.minimumFrameInterval.nanoseconds(), settings.filter.display.modeRefreshRate);
        // Events may wait in xcb's own queue (read along with a reply, or while a flush waited to write)
        // where polling the socket cannot see them: send what is buffered, then take every event before
        // deciding to sleep.
        xcb_flush(c);
        bool contentChanged = false;
        bool geometryChanged = false;
        const bool connected = session.readEvents(contentChanged, geometryChanged);
        if (contentChanged) {
            scheduler.contentChanged();
        }
        if (geometryChanged) {
            scheduler.geometryChanged();
        }
        if (!connected) {
            return connectionLost();
        }
        if (bufferReturned_.exchange(false)) {
            scheduler.bufferReturned();
        }
        const auto pass = scheduler.plan(Clock::now(), frameInterval, tolerance);
        if (pass.wait) {
            if (!waitForActivity(connectionFd, *pass.wait)) {
                return failure(captureStreamErrorCode::connectionBroken,
                               "Waiting on the X connection failed");
            }
            continue;
        }
        if (pass.checkGeometry) {
            if (auto stop = session.followGeometry(configuration)) {
                return stop;
            }
            scheduler.geometryChecked();
        }
        // The cursor is asked for before the grab; its answer is read once needed. With a change already
        // waiting, the grab's requests go out behind it and the answer is read with the pixels, rather than
        // a round trip of its own holding the grab back; otherwise only the cursor can make this pass grab.
        std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorRequest;
        if (session.hasCursor && configuration.showsCursor && scheduler.looksAtCursor(pass)) {
            cursorRequest = xcb_xfixes_get_cursor_image(c);
        }
        XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor;
        const std::function<const xcb_xfixes_get_cursor_image_reply_t*()> readCursor = [&] {
            if (cursorRequest) {
                cursor.reset(xcb_xfixes_get_cursor_image_reply(c, *cursorRequest, nullptr));
                cursorRequest.reset();
                if (cursor) {
                    const Session::CursorState state{cursor->x, cursor->y, cursor->cursor_serial};
                    if (session.lastCursor != state) {
                        session.lastCursor = state;
                        scheduler.contentChanged();
                    }
                }
            }
            return cursor.get();
        };
        if (!scheduler.grabs(pass)) {
            readCursor();
        }
        if (session.connection->hasError()) {
            return connectionLost();
        }
        if (scheduler.grabs(pass)) {
            auto stop = grab(session, scheduler, pass, readCursor, frameInterval);
            // A grab skipped or failed before it read the answer: taken off the connection all the same.
            readCursor();
            if (stop) {
                return stop;
            }
        } else if (scheduler.sendsIdleFrame(pass)) {
            deliverIdleFrame(frameInterval);
            scheduler.idleFrameSent();
        }
        ticks_ += pass.tick ? 1 : 0;
    }
    return std::nullopt;
}

}  // namespace quillbridge
