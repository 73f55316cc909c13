/*
 * Runs the Persona camera's device state: it publishes a source stream and a sink stream on the
 * device host, tells other processes through notifications whether any source client is streaming,
 * and moves frames from the sink to the source. Stream start and stop calls and demand queries
 * only queue work on the state queue, and the counters, flags and retry delay change in steps run
 * from that queue. While the sink streams, one consume request is outstanding at a time. Each
 * completion hops back onto the queue, forwards the frame to source clients and the frame mirror,
 * acknowledges it to the host and asks for the next buffer. A generation number, bumped whenever
 * the sink starts from zero or stops, makes completions and delayed retries from an earlier
 * session do nothing.
 */
#include "camera_extension/PersonaCameraDeviceSource.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {

// Returns null when setUp() fails. The construction key keeps construction inside create(), so the
// object is already owned by a shared_ptr when setUp() calls weak_from_this(); inside the
// constructor that call would give an empty pointer.
std::shared_ptr<PersonaCameraDeviceSource> PersonaCameraDeviceSource::create(std::string_view localizedName,
                                                                             Environment environment) {
    auto deviceSource =
        std::make_shared<PersonaCameraDeviceSource>(ConstructionKey{}, localizedName, std::move(environment));
    if (!deviceSource->setUp())
        return nullptr;
    return deviceSource;
}

PersonaCameraDeviceSource::PersonaCameraDeviceSource(ConstructionKey, std::string_view localizedName,
                                                     Environment environment)
    : localizedName_(localizedName), environment_(std::move(environment)) {}

// Streams are removed only when setUp() added them, because its failure path has already removed
// them itself.
PersonaCameraDeviceSource::~PersonaCameraDeviceSource() {
    environment_.notifications.removeObserver(CameraNotifications::demandQuery);
    if (didAddStreams_)
        environment_.deviceHost.removeStreams();
}

bool PersonaCameraDeviceSource::setUp() {
    // Every callback holds only this weak pointer, so neither the observer nor the stream sources
    // keep the device alive, and a query that arrives after destruction does nothing.
    std::weak_ptr<PersonaCameraDeviceSource> weakSelf = weak_from_this();
    environment_.notifications.observe(CameraNotifications::demandQuery, [weakSelf] {
        if (auto self = weakSelf.lock())
            self->queueDemandQuery();
    });

    // The format has to exist before the streams are added; the host refuses addStreams() without
    // it.
    if (int status = environment_.deviceHost.makeStreamFormat(); status != 0) {
        environment_.logger.error("Could not create the Persona camera format: " + std::to_string(status));
        return false;
    }

    sourceStreamSource_ =
        std::make_shared<PersonaCameraStreamSource>(CameraStreamDirection::source, weakSelf);
    sinkStreamSource_ = std::make_shared<PersonaCameraStreamSource>(CameraStreamDirection::sink, weakSelf);
    if (auto failure = environment_.deviceHost.addStreams(sourceStreamSource_, sinkStreamSource_)) {
        environment_.logger.error("Could not add the Persona camera streams: " + *failure);
        // Undoes a partial connection, such as a source that connected while the sink failed.
        environment_.deviceHost.removeStreams();
        return false;
    }
    didAddStreams_ = true;
    // A host that is already running starts from no demand.
    environment_.notifications.post(CameraNotifications::demandStopped);
    return true;
}

// Any step that is still queued when the device is destroyed finds the weak pointer expired and is
// dropped.
void PersonaCameraDeviceSource::queueStep(void (PersonaCameraDeviceSource::*step)()) {
    environment_.stateQueue.async([weakSelf = weak_from_this(), step] {
        if (auto self = weakSelf.lock())
            ((*self).*step)();
    });
}

void PersonaCameraDeviceSource::queueStreamStarted(CameraStreamDirection direction) {
    // Only the source direction maps to the source step; any other direction is treated as the
    // sink.
    queueStep(direction == CameraStreamDirection::source ? &PersonaCameraDeviceSource::sourceStarted
                                                         : &PersonaCameraDeviceSource::sinkStarted);
}

void PersonaCameraDeviceSource::queueStreamStopped(CameraStreamDirection direction) {
    queueStep(direction == CameraStreamDirection::source ? &PersonaCameraDeviceSource::sourceStopped
                                                         : &PersonaCameraDeviceSource::sinkStopped);
}

void PersonaCameraDeviceSource::queueDemandQuery() {
    queueStep(&PersonaCameraDeviceSource::answerDemandQuery);
}

void PersonaCameraDeviceSource::sourceStarted() {
    // Counts overlapping source starts, and only the change from zero to one posts demand. For
    // example, two starts leave counts of 1 and 2, and only the first start posts.
    if (++sourceStreamingCount_ != 1)
        return;
    environment_.logger.info("Persona camera source stream started");
    environment_.notifications.post(CameraNotifications::demandStarted);
}

