// The one-lock-per-thread scope lock of the adapter.
#include "LockContext.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

// Guards a mutex while a per-thread count allows one such lock: the place is checked before
// locking, taken once the mutex is held, and given back on early release or destruction.
thread_local int LockContext::mLockCount = 0;

std::mutex& LockContext::TakePlace(std::mutex& mutex)
{
    if (mLockCount == 1) {
        throw std::logic_error("Only one lock may be held by current thread");
    }
    return mutex;
}

LockContext::LockContext(std::mutex& mutex) : mLock(TakePlace(mutex))
{
    mLockCount = 1;
}

LockContext::~LockContext()
{
    // After an early unlock the place may already belong to a newer context.
    if (!mReleased) {
        --mLockCount;
    }
    if (mLock.owns_lock()) {
        mLock.unlock();
    }
}

std::unique_lock<std::mutex>& LockContext::GetUniqueLock()
{
    return mLock;
}

void LockContext::unlock()
{
    if (mReleased) {
        return;
    }
    if (!mLock.owns_lock()) {
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    }
    mLock.unlock();
    mReleased = true;
    --mLockCount;
}
