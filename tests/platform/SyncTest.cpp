// Tests of the recursive mutex, the scope locks, the manual-reset event and WaitMultiple.
#include "OvrelPlatformSync.h"

#include "LogCapture.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace Ovrel {
namespace Platform {
namespace {

using namespace std::chrono_literals;

constexpr u32 kNoIndex = 0xFFFFFFFFu;
// Bound for waits that must end; generous so that loaded machines and sanitizers never hit it.
constexpr auto kBound = 10s;

bool TryLockFromOtherThread(BaseMutex& mutex)
{
    return std::async(std::launch::async,
                      [&mutex] {
                          const bool taken = mutex.TryLock();
                          if (taken) {
                              mutex.Unlock();
                          }
                          return taken;
                      })
        .get();
}

// ------------------------------------------------------------------------------------------------
// Mutexes

TEST(MutexTest, SameThreadLocksAgainAndMustUnlockAsOften)
{
    Mutex_Cpp mutex;
    ASSERT_TRUE(mutex.Lock(kInfiniteTimeout));
    ASSERT_TRUE(mutex.TryLock());
    mutex.Unlock();
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(MutexTest, LimitedLockFailsWithAnErrorAndLeavesTheMutexFree)
{
    LogCapture capture;
    Mutex_Cpp mutex;
    EXPECT_FALSE(mutex.Lock(1000));
    EXPECT_EQ(1u, capture.Count(L"Error: C++11 mutex does not support locking timeout\n"));
    EXPECT_TRUE(TryLockFromOtherThread(mutex));

    {
        ScopedLock lock(mutex, u32{0});
        EXPECT_FALSE(lock.IsLocked());
    }
    // The failed scope lock did not unlock: the mutex is still free, not corrupted.
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(ScopedLockTest, HoldsForTheScopeAndTryOnlyGivesUpOnAHeldMutex)
{
    Mutex_Cpp mutex;
    {
        ScopedLock lock(mutex);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_FALSE(TryLockFromOtherThread(mutex));
        const bool triedElsewhere = std::async(std::launch::async, [&mutex] {
                                        ScopedLock attempt(mutex, true);
                                        return attempt.IsLocked();
                                    }).get();
        EXPECT_FALSE(triedElsewhere);
    }
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
    ScopedLock blocking(mutex, false);
    EXPECT_TRUE(blocking.IsLocked());
}

TEST(ScopedMultiLockTest, TakesAllOnceTheHeldOneIsFreeAndReleasesAll)
{
    Mutex_Cpp first;
    Mutex_Cpp second;
    BaseMutex* both[2] = {&first, &second};

    second.Lock(kInfiniteTimeout);
    EventCondition_Cpp taken;
    EventCondition_Cpp release;
    std::thread locker([&] {
        ScopedMultiLock lock(both, 2);
        taken.Set();
        WaitSingle(&release, kInfiniteTimeout);
    });
    // While the second one is held the locker backs off and keeps trying.
    EXPECT_FALSE(WaitSingle(&taken, 30));
    second.Unlock();
    EXPECT_TRUE(WaitSingle(&taken, 10000));
    EXPECT_FALSE(TryLockFromOtherThread(first));
    EXPECT_FALSE(TryLockFromOtherThread(second));
    release.Set();
    locker.join();
    EXPECT_TRUE(TryLockFromOtherThread(first));
    EXPECT_TRUE(TryLockFromOtherThread(second));
}

// ------------------------------------------------------------------------------------------------
// Events

TEST(EventTest, ManualResetStaysSetUntilReset)
{
    EventCondition_Cpp event;
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(WaitSingle(&event, 0));
    event.Set();
    event.Set();
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(WaitSingle(&event, 0));
    EXPECT_TRUE(WaitSingle(&event, kInfiniteTimeout));
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(WaitSingle(&event, 0));

    // After a reset, a set wakes the new waiters.
    auto waiter =
        std::async(std::launch::async, [&event] { return WaitSingle(&event, kInfiniteTimeout); });
    event.Set();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    EXPECT_TRUE(waiter.get());
}

TEST(EventTest, SetFromAnotherThreadWakesEveryWaiterWhileOthersReadTheFlag)
{
    EventCondition_Cpp event;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load() && !event.IsSet()) {
            std::this_thread::yield();
        }
    });
    auto first =
        std::async(std::launch::async, [&event] { return WaitSingle(&event, kInfiniteTimeout); });
    auto second = std::async(std::launch::async, [&event] { return WaitSingle(&event, 20000); });
    event.Set();
    ASSERT_EQ(std::future_status::ready, first.wait_for(kBound));
    ASSERT_EQ(std::future_status::ready, second.wait_for(kBound));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    stop.store(true);
    reader.join();
}

// ------------------------------------------------------------------------------------------------
// WaitMultiple

TEST(WaitMultipleTest, NothingToWaitForAndNullSingleObjectAreSatisfied)
{
    u32 index = 7;
    EXPECT_TRUE(WaitMultiple(&index, 0, nullptr, false, 0));
    EXPECT_EQ(kNoIndex, index);
    index = 7;
    EXPECT_TRUE(WaitMultiple(&index, 0, nullptr, true, kInfiniteTimeout));
    EXPECT_EQ(kNoIndex, index);
    index = 7;
    EXPECT_TRUE(WaitAny(&index, 0, nullptr));
    EXPECT_EQ(kNoIndex, index);
    EXPECT_TRUE(WaitSingle(nullptr, 0));
}

// Polls (time-out 0) over three events: which are set decides the result and the index.
TEST(WaitMultipleTest, PollReportsWhatIsSetWithoutBlocking)
{
    struct Case {
        bool set[3];
        bool waitAll;
        bool result;
        u32 index;
    };
    const Case cases[] = {
        {{false, false, false}, false, false, kNoIndex}, {{false, true, false}, false, true, 1},
        {{false, true, true}, false, true, 1},           {{true, true, true}, false, true, 0},
        {{true, false, true}, true, false, kNoIndex},    {{true, true, true}, true, true, kNoIndex},
    };
    for (const Case& c : cases) {
        EventCondition_Cpp events[3];
        BaseWaitObject* objects[3] = {&events[0], &events[1], &events[2]};
        for (int i = 0; i < 3; ++i) {
            if (c.set[i]) {
                events[i].Set();
            }
        }
        u32 index = 7;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, WaitMultiple(&index, 3, objects, c.waitAll, 0));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        if (!c.waitAll || c.result) {
            EXPECT_EQ(c.index, index);
        }
        // The call left no waiter behind: signalling now must not touch the finished call.
        for (EventCondition_Cpp& event : events) {
            event.Reset();
            event.Set();
        }
    }
}

