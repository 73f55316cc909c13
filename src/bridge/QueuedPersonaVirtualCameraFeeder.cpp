/*
 * Carries decoded Persona frames from any producer thread into the virtual camera's sink. submit()
 * or enqueue() puts the frame in a single mutex-guarded slot, and the first frame after an idle
 * period posts drainPendingInput() onto the serial queue, which takes frames out of the slot until
 * it is empty. Each frame that is taken must pass connect() and a room check, and is then copied
 * into a pooled canonical frame. enqueueTimed() then hands it to the sink at once or waits until
 * its presentation time. Sequence numbers link each queued frame to the sink's scheduled-output
 * callback, which removes it from the pending map, and a failed connect starts a retry task.
 */
#include "bridge/QueuedPersonaVirtualCameraFeeder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {

namespace {

namespace Ids = CameraDeviceIdentifiers;

// The canonical frames kept for reuse: the sink's room plus the deferred frames and the one being prepared.
constexpr std::size_t maximumPooledFrameCount = 8;

}  // namespace

// Construction goes through a shared_ptr because every posted callback and task captures
// weak_from_this(). That call needs an owning shared_ptr to exist, or the callbacks would hold
// empty weak pointers.
std::shared_ptr<QueuedPersonaVirtualCameraFeeder> QueuedPersonaVirtualCameraFeeder::create(
    asio::any_io_executor queue, Clock& clock, std::unique_ptr<PersonaCameraSink> sink) {
    return std::shared_ptr<QueuedPersonaVirtualCameraFeeder>(
        new QueuedPersonaVirtualCameraFeeder(std::move(queue), clock, std::move(sink)));
}

QueuedPersonaVirtualCameraFeeder::QueuedPersonaVirtualCameraFeeder(asio::any_io_executor queue, Clock& clock,
                                                                   std::unique_ptr<PersonaCameraSink> sink)
    : queue_(std::move(queue)), clock_(clock), sink_(std::move(sink)) {}

QueuedPersonaVirtualCameraFeeder::~QueuedPersonaVirtualCameraFeeder() {
    // Cancels the pending retry first, so it does not try to reconnect while the feeder is being
    // torn down.
    retryWorkItem_.cancel();
    // The connection goes first: it stops the stream and its scheduled-output handler before the sink goes.
    connection_.reset();
}

// Overwrites the single slot, so a frame that no drain has taken yet is replaced rather than
// queued. If frames A and B are both submitted before a drain runs, only B is seen. The exchange
// under the lock means exactly one caller per idle period gets true. isDraining is cleared only by
// drainPendingInput() once it finds the slot empty.
bool QueuedPersonaVirtualCameraFeeder::enqueue(DecodedPersonaCameraFrame frame) {
    std::lock_guard lock(inputStorage_.lock);
    inputStorage_.newestPendingSampleBuffer = std::move(frame);
    const bool wasDraining = std::exchange(inputStorage_.isDraining, true);
    return !wasDraining;
}

void QueuedPersonaVirtualCameraFeeder::scheduleDrain() {
    // The posted lambda holds the feeder weakly, so a drain posted just before destruction does
    // nothing.
    asio::post(queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->drainPendingInput();
    });
}

void QueuedPersonaVirtualCameraFeeder::submit(DecodedPersonaCameraFrame frame) {
    if (enqueue(std::move(frame)))
        scheduleDrain();
}

// Turning feeding off clears the slot at once from the calling thread, so a frame that no drain
// has taken yet is dropped. The flag itself changes later, on the queue.
void QueuedPersonaVirtualCameraFeeder::setWantsToFeed(bool wantsToFeed) {
    if (!wantsToFeed) {
        std::lock_guard lock(inputStorage_.lock);
        inputStorage_.newestPendingSampleBuffer.reset();
    }
    asio::post(queue_, [weak = weak_from_this(), wantsToFeed] {
        if (auto self = weak.lock())
            self->applyWantsToFeed(wantsToFeed);
    });
}

void QueuedPersonaVirtualCameraFeeder::applyWantsToFeed(bool wantsToFeed) {
    wantsToFeed_ = wantsToFeed;
    // Puts an empty Task in place of the old retry task before connecting or disconnecting, so a
    // failing connect() can start a fresh retry cycle.
    retryWorkItem_ = Task();
    if (wantsToFeed)
        connect();
    else
        disconnect();
}

