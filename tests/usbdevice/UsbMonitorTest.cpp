// Tests of the USB device monitor against the fake libusb: the first pass at start, hotplug arrivals
// and departures, filters, synchronous enumeration, callbacks that throw, devices that cannot be opened
// or read, and a camera that arrives while the monitor starts.
#include "UsbDeviceTestSupport.h"

#include "OvrelPlatformUsbEnum_Cmn.h"
#include "OvrelPlatformUsb_LibUsbWrapper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace Ovrel {
namespace Platform {
namespace Usb {
namespace Test {
namespace {

using Notification = std::pair<DeviceMonitorInterface::EnumNotify, DeviceMoniker_Linux>;

// Records the monitor's notifications; can be told to throw for chosen ones.
class Recorder {
public:
    // The callback is bound to this recorder's address, so the recorder must outlive every call
    // the monitor can make. The tests declare the recorder before the monitor, which makes it the
    // later of the two to be destroyed.
    DeviceMonitorInterface::NotifyCallback Callback()
    {
        return Universal::MemberFunctionObject2<Recorder, void, DeviceMonitorInterface::EnumNotify,
                                                const DeviceMoniker_Linux*>(this, &Recorder::OnNotify);
    }

    // The first `count` notifications throw after they are recorded.
    void ThrowForFirst(int count) { m_throwCount = count; }

    // Counts all notifications since construction, not those since the last call, and returns true
    // as soon as there are at least `count`. Surplus ones also satisfy it, so tests check the
    // exact number afterwards. Returns false when the time limit runs out first.
    bool WaitFor(std::size_t count, u32 boundMs = kBoundMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                                  [&] { return m_notifications.size() >= count; });
    }

    // Returns a copy made under the lock, so a test can examine it while the monitor's thread may
    // still be adding entries.
    std::vector<Notification> Notifications()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notifications;
    }

private:
    void OnNotify(DeviceMonitorInterface::EnumNotify kind, const DeviceMoniker_Linux* moniker)
    {
        bool throwNow = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The moniker is copied, so the record does not depend on what the pointer refers to
            // after this call returns.
            m_notifications.emplace_back(kind, *moniker);
            // The size already includes this notification. With m_throwCount at 1, the first call
            // compares 1 <= 1 and throws, the second compares 2 <= 1 and does not.
            throwNow = static_cast<int>(m_notifications.size()) <= m_throwCount;
            m_changed.notify_all();
        }
        // By now the entry is stored and the waiters are woken, so WaitFor() also counts
        // notifications that throw.
        if (throwNow)
            throw Universal::ModuleError(Universal::kGeneralError_UnexpectedError, L"test callback");
    }

