// The notification list and the listeners' queues without an SDK: which entries an event reaches,
// duplicate and equal filters, removal in list order, a queue's waits, wake-ups and its closing,
// and the application's one-shot condition.
#include "NotificationList.h"
#include "NotificationQueue.h"

#include "Ambrel/WaitableCondition.h"

#include "TestWaits.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Ovrel::Ambrel::CameraInfo;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::PropertyEventType;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::AmbrelC::NotificationList;
using Ovrel::Vyx::Testing::kBound;
using Ovrel::Vyx::Testing::WaitUntil;

// Every call builds a new event object, so two calls with the same camera give filters that are
// equal in content but distinct as objects. The duplicate test depends on that difference.
NotificationEventPtr ImageReady(int camId)
{
    return NotificationEvent::CreateCameraEvent(EventType::CameraImageReady, camId, 0);
}

// The event carries the invalid camera record even when camId names a camera. An id of -1 stands
// for no camera.
NotificationEventPtr Found(int camId)
{
    return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraFound, CameraInfo::Invalid, camId);
}

// Everything queued, oldest first, taken without waiting.
std::vector<NotificationEventPtr> Drain(NotificationQueue& queue)
{
    // The count is checked before each take because a wait time of 0 means no limit, not a poll:
    // on an empty open queue the call would block. This holds only while no other thread takes
    // from the same queue.
    std::vector<NotificationEventPtr> events;
    while (queue.Count() != 0) {
        events.push_back(queue.WaitForNotification(0));
    }
    return events;
}

// A timed-out wait gives a null event, so the pointer is tested first; a timeout then counts as no
// wake-up instead of being dereferenced.
bool IsWakeUp(const NotificationEventPtr& event)
{
    return event && event->Type() == SdkEventType::SdkWakeUp && event->CamId() == -1;
}

