// Tests of the libusb stand-in, driven through dlopen and the libusb API the way a client drives the real
// library, with the control interface reached through the same loaded object.

#include <libusb.h>

#include "FakeUsbControl.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Bound of every wait for something that should happen at once.
constexpr auto kWait = 5s;
// The same five seconds as kWait, as an int, because the control functions take their timeouts in
// milliseconds. Change the two together.
constexpr int kWaitMs = 5000;

// The entry points the platform loader resolves, in its order, and the event-handling siblings.
#define FAKEUSB_TEST_LOADER_ENTRIES(X)                                                                      \
    X(libusb_init) X(libusb_exit) X(libusb_get_device_list) X(libusb_free_device_list) X(libusb_ref_device) \
    X(libusb_unref_device) X(libusb_open) X(libusb_close) X(libusb_claim_interface)                         \
    X(libusb_release_interface) X(libusb_set_interface_alt_setting) X(libusb_set_configuration)             \
    X(libusb_get_bus_number) X(libusb_get_port_number) X(libusb_get_device_address)                         \
    X(libusb_get_device_speed) X(libusb_get_device_descriptor) X(libusb_get_active_config_descriptor)       \
    X(libusb_get_config_descriptor) X(libusb_get_string_descriptor_ascii) X(libusb_free_config_descriptor)  \
    X(libusb_handle_events_timeout_completed) X(libusb_hotplug_register_callback)                           \
    X(libusb_hotplug_deregister_callback) X(libusb_alloc_transfer) X(libusb_submit_transfer)                \
    X(libusb_cancel_transfer) X(libusb_free_transfer)
// The sibling stays out of the loader list because that list also drives the variants test, which
// expects a library file built without each name in it. A name added there needs such a file; a
// name added here is only resolved and called.
#define FAKEUSB_TEST_ENTRIES(X) FAKEUSB_TEST_LOADER_ENTRIES(X) X(libusb_handle_events_timeout)

#define FAKEUSB_TEST_NAME(name) #name,
// Stringised from the same list that declares the members of LibUsb, so an entry added to the list
// is resolved, callable and checked in the variants test without a second edit.
const char* const kLoaderEntries[] = {FAKEUSB_TEST_LOADER_ENTRIES(FAKEUSB_TEST_NAME)};

// Table of pointers to the library's functions, filled by Load(). The types come from the
// declarations in libusb.h through decltype, which evaluates nothing, so the test binary needs no
// link against libusb.
struct LibUsb {
// The leading :: is needed because the member takes the name of the function whose type it copies.
#define FAKEUSB_TEST_MEMBER(name) decltype(&::name) name = nullptr;
    FAKEUSB_TEST_ENTRIES(FAKEUSB_TEST_MEMBER)
#undef FAKEUSB_TEST_MEMBER
};

// Outcome of the one load per process. An empty error means that every pointer in usb and fake is
// set; otherwise the table is filled only up to the point where loading stopped.
struct Loaded {
    LibUsb usb;
    const FakeUsbControl* fake = nullptr;
    std::string error;
};

// Runs the loader lambda on the first call and answers the same object afterwards. Initialisation
// of a function-local static is thread-safe, and the object lives until the process ends, so
// fixtures can keep references into it.
const Loaded& Load()
{
    static const Loaded loaded = [] {
        Loaded result;
        const char* path = std::getenv("OVREL_LIBUSB_FILE");
        if (path == nullptr) {
            result.error = "OVREL_LIBUSB_FILE is not set";
            return result;
        }
        // The handle is not closed on the way out, since the resolved pointers lead into this
        // object and would dangle if it were unloaded.
        void* handle = dlopen(path, RTLD_LAZY);
        if (handle == nullptr) {
            // Read directly after the failing dlopen, because dlerror reports the most recent
            // error and clears it as it is read.
            result.error = dlerror();
            return result;
        }
// Each expansion returns from the lambda at the first name that does not resolve, so the error
// names one entry, for example "missing libusb_init".
#define FAKEUSB_TEST_RESOLVE(name)                                                        \
    result.usb.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));          \
    if (result.usb.name == nullptr) {                                                     \
        result.error = "missing " #name;                                                  \
        return result;                                                                    \
    }
        FAKEUSB_TEST_ENTRIES(FAKEUSB_TEST_RESOLVE)
#undef FAKEUSB_TEST_RESOLVE
        result.fake = fakeusb_control();
        // fakeusb_control() opens the path by itself and answers null if one control function is
        // absent. Turning that into an error text lets SetUp stop the test before fake is used.
        if (result.fake == nullptr)
            result.error = "control functions not found";
        return result;
    }();
    return loaded;
}

// What a transfer's completion callback saw.
struct Completion {
    // Guards the fields below, which the event-handling thread writes and the test thread reads.
    // Tests read status, actual and thread without the lock, but only after Wait() or Calls() has
    // shown the completion, which makes the writes visible to them.
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    // No completion reports -1, so a callback that has not run can be told from one that moved 0
    // bytes.
    int actual = -1;
    std::thread::id thread;

    // Copies the results out of the record rather than keeping a pointer to it, because a transfer
    // with LIBUSB_TRANSFER_FREE_TRANSFER is gone after this returns. Its user_data must be a
    // Completion that outlives the transfer.
    static void LIBUSB_CALL Callback(libusb_transfer* transfer)
    {
        auto* self = static_cast<Completion*>(transfer->user_data);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->calls;
        self->status = transfer->status;
        self->actual = transfer->actual_length;
        self->thread = std::this_thread::get_id();
        // Notified with the mutex still held: a waiter cannot return from Wait(), and its owner
        // cannot destroy the condition variable, before notify_all has finished.
        self->cv.notify_all();
    }

    // The count is the total since construction, not since the last wait, so a completion that
    // came before the call satisfies it at once. Answers false after kWait instead of hanging the
    // test.
    bool Wait(int count = 1)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return calls >= count; });
    }

    int Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// One bulk transfer with its own buffer; it must have completed before it goes.
struct Bulk {
    // The record stores the addresses of buffer and done, both constructed before this body runs.
    // The buffer must therefore keep its size afterwards: growing the vector could move the bytes
    // away from the address the transfer uses. The final 0 means no timeout; a test that wants one
    // sets it on the record before Submit().
    Bulk(const LibUsb& usb, libusb_device_handle* handle, unsigned char endpoint, int length)
        : usb(usb), record(usb.libusb_alloc_transfer(0)), buffer(static_cast<size_t>(length))
    {
        libusb_fill_bulk_transfer(record, handle, endpoint, buffer.data(), length, &Completion::Callback, &done, 0);
    }
    // The body runs before the members are destroyed, so the record goes first and the buffer and
    // completion it points to go after it.
    ~Bulk() { usb.libusb_free_transfer(record); }
    // A copy would free the same record twice, and its record would still point at the buffer and
    // completion of the source object.
    Bulk(const Bulk&) = delete;
    Bulk& operator=(const Bulk&) = delete;

    int Submit() { return usb.libusb_submit_transfer(record); }
    // Gives the first actual_length bytes of the buffer: 600 received into a 1024-byte buffer
    // yield 600 characters. It reads the record without a lock, so call it only once the
    // completion has been seen.
    std::string Received() const
    {
        return std::string(buffer.begin(), buffer.begin() + std::max(0, record->actual_length));
    }

    const LibUsb& usb;
    libusb_transfer* record;
    std::vector<unsigned char> buffer;
    Completion done;
};

// A thread that handles a context's events the way the library's event loop does.
class EventLoop {
public:
    EventLoop(const LibUsb& usb, libusb_context* context) : m_usb(usb), m_context(context)
    {
        // Started in the body rather than in the initialiser list, so that m_stop and the other
        // members are initialised before Run() reads them on the new thread.
        m_thread = std::thread([this] { Run(); });
    }
    // Joins after at most the current event-handling call, about 10 ms when no callback holds it
    // up. Once it returns, no callback is running on this thread, so tests reset the loop before
    // they free records, exit the context or drop callback data.
    ~EventLoop()
    {
        m_stop = true;
        m_thread.join();
    }
    // Meaningful only while the thread is joinable, that is until the destructor. A test that
    // compares ids after stopping the loop has to save this value first.
    std::thread::id Id() const { return m_thread.get_id(); }

private:
    void Run()
    {
        while (!m_stop) {
            // 10,000 microseconds are 10 ms. This bounds how long an idle call can keep the thread
            // from noticing m_stop.
            timeval tv{0, 10000};
            m_usb.libusb_handle_events_timeout_completed(m_context, &tv, nullptr);
        }
    }

    const LibUsb& m_usb;
    libusb_context* m_context;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Records hotplug callbacks in the order they run. The usb pointer and the answer must be set
// before the callback is registered: with LIBUSB_HOTPLUG_ENUMERATE the first calls come during the
// registration itself.
struct HotplugLog {
    struct Entry {
        libusb_hotplug_event event;
        uint16_t vendor;
        uint8_t address;
        std::thread::id thread;
    };
    const LibUsb* usb = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> entries;
    // Returned by every call of the callback. A value of 1 asks libusb to deregister it; 0 keeps
    // it registered.
    int answer = 0;