    // Guards m_notifications, which the notifying thread fills while the test thread waits and
    // reads.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Notification> m_notifications;
    // ThrowForFirst() writes this without the lock, so it has to be called before the monitor
    // starts.
    int m_throwCount = 0;
};

const std::list<DeviceEnumFilter_Linux> kCameraFilter{{kVendor, kProduct}};

class UsbMonitorTest : public FakeUsbTest {
protected:
    // Adds a camera with the fake's default values except for product and serial number, and
    // returns its id. With `plugged` 0 the camera is known to the fake but stays off the bus until
    // plug() is called. EXPECT is used because gtest's ASSERT macros cannot appear in a function
    // that returns a value.
    static int AddOtherCamera(u16 productId, const char* serial, int plugged = 1)
    {
        FakeUsbCamera camera;
        fakeusb_camera_defaults(&camera);
        camera.product_id = productId;
        camera.serial_number = serial;
        const int id = Fake().add_camera(&camera, plugged);
        EXPECT_GT(id, 0);
        return id;
    }
};

TEST_F(UsbMonitorTest, StartWithoutCallbackThrowsAndLeavesNothingRunning)
{
    DeviceMonitor_Linux monitor;
    monitor.SetFilters(kCameraFilter);
    std::string extra;
    EXPECT_EQ(ModuleErrorOf([&] { monitor.Start(); }, &extra), Universal::kGeneralError_InvalidState);
    EXPECT_EQ(extra, "USB device monitor: notify callback not set.");
    EXPECT_FALSE(monitor.IsRunning());
    // A start that fails must not leave a hotplug registration behind either.
    EXPECT_EQ(Counters().hotplug_callbacks, 0);
}

TEST_F(UsbMonitorTest, ReportsTheCameraAtStartThenItsDepartureAndItsReturnUnderANewAddress)
{
    const int camera = AddCamera();
    Recorder recorder;
    DeviceMonitor_Linux monitor;
    monitor.SetFilters(kCameraFilter);
    monitor.SetNotifyCallback(recorder.Callback());
    monitor.Start();
    EXPECT_TRUE(monitor.IsRunning());
    // Checked straight after Start() with no waiting, so the registration must be complete when
    // Start() returns.
    EXPECT_EQ(Counters().hotplug_callbacks, 1);
    ASSERT_TRUE(recorder.WaitFor(1));
    ASSERT_TRUE(WaitSingle(monitor.GetEnumerationDoneEvent(), kBoundMs));
    // Taken before the unplugging, because the camera gets another address when it returns and
    // MonikerOf(camera) then yields a different value.
    const DeviceMoniker_Linux first = MonikerOf(camera);
    {
        const std::vector<Notification> seen = recorder.Notifications();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, DeviceMonitorInterface::kEnumNotify_DeviceFound);
        EXPECT_EQ(seen[0].second, first);
        EXPECT_STREQ(seen[0].second.GetManufacturer(), "Test Manufacturer");
        EXPECT_STREQ(seen[0].second.GetProduct(), "Test Camera");
        EXPECT_STREQ(seen[0].second.GetSerialNumber(), "000000000001");
    }
    std::list<DeviceMoniker_Linux> devices;
    monitor.GetDevices(devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.front(), first);

    ASSERT_EQ(Fake().unplug(camera), 0);
    // The departure is awaited before the camera is plugged in again, so the second record has to
    // be the removal.
    ASSERT_TRUE(recorder.WaitFor(2));
    // A device that no filter selects causes a pass that reports nothing.
    AddOtherCamera(0x9999, "other");
    ASSERT_EQ(Fake().plug(camera), 0);
    ASSERT_TRUE(recorder.WaitFor(3));
    // Stopping before the records are read lets the exact count of 3 also expose a surplus
    // notification, such as one for the device that no filter selects.
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_EQ(Counters().hotplug_callbacks, 0);

    const std::vector<Notification> seen = recorder.Notifications();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].first, DeviceMonitorInterface::kEnumNotify_DeviceRemoved);
    EXPECT_EQ(seen[1].second, first);
    EXPECT_EQ(seen[2].first, DeviceMonitorInterface::kEnumNotify_DeviceFound);
    EXPECT_EQ(seen[2].second, MonikerOf(camera));
    EXPECT_NE(seen[2].second.GetDeviceAddress(), first.GetDeviceAddress());

    // Stopped, the list stays as last seen; a new start reports the camera again.
    monitor.GetDevices(devices);
    // The list already held one entry from the earlier call, so a size of 1 also shows that
    // GetDevices() replaces the contents rather than appending.
    ASSERT_EQ(devices.size(), 1u);
    monitor.Start();
    ASSERT_TRUE(recorder.WaitFor(4));
    EXPECT_EQ(recorder.Notifications()[3].first, DeviceMonitorInterface::kEnumNotify_DeviceFound);
}

