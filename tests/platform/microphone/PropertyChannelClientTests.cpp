// The host's side of the microphone program's property channel against channel servers that misbehave: late
// and unsolicited answers, a server that stops reading, a server of another user. And the microphone
// installer's probe through it, which never holds up the main actor.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "app/SystemMicrophoneInstaller.hpp"
#include "core/BlockingWorkPool.hpp"
#include "core/SteadyClock.hpp"
#include "platform/linux/microphone/PropertyChannelMicrophoneAudioObjectSystem.hpp"
#include "support/RunUntil.hpp"
#include "virtual_devices/MicrophoneDeviceIdentifiers.hpp"
#include "virtual_devices/PropertyChannelMessage.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define QUILLBRIDGE_TEST_ASAN 1
#endif
#endif

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using namespace microphone;

// The bytes the process's allocator hands out now.
std::size_t heapBytesInUse() {
#ifdef QUILLBRIDGE_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

std::filesystem::path makeSocketDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillbridge-channel-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

int listenOn(const std::filesystem::path& path) {
    int descriptor = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (descriptor < 0 ||
        ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(descriptor, 8) != 0) {
        ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
    return descriptor;
}

bool sendMessage(int descriptor, const PropertyChannelMessage& message) {
    auto bytes = encodePropertyChannelMessage(message);
    return bytes && ::send(descriptor, bytes->data(), bytes->size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(bytes->size());
}

// A channel server on a thread of its own that accepts every connection and treats requests as told.
class ChannelServer {
public:
    enum class Behaviour {
        // Answers each request at once with the box 7.
        answer,
        // Answers the first request only when the next one comes, and every later one at once; before each
        // answer it sends the previous request's answer (again) and `flood` answers to requests never made.
        // Every answer carries a large value.
        answerLateAndUnsolicited,
        // Reads nothing and answers nothing.
        stopReading,
    };

    ChannelServer(std::filesystem::path path, Behaviour behaviour, int flood = 0)
        : behaviour_(behaviour), flood_(flood), listener_(listenOn(path)) {
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~ChannelServer() {
        static_cast<void>(::write(stop_[1], "x", 1));
        thread_.join();
        for (int descriptor : connections_)
            ::close(descriptor);
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    int acceptedConnections() const { return accepted_.load(); }

private:
    void run() {
        std::vector<pollfd> watched;
        for (;;) {
            watched.clear();
            watched.push_back({stop_[0], POLLIN, 0});
            watched.push_back({listener_, POLLIN, 0});
            if (behaviour_ != Behaviour::stopReading) {
                for (int descriptor : connections_)
                    watched.push_back({descriptor, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
                return;
            if (watched[0].revents != 0)
                return;
            if (watched[1].revents & POLLIN) {
                int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    connections_.push_back(connection);
                    ++accepted_;
                }
            }
            for (std::size_t index = 2; index < watched.size(); ++index) {
                if (watched[index].revents & POLLIN)
                    serve(watched[index].fd);
            }
        }
    }

    void serve(int descriptor) {
        std::vector<std::uint8_t> record(propertyChannelMaximumMessageByteCount + 1);
        ssize_t received = ::recv(descriptor, record.data(), record.size(), MSG_DONTWAIT);
        if (received <= 0)
            return;
        auto message = decodePropertyChannelMessage(
            std::span<const std::uint8_t>(record.data(), static_cast<std::size_t>(received)));
        const auto* request = message ? std::get_if<PropertyChannelRequest>(&*message) : nullptr;
        if (request == nullptr)
            return;
        if (behaviour_ == Behaviour::answer) {
            sendMessage(descriptor,
                        PropertyChannelResponse{request->requestID, status::ok, std::uint32_t{7}});
            return;
        }
        const PropertyChannelBytes large(64 * 1024, 0x5A);
        if (previousRequestID_) {
            sendMessage(descriptor, PropertyChannelResponse{*previousRequestID_, status::ok, large});
        }
        previousRequestID_ = request->requestID;
        for (int index = 0; index < flood_; ++index) {
            sendMessage(descriptor, PropertyChannelResponse{request->requestID + 1000 + std::uint32_t(index),
                                                            status::ok, large});
        }
        if (request->requestID == 1) {
            return;
        }
        // The answer: the request's own identifier, in a value as large as the others.
        PropertyChannelBytes answer = large;
        std::memcpy(answer.data(), &request->requestID, sizeof(request->requestID));
        sendMessage(descriptor, PropertyChannelResponse{request->requestID, status::ok, answer});
    }

    const Behaviour behaviour_;
    const int flood_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> connections_;
    std::optional<std::uint32_t> previousRequestID_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

class PropertyChannelClientTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::filesystem::path directory = makeSocketDirectory();
    std::filesystem::path socketPath = directory / "channel";
};

TEST_F(PropertyChannelClientTest, LateAndUnsolicitedAnswersAreDroppedAndMemoryStaysFlat) {
    ChannelServer server(socketPath, ChannelServer::Behaviour::answerLateAndUnsolicited, 40);
    PropertyChannelMicrophoneAudioObjectSystem channel(socketPath.string(), 2000ms);
    // The first request is answered only after its time-out: it fails with 'what'.
    auto unanswered = channel.diagnostics(1);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), status::unspecified);
    // Each later request gets its own answer, not the late or repeated one before it nor any of the
    // unsolicited ones.
    auto call = [&channel](std::uint32_t requestID) {
        auto value = channel.deviceList();
        ASSERT_TRUE(value) << "request " << requestID;
        ASSERT_FALSE(value->empty());
        EXPECT_EQ(value->front(), requestID);
    };
    call(2);
    call(3);
    const std::size_t before = heapBytesInUse();
    for (std::uint32_t requestID = 4; requestID < 34; ++requestID) {
        call(requestID);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // 30 requests, each after 41 unwanted answers of 64 KiB: 77 MiB if they were kept.
    const std::size_t after = heapBytesInUse();
    EXPECT_LT(after, before + 8 * 1024 * 1024) << "grew by " << (after - before) << " bytes";
}

TEST_F(PropertyChannelClientTest, AServerThatStopsReadingCostsEachCallAtMostItsTimeOut) {
    ChannelServer server(socketPath, ChannelServer::Behaviour::stopReading);
    PropertyChannelMicrophoneAudioObjectSystem channel(socketPath.string(), 200ms);
    // Packets larger than half the socket's send buffer: the second one cannot be sent while the first waits
    // unread, so that call ends by its send time-out; the connection goes and the next call connects anew.
    const std::vector<std::uint8_t> packet(150 * 1024, 1);
    for (int index = 0; index < 4; ++index) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(channel.setAudioPacket(2, packet), status::unspecified);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Bounded, not measured: without a send time-out the call would wait for ever.
        EXPECT_LT(elapsed, 200ms + 2s);
    }
    EXPECT_GE(server.acceptedConnections(), 2);
}

TEST_F(PropertyChannelClientTest, AServerOfAnotherUserIsRefused) {
    // Faked: this process's own server, but another user expected.
    {
        ChannelServer server(socketPath, ChannelServer::Behaviour::answer);
        PropertyChannelMicrophoneAudioObjectSystem mismatched(socketPath.string(), 200ms, ::geteuid() + 1);
        EXPECT_FALSE(mismatched.translateUIDToBox(boxUID));
        PropertyChannelMicrophoneAudioObjectSystem matching(socketPath.string(), 200ms);
        EXPECT_EQ(matching.translateUIDToBox(boxUID), ObjectID{7});
    }
    std::filesystem::remove(socketPath);

    // Real: a server that listens as another user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "serving as another user needs root";
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The credentials a client sees are the listener's when it began to listen.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 1) != 0)
            ::_exit(2);
        int connection = ::accept(listener, nullptr, nullptr);
        char byte = 0;
        // 0: the client went without sending a request.
        ::_exit(connection >= 0 && ::recv(connection, &byte, 1, 0) == 0 ? 0 : 1);
    }
    ::close(listener);
    // Connecting before the child listens is refused; try until it does.
    PropertyChannelMicrophoneAudioObjectSystem channel(socketPath.string(), 200ms);
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        EXPECT_FALSE(channel.translateUIDToBox(boxUID));
        int status = 0;
        connected = ::waitpid(child, &status, WNOHANG) == child;
        if (connected) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (!connected) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "the other user's server was never reached";
    }
}

// The installer's probe runs on the blocking pool: while it waits on a server that reads nothing, the main
// actor goes on serving its events, and the answer comes back to it.
TEST_F(PropertyChannelClientTest, InstallerProbeNeverHoldsUpTheMainActor) {
    asio::io_context mainActor;
    BlockingWorkPool pool(1);
    std::atomic<bool> probing{false};
    std::atomic<bool> probeEnded{false};
    auto installer = SystemMicrophoneInstaller::create({
        .executor = mainActor.get_executor(),
        .clock = std::make_shared<SteadyClock>(),
        .resourcesDirectory = directory / "resources",
        .installedDriverDirectory = directory / "not installed",
        .isDriverLoaded =
            [&, path = socketPath.string()] {
                probing = true;
                PropertyChannelMicrophoneAudioObjectSystem channel(path, 1000ms);
                auto box = channel.translateUIDToBox(boxUID);
                probing = false;
                probeEnded = true;
                return box.has_value() && *box != 0;
            },
        .launch = [](const std::vector<std::string>&) { return false; },
        .packageHelper = {},
        .probeWork = &pool,
    });
    {
        ChannelServer server(socketPath, ChannelServer::Behaviour::stopReading);
        installer->refreshState();
        // The probe starts from the main actor and goes on without it.
        ASSERT_TRUE(runUntil(mainActor, [&] { return probing.load(); }));
        bool servedWhileProbing = false;
        bool served = false;
        asio::post(mainActor, [&] {
            servedWhileProbing = probing.load();
            served = true;
        });
        ASSERT_TRUE(runUntil(mainActor, [&] { return served; }));
        EXPECT_TRUE(servedWhileProbing);
        ASSERT_TRUE(runUntil(mainActor, [&] { return probeEnded.load(); }));
        pool.waitUntilIdle();
        mainActor.restart();
        mainActor.poll();
        EXPECT_FALSE(installer->restartIsRecommended());
    }
    std::filesystem::remove(socketPath);

    // A program that answers while the microphone is not installed: a restart is recommended, announced on
    // the main actor.
    ChannelServer server(socketPath, ChannelServer::Behaviour::answer);
    probeEnded = false;
    bool announced = false;
    installer->addObserver([&] { announced = installer->restartIsRecommended(); });
    installer->refreshState();
    ASSERT_TRUE(runUntil(mainActor, [&] { return announced; }));
    EXPECT_TRUE(installer->restartIsRecommended());
}

}  // namespace
}  // namespace quillbridge
