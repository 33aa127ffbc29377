// The listener entries and the posting of events to their queues.
#include "NotificationList.h"

#include "Ambrel/AmbrelError.h"

#include <algorithm>

namespace Ovrel {
namespace AmbrelC {

// Routes each posted event to the queues of the listeners whose entries match it. Listener
// functions add and remove entries in one ordered vector, and the Notify overloads walk that
// vector under the same mutex, so no entry can change while an event is being handed out. Queues
// are held weakly and locked only for the moment of posting.
NotificationList::NotificationList() = default;

NotificationList::~NotificationList() = default;

void NotificationList::Notify(NotificationEventPtr&& event)
{
    // A null event must stop here, because the filter comparison below dereferences it.
    if (!event) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Entry& entry : mEntries) {
        // catchAll is tested first because a catch-all entry carries a null filter. If listener 7
        // has a catch-all entry and one matching filter, its queue receives the same event twice.
        if (entry.catchAll || (entry.filter && *entry.filter == *event)) {
            if (std::shared_ptr<NotificationQueue> queue = entry.queue.lock()) {
                queue->AddToQueue(event);
            }
        }
    }
}

void NotificationList::Notify(const Ambrel::EventType& kind, int camId)
{
    Notify(Ambrel::NotificationEvent::CreateCameraEvent(kind, camId, 0));
}

void NotificationList::Notify(const Ambrel::SdkEventType& kind, int camId)
{
    Notify(Ambrel::NotificationEvent::CreateSdkEvent(kind, Ambrel::CameraInfo::Invalid, camId));
}

bool NotificationList::InsertNotification(unsigned listenerId, const std::shared_ptr<NotificationQueue>& queue,
                                          NotificationEventPtr& filter)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Filters are compared by pointer here, but by value in RemoveNotification. Two separate but
    // equal filter objects are therefore both accepted, and each then needs its own removal call.
    for (const Entry& entry : mEntries) {
        if (entry.listenerId == listenerId && !entry.catchAll && entry.filter == filter) {
            ovrel_ambrel_trace(4, "NotificationList: Trying to insert same notification twice - ignoring\n");
            return false;
        }
    }
    mEntries.push_back(Entry{listenerId, queue, std::move(filter), false});
    filter.reset();
    return true;
}

bool NotificationList::RemoveNotification(unsigned listenerId, const NotificationEventPtr& filter)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A null filter skips the search and ends in the failure trace, which prints camera -1 and an
    // empty type.
    if (filter) {
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
            if (it->listenerId == listenerId && !it->catchAll && it->filter && *it->filter == *filter) {
                // Erasing invalidates the iterator, so the method must return at once.
                mEntries.erase(it);
                return true;
            }
        }
    }
    ovrel_ambrel_trace(2,
                       "Remove notification: Failed find notification: listenerId=%u, cameraId=%d, type=%s "
                       "[propertyId=%d]\n",
                       listenerId, filter ? filter->CamId() : -1, filter ? filter->Type().Name().c_str() : "",
                       filter ? static_cast<int>(filter->PropertyId()) : 0);
    return false;
}

void NotificationList::RemoveNotifications(unsigned listenerId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                  [&](const Entry& entry) { return entry.listenerId == listenerId; }),
                   mEntries.end());
}

bool NotificationList::RemoveNotificationsForCamera(int camId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const std::size_t before = mEntries.size();
    mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                  [&](const Entry& entry) {
                                      // Filters whose camera id is 0 or negative belong to no
                                      // single camera and stay. A call with camId 0 thus removes
                                      // nothing and returns false.
                                      return !entry.catchAll && entry.filter && entry.filter->CamId() > 0 &&
                                             entry.filter->CamId() == camId;
                                  }),
                   mEntries.end());
    const std::size_t removed = before - mEntries.size();
    ovrel_ambrel_trace(5, "RemoveNotificationsForCamera: camid=%u, removed: %u (leaving: %u)\n",
                       static_cast<unsigned>(camId), static_cast<unsigned>(removed),
                       static_cast<unsigned>(mEntries.size()));
    return removed != 0;
}

void NotificationList::SetAsCatchAll(bool on, unsigned listenerId, const std::shared_ptr<NotificationQueue>& queue)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Erasing before appending keeps at most one catch-all entry per listener. Switching it on
    // again replaces the queue and moves the entry to the end.
    mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                  [&](const Entry& entry) { return entry.listenerId == listenerId && entry.catchAll; }),
                   mEntries.end());
    if (on) {
        mEntries.push_back(Entry{listenerId, queue, nullptr, true});
    }
}

std::size_t NotificationList::Count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.size();
}

} // namespace AmbrelC
} // namespace Ovrel
