// Locks and waiting: recursive mutex, scope locks, manual-reset event and WaitMultiple.
#include "OvrelPlatformSync.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <cstdarg>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Ovrel {
namespace Platform {

namespace {

constexpr u32 kNoIndex = 0xFFFFFFFFu;

std::atomic<Internal::SteadyClockFunction> g_steadyClock{nullptr};

// Wakes the call that sleeps on the word, if any.
void WakeWaiter(std::atomic<u32>* word)
{
    syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

std::chrono::steady_clock::time_point SteadyNow()
{
    const Internal::SteadyClockFunction function = g_steadyClock.load();
    return function != nullptr ? function() : std::chrono::steady_clock::now();
}

} // namespace

void Internal::SetSteadyClockForTest(SteadyClockFunction function)
{
    g_steadyClock.store(function);
}

// ---------------------------------------------------------------------------------------------
// Mutexes

bool Mutex_Cpp::Lock(u32 timeoutMs)
{
    if (timeoutMs != kInfiniteTimeout) {
        Universal::LogError(L"C++11 mutex does not support locking timeout");
        return false;
    }
    m_mutex.lock();
    return true;
}

bool Mutex_Cpp::TryLock()
{
    return m_mutex.try_lock();
}

void Mutex_Cpp::Unlock()
{
    m_mutex.unlock();
}

ScopedLock::ScopedLock(BaseMutex& mutex, u32 timeoutMs)
    : m_pMutex(&mutex), m_locked(mutex.Lock(timeoutMs))
{
}

ScopedLock::ScopedLock(BaseMutex& mutex, bool tryOnly)
    : m_pMutex(&mutex), m_locked(tryOnly ? mutex.TryLock() : mutex.Lock(kInfiniteTimeout))
{
}

ScopedLock::~ScopedLock()
{
    if (m_locked) {
        m_pMutex->Unlock();
    }
}

ScopedMultiLock::ScopedMultiLock(BaseMutex** mutexes, u32 count)
    : m_mutexes(mutexes, mutexes + count)
{
    if (m_mutexes.empty()) {
        return;
    }
    for (;;) {
        m_mutexes[0]->Lock(kInfiniteTimeout);
        std::size_t taken = 1;
        while (taken < m_mutexes.size() && m_mutexes[taken]->TryLock()) {
            ++taken;
        }
        if (taken == m_mutexes.size()) {
            return;
        }
        for (std::size_t i = 0; i < taken; ++i) {
            m_mutexes[i]->Unlock();
        }
        Sleep(1);
    }
}

ScopedMultiLock::~ScopedMultiLock()
{
    for (BaseMutex* mutex : m_mutexes) {
        mutex->Unlock();
    }
}

// ---------------------------------------------------------------------------------------------
// Waitable objects and events

void WaitObject::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled.store(false);
}

void WaitObject::Signal()
{
    // Sleeping waiters are woken after this object's mutex is released: a woken waiter at once
    // takes that mutex to remove its waiters, and would otherwise block on it and need waking a
    // second time. The wake-up needs only the word's address, and stays harmless once the waiter
    // has gone: at worst a later sleeper on that address wakes early and, as every sleeper does,
    // looks again.
    constexpr std::size_t kLocalWaiters = 8;
    std::atomic<u32>* toWake[kLocalWaiters];
    std::size_t wakeCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_signalled.load()) {
            return;
        }
        m_signalled.store(true);
        for (const Waiter& waiter : m_waiters) {
            WaiterState* const state = waiter.m_pState;
            {
                // The index is written under the waiter's mutex: several objects of one call may be
                // signalled at the same time, each under its own mutex.
                std::lock_guard<std::mutex> stateLock(state->m_mutex);
                if (waiter.m_pIndexOut != nullptr) {
                    *waiter.m_pIndexOut = waiter.m_index;
                }
                state->m_signalled.store(1);
            }
            // Read while this object's mutex keeps the state alive (its call removes its waiters
            // under it). A call that goes to sleep after this finds the signal already there.
            if (!state->m_sleeping.load()) {
                continue;
            }
            if (wakeCount < kLocalWaiters) {
                toWake[wakeCount++] = &state->m_signalled;
            } else {
                WakeWaiter(&state->m_signalled);
            }
        }
        m_waiters.clear();
    }
    for (std::size_t i = 0; i < wakeCount; ++i) {
        WakeWaiter(toWake[i]);
    }
}

