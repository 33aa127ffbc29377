// Unplugging the camera under the real libusb: while the stack is busy on every pipe, in the middle
// of a write, and while the interface is being claimed. Each ends in one lost-device report, fails
// what was in flight at once and leaves nothing behind.
#include "EmulatedUsbRig.h"

#include "LogCapture.h"
#include "OvrelUniversalError.h"
#include "VyxDeviceControl.h"

#include <gtest/gtest.h>

#include <future>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using Transport::DeviceManager;

bool Finishes(std::future<bool>& future)
{
    return future.wait_for(kBound) == std::future_status::ready;
}

TEST_F(EmulatedUsbTest, UnplugWhileBusyFailsTheRequestLosesTheDeviceOnceAndReportsItRemoved)
{
    PlugServedCamera();
    StackReceivers receivers;
    std::unique_ptr<DeviceManager> manager(new DeviceManager(Transport::kTransportSelection_Usb));
    manager->SetNotify(receivers.ManagerCallback());
    manager->Start();
    ASSERT_TRUE(receivers.manager.WaitForCount(1));
    const Transport::DeviceMoniker moniker = receivers.manager.All()[0].second;
    LogCapture log;
    {
        OpenStack stack(moniker, receivers);
        ASSERT_TRUE(stack.Opened());
        DeviceControlAgent control(stack.Transport2(), FastControlSettings(kBoundMs));
        control.Start();
        ASSERT_TRUE(control.IsRunning());

        // A request held in the middle of its write, reads waiting on both pipes.
        m_bus->Hold(m_camera, 0x01, true);
        std::future<bool> request = std::async(std::launch::async, [&stack] {
            DeviceInfo info;
            return stack.Enumeration().GetDeviceInfo(info);
        });
        ASSERT_TRUE(m_bus->WaitPending(m_camera, 0x01, 1, kBound));
        ASSERT_TRUE(m_bus->WaitPending(m_camera, 0x81, 1, kBound));
        ASSERT_TRUE(m_bus->WaitPending(m_camera, 0x82, 1, kBound));
        m_bus->Unplug(m_camera);

        ASSERT_TRUE(Finishes(request));
        EXPECT_FALSE(request.get());
        ASSERT_TRUE(receivers.lost.WaitForCount(1));
        EXPECT_FALSE(stack.Device().IsConnected());
        EXPECT_TRUE(WaitUntil([&] { return !stack.Transport0().IsConnected() && !stack.Transport2().IsConnected(); }));
        DeviceInfo info;
        EXPECT_FALSE(stack.Enumeration().GetDeviceInfo(info));
        ASSERT_TRUE(receivers.manager.WaitForCount(2));
        EXPECT_EQ(receivers.manager.All()[1].first, DeviceManager::kEnumNotify_DeviceRemoved);
        EXPECT_EQ(receivers.manager.All()[1].second, moniker);
        control.Stop();
        EXPECT_EQ(receivers.lost.All().size(), 1u);
        EXPECT_EQ(log.Count(L"USB device disconnected."), 1u) << log.Dump();
    }
    manager->Stop();
    EXPECT_EQ(receivers.manager.All().size(), 2u);
    EXPECT_EQ(m_bus->Stats(m_camera).openHandles, 0);
}

TEST_F(EmulatedUsbTest, UnplugInTheMiddleOfAWriteFailsItAndLosesTheDeviceOnce)
{
    PlugServedCamera();
    StackReceivers receivers;
    {
        OpenStack stack(MonikerOf(m_camera), receivers);
        ASSERT_TRUE(stack.Opened());
        // The request's packet header reaches the camera, the rest of the write does not.
        m_bus->UnplugAfterWriteBytes(m_camera, 1, 10);
        DeviceInfo info;
        EXPECT_FALSE(stack.Enumeration().GetDeviceInfo(info));
        EXPECT_FALSE(m_bus->IsPlugged(m_camera));
        ASSERT_TRUE(receivers.lost.WaitForCount(1));
        EXPECT_FALSE(stack.Device().IsConnected());
        EXPECT_FALSE(stack.Enumeration().GetDeviceInfo(info));
        EXPECT_EQ(receivers.lost.All().size(), 1u);
    }
    EXPECT_EQ(m_bus->Stats(m_camera).openHandles, 0);
}

TEST_F(EmulatedUsbTest, UnplugDuringTheClaimFailsTheOpenAndTheCameraOpensAgainOnceReplugged)
{
    PlugServedCamera();
    m_bus->UnplugOnClaim(m_camera);
    std::unique_ptr<Transport::DeviceInterface> device = Transport::DeviceManager::CreateDevice(MonikerOf(m_camera));
    ASSERT_NE(device, nullptr);
    Platform::EnumIoResult result = Platform::kIoResult_Success;
    Universal::ModuleErrorId thrown = 0;
    try {
        result = device->Open();
    } catch (const Universal::ModuleError& error) {
        thrown = error.GetModuleErrorId();
    }
    // Either form of "not connected" will do; an open that looks successful will not.
    EXPECT_TRUE(result == Platform::kIoResult_Disconnected || thrown == Universal::kGeneralError_NotConnected)
        << "result " << result << ", thrown 0x" << std::hex << thrown;
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(m_bus->Stats(m_camera).claimed, 0);
    EXPECT_EQ(m_bus->Stats(m_camera).openHandles, 0) << "the handle whose claim failed stays open";
    device->Close();
    device.reset();

    m_bus->Replug(m_camera);
    AttachLinks();
    StackReceivers receivers;
    OpenStack stack(MonikerOf(m_camera), receivers);
    ASSERT_EQ(stack.OpenResult(), Platform::kIoResult_Success);
    ASSERT_TRUE(stack.Opened());
    DeviceInfo info;
    EXPECT_TRUE(stack.Enumeration().GetDeviceInfo(info));
    EXPECT_TRUE(receivers.lost.All().empty());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