TEST(NotificationList, EachEventReachesTheEntriesThatMatchIt)
{
    NotificationList list;
    const auto all = std::make_shared<NotificationQueue>();
    const auto camera2 = std::make_shared<NotificationQueue>();
    const auto sdk = std::make_shared<NotificationQueue>();
    // Listener 0 takes everything, while listeners 1 and 2 get one filter each, so the three
    // queues tell apart which entry matched.
    list.SetAsCatchAll(true, 0, all);
    // Insertion takes the filter by reference and empties it on success, so it needs a named
    // variable rather than a temporary.
    NotificationEventPtr filter = ImageReady(2);
    ASSERT_TRUE(list.InsertNotification(1, camera2, filter));
    EXPECT_FALSE(filter) << "the list takes the filter over";
    // Camera -1 in this filter matches found events of any camera: the case for camera 7 below
    // still reaches this queue.
    NotificationEventPtr sdkFilter = Found(-1);
    ASSERT_TRUE(list.InsertNotification(2, sdk, sdkFilter));

    // The three numbers are how many events each queue must hold after the one event of the case
    // is posted.
    struct Case {
        const char* what;
        NotificationEventPtr event;
        std::size_t all, camera2, sdk;
    };
    const Case cases[] = {
        {"image of camera 2", ImageReady(2), 1, 1, 0},
        {"image of camera 3", ImageReady(3), 1, 0, 0},
        {"another kind for camera 2", NotificationEvent::CreateCameraEvent(EventType::CameraDisconnected, 2, 0), 1, 0, 0},
        {"found, no camera", Found(-1), 1, 0, 1},
        {"found for camera 7", Found(7), 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Notify gets a copy of the pointer, so the case keeps its own for the identity check
        // below.
        NotificationEventPtr event = c.event;
        list.Notify(std::move(event));
        // All three queues are emptied in each round, otherwise a leftover event would be counted
        // in the next case.
        const std::vector<NotificationEventPtr> a = Drain(*all), b = Drain(*camera2), s = Drain(*sdk);
        EXPECT_EQ(a.size(), c.all);
        EXPECT_EQ(b.size(), c.camera2);
        EXPECT_EQ(s.size(), c.sdk);
        for (const auto* got : {&a, &b, &s}) {
            for (const NotificationEventPtr& e : *got) {
                EXPECT_EQ(e, c.event) << "the very event is shared, not copied";
            }
        }
    }

    // The kind-and-camera helpers post the same way.
    list.Notify(EventType::CameraImageReady, 2);
    list.Notify(SdkEventType::SdkCameraFound, -1);
    // Two events were posted. The catch-all queue gets both, the camera 2 queue only the image,
    // and the SDK queue only the found event.
    EXPECT_EQ(Drain(*all).size(), 2u);
    EXPECT_EQ(Drain(*camera2).size(), 1u);
    const std::vector<NotificationEventPtr> found = Drain(*sdk);
    ASSERT_EQ(found.size(), 1u);
    // This helper is given no camera record, so the event it builds must report an invalid one.
    EXPECT_FALSE(found[0]->CamInfo().valid);
}

TEST(NotificationList, SameFilterObjectOnceEqualFiltersTwiceRemovedOneAtATime)
{
    TraceCapture trace;
    NotificationList list;
    const auto queue = std::make_shared<NotificationQueue>();
    NotificationEventPtr first = ImageReady(2);
    // A second reference is kept because the insertion empties first; without it the same object
    // could not be offered again.
    const NotificationEventPtr kept = first;
    ASSERT_TRUE(list.InsertNotification(0, queue, first));
    NotificationEventPtr again = kept;
    // Taking the lines empties the capture, so the comparison below sees only what the refused
    // insertion traces.
    trace.Take();
    EXPECT_FALSE(list.InsertNotification(0, queue, again));
    EXPECT_EQ(again, kept) << "a refused filter stays the caller's";
    EXPECT_EQ(trace.Take(),
              (std::vector<TraceLine>{{4, "NotificationList: Trying to insert same notification twice - ignoring\n"}}));
    // The same object for another listener is another entry.
    const auto other = std::make_shared<NotificationQueue>();
    EXPECT_TRUE(list.InsertNotification(1, other, again));

    // Only the object's identity makes a duplicate. This filter has the same content but is
    // another object, so listener 0 now has two matching entries and one image of camera 2 is
    // queued twice.
    NotificationEventPtr equal = ImageReady(2);
    ASSERT_TRUE(list.InsertNotification(0, queue, equal));
    list.Notify(ImageReady(2));
    EXPECT_EQ(queue->Count(), 2u) << "once per matching entry";
    Drain(*queue);

    // Removal compares by content, since this fresh filter was never inserted, and takes out one
    // entry per call. Listener 0 goes from two entries to one, then to none, and the third call
    // fails.
    ASSERT_TRUE(list.RemoveNotification(0, ImageReady(2)));
    list.Notify(ImageReady(2));
    EXPECT_EQ(queue->Count(), 1u);
    ASSERT_TRUE(list.RemoveNotification(0, ImageReady(2)));
    trace.Take();
    EXPECT_FALSE(list.RemoveNotification(0, ImageReady(2)));
    EXPECT_EQ(trace.Take(), (std::vector<TraceLine>{{2, "Remove notification: Failed find notification: listenerId=0, "
                                                         "cameraId=2, type=CameraImageReady [propertyId=0]\n"}}));
    EXPECT_EQ(list.Count(), 1u) << "the other listener's entry stays";
}

TEST(NotificationList, RemovalPassesOverCatchAllEntriesAndKeepsThem)
{
    NotificationList list;
    const auto queue = std::make_shared<NotificationQueue>();
    list.SetAsCatchAll(true, 0, queue);
    // Setting the same listener again must leave the single entry as it is, or each event would be
    // queued twice.
    list.SetAsCatchAll(true, 0, queue);
    EXPECT_EQ(list.Count(), 1u) << "one catch-all entry per listener";
    NotificationEventPtr filter = NotificationEvent::CreatePropertyEvent(PropertyEventType::PropertyValueChange, 3, 42);
    ASSERT_TRUE(list.InsertNotification(0, queue, filter));
    NotificationEventPtr forCamera4 = ImageReady(4);
    ASSERT_TRUE(list.InsertNotification(0, queue, forCamera4));

    // The catch-all entry of the same listener was added first, so the search has to pass it to
    // find the property filter. Three entries become two.
    EXPECT_TRUE(list.RemoveNotification(0, NotificationEvent::CreatePropertyEvent(PropertyEventType::PropertyValueChange, 3, 42)));
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_TRUE(list.RemoveNotificationsForCamera(4));
    // The result tells whether something was removed. The catch-all entry would also receive
    // events of camera 4, yet it does not count as an entry for that camera.
    EXPECT_FALSE(list.RemoveNotificationsForCamera(4));
    list.Notify(ImageReady(4));
    EXPECT_EQ(queue->Count(), 1u) << "the catch-all entry stays";

    list.SetAsCatchAll(false, 0, queue);
    EXPECT_EQ(list.Count(), 0u);
    NotificationEventPtr one = ImageReady(1);
    list.SetAsCatchAll(true, 0, queue);
    ASSERT_TRUE(list.InsertNotification(0, queue, one));
    // Removing by listener, unlike removing by filter or by camera, takes the catch-all entry as
    // well: both entries go.
    list.RemoveNotifications(0);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(NotificationList, AQueueFreedAfterItsListenerWentReceivesNothing)
{
    NotificationList list;
    auto queue = std::make_shared<NotificationQueue>();
    const std::weak_ptr<NotificationQueue> watch = queue;
    list.SetAsCatchAll(true, 0, queue);
    // This drops the only owning reference the test holds. Had the list kept one of its own, the
    // weak pointer would not expire.
    queue.reset();
    ASSERT_TRUE(watch.expired()) << "the list does not own the queue";
    list.Notify(ImageReady(1)); // reaches no freed memory
    // Notifying skips the entry whose queue is gone but does not erase it.
    EXPECT_EQ(list.Count(), 1u);
}

TEST(NotificationQueue, EventsComeOldestFirstAndATimedWaitEndsEmpty)
{
    TraceCapture trace;
    NotificationQueue queue;
    const NotificationEventPtr a = ImageReady(1), b = ImageReady(2);
    queue.AddToQueue(a);
    queue.AddToQueue(b);
    EXPECT_EQ(queue.WaitForNotification(0), a);
    EXPECT_EQ(queue.WaitForNotification(30), b);
    const std::vector<TraceLine> lines = trace.Take();
    // The lines come as insert 1, insert 2, remove 1, remove 2, so indexes 0 and 2 both belong to
    // camera 1.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (TraceLine{5, "NotificationQueue: Insert notification in queue: cameraId = 1, type = "
                                      "CameraImageReady [propertyId = 0]\n"}));
    EXPECT_EQ(lines[2], (TraceLine{5, "NotificationQueue: Remove notification from queue: cameraId = 1, type = "
                                      "CameraImageReady [propertyId = 0]\n"}));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.WaitForNotification(30), nullptr);
    // Only the lower bound is checked, because a busy machine may return from the wait much later
    // than 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(trace.Take(), (std::vector<TraceLine>{{5, "NotificationQueue: WaitForNotification: timeout\n"}}));
}

