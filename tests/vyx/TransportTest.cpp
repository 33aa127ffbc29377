// Tests of the device monikers and of the transport device base with its lost-device thread.
#include "VyxTransport.h"

#include "LogCapture.h"
#include "TestDevice.h"

#include "OvrelPlatformThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Transport {
namespace {

using namespace std::chrono_literals;
using Platform::Usb::DeviceMoniker_Linux;
using Testing::TestDevice;

// An upper limit for waits that are expected to succeed. It costs time just when a test fails, so
// it can be generous.
constexpr auto kBound = 10s;

// ------------------------------------------------------------------------------------------------
// Monikers

DeviceMoniker UsbMoniker(u16 vendor, u16 product, u8 bus, u8 address, const char* manufacturer,
                         const char* productText, const char* serial)
{
    // Wraps the platform moniker in the general one, which thereby gets the USB type. Null texts
    // are allowed.
    return DeviceMoniker(DeviceMoniker_Linux(vendor, product, bus, address, manufacturer, productText, serial));
}

struct MonikerCase {
    const char* what;
    DeviceMoniker other;
    bool equal;
};

TEST(DeviceMonikerTest, UsbMonikersCompareByIdsAndBusLocationOnly)
{
    const DeviceMoniker base = UsbMoniker(0x1234, 0x5678, 2, 7, "Maker", "Camera", "SN-1");
    // The upper rows change texts and stay equal; the lower ones change one number each and become
    // unequal. A camera that is plugged in again at another address therefore counts as another
    // device, even with the same serial number.
    const MonikerCase cases[] = {
        {"itself", UsbMoniker(0x1234, 0x5678, 2, 7, "Maker", "Camera", "SN-1"), true},
        {"other serial number", UsbMoniker(0x1234, 0x5678, 2, 7, "Maker", "Camera", "SN-2"), true},
        {"other product text", UsbMoniker(0x1234, 0x5678, 2, 7, "Maker", "Other", "SN-1"), true},
        {"no texts", UsbMoniker(0x1234, 0x5678, 2, 7, nullptr, nullptr, nullptr), true},
        {"other vendor id", UsbMoniker(0x1235, 0x5678, 2, 7, "Maker", "Camera", "SN-1"), false},
        {"other product id", UsbMoniker(0x1234, 0x5679, 2, 7, "Maker", "Camera", "SN-1"), false},
        {"other bus", UsbMoniker(0x1234, 0x5678, 3, 7, "Maker", "Camera", "SN-1"), false},
        {"other address (plugged in again)", UsbMoniker(0x1234, 0x5678, 2, 8, "Maker", "Camera", "SN-1"), false},
    };
    // Both directions are compared, so that a comparison depending on which side lacks its texts
    // would show. The inequality operator is checked on its own.
    for (const MonikerCase& c : cases) {
        EXPECT_EQ(c.equal, base == c.other) << c.what;
        EXPECT_EQ(c.equal, c.other == base) << c.what;
        EXPECT_NE(c.equal, base != c.other) << c.what;
    }
}

// The defaults give the time-out and the valid flag the same values in each moniker, so a case
// that does not name them differs in just the field under test.
DeviceMoniker TcpMonikerOf(const char* name, const char* host, u32 address, u16 port, s32 timeout = 5,
                           bool valid = true)
{
    return DeviceMoniker(TcpMoniker(name, host, address, port, timeout, valid));
}

TEST(DeviceMonikerTest, TcpMonikersCompareByNameHostAddressAndPort)
{
    const DeviceMoniker base = TcpMonikerOf("IpCamera", "host", 0xC0A80105u, 7381);
    // The time-out and the valid flag do not take part in the comparison. The name does, even
    // where host, address and port agree.
    const MonikerCase cases[] = {
        {"other connect time-out", TcpMonikerOf("IpCamera", "host", 0xC0A80105u, 7381, 30), true},
        {"other valid flag", TcpMonikerOf("IpCamera", "host", 0xC0A80105u, 7381, 5, false), true},
        {"other name", TcpMonikerOf("Camera2", "host", 0xC0A80105u, 7381), false},
        {"other host", TcpMonikerOf("IpCamera", "host2", 0xC0A80105u, 7381), false},
        {"other address", TcpMonikerOf("IpCamera", "host", 0xC0A80106u, 7381), false},
        {"other port", TcpMonikerOf("IpCamera", "host", 0xC0A80105u, 7382), false},
        {"no name", TcpMonikerOf(nullptr, "host", 0xC0A80105u, 7381), false},
    };
    for (const MonikerCase& c : cases) {
        EXPECT_EQ(c.equal, base == c.other) << c.what;
        EXPECT_EQ(c.equal, c.other == base) << c.what;
    }

    // A null and an empty name differ (a copy would turn the empty one null, so both are made in
    // place); both null are equal.
    DeviceMoniker emptyName;
    // Selects the TCP comparison. The host is set alike on both monikers, so the names alone
    // decide the result.
    emptyName.SetType(kMonikerType_Tcp);
    emptyName.GetTcpMoniker().SetName("");
    emptyName.GetTcpMoniker().SetHost("h");
    DeviceMoniker nullName;
    nullName.SetType(kMonikerType_Tcp);
    nullName.GetTcpMoniker().SetHost("h");
    EXPECT_FALSE(emptyName == nullName);
    EXPECT_FALSE(nullName == emptyName);
    // Null equals null, so a text that is absent on both sides does not make two monikers differ.
    EXPECT_TRUE(TcpMoniker(nullptr, nullptr, 1, 2, 0) == TcpMoniker(nullptr, nullptr, 1, 2, 0));
    EXPECT_FALSE(TcpMoniker("", nullptr, 1, 2, 0) == TcpMoniker(nullptr, nullptr, 1, 2, 0));
}

TEST(DeviceMonikerTest, CopyDropsEmptyTcpTextsAndKeepsTheOthers)
{
    DeviceMoniker moniker;
    moniker.SetType(kMonikerType_Tcp);
    // The assigned value is a temporary, which selects the move and keeps the empty name for the
    // copy below to drop.
    moniker.GetTcpMoniker() = TcpMoniker("", "camera.local", 0x0A000001u, 7381, 12, true);
    // Moved in, not copied: the empty name is still there.
    ASSERT_NE(nullptr, moniker.GetTcpMoniker().GetName());
    EXPECT_STREQ("", moniker.GetTcpMoniker().GetName());

    const DeviceMoniker copy(moniker);
    EXPECT_EQ(nullptr, copy.GetTcpMoniker().GetName());
    ASSERT_NE(nullptr, copy.GetTcpMoniker().GetHost());
    EXPECT_STREQ("camera.local", copy.GetTcpMoniker().GetHost());
    // Different pointers with equal text: the copy has its own buffer and does not depend on the
    // lifetime of the source.
    EXPECT_NE(moniker.GetTcpMoniker().GetHost(), copy.GetTcpMoniker().GetHost());
    EXPECT_EQ(0x0A000001u, copy.GetTcpMoniker().GetIpv4Address());
    EXPECT_EQ(7381, copy.GetTcpMoniker().GetPort());
    EXPECT_EQ(12, copy.GetTcpMoniker().GetConnectTimeout());
    EXPECT_TRUE(copy.GetTcpMoniker().IsValid());
    EXPECT_EQ(kMonikerType_Tcp, copy.GetType());
    // The USB part of a TCP moniker stays zeroed.
    EXPECT_EQ(0u, copy.GetUsbMoniker().GetLocationKey());
    EXPECT_EQ(nullptr, copy.GetUsbMoniker().GetSerialNumber());
    // The copy's name is null where the original's is empty, so the two no longer compare equal.
    EXPECT_FALSE(copy == moniker);
}

TEST(DeviceMonikerTest, AssignmentToItselfAndBetweenMonikersKeepsLiveTexts)
{
    DeviceMoniker usb = UsbMoniker(1, 2, 3, 4, "Maker", "Camera", "SN-1");
    DeviceMoniker tcp = TcpMonikerOf("IpCamera", "host", 0x7F000001u, 7381);
    const DeviceMoniker& usbAlias = usb;
    const DeviceMoniker& tcpAlias = tcp;
    // Source and target are the same object here. An assignment that released its texts before
    // copying them would read freed memory.
    usb = usbAlias;
    tcp = tcpAlias;
    EXPECT_STREQ("SN-1", usb.GetUsbMoniker().GetSerialNumber());
    EXPECT_STREQ("Maker", usb.GetUsbMoniker().GetManufacturer());
    EXPECT_STREQ("IpCamera", tcp.GetTcpMoniker().GetName());
    EXPECT_STREQ("host", tcp.GetTcpMoniker().GetHost());

    // Changes the type of an existing moniker. The USB object must take over type and TCP texts
    // together, since the type decides which part is compared.
    usb = tcp;
    EXPECT_EQ(kMonikerType_Tcp, usb.GetType());
    EXPECT_TRUE(usb == tcp);
    // After the assignment each moniker holds its own name, as after copy construction.
    EXPECT_NE(tcp.GetTcpMoniker().GetName(), usb.GetTcpMoniker().GetName());
}

TEST(DeviceMonikerTest, UnknownTypesAreNeverEqualAndReportAnInternalError)
{
    LogCapture capture;
    DeviceMoniker a = UsbMoniker(1, 2, 3, 4, nullptr, nullptr, nullptr);
    // A copy with identical contents, so the inequality below can come from nothing but the
    // unknown type.
    DeviceMoniker b = a;
    a.SetType(3);
    b.SetType(3);
    EXPECT_FALSE(a == b);
    // One comparison gives one report. The type has to be the same on both sides for it, because
    // differing types are settled earlier.
    EXPECT_EQ(1u, capture.Count(L"Internal Error: Unknown type in Vyx DeviceMoniker.")) << capture.Dump();

    // Different types are unequal without looking further: no report.
    capture.Clear();
    const DeviceMoniker usb = UsbMoniker(1, 2, 3, 4, nullptr, nullptr, nullptr);
    const DeviceMoniker tcp = TcpMonikerOf(nullptr, nullptr, 0, 0);
    EXPECT_FALSE(usb == tcp);
    EXPECT_FALSE(tcp == usb);
    EXPECT_FALSE(DeviceMoniker() == usb);
    EXPECT_EQ(0u, capture.CountType(Universal::kLogMsgType_InternalError));
}

TEST(DeviceMonikerTest, AddressTextIsDottedWithTheFirstOctetMostSignificant)
{
    // 0xC0A80105 splits into C0, A8, 01 and 05, which is 192.168.1.5. The value is in host order,
    // so reading it from the lowest byte would give 5.1.168.192.
    const struct {
        u32 address;
        const char* text;
    } cases[] = {{0xC0A80105u, "192.168.1.5"}, {0x7F000001u, "127.0.0.1"}, {0u, "0.0.0.0"},
                 {0xFFFFFFFFu, "255.255.255.255"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, TcpMoniker(nullptr, nullptr, c.address, 7381, 0).GetAddressText());
    }
}

// ------------------------------------------------------------------------------------------------
// Device base and its notify thread

// Counts lost-device callbacks and records on which thread they ran.
class LostRecorder {
public:
    void OnLost()
    {
        // Stored before the event is set, so a test that has waited for the event sees both the
        // thread and the count.
        m_thread.store(std::this_thread::get_id());
        ++m_count;
        m_called.Set();
        // Holds the calling thread inside the callback until the test sets m_release, which
        // imitates a slow client.
        if (m_blockUntilReleased.load())
            Platform::WaitSingle(&m_release, Platform::kInfiniteTimeout);
        // Thrown at the end, so a failing call is still counted and still signalled.
        if (m_throw.load())
            throw Universal::ModuleError(Universal::kGeneralError_InvalidState, L"callback failed");
    }

