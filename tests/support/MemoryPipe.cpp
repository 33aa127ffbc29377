// A host pipe over the host end of an in-memory link (MemoryLink), implementing the transport's pipe
// interface, with fault switches: failed writes, stalled reads and writes, a failed open, a cut link.
#include "MemoryPipe.h"

#include <chrono>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace {

using Clock = std::chrono::steady_clock;

// Adapts a link end to a blocking pipe with an open state, and turns link results into the pipe's
// I/O results. Open keeps or fetches the end; Read and Write then copy its pointer and block
// inside the link without holding m_mutex. They hand the link an abort check that looks at m_open
// and the caller's abort objects, so Close ends a waiting call by clearing m_open first and waking
// the link afterwards. A stalled write waits on m_changed instead, before it reaches the link.
// This interval bounds how long either wait goes without looking at the abort conditions.
constexpr std::chrono::milliseconds kCheckInterval{2};

std::chrono::milliseconds ToLinkTimeout(u32 timeoutMs)
{
    return timeoutMs == Platform::kInfiniteTimeout ? kLinkWaitForever : std::chrono::milliseconds(timeoutMs);
}

} // namespace

MemoryPipe::MemoryPipe(Transport::DeviceInterface* device, u32 pipeId, std::shared_ptr<MemoryLinkEnd> end)
    : m_device(device), m_pipeId(pipeId), m_end(std::move(end))
{
    // The pipe starts closed, so both events start set; a successful Open resets them.
    m_closedEvent.Set();
    m_disconnectedEvent.Set();
}

MemoryPipe::MemoryPipe(Transport::DeviceInterface* device, u32 pipeId, Connector connector)
    : m_device(device), m_pipeId(pipeId), m_connector(std::move(connector))
{
    m_closedEvent.Set();
    m_disconnectedEvent.Set();
}

MemoryPipe::~MemoryPipe()
{
    Close();
}

Platform::EnumIoResult MemoryPipe::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts attempts, including failed ones and those on a pipe that is already open.
    ++m_openCount;
    if (m_failOpenSet) {
        m_failOpenSet = false;
        return m_failOpen;
    }
    // Opening an open pipe keeps the current end and does not call the connector.
    if (m_open.load())
        return Platform::kIoResult_Success;
    // Runs with m_mutex held, so a connector must not call pipe methods that take it, such as
    // GetEnd, or it deadlocks.
    if (m_connector)
        m_end = m_connector();
    if (!m_end || !m_end->IsConnected())
        return Platform::kIoResult_Disconnected;
    // Reached only with a connected end; the failure paths above leave the flag and both events as
    // they were.
    m_open.store(true);
    m_closedEvent.Reset();
    m_disconnectedEvent.Reset();
    return Platform::kIoResult_Success;
}

void MemoryPipe::Close()
{
    // The end is copied under the lock and used after it is released, so the link's mutex is not
    // taken inside m_mutex here.
    std::shared_ptr<MemoryLinkEnd> end;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Must come before the wake-up below: a call woken by Interrupt asks its abort check,
        // which sees the pipe closed only once this flag is cleared.
        m_open.store(false);
        m_closedEvent.Set();
        m_disconnectedEvent.Set();
        end = m_end;
        // Wakes a write held in a stall, which waits on this condition and not on the link.
        m_changed.notify_all();
    }
    if (!end)
        return;
    if (m_connector)
        end->Close();
    else
        end->Interrupt();
}

bool MemoryPipe::IsOpen() const
{
    return m_open.load();
}

bool MemoryPipe::IsConnected() const
{
    const std::shared_ptr<MemoryLinkEnd> end = GetEnd();
    return m_open.load() && end && end->IsConnected();
}

bool MemoryPipe::Flush()
{
    ++m_flushCount;
    return true;
}

std::shared_ptr<MemoryLinkEnd> MemoryPipe::GetEnd() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_end;
}