// Can be called again without harm: it returns true at once when already connected and false
// whenever feeding is off, so callers run it before every delivery. The sink calls the
// scheduled-output callback on its own threads, and the callback only posts the sequence number to
// the queue, so pendingSampleBuffers_ is changed only on the queue.
bool QueuedPersonaVirtualCameraFeeder::connect() {
    if (!wantsToFeed_)
        return false;
    if (connection_)
        return true;
    auto connected = sink_->connect([weak = weak_from_this(), queue = queue_](std::uint64_t sequenceNumber) {
        asio::post(queue, [weak, sequenceNumber] {
            if (auto self = weak.lock())
                self->scheduledOutput(sequenceNumber);
        });
    });
    if (!connected) {
        using Kind = PersonaCameraSinkConnectError::Kind;
        const PersonaCameraSinkConnectError& failure = connected.error();
        switch (failure.kind) {
            // deviceNotFound is retried without a log line, unlike the other failure kinds.
            case Kind::deviceNotFound:
                break;
            case Kind::queueUnavailable:
                logger_.error("Could not open Persona camera sink queue: ", failure.status);
                break;
            case Kind::scheduledOutputRegistrationFailed:
                logger_.error("Could not register for Persona camera scheduled output: ", failure.status);
                break;
            case Kind::startFailed:
                logger_.error("Could not start Persona camera sink stream: ", failure.status);
                break;
        }
        // Every failure kind, deviceNotFound included, leads to a retry.
        scheduleRetry();
        return false;
    }
    connection_ = std::move(*connected);
    return true;
}

void QueuedPersonaVirtualCameraFeeder::scheduleRetry() {
    // At most one retry task exists, and none is started while feeding is off.
    if (!wantsToFeed_ || retryWorkItem_.isRunning())
        return;
    retryWorkItem_ = Task::spawn(
        queue_,
        [weak = weak_from_this(), &clock = clock_]() -> asio::awaitable<void> {
            co_await clock.sleepFor(retryInterval);
            auto self = weak.lock();
            if (!self)
                co_return;
            // This task ends here; forgetting it lets connect() schedule the next one.
            Task finished = std::exchange(self->retryWorkItem_, Task());
            // On failure connect() calls scheduleRetry() again, which now sees no running task and
            // starts the next cycle. This gives one attempt per retryInterval until the feeder
            // connects or feeding stops.
            self->connect();
        },
        "persona camera feeder retry");
}

// Resets all per-connection state, including the log-once flags, so the next outage or failure is
// logged again. deferredSampleCount_ is left alone because each deferred coroutine decrements it
// itself when it wakes.
void QueuedPersonaVirtualCameraFeeder::disconnect() {
    // Destroying the connection stops the stream, removes the scheduled-output handler and releases the
    // frames left in the sink's queue.
    connection_.reset();
    retryWorkItem_ = Task();
    pendingSampleBuffers_.clear();
    didLogPersonaPreparationFailure_ = false;
    didLogUnacknowledgedSample_ = false;
    didLogEnqueueFailure_ = false;
}

void QueuedPersonaVirtualCameraFeeder::drainPendingInput() {
    // Takes one frame per pass under the lock. A frame submitted while another is being copied is
    // picked up on the next pass without another post.
    for (;;) {
        std::optional<DecodedPersonaCameraFrame> frame;
        {
            std::lock_guard lock(inputStorage_.lock);
            frame = std::exchange(inputStorage_.newestPendingSampleBuffer, std::nullopt);
            if (!frame) {
                // isDraining is cleared in the same locked section that found the slot empty. A
                // concurrent enqueue() therefore either lands first and is taken by this loop, or
                // sees isDraining false, and its caller posts a new drain.
                inputStorage_.isDraining = false;
                return;
            }
        }
        // A frame that cannot be delivered now, because feeding is off, there is no connection or
        // the sink is full, is dropped rather than kept; the producer's next frame takes its
        // place.
        if (!wantsToFeed_ || !connect() || !hasRoom())
            continue;
        auto sample = makeCanonicalSample(*frame);
        if (!sample)
            continue;
        enqueueTimed(std::move(sample));
    }
}

bool QueuedPersonaVirtualCameraFeeder::hasRoom() {
    forgetUnacknowledgedSamples();
    // A missing connection or a capacity of 0 both give a limit of 1. For example, capacity 4 with
    // 2 frames pending and 1 deferred leaves room for one more frame.
    const std::size_t capacity = std::max<std::uint32_t>(connection_ ? connection_->capacity() : 1, 1);
    return pendingSampleBuffers_.size() + deferredSampleCount_ < capacity;
}

