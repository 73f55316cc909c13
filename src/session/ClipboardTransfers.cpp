/*
 * One transfer slot is shared by every path: activeTransferID_, activeTransferOperation_ and
 * activeStream_ mark the running transfer, and transferTask_ holds its task. Tasks that are
 * released, or that send a result later, move into backgroundTasks_, which drops finished ones
 * whenever a task is added. Remembered cancelled paste IDs let a paste stream that arrives after
 * its cancel be drained instead of applied. Because a cancel, the end of the session or a new
 * session can change this state during any await, each coroutine checks the session ID and the
 * active transfer again before acting.
 */
#include "session/ClipboardTransfers.hpp"

#include <sstream>

#include <asio/this_coro.hpp>

#include "core/Task.hpp"
#include "session/PersonaCameraTransportError.hpp"
#include "session/SessionErrors.hpp"
#include "wire/ClipboardLimits.hpp"
#include "wire/ClipboardPayloadStreamCodec.hpp"
#include "wire/ClipboardPayloadStreamHeader.hpp"
#include "wire/InboundStreamKind.hpp"

// Clipboard transfers with the headset. A paste arrives on a stream the headset opens (kind 5): the host
// reads the body, puts it on the desktop clipboard, presses the paste chord and answers with one result
// byte. A copy is asked for on the control stream: the host captures its clipboard and sends it on a
// stream it opens itself, then reads the headset's one result byte. At most one transfer runs at a time.