void PersonaCameraDeviceSource::sourceStopped() {
    // The count is clamped at zero, so a stop without a matching start cannot wrap it. Only
    // reaching zero drops the retained buffers and posts that demand has stopped.
    if (sourceStreamingCount_ > 0)
        --sourceStreamingCount_;
    if (sourceStreamingCount_ != 0)
        return;
    environment_.logger.info("Persona camera source stream stopped");
    retainedSourceBuffers_.clear();
    environment_.notifications.post(CameraNotifications::demandStopped);
}

void PersonaCameraDeviceSource::answerDemandQuery() {
    // Answers from the current count, so a process that missed the earlier posts learns the
    // present state.
    environment_.notifications.post(sourceStreamingCount_ > 0 ? CameraNotifications::demandStarted
                                                              : CameraNotifications::demandStopped);
}

void PersonaCameraDeviceSource::sinkStarted() {
    // A start from zero opens a new session. Bumping the generation turns away results left over
    // from the previous session, and the backoff starts again from its first delay.
    if (sinkStreamingCount_ == 0) {
        ++sinkConsumptionGeneration_;
        sinkFailureRetryDelay_ = initialRetryDelay;
    }
    ++sinkStreamingCount_;
    environment_.logger.info("Persona camera sink stream started; visible clients: " +
                             std::to_string(environment_.deviceHost.sinkStream().streamingClients().size()));
    // Does nothing when a consume request is already outstanding, so a second overlapping start
    // does not issue a second request.
    requestNextSinkBuffer();
}

void PersonaCameraDeviceSource::sinkStopped() {
    if (sinkStreamingCount_ > 0)
        --sinkStreamingCount_;
    if (sinkStreamingCount_ != 0)
        return;
    // Bumping the generation makes in-flight completions and scheduled retries of this session do
    // nothing. The log flags are reset so the next session logs its first events again.
    ++sinkConsumptionGeneration_;
    isWaitingForSinkBuffer_ = false;
    environment_.logger.info("Persona camera sink stream stopped");
    sinkClient_.reset();
    didLogWaitingForSinkClient_ = false;
    didLogFirstConsumedBuffer_ = false;
    didLogFirstSentBuffer_ = false;
    didLogFirstScheduledOutput_ = false;
    didLogSourcePreparationFailure_ = false;
    lastLoggedSinkError_.reset();
    sinkFailureRetryDelay_ = initialRetryDelay;
}

// Returns the current delay and doubles the stored one, capped at maximumRetryDelay. Starting from
// a delay D, successive calls return D, 2D and 4D, and so on until the cap.
std::chrono::milliseconds PersonaCameraDeviceSource::takeRetryDelay() {
    auto delay = sinkFailureRetryDelay_;
    sinkFailureRetryDelay_ = std::min(delay * 2, maximumRetryDelay);
    return delay;
}

void PersonaCameraDeviceSource::requestNextSinkBufferAfter(std::chrono::milliseconds delay) {
    // The generation is captured when the retry is scheduled, so the retry runs only if the same
    // session is still streaming when it fires.
    environment_.stateQueue.asyncAfter(
        delay, [weakSelf = weak_from_this(), generation = sinkConsumptionGeneration_] {
            auto self = weakSelf.lock();
            if (self && generation == self->sinkConsumptionGeneration_ && self->sinkStreamingCount_ > 0)
                self->requestNextSinkBuffer();
        });
}

void PersonaCameraDeviceSource::requestNextSinkBuffer() {
    // At most one consume request may be outstanding; the flag is cleared only by a completion of
    // the current generation or by a stop.
    if (sinkStreamingCount_ == 0 || isWaitingForSinkBuffer_)
        return;
    CameraSinkStream& sinkStream = environment_.deviceHost.sinkStream();
    // The sink client is chosen once per session, as the first streaming client. Until one
    // appears, the method retries with backoff and logs the wait once.
    if (!sinkClient_) {
        auto clients = sinkStream.streamingClients();
        if (clients.empty()) {
            logOnce(didLogWaitingForSinkClient_, "Waiting for PipeWire to connect the Persona sink client");
            requestNextSinkBufferAfter(takeRetryDelay());
            return;
        }
        sinkClient_ = clients.front();
        // Once the wait for a client ends, the backoff is reset so that later failures start from
        // the first delay again.
        if (didLogWaitingForSinkClient_) {
            sinkFailureRetryDelay_ = initialRetryDelay;
            didLogWaitingForSinkClient_ = false;
            environment_.logger.info("Resolved the Persona camera sink client");
        }
    }

    isWaitingForSinkBuffer_ = true;
    std::weak_ptr<PersonaCameraDeviceSource> weakSelf = weak_from_this();
    CameraStateQueue& stateQueue = environment_.stateQueue;
    // The completion does no work where it is called; it re-posts onto the state queue with a
    // strong reference, so the result is handled alongside the other state changes.
    sinkStream.consumeSampleBuffer(
        *sinkClient_,
        [weakSelf, &stateQueue, generation = sinkConsumptionGeneration_](CameraSinkConsumeResult result) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            stateQueue.async([self = std::move(self), generation, result = std::move(result)]() mutable {
                self->handleConsumeCompletion(generation, std::move(result));
            });
        });
}

