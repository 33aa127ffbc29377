// Start and stop of the device manager: the callback it needs, the threads it runs and leaves
// behind, a selection it does not know, and a USB side that cannot be had (libusb missing, not
// initialisable, hotplug refused), which costs the USB cameras only when TCP is selected too.
#include "DeviceManagerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace Ovrel {
namespace Vyx {
namespace Transport {
namespace Test {
namespace {

constexpr u32 kLoopback2 = 0x7F000002;

// Thread names as the system shows them (the first 14 bytes).
const char* const kUsbRefreshThread = "USB device ref";
const char* const kTcpRefreshThread = "Device refresh";
// Used only to show absence: the failure tests expect no thread of this name after Start has gone
// on without USB.
const char* const kUsbEventThread = "USB event hand";

// Looks at the process threads at the moment of the call. A thread that has started but not yet
// named itself is not found, so a true result is firm, while a false one says only that no thread
// bears the name now.
bool Runs(const char* name)
{
    return ThreadNames(ProcessThreads()).count(name) != 0;
}

class LifecycleTest : public DeviceManagerTest {};

TEST_F(LifecycleTest, StartWithoutCallbackThrowsAndRunsNothing)
{
    // Taken before the manager exists, so that a thread started by its constructor would count as
    // new too.
    const std::map<int, std::string> before = ThreadsBefore();
    {
        Recorder recorder;
        DeviceManager manager(kTransportSelection_UsbAndTcp);
        std::string extra;
        // The helper hands back the code of the module error that Start throws and puts its
        // message into extra.
        EXPECT_EQ(ModuleErrorOf([&] { manager.Start(); }, &extra), Universal::kGeneralError_InvalidState);
        EXPECT_EQ(extra, "Vyx device manager: notify callback not set.");
        // A callback set and cleared again is no callback.
        manager.SetNotify(recorder.Callback());
        manager.SetNotify(DeviceManager::NotifyCallback());
        EXPECT_EQ(ModuleErrorOf([&] { manager.Start(); }), Universal::kGeneralError_InvalidState);
        EXPECT_FALSE(Runs(kUsbRefreshThread));
        EXPECT_FALSE(Runs(kTcpRefreshThread));
        // The refusal has to come before anything is registered with libusb, or a hotplug callback
        // would remain here.
        EXPECT_EQ(Counters().hotplug_callbacks, 0);
    }
    // Checked once the manager is destroyed, so the destructor of a manager that never started is
    // covered as well.
    EXPECT_EQ(ThreadsLeftBehind(before), std::vector<std::string>{});
}

TEST_F(LifecycleTest, StartAndStopLeaveNoThreadBehindAndARestartFindsEverythingAgain)
{
    FakeServices services;
    const FakeServices::Service alpha{"Alpha", 0, "alpha.local.", 7381, kLoopback2, true};
    services.Add(alpha);
    const int camera = AddSupportedCamera(2, "L-1");
    // The camera stays plugged through both rounds and keeps its address, so this one moniker
    // holds for each of them.
    const DeviceMoniker usb = UsbCamera(camera, 2, "L-1");

    const std::map<int, std::string> before = ThreadsBefore();
    {
        Recorder recorder;
        DeviceManager manager(kTransportSelection_UsbAndTcp, Options(&services));
        manager.SetNotify(recorder.Callback());
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            manager.Start();
            // The recorder is not emptied between rounds. Each Start reports both cameras again,
            // so round 1 waits for 2 notifications and round 2 for 4 in total.
            ASSERT_TRUE(recorder.WaitFor(2 * round));
            // The USB refresh thread has reported, so it has named itself; the others are there,
            // but may not have got to their names yet.
            EXPECT_TRUE(Runs(kUsbRefreshThread));
            EXPECT_EQ(NewThreads(before).size(), 3u) << ::testing::PrintToString(NewThreads(before));
            manager.Stop();
            // Asked while the manager still exists: Stop itself has to end the threads, not the
            // destructor.
            EXPECT_EQ(ThreadsLeftBehind(before), std::vector<std::string>{});
            EXPECT_EQ(Counters().hotplug_callbacks, 0);
            // The list stays as it was.
            const std::vector<std::string> listed = Describe(Listed(manager));
            // One USB and one network camera. The USB one is searched for rather than expected at
            // a fixed place, because the two transports report from different threads and their
            // order can vary.
            EXPECT_EQ(listed.size(), 2u);
            EXPECT_NE(std::find(listed.begin(), listed.end(), Describe(usb)), listed.end());
        }
        const std::vector<Notification> seen = recorder.Notifications();
        ASSERT_EQ(seen.size(), 4u);
        // The second Start must not report the cameras of the first round as removed before it
        // finds them again: four findings, no removal.
        for (const Notification& notification : seen)
            EXPECT_EQ(notification.kind, DeviceManager::kEnumNotify_DeviceFound);
        EXPECT_EQ(recorder.Count(), 4u);
    }
    EXPECT_EQ(ThreadsLeftBehind(before), std::vector<std::string>{});
}

TEST_F(LifecycleTest, UnknownSelectionIsLoggedAndTheManagerFindsNothing)
{
    LogCapture log;
    FakeServices services;
    services.Add({"Alpha", 0, "alpha.local.", 7381, kLoopback2, true});
    AddSupportedCamera(0, "U-1");
    const std::map<int, std::string> before = ThreadsBefore();
    {
        Recorder recorder;
        // The value 3 matches no known selection. The constructor logs this and does not throw, so
        // the message is expected before Start is called.
        DeviceManager manager(3, Options(&services));
        EXPECT_EQ(log.Count(L"Error: DeviceManager cannot handled Transport layer selection!"), 1u) << log.Dump();
        // The callback is demanded even when there is no transport to run; with one set, the same
        // call below passes.
        EXPECT_EQ(ModuleErrorOf([&] { manager.Start(); }), Universal::kGeneralError_InvalidState);
        manager.SetNotify(recorder.Callback());
        manager.Start();
        EXPECT_FALSE(Runs(kUsbRefreshThread));
        EXPECT_FALSE(Runs(kTcpRefreshThread));
        EXPECT_TRUE(Listed(manager).empty());
        manager.Stop();
        EXPECT_EQ(recorder.Count(), 0u);
        // Neither Start nor the list request has read the network services, although one was on
        // offer.
        EXPECT_EQ(services.Reads(), 0);
    }
    EXPECT_EQ(ThreadsLeftBehind(before), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// A USB side that cannot be had

enum class UsbFailure { NotLoadable, NotInitialisable, NoHotplug };

// The name serves twice: as the suffix of the generated test name, so it must be unique and
// alphanumeric, and as the text printed for the parameter.
struct UsbFailureCase {
    UsbFailure failure;
    const char* name;
};

// GoogleTest prints parameters through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const UsbFailureCase& c)
{
    return out << c.name;
}

class UsbFailureTest : public DeviceManagerTest, public ::testing::WithParamInterface<UsbFailureCase> {
protected:
    // The failure is set up before a test body creates its manager, so the first use of libusb
    // already meets it. A skip or a failed assertion returns from here at once, and the test body
    // is then not run.
    void SetUp() override
    {
        DeviceManagerTest::SetUp();
        switch (GetParam().failure) {
        case UsbFailure::NotLoadable:
            // The loader reads the variable at its first load, which must be still to come.
            if (Platform::LibUsb::Internal::is_library_loaded())
                GTEST_SKIP() << "libusb was loaded earlier in this process";
            ASSERT_EQ(setenv("OVREL_LIBUSB_FILE", "/nonexistent/ovrel/libusb-missing.so.0", 1), 0);
            break;
        case UsbFailure::NotInitialisable:
            // The fault stays in force for later calls too, which is why each list request in the
            // tests below fails again on the USB side.
            ASSERT_EQ(Fake().set_fault(0, FAKEUSB_CALL_INIT, LIBUSB_ERROR_IO), 0);
            break;
        case UsbFailure::NoHotplug:
            ASSERT_EQ(Fake().set_fault(0, FAKEUSB_CALL_HOTPLUG_REGISTER, LIBUSB_ERROR_NOT_SUPPORTED), 0);
            break;
        }
        // The camera is plugged in for every case, so when it is absent from a list the failure is
        // the cause and not an empty bus.
        m_camera = AddSupportedCamera(1, "X-1");
        m_services.Add(m_alpha);
    }

    // What the warning names after "USB subsystem failed: ".
    std::wstring FailureText() const
    {
        switch (GetParam().failure) {
        case UsbFailure::NotLoadable:
            // The path has to match the one SetUp puts into the environment variable.
            return L"Failed to load dynamic library: /nonexistent/ovrel/libusb-missing.so.0";
        case UsbFailure::NotInitialisable:
            return L"LIBUSB_ERROR_IO - Failed to initialize libusb";
        case UsbFailure::NoHotplug:
            return L"LIBUSB_ERROR_NOT_SUPPORTED - Failed to register USB hotplug callback";
        }
        return L"";
    }

    // Only a missing hotplug leaves libusb itself usable, for lists scanned on request.
    bool UsbListable() const { return GetParam().failure == UsbFailure::NoHotplug; }

    // A fixture member, so it outlives the managers that the test bodies create with a pointer to
    // it.
    FakeServices m_services;
    const FakeServices::Service m_alpha{"Alpha", 0, "alpha.local.", 7381, kLoopback2, true};
    int m_camera = 0;
};

TEST_P(UsbFailureTest, WithTcpSelectedTooDiscoveryGoesOnOverTcp)
{
    LogCapture log;
    const std::wstring warning = L"Warning: USB subsystem failed: " + FailureText();
    Recorder recorder;
    {
        DeviceManager manager(kTransportSelection_UsbAndTcp, Options(&m_services));
        manager.SetNotify(recorder.Callback());
        ASSERT_NO_THROW(manager.Start());
        EXPECT_EQ(log.Count(warning), 1u) << log.Dump();
        // No wait is needed: the first TCP scan reports on the thread that calls Start, so its
        // finding is recorded when Start returns.
        EXPECT_EQ(Describe(recorder.Notifications()), (std::vector<std::string>{Found(TcpCamera(m_alpha))}));
        EXPECT_FALSE(Runs(kUsbRefreshThread));
        EXPECT_FALSE(Runs(kUsbEventThread));

        // Lists keep working: the network cameras, and the USB ones when libusb itself works.
        std::list<DeviceMoniker> expected{TcpCamera(m_alpha)};
        // Order matters in the comparison below: the network camera was listed by Start, and the
        // USB camera joins behind it when a list is requested.
        if (UsbListable())
            expected.push_back(UsbCamera(m_camera, 1, "X-1"));
        for (int call = 1; call <= 2; ++call) {
            SCOPED_TRACE(call);
            std::list<DeviceMoniker> listed;
            ASSERT_NO_THROW(manager.EnumerateDevices(listed));
            EXPECT_EQ(Describe(listed), Describe(expected));
        }
        // Each failed attempt on the USB side logs one warning. When libusb cannot be used, Start
        // and the two lists make 1 + 2 = 3; when only hotplug is refused, the lists succeed and
        // the one from Start remains.
        EXPECT_EQ(log.Count(L"Warning: USB subsystem failed: "), UsbListable() ? 1u : 3u) << log.Dump();
        manager.Stop();
    }
    // The single finding came from Start; the lists taken afterwards reported nothing.
    EXPECT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(Counters().hotplug_callbacks, 0);
}

TEST_P(UsbFailureTest, WithUsbAloneStartFails)
{
    LogCapture log;
    Recorder recorder;
    DeviceManager manager(kTransportSelection_Usb, Options(&m_services));
    manager.SetNotify(recorder.Callback());
    switch (GetParam().failure) {
    case UsbFailure::NotLoadable:
        // A library that cannot be loaded surfaces as another exception type than a call into
        // libusb that returns an error code.
        EXPECT_THROW(manager.Start(), Universal::StdExceptionError);
        break;
    case UsbFailure::NotInitialisable:
    case UsbFailure::NoHotplug:
        EXPECT_THROW(manager.Start(), Platform::LibUsb::Error);
        break;
    }
    // With no other transport to go on with, the error goes to the caller instead of into a
    // warning.
    EXPECT_EQ(log.Count(L"USB subsystem failed"), 0u) << log.Dump();
    EXPECT_FALSE(Runs(kUsbRefreshThread));
    EXPECT_EQ(Counters().hotplug_callbacks, 0);

    std::list<DeviceMoniker> listed;
    // A failed Start leaves the manager usable: a list scans on request and needs no hotplug, but
    // it throws when libusb itself cannot be had.
    if (UsbListable()) {
        manager.EnumerateDevices(listed);
        EXPECT_EQ(Describe(listed), Describe(std::list<DeviceMoniker>{UsbCamera(m_camera, 1, "X-1")}));
    } else {
        EXPECT_ANY_THROW(manager.EnumerateDevices(listed));
    }
    EXPECT_EQ(recorder.Count(), 0u);
    // The services were passed in, yet USB alone must not fall back on them.
    EXPECT_EQ(m_services.Reads(), 0);
}

// The last argument names the tests after the case, for example
// Failures/UsbFailureTest.WithUsbAloneStartFails/NoHotplug, instead of by index.
INSTANTIATE_TEST_SUITE_P(Failures, UsbFailureTest,
                         ::testing::Values(UsbFailureCase{UsbFailure::NotLoadable, "NotLoadable"},
                                           UsbFailureCase{UsbFailure::NotInitialisable, "NotInitialisable"},
                                           UsbFailureCase{UsbFailure::NoHotplug, "NoHotplug"}),
                         [](const ::testing::TestParamInfo<UsbFailureCase>& info) { return info.param.name; });

} // namespace
} // namespace Test
} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
