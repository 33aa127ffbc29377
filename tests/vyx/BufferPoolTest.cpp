// Tests of the buffer pool: allocation sizes, reuse, waiting and aborting under contention,
// allocation failures, handle counting, and handles that outlive their pool.
#include "BufferPool.h"

#include "LogCapture.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace Ovrel {
namespace {

using namespace std::chrono_literals;

constexpr u32 kMiB = 1048576;
// An upper limit only: wait_for on a future returns as soon as the result is there, so a passing
// test does not spend these ten seconds.
constexpr auto kBound = 10s;
// Given as the last constructor argument by the tests whose allocator fails, so the pause before
// each new attempt stays short.
constexpr u32 kShortRetryMs = 20;
// The trailing space belongs to the prefix: the expected log texts are this prefix followed
// directly by the message.
const wchar_t* const kPrefix = L"T ";
// Tests that block a taker on another thread wait for this message before they return a buffer or
// set an event; acting earlier could let the taker find a free buffer and never wait.
const wchar_t* const kWaiting = L"T no buffer currently available. Waiting.";
// Counting this message shows when the last reference to a buffer went, which the handles
// themselves do not tell.
const wchar_t* const kReturning = L"T returning buffer to pool.";

// Records every allocation. Blocks are real memory but at most kBlockLimit bytes, so that requests
// of gigabytes cost nothing (the pool never touches the bytes itself); tests write only the first
// few bytes. Can be told to fail the next allocations. Thread-safe.
class RecordingAllocator : public Vyx::IAllocator<unsigned char> {
public:
    // Large enough for what the tests write, which is at most the first 16 bytes of a block, even
    // where the request is close to 4 GiB.
    static constexpr std::size_t kBlockLimit = 4096;

    unsigned char* Allocate(std::size_t size) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the failure check, so refused attempts count as well: after FailNext(2)
        // and one success, Requests() holds 3 entries.
        m_requests.push_back(size);
        if (m_failAll || m_failNext > 0) {
            // With m_failAll set the counter may already be 0; the check keeps it from going
            // negative.
            if (m_failNext > 0)
                --m_failNext;
            throw std::bad_alloc();
        }
        unsigned char* block = new unsigned char[std::min(size, kBlockLimit)];
        m_live[block] = size;
        return block;
    }
    // A null pointer is ignored and not counted, so Frees() gives only the blocks that really came
    // back.
    void Free(unsigned char* pointer) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (pointer == nullptr)
            return;
        ++m_frees;
        m_live.erase(pointer);
        delete[] pointer;
    }
    // Releases what was not handed back. Tests with a borrowed allocator declare it before the
    // pool and the handles, so it is destroyed after them and they can still call Free().
    ~RecordingAllocator() override
    {
        for (auto& block : m_live)
            delete[] block.first;
    }

    // Returns a copy made under the lock, because a taker thread may still be adding requests
    // while the test reads the list.
    std::vector<std::size_t> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Blocks handed out and not yet freed; failed attempts never enter the map.
    std::size_t LiveBlocks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_live.size();
    }
    int Frees()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frees;
    }
    // Replaces the remaining number of failures rather than adding to it. Each failed Allocate()
    // uses one up, then requests succeed again.
    void FailNext(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failNext = count;
    }
    // Stays in force until switched off, whatever the counter of FailNext() says.
    void FailAll(bool fail)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failAll = fail;
    }

private:
    // Guards all the fields below, since takers started with std::async allocate on their own
    // threads while the test thread reads the counters.
    std::mutex m_mutex;
    std::vector<std::size_t> m_requests;
    std::map<unsigned char*, std::size_t> m_live;
    int m_frees = 0;
    int m_failNext = 0;
    bool m_failAll = false;
};

// With no abort object, only a buffer can end a taker's wait, so this list goes with calls that
// are expected to get one.
const std::vector<Platform::BaseWaitObject*> kNoAbort;