void QueuedPersonaVirtualCameraFeeder::forgetUnacknowledgedSamples() {
    const Clock::TimePoint now = clock_.now();
    // Sequence numbers grow with time: the oldest frames come first.
    while (!pendingSampleBuffers_.empty()) {
        const auto oldest = pendingSampleBuffers_.begin();
        // With a timeout of 500 ms, a frame queued 600 ms ago leaves the map, while a frame queued
        // 300 ms ago and every later one stay.
        if (now - oldest->second < acknowledgementTimeout)
            break;
        // Logged once per connection; only disconnect() re-arms this flag.
        if (!didLogUnacknowledgedSample_) {
            didLogUnacknowledgedSample_ = true;
            logger_.notice("Persona camera frame ", oldest->first,
                           " was not acknowledged; no longer waiting for it");
        }
        pendingSampleBuffers_.erase(oldest);
    }
}

std::shared_ptr<PersonaCameraSinkFrame> QueuedPersonaVirtualCameraFeeder::makeCanonicalSample(
    const DecodedPersonaCameraFrame& frame) {
    // Each rejection path logs through reportPreparationFailure(), which logs once until a frame
    // is prepared successfully.
    if (frame.lumaPlane.empty() || frame.chromaPlane.empty()) {
        reportPreparationFailure("Could not access the decoded image or canonical sink resources");
        return nullptr;
    }
    if (frame.width != int(Ids::widthPixels) || frame.height != int(Ids::heightPixels)) {
        reportPreparationFailure(
            "Decoded Persona frame does not match the virtual camera's 1920×1080 420v sink format");
        return nullptr;
    }
    // Both planes as rows: the source at its own packing, the canonical frame at the camera's.
    const std::size_t sourceLumaRowBytes = std::size_t(frame.width);
    const std::size_t sourceChromaRowBytes = std::size_t(frame.chromaRowByteCount());
    // Row counts come from the plane size divided by the source row width, so trailing bytes short
    // of a full row are not counted.
    const std::size_t sourceLumaRows = frame.lumaPlane.size() / sourceLumaRowBytes;
    const std::size_t sourceChromaRows = frame.chromaPlane.size() / sourceChromaRowBytes;
    if (sourceLumaRows < std::size_t(frame.height) ||
        sourceChromaRows < std::size_t(frame.chromaRowCount())) {
        reportPreparationFailure("Could not copy the decoded Persona image into a canonical sink buffer: 0");
        return nullptr;
    }
    auto sample = takePooledFrame();
    sample->planes.resize(Ids::frameByteCount);
    struct Plane {
        const std::uint8_t* source;
        std::size_t sourceRowBytes;
        std::size_t sourceRows;
        std::uint8_t* destination;
        std::size_t destinationRowBytes;
        std::size_t destinationRows;
    };
    const Plane planes[] = {
        {frame.lumaPlane.data(), sourceLumaRowBytes, std::size_t(frame.height), sample->planes.data(),
         Ids::lumaRowByteCount, Ids::heightPixels},
        {frame.chromaPlane.data(), sourceChromaRowBytes, std::size_t(frame.chromaRowCount()),
         sample->planes.data() + Ids::lumaByteCount, Ids::chromaRowByteCount, Ids::chromaRowCount},
    };
    // Copies row by row because the source and destination row widths may differ. Each row copies
    // the smaller of the two widths, over only as many rows as both planes have, so neither buffer
    // is read or written past its rows.
    for (const Plane& plane : planes) {
        const std::size_t rows = std::min(plane.sourceRows, plane.destinationRows);
        const std::size_t rowBytes = std::min(plane.sourceRowBytes, plane.destinationRowBytes);
        for (std::size_t row = 0; row < rows; ++row)
            std::memcpy(plane.destination + row * plane.destinationRowBytes,
                        plane.source + row * plane.sourceRowBytes, rowBytes);
    }
    // A duration of zero or less falls back to 1/30 s (33,333,333 ns). A missing presentation time
    // becomes now, which enqueueTimed() then sees as a lead of zero or less and queues at once.
    sample->durationNanoseconds =
        frame.durationNanoseconds > 0 ? frame.durationNanoseconds : defaultFrameDurationNanoseconds;
    sample->presentationTimeNanoseconds =
        frame.presentationTimeNanoseconds > 0 ? frame.presentationTimeNanoseconds : nowNanoseconds();
    // The real sequence number is set only when the frame is handed to the sink.
    sample->sequenceNumber = 0;
    sample->isDiscontinuity = false;
    // A successful preparation re-arms the failure log.
    didLogPersonaPreparationFailure_ = false;
    return sample;
}