TEST(NotificationQueue, WakeUpWinsOverQueuedEventsAndOnlyReachesAWaiter)
{
    // The untimed wait (0) and a long timed one must behave alike.
    for (const unsigned ms : {0u, 10000u}) {
        SCOPED_TRACE(ms);
        NotificationQueue queue;
        // The waiter is declared after the queue and so destroyed first. Its future joins the
        // thread, which keeps the captured reference valid.
        auto waiter = std::async(std::launch::async, [&] { return queue.WaitForNotification(ms); });
        // The wake-up must not be sent before the thread is waiting: it would be lost, and the
        // wait would return the queued event instead.
        ASSERT_TRUE(WaitUntil([&] { return queue.HasWaiter(); }));
        queue.WakeUpWaitingClients();
        const NotificationEventPtr queued = ImageReady(1);
        // The event may arrive before the woken thread has run again, and the wait must still
        // answer with the wake-up.
        queue.AddToQueue(queued);
        ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
        EXPECT_TRUE(IsWakeUp(waiter.get()));
        EXPECT_EQ(queue.WaitForNotification(0), queued) << "the queued event comes with the next wait";
    }

    // Without a waiter a wake-up is not remembered.
    NotificationQueue queue;
    queue.WakeUpWaitingClients();
    // The wait is timed because nothing is queued; with 0 it would not end.
    EXPECT_EQ(queue.WaitForNotification(20), nullptr);
    queue.WakeUpWaitingClients();
    const NotificationEventPtr event = ImageReady(2);
    queue.AddToQueue(event);
    EXPECT_EQ(queue.WaitForNotification(0), event);
}