    static int LIBUSB_CALL Callback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user)
    {
        auto* self = static_cast<HotplugLog*>(user);
        libusb_device_descriptor descriptor{};
        // The library is queried before the log's mutex is taken, so no library call runs with
        // that mutex held. The device is valid for the length of the callback, so its vendor and
        // address are copied here rather than looked up later.
        self->usb->libusb_get_device_descriptor(device, &descriptor);
        const uint8_t address = self->usb->libusb_get_device_address(device);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->entries.push_back({event, descriptor.idVendor, address, std::this_thread::get_id()});
        self->cv.notify_all();
        return self->answer;
    }

    // Waits for a running total, not for new entries: after one arrival, a replug brings the total
    // to 3. A total already reached answers at once.
    bool Wait(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return entries.size() >= count; });
    }

    // Returns a copy, so the caller can walk the entries while the event thread appends more.
    std::vector<Entry> Entries()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

// A one-way signal between two threads.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    // Never set back to false, so Wait() after Open() returns at once and the two threads may
    // arrive in either order. A test that repeats needs a fresh Latch for each round.
    bool open = false;

    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Gives up after kWait, so a callback parked here on the event thread resumes even when the
    // test fails before opening the latch.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return open; });
    }
};

// Gives each test an empty simulated bus and its own context. Tests that start the event loop wait
// on a Completion or a log, because callbacks then run on the loop's thread; tests without it
// handle events themselves through HandleEventsUntil(), and callbacks run on the test thread.
class FakeUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Loaded& loaded = Load();
        // A fatal failure in SetUp keeps the test body from running, so no test calls through a
        // table that was not completely resolved.
        ASSERT_TRUE(loaded.error.empty()) << loaded.error;
        fake = loaded.fake;
        // The simulated bus belongs to the loaded object, not to the fixture, and outlives each
        // test. Clearing it before libusb_init lets the new context start without cameras or
        // faults from elsewhere.
        fake->reset();
        ASSERT_EQ(0, usb.libusb_init(&context));
    }

    void TearDown() override
    {
        // The loop's thread uses the context, so it is joined before the context is exited.
        loop.reset();
        // Tests that exit the context themselves set it to null. Without the check, libusb_exit
        // would get a null pointer, which libusb takes as the default context.
        if (context != nullptr)
            usb.libusb_exit(context);
        fake->reset();
    }

    // A default camera that differs only in vendor id, so that filters and lookups can tell
    // several apart. Tests change further fields before handing it to Add().
    static FakeUsbCamera Camera(uint16_t vendor = 0x1234)
    {
        FakeUsbCamera camera;
        fakeusb_camera_defaults(&camera);
        camera.vendor_id = vendor;
        return camera;
    }

    // Puts a camera on the bus and answers its control id. The expectation is non-fatal because a
    // fatal assertion cannot be used in a function that returns a value; a negative id is an error
    // code.
    int Add(const FakeUsbCamera& camera, bool plugged = true)
    {
        const int id = fake->add_camera(&camera, plugged ? 1 : 0);
        EXPECT_GT(id, 0);
        // Stores the bus as the host will see it, where 0 in the record means bus 1. Find()
        // compares with this value, so a camera added without Add() would not be found.
        buses[id] = camera.bus_number != 0 ? camera.bus_number : 1;
        return id;
    }

    // The context's device for a camera, referenced (the caller unreferences it), or null.
    libusb_device* Find(int camera)
    {
        libusb_device** list = nullptr;
        const ssize_t count = usb.libusb_get_device_list(context, &list);
        EXPECT_GE(count, 0);
        libusb_device* found = nullptr;
        // For an unplugged camera this is a negative error code, which no device address equals,
        // so the search ends with null.
        const int address = fake->device_address(camera);
        // Compares bus and address together, since an address identifies a device only within its
        // bus.
        for (ssize_t i = 0; i < count && found == nullptr; ++i)
            if (usb.libusb_get_device_address(list[i]) == address && usb.libusb_get_bus_number(list[i]) == buses[camera])
                found = usb.libusb_ref_device(list[i]);
        // The 1 drops the reference the list holds on each device. The device that was found
        // survives because its own reference was taken before this call.
        usb.libusb_free_device_list(list, 1);
        return found;
    }

    // Opens a camera and claims interface 0.
    libusb_device_handle* Open(int camera)
    {
        libusb_device* device = Find(camera);
        EXPECT_NE(nullptr, device);
        if (device == nullptr)
            return nullptr;
        libusb_device_handle* handle = nullptr;
        EXPECT_EQ(0, usb.libusb_open(device, &handle));
        // An open handle holds its own reference to the device, so the one from Find() can go at
        // once. If the open failed, this keeps the device from showing up as a leak.
        usb.libusb_unref_device(device);
        if (handle != nullptr) {
            // A failed claim marks the test as failed but still returns the handle, so the caller
            // can close it. Null comes back only when the device was not found or not opened.
            EXPECT_EQ(0, usb.libusb_claim_interface(handle, 0));
        }
        return handle;
    }

    // emplace destroys a loop that is already there, which joins its thread, before it starts the
    // new one. Two loops of this fixture therefore never overlap.
    void StartEventLoop() { loop.emplace(usb, context); }

    // Handles events on this thread until the condition holds (bounded).
    bool HandleEventsUntil(const std::function<bool()>& condition)
    {
        // The condition is checked before the deadline and before any event is handled, so one
        // that already holds returns true without running a callback. Each turn waits up to 10 ms,
        // and the steady clock keeps the limit independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            timeval tv{0, 10000};
            usb.libusb_handle_events_timeout_completed(context, &tv, nullptr);
        }
        return true;
    }

    FakeUsbCounters Counters()
    {
        FakeUsbCounters counters;
        fake->counters(&counters);
        return counters;
    }

    std::string LastMisuse()
    {
        char text[512];
        fake->last_misuse(text, sizeof text);
        return text;
    }

    // Bound when the fixture is constructed, before SetUp has checked whether loading worked. Its
    // pointers may be used only after that check has passed.
    const LibUsb& usb = Load().usb;
    const FakeUsbControl* fake = nullptr;
    libusb_context* context = nullptr;
    std::optional<EventLoop> loop;
    // Bus number by camera id, kept here because fake->device_address() answers the address
    // without the bus.
    std::map<int, int> buses;
};

// ---- devices and descriptors ----------------------------------------------------------------------

TEST_F(FakeUsb, ListsPluggedCamerasWithBusAddressAndDescriptor)
{
    FakeUsbCamera first = Camera(0x1111);
    first.product_id = 0x2222;
    first.bus_number = 2;
    first.port_number = 4;
    // A fixed, non-zero address makes the expected value below independent of which address would
    // have been free.
    first.device_address = 7;
    first.device_class = 0xEF;
    const int a = Add(first);
    FakeUsbCamera second = Camera(0x3333);
    // With an endpoint of 1024-byte packets the camera is expected to report super speed further
    // down, where the 512-byte default reports high speed.
    second.endpoints[1].max_packet_size = 1024;
    const int b = Add(second, false);

    libusb_device** list = nullptr;
    ASSERT_EQ(1, usb.libusb_get_device_list(context, &list));
    // libusb ends the list with a null pointer after the last device, so an array for one camera
    // has two entries.
    EXPECT_EQ(nullptr, list[1]);
    EXPECT_EQ(2, usb.libusb_get_bus_number(list[0]));
    EXPECT_EQ(7, usb.libusb_get_device_address(list[0]));
    EXPECT_EQ(4, usb.libusb_get_port_number(list[0]));
    EXPECT_EQ(LIBUSB_SPEED_HIGH, usb.libusb_get_device_speed(list[0]));
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(0, usb.libusb_get_device_descriptor(list[0], &descriptor));
    EXPECT_EQ(LIBUSB_DT_DEVICE, descriptor.bDescriptorType);
    EXPECT_EQ(0x1111, descriptor.idVendor);
    EXPECT_EQ(0x2222, descriptor.idProduct);
    EXPECT_EQ(0xEF, descriptor.bDeviceClass);
    EXPECT_EQ(1, descriptor.iManufacturer);
    EXPECT_EQ(2, descriptor.iProduct);
    EXPECT_EQ(3, descriptor.iSerialNumber);
    EXPECT_EQ(1, descriptor.bNumConfigurations);
    usb.libusb_free_device_list(list, 1);

    ASSERT_EQ(0, fake->plug(b));
    EXPECT_EQ(LIBUSB_ERROR_BUSY, fake->plug(b));
    libusb_device* device = Find(b);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(LIBUSB_SPEED_SUPER, usb.libusb_get_device_speed(device));
    EXPECT_EQ(1, usb.libusb_get_bus_number(device));
    usb.libusb_unref_device(device);
    // Plugging in the second camera must not move the first to another address.
    EXPECT_EQ(7, fake->device_address(a));
}

TEST_F(FakeUsb, DeviceReferencesAreCountedSoLeaksShow)
{
    Add(Camera());
    Add(Camera(0x4444));
    EXPECT_EQ(2, Counters().devices); // the context's own list

    libusb_device** list = nullptr;
    ASSERT_EQ(2, usb.libusb_get_device_list(context, &list));
    EXPECT_EQ(1, Counters().device_lists);
    // This extra reference keeps the object alive through both list calls and the exit of the
    // context.
    libusb_device* kept = usb.libusb_ref_device(list[0]);
    usb.libusb_free_device_list(list, 1);
    EXPECT_EQ(0, Counters().device_lists);

    // Freed without unreferencing, the list leaves its references behind.
    ASSERT_EQ(2, usb.libusb_get_device_list(context, &list));
    // The pointers are saved before the array goes. Freeing with 0 releases only the array, so
    // each device keeps the reference that the list took and the test now owes two unreferences.
    libusb_device* first = list[0];
    libusb_device* second = list[1];
    usb.libusb_free_device_list(list, 0);

    usb.libusb_exit(context);
    context = nullptr;
    EXPECT_EQ(0, Counters().contexts);
    // The counter counts objects, not references. Of the two objects left, the one in kept has two
    // references and the other has one, so dropping first and second leaves one object, and
    // dropping kept leaves none.
    EXPECT_EQ(2, Counters().devices); // kept twice and first/second once each
    usb.libusb_unref_device(first);
    usb.libusb_unref_device(second);
    EXPECT_EQ(1, Counters().devices);
    usb.libusb_unref_device(kept);
    EXPECT_EQ(0, Counters().devices);
}

