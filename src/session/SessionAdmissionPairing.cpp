/*
 * Carries a pairing attempt from the headset's start message through its challenge, the code the
 * user types, the headset's response and confirmation, and rejected rounds, handing every check to
 * HostPairingExchange. Each refusal becomes a pairingRejected message and a false return, which
 * tells the caller to end the session. The handlers share the open attempt in pairingExchange_ (at
 * most one per session), the prompt in currentPairingPrompt_, the expiry task and
 * isVerifyingPairingCode_. Every step that suspends (a write, an off-strand code check, a
 * peer-store write) first records the session ID. Afterwards it checks that ID, and often the
 * attempt too, before touching state again, since the session may have ended or the attempt been
 * cancelled meanwhile.
 */
#include "session/SessionAdmission.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "session/SessionErrors.hpp"

// Pairing on the session: the attempt the headset opens, its rounds with the code the user types on the
// host, the prompt the user interface shows, the attempt's expiry, its cancellation on the host, the
// acceptance, and forgetting a paired headset.

namespace quillbridge {

// Used only on paths that already end the session, so a failed write is swallowed and the caller's
// own return value decides.
asio::awaitable<void> SessionAdmission::sendPairingRejectedIgnoringFailure(PairingFailureReason reason) {
    try {
        const StreamControlMessage outgoing =
            StreamControlMessage::make<StreamControlMessage::Case::pairingRejected>(reason);
        co_await sendInline(outgoing);
    } catch (const std::exception&) {
        // The session ends anyway.
    }
}

// Logs a write failure and turns it into false, so handlers can return the result directly as "end
// the session".
asio::awaitable<bool> SessionAdmission::sendPairingMessage(const StreamControlMessage& message) {
    try {
        co_await sendInline(message);
    } catch (const std::exception& error) {
        logger_.error("Failed to send a pairing message: ", error.what());
        co_return false;
    }
    co_return true;
}

// The stored copy is the one the expiry and the verifying state later copy and change.
void SessionAdmission::publishPairingPrompt(std::optional<PairingPrompt> prompt) {
    currentPairingPrompt_ = std::move(prompt);
    yieldCurrentPairingPrompt();
}

// Cancels the timer, then replaces its handle with an empty Task so no stale timer stays held.
void SessionAdmission::cancelPairingCodeExpiry() {
    pairingCodeExpiryTask_.cancel();
    pairingCodeExpiryTask_ = Task();
}

// The remaining time is measured with currentDate(), so a manual clock moves it; a deadline
// already past gives no delay. For example, expiresAt 100 s and now 130 s gives max(0, -30) = 0,
// and the expiry runs at once. Each call first cancels the previous timer, so only the latest
// deadline counts.
void SessionAdmission::schedulePairingCodeExpiry(const Uuid& attemptID, Date expiresAt) {
    cancelPairingCodeExpiry();
    const double seconds =
        std::max(0.0, expiresAt.secondsSinceReferenceDate - currentDate().secondsSinceReferenceDate);
    const auto delay = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
    pairingCodeExpiryTask_ = Task::spawn(
        strand_.executor(),
        [this, weakOwner = strand_.weakKeepAlive(), attemptID, delay,
         clock = dependencies_.clock]() -> asio::awaitable<void> {
            co_await clock->sleepFor(delay);
            // If the strand's owner is gone when the sleep ends, the timer does nothing.
            auto owner = weakOwner.lock();
            if (!owner) {
                co_return;
            }
            // The expiry ends the session, whose teardown cancels this task: it runs as a task of its own.
            strand_.spawnDetached("pairing code expiry", [this, owner, attemptID]() -> asio::awaitable<void> {
                // The attempt ID travels along, so an expiry that belongs to a replaced attempt is
                // ignored.
                co_await expirePairingCode(attemptID);
            });
        },
        "pairing code expiry timer");
}

asio::awaitable<void> SessionAdmission::expirePairingCode(Uuid attemptID) {
    // A stale timer finds no attempt, or an attempt with another ID, and changes nothing.
    if (!pairingExchange_ || pairingExchange_->start().attemptID != attemptID) {
        co_return;
    }
    logger_.info("The pairing code expired");
    if (currentPairingPrompt_) {
        PairingPrompt expired = *currentPairingPrompt_;
        expired.isExpired = true;
        expired.isVerifying = false;
        publishPairingPrompt(expired);
    }
    // The timer has already fired; its handle is dropped so nothing holds it.
    pairingCodeExpiryTask_ = Task();
    // Captured before the rejection is written: if another session is current by the time the
    // write returns, it is left alone.
    const Uuid sessionID = session_.sessionID();
    co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::expired);
    if (session_.sessionID() == sessionID) {
        // The expired prompt stays on screen.
        co_await endSessionNow(false);
    }
}

