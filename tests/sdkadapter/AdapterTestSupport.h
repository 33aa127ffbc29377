// The SDK-level rig: the SDK opened with short camera settings, whole virtual cameras behind TCP on
// the test's loopback address (port 7381) or behind the fake libusb, opened through the adapter.
//
// Usage (each test runs in its own process, so the SDK, which closes once for good, is fresh):
//
//     class MyTest : public AdapterTest {};
//     TEST_F(MyTest, Something) {
//         WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);   // or ::Usb (found by the SDK first)
//         int camId = 0;
//         ASSERT_EQ(Open(camera, camId), ErrorCode::Success);       // by address, or by serial number
//         Adapter().TriggerCapture(camId);
//         NotificationEventPtr event = WaitForEvent(EventType::CameraImageReady, camId);
//         camera.Channel2() ...                                     // the virtual camera's side
//         int other = AddAndOpen(WholeCameraLink::Usb, {}, "SER-2");  // both steps, id or 0
//     }
//
// Events: a catch-all listener is registered when the SDK opens; WaitForEvent takes its events in
// order until one matches (bounded by kBound) and keeps every event it took in History(). Drain()
// takes what is queued now without waiting. The SDK is closed in TearDown before the virtual
// cameras go; the closed SDK keeps its stopped device manager (and a libusb context) for the rest
// of the process, so the fake libusb's leak counters are not checked, its misuse count is.
// Thread context: the test's thread, except where a test hands the adapter to threads of its own.
#pragma once

#include "../camera/CameraTestSupport.h"
#include "../sdk/SdkTestSupport.h"

#include "TestWaits.h"
#include "WholeCamera.h"

#include "Sdk.h"
#include "VyxDeviceManager.h"
#include "VyxLibTransport.h"

#include "Ambrel/EventType.h"
#include "Ambrel/SdkLifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace AdapterTesting {

using Ovrel::Ambrel::BaseEventType;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Vyx::CameraSettings;
using Ovrel::Vyx::Testing::AddWholeCameraToFakeUsb;
using Ovrel::Vyx::Testing::FastCameraSettings;
using Ovrel::Vyx::Testing::kBound;
using Ovrel::Vyx::Testing::WholeCamera;
using Ovrel::Vyx::Testing::WholeCameraLink;
using Ovrel::Vyx::Testing::WholeCameraOptions;

// "<kind> <camera id>", the form in which tests compare sequences of events.
inline std::string Describe(const NotificationEventPtr& event)
{
    if (!event)
        return "nothing";
    return event->Type().Name() + " " + std::to_string(event->CamId());
}

inline std::vector<std::string> Describe(const std::vector<NotificationEventPtr>& events)
{
    std::vector<std::string> out;
    for (const NotificationEventPtr& event : events)
        out.push_back(Describe(event));
    return out;
}

class AdapterTest : public Ovrel::Platform::LibUsb::Test::FakeUsbTest {
protected:
    // The settings every camera the adapter opens is made with; a test may change them before
    // SetUp (in its constructor) or call VyxLibTransport::SetCameraSettings itself before opening.
    CameraSettings mCameraSettings = FastCameraSettings();
    // What the SDK's device manager is given (for instance a stand-in network browser, which must
    // outlive the test); set before SetUp.
    Ovrel::Vyx::Transport::DeviceManagerOptions mDeviceManagerOptions;

    void SetUp() override
    {
        FakeUsbTest::SetUp();
        VyxLibTransport::SetCameraSettings(mCameraSettings);
        VyxLibTransport::SetDeviceManagerOptions(mDeviceManagerOptions);
        ASSERT_EQ(Ovrel::AmbrelC::OpenSdk(), ErrorCode::Success);
        mEvents = AddCatchAllListener(OpenedSdk());
    }

    void TearDown() override
    {
        Ovrel::AmbrelC::CloseSdk(false);
        mCameras.clear();
        VyxLibTransport::SetCameraSettings(CameraSettings());
        VyxLibTransport::SetDeviceManagerOptions(Ovrel::Vyx::Transport::DeviceManagerOptions());
        EXPECT_EQ(Ovrel::Platform::LibUsb::Test::Fake().misuse_count(), 0);
        Ovrel::Platform::LibUsb::set_timing(Ovrel::Platform::LibUsb::Timing());
    }

    static VyxLibTransport& Adapter() { return OpenedSdk().GetTransport(); }