TEST_F(FakeUsb, UnpluggedDeviceStaysReadableButIsGoneAndReplugGivesANewDevice)
{
    const int id = Add(Camera());
    libusb_device* device = Find(id);
    ASSERT_NE(nullptr, device);
    const int address = usb.libusb_get_device_address(device);

    ASSERT_EQ(0, fake->unplug(id));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, fake->unplug(id));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, fake->device_address(id));
    libusb_device** list = nullptr;
    EXPECT_EQ(0, usb.libusb_get_device_list(context, &list));
    usb.libusb_free_device_list(list, 1);

    libusb_device_descriptor descriptor{};
    // The device descriptor and the configuration by index are still readable after the unplug,
    // while the active configuration and an open need the device to be present.
    EXPECT_EQ(0, usb.libusb_get_device_descriptor(device, &descriptor));
    EXPECT_EQ(0x1234, descriptor.idVendor);
    libusb_config_descriptor* config = nullptr;
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb.libusb_get_active_config_descriptor(device, &config));
    ASSERT_EQ(0, usb.libusb_get_config_descriptor(device, 0, &config));
    usb.libusb_free_config_descriptor(config);
    libusb_device_handle* handle = nullptr;
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb.libusb_open(device, &handle));

    ASSERT_EQ(0, fake->plug(id));
    EXPECT_NE(address, fake->device_address(id));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb.libusb_open(device, &handle)); // the old one stays gone
    libusb_device* again = Find(id);
    ASSERT_NE(nullptr, again);
    // Comparing the pointers proves something only because the old device is still referenced: its
    // memory cannot have been reused for the new object. The reference is dropped at the end of
    // the test for that reason.
    EXPECT_NE(device, again);
    EXPECT_EQ(0, usb.libusb_open(again, &handle));
    usb.libusb_close(handle);
    usb.libusb_unref_device(again);
    usb.libusb_unref_device(device);
}

TEST_F(FakeUsb, ConfigurationDescriptorDescribesInterfaceZeroWithTheCamerasEndpoints)
{
    FakeUsbCamera camera = Camera();
    // Only the first three endpoint entries count; the defaults left in the remaining slots must
    // not appear in the descriptor.
    camera.endpoint_count = 3;
    camera.endpoints[0] = {0x81, LIBUSB_TRANSFER_TYPE_BULK, 1024};
    camera.endpoints[1] = {0x02, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64};
    // A maximum packet size of 0 is passed through to the host unchanged, so a client's handling
    // of such an endpoint can be tested.
    camera.endpoints[2] = {0x83, LIBUSB_TRANSFER_TYPE_BULK, 0};
    const int id = Add(camera);
    libusb_device* device = Find(id);
    ASSERT_NE(nullptr, device);

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(0, usb.libusb_get_active_config_descriptor(device, &config));
    EXPECT_EQ(1, Counters().config_descriptors);
    EXPECT_EQ(1, config->bConfigurationValue);
    ASSERT_EQ(1, config->bNumInterfaces);
    ASSERT_EQ(1, config->interface[0].num_altsetting);
    // Refers into the memory of config, so it is valid only until libusb_free_config_descriptor
    // below.
    const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
    EXPECT_EQ(0, setting.bInterfaceNumber);
    EXPECT_EQ(0xFF, setting.bInterfaceClass);
    ASSERT_EQ(3, setting.bNumEndpoints);
    EXPECT_EQ(0x81, setting.endpoint[0].bEndpointAddress);
    // The low two bits of bmAttributes hold the transfer type; the mask leaves out the other bits.
    EXPECT_EQ(LIBUSB_TRANSFER_TYPE_BULK, setting.endpoint[0].bmAttributes & 3);
    EXPECT_EQ(1024, setting.endpoint[0].wMaxPacketSize);
    EXPECT_EQ(0x02, setting.endpoint[1].bEndpointAddress);
    EXPECT_EQ(LIBUSB_TRANSFER_TYPE_INTERRUPT, setting.endpoint[1].bmAttributes & 3);
    EXPECT_EQ(0, setting.endpoint[2].wMaxPacketSize);
    usb.libusb_free_config_descriptor(config);
    EXPECT_EQ(0, Counters().config_descriptors);

    // The camera has one configuration, so index 0 is the only one that exists and index 1 is
    // refused.
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_get_config_descriptor(device, 1, &config));
    ASSERT_EQ(0, fake->set_fault(id, FAKEUSB_CALL_GET_CONFIG_DESCRIPTOR, LIBUSB_ERROR_IO));
    EXPECT_EQ(LIBUSB_ERROR_IO, usb.libusb_get_active_config_descriptor(device, &config));
    EXPECT_EQ(0, Counters().config_descriptors);
    usb.libusb_unref_device(device);
}

TEST_F(FakeUsb, StringDescriptorsAsTheRealLibraryReadsThem)
{
    const int id = Add(Camera());
    fake->set_string(id, 4, "Zo\xC3\xAB \xF0\x9F\x93\xB7");       // two-byte and four-byte UTF-8
    fake->set_string(id, 5, std::string(200, 'x').c_str()); // longer than a descriptor holds
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);

    // The length is the size of the caller's buffer, terminator included: 5 bytes hold "Test" and
    // its zero, so the result is 4. Non-ASCII text is counted in UTF-16 units, each becoming one
    // '?'. For index 4 that makes 2 letters, 1 unit for the two-byte character, 1 space and 2
    // units for the four-byte character, 6 in total.
    struct Case {
        uint8_t index;
        int length;
        int result;
        const char* text;
    } const cases[] = {
        {0, 64, LIBUSB_ERROR_INVALID_PARAM, ""}, // the language table is no string
        {3, 64, 12, "000000000001"},
        {1, 64, 17, "Test Manufacturer"},
        {1, 5, 4, "Test"}, // truncated, always terminated
        {4, 64, 6, "Zo? ??"},
        {9, 64, LIBUSB_ERROR_PIPE, ""}, // no such string: the device stalls
    };
    for (const Case& c : cases) {
        unsigned char text[256] = {};
        EXPECT_EQ(c.result, usb.libusb_get_string_descriptor_ascii(handle, c.index, text, c.length))
            << "index " << int(c.index);
        // On an error only the result code is checked, as the buffer then holds no string to
        // compare.
        if (c.result >= 0) {
            EXPECT_STREQ(c.text, reinterpret_cast<char*>(text)) << "index " << int(c.index);
        }
    }
    unsigned char text[256] = {};
    // A descriptor's length fits in one byte, so it is at most 255. Two bytes go to its header and
    // two to each UTF-16 unit, which leaves room for (255 - 2) / 2 = 126 of the 200 characters.
    EXPECT_EQ(126, usb.libusb_get_string_descriptor_ascii(handle, 5, text, sizeof text));

    // Removes the text but not the index in the device descriptor, so a host that follows
    // iSerialNumber meets a stall instead of an empty string.
    fake->set_string(id, 3, nullptr);
    EXPECT_EQ(LIBUSB_ERROR_PIPE, usb.libusb_get_string_descriptor_ascii(handle, 3, text, sizeof text));
    fake->unplug(id);
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb.libusb_get_string_descriptor_ascii(handle, 1, text, sizeof text));
    usb.libusb_close(handle);
}

// ---- handles ------------------------------------------------------------------------------------

TEST_F(FakeUsb, OpenClaimAndReleaseFollowTheDocumentedRules)
{
    const int id = Add(Camera());
    libusb_device* device = Find(id);
    ASSERT_NE(nullptr, device);
    libusb_device_handle* first = nullptr;
    libusb_device_handle* second = nullptr;
    ASSERT_EQ(0, usb.libusb_open(device, &first));
    ASSERT_EQ(0, usb.libusb_open(device, &second));
    usb.libusb_unref_device(device); // the handles keep it
    EXPECT_EQ(2, Counters().handles);
    // Two handles share one device object, so the count is 1 although several references are held
    // on it.
    EXPECT_EQ(1, Counters().devices);

    EXPECT_EQ(0, usb.libusb_claim_interface(first, 0));
    EXPECT_EQ(0, usb.libusb_claim_interface(first, 0)); // again: nothing to do
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_claim_interface(first, 1));
    // Interface 0 belongs to one handle at a time. The second handle gets BUSY for the claim and
    // NOT_FOUND for a release or an alternate setting, because those need a claim of its own.
    EXPECT_EQ(LIBUSB_ERROR_BUSY, usb.libusb_claim_interface(second, 0));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_release_interface(second, 0));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_set_interface_alt_setting(second, 0, 0));
    EXPECT_EQ(0, usb.libusb_set_interface_alt_setting(first, 0, 0));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_set_interface_alt_setting(first, 0, 1));
    // The configuration cannot be changed while an interface is claimed. The same call succeeds
    // below, after the release.
    EXPECT_EQ(LIBUSB_ERROR_BUSY, usb.libusb_set_configuration(first, 1));
    EXPECT_EQ(0, usb.libusb_release_interface(first, 0));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_release_interface(first, 0));
    EXPECT_EQ(0, usb.libusb_set_configuration(first, 1));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_set_configuration(first, 2));
    // Succeeds only because the first handle has released the interface, which shows that a
    // release gives it up for other handles too.
    EXPECT_EQ(0, usb.libusb_claim_interface(second, 0));

    usb.libusb_close(first);
    usb.libusb_close(second);
    EXPECT_EQ(0, Counters().handles);
    EXPECT_EQ(1, Counters().devices); // only the context's list
}

