// The C-level listener functions: ids, filters (the same object twice, equal filters twice, a filter
// for a closed camera), catch-all, waking, one waiter per listener, time-outs, and a wait racing
// the listener's deregistration, in the gap between finding the queue and waiting in it and at
// any moment. Each test runs in a process of its own.
#include "../sdk/SdkTestSupport.h"

#include "Ambrel/AmbrelCListeners.h"

#include "AmbrelCListenerHooks.h"
#include "TestWaits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using Ovrel::Ambrel::CameraInfo;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Vyx::Testing::kBound;
using Ovrel::Vyx::Testing::WaitUntil;
namespace C = Ovrel::AmbrelC;

const LastError kSuccess{ErrorCode::Success, ""};

// A thread waiting on the listener without limit; its result is the wait's code and event.
std::future<std::pair<ErrorCode, C::EventPointer>> StartWaiting(unsigned id)
{
    return std::async(std::launch::async, [id] {
        ErrorCode code = ErrorCode::InternalError;
        C::EventPointer event = C::WaitForNotification(id, code, 0);
        return std::make_pair(code, event);
    });
}

class Listeners : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(C::OpenSdk(), ErrorCode::Success); }
    void TearDown() override { C::CloseSdk(false); }

    static unsigned Register()
    {
        unsigned id = 0xFFFFFFFFu;
        EXPECT_EQ(C::RegisterListener(id), ErrorCode::Success);
        return id;
    }
    // The listener's queue as the SDK holds it.
    static std::shared_ptr<NotificationQueue> QueueOf(unsigned id)
    {
        Sdk& sdk = OpenedSdk();
        std::lock_guard<std::recursive_mutex> lock(sdk.GetMutex());
        auto it = sdk.GetListeners().find(id);
        return it != sdk.GetListeners().end() ? it->second : nullptr;
    }
    static void Post(const Ovrel::Ambrel::SdkEventType& kind) { OpenedSdk().GetNotificationList().Notify(kind, -1); }
    static C::EventPointer SdkFilter(const Ovrel::Ambrel::SdkEventType& kind)
    {
        return NotificationEvent::CreateSdkEvent(kind, CameraInfo::Invalid, -1);
    }
    // The next event within 30 ms, or Invalid.
    static const Ovrel::Ambrel::BaseEventType& NextKind(unsigned id)
    {
        ErrorCode code = ErrorCode::Success;
        C::EventPointer event = C::WaitForNotification(id, code, 30);
        EXPECT_TRUE(event);
        return event->Type();
    }
};

TEST_F(Listeners, IdsAndTheAnswersForAnIdNeverRegistered)
{
    EXPECT_EQ(Register(), 0u);
    EXPECT_EQ(TakeLastError(), kSuccess);
    EXPECT_EQ(Register(), 1u);

    const unsigned unknown = 7;
    ErrorCode code = ErrorCode::Success;
    C::EventPointer event = C::WaitForNotification(unknown, code, 0);
    ASSERT_TRUE(event);
    EXPECT_EQ(code, ErrorCode::ListenerNotFound);
    EXPECT_EQ(event->Type(), EventType::Invalid);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::ListenerNotFound, ""}));

    EXPECT_EQ(C::DeregisterListener(unknown), ErrorCode::ListenerNotInitialized);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::ListenerNotInitialized, ""}));
    EXPECT_EQ(C::EnableCatchAllNotifications(unknown), ErrorCode::ListenerNotInitialized);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::ListenerNotInitialized,
                                          "Cannot enable 'catch all' notification on a not-initialized listener"}));
    EXPECT_EQ(C::DisableCatchAllNotifications(unknown), ErrorCode::ListenerNotInitialized);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::ListenerNotInitialized,
                                          "Cannot disable 'catch all' notification on a not-initialized listener"}));
    EXPECT_EQ(C::EnableNotification(unknown, SdkFilter(SdkEventType::SdkCameraOpened)),
              ErrorCode::ListenerNotInitialized);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::ListenerNotInitialized,
                                          "Cannot enable notification on a not-initialized listener"}));
    EXPECT_EQ(C::WakeUpWaitingThread(unknown), ErrorCode::Success);
    EXPECT_EQ(C::DisableAllNotifications(unknown), ErrorCode::Success);

    // A deregistered id is gone for good, and the next registration takes a new one.
    EXPECT_EQ(C::DeregisterListener(1), ErrorCode::Success);
    EXPECT_EQ(C::DeregisterListener(1), ErrorCode::ListenerNotInitialized);
    EXPECT_EQ(Register(), 2u);
}

