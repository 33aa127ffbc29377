// A transport device for tests: the shared device base with events of its own, switches for the
// result and failure of Open, a way to lose the camera, and pipes made by a factory the test sets.
#pragma once

#include "VyxTransport.h"

#include "OvrelUniversalError.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Closed at construction, like every device. Open and Close run the base's sequence (main mutex,
// notify thread); the switches and counters may be used from any thread.
class TestDevice : public Transport::BaseDevice {
public:
    using PipeFactory = std::function<Transport::PipeInterface*(TestDevice& device, u32 pipeId)>;

    static constexpr u32 kDefaultPipe = 1;

    explicit TestDevice(const Transport::DeviceMoniker& moniker = MakeMoniker(),
                        u32 stopSliceMs = Transport::kThreadStopSliceMs)
        : BaseDevice(moniker, L"TestDevice notify", stopSliceMs)
    {
        m_closedEvent.Set();
        m_disconnectedEvent.Set();
    }
    ~TestDevice() override { Close(); }

    // A TCP moniker of a camera on 127.0.0.1:7381.
    static Transport::DeviceMoniker MakeMoniker()
    {
        return Transport::DeviceMoniker(Transport::TcpMoniker("TestCamera", "localhost", 0x7F000001u, 7381, 0));
    }

    Platform::BaseEventCondition* GetClosedEvent() override { return &m_closedEvent; }
    Platform::BaseEventCondition* GetDisconnectedEvent() override { return &m_disconnectedEvent; }
    u32 GetConnectionType() const override { return Transport::kConnectionType_Tcp; }

    // The factory's pipe for the id (kDefaultPipeId becomes kDefaultPipe); null without a factory.
    Transport::PipeInterface* CreatePipe(u32 pipeId) override
    {
        const u32 id = pipeId == Transport::kDefaultPipeId ? kDefaultPipe : pipeId;
        PipeFactory factory;
        {
            std::lock_guard<std::mutex> lock(m_factoryMutex);
            factory = m_pipeFactory;
        }
        return factory ? factory(*this, id) : nullptr;
    }

    // The camera goes away: the disconnected event is set, as a transport does on a lost connection.
    void LoseCamera() { m_disconnectedEvent.Set(); }

    void SetPipeFactory(PipeFactory factory)
    {
        std::lock_guard<std::mutex> lock(m_factoryMutex);
        m_pipeFactory = std::move(factory);
    }
    // The result the platform side of Open answers (the events are cleared all the same).
    void SetOpenResult(Platform::EnumIoResult result) { m_openResult.store(result); }
    // When set, the platform side of Open throws ModuleError kGeneralError_NotAvailable.
    void SetOpenThrows(bool throws) { m_openThrows.store(throws); }

    int GetOpenTransportCount() const { return m_openTransportCount.load(); }
    int GetCloseTransportCount() const { return m_closeTransportCount.load(); }

protected:
    Platform::EnumIoResult OpenTransport() override
    {
        ++m_openTransportCount;
        if (m_openThrows.load())
            throw Universal::ModuleError(Universal::kGeneralError_NotAvailable, L"TestDevice open");
        m_disconnectedEvent.Reset();
        m_closedEvent.Reset();
        return m_openResult.load();
    }
    void CloseTransport() override
    {
        ++m_closeTransportCount;
        m_disconnectedEvent.Set();
        m_closedEvent.Set();
    }

private:
    Platform::EventCondition_Cpp m_closedEvent;
    Platform::EventCondition_Cpp m_disconnectedEvent;
    std::atomic<Platform::EnumIoResult> m_openResult{Platform::kIoResult_Success};
    std::atomic<bool> m_openThrows{false};
    std::atomic<int> m_openTransportCount{0};
    std::atomic<int> m_closeTransportCount{0};
    std::mutex m_factoryMutex;
    PipeFactory m_pipeFactory;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