TEST_F(FakeUsb, FaultSwitchesMakeDeviceCallsFail)
{
    const int id = Add(Camera());
    libusb_device* device = Find(id);
    ASSERT_NE(nullptr, device);
    libusb_device_handle* handle = nullptr;

    // No permission for the device node.
    ASSERT_EQ(0, fake->set_fault(id, FAKEUSB_CALL_OPEN, LIBUSB_ERROR_ACCESS));
    EXPECT_EQ(LIBUSB_ERROR_ACCESS, usb.libusb_open(device, &handle));
    // A refused open must leave no handle behind for the caller to close.
    EXPECT_EQ(0, Counters().handles);
    ASSERT_EQ(0, fake->set_fault(id, FAKEUSB_CALL_OPEN, 0));
    ASSERT_EQ(0, usb.libusb_open(device, &handle));

    ASSERT_EQ(0, fake->set_fault(0, FAKEUSB_CALL_CLAIM_INTERFACE, LIBUSB_ERROR_BUSY)); // every camera
    EXPECT_EQ(LIBUSB_ERROR_BUSY, usb.libusb_claim_interface(handle, 0));
    ASSERT_EQ(0, fake->set_fault(0, FAKEUSB_CALL_CLAIM_INTERFACE, 0));

    // Unplugged just as the claim begins: the claim meets a device that has gone.
    ASSERT_EQ(0, fake->set_fault(id, FAKEUSB_CALL_CLAIM_INTERFACE, FAKEUSB_FAULT_UNPLUG));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb.libusb_claim_interface(handle, 0));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, fake->device_address(id));
    // The fault cleared itself after one call, so this second failure comes from the missing
    // device and not from the fault.
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb.libusb_claim_interface(handle, 0));
    usb.libusb_close(handle);
    usb.libusb_unref_device(device);

    // Initialisation is not tied to a camera, so its fault is accepted for camera 0 only. The
    // unplug fault is the reverse: it needs one particular camera to unplug.
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, fake->set_fault(id, FAKEUSB_CALL_INIT, LIBUSB_ERROR_OTHER));
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, fake->set_fault(0, FAKEUSB_CALL_OPEN, FAKEUSB_FAULT_UNPLUG));
}

TEST_F(FakeUsb, InitCanFailAndTheDefaultContextIsShared)
{
    ASSERT_EQ(0, fake->set_fault(0, FAKEUSB_CALL_INIT, LIBUSB_ERROR_OTHER));
    libusb_context* second = nullptr;
    EXPECT_EQ(LIBUSB_ERROR_OTHER, usb.libusb_init(&second));
    EXPECT_EQ(nullptr, second);
    // The one context is the fixture's own; the failed call added none.
    EXPECT_EQ(1, Counters().contexts);
    ASSERT_EQ(0, fake->set_fault(0, FAKEUSB_CALL_INIT, 0));

    // Two initialisations with null share one default context, so the count goes from 1 to 2 and
    // not to 3. The first exit only gives back one use; the second removes the context.
    ASSERT_EQ(0, usb.libusb_init(nullptr));
    ASSERT_EQ(0, usb.libusb_init(nullptr));
    EXPECT_EQ(2, Counters().contexts);
    usb.libusb_exit(nullptr);
    EXPECT_EQ(2, Counters().contexts);
    usb.libusb_exit(nullptr);
    EXPECT_EQ(1, Counters().contexts);

    ASSERT_EQ(0, fake->set_fault(0, FAKEUSB_CALL_GET_DEVICE_LIST, LIBUSB_ERROR_NO_MEM));
    libusb_device** list = nullptr;
    EXPECT_EQ(LIBUSB_ERROR_NO_MEM, usb.libusb_get_device_list(context, &list));
    // This fault and the one for the device list stay set when the test ends. The reset in
    // TearDown clears them.
    ASSERT_EQ(0, fake->set_fault(0, FAKEUSB_CALL_ALLOC_TRANSFER, LIBUSB_ERROR_NO_MEM));
    EXPECT_EQ(nullptr, usb.libusb_alloc_transfer(0));
}

// ---- transfers ----------------------------------------------------------------------------------

TEST_F(FakeUsb, OutTransferReachesTheCameraAndCompletesOnTheEventThread)
{
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    {
        // The inner scope frees the transfer before the count of allocated transfers is expected
        // to be 0.
        Bulk out(usb, handle, 0x01, 10);
        std::memcpy(out.buffer.data(), "0123456789", 10);
        ASSERT_EQ(0, out.Submit());
        // A record in flight cannot be submitted again until it has completed.
        EXPECT_EQ(LIBUSB_ERROR_BUSY, out.Submit());
        char data[16] = {};
        // The bytes reach the camera without any event handling on the host. This separates the
        // device having taken the data from the host learning about it, which the next two checks
        // rely on.
        ASSERT_EQ(10, fake->read_out(id, 0x01, data, sizeof data, kWaitMs));
        EXPECT_EQ("0123456789", std::string(data, 10));
        EXPECT_EQ(0, out.done.Calls()); // nobody has handled events yet
        EXPECT_EQ(1, Counters().transfers_in_flight);

        StartEventLoop();
        ASSERT_TRUE(out.done.Wait());
        EXPECT_EQ(loop->Id(), out.done.thread);
        EXPECT_EQ(LIBUSB_TRANSFER_COMPLETED, out.done.status);
        EXPECT_EQ(10, out.done.actual);
        EXPECT_EQ(0, Counters().transfers_in_flight);
        // With a timeout of 0 this answers at once; the 0 shows that the bytes were delivered only
        // once.
        EXPECT_EQ(0, fake->read_out(id, 0x01, data, sizeof data, 0));
    }
    EXPECT_EQ(0, Counters().transfers);
    usb.libusb_close(handle);
}

TEST_F(FakeUsb, InTransfersEndWhenFullOrOnAShortPacket)
{
    struct Queued {
        size_t length;
        int flags;
    };
    // Packets here are 512 bytes. 600 bytes arrive as 512 + 88, and the short packet ends the
    // transfer. 1024 bytes into a 2048-byte buffer are two full packets and leave it open, until
    // 10 more bytes end it at 1034 or a zero-length packet ends it at 1024. A 512-byte packet into
    // 100 bytes of room fills the room and reports an overflow.
    struct Case {
        const char* name;
        int transferLength;
        std::vector<Queued> queued;
        int actual;
        libusb_transfer_status status;
    } const cases[] = {
        {"short packet", 1024, {{600, 0}}, 600, LIBUSB_TRANSFER_COMPLETED},
        {"buffer filled", 1024, {{1024, 0}}, 1024, LIBUSB_TRANSFER_COMPLETED},
        {"full packets go on", 2048, {{1024, 0}, {10, 0}}, 1034, LIBUSB_TRANSFER_COMPLETED},
        {"zero-length packet ends", 2048, {{1024, FAKEUSB_IN_ZLP}}, 1024, LIBUSB_TRANSFER_COMPLETED},
        {"zero-length data", 512, {{0, 0}}, 0, LIBUSB_TRANSFER_COMPLETED},
        {"packet larger than room", 100, {{512, 0}}, 100, LIBUSB_TRANSFER_OVERFLOW},
    };
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    StartEventLoop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bulk in(usb, handle, 0x81, c.transferLength);
        ASSERT_EQ(0, in.Submit());
        std::string sent;
        for (const Queued& q : c.queued) {
            // Checked before every piece of data, so a transfer that ended early on full packets
            // would fail here, before the next piece is queued.
            EXPECT_EQ(0, in.done.Calls());
            // The fill letter follows from the bytes sent so far, so the pieces differ: the first
            // is all 'a', and the one after 1024 bytes is 'k', since 1024 % 26 = 10.
            const std::string data(q.length, static_cast<char>('a' + sent.size() % 26));
            ASSERT_EQ(0, fake->queue_in(id, 0x81, data.data(), data.size(), q.flags));
            sent += data;
        }
        ASSERT_TRUE(in.done.Wait());
        EXPECT_EQ(c.status, in.done.status);
        EXPECT_EQ(c.actual, in.done.actual);
        EXPECT_EQ(sent.substr(0, static_cast<size_t>(c.actual)), in.Received());
        EXPECT_EQ(loop->Id(), in.done.thread);
    }
    usb.libusb_close(handle);
}

