/*
 * Wraps libavcodec's H.264 or HEVC decoder. make checks the format's length-prefix size and opens
 * a single-threaded, low-delay codec context. decode turns each length-prefixed frame into Annex
 * B, sends it as one packet, drains every picture the codec yields and returns the newest. picture
 * converts the codec's frame into a DecodedVideoFrame with packed 8-bit planes. It takes the
 * presentation time and key-frame flag from pending_, matched by the frame ID carried in the
 * packet's pts. recycle keeps up to maximumSparePictures handed-back pictures, whose plane buffers
 * picture reuses.
 */
#include "support/headset/VideoStreamDecoder.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace quillbridge {
namespace {

// Frames the decoder may hold back before the oldest record of one is dropped.
constexpr std::size_t maximumPendingFrames = 64;
// Pictures handed back whose planes wait for the next pictures; one is enough for a consumer that hands
// back one picture for each new one.
constexpr std::size_t maximumSparePictures = 2;

// Writes the four-byte Annex B start code in front of each NAL unit or parameter set.
void appendStartCode(Bytes& buffer) {
    static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
    buffer.insert(buffer.end(), std::begin(startCode), std::end(startCode));
}

// Any colour space other than BT.709 or BT.2020 falls back to BT.601, including an unspecified
// one.
DecodedVideoFrame::Matrix matrixOf(AVColorSpace space) {
    switch (space) {
        case AVCOL_SPC_BT709:
            return DecodedVideoFrame::Matrix::bt709;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return DecodedVideoFrame::Matrix::bt2020;
        default:
            return DecodedVideoFrame::Matrix::bt601;
    }
}

// Copies one plane into a tightly packed 8-bit buffer; 10-bit samples (little-endian words) lose their
// two low bits.
void copyPlane(const AVFrame& frame, int plane, int planeWidth, int planeHeight, bool isTenBit,
               DecodedVideoFrame::Plane& out) {
    // The output is tightly packed at width × height. The source rows may be wider (linesize), so
    // they are copied one by one.
    out.resize(static_cast<std::size_t>(planeWidth) * static_cast<std::size_t>(planeHeight));
    for (int row = 0; row < planeHeight; ++row) {
        const std::uint8_t* source =
            frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane];
        std::uint8_t* target =
            out.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(planeWidth);
        if (isTenBit) {
            for (int column = 0; column < planeWidth; ++column) {
                std::uint16_t sample = 0;
                std::memcpy(&sample, source + 2 * column, 2);
                // Shifting right by two maps a 10-bit range onto 8 bits: 1023 becomes 255 and 512
                // becomes 128. The min caps any larger value at 255.
                target[column] = static_cast<std::uint8_t>(std::min<int>(sample >> 2, 255));
            }
        } else {
            // 8-bit rows are copied as they stand.
            std::memcpy(target, source, static_cast<std::size_t>(planeWidth));
        }
    }
}

}  // namespace

std::unique_ptr<VideoStreamDecoder> VideoStreamDecoder::make(const VideoFormatDescriptionMessage& format) {
    // Only 1-, 2- and 4-byte length prefixes are accepted; anything else makes no decoder.
    if (format.nalUnitHeaderLength != 1 && format.nalUnitHeaderLength != 2 &&
        format.nalUnitHeaderLength != 4) {
        return nullptr;
    }
    const AVCodec* codec =
        avcodec_find_decoder(format.codec == StreamCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return nullptr;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        return nullptr;
    }
    // One thread and low delay: every frame comes out as soon as its packet went in.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // On any failure all three objects are freed. The libav free functions take the address of a
    // pointer that may be null.
    if (packet == nullptr || frame == nullptr || avcodec_open2(context, codec, nullptr) < 0) {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        return nullptr;
    }
    // Built with new because the constructor is private to make.
    return std::unique_ptr<VideoStreamDecoder>(new VideoStreamDecoder(format, context, packet, frame));
}

