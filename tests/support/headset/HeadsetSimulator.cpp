/*
 * Plays the headset side of a session against the host over QUIC. connect locates the host, opens
 * the control stream and spawns three tasks that read control messages, accept streams the host
 * opens and read datagrams. Incoming control messages go into a full history and a bounded inbox;
 * the receive calls take the first match out of the inbox. Every wait sleeps on a timer that
 * notifyChange cancels whenever the records change. A shared alive flag, cleared by
 * stopSessionTasks, lets tasks that resume after a close drop what they read instead of writing
 * into the next session's records.
 */
#include "support/headset/HeadsetSimulator.hpp"

#include "support/headset/HeadsetSimulatorSupport.hpp"

// The headset simulator's session: connecting, the control stream and its waits, the streams the host opens,
// and input.

namespace quillbridge {

using namespace headset_simulator_detail;

// Each simulator gets a fresh random identity and signing key, so two simulators look like two
// different headsets.
HeadsetSimulator::HeadsetSimulator(asio::any_io_executor executor, HostLocator locator, Options options)
    : executor_(std::move(executor)),
      locator_(std::move(locator)),
      options_(std::move(options)),
      identity_{Uuid::random(), options_.displayName},
      signingKey_(P256SigningKey::generate()) {}

HeadsetSimulator::~HeadsetSimulator() {
    // Tasks are stopped before the close, so none of them reacts to it on a simulator being
    // destroyed.
    stopSessionTasks();
    if (connection_) {
        connection_->close(0);
    }
}

// Session.

void HeadsetSimulator::requireConnection() const {
    if (!connection_ || !control_) {
        throw HeadsetSimulatorError("the headset is not connected");
    }
}

bool HeadsetSimulator::isConnected() const {
    // A host that ended the session leaves connection_ set but makes this false, which is why
    // connect closes such a leftover connection before connecting anew.
    return connection_ && !controlEnded_ && connection_->state().kind == QuicConnectionState::Kind::ready;
}

void HeadsetSimulator::stopSessionTasks() {
    // The flag is cleared before the tasks are cancelled, so a task that still resumes afterwards
    // sees that its session is gone; it is then dropped so the next session gets a fresh one.
    if (sessionAlive_) {
        *sessionAlive_ = false;
        sessionAlive_.reset();
    }
    controlTask_.cancel();
    acceptTask_.cancel();
    datagramTask_.cancel();
    for (auto& task : streamTasks_) {
        task.cancel();
    }
    streamTasks_.clear();
}

void HeadsetSimulator::resetSessionRecords() {
    // Runs at each new connection, so nothing from an earlier session answers a wait in the next
    // one. personaCameraRequestStarts_, microphoneRequestStarts_, nextClockSequenceNumber_ and
    // pairedHost_ are not reset and carry across sessions.
    controlEnded_ = false;
    controlEndReason_.clear();
    history_.clear();
    inbox_.clear();
    shownPairingCode_.reset();
    videoFormat_.reset();
    videoDecoder_.reset();
    videoDecoderNeedsKeyFrame_ = true;
    receivedVideoFrames_.clear();
    framesAwaitingFormat_.clear();
    decodedVideoFrames_.clear();
    decodedVideoFrameCount_ = 0;
    undecodableVideoFrameCount_ = 0;
    lastVideoDecodeError_.clear();
    highestVideoFrame_.reset();
    audioFormats_.clear();
    audioDecoders_.clear();
    datagramsAwaitingFormat_.clear();
    receivedAudioChunks_.clear();
    decodedAudioSamples_.clear();
    undecodableAudioPacketCount_ = 0;
    highestAudioChunkID_.reset();
    hostClipboardStreams_.clear();
    personaCameraRequested_.reset();
    microphoneRequested_.reset();
    personaStream_.reset();
    microphoneStream_.reset();
    hostSideOfPersonaStream_ = {};
    hostSideOfMicrophoneStream_ = {};
    hostOpenedStreamCount_ = 0;
    receivedDatagramCount_ = 0;
}

asio::awaitable<void> HeadsetSimulator::connect() {
    if (connection_ && isConnected()) {
        throw HeadsetSimulatorError("the headset is already connected");
    }
    if (connection_) {
        // The host ended the last session: let go of what is left of it.
        close();
    }
    // A browse may still show the host's previous listener for a moment after it went (mDNS caches): like
    // the headset app, try again, locating the host anew each time, until the response time runs out.
    const auto deadline = std::chrono::steady_clock::now() + options_.responseTimeout;
    std::shared_ptr<QuicConnection> connection;
    std::unique_ptr<LossyUdpRelay> relay;
    HostEndpoint endpoint;
    // Only failures caught as std::system_error are retried. An aborted attempt, or a failure at
    // or past the deadline, rethrows that failure; otherwise the loop pauses 250 ms and locates
    // the host again.
    for (;;) {
        std::exception_ptr failure;
        try {
            endpoint = co_await locator_();
            QuicTestClient::Options options;
            options.host = endpoint.address;
            options.idleTimeout = options_.idleTimeout;
            options.keepAliveInterval = options_.keepAliveInterval;
            // Once paired, the host must present the certificate recorded at pairing.
            if (pairedHost_) {
                options.expectedServerCertificateDER = pairedHost_->certificateDER;
            }
            std::uint16_t port = endpoint.port;
            relay.reset();
            // The relay forwards with no loss and no delay; it is there so that vanish can cut the
            // path.
            if (options_.connectsThroughRelay) {
                if (endpoint.address != testLoopbackAddress()) {
                    throw HeadsetSimulatorError("the relay needs the host on " + testLoopbackAddress());
                }
                LossyUdpRelay::Options relayOptions;
                relayOptions.lossRate = 0;
                relayOptions.delay = std::chrono::milliseconds(0);
                relay = std::make_unique<LossyUdpRelay>(endpoint.port, relayOptions);
                port = relay->port();
            }
            connection = co_await client_.connect(port, options);
        } catch (const std::system_error&) {
            failure = std::current_exception();
        }
        if (!failure) {
            break;
        }
        if (isAborted(failure) || std::chrono::steady_clock::now() >= deadline) {
            std::rethrow_exception(failure);
        }
        asio::steady_timer pause(executor_, std::chrono::milliseconds(250));
        co_await pause.async_wait(asio::use_awaitable);
    }
    // The control stream is opened before any record is touched, so a failure here leaves the
    // previous session's records in place.
    auto control = co_await connection->openStream(QuicStreamDirectionality::bidirectional);

    resetSessionRecords();
    hostEndpoint_ = endpoint;
    relay_ = std::move(relay);
    connection_ = connection;
    control_ = control;
    // Each task holds its own copy of the flag and checks it after its awaits.
    sessionAlive_ = std::make_shared<bool>(true);
    const auto alive = sessionAlive_;
    controlTask_ = Task::spawn(
        executor_, [this, control, alive]() { return readControlStream(control, alive); }, "headset control");
    acceptTask_ = Task::spawn(
        executor_, [this, connection, alive]() { return acceptHostStreams(connection, alive); },
        "headset streams");
    datagramTask_ = Task::spawn(
        executor_, [this, connection, alive]() { return readDatagrams(connection, alive); },
        "headset datagrams");
}

asio::awaitable<void> HeadsetSimulator::send(StreamControlMessage message) {
    requireConnection();
    // A local copy keeps the stream alive across the await even if close() resets control_
    // meanwhile.
    auto control = control_;
    Bytes frame = ControlMessageFraming::encode(message);
    co_await control->send(std::move(frame), false);
}

asio::awaitable<void> HeadsetSimulator::sendReceiverReady() {
    return send(StreamControlMessage::make<Case::receiverReady>());
}

asio::awaitable<void> HeadsetSimulator::sendReceiverReport(StreamReceiverReportMessage report) {
    return send(StreamControlMessage::make<Case::receiverReport>(std::move(report)));
}

asio::awaitable<void> HeadsetSimulator::requestKeyFrame(KeyFrameRequestReason reason) {
    return send(StreamControlMessage::make<Case::requestKeyFrame>(KeyFrameRequestMessage{reason}));
}

std::uint64_t HeadsetSimulator::headsetTimeNanoseconds() const {
    return options_.headsetTimeNanoseconds ? options_.headsetTimeNanoseconds() : monotonicNanoseconds();
}

// Runs at least one round. Each round sends the headset's time, waits for the response with the
// same sequence number (skipping responses to earlier rounds), and keeps the offset from the round
// with the shortest round trip; the chosen offset is then sent to the host as the result.
asio::awaitable<ClockSynchronizationResultMessage> HeadsetSimulator::synchronizeClock(int rounds) {
    requireConnection();
    std::optional<std::int64_t> bestOffset;
    std::int64_t bestRoundTrip = std::numeric_limits<std::int64_t>::max();
    for (int round = 0; round < std::max(rounds, 1); ++round) {
        const std::uint32_t sequenceNumber = nextClockSequenceNumber_++;
        const std::uint64_t sent = headsetTimeNanoseconds();
        {
            auto message = StreamControlMessage::make<Case::clockSynchronizationRequest>(
                ClockSynchronizationRequestMessage{sequenceNumber, sent});
            co_await send(std::move(message));
        }
        ClockSynchronizationResponseMessage response;
        do {
            response = co_await receive<Case::clockSynchronizationResponse>();
        } while (response.sequenceNumber != sequenceNumber);
        const std::uint64_t received = headsetTimeNanoseconds();
        // The response must echo the exact send time and show the host sending no earlier than it
        // received.
        if (response.clientSendTimeNanoseconds != sent ||
            response.hostSendTimeNanoseconds < response.hostReceiveTimeNanoseconds) {
            throw HeadsetSimulatorError("the host's clock synchronisation response is inconsistent");
        }
        const auto hostReceive = static_cast<std::int64_t>(response.hostReceiveTimeNanoseconds);
        const auto hostSend = static_cast<std::int64_t>(response.hostSendTimeNanoseconds);
        const auto headsetSend = static_cast<std::int64_t>(sent);
        const auto headsetReceive = static_cast<std::int64_t>(received);
        // Example: headset sends at 1000, host receives at 5500 and sends at 5600, headset
        // receives at 1300. The round trip is 300 − 100 = 200; the offset is ((5500 − 1000) +
        // (5600 − 1300)) / 2 = (4500 + 4300) / 2 = 4400, how far the host's clock runs ahead of
        // the headset's.
        const std::int64_t roundTrip = (headsetReceive - headsetSend) - (hostSend - hostReceive);
        const std::int64_t offset = ((hostReceive - headsetSend) + (hostSend - headsetReceive)) / 2;
        if (roundTrip < bestRoundTrip) {
            bestRoundTrip = roundTrip;
            bestOffset = offset;
        }
    }
    // The first round's round trip is below the starting maximum, so bestOffset has been set by
    // now.
    const ClockSynchronizationResultMessage result{*bestOffset, options_.reverseMediaLeadNanoseconds};
    {
        auto message = StreamControlMessage::make<Case::clockSynchronizationResult>(result);
        co_await send(std::move(message));
    }
    co_return result;
}

// Asks the host to end the session, waits for its acknowledgement, then gives it up to the
// response timeout to end the control stream before closing locally.
asio::awaitable<void> HeadsetSimulator::disconnect() {
    {
        auto message = StreamControlMessage::make<Case::sessionDisconnectRequest>();
        co_await send(std::move(message));
    }
    co_await receive<Case::sessionDisconnectAcknowledged>();
    // The host ends the session after its acknowledgement; give it the chance to close first, as a
    // headset that lets the host finish does.
    try {
        std::function<bool()> ended = [this] { return controlEnded_; };
        co_await waitUntil(std::move(ended), std::string("the host to close the connection"));
    } catch (const HeadsetSimulatorError&) {
        // A host that keeps the connection open is closed on below.
    }
    close();
}

void HeadsetSimulator::close() {
    // The session records are left in place, so a test can still read what arrived; only connect
    // clears them. An end reason already recorded, such as the host's, is kept, and waiters are
    // woken to see that the control stream has ended.
    stopSessionTasks();
    if (connection_) {
        connection_->close(0);
    }
    personaStream_.reset();
    microphoneStream_.reset();
    control_.reset();
    connection_.reset();
    relay_.reset();
    controlEnded_ = true;
    if (controlEndReason_.empty()) {
        controlEndReason_ = "closed by the headset";
    }
    notifyChange();
}

void HeadsetSimulator::vanish() {
    if (!relay_) {
        throw HeadsetSimulatorError("vanishing needs the relay path (connectsThroughRelay)");
    }
    // Cut the path first: the close that releasing the connection sends reaches nobody.
    relay_.reset();
    close();
    // Set after close, replacing whatever reason close kept or wrote.
    controlEndReason_ = "vanished";
}

// Control messages.

std::size_t HeadsetSimulator::receivedCount(Case messageCase) const {
    // Counts over the whole history, so messages already taken out of the inbox, or dropped from
    // it, still count.
    return static_cast<std::size_t>(std::count_if(history_.begin(), history_.end(), [&](const auto& message) {
        return message.messageCase() == messageCase;
    }));
}

void HeadsetSimulator::notifyChange() {
    // Cancelling a waiter's timer only ends its wait early; each waiter removes itself from the
    // list when it resumes, so the list is not changed here.
    for (auto* timer : waiters_) {
        timer->cancel();
    }
}

asio::awaitable<void> HeadsetSimulator::waitForChange(std::chrono::steady_clock::time_point deadline) {
    // The timer lives in this coroutine's frame, and its stored position must stay valid while
    // other waiters come and go, so that exactly this entry is erased. Expiry and cancellation by
    // notifyChange both end the wait without an error; only cancellation of the coroutine itself
    // becomes operation_aborted.
    asio::steady_timer timer(executor_, deadline);
    waiters_.push_back(&timer);
    const auto position = std::prev(waiters_.end());
    asio::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    waiters_.erase(position);
    if (isCancelled(co_await asio::this_coro::cancellation_state)) {
        throw asio::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<void> HeadsetSimulator::waitUntil(std::function<bool()> condition, std::string what) {
    const auto deadline = std::chrono::steady_clock::now() + options_.responseTimeout;
    // The condition is checked before each wait and after each wake, and the deadline only after
    // the condition, so a condition that holds at the deadline still returns normally.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw HeadsetSimulatorError("timed out waiting for " + what);
        }
        co_await waitForChange(deadline);
    }
}

asio::awaitable<StreamControlMessage> HeadsetSimulator::receiveCase(Case messageCase,
                                                                    std::chrono::milliseconds timeout) {
    // Each pass looks in order: a message of the wanted case is taken first, even if a rejection
    // or the end of the stream came after it; then a pairing rejection fails the wait and is taken
    // out; then an ended control stream; then the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto message = inbox_.begin(); message != inbox_.end(); ++message) {
            if (message->messageCase() == messageCase) {
                StreamControlMessage taken = std::move(*message);
                inbox_.erase(message);
                co_return taken;
            }
        }
        for (auto message = inbox_.begin(); message != inbox_.end(); ++message) {
            if (const auto* reason = message->get<Case::pairingRejected>()) {
                const PairingFailureReason rejected = *reason;
                inbox_.erase(message);
                throw HeadsetSimulatorError("the host rejected the headset (" +
                                                std::string(rawValue(rejected)) + ") while it waited for " +
                                                caseName(messageCase),
                                            rejected);
            }
        }
        if (controlEnded_) {
            throw HeadsetSimulatorError("the control stream ended (" + controlEndReason_ +
                                        ") while waiting for " + caseName(messageCase));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw HeadsetSimulatorError("no " + caseName(messageCase) + " from the host in time");
        }
        co_await waitForChange(deadline);
    }
}