TEST_F(FakeUsb, InDataThatDoesNotFitWaitsForTheNextTransfer)
{
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    std::string data(1000, 'x');
    // The pattern repeats every 251 bytes, which does not divide 512. Byte 512 is 10 and not 0, so
    // a second transfer that started over from the beginning would not match.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    ASSERT_EQ(0, fake->queue_in(id, 0x81, data.data(), data.size(), 0));
    FakeUsbEndpointStats stats{};
    ASSERT_EQ(0, fake->endpoint_stats(id, 0x81, &stats));
    EXPECT_EQ(1000u, stats.in_bytes_waiting);

    // The first transfer fills up with 512 bytes and leaves 488. The second takes those and ends
    // on the short packet.
    Bulk first(usb, handle, 0x81, 512);
    Bulk second(usb, handle, 0x81, 512);
    ASSERT_EQ(0, first.Submit());
    ASSERT_EQ(0, second.Submit());
    ASSERT_TRUE(HandleEventsUntil([&] { return first.done.Calls() == 1 && second.done.Calls() == 1; }));
    EXPECT_EQ(data.substr(0, 512), first.Received());
    EXPECT_EQ(data.substr(512), second.Received());
    ASSERT_EQ(0, fake->endpoint_stats(id, 0x81, &stats));
    EXPECT_EQ(2, stats.submitted);
    EXPECT_EQ(0, stats.queued);
    // The length that was asked for, not the 488 bytes received.
    EXPECT_EQ(512, stats.last_length);
    usb.libusb_close(handle);
}

TEST_F(FakeUsb, ScriptedOutcomesCompleteWithTheirStatus)
{
    struct Case {
        unsigned char endpoint;
        int outcome;
        int value;
        libusb_transfer_status status;
        int actual;
    } const cases[] = {
        {0x01, FAKEUSB_OUTCOME_SHORT, 4, LIBUSB_TRANSFER_COMPLETED, 4},
        {0x01, FAKEUSB_OUTCOME_STATUS, LIBUSB_TRANSFER_STALL, LIBUSB_TRANSFER_STALL, 0},
        {0x81, FAKEUSB_OUTCOME_STATUS, LIBUSB_TRANSFER_ERROR, LIBUSB_TRANSFER_ERROR, 0},
        {0x81, FAKEUSB_OUTCOME_STATUS, LIBUSB_TRANSFER_OVERFLOW, LIBUSB_TRANSFER_OVERFLOW, 0},
        {0x81, FAKEUSB_OUTCOME_STATUS, LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_TRANSFER_NO_DEVICE, 0},
        {0x02, FAKEUSB_OUTCOME_STATUS, LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_TRANSFER_TIMED_OUT, 0},
    };
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    StartEventLoop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // An outcome applies to the next transfer submitted on the endpoint, so it has to be
        // scripted before Submit().
        ASSERT_EQ(0, fake->script_transfer(id, c.endpoint, c.outcome, c.value));
        Bulk transfer(usb, handle, c.endpoint, 10);
        ASSERT_EQ(0, transfer.Submit());
        ASSERT_TRUE(transfer.done.Wait());
        EXPECT_EQ(c.status, transfer.done.status);
        EXPECT_EQ(c.actual, transfer.done.actual);
    }
    char data[16];
    // Two scripted transfers went out on this endpoint: the short one delivered 4 of its 10 bytes,
    // and the stalled one delivered none.
    EXPECT_EQ(4, fake->read_out(id, 0x01, data, sizeof data, 0)); // the short one only

    // The next transfer is ordinary again.
    Bulk out(usb, handle, 0x01, 3);
    ASSERT_EQ(0, out.Submit());
    ASSERT_TRUE(out.done.Wait());
    EXPECT_EQ(3, out.done.actual);
    // A short outcome is for OUT endpoints only. The next call names an endpoint the camera does
    // not have: its IN endpoints are 0x81 to 0x83.
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, fake->script_transfer(id, 0x81, FAKEUSB_OUTCOME_SHORT, 1));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, fake->script_transfer(id, 0x8F, FAKEUSB_OUTCOME_WITHHOLD, 0));
    usb.libusb_close(handle);
}

TEST_F(FakeUsb, CancelledTransferCompletesAsCancelledAndOnlyThenMayBeFreed)
{
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(0, fake->script_transfer(id, 0x01, FAKEUSB_OUTCOME_WITHHOLD, 0));
    // The device never answers this transfer, so the one submitted behind it stays queued as well.
    // That makes the state before the cancel predictable.
    Bulk withheld(usb, handle, 0x01, 8);
    Bulk behind(usb, handle, 0x01, 8);
    ASSERT_EQ(0, withheld.Submit());
    ASSERT_EQ(0, behind.Submit());
    ASSERT_EQ(2, fake->wait_queued(id, 0x01, 2, kWaitMs)); // the first holds back the second

    ASSERT_EQ(0, usb.libusb_cancel_transfer(withheld.record));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_cancel_transfer(withheld.record)); // already cancelling
    // A cancel is only a request. The record and buffer stay in use until the callback has run, so
    // both transfers still count as in flight.
    EXPECT_EQ(2, Counters().transfers_in_flight); // cancelled, but not yet completed
    // Removing the withheld transfer lets the one behind it be served, so a single wait covers
    // both completions.
    ASSERT_TRUE(HandleEventsUntil([&] { return withheld.done.Calls() == 1 && behind.done.Calls() == 1; }));
    EXPECT_EQ(LIBUSB_TRANSFER_CANCELLED, withheld.done.status);
    EXPECT_EQ(0, withheld.done.actual);
    EXPECT_EQ(LIBUSB_TRANSFER_COMPLETED, behind.done.status);
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_cancel_transfer(withheld.record)); // complete
    EXPECT_EQ(0, Counters().transfers_in_flight);

    // Data that arrived before the cancel is reported with it.
    Bulk in(usb, handle, 0x81, 2048);
    ASSERT_EQ(0, in.Submit());
    const std::string data(512, 'd'); // one full packet: the transfer goes on
    ASSERT_EQ(0, fake->queue_in(id, 0x81, data.data(), data.size(), 0));
    ASSERT_EQ(0, usb.libusb_cancel_transfer(in.record));
    ASSERT_TRUE(HandleEventsUntil([&] { return in.done.Calls() == 1; }));
    EXPECT_EQ(LIBUSB_TRANSFER_CANCELLED, in.done.status);
    EXPECT_EQ(512, in.done.actual);

    // A transfer the device finished but event handling has not reaped yet is still cancelled.
    Bulk reaped(usb, handle, 0x01, 4);
    ASSERT_EQ(0, reaped.Submit());
    // With a count of 0 there is nothing to wait for, so the answer 0 shows that the device has
    // already finished with the transfer while its callback is still to come.
    ASSERT_EQ(0, fake->wait_queued(id, 0x01, 0, kWaitMs));
    ASSERT_EQ(0, usb.libusb_cancel_transfer(reaped.record));
    ASSERT_TRUE(HandleEventsUntil([&] { return reaped.done.Calls() == 1; }));
    EXPECT_EQ(LIBUSB_TRANSFER_CANCELLED, reaped.done.status);
    // The status says cancelled although all 4 bytes went out. A client must look at the actual
    // length to know what was transferred.
    EXPECT_EQ(4, reaped.done.actual);

    ASSERT_EQ(0, fake->set_fault(id, FAKEUSB_CALL_CANCEL_TRANSFER, LIBUSB_ERROR_OTHER));
    ASSERT_EQ(0, fake->script_transfer(id, 0x01, FAKEUSB_OUTCOME_WITHHOLD, 0));
    Bulk stuck(usb, handle, 0x01, 4);
    ASSERT_EQ(0, stuck.Submit());
    EXPECT_EQ(LIBUSB_ERROR_OTHER, usb.libusb_cancel_transfer(stuck.record));
    // While the fault is set the cancel does nothing to the transfer. It is lifted and the cancel
    // repeated so that the transfer completes before its Bulk frees it.
    ASSERT_EQ(0, fake->set_fault(id, FAKEUSB_CALL_CANCEL_TRANSFER, 0));
    ASSERT_EQ(0, usb.libusb_cancel_transfer(stuck.record));
    ASSERT_TRUE(HandleEventsUntil([&] { return stuck.done.Calls() == 1; }));
    usb.libusb_close(handle);
}

TEST_F(FakeUsb, TransferTimeoutAndFlagsAreHonoured)
{
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    StartEventLoop();

    Bulk timed(usb, handle, 0x81, 512);
    // In milliseconds. It is set after the constructor has filled the record with 0 and before the
    // submission.
    timed.record->timeout = 20;
    // Taken before the submission, so the elapsed time includes the whole timeout and the lower
    // bound holds on a slow machine too.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, timed.Submit());
    ASSERT_TRUE(timed.done.Wait());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(LIBUSB_TRANSFER_TIMED_OUT, timed.done.status);

    Bulk strict(usb, handle, 0x81, 512);
    // Turns a short read into an error: 3 bytes into a 512-byte buffer would otherwise complete
    // normally. The 3 bytes are still counted.
    strict.record->flags = LIBUSB_TRANSFER_SHORT_NOT_OK;
    ASSERT_EQ(0, strict.Submit());
    ASSERT_EQ(0, fake->queue_in(id, 0x81, "abc", 3, 0));
    ASSERT_TRUE(strict.done.Wait());
    EXPECT_EQ(LIBUSB_TRANSFER_ERROR, strict.done.status);
    EXPECT_EQ(3, strict.done.actual);

    Completion done;
    libusb_transfer* record = usb.libusb_alloc_transfer(0);
    // Comes from malloc because LIBUSB_TRANSFER_FREE_BUFFER makes the library release it with
    // free(). With both flags set, the library owns buffer and record after the submission, and
    // the test must not touch either again.
    auto* buffer = static_cast<unsigned char*>(std::malloc(4));
    std::memcpy(buffer, "free", 4);
    libusb_fill_bulk_transfer(record, handle, 0x02, buffer, 4, &Completion::Callback, &done, 0);
    record->flags = LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER;
    ASSERT_EQ(0, usb.libusb_submit_transfer(record));
    ASSERT_TRUE(done.Wait());
    loop.reset(); // the transfer is freed after its callback returns, on the event thread
    // The two left are timed and strict, which are still in scope; the third has freed itself.
    EXPECT_EQ(2, Counters().transfers);
    usb.libusb_close(handle);
}

