// A USB pipe whose bytes travel over an in-memory link: the channel transport treats it as USB (stale
// input drained at start, burst reads switched), while every pipe operation goes to a MemoryPipe.
#pragma once

#include "MemoryPipe.h"
#include "VyxTransport_Usb.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// The USB device only gives the pipe its USB identity; it is never opened. The switches of the burst
// reads are recorded in order.
class MemoryUsbPipe : public Transport::UsbPipe {
public:
    MemoryUsbPipe(Transport::UsbDevice& device, u8 pipeId, std::shared_ptr<MemoryLinkEnd> end)
        : UsbPipe(device, pipeId), m_inner(&device, pipeId, std::move(end))
    {
    }

    Platform::EnumIoResult Open() override { return m_inner.Open(); }
    void Close() override { m_inner.Close(); }
    bool IsOpen() const override { return m_inner.IsOpen(); }
    bool IsConnected() const override { return m_inner.IsConnected(); }
    Platform::BaseEventCondition* GetClosedEvent() override { return m_inner.GetClosedEvent(); }
    Platform::BaseEventCondition* GetDisconnectedEvent() override { return m_inner.GetDisconnectedEvent(); }
    bool Flush() override { return m_inner.Flush(); }
    Platform::EnumIoResult Read(void* buffer, u32 size, const Transport::AbortObjects* abortObjects, u32* bytesRead,
                                u32 timeoutMs) override
    {
        return m_inner.Read(buffer, size, abortObjects, bytesRead, timeoutMs);
    }
    Platform::EnumIoResult Write(const void* data, u32 size, const Transport::AbortObjects* abortObjects,
                                 u32* bytesWritten, u32 timeoutMs) override
    {
        return m_inner.Write(data, size, abortObjects, bytesWritten, timeoutMs);
    }
    void SetEnableBurstIn(bool enable) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_burstSwitches.push_back(enable);
    }

    MemoryPipe& Inner() { return m_inner; }
    std::vector<bool> BurstSwitches() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_burstSwitches;
    }

private:
    MemoryPipe m_inner;
    mutable std::mutex m_mutex;
    std::vector<bool> m_burstSwitches;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
