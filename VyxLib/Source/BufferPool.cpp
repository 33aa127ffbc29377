// The buffer pool's shared state, its allocation and wait loop, and the buffer handles.

#include "BufferPool.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

namespace Ovrel {

namespace {

constexpr u32 kMiB = 0x100000;
// The largest allocation step that is a whole number of MiB and fits 32 bits.
constexpr u64 kMaxAllocMultiple = 0xFFF00000u;
// Rounded sizes are capped here; a request (32 bits) is never larger.
constexpr u64 kMaxBufferSize = 0xFFFFFFFFu;

// A failed check of the pool's own invariants: the assertion report, then the end of the process
// unless the platform's assertion hook says to go on.
void CheckInvariant(bool holds, const wchar_t* expression, const Universal::SourceLocation& location)
{
    if (!holds && !Universal::Assert(expression, location))
        std::abort();
}

u32 RoundAllocMultiple(u32 allocMultiple)
{
    u64 rounded = (static_cast<u64>(allocMultiple) + (kMiB - 1)) & ~static_cast<u64>(kMiB - 1);
    if (rounded == 0)
        rounded = BufferPool::kDefaultAllocMultiple;
    if (rounded > kMaxAllocMultiple)
        rounded = kMaxAllocMultiple;
    return static_cast<u32>(rounded);
}

} // namespace

namespace Detail {

// Everything a pool and its handles share. The mutex guards the entries and m_ownerGone.
class BufferPoolState {
public:
    BufferPoolState(std::shared_ptr<Vyx::IAllocator<unsigned char>> allocator, u32 bufferCount,
                    u32 allocMultiple, const wchar_t* logPrefix, u32 allocationRetryMs);
    ~BufferPoolState();
    BufferPoolState(const BufferPoolState&) = delete;
    BufferPoolState& operator=(const BufferPoolState&) = delete;

    // With the mutex held.
    bool EnsureBufferSize(BufferPool::Buffer& buffer, u32 minSize);
    void Retain(const void* bytes);
    void Release(const void* bytes);
    // The owner goes: free buffers are freed now, the others when their last handle goes.
    void CloseOwner();

    const wchar_t* Prefix() const { return m_logPrefix.CStr(); }

    std::shared_ptr<Vyx::IAllocator<unsigned char>> m_pAllocator;
    const Universal::STR_NoThrow<wchar_t> m_logPrefix;
    const u32 m_allocMultiple;
    const u32 m_allocationRetryMs;
    Platform::Mutex_Cpp m_mutex;
    std::vector<BufferPool::Buffer> m_pool;
    Platform::EventCondition_Cpp m_returnedEvent;
    bool m_ownerGone;

private:
    BufferPool::Buffer* FindEntry(const void* bytes);
    // Frees the entry's memory and clears it; an exception from the allocator is reported and
    // swallowed (the entry is cleared all the same: its memory is not freed twice). False when the
    // allocator threw.
    bool FreeEntry(BufferPool::Buffer& buffer);
};

BufferPoolState::BufferPoolState(std::shared_ptr<Vyx::IAllocator<unsigned char>> allocator,
                                 u32 bufferCount, u32 allocMultiple, const wchar_t* logPrefix,
                                 u32 allocationRetryMs)
    : m_pAllocator(std::move(allocator)),
      m_logPrefix(logPrefix),
      m_allocMultiple(RoundAllocMultiple(allocMultiple)),
      m_allocationRetryMs(allocationRetryMs),
      m_ownerGone(false)
{
    CheckInvariant(bufferCount > 0, L"bufferCount > 0", OVREL_SOURCE_LOCATION());
    CheckInvariant(m_allocMultiple > 1 * kMiB, L"m_allocMultiple > 1 * MB", OVREL_SOURCE_LOCATION());
    try {
        m_pool.resize(bufferCount);
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

BufferPoolState::~BufferPoolState()
{
    // Normally nothing is left: free buffers went with the owner, held ones with their last handle.
    for (BufferPool::Buffer& buffer : m_pool) {
        if (buffer.pBuffer != nullptr)
            FreeEntry(buffer);
    }
}

BufferPool::Buffer* BufferPoolState::FindEntry(const void* bytes)
{
    for (BufferPool::Buffer& buffer : m_pool) {
        if (buffer.pBuffer == bytes)
            return &buffer;
    }
    return nullptr;
}

bool BufferPoolState::FreeEntry(BufferPool::Buffer& buffer)
{
    unsigned char* bytes = buffer.pBuffer;
    buffer.pBuffer = nullptr;
    buffer.bufferSize = 0;
    try {
        m_pAllocator->Free(bytes);
        return true;
    } catch (const Universal::UniversalError& error) {
        OVREL_REPORT_INTERNAL_ERROR(error, L"Unexpected exception");
    } catch (const std::exception& exception) {
        OVREL_REPORT_INTERNAL_ERROR(Universal::StdExceptionError(exception), L"Unexpected exception");
    } catch (...) {
        OVREL_REPORT_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedException),
                                    L"Unexpected exception");
    }
    return false;
}

bool BufferPoolState::EnsureBufferSize(BufferPool::Buffer& buffer, u32 minSize)
{
    CheckInvariant(buffer.refCount == 0, L"buffer.refCount == 0", OVREL_SOURCE_LOCATION());
    if (buffer.pBuffer != nullptr && buffer.bufferSize >= minSize)
        return true;

    // In 64 bits, so that a request near 4 GiB cannot wrap; the cap is never below a 32-bit request.
    const u64 steps = (static_cast<u64>(minSize) + m_allocMultiple - 1) / m_allocMultiple;
    u64 rounded = steps * m_allocMultiple;
    if (rounded > kMaxBufferSize)
        rounded = kMaxBufferSize;
    const u32 newSize = static_cast<u32>(rounded);

    if (buffer.pBuffer != nullptr) {
        Universal::LogInfo(L"%lsreallocating buffer from %u to %u MB.", Prefix(), buffer.bufferSize >> 20,
                           newSize >> 20);
        unsigned char* old = buffer.pBuffer;
        buffer.pBuffer = nullptr;
        buffer.bufferSize = 0;
        try {
            m_pAllocator->Free(old);
        } catch (const std::exception& exception) {
            OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
        }
    } else {
        Universal::LogInfo(L"%lsallocating buffer of %u MB.", Prefix(), newSize >> 20);
    }

    try {
        unsigned char* bytes = m_pAllocator->Allocate(newSize);
        if (bytes != nullptr) {
            buffer.pBuffer = bytes;
            buffer.bufferSize = newSize;
        }
    } catch (const std::bad_alloc&) {
        // Memory is short: GetBuffer tries the other entries, then waits and retries.
    } catch (const std::exception& exception) {
        OVREL_REPORT_INTERNAL_ERROR(Universal::StdExceptionError(exception), L"Ignoring error from std::new.");
    } catch (...) {
        OVREL_REPORT_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedException),
                                    L"Ignoring error from std::new.");
    }

