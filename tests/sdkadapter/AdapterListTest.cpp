// The camera list through the adapter: discovered cameras marked open when they are, then the open
// cameras discovery does not list; texts made by the SDK's object factory; and the connection kind.
#include "AdapterTestSupport.h"

#include "../sdk/TraceCapture.h"

#include "Ambrel/DefaultFactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::SdkEventType;
using Ovrel::Ambrel::TetherConnection;
using Ovrel::AmbrelC::CameraSpecification;
using Ovrel::Vyx::Transport::Test::FakeServices;

// One entry as "<kind> <name> <serial> <address> open|closed"; a null text shows as "(null)".
std::string Describe(const CameraSpecification& entry)
{
    // The length comes from Size(), so a text with a zero byte in it is shown whole. The quotes
    // keep an empty string apart from a null pointer: '' against (null).
    auto text = [](const Ovrel::AmbrelC::IString* string) {
        return string != nullptr ? "'" + std::string(string->Data(), string->Size()) + "'" : std::string("(null)");
    };
    return std::to_string(static_cast<unsigned>(entry.mConnection)) + " " + text(entry.mName) + " " +
           text(entry.mSerialNumber) + " " + text(entry.mAddress) + (entry.mOpen ? " open" : " closed");
}

class AdapterList : public AdapterTest {
protected:
    AdapterList() { mDeviceManagerOptions.m_tcpServices = &mServices; }

    void SetUp() override
    {
        AdapterTest::SetUp();
        ASSERT_EQ(Ovrel::AmbrelC::RegisterDefaultFactory(), ErrorCode::Success);
    }

    std::vector<std::string> Listed()
    {
        Ovrel::AmbrelC::Vector<CameraSpecification> cameras;
        EXPECT_EQ(Adapter().List(cameras), ErrorCode::Success);
        std::vector<std::string> out;
        for (unsigned i = 0; i < cameras.Size(); ++i)
            out.push_back(Describe(*cameras.Get(static_cast<int>(i))));
        cameras.Clear();
        return out;
    }

    // The stand-in browser's list changed: the TCP monitor rescans and the SDK reports the change.
    void Rescan(const Ovrel::Ambrel::SdkEventType& expected)
    {
        // The notification names no service, so the change has to be read from mServices: call Add
        // first, then this.
        Adapter().GetDeviceManager().GetTcpMonitor().OnServiceNotify(
            Ovrel::Platform::ZeroConfig::ServiceMonitor::kEnumNotify_DeviceFound, nullptr);
        // Taking the event here makes the next Rescan wait for one of its own. A failed ASSERT
        // leaves this helper but not the test that called it.
        ASSERT_TRUE(WaitForEvent(expected));
    }

    FakeServices mServices;
};

TEST_F(AdapterList, NothingDiscoveredAndNothingOpenGivesNoEntry)
{
    EXPECT_EQ(Listed(), std::vector<std::string>());
}

TEST_F(AdapterList, ANetworkCameraOpenedByAddressIsListedFromItsDeviceInformation)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    int camId = 0;
    ASSERT_EQ(Open(camera, camId), ErrorCode::Success) << TakeLastError().text;
    VyxLibTransport::CameraPtr held;
    ASSERT_EQ(Adapter().GetCamera(camId, held), ErrorCode::Success);
    const std::string model = held->GetDeviceInfo().m_modelName.CStr();
    const std::string serial = held->GetDeviceInfo().m_serialNumber.CStr();
    EXPECT_EQ(serial, "VC-WHOLE-01");
    // mServices is empty, so this entry can come from the open camera alone. It starts with 4, the
    // number of a network connection.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"4 '" + model + "' '" + serial + "' '" + AddressOf(camera) + "' open"}));
}

