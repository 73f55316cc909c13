#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <pulse/introspect.h>
#include <pulse/stream.h>

#include "capture/AudioSampleClock.hpp"
#include "capture/CaptureStreamOutput.hpp"
#include "platform/linux/pulse/PulseConnection.hpp"
#include "platform/linux/pulse/PulseRecordStreamTiming.hpp"

namespace quillbridge {

// System audio from the sound server (PulseAudio or pipewire-pulse): records the monitor of the host's own
// sink (PulseHostAudioSink) while it exists, the host being muted, else the monitor of the default sink, as
// 32-bit float, and hands it to the output as planar buffers, on the server connection's loop thread (the
// stream's audio thread). Presentation times are capture times by the server's clock (AudioSampleClock): the
// stream's timing is asked for about every 250 ms, and the server's clock drawn through the answers, drift
// included (PulseRecordStreamTiming); when the count of samples differs from it by more than
// `resyncThreshold` (the server stalled or dropped data) the timeline is set again. When the default sink
// changes, or the host's sink comes or goes, recording moves to the monitor to record; a stream the server
// refuses or fails is asked for again a moment later, a few times over some seconds. A missing or failing
// sound server is logged and never reported as a stream failure: video capture goes on without audio.
class PulseSystemAudioSource {
public:
    struct Options {
        std::uint32_t sampleRate = 48000;
        std::uint8_t channelCount = 2;
        std::chrono::milliseconds connectTimeout{2000};
        // How much audio the server gathers before handing it over.
        std::chrono::milliseconds fragment{10};
        std::chrono::milliseconds resyncThreshold{20};
    };

    PulseSystemAudioSource(Options options, std::shared_ptr<CaptureStreamOutput> output);
    // Stops recording; no buffer is delivered after it returns.
    ~PulseSystemAudioSource();
    PulseSystemAudioSource(const PulseSystemAudioSource&) = delete;
    PulseSystemAudioSource& operator=(const PulseSystemAudioSource&) = delete;

    // Connects and starts recording. False, logged, when there is no sound server or it refused.
    bool start();
    void stop();

    // The sink whose monitor is being recorded (empty when none).
    std::string recordedSinkName() const;
    std::uint64_t resyncCount() const { return resyncs_.load(); }

private:
    static void serverEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                            void* userdata);
    static void serverInfoReceived(pa_context* context, const pa_server_info* info, void* userdata);
    static void hostSinkInfoReceived(pa_context* context, const pa_sink_info* info, int endOfList,
                                     void* userdata);
    static void streamReadable(pa_stream* stream, std::size_t bytes, void* userdata);
    static void streamStateChanged(pa_stream* stream, void* userdata);
    static void streamTimingUpdated(pa_stream* stream, void* userdata);
    static void timingRequestDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time,
                                 void* userdata);
    static void retryDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time,
                         void* userdata);

    // With the loop's lock held.
    void chooseSink();
    void record(const std::string& sinkName);
    void closeStream();
    // Chooses the sink again a moment from now.
    void chooseSinkLater();
    void deliver(const float* samples, std::size_t frames);

    Options options_;
    std::shared_ptr<CaptureStreamOutput> output_;
    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    // Guarded by the loop's lock.
    std::string sinkName_;
    // The default sink last reported, and whether the host's sink was found by the query under way.
    std::string defaultSinkName_;
    bool hostSinkFound_ = false;
    // Set when stop() begins: answers to the sink queries still under way are ignored, as the connection
    // they would record on is going.
    bool isStopping_ = false;
    PulseRecordStreamTiming timing_;
    AudioSampleClock clock_;
    // Asks for the stream's timing at a steady rate while a stream is open.
    pa_time_event* timingRequest_ = nullptr;
    std::uint64_t timingRequests_ = 0;
    // A stream the server refused or failed is asked for again a moment later (a graph being rebuilt can
    // refuse one for a moment), retryDelay after the first failure and twice as long after each next one, up
    // to retriesAfterFailure times until audio flows again.
    static constexpr int retriesAfterFailure = 5;
    static constexpr std::chrono::milliseconds retryDelay{200};
    pa_time_event* retry_ = nullptr;
    int failuresInARow_ = 0;
    mutable std::mutex sinkNameMutex_;
    std::string publishedSinkName_;
    std::atomic<std::uint64_t> resyncs_{0};
};

}  // namespace quillbridge
