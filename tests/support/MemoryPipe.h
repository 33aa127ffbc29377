// A host pipe over the host end of an in-memory link (MemoryLink), implementing the transport's pipe
// interface, with fault switches: failed writes, stalled reads and writes, a failed open, a cut link.
#pragma once

#include "MemoryLink.h"
#include "VyxTransport.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Two ways to connect:
// - over one link end, kept for the pipe's whole life: Close only interrupts the pipe's calls and the
//   camera does not notice, so bytes the camera sends meanwhile are still there at the next Open (as on
//   a USB endpoint pair);
// - through a connector that gives a fresh end at every Open: Close closes the end, so the camera sees
//   the connection go (as on a TCP connection). A connector that gives null makes Open answer 4.
//
// Read and Write honour the time-out and the abort objects (events or threads, looked at every few
// milliseconds and at every wake-up). One reader and one writer at a time; Close and the switches from
// any thread.
class MemoryPipe : public Transport::PipeInterface {
public:
    using Connector = std::function<std::shared_ptr<MemoryLinkEnd>()>;

    MemoryPipe(Transport::DeviceInterface* device, u32 pipeId, std::shared_ptr<MemoryLinkEnd> end);
    MemoryPipe(Transport::DeviceInterface* device, u32 pipeId, Connector connector);
    ~MemoryPipe() override;

    MemoryPipe(const MemoryPipe&) = delete;
    MemoryPipe& operator=(const MemoryPipe&) = delete;

    u32 GetPipeId() const override { return m_pipeId; }
    Transport::DeviceInterface* GetDevice() const override { return m_device; }
    Platform::EnumIoResult Open() override;
    void Close() override;
    bool IsOpen() const override;
    bool IsConnected() const override;
    Platform::BaseEventCondition* GetClosedEvent() override { return &m_closedEvent; }
    Platform::BaseEventCondition* GetDisconnectedEvent() override { return &m_disconnectedEvent; }
    bool Flush() override;
    Platform::EnumIoResult Read(void* buffer, u32 size, const Transport::AbortObjects* abortObjects,
                                u32* bytesRead, u32 timeoutMs) override;
    Platform::EnumIoResult Write(const void* data, u32 size, const Transport::AbortObjects* abortObjects,
                                 u32* bytesWritten, u32 timeoutMs) override;

    // Fault switches.
    // The next count writes answer result and write nothing.
    void FailNextWrites(std::size_t count, Platform::EnumIoResult result = Platform::kIoResult_Disconnected);
    // The next passCount writes go through; the one after them answers result and writes nothing.
    void FailWriteAfter(std::size_t passCount, Platform::EnumIoResult result = Platform::kIoResult_Disconnected);
    // While stalled, reads see no data (bytes keep arriving); writes wait and write nothing.
    void StallReads(bool stalled);
    void StallWrites(bool stalled);
    // The next Open answers result without opening (once).
    void FailNextOpen(Platform::EnumIoResult result);
    // Cuts the link: both sides report disconnected from now on.
    void Disconnect();

    // The end in use (null before the first Open of a connector pipe).
    std::shared_ptr<MemoryLinkEnd> GetEnd() const;
    std::size_t GetOpenCount() const { return m_openCount.load(); }
    std::size_t GetWriteCount() const { return m_writeCount.load(); }
    std::size_t GetFlushCount() const { return m_flushCount.load(); }
    // Writes that are waiting in a stall right now.
    std::size_t GetStalledWriteCount() const { return m_stalledWrites.load(); }

private:
    bool AbortRequested(const Transport::AbortObjects* abortObjects) const;
    Platform::EnumIoResult Finish(LinkResult result, const Transport::AbortObjects* abortObjects);

    Transport::DeviceInterface* const m_device;
    const u32 m_pipeId;
    const Connector m_connector; // empty for a pipe over one end
    mutable std::mutex m_mutex;  // guards m_end, m_failOpen and the stall wait
    std::condition_variable m_changed;
    std::shared_ptr<MemoryLinkEnd> m_end;
    bool m_failOpenSet = false;
    Platform::EnumIoResult m_failOpen = Platform::kIoResult_Success;
    bool m_writesStalled = false;
    bool m_failWriteArmed = false;
    std::size_t m_failWritePass = 0;
    Platform::EnumIoResult m_failWriteResult = Platform::kIoResult_Disconnected;
    std::atomic<bool> m_open{false};
    std::atomic<std::size_t> m_openCount{0};
    std::atomic<std::size_t> m_writeCount{0};
    std::atomic<std::size_t> m_flushCount{0};
    std::atomic<std::size_t> m_stalledWrites{0};
    Platform::EventCondition_Cpp m_closedEvent;
    Platform::EventCondition_Cpp m_disconnectedEvent;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
