// Discovery through the device manager: cameras of the supported models plugged, unplugged and
// replugged on the fake libusb together with network cameras coming and going, each change reported
// once, removals before findings; callbacks that throw; and the current list read before Start,
// while the first USB enumeration runs, and when it does not finish.
#include "DeviceManagerTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace Ovrel {
namespace Vyx {
namespace Transport {
namespace Test {
namespace {

using Platform::ZeroConfig::ServiceMonitor;

constexpr u32 kLoopback2 = 0x7F000002; // 127.0.0.2
constexpr u32 kLoopback3 = 0x7F000003;

// The notifications of one transport, in order.
std::vector<std::string> OfType(const std::vector<Notification>& notifications, u32 type)
{
    std::vector<Notification> picked;
    for (const Notification& notification : notifications) {
        if (notification.moniker.GetType() == type)
            picked.push_back(notification);
    }
    return Describe(picked);
}

std::vector<std::string> OfType(const std::list<DeviceMoniker>& monikers, u32 type)
{
    std::list<DeviceMoniker> picked;
    for (const DeviceMoniker& moniker : monikers) {
        if (moniker.GetType() == type)
            picked.push_back(moniker);
    }
    return Describe(picked);
}

// What the TCP monitor hears from zero-configuration when services come or go.
void ServicesChanged(DeviceManager& manager)
{
    manager.GetTcpMonitor().OnServiceNotify(ServiceMonitor::kEnumNotify_DeviceFound, nullptr);
}

class DiscoveryTest : public DeviceManagerTest {};

TEST_F(DiscoveryTest, CamerasOnBothSidesComeAndGoEachReportedOnceRemovalsFirst)
{
    FakeServices services;
    const FakeServices::Service alpha{"Alpha", 0, "alpha.local.", 7381, kLoopback2, true};
    services.Add(alpha);
    // Left out: a service that does not resolve, and one without an IPv4 address.
    services.Add({"Unresolved", 0, "unresolved.local.", 7381, kLoopback3, false});
    services.Add({"Ipv6Only", 0, "ipv6.local.", 7381, 0, true});
    const int a = AddSupportedCamera(0, "A-1");
    const int b = AddSupportedCamera(3, "B-2");
    AddOtherDevice("not a camera of ours");
    const DeviceMoniker a1 = UsbCamera(a, 0, "A-1");
    const DeviceMoniker b1 = UsbCamera(b, 3, "B-2");

    Recorder recorder;
    DeviceManager manager(kTransportSelection_UsbAndTcp, Options(&services));
    manager.SetNotify(recorder.Callback());
    manager.Start();
    // The first TCP scan reports on the thread in Start; the USB monitor on its refresh thread.
    ASSERT_TRUE(recorder.WaitFor(3));
    {
        const std::vector<Notification> seen = recorder.Notifications();
        EXPECT_EQ(OfType(seen, kMonikerType_Tcp), (std::vector<std::string>{Found(TcpCamera(alpha))}));
        EXPECT_EQ(OfType(seen, kMonikerType_Usb), (std::vector<std::string>{Found(a1), Found(b1)}));
        for (const Notification& notification : seen) {
            if (notification.moniker.GetType() == kMonikerType_Tcp)
                EXPECT_EQ(notification.thread, std::this_thread::get_id());
            else
                EXPECT_NE(notification.thread, std::this_thread::get_id());
        }
        const std::list<DeviceMoniker> listed = Listed(manager);
        EXPECT_EQ(OfType(listed, kMonikerType_Usb), Describe(std::list<DeviceMoniker>{a1, b1}));
        EXPECT_EQ(OfType(listed, kMonikerType_Tcp), Describe(std::list<DeviceMoniker>{TcpCamera(alpha)}));
        EXPECT_EQ(listed.size(), 3u);
    }

    // Unplugged: removed. Replugged: back under a new address, so removed and found.
    ASSERT_EQ(Fake().unplug(a), 0);
    ASSERT_TRUE(recorder.WaitFor(4));
    ASSERT_EQ(Fake().replug(b), 0);
    ASSERT_TRUE(recorder.WaitFor(6));
    const DeviceMoniker b2 = UsbCamera(b, 3, "B-2");
    ASSERT_NE(b2, b1);

    // One network camera goes, another comes, announced twice (on two interfaces): one camera.
    const FakeServices::Service beta{"Beta", 1, "beta.local.", 7381, kLoopback3, true};
    FakeServices::Service betaAgain = beta;
    betaAgain.interfaceIndex = 2;
    services.Remove("Alpha");
    services.Add(beta);
    services.Add(betaAgain);
    ServicesChanged(manager);
    ASSERT_TRUE(recorder.WaitFor(8));

    // USB changes leave the network cameras alone, and the reverse.
    ASSERT_EQ(Fake().plug(a), 0);
    ASSERT_TRUE(recorder.WaitFor(9));
    const DeviceMoniker a2 = UsbCamera(a, 0, "A-1");
    ServicesChanged(manager);

    EXPECT_EQ(Describe(Listed(manager)), Describe(std::list<DeviceMoniker>{b2, TcpCamera(beta), a2}));
    manager.Stop();

    const std::vector<Notification> seen = recorder.Notifications();
    EXPECT_EQ(Describe(seen, 3), (std::vector<std::string>{Removed(a1), Removed(b1), Found(b2), Removed(TcpCamera(alpha)),
                                                           Found(TcpCamera(beta)), Found(a2)}));

    // Stopped: nothing more is reported; a list taken now is scanned afresh, silently.
    ASSERT_EQ(Fake().unplug(b), 0);
    EXPECT_EQ(Describe(Listed(manager)), Describe(std::list<DeviceMoniker>{TcpCamera(beta), a2}));
    EXPECT_EQ(recorder.Count(), seen.size());
}

TEST_F(DiscoveryTest, CallbackThatThrowsDoesNotStopTheRestOfTheUpdate)
{
    const int a = AddSupportedCamera(1, "T-1");
    const int b = AddSupportedCamera(2, "T-2");
    const DeviceMoniker monikers[] = {UsbCamera(a, 1, "T-1"), UsbCamera(b, 2, "T-2")};
    for (const bool standardException : {false, true}) {
        SCOPED_TRACE(standardException ? "standard exception" : "error object");
        LogCapture log;
        Recorder recorder;
        recorder.ThrowForFirst(1, standardException);
        {
            DeviceManager manager(kTransportSelection_Usb);
            manager.SetNotify(recorder.Callback());
            manager.Start();
            ASSERT_TRUE(recorder.WaitFor(2));
            manager.Stop();
        }
        EXPECT_EQ(Describe(recorder.Notifications()), (std::vector<std::string>{Found(monikers[0]), Found(monikers[1])}));
        EXPECT_EQ(log.Count(L"Vyx device manager: ignoring exception thrown from notify callback."), 1u) << log.Dump();
        EXPECT_EQ(log.Count(L"(101#203)"), 1u) << log.Dump();
    }
}

TEST_F(DiscoveryTest, ListBeforeStartIsScannedSilentlyAndStartReportsEverythingAgain)
{
    FakeServices services;
    const FakeServices::Service alpha{"Alpha", 0, "alpha.local.", 7381, kLoopback2, true};
    services.Add(alpha);
    const int a = AddSupportedCamera(4, "S-1");
    const int b = AddSupportedCamera(0, "S-2");
    const DeviceMoniker a1 = UsbCamera(a, 4, "S-1");
    const DeviceMoniker b1 = UsbCamera(b, 0, "S-2");

    Recorder recorder;
    DeviceManager manager(kTransportSelection_UsbAndTcp, Options(&services));
    manager.SetNotify(recorder.Callback());
    EXPECT_EQ(Describe(Listed(manager)), Describe(std::list<DeviceMoniker>{a1, b1, TcpCamera(alpha)}));
    ASSERT_EQ(Fake().unplug(a), 0);
    EXPECT_EQ(Describe(Listed(manager)), Describe(std::list<DeviceMoniker>{b1, TcpCamera(alpha)}));
    EXPECT_EQ(recorder.Count(), 0u);

    // Start empties the list: what is there is found again.
    manager.Start();
    ASSERT_TRUE(recorder.WaitFor(2));
    const std::vector<Notification> seen = recorder.Notifications();
    EXPECT_EQ(OfType(seen, kMonikerType_Usb), (std::vector<std::string>{Found(b1)}));
    EXPECT_EQ(OfType(seen, kMonikerType_Tcp), (std::vector<std::string>{Found(TcpCamera(alpha))}));
    manager.Stop();
    EXPECT_EQ(recorder.Count(), 2u);
}

// Lets a held notification go when the test leaves, so that the manager can stop.
struct ReleaseOnExit {
    Recorder& recorder;
    ~ReleaseOnExit() { recorder.Release(); }
};

TEST_F(DiscoveryTest, ListTakenWhileTheFirstUsbEnumerationRunsWaitsForIt)
{
    const int a = AddSupportedCamera(1, "W-1");
    const int b = AddSupportedCamera(3, "W-2");
    FakeServices services;
    Recorder recorder;
    recorder.HoldNextUsb();
    DeviceManager manager(kTransportSelection_UsbAndTcp, Options(&services));
    manager.SetNotify(recorder.Callback());
    manager.Start();
    ReleaseOnExit release{recorder};

    // The first pass is stopped inside its first notification: it has not finished.
    ASSERT_TRUE(recorder.WaitUntilHeld());
    std::future<std::list<DeviceMoniker>> listing = std::async(std::launch::async, [&] { return Listed(manager); });
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    recorder.Release();
    ASSERT_EQ(listing.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(Describe(listing.get()), Describe(std::list<DeviceMoniker>{UsbCamera(a, 1, "W-1"), UsbCamera(b, 3, "W-2")}));

    // Once it has finished, the list comes at once and nothing is scanned for it.
    const int reads = services.Reads();
    EXPECT_EQ(Listed(manager).size(), 2u);
    EXPECT_EQ(services.Reads(), reads);
    manager.Stop();
}

TEST_F(DiscoveryTest, ListGivesUpWaitingForAFirstUsbEnumerationThatFails)
{
    constexpr u32 kWaitMs = 30;
    FakeServices services;
    const FakeServices::Service alpha{"Alpha", 0, "alpha.local.", 7381, kLoopback2, true};
    services.Add(alpha);
    const int a = AddSupportedCamera(2, "F-1");
    ASSERT_EQ(Fake().set_fault(0, FAKEUSB_CALL_GET_DEVICE_LIST, LIBUSB_ERROR_NO_MEM), 0);

    LogCapture log;
    const wchar_t* const kGaveUp = L"VyxLib EnumerateDevices gave up waiting on USB enumeration to finish, after 1 sec.";
    Recorder recorder;
    DeviceManager manager(kTransportSelection_UsbAndTcp, Options(&services, kWaitMs));
    manager.SetNotify(recorder.Callback());
    manager.Start();

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Describe(Listed(manager)), Describe(std::list<DeviceMoniker>{TcpCamera(alpha)}));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kWaitMs - 5));
    EXPECT_EQ(log.Count(kGaveUp), 1u) << log.Dump();

