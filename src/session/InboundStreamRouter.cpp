/*
 * Reads the first byte of each stream the headset opens and dispatches on it. A camera or
 * microphone stream must first win its kind's slot, and then its own loop reads it frame by frame,
 * feeds the receiver and acknowledges on the control stream; pastes go to ClipboardTransfers. Each
 * loop compares the session ID after its awaits, so a stream that outlives its session stops
 * quietly. The request setters keep revisions to drop stale asks, and endSession clears sharing
 * and requests and resets both receivers.
 */
#include "session/InboundStreamRouter.hpp"

#include <exception>
#include <utility>

#include <asio/this_coro.hpp>

#include "core/Task.hpp"
#include "session/PersonaCameraTransportError.hpp"
#include "session/SessionErrors.hpp"
#include "wire/InboundStreamKind.hpp"
#include "wire/MicrophoneFrameStreamHeader.hpp"
#include "wire/VideoFrameStreamHeader.hpp"

// Streams the headset opens after authorisation, routed by their kind byte: the Persona camera, the
// microphone and clipboard pastes. Also the host's requests for the camera and the microphone.

namespace quillbridge {

namespace {

// 8 MiB, or 8,388,608 bytes: a camera frame header that announces more is refused before its
// payload is read.
constexpr std::uint32_t maximumPersonaFramePayloadByteCount = 8 * 1024 * 1024;
// 256 KiB, or 262,144 bytes, the largest microphone chunk accepted.
constexpr std::uint32_t maximumMicrophoneChunkPayloadByteCount = 256 * 1024;
// The code a refused or abandoned media stream is stopped with.
constexpr std::uint64_t abandonedMediaStreamErrorCode = 0;
}  // namespace

InboundStreamRouter::InboundStreamRouter(SessionConnectionQueries& session,
                                         ControlMessageSender& controlMessages,
                                         const ScreenStreamBroadcasterDependencies& dependencies,
                                         ClipboardTransfers& clipboardTransfers, SharingStateOutputs outputs)
    : session_(session),
      controlMessages_(controlMessages),
      clipboardTransfers_(clipboardTransfers),
      outputs_(outputs),
      personaCameraReceiver_(dependencies.personaCameraReceiver),
      microphoneReceiver_(dependencies.microphoneReceiver) {}

asio::awaitable<void> InboundStreamRouter::setPersonaCameraRequested(bool isRequested,
                                                                     std::uint64_t revision) {
    // Revisions must grow. With 5 stored, a call carrying 5 or 3 returns at once and 6 goes on;
    // because the stored value starts at 0, revision 0 is never taken.
    if (revision <= latestPersonaCameraRequestRevision_) {
        co_return;
    }
    // The revision is stored before the value is compared, so a newer ask that repeats the current
    // value still moves the revision on.
    latestPersonaCameraRequestRevision_ = revision;
    if (isRequested == isPersonaCameraRequested_) {
        co_return;
    }
    isPersonaCameraRequested_ = isRequested;
    if (!isRequested && personaCameraReceiver_) {
        co_await personaCameraReceiver_->reset();
    }
    // Without an authorised control stream nothing is sent; the value is kept and
    // isPersonaCameraRequested() reports it.
    if (session_.isAuthorizedWithControlStream()) {
        try {
            co_await controlMessages_.sendControlMessage(
                StreamControlMessage::make<StreamControlMessage::Case::personaCameraRequest>(
                    PersonaCameraRequestMessage{isRequested}));
        } catch (const std::exception&) {
            // The request stays stored; the headset learns it with the next session.
        }
    }
}

asio::awaitable<void> InboundStreamRouter::setMicrophoneRequested(bool isRequested, std::uint64_t revision) {
    // The same revision rule as the camera: only a revision above the last stored one is applied.
    if (revision <= latestMicrophoneRequestRevision_) {
        co_return;
    }
    latestMicrophoneRequestRevision_ = revision;
    if (isRequested == isMicrophoneRequested_) {
        co_return;
    }
    isMicrophoneRequested_ = isRequested;
    if (!isRequested && microphoneReceiver_) {
        co_await microphoneReceiver_->reset();
    }
    if (session_.isAuthorizedWithControlStream()) {
        try {
            co_await controlMessages_.sendControlMessage(
                StreamControlMessage::make<StreamControlMessage::Case::microphoneRequest>(
                    MicrophoneRequestMessage{isRequested}));
        } catch (const std::exception&) {
            // The request stays stored; the headset learns it with the next session.
        }
    }
}

asio::awaitable<void> InboundStreamRouter::route(std::shared_ptr<QuicStream> stream, Uuid sessionID) {
    std::exception_ptr failure;
    try {
        // The kind byte. A stream that ends before it yields fewer bytes, which the size check
        // turns into no kind.
        const auto chunk = co_await stream->receiveExactly(1);
        const auto kind =
            chunk.data.size() == 1 ? inboundStreamKindFromWireByte(chunk.data[0]) : std::nullopt;
        // Video and audio are not kinds the headset opens here. Like an unknown byte they throw,
        // and the catch below turns that into a stopped stream and a log line.
        if (!kind || *kind == InboundStreamKind::video || *kind == InboundStreamKind::audio) {
            throw PersonaCameraTransportException(PersonaCameraTransportError::invalidStreamKind);
        }
        switch (*kind) {
            case InboundStreamKind::personaCamera:
            case InboundStreamKind::microphone: {
                InboundMediaStreamSlots::Refusal refusal{};
                // The claim lives until this block ends, so the slot stays held for the whole read
                // loop and is freed on return or on an exception.
                const auto claim = inboundMediaStreamSlots_.claim(*kind, *stream, sessionID, &refusal);
                if (!claim) {
                    // A refused stream is stopped and logged but is not treated as a failure.
                    stream->stopSending(abandonedMediaStreamErrorCode);
                    logger_.error(InboundMediaStreamSlots::refusalText(*kind, refusal));
                    co_return;
                }
                if (stream->directionality() == QuicStreamDirectionality::bidirectional) {
                    co_await finishHostSide(*stream);
                }
                if (*kind == InboundStreamKind::personaCamera) {
                    co_await receivePersonaCameraStream(stream, sessionID);
                } else {
                    co_await receiveMicrophoneStream(stream, sessionID);
                }
                co_return;
            }
            case InboundStreamKind::clipboardPaste:
                co_await clipboardTransfers_.receivePasteStream(stream, sessionID);
                co_return;
            case InboundStreamKind::video:
            case InboundStreamKind::audio:
                break;
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The stream is not read further; its unread bytes must not hold the connection's window.
    stream->stopSending(abandonedMediaStreamErrorCode);
    // Reached only after an exception. The error is logged only while the stream's session is
    // still current, the coroutine is not cancelled and the failure is not a cancellation, so
    // streams of an ended session fail silently.
    if (session_.sessionID() == sessionID && !co_await isCurrentCoroutineCancelled() &&
        !isCancellationError(failure)) {
        logger_.error("Inbound media stream failed: ", errorDescription(failure));
    }
}

// The headset may open its camera or microphone stream bidirectional. The host has nothing to say on it
// (its reports go on the control stream, where the headset reads them whichever way the stream was opened),
// so it ends its side at once: a headset that never reads that side cannot stall the stream with
// unread reports, and one that does sees the end straight away.
asio::awaitable<void> InboundStreamRouter::finishHostSide(QuicStream& stream) {
    try {
        // An empty send with the end flag set closes the host's half; only std::exception failures
        // are swallowed.
        co_await stream.send({}, true);
    } catch (const std::exception&) {
        // The headset stopped that side or the connection ended: the reading below finds out.
    }
}

asio::awaitable<void> InboundStreamRouter::receivePersonaCameraStream(std::shared_ptr<QuicStream> stream,
                                                                      Uuid sessionID) {
    std::exception_ptr failure;
    try {
        for (;;) {
            // Checked before each frame, so a stream of an ended session or a cancelled coroutine
            // stops reading.
            if (session_.sessionID() != sessionID || co_await isCurrentCoroutineCancelled()) {
                co_return;
            }
            const auto headerChunk = co_await stream->receiveExactly(VideoFrameStreamHeader::byteCount);
            // A short header means the stream ended: the loop returns without stopSending, a log
            // line or a receiver reset.
            if (headerChunk.data.size() < VideoFrameStreamHeader::byteCount) {
                co_return;
            }
            const auto header = VideoFrameStreamHeader::decode(headerChunk.data);
            // A header that does not decode, or one over the size limit, throws; the catch then
            // stops the stream, logs and resets the receiver.
            if (!header) {
                throw PersonaCameraTransportException(PersonaCameraTransportError::invalidFrameHeader);
            }
            if (header->payloadByteCount > maximumPersonaFramePayloadByteCount) {
                throw PersonaCameraTransportException(PersonaCameraTransportError::invalidPayloadLength);
            }
            Bytes payload;
            // A zero-byte payload is allowed and is delivered as an empty frame.
            if (header->payloadByteCount > 0) {
                auto payloadChunk = co_await stream->receiveExactly(header->payloadByteCount);
                if (payloadChunk.data.size() < header->payloadByteCount) {
                    co_return;
                }
                payload = std::move(payloadChunk.data);
            }
            // The session may have changed while the payload was read; the frame is then dropped
            // without a report.
            if (session_.sessionID() != sessionID) {
                co_return;
            }
            if (personaCameraReceiver_) {
                // The host's time is taken when the frame is handed over, after its payload has
                // arrived.
                co_await personaCameraReceiver_->receiveFrame(
                    header->frameID, header->presentationTimeNanoseconds, header->isKeyFrame,
                    std::move(payload), session_.hostTimeNanoseconds());
            }
            // Each frame read is acknowledged by its ID, whether or not a receiver exists; a
            // failing send throws and ends the stream through the catch.
            if (session_.hasControlStream()) {
                co_await controlMessages_.sendControlMessage(
                    StreamControlMessage::make<StreamControlMessage::Case::personaCameraReceiverReport>(
                        PersonaCameraReceiverReportMessage{header->frameID}));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    stream->stopSending(abandonedMediaStreamErrorCode);
    // A stream whose session ended or whose coroutine was cancelled stops without a log line or a
    // reset.
    if (session_.sessionID() != sessionID || co_await isCurrentCoroutineCancelled()) {
        co_return;
    }
    logger_.error("Persona camera stream failed: ", errorDescription(failure));
    if (personaCameraReceiver_) {
        co_await personaCameraReceiver_->reset();
    }
}

asio::awaitable<void> InboundStreamRouter::receiveMicrophoneStream(std::shared_ptr<QuicStream> stream,
                                                                   Uuid sessionID) {
    // A fresh ID for each stream tells the receiver which stream each start, chunk and end belongs
    // to.
    const Uuid streamID = Uuid::random();
    if (microphoneReceiver_) {
        co_await microphoneReceiver_->startStream(streamID);
    }
    std::exception_ptr failure;
    try {
        for (;;) {
            // On a session change or cancellation, the receiver is told the stream ended before
            // the loop returns.
            if (session_.sessionID() != sessionID || co_await isCurrentCoroutineCancelled()) {
                if (microphoneReceiver_) {
                    co_await microphoneReceiver_->endStream(streamID);
                }
                co_return;
            }
            const auto headerChunk = co_await stream->receiveExactly(MicrophoneFrameStreamHeader::byteCount);
            if (headerChunk.data.size() < MicrophoneFrameStreamHeader::byteCount) {
                // A short header is taken as the stream's end and returns straight from the loop,
                // past the endStream calls.
                co_return;
            }
            const auto header = MicrophoneFrameStreamHeader::decode(headerChunk.data);
            if (!header) {
                // An unreadable header ends the stream without a word to the receiver.
                stream->stopSending(abandonedMediaStreamErrorCode);
                co_return;
            }
            // Unlike a camera frame, a microphone chunk must carry at least one byte; 0 bytes or
            // more than 262,144 bytes throws.
            if (header->payloadByteCount == 0 ||
                header->payloadByteCount > maximumMicrophoneChunkPayloadByteCount) {
                throw PersonaCameraTransportException(PersonaCameraTransportError::invalidPayloadLength);
            }
            auto payloadChunk = co_await stream->receiveExactly(header->payloadByteCount);
            if (payloadChunk.data.size() < header->payloadByteCount || session_.sessionID() != sessionID) {
                co_return;
            }
            // The receiver decides what is acknowledged: a report goes out only when it returns a
            // value, and only with a control stream.
            std::optional<std::uint64_t> acknowledged;
            if (microphoneReceiver_) {
                acknowledged =
                    co_await microphoneReceiver_->receive(streamID, *header, std::move(payloadChunk.data));
            }
            if (acknowledged && session_.hasControlStream()) {
                co_await controlMessages_.sendControlMessage(
                    StreamControlMessage::make<StreamControlMessage::Case::microphoneReceiverReport>(
                        MicrophoneReceiverReportMessage{*acknowledged}));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    stream->stopSending(abandonedMediaStreamErrorCode);
    // If the session ended or the coroutine was cancelled, there is no endStream call and no log
    // line.
    if (session_.sessionID() != sessionID || co_await isCurrentCoroutineCancelled()) {
        co_return;
    }
    // endStream reports whether the stream was the active one, and only then is the failure
    // logged.
    const bool wasActive = microphoneReceiver_ ? co_await microphoneReceiver_->endStream(streamID) : false;
    if (wasActive) {
        logger_.error("Active microphone stream failed: ", errorDescription(failure));
    }
}

// Control messages.

void InboundStreamRouter::setPersonaCameraSharingEnabled(bool isEnabled) {
    // Only a change is yielded, so a repeated value sends nothing to the output.
    if (isEnabled != isPersonaCameraSharingEnabled_) {
        isPersonaCameraSharingEnabled_ = isEnabled;
        outputs_.personaCamera.yield(isEnabled);
    }
}

void InboundStreamRouter::setMicrophoneSharingEnabled(bool isEnabled) {
    if (isEnabled != isMicrophoneSharingEnabled_) {
        isMicrophoneSharingEnabled_ = isEnabled;
        outputs_.microphone.yield(isEnabled);
    }
}

asio::awaitable<void> InboundStreamRouter::updatePersonaCameraFormat(
    const PersonaCameraFormatDescriptionMessage& format) {
    // Without a receiver, the format is neither checked nor acknowledged.
    if (!personaCameraReceiver_) {
        co_return;
    }
    // Taken before the await, so an error or a report from a session that ended in the meantime is
    // dropped.
    const Uuid sessionID = session_.sessionID();
    std::optional<PersonaCameraReceiverReportMessage> report;
    try {
        report = co_await personaCameraReceiver_->updateFormat(format);
    } catch (const std::exception& error) {
        if (session_.sessionID() == sessionID) {
            logger_.error("Invalid Persona camera format: ", error.what());
        }
        co_return;
    }
    // A report is sent only when the receiver returns one; a send failure propagates to the
    // caller.
    if (report && session_.sessionID() == sessionID) {
        co_await controlMessages_.sendControlMessage(
            StreamControlMessage::make<StreamControlMessage::Case::personaCameraReceiverReport>(*report));
    }
}

asio::awaitable<void> InboundStreamRouter::updateMicrophoneFormat(const MicrophoneFormatMessage& format) {
    if (microphoneReceiver_) {
        co_await microphoneReceiver_->updateFormat(format.sampleRate, format.channelCount);
    }
}

// Session end.

asio::awaitable<void> InboundStreamRouter::endSession() {
    // The Persona camera.
    if (isPersonaCameraSharingEnabled_) {
        isPersonaCameraSharingEnabled_ = false;
        outputs_.personaCamera.yield(false);
    }
    // The request is cleared but its revision is kept, so later asks must still carry a revision
    // above the last one.
    isPersonaCameraRequested_ = false;
    if (personaCameraReceiver_) {
        try {
            co_await personaCameraReceiver_->reset();
        } catch (...) {
            // A receiver that fails to reset must not leave the teardown half done.
        }
    }
    // The microphone.
    if (isMicrophoneSharingEnabled_) {
        isMicrophoneSharingEnabled_ = false;
        outputs_.microphone.yield(false);
    }
    // As with the camera, the microphone's revision is kept, and its receiver is reset whatever
    // its state.
    isMicrophoneRequested_ = false;
    if (microphoneReceiver_) {
        try {
            co_await microphoneReceiver_->reset();
        } catch (...) {
            // A receiver that fails to reset must not leave the teardown half done.
        }
    }
}

}  // namespace quillbridge