void WaitObject::AddWaiter(WaiterState* state, u32 index, u32* indexOut)
{
    m_waiters.push_back(Waiter{state, index, indexOut});
    if (m_signalled.load()) {
        Universal::LogWarning(
            L"You are installing 'wait condition' pendings on an event that is set already!");
    }
}

void WaitObject::RemoveWaiter(WaiterState* state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiters.erase(
        std::remove_if(m_waiters.begin(), m_waiters.end(),
                       [state](const Waiter& waiter) { return waiter.m_pState == state; }),
        m_waiters.end());
}

bool EventCondition_Cpp::IsSet()
{
    return IsSignalled();
}

void EventCondition_Cpp::Set()
{
    WaitObject::Signal();
}

void EventCondition_Cpp::Reset()
{
    WaitObject::Reset();
}

// ---------------------------------------------------------------------------------------------
// Waiting

// One WaitMultiple call. Waiters are installed on a prefix of the object array; the destructor
// removes them whatever way the call ends. Signal writes the index of the object that fired into
// m_firedIndex (under that object's mutex and the waiter's); the call copies it out only after
// all its waiters are removed, when no object writes to it any more.
class WaitCall {
public:
    WaitCall(u32 count, BaseWaitObject* const* objects, bool waitAll, u32 timeoutMs)
        : m_count(count), m_objects(objects), m_waitAll(waitAll),
          m_limited(timeoutMs != kInfiniteTimeout),
          m_deadline(m_limited ? SteadyNow() + std::chrono::milliseconds(timeoutMs)
                               : std::chrono::steady_clock::time_point())
    {
    }

    ~WaitCall() { RemoveWaiters(); }

    WaitCall(const WaitCall&) = delete;
    WaitCall& operator=(const WaitCall&) = delete;

    bool Run(u32* index)
    {
        if (InstallWaiters()) {
            // Satisfied before any wait: the index of the signalled object, none when waiting for
            // all.
            RemoveWaiters();
            if (index != nullptr) {
                *index = m_waitAll ? kNoIndex : m_foundIndex;
            }
            return true;
        }
        // Waiting for all takes several passes; each pass after the first ends the call once the
        // deadline has passed, whatever woke it.
        for (bool firstPass = true;; firstPass = false) {
            if (!WaitPass(!firstPass)) {
                return Finish(false, index);
            }
            if (!m_waitAll || CheckAllAndReinstall()) {
                return Finish(true, index);
            }
        }
    }

private:
    WaitObject* GetObject(u32 i) const
    {
        WaitObject* object =
            m_objects[i] != nullptr ? dynamic_cast<WaitObject*>(m_objects[i]) : nullptr;
        if (object == nullptr) {
            ThrowBadObject(i);
        }
        return object;
    }

    // Only events and threads can be waited for; anything else is a defect of the caller.
    [[noreturn]] static void ThrowBadObject(u32 i)
    {
        OVREL_THROW_INTERNAL_ERROR(
            Universal::ModuleError(Universal::kGeneralError_InvalidParameter),
            L"WaitMultiple: object %u is neither an event nor a thread.", i);
    }

    // Installs the waiter on the objects in array order. True when the wait is already satisfied:
    // waitAll false and an object is signalled (its index kept), or waitAll true and all are.
    bool InstallWaiters()
    {
        bool allSet = true;
        for (u32 i = 0; i < m_count; ++i) {
            WaitObject* object = GetObject(i);
            std::lock_guard<std::mutex> lock(object->m_mutex);
            const bool signalled = object->m_signalled.load();
            if (!m_waitAll && signalled) {
                m_foundIndex = i;
                return true;
            }
            allSet = allSet && signalled;
            m_installed = i + 1;
            object->AddWaiter(&m_state, i, &m_firedIndex);
        }
        return m_waitAll && allSet;
    }