// ------------------------------------------------------------------------------------------------
// Sizes

TEST(BufferPoolTest, AllocatesWholeStepsIn64BitsCappedAt4GiB)
{
    // The size is the request rounded up to whole steps. For 3 MiB steps, 4000000000 / 3145728 is
    // about 1271.6, so 1272 steps give 4001366016. The product needs 64 bits: 820 steps of 5 MiB
    // are 4299161600, which would wrap to 4194304 in 32 bits, far below the request, and is capped
    // at 0xFFFFFFFF instead.
    const struct {
        u32 multiple;
        u32 request;
        std::size_t allocated;
    } cases[] = {
        {0, 5000000, 8 * kMiB},         // multiple 0: steps of 4 MiB
        {0, 1, 4 * kMiB},
        {0, 0, 4 * kMiB},               // 0 bytes count as 1: real memory on a fresh pool
        {0, 4 * kMiB, 4 * kMiB},
        {0, 4 * kMiB + 1, 8 * kMiB},
        {2000000, 1, 2 * kMiB},         // raised to the next whole MiB
        {2 * kMiB + 1, 1, 3 * kMiB},
        {3 * kMiB, 4000000000u, 4001366016u},
        {0, 0xFFC00000u, 0xFFC00000u},  // 1023 steps fit exactly
        {0, 0xFFC00001u, 0xFFFFFFFFu},  // 1024 steps would be 4 GiB: capped
        {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {6 * kMiB, 0xFFFFFFF0u, 0xFFFFFFFFu}, // a step that is no power of two
        {5 * kMiB, 4294000000u, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        // A new allocator and pool for each case, so that the one recorded request belongs to it;
        // a pool that already had a buffer might reuse it and allocate nothing.
        RecordingAllocator allocator;
        BufferPool pool(&allocator, 1, c.multiple, kPrefix);
        BufferPtr handle = pool.GetBuffer(c.request, kNoAbort);
        ASSERT_FALSE(handle.IsEmpty()) << c.multiple << " " << c.request;
        ASSERT_EQ(1u, allocator.Requests().size()) << c.multiple << " " << c.request;
        EXPECT_EQ(c.allocated, allocator.Requests()[0]) << c.multiple << " " << c.request;
        // Holds for the capped sizes too, because a 32-bit request cannot exceed the cap of
        // 0xFFFFFFFF.
        EXPECT_GE(allocator.Requests()[0], c.request);
        handle.Get()[0] = 0x5A; // real memory
    }
}

TEST(BufferPoolTest, AllocationStepMustBeAboveOneMiB)
{
    // This style runs the test binary anew for each death check instead of continuing in a forked
    // copy, which matters in a process where other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RecordingAllocator allocator;
    // A step of exactly 1 MiB is refused like any smaller one except 0, which selects the default
    // of 4 MiB. The third call has that valid default and dies for its count of 0 buffers.
    EXPECT_DEATH(BufferPool(&allocator, 1, kMiB, kPrefix), "");
    EXPECT_DEATH(BufferPool(&allocator, 1, 1, kPrefix), "");
    EXPECT_DEATH(BufferPool(&allocator, 0, 0, kPrefix), "");
    // One byte above the limit is the smallest explicit step accepted, and it is rounded up to 2
    // MiB.
    EXPECT_EQ(2 * kMiB, BufferPool(&allocator, 1, kMiB + 1, kPrefix).GetAllocMultiple());
    EXPECT_EQ(4 * kMiB, BufferPool(&allocator, 3, 0, kPrefix).GetAllocMultiple());
    EXPECT_EQ(3u, BufferPool(&allocator, 3, 0, kPrefix).GetBufferCount());
}

TEST(BufferPoolTest, FreeBufferIsReusedAndGrownButNeverShrunk)
{
    LogCapture capture;
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 1, 0, kPrefix);

    // Kept to recognise the block later: the same address from a second GetBuffer() means the
    // memory was reused.
    unsigned char* first = nullptr;
    {
        BufferPtr handle = pool.GetBuffer(5000000, kNoAbort);
        first = handle.Get();
    }
    // The messages give the allocated size, not the requested one: 5000000 bytes take two steps of
    // 4 MiB.
    EXPECT_EQ(1u, capture.Count(L"T allocating buffer of 8 MB."));
    EXPECT_EQ(1u, capture.Count(L"T getting buffer from pool (size=8 MB)."));

    {
        BufferPtr handle = pool.GetBuffer(3, kNoAbort);
        EXPECT_EQ(first, handle.Get());
    }
    {
        BufferPtr handle = pool.GetBuffer(0, kNoAbort); // a buffer with memory answers 0 bytes too
        EXPECT_EQ(first, handle.Get());
    }
    // Together with the equal addresses this proves reuse, as a block freed and allocated again
    // could happen to get the same address.
    EXPECT_EQ(1u, allocator.Requests().size());

    {
        // 12 MiB is more than the 8 MiB the buffer has, so its block is replaced by one of exactly
        // three steps.
        BufferPtr handle = pool.GetBuffer(12 * kMiB, kNoAbort);
        EXPECT_FALSE(handle.IsEmpty());
    }
    EXPECT_EQ(1u, capture.Count(L"T reallocating buffer from 8 to 12 MB.")) << capture.Dump();
    ASSERT_EQ(2u, allocator.Requests().size());
    EXPECT_EQ(12u * kMiB, allocator.Requests()[1]);
    // One free and one live block show that the old memory was given back and the pool still has a
    // single buffer.
    EXPECT_EQ(1, allocator.Frees());
    EXPECT_EQ(1u, allocator.LiveBlocks());
}

TEST(BufferPoolTest, FirstFreeEntryWinsEvenWhenALaterOneIsLargeEnough)
{
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 2, 0, kPrefix);
    // Both handles are held at once so that the requests land in different entries, the first with
    // 4 MiB and the second with 20 MiB.
    BufferPtr small = pool.GetBuffer(1, kNoAbort);
    BufferPtr large = pool.GetBuffer(20 * kMiB, kNoAbort);
    small.Reset();
    large.Reset();
    // The search stops at the first free entry, so its 4 MiB are grown to 12 MiB (10 rounded up to
    // the step) although the 20 MiB of the second would have done.
    BufferPtr grown = pool.GetBuffer(10 * kMiB, kNoAbort);
    ASSERT_EQ(3u, allocator.Requests().size());
    EXPECT_EQ(12u * kMiB, allocator.Requests()[2]);
}

