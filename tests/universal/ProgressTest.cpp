// Tests of progress tasks and the progress provider: ids, position rules, notifications, timing,
// cancelling from other threads and callbacks that throw.
#include "OvrelUniversalProgress.h"

#include "LogCapture.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Universal {
namespace {

// What a callback saw of one notification.
struct Seen {
    // The values are copied out during the callback, because the task may have moved on or be gone
    // by the time a test looks at them.
    u64 position;
    u64 total;
    bool running;
    bool finished;
    bool cancelled;
    double percent;
};

// A provider whose functional callback records every notification.
class RecordingProvider : public ProgressProvider {
public:
    // The lambda holds this, so the provider must stay at its address while the callback is set,
    // and it takes no lock, so notifications must come from one thread at a time. The tests
    // declare the provider before its tasks: a task still running when it is destroyed notifies
    // once more, and m_seen must still exist then.
    RecordingProvider()
    {
        SetProgressCallback(ProgressFunction([this](const ProgressTask& task) {
            m_seen.push_back({task.GetPosition(), task.GetTotal(), task.IsRunning(), task.IsFinished(),
                              task.IsCancelled(), task.GetPercent()});
        }));
    }
    std::vector<Seen> m_seen;
};

TEST(ProgressTaskTest, IdsCountUpFromOneInAFreshProcess)
{
    // Each test runs in a process of its own, so these are the process's first tasks.
    ProgressTask first(1, nullptr);
    ProgressTask second(1, nullptr);
    ProgressTask third(7, nullptr);
    EXPECT_EQ(1, first.GetId());
    EXPECT_EQ(2, second.GetId());
    EXPECT_EQ(3, third.GetId());
    EXPECT_EQ(7, third.GetType());
}

TEST(ProgressTaskTest, IdsStayUniqueAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::vector<int>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            // Each temporary task is gone before the next is made, so an id given back on
            // destruction would turn up here as a repeat.
            for (int i = 0; i < kPerThread; ++i)
                ids[t].push_back(ProgressTask(0, nullptr).GetId());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Nothing else makes tasks meanwhile, so the ids are one unbroken run without repeats.
    std::vector<int> all;
    for (const auto& list : ids)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kPerThread), all.size());
    EXPECT_GE(all.front(), 1);
    // After sorting, neighbours must differ by exactly one: a repeated id gives 0 and a skipped
    // one 2 or more.
    for (std::size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(all[i - 1] + 1, all[i]) << "at " << i;
}

// A position set too high is cut to the total, and a total set below the position pulls it down,
// here from 1000 to 400. Raising the total to 800 does not bring the old position back, so 400 of
// 800 reads as 50 percent.
TEST(ProgressTaskTest, PositionNeverExceedsTheTotal)
{
    RecordingProvider provider;
    ProgressTask task(1, &provider);
    task.SetTotal(1000);
    task.SetPosition(5000, 0);
    EXPECT_EQ(1000u, task.GetPosition());
    task.SetPositionNoNotify(2000);
    EXPECT_EQ(1000u, task.GetPosition());
    task.SetTotal(400);
    EXPECT_EQ(400u, task.GetPosition());
    EXPECT_EQ(400u, task.GetTotal());
    task.SetTotal(800);
    EXPECT_EQ(400u, task.GetPosition());
    EXPECT_DOUBLE_EQ(50.0, task.GetPercent());
    // Only SetPosition notified; SetTotal and SetPositionNoNotify never do.
    EXPECT_EQ(1u, provider.m_seen.size());

    // A new task has a total of 0. Its percentage is 0 instead of the result of a division by
    // zero, and the position 10 is cut to 0.
    ProgressTask empty(1, nullptr);
    EXPECT_DOUBLE_EQ(0.0, empty.GetPercent());
    empty.SetPosition(10, 0);
    EXPECT_EQ(0u, empty.GetPosition());
}

