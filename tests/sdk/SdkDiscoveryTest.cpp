// Discovery through the open SDK over the fake libusb and a stand-in network browser: cameras
// plugged, unplugged and replugged arrive as SDK events in a catch-all queue; a camera reported
// while the SDK is being built neither blocks nor deadlocks its construction; closing stops
// discovery and the helper thread. Also the identity that the events carry for a moniker.
#include "SdkTestSupport.h"

#include "../devicemanager/DeviceManagerTestSupport.h"

#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace {

using Ovrel::Ambrel::CameraInfo;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Ambrel::TetherConnection;
using Ovrel::Vyx::Transport::DeviceManager;
using Ovrel::Vyx::Transport::DeviceManagerOptions;
using Ovrel::Vyx::Transport::DeviceMoniker;
using Ovrel::Vyx::Transport::TcpMoniker;
using Ovrel::Vyx::Transport::Test::DeviceManagerTest;
using Ovrel::Vyx::Transport::Test::FakeServices;
using Ovrel::Vyx::Transport::Test::Fake;
using Ovrel::Vyx::Transport::Test::kBound;
using Ovrel::Vyx::Transport::Test::kBoundMs;
using Ovrel::Vyx::Transport::Test::ThreadsBefore;
using Ovrel::Vyx::Transport::Test::ThreadsLeftBehind;
using Ovrel::Platform::ZeroConfig::ServiceMonitor;
namespace C = Ovrel::AmbrelC;

// "found <name> <serial>" / "removed ...", for comparisons that show what differs.
std::string Describe(const NotificationEventPtr& event)
{
    if (!event)
        return "nothing";
    std::string kind = event->Type() == SdkEventType::SdkCameraFound     ? "found"
                       : event->Type() == SdkEventType::SdkCameraRemoved ? "removed"
                                                                         : event->Type().Name();
    if (event->Type() != SdkEventType::SdkCameraFound && event->Type() != SdkEventType::SdkCameraRemoved)
        return kind;
    const CameraInfo& info = event->CamInfo();
    return kind + " " + std::to_string(event->CamId()) + " " + (info.valid ? "valid" : "invalid") + " " +
           std::to_string(static_cast<unsigned>(info.connection)) + " " + info.name + " " + info.ipAddress + " " +
           info.serialNumber;
}

std::vector<std::string> Next(NotificationQueue& queue, std::size_t count)
{
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < count; ++i)
        seen.push_back(Describe(queue.WaitForNotification(kBoundMs)));
    return seen;
}

class SdkDiscovery : public DeviceManagerTest {
protected:
    void TearDown() override
    {
        // Closing is final: whatever a test left open is closed. The closed SDK keeps its stopped
        // device manager, and with it a libusb context, for the rest of the process, so the fake's
        // leak counters do not apply here; its misuse count does.
        C::CloseSdk(false);
        VyxLibTransport::SetDeviceManagerOptions(DeviceManagerOptions());
        EXPECT_EQ(Fake().misuse_count(), 0);
        Ovrel::Platform::LibUsb::set_timing(Ovrel::Platform::LibUsb::Timing());
    }
};

const char kFound[] = "found -1 valid 1 Test Camera  ";
const char kRemoved[] = "removed -1 valid 1 Test Camera  ";

TEST_F(SdkDiscovery, PluggedUnpluggedAndReplugedCamerasArriveAsSdkEventsRemovalsFirst)
{
    ASSERT_EQ(C::OpenSdk(), ErrorCode::Success);
    const std::shared_ptr<NotificationQueue> queue = AddCatchAllListener(OpenedSdk());

    const int a = AddSupportedCamera(0, "A-1");
    EXPECT_EQ(Next(*queue, 1), (std::vector<std::string>{kFound + std::string("A-1")}));
    ASSERT_EQ(Fake().unplug(a), 0);
    EXPECT_EQ(Next(*queue, 1), (std::vector<std::string>{kRemoved + std::string("A-1")}));
    ASSERT_EQ(Fake().plug(a), 0);
    EXPECT_EQ(Next(*queue, 1), (std::vector<std::string>{kFound + std::string("A-1")}));
    // Replugged while present: a new address, so the old one goes before the new one comes.
    ASSERT_EQ(Fake().replug(a), 0);
    EXPECT_EQ(Next(*queue, 2), (std::vector<std::string>{kRemoved + std::string("A-1"), kFound + std::string("A-1")}));

    ASSERT_EQ(C::CloseSdk(true), ErrorCode::Success);
}

