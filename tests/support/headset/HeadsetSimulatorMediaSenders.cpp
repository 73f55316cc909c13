/*
 * Sends the headset's Persona camera and microphone traffic to the host. Sharing states and
 * formats go out as control messages. Frames and sample chunks go on media streams that are opened
 * on first use. openMediaStream opens a stream with the configured directionality and writes a
 * one-byte kind. For a bidirectional stream it also spawns readHostSideOfMediaStream, which
 * records what the host sends back into a HostSideOfMediaStream. personaStream_ and
 * microphoneStream_ hold the open streams until the end methods finish them with an empty final
 * send, after which the next frame or chunk opens a fresh stream.
 */
#include "support/headset/HeadsetSimulator.hpp"

#include "support/headset/HeadsetSimulatorSupport.hpp"

// Persona camera and microphone: the sharing states, formats and media the headset sends.

namespace quillbridge {

using namespace headset_simulator_detail;

// Persona camera and microphone.

asio::awaitable<void> HeadsetSimulator::sendPersonaCameraSharingState(bool isEnabled) {
    // Each state or format is wrapped in the stream control message case that matches it and
    // handed to send.
    return send(StreamControlMessage::make<Case::personaCameraSharingState>(
        PersonaCameraSharingStateMessage{isEnabled}));
}

asio::awaitable<void> HeadsetSimulator::sendMicrophoneSharingState(bool isEnabled) {
    return send(
        StreamControlMessage::make<Case::microphoneSharingState>(MicrophoneSharingStateMessage{isEnabled}));
}

asio::awaitable<void> HeadsetSimulator::sendPersonaCameraFormat(
    PersonaCameraFormatDescriptionMessage format) {
    return send(StreamControlMessage::make<Case::personaCameraFormat>(std::move(format)));
}

asio::awaitable<void> HeadsetSimulator::sendMicrophoneFormat(MicrophoneFormatMessage format) {
    return send(StreamControlMessage::make<Case::microphoneFormat>(std::move(format)));
}

asio::awaitable<std::shared_ptr<QuicStream>> HeadsetSimulator::openMediaStream(
    InboundStreamKind kind, HostSideOfMediaStream& hostSide) {
    // Local copies keep the connection and the option at hand across the await.
    auto connection = connection_;
    const auto directionality = options_.mediaStreamDirectionality;
    auto stream = co_await connection->openStream(directionality);
    // The single opening byte tells the host which kind of media this stream carries.
    Bytes opening(1, wireByte(kind));
    co_await stream->send(std::move(opening), false);
    // The record is reset before any reader starts, so counts from an earlier stream of the same
    // kind do not carry over.
    hostSide = {};
    if (directionality == QuicStreamDirectionality::bidirectional) {
        // Finished tasks are pruned first, so streamTasks_ does not grow with every stream opened.
        std::erase_if(streamTasks_, [](const Task& task) { return task.isFinished(); });
        streamTasks_.push_back(Task::spawn(
            executor_,
            [this, stream, side = &hostSide, alive = sessionAlive_]() {
                return readHostSideOfMediaStream(stream, side, alive);
            },
            "host side of a media stream"));
    }
    co_return stream;
}

asio::awaitable<void> HeadsetSimulator::readHostSideOfMediaStream(std::shared_ptr<QuicStream> stream,
                                                                  HostSideOfMediaStream* hostSide,
                                                                  std::shared_ptr<bool> alive) {
    for (;;) {
        QuicStreamChunk chunk;
        try {
            // A failure is recorded only while the session lives; after the session ends it is
            // ignored.
            chunk = co_await stream->receive(1, 65536);
        } catch (const std::exception&) {
            if (*alive) {
                hostSide->failed = true;
                notifyChange();
            }
            co_return;
        }
        if (!*alive) {
            co_return;
        }
        // Only the amount of data is counted, and the bytes themselves are discarded.
        hostSide->byteCount += chunk.data.size();
        if (chunk.isComplete) {
            hostSide->ended = true;
        }
        notifyChange();
        // The final chunk marks the host's side ended and stops the reader.
        if (chunk.isComplete) {
            co_return;
        }
    }
}

asio::awaitable<void> HeadsetSimulator::sendPersonaCameraFrame(const EncodedVideoFrame& frame) {
    requireConnection();
    // The first frame opens the stream, and later frames reuse it until endPersonaCameraStream.
    if (!personaStream_) {
        personaStream_ = co_await openMediaStream(InboundStreamKind::personaCamera, hostSideOfPersonaStream_);
    }
    VideoFrameStreamHeader header;
    header.version = VideoFrameStreamHeader::readableVersion;
    header.frameID = frame.frameID;
    header.presentationTimeNanoseconds = frame.presentationTimeNanoseconds;
    // The payload length is carried in 32 bits.
    header.payloadByteCount = static_cast<std::uint32_t>(frame.payload.size());
    header.isKeyFrame = frame.isKeyFrame;
    Bytes data = header.encodedData();
    appendBytes(data, frame.payload);
    // The local copy keeps the stream in hand across the await even if the member is cleared
    // meanwhile.
    auto stream = personaStream_;
    co_await stream->send(std::move(data), false);
}

asio::awaitable<void> HeadsetSimulator::endPersonaCameraStream() {
    // The member is cleared before the await, so a frame sent afterwards opens a new stream
    // instead of writing to a finished one.
    if (auto stream = std::exchange(personaStream_, nullptr)) {
        co_await stream->send({}, true);
    }
}

asio::awaitable<void> HeadsetSimulator::sendMicrophoneChunk(std::uint64_t chunkID,
                                                            std::uint64_t captureTimeNanoseconds,
                                                            std::span<const float> samples) {
    requireConnection();
    if (!microphoneStream_) {
        microphoneStream_ =
            co_await openMediaStream(InboundStreamKind::microphone, hostSideOfMicrophoneStream_);
    }
    Bytes data;
    // The header holds the version, chunk ID, capture time, sample count and byte count. For
    // example, 480 four-byte floats give a count of 480 and 1920 bytes.
    appendBigEndian(data, MicrophoneFrameStreamHeader::supportedProtocolVersion);
    appendBigEndian(data, chunkID);
    appendBigEndian(data, captureTimeNanoseconds);
    appendBigEndian(data, static_cast<std::uint32_t>(samples.size()));
    appendBigEndian(data, static_cast<std::uint32_t>(samples.size() * sizeof(float)));
    // Samples in the headset's (little-endian) memory order.
    const std::size_t start = data.size();
    // The samples are copied raw, byte for byte, right after the header.
    data.resize(start + samples.size() * sizeof(float));
    std::memcpy(data.data() + start, samples.data(), samples.size() * sizeof(float));
    auto stream = microphoneStream_;
    co_await stream->send(std::move(data), false);
}

asio::awaitable<void> HeadsetSimulator::endMicrophoneStream() {
    if (auto stream = std::exchange(microphoneStream_, nullptr)) {
        co_await stream->send({}, true);
    }
}

}  // namespace quillbridge