// The distance is taken from the position last notified, not from the one last set, so small moves
// add up: 1100 reports because it is 100 away from 1000, though only 1 away from 1099. The step
// back from 1100 to 1000 checks the other direction, where an unsigned subtraction the wrong way
// round would wrap.
TEST(ProgressTaskTest, SetPositionNotifiesOnlyAfterMovingByTheMinimumStep)
{
    RecordingProvider provider;
    ProgressTask task(1, &provider);
    task.SetTotal(10000);
    // The last two rows are measured from 1000: 10000 is 9000 away, less than the 10000 asked for,
    // so even reaching the total brings no notification of its own.
    const struct {
        u64 position;
        u64 minDelta;
        bool notifies;
    } steps[] = {
        {1000, 0, true},   // minDelta 0 always notifies
        {1000, 0, true},   // even without a change
        {1050, 100, false}, // moved 50 since 1000
        {1099, 100, false},
        {1100, 100, true}, // moved 100
        {1150, 100, false},
        {1000, 100, true}, // back by 100 counts as well
        {9999, 10000, false},
        {10000, 10000, false},
    };
    std::size_t expected = 0;
    for (const auto& step : steps) {
        task.SetPosition(step.position, step.minDelta);
        if (step.notifies)
            ++expected;
        ASSERT_EQ(expected, provider.m_seen.size()) << "position " << step.position;
        if (step.notifies) {
            EXPECT_EQ(step.position, provider.m_seen.back().position);
        }
    }
    // A silent position change does not move the point the step is measured from.
    task.SetPositionNoNotify(3000);
    // Measured from the last notified 1000, this is a move of 2000 and passes 1500. Had the silent
    // change moved that point to 3000, the distance would be 0 and nothing would be reported.
    task.SetPosition(3000, 1500);
    EXPECT_EQ(expected + 1, provider.m_seen.size());
}

TEST(ProgressTaskTest, StartAndStopNotifyAndSetTheStateFlags)
{
    RecordingProvider provider;
    ProgressTask task(1, &provider);
    task.SetTotal(200);
    task.SetPosition(50, 0);
    provider.m_seen.clear();

    task.Stop(true); // never started: nothing happens
    EXPECT_TRUE(provider.m_seen.empty());
    EXPECT_FALSE(task.IsFinished());
    EXPECT_EQ(50u, task.GetPosition());

    task.Start();
    ASSERT_EQ(1u, provider.m_seen.size());
    EXPECT_TRUE(provider.m_seen.back().running);

    task.Stop(true);
    ASSERT_EQ(2u, provider.m_seen.size());
    EXPECT_FALSE(provider.m_seen.back().running);
    EXPECT_TRUE(provider.m_seen.back().finished);
    EXPECT_FALSE(provider.m_seen.back().cancelled);
    // A successful stop moves the position from 50 to the total before it notifies, so the
    // callback already sees 200 and 100 percent.
    EXPECT_EQ(200u, provider.m_seen.back().position);
    EXPECT_DOUBLE_EQ(100.0, provider.m_seen.back().percent);

    task.Stop(false); // no longer running
    EXPECT_EQ(2u, provider.m_seen.size());

    // A restart clears finished and cancelled; Stop(false) ends it cancelled.
    task.Start();
    EXPECT_FALSE(task.IsFinished());
    task.Stop(false);
    ASSERT_EQ(4u, provider.m_seen.size());
    EXPECT_TRUE(provider.m_seen.back().cancelled);
    EXPECT_FALSE(provider.m_seen.back().finished);
    task.Start();
    EXPECT_FALSE(task.IsCancelled());
}

TEST(ProgressTaskTest, ElapsedTimeRunsOnlyWhileTheTaskRuns)
{
    ProgressTask task(1, nullptr);
    EXPECT_EQ(0, task.GetElapsedMs());
    task.Start();
    Platform::Sleep(30);
    task.Stop(true);
    const int elapsed = task.GetElapsedMs();
    EXPECT_GE(elapsed, 30);
    EXPECT_LT(elapsed, 30 + 5000); // generous: sanitizers and loaded machines
    Platform::Sleep(20);
    EXPECT_EQ(elapsed, task.GetElapsedMs());
    // Start restarts the accumulated time.
    task.Start();
    EXPECT_LT(task.GetElapsedMs(), elapsed + 5000);
    EXPECT_GE(task.GetElapsedMs(), 0);
}

// The inner blocks run the destructors before the checks. The idle task leaves no notification;
// the running one leaves two, from Start and from the destructor, which ends the task the way
// Stop(false) does.
TEST(ProgressTaskTest, DestroyingARunningTaskNotifiesOnceMoreAsCancelled)
{
    RecordingProvider provider;
    {
        ProgressTask idle(1, &provider);
    }
    EXPECT_TRUE(provider.m_seen.empty());
    {
        ProgressTask task(1, &provider);
        task.SetTotal(10);
        task.Start();
    }
    ASSERT_EQ(2u, provider.m_seen.size());
    EXPECT_TRUE(provider.m_seen.back().cancelled);
    EXPECT_FALSE(provider.m_seen.back().running);
}