TEST(WaitMultipleTest, LimitedWaitTimesOutAfterItsLimit)
{
    EventCondition_Cpp events[2];
    BaseWaitObject* objects[2] = {&events[0], &events[1]};
    for (bool waitAll : {false, true}) {
        events[0].Reset();
        if (waitAll) {
            events[0].Set();
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(WaitMultiple(nullptr, 2, objects, waitAll, 40));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 40ms);
        EXPECT_LT(elapsed, 5s);
    }
}

TEST(WaitMultipleTest, AnyReturnsTheIndexOfTheEventSetDuringTheWait)
{
    for (u32 which : {0u, 2u}) {
        EventCondition_Cpp events[3];
        BaseWaitObject* objects[3] = {&events[0], &events[1], &events[2]};
        u32 index = 7;
        auto waiter = std::async(std::launch::async,
                                 [&] { return WaitMultiple(&index, 3, objects, false, 20000); });
        EXPECT_EQ(std::future_status::timeout, waiter.wait_for(20ms));
        events[which].Set();
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
        EXPECT_TRUE(waiter.get());
        EXPECT_EQ(which, index);
    }
}

TEST(WaitMultipleTest, WaitAnyTakesItsObjectsAsArguments)
{
    EventCondition_Cpp stop;
    EventCondition_Cpp work;
    u32 index = 7;
    work.Set();
    EXPECT_TRUE(WaitAny(&index, 2, static_cast<BaseWaitObject*>(&stop),
                        static_cast<BaseWaitObject*>(&work)));
    EXPECT_EQ(1u, index);
    stop.Set();
    EXPECT_TRUE(WaitAny(&index, 2, static_cast<BaseWaitObject*>(&stop),
                        static_cast<BaseWaitObject*>(&work)));
    EXPECT_EQ(0u, index);
}

TEST(WaitMultipleTest, AnObjectThatCannotBeWaitedForIsAnInternalError)
{
    LogCapture capture;
    EventCondition_Cpp event;
    Mutex_Cpp mutex;
    BaseWaitObject* objects[3] = {&event, &mutex, nullptr};
    EXPECT_THROW(WaitMultiple(nullptr, 2, objects, false, kInfiniteTimeout), Universal::ModuleError);
    EXPECT_THROW(WaitMultiple(nullptr, 3, objects, true, 0), Universal::ModuleError);
    objects[1] = &event;
    EXPECT_THROW(WaitMultiple(nullptr, 3, objects, false, 0), Universal::ModuleError);
    EXPECT_EQ(3u, capture.Count(L"Internal Error: "));
    // The waiters installed before the bad entry went with the call.
    event.Set();
    EXPECT_TRUE(WaitSingle(&event, 0));
}

