// Tests of the libusb object layer against the fake libusb: errors, the shared context, device lists,
// open, claim and release, string and configuration descriptors.
#include "UsbTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Ovrel {
namespace Platform {
namespace LibUsb {
namespace Test {
namespace {

using Universal::kLogMsgType_Error;

// The libusb code of the Error the call throws; fails the test when it throws nothing else.
template <class Call>
int ErrorCodeOf(Call&& call, std::string* extraText = nullptr)
{
    // Exceptions of other types aren't caught here; they leave the helper and fail the calling
    // test through gtest. When nothing is thrown, extraText keeps its old value.
    try {
        call();
    } catch (const Error& error) {
        // The text is copied inside the handler, because the caught object is gone once the
        // handler ends.
        if (extraText != nullptr)
            *extraText = ToUtf8(error.GetExtraText());
        return error.get_error_code();
    }
    // ADD_FAILURE records the failure and carries on, so it may stand in a function that returns a
    // value; FAIL could not, as it returns void. The 0 returned next is LIBUSB_SUCCESS, so it also
    // mismatches the error code the caller expects.
    ADD_FAILURE() << "no LibUsb::Error thrown";
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(LibUsbErrorTest, DescribesEveryCodeByItsName)
{
    // Besides the named codes, the table probes the edges of the gap between them: -13 follows the
    // last consecutive code, -98 lies just before -99, and 1 is the first positive value. These
    // three must give the fallback text.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "LIBUSB_SUCCESS (no error!!!)"}, {-1, "LIBUSB_ERROR_IO"},
        {-2, "LIBUSB_ERROR_INVALID_PARAM"}, {-3, "LIBUSB_ERROR_ACCESS"},
        {-4, "LIBUSB_ERROR_NO_DEVICE"}, {-5, "LIBUSB_ERROR_NOT_FOUND"},
        {-6, "LIBUSB_ERROR_BUSY"}, {-7, "LIBUSB_ERROR_TIMEOUT"},
        {-8, "LIBUSB_ERROR_OVERFLOW"}, {-9, "LIBUSB_ERROR_PIPE"},
        {-10, "LIBUSB_ERROR_INTERRUPTED"}, {-11, "LIBUSB_ERROR_NO_MEM"},
        {-12, "LIBUSB_ERROR_NOT_SUPPORTED"}, {-99, "LIBUSB_ERROR_OTHER"},
        {-13, "Unknown libusb error code"}, {-98, "Unknown libusb error code"},
        {1, "Unknown libusb error code"},
    };
    for (const auto& c : cases) {
        const Error error(c.code, L"extra");
        // The code is streamed into the message because the loop sets no trace; without it a
        // failure would not tell which row broke.
        EXPECT_EQ(ToUtf8(error.GetText(false)), c.text) << c.code;
        EXPECT_EQ(error.get_error_code(), c.code);
        // GetCode gives the same 32 bits read as unsigned, so -1 is expected as 4294967295, while
        // get_error_code keeps the sign.
        EXPECT_EQ(error.GetCode(), static_cast<unsigned>(c.code));
    }
}

TEST(LibUsbErrorTest, IsSourceNinetyNineWithUnsignedCode)
{
    const Error error(-4, L"Failed to open USB device");
    EXPECT_EQ(error.GetSource(), 99u);
    EXPECT_EQ(ToUtf8(error.GetSourceName()), "LibUsb error");
    // Converting -4 to a 32-bit unsigned adds 2^32: 4294967296 - 4 = 4294967292. The formatted
    // line below carries this number, not -4.
    EXPECT_EQ(error.GetCode(), 4294967292u);
    EXPECT_EQ(ToUtf8(error.GetExtraText()), "Failed to open USB device");
    // Pins the whole layout: the lead text, source#code in brackets, the source name, the name of
    // the code, then the extra text. Tests that look for log lines rely on this format.
    EXPECT_EQ(ToUtf8(Universal::FormatErrorText(error, L"lead")),
              "lead - (99#4294967292) LibUsb error: LIBUSB_ERROR_NO_DEVICE - Failed to open USB device");
}

TEST(LibUsbErrorTest, ThrowErrorLogsTheLineThenThrowsACopy)
{
    // The capture has to exist before ThrowError runs, since the line is logged before the
    // exception leaves the call.
    LogCapture capture;
    try {
        ThrowError(Error(-9, L"stalled"), L"Reading %d", 7);
        // FAIL returns from the test body, so the log checks after the handler are skipped when
        // nothing was thrown.
        FAIL() << "nothing thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.get_error_code(), -9);
        EXPECT_EQ(ToUtf8(error.GetExtraText()), "stalled");
    }
    ASSERT_EQ(capture.CountType(kLogMsgType_Error), 1u);
    // The first check allows a single error line, the second ties it to this text. The number is
    // -9 as unsigned: 4294967296 - 9 = 4294967287.
    EXPECT_EQ(capture.Count(L"Error: Reading 7 - (99#4294967287) LibUsb error: LIBUSB_ERROR_PIPE - stalled"), 1u)
        << capture.Dump();
}

// ---------------------------------------------------------------------------------------------
// Context

class LibUsbContextTest : public FakeUsbTest {};

// The inner scope drops both holders, after which the count must be 0: whatever lets get_or_create
// find the shared context must not itself keep it alive. The later call then has to create a new
// one.
TEST_F(LibUsbContextTest, IsSharedWhileHeldAndExitedWithItsLastHolder)
{
    {
        std::shared_ptr<Context> first = Context::get_or_create();
        std::shared_ptr<Context> second = Context::get_or_create();
        EXPECT_EQ(first, second);
        EXPECT_NE(first->get(), nullptr);
        EXPECT_EQ(Counters().contexts, 1);
    }
    EXPECT_EQ(Counters().contexts, 0);
    std::shared_ptr<Context> again = Context::get_or_create();
    EXPECT_EQ(Counters().contexts, 1);
}

TEST_F(LibUsbContextTest, FailedInitThrowsAndKeepsNothing)
{
    LogCapture capture;
    // Faults for calls that concern no particular camera are set under id 0; the other tests pass
    // the id that AddCamera returned.
    Fake().set_fault(0, FAKEUSB_CALL_INIT, LIBUSB_ERROR_IO);
    std::string text;
    EXPECT_EQ(ErrorCodeOf([] { Context::get_or_create(); }, &text), LIBUSB_ERROR_IO);
    EXPECT_EQ(text, "Failed to initialize libusb");
    EXPECT_EQ(capture.Count(L"LIBUSB_ERROR_IO - Failed to initialize libusb"), 1u) << capture.Dump();
    EXPECT_EQ(Counters().contexts, 0);

    // Code 0 takes the fault away. The next call must then run a new initialisation, which shows
    // that the failed attempt left no half-built context to be handed out.
    Fake().set_fault(0, FAKEUSB_CALL_INIT, 0);
    std::shared_ptr<Context> context = Context::get_or_create();
    EXPECT_NE(context, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Device list

class LibUsbDeviceTest : public FakeUsbTest {};

// Recording each product id inside the filter separates two things: the filter is asked about all
// three cameras in the order they were added, and a refusal removes just that device from the
// result.
TEST_F(LibUsbDeviceTest, ListKeepsOnlyTheDevicesTheFilterAccepts)
{
    AddCamera(0x0001, "A");
    AddCamera(0x0002, "B");
    AddCamera(0x0003, "C");
    // Declared before the device list, so it is destroyed after it; the devices are released while
    // their context still exists.
    std::shared_ptr<Context> context = Context::get_or_create();

    std::vector<unsigned> seen;
    std::list<std::shared_ptr<Device>> devices = get_device_list(context, [&](Device& device) {
        seen.push_back(device.get_descriptor().idProduct);
        return device.get_descriptor().idProduct != 0x0002;
    });
    EXPECT_EQ(seen, (std::vector<unsigned>{1, 2, 3}));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.front()->get_descriptor().idVendor, 0x1234);
    EXPECT_EQ(devices.front()->get_descriptor().idProduct, 0x0001);
    EXPECT_EQ(devices.back()->get_descriptor().idProduct, 0x0003);
    // The list went back to libusb (a reference kept too many would show as a device left over once
    // the context has exited, which the fixture checks).
    EXPECT_EQ(Counters().device_lists, 0);

    devices.clear();
    // The two extremes: a filter that refuses everything gives an empty list and no error, and a
    // null filter accepts every device.
    EXPECT_TRUE(get_device_list(context, [](Device&) { return false; }).empty());
    EXPECT_EQ(get_device_list(context, nullptr).size(), 3u);
}

// A camera is plugged in, so the exception comes from the injected code and not from an empty bus,
// although the message mentions that no devices were found.
TEST_F(LibUsbDeviceTest, FailedListingThrows)
{
    AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    Fake().set_fault(0, FAKEUSB_CALL_GET_DEVICE_LIST, LIBUSB_ERROR_NO_MEM);
    std::string text;
    EXPECT_EQ(ErrorCodeOf([&] { get_device_list(context, nullptr); }, &text), LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(text, "Failed to enumerate USB devices, no devices found");
}

TEST_F(LibUsbDeviceTest, AFilterThatThrowsLeavesNoReferenceBehind)
{
    AddCamera();
    AddCamera(0x0002, "B");
    std::shared_ptr<Context> context = Context::get_or_create();
    // The exception comes out of the first filter call, with the second camera not yet looked at.
    // It must reach the caller unchanged, and the libusb list must still be freed on the way out.
    EXPECT_THROW(get_device_list(context, [](Device&) -> bool { throw std::runtime_error("filter"); }),
                 std::runtime_error);
    EXPECT_EQ(Counters().device_lists, 0);
}

// ---------------------------------------------------------------------------------------------
// Open, claim, release, close

TEST_F(LibUsbDeviceTest, OpenClaimReleaseClose)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = FindDevice(context, camera);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->is_open());

    EXPECT_TRUE(device->open());
    EXPECT_TRUE(device->open());
    EXPECT_TRUE(device->is_open());
    // The second open succeeded without opening again: one handle exists after two calls, so a
    // single close is enough.
    EXPECT_EQ(Counters().handles, 1);

    EXPECT_TRUE(device->claim_interface(0));
    // Already claimed: libusb is not asked again (it would refuse now).
    Fake().set_fault(camera, FAKEUSB_CALL_CLAIM_INTERFACE, LIBUSB_ERROR_BUSY);
    EXPECT_TRUE(device->claim_interface(0));
    // The fault is lifted because the claim after the release must reach libusb again: releasing
    // makes the device forget the claim, so the shortcut just tested no longer applies.
    Fake().set_fault(camera, FAKEUSB_CALL_CLAIM_INTERFACE, 0);

    EXPECT_TRUE(device->release_interface(0));
    EXPECT_TRUE(device->claim_interface(0));
    // Closed with interface 0 still claimed; close has to deal with the claim itself. The second
    // close further down checks that closing a closed device does nothing harmful.
    device->close();
    EXPECT_FALSE(device->is_open());
    EXPECT_EQ(device->get_handle(), nullptr);
    EXPECT_EQ(Counters().handles, 0);
    device->close();

    // A closed device opens again.
    EXPECT_TRUE(device->open());
    // The device is left open on purpose of the test's end: its destruction must close the handle,
    // or the fixture's count of live handles would not be 0.
    EXPECT_EQ(Counters().handles, 1);
}

TEST_F(LibUsbDeviceTest, ReleasingAnUnclaimedInterfaceIsMisuse)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = OpenDevice(context, camera);
    ASSERT_TRUE(device);
    LogCapture capture;
    std::string text;
    // OpenDevice claimed interface 0, so interface 1 is the unclaimed one. Unlike a vanished
    // device, which gives false, this is reported as an exception with one error line in the log.
    EXPECT_EQ(ErrorCodeOf([&] { device->release_interface(1); }, &text), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(text, "Cannot release interface that hasn't been claimed");
    EXPECT_EQ(capture.CountType(kLogMsgType_Error), 1u);
}

TEST_F(LibUsbDeviceTest, DeviceGoneIsAFalseResultWithoutLogLine)
{
    const struct {
        int call;
        const char* name;
    } cases[] = {
        {FAKEUSB_CALL_OPEN, "open"},
        {FAKEUSB_CALL_CLAIM_INTERFACE, "claim"},
        {FAKEUSB_CALL_RELEASE_INTERFACE, "release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp resets the fake once per test, not once per row. Resetting here removes the camera
        // and the fault of the previous round, whose device and context went out of scope when
        // that round ended.
        Fake().reset();
        const int camera = AddCamera();
        std::shared_ptr<Context> context = Context::get_or_create();
        std::shared_ptr<Device> device = FindDevice(context, camera);
        ASSERT_TRUE(device);
        // Each call needs its own starting state: claim needs an open device, and release needs an
        // open device with the interface claimed. These steps run before the fault is set, so they
        // still succeed.
        if (c.call != FAKEUSB_CALL_OPEN) {
            ASSERT_TRUE(device->open());
        }
        if (c.call == FAKEUSB_CALL_RELEASE_INTERFACE) {
            ASSERT_TRUE(device->claim_interface(0));
        }
        // The camera goes away just as the call begins.
        Fake().set_fault(camera, c.call, FAKEUSB_FAULT_UNPLUG);
        LogCapture capture;
        // Starts as true, so the false expected below can come from nothing but the call.
        bool result = true;
        if (c.call == FAKEUSB_CALL_OPEN)
            result = device->open();
        else if (c.call == FAKEUSB_CALL_CLAIM_INTERFACE)
            result = device->claim_interface(0);
        else
            result = device->release_interface(0);
        EXPECT_FALSE(result);
        // No line of any type may appear, not just no error: an unplugged camera is an ordinary
        // event for these three calls.
        EXPECT_EQ(capture.Lines().size(), 0u) << capture.Dump();
    }
}

// Counterpart of the unplug case: a device that is present but refuses access is an error and
// throws. The failed open must leave the object closed, with no handle behind.
TEST_F(LibUsbDeviceTest, OpenRefusedForLackOfPermissionThrows)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = FindDevice(context, camera);
    ASSERT_TRUE(device);
    Fake().set_fault(camera, FAKEUSB_CALL_OPEN, LIBUSB_ERROR_ACCESS);
    std::string text;
    EXPECT_EQ(ErrorCodeOf([&] { device->open(); }, &text), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(text, "Failed to open USB device");
    EXPECT_FALSE(device->is_open());
    EXPECT_EQ(Counters().handles, 0);
}

TEST_F(LibUsbDeviceTest, CloseLogsAFailedReleaseAndStillCloses)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = OpenDevice(context, camera);
    ASSERT_TRUE(device);
    // OpenDevice has claimed interface 0, so close has a release to attempt. LIBUSB_ERROR_IO is
    // -1, which is the number in the warning expected below.
    Fake().set_fault(camera, FAKEUSB_CALL_RELEASE_INTERFACE, LIBUSB_ERROR_IO);
    LogCapture capture;
    device->close();
    EXPECT_GE(capture.Count(L"Warning: LibUsb::Device::release_all_claimed_interfaces failed with error -1 on "
                            L"interface 0"),
              1u)
        << capture.Dump();
    EXPECT_FALSE(device->is_open());
    // A handle left open after the failed release would show here; close reports the failure in
    // the log and goes on instead of throwing.
    EXPECT_EQ(Counters().handles, 0);
}

TEST_F(LibUsbDeviceTest, SettingCallsReachLibusbAndReportFailures)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = FindDevice(context, camera);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->open());
    // libusb refuses a configuration change while an interface is claimed.
    EXPECT_NO_THROW(device->set_configuration(1));
    ASSERT_TRUE(device->claim_interface(0));
    EXPECT_EQ(ErrorCodeOf([&] { device->set_configuration(1); }), LIBUSB_ERROR_BUSY);
    // Done while interface 0 is claimed, as libusb requires for changing an alternate setting;
    // set_configuration needs the opposite, hence the order of these steps.
    EXPECT_NO_THROW(device->set_interface_alt_setting(0, 0));
    Fake().set_fault(camera, FAKEUSB_CALL_SET_ALT_SETTING, LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(ErrorCodeOf([&] { device->set_interface_alt_setting(0, 0); }), LIBUSB_ERROR_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// String descriptors

TEST_F(LibUsbDeviceTest, StringDescriptorsByIndex)
{
    // AddCamera can set just the product id and the serial number, so the record is filled by hand
    // to leave out the manufacturer.
    FakeUsbCamera record;
    fakeusb_camera_defaults(&record);
    record.manufacturer = nullptr; // iManufacturer 0: the device has no such string
    const int camera = Fake().add_camera(&record, 1);
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = FindDevice(context, camera);
    ASSERT_TRUE(device);
    const libusb_device_descriptor& descriptor = device->get_descriptor();
    ASSERT_EQ(descriptor.iManufacturer, 0);

    // Closed: a fixed text, for every index (0 included), without asking libusb.
    EXPECT_EQ(device->get_string_descriptor(0), "Unknown (Usb device is not open)");
    EXPECT_EQ(device->get_string_descriptor(descriptor.iSerialNumber), "Unknown (Usb device is not open)");

    // Open: the strings an enumeration reads, the missing manufacturer as an empty one.
    ASSERT_TRUE(device->open());
    // Index 0 in a descriptor means that there is no string, so an open device answers with empty
    // text and no error.
    EXPECT_EQ(device->get_string_descriptor(descriptor.iManufacturer), "");
    EXPECT_EQ(device->get_string_descriptor(descriptor.iProduct), "Test Camera");
    EXPECT_EQ(device->get_string_descriptor(descriptor.iSerialNumber), "000000000001");
}

TEST_F(LibUsbDeviceTest, UnreadableStringThrows)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = OpenDevice(context, camera);
    ASSERT_TRUE(device);
    // Taken away after the device was opened, so the read itself is what fails. A non-zero index
    // that cannot be read throws LIBUSB_ERROR_PIPE, unlike index 0, which gives an empty string.
    ASSERT_EQ(Fake().set_string(camera, 3, nullptr), 0);
    std::string text;
    EXPECT_EQ(ErrorCodeOf([&] { device->get_string_descriptor(3); }, &text), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(text, "Failed to read USB device's string descriptor");
}

// ---------------------------------------------------------------------------------------------
// Configuration descriptors

TEST_F(LibUsbDeviceTest, ActiveConfigurationListsTheBulkEndpointsInOrder)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = OpenDevice(context, camera);
    ASSERT_TRUE(device);

    // Declared outside the block so that the endpoints outlive config and interface0. Their use
    // after the block is valid only because each one shares ownership of the configuration
    // descriptor they point into.
    std::vector<EndpointDescriptor> endpoints;
    {
        ConfigDescriptor config = device->get_active_config_descriptor();
        ASSERT_TRUE(config);
        EXPECT_EQ(Counters().config_descriptors, 1);
        InterfaceDescriptor interface0 = get_interface_descriptor(config, 0, 0);
        EXPECT_EQ(interface0->bInterfaceNumber, 0);
        endpoints = get_endpoint_descriptors(interface0);
    }
    std::vector<unsigned> addresses;
    for (const EndpointDescriptor& endpoint : endpoints) {
        addresses.push_back(endpoint->bEndpointAddress);
        // The low two bits of bmAttributes hold the transfer type; the mask removes the rest
        // before the comparison.
        EXPECT_EQ(endpoint->bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(endpoint->wMaxPacketSize, 512);
    }
    // Bit 7 of an address marks the input direction, so 0x01 and 0x81 are the output and input
    // sides of endpoint 1. The order must be that of the descriptor, not sorted by number, which
    // would put 0x02 before 0x81.
    EXPECT_EQ(addresses, (std::vector<unsigned>{0x01, 0x81, 0x02, 0x82, 0x03, 0x83}));

    // The endpoint handles keep their configuration descriptor alive, and free it with the last one.
    EXPECT_EQ(Counters().config_descriptors, 1);
    endpoints.clear();
    EXPECT_EQ(Counters().config_descriptors, 0);

    std::vector<ConfigDescriptor> all = device->get_config_descriptors();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->bConfigurationValue, 1);
}

TEST_F(LibUsbDeviceTest, InvalidDescriptorIndexesAreRefused)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = OpenDevice(context, camera);
    ASSERT_TRUE(device);
    ConfigDescriptor config = device->get_active_config_descriptor();

    const char* const badIndex = "Invalid index(es) was used when asking for interface descriptor";
    const char* const badInterface = "Invalid interface index was used when asking for alternate settings";
    // Rows {1, 0} and {0, 1} are each one past the end, since the default camera has a single
    // interface with a single alternate setting. The check on the upper end of the alternate index
    // needs a valid interface first, so its row uses interface 0.
    const struct {
        int interfaceIndex;
        int altIndex;
        const char* text;
    } cases[] = {
        {0, -1, badIndex},
        {7, -1, badIndex}, // the negative alternate index is tested first
        {-1, 0, badInterface},
        {1, 0, badInterface},
        {0, 1, badIndex},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(ErrorCodeOf([&] { get_interface_descriptor(config, c.interfaceIndex, c.altIndex); }, &text),
                  LIBUSB_ERROR_INVALID_PARAM);
        // All rows give the same error code, so the text alone shows which check refused the
        // indexes.
        EXPECT_EQ(text, c.text) << c.interfaceIndex << "/" << c.altIndex;
    }
}

TEST_F(LibUsbDeviceTest, FailedConfigurationReadThrows)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = OpenDevice(context, camera);
    ASSERT_TRUE(device);
    Fake().set_fault(camera, FAKEUSB_CALL_GET_CONFIG_DESCRIPTOR, LIBUSB_ERROR_IO);
    std::string text;
    EXPECT_EQ(ErrorCodeOf([&] { device->get_active_config_descriptor(); }, &text), LIBUSB_ERROR_IO);
    EXPECT_EQ(text, "Failed to get descriptor for active USB Device configuration");
    // The fault is still in force after the first failure, so one set_fault covers both readers.
    // It shows that reading the list of configurations throws too, instead of returning a shorter
    // or empty list.
    EXPECT_EQ(ErrorCodeOf([&] { device->get_config_descriptors(); }), LIBUSB_ERROR_IO);
}

} // namespace
} // namespace Test
} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
