/*
 * Decodes H.264 or HEVC camera samples with libavcodec on one worker thread and hands each picture
 * to the output handler as 8-bit NV12 in video range. prepare opens a Session for a format
 * description, decode queues each sample with the current session, and the worker in run pops jobs
 * and feeds them through decodeJob. lock_ guards the session, queue and flags; outputLock_ is held
 * while a picture is handed out, so invalidate and prepare return only after any delivery from the
 * ended session is over. Ending a session sets its invalidated flag, which the worker checks
 * before decoding and again before output.
 */
#include "platform/linux/video/LibavPersonaCameraFrameDecoder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include "bridge/LengthPrefixedNalUnits.hpp"

namespace quillbridge {
namespace {

// Sample times are in nanoseconds, so packets carry them unscaled and pkt_timebase tells the
// decoder so.
constexpr AVRational nanosecondTimeBase{1, 1'000'000'000};

// Full-range samples (0...255) into video range (luma 16...235, chroma 16...240).
struct VideoRangeTables {
    std::array<std::uint8_t, 256> luma{};
    std::array<std::uint8_t, 256> chroma{};
    VideoRangeTables() {
        for (int value = 0; value < 256; ++value) {
            // The +127 rounds to nearest: luma 0 gives 16, 128 gives 16 + 28159/255 = 126, and 255
            // gives 16 + 55972/255 = 235; chroma 128 gives 16 + 28799/255 = 128, so neutral chroma
            // stays neutral.
            luma[value] = static_cast<std::uint8_t>(16 + (value * 219 + 127) / 255);
            chroma[value] = static_cast<std::uint8_t>(16 + (value * 224 + 127) / 255);
        }
    }
};

// Rewrites every byte in place through the table; used for both planes of a full-range picture.
void compressRange(Bytes& plane, const std::array<std::uint8_t, 256>& table) {
    for (auto& sample : plane) {
        sample = table[sample];
    }
}

// The picture as packed NV12 in video range; nothing for a layout other than 4:2:0 at 8 or 10 bits.
std::optional<DecodedPersonaCameraFrame> toNv12(const AVFrame& picture) {
    DecodedPersonaCameraFrame frame;
    frame.width = picture.width;
    frame.height = picture.height;
    if (frame.width <= 0 || frame.height <= 0) {
        return std::nullopt;
    }
    // Rounds up so an odd width keeps its last chroma column: width 5 gives 3.
    const int chromaWidth = (frame.width + 1) / 2;
    const int chromaHeight = frame.chromaRowCount();
    frame.lumaPlane.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height));
    frame.chromaPlane.resize(static_cast<std::size_t>(frame.chromaRowByteCount()) *
                             static_cast<std::size_t>(chromaHeight));
    // The frame's own range tag decides, except that the YUVJ420P format below forces full range.
    bool fullRange = picture.color_range == AVCOL_RANGE_JPEG;
    switch (picture.format) {
        case AV_PIX_FMT_YUVJ420P:
            fullRange = true;
            [[fallthrough]];
        case AV_PIX_FMT_YUV420P:
            // Copies luma and interleaves the separate U and V planes into the NV12 chroma plane.
            libyuv::I420ToNV12(picture.data[0], picture.linesize[0], picture.data[1], picture.linesize[1],
                               picture.data[2], picture.linesize[2], frame.lumaPlane.data(), frame.width,
                               frame.chromaPlane.data(), frame.chromaRowByteCount(), frame.width,
                               frame.height);
            break;
        case AV_PIX_FMT_YUV420P10LE: {
            // Down to 8 bits (the top eight of ten), then the chroma planes interleaved.
            Bytes chromaBlue(static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight));
            Bytes chromaRed(chromaBlue.size());
            // libavcodec strides are in bytes while libyuv counts 16-bit samples, hence the halved
            // linesizes.
            libyuv::I010ToI420(
                reinterpret_cast<const std::uint16_t*>(picture.data[0]), picture.linesize[0] / 2,
                reinterpret_cast<const std::uint16_t*>(picture.data[1]), picture.linesize[1] / 2,
                reinterpret_cast<const std::uint16_t*>(picture.data[2]), picture.linesize[2] / 2,
                frame.lumaPlane.data(), frame.width, chromaBlue.data(), chromaWidth, chromaRed.data(),
                chromaWidth, frame.width, frame.height);
            libyuv::MergeUVPlane(chromaBlue.data(), chromaWidth, chromaRed.data(), chromaWidth,
                                 frame.chromaPlane.data(), frame.chromaRowByteCount(), chromaWidth,
                                 chromaHeight);
            break;
        }
        default:
            // An unsupported layout yields no frame, and decodeJob then drops that picture alone.
            return std::nullopt;
    }
    if (fullRange) {
        // Built once on the first full-range picture and shared by later ones.
        static const VideoRangeTables tables;
        compressRange(frame.lumaPlane, tables.luma);
        compressRange(frame.chromaPlane, tables.chroma);
    }
    return frame;
}

}  // namespace