bool MemoryPipe::AbortRequested(const Transport::AbortObjects* abortObjects) const
{
    // A null or empty list means there is nothing to abort on.
    if (abortObjects == nullptr || abortObjects->empty())
        return false;
    return Platform::WaitMultiple(nullptr, static_cast<u32>(abortObjects->size()), abortObjects->data(), false, 0);
}

// Translates a link result and also signals the disconnected event when the link reports a lost
// connection, so paths that return without calling this leave that event alone.
Platform::EnumIoResult MemoryPipe::Finish(LinkResult result, const Transport::AbortObjects* abortObjects)
{
    switch (result) {
    case LinkResult::Ok: return Platform::kIoResult_Success;
    case LinkResult::Timeout: return Platform::kIoResult_Timeout;
    case LinkResult::Closed: return Platform::kIoResult_Closed;
    case LinkResult::Disconnected:
        m_disconnectedEvent.Set();
        return Platform::kIoResult_Disconnected;
    case LinkResult::Aborted:
        // Ended by the pipe's own Close, or by one of the caller's abort objects.
        if (!m_open.load())
            return Platform::kIoResult_Closed;
        (void)abortObjects;
        return Platform::kIoResult_Aborted;
    }
    // Catches values outside the enumerators, which the numeric cast in FailNextWrites can
    // produce.
    return Platform::kIoResult_Closed;
}

// Fills the whole buffer, unlike the link's read, which may return less. On a time-out, abort or
// disconnect, the bytes received so far stay in the buffer and are counted in bytesRead.
Platform::EnumIoResult MemoryPipe::Read(void* buffer, u32 size, const Transport::AbortObjects* abortObjects,
                                        u32* bytesRead, u32 timeoutMs)
{
    if (size == 0)
        return Platform::kIoResult_Success;
    const std::shared_ptr<MemoryLinkEnd> end = GetEnd();
    if (!m_open.load() || !end)
        return Platform::kIoResult_Closed;
    // Runs on the calling thread without m_mutex, which works because m_open is atomic.
    const LinkAbortCheck abortCheck = [this, abortObjects] { return !m_open.load() || AbortRequested(abortObjects); };
    const bool limited = timeoutMs != Platform::kInfiniteTimeout;
    const Clock::time_point deadline = limited ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point();
    u8* destination = static_cast<u8*>(buffer);
    u32 done = 0;
    while (done < size) {
        std::chrono::milliseconds wait = kLinkWaitForever;
        if (limited) {
            const Clock::time_point now = Clock::now();
            // Each pass gets only the time left, so many small chunks cannot stretch the total.
            // With a 100 ms time-out and 60 ms spent, the next link read may wait 40 ms. Past the
            // deadline it passes 0, which still collects bytes already queued.
            wait = now >= deadline ? std::chrono::milliseconds(0)
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        }
        std::size_t got = 0;
        const LinkResult result = end->Read(destination + done, size - done, got, wait, abortCheck, kCheckInterval);
        done += static_cast<u32>(got);
        // Adds to the caller's counter and does not clear it, so the caller must set it before the
        // call.
        if (bytesRead != nullptr)
            *bytesRead += static_cast<u32>(got);
        if (result != LinkResult::Ok)
            return Finish(result, abortObjects);
    }
    return Platform::kIoResult_Success;
}

