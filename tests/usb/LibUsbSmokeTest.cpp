// Smoke test against the real libusb, when it is installed: with no camera present the wrappers load
// it, initialise it, list nothing, register for hotplug, handle events for a while and shut down cleanly.
#include "UsbTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

namespace Ovrel {
namespace Platform {
namespace LibUsb {
namespace Test {
namespace {

TEST(RealLibUsbSmokeTest, LoadsInitialisesListsRegistersHotplugIdlesAndExits)
{
    if (Internal::is_library_loaded())
        GTEST_SKIP() << "libusb was loaded earlier in this process; run this test in a process of its own";
    void* probe = dlopen("libusb-1.0.so.0", RTLD_LAZY);
    if (probe == nullptr)
        GTEST_SKIP() << "the real libusb (libusb-1.0.so.0) is not installed";
    dlclose(probe);
    ASSERT_EQ(setenv("OVREL_LIBUSB_FILE", "libusb-1.0.so.0", 1), 0);

    Timing timing;
    timing.m_eventPassUs = 20000;
    set_timing(timing);
    LogCapture capture;
    {
        std::shared_ptr<Context> context = Context::get_or_create();
        ASSERT_NE(context->get(), nullptr);

        // Listing works; a machine without USB at all (as the CI's) lists nothing.
        std::list<std::shared_ptr<Device>> devices = get_device_list(context, nullptr);
        if (access("/sys/bus/usb/devices", F_OK) != 0) {
            EXPECT_TRUE(devices.empty());
        }
        for (const std::shared_ptr<Device>& device : devices)
            EXPECT_EQ(device->get_descriptor().bDescriptorType, LIBUSB_DT_DEVICE);
        devices.clear();

        HotplugCallback hotplug([] {}, context);
        hotplug.register_callback();
        ASSERT_TRUE(hotplug.is_registered());
        std::shared_ptr<EventHandler> handler = EventHandler::get_or_create(context);
        EXPECT_TRUE(handler->get_thread().IsRunning());
        // Idle: a few event-handling passes (time is the subject here, bounded at 60 ms).
        EventCondition_Cpp never;
        EXPECT_FALSE(WaitSingle(&never, 60));
        handler.reset();
        hotplug.deregister_callback();
        EXPECT_FALSE(hotplug.is_registered());
    }
    // Every holder is gone: the event thread was joined and the context exited.
    EXPECT_EQ(capture.CountType(Universal::kLogMsgType_Error), 0u) << capture.Dump();
    EXPECT_EQ(capture.CountType(Universal::kLogMsgType_InternalError), 0u) << capture.Dump();
    set_timing(Timing());
}

} // namespace
} // namespace Test
} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
