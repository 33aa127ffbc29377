// End to end over USB: a virtual camera of a supported model on the fake libusb is found by the device
// manager, opened by its moniker, read through the enumeration agent on channel 0, driven through the
// device-control and image-enumeration agents on channels 2 and 3, and unplugged while its transfers wait.
#include "UsbDeviceTestSupport.h"

#include "AgentRig.h"
#include "FakeUsbCameraLink.h"
#include "LogCapture.h"
#include "RecordedEvents.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel0.h"
#include "VirtualCameraChannel2.h"
#include "VirtualCameraChannel3.h"
#include "VyxDeviceControl.h"
#include "VyxDeviceManager.h"
#include "VyxEnumeration.h"
#include "VyxImageEnumeration.h"
#include "VyxTransport_Usb.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace Platform::Usb::Test;
using namespace Testing;
using Transport::DeviceManager;
using Transport::kTransportSelection_Usb;

// Runs one USB session from discovery to loss, with both ends in the same process. The fixture
// builds the camera's end: a fake device on the bus and a virtual camera whose three pipes are
// linked to that device's endpoints. The test builds the host's end in layers, where each layer
// needs the one below: the manager reports a moniker, the moniker yields a device, three
// transports share that device, and one agent sits on each transport. Callbacks from the manager,
// the device and the agents are gathered in one receiver object that the test waits on. The stack
// is taken down in the opposite order, and only then are libusb's counters compared with zero.
constexpr u16 kSupportedVendor = 0xE9A3;
constexpr u16 kSupportedProduct = 0x0101;
// Given both to the fake USB device and to the scenario, so the same text is expected in the
// moniker and in the device information from channel 0.
constexpr const char* kSerial = "VC-USB-0007";

template <class T>
using Events = RecordedEvents<T>;

using ManagerEvent = std::pair<DeviceManager::EnumNotify, Transport::DeviceMoniker>;

// The callbacks bind to this object's address, so it must outlive whatever calls them. The test
// declares it before the manager and the device, which makes it the last of the three to be
// destroyed.
class Receivers {
public:
    void OnManager(DeviceManager::EnumNotify kind, const Transport::DeviceMoniker* moniker)
    {
        // Stores the moniker by value, so the event stays usable after the callback has returned.
        manager.Add({kind, *moniker});
    }
    // The stored value has no meaning; the test looks only at how many entries there are.
    void OnLost() { lost.Add(1); }

    DeviceManager::NotifyCallback ManagerCallback()
    {
        return Universal::MemberFunctionObject2<Receivers, void, DeviceManager::EnumNotify,
                                                const Transport::DeviceMoniker*>(this, &Receivers::OnManager);
    }
    Universal::FunctionPointer0<void> LostCallback()
    {
        return Universal::MemberFunctionObject0<Receivers, void>(this, &Receivers::OnLost);
    }

    // Each recorder is both the target of a callback and the thing the test waits on, so checks
    // wait for an event instead of sleeping.
    Events<ManagerEvent> manager;
    Events<int> lost;
    PropertyNotifyRecorder properties;
    ImageNotifyRecorder images;
};