TEST(ProgressTaskTest, DestructionSurvivesAProviderWhoseNotifyThrows)
{
    class ThrowingProvider : public ProgressProvider {
    public:
        // Overriding NotifyProgress replaces the provider's own delivery, which catches what
        // callbacks throw, so this exception reaches the task itself.
        void NotifyProgress(const ProgressTask&) override { throw std::runtime_error("notify failed"); }
    };
    LogCapture capture;
    ThrowingProvider provider;
    int id = 0;
    {
        ProgressTask task(1, &provider);
        id = task.GetId();
        // Start notifies as well, so the provider is taken away for that call; only the stop in
        // the destructor is to meet the exception. There it must be caught and logged, because an
        // exception leaving the destructor would end the process.
        task.SetProvider(nullptr);
        task.Start();
        task.SetProvider(&provider);
    }
    EXPECT_EQ(1u, capture.Count(L"Ignoring error from ProgressTask::Stop().")) << capture.Dump();
    // The task detached on the way: cancelling its id finds nothing.
    provider.CancelTask(1, id);
}

TEST(ProgressProviderTest, CancelTaskCancelsOnlyTheMatchingCancelableTask)
{
    ProgressProvider provider;
    ProgressTask a(5, &provider);
    ProgressTask b(6, &provider);
    ProgressTask c(5, &provider);

    // Type and id must both match. Type 5 fits the tasks a and c, but the id is that of b, so none
    // of the three is cancelled.
    provider.CancelTask(5, b.GetId()); // wrong type for that id
    provider.CancelTask(9, 999);
    EXPECT_FALSE(a.IsCancelled());
    EXPECT_FALSE(b.IsCancelled());
    EXPECT_FALSE(c.IsCancelled());

    provider.CancelTask(5, c.GetId());
    EXPECT_TRUE(c.IsCancelled());
    EXPECT_FALSE(a.IsCancelled());

    b.SetCancelable(false);
    provider.CancelTask(6, b.GetId());
    EXPECT_FALSE(b.IsCancelled());
    // Cancel notifies nobody and stops nothing.
    EXPECT_FALSE(c.IsRunning());
}

TEST(ProgressProviderTest, TaskIsListedOnceAndMovesBetweenProviders)
{
    RecordingProvider first;
    RecordingProvider second;
    ProgressTask task(3, &first);

    // Attached twice, listed once: one removal unlists it.
    first.AddTask(&task);
    // The constructor had listed the task already and AddTask changed nothing. With a second
    // entry, one removal would leave the task within reach of the CancelTask below.
    first.RemoveTask(&task);
    first.CancelTask(3, task.GetId());
    EXPECT_FALSE(task.IsCancelled());

    task.SetProvider(&first);
    task.SetProvider(&second);
    first.CancelTask(3, task.GetId());
    EXPECT_FALSE(task.IsCancelled());
    task.Notify();
    EXPECT_TRUE(first.m_seen.empty());
    EXPECT_EQ(1u, second.m_seen.size());
    second.CancelTask(3, task.GetId());
    EXPECT_TRUE(task.IsCancelled());
    EXPECT_EQ(&second, task.GetProvider());
}

TEST(ProgressProviderTest, CancelFromAnotherThreadReachesTheTransferThread)
{
    ProgressProvider provider;
    ProgressTask task(2, &provider);
    task.SetTotal(1u << 30);
    task.Start();
    std::atomic<bool> started{false};
    // The transfer thread polls the flag without a lock while another thread cancels.
    std::thread transfer([&] {
        u64 position = 0;
        started.store(true);
        // The position grows by 1 with a step of 1048576, so the loop mostly spins without
        // notifying. Only the cancel flag ends it.
        while (!task.IsCancelled())
            task.SetPosition(++position, 1u << 20);
    });
    while (!started.load())
        std::this_thread::yield();
    provider.CancelTask(2, task.GetId());
    transfer.join();
    EXPECT_TRUE(task.IsCancelled());
    // Cancelling only raises the flag; the task stays running until its owner calls Stop.
    EXPECT_TRUE(task.IsRunning());
    task.Stop(false);
}

