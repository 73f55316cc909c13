#include "session/SessionAdmission.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "pairing/GeneratedTLSIdentity.hpp"
#include "pairing/P256PublicKey.hpp"

// What the admission stores: the writes to the paired-peer list, and certificate rotation in both directions
// (the host's own TLS identity, and the certificate a paired headset announces).

namespace quillbridge {

namespace {

// Whether the error only says that the caller stopped waiting for work on the blocking-work pool (its session
// ended): the work itself went on to its end.
bool isAbandonedWait(const std::exception& error) {
    const auto* systemError = dynamic_cast<const std::system_error*>(&error);
    return systemError != nullptr && systemError->code() == asio::error::operation_aborted;
}

// Applies one write to the paired-peer list; a failure is logged where it happens.
void applyPeerStoreWrite(PairedPeerStore& store, const std::function<void(PairedPeerStore&)>& write) {
    try {
        write(store);
    } catch (const std::exception& error) {
        Logger("ScreenStreamBroadcaster").error("Could not save the paired headsets: ", error.what());
    }
}

}  // namespace

// Peer-store writes.

asio::awaitable<void> SessionAdmission::writePeerStore(std::function<void(PairedPeerStore&)> write) {
    if (dependencies_.blockingWork == nullptr) {
        applyPeerStoreWrite(*peerStore_, write);
        pairedPeerChanges_->yield({});
        co_return;
    }
    // The job owns what it uses: a store of its own over the same settings and secrets, its turn (which ends
    // when the job ends or is dropped unrun) and the stream it announces the write on. It logs its own
    // failure, since its caller may stop waiting while it runs.
    auto work = [turn = peerStoreWriteOrder_->take(), defaults = dependencies_.defaults,
                 secrets = dependencies_.secrets, write = std::move(write),
                 changes = pairedPeerChanges_]() mutable {
        turn.wait();
        PairedPeerStore store(*defaults, *secrets, PairingRole::mac);
        applyPeerStoreWrite(store, write);
        turn.end();
        changes->yield({});
    };
    try {
        co_await runBlocking(*dependencies_.blockingWork, "paired headset record write", std::move(work));
    } catch (const std::exception& error) {
        if (!isAbandonedWait(error)) {
            logger_.error("Could not save the paired headsets: ", error.what());
        }
    }
}

asio::awaitable<void> SessionAdmission::updateStoredPeer(PairedPeerRecord record) {
    // Named before it is awaited (GCC 12 loses the captures of such a lambda written inside co_await).
    std::function<void(PairedPeerStore&)> update = [record = std::move(record)](PairedPeerStore& store) {
        if (store.peer(record.id)) {
            store.upsert(record);
        }
    };
    co_await writePeerStore(std::move(update));
}

// Certificate rotation.

asio::awaitable<void> SessionAdmission::sendCertificateRotation(Uuid peerID) {
    if (!localSigningPrivateKey_) {
        co_return;
    }
    const Uuid sessionID = session_.sessionID();
    std::optional<GeneratedTLSIdentity::RotateResult> rotated;
    if (dependencies_.blockingWork != nullptr) {
        auto work = [secrets = dependencies_.secrets, localID = localPeerIdentity_.id] {
            const std::lock_guard identityStore(identityStoreMutex());
            return GeneratedTLSIdentity::rotate(*secrets, localID);
        };
        try {
            rotated = co_await runBlocking(*dependencies_.blockingWork, "identity rotation", std::move(work));
        } catch (const std::exception& error) {
            if (!isAbandonedWait(error)) {
                logger_.error("Could not rotate the TLS identity: ", error.what());
            }
            co_return;
        }
    } else {
        const std::lock_guard identityStore(identityStoreMutex());
        rotated = GeneratedTLSIdentity::rotate(*dependencies_.secrets, localPeerIdentity_.id);
    }
    if (!*rotated) {
        logger_.error("Could not rotate the TLS identity: ", rotated->error());
        co_return;
    }
    GeneratedTLSIdentity::Loaded& identity = **rotated;
    auto signature = localSigningPrivateKey_->signature(SessionAuthentication::certificateSignaturePayload(
        localPeerIdentity_.id, peerID, identity.certificateDER));
    if (!signature) {
        logger_.error("Could not sign the rotated TLS certificate");
        co_return;
    }
    // The running listener keeps the old identity; the next listener run presents this one.
    tlsIdentity_ = identity.identity;
    tlsCertificateDER_ = identity.certificateDER;
    if (session_.sessionID() != sessionID) {
        co_return;
    }
    try {
        const StreamControlMessage outgoing =
            StreamControlMessage::make<StreamControlMessage::Case::certificateRotation>(
                CertificateRotationMessage{localPeerIdentity_.id, identity.certificateDER,
                                           std::move(*signature)});
        co_await sendInline(outgoing);
    } catch (const std::exception& error) {
        logger_.error("Failed to send the certificate rotation: ", error.what());
    }
}

asio::awaitable<bool> SessionAdmission::handleCertificateRotation(const CertificateRotationMessage& message) {
    const Uuid sessionID = session_.sessionID();
    if (!currentHello_ || currentHello_->peerID != message.peerID) {
        co_return false;
    }
    auto stored = peerStore_->peer(message.peerID);
    if (!stored) {
        co_return false;
    }
    const auto peerKey = P256PublicKey::fromRawRepresentation(stored->signingPublicKey);
    if (!peerKey ||
        !peerKey->isValidSignature(message.certificateSignature,
                                   SessionAuthentication::certificateSignaturePayload(
                                       message.peerID, localPeerIdentity_.id, message.certificateDER))) {
        logger_.error("Refusing the headset's certificate rotation: the signature does not verify");
        co_return false;
    }
    stored->tlsCertificate = message.certificateDER;
    stored->lastSeenAt = currentDate();
    co_await updateStoredPeer(std::move(*stored));
    // A session that ended while the record was saved is not this handler's to go on with.
    co_return session_.sessionID() == sessionID;
}

}  // namespace quillbridge
