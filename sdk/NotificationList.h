// The process's list of listener entries: which listener's queue gets which events. Every producer
// posts through it; the listener functions add and remove entries.
#pragma once

#include "Ambrel/Export.h"

#include "NotificationQueue.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace AmbrelC {

// Every operation takes the list's mutex and may be called on any thread; posting takes each
// queue's mutex beneath it. Callers may hold the Sdk mutex, never a queue mutex.
class AMBREL_API NotificationList {
public:
    NotificationList();
    virtual ~NotificationList();
    NotificationList(const NotificationList&) = delete;
    NotificationList& operator=(const NotificationList&) = delete;

    // Appends the event to the queue of every matching entry, in list order: once per entry.
    void Notify(NotificationEventPtr&& event);
    // A camera event of the kind for camId.
    void Notify(const Ambrel::EventType& kind, int camId);
    // An SDK event of the kind, with the invalid camera identity, for camId.
    void Notify(const Ambrel::SdkEventType& kind, int camId);

    // Appends a filter entry and takes the filter over (filter is left empty). False, with nothing
    // appended and filter untouched, when that listener already holds this very filter object.
    bool InsertNotification(unsigned listenerId, const std::shared_ptr<NotificationQueue>& queue,
                            NotificationEventPtr& filter);
    // Removes the listener's first filter entry, in list order, whose filter matches the given one.
    bool RemoveNotification(unsigned listenerId, const NotificationEventPtr& filter);
    // Removes every entry of the listener, its catch-all entry included.
    void RemoveNotifications(unsigned listenerId);
    // Removes the filter entries for that camera (catch-all entries stay); true when any went.
    bool RemoveNotificationsForCamera(int camId);
    // Removes the listener's catch-all entry; when on, appends a fresh one.
    void SetAsCatchAll(bool on, unsigned listenerId, const std::shared_ptr<NotificationQueue>& queue);

    // The number of entries.
    std::size_t Count() const;

private:
    struct Entry {
        unsigned listenerId;
        // Not owning: a queue that its listener's removal freed receives nothing more.
        std::weak_ptr<NotificationQueue> queue;
        NotificationEventPtr filter; // empty for the catch-all entry
        bool catchAll;
    };

    mutable std::mutex mMutex;
    std::vector<Entry> mEntries;
};

} // namespace AmbrelC
} // namespace Ovrel
