/*
 * Implements the QUIC transport on a QuicRuntime and a QuicEndpointRegistry, both shared with the
 * closures it runs. listen() and connect() build a connection configuration on the caller's
 * coroutine, including the GnuTLS credentials, whose failure throws before any work starts. They
 * then hand a closure to runOnEngine, so the registry and its endpoints are touched only from
 * inside the runtime. The caller resumes with what the closure reports through its QuicCompletion.
 * The destructor moves the registry into the runtime's shutdown closure.
 */
#include "platform/linux/quic/LinuxQuicTransport.hpp"

#include <asio/ip/address.hpp>

#include "core/SecureRandom.hpp"
#include "platform/linux/quic/GnuTLSCredentials.hpp"
#include "platform/linux/quic/QuicCompletion.hpp"
#include "platform/linux/quic/QuicEndpointRegistry.hpp"
#include "platform/linux/quic/QuicHandles.hpp"
#include "platform/linux/quic/QuicRuntime.hpp"

namespace quillbridge {

namespace {

// The number of random bytes drawn for the reset key when Options gives none.
constexpr std::size_t statelessResetSecretLength = 32;

// A credential failure surfaces as a std::system_error with code handshakeFailed and the
// credential error as its message.
std::shared_ptr<GnuTLSCredentials> credentialsOrThrow(
    std::expected<std::shared_ptr<GnuTLSCredentials>, std::string> credentials) {
    if (!credentials) {
        throw std::system_error(make_error_code(QuicError::handshakeFailed), credentials.error());
    }
    return std::move(*credentials);
}

}  // namespace

LinuxQuicTransport::LinuxQuicTransport() : LinuxQuicTransport(Options{}) {}

LinuxQuicTransport::LinuxQuicTransport(Options options) : runtime_(std::make_shared<QuicRuntime>()) {
    // An empty secret means a random one. Two transports given the same configured secret can
    // reset each other's connections; random secrets never match.
    Bytes secret = options.statelessResetSecret.empty() ? secureRandomBytes(statelessResetSecretLength)
                                                        : std::move(options.statelessResetSecret);
    registry_ = std::make_shared<QuicEndpointRegistry>(runtime_, std::move(secret));
}

// The registry is moved into the closure, so both its shutDown() and the release of this reference
// happen inside runtime_->shutdown. The transport holds no reference to it afterwards.
LinuxQuicTransport::~LinuxQuicTransport() {
    runtime_->shutdown([registry = std::move(registry_)]() mutable {
        registry->shutDown();
        registry.reset();
    });
}

asio::awaitable<std::unique_ptr<QuicListener>> LinuxQuicTransport::listen(QuicListenerParameters parameters) {
    QuicEndpoint::ListenerConfiguration configuration;
    configuration.connection.isServer = true;
    configuration.connection.alpn = parameters.alpn;
    configuration.connection.idleTimeout = parameters.idleTimeout;
    configuration.connection.maximumDatagramFrameSize = parameters.maximumDatagramFrameSize;
    configuration.connection.credentials =
        credentialsOrThrow(GnuTLSCredentials::fromIdentity(parameters.identity));
    configuration.connection.certificateValidator = std::move(parameters.certificateValidator);

    // What the engine hands back: the endpoint and the generation returned by startListening,
    // which the listener handle is given along with it.
    struct Started {
        std::shared_ptr<QuicEndpoint> endpoint;
        std::uint64_t generation = 0;
    };
    // A local copy of the shared runtime, which the coroutine holds itself across the await.
    auto runtime = runtime_;
    // Named before the await: GCC 12 mishandles lambdas with captures built inside a co_await expression.
    auto start = [registry = registry_, address = parameters.bindAddress, port = parameters.port,
                  configuration = std::move(configuration)](QuicCompletion<Started> completion) mutable {
        std::error_code error;
        auto endpoint = registry->serverEndpoint(address, port, error);
        if (!endpoint) {
            completion.fail(error);
            return;
        }
        // serverEndpoint may return an endpoint that already exists for the address and port. Only
        // one that is listening now is refused, with addressInUse; any other one is started
        // listening again.
        if (endpoint->isListening()) {
            completion.fail(make_error_code(QuicError::addressInUse));
            return;
        }
        const auto generation = endpoint->startListening(std::move(configuration));
        completion.succeed(Started{std::move(endpoint), generation});
    };
    // Resumes here with the Started value that the closure passed to succeed().
    auto started = co_await runOnEngine<Started>(runtime, std::move(start));
    // Read after binding, so the reported port is the one actually bound, which differs from the
    // requested one when port 0 was asked for.
    const auto port = started.endpoint->localPort();
    co_return std::make_unique<QuicListenerHandle>(runtime, std::move(started.endpoint), started.generation,
                                                   port);
}

asio::awaitable<std::shared_ptr<QuicConnection>> LinuxQuicTransport::connect(
    QuicClientParameters parameters) {
    QuicConnectionConfiguration configuration;
    configuration.isServer = false;
    configuration.alpn = parameters.alpn;
    configuration.idleTimeout = parameters.idleTimeout;
    configuration.keepAliveInterval = parameters.keepAliveInterval;
    configuration.maximumDatagramFrameSize = parameters.maximumDatagramFrameSize;
    configuration.maximumUdpPayloadSize = parameters.maximumUdpPayloadSize;
    configuration.credentials =
        credentialsOrThrow(parameters.identity ? GnuTLSCredentials::fromIdentity(*parameters.identity)
                                               : GnuTLSCredentials::withoutIdentity());
    configuration.certificateValidator = std::move(parameters.serverCertificateValidator);
    std::error_code error;
    // host must be a numeric address: a host name is not resolved, and the parse error is thrown
    // here.
    const auto address = asio::ip::make_address(parameters.host, error);
    if (error) {
        throw std::system_error(error);
    }
    const asio::ip::udp::endpoint remote(address, parameters.port);

    auto runtime = runtime_;
    auto start = [registry = registry_, remote, configuration = std::move(configuration)](
                     QuicCompletion<std::shared_ptr<QuicConnection>> completion) mutable {
        std::error_code error;
        // The endpoint is chosen by address family alone; no local address or port is given for a
        // client.
        auto endpoint = registry->clientEndpoint(remote.address().is_v6(), error);
        if (!endpoint) {
            completion.fail(error);
            return;
        }
        // The completion moves into the endpoint's connect, which finishes it when the connection
        // succeeds or fails.
        endpoint->connect(remote, std::move(configuration), std::move(completion));
    };
    co_return co_await runOnEngine<std::shared_ptr<QuicConnection>>(runtime, std::move(start));
}

// The runtime measures this, as it owns the engine thread.
std::chrono::nanoseconds LinuxQuicTransport::engineCpuTime() const {
    return runtime_->threadCpuTime();
}

}  // namespace quillbridge
