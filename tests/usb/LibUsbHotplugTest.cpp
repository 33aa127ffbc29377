// Tests of the event thread and the hotplug registration against the fake libusb.
#include "UsbTestSupport.h"

#include "LogCapture.h"
#include "OvrelPlatformGeneral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>

namespace Ovrel {
namespace Platform {
namespace LibUsb {
namespace Test {
namespace {

// Counts the callback's calls and lets a test wait for a number of them.
class CallCounter {
public:
    std::function<void()> Callback()
    {
        return [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_calls;
            m_changed.notify_all();
        };
    }
    bool WaitFor(int calls)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return m_calls >= calls; });
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
};

class LibUsbEventThreadTest : public FakeUsbTest {};

TEST_F(LibUsbEventThreadTest, OneNamedThreadPerContextWhileSomethingNeedsIt)
{
    const int first = AddCamera(0x0001, "A");
    const int second = AddCamera(0x0002, "B");
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> a = OpenDevice(context, first);
    std::shared_ptr<Device> b = OpenDevice(context, second);
    ASSERT_TRUE(a && b);

    std::shared_ptr<EventHandler> handler = EventHandler::get_or_create(context);
    EXPECT_EQ(ToUtf8(handler->get_thread().GetName()), "USB event handler loop");
    EXPECT_TRUE(handler->get_thread().IsRunning());
    EXPECT_EQ(handler->get_context(), context);
    EXPECT_EQ(EventHandler::get_or_create(context), handler);
    EXPECT_FALSE(handler->is_event_thread());
    std::weak_ptr<EventHandler> weak = handler;
    handler.reset();

    a->close();
    EXPECT_FALSE(weak.expired()); // the second open device still needs it
    b->close();
    EXPECT_TRUE(weak.expired());

    // The next open starts a new one.
    ASSERT_TRUE(a->open());
    std::shared_ptr<EventHandler> fresh = EventHandler::get_or_create(context);
    EXPECT_TRUE(fresh->get_thread().IsRunning());
}

// Time is the subject: the thread ends within about one event-handling pass of the stop request.
TEST_F(LibUsbEventThreadTest, StopsWithinAboutOnePass)
{
    Timing timing = get_timing();
    timing.m_eventPassUs = 30000;
    set_timing(timing);
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = OpenDevice(context, camera);
    ASSERT_TRUE(device);
    CallCounter counter;
    HotplugCallback hotplug(counter.Callback(), context);
    hotplug.register_callback();

    device->close();
    const u64 start = GetTickCountMs();
    hotplug.deregister_callback();
    const u64 elapsed = GetTickCountMs() - start;
    EXPECT_LT(elapsed, 30u + 250u) << "pass 30 ms, generous tolerance for loaded machines";
}

TEST_F(LibUsbEventThreadTest, HotplugCallbacksRunOnTheEventThread)
{
    const int camera = AddCamera();
    std::shared_ptr<Context> context = Context::get_or_create();
    std::shared_ptr<Device> device = OpenDevice(context, camera);
    ASSERT_TRUE(device);
    std::shared_ptr<EventHandler> handler = EventHandler::get_or_create(context);

    std::atomic<bool> onEventThread{false};
    CallCounter counter;
    std::function<void()> count = counter.Callback();
    HotplugCallback hotplug(
        [&] {
            onEventThread = handler->is_event_thread();
            count();
        },
        context);
    hotplug.register_callback();
    AddCamera(0x0009, "new");
    ASSERT_TRUE(counter.WaitFor(1));
    EXPECT_TRUE(onEventThread.load());
    hotplug.deregister_callback();
}

// ---------------------------------------------------------------------------------------------
// Hotplug

class LibUsbHotplugTest : public FakeUsbTest {};

TEST_F(LibUsbHotplugTest, ReportsArrivalsAndDeparturesWhileRegistered)
{
    const int present = AddCamera(0x0001, "present");
    std::shared_ptr<Context> context = Context::get_or_create();
    CallCounter counter;
    HotplugCallback hotplug(counter.Callback(), context);
    EXPECT_FALSE(hotplug.is_registered());
    hotplug.register_callback();
    hotplug.register_callback(); // already registered: nothing
    EXPECT_TRUE(hotplug.is_registered());
    EXPECT_EQ(Counters().hotplug_callbacks, 1);

    // A device already present is not reported, so the first call is the new camera's arrival.
    const int camera = AddCamera(0x0002, "plugged");
    ASSERT_TRUE(counter.WaitFor(1));
    EXPECT_EQ(counter.Calls(), 1);
    ASSERT_EQ(Fake().unplug(camera), 0);
    ASSERT_TRUE(counter.WaitFor(2));
    ASSERT_EQ(Fake().replug(present), 0); // departure and arrival
    ASSERT_TRUE(counter.WaitFor(4));

    hotplug.deregister_callback();
    hotplug.deregister_callback(); // not registered: nothing
    EXPECT_FALSE(hotplug.is_registered());
    EXPECT_EQ(Counters().hotplug_callbacks, 0);
    ASSERT_EQ(Fake().plug(camera), 0);
    const int calls = counter.Calls();

    // Registered again, it reports again.
    hotplug.register_callback();
    ASSERT_EQ(Fake().unplug(camera), 0);
    ASSERT_TRUE(counter.WaitFor(calls + 1));
    hotplug.deregister_callback();
}

TEST_F(LibUsbHotplugTest, FailedRegistrationThrowsAndKeepsNothing)
{
    std::shared_ptr<Context> context = Context::get_or_create();
    CallCounter counter;
    HotplugCallback hotplug(counter.Callback(), context);
    Fake().set_fault(0, FAKEUSB_CALL_HOTPLUG_REGISTER, LIBUSB_ERROR_NOT_SUPPORTED);
    LogCapture capture;
    try {
        hotplug.register_callback();
        FAIL() << "nothing thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.get_error_code(), LIBUSB_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(ToUtf8(error.GetExtraText()), "Failed to register USB hotplug callback in ");
    }
    EXPECT_EQ(capture.CountType(Universal::kLogMsgType_Error), 1u);
    EXPECT_FALSE(hotplug.is_registered());
    EXPECT_EQ(Counters().hotplug_callbacks, 0);
}

TEST_F(LibUsbHotplugTest, TakesTheCurrentContextWhenGivenNone)
{
    CallCounter counter;
    HotplugCallback hotplug(counter.Callback(), nullptr);
    EXPECT_EQ(hotplug.get_context(), nullptr);
    hotplug.register_callback();
    ASSERT_NE(hotplug.get_context(), nullptr);
    EXPECT_EQ(hotplug.get_context(), Context::get_or_create());
    AddCamera();
    ASSERT_TRUE(counter.WaitFor(1));
    hotplug.deregister_callback();
    hotplug.set_context(nullptr);
    EXPECT_EQ(hotplug.get_context(), nullptr);
}

TEST_F(LibUsbHotplugTest, DestroyingARegisteredCallbackDeregistersIt)
{
    CallCounter counter;
    {
        HotplugCallback hotplug(counter.Callback(), Context::get_or_create());
        hotplug.register_callback();
        EXPECT_EQ(Counters().hotplug_callbacks, 1);
    }
    EXPECT_EQ(Counters().hotplug_callbacks, 0);
}

} // namespace
} // namespace Test
} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