// ------------------------------------------------------------------------------------------------
// Waiting

TEST(BufferPoolTest, ThirdTakerWaitsAndGetsTheFirstBufferReturned)
{
    LogCapture capture;
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 2, 0, kPrefix);
    BufferPtr first = pool.GetBuffer(100, kNoAbort);
    BufferPtr second = pool.GetBuffer(100, kNoAbort);
    ASSERT_NE(first.Get(), second.Get());
    unsigned char* const firstBytes = first.Get();

    // launch::async is needed: a deferred task would run only inside get(), and the waiting
    // message would never come.
    auto third = std::async(std::launch::async, [&pool] { return pool.GetBuffer(100, kNoAbort); });
    ASSERT_TRUE(capture.WaitFor(kWaiting, kBound));
    // A wait of 0 ms just polls: the taker must still be blocked while both buffers are held.
    EXPECT_EQ(std::future_status::timeout, third.wait_for(0ms));

    first.Reset();
    ASSERT_EQ(std::future_status::ready, third.wait_for(kBound));
    BufferPtr got = third.get();
    EXPECT_EQ(firstBytes, got.Get());
    EXPECT_EQ(2u, allocator.Requests().size()); // reused, not allocated
}

TEST(BufferPoolTest, AbortObjectWakesAWaitingTaker)
{
    LogCapture capture;
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 1, 0, kPrefix);
    BufferPtr held = pool.GetBuffer(1, kNoAbort);

    Platform::EventCondition_Cpp otherEvent;
    Platform::EventCondition_Cpp stopEvent;
    // The second object in the list is the one that gets set, so a pool that watched only the
    // first would fail here.
    const std::vector<Platform::BaseWaitObject*> abortObjects = {&otherEvent, &stopEvent};
    auto waiter = std::async(std::launch::async, [&] { return pool.GetBuffer(1, abortObjects); });
    ASSERT_TRUE(capture.WaitFor(kWaiting, kBound));
    stopEvent.Set();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    EXPECT_TRUE(waiter.get().IsEmpty());

    // With a free buffer the abort objects are not looked at.
    held.Reset();
    EXPECT_FALSE(pool.GetBuffer(1, abortObjects).IsEmpty());
}

