// The common rig of the agent tests: the virtual camera reached over an in-memory link or TCP on
// loopback with the default pipe's channel transport started, and recorders of what agents hand over.
//
// Usage:
//
//     MemoryRig rig(MyScenario(TestDevice::kDefaultPipe));     // or TcpRig rig(MyScenario(kCameraPort))
//     auto channel2 = InstallChannel2(rig.Camera(), config);
//     DeviceControlAgent agent(rig.Transport(), FastControlSettings());
//     PropertyNotifyRecorder notes;
//     agent.SetNotifyReceiver(notes.Receiver());
//     ...
//     ASSERT_TRUE(notes.WaitForEntry({DeviceControlAgent::kPropertyNotify_StateChange, {0x1001}}));
#pragma once

#include "VyxChannelTransport.h"
#include "VyxDeviceControl.h"
#include "VyxImageEnumeration.h"
#include "VyxTransport_Tcp.h"

#include "TcpCameraListener.h"
#include "TestDevice.h"
#include "TestWaits.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel2.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// A channel of a scenario on the pipe: message-protocol versions 1.0 to maxVersion.
ChannelConfig ChannelOn(uint8_t channel, uint32_t pipeId, uint16_t maxVersion);
// A scenario of the camera with the serial number and the channels, the rest as the defaults.
Scenario ScenarioWith(const std::string& serialNumber, std::vector<ChannelConfig> channels);

// Where an agent's channel runs: the camera, a transport device on it and the default pipe's channel
// transport (started). Construction throws VirtualCameraError when the device does not open or the
// transport does not start. Thread context: built, used and destroyed on the test's thread.
class CameraRig {
public:
    virtual ~CameraRig() = default;
    virtual VirtualCamera& Camera() = 0;
    virtual ChannelTransport& Transport() = 0;
    // The camera's end of the default pipe goes away.
    virtual void DropConnection() = 0;
};

// Over in-memory links made by the test device, one per pipe the host opens. Members go in reverse:
// the transport (stopped) before the device, the device before the camera.
class MemoryRig : public CameraRig {
public:
    explicit MemoryRig(Scenario scenario, ChannelTransportTimeouts timeouts = ChannelTransportTimeouts());
    ~MemoryRig() override;

    MemoryRig(const MemoryRig&) = delete;
    MemoryRig& operator=(const MemoryRig&) = delete;

    VirtualCamera& Camera() override { return m_camera; }
    ChannelTransport& Transport() override { return *m_transport; }
    void DropConnection() override;
    TestDevice& Device() { return m_device; }

private:
    VirtualCamera m_camera;
    TestDevice m_device;
    std::unique_ptr<ChannelTransport> m_transport;
};

// Over TCP on this process's loopback address (see TcpCameraListener).
class TcpRig : public CameraRig {
public:
    explicit TcpRig(Scenario scenario);
    ~TcpRig() override;

    TcpRig(const TcpRig&) = delete;
    TcpRig& operator=(const TcpRig&) = delete;

    VirtualCamera& Camera() override { return m_camera; }
    ChannelTransport& Transport() override { return *m_transport; }
    void DropConnection() override;

private:
    VirtualCamera m_camera;
    std::unique_ptr<TcpCameraListener> m_listener;
    Transport::TcpDevice m_device;
    std::unique_ptr<ChannelTransport> m_transport;
};

// Agent settings with short time-outs for the tests (the defaults stay the product's). The descriptor
// wait is a bound: a complete load ends it early.
DeviceControlAgentSettings FastControlSettings(u32 descriptorWaitMs = 10000);
ImageEnumerationAgentSettings FastImageSettings();

// The ids of the listed properties, in order.
std::vector<u32> ListedIds(const std::vector<Ch2Property>& properties);
// The host's value of a camera value.
VyxValue ValueOf(const Ch2Value& value);

// What a device-control agent handed to its receiver, in order. Thread context: the agent's notify
// thread records; the rest may be called from any thread.
class PropertyNotifyRecorder {
public:
    struct Entry {
        DeviceControlAgent::EnumPropertyNotify code;
        std::vector<u32> ids;
        bool operator==(const Entry& other) const { return code == other.code && ids == other.ids; }
    };

    void OnNotify(DeviceControlAgent::EnumPropertyNotify code, const std::vector<u32>& ids);
    DeviceControlAgent::NotifyReceiver Receiver();

    // Called on the notify thread after each entry is recorded; may throw.
    void SetHook(std::function<void(const Entry&)> hook);

    std::vector<Entry> Entries() const;
    bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& condition,
                 std::chrono::milliseconds timeout = kBound) const;
    // Waits for an entry equal to the one given.
    bool WaitForEntry(const Entry& entry, std::chrono::milliseconds timeout = kBound) const;
    std::size_t Count(DeviceControlAgent::EnumPropertyNotify code) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    std::function<void(const Entry&)> m_hook;
};

// What an image-enumeration agent handed to its receiver: each result is owned here and freed with the
// recorder, which must outlive the agent. Thread context as PropertyNotifyRecorder.
class ImageNotifyRecorder {
public:
    struct Entry {
        ImageEnumeration::ImageEnumNotify code;
        const void* result;
    };

    ImageNotifyRecorder() = default;
    ImageNotifyRecorder(const ImageNotifyRecorder&) = delete;
    ImageNotifyRecorder& operator=(const ImageNotifyRecorder&) = delete;
    ~ImageNotifyRecorder();

    void OnNotify(ImageEnumeration::ImageEnumNotify code, const void* result);
    ImageEnumerationAgent::NotifyReceiver Receiver();

    // Called after each entry is recorded, on the notify thread.
    void SetHook(std::function<void(ImageEnumeration::ImageEnumNotify, const void*)> hook);

    std::size_t Count(ImageEnumeration::ImageEnumNotify code) const;
    bool WaitForCount(ImageEnumeration::ImageEnumNotify code, std::size_t count,
                      std::chrono::milliseconds timeout = kBound) const;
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
    std::vector<Entry> Entries() const;

private:
    std::size_t CountLocked(ImageEnumeration::ImageEnumNotify code) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    std::function<void(ImageEnumeration::ImageEnumNotify, const void*)> m_hook;
};

// Errors an agent reported through its error callback, as module error ids (source << 16 | code).
class ErrorRecorder {
public:
    void OnError(const Universal::UniversalError& error);
    Universal::ErrorFunction Function();
    bool WaitFor(u32 moduleErrorId, std::chrono::milliseconds timeout = kBound) const;
    std::vector<u32> Codes() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<u32> m_codes;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
