/*
 * Keeps a fixed set of shared-memory segments attached to the X server and lends them out as pixel
 * buffers. create() attaches all capacity segments up front, and each attach appends the segment
 * and its index to the free list. acquire() pops a free index and wraps the mapping in a
 * shared_ptr whose deleter holds its own reference to Storage, so returns can arrive after the
 * pool is gone. The destructor marks Storage retired under its mutex, so later returns unmap
 * instead of requeueing.
 */
#include "platform/linux/x11/XcbSharedImagePool.hpp"

#include "platform/linux/x11/XcbSharedSegment.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace quillbridge {

std::unique_ptr<XcbSharedImagePool> XcbSharedImagePool::create(XcbConnection& connection,
                                                               std::size_t bufferSize, std::size_t capacity) {
    // A zero size or count, or a server without MIT-SHM, gives no pool at all.
    if (bufferSize == 0 || capacity == 0 || !connection.hasExtension("MIT-SHM")) {
        return nullptr;
    }
    std::unique_ptr<XcbSharedImagePool> pool(new XcbSharedImagePool(connection, bufferSize, capacity));
    for (std::size_t index = 0; index < capacity; ++index) {
        // All or nothing: a returned pool holds exactly capacity segments.
        if (!pool->attachSegment()) {
            return nullptr;
        }
    }
    return pool;
}

XcbSharedImagePool::XcbSharedImagePool(XcbConnection& connection, std::size_t bufferSize,
                                       std::size_t capacity)
    : connection_(connection),
      bufferSize_(bufferSize),
      capacity_(capacity),
      storage_(std::make_shared<Storage>()) {}

XcbSharedImagePool::~XcbSharedImagePool() {
    std::lock_guard lock(storage_->mutex);
    // Done under the lock, so no deleter can requeue an index while the pool is being torn down.
    storage_->isRetired = true;
    storage_->onReturn = nullptr;
    // Server requests are skipped on a connection already in error.
    if (!connection_.hasError()) {
        for (const auto& segment : storage_->segments) {
            xcb_shm_detach(connection_.get(), segment.serverSegment);
        }
        xcb_flush(connection_.get());
    }
    // Only free segments are unmapped here; held ones are unmapped by their deleter once it sees
    // isRetired.
    for (const std::size_t index : storage_->freeIndices) {
        shmdt(storage_->segments[index].data);
    }
    storage_->freeIndices.clear();
}

bool XcbSharedImagePool::attachSegment() {
    const auto attached = XcbSharedSegment::attach(connection_, bufferSize_);
    if (!attached) {
        return false;
    }
    // Segments attached before a failure are detached and unmapped by the destructor.
    std::lock_guard lock(storage_->mutex);
    storage_->segments.push_back({attached->data, attached->segment});
    // Indices follow attach order: the third segment attached gets index 2.
    storage_->freeIndices.push_back(storage_->segments.size() - 1);
    return true;
}

std::optional<XcbSharedImagePool::Buffer> XcbSharedImagePool::acquire() {
    std::lock_guard lock(storage_->mutex);
    if (storage_->freeIndices.empty()) {
        return std::nullopt;
    }
    // The list works last in, first out, so the most recently returned segment is lent first.
    const std::size_t index = storage_->freeIndices.back();
    storage_->freeIndices.pop_back();
    const Segment segment = storage_->segments[index];
    auto data =
        std::shared_ptr<std::uint8_t>(segment.data, [storage = storage_, index](std::uint8_t* pixels) {
            std::lock_guard lock(storage->mutex);
            if (storage->isRetired) {
                shmdt(pixels);
            } else {
                // onReturn runs while the storage mutex is held.
                storage->freeIndices.push_back(index);
                if (storage->onReturn) {
                    storage->onReturn();
                }
            }
        });
    return Buffer{std::move(data), segment.serverSegment};
}

void XcbSharedImagePool::setReturnHandler(std::function<void()> handler) {
    std::lock_guard lock(storage_->mutex);
    storage_->onReturn = std::move(handler);
}

}  // namespace quillbridge
