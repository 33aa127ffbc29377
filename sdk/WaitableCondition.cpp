// The application's one-shot condition.
#include "Ambrel/WaitableCondition.h"

#include "Ambrel/AmbrelError.h"

#include <chrono>

// Keeps one flag under a mutex for handing a single event to a waiting thread. NotifyLock sets it
// and wakes one waiter, and a notification sent before the wait is kept. WakeUpLock wakes without
// setting it, so WaitOnLock then returns false. Each wait clears the flag; 0 ms waits without
// limit.
void WaitableCondition::NotifyLock()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFulfilled = true;
    ovrel_ambrel_trace(6, "Asserting fulfilled & notify!\n");
    mCondition.notify_one();
}

void WaitableCondition::WakeUpLock()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ovrel_ambrel_trace(6, "Waking up a sleeping thread!\n");
    mCondition.notify_one();
}

bool WaitableCondition::WaitOnLock(unsigned ms)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mFulfilled) {
        ovrel_ambrel_trace(6, "Condition already fulfilled\n");
        mFulfilled = false;
        return true;
    }
    ovrel_ambrel_trace(6, "Wait on condition\n");
    if (ms == 0) {
        mCondition.wait(lock);
    } else if (mCondition.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::timeout) {
        ovrel_ambrel_trace(6, "Condition timeout\n");
        // The flag may have been set before the timed-out wait got the mutex back, so it decides
        // the result.
        const bool fulfilled = mFulfilled;
        mFulfilled = false;
        return fulfilled;
    }
    ovrel_ambrel_trace(6, "Condition notified");
    const bool fulfilled = mFulfilled;
    mFulfilled = false;
    return fulfilled;
}