namespace quillbridge {

namespace {

// Caps how many cancelled paste IDs are remembered; past this the entry first in the set's order
// is erased.
constexpr std::size_t maximumCancelledClipboardPasteCount = 64;
// Upper bound on a copy's encoded payload; anything larger is answered tooLarge, and the bound
// fits the header's 32-bit byte count.
constexpr std::uint64_t maximumClipboardCopyBodyByteCount = 67'166'689;

// Log name only; any operation other than copyFromMac prints as pasteToMac.
std::string_view operationName(ClipboardTransferOperation operation) {
    return operation == ClipboardTransferOperation::copyFromMac ? "copyFromMac" : "pasteToMac";
}

// For the log line: each item lists its representations as type=byte count, e.g. two items with 5
// and 1024 bytes give "item0:[text=5],item1:[image=1024]".
std::string clipboardItemSummary(const ClipboardTransferPayload& payload) {
    std::ostringstream summary;
    for (std::size_t index = 0; index < payload.items().size(); ++index) {
        if (index > 0) {
            summary << ',';
        }
        summary << "item" << index << ":[";
        const auto& representations = payload.items()[index].representations();
        for (std::size_t r = 0; r < representations.size(); ++r) {
            if (r > 0) {
                summary << ',';
            }
            summary << representations[r].typeIdentifier() << '=' << representations[r].data().size();
        }
        summary << ']';
    }
    return summary.str();
}

// Reads a paste the headset had already cancelled to its end and answers it cancelled; failures change
// nothing.
asio::awaitable<void> drainCancelledPaste(QuicStream& stream, std::uint32_t payloadByteCount) {
    // The body is read and thrown away before the answer; each step has its own try, so a failed
    // read still attempts the cancelled answer.
    try {
        co_await ClipboardPayloadStreamCodec::receiveBytes(payloadByteCount, stream);
    } catch (const std::exception&) {
    }
    try {
        co_await ClipboardPayloadStreamCodec::sendTransferResult(ClipboardTransferResultCode::cancelled,
                                                                 stream);
    } catch (const std::exception&) {
    }
}

// Writes a copy on its stream (kind byte, header, payload) and waits for the headset's result; throws when
// any of it fails or the headset did not take the copy.
asio::awaitable<void> writeClipboardCopy(QuicStream& stream, std::uint64_t transferID,
                                         const ClipboardTransferPayload& payload, std::uint64_t byteCount) {
    // The stream opens with the clipboardPaste kind byte, like the headset's paste streams; the
    // header then marks the operation as copyFromMac.
    Bytes kindByte(1, wireByte(InboundStreamKind::clipboardPaste));
    co_await stream.send(std::move(kindByte), false);
    ClipboardPayloadStreamHeader header;
    header.operation = ClipboardTransferOperation::copyFromMac;
    header.transferID = transferID;
    // The cast cannot truncate because the caller rejects any byteCount above
    // maximumClipboardCopyBodyByteCount.
    header.payloadByteCount = static_cast<std::uint32_t>(byteCount);
    co_await stream.send(header.encodedData(), false);
    co_await ClipboardPayloadStreamCodec::write(payload, stream);
    const auto result = co_await ClipboardPayloadStreamCodec::receiveTransferResult(stream);
    // Any answer but succeeded is turned into a transport error, so the caller closes the stream
    // and answers failed.
    if (result != ClipboardTransferResultCode::succeeded) {
        throw PersonaCameraTransportException(PersonaCameraTransportError::invalidStreamKind);
    }
}

}  // namespace

ClipboardTransfers::ClipboardTransfers(SessionStrand& strand, SessionConnectionQueries& session,
                                       ControlMessageSender& controlMessages,
                                       const ScreenStreamBroadcasterDependencies& dependencies)
    : strand_(strand), session_(session), controlMessages_(controlMessages), dependencies_(dependencies) {}

// The active stream gets the clipboard error code before the task is cancelled, so its teardown
// carries that code; the slot itself is cleared later by endSession.
void ClipboardTransfers::abortForSessionEnd() {
    if (activeStream_) {
        activeStream_->setApplicationErrorCode(clipboardStreamApplicationErrorCode);
    }
    transferTask_.cancel();
}

// Also forgets the cancelled paste IDs, so a new session starts with none remembered.
void ClipboardTransfers::endSession() {
    transferTask_ = Task();
    activeTransferID_.reset();
    activeTransferOperation_.reset();
    activeStream_.reset();
    cancelledPasteTransferIDs_.clear();
}

// Both ID and operation must match: a paste cancel cannot clear a copy that has the same ID.
bool ClipboardTransfers::isActiveClipboardTransfer(std::uint64_t transferID,
                                                   ClipboardTransferOperation operation) const {
    return activeTransferID_ == transferID && activeTransferOperation_ == operation;
}

// An unfinished transfer task is kept in backgroundTasks_ rather than dropped, which frees the
// slot for the next transfer; finished tasks are pruned first so the list does not grow.
void ClipboardTransfers::releaseClipboardTransferTask() {
    std::erase_if(backgroundTasks_, [](const Task& task) { return task.isFinished(); });
    if (!transferTask_.isFinished()) {
        backgroundTasks_.push_back(std::move(transferTask_));
    }
    transferTask_ = Task();
}

// Calls from an earlier session, or for a transfer that is no longer the active one, leave the
// current state alone.
void ClipboardTransfers::clearClipboardTransfer(std::uint64_t transferID, const Uuid& sessionID) {
    if (session_.sessionID() != sessionID || activeTransferID_ != transferID) {
        return;
    }
    releaseClipboardTransferTask();
    activeTransferID_.reset();
    activeTransferOperation_.reset();
    activeStream_.reset();
}

void ClipboardTransfers::noteCancelledClipboardPaste(std::uint64_t transferID) {
    // ID 0 is never remembered; handleRequest also refuses ID 0.
    if (transferID == 0) {
        return;
    }
    cancelledPasteTransferIDs_.insert(transferID);
    // Keeps the set bounded by erasing from its front until it holds at most 64 IDs.
    while (cancelledPasteTransferIDs_.size() > maximumCancelledClipboardPasteCount) {
        cancelledPasteTransferIDs_.erase(cancelledPasteTransferIDs_.begin());
    }
}

asio::awaitable<void> ClipboardTransfers::sendClipboardTransferResult(
    ClipboardTransferResultMessage message) {
    try {
        // Any send error is swallowed here, so callers can await this without a try.
        co_await controlMessages_.sendControlMessage(
            StreamControlMessage::make<StreamControlMessage::Case::clipboardTransferResult>(message));
    } catch (const std::exception&) {
        // A result that cannot be sent is dropped: the control stream's own failure ends the session.
    }
}

// For synchronous handlers that cannot await: the send runs as its own task, kept in
// backgroundTasks_ and holding the strand's keep-alive.
void ClipboardTransfers::sendClipboardTransferResultLater(ClipboardTransferResultMessage message) {
    std::erase_if(backgroundTasks_, [](const Task& task) { return task.isFinished(); });
    backgroundTasks_.push_back(Task::spawn(
        strand_.executor(),
        [this, owner = strand_.keepAlive(), message]() -> asio::awaitable<void> {
            co_await sendClipboardTransferResult(message);
        },
        "clipboard transfer result"));
}

// Paste.

asio::awaitable<void> ClipboardTransfers::receivePasteStream(std::shared_ptr<QuicStream> stream,
                                                             Uuid sessionID) {
    // The result byte goes back on the same stream, so a one-way stream cannot carry a paste and
    // is closed in both directions.
    if (stream->directionality() != QuicStreamDirectionality::bidirectional) {
        stream->setApplicationErrorCode(clipboardStreamApplicationErrorCode);
        stream->stopSending(clipboardStreamApplicationErrorCode);
        logger_.error("Rejected non-bidirectional clipboard paste stream");
        co_return;
    }
    std::exception_ptr refusal;
    std::optional<ClipboardPayloadStreamHeader> header;
    try {
        const auto chunk = co_await stream->receiveExactly(ClipboardPayloadStreamHeader::encodedByteCount);
        header = ClipboardPayloadStreamHeader::decode(chunk.data);
        // A bad header, an operation other than pasteToMac, or a session that changed while the
        // header was read all refuse the stream.
        if (!header || header->operation != ClipboardTransferOperation::pasteToMac ||
            session_.sessionID() != sessionID) {
            throw PersonaCameraTransportException(PersonaCameraTransportError::invalidStreamKind);
        }
    } catch (...) {
        refusal = std::current_exception();
    }
    // The refusal is answered outside the catch block because a coroutine cannot co_await inside a
    // handler.
    if (refusal) {
        co_await refusePasteStream(*stream, refusal, sessionID);
        co_return;
    }
    const std::uint64_t transferID = header->transferID;
    // The cancel arrived before this stream did: the body is drained and answered cancelled
    // without touching the clipboard.
    if (cancelledPasteTransferIDs_.contains(transferID)) {
        co_await drainCancelledPaste(*stream, header->payloadByteCount);
        co_return;
    }
    // Busy with another transfer: the body is left unread and the headset gets failed; the error
    // code is set only once that answer is written.
    if (activeTransferID_) {
        stream->stopSending(clipboardStreamApplicationErrorCode);
        try {
            co_await ClipboardPayloadStreamCodec::sendTransferResult(ClipboardTransferResultCode::failed,
                                                                     *stream);
            stream->setApplicationErrorCode(clipboardStreamApplicationErrorCode);
        } catch (const std::exception&) {
        }
        co_return;
    }
    // The slot is claimed before the task is spawned, so a request or paste arriving meanwhile
    // finds it busy.
    activeTransferID_ = transferID;
    activeTransferOperation_ = ClipboardTransferOperation::pasteToMac;
    activeStream_ = stream;
    stream->setApplicationErrorCode(clipboardStreamApplicationErrorCode);
    const std::uint32_t payloadByteCount = header->payloadByteCount;
    // performClipboardPaste writes its own answer on success; the task answers only when it threw.
    transferTask_ = Task::spawn(
        strand_.executor(),
        [this, owner = strand_.keepAlive(), stream, transferID, payloadByteCount,
         sessionID]() -> asio::awaitable<void> {
            std::exception_ptr error;
            std::optional<ClipboardTransferResultCode> result;
            try {
                result = co_await performClipboardPaste(stream, transferID, payloadByteCount, sessionID);
            } catch (...) {
                error = std::current_exception();
            }
            // As above, the answer is sent outside the catch because co_await is not allowed in a
            // handler.
            if (error) {
                co_await answerClipboardPaste(stream, transferID, sessionID, error);
            }
        },
        "clipboard paste");
    // The handler waits for the paste (a cancel message may release the task meanwhile; the join still
    // follows the same body).
    auto joining = transferTask_.join();
    // Join errors are ignored; the task has already answered the headset or given up.
    try {
        co_await std::move(joining);
    } catch (const std::exception&) {
    }
    // Clears the slot only if this paste still owns it: after a cancel released the task, another
    // transfer may have claimed the slot.
    if (session_.sessionID() == sessionID && activeTransferID_ == transferID) {
        activeTransferID_.reset();
        activeTransferOperation_.reset();
        activeStream_.reset();
        transferTask_ = Task();
    }
}

asio::awaitable<void> ClipboardTransfers::refusePasteStream(QuicStream& stream, std::exception_ptr refusal,
                                                            Uuid sessionID) {
    // The rest of the stream is not read; the headset's unsent bytes must not hold the window.
    stream.setApplicationErrorCode(clipboardStreamApplicationErrorCode);
    // Stop-sending tells the headset its remaining bytes will not be read.
    stream.stopSending(clipboardStreamApplicationErrorCode);
    bool answered = false;
    try {
        co_await ClipboardPayloadStreamCodec::sendTransferResult(ClipboardTransferResultCode::failed, stream);
        answered = true;
    } catch (const std::exception&) {
    }
    // Logged only if the failed answer reached the headset in the same, uncancelled session;
    // otherwise the session's end accounts for it.
    if (answered && session_.sessionID() == sessionID && !co_await isCurrentCoroutineCancelled()) {
        logger_.error("Clipboard paste stream failed without ending the session: ",
                      errorDescription(refusal));
    }
}

// Runs in the transfer task. Returns the result it wrote; throws when reading or writing failed (the
// caller answers then).
asio::awaitable<ClipboardTransferResultCode> ClipboardTransfers::performClipboardPaste(
    std::shared_ptr<QuicStream> stream, std::uint64_t transferID, std::uint32_t payloadByteCount,
    Uuid sessionID) {
    // The whole body of payloadByteCount bytes is read before anything is applied.
    auto payload = co_await ClipboardPayloadStreamCodec::read(*stream, payloadByteCount);
    if (co_await isCurrentCoroutineCancelled()) {
        // Cancellation becomes an error so the task's catch routes it to answerClipboardPaste.
        throw asio::system_error(asio::error::operation_aborted);
    }
    // Stale after the read (new session, slot taken, or cancelled): nothing is applied, and no
    // result is written before the reset.
    if (session_.sessionID() != sessionID ||
        !isActiveClipboardTransfer(transferID, ClipboardTransferOperation::pasteToMac) ||
        cancelledPasteTransferIDs_.contains(transferID)) {
        // Let go of: the stream closes with the clipboard code.
        stream->reset(clipboardStreamApplicationErrorCode);
        co_return ClipboardTransferResultCode::cancelled;
    }
    bool applied = false;
    // Without a clipboard, applied stays false and the answer is failed.
    if (dependencies_.clipboard) {
        applied = co_await dependencies_.clipboard->applyRemoteClipboard(std::move(payload));
    } else {
        logger_.error("No desktop clipboard is available for a paste");
    }
    auto result = ClipboardTransferResultCode::failed;
    // Checked again after the clipboard await: the paste chord is pressed only while this paste is
    // still current and uncancelled.
    if (applied && session_.sessionID() == sessionID && !co_await isCurrentCoroutineCancelled() &&
        isActiveClipboardTransfer(transferID, ClipboardTransferOperation::pasteToMac)) {
        if (dependencies_.keyboardReporting) {
            dependencies_.keyboardReporting->pressPasteChord();
        }
        result = ClipboardTransferResultCode::succeeded;
    }
    // A failed answer is still written; if writing throws, the task's catch answers once more.
    co_await ClipboardPayloadStreamCodec::sendTransferResult(result, *stream);
    co_return result;
}

asio::awaitable<void> ClipboardTransfers::answerClipboardPaste(std::shared_ptr<QuicStream> stream,
                                                               std::uint64_t transferID, Uuid sessionID,
                                                               std::exception_ptr error) {
    // Read before the answer is sent, so the code and the later log check agree.
    const bool wasCancelled = cancelledPasteTransferIDs_.contains(transferID);
    // Whatever of the body was not read stays unread.
    stream->stopSending(clipboardStreamApplicationErrorCode);
    try {
        co_await ClipboardPayloadStreamCodec::sendTransferResult(
            wasCancelled ? ClipboardTransferResultCode::cancelled : ClipboardTransferResultCode::failed,
            *stream);
    } catch (const std::exception&) {
        co_return;
    }
    // Cancelled or stale pastes fail without a log line.
    if (session_.sessionID() == sessionID &&
        isActiveClipboardTransfer(transferID, ClipboardTransferOperation::pasteToMac) && !wasCancelled) {
        logger_.error("Clipboard paste transfer failed: ", errorDescription(error));
    }
}

// Requests and cancels.

void ClipboardTransfers::handleRequest(const ClipboardTransferRequestMessage& message) {
    // ID 0, any operation other than copyFromMac, or a busy slot is answered failed; the handler
    // cannot await, so the answer goes out later.
    if (message.transferID == 0 || message.operation != ClipboardTransferOperation::copyFromMac ||
        activeTransferID_) {
        sendClipboardTransferResultLater(
            {message.transferID, message.operation, ClipboardTransferResultCode::failed});
        return;
    }
    // The slot is claimed synchronously, before the task is spawned, so a second request sees it
    // busy.
    activeTransferID_ = message.transferID;
    activeTransferOperation_ = ClipboardTransferOperation::copyFromMac;
    // Any leftover task, e.g. a released paste's, moves to the background before the slot takes
    // the new one.
    releaseClipboardTransferTask();
    const auto transferID = message.transferID;
    // The session ID is taken at request time, so the task recognises a session change that
    // happens while it waits.
    const auto sessionID = session_.sessionID();
    transferTask_ = Task::spawn(
        strand_.executor(),
        [this, owner = strand_.keepAlive(), transferID, sessionID]() -> asio::awaitable<void> {
            co_await sendClipboardCopyTransfer(transferID, sessionID);
        },
        "clipboard copy");
}

void ClipboardTransfers::handleCancel(const ClipboardTransferCancelMessage& message) {
    logger_.info("Received clipboard ", operationName(message.operation), " cancellation for transfer ",
                 message.transferID);
    // A paste cancel is remembered even when its stream has not arrived yet, releases the paste if
    // it is active, and is always answered cancelled.
    if (message.operation == ClipboardTransferOperation::pasteToMac) {
        noteCancelledClipboardPaste(message.transferID);
        if (isActiveClipboardTransfer(message.transferID, ClipboardTransferOperation::pasteToMac)) {
            releaseClipboardTransferTask();
            activeTransferID_.reset();
            activeTransferOperation_.reset();
            activeStream_.reset();
        }
        sendClipboardTransferResultLater({message.transferID, ClipboardTransferOperation::pasteToMac,
                                          ClipboardTransferResultCode::cancelled});
        return;
    }
    // A cancel for a copy that is not running is still answered cancelled, so the headset always
    // gets a reply.
    if (!isActiveClipboardTransfer(message.transferID, ClipboardTransferOperation::copyFromMac)) {
        sendClipboardTransferResultLater({message.transferID, ClipboardTransferOperation::copyFromMac,
                                          ClipboardTransferResultCode::cancelled});
        return;
    }
    if (activeStream_) {
        activeStream_->setApplicationErrorCode(clipboardStreamApplicationErrorCode);
    }
    transferTask_.cancel();
    // The cancelled task's clean-up runs first; the retirement's `cancelled` is the last word.
    auto cancelled = std::make_shared<Task>(std::move(transferTask_));
    transferTask_ = Task();
    std::erase_if(backgroundTasks_, [](const Task& task) { return task.isFinished(); });
    const auto transferID = message.transferID;
    const auto operation = message.operation;
    const auto sessionID = session_.sessionID();
    // The retirement waits for the cancelled task to end, then clears the slot and sends
    // cancelled, so that answer follows anything the cancelled task sent.
    backgroundTasks_.push_back(Task::spawn(
        strand_.executor(),
        [this, owner = strand_.keepAlive(), cancelled, transferID, operation,
         sessionID]() -> asio::awaitable<void> {
            co_await cancelled->join();
            co_await retireClipboardCopySender(transferID, sessionID, operation);
        },
        "clipboard copy retirement"));
}

// Copy.

asio::awaitable<void> ClipboardTransfers::retireClipboardCopySender(std::uint64_t transferID, Uuid sessionID,
                                                                    ClipboardTransferOperation operation) {
    // In a new session the slot belongs to that session and nothing is cleared or sent.
    if (session_.sessionID() != sessionID) {
        co_return;
    }
    clearClipboardTransfer(transferID, sessionID);
    logger_.info("Clipboard copy sender retired for cancelled transfer ", transferID);
    co_await sendClipboardTransferResult({transferID, operation, ClipboardTransferResultCode::cancelled});
}

asio::awaitable<void> ClipboardTransfers::sendClipboardCopyTransfer(std::uint64_t transferID,
                                                                    Uuid sessionID) {
    // Checked before any work: same session, still authorized, still the active copy, and not
    // cancelled.
    if (!(session_.sessionID() == sessionID && session_.isAuthorized() && activeTransferID_ == transferID) ||
        co_await isCurrentCoroutineCancelled()) {
        co_return;
    }
    if (!dependencies_.clipboard) {
        logger_.error("No desktop clipboard is available for a copy");
        co_await sendClipboardTransferResult(
            {transferID, ClipboardTransferOperation::copyFromMac, ClipboardTransferResultCode::unavailable});
        clearClipboardTransfer(transferID, sessionID);
        co_return;
    }
    auto capture = co_await dependencies_.clipboard->captureClipboard();
    if (co_await isCurrentCoroutineCancelled()) {
        // A cancelled copy is answered by its retirement.
        clearClipboardTransfer(transferID, sessionID);
        co_return;
    }
    // Stale without a cancel: the slot is no longer this copy's, so it is not answered or cleared
    // here.
    if (!(session_.sessionID() == sessionID && session_.isAuthorized() && activeTransferID_ == transferID)) {
        co_return;
    }
    // A capture that did not succeed, or that gave no payload, is answered with the code the
    // capture result maps to.
    if (capture.kind != RemoteClipboardCaptureResult::Kind::captured || !capture.payload) {
        co_await sendClipboardTransferResult(
            {transferID, ClipboardTransferOperation::copyFromMac, capture.resultCode()});
        clearClipboardTransfer(transferID, sessionID);
        co_return;
    }
    const auto& payload = *capture.payload;
    const std::uint64_t byteCount = payload.encodedByteCount();
    // An empty payload, an oversized one, or a missing connection are all answered tooLarge; e.g.
    // a 0-byte capture gives tooLarge.
    if (byteCount == 0 || byteCount > maximumClipboardCopyBodyByteCount || !session_.connection()) {
        co_await sendClipboardTransferResult(
            {transferID, ClipboardTransferOperation::copyFromMac, ClipboardTransferResultCode::tooLarge});
        clearClipboardTransfer(transferID, sessionID);
        co_return;
    }
    logger_.info("Sending clipboard copy transfer ", transferID, " with ", byteCount, " bytes in ",
                 payload.items().size(), " items and ", payload.representationCount(),
                 " representations: ", clipboardItemSummary(payload));

    std::exception_ptr failure;
    std::shared_ptr<QuicStream> stream;
    try {
        auto connection = session_.connection();
        stream = co_await connection->openStream(QuicStreamDirectionality::bidirectional);
        stream->setApplicationErrorCode(clipboardStreamApplicationErrorCode);
        // Checked again after the stream is opened, because opening it awaits.
        if (session_.sessionID() != sessionID || activeTransferID_ != transferID ||
            co_await isCurrentCoroutineCancelled()) {
            throw asio::system_error(asio::error::operation_aborted);
        }
        // The stream becomes active only after that check, so a cancel or session abort then sets
        // its error code.
        activeStream_ = stream;
        co_await writeClipboardCopy(*stream, transferID, payload, byteCount);
    } catch (...) {
        failure = std::current_exception();
    }
    // Success: the headset already answered succeeded on the stream, so only the slot is cleared.
    if (!failure) {
        clearClipboardTransfer(transferID, sessionID);
        co_return;
    }
    if (stream) {
        // Nothing more is read or written: both directions close with the clipboard code.
        stream->stopSending(clipboardStreamApplicationErrorCode);
        stream->reset(clipboardStreamApplicationErrorCode);
    }
    // Failed is answered only while this copy is current and uncancelled; otherwise the retirement
    // or the session's end speaks for it.
    if (session_.sessionID() == sessionID && activeTransferID_ == transferID &&
        !co_await isCurrentCoroutineCancelled()) {
        logger_.error("Clipboard copy transfer failed: ", errorDescription(failure));
        co_await sendClipboardTransferResult(
            {transferID, ClipboardTransferOperation::copyFromMac, ClipboardTransferResultCode::failed});
    }
    // Cleared in every failure case; the call does nothing if the slot already belongs to another
    // transfer.
    clearClipboardTransfer(transferID, sessionID);
}

}  // namespace quillbridge
