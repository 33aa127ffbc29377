// Tests of the named thread object: creation, the started and stop events, joining, restarting,
// thread numbers in log lines, OS names and the registry of thread numbers.
#include "OvrelPlatformThread.h"

#include "LogCapture.h"
#include "OvrelUniversalLogMsg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <pthread.h>

namespace Ovrel {
namespace Platform {
namespace {

using namespace std::chrono_literals;

// Bound for waits that must end; generous so that loaded machines and sanitizers never hit it.
constexpr u32 kBoundMs = 10000;

using Body = std::function<void(Thread_Cpp&)>;

void RunBody(Thread_Cpp& thread, void* param)
{
    (*static_cast<Body*>(param))(thread);
}

const ThreadFunction& BodyFunction()
{
    static const ThreadFunction function{
        Universal::PointerFunctionObject2<void, Thread_Cpp&, void*>(&RunBody)};
    return function;
}

// The loop every thread function of the system runs: started first, then work until stopped.
Body StandardLoop(EventCondition_Cpp& work, std::atomic<int>& handled)
{
    return [&work, &handled](Thread_Cpp& thread) {
        thread.GetStartedEvent()->Set();
        for (;;) {
            u32 index = 0;
            WaitAny(&index, 2, static_cast<BaseWaitObject*>(thread.GetStopEvent()),
                    static_cast<BaseWaitObject*>(&work));
            if (index == 0) {
                return;
            }
            work.Reset();
            ++handled;
        }
    };
}

std::string OsNameOfCurrentThread()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadTest, RunsTheStandardLoopAndStopsOnRequest)
{
    EventCondition_Cpp work;
    std::atomic<int> handled{0};
    Body body = StandardLoop(work, handled);
    Thread_Cpp thread(L"Worker");
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.IsCurrentThread());

    EXPECT_TRUE(thread.Create(BodyFunction(), &body, kInfiniteTimeout));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.IsStarted());
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_FALSE(thread.IsCurrentThread());

    work.Set();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(thread.Stop(kBoundMs));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.IsStopRequested());
    EXPECT_LE(handled.load(), 1);
    thread.Close();
    EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, DestructorStopsAndJoins)
{
    EventCondition_Cpp work;
    std::atomic<int> handled{0};
    Body body = StandardLoop(work, handled);
    EventCondition_Cpp ended;
    Body wrapped = [&](Thread_Cpp& thread) {
        body(thread);
        ended.Set();
    };
    {
        Thread_Cpp thread(L"Short-lived");
        thread.Create(BodyFunction(), &wrapped, kInfiniteTimeout);
    }
    EXPECT_TRUE(ended.IsSet());
}

TEST(ThreadTest, StopWaitsOnlyAsLongAsAskedForAThreadThatIgnoresIt)
{
    Thread_Cpp never(L"Never created");
    EXPECT_TRUE(never.Stop(0));
    EXPECT_TRUE(never.WaitForExit(kInfiniteTimeout));

    EventCondition_Cpp release;
    Body body = [&release](Thread_Cpp& thread) {
        thread.GetStartedEvent()->Set();
        WaitSingle(&release, kInfiniteTimeout);
    };
    Thread_Cpp thread(L"Stubborn");
    thread.Create(BodyFunction(), &body, kInfiniteTimeout);
    EXPECT_FALSE(thread.Stop(0));
    EXPECT_FALSE(thread.Stop(20));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.IsStopRequested());

    // Closing or creating again before the join would end the process; both refuse instead.
    {
        LogCapture capture;
        thread.Close();
        EXPECT_FALSE(thread.Create(BodyFunction(), &body, 0));
        EXPECT_EQ(2u, capture.Count(L"Internal Error: "));
    }
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.IsStopRequested());
    release.Set();
    EXPECT_TRUE(thread.Stop(kBoundMs));
    EXPECT_FALSE(thread.IsRunning());
    thread.Close();
}