asio::awaitable<void> HeadsetSimulator::readControlStream(std::shared_ptr<QuicStream> control,
                                                          std::shared_ptr<bool> alive) {
    for (;;) {
        Bytes data;
        std::exception_ptr failure;
        try {
            data = co_await ControlMessageFraming::readMessageData(*control);
        } catch (...) {
            failure = std::current_exception();
        }
        // Checked after every read: a read that ends because of a close belongs to a session that
        // is gone, and must not mark the current one as ended.
        if (!*alive) {
            co_return;
        }
        if (failure) {
            // An aborted read is a cancellation and records nothing. Any other failure, like an
            // undecodable message below, ends the control stream with a reason and wakes the
            // waiters.
            if (isAborted(failure)) {
                co_return;
            }
            controlEnded_ = true;
            controlEndReason_ = describe(failure);
            notifyChange();
            co_return;
        }
        auto message = decodeJson<StreamControlMessage>(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (!message) {
            controlEnded_ = true;
            controlEndReason_ = "the host sent a control message that does not decode";
            notifyChange();
            co_return;
        }
        // Every message goes into history_ for counting, while the inbox keeps only the newest
        // keptInboxMessages, dropping the oldest first.
        history_.push_back(*message);
        inbox_.push_back(*message);
        while (inbox_.size() > keptInboxMessages) {
            inbox_.pop_front();
        }
        // Handled before the waiters are woken, so a waiter sees the state this message set.
        co_await handleControlMessage(*message);
        if (!*alive) {
            co_return;
        }
        notifyChange();
    }
}

asio::awaitable<void> HeadsetSimulator::handleControlMessage(const StreamControlMessage& message) {
    if (const auto* format = message.get<Case::videoFormat>()) {
        takeVideoFormat(*format);
    } else if (const auto* announcement = message.get<Case::audioFormat>()) {
        takeAudioFormat(*announcement);
    } else if (const auto* request = message.get<Case::personaCameraRequest>()) {
        // A start is counted only when a request turns on from off or from no request yet, so
        // repeated enables count once.
        if (request->isEnabled && personaCameraRequested_ != true) {
            ++personaCameraRequestStarts_;
        }
        personaCameraRequested_ = request->isEnabled;
    } else if (const auto* request = message.get<Case::microphoneRequest>()) {
        if (request->isEnabled && microphoneRequested_ != true) {
            ++microphoneRequestStarts_;
        }
        microphoneRequested_ = request->isEnabled;
    } else if (const auto* clockRequest = message.get<Case::clockSynchronizationRequest>()) {
        // A host that asks for the headset's clock gets it, stamped as the host stamps its own answers.
        const std::uint64_t received = headsetTimeNanoseconds();
        // The receive and send times are read one right after the other, so the host sees almost
        // no time spent in the headset.
        ClockSynchronizationResponseMessage response{clockRequest->sequenceNumber,
                                                     clockRequest->clientSendTimeNanoseconds, received,
                                                     headsetTimeNanoseconds()};
        // A local copy keeps the stream alive across the send; with no control stream, the request
        // goes unanswered.
        auto control = control_;
        if (control) {
            try {
                Bytes frame = ControlMessageFraming::encode(
                    StreamControlMessage::make<Case::clockSynchronizationResponse>(response));
                co_await control->send(std::move(frame), false);
            } catch (const std::exception&) {
                // The control reader sees the stream end.
            }
        }
    }
}

// Host-opened streams.

asio::awaitable<void> HeadsetSimulator::acceptHostStreams(std::shared_ptr<QuicConnection> connection,
                                                          std::shared_ptr<bool> alive) {
    // Ends on an accept error, on a null stream or once the session's flag is cleared. Finished
    // stream tasks are pruned at each new stream, so the list keeps only tasks that may still run.
    for (;;) {
        std::shared_ptr<QuicStream> stream;
        try {
            stream = co_await connection->acceptStream();
        } catch (const std::system_error&) {
            co_return;
        }
        if (!*alive || !stream) {
            co_return;
        }
        ++hostOpenedStreamCount_;
        notifyChange();
        std::erase_if(streamTasks_, [](const Task& task) { return task.isFinished(); });
        streamTasks_.push_back(Task::spawn(
            executor_, [this, stream, alive]() { return routeHostStream(stream, alive); }, "headset stream"));
    }
}

asio::awaitable<void> HeadsetSimulator::routeHostStream(std::shared_ptr<QuicStream> stream,
                                                        std::shared_ptr<bool> alive) {
    try {
        co_await readHostStream(stream, alive);
    } catch (const std::exception&) {
        // A stream that breaks off ends with its connection or was reset by the host; a cancellation
        // ends here as well.
    }
}

asio::awaitable<void> HeadsetSimulator::readHostStream(std::shared_ptr<QuicStream> stream,
                                                       std::shared_ptr<bool> alive) {
    // The first byte names the stream's kind; a stream that ends before sending it is dropped.
    const auto kind = co_await stream->receiveExactly(1);
    if (!*alive || kind.data.size() != 1) {
        co_return;
    }
    switch (kind.data[0]) {
        case wireByte(InboundStreamKind::video):
            co_await readVideoStream(stream, alive);
            break;
        case wireByte(InboundStreamKind::clipboardPaste): {
            const auto opening =
                co_await stream->receiveExactly(ClipboardPayloadStreamHeader::encodedByteCount);
            if (!*alive) {
                co_return;
            }
            const auto header = ClipboardPayloadStreamHeader::decode(opening.data);
            // Only a copy from the host is accepted; a header that does not decode, or any other
            // operation, is answered with a failed result on that stream.
            if (!header || header->operation != ClipboardTransferOperation::copyFromMac) {
                co_await ClipboardPayloadStreamCodec::sendTransferResult(ClipboardTransferResultCode::failed,
                                                                         *stream);
                co_return;
            }
            // Kept with its stream, for a test to read and answer.
            hostClipboardStreams_.push_back({*header, stream});
            notifyChange();
            break;
        }
        default:
            // A stream of an unknown kind is asked to stop sending, with code 0.
            stream->stopSending(0);
            break;
    }
}

// Input.

asio::awaitable<void> HeadsetSimulator::sendMouseClick(MouseClickMessage message) {
    return send(StreamControlMessage::make<Case::mouseClick>(std::move(message)));
}

asio::awaitable<void> HeadsetSimulator::sendMouseMove(MouseMoveMessage message) {
    return send(StreamControlMessage::make<Case::mouseMove>(std::move(message)));
}

asio::awaitable<void> HeadsetSimulator::sendMouseScroll(MouseScrollMessage message) {
    return send(StreamControlMessage::make<Case::mouseScroll>(std::move(message)));
}

asio::awaitable<void> HeadsetSimulator::sendMousePosition(MousePositionMessage message) {
    return send(StreamControlMessage::make<Case::mousePosition>(std::move(message)));
}

asio::awaitable<void> HeadsetSimulator::sendKeyboardEvent(KeyboardEventMessage message) {
    return send(StreamControlMessage::make<Case::keyboardEvent>(std::move(message)));
}

asio::awaitable<void> HeadsetSimulator::sendTextInput(std::string text) {
    return send(StreamControlMessage::make<Case::textInput>(TextInputMessage{std::move(text)}));
}

asio::awaitable<void> HeadsetSimulator::sendSystemAction(RemoteSystemAction action) {
    return send(StreamControlMessage::make<Case::systemAction>(SystemActionMessage{action}));
}

}  // namespace quillbridge