TEST_F(FakeUsb, UnplugCompletesTransfersWithNoDeviceAndRefusesNewOnes)
{
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    StartEventLoop();
    Bulk in(usb, handle, 0x81, 512);
    ASSERT_EQ(0, in.Submit());
    ASSERT_EQ(1, fake->wait_queued(id, 0x81, 1, kWaitMs));

    ASSERT_EQ(0, fake->unplug(id));
    ASSERT_TRUE(in.done.Wait());
    EXPECT_EQ(LIBUSB_TRANSFER_NO_DEVICE, in.done.status);
    EXPECT_EQ(loop->Id(), in.done.thread);
    // The record is reused on the same handle, so the refusal is due to the device being gone and
    // not to a transfer in flight.
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, in.Submit());
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb.libusb_release_interface(handle, 0));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, fake->queue_in(id, 0x81, "x", 1, 0));

    ASSERT_EQ(0, fake->plug(id)); // a handle from before stays dead
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, in.Submit());
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb.libusb_claim_interface(handle, 0));
    usb.libusb_close(handle);

    // Unplugged just as a submission begins.
    handle = Open(id);
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(0, fake->set_fault(id, FAKEUSB_CALL_SUBMIT_TRANSFER, FAKEUSB_FAULT_UNPLUG));
    Bulk out(usb, handle, 0x01, 4);
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, out.Submit());
    // Confirms that the fault really unplugged the camera and did not merely return the error. The
    // refused transfer was never in flight, so its Bulk can free it without a cancel.
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, fake->device_address(id));
    usb.libusb_close(handle);
}

class FakeUsbCancelAfterUnplug : public FakeUsb, public ::testing::WithParamInterface<bool> {};

// No event loop runs here. The transfer lost to the unplug must still be waiting for its callback
// when it is cancelled; a loop could complete it first, and the cancel would then find nothing.
TEST_P(FakeUsbCancelAfterUnplug, CancelOfATransferLostToTheUnplugFollowsTheSwitch)
{
    const bool cancelFails = GetParam();
    fake->set_cancel_fails_when_unplugged(cancelFails ? 1 : 0);
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    Bulk in(usb, handle, 0x81, 512);
    ASSERT_EQ(0, in.Submit());
    ASSERT_EQ(0, fake->unplug(id));
    EXPECT_EQ(cancelFails ? LIBUSB_ERROR_NO_DEVICE : 0, usb.libusb_cancel_transfer(in.record));
    // The first cancel counts under both settings, even when it answered an error, so the second
    // finds nothing left to cancel.
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb.libusb_cancel_transfer(in.record));
    ASSERT_TRUE(HandleEventsUntil([&] { return in.done.Calls() == 1; }));
    EXPECT_EQ(cancelFails ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_CANCELLED, in.done.status);
    usb.libusb_close(handle);
}

INSTANTIATE_TEST_SUITE_P(Switch, FakeUsbCancelAfterUnplug, ::testing::Bool());

TEST_F(FakeUsb, MisuseIsReportedInsteadOfCorruptingMemory)
{
    // Must come first: by default the misuse below would abort the whole test process. The
    // fixture's reset restores the switch.
    fake->set_misuse_aborts(0);
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(0, fake->script_transfer(id, 0x01, FAKEUSB_OUTCOME_WITHHOLD, 0));
    libusb_transfer* record = usb.libusb_alloc_transfer(0);
    unsigned char byte = 0;
    // Without a callback the completion is seen only through the counters. The single byte on the
    // stack serves as buffer and has to outlive both transfers.
    libusb_fill_bulk_transfer(record, handle, 0x01, &byte, 1, nullptr, nullptr, 0);
    ASSERT_EQ(0, usb.libusb_submit_transfer(record));

    usb.libusb_free_transfer(record);
    EXPECT_EQ(1, fake->misuse_count());
    EXPECT_EQ("libusb_free_transfer of a transfer in flight", LastMisuse());
    // The free was recorded as misuse but put off, so the record still exists and can be
    // cancelled. Once event handling completes it, it is freed, and the pointer must not be used
    // after that.
    EXPECT_EQ(1, Counters().transfers);
    ASSERT_EQ(0, usb.libusb_cancel_transfer(record));
    ASSERT_TRUE(HandleEventsUntil([&] { return Counters().transfers == 0; })); // freed once complete

    libusb_transfer* pending = usb.libusb_alloc_transfer(0);
    ASSERT_EQ(0, fake->script_transfer(id, 0x01, FAKEUSB_OUTCOME_WITHHOLD, 0));
    libusb_fill_bulk_transfer(pending, handle, 0x01, &byte, 1, nullptr, nullptr, 0);
    ASSERT_EQ(0, usb.libusb_submit_transfer(pending));
    usb.libusb_close(handle);
    EXPECT_EQ(2, fake->misuse_count());
    EXPECT_EQ("libusb_close with 1 transfers in flight on a connected device", LastMisuse());
    // The close has taken the transfer out of flight without calling back, so this free is an
    // ordinary one and the misuse count stays at 2.
    usb.libusb_free_transfer(pending); // dropped by the close: no longer in flight
    EXPECT_EQ(2, fake->misuse_count());

    // A deliberate second free of the same pointer. It is reported by name, and the count of live
    // transfers does not go below 0.
    usb.libusb_free_transfer(pending);
    EXPECT_EQ("libusb_free_transfer of an unknown or freed transfer", LastMisuse());
    EXPECT_EQ(0, Counters().transfers);
}

// ---- hotplug ------------------------------------------------------------------------------------

TEST_F(FakeUsb, HotplugCallbacksRunFromEventHandlingForMatchingDevices)
{
    HotplugLog log;
    log.usb = &usb;
    libusb_hotplug_callback_handle callback = 0;
    // Filters on vendor 0x1234 and leaves product and class open. The flags are 0, so only cameras
    // plugged in from now on are reported.
    ASSERT_EQ(0, usb.libusb_hotplug_register_callback(
                     context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, 0x1234,
                     LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &HotplugLog::Callback, &log, &callback));
    EXPECT_EQ(1, Counters().hotplug_callbacks);
    const int camera = Add(Camera());
    Add(Camera(0x9999)); // matches no filter
    EXPECT_TRUE(log.Entries().empty()); // nothing without event handling
    // Saved before the replug, which gives the camera another address; the first two log entries
    // are compared with it.
    const int firstAddress = fake->device_address(camera);

    StartEventLoop();
    ASSERT_TRUE(log.Wait(1));
    ASSERT_EQ(0, fake->replug(camera));
    // The totals add up: one arrival, then a departure and an arrival for the replug, then one
    // more departure for the unplug, which makes 4.
    ASSERT_TRUE(log.Wait(3));
    ASSERT_EQ(0, fake->unplug(camera));
    ASSERT_TRUE(log.Wait(4));
    // Read while the loop exists, since reset() destroys it.
    const std::thread::id eventThread = loop->Id();
    loop.reset();
    const auto entries = log.Entries();
    ASSERT_EQ(4u, entries.size());
    const libusb_hotplug_event expected[] = {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                             LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(expected[i], entries[i].event) << i;
        EXPECT_EQ(0x1234, entries[i].vendor) << i;
        EXPECT_EQ(eventThread, entries[i].thread) << i;
    }
    EXPECT_EQ(firstAddress, entries[0].address);
    // A departing device still shows the address it had while it was plugged in, so a client can
    // match the departure with its arrival.
    EXPECT_EQ(firstAddress, entries[1].address);
    EXPECT_NE(firstAddress, entries[2].address);

    usb.libusb_hotplug_deregister_callback(context, callback);
    EXPECT_EQ(0, Counters().hotplug_callbacks);
    ASSERT_EQ(0, fake->plug(camera));
    // A zero timeout makes one pass over the pending events without waiting.
    timeval tv{0, 0};
    usb.libusb_handle_events_timeout_completed(context, &tv, nullptr);
    EXPECT_EQ(4u, log.Entries().size());
}

