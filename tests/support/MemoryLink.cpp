// A thread-safe in-memory duplex byte stream with two ends, one for the host side and one for the
// virtual camera, with fault switches (failing writes, stalled reads, a cut link).
#include "MemoryLink.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Carries bytes between two ends through one shared state block, so that a test can run both sides
// of a connection in one process. A write at one end appends to the other end's incoming queue,
// and a read takes from its own. Both follow the same loop: test the flags, move what they can,
// then sleep in WaitOnce until something changes, and test again. One mutex guards the flags and
// queues, and one condition serves readers and writers of both ends, so state changes that could
// unblock a call notify all waiters. Index 0 is the host side and 1 the camera side, which makes 1
// - m_side the peer.
struct MemoryLinkShared {
    struct End {
        bool closed = false;
        bool stalled = false;
        std::size_t maxReadChunk = 0;
        std::size_t failWrites = 0;
        LinkResult failResult = LinkResult::Disconnected;
        // Counts bytes as they are queued, including those of a write that later times out and
        // those the peer never reads.
        std::size_t bytesWritten = 0;
    };

    // At least 1, because with a capacity of 0 Write would never find room and could wait without
    // end.
    explicit MemoryLinkShared(std::size_t capacityPerDirection) : capacity(std::max<std::size_t>(1, capacityPerDirection)) {}

    std::mutex mutex;
    std::condition_variable changed;
    const std::size_t capacity;
    bool cut = false;
    End ends[2];
    std::deque<uint8_t> incoming[2];  // bytes waiting to be read at end i
};

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineOf(std::chrono::milliseconds timeout)
{
    // The clock's maximum stands for no deadline; WaitOnce tests for exactly this value.
    if (timeout == kLinkWaitForever)
        return Clock::time_point::max();
    // A negative time-out becomes 0, so the deadline is now: the call makes one attempt and then
    // reports Timeout.
    return Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
}

// Waits once on the link's condition, for at most until the deadline and, with an abort check, at most
// checkInterval. The abort check itself runs without the lock held. True when the call must end with
// Aborted.
bool WaitOnce(MemoryLinkShared& shared, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
              const LinkAbortCheck& abortCheck, std::chrono::milliseconds checkInterval)
{
    Clock::time_point until = deadline;
    if (abortCheck) {
        // The floor of 1 ms keeps an interval of 0 from turning the wait into a busy loop. With a
        // deadline 100 ms away and an interval of 5 ms, this wait lasts at most 5 ms and the
        // caller's loop comes back for the rest.
        const Clock::time_point slice = Clock::now() + std::max(checkInterval, std::chrono::milliseconds(1));
        until = std::min(until, slice);
    }
    // The maximum goes to a plain wait, since a timed wait may convert the time point to another
    // clock and overflow.
    if (until == Clock::time_point::max())
        shared.changed.wait(lock);
    else
        shared.changed.wait_until(lock, until);
    if (!abortCheck)
        return false;
    // The check is the caller's code and may take locks or call into this link, which would
    // deadlock on the held mutex. Flags and queues can change while it runs, so callers must test
    // them all again after this returns.
    lock.unlock();
    const bool abort = abortCheck();
    lock.lock();
    return abort;
}

} // namespace

MemoryLinkEnd::MemoryLinkEnd(std::shared_ptr<MemoryLinkShared> shared, int side)
    : m_shared(std::move(shared)), m_side(side)
{
}

MemoryLinkEnd::~MemoryLinkEnd() { Close(); }

LinkResult MemoryLinkEnd::Read(uint8_t* destination, std::size_t size, std::size_t& got,
                               std::chrono::milliseconds timeout)
{
    return Read(destination, size, got, timeout, LinkAbortCheck());
}

LinkResult MemoryLinkEnd::Write(const uint8_t* source, std::size_t size, std::size_t& written,
                                std::chrono::milliseconds timeout)
{
    return Write(source, size, written, timeout, LinkAbortCheck());
}

LinkResult MemoryLinkEnd::Read(uint8_t* destination, std::size_t size, std::size_t& got,
                               std::chrono::milliseconds timeout, const LinkAbortCheck& abortCheck,
                               std::chrono::milliseconds checkInterval)
{
    got = 0;
    // An empty read succeeds before any state is looked at, even on a closed end.
    if (size == 0)
        return LinkResult::Ok;
    const Clock::time_point deadline = DeadlineOf(timeout);
    MemoryLinkShared& shared = *m_shared;
    std::unique_lock<std::mutex> lock(shared.mutex);
    // Asked once before any data is touched, so a call that is already aborted takes no bytes even
    // when some are waiting.
    if (abortCheck) {
        lock.unlock();
        const bool abort = abortCheck();
        lock.lock();
        if (abort)
            return LinkResult::Aborted;
    }
    for (;;) {
        const MemoryLinkShared::End& self = shared.ends[m_side];
        // The end's own close is tested before the cut, so a closed end answers Closed even on a
        // cut link.
        if (self.closed)
            return LinkResult::Closed;
        if (shared.cut)
            return LinkResult::Disconnected;
        std::deque<uint8_t>& queue = shared.incoming[m_side];
        if (!queue.empty() && !self.stalled) {
            // One read returns what is there now and does not wait to fill the buffer. With size
            // 100, 30 bytes queued and a chunk limit of 8, it returns 8 and leaves 22, so a caller
            // that needs an exact count must loop.
            std::size_t take = std::min(size, queue.size());
            if (self.maxReadChunk != 0)
                take = std::min(take, self.maxReadChunk);
            std::copy(queue.begin(), queue.begin() + std::ptrdiff_t(take), destination);
            queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(take));
            got = take;
            // Room has appeared, which a writer at the other end may be waiting for.
            shared.changed.notify_all();
            return LinkResult::Ok;
        }
        // A stalled reader sees no bytes, so for it a closed peer has nothing more to give.
        if ((queue.empty() || self.stalled) && shared.ends[1 - m_side].closed)
            return LinkResult::Disconnected;
        // Tested after the attempt to take data, so a time-out of 0 still returns bytes that are
        // already queued.
        if (Clock::now() >= deadline)
            return LinkResult::Timeout;
        if (WaitOnce(shared, lock, deadline, abortCheck, checkInterval))
            return LinkResult::Aborted;
    }
}