TEST_F(SdkDiscovery, ACameraPluggedBeforeTheOpenNeitherBlocksTheConstruction)
{
    AddSupportedCamera(1, "EARLY-1");
    auto opening = std::async(std::launch::async, [] { return C::OpenSdk(); });
    ASSERT_EQ(opening.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(opening.get(), ErrorCode::Success);
    // The first pass's report was dropped (during the construction) or posted (after it): either
    // way the SDK works on.
    ASSERT_TRUE(C::IsSdkOpen());
    ASSERT_EQ(C::CloseSdk(true), ErrorCode::Success);
}

TEST_F(SdkDiscovery, ANetworkCameraReportedOnTheConstructingThreadIsDroppedWithoutADeadlock)
{
    FakeServices services;
    services.Add({"Studio (AB123456)", 0, "studio.local.", 7381, 0x7F000002, true});
    DeviceManagerOptions options;
    options.m_tcpServices = &services;
    VyxLibTransport::SetDeviceManagerOptions(options);
    TraceCapture trace;

    auto opening = std::async(std::launch::async, [] { return C::OpenSdk(); });
    ASSERT_EQ(opening.wait_for(kBound), std::future_status::ready) << "the construction deadlocked";
    EXPECT_EQ(opening.get(), ErrorCode::Success);
    bool dropped = false;
    for (const TraceLine& line : trace.Take()) {
        dropped = dropped || line == TraceLine{1, "VyxLibTransport::DeviceManagerNotify: Sdk not open - ignoring notification\n"};
    }
    EXPECT_TRUE(dropped);

    // Once open, the browser's next change reaches the listeners, with the network identity.
    const std::shared_ptr<NotificationQueue> queue = AddCatchAllListener(OpenedSdk());
    services.Add({"Booth", 0, "booth.local.", 7381, 0x7F000003, true});
    services.Remove("Studio (AB123456)");
    // What the zero-configuration monitor tells the TCP monitor when services change.
    OpenedSdk().GetTransport().GetDeviceManager().GetTcpMonitor().OnServiceNotify(ServiceMonitor::kEnumNotify_DeviceFound,
                                                                                  nullptr);
    EXPECT_EQ(Next(*queue, 2), (std::vector<std::string>{"removed -1 valid 4 Studio (AB123456) 127.0.0.2 AB123456",
                                                          "found -1 valid 4 Booth 127.0.0.3 "}));
    ASSERT_EQ(C::CloseSdk(true), ErrorCode::Success);
}

TEST_F(SdkDiscovery, ClosingStopsDiscoveryAndJoinsTheHelperThreadLeavingNoThread)
{
    const auto before = ThreadsBefore();
    ASSERT_EQ(C::OpenSdk(), ErrorCode::Success);
    Sdk& sdk = OpenedSdk();
    EXPECT_FALSE(ThreadsLeftBehind(before, std::chrono::milliseconds(0)).empty()) << "discovery and the helper run";
    TraceCapture trace;
    ASSERT_EQ(C::CloseSdk(true), ErrorCode::Success);
    EXPECT_EQ(ThreadsLeftBehind(before), std::vector<std::string>());
    std::vector<std::string> joins;
    for (const TraceLine& line : trace.Take()) {
        if (line.text == "VyxLibTransport: Joining helper thread...\n" || line.text == "VyxLibTransport: Joined!\n")
            joins.push_back(line.text);
    }
    EXPECT_EQ(joins.size(), 2u);

    // A second deinitialisation only repeats the traces; the adapter stays allocated.
    sdk.GetTransport().Deinitialize();
    for (const TraceLine& line : trace.Take()) {
        EXPECT_NE(line.text, "VyxLibTransport: Joining helper thread...\n") << "no thread is left to join";
    }
    EXPECT_EQ(ThreadsLeftBehind(before), std::vector<std::string>());
}

TEST(AdapterIdentity, WhatEventsCarryForAMoniker)
{
    using Ovrel::Platform::Usb::DeviceMoniker_Linux;
    const CameraInfo usb = VyxLibTransport::cameraInfoFromDevcieMoniker(
        DeviceMoniker(DeviceMoniker_Linux(0xE9A3, 0x0101, 1, 4, "Maker", "Model X", "SN-9")));
    EXPECT_TRUE(usb.valid);
    EXPECT_EQ(usb.connection, TetherConnection::Usb);
    EXPECT_EQ(usb.name, "Model X");
    EXPECT_EQ(usb.ipAddress, "");
    EXPECT_EQ(usb.serialNumber, "SN-9");
    const CameraInfo bare =
        VyxLibTransport::cameraInfoFromDevcieMoniker(DeviceMoniker(DeviceMoniker_Linux(0xE9A3, 0x0101, 1, 4)));
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.serialNumber, "");

    const CameraInfo tcp = VyxLibTransport::cameraInfoFromDevcieMoniker(
        DeviceMoniker(TcpMoniker("Studio (AB123456)", "studio.local.", 0xC0A80A2A, 7381, 0)));
    EXPECT_TRUE(tcp.valid);
    EXPECT_EQ(tcp.connection, TetherConnection::Network);
    EXPECT_EQ(tcp.name, "Studio (AB123456)");
    EXPECT_EQ(tcp.ipAddress, "192.168.10.42");
    EXPECT_EQ(tcp.serialNumber, "AB123456");

    TraceCapture trace;
    const CameraInfo other = VyxLibTransport::cameraInfoFromDevcieMoniker(DeviceMoniker());
    EXPECT_FALSE(other.valid);
    EXPECT_EQ(other.connection, TetherConnection::None);
    EXPECT_EQ(trace.Take(), (std::vector<TraceLine>{{1, "VyxLibTransport: DeviceMonitor tether type is not supported!"}}));
}

TEST(AdapterIdentity, TheSerialNumberInsideANetworkCamerasName)
{
    struct Case {
        const char* name;
        const char* serial;
    };
    const Case cases[] = {
        {"Studio (AB123456)", "AB123456"},
        {"x(a_123456)y", "a_123456"},
        {"((AB123456))", "AB123456"},
        {"(AB123456) (CD654321)", "AB123456"},
        {"(AB1234) (CD654321)", "CD654321"},
        {"(AB12345)", ""},
        {"(AB1234567)", ""},
        {"(A-123456)", ""},
        {"(AB123456", ""},
        {"AB123456)", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(VyxLibTransport::extractSerialNumberFromName(c.name), c.serial);
    }
    // A long name from the network is scanned in one pass.
    const std::string longName = std::string(100000, '(') + "ZZ000001)";
    EXPECT_EQ(VyxLibTransport::extractSerialNumberFromName(longName.c_str()), "ZZ000001");
}

} // namespace