TEST_F(FakeUsb, HotplugCallbackAnsweringOneIsDeregisteredAndEnumerateReportsPresentDevices)
{
    Add(Camera());
    HotplugLog log;
    log.usb = &usb;
    log.answer = 1;
    // Devices present are reported at registration, on this thread, and the answer is ignored there.
    ASSERT_EQ(0, usb.libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                                      LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY,
                                                      LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                      &HotplugLog::Callback, &log, nullptr));
    ASSERT_EQ(1u, log.Entries().size());
    EXPECT_EQ(std::this_thread::get_id(), log.Entries()[0].thread);
    EXPECT_EQ(1, Counters().hotplug_callbacks);

    Add(Camera(0x2222));
    Add(Camera(0x3333));
    // The registration logged one entry. The first new arrival logs the second, and its answer of
    // 1 removes the callback, so the arrival of the other new camera is not reported and the log
    // stays at 2.
    ASSERT_TRUE(HandleEventsUntil([&] { return log.Entries().size() == 2; }));
    EXPECT_EQ(0, Counters().hotplug_callbacks);
    timeval tv{0, 0};
    usb.libusb_handle_events_timeout_completed(context, &tv, nullptr);
    EXPECT_EQ(2u, log.Entries().size());

    ASSERT_EQ(0, fake->set_fault(0, FAKEUSB_CALL_HOTPLUG_REGISTER, LIBUSB_ERROR_NOT_SUPPORTED));
    EXPECT_EQ(LIBUSB_ERROR_NOT_SUPPORTED,
              usb.libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                                   LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                   LIBUSB_HOTPLUG_MATCH_ANY, &HotplugLog::Callback, &log, nullptr));
    // The registration fault from above is still set, so this result also shows that bad arguments
    // are refused before the fault applies.
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM,
              usb.libusb_hotplug_register_callback(context, 0, 0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                   LIBUSB_HOTPLUG_MATCH_ANY, &HotplugLog::Callback, &log, nullptr));
}

// The callback is chosen under the stand-in's lock and called without it, as the real library does, so a
// deregistration neither waits for a call in progress nor stops one chosen just before it.
TEST_F(FakeUsb, HotplugDeregistrationNeitherWaitsForNorStopsAChosenCall)
{
    // Stops the event thread at a chosen point: held tells the test that the point is reached, and
    // release lets the thread go on. Both latches open only once, so each case builds a new
    // Blocker.
    struct Blocker {
        bool atGate = false; // held between the choice and the call, else inside the call
        Latch held;
        Latch release;
        std::atomic<int> calls{0};

        static void Gate(void* user)
        {
            // Runs on the event thread after the callback has been chosen, which gives the test
            // time to deregister it before the call.
            auto* self = static_cast<Blocker*>(user);
            self->held.Open();
            self->release.Wait();
        }
        static int LIBUSB_CALL Callback(libusb_context*, libusb_device*, libusb_hotplug_event, void* user)
        {
            auto* self = static_cast<Blocker*>(user);
            ++self->calls;
            // In the gate case the thread has already been held, so the callback only counts the
            // call.
            if (!self->atGate) {
                self->held.Open();
                self->release.Wait();
            }
            return 0;
        }
    };
    struct Case {
        const char* name;
        bool atGate;
    };
    const Case cases[] = {{"deregistered during the call", false}, {"deregistered between choice and call", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Blocker blocker;
        blocker.atGate = c.atGate;
        if (c.atGate)
            fake->set_hotplug_gate(&Blocker::Gate, &blocker);
        libusb_hotplug_callback_handle callback = 0;
        ASSERT_EQ(0, usb.libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                                          LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                          LIBUSB_HOTPLUG_MATCH_ANY, &Blocker::Callback, &blocker,
                                                          &callback));
        StartEventLoop();
        Add(Camera());
        ASSERT_TRUE(blocker.held.Wait());

        // Off the test thread, so that a lock held across the call shows as a bounded failure.
        auto deregistered = std::async(std::launch::async, [&] {
            usb.libusb_hotplug_deregister_callback(context, callback);
            return Counters().hotplug_callbacks;
        });
        // The result is stored and the event thread released before anything is asserted. If the
        // deregistration did wait for the call, it could then finish, and the case would fail
        // instead of hanging.
        const bool returnedWhileHeld = deregistered.wait_for(kWait) == std::future_status::ready;
        blocker.release.Open();
        EXPECT_TRUE(returnedWhileHeld);
        // The callback is gone from the counters as soon as the deregistration returns, even
        // though its call is still to finish or to begin.
        EXPECT_EQ(0, deregistered.get());
        // Joining the loop ensures that neither the gate nor the callback can still use blocker
        // when this round ends and destroys it.
        loop.reset(); // every call has returned
        fake->set_hotplug_gate(nullptr, nullptr);
        // Exactly one call in both cases: deregistering between the choice and the call did not
        // suppress it.
        EXPECT_EQ(1, blocker.calls.load());
    }
}

// ---- event handling -----------------------------------------------------------------------------

TEST_F(FakeUsb, EventHandlingWaitsItsTimeoutAndHonoursTheCompletedFlag)
{
    const int id = Add(Camera());
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    // Uses up the pending arrival of the camera. Otherwise the timed call below could return early
    // because it had an event to handle.
    timeval now{0, 0};
    EXPECT_EQ(0, usb.libusb_handle_events_timeout_completed(context, &now, nullptr)); // the arrival
    timeval tv{0, 30000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, usb.libusb_handle_events_timeout_completed(context, &tv, nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    Bulk out(usb, handle, 0x01, 1);
    ASSERT_EQ(0, out.Submit());
    // A non-zero flag tells the library that what the caller waits for has already happened, so it
    // returns without handling the finished transfer.
    int completed = 1;
    EXPECT_EQ(0, usb.libusb_handle_events_timeout_completed(context, &tv, &completed));
    EXPECT_EQ(0, out.done.Calls()); // returned at once, handling nothing
    completed = 0;
    start = std::chrono::steady_clock::now();
    // Five seconds of timeout against a limit of four: the check can pass only if the call returns
    // on handling the event, not on running out of time.
    timeval longer{5, 0};
    EXPECT_EQ(0, usb.libusb_handle_events_timeout_completed(context, &longer, &completed));
    EXPECT_EQ(1, out.done.Calls());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s); // returned as soon as it handled something

    // 1,000,000 microseconds is one more than tv_usec may hold, as a full second belongs in
    // tv_sec.
    timeval bad{0, 1000000};
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, usb.libusb_handle_events_timeout_completed(context, &bad, nullptr));
    usb.libusb_close(handle);
}

// ---- the device side ----------------------------------------------------------------------------

// A camera that answers every OUT transfer with the reversed bytes on the IN endpoint of the same number.
struct Echo {
    // Must be set before the handler is installed, because OnOut calls through it on the device
    // thread.
    const FakeUsbControl* fake = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> events;
    std::vector<std::thread::id> threads;

    static void OnOut(void* user, int camera, unsigned char endpoint, const unsigned char* data, size_t length)
    {
        auto* self = static_cast<Echo*>(user);
        std::string reply(reinterpret_cast<const char*>(data), length);
        std::reverse(reply.begin(), reply.end());
        // Setting bit 7 turns the OUT address into the IN address of the same number, 0x02 into
        // 0x82. The reply is queued before the mutex is taken, so the control call runs without
        // it.
        self->fake->queue_in(camera, static_cast<unsigned char>(endpoint | 0x80), reply.data(), reply.size(), 0);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->threads.push_back(std::this_thread::get_id());
    }
    static void OnEvent(void* user, int, int event)
    {
        auto* self = static_cast<Echo*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(event);
        self->cv.notify_all();
    }
    // Counts events from the start, so events that came earlier satisfy it without waiting.
    bool WaitEvents(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return events.size() >= count; });
    }
};

TEST_F(FakeUsb, HandlerBehindTheEndpointsAnswersOnItsOwnThread)
{
    Echo echo;
    echo.fake = fake;
    const FakeUsbHandler handler{&Echo::OnOut, &Echo::OnEvent, &echo};
    // Added unplugged so that the handler is in place before the plug and receives the plugged
    // event as its first.
    const int id = Add(Camera(), false);
    ASSERT_EQ(0, fake->set_handler(id, &handler));
    ASSERT_EQ(0, fake->plug(id));
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    StartEventLoop();

    Bulk in(usb, handle, 0x82, 512);
    ASSERT_EQ(0, in.Submit());
    Bulk out(usb, handle, 0x02, 4);
    std::memcpy(out.buffer.data(), "ping", 4);
    ASSERT_EQ(0, out.Submit());
    ASSERT_TRUE(in.done.Wait());
    ASSERT_TRUE(out.done.Wait());
    EXPECT_EQ("gnip", in.Received());

    // Closing the handle without a release still gives the handler the released event, the third
    // of the four expected.
    usb.libusb_close(handle);
    ASSERT_EQ(0, fake->unplug(id));
    ASSERT_TRUE(echo.WaitEvents(4));
    // Removed only after the fourth event has come. The call waits for a handler still running, so
    // echo is no longer in use when the checks read it.
    ASSERT_EQ(0, fake->set_handler(id, nullptr));
    {
        std::lock_guard<std::mutex> lock(echo.mutex);
        const std::vector<int> expected = {FAKEUSB_EVENT_PLUGGED, FAKEUSB_EVENT_INTERFACE_CLAIMED,
                                           FAKEUSB_EVENT_INTERFACE_RELEASED, FAKEUSB_EVENT_UNPLUGGED};
        EXPECT_EQ(expected, echo.events);
        // One OUT transfer leads to one call of OnOut. The checks after it show that the call ran
        // neither on the test thread nor on the event thread.
        ASSERT_EQ(1u, echo.threads.size());
        EXPECT_NE(std::this_thread::get_id(), echo.threads[0]);
        EXPECT_NE(loop->Id(), echo.threads[0]);
    }

    // Without the handler, OUT data waits for the test again.
    ASSERT_EQ(0, fake->plug(id));
    handle = Open(id);
    ASSERT_NE(nullptr, handle);
    Bulk later(usb, handle, 0x02, 3);
    std::memcpy(later.buffer.data(), "abc", 3);
    ASSERT_EQ(0, later.Submit());
    ASSERT_TRUE(later.done.Wait());
    char data[8] = {};
    EXPECT_EQ(3, fake->read_out(id, 0x02, data, sizeof data, kWaitMs));
    usb.libusb_close(handle);
}