VideoStreamDecoder::~VideoStreamDecoder() {
    // Frees the frame, packet and codec context that make allocated.
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

std::optional<Bytes> VideoStreamDecoder::annexB(const VideoFrameStreamHeader& header, ByteView payload) {
    Bytes stream;
    stream.reserve(payload.size() + 64);
    // Parameter sets go in front of every key frame, so decoding can start at any key frame.
    if (header.isKeyFrame) {
        for (const auto& set : format_.parameterSets) {
            appendStartCode(stream);
            appendBytes(stream, set);
        }
    }
    const auto prefixLength = static_cast<std::size_t>(format_.nalUnitHeaderLength);
    std::size_t offset = 0;
    while (offset < payload.size()) {
        if (payload.size() - offset < prefixLength) {
            lastError_ = "a length prefix is cut short";
            return std::nullopt;
        }
        std::size_t length = 0;
        for (std::size_t index = 0; index < prefixLength; ++index) {
            // The prefix is read big-endian; with 4-byte prefixes, 00 00 00 05 means a 5-byte NAL
            // unit follows.
            length = (length << 8) | payload[offset + index];
        }
        offset += prefixLength;
        // A zero length is refused too. A length of 40 with only 3 bytes left is refused rather
        // than read past the end.
        if (length == 0 || length > payload.size() - offset) {
            lastError_ = "a NAL unit length runs past the frame";
            return std::nullopt;
        }
        appendStartCode(stream);
        appendBytes(stream, payload.subspan(offset, length));
        offset += length;
    }
    return stream;
}

std::optional<DecodedVideoFrame> VideoStreamDecoder::decode(const VideoFrameStreamHeader& header,
                                                            ByteView payload) {
    // Cleared first, so an empty error after an empty result means the codec held the frame back.
    lastError_.clear();
    auto stream = annexB(header, payload);
    if (!stream) {
        return std::nullopt;
    }
    // The packet is sized to the Annex B stream, whose length is cast to int.
    if (av_new_packet(packet_, static_cast<int>(stream->size())) < 0) {
        lastError_ = "out of memory";
        return std::nullopt;
    }
    std::copy(stream->begin(), stream->end(), packet_->data);
    // The frame ID travels as the pts, so picture can find this frame's header data however the
    // codec reorders output.
    packet_->pts = static_cast<std::int64_t>(header.frameID);
    if (header.isKeyFrame) {
        packet_->flags |= AV_PKT_FLAG_KEY;
    }
    pending_[header.frameID] = {header.presentationTimeNanoseconds, header.isKeyFrame};
    // The map is ordered by frame ID, so trimming drops the lowest IDs first.
    while (pending_.size() > maximumPendingFrames) {
        pending_.erase(pending_.begin());
    }
    const int sent = avcodec_send_packet(context_, packet_);
    // The packet's data is released at once, so the same packet can be refilled on the next call.
    av_packet_unref(packet_);
    if (sent < 0) {
        lastError_ = "the decoder refused the frame (" + std::to_string(sent) + ")";
        return std::nullopt;
    }
    // The newest picture that came out.
    std::optional<DecodedVideoFrame> newest;
    // Every picture the codec has ready is drained. Only the newest is returned and earlier ones
    // are dropped; a picture in an unexpected format sets lastError_ but does not stop the loop.
    while (avcodec_receive_frame(context_, frame_) == 0) {
        if (auto decoded = picture()) {
            newest = std::move(decoded);
        }
        av_frame_unref(frame_);
    }
    return newest;
}

std::optional<DecodedVideoFrame> VideoStreamDecoder::picture() {
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    bool isTenBit = false;
    // Only 4:2:0 pictures, either 8-bit or 10-bit little-endian, are accepted.
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            break;
        case AV_PIX_FMT_YUV420P10LE:
            isTenBit = true;
            break;
        default: {
            const char* name = av_get_pix_fmt_name(format);
            lastError_ = std::string("unexpected picture format ") + (name != nullptr ? name : "?");
            return std::nullopt;
        }
    }
    DecodedVideoFrame decoded;
    // The last spare's plane buffers are taken over, and copyPlane resizes them to this picture's
    // size.
    if (!spare_.empty()) {
        // Only the planes: everything else is this picture's own.
        auto& spare = spare_.back();
        decoded.luma = std::move(spare.luma);
        decoded.chromaBlue = std::move(spare.chromaBlue);
        decoded.chromaRed = std::move(spare.chromaRed);
        spare_.pop_back();
    }
    const auto frameID = static_cast<std::uint64_t>(frame_->pts);
    decoded.frameID = frameID;
    if (auto info = pending_.find(frameID); info != pending_.end()) {
        decoded.presentationTimeNanoseconds = info->second.presentationTimeNanoseconds;
        decoded.isKeyFrame = info->second.isKeyFrame;
        // The entries up to and including this ID are erased, since the codec has moved past them.
        // An unknown ID leaves the time and key flag at their defaults.
        pending_.erase(pending_.begin(), std::next(info));
    }
    decoded.width = frame_->width;
    decoded.height = frame_->height;
    decoded.matrix = matrixOf(frame_->colorspace);
    // Full range comes either from the JPEG pixel format or from the frame's range flag.
    decoded.isFullRange = format == AV_PIX_FMT_YUVJ420P || frame_->color_range == AVCOL_RANGE_JPEG;
    copyPlane(*frame_, 0, decoded.width, decoded.height, isTenBit, decoded.luma);
    // The chroma planes are copied at the chroma size the picture reports for its width and
    // height.
    copyPlane(*frame_, 1, decoded.chromaWidth(), decoded.chromaHeight(), isTenBit, decoded.chromaBlue);
    copyPlane(*frame_, 2, decoded.chromaWidth(), decoded.chromaHeight(), isTenBit, decoded.chromaRed);
    return decoded;
}

void VideoStreamDecoder::recycle(DecodedVideoFrame&& picture) {
    // With maximumSparePictures already held, a handed-back picture is simply destroyed.
    if (spare_.size() < maximumSparePictures) {
        spare_.push_back(std::move(picture));
    }
}

}  // namespace quillbridge