    if (buffer.bufferSize != 0)
        return true;
    buffer.pBuffer = nullptr;
    return false;
}

void BufferPoolState::Retain(const void* bytes)
{
    if (bytes == nullptr)
        return;
    Platform::ScopedLock lock(m_mutex);
    BufferPool::Buffer* buffer = FindEntry(bytes);
    if (buffer == nullptr) {
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_InvalidParameter),
                                   L"%lsbuffer not present in pool.", Prefix());
    }
    ++buffer->refCount;
}

void BufferPoolState::Release(const void* bytes)
{
    if (bytes == nullptr)
        return;
    Platform::ScopedLock lock(m_mutex);
    BufferPool::Buffer* buffer = FindEntry(bytes);
    if (buffer == nullptr) {
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_InvalidParameter),
                                   L"%lsbuffer not present in pool.", Prefix());
    }
    if (buffer->refCount == 0) {
        Universal::LogError(L"%lsReleaseBuffer() called on non-retained buffer.", Prefix());
        return;
    }
    if (--buffer->refCount == 0) {
        Universal::LogInfo(L"%lsreturning buffer to pool.", Prefix());
        m_returnedEvent.Set();
        // Without an owner nobody can take the buffer again.
        if (m_ownerGone)
            FreeEntry(*buffer);
    }
}

void BufferPoolState::CloseOwner()
{
    Platform::ScopedLock lock(m_mutex);
    m_ownerGone = true;
    for (BufferPool::Buffer& buffer : m_pool) {
        if (buffer.refCount != 0) {
            Universal::LogError(L"%lsfreeing buffer pool while in use.", Prefix());
        } else if (buffer.pBuffer != nullptr) {
            if (!FreeEntry(buffer))
                break; // the rest is freed with the state
        }
    }
}

} // namespace Detail

// ---------------------------------------------------------------------------------------------
// BufferPool

BufferPool::BufferPool(std::shared_ptr<Vyx::IAllocator<unsigned char>> allocator, u32 bufferCount,
                       u32 allocMultiple, const wchar_t* logPrefix, u32 allocationRetryMs)
    : m_pState(std::make_shared<Detail::BufferPoolState>(std::move(allocator), bufferCount, allocMultiple,
                                                         logPrefix, allocationRetryMs))
{
}

BufferPool::BufferPool(Vyx::IAllocator<unsigned char>* allocator, u32 bufferCount, u32 allocMultiple,
                       const wchar_t* logPrefix, u32 allocationRetryMs)
    : BufferPool(std::shared_ptr<Vyx::IAllocator<unsigned char>>(allocator,
                                                                 [](Vyx::IAllocator<unsigned char>*) {}),
                 bufferCount, allocMultiple, logPrefix, allocationRetryMs)
{
}

BufferPool::~BufferPool()
{
    m_pState->CloseOwner();
}