// The state queries are read by other threads while the owner waits for the exit (holding the
// object for the whole wait) and joins.
TEST(ThreadTest, StateQueriesAnswerWhileTheOwnerWaitsForTheExit)
{
    EventCondition_Cpp release;
    Body body = [&release](Thread_Cpp& thread) {
        thread.GetStartedEvent()->Set();
        WaitSingle(&release, kInfiniteTimeout);
    };
    Thread_Cpp thread(L"Observed");
    thread.Create(BodyFunction(), &body, kInfiniteTimeout);
    auto stopper =
        std::async(std::launch::async, [&thread] { return thread.Stop(kInfiniteTimeout); });
    while (!thread.IsStopRequested()) {
        std::this_thread::yield();
    }
    auto observer = std::async(std::launch::async, [&thread] {
        return thread.IsRunning() && thread.IsStarted() && thread.IsStopRequested() &&
               !thread.IsCurrentThread();
    });
    const bool answered = observer.wait_for(5s) == std::future_status::ready;
    release.Set(); // lets a blocked observer go on, should it wait for the stop
    ASSERT_TRUE(answered);
    EXPECT_TRUE(observer.get());

    std::atomic<bool> sawStopped{false};
    std::thread watcher([&] {
        while (thread.IsRunning()) {
            std::this_thread::yield();
        }
        sawStopped.store(true);
    });
    ASSERT_EQ(std::future_status::ready, stopper.wait_for(10s));
    EXPECT_TRUE(stopper.get());
    watcher.join();
    EXPECT_TRUE(sawStopped.load());
    thread.Close();
}

TEST(ThreadTest, CreateWaitsForTheStartedEventOrTheEndOfTheFunction)
{
    // Without waiting: false, although the thread runs.
    EventCondition_Cpp release;
    Body gated = [&release](Thread_Cpp& thread) {
        WaitSingle(&release, kInfiniteTimeout);
        thread.GetStartedEvent()->Set();
    };
    Thread_Cpp thread(L"Gated");
    EXPECT_FALSE(thread.Create(BodyFunction(), &gated, 0));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.IsStarted());
    release.Set();
    EXPECT_TRUE(WaitSingle(thread.GetStartedEvent(), kBoundMs));
    EXPECT_TRUE(thread.Stop(kBoundMs));
    thread.Close();

    // A function that returns at once without setting its event: Create returns, the object is
    // signalled, and it counts as running until joined.
    Body quick = [](Thread_Cpp&) {};
    Thread_Cpp other(L"Quick");
    EXPECT_TRUE(other.Create(BodyFunction(), &quick, kInfiniteTimeout));
    EXPECT_FALSE(other.IsStarted());
    EXPECT_TRUE(WaitSingle(&other, kBoundMs));
    EXPECT_TRUE(other.IsRunning());
    EXPECT_TRUE(other.WaitForExit(0));
    EXPECT_FALSE(other.IsRunning());
    other.Close();
}

TEST(ThreadTest, WaitingOnTheThreadObjectEndsWhenItsFunctionReturns)
{
    EventCondition_Cpp release;
    Body body = [&release](Thread_Cpp& thread) {
        thread.GetStartedEvent()->Set();
        WaitSingle(&release, kInfiniteTimeout);
    };
    Thread_Cpp thread(L"Awaited");
    thread.Create(BodyFunction(), &body, kInfiniteTimeout);
    EventCondition_Cpp unrelated;
    u32 index = 7;
    auto waiter = std::async(std::launch::async, [&] {
        return WaitAny(&index, 2, static_cast<BaseWaitObject*>(&unrelated),
                       static_cast<BaseWaitObject*>(&thread));
    });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(20ms));
    release.Set();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(10s));
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(1u, index);
    EXPECT_TRUE(thread.WaitForExit(kBoundMs));
    thread.Close();
}

// Creating a thread object again gives it a new number, and Create waits for the started event of
// the new thread, not the one left set by the earlier run.
TEST(ThreadTest, RestartGetsANewNumberAndWaitsForTheNewStartedEvent)
{
    std::atomic<int> runs{0};
    std::atomic<u64> number{0};
    EventCondition_Cpp release;
    release.Set();
    Body body = [&](Thread_Cpp& thread) {
        WaitSingle(&release, kInfiniteTimeout);
        ++runs;
        thread.GetStartedEvent()->Set();
        // Create has registered the thread by the time the stop request comes.
        WaitSingle(thread.GetStopEvent(), kInfiniteTimeout);
        number.store(GetCurrentThreadNumber());
    };
    Thread_Cpp thread(L"Restarted");
    ASSERT_TRUE(thread.Create(BodyFunction(), &body, kInfiniteTimeout));
    ASSERT_TRUE(thread.Stop(kBoundMs));
    thread.Close();
    const u64 first = number.load();
    EXPECT_NE(0u, first);

    // The second run does not set its event until released: a limited Create times out.
    release.Reset();
    EXPECT_FALSE(thread.Create(BodyFunction(), &body, 30));
    EXPECT_FALSE(thread.IsStarted());
    release.Set();
    ASSERT_TRUE(WaitSingle(thread.GetStartedEvent(), kBoundMs));
    ASSERT_TRUE(thread.Stop(kBoundMs));
    thread.Close();
    const u64 second = number.load();
    EXPECT_GT(second, first);

    // An unlimited Create returns only once the new thread has set its event.
    EXPECT_TRUE(thread.Create(BodyFunction(), &body, kInfiniteTimeout));
    EXPECT_EQ(3, runs.load());
    EXPECT_TRUE(thread.IsStarted());
    EXPECT_TRUE(thread.Stop(kBoundMs));
    thread.Close();
    EXPECT_GT(number.load(), second);
}