    // The callback keeps a plain pointer to this recorder, so the recorder has to be declared
    // before the device and be destroyed after it.
    Universal::FunctionPointer0<void> Callback()
    {
        return Universal::FunctionPointer0<void>(Universal::MemberFunctionObject0<LostRecorder, void>(this, &LostRecorder::OnLost));
    }

    bool WaitCalled() { return Platform::WaitSingle(&m_called, 10000); }

    std::atomic<int> m_count{0};
    std::atomic<std::thread::id> m_thread{std::thread::id()};
    std::atomic<bool> m_blockUntilReleased{false};
    std::atomic<bool> m_throw{false};
    Platform::EventCondition_Cpp m_called;
    Platform::EventCondition_Cpp m_release;
};

TEST(BaseDeviceTest, FollowsClosedOpenLostClosed)
{
    LostRecorder recorder; // outlives the device, whose destructor may still call it
    TestDevice device;
    device.SetNotify(recorder.Callback());

    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
    // Both events are set from the start, so waiting for closed or disconnected does not block on
    // a device that has not been opened.
    EXPECT_TRUE(device.GetClosedEvent()->IsSet());
    EXPECT_TRUE(device.GetDisconnectedEvent()->IsSet());

    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(device.IsConnected());

    device.LoseCamera();
    // The loss is reported from another thread, so the test has to wait before it looks at the
    // state and the recorder.
    ASSERT_TRUE(recorder.WaitCalled());
    // A lost device is open but not connected. It stays in that state until Close is called.
    EXPECT_TRUE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
    // The callback ran on the device's own notify thread, not on a caller's.
    EXPECT_NE(std::thread::id(), recorder.m_thread.load());
    EXPECT_NE(std::this_thread::get_id(), recorder.m_thread.load());

    // The thread ended after its one call: closing the lost device calls nothing more.
    device.Close();
    EXPECT_EQ(1, recorder.m_count.load());
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
}

TEST(BaseDeviceTest, ClosingAnOpenDeviceCallsTheCallbackExactlyOnce)
{
    LostRecorder recorder; // outlives the device, whose destructor may still call it
    TestDevice device;
    device.SetNotify(recorder.Callback());
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());