void PersonaCameraDeviceSource::handleConsumeCompletion(std::uint64_t generation,
                                                        CameraSinkConsumeResult result) {
    // A stale completion, or one that arrives after the sink stopped, is ignored. In that case the
    // stop has already cleared the waiting flag.
    if (generation != sinkConsumptionGeneration_ || sinkStreamingCount_ == 0)
        return;
    isWaitingForSinkBuffer_ = false;

    if (result.error) {
        // The same error repeated is logged only once, and each failure waits longer before the
        // next attempt.
        if (lastLoggedSinkError_ != result.error) {
            lastLoggedSinkError_ = result.error;
            environment_.logger.error("Persona camera sink failed: " + *result.error);
        }
        requestNextSinkBufferAfter(takeRetryDelay());
        return;
    }

    // Any success resets the backoff.
    sinkFailureRetryDelay_ = initialRetryDelay;
    if (result.sampleBuffer)
        deliverConsumedBuffer(result);
    // The sink buffer goes back to the host before the next one is asked for.
    result.sampleBuffer.reset();

    // When more buffers are ready, the next one is asked for at once; otherwise the sink is polled
    // again after sinkPollInterval.
    if (result.hasMoreSampleBuffers)
        requestNextSinkBuffer();
    else
        requestNextSinkBufferAfter(sinkPollInterval);
}

void PersonaCameraDeviceSource::deliverConsumedBuffer(const CameraSinkConsumeResult& result) {
    const CameraSinkSampleBuffer& consumed = *result.sampleBuffer;
    // Clearing the last error lets an error that comes back after a success be logged again.
    lastLoggedSinkError_.reset();
    logOnce(didLogFirstConsumedBuffer_,
            "Consumed first Persona sink buffer, sequence " + std::to_string(result.sequenceNumber));

    const std::int64_t nowNanoseconds = environment_.hostClock.nowNanoseconds();
    // A negative clock reading is clamped to 0 for the unsigned delivery time. A buffer without
    // its own presentation time is stamped with the current reading.
    const std::uint64_t deliveryHostTimeNanoseconds = nowNanoseconds < 0 ? 0 : std::uint64_t(nowNanoseconds);
    const std::int64_t presentationTimeNanoseconds =
        consumed.presentationTimeNanoseconds().value_or(nowNanoseconds);

    // The frame goes to source clients only while some are streaming. The mirror gets every frame
    // that has an image.
    if (sourceStreamingCount_ > 0)
        sendToSource(consumed, result, presentationTimeNanoseconds, deliveryHostTimeNanoseconds);
    if (environment_.frameMirror) {
        if (auto image = consumed.image())
            environment_.frameMirror->write(*image);
    }

    // Sent or not, the host hears that the buffer was output, so that its queue keeps moving.
    environment_.deviceHost.sinkStream().notifyScheduledOutputChanged(result.sequenceNumber,
                                                                      deliveryHostTimeNanoseconds);
    logOnce(didLogFirstScheduledOutput_, "Acknowledged first Persona scheduled output");
}

void PersonaCameraDeviceSource::sendToSource(const CameraSinkSampleBuffer& consumed,
                                             const CameraSinkConsumeResult& result,
                                             std::int64_t presentationTimeNanoseconds,
                                             std::uint64_t deliveryHostTimeNanoseconds) {
    CameraSourceStream& sourceStream = environment_.deviceHost.sourceStream();
    auto sampleBuffer = sourceStream.makeSampleBuffer(consumed, presentationTimeNanoseconds);
    if (!sampleBuffer) {
        // A preparation failure is logged once, until a later success clears the flag.
        if (!didLogSourcePreparationFailure_) {
            didLogSourcePreparationFailure_ = true;
            environment_.logger.error("Could not prepare Persona sink buffer for source delivery");
        }
        return;
    }
    didLogSourcePreparationFailure_ = false;
    sourceStream.sendSampleBuffer(sampleBuffer, result.discontinuityFlags, deliveryHostTimeNanoseconds);
    // Keeps the most recently sent buffers and drops the oldest beyond retainedSourceBufferLimit.
    // For example, with a limit of 3, a fourth send drops the first buffer. The list is emptied
    // when the source stops.
    retainedSourceBuffers_.push_back(std::move(sampleBuffer));
    while (retainedSourceBuffers_.size() > retainedSourceBufferLimit)
        retainedSourceBuffers_.pop_front();
    logOnce(didLogFirstSentBuffer_, "Sent first Persona buffer to camera source clients");
}

// The caller owns the flag; sinkStopped() resets the sink-related flags so each session logs its
// firsts again.
void PersonaCameraDeviceSource::logOnce(bool& flag, std::string_view message) {
    if (flag)
        return;
    flag = true;
    environment_.logger.info(message);
}

}  // namespace quillbridge