    // A later pass that succeeds completes the list; from then on it comes without a wait.
    ASSERT_EQ(Fake().set_fault(0, FAKEUSB_CALL_GET_DEVICE_LIST, 0), 0);
    const int b = AddSupportedCamera(4, "F-2");
    ASSERT_TRUE(recorder.WaitFor(3));
    EXPECT_EQ(Describe(Listed(manager)),
              Describe(std::list<DeviceMoniker>{TcpCamera(alpha), UsbCamera(a, 2, "F-1"), UsbCamera(b, 4, "F-2")}));
    EXPECT_EQ(log.Count(kGaveUp), 1u);
    manager.Stop();
}

TEST_F(DiscoveryTest, OneTransportAloneListsOnlyItsOwnCameras)
{
    const int a = AddSupportedCamera(0, "O-1");
    const DeviceMoniker a1 = UsbCamera(a, 0, "O-1");
    const FakeServices::Service alpha{"Alpha", 0, "alpha.local.", 7381, kLoopback2, true};
    const FakeServices::Service beta{"Beta", 0, "beta.local.", 7381, kLoopback3, true};

    {
        SCOPED_TRACE("USB only");
        FakeServices services;
        services.Add(alpha);
        Recorder recorder;
        DeviceManager manager(kTransportSelection_Usb, Options(&services));
        manager.SetNotify(recorder.Callback());
        EXPECT_EQ(Describe(Listed(manager)), Describe(std::list<DeviceMoniker>{a1}));
        manager.Start();
        ASSERT_TRUE(recorder.WaitFor(1));
        EXPECT_EQ(Describe(Listed(manager)), Describe(std::list<DeviceMoniker>{a1}));
        manager.Stop();
        EXPECT_EQ(Describe(recorder.Notifications()), (std::vector<std::string>{Found(a1)}));
        EXPECT_EQ(services.Reads(), 0);
    }
    {
        SCOPED_TRACE("TCP only");
        FakeServices services;
        services.Add(alpha);
        Recorder recorder;
        DeviceManager manager(kTransportSelection_Tcp, Options(&services));
        manager.SetNotify(recorder.Callback());
        manager.Start();
        EXPECT_EQ(Describe(recorder.Notifications()), (std::vector<std::string>{Found(TcpCamera(alpha))}));
        // Without a USB monitor running, every list scans the network side itself, silently.
        services.Add(beta);
        EXPECT_EQ(Describe(Listed(manager)), Describe(std::list<DeviceMoniker>{TcpCamera(alpha), TcpCamera(beta)}));
        EXPECT_EQ(recorder.Count(), 1u);
        // And every Start starts that side over.
        manager.Start();
        EXPECT_EQ(Describe(recorder.Notifications(), 1),
                  (std::vector<std::string>{Found(TcpCamera(alpha)), Found(TcpCamera(beta))}));
        manager.Stop();
    }
}

TEST_F(DiscoveryTest, SecondStartWhileRunningChangesNothing)
{
    FakeServices services;
    const FakeServices::Service alpha{"Alpha", 0, "alpha.local.", 7381, kLoopback2, true};
    services.Add(alpha);
    AddSupportedCamera(3, "D-1");
    Recorder recorder;
    DeviceManager manager(kTransportSelection_UsbAndTcp, Options(&services));
    manager.SetNotify(recorder.Callback());
    manager.Start();
    ASSERT_TRUE(recorder.WaitFor(2));
    const std::list<DeviceMoniker> before = Listed(manager);
    const int reads = services.Reads();

    manager.Start();
    EXPECT_EQ(services.Reads(), reads);
    EXPECT_EQ(Describe(Listed(manager)), Describe(before));
    manager.Stop();
    EXPECT_EQ(recorder.Count(), 2u);
}

} // namespace
} // namespace Test
} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