Platform::EnumIoResult MemoryPipe::Write(const void* data, u32 size, const Transport::AbortObjects* abortObjects,
                                         u32* bytesWritten, u32 timeoutMs)
{
    if (size == 0)
        return Platform::kIoResult_Success;
    const std::shared_ptr<MemoryLinkEnd> end = GetEnd();
    if (!m_open.load() || !end)
        return Platform::kIoResult_Closed;
    // Counts writes on an open pipe, including those that a fault switch then fails; empty writes
    // are not counted.
    ++m_writeCount;
    const bool limited = timeoutMs != Platform::kInfiniteTimeout;
    const Clock::time_point deadline = limited ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_failWriteArmed) {
            // With a pass count of 2, the first two writes lower it to 1 and 0, and the third
            // finds 0, disarms the switch and returns the result.
            if (m_failWritePass == 0) {
                m_failWriteArmed = false;
                return m_failWriteResult;
            }
            --m_failWritePass;
        }
        if (m_writesStalled) {
            // Raised before the wait and announced, so a test can poll GetStalledWriteCount to
            // learn that a write is really held.
            ++m_stalledWrites;
            m_changed.notify_all();
            Platform::EnumIoResult stalled = Platform::kIoResult_Success;
            while (m_writesStalled) {
                if (!m_open.load()) {
                    stalled = Platform::kIoResult_Closed;
                    break;
                }
                // The caller's abort objects are polled without m_mutex, so StallWrites or Close
                // can get in meanwhile.
                lock.unlock();
                const bool abort = AbortRequested(abortObjects);
                lock.lock();
                if (abort) {
                    stalled = Platform::kIoResult_Aborted;
                    break;
                }
                if (limited && Clock::now() >= deadline) {
                    stalled = Platform::kIoResult_Timeout;
                    break;
                }
                // A notification sent while the lock was released above is missed, so the wait is
                // bounded and the loop looks again after at most 2 ms.
                m_changed.wait_for(lock, kCheckInterval);
            }
            --m_stalledWrites;
            if (stalled != Platform::kIoResult_Success)
                return stalled;
        }
    }
    const LinkAbortCheck abortCheck = [this, abortObjects] { return !m_open.load() || AbortRequested(abortObjects); };
    std::chrono::milliseconds wait = ToLinkTimeout(timeoutMs);
    // Time spent in a stall counts against the time-out: after 60 ms of a 100 ms limit, the link
    // gets 40 ms.
    if (limited) {
        const Clock::time_point now = Clock::now();
        wait = now >= deadline ? std::chrono::milliseconds(0)
                               : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    }
    std::size_t written = 0;
    const LinkResult result =
        end->Write(static_cast<const u8*>(data), size, written, wait, abortCheck, kCheckInterval);
    // Added on failure too, because a write that timed out or was aborted may have queued part of
    // its data.
    if (bytesWritten != nullptr)
        *bytesWritten += static_cast<u32>(written);
    return Finish(result, abortObjects);
}

// Armed on the current end, so it has no effect before a connector pipe's first Open and does not
// carry over to a fresh end. The cast relies on both result types using the same numbers.
void MemoryPipe::FailNextWrites(std::size_t count, Platform::EnumIoResult result)
{
    const std::shared_ptr<MemoryLinkEnd> end = GetEnd();
    if (end)
        end->FailNextWrites(count, LinkResult(static_cast<int>(result)));
}

// Kept in the pipe and not in the end, so it survives a reopen with a new end. A second call
// replaces the first.
void MemoryPipe::FailWriteAfter(std::size_t passCount, Platform::EnumIoResult result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failWriteArmed = true;
    m_failWritePass = passCount;
    m_failWriteResult = result;
}

void MemoryPipe::StallReads(bool stalled)
{
    const std::shared_ptr<MemoryLinkEnd> end = GetEnd();
    if (end)
        end->StallReads(stalled);
}

void MemoryPipe::StallWrites(bool stalled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writesStalled = stalled;
    m_changed.notify_all();
}

// Used up by the next Open even if the pipe is already open, since Open looks at it first.
void MemoryPipe::FailNextOpen(Platform::EnumIoResult result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failOpenSet = true;
    m_failOpen = result;
}

void MemoryPipe::Disconnect()
{
    const std::shared_ptr<MemoryLinkEnd> end = GetEnd();
    if (end)
        end->Disconnect();
    // Set here as well, so waiters on the event learn of the cut even when no Read or Write is
    // running to report it.
    m_disconnectedEvent.Set();
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