TEST(ListenerWithoutSdk, RegisteringCreatesTheSdkWithoutAFactory)
{
    unsigned id = 0xFFFFFFFFu;
    ASSERT_EQ(C::RegisterListener(id), ErrorCode::Success);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(C::IsSdkOpen());
    C::ObjectFactory* factory = nullptr;
    EXPECT_EQ(C::GetFactory(factory), ErrorCode::SdkNoFactory);
    EXPECT_EQ(C::CloseSdk(true), ErrorCode::Success);
    // Closing is final: no second SDK is made for a listener.
    EXPECT_EQ(C::RegisterListener(id), ErrorCode::SdkNotOpen);
    ErrorCode code = ErrorCode::Success;
    C::EventPointer event = C::WaitForNotification(0, code, 0);
    ASSERT_TRUE(event);
    EXPECT_EQ(code, ErrorCode::SdkNotOpen);
    EXPECT_EQ(event->Type(), EventType::Invalid);
}

TEST_F(Listeners, FilterObjectsAndEqualFilters)
{
    const unsigned id = Register();
    const C::EventPointer filter = SdkFilter(SdkEventType::SdkCameraOpened);
    EXPECT_EQ(C::EnableNotification(id, C::EventPointer(filter)), ErrorCode::Success);
    EXPECT_EQ(C::EnableNotification(id, C::EventPointer(filter)), ErrorCode::NotificationAlreadyExists);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::NotificationAlreadyExists,
                                          "The same notification cannot be enabled more than once"}));

    // A second object equal to the first is another entry: a matching event comes twice.
    EXPECT_EQ(C::EnableNotification(id, SdkFilter(SdkEventType::SdkCameraOpened)), ErrorCode::Success);
    Post(SdkEventType::SdkCameraOpened);
    Post(SdkEventType::SdkCameraClosed);
    EXPECT_EQ(NextKind(id), SdkEventType::SdkCameraOpened);
    EXPECT_EQ(NextKind(id), SdkEventType::SdkCameraOpened);
    EXPECT_EQ(NextKind(id), EventType::Invalid);

    // One disable removes one entry; with none left it gives -43.
    EXPECT_EQ(C::DisableNotification(id, SdkFilter(SdkEventType::SdkCameraOpened)), ErrorCode::Success);
    EXPECT_EQ(TakeLastError(), kSuccess);
    Post(SdkEventType::SdkCameraOpened);
    EXPECT_EQ(NextKind(id), SdkEventType::SdkCameraOpened);
    EXPECT_EQ(NextKind(id), EventType::Invalid);
    EXPECT_EQ(C::DisableNotification(id, SdkFilter(SdkEventType::SdkCameraOpened)), ErrorCode::Success);
    EXPECT_EQ(C::DisableNotification(id, SdkFilter(SdkEventType::SdkCameraOpened)), ErrorCode::NotificationNotFound);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::NotificationNotFound, ""}));
}

TEST_F(Listeners, AFilterForACameraNeedsTheCameraOpen)
{
    const unsigned id = Register();
    EXPECT_EQ(C::EnableNotification(id, NotificationEvent::CreateCameraEvent(EventType::CameraImageReady, 3, 0)),
              ErrorCode::CameraNotOpen);
    EXPECT_EQ(TakeLastError(),
              (LastError{ErrorCode::CameraNotOpen, "You cannot enable notification on a closed camera"}));
    EXPECT_EQ(OpenedSdk().GetNotificationList().Count(), 0u);
}

