// The rig of the channel-3 and channel-255 agent tests: the virtual camera over an in-memory link or
// TCP on loopback with the default pipe's channel transport, and recorders of what agents hand over.
#pragma once

#include "VyxDevelopment.h"
#include "VyxImageEnumeration.h"
#include "VyxTransport_Tcp.h"

#include "LogCapture.h"
#include "MemoryLink.h"
#include "MemoryPipe.h"
#include "TcpCameraListener.h"
#include "TestDevice.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel255.h"
#include "VirtualCameraChannel3.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr auto kBound = std::chrono::seconds(10);

// Channels 0.0, 3.0 and 255.0, all on one pipe.
inline Scenario AgentScenario(uint32_t pipeId)
{
    Scenario scenario;
    scenario.serialNumber = "VC-IMG-0003";
    for (uint8_t channel : {uint8_t(0), uint8_t(3), uint8_t(255)}) {
        ChannelConfig config;
        config.channel = channel;
        config.pipeId = pipeId;
        config.minVersion = VersionWord(1, 0);
        config.maxVersion = channel == 0 ? VersionWord(2, 1) : VersionWord(1, 0);
        scenario.channels.push_back(config);
    }
    return scenario;
}

// Five images; the second name is longer than the list's 13 characters.
inline std::vector<StoredImage> FiveImages()
{
    return {MakeStoredImage(101, "IMG_0101.YLV"), MakeStoredImage(102, "A_VERY_LONG_NAME.YLV"),
            MakeStoredImage(103, "IMG_0103.JPG"), MakeStoredImage(104, "IMG_0104.YLV"),
            MakeStoredImage(105, "IMG_0105.YLV")};
}

// Where the agent's channel runs: the camera, a transport device on it and the default pipe's
// channel transport (started).
class CameraRig {
public:
    virtual ~CameraRig() = default;
    virtual VirtualCamera& Camera() = 0;
    virtual ChannelTransport& Transport() = 0;
};

// Over an in-memory link. Members go in reverse: the transport (stopped) before the device, the device
// before the camera.
class MemoryRig : public CameraRig {
public:
    MemoryRig() : m_camera(AgentScenario(1))
    {
        m_device.SetPipeFactory([this](TestDevice& device, u32 pipeId) -> Transport::PipeInterface* {
            auto link = std::make_shared<MemoryLink>();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_links[pipeId] = link;
            }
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

private:
    VirtualCamera m_camera;
    TestDevice m_device;
    std::mutex m_mutex;
    std::map<u32, std::shared_ptr<MemoryLink>> m_links;
    std::unique_ptr<ChannelTransport> m_transport;
};

// Over TCP on this process's loopback address, every channel on the camera port.
class TcpRig : public CameraRig {
public:
    TcpRig()
        : m_camera(AgentScenario(kCameraPort)), m_listener(std::make_unique<TcpCameraListener>(m_camera)),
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

private:
    VirtualCamera m_camera;
    std::unique_ptr<TcpCameraListener> m_listener;
    Transport::TcpDevice m_device;
    std::unique_ptr<ChannelTransport> m_transport;
};

// Settings with short time-outs for the tests (the defaults stay the product's).
inline ImageEnumerationAgentSettings FastImageSettings()
{
    ImageEnumerationAgentSettings settings;
    settings.m_assembly.m_itemReadTimeoutMs = 300;
    settings.m_channel.openRetryDelayMs = 10;
    return settings;
}

// What the image-enumeration agent handed to its receiver: each result is owned here and freed with
// the entry.
class NotifyRecorder {
public:
    struct Entry {
        ImageEnumeration::ImageEnumNotify code;
        const void* result;
    };

    NotifyRecorder() = default;
    NotifyRecorder(const NotifyRecorder&) = delete;
    NotifyRecorder& operator=(const NotifyRecorder&) = delete;
    ~NotifyRecorder()
    {
        for (const Entry& entry : m_entries)
            ImageEnumeration::FreeNotifyResult(entry.code, entry.result);
    }

    void OnNotify(ImageEnumeration::ImageEnumNotify code, const void* result)
    {
        std::function<void(ImageEnumeration::ImageEnumNotify, const void*)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back({code, result});
            hook = m_hook;
            m_changed.notify_all();
        }
        if (hook)
            hook(code, result);
    }

    ImageEnumerationAgent::NotifyReceiver Receiver()
    {
        Universal::MemberFunctionObject2<NotifyRecorder, void, ImageEnumeration::ImageEnumNotify, const void*> object(
            this, &NotifyRecorder::OnNotify);
        return ImageEnumerationAgent::NotifyReceiver(object);
    }

    // Called after each entry is recorded, on the notify thread.
    void SetHook(std::function<void(ImageEnumeration::ImageEnumNotify, const void*)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }

    std::size_t Count(ImageEnumeration::ImageEnumNotify code) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountLocked(code);
    }
    bool WaitForCount(ImageEnumeration::ImageEnumNotify code, std::size_t count,
                      std::chrono::milliseconds timeout = kBound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return CountLocked(code) >= count; });
    }
    // The n-th result with the code (null when there is none); it stays owned here.
    template <class T>
    const T* Get(ImageEnumeration::ImageEnumNotify code, std::size_t n = 0) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Entry& entry : m_entries) {
            if (entry.code == code && n-- == 0)
                return static_cast<const T*>(entry.result);
        }
        return nullptr;
    }
    std::vector<Entry> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    std::size_t CountLocked(ImageEnumeration::ImageEnumNotify code) const
    {
        std::size_t count = 0;
        for (const Entry& entry : m_entries)
            count += entry.code == code ? 1 : 0;
        return count;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    std::function<void(ImageEnumeration::ImageEnumNotify, const void*)> m_hook;
};

// Errors an agent reported through its error callback.
class ErrorRecorder {
public:
    void OnError(const Universal::UniversalError& error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.push_back(error.GetSource() << 16 | error.GetCode());
        m_changed.notify_all();
    }
    Universal::ErrorFunction Function()
    {
        return [this](const Universal::UniversalError& error) { OnError(error); };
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

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