// One decoding session: a codec context opened for one format. Used by the worker alone once it is queued.
struct LibavPersonaCameraFrameDecoder::Session {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* picture = nullptr;
    // Atomic because it is set under lock_ by caller threads but read by the worker without lock_.
    std::atomic<bool> invalidated{false};

    // Each free call accepts a null member, so a session abandoned partway through open is
    // released here too when its shared pointer goes.
    ~Session() {
        av_frame_free(&picture);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }

    static std::shared_ptr<Session> open(const PersonaCameraFormatDescription& format) {
        // Any codec other than hevc is decoded as H.264.
        const AVCodec* codec =
            avcodec_find_decoder(format.codec == StreamCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (codec == nullptr) {
            return nullptr;
        }
        auto session = std::make_shared<Session>();
        session->context = avcodec_alloc_context3(codec);
        session->packet = av_packet_alloc();
        session->picture = av_frame_alloc();
        if (session->context == nullptr || session->packet == nullptr || session->picture == nullptr) {
            return nullptr;
        }
        // The parameter sets as Annex B extradata (zero padding behind, as the parsers read ahead).
        const Bytes parameterSets = LengthPrefixedNalUnits::annexBFromUnits(format.parameterSets);
        // The context owns this buffer from here and frees it with the context; av_mallocz leaves
        // the padding zeroed.
        session->context->extradata =
            static_cast<std::uint8_t*>(av_mallocz(parameterSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (session->context->extradata == nullptr) {
            return nullptr;
        }
        std::memcpy(session->context->extradata, parameterSets.data(), parameterSets.size());
        session->context->extradata_size = static_cast<int>(parameterSets.size());
        // Low delay and a single thread keep the decoder from holding pictures back for frame
        // threading.
        session->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        session->context->thread_count = 1;
        session->context->pkt_timebase = nanosecondTimeBase;
        session->context->max_pixels = maximumPixelCount;
        if (avcodec_open2(session->context, codec, nullptr) < 0) {
            return nullptr;
        }
        return session;
    }
};

// The worker starts at once and sleeps in run until a job or stop arrives.
LibavPersonaCameraFrameDecoder::LibavPersonaCameraFrameDecoder(OutputHandler outputHandler)
    : outputHandler_(std::move(outputHandler)), worker_([this] { run(); }) {}

// A job already in decodeJob finishes first; its output is suppressed because the session is now
// invalidated.
LibavPersonaCameraFrameDecoder::~LibavPersonaCameraFrameDecoder() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        invalidateLocked();
    }
    jobsChanged_.notify_all();
    worker_.join();
}

bool LibavPersonaCameraFrameDecoder::prepare(
    const std::shared_ptr<const PersonaCameraFormatDescription>& formatDescription) {
    bool endedASession = false;
    bool prepared = false;
    {
        std::lock_guard guard(lock_);
        // An identical format with a live session keeps the decoder state, queue and skip flag
        // untouched.
        if (session_ && activeFormatDescription_ && formatDescription &&
            *activeFormatDescription_ == *formatDescription) {
            return true;
        }
        // Any other call ends the current session first, even when the new one fails to open; a
        // null description only ends it, and decode then drops samples until a later prepare
        // succeeds.
        endedASession = session_ != nullptr;
        invalidateLocked();
        if (formatDescription) {
            if (auto session = Session::open(*formatDescription)) {
                session_ = std::move(session);
                activeFormatDescription_ = formatDescription;
                skippingUntilKeyFrame_ = false;
                prepared = true;
            }
        }
    }
    if (endedASession) {
        // As in invalidate(): a picture of the ended session being handed out right now goes first.
        std::lock_guard output(outputLock_);
    }
    return prepared;
}

void LibavPersonaCameraFrameDecoder::decode(PersonaCameraSampleBuffer sample) {
    {
        std::lock_guard guard(lock_);
        if (!session_ || stopping_) {
            return;
        }
        // After an overflow, dependent samples are dropped until a sync sample arrives and clears
        // the flag below.
        if (skippingUntilKeyFrame_ && sample.isNotSync) {
            return;
        }
        // The sample that finds the queue full is dropped too, even if it is a sync sample.
        if (jobs_.size() >= maximumQueuedSamples) {
            // The decoder falls behind: the frames that depend on this one cannot be shown either.
            skippingUntilKeyFrame_ = true;
            return;
        }
        skippingUntilKeyFrame_ = false;
        // The job holds the session itself, so it stays alive for the worker even after session_
        // is replaced.
        jobs_.push_back(Job{session_, std::move(sample)});
    }
    jobsChanged_.notify_one();
}

void LibavPersonaCameraFrameDecoder::invalidate() {
    {
        std::lock_guard guard(lock_);
        invalidateLocked();
    }
    // Waits out a picture of the ended session that is being handed out right now.
    std::lock_guard output(outputLock_);
}

void LibavPersonaCameraFrameDecoder::invalidateLocked() {
    if (session_) {
        // Set before reset so jobs still holding this session see it is ended.
        session_->invalidated = true;
    }
    session_.reset();
    activeFormatDescription_.reset();
    // Whatever waits belongs to this session or an earlier one.
    jobs_.clear();
}

void LibavPersonaCameraFrameDecoder::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(lock_);
            // The predicate covers spurious wakeups; stopping wins over any jobs still queued.
            jobsChanged_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Decoding runs outside lock_ so decode and prepare callers are not blocked by codec work.
        decodeJob(job);
    }
}

