// One listener's queue of events: producers append, one application thread at a time takes the
// oldest, waiting with or without a time-out until an event, a wake-up or the queue's closing.
#pragma once

#include "Ambrel/NotificationEvent.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

// The form in which events and filters are shared between producers, the list and the queues.
using NotificationEventPtr = std::shared_ptr<const Ovrel::Ambrel::INotificationEvent>;

// Shared (std::shared_ptr) between the listener map and any thread waiting in it, so that removing
// a listener never frees a queue under its waiter. Every operation may be called on any thread.
class NotificationQueue {
public:
    NotificationQueue();
    // Traces and releases events still queued.
    virtual ~NotificationQueue();
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    // Appends the event (shared, not copied) and wakes the waiter. Producer threads.
    void AddToQueue(const NotificationEventPtr& event);
    // The oldest event; else waits (ms 0: without limit, else up to ms after the call began) for
    // one. A wake-up while waiting, or a closed queue, answers an SdkWakeUp event with camera id -1
    // and leaves queued events queued; a time-out answers null. The application's waiting thread.
    NotificationEventPtr WaitForNotification(unsigned ms);
    // Wakes a thread that is waiting now; with none waiting nothing happens and nothing is kept.
    void WakeUpWaitingClients();
    // Marks the queue closed for good and wakes a waiter: every later wait that finds no event
    // queued answers the wake-up at once. Used when the listener goes away.
    void Close();
    bool IsClosed() const;
    // Whether a thread is inside a wait pass now.
    bool HasWaiter() const;
    // The number of queued events.
    std::size_t Count() const;

private:
    static NotificationEventPtr WakeUpEvent();

    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    bool mWaiting = false;
    bool mWokenUp = false;
    bool mClosed = false;
    std::deque<NotificationEventPtr> mEvents;
};
