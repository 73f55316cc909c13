// The headset simulator against the real broadcaster on loopback: the real QUIC transport, pairing with the
// code the simulator shows, reconnect authentication across certificate rotations, the real video encoder
// and AAC-ELD encoder on the host, and the simulator's decoders on the headset. Service discovery and the
// desktop (clipboard, input, Persona receivers) are fakes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "bridge/DecodingPersonaCameraReceiver.hpp"
#include "core/BlockingWorkPool.hpp"
#include "core/Logger.hpp"
#include "core/SteadyClock.hpp"
#include "platform/linux/audio/FdkAacAudioConverterFactory.hpp"
#include "platform/linux/avahi/AvahiServiceAdvertiser.hpp"
#include "platform/linux/avahi/AvahiServiceBrowser.hpp"
#include "platform/linux/quic/LinuxQuicTransport.hpp"
#include "platform/linux/video/LibavPersonaCameraFrameDecoder.hpp"
#include "platform/linux/video/LibavVideoEncoderFactory.hpp"
#include "session/ConnectionPowerActivity.hpp"
#include "session/DisplayWaker.hpp"
#include "session/ScreenStreamBroadcaster.hpp"
#include "session/quic/LoopbackEventLoop.hpp"
#include "support/FakeDefaultsStore.hpp"
#include "support/FakeSecretStore.hpp"
#include "support/FakeServiceDiscovery.hpp"
#include "support/RecordingRemoteInputSink.hpp"
#include "support/audio/ToneAnalysis.hpp"
#include "support/bridge/RecordingBridgeReceivers.hpp"
#include "support/headset/HeadsetSimulator.hpp"
#include "support/headset/HeadsetSimulatorError.hpp"
#include "support/headset/PersonaCameraTestEncoder.hpp"
#include "support/headset/ServiceBrowserHostLocator.hpp"
#include "support/headset/VideoStreamDecoder.hpp"
#include "support/quic/TestLoopback.hpp"
#include "support/session/FakeClipboardTransferService.hpp"
#include "support/session/FakeKeyboardReportingService.hpp"
#include "support/session/LoopbackBroadcasterServices.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using Case = StreamControlMessage::Case;
using Result = ClipboardTransferResultCode;

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

ClipboardTransferPayload textPayload(std::string text) {
    auto representation = ClipboardRepresentation::make("public.utf8-plain-text", toBytes(text));
    auto item = ClipboardItem::make({std::move(representation).value()}, std::nullopt);
    return ClipboardTransferPayload::make({std::move(item).value()}).value();
}

// A captured frame of one colour in BGRA.
std::shared_ptr<CapturedVideoFrame> solidFrame(std::uint32_t width, std::uint32_t height, std::uint8_t red,
                                               std::uint8_t green, std::uint8_t blue,
                                               std::uint64_t presentationTimeNanoseconds) {
    auto storage = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t pixel = 0; pixel < storage->size(); pixel += 4) {
        (*storage)[pixel] = blue;
        (*storage)[pixel + 1] = green;
        (*storage)[pixel + 2] = red;
        (*storage)[pixel + 3] = 255;
    }
    auto pixels = std::make_shared<CapturedPixelBuffer>();
    pixels->width = width;
    pixels->height = height;
    pixels->pixelFormat = pixelFormatBGRA;
    pixels->planes = {{storage->data(), static_cast<std::size_t>(width) * 4}};
    pixels->storage = storage;
    auto frame = std::make_shared<CapturedVideoFrame>();
    frame->imageBuffer = pixels;
    frame->formatDescription = CapturedVideoFrame::FormatDescription{width, height, {}};
    frame->presentationTimeNanoseconds = presentationTimeNanoseconds;
    frame->status = CapturedFrameStatus::complete;
    return frame;
}

class HeadsetSimulatorOverQuicTest : public LoopbackEventLoop, protected LoopbackBroadcasterServices {
protected:
    HeadsetSimulatorOverQuicTest() {
        // Pairing's key derivation and the encoders under the sanitizers take their time.
        waitBound = std::chrono::seconds(30);
        runBound = std::chrono::seconds(30);
    }

    void SetUp() override {
        auto dependencies = loopbackDependencies(context.get_executor());
        dependencies.blockingWork = pool.get();
        dependencies.videoEncoderFactory = &videoEncoders;
        dependencies.audioConverterFactory = &audioConverters;
        dependencies.clipboard = &clipboard;
        dependencies.keyboardReporting = &keyboard;
        dependencies.remoteInput = &input;
        dependencies.personaAVTimingCoordinator = timing;
        dependencies.personaCameraReceiver = camera;
        dependencies.microphoneReceiver = microphone;
        configure(dependencies);
        broadcaster = ScreenStreamBroadcaster::create(std::move(dependencies));
        run(broadcaster->startListening());
    }

    // Lets a fixture change what the broadcaster is built from.
    virtual void configure(ScreenStreamBroadcasterDependencies&) {}

    void TearDown() override {
        headsets.clear();
        runFor(20ms);
        if (broadcaster) {
            run(broadcaster->stop());
            runFor(50ms);
            broadcaster.reset();
        }
        runFor(20ms);
        pool.reset();
    }

