// A one-shot condition that one thread waits on and another fulfils or merely wakes; offered to
// applications, unused by the library itself. Every member may be called on any thread.
#pragma once

#include "Ambrel/Export.h"

#include <condition_variable>
#include <mutex>

class AMBREL_API WaitableCondition {
public:
    // Sets the fulfilled flag and wakes one waiter.
    void NotifyLock();
    // Wakes one waiter without fulfilling.
    void WakeUpLock();
    // True at once (clearing the flag) when fulfilled; else waits once (ms 0 without limit, else
    // up to ms milliseconds) and answers whether the condition was fulfilled, clearing the flag.
    bool WaitOnLock(unsigned ms);

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mFulfilled = false;
};
