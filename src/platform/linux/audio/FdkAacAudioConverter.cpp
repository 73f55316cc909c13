/*
 * Encodes float, non-interleaved PCM into AAC-ELD packets with the fdk-aac encoder. make checks
 * the input format against the settings, then opens and configures an encoder. It runs the
 * encoder's initialisation call and reads back the frame length and the audio specific config. The
 * constructor keeps these and wraps the config in an elementary stream descriptor, which becomes
 * the magic cookie. convert interleaves each buffer to 16-bit integers and feeds them to the
 * encoder until all are consumed, appending each completed packet to the output. isFailing_ limits
 * a run of encode failures to one log line until a call succeeds.
 */
#include "platform/linux/audio/FdkAacAudioConverter.hpp"

#include <cmath>
#include <span>
#include <utility>

#include "platform/linux/audio/ElementaryStreamDescriptor.hpp"
#include "platform/linux/audio/Int16Interleaving.hpp"

namespace quillbridge {

namespace {

// With no ADTS or LATM headers the packets hold only access units, so a decoder needs the audio
// specific config carried in the magic cookie.
constexpr UINT elementaryStreamTransport = 0;  // TT_MP4_RAW: raw access units
constexpr UINT constantBitRateMode = 0;
constexpr UINT waveChannelOrder = 1;  // L, R, C, LFE, back, side: the order desktop audio comes in
constexpr UINT allModules = 0;
// Upper bound for isIntegralSampleRate; any higher rate is refused before an encoder is opened.
constexpr double highestSampleRate = 96'000;

// The MPEG channel configuration for a channel count.
CHANNEL_MODE channelMode(std::uint32_t channelCount) {
    // Counts 1 through 8 map to MPEG configurations: 6 channels, for example, gives MODE_1_2_2_1.
    // Any other count gives MODE_INVALID, which make refuses.
    switch (channelCount) {
        case 1:
            return MODE_1;
        case 2:
            return MODE_2;
        case 3:
            return MODE_1_2;
        case 4:
            return MODE_1_2_1;
        case 5:
            return MODE_1_2_2;
        case 6:
            return MODE_1_2_2_1;
        case 7:
            return MODE_6_1;
        case 8:
            return MODE_7_1_BACK;
        default:
            return MODE_INVALID;
    }
}

bool isIntegralSampleRate(double sampleRate) {
    // The rate is handed to the encoder as an unsigned integer, so it must be whole and positive:
    // 48000.0 passes, while 44100.5 and 0 do not.
    return sampleRate > 0 && sampleRate <= highestSampleRate && std::floor(sampleRate) == sampleRate;
}

}  // namespace

std::unique_ptr<FdkAacAudioConverter> FdkAacAudioConverter::make(const AudioPCMFormat& inputFormat,
                                                                 const AudioCompressionSettings& settings) {
    // Accepts only AAC-ELD from planar float32 input whose rate and channel count equal the
    // settings, with a usable channel mode and a nonzero bit rate.
    if (settings.codec != AudioCodec::aacELD || inputFormat.sampleFormat != AudioSampleFormat::float32 ||
        inputFormat.isInterleaved || inputFormat.sampleRate != settings.sampleRate ||
        inputFormat.channelCount != settings.channelCount || !isIntegralSampleRate(settings.sampleRate) ||
        channelMode(settings.channelCount) == MODE_INVALID || settings.bitRateBitsPerSecond == 0) {
        return nullptr;
    }

    static const Logger logger{"FdkAacAudioConverter"};
    HANDLE_AACENCODER encoder = nullptr;
    // The channel count is given as the most channels this encoder instance will handle.
    if (auto status = aacEncOpen(&encoder, allModules, settings.channelCount); status != AACENC_OK) {
        logger.error("aacEncOpen failed with status ", static_cast<int>(status));
        return nullptr;
    }
    // Applied in this order. Any parameter the encoder refuses closes the handle and makes make
    // return null.
    const std::pair<AACENC_PARAM, UINT> parameters[] = {
        {AACENC_AOT, AOT_ER_AAC_ELD},
        // Without this, ELD quietly turns spectral band replication on and emits 1024-frame packets.
        {AACENC_SBR_MODE, 0},
        {AACENC_GRANULE_LENGTH, framesPerPacket},
        {AACENC_SAMPLERATE, static_cast<UINT>(settings.sampleRate)},
        {AACENC_CHANNELMODE, static_cast<UINT>(channelMode(settings.channelCount))},
        {AACENC_CHANNELORDER, waveChannelOrder},
        {AACENC_BITRATEMODE, constantBitRateMode},
        {AACENC_BITRATE, settings.bitRateBitsPerSecond},
        {AACENC_TRANSMUX, elementaryStreamTransport},
        // Analysis by synthesis: better sound at a small cost per chunk.
        {AACENC_AFTERBURNER, 1},
    };
    // Zero-initialised so that the failure log below prints defined values even when aacEncInfo
    // itself failed.
    AACENC_InfoStruct info{};
    for (const auto& [parameter, value] : parameters) {
        if (auto status = aacEncoder_SetParam(encoder, parameter, value); status != AACENC_OK) {
            logger.error("aacEncoder_SetParam(", static_cast<int>(parameter), ", ", value,
                         ") failed with status ", static_cast<int>(status));
            aacEncClose(&encoder);
            return nullptr;
        }
    }
    // An encode call with all arguments null makes the encoder apply the parameters set above;
    // only after it does aacEncInfo report the final frame length and config.
    if (auto status = aacEncEncode(encoder, nullptr, nullptr, nullptr, nullptr); status != AACENC_OK) {
        logger.error("aacEncEncode (initialisation) failed with status ", static_cast<int>(status));
        aacEncClose(&encoder);
        return nullptr;
    }
    // Refuses a frame length other than the granule length asked for, and a config that is empty
    // or reports more bytes than confBuf holds, since the constructor copies confSize bytes from
    // confBuf.
    if (auto status = aacEncInfo(encoder, &info); status != AACENC_OK ||
                                                  info.frameLength != framesPerPacket || info.confSize == 0 ||
                                                  info.confSize > sizeof(info.confBuf)) {
        logger.error("aacEncInfo failed with status ", static_cast<int>(status), " (frame length ",
                     info.frameLength, ")");
        aacEncClose(&encoder);
        return nullptr;
    }
    return std::unique_ptr<FdkAacAudioConverter>(
        new FdkAacAudioConverter(encoder, inputFormat, settings, info));
}

// maxOutBufBytes sizes packetBytes_, the one buffer every encode call writes into, so any packet
// the encoder emits fits. interleavedSamples_ starts at one packet's frames and grows in convert
// for longer inputs.
FdkAacAudioConverter::FdkAacAudioConverter(HANDLE_AACENCODER encoder, const AudioPCMFormat& inputFormat,
                                           const AudioCompressionSettings& settings,
                                           const AACENC_InfoStruct& info)
    : encoder_(encoder),
      inputFormat_(inputFormat),
      outputFormat_{AudioCodec::aacELD, settings.sampleRate, settings.channelCount},
      maximumOutputPacketSize_(info.maxOutBufBytes),
      audioSpecificConfig_(info.confBuf, info.confBuf + info.confSize),
      interleavedSamples_(std::size_t{framesPerPacket} * settings.channelCount),
      packetBytes_(info.maxOutBufBytes) {
    ElementaryStreamDescriptor descriptor;
    // Max and average bit rate are equal because the encoder was set to constant bit rate.
    descriptor.bufferSizeBytes = info.maxOutBufBytes;
    descriptor.maximumBitRateBitsPerSecond = settings.bitRateBitsPerSecond;
    descriptor.averageBitRateBitsPerSecond = settings.bitRateBitsPerSecond;
    descriptor.audioSpecificConfig = audioSpecificConfig_;
    magicCookie_ = descriptor.encodedData();
}

FdkAacAudioConverter::~FdkAacAudioConverter() {
    // aacEncClose takes the handle's address.
    aacEncClose(&encoder_);
}

bool FdkAacAudioConverter::isUsableInput(const AudioPCMBuffer& input) const {
    // Interleaving reads frameLength samples from every channel, so a shorter channel, a different
    // format or missing float data is refused.
    if (input.format != inputFormat_ || !input.hasFloatChannelData())
        return false;
    for (const auto& channel : input.floatChannels) {
        if (channel.size() < input.frameLength)
            return false;
    }
    return true;
}

AudioConverterOutputStatus FdkAacAudioConverter::failed(const char* operation, AACENC_ERROR status) {
    // Only the first failure of a run is logged; a later successful convert clears isFailing_ so
    // the next failure is logged again.
    if (!isFailing_)
        logger_.error(operation, " failed with status ", static_cast<int>(status));
    isFailing_ = true;
    return AudioConverterOutputStatus::error;
}

AudioConverterOutputStatus FdkAacAudioConverter::convert(const AudioPCMBuffer& input,
                                                         AudioCompressedBuffer& output) {
    // Refused input returns an error without logging and leaves isFailing_ as it was.
    if (!isUsableInput(input))
        return AudioConverterOutputStatus::error;

    const std::size_t channelCount = inputFormat_.channelCount;
    const std::size_t sampleCount = std::size_t{input.frameLength} * channelCount;
    // Grows but never shrinks, keeping the largest size seen. For example, 480 stereo frames need
    // 960 samples.
    if (interleavedSamples_.size() < sampleCount)
        interleavedSamples_.resize(sampleCount);
    interleaveAsInt16(input.floatChannels, input.frameLength,
                      std::span(interleavedSamples_).first(sampleCount));

    output.data.clear();
    output.packetDescriptions.clear();
    std::size_t consumedSampleCount = 0;
    // Each call encodes at most one packet; the loop ends once every sample is inside the encoder and the
    // packet it completed, if any, is out.
    while (consumedSampleCount < sampleCount) {
        // The offset counts int16 samples across all channels, not frames.
        void* inputBuffer = interleavedSamples_.data() + consumedSampleCount;
        INT inputIdentifier = IN_AUDIO_DATA;
        // The size is given in bytes, while the in-args count samples. With 960 samples left,
        // inputSize is 1920 and numInSamples is 960.
        INT inputSize = static_cast<INT>((sampleCount - consumedSampleCount) * sizeof(std::int16_t));
        INT inputElementSize = sizeof(std::int16_t);
        AACENC_BufDesc inputDescription{1, &inputBuffer, &inputIdentifier, &inputSize, &inputElementSize};

        void* outputBuffer = packetBytes_.data();
        INT outputIdentifier = OUT_BITSTREAM_DATA;
        INT outputSize = static_cast<INT>(packetBytes_.size());
        INT outputElementSize = 1;
        AACENC_BufDesc outputDescription{1, &outputBuffer, &outputIdentifier, &outputSize,
                                         &outputElementSize};

        AACENC_InArgs inputArguments{static_cast<INT>(sampleCount - consumedSampleCount), 0};
        AACENC_OutArgs outputArguments{};
        const auto status =
            aacEncEncode(encoder_, &inputDescription, &outputDescription, &inputArguments, &outputArguments);
        if (status != AACENC_OK)
            return failed("aacEncEncode", status);
        // An encoder that neither takes input nor emits output would keep this loop spinning
        // forever, so that case is treated as a failure.
        if (outputArguments.numInSamples <= 0 && outputArguments.numOutBytes <= 0)
            return failed("aacEncEncode (no progress)", status);

        // A negative count is clamped to zero so it cannot move the offset backwards.
        consumedSampleCount += static_cast<std::size_t>(std::max<INT>(outputArguments.numInSamples, 0));
        if (outputArguments.numOutBytes > 0) {
            const auto packetSize = static_cast<std::size_t>(outputArguments.numOutBytes);
            // A packet that would exceed the output's packet count or maximum packet size ends the
            // call with an error. That error is not logged, and any packets already appended stay
            // in output.
            if (output.packetDescriptions.size() >= output.packetCapacity ||
                packetSize > output.maximumPacketSize)
                return AudioConverterOutputStatus::error;
            appendBytes(output.data, ByteView(packetBytes_).first(packetSize));
            // The recorded byte count lets a consumer split data back into the packets it was
            // built from.
            output.packetDescriptions.push_back({static_cast<std::uint32_t>(packetSize), 0});
        }
    }
    isFailing_ = false;
    // inputRanDry means the encoder took every sample but completed no packet yet, as happens for
    // input shorter than one packet's frames.
    return output.packetDescriptions.empty() ? AudioConverterOutputStatus::inputRanDry
                                             : AudioConverterOutputStatus::haveData;
}

}  // namespace quillbridge
