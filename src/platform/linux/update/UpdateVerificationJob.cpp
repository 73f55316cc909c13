/*
 * Runs UpdateArchiveVerifier::verify on a thread that the constructor starts, and posts progress
 * and the result through queued calls to receiver_, a QObject made on the constructing thread. The
 * posted lambdas hold a copy of alive_ and do nothing once the destructor has cleared it.
 */
#include "platform/linux/update/UpdateVerificationJob.hpp"

#include <utility>

#include <QMetaObject>
#include <QObject>

namespace quillbridge {

UpdateVerificationJob::UpdateVerificationJob(std::filesystem::path file, std::uint64_t expectedLength,
                                             Bytes signature, Bytes publicKey,
                                             std::function<void(std::uint64_t)> progress,
                                             std::function<void(Result)> done)
    : progress_(std::move(progress)),
      done_(std::move(done)),
      receiver_(new QObject()),
      alive_(std::make_shared<bool>(true)) {
    thread_ = std::thread([this, file = std::move(file), expectedLength, signature = std::move(signature),
                           publicKey = std::move(publicKey)] {
        auto result = UpdateArchiveVerifier::verify(
            file, expectedLength, signature, publicKey,
            [this](std::uint64_t checked) {
                checked_.store(checked, std::memory_order_relaxed);
                // Only the first count since the last report posts a call. Later counts just
                // overwrite checked_, which the pending report reads when it runs.
                if (!progressPending_.exchange(true)) {
                    QMetaObject::invokeMethod(
                        receiver_,
                        [this, alive = alive_] {
                            if (*alive) {
                                reportProgress();
                            }
                        },
                        Qt::QueuedConnection);
                }
            },
            &stop_);
        QMetaObject::invokeMethod(
            receiver_,
            [this, alive = alive_, result] {
                // done_ is moved out before the call, so done may destroy the job without clearing
                // the callback it is running.
                if (!*alive || !done_) {
                    return;
                }
                auto done = std::move(done_);
                done_ = nullptr;
                // The last count first, so that the window shows the whole file checked.
                reportProgress();
                done(result);
            },
            Qt::QueuedConnection);
    });
}

UpdateVerificationJob::~UpdateVerificationJob() {
    // Setting stop first makes verify return at its next chunk, so the join does not wait for the
    // whole file.
    stop_.store(true);
    thread_.join();
    *alive_ = false;
    // Reports already queued find the job gone; the receiver goes once the event loop is back.
    receiver_->deleteLater();
}

void UpdateVerificationJob::reportProgress() {
    // Clearing the flag before reading the count means a count stored after the read posts a new
    // report.
    progressPending_.store(false);
    if (progress_) {
        progress_(checked_.load(std::memory_order_relaxed));
    }
}

}  // namespace quillbridge