    // Closing also ends the connection, so the notify thread makes its call here too. Close waits
    // for that thread, which is why the count can be read right after it.
    device.Close();
    EXPECT_EQ(1, recorder.m_count.load());
    // The thread is gone after the first close, so a second one has nobody left to make the call.
    device.Close();
    EXPECT_EQ(1, recorder.m_count.load());

    // Opened again, the device reports its next loss again.
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    // Loss and close follow each other directly, yet the two together give one call: the count
    // goes from 1 to 2, not to 3.
    device.LoseCamera();
    device.Close();
    EXPECT_EQ(2, recorder.m_count.load());
}

TEST(BaseDeviceTest, ClearedOrEmptyCallbackIsNotCalled)
{
    LostRecorder recorder; // outlives the device, whose destructor may still call it
    TestDevice device;
    device.SetNotify(recorder.Callback());
    // An empty callback replaces the one set before, so this is the way to unregister.
    device.SetNotify(Universal::FunctionPointer0<void>());
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    device.LoseCamera();
    device.Close(); // joins the notify thread
    EXPECT_EQ(0, recorder.m_count.load());

    // A callback object bound to nothing clears as well.
    device.SetNotify(recorder.Callback());
    // The function object itself exists, but its target is null. It has to be treated as empty, or
    // the notify thread would call a member function on a null object.
    device.SetNotify(Universal::FunctionPointer0<void>(
        Universal::MemberFunctionObject0<LostRecorder, void>(nullptr, &LostRecorder::OnLost)));
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    device.Close();
    EXPECT_EQ(0, recorder.m_count.load());
}