TEST(BufferPoolTest, AlreadySetAbortEndsTheFirstWait)
{
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 1, 0, kPrefix);
    BufferPtr held = pool.GetBuffer(1, kNoAbort);
    Platform::EventCondition_Cpp stopEvent;
    stopEvent.Set();
    EXPECT_TRUE(pool.GetBuffer(1, {&stopEvent}).IsEmpty());
}

TEST(BufferPoolTest, OneReturnedBufferServesOneOfTwoWaiters)
{
    LogCapture capture;
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 1, 0, kPrefix);
    BufferPtr held = pool.GetBuffer(1, kNoAbort);
    unsigned char* const bytes = held.Get();

    Platform::EventCondition_Cpp stopEvent;
    const std::vector<Platform::BaseWaitObject*> abortObjects = {&stopEvent};
    auto a = std::async(std::launch::async, [&] { return pool.GetBuffer(1, abortObjects); });
    auto b = std::async(std::launch::async, [&] { return pool.GetBuffer(1, abortObjects); });
    // Two waiting messages are awaited before the buffer goes back; returned sooner, it could be
    // found free by a taker that never had to wait.
    ASSERT_TRUE(capture.WaitFor(kWaiting, kBound, 2));
    held.Reset();

    // Exactly one waiter gets the buffer; the other keeps waiting until the stop.
    std::future<BufferPtr>* winner = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // A std::future cannot be waited for together with another, so the two are polled in turn, 1
    // ms each, until one is ready or the deadline passes.
    while (winner == nullptr && std::chrono::steady_clock::now() < deadline) {
        if (a.wait_for(1ms) == std::future_status::ready)
            winner = &a;
        else if (b.wait_for(1ms) == std::future_status::ready)
            winner = &b;
    }
    ASSERT_NE(nullptr, winner);
    std::future<BufferPtr>& loser = winner == &a ? b : a;
    // This handle must stay alive until the end of the test. If it went earlier, the buffer would
    // return and the loser would get it instead of waiting for the stop.
    BufferPtr got = winner->get();
    EXPECT_EQ(bytes, got.Get());
    // A slow machine cannot make this check fail wrongly, because a loser that waits as it should
    // always times out.
    EXPECT_EQ(std::future_status::timeout, loser.wait_for(20ms));
    stopEvent.Set();
    ASSERT_EQ(std::future_status::ready, loser.wait_for(kBound));
    EXPECT_TRUE(loser.get().IsEmpty());
}

// ------------------------------------------------------------------------------------------------
// Allocation failures

TEST(BufferPoolTest, FailedAllocationIsRetriedUntilItSucceeds)
{
    LogCapture capture;
    RecordingAllocator allocator;
    allocator.FailNext(2);
    BufferPool pool(&allocator, 1, 0, kPrefix, kShortRetryMs);
    BufferPtr handle = pool.GetBuffer(10, kNoAbort);
    ASSERT_FALSE(handle.IsEmpty());
    // Two refused attempts and the one that succeeded.
    EXPECT_EQ(3u, allocator.Requests().size());
    EXPECT_EQ(2u, capture.Count(L"Warning: T failed to allocate buffer.")) << capture.Dump();
    // Running out of memory is logged as a warning and must not show up as an internal error.
    EXPECT_EQ(0u, capture.CountType(Universal::kLogMsgType_InternalError));
}