// A camera of a supported model on the fake's bus, the virtual camera behind its bulk endpoints with
// channel 0 on pipe 1, channel 2 on pipe 2 and channel 3 on pipe 3.
class UsbEndToEndTest : public FakeUsbTest {
protected:
    void SetUp() override
    {
        FakeUsbTest::SetUp();
        FakeUsbCamera fake;
        // The struct starts out uninitialised, so the defaults have to go in before the three
        // identity fields are replaced.
        fakeusb_camera_defaults(&fake);
        fake.vendor_id = kSupportedVendor;
        fake.product_id = kSupportedProduct;
        fake.serial_number = kSerial;
        // The id returned here names the camera in later calls on the fake, and the port below is
        // built from it.
        m_camera = Fake().add_camera(&fake, 1);
        ASSERT_GT(m_camera, 0);
        m_port.reset(new FakeUsbCameraPort(Fake(), m_camera));

        Scenario scenario;
        scenario.serialNumber = kSerial;
        scenario.name = "Virtual USB camera";
        // Each entry gives the channel, then its pipe. Channel 0 sits on pipe 1, so channel and
        // pipe numbers differ there and a mix-up of the two would show in the channel list check.
        scenario.channels = {ChannelOn(0, 1, VersionWord(2, 1)), ChannelOn(2, 2, VersionWord(1, 1)),
                             ChannelOn(3, 3, VersionWord(1, 0))};
        m_virtualCamera.reset(new VirtualCamera(scenario));
        Channel0Config channel0;
        // Makes the channel list describe its entries as USB ones, which the test checks by type
        // value and by descriptor class.
        channel0.defaultListTransportType = uint8_t(Enumeration::kTransportType_Usb);
        m_channel0 = InstallChannel0(*m_virtualCamera, channel0);
        Channel2Config channel2;
        channel2.properties = MakeScenarioProperties();
        m_channel2 = InstallChannel2(*m_virtualCamera, channel2);
        Channel3Config channel3;
        channel3.images = {MakeStoredImage(101, "IMG_0101.YLV"), MakeStoredImage(102, "IMG_0102.JPG"),
                           MakeStoredImage(103, "IMG_0103.YLV")};
        // Three images at two per message do not fit in one message: 101 and 102 can go together,
        // 103 needs another. The agent therefore has to join the parts before its list is
        // complete.
        channel3.listItemsPerMessage = 2;
        m_channel3 = InstallChannel3(*m_virtualCamera, channel3);
        // Links are attached last, when the handlers for all three channels are installed, so no
        // request can reach a channel that cannot answer yet.
        for (u8 pipe = 1; pipe <= 3; ++pipe)
            m_virtualCamera->AttachLink(pipe, m_port->Link(pipe));
    }

    void TearDown() override
    {
        // Releases from the top down: the channel handlers, the virtual camera, then the port
        // whose links the camera uses. Left to the member destructors, this would happen only
        // after the base fixture's TearDown had run.
        m_channel0.reset();
        m_channel2.reset();
        m_channel3.reset();
        m_virtualCamera.reset();
        m_port.reset();
        FakeUsbTest::TearDown();
    }

    int m_camera = 0;
    std::unique_ptr<FakeUsbCameraPort> m_port;
    std::unique_ptr<VirtualCamera> m_virtualCamera;
    // The three handlers are kept so that the test can look at the camera's side, such as its
    // request counts and the value a property holds there.
    std::shared_ptr<VirtualCameraChannel0> m_channel0;
    std::shared_ptr<VirtualCameraChannel2> m_channel2;
    std::shared_ptr<VirtualCameraChannel3> m_channel3;
};

