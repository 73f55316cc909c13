/*
 * Reads the host's video media stream as header-then-payload frames, records each frame and
 * decodes it through a VideoStreamDecoder built from the announced format. Frames that arrive
 * before a decoder exists wait in a bounded queue, which takeVideoFormat replays. decodeVideoFrame
 * waits for a key frame after each new format and keeps a bounded list of pictures, handing older
 * ones back to the decoder so their planes are reused. sendAutomaticReport builds a receiver
 * report from the highest video frame and audio chunk seen. It is called after every video frame
 * and, at intervals, by the audio reader.
 */
#include "support/headset/HeadsetSimulator.hpp"

#include "support/headset/HeadsetSimulatorSupport.hpp"

// Video: the host's media stream, its format, decoding and automatic receiver reports.

namespace quillbridge {

using namespace headset_simulator_detail;

asio::awaitable<void> HeadsetSimulator::readVideoStream(std::shared_ptr<QuicStream> stream,
                                                        std::shared_ptr<bool> alive) {
    for (;;) {
        const auto headerBytes = co_await stream->receiveExactly(VideoFrameStreamHeader::byteCount);
        // A short read means the stream ended, so the reader stops without recording an error.
        if (!*alive || headerBytes.data.size() < VideoFrameStreamHeader::byteCount) {
            co_return;
        }
        const auto header = readHostVideoHeader(headerBytes.data);
        // The payload cap stops a header from asking for an unbounded read. stopSending asks the
        // host to stop writing to this stream.
        if (!header || header->payloadByteCount > maximumVideoPayloadBytes) {
            lastVideoDecodeError_ = "the media stream carries a frame header the headset cannot read";
            stream->stopSending(0);
            notifyChange();
            co_return;
        }
        auto payload = co_await stream->receiveExactly(header->payloadByteCount);
        if (!*alive || payload.data.size() < header->payloadByteCount) {
            co_return;
        }
        // A frame is recorded before any decoding, so the received list also counts frames that
        // are queued or skipped.
        receivedVideoFrames_.push_back(
            {header->frameID, header->presentationTimeNanoseconds, header->isKeyFrame, payload.data.size()});
        if (!highestVideoFrame_ || header->frameID > highestVideoFrame_->frameID) {
            highestVideoFrame_ = *header;
        }
        // The decoder is null both before any format arrives and after a format no decoder could
        // be made for; in both cases frames queue, keeping only the newest.
        if (videoDecoder_) {
            decodeVideoFrame(*header, payload.data);
        } else {
            framesAwaitingFormat_.emplace_back(*header, std::move(payload.data));
            while (framesAwaitingFormat_.size() > keptFramesAwaitingFormat) {
                framesAwaitingFormat_.pop_front();
            }
        }
        notifyChange();
        // When reports are on, one follows every video frame, even when no audio chunk has been
        // seen yet.
        if (options_.sendsReceiverReports) {
            co_await sendAutomaticReport(true);
            if (!*alive) {
                co_return;
            }
        }
    }
}

void HeadsetSimulator::takeVideoFormat(const VideoFormatDescriptionMessage& format) {
    videoFormat_ = format;
    videoDecoder_ = VideoStreamDecoder::make(format);
    // Each new format starts a fresh decoder, which must see a key frame first.
    videoDecoderNeedsKeyFrame_ = true;
    // When no decoder can be made, the queued frames stay queued for a later format.
    if (!videoDecoder_) {
        lastVideoDecodeError_ = "no decoder for the announced video format";
        return;
    }
    // The deque is cleared after the move because a moved-from container is only valid, not known
    // to be empty.
    auto waiting = std::move(framesAwaitingFormat_);
    framesAwaitingFormat_.clear();
    for (const auto& [header, payload] : waiting) {
        decodeVideoFrame(header, payload);
    }
}

void HeadsetSimulator::decodeVideoFrame(const VideoFrameStreamHeader& header, const Bytes& payload) {
    // A decoder starts at a key frame; what comes before one cannot be shown.
    if (videoDecoderNeedsKeyFrame_ && !header.isKeyFrame) {
        return;
    }
    // The wait ends at the first key frame even if that frame then fails to decode.
    videoDecoderNeedsKeyFrame_ = false;
    auto picture = videoDecoder_->decode(header, payload);
    if (!picture) {
        // An empty error means the decoder held the frame back; that is not counted as
        // undecodable.
        if (!videoDecoder_->lastError().empty()) {
            ++undecodableVideoFrameCount_;
            lastVideoDecodeError_ = videoDecoder_->lastError();
        }
        return;
    }
    ++decodedVideoFrameCount_;
    decodedVideoFrames_.push_back(std::move(*picture));
    // Pictures beyond keptDecodedVideoFrames go back to the decoder oldest first, so their plane
    // buffers serve later pictures.
    while (decodedVideoFrames_.size() > keptDecodedVideoFrames) {
        videoDecoder_->recycle(std::move(decodedVideoFrames_.front()));
        decodedVideoFrames_.pop_front();
    }
}

asio::awaitable<void> HeadsetSimulator::sendAutomaticReport(bool forVideo) {
    // The local copy keeps the control stream across the await; without one, nothing is sent.
    auto control = control_;
    if (!control) {
        co_return;
    }
    StreamReceiverReportMessage report;
    if (highestVideoFrame_) {
        report.highestReceivedFrameID = highestVideoFrame_->frameID;
        report.highestReceivedFramePresentationTimeNanoseconds =
            highestVideoFrame_->presentationTimeNanoseconds;
    }
    report.highestReceivedAudioChunkID = highestAudioChunkID_;
    // An audio-triggered report is skipped until an audio chunk ID exists.
    if (!forVideo && !report.highestReceivedAudioChunkID) {
        co_return;
    }
    try {
        Bytes frame = ControlMessageFraming::encode(StreamControlMessage::make<Case::receiverReport>(report));
        co_await control->send(std::move(frame), false);
    } catch (const std::exception&) {
        // The control reader sees the stream end.
    }
}

}  // namespace quillbridge
