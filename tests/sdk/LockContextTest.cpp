// The one-lock-per-thread scope lock: refusals of a second lock, early release, condition waits.
#include "LockContext.h"

#include "TestWaits.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Whether another thread could take the mutex right now.
bool IsFree(std::mutex& mutex)
{
    bool free = false;
    // The probe needs a thread of its own, because try_lock on a std::mutex that the calling
    // thread already owns is undefined. It unlocks at once, leaving the mutex as it was.
    std::thread probe([&] {
        if (mutex.try_lock()) {
            free = true;
            mutex.unlock();
        }
    });
    probe.join();
    return free;
}

void ExpectSecondLockRefused(std::mutex& mutex)
{
    try {
        LockContext inner(mutex);
        ADD_FAILURE() << "a second lock was granted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Only one lock may be held by current thread");
    }
}

} // namespace

TEST(LockContext, ASecondLockOnTheSameThreadIsRefusedWhicheverMutexItNames)
{
    std::mutex first;
    std::mutex second;
    {
        LockContext outer(first);
        EXPECT_EQ(LockContext::mLockCount, 1);
        ExpectSecondLockRefused(second);
        // The same mutex: refused before it is touched, so the thread does not block on itself.
        ExpectSecondLockRefused(first);
        // A refused constructor neither adds to the count nor gives up the place that the outer
        // lock holds.
        EXPECT_EQ(LockContext::mLockCount, 1);
        EXPECT_TRUE(outer.GetUniqueLock().owns_lock());
        EXPECT_FALSE(IsFree(first));
        EXPECT_TRUE(IsFree(second));
    }
    EXPECT_EQ(LockContext::mLockCount, 0);
    EXPECT_TRUE(IsFree(first));
    LockContext again(second);
    EXPECT_EQ(LockContext::mLockCount, 1);
}

TEST(LockContext, UnlockReleasesOnceAndTheDestructorThenDoesNothing)
{
    std::mutex mutex;
    {
        LockContext context(mutex);
        context.unlock();
        EXPECT_EQ(LockContext::mLockCount, 0);
        EXPECT_TRUE(IsFree(mutex));
        // A repeated unlock must not take the count below 0.
        context.unlock();
        EXPECT_EQ(LockContext::mLockCount, 0);
        // The place is free again while the released context still lives.
        LockContext next(mutex);
        EXPECT_EQ(LockContext::mLockCount, 1);
    }
    // The later context is destroyed first and gives its place back; the released one must then
    // not count down again, or this would read -1.
    EXPECT_EQ(LockContext::mLockCount, 0);
    EXPECT_TRUE(IsFree(mutex));
}

TEST(LockContext, UnlockOfAContextThatNoLongerOwnsItsMutexIsAnError)
{
    std::mutex mutex;
    LockContext context(mutex);
    // Releases the mutex behind the context's back. The context still counts itself as holding, so
    // its unlock reports EPERM, and the place stays taken because the count is not lowered when
    // that error is thrown.
    context.GetUniqueLock().unlock();
    try {
        context.unlock();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPERM);
    }
    EXPECT_EQ(LockContext::mLockCount, 1);
}

TEST(LockContext, AConditionWaitThroughTheHeldLockKeepsThePlaceTaken)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    int countSeenByTheSignaller = -1;
    LockContext context(mutex);
    std::thread signaller([&] {
        // Blocks until the wait below releases the mutex, so ready cannot change before the main
        // thread is waiting.
        LockContext other(mutex);
        countSeenByTheSignaller = LockContext::mLockCount;
        ready = true;
        changed.notify_all();
    });
    const bool woke = changed.wait_for(context.GetUniqueLock(), Ovrel::Vyx::Testing::kBound, [&] { return ready; });
    EXPECT_TRUE(woke);
    EXPECT_TRUE(context.GetUniqueLock().owns_lock());
    EXPECT_EQ(LockContext::mLockCount, 1);
    // Has to come before the join: after a timed-out wait the signaller could still be blocked on
    // this mutex, and the join would never return.
    context.unlock();
    signaller.join();
    // Each thread has a place of its own.
    EXPECT_EQ(countSeenByTheSignaller, 1);
    EXPECT_EQ(LockContext::mLockCount, 0);
}