TEST_F(UsbMonitorTest, FiltersSelectTheDevicesListed)
{
    AddOtherCamera(kProduct, "A");
    AddOtherCamera(0x4321, "B");
    struct Case {
        const char* name;
        std::list<DeviceEnumFilter_Linux> filters;
        std::vector<std::string> serials;
    };
    // A zero vendor or product in a filter matches any value, while an empty filter list selects
    // nothing. A device is listed once for each filter it matches: in the last case both filters
    // match A, giving "A" twice, and neither matches B.
    const Case cases[] = {
        {"no filters", {}, {}},
        {"any device", {{0, 0}}, {"A", "B"}},
        {"any product of the vendor", {{kVendor, 0}}, {"A", "B"}},
        {"one product", {{kVendor, 0x4321}}, {"B"}},
        {"another vendor", {{0x0BAD, 0}}, {}},
        {"two filters for one device", {{kVendor, kProduct}, {0, kProduct}}, {"A", "A"}},
    };
    DeviceEnumerator_Linux enumerator;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list starts with an unrelated moniker to show that the enumerator discards old
        // contents. In the cases that expect nothing, a leftover entry would show up as an extra
        // serial.
        std::list<DeviceMoniker_Linux> out{DeviceMoniker_Linux(1, 2, 3, 4)};
        enumerator.EnumerateDevices(out, c.filters);
        std::vector<std::string> serials;
        // A missing serial is turned into an empty string, since a std::string must not be built
        // from a null pointer.
        for (const DeviceMoniker_Linux& moniker : out)
            serials.push_back(moniker.GetSerialNumber() != nullptr ? moniker.GetSerialNumber() : "");
        EXPECT_EQ(serials, c.serials);
    }
    // Reading the serials requires opening devices; every handle must be closed again afterwards.
    EXPECT_EQ(Counters().handles, 0);
}

TEST_F(UsbMonitorTest, EnumerateOnAStoppedMonitorListsAtOnceWithoutNotifying)
{
    const int camera = AddCamera();
    Recorder recorder;
    DeviceMonitor_Linux monitor;
    monitor.SetFilters(kCameraFilter);
    monitor.SetNotifyCallback(recorder.Callback());
    EXPECT_FALSE(monitor.GetEnumerationDoneEvent()->IsSet());
    std::list<DeviceMoniker_Linux> out;
    // No thread is running, so the pass takes place within this call and its results can be
    // checked without waiting.
    monitor.Enumerate(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front(), MonikerOf(camera));
    EXPECT_TRUE(monitor.GetEnumerationDoneEvent()->IsSet());
    EXPECT_TRUE(recorder.Notifications().empty());
    EXPECT_NE(dynamic_cast<DeviceEnumerator_Linux*>(monitor.GetEnumerator()), nullptr);

    ASSERT_EQ(Fake().unplug(camera), 0);
    // Refresh() on a stopped monitor also works within the call: the list read next is already
    // empty. The callback is set, yet the departure is not notified.
    monitor.Refresh();
    monitor.GetDevices(out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(recorder.Notifications().empty());
}

TEST_F(UsbMonitorTest, CallbackThatThrowsIsLoggedAndTheNextNotificationStillComes)
{
    AddOtherCamera(kProduct, "A");
    AddOtherCamera(kProduct, "B");
    LogCapture log;
    Recorder recorder;
    recorder.ThrowForFirst(1);
    DeviceMonitor_Linux monitor;
    monitor.SetFilters(kCameraFilter);
    monitor.SetNotifyCallback(recorder.Callback());
    monitor.Start();
    // The first notification throws, so a second one arrives only if the monitor catches the
    // exception and carries on with the same pass.
    ASSERT_TRUE(recorder.WaitFor(2));
    monitor.Stop();
    const std::vector<Notification> seen = recorder.Notifications();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_STREQ(seen[0].second.GetSerialNumber(), "A");
    EXPECT_STREQ(seen[1].second.GetSerialNumber(), "B");
    EXPECT_EQ(log.Count(L"USB device monitor: Ignoring exception thrown from notify callback."), 1u);
}

// A camera that cannot be opened (no access to its node) or read must not hide every other camera:
// it is listed, and the others are.
TEST_F(UsbMonitorTest, DeviceThatCannotBeOpenedOrReadIsStillListedAndHidesNothing)
{
    struct Case {
        const char* name;
        int call;
        int error;
        const char* serial;       // what the failing camera is listed with (null: no text)
        const wchar_t* warning;
    };
    // The expected texts print libusb's negative codes as unsigned 32-bit numbers:
    // LIBUSB_ERROR_ACCESS is -3, which gives 4294967296 - 3 = 4294967293, and LIBUSB_ERROR_IO is
    // -1, which gives 4294967295. A refused open yields a placeholder text as the serial, a failed
    // string read yields null.
    const Case cases[] = {
        {"open refused", FAKEUSB_CALL_OPEN, LIBUSB_ERROR_ACCESS, "Unknown (Usb device is not open)",
         L" could not be opened: (99#4294967293) LibUsb error: LIBUSB_ERROR_ACCESS"},
        {"string read fails", FAKEUSB_CALL_GET_STRING_DESCRIPTOR, LIBUSB_ERROR_IO, nullptr,
         L": could not read string descriptor 3: (99#4294967295) LibUsb error: LIBUSB_ERROR_IO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test body, so the cameras and the fault of the previous case have to
        // be cleared here.
        Fake().reset();
        // The failing camera is added first, so B can be reported only if the pass continues
        // beyond the failure.
        const int failing = AddOtherCamera(kProduct, "A");
        AddOtherCamera(kProduct, "B");
        ASSERT_EQ(Fake().set_fault(failing, c.call, c.error), 0);

        // Created anew for each case, so the count of one warning below covers this case alone.
        LogCapture log;
        Recorder recorder;
        DeviceMonitor_Linux monitor;
        monitor.SetFilters(kCameraFilter);
        monitor.SetNotifyCallback(recorder.Callback());
        monitor.Start();
        ASSERT_TRUE(recorder.WaitFor(2));
        ASSERT_TRUE(WaitSingle(monitor.GetEnumerationDoneEvent(), kBoundMs));
        monitor.Stop();

        const std::vector<Notification> seen = recorder.Notifications();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].second, MonikerOf(failing));
        if (c.serial == nullptr) {
            EXPECT_EQ(seen[0].second.GetSerialNumber(), nullptr);
        } else {
            EXPECT_STREQ(seen[0].second.GetSerialNumber(), c.serial);
        }
        EXPECT_STREQ(seen[1].second.GetSerialNumber(), "B");
        // The warning names the device and libusb's reason.
        const std::wstring where = L"USB device 1234:5678 (bus 1, address " +
                                   std::to_wstring(MonikerOf(failing).GetDeviceAddress()) + L")";
        EXPECT_EQ(log.Count(where + c.warning), 1u) << log.Dump();
        // The handle must be closed even when reading from the opened device failed.
        EXPECT_EQ(Counters().handles, 0);
    }
}