TEST(ThreadTest, NumbersCountUpAndAppearInLogLines)
{
    LogCapture capture;
    std::atomic<u64> numbers[2] = {{0}, {0}};
    std::atomic<bool> current[2] = {{false}, {false}};
    Body bodies[2];
    for (int i = 0; i < 2; ++i) {
        // A thread may run before Create has registered its number; it is there once Create
        // returned.
        bodies[i] = [&, i](Thread_Cpp& thread) {
            thread.GetStartedEvent()->Set();
            WaitSingle(thread.GetStopEvent(), kInfiniteTimeout);
            numbers[i].store(GetCurrentThreadNumber());
            current[i].store(thread.IsCurrentThread());
            Universal::LogInfo(L"hello from %ls", thread.GetName().CStr());
        };
    }
    Thread_Cpp first(L"First");
    Thread_Cpp second(L"Second");
    first.Create(BodyFunction(), &bodies[0], kInfiniteTimeout);
    second.Create(BodyFunction(), &bodies[1], kInfiniteTimeout);
    ASSERT_TRUE(first.Stop(kBoundMs));
    ASSERT_TRUE(second.Stop(kBoundMs));
    first.Close();
    second.Close();

    EXPECT_NE(0u, numbers[0].load());
    EXPECT_EQ(numbers[0].load() + 1, numbers[1].load());
    EXPECT_TRUE(current[0].load());
    EXPECT_TRUE(current[1].load());
    const wchar_t* names[2] = {L"First", L"Second"};
    for (int i = 0; i < 2; ++i) {
        wchar_t expected[64];
        std::swprintf(expected, 64, L"(0x%04llx) | hello from %ls\n",
                      static_cast<unsigned long long>(numbers[i].load()), names[i]);
        EXPECT_EQ(1u, capture.Count(expected)) << "missing line ending in " << i;
    }

    // Threads not made here have number 0.
    EXPECT_EQ(0u, GetCurrentThreadNumber());
    EXPECT_EQ(0u, std::async(std::launch::async, [] { return GetCurrentThreadNumber(); }).get());
}

TEST(ThreadTest, OsNameKeepsAtMostFourteenBytes)
{
    struct Case {
        const wchar_t* name;
        const char* osName;
    };
    const Case cases[] = {
        {L"USB device refresh", "USB device ref"},
        {L"Device refresh", "Device refresh"},
        {L"Vyx ch2 send", "Vyx ch2 send"},
        {L"Kamera \u00fcberwacht", "Kamera \xc3\xbc"
                                   "berwa"},
    };
    for (const Case& c : cases) {
        std::string seen;
        Body body = [&seen](Thread_Cpp& thread) {
            seen = OsNameOfCurrentThread();
            thread.GetStartedEvent()->Set();
        };
        Thread_Cpp thread(c.name);
        EXPECT_EQ(c.osName, thread.GetOsName());
        EXPECT_STREQ(c.name, thread.GetName().CStr());
        thread.Create(BodyFunction(), &body, kInfiniteTimeout);
        ASSERT_TRUE(thread.Stop(kBoundMs));
        EXPECT_EQ(c.osName, seen);
    }
}