BufferPtr BufferPool::GetBuffer(u32 minSize, const std::vector<Platform::BaseWaitObject*>& abortObjects)
{
    Detail::BufferPoolState& state = *m_pState;
    CheckInvariant(!state.m_pool.empty(), L"!m_pool.empty()", OVREL_SOURCE_LOCATION());
    // A request of 0 bytes still gets real memory: one allocation step on a fresh entry.
    const u32 request = minSize == 0 ? 1 : minSize;
    try {
        std::vector<Platform::BaseWaitObject*> waitObjects(abortObjects);
        waitObjects.push_back(&state.m_returnedEvent);
        for (;;) {
            // Reset before the entries are examined, so that a buffer returned after the
            // examination still wakes the wait below.
            state.m_returnedEvent.Reset();
            bool allocationFailed = false;
            {
                Platform::ScopedLock lock(state.m_mutex);
                for (Buffer& buffer : state.m_pool) {
                    if (buffer.refCount != 0)
                        continue;
                    if (!state.EnsureBufferSize(buffer, request)) {
                        allocationFailed = true;
                        continue;
                    }
                    CheckInvariant(buffer.pBuffer != nullptr, L"buffer.pBuffer != NULL", OVREL_SOURCE_LOCATION());
                    CheckInvariant(buffer.bufferSize >= request, L"buffer.bufferSize >= minSize",
                                   OVREL_SOURCE_LOCATION());
                    Universal::LogInfo(L"%lsgetting buffer from pool (size=%u MB).", state.Prefix(),
                                       buffer.bufferSize >> 20);
                    ++buffer.refCount;
                    return BufferPtr(m_pState, buffer.pBuffer);
                }
            }
            if (allocationFailed)
                Universal::LogWarning(L"%lsfailed to allocate buffer.", state.Prefix());
            Universal::LogInfo(L"%lsno buffer currently available. Waiting.", state.Prefix());

            u32 index = 0xFFFFFFFFu;
            const bool fired =
                Platform::WaitMultiple(&index, static_cast<u32>(waitObjects.size()), waitObjects.data(), false,
                                       allocationFailed ? state.m_allocationRetryMs : Platform::kInfiniteTimeout);
            if (fired && index < abortObjects.size())
                return BufferPtr(*this);
        }
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

void BufferPool::RetainBuffer(const void* bytes)
{
    m_pState->Retain(bytes);
}

void BufferPool::ReleaseBuffer(const void* bytes)
{
    m_pState->Release(bytes);
}

u32 BufferPool::GetAllocMultiple() const
{
    return m_pState->m_allocMultiple;
}

u32 BufferPool::GetBufferCount() const
{
    return static_cast<u32>(m_pState->m_pool.size());
}

// ---------------------------------------------------------------------------------------------
// BufferPtr

BufferPtr::BufferPtr() noexcept : m_pBuffer(nullptr) {}

BufferPtr::BufferPtr(BufferPool& pool) noexcept : m_pState(pool.m_pState), m_pBuffer(nullptr) {}

BufferPtr::BufferPtr(BufferPool& pool, const void* bytes) : m_pState(pool.m_pState), m_pBuffer(nullptr)
{
    m_pState->Retain(bytes);
    m_pBuffer = static_cast<unsigned char*>(const_cast<void*>(bytes));
}

BufferPtr::BufferPtr(std::shared_ptr<Detail::BufferPoolState> state, unsigned char* retainedBytes) noexcept
    : m_pState(std::move(state)), m_pBuffer(retainedBytes)
{
}

BufferPtr::BufferPtr(const BufferPtr& other) noexcept : m_pState(other.m_pState), m_pBuffer(nullptr)
{
    if (other.m_pBuffer == nullptr)
        return;
    try {
        m_pState->Retain(other.m_pBuffer);
        m_pBuffer = other.m_pBuffer;
    } catch (...) {
        // A held buffer is always in its pool; should the lock fail, the copy stays empty.
    }
}

BufferPtr::BufferPtr(BufferPtr&& other) noexcept
    : m_pState(std::move(other.m_pState)), m_pBuffer(other.m_pBuffer)
{
    other.m_pBuffer = nullptr;
}

BufferPtr& BufferPtr::operator=(const BufferPtr& other) noexcept
{
    // The new reference first: assigning a handle to itself, or to another handle on the same
    // buffer, never lets the count reach 0 on the way.
    std::shared_ptr<Detail::BufferPoolState> newState = other.m_pState;
    unsigned char* newBuffer = other.m_pBuffer;
    if (newBuffer != nullptr) {
        try {
            newState->Retain(newBuffer);
        } catch (...) {
            newBuffer = nullptr;
        }
    }
    Reset();
    m_pState = std::move(newState);
    m_pBuffer = newBuffer;
    return *this;
}

BufferPtr& BufferPtr::operator=(BufferPtr&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_pState = std::move(other.m_pState);
        m_pBuffer = other.m_pBuffer;
        other.m_pBuffer = nullptr;
    }
    return *this;
}

BufferPtr::~BufferPtr()
{
    Reset();
}

void BufferPtr::Reset() noexcept
{
    unsigned char* bytes = m_pBuffer;
    m_pBuffer = nullptr;
    if (bytes == nullptr || !m_pState)
        return;
    try {
        m_pState->Release(bytes);
    } catch (...) {
        // Reported where it was raised; a handle never throws on release.
    }
}

} // namespace Ovrel