TEST(BufferPoolTest, AbortEndsTheRetriesOfAFailingAllocation)
{
    LogCapture capture;
    RecordingAllocator allocator;
    allocator.FailAll(true);
    BufferPool pool(&allocator, 2, 0, kPrefix, kShortRetryMs);
    Platform::EventCondition_Cpp stopEvent;
    const std::vector<Platform::BaseWaitObject*> abortObjects = {&stopEvent};
    auto waiter = std::async(std::launch::async, [&] { return pool.GetBuffer(10, abortObjects); });
    // Both entries are tried on each pass, and the passes repeat.
    ASSERT_TRUE(capture.WaitFor(L"T failed to allocate buffer.", kBound, 2));
    // The message comes once for a pass, not for each entry, so two messages stand for at least 2
    // passes x 2 entries = 4 requests. More may have followed by now.
    EXPECT_GE(allocator.Requests().size(), 4u);
    stopEvent.Set();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    EXPECT_TRUE(waiter.get().IsEmpty());
}

TEST(BufferPoolTest, UnexpectedAllocatorErrorIsReportedAndRetried)
{
    // Throws something other than std::bad_alloc on the first call, and does so before reaching
    // the base class, so that attempt is not in Requests().
    class OnceBroken : public RecordingAllocator {
    public:
        unsigned char* Allocate(std::size_t size) override
        {
            if (!m_broken) {
                // Set before the throw; otherwise every retry would fail again and GetBuffer()
                // would not come back.
                m_broken = true;
                throw std::runtime_error("allocator broke");
            }
            return RecordingAllocator::Allocate(size);
        }
        bool m_broken = false;
    };
    LogCapture capture;
    OnceBroken allocator;
    BufferPool pool(&allocator, 1, 0, kPrefix, kShortRetryMs);
    EXPECT_FALSE(pool.GetBuffer(1, kNoAbort).IsEmpty());
    EXPECT_EQ(1u, capture.Count(L"Ignoring error from std::new.")) << capture.Dump();
}

// ------------------------------------------------------------------------------------------------
// Handles

TEST(BufferPtrTest, OnlyTheLastHandleReturnsTheBuffer)
{
    LogCapture capture;
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 1, 0, kPrefix);
    BufferPtr handle = pool.GetBuffer(1, kNoAbort);
    {
        BufferPtr copy(handle);
        EXPECT_EQ(handle.Get(), copy.Get());
    }
    EXPECT_EQ(0u, capture.Count(kReturning));
    // An event that is already set turns GetBuffer() into a probe: it gives the buffer if one is
    // free and otherwise an empty handle, without blocking the test.
    Platform::EventCondition_Cpp stopEvent;
    stopEvent.Set();
    EXPECT_TRUE(pool.GetBuffer(1, {&stopEvent}).IsEmpty()); // still in use

    // The move hands over the one reference and leaves the source empty, so only the reset of the
    // new handle returns the buffer.
    BufferPtr moved(std::move(handle));
    EXPECT_TRUE(handle.IsEmpty());
    moved.Reset();
    EXPECT_TRUE(moved.IsEmpty());
    EXPECT_EQ(1u, capture.Count(kReturning));
    EXPECT_FALSE(pool.GetBuffer(1, {&stopEvent}).IsEmpty());
}

