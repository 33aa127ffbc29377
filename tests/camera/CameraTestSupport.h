// Shared pieces of the camera tests: short settings, a recorder of the camera's notifications, and
// the fixture that puts a whole virtual camera behind TCP or the fake libusb.
#pragma once

#include "CameraTestAccess.h"

#include "../devicemanager/DeviceManagerTestSupport.h"
#include "../usb/UsbTestSupport.h"

#include "AgentRig.h"
#include "LogCapture.h"
#include "TestWaits.h"
#include "WholeCamera.h"

#include "VyxCamera.h"
#include "VyxImageEnumerationProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

using Transport::Test::ModuleErrorOf;
using Transport::Test::ThreadsBefore;
using Transport::Test::ThreadsLeftBehind;

// Every wait of the camera's parts shortened where a test may reach it; the stop slices stay long,
// since nothing in these tests should ever take a slice to stop.
inline CameraSettings FastCameraSettings()
{
    CameraSettings settings;
    settings.m_enumeration.replyMs = 300;
    settings.m_enumerationChannel.openRetryDelayMs = 10;
    settings.m_deviceControl = FastControlSettings();
    settings.m_imageEnumeration = FastImageSettings();
    settings.m_development.m_channel.openRetryDelayMs = 10;
    settings.m_programming.m_channel.openRetryDelayMs = 10;
    settings.m_imageTransfer.m_idleWaitSliceMs = 10;
    settings.m_imageTransfer.m_requestImageReplyMs = 300;
    settings.m_imageTransfer.m_allocationRetryMs = 20;
    settings.m_imageTransfer.m_channel.openRetryDelayMs = 10;
    settings.m_liveView.m_cachedReplyWaitMs = 300;
    settings.m_liveView.m_channelOpenWaitMs = 300;
    settings.m_liveView.m_ignoreWindowMs = 40;
    settings.m_liveView.m_idleSliceMs = 10;
    settings.m_liveView.m_channel.openRetryDelayMs = 10;
    return settings;
}

// The image-enumeration code of a camera notification that carries an agent's result, or 0.
inline u32 ImageEnumCodeOf(Camera::EnumNotify id)
{
    switch (id) {
    case Camera::kNotify_ImageAdded: return 1;
    case Camera::kNotify_ImageRemoved: return 2;
    case Camera::kNotify_ImageNewList: return 3;
    case Camera::kNotify_ImageEdited: return 4;
    case Camera::kNotify_ImageMetadata: return 5;
    case Camera::kNotify_PreviewReady: return 6;
    case Camera::kNotify_TileReady: return 7;
    case Camera::kNotify_ImageBasicInfo: return 8;
    default: return 0;
    }
}

// The camera's notifications in order, with a copy of the property ids. With ownsResults, the
// image-enumeration results that reach it are freed, as the camera's owner must. Thread context:
// the camera's threads record; the rest from any thread.
class CameraNotifyRecorder {
public:
    struct Entry {
        Camera::EnumNotify id;
        const void* payload;
        std::vector<u32> ids;
    };

    explicit CameraNotifyRecorder(bool ownsResults = false) : m_ownsResults(ownsResults) {}

    void OnNotify(Camera::EnumNotify id, const void* payload)
    {
        Entry entry{id, payload, {}};
        if (id >= Camera::kNotify_PropertyAdded && id <= Camera::kNotify_PropertyValueChange)
            entry.ids = *static_cast<const std::vector<u32>*>(payload);
        const u32 imageCode = ImageEnumCodeOf(id);
        if (m_ownsResults && imageCode != 0) {
            ImageEnumeration::FreeNotifyResult(ImageEnumeration::ImageEnumNotify(imageCode), payload);
            entry.payload = nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
        m_changed.notify_all();
    }
    Camera::NotifyFunction Function()
    {
        return [this](Camera::EnumNotify id, const void* payload) { OnNotify(id, payload); };
    }

    std::vector<Entry> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    std::size_t Count(Camera::EnumNotify id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::size_t(std::count_if(m_entries.begin(), m_entries.end(), [id](const Entry& e) { return e.id == id; }));
    }
    bool WaitForCount(Camera::EnumNotify id, std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] {
            return std::size_t(std::count_if(m_entries.begin(), m_entries.end(),
                                             [id](const Entry& e) { return e.id == id; })) >= count;
        });
    }

private:
    const bool m_ownsResults;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

// The packages an agent delivered, kept as the application keeps them. Any thread.
class HeldPackages {
public:
    std::function<void(ImageReceivePackage&)> Receiver()
    {
        return [this](ImageReceivePackage& package) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_packages.push_back(package);
            m_changed.notify_all();
        };
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_packages.size() >= count; });
    }
    std::vector<ImageReceivePackage> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_packages);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ImageReceivePackage> m_packages;
};

// The camera's library threads that are still there (the test process's other threads aside).
inline std::vector<std::string> CameraThreadsLeftBehind(const std::map<int, std::string>& before)
{
    std::vector<std::string> left;
    for (const std::string& name : ThreadsLeftBehind(before)) {
        for (const char* prefix : {"Vyx", "TcpDevice", "UsbDevice", "USB"}) {
            if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0)
                left.push_back(name);
        }
    }
    return left;
}

inline const char* LinkName(WholeCameraLink link)
{
    return link == WholeCameraLink::Tcp ? "Tcp" : "Usb";
}

// A whole virtual camera behind the link of the test's parameter. The fake libusb is reset and
// checked for leaks around every test, TCP tests included.
class WholeCameraTest : public Platform::LibUsb::Test::FakeUsbTest,
                        public ::testing::WithParamInterface<WholeCameraLink> {
protected:
    void TearDown() override
    {
        m_host.reset();
        m_camera.reset();
        FakeUsbTest::TearDown();
    }

    WholeCamera& MakeCamera(WholeCameraOptions options = WholeCameraOptions())
    {
        options.link = GetParam();
        if (options.link == WholeCameraLink::Usb)
            options.usbCamera = AddWholeCameraToFakeUsb();
        m_camera.reset(new WholeCamera(options));
        return *m_camera;
    }

    Camera& MakeHost(const CameraSettings& settings = FastCameraSettings())
    {
        m_host.reset(new Camera(m_camera->Moniker(), settings));
        m_host->SetAuthenticationCode(m_camera->Options().authenticationCode.c_str());
        return *m_host;
    }

    bool Keep() const { return m_camera->KeepTransport(); }

    // Destroys the host camera when it leaves scope: declared after a test's receivers, it ends the
    // camera (whose close still calls them) before they go, also when an assertion returns early.
    struct HostGuard {
        std::unique_ptr<Camera>& host;
        ~HostGuard() { host.reset(); }
    };
    HostGuard DestroyHostFirst() { return HostGuard{m_host}; }

    std::unique_ptr<WholeCamera> m_camera;
    std::unique_ptr<Camera> m_host;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
