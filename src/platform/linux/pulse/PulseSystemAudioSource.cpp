/*
 * Records the monitor of one sink over a PulseAudio-protocol connection and hands deinterleaved,
 * time-stamped float buffers to a CaptureStreamOutput. start() connects and watches server and
 * sink events. Each event, stream kill or retry calls chooseSink(), whose two ordered answers pick
 * the host's private sink when it exists and the server's default sink otherwise. record() reopens
 * the stream only when that pick changes or no stream runs. The loop callbacks and start()/stop()
 * share the stream, timers and failure count under the connection's lock, while only the published
 * sink name reaches other threads, under its own mutex.
 */
#include "platform/linux/pulse/PulseSystemAudioSource.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include "core/Logger.hpp"
#include "platform/linux/pulse/PulseHostAudioSink.hpp"

namespace quillbridge {

namespace {

const Logger captureLogger{"SystemAudioCapture"};

}  // namespace

// The resync threshold reaches both in nanoseconds (50 ms becomes 50,000,000); the clock is also
// handed timing_.
PulseSystemAudioSource::PulseSystemAudioSource(Options options, std::shared_ptr<CaptureStreamOutput> output)
    : options_(options),
      output_(std::move(output)),
      timing_(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(options.resyncThreshold).count())),
      clock_(options.sampleRate,
             static_cast<std::uint64_t>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(options.resyncThreshold).count()),
             timing_) {}

PulseSystemAudioSource::~PulseSystemAudioSource() {
    stop();
}

// A second start while connected does nothing and reports success; after stop() the connection is
// gone, so start() connects afresh.
bool PulseSystemAudioSource::start() {
    if (connection_) {
        return true;
    }
    std::string error;
    auto connection = PulseConnection::connect("Quillbridge Host", options_.connectTimeout, &error);
    if (!connection) {
        captureLogger.error("System audio is not captured: ", error);
        return false;
    }
    connection_ = std::move(connection);
    PulseConnection::Lock lock(*connection_);
    // Cleared before any callback can run, since the lock is held from here; left set from an
    // earlier stop(), it would make every answer be dropped.
    isStopping_ = false;
    pa_context_set_subscribe_callback(connection_->context(), &PulseSystemAudioSource::serverEvent, this);
    const auto mask =
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    // No answer is awaited: a refused subscription only means recording won't follow later
    // changes, and the first choice below still happens.
    pa_operation* subscribed = pa_context_subscribe(connection_->context(), mask, nullptr, nullptr);
    if (subscribed) {
        pa_operation_unref(subscribed);
    }
    chooseSink();
    return true;
}

void PulseSystemAudioSource::stop() {
    if (!connection_) {
        return;
    }
    {
        PulseConnection::Lock lock(*connection_);
        // Set under the lock so answers already queued on the loop see it and return before
        // touching the stream.
        isStopping_ = true;
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        // The pending retry is freed before the connection goes, so no retry fires into a stopped
        // source.
        if (retry_ != nullptr) {
            pa_threaded_mainloop_get_api(connection_->mainLoop())->time_free(retry_);
            retry_ = nullptr;
        }
        closeStream();
    }
    // Joins the loop thread: no callback runs after this. Until then the loop still delivers answers.
    connection_.reset();
    // Cleared after the loop has stopped, so no callback can publish a name afterwards.
    std::lock_guard lock(sinkNameMutex_);
    publishedSinkName_.clear();
}

// Callable from any thread; empty while nothing records or after the stream failed.
std::string PulseSystemAudioSource::recordedSinkName() const {
    std::lock_guard lock(sinkNameMutex_);
    return publishedSinkName_;
}

void PulseSystemAudioSource::chooseSink() {
    // Answers come in order: the default sink first, then whether the host's sink is there, which decides.
    pa_operation* operation =
        pa_context_get_server_info(connection_->context(), &PulseSystemAudioSource::serverInfoReceived, this);
    if (operation) {
        pa_operation_unref(operation);
    }
    // The lookup by name answers with one entry and then an end call when the host's sink exists,
    // or with only an end call carrying an error when it doesn't.
    const std::string hostSink(PulseHostAudioSink::name);
    operation = pa_context_get_sink_info_by_name(connection_->context(), hostSink.c_str(),
                                                 &PulseSystemAudioSource::hostSinkInfoReceived, this);
    if (operation) {
        pa_operation_unref(operation);
    }
}

void PulseSystemAudioSource::serverEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                         void* userdata) {
    auto* self = static_cast<PulseSystemAudioSource*>(userdata);
    // Every change of a sink asks again, not only its coming and going: PipeWire may list a new sink by name,
    // or name it the default, only a moment after announcing it. Recording moves only when the choice does.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK) {
        self->chooseSink();
    }
}

void PulseSystemAudioSource::serverInfoReceived(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseSystemAudioSource*>(userdata);
    if (self->isStopping_) {
        return;
    }
    // A missing server info or default stores an empty name, which makes the end call log and
    // record nothing unless the host's sink exists.
    self->defaultSinkName_ =
        info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : std::string();
}