LinkResult MemoryLinkEnd::Write(const uint8_t* source, std::size_t size, std::size_t& written,
                                std::chrono::milliseconds timeout, const LinkAbortCheck& abortCheck,
                                std::chrono::milliseconds checkInterval)
{
    written = 0;
    const Clock::time_point deadline = DeadlineOf(timeout);
    MemoryLinkShared& shared = *m_shared;
    std::unique_lock<std::mutex> lock(shared.mutex);
    MemoryLinkShared::End& self = shared.ends[m_side];
    if (self.closed)
        return LinkResult::Closed;
    // These tests come before the fault switch, so a write refused here does not use up one of the
    // armed failures.
    if (shared.cut || shared.ends[1 - m_side].closed)
        return LinkResult::Disconnected;
    // Placed before the size test, so an empty write also uses up an armed failure.
    if (self.failWrites != 0) {
        --self.failWrites;
        return self.failResult;
    }
    if (size == 0)
        return LinkResult::Ok;
    if (abortCheck) {
        lock.unlock();
        const bool abort = abortCheck();
        lock.lock();
        if (abort)
            return LinkResult::Aborted;
    }
    // The lock may have been released for the abort check or a wait, so the flags are tested again
    // on each pass.
    for (;;) {
        if (self.closed)
            return LinkResult::Closed;
        if (shared.cut || shared.ends[1 - m_side].closed)
            return LinkResult::Disconnected;
        std::deque<uint8_t>& queue = shared.incoming[1 - m_side];
        if (queue.size() < shared.capacity) {
            // A write larger than the free room goes in pieces. With capacity 4 and 10 bytes to
            // send, 4 go in; once the reader has taken 3, min(6, 3) = 3 more follow and written is
            // 7. The deadline covers the whole write, and a call that ends early leaves written at
            // the part already queued.
            const std::size_t put = std::min(size - written, shared.capacity - queue.size());
            queue.insert(queue.end(), source + written, source + written + put);
            written += put;
            self.bytesWritten += put;
            shared.changed.notify_all();
            if (written == size)
                return LinkResult::Ok;
        }
        if (Clock::now() >= deadline)
            return LinkResult::Timeout;
        if (WaitOnce(shared, lock, deadline, abortCheck, checkInterval))
            return LinkResult::Aborted;
    }
}

// Drops only what this end has not read. Bytes it sent stay in the peer's queue, and because Read
// looks at the queue before the peer's closed flag, an unstalled peer drains them first and then
// gets Disconnected.
void MemoryLinkEnd::Close()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->ends[m_side].closed = true;
    m_shared->incoming[m_side].clear();
    m_shared->changed.notify_all();
}

bool MemoryLinkEnd::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return !m_shared->ends[m_side].closed;
}

// Sets no flag: a waiting call without an abort check just tests its state and sleeps again.
// Change whatever the abort check looks at before calling this.
void MemoryLinkEnd::Interrupt()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->changed.notify_all();
}

bool MemoryLinkEnd::IsConnected() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return !m_shared->ends[m_side].closed && !m_shared->cut && !m_shared->ends[1 - m_side].closed;
}

// Includes bytes that a stalled reader cannot see yet.
std::size_t MemoryLinkEnd::Available() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->incoming[m_side].size();
}

std::size_t MemoryLinkEnd::BytesWritten() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->ends[m_side].bytesWritten;
}

// Replaces any earlier count instead of adding to it, so a count of 0 disarms the switch.
void MemoryLinkEnd::FailNextWrites(std::size_t count, LinkResult result)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->ends[m_side].failWrites = count;
    m_shared->ends[m_side].failResult = result;
}

void MemoryLinkEnd::StallReads(bool stalled)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->ends[m_side].stalled = stalled;
    m_shared->changed.notify_all();
}

// No wake-up is needed, since the limit changes how much a read takes and not whether it can
// proceed.
void MemoryLinkEnd::SetMaxReadChunk(std::size_t maxBytes)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->ends[m_side].maxReadChunk = maxBytes;
}

void MemoryLinkEnd::Disconnect()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->cut = true;
    m_shared->incoming[0].clear();
    m_shared->incoming[1].clear();
    m_shared->changed.notify_all();
}

// The ends copy m_shared, which is declared first and therefore initialised before them.
MemoryLink::MemoryLink(std::size_t capacityPerDirection)
    : m_shared(std::make_shared<MemoryLinkShared>(capacityPerDirection)),
      m_host(std::make_shared<MemoryLinkEnd>(m_shared, 0)),
      m_camera(std::make_shared<MemoryLinkEnd>(m_shared, 1))
{
}

void MemoryLink::Disconnect() { m_host->Disconnect(); }

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