TEST(ThreadTest, PrioritiesOnlyWarn)
{
    LogCapture capture;
    Thread_Cpp thread(L"Prioritised");
    thread.SetPriority(5);
    EXPECT_EQ(0, thread.GetPriority());
    EXPECT_EQ(1u,
              capture.Count(
                  L"Warning: OvrelPlatform: Setting thread priorities are no longer supported!\n"));
    EXPECT_EQ(1u,
              capture.Count(
                  L"Warning: OvrelPlatform: Getting thread priorities are no longer supported!\n"));
}

TEST(ThreadTest, AnEmptyFunctionIsReportedAndTheThreadEnds)
{
    LogCapture capture;
    Thread_Cpp thread(L"Empty");
    EXPECT_TRUE(thread.Create(ThreadFunction(), nullptr, kInfiniteTimeout));
    EXPECT_TRUE(thread.Stop(kBoundMs));
    EXPECT_EQ(1u, capture.Count(L"Assertion failed: m_pFunObj != NULL"));
}

// Ids of joined threads are reused. Closing a joined thread object must not take the number of a
// newer thread that got the same id.
TEST(ThreadRegistryTest, CloseKeepsTheNumberOfANewerThreadWithTheSameId)
{
    std::thread::id ids[2];
    u64 numbers[2] = {0, 0};
    EventCondition_Cpp closed;
    Body older = [&](Thread_Cpp& thread) {
        ids[0] = std::this_thread::get_id();
        thread.GetStartedEvent()->Set();
    };
    EventCondition_Cpp registered;
    Body newer = [&](Thread_Cpp& thread) {
        ids[1] = std::this_thread::get_id();
        thread.GetStartedEvent()->Set();
        WaitSingle(&registered, kInfiniteTimeout);
        numbers[0] = GetCurrentThreadNumber();
        WaitSingle(&closed, kInfiniteTimeout);
        numbers[1] = GetCurrentThreadNumber();
    };
    Thread_Cpp first(L"Older");
    Thread_Cpp second(L"Newer");
    first.Create(BodyFunction(), &older, kInfiniteTimeout);
    ASSERT_TRUE(first.Stop(kBoundMs));
    second.Create(BodyFunction(), &newer, kInfiniteTimeout);
    registered.Set();
    first.Close();
    closed.Set();
    ASSERT_TRUE(second.Stop(kBoundMs));
    if (ids[0] != ids[1]) {
        std::printf("note: the OS gave the newer thread a different id\n");
    }
    EXPECT_NE(0u, numbers[0]);
    EXPECT_EQ(numbers[0], numbers[1]);
    second.Close();
}

// Creating a thread object again while its joined thread was never closed must drop that thread's
// entry: another thread that gets the id must not see this object's number, nor read it after the
// object is gone.
TEST(ThreadRegistryTest, CreateAgainDropsTheEntryOfTheJoinedThread)
{
    std::thread::id oldId;
    Body body = [&oldId](Thread_Cpp& thread) {
        if (oldId == std::thread::id()) {
            oldId = std::this_thread::get_id();
        }
        thread.GetStartedEvent()->Set();
        WaitSingle(thread.GetStopEvent(), kInfiniteTimeout);
    };
    std::unique_ptr<Thread_Cpp> thread(new Thread_Cpp(L"Recreated"));
    thread->Create(BodyFunction(), &body, kInfiniteTimeout);
    ASSERT_TRUE(thread->Stop(kBoundMs));

    // An application thread, likely with the id of the joined one, asks for its number twice.
    EventCondition_Cpp ask;
    EventCondition_Cpp answered;
    std::atomic<u64> number{99};
    std::thread::id appId;
    std::thread app([&] {
        appId = std::this_thread::get_id();
        for (int round = 0; round < 2; ++round) {
            WaitSingle(&ask, kInfiniteTimeout);
            ask.Reset();
            number.store(GetCurrentThreadNumber());
            answered.Set();
        }
    });

    thread->Create(BodyFunction(), &body, kInfiniteTimeout);
    ask.Set();
    ASSERT_TRUE(WaitSingle(&answered, kBoundMs));
    EXPECT_EQ(0u, number.load());

    ASSERT_TRUE(thread->Stop(kBoundMs));
    thread.reset();
    answered.Reset();
    ask.Set();
    ASSERT_TRUE(WaitSingle(&answered, kBoundMs));
    EXPECT_EQ(0u, number.load());
    app.join();
    if (appId != oldId) {
        std::printf("note: the OS gave the application thread a different id\n");
    }
}

} // namespace
} // namespace Platform
} // namespace Ovrel