asio::awaitable<bool> SessionAdmission::handlePairingStart(const PairingStartMessage& message) {
    // The set-up time-out does not run while the user types the code.
    ending_.cancelSessionSetupTimeout();

    // One attempt per session, and HostPairingExchange::begin needs the host's signing key.
    if (pairingExchange_ || !localSigningPrivateKey_) {
        logger_.error(pairingExchange_ ? "Refusing a second pairing attempt in the same session"
                                       : "Cannot pair without a local signing key");
        co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::failed);
        co_return false;
    }
    // A headset already paired under this ID brings its stored signing key; begin compares against
    // it and may report identityChanged.
    std::optional<Bytes> pairedKey;
    if (auto stored = peerStore_->peer(message.peerID)) {
        pairedKey = stored->signingPublicKey;
    }
    auto begun =
        HostPairingExchange::begin(message, currentHello_, localPeerIdentity_, *localSigningPrivateKey_,
                                   pairedKey, tlsCertificateDER_, pendingPeerCertificate_, currentDate());
    if (!begun) {
        const bool identityChanged = begun.error() == HostPairingExchange::BeginFailure::identityChanged;
        logger_.error(identityChanged ? "Refusing to pair: the headset presents another signing key"
                                      : "Refusing to pair: the pairing start does not fit the session");
        co_await sendPairingRejectedIgnoringFailure(identityChanged ? PairingFailureReason::identityChanged
                                                                    : PairingFailureReason::failed);
        co_return false;
    }
    pairingExchange_ = std::move(begun->exchange);
    // The expiry is scheduled before the challenge is written, so an attempt whose write stalls
    // still expires.
    schedulePairingCodeExpiry(message.attemptID, pairingExchange_->expiresAt());
    logger_.info("Pairing attempt opened by ", privateValue(message.displayName));
    const Uuid sessionID = session_.sessionID();
    const StreamControlMessage outgoing =
        StreamControlMessage::make<StreamControlMessage::Case::pairingChallenge>(begun->challenge);
    const bool sent = co_await sendPairingMessage(outgoing);
    if (!sent) {
        // After a session change, the session's end has already dropped the attempt, and a newer
        // attempt must not be touched.
        if (session_.sessionID() == sessionID) {
            pairingExchange_.reset();
            cancelPairingCodeExpiry();
        }
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> SessionAdmission::handlePairingClientChallenge(
    const PairingClientChallengeMessage& message) {
    // Either no attempt is open or the exchange refuses the challenge; both reject and end the
    // session.
    std::optional<HostPairingExchange::PromptInfo> info;
    if (pairingExchange_) {
        info = pairingExchange_->receiveClientChallenge(message, currentDate());
    }
    if (!info) {
        co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::failed);
        co_return false;
    }
    // Rescheduled with the deadline this challenge yields, replacing the one set when the attempt
    // opened.
    schedulePairingCodeExpiry(info->attemptID, info->expiresAt);
    // The prompt appears only now, once the headset's challenge is accepted.
    publishPairingPrompt(PairingPrompt{info->attemptID, info->peerID, info->peerName, info->remainingAttempts,
                                       info->expiresAt, false, false});
    co_return true;
}