TEST(NotificationQueue, AClosedQueueAnswersEveryWaitWithTheWakeUpOnceEmpty)
{
    NotificationQueue queue;
    const NotificationEventPtr event = ImageReady(1);
    queue.AddToQueue(event);
    queue.Close();
    EXPECT_TRUE(queue.IsClosed());
    // Closing does not discard what was queued before it.
    EXPECT_EQ(queue.WaitForNotification(0), event);
    // Untimed: without the closed state this wait would never end.
    auto waiter = std::async(std::launch::async, [&] { return queue.WaitForNotification(0); });
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(IsWakeUp(waiter.get()));
    // The closed state is not used up by the first answer, so a further untimed wait returns as
    // well.
    EXPECT_TRUE(IsWakeUp(queue.WaitForNotification(0)));
}

TEST(NotificationQueue, AWaitEnteredWhileTheQueueClosesAlwaysReturns)
{
    // The waiter holds the queue as a waiting call does and begins its wait at any moment around
    // the closing: before, during or after it.
    for (int round = 0; round < 300; ++round) {
        auto queue = std::make_shared<NotificationQueue>();
        // The promise is a starting gate. The thread is already created when it opens, so its wait
        // and the closing run close together, and the many rounds vary which comes first.
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto waiter = std::async(std::launch::async, [held = queue, start] {
            start.wait();
            return held->WaitForNotification(0);
        });
        go.set_value();
        queue->Close();
        // From here the waiter's own copy may be the last owner, so the queue can be destroyed
        // only after its wait has returned.
        queue.reset();
        ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready) << "round " << round;
        ASSERT_TRUE(IsWakeUp(waiter.get()));
    }
}

TEST(WaitableCondition, FulfilledWokenAndTimedOut)
{
    WaitableCondition condition;
    // Unlike a queue's wake-up, a notification without a waiter is remembered, and the first wait
    // consumes it.
    condition.NotifyLock();
    EXPECT_TRUE(condition.WaitOnLock(0)) << "fulfilled before the wait";
    EXPECT_FALSE(condition.WaitOnLock(20)) << "the flag was cleared; the wait times out";

    // Both calls end an untimed wait. The result separates them: true when notified, false when
    // only woken.
    for (const bool fulfil : {true, false}) {
        SCOPED_TRACE(fulfil ? "notified" : "woken");
        // The capture has to exist before the thread starts, or the line that announces the wait
        // could be missed.
        TraceCapture trace;
        auto waiter = std::async(std::launch::async, [&] { return condition.WaitOnLock(0); });
        // The waiter traces as it begins its wait, under the condition's mutex.
        ASSERT_TRUE(WaitUntil([&] {
            for (const TraceLine& line : trace.Take()) {
                if (line.text == "Wait on condition\n")
                    return true;
            }
            return false;
        }));
        fulfil ? condition.NotifyLock() : condition.WakeUpLock();
        ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(waiter.get(), fulfil);
    }
}

} // namespace