// A camera plugged in while the monitor starts. The table entries the monitor uses are replaced: the
// first enumeration plugs the camera in the moment it has read the bus and returns once libusb's event
// thread (kept running by an observer's registration) has handled the arrival; a registration made
// after the refresh thread has started waits for that moment. A monitor that registers only after
// starting its thread therefore never hears of the camera.
struct StartRace {
    // Guards firstListDone. The members are static because the library table holds plain function
    // pointers, which cannot carry an object.
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool firstListDone;
    static int camera;
    static EventCondition_Cpp* arrivalHandled;
    // Null except while the monitor under test exists; Register() then passes calls straight
    // through, as it must for the observer's registration.
    static BaseDeviceMonitor* monitor;
    // The decltype takes the pointer type from the table entry itself, so the saved pointer always
    // matches its signature.
    static decltype(LibUsb::Library::get_device_list) realGetDeviceList;
    static decltype(LibUsb::Library::hotplug_register_callback) realRegister;

    static ssize_t GetDeviceList(libusb_context* context, libusb_device*** list)
    {
        // The bus is read before the camera is plugged in, so the list returned by this first call
        // lacks it. Only a later pass, prompted by the arrival, can find the camera.
        const ssize_t count = realGetDeviceList(context, list);
        std::lock_guard<std::mutex> lock(mutex);
        if (!firstListDone) {
            EXPECT_EQ(Fake().plug(camera), 0);
            // The mutex stays locked during this wait. That cannot deadlock with the observer,
            // whose callback only sets the event and does not take the mutex.
            EXPECT_TRUE(WaitSingle(arrivalHandled, kBoundMs));
            // Set even if the wait above timed out, so that a registration waiting in Register()
            // is released instead of using up its own time limit.
            firstListDone = true;
            changed.notify_all();
        }
        return count;
    }

