// The public listener without a camera: timed and untimed waits, wake-ups, one waiter at a time,
// filters entered once per enabling, refusals, and what happens when the last copy or the SDK goes.
#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/Camera.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/Listener.h"

#include "../sdk/TraceCapture.h"
#include "PublicCameraTestSupport.h"

#include "TestWaits.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace Ovrel {
namespace Ambrel {
namespace {

using Vyx::Testing::kBound;
using Vyx::Testing::WaitUntil;

// Drives the public Listener against the opened SDK. The fixture opens the SDK before each test,
// PostSdkEvent puts an event into the SDK's notification list, and Drain turns what reached a
// listener into kind names in order of arrival. RegisteredListeners reads the SDK's own list, so
// tests compare it with a count taken earlier and not with a fixed number. Tests that block a
// second thread first wait until some queue reports a waiter, and only then wake it, destroy the
// listener or close the SDK.
std::size_t RegisteredListeners()
{
    ::Sdk& sdk = OpenedSdk();
    // Held until the return, so the size is read under the SDK's mutex; the result is a snapshot
    // that a later registration outdates.
    std::lock_guard<std::recursive_mutex> lock(sdk.GetMutex());
    return sdk.GetListeners().size();
}

void PostSdkEvent(const SdkEventType& kind)
{
    OpenedSdk().GetNotificationList().Notify(kind, -1);
}

// The kinds of the events waiting in the listener, taken without waiting for more.
std::vector<std::string> Drain(Listener& listener)
{
    std::vector<std::string> kinds;
    // The timeout must not be 0, which waits without limit and would keep the loop from ending.
    // The first wait that brings nothing ends the loop, so events have to be posted before the
    // call.
    while (auto event = listener.WaitForNotification(20)) {
        kinds.push_back(event->Type().Name());
    }
    return kinds;
}

class PublicListener : public ::testing::Test {
protected:
    // Done before each test and not once for the suite, because the closing test leaves the SDK
    // closed.
    void SetUp() override { EnsureOpen(); }
};

TEST_F(PublicListener, ATimedWaitWithNothingQueuedReturnsAnEmptyPointer)
{
    Listener listener;
    // With the catch-all on, the null result comes from an empty queue and not from a filter that
    // held something back.
    listener.EnableCatchAllNotifications();
    EXPECT_EQ(listener.WaitForNotification(100), nullptr);
}

TEST_F(PublicListener, EveryEnablingAddsOneEntryAndEveryDisablingRemovesOne)
{
    Listener listener;
    listener.EnableNotification(SdkEventType::SdkCameraFound);
    // A second entry for the same kind, so the one event posted next is delivered twice. The
    // removed event matches no entry and stays out.
    listener.EnableNotification(SdkEventType::SdkCameraFound);
    PostSdkEvent(SdkEventType::SdkCameraFound);
    PostSdkEvent(SdkEventType::SdkCameraRemoved);
    EXPECT_EQ(Drain(listener), (std::vector<std::string>{"SdkCameraFound", "SdkCameraFound"}));

    // Takes away one of the two entries, so the next event arrives once; the second disabling
    // below brings it to none.
    listener.DisableNotification(SdkEventType::SdkCameraFound);
    PostSdkEvent(SdkEventType::SdkCameraFound);
    EXPECT_EQ(Drain(listener), (std::vector<std::string>{"SdkCameraFound"}));

    listener.DisableNotification(SdkEventType::SdkCameraFound);
    PostSdkEvent(SdkEventType::SdkCameraFound);
    EXPECT_TRUE(Drain(listener).empty());
}

TEST_F(PublicListener, DisablingAFilterNeverEnabledThrowsThePlainExceptionWithMinus43)
{
    Listener listener;
    // An entry of another kind is present, so the refusal concerns the kind asked for and not an
    // empty filter list.
    listener.EnableNotification(SdkEventType::SdkCameraFound);
    try {
        listener.DisableNotification(SdkEventType::SdkCameraRemoved);
        FAIL() << "no exception";
    } catch (const SdkException& error) {
        // Compares the exact type, since the handler would also take a class derived from
        // SdkException.
        EXPECT_EQ(typeid(error), typeid(SdkException));
        EXPECT_EQ(error.Code(), ErrorCode::NotificationNotFound);
    }
}

TEST_F(PublicListener, CatchAllReceivesEveryEventUntilSwitchedOff)
{
    Listener listener;
    listener.EnableCatchAllNotifications();
    PostSdkEvent(SdkEventType::SdkCameraFound);
    PostSdkEvent(SdkEventType::SdkCameraRemoved);
    EXPECT_EQ(Drain(listener), (std::vector<std::string>{"SdkCameraFound", "SdkCameraRemoved"}));
    listener.DisableCatchAllNotifications();
    PostSdkEvent(SdkEventType::SdkCameraFound);
    EXPECT_TRUE(Drain(listener).empty());
}

// A camera object without an open camera (made empty, or emptied by a move) has no id to filter on.
TEST_F(PublicListener, TheCameraFormsRefuseACameraWithoutAPrivatePartAndLeaveNothingRegistered)
{
    Camera empty;
    Camera movedFrom;
    Camera taker(std::move(movedFrom));
    // Taken before the refused constructions, so an entry left behind by a constructor that throws
    // would show in the count.
    const std::size_t before = RegisteredListeners();
    for (const Camera* camera : {&empty, &movedFrom}) {
        EXPECT_THROW(Listener(*camera, EventType::CameraImageReady), CameraNotOpenExc);
        EXPECT_THROW(Listener(*camera, 0x1003u, false), CameraNotOpenExc);
        EXPECT_EQ(RegisteredListeners(), before);
    }
    Listener listener;
    EXPECT_THROW(listener.EnableNotification(empty, EventType::CameraImageReady), CameraNotOpenExc);
    EXPECT_THROW(listener.DisableNotification(empty, 0x1003u, true), CameraNotOpenExc);
}

TEST_F(PublicListener, OneThreadWaitsAtATimeAndAWakeUpEndsItsUntimedWait)
{
    Listener listener;
    // The argument 0 means no time limit, so this thread occupies the listener until an event or a
    // wake-up arrives.
    auto first = std::async(std::launch::async, [&] { return listener.WaitForNotification(0); });
    // Without this the second wait could get in first, and this thread would be the one that
    // blocks.
    ASSERT_TRUE(WaitUntil(AdapterTesting::SomeQueueHasAWaiter));

    EXPECT_THROW(listener.WaitForNotification(0), AnotherThreadPendingExc);

    listener.WakeUpWaitingThread();
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    const auto event = first.get();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->Type(), SdkEventType::SdkWakeUp);
    EXPECT_EQ(event->CamId(), -1);
    // The listener is free again.
    EXPECT_EQ(listener.WaitForNotification(20), nullptr);
}

TEST_F(PublicListener, CopiesShareOneRegistrationAndTheLastOneEndsAWaitOnIt)
{
    const std::size_t before = RegisteredListeners();
    auto owner = std::make_unique<Listener>();
    auto copy = std::make_unique<Listener>(*owner);
    EXPECT_EQ(RegisteredListeners(), before + 1);

    // Bound here so that the waiting thread does not read the owner pointer, which this thread
    // resets further down.
    Listener& waitedOn = *owner;
    auto waiter = std::async(std::launch::async, [&] { return waitedOn.WaitForNotification(0); });
    ASSERT_TRUE(WaitUntil(AdapterTesting::SomeQueueHasAWaiter));
    copy.reset();
    // The registration outlives the first copy to go; it ends with the second reset, which also
    // delivers the wake-up.
    EXPECT_EQ(RegisteredListeners(), before + 1);
    owner.reset();

    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    const auto event = waiter.get();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->Type(), SdkEventType::SdkWakeUp);
    EXPECT_EQ(RegisteredListeners(), before);
}

