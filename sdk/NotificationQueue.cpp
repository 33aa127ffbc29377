// A listener's event queue and its waiting rules.
#include "NotificationQueue.h"

#include "Ambrel/AmbrelError.h"

#include <chrono>

using Ovrel::Ambrel::CameraInfo;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::SdkEventType;

// Holds one listener's events in arrival order and lets a thread block until there is something to
// return. Producers append under the mutex, and the waiter sleeps on the condition variable, which
// releases that mutex meanwhile. mWaiting tells the others that a sleeper exists, mWokenUp tells
// the sleeper to leave without an event, and mClosed makes that answer permanent once the queue is
// empty.
NotificationQueue::NotificationQueue() = default;

NotificationQueue::~NotificationQueue()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mEvents.empty()) {
        ovrel_ambrel_trace(6, "Destroying non-empty Notification queue, count: %i\n", static_cast<int>(mEvents.size()));
    }
    mWokenUp = true;
    mCondition.notify_all();
}

void NotificationQueue::AddToQueue(const NotificationEventPtr& event)
{
    if (!event) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    ovrel_ambrel_trace(5, "NotificationQueue: Insert notification in queue: cameraId = %d, type = %s [propertyId = %d]\n",
                       event->CamId(), event->Type().Name().c_str(), static_cast<int>(event->PropertyId()));
    mEvents.push_back(event);
    // Read under the mutex, so no wake-up is lost: a consumer either sees the new event in its
    // empty check or has already set mWaiting.
    if (mWaiting) {
        mCondition.notify_one();
    }
}

NotificationEventPtr NotificationQueue::WakeUpEvent()
{
    // Texts empty and numbers 0: no camera at all, not even the invalid one's defaults.
    CameraInfo info;
    return NotificationEvent::CreateSdkEvent(SdkEventType::SdkWakeUp, info, -1);
}

NotificationEventPtr NotificationQueue::WaitForNotification(unsigned ms)
{
    // Fixed once, so waking early does not extend the wait: with ms 500, a wake at 200 without an
    // event leaves 300.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mMutex);
    // Queued events are checked before mClosed, so a closed queue still hands out what it holds.
    while (mEvents.empty()) {
        if (mClosed) {
            return WakeUpEvent();
        }
        mWaiting = true;
        mWokenUp = false;
        bool timedOut = false;
        if (ms == 0) {
            mCondition.wait(lock);
        } else {
            timedOut = mCondition.wait_until(lock, deadline) == std::cv_status::timeout;
        }
        mWaiting = false;
        // The flag separates a requested wake-up from a spurious one, which just loops again.
        if (mWokenUp) {
            return WakeUpEvent();
        }
        // The ms test matters because with ms 0 the deadline has already passed.
        if (timedOut || (ms != 0 && std::chrono::steady_clock::now() >= deadline)) {
            ovrel_ambrel_trace(5, "NotificationQueue: WaitForNotification: timeout\n");
            return nullptr;
        }
    }
    NotificationEventPtr event = std::move(mEvents.front());
    mEvents.pop_front();
    ovrel_ambrel_trace(5, "NotificationQueue: Remove notification from queue: cameraId = %d, type = %s [propertyId = %d]\n",
                       event->CamId(), event->Type().Name().c_str(), static_cast<int>(event->PropertyId()));
    return event;
}

void NotificationQueue::WakeUpWaitingClients()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mWaiting) {
        mWokenUp = true;
        mCondition.notify_all();
    }
}

void NotificationQueue::Close()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    if (mWaiting) {
        // Makes a current waiter leave with the wake-up event even if an event was appended before
        // it regained the mutex.
        mWokenUp = true;
    }
    mCondition.notify_all();
}

bool NotificationQueue::IsClosed() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed;
}

bool NotificationQueue::HasWaiter() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWaiting;
}

std::size_t NotificationQueue::Count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents.size();
}
