#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Logger.hpp"

namespace quillbridge {

// Keeps the messages logged under one category, for tests that check what a component logs.
class RecordingLogSink final : public LogSink {
public:
    explicit RecordingLogSink(std::string category) : category_(std::move(category)) {}

    void write(const LogRecord& record) override {
        std::lock_guard lock(mutex_);
        if (record.category == category_) {
            messages_.push_back(record.message);
        }
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    const std::string category_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace quillbridge