asio::awaitable<bool> SessionAdmission::handlePairingClientResponse(
    const PairingClientResponseMessage& message) {
    std::optional<PairingServerConfirmationMessage> confirmation;
    if (pairingExchange_) {
        confirmation = pairingExchange_->receiveClientResponse(message, currentDate());
    }
    if (!confirmation) {
        co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::failed);
        co_return false;
    }
    const StreamControlMessage outgoing =
        StreamControlMessage::make<StreamControlMessage::Case::pairingServerConfirmation>(*confirmation);
    // The write's success is the handler's result.
    co_return co_await sendPairingMessage(outgoing);
}

asio::awaitable<bool> SessionAdmission::handlePairingClientConfirmation(
    const PairingClientConfirmationMessage& message) {
    std::optional<HostPairingExchange::Acceptance> acceptance;
    if (pairingExchange_) {
        acceptance = pairingExchange_->receiveClientConfirmation(message, currentDate());
    }
    if (!acceptance) {
        co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::failed);
        co_return false;
    }
    const Uuid sessionID = session_.sessionID();
    // The headset hears of the acceptance before anything is stored: a pairing it never learnt of must not
    // be remembered.
    const StreamControlMessage outgoing =
        StreamControlMessage::make<StreamControlMessage::Case::pairingAccepted>(acceptance->message);
    if (!co_await sendPairingMessage(outgoing)) {
        co_return false;
    }
    if (session_.sessionID() != sessionID || !pairingExchange_) {
        // Cancelled or ended while the acceptance was written.
        co_return false;
    }
    // The attempt is decided: it can no longer expire.
    cancelPairingCodeExpiry();
    // The record is captured by value, because the write may run on a blocking-work worker after
    // this frame has moved on.
    std::function<void(PairedPeerStore&)> save = [record = acceptance->peerRecord](PairedPeerStore& store) {
        store.upsert(record);
    };
    co_await writePeerStore(std::move(save));
    if (session_.sessionID() != sessionID || !pairingExchange_) {
        // Cancelled or ended while the record was saved.
        co_return false;
    }
    // Order matters: the prompt is cleared, the attempt is dropped and the gate opened before the
    // certificate rotation is sent.
    publishPairingPrompt(std::nullopt);
    pairingExchange_.reset();
    isAuthorized_ = true;
    // The newly paired headset now has the usual time to report that it is ready.
    ending_.restartSessionSetupTimeout();
    logger_.info("Paired with ", privateValue(acceptance->peerRecord.name));
    co_await sendCertificateRotation(acceptance->peerRecord.id);
    co_return true;
}

asio::awaitable<bool> SessionAdmission::continuePairingExchange(const PairingRoundRejectedMessage& message) {
    if (!pairingExchange_) {
        co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::failed);
        co_return false;
    }
    // newRound keeps the session going; rejected means too many wrong codes; ignored falls through
    // to a plain failure.
    switch (pairingExchange_->receiveRoundRejected(message, currentDate())) {
        case RoundRejectionOutcome::newRound:
            co_return true;
        case RoundRejectionOutcome::rejected:
            logger_.error("Pairing refused after too many wrong codes");
            co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::tooManyAttempts);
            co_return false;
        case RoundRejectionOutcome::ignored:
            break;
    }
    co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::failed);
    co_return false;
}