void PulseSystemAudioSource::hostSinkInfoReceived(pa_context*, const pa_sink_info* info, int endOfList,
                                                  void* userdata) {
    auto* self = static_cast<PulseSystemAudioSource*>(userdata);
    if (self->isStopping_) {
        return;
    }
    // The entry only sets a flag; the decision waits for the end call, so it runs once per lookup.
    if (endOfList == 0 && info != nullptr) {
        self->hostSinkFound_ = true;
        return;
    }
    const std::string sinkName =
        self->hostSinkFound_ ? std::string(PulseHostAudioSink::name) : self->defaultSinkName_;
    // Reset so the next lookup starts from "not found".
    self->hostSinkFound_ = false;
    if (sinkName.empty()) {
        captureLogger.error("System audio is not captured: the sound server has no default output");
        return;
    }
    // Example: the default changes from A to B while the host's sink exists and a stream runs: the
    // pick stays the host's sink, so nothing reopens.
    if (sinkName != self->sinkName_ || self->stream_ == nullptr) {
        self->record(sinkName);
    }
}

// stream_ is null after any failure here, which lets the next sink event or retry try again, since
// the end call records whenever no stream runs.
void PulseSystemAudioSource::record(const std::string& sinkName) {
    closeStream();
    sinkName_ = sinkName;
    clock_.reset();

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options_.sampleRate, options_.channelCount};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, options_.channelCount, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->context(), "System audio capture", &spec, &map);
    if (stream_ == nullptr) {
        captureLogger.error("System audio is not captured: ",
                            pa_strerror(pa_context_errno(connection_->context())));
        return;
    }
    pa_stream_set_read_callback(stream_, &PulseSystemAudioSource::streamReadable, this);
    pa_stream_set_state_callback(stream_, &PulseSystemAudioSource::streamStateChanged, this);
    pa_stream_set_latency_update_callback(stream_, &PulseSystemAudioSource::streamTimingUpdated, this);
    // The frame size is in bytes: 2 float channels make 8.
    timing_.reset(stream_, options_.sampleRate, sizeof(float) * options_.channelCount);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // Example: a 10 ms fragment at 48000 Hz with 2 channels is 480 frames × 8 bytes = 3840 bytes;
    // with PA_STREAM_ADJUST_LATENCY the server sizes its latency to it. A maxlength of -1 leaves
    // the server's default.
    attributes.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(options_.fragment.count()) * PA_USEC_PER_MSEC, &spec));
    // A sink is recorded through its source named after it with ".monitor" appended.
    const std::string monitor = sinkName + ".monitor";
    // Timing answers at our own steady rate (the automatic updates back off to 1.5 s apart).
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    // PA_STREAM_DONT_MOVE keeps the server from moving this stream when its sink goes; the stream
    // fails with PA_ERR_KILLED instead, which streamStateChanged turns into a new choice.
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attributes, flags) < 0) {
        captureLogger.error("System audio is not captured: cannot record ", monitor, ": ",
                            pa_strerror(pa_context_errno(connection_->context())));
        closeStream();
        return;
    }
    // The count restarts so request delays begin again from the first; the timer fires at once and
    // timingRequestDue waits in 20 ms steps until the stream is ready.
    timingRequests_ = 0;
    timingRequest_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now(),
                                           &PulseSystemAudioSource::timingRequestDue, this);
    captureLogger.info("Capturing system audio from ", monitor);
    std::lock_guard lock(sinkNameMutex_);
    publishedSinkName_ = sinkName;
}

void PulseSystemAudioSource::closeStream() {
    if (stream_ == nullptr) {
        return;
    }
    // Callbacks are detached first, so the state change that disconnecting causes can't reenter
    // streamStateChanged on a half-closed stream.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
    if (timingRequest_ != nullptr) {
        pa_threaded_mainloop_get_api(connection_->mainLoop())->time_free(timingRequest_);
        timingRequest_ = nullptr;
    }
    // timing_ lets go of the stream before the stream is released.
    timing_.reset(nullptr, 0, 0);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

// Only a failed stream is acted on; other states, such as ready or terminated, are ignored.
void PulseSystemAudioSource::streamStateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseSystemAudioSource*>(userdata);
    if (pa_stream_get_state(stream) != PA_STREAM_FAILED) {
        return;
    }
    // Read first: closeStream() and chooseSink() make further calls that can change the context's
    // error.
    const int error = pa_context_errno(self->connection_->context());
    {
        std::lock_guard lock(self->sinkNameMutex_);
        self->publishedSinkName_.clear();
    }
    if (error == PA_ERR_KILLED) {
        // The recorded sink went away (the host's own one when the host stops muting, or an unplugged
        // device): recording moves on to the one to record now.
        captureLogger.info("System audio capture lost its output and follows the default one");
        self->closeStream();
        self->chooseSink();
        return;
    }
    // Without the failed stream, a later change of sink records again too.
    self->closeStream();
    // Gives up after retriesAfterFailure failures in a row; deliver() resets the count once data
    // flows, so only failures with no audio between them add up.
    if (self->failuresInARow_ < retriesAfterFailure) {
        ++self->failuresInARow_;
        captureLogger.notice("System audio capture failed (", pa_strerror(error), "); trying again");
        self->chooseSinkLater();
        return;
    }
    captureLogger.error("System audio capture stopped: ", pa_strerror(error));
}

