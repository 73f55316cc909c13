#include "bridge/QueuedPersonaVirtualCameraFeeder.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {

namespace {

namespace Ids = CameraDeviceIdentifiers;

}  // namespace

std::shared_ptr<QueuedPersonaVirtualCameraFeeder> QueuedPersonaVirtualCameraFeeder::create(
    asio::any_io_executor queue, Clock& clock, std::unique_ptr<PersonaCameraSink> sink) {
    return std::shared_ptr<QueuedPersonaVirtualCameraFeeder>(
        new QueuedPersonaVirtualCameraFeeder(std::move(queue), clock, std::move(sink)));
}

QueuedPersonaVirtualCameraFeeder::QueuedPersonaVirtualCameraFeeder(asio::any_io_executor queue, Clock& clock,
                                                                   std::unique_ptr<PersonaCameraSink> sink)
    : queue_(std::move(queue)), clock_(clock), sink_(std::move(sink)) {}

QueuedPersonaVirtualCameraFeeder::~QueuedPersonaVirtualCameraFeeder() {
    retryWorkItem_.cancel();
    // The connection goes first: it stops the stream and its scheduled-output handler before the sink goes.
    connection_.reset();
}

bool QueuedPersonaVirtualCameraFeeder::enqueue(DecodedPersonaCameraFrame frame) {
    std::lock_guard lock(inputStorage_.lock);
    inputStorage_.newestPendingSampleBuffer = std::move(frame);
    const bool wasDraining = std::exchange(inputStorage_.isDraining, true);
    return !wasDraining;
}

void QueuedPersonaVirtualCameraFeeder::scheduleDrain() {
    asio::post(queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->drainPendingInput();
    });
}

void QueuedPersonaVirtualCameraFeeder::submit(DecodedPersonaCameraFrame frame) {
    if (enqueue(std::move(frame)))
        scheduleDrain();
}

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
    retryWorkItem_ = Task();
    if (wantsToFeed)
        connect();
    else
        disconnect();
}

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
        scheduleRetry();
        return false;
    }
    connection_ = std::move(*connected);
    return true;
}

void QueuedPersonaVirtualCameraFeeder::scheduleRetry() {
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
            self->connect();
        },
        "persona camera feeder retry");
}

void QueuedPersonaVirtualCameraFeeder::disconnect() {
    // Destroying the connection stops the stream, removes the scheduled-output handler and releases the
    // frames left in the sink's queue.
    connection_.reset();
    retryWorkItem_ = Task();
    pendingSampleBuffers_.clear();
    didLogPersonaPreparationFailure_ = false;
    didLogUnacknowledgedSample_ = false;
}

void QueuedPersonaVirtualCameraFeeder::drainPendingInput() {
    for (;;) {
        std::optional<DecodedPersonaCameraFrame> frame;
        {
            std::lock_guard lock(inputStorage_.lock);
            frame = std::exchange(inputStorage_.newestPendingSampleBuffer, std::nullopt);
            if (!frame) {
                inputStorage_.isDraining = false;
                return;
            }
        }
        if (!wantsToFeed_ || !connect() || !hasRoom())
            continue;
        auto sample = makeCanonicalSample(std::move(*frame));
        if (!sample)
            continue;
        enqueueTimed(std::move(sample));
    }
}

bool QueuedPersonaVirtualCameraFeeder::hasRoom() {
    forgetUnacknowledgedSamples();
    const std::size_t capacity = std::max<std::uint32_t>(connection_ ? connection_->capacity() : 1, 1);
    return pendingSampleBuffers_.size() + deferredSampleCount_ < capacity;
}

void QueuedPersonaVirtualCameraFeeder::forgetUnacknowledgedSamples() {
    const Clock::TimePoint now = clock_.now();
    // Sequence numbers grow with time: the oldest frames come first.
    while (!pendingSampleBuffers_.empty()) {
        const auto oldest = pendingSampleBuffers_.begin();
        if (now - oldest->second < acknowledgementTimeout)
            break;
        if (!didLogUnacknowledgedSample_) {
            didLogUnacknowledgedSample_ = true;
            logger_.notice("Persona camera frame ", oldest->first,
                           " was not acknowledged; no longer waiting for it");
        }
        pendingSampleBuffers_.erase(oldest);
    }
}

std::shared_ptr<PersonaCameraSinkFrame> QueuedPersonaVirtualCameraFeeder::makeCanonicalSample(
    DecodedPersonaCameraFrame frame) {
    if (frame.lumaPlane.empty() || frame.chromaPlane.empty()) {
        reportPreparationFailure("Could not access the decoded image or canonical sink resources");
        return nullptr;
    }
    if (frame.width != int(Ids::widthPixels) || frame.height != int(Ids::heightPixels)) {
        reportPreparationFailure(
            "Decoded Persona frame does not match the virtual camera's 1920×1080 420v sink format");
        return nullptr;
    }
    // At the camera's size the decoded rows are the camera's rows (both planes packed, 1920 bytes a row):
    // the planes are handed on as they are, beyond the camera's rows cut off.
    static_assert(Ids::lumaRowByteCount == Ids::widthPixels && Ids::chromaRowByteCount == Ids::widthPixels);
    if (frame.lumaPlane.size() < Ids::lumaByteCount || frame.chromaPlane.size() < Ids::chromaByteCount) {
        reportPreparationFailure("Could not copy the decoded Persona image into a canonical sink buffer: 0");
        return nullptr;
    }
    auto sample = std::make_shared<PersonaCameraSinkFrame>();
    sample->lumaPlane = std::move(frame.lumaPlane);
    sample->lumaPlane.resize(Ids::lumaByteCount);
    sample->chromaPlane = std::move(frame.chromaPlane);
    sample->chromaPlane.resize(Ids::chromaByteCount);
    sample->durationNanoseconds =
        frame.durationNanoseconds > 0 ? frame.durationNanoseconds : defaultFrameDurationNanoseconds;
    sample->presentationTimeNanoseconds =
        frame.presentationTimeNanoseconds > 0 ? frame.presentationTimeNanoseconds : nowNanoseconds();
    sample->sequenceNumber = 0;
    sample->isDiscontinuity = false;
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
    const std::uint64_t sequenceNumber = nextSequenceNumber_++;
    sample->sequenceNumber = sequenceNumber;
    sample->isDiscontinuity = false;
    std::shared_ptr<const PersonaCameraSinkFrame> queued = std::move(sample);
    pendingSampleBuffers_.emplace(sequenceNumber, clock_.now());
    if (const int status = connection_->enqueue(std::move(queued)); status != 0) {
        pendingSampleBuffers_.erase(sequenceNumber);
        logger_.error("Persona camera sink enqueue failed: ", status);
    }
}

void QueuedPersonaVirtualCameraFeeder::scheduledOutput(std::uint64_t sequenceNumber) {
    pendingSampleBuffers_.erase(sequenceNumber);
}

std::int64_t QueuedPersonaVirtualCameraFeeder::nowNanoseconds() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
}

}  // namespace quillbridge
