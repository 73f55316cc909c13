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
#include <utility>
#include <vector>

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include "capture/CaptureStreamError.hpp"
#include "capture/CapturedFrameColorAttachments.hpp"
#include "capture/CursorCompositor.hpp"
#include "capture/ScreenCaptureFrameScheduler.hpp"
#include "core/FrameStageTrace.hpp"
#include "platform/linux/x11/XcbScreenCaptureSession.hpp"

namespace quillbridge {

using namespace xcb_capture;

namespace {

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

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