TEST(BaseDeviceTest, OpenPassesTheTransportResultOnAndClosesAgainWhenItThrows)
{
    LostRecorder recorder; // outlives the device, whose destructor may still call it
    TestDevice device;
    device.SetNotify(recorder.Callback());

    device.SetOpenResult(Platform::kIoResult_Disconnected);
    // A transport failure is a return value and not an exception. The attempt still has to be
    // followed by Close.
    EXPECT_EQ(Platform::kIoResult_Disconnected, device.Open());
    device.Close();
    EXPECT_EQ(1, recorder.m_count.load()); // the notify thread runs also after a failed open

    device.SetOpenThrows(true);
    // Read after the previous Close, so that the difference below belongs to the throwing attempt
    // alone.
    const int closesBefore = device.GetCloseTransportCount();
    EXPECT_THROW(device.Open(), Universal::ModuleError);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
    // Closed before the attempt and again after it; no notify thread was left behind.
    EXPECT_EQ(closesBefore + 2, device.GetCloseTransportCount());
    device.Close();
    // Still 1 from the failed open earlier: the throwing attempt caused no callback, neither by
    // itself nor through the Close after it.
    EXPECT_EQ(1, recorder.m_count.load());

    device.SetOpenThrows(false);
    // The result set at the top is still in force, so reaching it again shows that the device can
    // be opened after an exception.
    EXPECT_EQ(Platform::kIoResult_Disconnected, device.Open());
}

TEST(BaseDeviceTest, OpenOnAnOpenDeviceClosesItFirst)
{
    TestDevice device;
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    // Read after the first Open, because opening closes the transport beforehand even on a closed
    // device. The difference of one then belongs to the second Open.
    const int closes = device.GetCloseTransportCount();
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    EXPECT_EQ(closes + 1, device.GetCloseTransportCount());
    EXPECT_EQ(2, device.GetOpenTransportCount());
    EXPECT_TRUE(device.IsConnected());
}

