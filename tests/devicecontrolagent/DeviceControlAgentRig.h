// The rig of the device-control agent tests: the virtual camera with channels 0, 2 and 255 over an
// in-memory link or TCP on loopback, the default pipe's channel transport, and recorders of what the
// agent hands to its receiver and its error callback.
#pragma once

#include "VyxDeviceControl.h"
#include "VyxTransport_Tcp.h"

#include "LogCapture.h"
#include "MemoryLink.h"
#include "MemoryPipe.h"
#include "TcpCameraListener.h"
#include "TestDevice.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr auto kBound = std::chrono::seconds(10);

// Channels 0.0 (1.0..2.1), 2.0 (1.0..1.1) and 255.0 (1.0), all on one pipe.
inline Scenario DeviceControlScenario(uint32_t pipeId)
{
    Scenario scenario;
    scenario.serialNumber = "VC-CTL-0002";
    for (uint8_t channel : {uint8_t(0), uint8_t(2), uint8_t(255)}) {
        ChannelConfig config;
        config.channel = channel;
        config.pipeId = pipeId;
        config.minVersion = VersionWord(1, 0);
        config.maxVersion = channel == 0 ? VersionWord(2, 1) : channel == 2 ? VersionWord(1, 1) : VersionWord(1, 0);
        scenario.channels.push_back(config);
    }
    return scenario;
}

// Where the agent's channel runs: the camera, a transport device on it and the default pipe's channel
// transport (started).
class CameraRig {
public:
    virtual ~CameraRig() = default;
    virtual VirtualCamera& Camera() = 0;
    virtual ChannelTransport& Transport() = 0;
    // The camera's end of the default pipe goes away.
    virtual void DropConnection() = 0;
};

// Over an in-memory link. Members go in reverse: the transport (stopped) before the device, the device
// before the camera.
class MemoryRig : public CameraRig {
public:
    MemoryRig() : m_camera(DeviceControlScenario(1))
    {
        m_device.SetPipeFactory([this](TestDevice& device, u32 pipeId) -> Transport::PipeInterface* {
            auto link = std::make_shared<MemoryLink>();
            m_camera.AttachLink(pipeId, link->CameraEnd());
            return new MemoryPipe(&device, pipeId, link->HostEnd());
        });
        EXPECT_EQ(m_device.Open(), Platform::kIoResult_Success);
        m_transport = std::make_unique<ChannelTransport>(m_device, Transport::kDefaultPipeId);
        EXPECT_EQ(m_transport->Start(), Platform::kIoResult_Success);
    }
    ~MemoryRig() override { m_transport->Stop(); }

    VirtualCamera& Camera() override { return m_camera; }
    ChannelTransport& Transport() override { return *m_transport; }
    void DropConnection() override { m_camera.DropLink(1); }

private:
    VirtualCamera m_camera;
    TestDevice m_device;
    std::unique_ptr<ChannelTransport> m_transport;
};

// Over TCP on this process's loopback address, every channel on the camera port.
class TcpRig : public CameraRig {
public:
    TcpRig()
        : m_camera(DeviceControlScenario(kCameraPort)), m_listener(std::make_unique<TcpCameraListener>(m_camera)),
          m_device(m_listener->DeviceMoniker())
    {
        EXPECT_EQ(m_device.Open(), Platform::kIoResult_Success);
        m_transport = std::make_unique<ChannelTransport>(m_device, Transport::kDefaultPipeId);
        EXPECT_EQ(m_transport->Start(), Platform::kIoResult_Success);
    }
    ~TcpRig() override
    {
        m_transport->Stop();
        m_transport.reset();
        m_device.Close();
    }

    VirtualCamera& Camera() override { return m_camera; }
    ChannelTransport& Transport() override { return *m_transport; }
    void DropConnection() override { m_listener->CloseConnections(); }

private:
    VirtualCamera m_camera;
    std::unique_ptr<TcpCameraListener> m_listener;
    Transport::TcpDevice m_device;
    std::unique_ptr<ChannelTransport> m_transport;
};

// Short time-outs for the tests (the defaults stay the product's). The descriptor wait is a bound
// here: a complete load ends it early.
inline DeviceControlAgentSettings FastSettings(u32 descriptorWaitMs = 10000)
{
    DeviceControlAgentSettings settings;
    settings.m_descriptorWaitMs = descriptorWaitMs;
    settings.m_channel.openRetryDelayMs = 10;
    return settings;
}

// What the agent handed to its receiver, in order.
class PropertyNotifyRecorder {
public:
    struct Entry {
        DeviceControlAgent::EnumPropertyNotify code;
        std::vector<u32> ids;
        bool operator==(const Entry& other) const { return code == other.code && ids == other.ids; }
    };

    void OnNotify(DeviceControlAgent::EnumPropertyNotify code, const std::vector<u32>& ids)
    {
        std::function<void(const Entry&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back({code, ids});
            hook = m_hook;
            m_changed.notify_all();
        }
        if (hook)
            hook(Entry{code, ids});
    }

    DeviceControlAgent::NotifyReceiver Receiver()
    {
        Universal::MemberFunctionObject2<PropertyNotifyRecorder, void, DeviceControlAgent::EnumPropertyNotify,
                                         const std::vector<u32>&>
            object(this, &PropertyNotifyRecorder::OnNotify);
        return DeviceControlAgent::NotifyReceiver(object);
    }

    // Called on the notify thread after each entry is recorded; may throw.
    void SetHook(std::function<void(const Entry&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }

    std::vector<Entry> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& condition,
                 std::chrono::milliseconds timeout = kBound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return condition(m_entries); });
    }
    // Waits for an entry equal to the one given.
    bool WaitForEntry(const Entry& entry, std::chrono::milliseconds timeout = kBound) const
    {
        return WaitFor([&](const std::vector<Entry>& entries) {
            for (const Entry& e : entries)
                if (e == entry)
                    return true;
            return false;
        }, timeout);
    }
    std::size_t Count(DeviceControlAgent::EnumPropertyNotify code) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t count = 0;
        for (const Entry& entry : m_entries)
            count += entry.code == code ? 1 : 0;
        return count;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    std::function<void(const Entry&)> m_hook;
};

// Errors an agent reported through its error callback, as module error ids (source << 16 | code).
class ErrorRecorder {
public:
    Universal::ErrorFunction Function()
    {
        return [this](const Universal::UniversalError& error) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_codes.push_back(error.GetSource() << 16 | error.GetCode());
            m_changed.notify_all();
        };
    }
    bool WaitFor(u32 moduleErrorId, std::chrono::milliseconds timeout = kBound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (u32 code : m_codes)
                if (code == moduleErrorId)
                    return true;
            return false;
        });
    }
    std::vector<u32> Codes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<u32> m_codes;
};

// Waits, with a bound, for a condition that no event announces (a thread that ends on its own, a
// notification dropped for want of a receiver).
inline bool Eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The ids of the listed properties, in order.
inline std::vector<u32> ListedIds(const std::vector<Ch2Property>& properties)
{
    std::vector<u32> ids;
    for (const Ch2Property& property : properties)
        if (property.listed)
            ids.push_back(property.id);
    return ids;
}

// The bytes of a host value, for comparison with the camera's.
inline std::vector<uint8_t> BytesOf(const VyxValue& value)
{
    return std::vector<uint8_t>(value.GetData(), value.GetData() + value.GetSize());
}

inline VyxValue ValueOf(const Ch2Value& value)
{
    VyxValue result(EnumValueType(value.type));
    if (!value.data.empty())
        result.SetData(value.data.data(), value.data.size());
    return result;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
