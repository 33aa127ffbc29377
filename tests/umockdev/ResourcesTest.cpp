// What the open stack costs under the real libusb: no processor time while nothing happens, and no
// thread or descriptor left behind by opening and closing the camera again and again.
#include "EmulatedUsbRig.h"

#include "VyxDeviceControl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <dirent.h>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

std::size_t EntriesOf(const char* directory)
{
    std::size_t count = 0;
    if (DIR* listing = opendir(directory)) {
        while (dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(listing);
    }
    return count;
}

std::chrono::microseconds ProcessorTime()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_nsec / 1000);
}

TEST_F(EmulatedUsbTest, AnIdleOpenStackLeavesTheProcessorAlone)
{
    PlugServedCamera();
    StackReceivers receivers;
    OpenStack stack(MonikerOf(m_camera), receivers);
    ASSERT_TRUE(stack.Opened());
    DeviceControlAgent control(stack.Transport2(), FastControlSettings(kBoundMs));
    control.Start();
    ASSERT_TRUE(control.IsRunning());
    // Both pipes have their reads queued, libusb's event thread runs, the agent's threads wait.
    ASSERT_TRUE(m_bus->WaitPending(m_camera, 0x81, 1, kBound));
    ASSERT_TRUE(m_bus->WaitPending(m_camera, 0x82, 1, kBound));

    // Time is the subject here: a window in which nothing is asked of the stack. A loop that polls
    // the device without sleeping reaps thousands of times a second and takes a whole processor.
    const std::chrono::milliseconds window(300);
    const EmulatedUsbCameraStats before = m_bus->Stats(m_camera);
    const std::chrono::microseconds processorBefore = ProcessorTime();
    const auto start = std::chrono::steady_clock::now();
    Platform::EventCondition_Cpp never;
    EXPECT_FALSE(Platform::WaitSingle(&never, static_cast<u32>(window.count())));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::chrono::microseconds used = ProcessorTime() - processorBefore;
    const EmulatedUsbCameraStats after = m_bus->Stats(m_camera);

    EXPECT_LT(after.ioctls - before.ioctls, 30u);
    EXPECT_LT(used.count(), std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 4)
        << "processor time " << used.count() << " us in a window of "
        << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " us";
    control.Stop();
}

TEST_F(EmulatedUsbTest, TwentyOpenCloseCyclesLeaveNoThreadOrDescriptorBehind)
{
    PlugServedCamera();
    StackReceivers receivers;
    const auto cycle = [&] {
        OpenStack stack(MonikerOf(m_camera), receivers);
        ASSERT_TRUE(stack.Opened());
        DeviceInfo info;
        ASSERT_TRUE(stack.Enumeration().GetDeviceInfo(info));
        EXPECT_EQ(m_bus->Stats(m_camera).openHandles, 1);
    };
    // The first cycle starts what lives as long as the process (umockdev's and libudev's own).
    cycle();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return m_bus->Stats(m_camera).openHandles == 0; }));
    const std::size_t threads = EntriesOf("/proc/self/task");
    const std::size_t descriptors = EntriesOf("/proc/self/fd");

    for (int i = 0; i < 20; ++i) {
        cycle();
        ASSERT_FALSE(HasFatalFailure()) << "cycle " << i;
    }
    // The emulated node sees a handle go only once its handler thread has taken the close.
    EXPECT_TRUE(WaitUntil([&] { return m_bus->Stats(m_camera).openHandles == 0; }))
        << m_bus->Stats(m_camera).openHandles << " handles open";
    EXPECT_EQ(m_bus->Stats(m_camera).claimed, 0);
    // A joined thread may linger in /proc for a moment.
    EXPECT_TRUE(WaitUntil([&] { return EntriesOf("/proc/self/task") <= threads; }))
        << EntriesOf("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_TRUE(WaitUntil([&] { return EntriesOf("/proc/self/fd") == descriptors; }))
        << EntriesOf("/proc/self/fd") << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(receivers.lost.All().empty());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