TEST_F(AdapterList, DiscoveredNetworkCamerasCarryTheSerialNumberOfTheirNameAndAreMarkedOpenOnce)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    // The service gets the virtual camera's address, so that both stand for one camera. Their
    // serial numbers differ, AB123456 against the camera's own VC-WHOLE-01, which leaves the
    // address as what they share.
    const Ovrel::u32 address = camera.Moniker().GetTcpMoniker().GetIpv4Address();
    mServices.Add({"Booth (AB123456)", 0, "booth.local.", 7381, address, true});
    Rescan(SdkEventType::SdkCameraFound);
    mServices.Add({"Studio", 0, "studio.local.", 7381, 0x7F0000FE, true});
    Rescan(SdkEventType::SdkCameraFound);
    const std::string booth = "4 'Booth (AB123456)' 'AB123456' '" + AddressOf(camera) + "'";
    EXPECT_EQ(Listed(), (std::vector<std::string>{booth + " closed", "4 'Studio' '' '127.0.0.254' closed"}));

    int camId = 0;
    ASSERT_EQ(Open(camera, camId), ErrorCode::Success) << TakeLastError().text;
    // Still two entries: the open turns Booth from closed to open and adds no third entry, and the
    // listed name and serial number stay those of the service.
    EXPECT_EQ(Listed(), (std::vector<std::string>{booth + " open", "4 'Studio' '' '127.0.0.254' closed"}));
}

TEST_F(AdapterList, ADiscoveredUsbCameraIsListedOnceAndOpenWithItsUsbStrings)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Usb, WholeCameraOptions(), "SER-A");
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1 'Test Camera' 'SER-A' '' closed"}));
    int camId = 0;
    ASSERT_EQ(Open(camera, camId, nullptr, "SER-A"), ErrorCode::Success) << TakeLastError().text;
    VyxLibTransport::CameraPtr held;
    ASSERT_EQ(Adapter().GetCamera(camId, held), ErrorCode::Success);
    // Before the open the listed kind is 1; afterwards it is what the camera reports, which may be
    // 1, 2 or 3, so the expected text is built from it.
    const unsigned kind = held->GetConnectionType();
    ASSERT_TRUE(kind >= 1 && kind <= 3) << kind;
    EXPECT_EQ(Listed(), (std::vector<std::string>{std::to_string(kind) + " 'Test Camera' 'SER-A' '' open"}));
}

TEST_F(AdapterList, TheConnectionKindOfAnOpenCamera)
{
    const int tcpId = AddAndOpen(WholeCameraLink::Tcp);
    const int usbId = AddAndOpen(WholeCameraLink::Usb);
    ASSERT_TRUE(tcpId != 0 && usbId != 0);

    TetherConnection kind = TetherConnection::None;
    ASSERT_EQ(Adapter().ConnectionType(tcpId, kind), ErrorCode::Success);
    EXPECT_EQ(kind, TetherConnection::Network);
    ASSERT_EQ(Adapter().ConnectionType(usbId, kind), ErrorCode::Success);
    EXPECT_GE(static_cast<unsigned>(kind), 1u);
    EXPECT_LE(static_cast<unsigned>(kind), 3u);

    kind = TetherConnection::Network;
    EXPECT_EQ(Adapter().ConnectionType(99, kind), ErrorCode::CameraNotOpen);
    EXPECT_EQ(kind, TetherConnection::Network) << "untouched on failure";
}

TEST_F(AdapterList, StringsComeFromTheRegisteredFactoryEvenForEmptyTexts)
{
    // The caller owns what CopyString returns and gives it back with Delete(). An empty text still
    // yields an object, of size 0, not null.
    Ovrel::AmbrelC::IString* empty = VyxLibTransport::CopyString(std::string());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Size(), 0u);
    empty->Delete();
    Ovrel::AmbrelC::IString* fromNull = VyxLibTransport::CopyString(Ovrel::Universal::STR_NoThrow<char>());
    ASSERT_NE(fromNull, nullptr);
    EXPECT_EQ(fromNull->Size(), 0u);
    fromNull->Delete();
    // The explicit length 3 keeps the zero byte and the b; from the literal alone std::string
    // would stop after the a. The copy is compared through Size() for the same reason.
    const std::string withNul("a\0b", 3);
    Ovrel::AmbrelC::IString* copied = VyxLibTransport::CopyString(withNul);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(std::string(copied->Data(), copied->Size()), withNul);
    copied->Delete();
}

} // namespace
} // namespace AdapterTesting
