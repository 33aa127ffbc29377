// The adapter's scope lock on a std::mutex that allows one such lock per thread, so that an
// accidental nesting of adapter locks fails at once instead of risking a lock-order deadlock.
#pragma once

#include "Ambrel/Export.h"

#include <mutex>

// Lives on the stack of the thread that guards a section; never shared between threads.
class AMBREL_API LockContext {
public:
    // Takes the calling thread's one lock place and locks mutex (blocking). Throws
    // std::logic_error "Only one lock may be held by current thread" when the thread already holds
    // a LockContext (the mutex is not touched), or the std::system_error of a failed lock.
    explicit LockContext(std::mutex& mutex);
    // Gives the place back unless released, and unlocks the mutex if still owned.
    ~LockContext();
    LockContext(const LockContext&) = delete;
    LockContext& operator=(const LockContext&) = delete;

    // The held lock, for waiting on a condition variable; a wait leaves the place taken.
    std::unique_lock<std::mutex>& GetUniqueLock();
    // Releases early; a second call does nothing. Throws std::system_error (EPERM) when the
    // context no longer owns its mutex and was not released.
    void unlock();

    // The live, not yet released LockContext objects of the calling thread: 0 or 1.
    static thread_local int mLockCount;

private:
    static std::mutex& TakePlace(std::mutex& mutex);

    std::unique_lock<std::mutex> mLock;
    bool mReleased = false;
};