void QueuedPersonaVirtualCameraFeeder::reportPreparationFailure(const std::string& text) {
    if (didLogPersonaPreparationFailure_)
        return;
    didLogPersonaPreparationFailure_ = true;
    logger_.error(text);
}

void QueuedPersonaVirtualCameraFeeder::enqueueTimed(std::shared_ptr<PersonaCameraSinkFrame> sample) {
    // Frames already due and frames due more than maximumDeferral ahead go to the sink at once.
    // For example, a frame 80 ms ahead waits 80 ms on the queue and counts in
    // deferredSampleCount_, while one 400 ms ahead is queued immediately.
    const std::int64_t leadNanoseconds = sample->presentationTimeNanoseconds - nowNanoseconds();
    const std::int64_t maximumLeadNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(maximumDeferral).count();
    if (leadNanoseconds <= 0 || leadNanoseconds > maximumLeadNanoseconds) {
        enqueueToSink(std::move(sample));
        return;
    }
    ++deferredSampleCount_;
    asio::co_spawn(
        queue_,
        [weak = weak_from_this(), &clock = clock_, sample = std::move(sample),
         lead = std::chrono::nanoseconds(leadNanoseconds)]() mutable -> asio::awaitable<void> {
            try {
                co_await clock.sleepFor(std::chrono::duration_cast<Clock::Duration>(lead));
            } catch (...) {
                // The clock went away with its owner; the sample is simply dropped.
            }
            if (auto self = weak.lock()) {
                // The decrement comes before hasRoom(), so this frame's own deferred count does
                // not block it. The room check runs again because the sink may have filled or
                // disconnected during the sleep.
                --self->deferredSampleCount_;
                if (self->wantsToFeed_ && self->connect() && self->hasRoom())
                    self->enqueueToSink(std::move(sample));
            }
        },
        asio::detached);
}

void QueuedPersonaVirtualCameraFeeder::enqueueToSink(std::shared_ptr<PersonaCameraSinkFrame> sample) {
    if (!wantsToFeed_ || !connection_ || !hasRoom())
        return;
    // A failed enqueue removes the map entry but does not reuse its number, so the sequence
    // numbers the sink sees can have gaps.
    const std::uint64_t sequenceNumber = nextSequenceNumber_++;
    sample->sequenceNumber = sequenceNumber;
    sample->isDiscontinuity = false;
    // The pool keeps its own reference, so the frame becomes reusable once the sink's copy is
    // released and the use count returns to 1.
    std::shared_ptr<const PersonaCameraSinkFrame> queued = std::move(sample);
    pendingSampleBuffers_.emplace(sequenceNumber, clock_.now());
    if (const int status = connection_->enqueue(std::move(queued)); status != 0) {
        pendingSampleBuffers_.erase(sequenceNumber);
        // A sink that went away (a camera program that restarts) fails every frame until it is back: one
        // line for the outage, not one a frame.
        if (!std::exchange(didLogEnqueueFailure_, true))
            logger_.error("Persona camera sink enqueue failed: ", status);
    } else {
        didLogEnqueueFailure_ = false;
    }
}

void QueuedPersonaVirtualCameraFeeder::scheduledOutput(std::uint64_t sequenceNumber) {
    // An unknown or already forgotten number is ignored by erase.
    pendingSampleBuffers_.erase(sequenceNumber);
}

std::shared_ptr<PersonaCameraSinkFrame> QueuedPersonaVirtualCameraFeeder::takePooledFrame() {
    // A pooled frame is free when the pool holds its only reference.
    for (const auto& frame : sinkFramePool_) {
        if (frame.use_count() == 1)
            return frame;
    }
    auto frame = std::make_shared<PersonaCameraSinkFrame>();
    // When the pool already holds 8 frames, the new frame is used once and freed when its last
    // owner releases it.
    if (sinkFramePool_.size() < maximumPooledFrameCount)
        sinkFramePool_.push_back(frame);
    return frame;
}

std::int64_t QueuedPersonaVirtualCameraFeeder::nowNanoseconds() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
}

}  // namespace quillbridge