    static int Register(libusb_context* context, int events, int flags, int vendorId, int productId, int deviceClass,
                        libusb_hotplug_callback_fn callback, void* userData, libusb_hotplug_callback_handle* handle)
    {
        // A registration made before the monitor runs must not wait, since no refresh thread would
        // exist yet to produce the first list.
        if (monitor != nullptr && monitor->IsRunning()) {
            std::unique_lock<std::mutex> lock(mutex);
            // The result is ignored on purpose: after the time limit the registration goes ahead,
            // and the test fails on its checks rather than hanging.
            changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [] { return firstListDone; });
        }
        return realRegister(context, events, flags, vendorId, productId, deviceClass, callback, userData, handle);
    }
};

std::mutex StartRace::mutex;
std::condition_variable StartRace::changed;
bool StartRace::firstListDone = false;
int StartRace::camera = 0;
EventCondition_Cpp* StartRace::arrivalHandled = nullptr;
BaseDeviceMonitor* StartRace::monitor = nullptr;
decltype(LibUsb::Library::get_device_list) StartRace::realGetDeviceList = nullptr;
decltype(LibUsb::Library::hotplug_register_callback) StartRace::realRegister = nullptr;

TEST_F(UsbMonitorTest, CameraPluggedInWhileTheMonitorStartsIsFound)
{
    // Created unplugged; GetDeviceList() plugs it in at the chosen moment.
    StartRace::camera = AddOtherCamera(kProduct, "late", 0);
    // The table is loaded once and lives on the heap; no other thread reads it yet.
    LibUsb::Library& table = const_cast<LibUsb::Library&>(LibUsb::get_library());
    // The real entries must be saved before they are replaced, because both replacements call
    // through these pointers.
    StartRace::realGetDeviceList = table.get_device_list;
    StartRace::realRegister = table.hotplug_register_callback;
    table.get_device_list = &StartRace::GetDeviceList;
    table.hotplug_register_callback = &StartRace::Register;

    // Declared before the observer, whose callback refers to it, so it is destroyed after the
    // observer.
    EventCondition_Cpp arrivalHandled;
    StartRace::arrivalHandled = &arrivalHandled;
    LibUsb::HotplugCallback observer([&arrivalHandled] { arrivalHandled.Set(); }, LibUsb::Context::get_or_create());
    observer.register_callback();

    Recorder recorder;
    {
        // The inner scope destroys the monitor while the replaced table entries and the observer
        // are still in place, before the clean-up below begins.
        DeviceMonitor_Linux monitor;
        StartRace::monitor = &monitor;
        monitor.SetFilters(kCameraFilter);
        monitor.SetNotifyCallback(recorder.Callback());
        monitor.Start();
        // EXPECT rather than ASSERT: a failed ASSERT would leave the test at once, with the table
        // still pointing to the replacements and StartRace::monitor pointing to a destroyed
        // object.
        EXPECT_TRUE(recorder.WaitFor(1));
        monitor.Stop();
        StartRace::monitor = nullptr;
    }
    observer.deregister_callback();
    observer.set_context(nullptr);
    // The table is shared by the whole process, so the real entries must be put back for the tests
    // that follow.
    table.get_device_list = StartRace::realGetDeviceList;
    table.hotplug_register_callback = StartRace::realRegister;

    // Shows that the replaced enumeration really ran; otherwise the race would not have been
    // exercised at all.
    EXPECT_TRUE(StartRace::firstListDone);
    const std::vector<Notification> seen = recorder.Notifications();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, DeviceMonitorInterface::kEnumNotify_DeviceFound);
    EXPECT_STREQ(seen[0].second.GetSerialNumber(), "late");
}

} // namespace
} // namespace Test
} // namespace Usb
} // namespace Platform
} // namespace Ovrel