void LibavPersonaCameraFrameDecoder::decodeJob(Job& job) {
    Session& session = *job.session;
    // A job popped just before invalidation still reaches here and is skipped.
    if (session.invalidated) {
        return;
    }
    const auto& sample = job.sample;
    AVPacket* packet = session.packet;
    // Empty payloads and those too large for av_new_packet's int size are dropped; av_new_packet
    // also adds zeroed padding.
    if (sample.annexBPayload.empty() || sample.annexBPayload.size() > static_cast<std::size_t>(INT32_MAX) ||
        av_new_packet(packet, static_cast<int>(sample.annexBPayload.size())) < 0) {
        return;
    }
    std::memcpy(packet->data, sample.annexBPayload.data(), sample.annexBPayload.size());
    packet->pts = sample.presentationTimeNanoseconds;
    // No decode timestamp is supplied; the sync flag below marks key frames from the sample.
    packet->dts = AV_NOPTS_VALUE;
    packet->duration = sample.durationNanoseconds;
    if (!sample.isNotSync) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    const int sent = avcodec_send_packet(session.context, packet);
    av_packet_unref(packet);
    // EAGAIN is not treated as failure, so the loop below still drains the pictures that are
    // ready.
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        // A picture the decoder refuses is dropped alone.
        return;
    }
    // One packet can yield zero or several pictures; all that are ready now are handed out.
    while (avcodec_receive_frame(session.context, session.picture) == 0) {
        auto frame = toNv12(*session.picture);
        if (frame) {
            // Falls back from the frame's pts to its best-effort timestamp, then to the current
            // sample's time.
            const std::int64_t presentationTime = session.picture->pts != AV_NOPTS_VALUE
                                                      ? session.picture->pts
                                                      : session.picture->best_effort_timestamp;
            frame->presentationTimeNanoseconds =
                presentationTime != AV_NOPTS_VALUE ? presentationTime : sample.presentationTimeNanoseconds;
            frame->durationNanoseconds = session.picture->pkt_duration > 0
                                             ? session.picture->pkt_duration
                                             : PersonaCameraSampleBuffer::defaultDurationNanoseconds;
        }
        // The NV12 copy owns its bytes, so the decoder's buffer is released before output.
        av_frame_unref(session.picture);
        if (frame && outputHandler_) {
            std::lock_guard output(outputLock_);
            // Rechecked under outputLock_: once invalidate or prepare has taken that lock, no
            // picture of the ended session is delivered.
            if (!session.invalidated) {
                outputHandler_(std::move(*frame));
            }
        }
    }
}

}  // namespace quillbridge
