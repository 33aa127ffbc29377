// Shared pieces of the USB tests: the fake libusb's control table, a fixture that resets the fake,
// shortens the wrappers' time-outs and checks that nothing libusb counts was leaked.
#pragma once

#include "../fakeusb/FakeUsbControl.h"

#include "OvrelPlatformUsb_LibUsbWrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace Ovrel {
namespace Platform {
namespace LibUsb {
namespace Test {

// Bound for waits that must end; generous so that loaded machines and sanitizers never reach it.
constexpr u32 kBoundMs = 10000;

// The fake's control functions, from the object that "OVREL_LIBUSB_FILE" names.
inline const FakeUsbControl& Fake()
{
    const FakeUsbControl* control = fakeusb_control();
    if (control == nullptr) {
        ADD_FAILURE() << "the fake libusb named by OVREL_LIBUSB_FILE cannot be loaded";
        std::abort();
    }
    return *control;
}

inline std::string ToUtf8(const Universal::STR_NoThrow<wchar_t>& text)
{
    return Universal::ToUtf8String(text).CStr();
}

// Runs the wrappers against a freshly reset fake, with short time-outs. Every test ends with no live
// context, device, list, handle, transfer, configuration descriptor or hotplug registration.
class FakeUsbTest : public ::testing::Test {
protected:
    static constexpr u32 kSliceMs = 50;
    static constexpr u32 kPassUs = 20000;

    void SetUp() override
    {
        ASSERT_NE(fakeusb_control(), nullptr) << "OVREL_LIBUSB_FILE must name the fake libusb";
        Fake().reset();
        Fake().set_misuse_aborts(1);
        Timing timing;
        timing.m_transferWaitSliceMs = kSliceMs;
        timing.m_eventPassUs = kPassUs;
        set_timing(timing);
    }

    void TearDown() override
    {
        FakeUsbCounters counters;
        Fake().counters(&counters);
        EXPECT_EQ(counters.contexts, 0);
        EXPECT_EQ(counters.devices, 0);
        EXPECT_EQ(counters.device_lists, 0);
        EXPECT_EQ(counters.handles, 0);
        EXPECT_EQ(counters.transfers, 0);
        EXPECT_EQ(counters.transfers_in_flight, 0);
        EXPECT_EQ(counters.config_descriptors, 0);
        EXPECT_EQ(counters.hotplug_callbacks, 0);
        EXPECT_EQ(Fake().misuse_count(), 0);
        set_timing(Timing());
    }

    static FakeUsbCounters Counters()
    {
        FakeUsbCounters counters;
        Fake().counters(&counters);
        return counters;
    }

    // A default camera (ids 0x1234/0x5678, three strings, bulk pairs 1 to 3), plugged.
    static int AddCamera(unsigned short productId = 0x5678, const char* serial = "000000000001")
    {
        FakeUsbCamera camera;
        fakeusb_camera_defaults(&camera);
        camera.product_id = productId;
        camera.serial_number = serial;
        const int id = Fake().add_camera(&camera, 1);
        EXPECT_GT(id, 0);
        return id;
    }

    // The device of the camera that the fake knows by that id (matched by its bus address).
    static std::shared_ptr<Device> FindDevice(const std::shared_ptr<Context>& context, int camera)
    {
        const int address = Fake().device_address(camera);
        const Library& library = get_library();
        std::list<std::shared_ptr<Device>> devices = get_device_list(context, [&](Device& device) {
            return library.get_device_address(device.get_device()) == address;
        });
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nullptr : devices.front();
    }

    // The camera's device, opened with interface 0 claimed.
    static std::shared_ptr<Device> OpenDevice(const std::shared_ptr<Context>& context, int camera)
    {
        std::shared_ptr<Device> device = FindDevice(context, camera);
        if (device) {
            EXPECT_TRUE(device->open());
            EXPECT_TRUE(device->claim_interface(0));
        }
        return device;
    }
};

} // namespace Test
} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