// Four IN transfers kept in flight, each resubmitted from its callback as soon as it brings data.
struct RingReader {
    const LibUsb* usb = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::string received;
    // Counts transfers that will not be submitted again. When it equals the number in the ring,
    // none of them is in flight.
    int ended = 0;
    std::vector<libusb_transfer_status> endings;

    // Runs on the event thread. It takes the data first and submits the transfer again afterwards,
    // since the device may overwrite the buffer as soon as the transfer is back in flight.
    static void LIBUSB_CALL Callback(libusb_transfer* transfer)
    {
        auto* self = static_cast<RingReader*>(transfer->user_data);
        bool resubmit = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
                self->received.append(reinterpret_cast<char*>(transfer->buffer),
                                      static_cast<size_t>(transfer->actual_length));
                resubmit = true;
            } else {
                ++self->ended;
                self->endings.push_back(transfer->status);
            }
            self->cv.notify_all();
        }
        // Submitted after the mutex is released, so no library call runs under it. A transfer
        // refused here gets no further callback, so it is counted as ended at this point; it adds
        // no entry to endings, which holds statuses only.
        if (resubmit && self->usb->libusb_submit_transfer(transfer) != 0) {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->ended;
            self->cv.notify_all();
        }
    }

    // The condition runs with the mutex held and gets the reader as its argument. It must read the
    // fields directly, because a call that locks the mutex again would deadlock.
    template <typename Condition> bool Wait(Condition condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return condition(*this); });
    }
};

TEST_F(FakeUsb, TrafficFromSeveralThreadsStaysInOrderUntilTheUnplugEndsIt)
{
    struct Mirror {
        const FakeUsbControl* fake;
        static void OnOut(void* user, int camera, unsigned char endpoint, const unsigned char* data, size_t length)
        {
            static_cast<Mirror*>(user)->fake->queue_in(camera, static_cast<unsigned char>(endpoint | 0x80), data,
                                                       length, FAKEUSB_IN_ZLP);
        }
    } mirror{fake};
    const FakeUsbHandler handler{&Mirror::OnOut, nullptr, &mirror};
    const int id = Add(Camera());
    ASSERT_EQ(0, fake->set_handler(id, &handler));
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    StartEventLoop();

    RingReader reader;
    reader.usb = &usb;
    // Sized once and not changed afterwards, because the transfers keep pointers to these buffers
    // until they are freed.
    std::vector<std::vector<unsigned char>> buffers(4, std::vector<unsigned char>(512));
    std::vector<libusb_transfer*> ring;
    for (auto& buffer : buffers) {
        libusb_transfer* transfer = usb.libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, 0x81, buffer.data(), 512, &RingReader::Callback, &reader, 0);
        ASSERT_EQ(0, usb.libusb_submit_transfer(transfer));
        ring.push_back(transfer);
    }

    // Each message has 8 characters, such as "msg1000;", so 200 of them make 1600 bytes. The
    // writer's steps of 8 therefore end exactly at the end of the string.
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += "msg" + std::to_string(1000 + i) + ";";
    // Waits for each transfer before sending the next, so its Bulk can go at the end of the round.
    // Each 8-byte message comes back as a short packet and ends one IN transfer.
    std::thread writer([&] {
        for (size_t offset = 0; offset < expected.size(); offset += 8) {
            Bulk out(usb, handle, 0x01, 8);
            std::memcpy(out.buffer.data(), expected.data() + offset, 8);
            ASSERT_EQ(0, out.Submit());
            ASSERT_TRUE(out.done.Wait());
        }
    });
    writer.join();
    // The writer finishes when its last message has been sent, which can be before the last echo
    // has been read, hence this second wait.
    ASSERT_TRUE(reader.Wait([&](RingReader& r) { return r.received.size() >= expected.size(); }));
    {
        std::lock_guard<std::mutex> lock(reader.mutex);
        EXPECT_EQ(expected, reader.received);
    }

    // Waits until all four transfers are back on the endpoint, so that the unplug ends each of
    // them with a status and none is caught between its callback and its resubmission.
    ASSERT_EQ(4, fake->wait_queued(id, 0x81, 4, kWaitMs));
    ASSERT_EQ(0, fake->unplug(id));
    ASSERT_TRUE(reader.Wait([](RingReader& r) { return r.ended == 4; }));
    {
        std::lock_guard<std::mutex> lock(reader.mutex);
        for (libusb_transfer_status status : reader.endings)
            EXPECT_EQ(LIBUSB_TRANSFER_NO_DEVICE, status);
    }
    // The fourth ending is counted inside a callback that may not have returned yet. Joining the
    // loop makes sure it has before the records are freed.
    loop.reset();
    for (libusb_transfer* transfer : ring)
        usb.libusb_free_transfer(transfer);
    usb.libusb_close(handle);
    // The handler's user pointer is the local mirror, so it is removed before the function
    // returns.
    ASSERT_EQ(0, fake->set_handler(id, nullptr));
    EXPECT_EQ(0, Counters().transfers);
}

// ---- leak counters ------------------------------------------------------------------------------

TEST_F(FakeUsb, CountersReturnToZeroAfterAnOrderlyShutdown)
{
    const int id = Add(Camera());
    HotplugLog log;
    log.usb = &usb;
    libusb_hotplug_callback_handle callback = 0;
    // Asks for departures only, and the camera stays plugged in. The registration is there to be
    // counted, not to be called.
    ASSERT_EQ(0, usb.libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
                                                      LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                      LIBUSB_HOTPLUG_MATCH_ANY, &HotplugLog::Callback, &log,
                                                      &callback));
    StartEventLoop();
    libusb_device_handle* handle = Open(id);
    ASSERT_NE(nullptr, handle);
    {
        // The scope frees the transfer before the handle is closed. The live counts are taken
        // inside it, where the transfer has completed but is still allocated.
        Bulk in(usb, handle, 0x81, 512);
        ASSERT_EQ(0, in.Submit());
        ASSERT_EQ(0, usb.libusb_cancel_transfer(in.record));
        ASSERT_TRUE(in.done.Wait());
        const FakeUsbCounters live = Counters();
        EXPECT_EQ(1, live.contexts);
        EXPECT_EQ(1, live.handles);
        EXPECT_EQ(1, live.transfers);
        EXPECT_EQ(1, live.hotplug_callbacks);
    }
    EXPECT_EQ(0, usb.libusb_release_interface(handle, 0));
    usb.libusb_close(handle);
    // The loop stops before the callback is deregistered and the context exited, so no event
    // handling overlaps either step.
    loop.reset();
    usb.libusb_hotplug_deregister_callback(context, callback);
    usb.libusb_exit(context);
    context = nullptr;

    const FakeUsbCounters after = Counters();
    EXPECT_EQ(0, after.contexts);
    // Zero although the camera is still plugged in: the counter follows the device objects that
    // contexts hold, not the cameras on the bus.
    EXPECT_EQ(0, after.devices);
    EXPECT_EQ(0, after.device_lists);
    EXPECT_EQ(0, after.handles);
    EXPECT_EQ(0, after.transfers);
    EXPECT_EQ(0, after.transfers_in_flight);
    EXPECT_EQ(0, after.config_descriptors);
    EXPECT_EQ(0, after.hotplug_callbacks);
    EXPECT_EQ(0, fake->misuse_count());
}

// ---- variants -----------------------------------------------------------------------------------

TEST(FakeUsbVariants, EachVariantLacksExactlyItsEntryPoints)
{
    struct Variant {
        std::string name;
        std::vector<std::string> missing;
    };
    // One variant for each loader entry, lacking just that entry, one lacking both hotplug
    // functions, and one with an empty name that lacks nothing.
    std::vector<Variant> variants;
    for (const char* entry : kLoaderEntries)
        variants.push_back({std::string("without_") + entry, {entry}});
    variants.push_back({"nohotplug", {"libusb_hotplug_register_callback", "libusb_hotplug_deregister_callback"}});
    variants.push_back({"", {}});
    for (const Variant& variant : variants) {
        // The name follows an underscore, as in libovrel_fakeusb_without_libusb_init.so. The
        // complete library has an empty name and gets no underscore.
        const std::string path = std::string(FAKEUSB_TEST_DIR) + "/libovrel_fakeusb" +
                                 (variant.name.empty() ? "" : "_" + variant.name) + ".so";
        SCOPED_TRACE(path);
        void* handle = dlopen(path.c_str(), RTLD_LAZY);
        ASSERT_NE(nullptr, handle) << dlerror();
        for (const char* entry : kLoaderEntries) {
            const bool missing = std::find(variant.missing.begin(), variant.missing.end(), entry) != variant.missing.end();
            // Checks both directions: a listed entry must be absent and every other one present.
            // dlsym on a handle also searches the libraries that object depends on, so null means
            // that none of those supplies the name either.
            EXPECT_EQ(missing, dlsym(handle, entry) == nullptr) << entry;
        }
        FakeUsbControl control;
        // The control functions have to resolve in every variant, so that a test of a missing
        // libusb entry can still drive the simulated bus.
        EXPECT_EQ(0, fakeusb_control_load(&control, path.c_str()));
    }
}

} // namespace