TEST(ProgressProviderTest, ThrowingCallbackIsLoggedAndSkipsTheRestOfTheDelivery)
{
    struct Thrower {
        void OnProgress(const ProgressTask&)
        {
            ++m_calls;
            throw ModuleError(kGeneralError_InvalidState, L"callback failed");
        }
        int m_calls = 0;
    } thrower;

    LogCapture capture;
    ProgressProvider provider;
    int functionCalls = 0;
    // The callback object and the function are held side by side, and the object is called first.
    // Its exception ends that delivery, so the function's count stays 0 while Notify itself
    // returns normally.
    provider.SetProgressCallback(ProgressCallback(
        MemberFunctionObject1<Thrower, void, const ProgressTask&>(&thrower, &Thrower::OnProgress)));
    provider.SetProgressCallback(ProgressFunction([&functionCalls](const ProgressTask&) { ++functionCalls; }));

    ProgressTask task(1, &provider);
    EXPECT_NO_THROW(task.Notify());
    EXPECT_EQ(1, thrower.m_calls);
    EXPECT_EQ(0, functionCalls);
    EXPECT_EQ(1u, capture.Count(L"Error: ")) << capture.Dump();
    EXPECT_EQ(1u, capture.Count(L"Ignoring exception thrown from progress callback.")) << capture.Dump();

    // A throwing functional callback, with the callback object removed, is swallowed as well; the
    // provider keeps delivering afterwards.
    provider.SetProgressCallback(ProgressCallback());
    provider.SetProgressCallback(ProgressFunction([&functionCalls](const ProgressTask&) {
        ++functionCalls;
        throw std::runtime_error("function failed");
    }));
    EXPECT_NO_THROW(task.Start());
    EXPECT_NO_THROW(task.Stop(true));
    // Start and Stop delivered once each and both deliveries threw, which with the one from Notify
    // makes the three reports checked next.
    EXPECT_EQ(2, functionCalls);
    EXPECT_EQ(3u, capture.Count(L"Ignoring exception thrown from progress callback."));
    EXPECT_TRUE(task.IsFinished());
}

TEST(ProgressProviderTest, CallbacksRunOnTheNotifyingThreadAndMayBeReplacedFromInside)
{
    ProgressProvider provider;
    std::atomic<std::thread::id> callbackThread{std::thread::id()};
    int calls = 0;
    provider.SetProgressCallback(ProgressFunction([&](const ProgressTask&) {
        ++calls;
        callbackThread.store(std::this_thread::get_id());
        // The function is still running when the provider drops it, so the delivery has to keep it
        // alive until it returns, and must not hold a lock that the setter waits for.
        provider.SetProgressCallback(ProgressFunction()); // replaces the running function
    }));

    Platform::Thread_Cpp worker(L"progress worker");
    struct Body {
        void Run(Platform::Thread_Cpp& thread, void* param)
        {
            thread.GetStartedEvent()->Set();
            static_cast<ProgressTask*>(param)->Notify();
        }
    } body;
    ProgressTask task(1, &provider);
    ASSERT_TRUE(worker.Create(MemberFunctionObject2<Body, void, Platform::Thread_Cpp&, void*>(&body, &Body::Run),
                              &task, 10000));
    ASSERT_TRUE(worker.Stop(10000));
    worker.Close();
    EXPECT_EQ(1, calls);
    EXPECT_NE(std::thread::id(), callbackThread.load());
    EXPECT_NE(std::this_thread::get_id(), callbackThread.load());

    task.Notify(); // the callback removed itself
    EXPECT_EQ(1, calls);
}

TEST(ProgressProviderTest, TextsAreCopied)
{
    std::wstring name = L"IMG_0001.RAW";
    ProgressTask task(1, nullptr);
    task.SetDescription(L"Image transfer");
    task.SetDetail(name.c_str());
    task.SetAuxiliaryText(nullptr);
    // Changes the source buffer after it was passed: a task that kept the pointer would now read
    // XMG_0001.RAW.
    name[0] = L'X';
    EXPECT_STREQ(L"Image transfer", task.GetDescription().CStr());
    EXPECT_STREQ(L"IMG_0001.RAW", task.GetDetail().CStr());
    EXPECT_TRUE(task.GetAuxiliaryText().IsNull());
}

} // namespace
} // namespace Universal
} // namespace Ovrel