TEST(BufferPtrTest, AssignmentTakesTheNewReferenceBeforeDroppingTheOld)
{
    LogCapture capture;
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 2, 0, kPrefix);
    BufferPtr a = pool.GetBuffer(1, kNoAbort);
    unsigned char* const aBytes = a.Get();
    const BufferPtr& alias = a;
    // Self-assignment with a single reference: dropping the old one first would bring the count to
    // 0 and return the buffer while the handle still points to it.
    a = alias;
    EXPECT_EQ(aBytes, a.Get());
    EXPECT_EQ(0u, capture.Count(kReturning));

    // References on the first and second buffer from here: 1 and 1, then 1 and 2 with the copy,
    // still 1 and 2 after b = c, 2 and 1 after c = a, and 3 and 0 after b = a.
    BufferPtr b = pool.GetBuffer(1, kNoAbort);
    BufferPtr c(b);
    b = c; // another handle on the same buffer
    EXPECT_EQ(0u, capture.Count(kReturning));
    c = a; // c leaves b's buffer (still held by b) for a's
    EXPECT_EQ(0u, capture.Count(kReturning));
    b = a; // the last handle on the second buffer moves away: it returns
    EXPECT_EQ(1u, capture.Count(kReturning));
    // The first buffer has three handles now, so two resets leave it in use and the third returns
    // it.
    a.Reset();
    b.Reset();
    EXPECT_EQ(1u, capture.Count(kReturning));
    c.Reset();
    EXPECT_EQ(2u, capture.Count(kReturning));
}

TEST(BufferPtrTest, HandleAssignedFromAnotherPoolBelongsToThatPool)
{
    RecordingAllocator allocator;
    BufferPool first(&allocator, 1, 0, L"A ");
    BufferPool second(&allocator, 1, 0, L"B ");
    BufferPtr fromFirst = first.GetBuffer(1, kNoAbort);
    BufferPtr fromSecond = second.GetBuffer(1, kNoAbort);
    Platform::EventCondition_Cpp stopEvent;
    stopEvent.Set();

    // A handle takes over the pool along with the pointer, so its later reset gives the reference
    // back to the first pool, not to the one it came from.
    fromSecond = fromFirst;
    EXPECT_FALSE(second.GetBuffer(1, {&stopEvent}).IsEmpty()); // the second pool's buffer came back
    fromFirst.Reset();
    EXPECT_TRUE(first.GetBuffer(1, {&stopEvent}).IsEmpty());   // still held through fromSecond
    fromSecond.Reset();
    EXPECT_FALSE(first.GetBuffer(1, {&stopEvent}).IsEmpty());
}

TEST(BufferPtrTest, HandlesOutliveTheirPoolAndFreeTheBufferLast)
{
    LogCapture capture;
    // The pool shares ownership of this allocator, unlike the raw pointers in the other tests.
    // Once the test drops its own reference, the weak pointer shows when the last owner inside the
    // pool's state has gone.
    auto allocator = std::make_shared<RecordingAllocator>();
    std::weak_ptr<RecordingAllocator> allocatorAlive = allocator;
    auto pool = std::make_unique<BufferPool>(allocator, 2, 0, kPrefix);
    BufferPtr kept = pool->GetBuffer(16, kNoAbort);
    // The first buffer is held by kept, so this call has to allocate the second entry, which makes
    // two live blocks.
    pool->GetBuffer(16, kNoAbort).Reset(); // a second buffer, free when the pool goes
    allocator.reset();
    ASSERT_EQ(2u, allocatorAlive.lock()->LiveBlocks());

    pool.reset(); // the camera closes while the application keeps its image
    EXPECT_EQ(1u, capture.Count(L"T freeing buffer pool while in use."));
    {
        // The temporary owner must go at the end of this block, or it would keep the allocator
        // alive and the final expired() check would fail.
        auto alive = allocatorAlive.lock();
        ASSERT_NE(nullptr, alive);
        EXPECT_EQ(1u, alive->LiveBlocks()); // the free buffer went with the pool
    }

    // Written after the pool has gone and read back through another handle below, which shows that
    // the memory stays usable and the handles share it.
    std::fill(kept.Get(), kept.Get() + 16, 0xA5);
    {
        BufferPtr copy(kept);
        EXPECT_EQ(kept.Get(), copy.Get());
        BufferPtr assigned;
        assigned = copy;
        // Two handles are left on the buffer, so emptying the original one must not free the
        // block.
        kept.Reset();
        EXPECT_EQ(0xA5, assigned.Get()[15]);
        EXPECT_EQ(1u, allocatorAlive.lock()->LiveBlocks());
    }
    // The last handle freed the buffer. The emptied handle still refers to the pool's state; once
    // it lets go as well, the state ends and lets the allocator go.
    EXPECT_EQ(0u, allocatorAlive.lock()->LiveBlocks());
    // Reset() alone left the link to the pool's state in place; assigning a default-made handle
    // removes it.
    kept = BufferPtr();
    EXPECT_TRUE(allocatorAlive.expired());
}

