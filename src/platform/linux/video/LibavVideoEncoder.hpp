#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "core/SerialQueue.hpp"
#include "platform/linux/video/VideoFrameConverter.hpp"
#include "session/VideoEncoder.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

namespace quillbridge {

// A VideoEncoder on libavcodec: libx264 for H.264, libx265 for HEVC (Main, or Main10 for HDR colours), or
// the VAAPI encoders when a render node is given. Set up for the lowest delay: one output per input frame,
// no B-frames, no automatic key frames (only the first frame and forced ones are IDR pictures), rate
// control at the configured average with the same amount as the limit per second.
//
// The encoding runs on the encoder's own thread; outputs are posted to the output executor. A frame is
// converted to YUV either there, right before it is encoded, or ahead of time on a second thread (prepare())
// while the frame before it is still being encoded, at the lowest priority: there are two pictures, one the
// encoder reads while the next frame is converted into the other. The bitstream's colour description (VUI)
// carries the configuration's primaries and transfer function, and the matrix and range the conversion used;
// HDR HEVC streams also carry the mastering display and content light level SEI messages.
class LibavVideoEncoder final : public VideoEncoder {
public:
    struct Options {
        // Threads of the software encoders.
        int threadCount = 4;
        // A DRM render node (/dev/dri/renderD128) for VAAPI; software when absent. HDR streams always use
        // software (10-bit).
        std::optional<std::string> vaapiRenderNode;
    };

    static std::expected<std::unique_ptr<LibavVideoEncoder>, VideoEncoderError> open(
        const VideoEncoderConfiguration& configuration, const Options& options,
        asio::any_io_executor outputExecutor, VideoEncoderOutputHandler onOutput);

    ~LibavVideoEncoder() override;

    bool encode(VideoEncoderInput input) override;
    void prepare(std::shared_ptr<const CapturedPixelBuffer> pixels,
                 std::uint64_t presentationTimeNanoseconds) override;
    // Nothing to do: no frame is held back for later input (no B-frames, no lookahead, one output per
    // frame), so each output is posted as soon as its frame is encoded.
    void flush() override {}
    void close() override;
    // Waits until every frame queued so far has been encoded and its output posted (tests and tools; never
    // on a strand).
    void waitUntilEncoded();
    // Waits until the preparations asked for so far have been converted or given up (tests and tools).
    void waitUntilPrepared();

    // The rate control's buffer in bits for an average rate and frame rate: the frames' worth of data a
    // frame may take beyond its share. Low-latency rate control keeps it at a few frames, so that a change
    // of the whole screen does not become one frame of half a second's data, which holds up every frame
    // behind it on the wire and in the headset's decoder; the average rate is the most any second carries.
    static constexpr int rateControlBufferFrames = 8;
    static int rateControlBufferBits(std::int64_t averageBitRate, int frameRate);

    // The libavcodec encoder in use ("libx264", "libx265", "h264_vaapi", "hevc_vaapi").
    const std::string& encoderName() const { return encoderName_; }

private:
    struct PendingFrame {
        std::int64_t index = 0;
        std::uint64_t presentationTimeNanoseconds = 0;
        std::uint64_t generation = 0;
    };

    // The HDR metadata the bitstream carries, as the output format announces it.
    struct HdrMetadata {
        std::optional<Bytes> masteringDisplayColorVolume;
        std::optional<Bytes> contentLightLevelInfo;
    };

    // Pixels to convert ahead of their encode.
    struct Preparation {
        std::shared_ptr<const CapturedPixelBuffer> pixels;
        std::uint64_t presentationTimeNanoseconds = 0;
    };

    LibavVideoEncoder(const VideoEncoderConfiguration& configuration, asio::any_io_executor outputExecutor,
                      VideoEncoderOutputHandler onOutput);
    int openCodec(const Options& options);
    int openSoftwareEncoder(int threadCount);
    int openHardwareDevice(const std::string& renderNode);
    void applyStreamSettings();
    HdrMetadata applyX265Settings();
    void applyX264Settings();
    // The picture frames are converted into (`pictureFormat`, an AVPixelFormat) and the output format.
    int allocatePictureAndFormat(int pictureFormat, const HdrMetadata& metadata);
    bool accepts(const CapturedPixelBuffer* pixels) const;
    // Converts pixels into the picture `index` (held by the calling thread); false when that failed.
    bool convertInto(int index, const CapturedPixelBuffer& pixels, std::uint64_t presentationTimeNanoseconds);
    void runPreparations();
    // Claims a picture for the worker: the one prepared for `pixels`, else one to convert them into.
    // Returns its index and whether it holds them already.
    std::pair<int, bool> claimPictureForEncoding(const std::shared_ptr<const CapturedPixelBuffer>& pixels);
    void encodeOnWorker(const VideoEncoderInput& input);
    // Encodes the picture `index`, converting the frame's pixels into it first unless it holds them.
    void encodePicture(const VideoEncoderInput& input, int index, bool isPrepared);
    void receivePackets();
    void post(VideoEncoderOutput output);
    void releaseCodec();

    VideoEncoderConfiguration configuration_;
    asio::any_io_executor outputExecutor_;
    VideoEncoderOutputHandler onOutput_;
    std::string encoderName_;
    bool isTenBit_ = false;

    // Touched only on the worker once open.
    AVCodecContext* context_ = nullptr;
    AVBufferRef* hardwareDevice_ = nullptr;
    AVPacket* packet_ = nullptr;
    // The pictures frames are converted into, each with its own converter. Either is held by at most one
    // thread at a time (the worker or the conversion thread), as the claims below record.
    std::array<AVFrame*, 2> pictures_{};
    std::array<VideoFrameConverter, 2> converters_;
    std::deque<PendingFrame> pending_;
    std::int64_t nextIndex_ = 0;
    std::shared_ptr<const VideoEncoderOutputFormat> format_;

    // Who holds which picture, and what a prepared picture holds.
    std::mutex pictureMutex_;
    // The newest preparation not yet started; a newer one replaces it.
    std::optional<Preparation> requestedPreparation_;
    bool isPreparationScheduled_ = false;
    int convertingPicture_ = -1;
    std::shared_ptr<const CapturedPixelBuffer> convertingPixels_;
    int preparedPicture_ = -1;
    std::shared_ptr<const CapturedPixelBuffer> preparedPixels_;
    int encodingPicture_ = -1;

    std::atomic<bool> closed_{false};
    std::atomic<int> queuedFrames_{0};
    // Declared last: their threads stop before the state above goes away.
    SerialQueue conversion_{"video conversion"};
    SerialQueue worker_{"video encoder"};
};

}  // namespace quillbridge
