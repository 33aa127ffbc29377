// A fixed number of large reusable buffers for received images and live view frames, handed out as
// reference-counted BufferPtr handles that may outlive the pool that made them.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelUniversalString.h"
#include "VyxAllocator.h"

#include <memory>
#include <vector>

namespace Ovrel {

class BufferPtr;

namespace Detail {
class BufferPoolState;
}

// Buffers are allocated lazily through the allocator, in whole multiples of the allocation step,
// grown when a larger request finds a smaller free buffer, and kept for reuse (never shrunk). When
// every buffer is in use GetBuffer waits until one comes back, which bounds the memory and the
// number of files in flight.
//
// The pool's state (its buffers, counts, lock and event) is shared by the pool and every handle:
// it ends with the last of them, so a handle may outlive the pool (an image the application keeps
// after the camera has closed). Buffers free when the pool goes are freed then; a buffer still held
// is freed when its last handle goes. The allocator must live as long as the state: the shared form
// of the constructor keeps it alive; with the borrowed form the caller guarantees it.
//
// Any thread may get, copy, assign and drop handles; the pool's lock guards the counts and entries
// and is held while the allocator runs. GetBuffer waits outside the lock.
class BufferPool {
public:
    // One pool entry.
    struct Buffer {
        u32 refCount = 0;                 // number of handles on it
        unsigned char* pBuffer = nullptr; // null until first allocated
        u32 bufferSize = 0;               // allocated bytes, 0 when none
    };

    // How long GetBuffer waits before it tries again after an allocation failed.
    static constexpr u32 kDefaultAllocationRetryMs = 1000;
    // The allocation step used when 0 is given.
    static constexpr u32 kDefaultAllocMultiple = 0x400000;

    // allocMultiple is raised to the next whole MiB (0 means 4 MiB) and must then be above 1 MiB,
    // bufferCount above 0 (assertions). The log prefix is copied and put in front of every log line.
    BufferPool(std::shared_ptr<Vyx::IAllocator<unsigned char>> allocator, u32 bufferCount,
               u32 allocMultiple, const wchar_t* logPrefix = nullptr,
               u32 allocationRetryMs = kDefaultAllocationRetryMs);
    // The allocator is borrowed: it must outlive the pool and every handle on its buffers.
    BufferPool(Vyx::IAllocator<unsigned char>* allocator, u32 bufferCount, u32 allocMultiple,
               const wchar_t* logPrefix = nullptr, u32 allocationRetryMs = kDefaultAllocationRetryMs);
    // Frees the free buffers; a buffer still in use logs "freeing buffer pool while in use." and is
    // freed when its last handle goes.
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A handle on the first free buffer, allocated or grown to hold at least minSize bytes (a
    // request of 0 counts as 1 byte), or an empty handle when an abort object fired while no buffer
    // was available. Blocks while every buffer is in use (until one is returned) and while memory
    // is short (retrying every allocation-retry interval). Throws StdExceptionError when a
    // standard exception occurs on the way. Any thread.
    BufferPtr GetBuffer(u32 minSize, const std::vector<Platform::BaseWaitObject*>& abortObjects);

    // Raise or lower the count of the buffer at these bytes (null does nothing). Bytes that are no
    // buffer of this pool: an internal-error report and ModuleError kGeneralError_InvalidParameter.
    // Releasing a buffer whose count is 0 logs an error and changes nothing.
    void RetainBuffer(const void* bytes);
    void ReleaseBuffer(const void* bytes);

    u32 GetAllocMultiple() const;
    u32 GetBufferCount() const;

private:
    friend class BufferPtr;
    std::shared_ptr<Detail::BufferPoolState> m_pState;
};

// The handle on one pool buffer (or on none: an empty handle). Copying retains the buffer, Reset and
// destruction release it; at a count of 0 the buffer returns to its pool and wakes a waiting
// GetBuffer. Assignment takes the new reference before it drops the old one, so assigning a handle
// to itself never lets the count reach 0; a handle assigned from a handle of another pool belongs
// to that pool from then on. None of these throws. The handle does not carry the size: the user
// knows how many bytes it asked for. One handle is used by one thread at a time; copies of it may
// live on any threads.
class BufferPtr {
public:
    // An empty handle on no pool.
    BufferPtr() noexcept;
    // An empty handle on that pool.
    explicit BufferPtr(BufferPool& pool) noexcept;
    // Retains the bytes (a buffer of the pool, or null) and holds them; throws as RetainBuffer.
    BufferPtr(BufferPool& pool, const void* bytes);
    BufferPtr(const BufferPtr& other) noexcept;
    BufferPtr(BufferPtr&& other) noexcept;
    BufferPtr& operator=(const BufferPtr& other) noexcept;
    BufferPtr& operator=(BufferPtr&& other) noexcept;
    ~BufferPtr();

    // Empties the handle and releases what it held.
    void Reset() noexcept;

    // The bytes, null for an empty handle.
    unsigned char* Get() const noexcept { return m_pBuffer; }
    bool IsEmpty() const noexcept { return m_pBuffer == nullptr; }

private:
    friend class BufferPool;
    // Holds bytes whose reference the caller has already taken.
    BufferPtr(std::shared_ptr<Detail::BufferPoolState> state, unsigned char* retainedBytes) noexcept;

    std::shared_ptr<Detail::BufferPoolState> m_pState;
    unsigned char* m_pBuffer;
};

} // namespace Ovrel