TEST(BaseDeviceTest, SlowCallbackMakesCloseLogEverySliceUntilTheThreadEnds)
{
    LogCapture capture;
    LostRecorder recorder;
    // The second argument shortens the slices in which Close waits for the thread, so the repeated
    // message appears quickly.
    TestDevice device(TestDevice::MakeMoniker(), 20);
    // Set before opening, so the callback is certain to block once the closing device triggers it.
    recorder.m_blockUntilReleased.store(true);
    device.SetNotify(recorder.Callback());
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());

    // Close does not return while the callback is blocked, so it runs on a thread of its own and
    // leaves this one free to watch the log and to release the callback.
    auto closing = std::async(std::launch::async, [&device] { device.Close(); });
    const wchar_t* const kSlow = L"Error: Thread 'TestDevice notify' taking an unexpectedly long time to stop.";
    // Waits for two of these lines, since a single one would not show that the message is
    // repeated.
    EXPECT_TRUE(capture.WaitFor(kSlow, kBound, 2)) << capture.Dump();
    // A zero wait just polls: Close has logged twice and is still waiting for the thread, so it
    // has not given up on it.
    EXPECT_EQ(std::future_status::timeout, closing.wait_for(0ms));
    recorder.m_release.Set();
    ASSERT_EQ(std::future_status::ready, closing.wait_for(kBound));
    // Passes on an exception that Close may have thrown on the other thread.
    closing.get();
    EXPECT_EQ(1, recorder.m_count.load());
    EXPECT_FALSE(device.IsOpen());
}

TEST(BaseDeviceTest, ThrowingCallbackIsLoggedAndEndsOnlyTheNotifyThread)
{
    LogCapture capture;
    LostRecorder recorder; // outlives the device, whose destructor may still call it
    TestDevice device;
    recorder.m_throw.store(true);
    device.SetNotify(recorder.Callback());
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    device.LoseCamera();
    // Returns normally although the callback threw: the exception is caught on the notify thread
    // and does not reach the caller.
    device.Close();
    EXPECT_EQ(1, recorder.m_count.load());
    EXPECT_EQ(1u, capture.Count(L"Unexpected exception in TestDevice notify")) << capture.Dump();

    // The device still works.
    recorder.m_throw.store(false);
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    device.Close();
    // One call from the throwing round and one from this one, so the callback stays registered
    // after an exception.
    EXPECT_EQ(2, recorder.m_count.load());
}

TEST(BaseDeviceTest, CallbackMayReplaceItselfWhileItRuns)
{
    struct Replacer {
        void OnLost()
        {
            ++m_count;
            // Runs on the notify thread in the middle of the call. A device that held a lock
            // needed by SetNotify while calling out would hang here, and one without its own hold
            // on the callback could destroy it while it runs.
            m_pDevice->SetNotify(Universal::FunctionPointer0<void>());
        }
        TestDevice* m_pDevice;
        std::atomic<int> m_count{0};
    };
    Replacer replacer;
    TestDevice device;
    // Has to be set before Open, because from then on the notify thread may use the pointer.
    replacer.m_pDevice = &device;
    device.SetNotify(Universal::FunctionPointer0<void>(
        Universal::MemberFunctionObject0<Replacer, void>(&replacer, &Replacer::OnLost)));
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    device.LoseCamera();
    device.Close();
    // The second round makes no call, which shows that the replacement made inside the callback
    // lasted beyond it.
    ASSERT_EQ(Platform::kIoResult_Success, device.Open());
    device.Close();
    EXPECT_EQ(1, replacer.m_count.load());
}

TEST(BaseDeviceTest, KeepsItsOwnCopyOfTheMoniker)
{
    DeviceMoniker moniker = UsbMoniker(1, 2, 3, 4, "Maker", "Camera", "SN-1");
    TestDevice device(moniker);
    // Changes the source after construction. A device that shared the text or referred to the
    // caller's moniker would show the new serial number.
    moniker.GetUsbMoniker().SetSerialNumber("changed");
    EXPECT_STREQ("SN-1", device.GetMoniker().GetUsbMoniker().GetSerialNumber());
    EXPECT_EQ(kMonikerType_Usb, device.GetMoniker().GetType());
}

} // namespace
} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