TEST(BufferPtrTest, BorrowedAllocatorGetsEveryBufferBack)
{
    RecordingAllocator allocator;
    {
        // Declared outside the pool's block so that it is destroyed after the pool but before the
        // borrowed allocator.
        BufferPtr kept;
        {
            BufferPool pool(&allocator, 3, 0, kPrefix);
            BufferPtr a = pool.GetBuffer(1, kNoAbort);
            BufferPtr b = pool.GetBuffer(1, kNoAbort);
            // At the end of this block the buffer of a is free and goes with the pool, while that
            // of b lives on through kept.
            kept = b;
        }
        EXPECT_EQ(1u, allocator.LiveBlocks());
    }
    EXPECT_EQ(0u, allocator.LiveBlocks());
    // The pool has three entries but only two were ever asked for memory, so two blocks come back.
    EXPECT_EQ(2, allocator.Frees());
}

TEST(BufferPoolTest, ForeignAndUnretainedPointersAreRefused)
{
    LogCapture capture;
    RecordingAllocator allocator;
    BufferPool pool(&allocator, 1, 0, kPrefix);
    unsigned char foreign[4] = {};

    try {
        pool.RetainBuffer(foreign);
        FAIL() << "no error";
    } catch (const Universal::ModuleError& error) {
        EXPECT_EQ(Universal::kGeneralError_InvalidParameter, error.GetModuleErrorId());
    }
    EXPECT_THROW(pool.ReleaseBuffer(foreign), Universal::ModuleError);
    // Making a handle from a pointer retains it, so a foreign pointer is refused here as well and
    // no handle comes into being.
    EXPECT_THROW(BufferPtr(pool, foreign), Universal::ModuleError);
    EXPECT_EQ(3u, capture.Count(L"T buffer not present in pool.")) << capture.Dump();
    // Null is accepted by both calls and does nothing, unlike a pointer the pool does not know.
    pool.RetainBuffer(nullptr);
    pool.ReleaseBuffer(nullptr);

    BufferPtr handle = pool.GetBuffer(1, kNoAbort);
    unsigned char* const bytes = handle.Get();
    handle.Reset();
    // The pointer is known to the pool, so the surplus release is logged and not thrown. The count
    // must stay at 0, or the buffer could not be handed out again below.
    pool.ReleaseBuffer(bytes); // its count is already 0
    EXPECT_EQ(1u, capture.Count(L"Error: T ReleaseBuffer() called on non-retained buffer."));
    EXPECT_EQ(bytes, pool.GetBuffer(1, kNoAbort).Get());

    // A handle made from a pointer retains it; the pool's own Retain/Release pair with it.
    BufferPtr first = pool.GetBuffer(1, kNoAbort);
    {
        // The count goes from 1 to 2 with this handle, to 3 and back to 2 with the direct calls,
        // and to 1 when the block ends.
        BufferPtr second(pool, first.Get());
        pool.RetainBuffer(first.Get());
        pool.ReleaseBuffer(first.Get());
    }
    first.Reset();
    // The only buffer can be had again just because every retain above was matched by a release.
    EXPECT_FALSE(pool.GetBuffer(1, kNoAbort).IsEmpty());
}

} // namespace
} // namespace Ovrel