TEST_F(Listeners, CatchAllBesideFilters)
{
    const unsigned id = Register();
    ASSERT_EQ(C::EnableCatchAllNotifications(id), ErrorCode::Success);
    Post(SdkEventType::SdkCameraFound);
    EXPECT_EQ(NextKind(id), SdkEventType::SdkCameraFound);

    // With the catch-all entry first, the filter behind it is still found and removed.
    ASSERT_EQ(C::EnableNotification(id, SdkFilter(SdkEventType::SdkCameraRemoved)), ErrorCode::Success);
    EXPECT_EQ(C::DisableNotification(id, SdkFilter(SdkEventType::SdkCameraRemoved)), ErrorCode::Success);
    Post(SdkEventType::SdkCameraRemoved);
    EXPECT_EQ(NextKind(id), SdkEventType::SdkCameraRemoved);
    EXPECT_EQ(NextKind(id), EventType::Invalid);

    ASSERT_EQ(C::DisableCatchAllNotifications(id), ErrorCode::Success);
    Post(SdkEventType::SdkCameraFound);
    EXPECT_EQ(NextKind(id), EventType::Invalid);

    // Disabling everything removes the filters as well.
    ASSERT_EQ(C::EnableNotification(id, SdkFilter(SdkEventType::SdkCameraFound)), ErrorCode::Success);
    ASSERT_EQ(C::DisableAllNotifications(id), ErrorCode::Success);
    EXPECT_EQ(OpenedSdk().GetNotificationList().Count(), 0u);
}

TEST_F(Listeners, AWaitEndsAfterItsTimeWithAnEmptyEvent)
{
    const unsigned id = Register();
    // A wake-up while nobody waits is not kept for the next wait.
    ASSERT_EQ(C::WakeUpWaitingThread(id), ErrorCode::Success);
    ErrorCode code = ErrorCode::Success;
    const auto start = std::chrono::steady_clock::now();
    C::EventPointer event = C::WaitForNotification(id, code, 30);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(event);
    EXPECT_EQ(code, ErrorCode::NotificationTimeout);
    EXPECT_EQ(event->Type(), EventType::Invalid);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::NotificationTimeout, ""}));
    EXPECT_GE(waited, std::chrono::milliseconds(30));
}

TEST_F(Listeners, AWakeUpEndsAWaitWithoutLimit)
{
    const unsigned id = Register();
    const std::shared_ptr<NotificationQueue> queue = QueueOf(id);
    auto waiter = StartWaiting(id);
    ASSERT_TRUE(WaitUntil([&] { return queue->HasWaiter(); }));
    ASSERT_EQ(C::WakeUpWaitingThread(id), ErrorCode::Success);
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    const auto [code, event] = waiter.get();
    EXPECT_EQ(code, ErrorCode::Success);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type(), SdkEventType::SdkWakeUp);
    EXPECT_EQ(event->CamId(), -1);
}

TEST_F(Listeners, OneWaiterPerListener)
{
    const unsigned id = Register();
    const std::shared_ptr<NotificationQueue> queue = QueueOf(id);
    auto first = StartWaiting(id);
    ASSERT_TRUE(WaitUntil([&] { return queue->HasWaiter(); }));

    ErrorCode code = ErrorCode::Success;
    C::EventPointer event = C::WaitForNotification(id, code, 0);
    ASSERT_TRUE(event);
    EXPECT_EQ(code, ErrorCode::AnotherThreadPending);
    EXPECT_EQ(event->Type(), EventType::Invalid);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::AnotherThreadPending,
                                          "Another thread is already waiting for notifications on this listener"}));
    // The refused call left the first waiter alone: it still waits, and an event reaches it.
    EXPECT_TRUE(queue->HasWaiter());
    ASSERT_EQ(C::EnableCatchAllNotifications(id), ErrorCode::Success);
    Post(SdkEventType::SdkCameraFound);
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    const auto [firstCode, firstEvent] = first.get();
    EXPECT_EQ(firstCode, ErrorCode::Success);
    ASSERT_TRUE(firstEvent);
    EXPECT_EQ(firstEvent->Type(), SdkEventType::SdkCameraFound);

    // The listener is free again.
    event = C::WaitForNotification(id, code, 1);
    EXPECT_EQ(code, ErrorCode::NotificationTimeout);
}