TEST(WaitMultipleTest, AllSetAtOnceWarnsOncePerObject)
{
    LogCapture capture;
    EventCondition_Cpp events[3];
    BaseWaitObject* objects[3] = {&events[0], &events[1], &events[2]};
    for (EventCondition_Cpp& event : events) {
        event.Set();
    }
    u32 index = 7;
    EXPECT_TRUE(WaitMultiple(&index, 3, objects, true, kInfiniteTimeout));
    EXPECT_EQ(kNoIndex, index);
    EXPECT_EQ(3u, capture.Count(L"Warning: You are installing 'wait condition' pendings on an "
                                L"event that is set already!\n"));
}

TEST(WaitMultipleTest, AllWaitsForTheLastObject)
{
    EventCondition_Cpp events[2];
    BaseWaitObject* objects[2] = {&events[0], &events[1]};
    events[0].Set();
    auto waiter = std::async(std::launch::async, [&] {
        return WaitMultiple(nullptr, 2, objects, true, kInfiniteTimeout);
    });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(20ms));
    events[1].Set();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    EXPECT_TRUE(waiter.get());
}

// A clock for the waits that the tests control: the real steady clock plus an offset, counting
// its readings. A limited wait reads the clock each time before it sleeps.
class ControlledClockTest : public ::testing::Test {
protected:
    static std::chrono::steady_clock::time_point Now()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        ++s_readings;
        s_changed.notify_all();
        return std::chrono::steady_clock::now() + s_offset;
    }

    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_readings = 0;
            s_offset = std::chrono::steady_clock::duration::zero();
        }
        Internal::SetSteadyClockForTest(&Now);
    }
    void TearDown() override { Internal::SetSteadyClockForTest(nullptr); }

    static unsigned Readings()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_readings;
    }
    // Waits until the clock has been read more often than `readings` times; returns the new count.
    static unsigned WaitForReadingAfter(unsigned readings)
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        s_changed.wait_for(lock, kBound, [readings] { return s_readings > readings; });
        return s_readings;
    }
    static void Advance(std::chrono::milliseconds by)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_offset += by;
    }

    static std::mutex s_mutex;
    static std::condition_variable s_changed;
    static unsigned s_readings;
    static std::chrono::steady_clock::duration s_offset;
};

std::mutex ControlledClockTest::s_mutex;
std::condition_variable ControlledClockTest::s_changed;
unsigned ControlledClockTest::s_readings = 0;
std::chrono::steady_clock::duration ControlledClockTest::s_offset{};

// Waiting for all: an object that already woke the call, then was reset and set again as the last
// one, must still reach the call.
TEST_F(ControlledClockTest, AllIsWokenByAnObjectSetAgainAfterAReset)
{
    EventCondition_Cpp a;
    EventCondition_Cpp b;
    BaseWaitObject* objects[2] = {&a, &b};
    auto waiter = std::async(std::launch::async,
                             [&] { return WaitMultiple(nullptr, 2, objects, true, 5000); });

    // Each step waits until the call has looked at the objects again and reads the clock to sleep.
    unsigned readings = WaitForReadingAfter(1);
    a.Set();
    readings = WaitForReadingAfter(readings);
    a.Reset();
    b.Set();
    readings = WaitForReadingAfter(readings);
    a.Set();

    // Not reached, the call would time out although both are set.
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    EXPECT_TRUE(waiter.get());
}

// A pass woken just before the limit whose elapsed time is measured after it must end the wait
// with a time-out, not restart it with a huge remaining time.
TEST_F(ControlledClockTest, AllTimesOutWhenAWakeUpComesAtTheLimit)
{
    EventCondition_Cpp a;
    EventCondition_Cpp b;
    BaseWaitObject* objects[2] = {&a, &b};
    auto waiter =
        std::async(std::launch::async, [&] { return WaitMultiple(nullptr, 2, objects, true, 50); });

    WaitForReadingAfter(1);
    Advance(60ms);
    a.Set();

    const bool done = waiter.wait_for(kBound) == std::future_status::ready;
    if (!done) {
        b.Set(); // releases a call that would otherwise sleep for weeks
    }
    EXPECT_TRUE(done);
    EXPECT_FALSE(waiter.get());
}

} // namespace
} // namespace Platform
} // namespace Ovrel
