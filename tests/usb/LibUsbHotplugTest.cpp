// Tests of the event thread and the hotplug registration against the fake libusb.
#include "UsbTestSupport.h"

#include "LogCapture.h"
#include "OvrelPlatformGeneral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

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

// A one-way signal between two threads.
class Latch {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool Wait(u32 timeoutMs = kBoundMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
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

// ---------------------------------------------------------------------------------------------
// Hotplug calls racing with deregistration. libusb calls a callback without its own lock and its
// deregistration does not wait for a call, so the object may go while the event thread is inside its
// callback or about to enter it.

class LibUsbHotplugLifetimeTest : public FakeUsbTest {
protected:
    void TearDown() override
    {
        Fake().set_hotplug_gate(nullptr, nullptr);
        FakeUsbTest::TearDown();
    }
};

TEST_F(LibUsbHotplugLifetimeTest, DeregistrationWaitsForACallInProgress)
{
    struct Case {
        const char* name;
        bool destroy;    // the destructor deregisters, else deregister_callback
        bool selfFirst;  // the callback has deregistered itself before it is held
    };
    const Case cases[] = {
        {"deregister_callback", false, false},
        {"destructor", true, false},
        {"destructor after the callback deregistered itself", true, true},
        {"deregister_callback after the callback deregistered itself", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Context> context = Context::get_or_create();
        Latch entered;
        Latch release;
        std::atomic<bool> left{false};
        std::unique_ptr<HotplugCallback> hotplug;
        hotplug = std::make_unique<HotplugCallback>(
            [&] {
                if (c.selfFirst)
                    hotplug->deregister_callback();
                entered.Open();
                release.Wait();
                left = true;
            },
            context);
        hotplug->register_callback();
        AddCamera();
        ASSERT_TRUE(entered.Wait());

        Latch returned;
        std::atomic<bool> leftWhenReturned{false};
        std::thread owner([&] {
            if (c.destroy)
                hotplug.reset();
            else
                hotplug->deregister_callback();
            leftWhenReturned = left.load();
            returned.Open();
        });
        // Time is the subject: while the callback is held, deregistration must not return.
        EXPECT_FALSE(returned.Wait(30));
        release.Open();
        EXPECT_TRUE(returned.Wait());
        owner.join();
        EXPECT_TRUE(leftWhenReturned.load()) << "deregistration returned while the callback still ran";
        hotplug.reset();
    }
}

// The event thread has chosen the callback and is about to call it when the owner destroys the object:
// the call that follows must find nothing of it.
TEST_F(LibUsbHotplugLifetimeTest, ACallChosenBeforeDestructionTouchesNothingOfTheObject)
{
    struct Gate {
        std::atomic<bool> armed{true}; // holds only the first call
        Latch held;
        Latch release;

        static void Hold(void* user)
        {
            auto* self = static_cast<Gate*>(user);
            if (!self->armed.exchange(false))
                return;
            self->held.Open();
            self->release.Wait();
        }
    } gate;
    std::shared_ptr<Context> context = Context::get_or_create();
    // Something else keeps the event thread, as an open device does; otherwise destroying the object
    // would wait for the thread that the gate holds.
    std::shared_ptr<EventHandler> eventHandler = EventHandler::get_or_create(context);

    std::atomic<int> victimCalls{0};
    auto victim = std::make_unique<HotplugCallback>([&] { ++victimCalls; }, context);
    victim->register_callback();
    // Registered after the victim, so called after it for the same event: its call tells that the
    // victim's call has returned.
    CallCounter witnessCalls;
    HotplugCallback witness(witnessCalls.Callback(), context);
    witness.register_callback();

    Fake().set_hotplug_gate(&Gate::Hold, &gate);
    AddCamera();
    ASSERT_TRUE(gate.held.Wait());

    // The call has not reached the object, so there is nothing to wait for.
    auto destroyed = std::async(std::launch::async, [&] { victim.reset(); });
    const bool destroyedWhileHeld = destroyed.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
    gate.release.Open();
    destroyed.wait();
    EXPECT_TRUE(destroyedWhileHeld);

    ASSERT_TRUE(witnessCalls.WaitFor(1));
    EXPECT_EQ(victimCalls.load(), 0);
    witness.deregister_callback();
}

// Deregistering from inside the own callback returns (it cannot wait for the call it is in), and the
// object stays usable: registered again from the owner's thread, it reports again.
TEST_F(LibUsbHotplugLifetimeTest, CallbackThatDeregistersItselfDoesNotHang)
{
    std::shared_ptr<Context> context = Context::get_or_create();
    HotplugCallback* self = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    int deregistered = 0;
    HotplugCallback hotplug(
        [&] {
            self->deregister_callback();
            std::lock_guard<std::mutex> lock(mutex);
            ++deregistered;
            changed.notify_all();
        },
        context);
    self = &hotplug;
    const auto waitFor = [&](int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return deregistered >= count; });
    };

    hotplug.register_callback();
    AddCamera(0x0001, "first");
    ASSERT_TRUE(waitFor(1));
    EXPECT_FALSE(hotplug.is_registered());
    EXPECT_EQ(Counters().hotplug_callbacks, 0);

    hotplug.register_callback();
    AddCamera(0x0002, "second");
    ASSERT_TRUE(waitFor(2));
    EXPECT_FALSE(hotplug.is_registered());
}

} // namespace
} // namespace Test
} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