asio::awaitable<void> SessionAdmission::submitPairingCode(std::string code) {
    // A code submitted while another is still being checked returns at once, without being queued.
    if (!pairingExchange_ || isVerifyingPairingCode_) {
        co_return;
    }
    const Uuid sessionID = session_.sessionID();
    const Uuid attemptID = pairingExchange_->start().attemptID;
    // The prepared computation is moved into the job, so the job carries everything it runs and
    // does not reach back into the exchange.
    auto computation = pairingExchange_->prepareCodeSubmission(code, currentDate());
    if (!computation) {
        // Not six digits, or no round waits for a code: the prompt stays as it is.
        co_return;
    }

    isVerifyingPairingCode_ = true;
    HostPairingExchange::CodeComputation::Result result;
    std::exception_ptr failure;
    // With a pool, the key derivation runs on a worker while the strand handles other messages;
    // without one, it runs in place.
    if (dependencies_.blockingWork != nullptr) {
        auto work = [prepared = std::move(*computation)] { return prepared.run(); };
        try {
            result = co_await runBlocking(*dependencies_.blockingWork, "pairing code check", std::move(work));
        } catch (...) {
            // The failure is kept and reported only if the attempt is still current afterwards.
            failure = std::current_exception();
        }
    } else {
        result = computation->run();
    }
    // Cleared before any return, so a later code can be submitted whatever happens below.
    isVerifyingPairingCode_ = false;
    // The attempt may have ended, been cancelled or replaced meanwhile.
    if (session_.sessionID() != sessionID || !pairingExchange_ ||
        pairingExchange_->start().attemptID != attemptID) {
        co_return;
    }
    // A failed check is only logged; the attempt and the prompt stay, and the user may type the
    // code again.
    if (failure) {
        logger_.error("Could not check the pairing code: ", errorDescription(failure));
        co_return;
    }

    auto outcome = pairingExchange_->completeCodeSubmission(std::move(result), currentDate());
    switch (outcome.kind) {
        case HostPairingExchange::CodeSubmissionOutcome::Kind::ignored:
            co_return;
        // A wrong or unusable code ends the session and clears the prompt, unless another session
        // has started meanwhile.
        case HostPairingExchange::CodeSubmissionOutcome::Kind::failed:
            co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::failed);
            if (session_.sessionID() == sessionID) {
                co_await endSessionNow(true);
            }
            co_return;
        case HostPairingExchange::CodeSubmissionOutcome::Kind::sendServerChallenge:
            break;
    }
    // The prompt shows verifying before the host's challenge is written, and stays that way until
    // the headset answers.
    if (currentPairingPrompt_) {
        PairingPrompt verifying = *currentPairingPrompt_;
        verifying.isVerifying = true;
        publishPairingPrompt(verifying);
    }
    const StreamControlMessage outgoing =
        StreamControlMessage::make<StreamControlMessage::Case::pairingServerChallenge>(
            *outcome.serverChallenge);
    const bool sent = co_await sendPairingMessage(outgoing);
    if (!sent && session_.sessionID() == sessionID) {
        co_await endSessionNow(true);
    }
}

asio::awaitable<void> SessionAdmission::cancelPairing() {
    // Read before the prompt is cleared, because both paths clear it and cancel the expiry.
    const bool isAttemptOpen = pairingExchange_ != nullptr;
    cancelPairingCodeExpiry();
    publishPairingPrompt(std::nullopt);
    if (!isAttemptOpen) {
        // Only a prompt left over from an ended attempt is dismissed; whatever session runs now (another
        // headset, or the same one reconnected) is not this prompt's to end.
        co_return;
    }
    logger_.info("Pairing cancelled on the host");
    const Uuid sessionID = session_.sessionID();
    // The headset hears the cancellation before its session ends.
    co_await sendPairingRejectedIgnoringFailure(PairingFailureReason::canceled);
    if (session_.sessionID() == sessionID) {
        co_await endSessionNow(true);
    }
}

asio::awaitable<void> SessionAdmission::forgetPairedPeer(Uuid id) {
    // The removal runs whichever session is current, and whether or not the headset is connected.
    std::function<void(PairedPeerStore&)> remove = [id](PairedPeerStore& store) { store.removePeer(id); };
    co_await writePeerStore(std::move(remove));
    // Asked once the removal is saved: the session may have changed meanwhile, and the forgotten headset
    // may even have come back.
    const bool isCurrentHeadset = currentHello_ && currentHello_->peerID == id;
    if (!isCurrentHeadset) {
        co_return;
    }
    // The ending runs as a detached task holding a strong keep-alive, so the caller returns
    // without waiting for the session's teardown.
    strand_.spawnDetached("pairing removal", [this, owner = strand_.keepAlive()]() -> asio::awaitable<void> {
        std::optional<ScreenStreamBroadcasterState> removed =
            ScreenStreamBroadcasterState::failed("Pairing removed");
        co_await ending_.endSession(std::move(removed), true);
    });
}
}  // namespace quillbridge