TEST_F(PublicListener, ClosingTheSdkWakesTheWaiterAndLaterCallsFailWithoutTheDestructorThrowing)
{
    auto listener = std::make_unique<Listener>();
    auto waiter = std::async(std::launch::async, [&] { return listener->WaitForNotification(0); });
    ASSERT_TRUE(WaitUntil(AdapterTesting::SomeQueueHasAWaiter));

    EXPECT_EQ(EnsureClosed(), ErrorCode::Success);
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    const auto event = waiter.get();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->Type(), SdkEventType::SdkWakeUp);
    EXPECT_THROW(listener->WaitForNotification(0), SdkNotOpenExc);

    // Capturing starts after the close, so the lines taken come from the destructor and not from
    // closing the SDK.
    TraceCapture trace;
    EXPECT_NO_THROW(listener.reset());
    const std::vector<TraceLine> lines = trace.Take();
    const std::string prefix = "Failed to destruct Listener object, with error: ";
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const TraceLine& line) {
        return line.level == 1 && line.text.compare(0, prefix.size(), prefix) == 0;
    });
    // Must stop the test on failure, because the next line reads through the iterator.
    ASSERT_NE(found, lines.end());
    EXPECT_NE(found->text.find("not open"), std::string::npos) << found->text;
}

} // namespace
} // namespace Ambrel
} // namespace Ovrel
