// The rig of the tests against the real libusb: the emulated bus with a supported camera whose pipes
// the virtual camera serves (channel 0 on pipe 1, channel 2 on pipe 2, channel 3 on pipe 3), and the
// receivers of the device manager's and the device's reports.
#pragma once

#include "EmulatedUsbBus.h"

#include "AgentRig.h"
#include "OvrelPlatformUsb_LibUsbWrapper.h"
#include "RecordedEvents.h"
#include "TestWaits.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel0.h"
#include "VirtualCameraChannel2.h"
#include "VyxDeviceManager.h"
#include "VyxEnumeration.h"
#include "VyxTransport_Usb.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr u32 kBoundMs = 10000;

using ManagerEvent = std::pair<Transport::DeviceManager::EnumNotify, Transport::DeviceMoniker>;

struct StackReceivers {
    void OnManager(Transport::DeviceManager::EnumNotify kind, const Transport::DeviceMoniker* moniker)
    {
        manager.Add({kind, *moniker});
    }
    void OnLost() { lost.Add(1); }

    Transport::DeviceManager::NotifyCallback ManagerCallback()
    {
        return Universal::MemberFunctionObject2<StackReceivers, void, Transport::DeviceManager::EnumNotify,
                                                const Transport::DeviceMoniker*>(this, &StackReceivers::OnManager);
    }
    Universal::FunctionPointer0<void> LostCallback()
    {
        return Universal::MemberFunctionObject0<StackReceivers, void>(this, &StackReceivers::OnLost);
    }

    RecordedEvents<ManagerEvent> manager;
    RecordedEvents<int> lost;
};

// The bus with one supported camera and its virtual camera; libusb's waits shortened.
class EmulatedUsbTest : public ::testing::Test {
protected:
    static constexpr const char* kSerial = "VC-UMOCK-0038";

    void SetUp() override
    {
        if (const char* reason = EmulatedUsbBus::UnavailableReason())
            GTEST_SKIP() << reason;
        Platform::LibUsb::Timing timing;
        timing.m_transferWaitSliceMs = 100;
        timing.m_eventPassUs = 20000;
        Platform::LibUsb::set_timing(timing);
        m_bus.reset(new EmulatedUsbBus);
    }

    void TearDown() override
    {
        m_channel0.reset();
        m_channel2.reset();
        m_virtualCamera.reset();
        m_bus.reset();
        Platform::LibUsb::set_timing(Platform::LibUsb::Timing());
    }

    static EmulatedUsbCameraSpec Spec(const char* serial = kSerial)
    {
        EmulatedUsbCameraSpec spec;
        spec.vendorId = Transport::kSupportedUsbIds[0].m_vendorId;
        spec.productId = Transport::kSupportedUsbIds[0].m_productId;
        spec.serialNumber = serial;
        return spec;
    }

    // Plugs the camera and puts the virtual camera behind its pipes.
    int PlugServedCamera()
    {
        m_camera = m_bus->Plug(Spec());
        Scenario scenario;
        scenario.serialNumber = kSerial;
        scenario.name = "Virtual USB camera";
        scenario.channels = {ChannelOn(0, 1, VersionWord(2, 1)), ChannelOn(2, 2, VersionWord(1, 1))};
        m_virtualCamera.reset(new VirtualCamera(scenario));
        Channel0Config channel0;
        channel0.defaultListTransportType = uint8_t(Enumeration::kTransportType_Usb);
        m_channel0 = InstallChannel0(*m_virtualCamera, channel0);
        Channel2Config channel2;
        channel2.properties = MakeScenarioProperties();
        m_channel2 = InstallChannel2(*m_virtualCamera, channel2);
        AttachLinks();
        return m_camera;
    }

    // The virtual camera serves the camera's current connection (again after a replug).
    void AttachLinks()
    {
        for (u8 pipe = 1; pipe <= 2; ++pipe)
            m_virtualCamera->AttachLink(pipe, m_bus->Link(m_camera, pipe));
    }

    Transport::DeviceMoniker MonikerOf(int camera)
    {
        const EmulatedUsbCameraSpec spec = Spec();
        Platform::Usb::DeviceMoniker_Linux usb(spec.vendorId, spec.productId, m_bus->BusNumber(),
                                               m_bus->DeviceAddress(camera));
        usb.SetSerialNumber(spec.serialNumber.c_str());
        return Transport::DeviceMoniker(usb);
    }

    std::unique_ptr<EmulatedUsbBus> m_bus;
    int m_camera = 0;
    std::unique_ptr<VirtualCamera> m_virtualCamera;
    std::shared_ptr<VirtualCameraChannel0> m_channel0;
    std::shared_ptr<VirtualCameraChannel2> m_channel2;
};

// The host's side opened on the camera: the transport device, channel transports on pipes 1 and 2, and
// channel 0 open through the enumeration agent. Taken down in order by its destructor.
class OpenStack {
public:
    OpenStack(const Transport::DeviceMoniker& moniker, StackReceivers& receivers)
    {
        ChannelTransportTimeouts timeouts;
        timeouts.stopSliceMs = kBoundMs;
        m_device = Transport::DeviceManager::CreateDevice(moniker);
        if (!m_device) {
            ADD_FAILURE() << "no transport device for the moniker";
            return;
        }
        m_device->SetNotify(receivers.LostCallback());
        m_openResult = m_device->Open();
        if (m_openResult != Platform::kIoResult_Success)
            return;
        m_transport0.reset(new ChannelTransport(*m_device, 1, timeouts));
        m_transport2.reset(new ChannelTransport(*m_device, 2, timeouts));
        EXPECT_EQ(m_transport0->Start(), Platform::kIoResult_Success);
        EXPECT_EQ(m_transport2->Start(), Platform::kIoResult_Success);
        EnumerationTimeouts enumerationTimeouts;
        enumerationTimeouts.replyMs = 2000;
        m_enumeration.reset(new EnumerationAgent(*m_transport0, enumerationTimeouts));
        m_enumeration->SetAuthenticationDigest(AuthenticationDigest());
        m_opened = m_enumeration->Open();
    }

    // Closing reports the device lost as well (its disconnected event is set); the tests count the
    // reports of what happened before, so the receiver goes first.
    ~OpenStack()
    {
        if (m_device)
            m_device->SetNotify(Universal::FunctionPointer0<void>());
        if (m_enumeration)
            m_enumeration->Close();
        m_enumeration.reset();
        if (m_transport2)
            m_transport2->Stop();
        if (m_transport0)
            m_transport0->Stop();
        m_transport2.reset();
        m_transport0.reset();
        if (m_device)
            m_device->Close();
    }

    bool Opened() const { return m_opened; }
    Platform::EnumIoResult OpenResult() const { return m_openResult; }
    Transport::DeviceInterface& Device() { return *m_device; }
    ChannelTransport& Transport0() { return *m_transport0; }
    ChannelTransport& Transport2() { return *m_transport2; }
    EnumerationAgent& Enumeration() { return *m_enumeration; }

private:
    std::unique_ptr<Transport::DeviceInterface> m_device;
    Platform::EnumIoResult m_openResult = Platform::kIoResult_Closed;
    std::unique_ptr<ChannelTransport> m_transport0;
    std::unique_ptr<ChannelTransport> m_transport2;
    std::unique_ptr<EnumerationAgent> m_enumeration;
    bool m_opened = false;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
