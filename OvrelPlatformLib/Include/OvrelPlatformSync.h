// Locks and waiting: a recursive mutex, scope locks, a manual-reset event, and WaitMultiple,
// which blocks a thread until one or all of several events and threads are signalled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Ovrel {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace Platform {

// A time-out of this value waits without limit; every other value, 0 included, is a limit in ms.
constexpr u32 kInfiniteTimeout = 0xFFFFFFFFu;

// Result of every I/O step of devices, pipes, channels and send queues.
enum EnumIoResult : int {
    kIoResult_Success = 0,
    kIoResult_Aborted = 1, // an abort object given to the call was signalled
    kIoResult_Timeout = 2,
    kIoResult_Closed = 3, // not open
    kIoResult_Disconnected = 4
};

// Root of mutexes, events and threads; lists of these are passed as abort objects and to the waits.
class BaseWaitObject {
public:
    virtual ~BaseWaitObject() = default;
};

// Abstract mutex. Any thread may call every operation.
class BaseMutex : public BaseWaitObject {
public:
    virtual bool Lock(u32 timeoutMs) = 0;
    virtual bool TryLock() = 0;
    virtual void Unlock() = 0;
};

// Recursive mutex: the owning thread may lock it again and must unlock it as many times.
// Kept by value inside its owner.
class Mutex_Cpp : public BaseMutex {
public:
    Mutex_Cpp() = default;
    Mutex_Cpp(const Mutex_Cpp&) = delete;
    Mutex_Cpp& operator=(const Mutex_Cpp&) = delete;

    // Only kInfiniteTimeout locks (blocking, true). A limited time-out is not supported: it logs an
    // error, leaves the mutex alone and returns false. A failing platform lock throws
    // std::system_error.
    bool Lock(u32 timeoutMs) override;
    // Locks without blocking; true when the lock was taken.
    bool TryLock() override;
    void Unlock() override;

private:
    std::recursive_mutex m_mutex;
};

// Holds a mutex for a scope. Unlocks on destruction only when the lock was taken.
class ScopedLock {
public:
    explicit ScopedLock(BaseMutex& mutex, u32 timeoutMs = kInfiniteTimeout);
    // tryOnly true tries once; false locks without limit.
    ScopedLock(BaseMutex& mutex, bool tryOnly);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    bool IsLocked() const { return m_locked; }

private:
    BaseMutex* m_pMutex;
    bool m_locked;
};

// Holds several mutexes for a scope, taken with back-off (the first without limit, the others
// tried in order; on a failed try all are released, 1 ms passes and it starts over), so that two
// holders of overlapping sets cannot deadlock. Released in array order. The array is copied.
class ScopedMultiLock {
public:
    ScopedMultiLock(BaseMutex** mutexes, u32 count);
    ~ScopedMultiLock();
    ScopedMultiLock(const ScopedMultiLock&) = delete;
    ScopedMultiLock& operator=(const ScopedMultiLock&) = delete;

private:
    std::vector<BaseMutex*> m_mutexes;
};

// Something whose set state can be read.
class EventStatus : public BaseWaitObject {
public:
    virtual bool IsSet() = 0;
};

// An event that can be set and reset.
class BaseEventCondition : public EventStatus {
public:
    virtual void Set() = 0;
    virtual void Reset() = 0;
};

// Lives on the stack of one WaitMultiple call; the objects it waits for wake it through it.
struct WaiterState {
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_signalled = false; // guarded by m_mutex
};

class WaitCall;

// The waitable half of events and threads. It is destroyed by the class that contains it (no
// virtual destructor). Its mutex guards the waiter list; the signalled flag is written under it
// and may be read without it (a snapshot). Lock order: this mutex, then a waiter state's mutex.
class WaitObject {
public:
    struct Waiter {
        WaiterState* m_pState;
        u32 m_index; // position of this object in the waiting call's array
        u32* m_pIndexOut; // where Signal writes m_index; may be null
    };

    WaitObject(const WaitObject&) = delete;
    WaitObject& operator=(const WaitObject&) = delete;

    // Clears the signalled flag; waiters stay.
    virtual void Reset();
    // When not signalled yet: sets the flag and wakes every waiter once (writing its index out),
    // then empties the waiter list. Signalling a signalled object does nothing.
    virtual void Signal();
    // Appends a waiter; the caller holds this object's mutex. Warns when the object is signalled.
    virtual void AddWaiter(WaiterState* state, u32 index, u32* indexOut);
    // Removes every entry of that waiter state.
    virtual void RemoveWaiter(WaiterState* state);

protected:
    WaitObject() = default;
    ~WaitObject() = default;

    bool IsSignalled() const { return m_signalled.load(); }

private:
    friend class WaitCall;

    std::atomic<bool> m_signalled{false};
    std::mutex m_mutex;
    std::vector<Waiter> m_waiters;
};

// Manual-reset event: once set it stays set, and later waits return at once, until it is reset.
// A new event is not set. Kept by value inside its owner. Any thread may call every operation.
class EventCondition_Cpp : public BaseEventCondition, public WaitObject {
public:
    EventCondition_Cpp() = default;

    // A snapshot of the state, read without the lock.
    bool IsSet() override;
    void Set() override;
    void Reset() override;
};

// Blocks the calling thread (any thread) until one object (waitAll false) or every object
// (waitAll true) is signalled, or until timeoutMs passes (kInfiniteTimeout: no limit; 0 polls).
// Each object must be an event or a thread. Returns true when satisfied, false on time-out. The
// index out, when given, starts at 0xFFFFFFFF and then receives the index of the first object
// found signalled or of the last object whose signal reached the call (none when waitAll finds
// every object signalled at once). A count of 0 returns true. A null entry or an object that cannot
// be waited for is an internal error (thrown).
bool WaitMultiple(u32* index, u32 count, BaseWaitObject* const* objects, bool waitAll,
                  u32 timeoutMs);

// WaitMultiple over the count objects given as arguments, waitAll false, without time limit. The
// arguments after first are not converted: pass them as BaseWaitObject*.
bool WaitAny(u32* index, u32 count, BaseWaitObject* first, ...);

// Waits for one object; a null object gives true at once.
bool WaitSingle(BaseWaitObject* object, u32 timeoutMs);

// Test seam: replaces the steady clock against which limited waits keep their deadline (null
// restores it). Waits still sleep on the real clock; the clock is read at the start of a wait, at
// the start of each pass and after each wake-up without a signal.
namespace Internal {
using SteadyClockFunction = std::chrono::steady_clock::time_point (*)();
void SetSteadyClockForTest(SteadyClockFunction function);
} // namespace Internal

} // namespace Platform
} // namespace Ovrel