    // Finds the host as the listener currently advertises it (each listener run has a port of its own).
    HostLocator advertisedHost() {
        return [this]() -> asio::awaitable<HostEndpoint> {
            asio::steady_timer timer(context);
            for (int attempt = 0; attempt < 2000; ++attempt) {
                for (auto* advertiser : discovery.advertisers()) {
                    if (advertiser->isPublished()) {
                        co_return HostEndpoint{testLoopbackAddress(), advertiser->advertisement()->port};
                    }
                }
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            throw std::runtime_error("the host does not advertise itself");
        };
    }

    HeadsetSimulator& makeHeadset(HeadsetSimulator::Options options = {}) {
        headsets.push_back(
            std::make_unique<HeadsetSimulator>(context.get_executor(), advertisedHost(), options));
        return *headsets.back();
    }

    // Pairs as the user would: the headset shows its code, the host prompts, the code is typed on the host.
    void pair(HeadsetSimulator& headset) {
        run(headset.connect());
        pairFinished = false;
        pairFailure = nullptr;
        asio::co_spawn(context, headset.pair(), [this](std::exception_ptr error) {
            pairFailure = error;
            pairFinished = true;
        });
        std::optional<PairingPrompt> prompt;
        ASSERT_TRUE(runUntil([&] {
            while (broadcaster->pairingPrompts().bufferedCount() > 0) {
                if (auto value = run(broadcaster->pairingPrompts().next()); value && *value) {
                    prompt = *value;
                }
            }
            return (prompt && headset.pairingCode()) || pairFinished;
        }));
        ASSERT_TRUE(prompt.has_value());
        EXPECT_EQ(prompt->peerName, headset.identity().name);
        ASSERT_TRUE(headset.pairingCode().has_value());
        EXPECT_EQ(headset.pairingCode()->size(), 6u);
        run(broadcaster->submitPairingCode(*headset.pairingCode()));
        ASSERT_TRUE(runUntil([&] { return pairFinished; }));
        if (pairFailure) {
            std::rethrow_exception(pairFailure);
        }
    }

    bool isConnectedState() {
        while (broadcaster->updates().bufferedCount() > 0) {
            if (auto state = run(broadcaster->updates().next())) {
                lastState = *state;
            }
        }
        return lastState.kind == ScreenStreamBroadcaster::State::Kind::connected;
    }

    LibavVideoEncoderFactory videoEncoders{LibavVideoEncoder::Options{}};
    FdkAacAudioConverterFactory audioConverters;
    FakeClipboardTransferService clipboard;
    FakeKeyboardReportingService keyboard;
    RecordingRemoteInputSink input;
    std::shared_ptr<RecordingPersonaAVTimingCoordinator> timing =
        std::make_shared<RecordingPersonaAVTimingCoordinator>();
    std::shared_ptr<RecordingPersonaCameraReceiver> camera =
        std::make_shared<RecordingPersonaCameraReceiver>();
    std::shared_ptr<RecordingVisionMicrophoneReceiver> microphone =
        std::make_shared<RecordingVisionMicrophoneReceiver>();
    // Destroyed before the context its callers resume on.
    std::unique_ptr<BlockingWorkPool> pool = std::make_unique<BlockingWorkPool>();
    std::shared_ptr<ScreenStreamBroadcaster> broadcaster;
    ScreenStreamBroadcaster::State lastState;
    bool pairFinished = false;
    std::exception_ptr pairFailure;
    std::vector<std::unique_ptr<HeadsetSimulator>> headsets;
};

TEST_F(HeadsetSimulatorOverQuicTest, PairsWithTheShownCodeThenReconnectsThroughTwoRotations) {
    auto& headset = makeHeadset();
    pair(headset);
    ASSERT_TRUE(headset.pairedHost().has_value());
    EXPECT_EQ(headset.pairedHost()->peerID, broadcaster->localPeerIdentity().id);
    EXPECT_EQ(headset.pairedHost()->displayName, "Loopback Host");
    const Bytes pairedCertificate = headset.connection()->peerCertificateDER();
    const Bytes firstRotation = headset.pairedHost()->certificateDER;
    EXPECT_NE(firstRotation, pairedCertificate);
    run(headset.disconnect());
    EXPECT_FALSE(headset.isConnected());

    // Each reconnect meets the certificate the host announced last, and learns the next one.
    run(headset.reconnect());
    EXPECT_EQ(headset.connection()->peerCertificateDER(), firstRotation);
    const Bytes secondRotation = headset.pairedHost()->certificateDER;
    EXPECT_NE(secondRotation, firstRotation);
    run(headset.disconnect());
    run(headset.reconnect());
    EXPECT_EQ(headset.connection()->peerCertificateDER(), secondRotation);
    run(headset.disconnect());
}

TEST_F(HeadsetSimulatorOverQuicTest, AWrongCodeCostsARoundAndTheNextCodeShownPairs) {
    auto& headset = makeHeadset();
    run(headset.connect());
    pairFinished = false;
    asio::co_spawn(context, headset.pair(), [this](std::exception_ptr error) {
        pairFailure = error;
        pairFinished = true;
    });
    std::vector<PairingPrompt> prompts;
    auto drainPrompts = [&] {
        while (broadcaster->pairingPrompts().bufferedCount() > 0) {
            if (auto value = run(broadcaster->pairingPrompts().next());
                value && *value && !(*value)->isVerifying) {
                prompts.push_back(**value);
            }
        }
    };
    ASSERT_TRUE(runUntil([&] {
        drainPrompts();
        return !prompts.empty() && headset.pairingCode();
    }));
    const std::string firstCode = *headset.pairingCode();
    const std::string wrongCode = firstCode == "000000" ? "111111" : "000000";
    run(broadcaster->submitPairingCode(wrongCode));
    // The round fails on both sides; the headset opens the next one with a new code.
    ASSERT_TRUE(runUntil([&] {
        drainPrompts();
        return (prompts.size() >= 2 && headset.pairingCode()) || pairFinished;
    }));
    ASSERT_FALSE(pairFinished) << (pairFailure ? "pairing failed" : "pairing ended");
    EXPECT_EQ(prompts.back().remainingAttempts, prompts.front().remainingAttempts - 1);
    run(broadcaster->submitPairingCode(*headset.pairingCode()));
    ASSERT_TRUE(runUntil([&] { return pairFinished; }));
    if (pairFailure) {
        std::rethrow_exception(pairFailure);
    }
    EXPECT_TRUE(headset.pairedHost().has_value());
}

TEST_F(HeadsetSimulatorOverQuicTest, RefusalsAndHostEndedSessionsReachTheCaller) {
    // A headset the host does not know is told so when it asks to be authenticated.
    auto& stranger = makeHeadset();
    run(stranger.connect());
    run(stranger.hello(false));
    try {
        run(stranger.receive<Case::authenticate>());
        FAIL() << "an unknown headset was challenged";
    } catch (const HeadsetSimulatorError& error) {
        EXPECT_EQ(error.reason(), PairingFailureReason::unpaired);
    }
    stranger.close();

    // A headset of an older protocol gets the host's hello, then the refusal.
    HeadsetSimulator::Options old;
    old.controlProtocolVersion = 18;
    old.minimumCompatibleControlProtocolVersion = 18;
    auto& outdated = makeHeadset(old);
    run(outdated.connect());
    EXPECT_EQ(run(outdated.hello(true)).peerID, broadcaster->localPeerIdentity().id);
    try {
        run(outdated.receive<Case::pairingChallenge>());
        FAIL() << "an outdated headset was let in";
    } catch (const HeadsetSimulatorError& error) {
        EXPECT_EQ(error.reason(), PairingFailureReason::incompatibleVersion);
    }
    outdated.close();

    // The host forgets the connected headset: the session ends under it, and its next reconnect is refused.
    auto& headset = makeHeadset();
    pair(headset);
    run(broadcaster->forgetPairedPeer(headset.identity().id));
    ASSERT_TRUE(runUntil([&] { return !headset.controlStreamEndReason().empty(); }));
    EXPECT_FALSE(headset.isConnected());
    run(headset.connect());
    try {
        run(headset.authenticate());
        FAIL() << "a forgotten headset was authenticated";
    } catch (const HeadsetSimulatorError& error) {
        EXPECT_EQ(error.reason(), PairingFailureReason::unpaired);
    }
}

class HeadsetSimulatorVideoTest : public HeadsetSimulatorOverQuicTest,
                                  public ::testing::WithParamInterface<StreamCodec> {};

TEST_P(HeadsetSimulatorVideoTest, DecodesASolidColourFrameAtItsSizeAndAKeyFrameOnRequest) {
    run(broadcaster->setVideoCodec(GetParam()));
    auto& headset = makeHeadset();
    pair(headset);
    run(headset.sendReceiverReady());
    ASSERT_TRUE(runUntil([&] { return isConnectedState(); }));

    constexpr std::uint32_t width = 320;
    constexpr std::uint32_t height = 240;
    const std::uint64_t start = monotonicNanoseconds();
    for (int index = 0; index < 60 && headset.decodedVideoFrameCount() < 3; ++index) {
        run(broadcaster->encodeOrDeferVideoFrame(
            solidFrame(width, height, 200, 40, 90, start + static_cast<std::uint64_t>(index) * 16'666'667)));
        runUntil([&] { return headset.decodedVideoFrameCount() > static_cast<std::size_t>(index); }, 200ms);
    }
    ASSERT_GE(headset.decodedVideoFrameCount(), 3u) << headset.lastVideoDecodeError();
    EXPECT_EQ(headset.undecodableVideoFrameCount(), 0u) << headset.lastVideoDecodeError();
    ASSERT_TRUE(headset.videoFormat().has_value());
    EXPECT_EQ(headset.videoFormat()->codec, GetParam());
    EXPECT_EQ(headset.videoFormat()->width, width);
    EXPECT_EQ(headset.videoFormat()->height, height);
    const auto& picture = headset.decodedVideoFrames().back();
    EXPECT_EQ(picture.width, static_cast<int>(width));
    EXPECT_EQ(picture.height, static_cast<int>(height));
    const auto colour = picture.averageRgb();
    EXPECT_NEAR(colour.red, 200, 8);
    EXPECT_NEAR(colour.green, 40, 8);
    EXPECT_NEAR(colour.blue, 90, 8);
    // A corner looks like the middle: the picture is one colour throughout.
    const auto corner = picture.averageRgb(0, 0, 16, 16);
    EXPECT_NEAR(corner.red, colour.red, 6);
    EXPECT_NEAR(corner.green, colour.green, 6);
    EXPECT_NEAR(corner.blue, colour.blue, 6);
    EXPECT_TRUE(headset.receivedVideoFrames().front().isKeyFrame);
    // Every frame was acknowledged: the host never ran out of its flight window.
    EXPECT_GE(headset.receivedCount(Case::videoFormat), 1u);
    EXPECT_EQ(headset.receivedVideoFrames().size(), headset.decodedVideoFrameCount());

    // The stream has no key frames of its own after the first; one asked for arrives.
    run(headset.requestKeyFrame(KeyFrameRequestReason::formatChanged));
    const std::size_t before = headset.receivedVideoFrames().size();
    auto keyFrameSince = [&] {
        const auto& frames = headset.receivedVideoFrames();
        return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end(),
                           [](const auto& frame) { return frame.isKeyFrame; });
    };
    for (int index = 0; index < 30 && !keyFrameSince(); ++index) {
        run(broadcaster->encodeOrDeferVideoFrame(solidFrame(
            width, height, 200, 40, 90, start + static_cast<std::uint64_t>(100 + index) * 16'666'667)));
        runUntil([&] { return headset.receivedVideoFrames().size() > before + index; }, 200ms);
    }
    EXPECT_TRUE(keyFrameSince());
    EXPECT_EQ(headset.undecodableVideoFrameCount(), 0u) << headset.lastVideoDecodeError();
    run(broadcaster->completePendingFrames());
    runFor(300ms);
}