TEST_F(UsbEndToEndTest, FoundOpenedEnumeratedDrivenThenUnpluggedAndLostOnce)
{
    Receivers receivers;
    // Built without any strings, yet it must equal the reported moniker, which carries a serial
    // number. Equality therefore rests on the ids and the address, not on the strings.
    const Transport::DeviceMoniker expected(
        Platform::Usb::DeviceMoniker_Linux(kSupportedVendor, kSupportedProduct, 1,
                                           static_cast<u8>(Fake().device_address(m_camera))));
    std::unique_ptr<DeviceManager> manager(new DeviceManager(kTransportSelection_Usb));
    // Set before Start, so the event for a camera that is already plugged in cannot be missed.
    manager->SetNotify(receivers.ManagerCallback());
    manager->Start();

    // 1. The manager reports the camera found, with the strings it read off the device.
    ASSERT_TRUE(receivers.manager.WaitFor([](const std::vector<ManagerEvent>& events) { return !events.empty(); }));
    Transport::DeviceMoniker moniker;
    {
        const std::vector<ManagerEvent> events = receivers.manager.All();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, DeviceManager::kEnumNotify_DeviceFound);
        EXPECT_EQ(events[0].second, expected);
        EXPECT_STREQ(events[0].second.GetUsbMoniker().GetSerialNumber(), kSerial);
        // The reported moniker is used from here on, not the expected one, so the device is opened
        // from what the manager delivered.
        moniker = events[0].second;
    }

    // 2. Opened by that moniker; channel 0 read on pipe 1 through the enumeration agent.
    std::unique_ptr<Transport::DeviceInterface> device = DeviceManager::CreateDevice(moniker);
    ASSERT_NE(device, nullptr);
    // The factory returns the general interface; the cast shows that it chose the USB class for
    // this moniker.
    ASSERT_NE(dynamic_cast<Transport::UsbDevice*>(device.get()), nullptr);
    device->SetNotify(receivers.LostCallback());
    ASSERT_EQ(device->Open(), Platform::kIoResult_Success);
    {
        ChannelTransportTimeouts timeouts;
        timeouts.stopSliceMs = kBoundMs;
        // Three transports share one open device, each on its own pipe. The enclosing block ends
        // their lives before the device is closed.
        ChannelTransport transport0(*device, 1, timeouts);
        ChannelTransport transport2(*device, 2, timeouts);
        ChannelTransport transport3(*device, 3, timeouts);
        ASSERT_EQ(transport0.Start(), Platform::kIoResult_Success);
        ASSERT_EQ(transport2.Start(), Platform::kIoResult_Success);
        ASSERT_EQ(transport3.Start(), Platform::kIoResult_Success);

        EnumerationAgent enumeration(transport0);
        enumeration.SetAuthenticationDigest(AuthenticationDigest());
        ASSERT_TRUE(enumeration.Open());
        DeviceInfo info;
        ASSERT_TRUE(enumeration.GetDeviceInfo(info));
        EXPECT_STREQ(info.m_serialNumber.CStr(), kSerial);
        EXPECT_STREQ(info.m_modelName.CStr(), "Virtual USB camera");
        Enumeration::ChannelDescriptorList list;
        ASSERT_TRUE(enumeration.EnumerateChannels(list));
        // A set of channel and pipe pairs makes the comparison independent of the order in which
        // the camera lists its channels.
        std::set<std::pair<int, u32>> seen;
        for (const std::unique_ptr<Enumeration::ChannelDescriptor>& descriptor : list) {
            EXPECT_EQ(descriptor->m_transportType, Enumeration::kTransportType_Usb);
            EXPECT_NE(dynamic_cast<const Enumeration::UsbChannelDescriptor*>(descriptor.get()), nullptr);
            seen.insert({descriptor->m_channel, descriptor->GetPipeId()});
        }
        EXPECT_EQ(seen, (std::set<std::pair<int, u32>>{{0, 1}, {2, 2}, {3, 3}}));
        // One call to each getter gives a count of one, so opening the agent sent neither request
        // by itself.
        EXPECT_EQ(m_channel0->DeviceInfoRequests(), 1u);
        EXPECT_EQ(m_channel0->ChannelListRequests(), 1u);

        // 3. The device-control agent loads the table on pipe 2 and a set comes back as a state event;
        // the image-enumeration agent lists the stored images on pipe 3.
        DeviceControlAgent control(transport2, FastControlSettings(kBoundMs));
        control.SetNotifyReceiver(receivers.properties.Receiver());
        control.Start();
        ASSERT_TRUE(control.IsRunning());
        // Read straight after Start with no wait in between, so the property table must be loaded
        // by the time Start returns.
        EXPECT_EQ(control.GetPropertyIds(), ListedIds(MakeScenarioProperties()));
        ASSERT_TRUE(control.SetProperty(0x1001, ValueOf(Ch2Value::U16(800))));
        ASSERT_TRUE(receivers.properties.WaitForEntry({DeviceControlAgent::kPropertyNotify_StateChange, {0x1001}}));
        // Looks at the camera's own copy, and only after the state event has arrived, so the check
        // does not race with the set request.
        EXPECT_EQ(m_channel2->FindProperty(0x1001)->value.data, Ch2Value::U16(800).data);

        ImageEnumerationAgent images(transport3, FastImageSettings());
        images.SetClientMajorVersions(0x0101);
        images.SetNotifyReceiver(receivers.images.Receiver());
        images.Start();
        ASSERT_TRUE(images.IsRunning());
        // Unlike the property table, the image list is waited for; read earlier, it could still be
        // short.
        ASSERT_TRUE(receivers.images.WaitForCount(ImageEnumeration::kNotify_ImageListComplete, 1));
        std::vector<u32> ids;
        images.GetImageList([&](const ImageEnumerationAgent::ImageList& imageList) {
            for (const auto& item : imageList)
                ids.push_back(item.m_imageId);
        });
        EXPECT_EQ(ids, (std::vector<u32>{101, 102, 103}));
        // Nothing has been lost so far, so the single loss counted at the end must come from the
        // unplug.
        EXPECT_TRUE(receivers.lost.All().empty());

        // 4. Unplugged while every pipe's reads are in flight and a request on channel 0 is in the
        // middle of its write: the request fails, the device is lost once, every transport disconnected,
        // and the manager reports the camera removed.
        LogCapture log;
        // Scripted before the request starts, so the request's write on pipe 1 stays pending and
        // the unplug is certain to hit it.
        ASSERT_EQ(Fake().script_transfer(m_camera, 0x01, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
        // The request blocks in its write, so it needs its own thread while this one pulls the
        // plug. Its result goes to a local object, which leaves info untouched by the other
        // thread.
        std::future<bool> request = std::async(std::launch::async, [&enumeration] {
            DeviceInfo again;
            return enumeration.GetDeviceInfo(again);
        });
        // Without this wait the unplug could come before the write is queued, and the test would
        // check a different path.
        ASSERT_EQ(Fake().wait_queued(m_camera, 0x01, 1, kBoundMs), 1);
        for (u8 endpoint : {u8(0x81), u8(0x82), u8(0x83)})
            ASSERT_GE(Fake().wait_queued(m_camera, endpoint, 1, kBoundMs), 1);
        ASSERT_EQ(Fake().unplug(m_camera), 0);
        // Bounds the wait first, because get() alone would block for as long as the request does.
        ASSERT_TRUE(Finishes(request));
        EXPECT_FALSE(request.get());
        ASSERT_TRUE(receivers.lost.WaitFor([](const std::vector<int>& events) { return !events.empty(); }));
        EXPECT_FALSE(device->IsConnected());
        EXPECT_FALSE(transport0.IsConnected());
        EXPECT_FALSE(transport2.IsConnected());
        EXPECT_FALSE(transport3.IsConnected());
        EXPECT_FALSE(enumeration.GetDeviceInfo(info));
        // Three transports and a pending write all meet the loss, but the device logs it once.
        EXPECT_EQ(log.Count(L"USB device disconnected."), 1u);
        // The manager reports the removal separately from the device's own loss callback, so it
        // gets its own wait.
        ASSERT_TRUE(receivers.manager.WaitFor([](const std::vector<ManagerEvent>& events) {
            return events.size() >= 2;
        }));
        EXPECT_EQ(receivers.manager.All()[1].first, DeviceManager::kEnumNotify_DeviceRemoved);
        EXPECT_EQ(receivers.manager.All()[1].second, expected);

        // Taking the stack down, top first, reports nothing more.
        images.Stop();
        control.Stop();
        enumeration.Close();
        transport3.Stop();
        transport2.Stop();
        transport0.Stop();
    }
    device->Close();
    device.reset();
    manager->Stop();
    // Counted only after the device is gone and the manager has stopped, so a late extra event
    // would be included.
    EXPECT_EQ(receivers.lost.All().size(), 1u);
    EXPECT_EQ(receivers.manager.All().size(), 2u);

    // Once the stack and the manager are gone, nothing libusb counts is left behind.
    manager.reset();
    // The saved monikers are still alive here, so a device count of zero also shows that they hold
    // no reference to a libusb device.
    const FakeUsbCounters counters = Counters();
    EXPECT_EQ(counters.handles, 0);
    EXPECT_EQ(counters.transfers, 0);
    EXPECT_EQ(counters.transfers_in_flight, 0);
    EXPECT_EQ(counters.devices, 0);
    EXPECT_EQ(counters.contexts, 0);
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