    // Sleeps until a signal has reached the waiter (clearing its flag; a signal that arrived before
    // does not sleep) or until the deadline. With deadlineFirst a passed deadline ends the pass
    // even when a signal is pending. The clock is read once on entry and after each wake-up without
    // signal.
    bool WaitPass(bool deadlineFirst)
    {
        if (!m_limited) {
            while (!TakeSignal()) {
                Sleep(nullptr);
            }
            return true;
        }
        std::chrono::steady_clock::time_point now = SteadyNow();
        if (deadlineFirst && now >= m_deadline) {
            return false;
        }
        while (!TakeSignal()) {
            if (now >= m_deadline) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(m_deadline - now).count();
            timespec relative{};
            relative.tv_sec = static_cast<time_t>(left / 1000000000);
            relative.tv_nsec = static_cast<long>(left % 1000000000);
            Sleep(&relative);
            if (m_state.m_signalled.load() == 0) {
                now = SteadyNow();
            }
        }
        return true;
    }

    // Clears the signal flag; true when a signal had reached the call.
    bool TakeSignal() { return m_state.m_signalled.exchange(0) != 0; }

    // Sleeps while no signal has reached the call, at most relative when given; returns early on a
    // signal, a stray wake-up or a system signal, and the caller looks again. A signal that comes
    // after the flag was looked at is seen by the sleep itself, which then returns at once.
    void Sleep(const timespec* relative)
    {
        m_state.m_sleeping.store(true);
        syscall(SYS_futex, reinterpret_cast<u32*>(&m_state.m_signalled), FUTEX_WAIT_PRIVATE, 0u, relative,
                nullptr, 0);
        m_state.m_sleeping.store(false);
    }

    // Waiting for all: an object that woke the call has dropped its waiter, and may have been reset
    // since. True when every object is signalled; otherwise the waiter is put back on each object
    // that is not, so that its next signal reaches the call.
    bool CheckAllAndReinstall()
    {
        bool allSet = true;
        for (u32 i = 0; i < m_count; ++i) {
            WaitObject* object = GetObject(i);
            std::lock_guard<std::mutex> lock(object->m_mutex);
            if (object->m_signalled.load()) {
                continue;
            }
            allSet = false;
            const bool installed = std::any_of(
                object->m_waiters.begin(), object->m_waiters.end(),
                [this](const WaitObject::Waiter& waiter) { return waiter.m_pState == &m_state; });
            if (!installed) {
                object->AddWaiter(&m_state, i, &m_firedIndex);
            }
        }
        return allSet;
    }

    void RemoveWaiters()
    {
        for (u32 i = 0; i < m_installed; ++i) {
            // Every installed entry passed GetObject, so the cast succeeds.
            dynamic_cast<WaitObject*>(m_objects[i])->RemoveWaiter(&m_state);
        }
        m_installed = 0;
    }

    bool Finish(bool result, u32* index)
    {
        RemoveWaiters();
        if (index != nullptr) {
            *index = m_firedIndex;
        }
        return result;
    }

    const u32 m_count;
    BaseWaitObject* const* const m_objects;
    const bool m_waitAll;
    const bool m_limited;
    const std::chrono::steady_clock::time_point m_deadline;
    WaiterState m_state;
    u32 m_installed = 0;
    u32 m_foundIndex = kNoIndex;
    u32 m_firedIndex = kNoIndex;
};

bool WaitMultiple(u32* index, u32 count, BaseWaitObject* const* objects, bool waitAll,
                  u32 timeoutMs)
{
    if (index != nullptr) {
        *index = kNoIndex;
    }
    if (count == 0) {
        return true;
    }
    WaitCall call(count, objects, waitAll, timeoutMs);
    return call.Run(index);
}

bool WaitAny(u32* index, u32 count, BaseWaitObject* first, ...)
{
    if (index != nullptr) {
        *index = kNoIndex;
    }
    if (count == 0) {
        return true;
    }
    constexpr u32 kLocalCount = 16;
    BaseWaitObject* local[kLocalCount];
    std::vector<BaseWaitObject*> heap;
    BaseWaitObject** objects = local;
    if (count > kLocalCount) {
        heap.resize(count);
        objects = heap.data();
    }
    objects[0] = first;
    va_list arguments;
    va_start(arguments, first);
    for (u32 i = 1; i < count; ++i) {
        objects[i] = va_arg(arguments, BaseWaitObject*);
    }
    va_end(arguments);
    return WaitMultiple(index, count, objects, false, kInfiniteTimeout);
}

bool WaitSingle(BaseWaitObject* object, u32 timeoutMs)
{
    if (object == nullptr) {
        return true;
    }
    return WaitMultiple(nullptr, 1, &object, false, timeoutMs);
}

} // namespace Platform
} // namespace Ovrel