INSTANTIATE_TEST_SUITE_P(Codecs, HeadsetSimulatorVideoTest,
                         ::testing::Values(StreamCodec::h264, StreamCodec::hevc),
                         [](const auto& info) { return info.param == StreamCodec::h264 ? "h264" : "hevc"; });

TEST_F(HeadsetSimulatorOverQuicTest, DecodesTheAnnouncedToneBeyondTheUnacknowledgedWindow) {
    auto& headset = makeHeadset();
    pair(headset);
    run(headset.sendReceiverReady());
    ASSERT_TRUE(runUntil([&] { return isConnectedState(); }));

    // Twice the 24 chunks the host sends without receiver reports: the second half arrives only because
    // the simulator acknowledges what it received.
    constexpr std::uint32_t chunkFrames = 512;
    constexpr std::uint32_t totalFrames = 48 * chunkFrames;
    constexpr std::uint32_t bufferFrames = 512;
    const std::uint64_t start = monotonicNanoseconds();
    for (std::uint32_t first = 0; first < totalFrames; first += bufferFrames) {
        AudioPCMBuffer buffer;
        buffer.format = {48'000, 1, AudioSampleFormat::float32, false};
        buffer.frameLength = bufferFrames;
        auto& samples = buffer.floatChannels.emplace_back();
        for (std::uint32_t frame = first; frame < first + bufferFrames; ++frame) {
            samples.push_back(
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 750 * frame / 48'000.0)));
        }
        buffer.presentationTimeNanoseconds = start + first * 1'000'000'000ull / 48'000;
        run(broadcaster->sendAudioDatagrams(std::move(buffer)));
        const std::size_t sentChunks = (first + bufferFrames) / chunkFrames;
        // Wait for the chunk just sent (the encoder may hold the first back a little).
        runUntil([&] { return headset.receivedAudioChunks().size() + 2 >= sentChunks; }, 500ms);
    }
    ASSERT_TRUE(runUntil([&] { return headset.receivedAudioChunks().size() >= 46; }));
    ASSERT_EQ(headset.audioFormats().size(), 1u);
    EXPECT_EQ(headset.audioFormats().begin()->second.format.sampleRate, 48'000);
    EXPECT_EQ(headset.undecodableAudioPacketCount(), 0u);
    ASSERT_GE(headset.decodedAudioSamples().size(), 40u * chunkFrames);
    const auto steady = std::span<const float>(headset.decodedAudioSamples()).subspan(4096, 16384);
    EXPECT_NEAR(dominantFrequencyHertz(steady, 48'000, 200, 4000), 750, 10);
    EXPECT_GT(rootMeanSquare(steady), 0.2);
}

TEST_F(HeadsetSimulatorOverQuicTest, ClipboardCopyAndPasteRoundTrip) {
    auto& headset = makeHeadset();
    pair(headset);

    // Nothing on the host's clipboard: the host refuses with its reason.
    auto refused = run(headset.copyFromHost(3));
    EXPECT_EQ(refused.result, Result::unavailable);
    EXPECT_FALSE(refused.payload.has_value());

    clipboard.captureResult = RemoteClipboardCaptureResult::captured(textPayload("from the host"));
    auto copied = run(headset.copyFromHost(4));
    EXPECT_EQ(copied.result, Result::succeeded);
    ASSERT_TRUE(copied.payload.has_value());
    EXPECT_EQ(asText(copied.payload->items()[0].representations()[0].data()), "from the host");

    EXPECT_EQ(run(headset.pasteToHost(textPayload("from the headset"), 5)), Result::succeeded);
    ASSERT_EQ(clipboard.applied.size(), 1u);
    EXPECT_EQ(asText(clipboard.applied[0].items()[0].representations()[0].data()), "from the headset");
}

TEST_F(HeadsetSimulatorOverQuicTest, ClockInputAndPersonaMediaReachTheHost) {
    // A headset whose clock runs five seconds behind the host's.
    HeadsetSimulator::Options options;
    options.headsetTimeNanoseconds = [] { return monotonicNanoseconds() - 5'000'000'000ull; };
    auto& headset = makeHeadset(options);
    pair(headset);
    run(headset.sendReceiverReady());

    const auto result = run(headset.synchronizeClock());
    EXPECT_NEAR(static_cast<double>(result.visionToMacOffsetNanoseconds), 5e9, 50e6);
    ASSERT_TRUE(runUntil([&] { return !timing->synchronizations.empty(); }));
    EXPECT_EQ(timing->synchronizations[0].offsetNanoseconds, result.visionToMacOffsetNanoseconds);

    run(headset.sendTextInput("hi"));
    run(headset.sendSystemAction(RemoteSystemAction::back));
    ASSERT_TRUE(runUntil([&] { return input.events.size() >= 2; }));
    EXPECT_NE(std::find(input.events.begin(), input.events.end(), "text:hi"), input.events.end());
    EXPECT_NE(std::find(input.events.begin(), input.events.end(), "systemAction"), input.events.end());

    // The user shares the Persona camera; the host asks for it; the headset sends its format and frames.
    run(headset.sendPersonaCameraSharingState(true));
    run(broadcaster->setPersonaCameraRequested(true, 1));
    run(headset.waitUntil([&] { return headset.personaCameraRequested() == true; }, "the camera request"));
    auto personaEncoder = PersonaCameraTestEncoder::make(64, 48);
    ASSERT_TRUE(personaEncoder);
    const auto personaFrame = personaEncoder->encode(30, 160, 220, 7, monotonicNanoseconds());
    ASSERT_TRUE(personaFrame && personaEncoder->format());
    run(headset.sendPersonaCameraFormat(*personaEncoder->format()));
    run(headset.sendPersonaCameraFrame(*personaFrame));
    run(headset.waitUntil([&] { return headset.receivedCount(Case::personaCameraReceiverReport) > 0; },
                          "the Persona camera report"));
    ASSERT_EQ(camera->formats.size(), 1u);
    EXPECT_EQ(camera->formats[0].parameterSets, personaEncoder->format()->parameterSets);
    ASSERT_EQ(camera->frames.size(), 1u);
    EXPECT_EQ(camera->frames[0].payload, personaFrame->payload);
    EXPECT_TRUE(camera->frames[0].isKeyFrame);

    const std::vector<float> samples(480, 0.25f);
    run(headset.sendMicrophoneChunk(1, monotonicNanoseconds(), samples));
    run(headset.waitUntil([&] { return headset.receivedCount(Case::microphoneReceiverReport) > 0; },
                          "the microphone report"));
    ASSERT_EQ(microphone->chunks.size(), 1u);
    EXPECT_EQ(microphone->chunks[0].payload.size(), 480u * 4);
    run(headset.endPersonaCameraStream());
    run(headset.endMicrophoneStream());
    run(headset.disconnect());
}

TEST_F(HeadsetSimulatorOverQuicTest, VanishedHeadsetLeavesTheHostUninformed) {
    HeadsetSimulator::Options options;
    options.connectsThroughRelay = true;
    auto& headset = makeHeadset(options);
    pair(headset);
    run(headset.sendReceiverReady());
    ASSERT_TRUE(runUntil([&] { return isConnectedState(); }));
    headset.vanish();
    EXPECT_FALSE(headset.isConnected());
    // The host heard no close: the session stays up (until its idle time-out, not waited for here).
    runFor(300ms);
    EXPECT_TRUE(isConnectedState());
}

// How the headset opens its Persona camera and microphone streams: the host reads both ways the same, and
// ends its own side of a bidirectional one at once (the reports go on the control stream).
class PersonaMediaStreamsTest : public HeadsetSimulatorOverQuicTest,
                                public ::testing::WithParamInterface<QuicStreamDirectionality> {};

TEST_P(PersonaMediaStreamsTest, CameraAndMicrophoneReachTheHostAndASecondStreamOfAKindIsRefused) {
    const bool bidirectional = GetParam() == QuicStreamDirectionality::bidirectional;
    HeadsetSimulator::Options options;
    options.mediaStreamDirectionality = GetParam();
    auto& headset = makeHeadset(options);
    pair(headset);
    run(headset.sendReceiverReady());
    run(headset.sendPersonaCameraSharingState(true));
    run(headset.sendMicrophoneSharingState(true));
    run(broadcaster->setPersonaCameraRequested(true, 1));
    run(broadcaster->setMicrophoneRequested(true, 1));
    run(headset.waitUntil(
        [&] { return headset.personaCameraRequested() == true && headset.microphoneRequested() == true; },
        "the camera and microphone requests"));

    auto personaEncoder = PersonaCameraTestEncoder::make(64, 48);
    ASSERT_TRUE(personaEncoder);
    const auto personaFrame = personaEncoder->encode(30, 160, 220, 7, monotonicNanoseconds());
    ASSERT_TRUE(personaFrame && personaEncoder->format());
    run(headset.sendPersonaCameraFormat(*personaEncoder->format()));
    run(headset.sendPersonaCameraFrame(*personaFrame));
    run(headset.waitUntil([&] { return headset.receivedCount(Case::personaCameraReceiverReport) > 0; },
                          "the Persona camera report"));
    ASSERT_EQ(camera->frames.size(), 1u);
    EXPECT_EQ(camera->frames[0].payload, personaFrame->payload);

    const std::vector<float> samples(480, 0.25f);
    run(headset.sendMicrophoneChunk(1, monotonicNanoseconds(), samples));
    run(headset.waitUntil([&] { return headset.receivedCount(Case::microphoneReceiverReport) > 0; },
                          "the microphone report"));
    ASSERT_EQ(microphone->chunks.size(), 1u);
    EXPECT_EQ(microphone->chunks[0].payload.size(), 480u * 4);

    if (bidirectional) {
        run(headset.waitUntil(
            [&] {
                return headset.hostSideOfPersonaStream().ended && headset.hostSideOfMicrophoneStream().ended;
            },
            "the host's end of both streams"));
    }
    for (const auto* side : {&headset.hostSideOfPersonaStream(), &headset.hostSideOfMicrophoneStream()}) {
        EXPECT_EQ(side->byteCount, 0u);
        EXPECT_FALSE(side->failed);
    }

    // A second stream of either kind, opened the same way while the first lasts, is refused: the host stops
    // it and reads nothing of it.
    for (const auto kind : {InboundStreamKind::personaCamera, InboundStreamKind::microphone}) {
        SCOPED_TRACE(kind == InboundStreamKind::personaCamera ? "camera" : "microphone");
        ScopedLogCapture logs;
        auto second = run(headset.connection()->openStream(GetParam()));
        Bytes opening(1, wireByte(kind));
        run(second->send(std::move(opening), false));
        const std::string expected = kind == InboundStreamKind::personaCamera
                                         ? "Refused a second Persona camera stream while one is open"
                                         : "Refused a second microphone stream while one is open";
        ASSERT_TRUE(runUntil([&] {
            const auto messages = logs.messages("ScreenStreamBroadcaster");
            return std::find(messages.begin(), messages.end(), expected) != messages.end();
        }));
    }
    run(headset.sendPersonaCameraFrame(*personaFrame));
    run(headset.sendMicrophoneChunk(2, monotonicNanoseconds(), samples));
    ASSERT_TRUE(runUntil([&] { return camera->frames.size() == 2 && microphone->chunks.size() == 2; }));
    run(headset.endPersonaCameraStream());
    run(headset.endMicrophoneStream());
    run(headset.disconnect());
}

INSTANTIATE_TEST_SUITE_P(Directions, PersonaMediaStreamsTest,
                         ::testing::Values(QuicStreamDirectionality::unidirectional,
                                           QuicStreamDirectionality::bidirectional),
                         [](const auto& info) {
                             return info.param == QuicStreamDirectionality::bidirectional ? "bidirectional"
                                                                                          : "unidirectional";
                         });

// Keeps count of what the host asks of the system for a connection: the power activity (the login manager on
// the bus) and the display wake (the X server). Both are asked on the blocking-work pool.
class CountingPowerActivity final : public ConnectionPowerActivity {
public:
    std::unique_ptr<Token> begin(std::string_view) override {
        ++begun;
        return std::make_unique<Token>();
    }
    std::atomic<int> begun{0};
};

class CountingDisplayWaker final : public DisplayWaker {
public:
    Outcome wakeDisplay(std::string_view) override {
        ++wakes;
        return {};
    }
    std::atomic<int> wakes{0};
};

// A host whose listener is advertised only when the test says so, as a real advertisement needs a moment of
// its own after the listener is up: a headset can connect before the host is listed again.
class UntrustedConnectionTest : public HeadsetSimulatorOverQuicTest {
protected:
    void configure(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.connectionPowerActivity = &power;
        dependencies.displayWaker = &waker;
    }

    // The listener that runs now, advertised or not yet.
    HostLocator runningListener() {
        return [this]() -> asio::awaitable<HostEndpoint> {
            asio::steady_timer timer(context);
            for (int attempt = 0; attempt < 2000; ++attempt) {
                for (auto* advertiser : discovery.advertisers()) {
                    if (advertiser->isStarted() && advertiser->advertisement()) {
                        co_return HostEndpoint{testLoopbackAddress(), advertiser->advertisement()->port};
                    }
                }
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            throw std::runtime_error("no listener runs");
        };
    }

    // The states told since the last call.
    std::vector<ScreenStreamBroadcaster::State> newStates() {
        std::vector<ScreenStreamBroadcaster::State> states;
        while (broadcaster->updates().bufferedCount() > 0) {
            if (auto state = run(broadcaster->updates().next())) {
                states.push_back(*state);
            }
        }
        return states;
    }

    // Hands the session what capture and the desktop's sound would, for `duration`.
    void feedMedia(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            run(broadcaster->encodeOrDeferVideoFrame(
                solidFrame(320, 240, 20, 200, 90, monotonicNanoseconds())));
            AudioPCMBuffer buffer;
            buffer.format = {48'000, 1, AudioSampleFormat::float32, false};
            buffer.frameLength = 2048;
            buffer.floatChannels.emplace_back(2048, 0.25f);
            buffer.presentationTimeNanoseconds = monotonicNanoseconds();
            run(broadcaster->sendAudioDatagrams(std::move(buffer)));
            runFor(40ms);
        }
    }

    CountingPowerActivity power;
    CountingDisplayWaker waker;
};

enum class SessionEnd { disconnectRequest, droppedConnection };

class UntrustedSuccessorTest : public UntrustedConnectionTest,
                               public ::testing::WithParamInterface<SessionEnd> {};

// A paired session ends and another headset connects before the host is advertised again. It does not prove
// itself: it says hello, asks for the clock, reports its receiver ready and asks for a key frame. It hears
// the host's hello and nothing else, no stream and no datagram, while the screen and the sound go on; and the
// session's end was told, so that capture stops and the status no longer says connected.
TEST_P(UntrustedSuccessorTest, GetsNothingButHelloAndTheEndOfTheEarlierSessionIsTold) {
    auto& paired = makeHeadset();
    pair(paired);
    run(paired.sendReceiverReady());
    ASSERT_TRUE(runUntil([&] { return isConnectedState(); }));
    feedMedia(300ms);
    ASSERT_TRUE(runUntil([&] { return paired.videoFormat().has_value(); }));
    ASSERT_EQ(newStates().size(), 0u);

    discovery.respondsAutomatically = false;
    if (GetParam() == SessionEnd::disconnectRequest) {
        run(paired.disconnect());
    } else {
        paired.close();
    }

    HeadsetSimulator stranger(context.get_executor(), runningListener(), HeadsetSimulator::Options{});
    run(stranger.connect());
    EXPECT_EQ(run(stranger.hello(true)).peerID, broadcaster->localPeerIdentity().id);
    run(stranger.send(StreamControlMessage::make<Case::clockSynchronizationRequest>(
        ClockSynchronizationRequestMessage{1, monotonicNanoseconds()})));
    run(stranger.sendReceiverReady());
    run(stranger.requestKeyFrame(KeyFrameRequestReason::formatChanged));
    run(broadcaster->setPersonaCameraRequested(true, 1));
    CapturedDisplay display;
    display.pointWidth = 1280;
    display.pointHeight = 800;
    display.pixelWidth = 2560;
    display.pixelHeight = 1600;
    run(broadcaster->updateCapturedDisplay(display));
    feedMedia(3s);

    ASSERT_TRUE(stranger.isConnected());
    std::vector<Case> received;
    for (const auto& message : stranger.receivedMessages()) {
        received.push_back(message.messageCase());
    }
    EXPECT_EQ(received, std::vector<Case>{Case::hello});
    EXPECT_FALSE(stranger.videoFormat().has_value());
    EXPECT_EQ(stranger.hostOpenedStreamCount(), 0u);
    EXPECT_EQ(stranger.receivedDatagramCount(), 0u);

    const auto states = newStates();
    ASSERT_FALSE(states.empty()) << "the end of the paired session was never told";
    for (const auto& state : states) {
        EXPECT_NE(state.kind, ScreenStreamBroadcaster::State::Kind::connected) << state.statusText();
    }
    const auto endState = GetParam() == SessionEnd::disconnectRequest
                              ? ScreenStreamBroadcaster::State::listening()
                              : ScreenStreamBroadcaster::State::failed("Connection lost");
    EXPECT_EQ(states.front(), endState) << states.front().statusText();
    // The stranger asked nothing of the system.
    EXPECT_EQ(power.begun.load(), 1) << "only for the paired headset";
    stranger.close();
}

INSTANTIATE_TEST_SUITE_P(Ends, UntrustedSuccessorTest,
                         ::testing::Values(SessionEnd::disconnectRequest, SessionEnd::droppedConnection),
                         [](const auto& info) {
                             return info.param == SessionEnd::disconnectRequest ? "disconnectRequest"
                                                                                : "droppedConnection";
                         });

// A client that connects again and again without ever proving itself costs the host nothing beyond the
// connection: no power activity on the bus, no display wake, nothing of the keyboard, clipboard or input,
// no secret or settings access. A real headset then pairs at once.
TEST_F(UntrustedConnectionTest, FiveHundredUnauthenticatedConnectionsAskNothingOfTheSystem) {
    const int secretReadsBefore = secrets.readCount();
    const int secretWritesBefore = secrets.writeCount();
    const int settingsWritesBefore = defaults.writeCount();
    HeadsetSimulator::Options quick;
    quick.responseTimeout = 5s;
    HeadsetSimulator stranger(context.get_executor(), advertisedHost(), quick);
    int greeted = 0;
    for (int attempt = 0; attempt < 500; ++attempt) {
        try {
            run(stranger.connect());
            run(stranger.hello(attempt % 2 == 0));
            ++greeted;
            run(stranger.sendReceiverReady());
            run(stranger.requestKeyFrame(KeyFrameRequestReason::formatChanged));
        } catch (const std::exception&) {
            // Declined while the last one's session was still being torn down: it tries again.
        }
        stranger.close();
    }
    runFor(100ms);
    EXPECT_GE(greeted, 250);
    EXPECT_EQ(power.begun.load(), 0);
    EXPECT_EQ(waker.wakes.load(), 0);
    EXPECT_EQ(keyboard.inputSourceReadCount + keyboard.snapshotBuildCount + keyboard.capsLockRefreshCount, 0);
    EXPECT_EQ(clipboard.captureCount, 0);
    EXPECT_TRUE(input.events.empty());
    EXPECT_EQ(secrets.readCount(), secretReadsBefore);
    EXPECT_EQ(secrets.writeCount(), secretWritesBefore);
    EXPECT_EQ(defaults.writeCount(), settingsWritesBefore);
    EXPECT_TRUE(camera->frames.empty());

    auto& headset = makeHeadset();
    pair(headset);
    run(headset.sendReceiverReady());
    ASSERT_TRUE(runUntil([&] { return isConnectedState(); }));
    ASSERT_TRUE(runUntil([&] { return power.begun.load() == 1 && waker.wakes.load() >= 1; }));
    run(headset.disconnect());
}

// The real Persona camera receiver, its libavcodec decoder and the media clock behind the session.
class PersonaCameraOverQuicTest : public HeadsetSimulatorOverQuicTest {
protected:
    void configure(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.personaAVTimingCoordinator = personaClock;
        dependencies.personaCameraReceiver = std::make_shared<DecodingPersonaCameraReceiver>(
            context.get_executor(), personaClock,
            std::make_unique<LibavPersonaCameraFrameDecoder>([this](DecodedPersonaCameraFrame frame) {
                std::lock_guard guard(decodedMutex);
                decoded.push_back(std::move(frame));
            }));
    }

    std::size_t decodedCount() {
        std::lock_guard guard(decodedMutex);
        return decoded.size();
    }

    std::shared_ptr<PersonaAVTimingCoordinator> personaClock = std::make_shared<PersonaAVTimingCoordinator>();
    std::mutex decodedMutex;
    std::vector<DecodedPersonaCameraFrame> decoded;
};

TEST_F(PersonaCameraOverQuicTest, PersonaFramesComeOutOfTheReceiverDecodedWithPlausibleHostTimes) {
    // A headset whose clock runs five seconds behind the host's.
    constexpr std::uint64_t clockOffset = 5'000'000'000ull;
    HeadsetSimulator::Options options;
    options.headsetTimeNanoseconds = [] { return monotonicNanoseconds() - clockOffset; };
    auto& headset = makeHeadset(options);
    pair(headset);
    run(headset.sendReceiverReady());
    run(headset.synchronizeClock());

    run(headset.sendPersonaCameraSharingState(true));
    run(broadcaster->setPersonaCameraRequested(true, 1));
    run(headset.waitUntil([&] { return headset.personaCameraRequested() == true; }, "the camera request"));
    auto encoder = PersonaCameraTestEncoder::make(320, 240, {StreamCodec::h264, 30, false, false});
    ASSERT_TRUE(encoder);
    constexpr std::size_t frameCount = 8;
    std::vector<std::uint64_t> sentAt;
    for (std::uint64_t frameID = 1; frameID <= frameCount; ++frameID) {
        sentAt.push_back(monotonicNanoseconds());
        const auto frame = encoder->encode(static_cast<std::uint8_t>(frameID * 30), 160, 90, frameID,
                                           sentAt.back() - clockOffset);
        ASSERT_TRUE(frame && encoder->format());
        if (frameID == 1) {
            // The format follows the clock result on the control stream, so every frame is timed on the
            // synchronised clock.
            run(headset.sendPersonaCameraFormat(*encoder->format()));
        }
        run(headset.sendPersonaCameraFrame(*frame));
    }
    ASSERT_TRUE(runUntil([&] { return decodedCount() >= frameCount; }));

    std::lock_guard guard(decodedMutex);
    ASSERT_EQ(decoded.size(), frameCount);
    for (std::size_t index = 0; index < frameCount; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(decoded[index].width, 320);
        EXPECT_EQ(decoded[index].height, 240);
        EXPECT_EQ(decoded[index].lumaPlane.size(), 320u * 240u);
        // Shown a lead after the moment of capture on the host clock (the measured offset is within tens of
        // milliseconds of the real one; the lead lies between 8 and 120 ms).
        const auto shownAfterCapture =
            decoded[index].presentationTimeNanoseconds - static_cast<std::int64_t>(sentAt[index]);
        EXPECT_GE(shownAfterCapture, -50'000'000);
        EXPECT_LE(shownAfterCapture, 170'000'000);
        if (index > 0) {
            EXPECT_GT(decoded[index].presentationTimeNanoseconds,
                      decoded[index - 1].presentationTimeNanoseconds);
        }
    }
    run(headset.endPersonaCameraStream());
    run(headset.disconnect());
}

// The same headset finding the host through a real avahi-daemon: only inside the private network namespace
// that run-in-netns.sh makes (CTest runs it there); elsewhere it skips.
class HeadsetSimulatorOverAvahiTest : public HeadsetSimulatorOverQuicTest {
protected:
    void SetUp() override {
        if (std::getenv("QUILLBRIDGE_AVAHI_NETNS_SCRIPT") == nullptr) {
            GTEST_SKIP() << "needs the private network namespace of run-in-netns.sh";
        }
        HeadsetSimulatorOverQuicTest::SetUp();
    }

    void TearDown() override {
        if (broadcaster) {
            HeadsetSimulatorOverQuicTest::TearDown();
        }
    }

    void configure(ScreenStreamBroadcasterDependencies& dependencies) override {
        dependencies.makeAdvertiser = [] { return std::make_unique<AvahiServiceAdvertiser>(); };
        dependencies.makeBrowser = [] { return std::make_unique<AvahiServiceBrowser>(); };
        // The namespace's daemon publishes on IPv4 loopback; the namespace has the host's own port to
        // itself, which every listener run advertises again (as in production).
        dependencies.bindAddress = "127.0.0.1";
        dependencies.listenPort = 49555;
    }

    HostLocator browsedHost() {
        return ServiceBrowserHostLocator([] { return std::make_unique<AvahiServiceBrowser>(); }).locator();
    }
};

TEST_F(HeadsetSimulatorOverAvahiTest, FindsTheAdvertisedHostToPairAndAgainToReconnect) {
    headsets.push_back(std::make_unique<HeadsetSimulator>(context.get_executor(), browsedHost()));
    auto& headset = *headsets.back();
    pair(headset);
    EXPECT_EQ(headset.pairedHost()->peerID, broadcaster->localPeerIdentity().id);
    run(headset.disconnect());
    // The listener runs again after the session and is advertised again; the headset finds it anew.
    run(headset.reconnect());
    EXPECT_TRUE(headset.isConnected());
    run(headset.disconnect());
}

// A second headset that connects straight to where the first one found the host, right after the first one's
// session: it is there before the host is advertised again, and the host coming back on the network meanwhile
// tells nothing that would end its pairing (a `listening` ends a session for the user interface).
TEST_F(HeadsetSimulatorOverAvahiTest, ASecondHeadsetStraightAfterASessionPairsWhileTheHostComesBack) {
    using State = ScreenStreamBroadcaster::State;
    headsets.push_back(std::make_unique<HeadsetSimulator>(context.get_executor(), browsedHost()));
    auto& first = *headsets.back();
    pair(first);
    ASSERT_TRUE(first.hostEndpoint().has_value());
    EXPECT_EQ(*first.hostEndpoint(), (HostEndpoint{"127.0.0.1", 49555}));
    run(first.sendReceiverReady());
    ASSERT_TRUE(runUntil([&] { return isConnectedState(); }));
    HeadsetSimulator::Options options;
    options.displayName = "Second Headset";
    headsets.push_back(std::make_unique<HeadsetSimulator>(
        context.get_executor(), fixedHostLocator(first.hostEndpoint()->address, first.hostEndpoint()->port),
        options));
    auto& second = *headsets.back();

    std::vector<State> states;
    const auto taken = [&](State::Kind kind) {
        while (broadcaster->updates().bufferedCount() > 0) {
            if (auto state = run(broadcaster->updates().next())) {
                states.push_back(*state);
            }
        }
        return std::ranges::any_of(states, [kind](const State& state) { return state.kind == kind; });
    };
    ScopedLogCapture logs(LogLevel::info);
    const auto advertisedAgain = [&] {
        return std::ranges::any_of(logs.messages("ServiceDiscovery"), [](const std::string& message) {
            return message.starts_with("Published service");
        });
    };
    run(first.disconnect());
    // The session's end is told, and the listener starts again (checking the network first).
    ASSERT_TRUE(runUntil([&] { return taken(State::Kind::localNetworkPermissionChecking); }));
    EXPECT_EQ(states.front(), State::listening());
    states.clear();

    run(second.connect());
    pairFinished = false;
    asio::co_spawn(context, second.pair(), [this](std::exception_ptr error) {
        pairFailure = error;
        pairFinished = true;
    });
    ASSERT_TRUE(runUntil([&] { return second.pairingCode().has_value() || pairFinished; }));
    ASSERT_TRUE(second.pairingCode().has_value());
    const std::string code = *second.pairingCode();
    // Only this order shows anything. A machine slow enough to let the host be advertised first still pairs
    // the second headset, and the test reports a skip.
    const bool orderMissed = advertisedAgain();
    if (!orderMissed) {
        // The host is back on the network while the code waits: advertised, and its probe sees that.
        ASSERT_TRUE(
            runUntil([&] { return advertisedAgain() && taken(State::Kind::localNetworkPermissionGranted); }));
        runFor(100ms);
        taken(State::Kind::listening);
        EXPECT_EQ(states, std::vector<State>{State::localNetworkPermissionGranted()});
    }

    // The headset shows its code as it sends its challenge: the host takes the code once its prompt is out.
    std::optional<PairingPrompt> prompt;
    ASSERT_TRUE(runUntil([&] {
        while (broadcaster->pairingPrompts().bufferedCount() > 0) {
            if (auto value = run(broadcaster->pairingPrompts().next()); value && *value) {
                prompt = *value;
            }
        }
        return (prompt && prompt->peerName == second.identity().name) || pairFinished;
    }));
    run(broadcaster->submitPairingCode(code));
    ASSERT_TRUE(runUntil([&] { return pairFinished; }));
    if (pairFailure) {
        std::rethrow_exception(pairFailure);
    }
    EXPECT_EQ(second.pairedHost()->peerID, broadcaster->localPeerIdentity().id);
    if (orderMissed) {
        GTEST_SKIP() << "the second headset came after the host was advertised again: its prompt staying up "
                        "was not tested";
    }
}

// What the host would announce and send for the test encoder's format and frames.
VideoFormatDescriptionMessage videoFormatOf(const PersonaCameraFormatDescriptionMessage& camera) {
    VideoFormatDescriptionMessage format;
    format.codec = camera.codec;
    format.width = camera.width;
    format.height = camera.height;
    format.nalUnitHeaderLength = camera.nalUnitHeaderLength;
    format.parameterSets = camera.parameterSets;
    return format;
}

VideoFrameStreamHeader streamHeaderOf(const EncodedVideoFrame& frame) {
    VideoFrameStreamHeader header;
    header.frameID = frame.frameID;
    header.presentationTimeNanoseconds = frame.presentationTimeNanoseconds;
    header.payloadByteCount = static_cast<std::uint32_t>(frame.payload.size());
    header.isKeyFrame = frame.isKeyFrame;
    return header;
}

TEST(PersonaCameraTestEncoderTest, FramesDecodeToTheirColourFromTheAnnouncedParameterSets) {
    auto encoder = PersonaCameraTestEncoder::make(96, 64);
    ASSERT_TRUE(encoder);
    std::unique_ptr<VideoStreamDecoder> decoder;
    const std::uint8_t colours[][3] = {{250, 20, 20}, {20, 250, 20}, {20, 20, 250}, {128, 128, 128}};
    std::uint64_t frameID = 0;
    for (const auto& colour : colours) {
        const auto frame = encoder->encode(colour[0], colour[1], colour[2], frameID, frameID * 33'333'333);
        ASSERT_TRUE(frame && encoder->format());
        EXPECT_TRUE(frame->isKeyFrame);
        if (!decoder) {
            decoder = VideoStreamDecoder::make(videoFormatOf(*encoder->format()));
            ASSERT_TRUE(decoder);
        }
        const auto picture = decoder->decode(streamHeaderOf(*frame), frame->payload);
        ASSERT_TRUE(picture) << decoder->lastError();
        EXPECT_EQ(picture->frameID, frameID);
        EXPECT_EQ(picture->presentationTimeNanoseconds, frameID * 33'333'333);
        EXPECT_EQ(picture->width, 96);
        EXPECT_EQ(picture->height, 64);
        const auto average = picture->averageRgb();
        EXPECT_NEAR(average.red, colour[0], 6) << frameID;
        EXPECT_NEAR(average.green, colour[1], 6) << frameID;
        EXPECT_NEAR(average.blue, colour[2], 6) << frameID;
        ++frameID;
    }

    // A frame whose length prefix runs past its end is refused, not read beyond.
    VideoFrameStreamHeader header;
    header.frameID = 9;
    header.isKeyFrame = true;
    const Bytes broken{0, 0, 0, 40, 0x65, 1, 2};
    EXPECT_FALSE(decoder->decode(header, broken));
    EXPECT_FALSE(decoder->lastError().empty());
}

TEST(VideoStreamDecoderTest, PicturesHandedBackLendTheirPlanesToTheNextPictureOfAnySizeAndDepth) {
    struct Stream {
        int width;
        int height;
        PersonaCameraTestEncoder::Options options;
        std::uint8_t colour[3];
    };
    // Each picture goes back to the next stream's decoder: same size, smaller, 10-bit, larger again.
    const Stream streams[] = {
        {96, 64, {}, {250, 20, 20}},  {96, 64, {}, {20, 250, 20}},
        {48, 32, {}, {20, 20, 250}},  {64, 48, {StreamCodec::hevc, 1, true, false}, {200, 200, 40}},
        {96, 64, {}, {40, 200, 200}},
    };
    std::optional<DecodedVideoFrame> previous;
    std::uint64_t frameID = 7;
    for (const auto& stream : streams) {
        SCOPED_TRACE(std::to_string(stream.width) + "x" + std::to_string(stream.height) +
                     (stream.options.tenBit ? " 10-bit" : ""));
        auto encoder = PersonaCameraTestEncoder::make(stream.width, stream.height, stream.options);
        ASSERT_TRUE(encoder);
        const auto frame =
            encoder->encode(stream.colour[0], stream.colour[1], stream.colour[2], frameID, frameID * 1'000);
        ASSERT_TRUE(frame && encoder->format());
        auto decoder = VideoStreamDecoder::make(videoFormatOf(*encoder->format()));
        ASSERT_TRUE(decoder);

        const std::uint8_t* lentLuma = nullptr;
        bool lentIsLargeEnough = false;
        if (previous) {
            lentLuma = previous->luma.data();
            lentIsLargeEnough =
                previous->luma.size() >= static_cast<std::size_t>(stream.width * stream.height);
            decoder->recycle(std::move(*previous));
        }
        auto picture = decoder->decode(streamHeaderOf(*frame), frame->payload);
        ASSERT_TRUE(picture) << decoder->lastError();
        if (lentIsLargeEnough) {
            EXPECT_EQ(picture->luma.data(), lentLuma);
        }
        EXPECT_EQ(picture->frameID, frameID);
        EXPECT_EQ(picture->presentationTimeNanoseconds, frameID * 1'000);
        EXPECT_EQ(picture->width, stream.width);
        EXPECT_EQ(picture->height, stream.height);
        EXPECT_EQ(picture->luma.size(), static_cast<std::size_t>(stream.width * stream.height));
        EXPECT_EQ(picture->chromaBlue.size(), static_cast<std::size_t>(stream.width * stream.height / 4));
        EXPECT_EQ(picture->chromaRed.size(), picture->chromaBlue.size());
        // Every sample is this picture's: the whole picture and its last corner show its colour.
        for (const auto& average :
             {picture->averageRgb(), picture->averageRgb(stream.width - 8, stream.height - 8, 8, 8)}) {
            EXPECT_NEAR(average.red, stream.colour[0], 6);
            EXPECT_NEAR(average.green, stream.colour[1], 6);
            EXPECT_NEAR(average.blue, stream.colour[2], 6);
        }
        previous = std::move(picture);
        ++frameID;
    }
}

TEST(ServiceBrowserHostLocatorTest, ResolvesTheAdvertisedHostAndGivesUpWhenThereIsNone) {
    asio::io_context context;
    FakeServiceDiscovery discovery;
    ServiceBrowserHostLocator::Options options;
    options.timeout = 200ms;
    ServiceBrowserHostLocator locator([&] { return discovery.makeBrowser(); }, options);

    std::optional<HostEndpoint> found;
    std::exception_ptr failure;
    asio::co_spawn(context, locator.locate(), [&](std::exception_ptr error, HostEndpoint endpoint) {
        failure = error;
        found = endpoint;
    });
    context.run();
    EXPECT_TRUE(failure);

    auto advertiser = discovery.makeAdvertiser();
    advertiser->start({"Loopback Host", "_quillbridge._udp", {}, 50123}, [](const ServiceDiscoveryState&) {});
    failure = nullptr;
    context.restart();
    asio::co_spawn(context, locator.locate(), [&](std::exception_ptr error, HostEndpoint endpoint) {
        failure = error;
        found = endpoint;
    });
    context.run();
    ASSERT_FALSE(failure);
    EXPECT_EQ(found->port, 50123);
    EXPECT_FALSE(found->address.empty());
    advertiser->stop();
}

}  // namespace
}  // namespace quillbridge