    // A whole virtual camera. Over TCP it listens on its own loopback address, port 7381; over USB
    // it is a fake camera of a model the device manager lists, with the serial number given, and
    // the call returns once the SDK reported it found (an SdkCameraFound in History()).
    WholeCamera& AddCamera(WholeCameraLink link, WholeCameraOptions options = WholeCameraOptions(),
                           const char* usbSerial = "VC-WHOLE-01")
    {
        options.link = link;
        if (link == WholeCameraLink::Usb) {
            options.usbVendorId = Ovrel::Vyx::Transport::kSupportedUsbIds[0].m_vendorId;
            options.usbProductId = Ovrel::Vyx::Transport::kSupportedUsbIds[0].m_productId;
            options.usbCamera = AddWholeCameraToFakeUsb(usbSerial, options.usbVendorId, options.usbProductId);
        }
        mCameras.emplace_back(new WholeCamera(options));
        if (link == WholeCameraLink::Usb) {
            const std::string serial = usbSerial;
            const NotificationEventPtr found = WaitFor([&](const NotificationEventPtr& event) {
                return event->Type() == Ovrel::Ambrel::SdkEventType::SdkCameraFound &&
                       event->CamInfo().serialNumber == serial;
            });
            EXPECT_TRUE(found) << "the SDK did not report the USB camera " << serial;
        }
        return *mCameras.back();
    }

    // The dotted address of a camera over TCP.
    static std::string AddressOf(const WholeCamera& camera)
    {
        return camera.Moniker().GetTcpMoniker().GetAddressText();
    }

    // Opens the camera through the adapter: over TCP by its address (connect time-out 5 s), over
    // USB by the serial number given (null: any). The camera's own code unless one is given.
    ErrorCode Open(WholeCamera& camera, int& camId, const char* code = nullptr, const char* usbSerial = nullptr)
    {
        const std::string own = camera.Options().authenticationCode;
        const char* used = code != nullptr ? code : own.c_str();
        if (camera.Options().link == WholeCameraLink::Tcp)
            return Adapter().OpenIpCamera(camId, AddressOf(camera).c_str(), used, 5);
        return Adapter().OpenUsbCamera(camId, usbSerial, used);
    }

    // A new camera behind link, opened through the adapter; its id, or 0 after a failure (reported
    // with the adapter's text).
    int AddAndOpen(WholeCameraLink link, WholeCameraOptions options = WholeCameraOptions(),
                   const char* usbSerial = "VC-WHOLE-01")
    {
        WholeCamera& camera = AddCamera(link, std::move(options), usbSerial);
        int camId = 0;
        const ErrorCode code = Open(camera, camId, nullptr, usbSerial);
        if (code != ErrorCode::Success) {
            ADD_FAILURE() << "open failed: " << static_cast<int>(code) << " " << TakeLastError().text;
            return 0;
        }
        return camId;
    }

    // Takes the listener's events in order until one satisfies match; null when none comes within
    // the bound. Every event taken is kept in History().
    template <class Match>
    NotificationEventPtr WaitFor(Match&& match, std::chrono::milliseconds bound = kBound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return nullptr;
            NotificationEventPtr event = mEvents->WaitForNotification(static_cast<unsigned>(left.count()));
            if (!event)
                return nullptr;
            mHistory.push_back(event);
            if (match(event))
                return event;
        }
    }
    // The next event of the kind (for camId, unless camId is 0).
    NotificationEventPtr WaitForEvent(const BaseEventType& type, int camId = 0)
    {
        return WaitFor([&](const NotificationEventPtr& event) {
            return event->Type() == type && (camId == 0 || event->CamId() == camId);
        });
    }
    // Takes whatever is queued now, without waiting, into History() and answers it.
    std::vector<NotificationEventPtr> Drain()
    {
        std::vector<NotificationEventPtr> taken;
        for (std::size_t n = mEvents->Count(); n > 0; --n) {
            taken.push_back(mEvents->WaitForNotification(0));
            mHistory.push_back(taken.back());
        }
        return taken;
    }
    const std::vector<NotificationEventPtr>& History() const { return mHistory; }

    std::shared_ptr<NotificationQueue> mEvents;
    std::vector<NotificationEventPtr> mHistory;
    std::vector<std::unique_ptr<WholeCamera>> mCameras;
};

} // namespace AdapterTesting