TEST_F(Listeners, DeregisteringWakesAThreadWaitingOnTheListener)
{
    const unsigned id = Register();
    const std::shared_ptr<NotificationQueue> queue = QueueOf(id);
    auto waiter = StartWaiting(id);
    ASSERT_TRUE(WaitUntil([&] { return queue->HasWaiter(); }));
    ASSERT_EQ(C::DeregisterListener(id), ErrorCode::Success);
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    const auto [code, event] = waiter.get();
    EXPECT_EQ(code, ErrorCode::Success);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type(), SdkEventType::SdkWakeUp);
}

// The gap of the race: the waiting thread has found the queue and not yet begun to wait in it.
struct Gap {
    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool released = false;
};
Gap* gGap = nullptr;

void HoldInGap(unsigned)
{
    std::unique_lock<std::mutex> lock(gGap->mutex);
    gGap->entered = true;
    gGap->condition.notify_all();
    gGap->condition.wait_for(lock, kBound, [] { return gGap->released; });
}

TEST_F(Listeners, ADeregistrationInTheGapBeforeTheWaitEndsTheWait)
{
    Gap gap;
    gGap = &gap;
    SetWaitForNotificationGapHook(&HoldInGap);
    const unsigned id = Register();
    const std::shared_ptr<NotificationQueue> queue = QueueOf(id);
    auto waiter = StartWaiting(id);
    {
        std::unique_lock<std::mutex> lock(gap.mutex);
        ASSERT_TRUE(gap.condition.wait_for(lock, kBound, [&] { return gap.entered; }));
    }
    ASSERT_EQ(C::DeregisterListener(id), ErrorCode::Success);
    {
        std::lock_guard<std::mutex> lock(gap.mutex);
        gap.released = true;
        gap.condition.notify_all();
    }
    const bool ended = waiter.wait_for(kBound) == std::future_status::ready;
    if (!ended) {
        // A wait that a deregistration left behind: end it through the queue the test kept.
        while (waiter.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            queue->WakeUpWaitingClients();
    }
    SetWaitForNotificationGapHook(nullptr);
    ASSERT_TRUE(ended) << "the wait did not end after the listener was deregistered";
    const auto [code, event] = waiter.get();
    EXPECT_EQ(code, ErrorCode::Success);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type(), SdkEventType::SdkWakeUp);

    ErrorCode later = ErrorCode::Success;
    C::WaitForNotification(id, later, 0);
    EXPECT_EQ(later, ErrorCode::ListenerNotFound);
}

// Run under the sanitizers: a deregistration at any moment of a wait without limit ends the wait
// (with the wake-up, or -44 when the listener was gone before the wait found it).
TEST_F(Listeners, DeregistrationsRacingWaitsAlwaysEndThem)
{
    for (int round = 0; round < 300; ++round) {
        const unsigned id = Register();
        auto waiter = StartWaiting(id);
        if (round % 3 == 1)
            std::this_thread::yield();
        ASSERT_EQ(C::DeregisterListener(id), ErrorCode::Success);
        ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready) << "round " << round;
        const auto [code, event] = waiter.get();
        EXPECT_TRUE(event);
        EXPECT_TRUE(code == ErrorCode::Success || code == ErrorCode::ListenerNotFound)
            << "round " << round << ": " << static_cast<int>(code);
    }
}

} // namespace
