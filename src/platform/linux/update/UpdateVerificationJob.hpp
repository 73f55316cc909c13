#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "core/Bytes.hpp"
#include "platform/linux/update/UpdateArchiveVerifier.hpp"

class QObject;

namespace quillbridge {

// Checks a downloaded package (UpdateArchiveVerifier) on a thread of its own, so that the window stays
// responsive, and reports on the GUI thread: the bytes checked so far (coalesced: a report in flight carries
// the latest count), then the result once. Destroying the job stops the check, joins its thread and drops
// whatever it had not reported yet. Made and destroyed on the GUI thread; done may destroy the job.
class UpdateVerificationJob {
public:
    using Result = std::expected<void, UpdateArchiveFailure>;

    UpdateVerificationJob(std::filesystem::path file, std::uint64_t expectedLength, Bytes signature,
                          Bytes publicKey, std::function<void(std::uint64_t checkedBytes)> progress,
                          std::function<void(Result)> done);
    ~UpdateVerificationJob();
    UpdateVerificationJob(const UpdateVerificationJob&) = delete;
    UpdateVerificationJob& operator=(const UpdateVerificationJob&) = delete;

private:
    void reportProgress();

    std::function<void(std::uint64_t)> progress_;
    std::function<void(Result)> done_;
    // Receives the reports on the GUI thread; alive_ turns false when the job goes.
    QObject* receiver_ = nullptr;
    std::shared_ptr<bool> alive_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> checked_{0};
    std::atomic<bool> progressPending_{false};
    std::thread thread_;
};

}  // namespace quillbridge
