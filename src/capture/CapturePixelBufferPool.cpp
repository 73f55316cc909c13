/*
 * Keeps buffer slots and a stack of free slot indices in a Storage block that is shared and
 * guarded by one mutex. Each acquired buffer is wrapped in a shared_ptr whose deleter holds that
 * Storage, so a return still works after the pool is destroyed. The destructor marks Storage
 * retired and frees the idle slots; a buffer returned later frees its own slot. liveBuffers_
 * counts allocations across every pool in the process.
 */
#include "capture/CapturePixelBufferPool.hpp"

namespace quillbridge {

CapturePixelBufferPool::CapturePixelBufferPool(std::size_t bufferSize, std::size_t capacity)
    : bufferSize_(bufferSize), capacity_(capacity), storage_(std::make_shared<Storage>()) {
    storage_->buffers.reserve(capacity);
    for (std::size_t index = 0; index < capacity; ++index) {
        // Allocated on first use, so a pool sized for a large queue costs only what is really used.
        storage_->buffers.emplace_back();
        // Indices are pushed in reverse so that back() hands out slot 0 first. With capacity 3 the
        // stack is 2, 1, 0, and acquire takes 0, then 1, then 2, so allocation stays in the lowest
        // slots.
        storage_->freeIndices.push_back(capacity - 1 - index);
    }
}

CapturePixelBufferPool::~CapturePixelBufferPool() {
    std::lock_guard lock(storage_->mutex);
    storage_->isRetired = true;
    // Cleared under the lock, so a buffer returned later cannot call a handler set through the
    // pool that is gone.
    storage_->onReturn = nullptr;
    for (const std::size_t index : storage_->freeIndices) {
        freeBuffer(storage_->buffers[index]);
    }
    storage_->freeIndices.clear();
}

void CapturePixelBufferPool::freeBuffer(std::unique_ptr<std::uint8_t[]>& buffer) {
    if (buffer) {
        buffer.reset();
        // The count drops only for a slot that was really allocated; slots never used stay empty.
        liveBuffers_.fetch_sub(1);
    }
}

std::shared_ptr<std::uint8_t> CapturePixelBufferPool::acquire() {
    std::lock_guard lock(storage_->mutex);
    if (storage_->freeIndices.empty()) {
        return nullptr;
    }
    const std::size_t index = storage_->freeIndices.back();
    storage_->freeIndices.pop_back();
    auto& buffer = storage_->buffers[index];
    if (!buffer) {
        // Not zeroed: every grab writes the whole frame.
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize_);
        liveBuffers_.fetch_add(1);
    }
    // The deleter never deletes the pointer it is given; the slot's unique_ptr keeps ownership.
    // The deleter only pushes the index back, or frees the slot once the pool is retired.
    return std::shared_ptr<std::uint8_t>(buffer.get(), [storage = storage_, index](std::uint8_t*) {
        std::lock_guard lock(storage->mutex);
        if (storage->isRetired) {
            freeBuffer(storage->buffers[index]);
        } else {
            storage->freeIndices.push_back(index);
            if (storage->onReturn) {
                storage->onReturn();
            }
        }
    });
}

void CapturePixelBufferPool::setReturnHandler(std::function<void()> handler) {
    std::lock_guard lock(storage_->mutex);
    storage_->onReturn = std::move(handler);
}

std::size_t CapturePixelBufferPool::availableCount() const {
    std::lock_guard lock(storage_->mutex);
    return storage_->freeIndices.size();
}

std::size_t CapturePixelBufferPool::allocatedCount() const {
    std::lock_guard lock(storage_->mutex);
    std::size_t count = 0;
    for (const auto& buffer : storage_->buffers) {
        // Counts the non-null slots of this pool only, unlike the process-wide liveBufferCount.
        count += buffer ? 1 : 0;
    }
    return count;
}

}  // namespace quillbridge
