/*
 * Tests the broadcaster's audio path, where PCM buffers passed to sendAudioDatagrams are cut into
 * chunks, encoded by converters and sent as datagrams once the headset is authorised and its
 * receiver is ready. An audioFormat control message goes out before the first datagram of each
 * format revision. The fixture swaps the broadcaster's control stream and connection for recording
 * wrappers that write into one shared event log, so tests can check the order across both
 * channels, inject send failures and set the reported path limit. A friend-style access struct
 * reads the private audio pipeline state, such as the revision, accumulator and flight-window
 * times. A second fixture encodes on a single-thread pool behind a gate, so a test can hold an
 * encode open while control traffic flows or the session ends.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "core/BigEndian.hpp"
#include "core/BlockingWorkPool.hpp"
#include "core/Logger.hpp"
#include "session/QuicError.hpp"
#include "session/ScreenStreamBroadcaster.hpp"
#include "session/ScreenStreamBroadcasterFixture.hpp"
#include "support/audio/FakeAudioConverterFactory.hpp"
#include "wire/AudioFrameDatagram.hpp"

namespace quillbridge {

// Reaches into private broadcaster and audio-pipeline members; connection, controlStream and
// receiverReady return references so a test can replace the transport objects or force the flag.
struct ScreenStreamBroadcasterAudioTestAccess {
    using Broadcaster = ScreenStreamBroadcaster;
    static std::shared_ptr<QuicConnection>& connection(Broadcaster& b) { return b.connection_; }
    static std::shared_ptr<QuicStream>& controlStream(Broadcaster& b) { return b.controlStream_; }
    static bool& receiverReady(Broadcaster& b) { return b.isReceiverReady_; }
    static bool audioDatagramsOpen(const Broadcaster& b) { return b.audioPipeline_->audioDatagrams_; }
    static std::uint32_t audioFormatRevision(const Broadcaster& b) {
        return b.audioPipeline_->audioFormatRevision_;
    }
    static bool hasAudioFormat(const Broadcaster& b) {
        return b.audioPipeline_->lastAudioFormatMessage_.has_value();
    }
    static const AudioPCMAccumulator& accumulator(const Broadcaster& b) {
        return b.audioPipeline_->audioAccumulator_;
    }
    static bool hasAudioEncoderConverter(const Broadcaster& b) {
        // True only when an encoder exists and its input format has been set, which means it has
        // been configured for a capture format.
        return b.audioPipeline_->audioEncoder_ && b.audioPipeline_->audioEncoder_->inputFormat().has_value();
    }
    static std::optional<std::uint64_t> pressureTime(const Broadcaster& b) {
        return b.audioPipeline_->audioFlightWindow_.pressureObservedAtHostTimeNanoseconds;
    }
    static std::optional<std::uint64_t> lastProbeTime(const Broadcaster& b) {
        return b.audioPipeline_->audioFlightWindow_.lastRecoveryProbeHostTimeNanoseconds;
    }
};

namespace {

using AudioAccess = ScreenStreamBroadcasterAudioTestAccess;
// Host times are in nanoseconds, so host milliseconds are multiplied by this value.
constexpr std::uint64_t millisecond = 1'000'000;

// What the host did on the wire, in order: "control:<case>" for a control frame, "datagram" for an audio
// datagram.
using EventLog = std::vector<std::string>;

// Stands between the broadcaster and its control stream: records each frame written and can fail them.
class RecordingControlStream final : public QuicStream {
public:
    RecordingControlStream(std::shared_ptr<QuicStream> inner, std::shared_ptr<EventLog> events)
        : inner_(std::move(inner)), events_(std::move(events)) {}

    // While set, every send throws before anything is logged or forwarded, so a failed frame never
    // shows in the log or reaches the headset; unlike the datagram failures, it does not clear
    // itself.
    std::optional<std::error_code> sendFailure;

    std::int64_t id() const override { return inner_->id(); }
    QuicStreamDirectionality directionality() const override { return inner_->directionality(); }
    bool isLocallyInitiated() const override { return inner_->isLocallyInitiated(); }
    asio::awaitable<QuicStreamChunk> receive(std::size_t minimumLength, std::size_t maximumLength) override {
        return inner_->receive(minimumLength, maximumLength);
    }
    asio::awaitable<void> send(Bytes data, bool endOfStream) override {
        if (sendFailure) {
            throw std::system_error(*sendFailure);
        }
        // A frame is named from the JSON after its 4-byte prefix; a frame of 4 bytes or fewer, or
        // one that does not decode, is logged as plain "control".
        std::string name = "control";
        if (data.size() > 4) {
            auto message = decodeJson<StreamControlMessage>(
                std::string_view(reinterpret_cast<const char*>(data.data()) + 4, data.size() - 4));
            if (message) {
                name += ":" + std::string(message->caseName());
            }
        }
        events_->push_back(name);
        co_await inner_->send(std::move(data), endOfStream);
    }
    void setApplicationErrorCode(std::uint64_t code) override { inner_->setApplicationErrorCode(code); }
    void reset(std::uint64_t code) override { inner_->reset(code); }
    void stopSending(std::uint64_t code) override { inner_->stopSending(code); }

private:
    std::shared_ptr<QuicStream> inner_;
    std::shared_ptr<EventLog> events_;
};

// Stands between the broadcaster and its connection for datagrams: records them, can fail the sends and
// reports a chosen path limit.
class RecordingDatagramConnection final : public QuicConnection {
public:
    RecordingDatagramConnection(std::shared_ptr<QuicConnection> inner, std::shared_ptr<EventLog> events)
        : inner_(std::move(inner)), events_(std::move(events)) {}

    // Each send pops one queued error and throws it, so the errors are used up in order, one per
    // send; once the queue is empty, sends pass through.
    std::deque<std::error_code> sendFailures;
    // Reported as maximumDatagramSize, so tests can move the path limit above or below the
    // broadcaster's own size limit.
    std::size_t maximumSize = 1200;
    // Overrides the inner statistics' datagramsDroppedUnsent; tests raise it to mimic the
    // transport's running total.
    std::uint64_t droppedUnsent = 0;
    // Copies of the datagrams that passed the failure check, in send order, read back by
    // sentChunkIDs and parseAudioDatagram.
    std::vector<Bytes> sent;

    void setStateHandler(asio::any_io_executor executor, StateHandler handler) override {
        inner_->setStateHandler(std::move(executor), std::move(handler));
    }
    QuicConnectionState state() const override { return inner_->state(); }
    QuicConnectionCloseInfo closeInfo() const override { return inner_->closeInfo(); }
    asio::awaitable<std::shared_ptr<QuicStream>> acceptStream() override { return inner_->acceptStream(); }
    asio::awaitable<std::shared_ptr<QuicStream>> openStream(QuicStreamDirectionality d) override {
        return inner_->openStream(d);
    }
    asio::awaitable<void> sendDatagram(Bytes datagram) override {
        if (!sendFailures.empty()) {
            auto failure = sendFailures.front();
            sendFailures.pop_front();
            throw std::system_error(failure);
        }
        events_->push_back("datagram");
        sent.push_back(datagram);
        co_await inner_->sendDatagram(std::move(datagram));
    }
    asio::awaitable<Bytes> receiveDatagram() override { return inner_->receiveDatagram(); }
    std::size_t maximumDatagramSize() const override { return maximumSize; }
    Bytes peerCertificateDER() const override { return inner_->peerCertificateDER(); }
    QuicConnectionStatistics statistics() const override {
        auto statistics = inner_->statistics();
        statistics.datagramsDroppedUnsent = droppedUnsent;
        return statistics;
    }
    void close(std::uint64_t code) override { inner_->close(code); }

private:
    std::shared_ptr<QuicConnection> inner_;
    std::shared_ptr<EventLog> events_;
};

// One audio datagram as the headset reads it.
struct ReceivedAudioDatagram {
    std::uint32_t formatRevision = 0;
    std::uint64_t chunkID = 0;
    std::uint64_t presentationTimeNanoseconds = 0;
    std::size_t payloadByteCount = 0;
};

// Reads the datagram header in order: kind byte, 4-byte revision, a byte that must be 1, 8-byte
// chunk ID, 8-byte presentation time, 2-byte packet count, 4-byte description length, 4-byte
// payload length; these fields add up to 32 bytes.
ReceivedAudioDatagram parseAudioDatagram(const Bytes& bytes) {
    ReceivedAudioDatagram parsed;
    std::size_t cursor = 0;
    EXPECT_EQ(readUInt8(bytes, cursor), AudioFrameDatagram::kindByte);
    // Missing fields read as 0 through value_or, so a short datagram fails the expectations
    // instead of stopping the parse.
    parsed.formatRevision = readBigEndianUInt32(bytes, cursor).value_or(0);
    EXPECT_EQ(readUInt8(bytes, cursor), 1);
    parsed.chunkID = readBigEndianUInt64(bytes, cursor).value_or(0);
    parsed.presentationTimeNanoseconds = readBigEndianUInt64(bytes, cursor).value_or(0);
    const auto packetCount = readBigEndianUInt16(bytes, cursor).value_or(0);
    // Each packet has an 8-byte description, so with one packet the framing is 32 + 8 = 40 bytes
    // around the payload.
    EXPECT_EQ(readBigEndianUInt32(bytes, cursor), 8u * packetCount);
    parsed.payloadByteCount = readBigEndianUInt32(bytes, cursor).value_or(0);
    EXPECT_EQ(bytes.size(), AudioFrameDatagram::fixedByteCount + 8u * packetCount + parsed.payloadByteCount);
    return parsed;
}

// 512 frames of silence-free float audio per chunk, one array per channel.
AudioPCMBuffer pcm(std::uint32_t frames, std::uint64_t time, double sampleRate = 48000,
                   std::uint32_t channels = 1) {
    AudioPCMBuffer buffer;
    buffer.format = {sampleRate, channels, AudioSampleFormat::float32, false};
    buffer.frameLength = frames;
    // Every sample is 0.25 in each channel; the presentation time is whatever the caller passes,
    // in nanoseconds.
    buffer.floatChannels.assign(channels, std::vector<float>(frames, 0.25f));
    buffer.presentationTimeNanoseconds = time;
    return buffer;
}

// Outlives the fixture's broadcaster (bases are destroyed after the derived parts).
struct AudioConverters {
    // Tests count converters.conversions to see how many chunks were encoded, and push into
    // scriptedConversions to dictate the next encoder output.
    FakeAudioConverterFactory converters;
};

// AudioConverters is listed first, so it is built before the fixture's broadcaster and destroyed
// after it.
class BroadcasterAudioTest : public AudioConverters, public ScreenStreamBroadcasterFixture {
protected:
    // Points the broadcaster at the fake converters and at a host clock the test drives through
    // audioHostTime.
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.audioConverterFactory = &converters;
        // The lambda reads audioHostTime on each call, so assigning the field moves the
        // broadcaster's clock at once.
        dependencies.hostTimeNanoseconds = [this] { return audioHostTime; };
    }

    void SetUp() override {
        ScreenStreamBroadcasterFixture::SetUp();
        startListening();
    }

    // A connected, authorised headset whose receiver is not ready yet; the host's control stream and
    // connection are wrapped for recording.
    Headset authorisedHeadset() {
        // recordTheWire comes after authorize, so the authorisation frames stay out of the event
        // log and wrapping starts from the authorised state.
        auto headset = connect();
        authorize();
        recordTheWire();
        return headset;
    }

    // Replaces the broadcaster's own pointers through the access references; the wrappers keep the
    // originals as inner, so traffic still reaches the headset. It needs a connected headset, and
    // calling it twice would wrap a wrapper.
    void recordTheWire() {
        auto& stream = AudioAccess::controlStream(*broadcaster);
        control = std::make_shared<RecordingControlStream>(stream, events);
        stream = control;
        auto& connection = AudioAccess::connection(*broadcaster);
        datagrams = std::make_shared<RecordingDatagramConnection>(connection, events);
        connection = datagrams;
    }

    Headset readyHeadset() {
        auto headset = authorisedHeadset();
        send(headset, StreamControlMessage::make<Case::receiverReady>());
        // Clears the log so each test sees only what its audio causes; at the start of a session
        // no format is known, so receiverReady writes nothing worth keeping.
        events->clear();
        return headset;
    }

    void sendAudio(AudioPCMBuffer buffer) {
        run(broadcaster->sendAudioDatagrams(std::move(buffer)));
        // Drains after the call so posted work, such as control frames, finishes before the test
        // checks anything.
        drain();
    }

    // One chunk at the given host time (ms); its presentation time is its index.
    void sendChunkAt(std::uint64_t hostMilliseconds) {
        audioHostTime = hostMilliseconds * millisecond;
        // chunkTime counts up, so the chunks carry presentation times 0, 1, 2 and so on.
        sendAudio(pcm(512, chunkTime++));
    }

    std::vector<std::uint64_t> sentChunkIDs() {
        std::vector<std::uint64_t> ids;
        for (const auto& bytes : datagrams->sent) {
            ids.push_back(parseAudioDatagram(bytes).chunkID);
        }
        return ids;
    }

    void report(Headset& headset, std::uint64_t highestAudioChunk) {
        // The highest received audio chunk is the third field of the report; the first two are
        // left empty.
        send(headset, StreamControlMessage::make<Case::receiverReport>(
                          {std::nullopt, std::nullopt, highestAudioChunk}));
    }

    std::vector<State> failures() {
        std::vector<State> result;
        for (auto& state : updates()) {
            if (state.kind == State::Kind::failed) {
                result.push_back(state);
            }
        }
        return result;
    }

    std::uint64_t audioHostTime = 1'000 * millisecond;
    // Counts chunks sent through sendChunkAt and gives each one its presentation time.
    std::uint64_t chunkTime = 0;
    // One log shared by both wrappers, so control frames and datagrams land in a single ordered
    // sequence.
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<RecordingControlStream> control;
    std::shared_ptr<RecordingDatagramConnection> datagrams;
};

TEST_F(BroadcasterAudioTest, AudioBeforeReceiverReadyIsDroppedNotQueued) {
    auto headset = authorisedHeadset();
    // 700 frames would leave 188 queued after one 512-frame chunk if they were kept; the zero
    // count shows the whole buffer was dropped.
    sendAudio(pcm(700, 5'000));
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(AudioAccess::accumulator(*broadcaster).queuedFrameCount(), 0u);
    EXPECT_TRUE(converters.conversions.empty());

    send(headset, StreamControlMessage::make<Case::receiverReady>());
    events->clear();
    // Chunk ID 0 with revision 1 shows that nothing from the dropped buffer took an identifier or
    // a revision.
    sendAudio(pcm(512, 9'000));
    ASSERT_EQ(datagrams->sent.size(), 1u);
    const auto datagram = parseAudioDatagram(datagrams->sent[0]);
    EXPECT_EQ(datagram.chunkID, 0u);
    EXPECT_EQ(datagram.formatRevision, 1u);
    // The chunk is the later buffer's, not the dropped one's.
    EXPECT_EQ(datagram.presentationTimeNanoseconds, 9'000u);
}

TEST_F(BroadcasterAudioTest, AnUnauthorisedHeadsetGetsNoFormatEvenWithItsReceiverMarkedReady) {
    // The receiver's readiness alone does not open the way: the format announcement goes through the same
    // gate as every other control message, and nothing of the session's audio reaches an untrusted headset.
    auto headset = connect();
    recordTheWire();
    // The flag is forced directly, because only an authorised headset could set it through its own
    // message.
    AudioAccess::receiverReady(*broadcaster) = true;
    sendAudio(pcm(1024, 0));
    EXPECT_TRUE(events->empty());
    EXPECT_FALSE(AudioAccess::audioDatagramsOpen(*broadcaster));

    // Once the headset is trusted, its receiver report brings the format, and the audio follows it.
    authorize();
    events->clear();
    send(headset, StreamControlMessage::make<Case::receiverReady>());
    sendAudio(pcm(512, 30 * millisecond));
    EXPECT_EQ(*events, (EventLog{"control:audioFormat", "datagram"}));
}

TEST_F(BroadcasterAudioTest, FormatIsAnnouncedBeforeTheFirstDatagramOfEachRevision) {
    auto headset = readyHeadset();
    // 1024 frames make two 512-frame chunks (IDs 0 and 1); the next 512 frames are chunk 2.
    sendAudio(pcm(1024, 0));
    sendAudio(pcm(512, 20 * millisecond));
    // The capture's sample rate changes: a new announcement with the next revision comes first.
    sendAudio(pcm(512, 40 * millisecond, 44100));
    EXPECT_EQ(*events, (EventLog{"control:audioFormat", "datagram", "datagram", "datagram",
                                 "control:audioFormat", "datagram"}));

    std::vector<std::pair<std::uint32_t, std::uint64_t>> revisionsAndChunks;
    for (const auto& bytes : datagrams->sent) {
        const auto datagram = parseAudioDatagram(bytes);
        revisionsAndChunks.emplace_back(datagram.formatRevision, datagram.chunkID);
    }
    // Chunk IDs keep counting across revisions: chunk 3 is the first chunk of revision 2, and only
    // the revision restarts the announcement.
    EXPECT_EQ(revisionsAndChunks,
              (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 0}, {1, 1}, {1, 2}, {2, 3}}));

    // The headset reads the announcements in order, with the format each describes.
    auto first = receive(headset);
    ASSERT_TRUE(first && first->get<Case::audioFormat>());
    EXPECT_EQ(first->get<Case::audioFormat>()->revision, 1u);
    EXPECT_EQ(first->get<Case::audioFormat>()->format.sampleRate, 48000);
    EXPECT_EQ(first->get<Case::audioFormat>()->format.channelCount, 1u);
    EXPECT_EQ(first->get<Case::audioFormat>()->format.magicCookie, converters.magicCookie);
    auto second = receive(headset);
    ASSERT_TRUE(second && second->get<Case::audioFormat>());
    EXPECT_EQ(second->get<Case::audioFormat>()->revision, 2u);
    EXPECT_EQ(second->get<Case::audioFormat>()->format.sampleRate, 44100);

    // And the datagrams reach the headset as sent.
    auto received = run(headset.connection->receiveDatagram());
    EXPECT_EQ(received, datagrams->sent[0]);
}

TEST_F(BroadcasterAudioTest, FlightWindowSendsTwentyFourChunksThenOneProbeEveryQuarterSecond) {
    auto headset = readyHeadset();
    // Chunks 0-23 go out; 24 fills the window at t=100 ms; 25-27 wait; 28 at 350 ms is the first probe;
    // 29 at 599 ms waits; 30 at 600 ms is the next probe.
    for (int chunk = 0; chunk < 24; ++chunk) {
        // Nothing has been reported, so all 24 sends are outstanding and the window of 24 is full
        // after chunk 23.
        sendChunkAt(10);
    }
    // Chunk 24 finds the window full, is skipped, and stamps the pressure time with 100 ms.
    sendChunkAt(100);
    EXPECT_EQ(AudioAccess::pressureTime(*broadcaster), 100 * millisecond);
    // 120, 200 and 349 are under 250 ms after 100 and wait; 350 is the first probe; 599 is under
    // 350 + 250 and waits; 600 is the next probe.
    for (std::uint64_t at : {120, 200, 349, 350, 599, 600}) {
        sendChunkAt(at);
    }
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id = 0; id < 24; ++id) {
        expected.push_back(id);
    }
    expected.push_back(28);
    expected.push_back(30);
    EXPECT_EQ(sentChunkIDs(), expected);
    // Skipped chunks are never encoded.
    EXPECT_EQ(converters.conversions.size(), 26u);
    EXPECT_EQ(AudioAccess::lastProbeTime(*broadcaster), 600 * millisecond);

    // A report that brings the outstanding count under 24 clears both times and sending resumes at once.
    report(headset, 20);
    EXPECT_EQ(AudioAccess::pressureTime(*broadcaster), 100 * millisecond);  // cleared by the next chunk
    sendChunkAt(601);
    // The window has room again, so chunk 31 goes out without waiting for a probe time.
    EXPECT_EQ(sentChunkIDs().back(), 31u);
    EXPECT_FALSE(AudioAccess::pressureTime(*broadcaster));
    EXPECT_FALSE(AudioAccess::lastProbeTime(*broadcaster));
}

TEST_F(BroadcasterAudioTest, ReportedChunksKeepTheWindowOpen) {
    auto headset = readyHeadset();
    for (int chunk = 0; chunk < 40; ++chunk) {
        sendChunkAt(10);
        if (chunk % 10 == 9) {
            // Reports come after chunks 9, 19, 29 and 39 with the latest index, so outstanding
            // never reaches 24 and no pressure is recorded.
            report(headset, chunk);
        }
    }
    EXPECT_EQ(datagrams->sent.size(), 40u);
    EXPECT_FALSE(AudioAccess::pressureTime(*broadcaster));
}

TEST_F(BroadcasterAudioTest, DatagramsLargerThanTheProtocolOrThePathAllowAreDroppedAndLogged) {
    auto headset = readyHeadset();
    struct Row {
        std::size_t payload;
        std::size_t pathLimit;
        bool sent;
    };
    // 40 bytes of framing around the payload: 1,160 fills a 1,200-byte datagram.
    const Row cases[] = {{1160, 1400, true}, {1161, 1400, false}, {1160, 1158, false}, {1118, 1158, true}};
    std::uint64_t chunkID = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "payload " << c.payload << ", path " << c.pathLimit);
        datagrams->maximumSize = c.pathLimit;
        // The scripted output replaces the encoder's payload for this chunk, so the datagram size
        // is set exactly.
        converters.scriptedConversions.push_back(
            {AudioConverterOutputStatus::haveData, Bytes(c.payload, 0x11), {}});
        const auto before = datagrams->sent.size();
        ScopedLogCapture logs;
        sendAudio(pcm(512, chunkID));
        EXPECT_EQ(datagrams->sent.size(), before + (c.sent ? 1 : 0));
        const auto messages = logs.messages("ScreenStreamBroadcaster");
        if (c.sent) {
            EXPECT_EQ(parseAudioDatagram(datagrams->sent.back()).chunkID, chunkID);
            EXPECT_TRUE(messages.empty());
        } else {
            EXPECT_EQ(messages, (std::vector<std::string>{
                                    "Dropped oversized audio datagram: chunk=" + std::to_string(chunkID) +
                                    ", payloadBytes=" + std::to_string(c.payload)}));
        }
        // The counter advances for dropped rows too, because the log expects each dropped datagram
        // to have used up its chunk ID.
        ++chunkID;
    }
    // An oversized datagram is dropped and logged without failing the session or closing the
    // headset.
    EXPECT_TRUE(failures().empty());
    EXPECT_FALSE(isClosed(headset));
}

TEST_F(BroadcasterAudioTest, DatagramsTheTransportDroppedUnsentAreLoggedOnce) {
    auto headset = readyHeadset();
    std::vector<std::string> logged;
    // The total is cumulative, so the broadcaster logs only the rise since the last value it saw:
    // 0 logs nothing, 3 logs 3, 3 again logs nothing, and 4 logs 1.
    for (std::uint64_t droppedSoFar : {0, 3, 3, 4}) {
        datagrams->droppedUnsent = droppedSoFar;
        ScopedLogCapture logs;
        sendAudio(pcm(512, droppedSoFar));
        for (auto& message : logs.messages("ScreenStreamBroadcaster")) {
            logged.push_back(message);
        }
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"Dropped unsent audio datagrams: count=3",
                                                "Dropped unsent audio datagrams: count=1"}));
    // All four datagrams still go out; the transport's drops are only logged.
    EXPECT_EQ(datagrams->sent.size(), 4u);
    EXPECT_TRUE(failures().empty());
}

TEST_F(BroadcasterAudioTest, EncoderWithoutOutputUsesUpTheChunkIdentifier) {
    auto headset = readyHeadset();
    // The first of the two chunks encodes to no bytes, so it is not sent but still uses ID 0, and
    // the second goes out as ID 1.
    converters.scriptedConversions.push_back({AudioConverterOutputStatus::haveData, Bytes{}, {}});
    sendAudio(pcm(1024, 0));
    EXPECT_EQ(sentChunkIDs(), (std::vector<std::uint64_t>{1}));
}

TEST_F(BroadcasterAudioTest, BenignSendFailuresForgetTheFlowAndOthersEndTheSession) {
    struct Row {
        std::error_code error;
        bool endsSession;
    };
    const Row cases[] = {
        {std::make_error_code(std::errc::broken_pipe), false},
        {std::make_error_code(std::errc::not_connected), false},
        {std::make_error_code(std::errc::connection_reset), false},
        {std::make_error_code(std::errc::message_size), true},
        {make_error_code(QuicError::idleTimeout), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        auto headset = readyHeadset();
        updates();
        // Only one failure is queued; if the second chunk were tried it would succeed, so an empty
        // sent list shows the rest of the call was dropped.
        datagrams->sendFailures.push_back(c.error);
        // Two chunks in one call: after the failure the rest of the call's audio is dropped.
        sendAudio(pcm(1024, 0));
        EXPECT_TRUE(datagrams->sent.empty());
        if (c.endsSession) {
            EXPECT_EQ(failures(), (std::vector<State>{State::failed("Connection lost")}));
            EXPECT_TRUE(isClosed(headset));
            EXPECT_FALSE(AudioAccess::audioDatagramsOpen(*broadcaster));
        } else {
            EXPECT_TRUE(failures().empty());
            EXPECT_FALSE(isClosed(headset));
            EXPECT_FALSE(AudioAccess::audioDatagramsOpen(*broadcaster));
            // The next call opens the flow again and sends.
            sendAudio(pcm(512, 1));
            EXPECT_TRUE(AudioAccess::audioDatagramsOpen(*broadcaster));
            // The failed chunk used up identifier 0; the dropped rest of that call took none.
            EXPECT_EQ(sentChunkIDs(), (std::vector<std::uint64_t>{1}));
            // Ends the benign case's session so the next row starts a new one with readyHeadset.
            run(broadcaster->endSession(nullptr, std::nullopt, true, true));
            drain();
        }
        updates();
    }
}

TEST_F(BroadcasterAudioTest, FailedAnnouncementEndsTheSessionWithoutAudio) {
    auto headset = readyHeadset();
    updates();
    // The same broken_pipe that is benign for datagrams ends the session when it hits the format
    // announcement.
    control->sendFailure = std::make_error_code(std::errc::broken_pipe);
    sendAudio(pcm(512, 0));
    EXPECT_TRUE(datagrams->sent.empty());
    EXPECT_EQ(failures(), (std::vector<State>{State::failed("Connection lost")}));
    EXPECT_TRUE(isClosed(headset));
}

TEST_F(BroadcasterAudioTest, SessionEndResetsTheAudioStateForTheNextSession) {
    auto headset = readyHeadset();
    for (int chunk = 0; chunk < 25; ++chunk) {
        // The 25th chunk finds 24 outstanding, so the pressure time is set.
        sendChunkAt(10);
    }
    // 100 frames are fewer than one 512-frame chunk, so they stay in the accumulator.
    sendAudio(pcm(100, 0));  // leaves frames queued
    ASSERT_TRUE(AudioAccess::pressureTime(*broadcaster));
    ASSERT_GT(AudioAccess::accumulator(*broadcaster).queuedFrameCount(), 0u);

    run(broadcaster->endSession(nullptr, std::nullopt, true, true));
    drain();
    EXPECT_FALSE(AudioAccess::audioDatagramsOpen(*broadcaster));
    EXPECT_FALSE(AudioAccess::hasAudioFormat(*broadcaster));
    EXPECT_EQ(AudioAccess::audioFormatRevision(*broadcaster), 0u);
    EXPECT_EQ(Access::nextSentAudioChunkID(*broadcaster), 0u);
    EXPECT_FALSE(Access::highestReceivedAudioChunkID(*broadcaster));
    EXPECT_FALSE(AudioAccess::pressureTime(*broadcaster));
    EXPECT_FALSE(AudioAccess::lastProbeTime(*broadcaster));
    EXPECT_EQ(AudioAccess::accumulator(*broadcaster).queuedFrameCount(), 0u);
    EXPECT_FALSE(AudioAccess::accumulator(*broadcaster).currentFormat());
    EXPECT_FALSE(AudioAccess::hasAudioEncoderConverter(*broadcaster));

    // The next session starts over: revision 1, chunk 0, announced first.
    auto next = readyHeadset();
    sendAudio(pcm(512, 77));
    // The log was cleared by readyHeadset, so only this session's announcement and datagram
    // appear.
    EXPECT_EQ(*events, (EventLog{"control:audioFormat", "datagram"}));
    const auto datagram = parseAudioDatagram(datagrams->sent.at(0));
    EXPECT_EQ(datagram.formatRevision, 1u);
    EXPECT_EQ(datagram.chunkID, 0u);
}

TEST_F(BroadcasterAudioTest, ReceiverReadyRepeatsAKnownFormatWithItsRevision) {
    auto headset = readyHeadset();
    sendAudio(pcm(512, 0));
    // A new sample rate makes revision 2.
    sendAudio(pcm(512, 1, 44100));
    events->clear();
    send(headset, StreamControlMessage::make<Case::receiverReady>());
    // receiverReady resends the current format without raising the revision or sending audio.
    EXPECT_EQ(*events, (EventLog{"control:audioFormat"}));
    EXPECT_EQ(AudioAccess::audioFormatRevision(*broadcaster), 2u);
}

// Converters that wait at a gate before each conversion and note the threads they convert on; the encoding
// thread and the converters it builds outlive the fixture's broadcaster (this base is destroyed last).
class GatedAudioEncoding : public AudioConverterFactory {
public:
    // Wraps each converter from the fake factory so every conversion passes the gate; a null
    // converter is passed on unwrapped.
    std::unique_ptr<AudioConverter> makeConverter(const AudioPCMFormat& inputFormat,
                                                  const AudioCompressionSettings& settings) override {
        auto converter = inner.makeConverter(inputFormat, settings);
        if (!converter) {
            return nullptr;
        }
        return std::make_unique<Converter>(*this, std::move(converter));
    }

    // Sets the flag under the lock, then wakes every waiter; the gate stays open for the rest of
    // the test.
    void openGate() {
        {
            std::lock_guard lock(mutex);
            isOpen = true;
        }
        opened.notify_all();
    }
    // Returns a copy taken under the lock, because the encoding thread may still be inserting.
    std::set<std::thread::id> conversionThreads() {
        std::lock_guard lock(mutex);
        return threads;
    }

    FakeAudioConverterFactory inner;
    // How many conversions are parked at the gate; tests poll it to know an encode has started.
    std::atomic<int> waitingConversions{0};
    // Wrappers built minus wrappers destroyed; zero means every converter has been released.
    std::atomic<int> liveConverters{0};
    // One worker, so all encodes run in order on a single thread other than the test's.
    BlockingWorkPool encodingThread{1};

private:
    class Converter final : public AudioConverter {
    public:
        Converter(GatedAudioEncoding& owner, std::unique_ptr<AudioConverter> inner)
            : owner_(owner), inner_(std::move(inner)) {
            ++owner_.liveConverters;
        }
        ~Converter() override { --owner_.liveConverters; }
        AudioCompressedFormat outputFormat() const override { return inner_->outputFormat(); }
        std::size_t maximumOutputPacketSize() const override { return inner_->maximumOutputPacketSize(); }
        std::optional<Bytes> magicCookie() const override { return inner_->magicCookie(); }
        AudioConverterOutputStatus convert(const AudioPCMBuffer& input,
                                           AudioCompressedBuffer& output) override {
            {
                std::unique_lock lock(owner_.mutex);
                owner_.threads.insert(std::this_thread::get_id());
                ++owner_.waitingConversions;
                // Bounded, so that an encode on the test's own thread fails the test instead of hanging it.
                owner_.opened.wait_for(lock, std::chrono::seconds(10), [this] { return owner_.isOpen; });
                --owner_.waitingConversions;
            }
            // Converts after the wait even if the ten seconds ran out, since wait_for only bounds
            // the block.
            return inner_->convert(input, output);
        }

    private:
        GatedAudioEncoding& owner_;
        std::unique_ptr<AudioConverter> inner_;
    };

    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
    std::set<std::thread::id> threads;
};

// Audio encoded on a thread of its own, as the host does it.
class BroadcasterAudioEncodingThreadTest : public GatedAudioEncoding, public BroadcasterAudioTest {
protected:
    void adjust(ScreenStreamBroadcasterDependencies& dependencies) override {
        // The base sets the host clock and fake converters; the factory is then replaced by the
        // gated one and encoding moves to the pool.
        BroadcasterAudioTest::adjust(dependencies);
        dependencies.audioConverterFactory = this;
        dependencies.audioEncoding = &encodingThread;
    }

    void TearDown() override {
        // Opens the gate so an encode still held finishes instead of waiting out its ten seconds
        // while teardown proceeds.
        openGate();
        BroadcasterAudioTest::TearDown();
        // What the encoding thread's jobs captured (executors of the fixture's event loop, which goes before
        // this base) is released before the event loop goes.
        encodingThread.waitUntilIdle();
    }

    // Starts sending the buffer; the flag is set once the call has returned.
    std::shared_ptr<bool> startSendingAudio(AudioPCMBuffer buffer) {
        // The call may be parked on the encoding thread after drain, so completion is reported
        // through a shared flag that the handler sets whatever the outcome.
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(context, broadcaster->sendAudioDatagrams(std::move(buffer)),
                       [done](std::exception_ptr) { *done = true; });
        drain();
        return done;
    }
};

TEST_F(BroadcasterAudioEncodingThreadTest, AnEncodeThatTakesLongHoldsUpNeitherTheControlStreamNorTheOrder) {
    auto headset = readyHeadset();
    auto done = startSendingAudio(pcm(512, 0));
    // Waits until the first chunk's encode is blocked at the gate.
    ASSERT_TRUE(runUntil([this] { return waitingConversions == 1; }));

    // The strand answers the headset while the chunk is being encoded.
    send(headset, StreamControlMessage::make<Case::clockSynchronizationRequest>({7, 123456789}));
    auto reply = receive(headset);
    ASSERT_TRUE(reply && reply->get<Case::clockSynchronizationResponse>());
    EXPECT_EQ(reply->get<Case::clockSynchronizationResponse>()->sequenceNumber, 7u);
    EXPECT_FALSE(*done);
    EXPECT_TRUE(datagrams->sent.empty());

    openGate();
    ASSERT_TRUE(runUntil([&] { return *done; }));
    // Three chunks in one buffer, then one more: announced first, identifiers in order.
    done = startSendingAudio(pcm(3 * 512, 20 * millisecond));
    ASSERT_TRUE(runUntil([&] { return *done; }));
    done = startSendingAudio(pcm(512, 40 * millisecond));
    ASSERT_TRUE(runUntil([&] { return *done; }));
    // The clock reply comes before the format announcement, so no audio control frame was written
    // while the first encode was held; five datagrams follow in chunk order.
    EXPECT_EQ(*events, (EventLog{"control:clockSynchronizationResponse", "control:audioFormat", "datagram",
                                 "datagram", "datagram", "datagram", "datagram"}));
    EXPECT_EQ(sentChunkIDs(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    // Every conversion ran on the one pool thread, none on the test's thread.
    EXPECT_EQ(conversionThreads().size(), 1u);
    EXPECT_FALSE(conversionThreads().contains(std::this_thread::get_id()));
}

TEST_F(BroadcasterAudioEncodingThreadTest, APacketEncodedForASessionThatEndedIsDropped) {
    auto headset = readyHeadset();
    // Kept because readyHeadset replaces datagrams with a wrapper for the next session.
    auto oldDatagrams = datagrams;
    auto done = startSendingAudio(pcm(512, 0));
    ASSERT_TRUE(runUntil([this] { return waitingConversions == 1; }));

    // The session ends and the next one is ready before the old chunk's packet comes back.
    run(broadcaster->endSession(nullptr, std::nullopt, true, true));
    drain();
    auto next = readyHeadset();
    openGate();
    ASSERT_TRUE(runUntil([&] { return *done; }));
    EXPECT_TRUE(oldDatagrams->sent.empty());
    EXPECT_TRUE(datagrams->sent.empty());
    // The log was cleared by readyHeadset, so an empty log means the late packet produced neither
    // a format nor a datagram in the new session.
    EXPECT_TRUE(events->empty());
    EXPECT_FALSE(AudioAccess::hasAudioFormat(*broadcaster));
    // The ended session's encoder is let go on the encoding thread once its encode is done.
    EXPECT_TRUE(runUntil([this] { return liveConverters == 0; }));

    // The next session starts from its own first chunk and revision.
    done = startSendingAudio(pcm(512, 77));
    ASSERT_TRUE(runUntil([&] { return *done; }));
    EXPECT_EQ(*events, (EventLog{"control:audioFormat", "datagram"}));
    const auto datagram = parseAudioDatagram(datagrams->sent.at(0));
    EXPECT_EQ(datagram.formatRevision, 1u);
    EXPECT_EQ(datagram.chunkID, 0u);
}

}  // namespace
}  // namespace quillbridge
