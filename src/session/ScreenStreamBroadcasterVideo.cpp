/*
 * Coroutine entry points that pass captured frames, display changes, codec, frame-rate and reset
 * requests to the video pipeline. Each one takes a shared owner of the broadcaster before its
 * first suspension, so the object outlives the wait. It then runs its work through actor_.call,
 * and the caller resumes only once the pipeline call has finished.
 */
#include <utility>

#include "session/ScreenStreamBroadcaster.hpp"

// The video entry points: each hands its work to the video pipeline on the strand.

namespace quillbridge {

asio::awaitable<void> ScreenStreamBroadcaster::encodeOrDeferVideoFrame(
    std::shared_ptr<const CapturedVideoFrame> frame) {
    auto self = shared_from_this();
    // A named function object: a temporary with captures inside the co_await expression is destroyed twice
    // by this compiler.
    auto work = [this, frame] { videoPipeline_->encodeOrDefer(frame); };
    co_await actor_.call(std::move(work));
}

asio::awaitable<void> ScreenStreamBroadcaster::completePendingFrames() {
    auto self = shared_from_this();
    co_await actor_.call([this] { videoPipeline_->completePendingFrames(); });
}

asio::awaitable<bool> ScreenStreamBroadcaster::deliverVideoFrame(
    std::shared_ptr<const CapturedVideoFrame> frame, bool askConnection) {
    auto self = shared_from_this();
    auto work = [this, frame, askConnection] {
        // Layout observation is started on every delivery, even when frame is null.
        keyboardReporting_->startObservingLayoutChanges();
        // The result is true whenever askConnection is false. Otherwise it reports whether a
        // connection exists at the moment the work runs on the strand, in the same turn as the
        // frame is handled.
        const bool connected = !askConnection || connection_ != nullptr;
        if (frame) {
            // handlingOf picks one of three outcomes for each frame: encode it, finish the
            // deferred frames, or leave it unused.
            switch (handlingOf(*frame)) {
                case CapturedFrameHandling::encode:
                    videoPipeline_->encodeOrDefer(frame);
                    break;
                case CapturedFrameHandling::completePendingFrames:
                    videoPipeline_->completePendingFrames();
                    break;
                case CapturedFrameHandling::none:
                    break;
            }
        }
        return connected;
    };
    co_return co_await actor_.call(std::move(work));
}

asio::awaitable<void> ScreenStreamBroadcaster::updateCapturedDisplay(CapturedDisplay display) {
    auto self = shared_from_this();
    auto work = [this, display] { videoPipeline_->updateCapturedDisplay(display); };
    co_await actor_.call(std::move(work));
}

asio::awaitable<void> ScreenStreamBroadcaster::setVideoCodec(StreamCodec codec) {
    auto self = shared_from_this();
    co_await actor_.call([this, codec] { videoPipeline_->setCodec(codec); });
}

asio::awaitable<void> ScreenStreamBroadcaster::requestVideoEncodingPipelineReset(bool dropDeferredFrame) {
    auto self = shared_from_this();
    co_await actor_.call([this, dropDeferredFrame] { videoPipeline_->requestReset(dropDeferredFrame); });
}

asio::awaitable<void> ScreenStreamBroadcaster::setVideoFrameRate(int framesPerSecond) {
    auto self = shared_from_this();
    co_await actor_.call([this, framesPerSecond] { videoPipeline_->setFrameRate(framesPerSecond); });
}

}  // namespace quillbridge
