/*
 * Builds the microphone program starter, the device and the receiver over one socket path. It
 * joins the receiver to a recorder that is attached later, through a shared, mutex-guarded weak
 * link. The receiver's callback holds its own reference to the link. The link therefore lives as
 * long as the receiver does, and attachRecorder may run before or after chunks arrive.
 */
#include "platform/linux/host/HostMicrophoneParts.hpp"

#include "bridge/AudioObjectVirtualMicrophoneDevice.hpp"
#include "capture/ScreenRecorder.hpp"
#include "platform/linux/microphone/PropertyChannelMicrophoneAudioObjectSystem.hpp"

namespace quillbridge {

HostMicrophoneParts::HostMicrophoneParts(const asio::any_io_executor& executor,
                                         const std::shared_ptr<PersonaAVTimingCoordinator>& timingCoordinator,
                                         const std::shared_ptr<Clock>& clock) {
    // Without $XDG_RUNTIME_DIR no program can be reached: publishing then reports the plug-in as missing.
    auto socketPath = PropertyChannelMicrophoneAudioObjectSystem::defaultSocketPath().value_or("");
    // The starter and the device share one socket path, which is empty when $XDG_RUNTIME_DIR is
    // unset.
    programStarter_ = std::make_unique<MicrophoneProgramStarter>(socketPath);
    device_ = std::make_shared<AudioObjectVirtualMicrophoneDevice>(
        std::make_shared<PropertyChannelMicrophoneAudioObjectSystem>(socketPath), timingCoordinator, clock);
    receiver_ = std::make_shared<ClockedVisionMicrophoneReceiver>(
        executor, timingCoordinator,
        [link = link_](const MicrophoneFormatMessage& format, std::uint64_t captureTimeNanoseconds,
                       std::int64_t targetHostTimeNanoseconds, std::int64_t targetBufferFrameCount,
                       bool startsNewTimeline, std::int64_t frameCount, const Bytes& payload) {
            std::shared_ptr<ScreenRecorder> recorder;
            {
                // The lock is held only to turn the weak reference into a shared one; enqueueing
                // happens outside it, so attachRecorder is not held up by a slow enqueue.
                std::lock_guard lock(link->mutex);
                recorder = link->recorder.lock();
            }
            if (!recorder) {
                // Returning false reports the chunk as refused.
                return false;
            }
            return recorder->enqueueMicrophonePacket(
                VirtualMicrophonePacket{format, captureTimeNanoseconds, targetHostTimeNanoseconds,
                                        targetBufferFrameCount, startsNewTimeline, frameCount, payload});
        });
}

void HostMicrophoneParts::attachRecorder(const std::shared_ptr<ScreenRecorder>& recorder) {
    std::lock_guard lock(link_->mutex);
    // A weak reference, so these parts never keep the recorder alive; a later call replaces the
    // recorder that is attached.
    link_->recorder = recorder;
}

}  // namespace quillbridge
