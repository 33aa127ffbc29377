// Transport devices made by the device manager from the monikers it discovered: a USB camera on the
// fake libusb and a network camera on its loopback listener both answer on channel 0 through the
// device made for them; a moniker of another type is refused.
#include "DeviceManagerTestSupport.h"

#include "FakeUsbCameraLink.h"
#include "TcpCameraListener.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel0.h"
#include "VyxChannelTransport.h"
#include "VyxEnumeration.h"
#include "VyxTransport_Tcp.h"
#include "VyxTransport_Usb.h"

#include <gtest/gtest.h>

#include <memory>

namespace Ovrel {
namespace Vyx {
namespace Transport {
namespace Test {
namespace {

using Testing::ChannelConfig;
using Testing::Scenario;
using Testing::VirtualCamera;

// Describes a camera with channel 0 as its only channel, speaking versions 1.0 to 2.1. The pipe id
// depends on the transport: the USB test passes 1, the network test the camera port.
Scenario CameraScenario(const char* serial, u32 pipeId)
{
    Scenario scenario;
    scenario.serialNumber = serial;
    ChannelConfig channel0;
    channel0.pipeId = pipeId;
    channel0.minVersion = Testing::VersionWord(1, 0);
    channel0.maxVersion = Testing::VersionWord(2, 1);
    scenario.channels = {channel0};
    return scenario;
}

// The first camera the manager reports once started.
DeviceMoniker Discover(DeviceManager& manager)
{
    Recorder recorder;
    manager.SetNotify(recorder.Callback());
    manager.Start();
    // A non-void function cannot use the ASSERT macros, so a timeout is noted here and the
    // function goes on to stop the manager.
    EXPECT_TRUE(recorder.WaitFor(1));
    manager.Stop();
    // The recorder is local while the manager lives on in the caller, so its callback is taken out
    // before the recorder goes.
    manager.SetNotify(DeviceManager::NotifyCallback());
    const std::vector<Notification> seen = recorder.Notifications();
    // Callers must have exactly one camera present. With none seen, an empty moniker is returned
    // and the caller's own check fails.
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? DeviceMoniker() : seen.front().moniker;
}

// Opens the device, reads the camera's serial number on channel 0 over its default pipe, and
// takes the stack down again.
std::string SerialNumberOver(DeviceInterface& device)
{
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.Open(), Platform::kIoResult_Success);
    std::string serial;
    {
        // The nested blocks fix the order of teardown: the agent is closed and destroyed before
        // the transport under it stops, and the transport is gone before the device closes.
        ChannelTransport transport(device, kDefaultPipeId);
        EXPECT_EQ(transport.Start(), Platform::kIoResult_Success);
        {
            EnumerationAgent agent(transport);
            // The digest is handed over before Open, so that it is in place when the agent opens.
            agent.SetAuthenticationDigest(AuthenticationDigest());
            EXPECT_TRUE(agent.Open());
            DeviceInfo info;
            // If the read fails, the serial number stays empty and the comparison in the caller
            // fails.
            if (agent.GetDeviceInfo(info))
                serial = info.m_serialNumber.CStr();
            agent.Close();
        }
        transport.Stop();
    }
    device.Close();
    return serial;
}

class TransportDeviceTest : public DeviceManagerTest {};

TEST_F(TransportDeviceTest, DiscoveredUsbCameraAnswersThroughItsDevice)
{
    const int id = AddSupportedCamera(3, "VC-USB-0007");
    // Declared outside the block, so that the camera attached to its link is destroyed before the
    // port.
    Testing::FakeUsbCameraPort port(Fake(), id);
    {
        VirtualCamera camera(CameraScenario("VC-USB-0007", 1));
        Testing::InstallChannel0(camera);
        // The link number has to agree with the pipe id 1 given in the scenario, since channel 0
        // is reached over that pipe.
        camera.AttachLink(1, port.Link(1));

        DeviceManager manager(kTransportSelection_Usb);
        const DeviceMoniker moniker = Discover(manager);
        ASSERT_EQ(moniker, UsbCamera(id, 3, "VC-USB-0007"));

        // CreateDevice is static and needs only the moniker; the manager that found the camera has
        // already been stopped.
        const std::unique_ptr<DeviceInterface> device = DeviceManager::CreateDevice(moniker);
        // The cast also gives null for an empty pointer, so this covers both a missing device and
        // one of the wrong type.
        ASSERT_NE(dynamic_cast<UsbDevice*>(device.get()), nullptr);
        EXPECT_EQ(device->GetMoniker(), moniker);
        EXPECT_STREQ(device->GetMoniker().GetUsbMoniker().GetSerialNumber(), "VC-USB-0007");
        EXPECT_EQ(device->GetConnectionType(), kConnectionType_Usb);
        EXPECT_EQ(SerialNumberOver(*device), "VC-USB-0007");
    }
}

TEST_F(TransportDeviceTest, DiscoveredNetworkCameraAnswersThroughItsDevice)
{
    VirtualCamera camera(CameraScenario("VC-TCP-0008", Testing::kCameraPort));
    Testing::InstallChannel0(camera);
    // Created after the camera it serves, and so destroyed before it.
    Testing::TcpCameraListener listener(camera);

    FakeServices services;
    // The service announces the address the listener really uses, so the moniker made from it
    // leads to a connection that is answered.
    services.Add({"Virtual network camera", 0, "localhost", static_cast<u16>(Testing::kCameraPort), listener.Address(),
                  true});
    DeviceManager manager(kTransportSelection_Tcp, Options(&services));
    const DeviceMoniker moniker = Discover(manager);
    // Stops the test on a wrong type before the TCP part of the moniker is read.
    ASSERT_EQ(moniker.GetType(), kMonikerType_Tcp);
    EXPECT_EQ(moniker.GetTcpMoniker().GetIpv4Address(), listener.Address());
    EXPECT_EQ(moniker.GetTcpMoniker().GetPort(), Testing::kCameraPort);

    const std::unique_ptr<DeviceInterface> device = DeviceManager::CreateDevice(moniker);
    ASSERT_NE(dynamic_cast<TcpDevice*>(device.get()), nullptr);
    EXPECT_EQ(device->GetMoniker(), moniker);
    EXPECT_EQ(device->GetConnectionType(), kConnectionType_Tcp);
    EXPECT_EQ(SerialNumberOver(*device), "VC-TCP-0008");
    // One connection in the whole test: neither finding the camera nor making its device adds to
    // the one that the serial number is read over.
    EXPECT_EQ(listener.AcceptedCount(static_cast<u16>(Testing::kCameraPort)), 1u);
}

TEST_F(TransportDeviceTest, MonikerOfAnotherTypeMakesNoDevice)
{
    // Two values that are neither the USB nor the TCP type.
    for (const u32 type : {0u, 3u}) {
        SCOPED_TRACE(type);
        // A new capture for each type keeps both counts at 1 instead of adding up over the rounds.
        LogCapture log;
        DeviceMoniker moniker;
        moniker.SetType(type);
        EXPECT_EQ(ModuleErrorOf([&] { DeviceManager::CreateDevice(moniker); }), Universal::kGeneralError_InvalidDataType);
        // The refusal is both thrown to the caller and logged once as an internal error.
        EXPECT_EQ(log.CountType(Universal::kLogMsgType_InternalError), 1u) << log.Dump();
        EXPECT_EQ(log.Count(L"Vyx device manager: cannot create device of unknown type."), 1u) << log.Dump();
    }
}

} // namespace
} // namespace Test
} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