void PulseSystemAudioSource::chooseSinkLater() {
    if (retry_ != nullptr) {
        return;
    }
    // Twice as long after each failure in a row.
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(retryDelay).count()
                       << std::max(failuresInARow_ - 1, 0);
    // failuresInARow_ was raised before this call, so the first failure shifts by 0: delays run
    // retryDelay, twice it, four times it, and so on. An already pending retry is kept, not pushed
    // back.
    retry_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now() + static_cast<pa_usec_t>(delay),
                                   &PulseSystemAudioSource::retryDue, this);
}

void PulseSystemAudioSource::retryDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                      void* userdata) {
    auto* self = static_cast<PulseSystemAudioSource*>(userdata);
    // Freed here and retry_ cleared, so chooseSinkLater can arm a new one.
    api->time_free(event);
    self->retry_ = nullptr;
    // A sink event may have started recording meanwhile; then the retry does nothing.
    if (!self->isStopping_ && self->stream_ == nullptr) {
        self->chooseSink();
    }
}

void PulseSystemAudioSource::streamReadable(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseSystemAudioSource*>(userdata);
    // Frames are bytes divided by this: 3840 bytes at 2 channels make 480 frames.
    const std::size_t frameSize = sizeof(float) * self->options_.channelCount;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Drains everything readable in one callback; an error or an empty peek ends the loop.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        if (data != nullptr) {
            self->deliver(static_cast<const float*>(data), bytes / frameSize);
        } else {
            // A hole: the samples are missing; keep the timeline.
            self->clock_.skip(bytes / frameSize);
        }
        // Dropped after holes too: libpulse requires a drop after each non-empty peek.
        pa_stream_drop(stream);
    }
}

void PulseSystemAudioSource::streamTimingUpdated(pa_stream*, void* userdata) {
    static_cast<PulseSystemAudioSource*>(userdata)->timing_.timingUpdated();
}

void PulseSystemAudioSource::timingRequestDue(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                                              void* userdata) {
    auto* self = static_cast<PulseSystemAudioSource*>(userdata);
    // Without a ready stream, this checks again every 20 ms without counting a request.
    if (self->stream_ == nullptr || pa_stream_get_state(self->stream_) != PA_STREAM_READY) {
        // The first answer is asked for as soon as the stream runs.
        pa_context_rttime_restart(self->connection_->context(), event,
                                  pa_rtclock_now() + 20 * PA_USEC_PER_MSEC);
        return;
    }
    // The answer comes to the latency-update callback.
    if (pa_operation* operation = pa_stream_update_timing_info(self->stream_, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
    // The delay depends on how many requests went before (the first uses 0) and comes in
    // nanoseconds; the realtime clock counts microseconds, hence the division by 1000.
    const std::uint64_t delay = AudioCaptureClockEstimator::requestDelayNanoseconds(self->timingRequests_++);
    pa_context_rttime_restart(self->connection_->context(), event, pa_rtclock_now() + delay / 1000);
}

void PulseSystemAudioSource::deliver(const float* samples, std::size_t frames) {
    if (frames == 0) {
        return;
    }
    // Any data ends the failure streak, so the retry limit and the doubling delay start over.
    failuresInARow_ = 0;
    const std::uint64_t rate = options_.sampleRate;
    // Before the buffer is dropped: the stream's read position is still its first frame.
    const std::uint64_t presentation = clock_.stamp(frames);
    // Made readable by other threads after each stamp.
    resyncs_.store(clock_.resyncCount());

    auto buffer = std::make_shared<AudioPCMBuffer>();
    buffer->format = AudioPCMFormat{double(rate), options_.channelCount, AudioSampleFormat::float32, false};
    buffer->frameLength = static_cast<std::uint32_t>(frames);
    buffer->presentationTimeNanoseconds = presentation;
    buffer->floatChannels.resize(options_.channelCount);
    for (std::size_t channel = 0; channel < options_.channelCount; ++channel) {
        auto& target = buffer->floatChannels[channel];
        target.resize(frames);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            // Deinterleaves: frame f of channel c sits at f × channelCount + c; with 2 channels,
            // frame 3 of channel 1 is samples[7].
            target[frame] = samples[frame * options_.channelCount + channel];
        }
    }
    // Runs on the loop thread with the connection's lock held.
    output_->captureStreamDidOutputAudioBuffer(std::move(buffer));
}

}  // namespace quillbridge
