// The C-level listener functions over the SDK's listener map, its notification list and the
// listeners' queues, and the one-waiter-per-listener rule of the C-level wait.
#include "Ambrel/AmbrelCListeners.h"

#include "Ambrel/AmbrelCCameras.h"

#include "AmbrelCArguments.h"
#include "AmbrelCGuard.h"
#include "AmbrelCListenerHooks.h"
#include "Sdk.h"

#include <atomic>
#include <mutex>
#include <set>

using Ovrel::Ambrel::BaseEventType;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::NotificationEvent;

namespace {

// The listeners a thread waits on through WaitForNotification; one waiter per listener. Never
// destroyed: at process exit the SDK's close wakes the waiting threads while static objects are
// being destroyed, and a woken waiter still leaves the set.
struct WaitingSet {
    std::mutex mutex;
    std::set<unsigned> listeners;
};

// Built on the first call, and the language makes sure that threads arriving together build it
// once. Only the pointer is static, so no destructor runs for the set or its mutex.
WaitingSet& Waiting()
{
    static WaitingSet* const waiting = new WaitingSet();
    return *waiting;
}

// Atomic because a test thread stores it while waiting threads load it.
std::atomic<WaitForNotificationGapHook> gGapHook{nullptr};

// Keeps the listener id in the waiting set for as long as the waiting call runs, however it ends.
class WaitingMembership {
public:
    // Claims the id without blocking for it: a second waiter is not queued behind the first, it
    // only learns through Joined() that it came too late.
    explicit WaitingMembership(unsigned listenerId) : mListenerId(listenerId)
    {
        WaitingSet& waiting = Waiting();
        std::lock_guard<std::mutex> lock(waiting.mutex);
        // The insert is test and claim in one step under the mutex. Of two threads racing for
        // listener 3, one gets true and the other false.
        mJoined = waiting.listeners.insert(listenerId).second;
    }
    ~WaitingMembership()
    {
        // A refused membership must not erase. Otherwise the second caller on listener 3 would
        // remove the first one's entry on its way out, and a third thread could then wait beside
        // the first.
        if (mJoined) {
            WaitingSet& waiting = Waiting();
            std::lock_guard<std::mutex> lock(waiting.mutex);
            waiting.listeners.erase(mListenerId);
        }
    }
    // A copy would erase the same id a second time, possibly after another thread had claimed it
    // anew.
    WaitingMembership(const WaitingMembership&) = delete;
    WaitingMembership& operator=(const WaitingMembership&) = delete;

    // False when another thread was waiting on the listener already; its membership stays.
    bool Joined() const { return mJoined; }

private:
    unsigned mListenerId;
    bool mJoined = false;
};

// The listener's map entry; the map's end for an id it does not hold. Under the Sdk mutex.
Sdk::ListenerMap::iterator FindListener(Sdk& sdk, unsigned listenerId)
{
    return sdk.GetListeners().find(listenerId);
}

// The answer of a wait that has no event to give, so that callers get an object instead of null.
// The allocation can throw.
Ovrel::AmbrelC::EventPointer EmptyEvent()
{
    return std::make_shared<NotificationEvent>();
}

// Shared body of the two catch-all calls. The caller passes its own name for the error record and
// the message for an unknown id. An unknown id and a null queue give different codes,
// ListenerNotInitialized and ListenerInternalsInvalid.
ErrorCode SetCatchAll(bool on, unsigned listenerId, const char* func, const char* notInitialized)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        // This form of Error sets no new code: it traces and returns the one already in the
        // calling thread's record.
        return AmbrelError::Error(func);
    }
    // Held until the list has been changed, so the listener cannot be deregistered between the
    // lookup and SetAsCatchAll.
    std::lock_guard<std::recursive_mutex> lock(sdk->GetMutex());
    auto listener = FindListener(*sdk, listenerId);
    if (listener == sdk->GetListeners().end()) {
        ovrel_ambrel_trace(2, "C_Notifications: No event-queue registered for listenerId=%u. Illegal listener.\n",
                           listenerId);
        return AmbrelError::Error(ErrorCode::ListenerNotInitialized, notInitialized, func);
    }
    if (!listener->second) {
        return AmbrelError::Error(ErrorCode::ListenerInternalsInvalid,
                                  "The listener internals seems to be invalid, listener queue is null", func);
    }
    sdk->GetNotificationList().SetAsCatchAll(on, listenerId, listener->second);
    return ErrorCode::Success;
}

} // namespace

void SetWaitForNotificationGapHook(WaitForNotificationGapHook hook)
{
    gGapHook.store(hook);
}

namespace Ovrel {
namespace AmbrelC {

// The one listener function here that creates the SDK object when there is none; the others report
// an error instead.
ErrorCode RegisterListener(unsigned& listenerId)
{
    return GuardedCall("RegisterListener", [&] {
        if (Sdk::GetInstance(false) == nullptr) {
            Sdk::CreateInstance();
        }
        // Looked up again because the creation above returns nothing that is checked; a null here
        // means there is still no SDK object to register with.
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("RegisterListener");
        }
        std::lock_guard<std::recursive_mutex> lock(sdk->GetMutex());
        // Read and advanced under the lock, so two registering threads get different ids: a
        // counter at 5 gives listener 5 and moves on to 6. The caller's variable is written before
        // the check below, so it is set even when the registration is refused.
        listenerId = sdk->NextListenerId()++;
        Sdk::ListenerMap& listeners = sdk->GetListeners();
        // Matters should the counter ever come back to an id still in use. Without the check the
        // assignment below would replace a live listener's queue, and a thread waiting in the old
        // one would be cut off from it.
        if (listeners.count(listenerId) != 0) {
            ovrel_ambrel_trace(2, "C_Notifications: An event-queue for the given listenerId=%u already exists\n",
                               listenerId);
            return AmbrelError::Error(ErrorCode::ListenerInternalsInvalid, "Listener queue already present",
                                      "RegisterListener");
        }
        listeners[listenerId] = std::make_shared<NotificationQueue>();
        return AmbrelError::Error(ErrorCode::Success, "", "RegisterListener");
    });
}

// Ends a listener in a fixed order under one lock: wake its waiter and drop its notifications,
// close the queue, then remove the map entry. An unknown id, or a second call for the same id,
// gives ListenerNotInitialized.
ErrorCode DeregisterListener(unsigned listenerId)
{
    return GuardedCall("DeregisterListener", [&] {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("DeregisterListener");
        }
        std::lock_guard<std::recursive_mutex> lock(sdk->GetMutex());
        Sdk::ListenerMap& listeners = sdk->GetListeners();
        auto listener = listeners.find(listenerId);
        if (listener == listeners.end()) {
            ovrel_ambrel_trace(2, "C_Notifications: No event-queue found for the given listenerId=%u\n", listenerId);
            return AmbrelError::Error(ErrorCode::ListenerNotInitialized, "", "DeregisterListener");
        }
        NotificationList& list = sdk->GetNotificationList();
        // Both sizes are taken before anything is removed, because the trace below shows them as
        // before and after, for example EventQueues: 3 => 2.
        const std::size_t listenersBefore = listeners.size();
        const std::size_t entriesBefore = list.Count();
        // Must run while the listener is still in the map, since it finds the queue to wake there.
        // It takes no lock itself and relies on the one held here.
        DisableAllNotificationsUnsafe(listenerId);
        // Closed before it is let go: a thread that found the queue but has not begun waiting in it
        // yet (or waits at 0 ms) returns the wake-up at once instead of waiting on a queue that
        // nothing posts to any more. The waiter's own reference keeps the queue alive.
        if (listener->second) {
            listener->second->Close();
        }
        listeners.erase(listener);
        ovrel_ambrel_trace(5, "DeregisterListener(): Size change: EventQueues: %u => %u, NotifList: %u => %u\n",
                           static_cast<unsigned>(listenersBefore), static_cast<unsigned>(listeners.size()),
                           static_cast<unsigned>(entriesBefore), static_cast<unsigned>(list.Count()));
        return AmbrelError::Error(ErrorCode::Success, "", "DeregisterListener");
    });
}

// Checks run from the argument to the camera, the listener and the property, and only then is the
// filter inserted. A refusal at any step leaves the notification list as it was.
ErrorCode EnableNotification(unsigned listenerId, EventPointer&& filter)
{
    return GuardedCall("EnableNotification", [&] {
        if (!filter) {
            return RefuseNullArgument("filter", "EnableNotification");
        }
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("EnableNotification");
        }
        // Held from the first check to the insertion, so a listener found below cannot be
        // deregistered before its filter is in the list.
        std::lock_guard<std::recursive_mutex> lock(sdk->GetMutex());
        const int camId = filter->CamId();
        // Only a positive id is checked for an open camera. A filter with id 0 or below passes on
        // without one.
        if (camId > 0) {
            bool open = false;
            const ErrorCode code = IsCameraOpen(camId, open);
            if (code != ErrorCode::Success) {
                return code;
            }
            if (!open) {
                return AmbrelError::Error(ErrorCode::CameraNotOpen, "You cannot enable notification on a closed camera",
                                          "EnableNotification");
            }
        }
        auto listener = FindListener(*sdk, listenerId);
        if (listener == sdk->GetListeners().end()) {
            ovrel_ambrel_trace(2, "C_Notifications: No event-queue registered for listenerId=%u. Illegal listener.\n",
                               listenerId);
            return AmbrelError::Error(ErrorCode::ListenerNotInitialized,
                                      "Cannot enable notification on a not-initialized listener", "EnableNotification");
        }
        if (!listener->second) {
            return AmbrelError::Error(ErrorCode::ListenerInternalsInvalid,
                                      "The listener internals seems to be invalid, listener queue is null",
                                      "EnableNotification");
        }
        // Only property filters ask for the property. This comes after the open check, so a
        // positive camera id was found open by then. An error code from the query ends the call
        // before anything is inserted.
        if (filter->Type().EventCategory() == BaseEventType::Category::Property) {
            bool has = false;
            const ErrorCode code = HasProperty(camId, filter->PropertyId(), has);
            if (code != ErrorCode::Success) {
                return code;
            }
        }
        // The list itself detects duplicates: a false return is reported as
        // NotificationAlreadyExists.
        if (!sdk->GetNotificationList().InsertNotification(listenerId, listener->second, filter)) {
            ovrel_ambrel_trace(2, "C_Notifications: NotificationList claims to have this notification registered already\n");
            return AmbrelError::Error(ErrorCode::NotificationAlreadyExists,
                                      "The same notification cannot be enabled more than once", "EnableNotification");
        }
        return ErrorCode::Success;
    });
}

// The list alone decides. Neither the listener's map entry nor the camera is checked, so a filter
// the list still holds can be removed after its camera was closed.
ErrorCode DisableNotification(unsigned listenerId, EventPointer&& filter)
{
    return GuardedCall("DisableNotification", [&] {
        if (!filter) {
            return RefuseNullArgument("filter", "DisableNotification");
        }
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("DisableNotification");
        }
        std::lock_guard<std::recursive_mutex> lock(sdk->GetMutex());
        if (!sdk->GetNotificationList().RemoveNotification(listenerId, filter)) {
            ovrel_ambrel_trace(2, "C_Notifications: NotificationList does not have the requested notification registered\n");
            return AmbrelError::Error(ErrorCode::NotificationNotFound, "", "DisableNotification");
        }
        return AmbrelError::Error(ErrorCode::Success, "", "DisableNotification");
    });
}

// Takes no lock: the caller must hold the Sdk mutex, as DeregisterListener and
// DisableAllNotifications do. An id without a listener is not an error; there is then no queue to
// wake, and the result is still Success.
ErrorCode DisableAllNotificationsUnsafe(unsigned listenerId)
{
    return GuardedCall("DisableAllNotificationsUnsafe", [&] {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("DisableAllNotificationsUnsafe");
        }
        auto listener = FindListener(*sdk, listenerId);
        if (listener != sdk->GetListeners().end() && listener->second) {
            listener->second->WakeUpWaitingClients();
        }
        sdk->GetNotificationList().RemoveNotifications(listenerId);
        return AmbrelError::Error(ErrorCode::Success, "", "DisableAllNotificationsUnsafe");
    });
}

// The locking form for callers that do not hold the Sdk mutex.
ErrorCode DisableAllNotifications(unsigned listenerId)
{
    return GuardedCall("DisableAllNotifications", [&] {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("DisableAllNotifications");
        }
        std::lock_guard<std::recursive_mutex> lock(sdk->GetMutex());
        return DisableAllNotificationsUnsafe(listenerId);
    });
}

ErrorCode EnableCatchAllNotifications(unsigned listenerId)
{
    return GuardedCall("EnableCatchAllNotifications", [&] {
        return SetCatchAll(true, listenerId, "EnableCatchAllNotifications",
                           "Cannot enable 'catch all' notification on a not-initialized listener");
    });
}

// Needs a registered listener just as enabling does; an unknown id is refused, not ignored.
ErrorCode DisableCatchAllNotifications(unsigned listenerId)
{
    return GuardedCall("DisableCatchAllNotifications", [&] {
        return SetCatchAll(false, listenerId, "DisableCatchAllNotifications",
                           "Cannot disable 'catch all' notification on a not-initialized listener");
    });
}

// An unknown id also answers Success. The queue can be woken with the Sdk mutex held because the
// waiting thread gave that mutex up before it began to wait.
ErrorCode WakeUpWaitingThread(unsigned listenerId)
{
    return GuardedCall("WakeUpWaitingThread", [&] {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("WakeUpWaitingThread");
        }
        std::lock_guard<std::recursive_mutex> lock(sdk->GetMutex());
        auto listener = FindListener(*sdk, listenerId);
        if (listener != sdk->GetListeners().end() && listener->second) {
            listener->second->WakeUpWaitingClients();
        }
        return AmbrelError::Error(ErrorCode::Success, "", "WakeUpWaitingThread");
    });
}

// Reports through code and hands back the event, or an empty one when there is none. It claims the
// listener, copies its queue pointer under the Sdk mutex and then waits without that mutex.
EventPointer WaitForNotification(unsigned listenerId, ErrorCode& code, unsigned ms)
{
    return GuardedCall(
        "WaitForNotification",
        [&]() -> EventPointer {
            Sdk* sdk = Sdk::GetInstance(false);
            if (sdk == nullptr) {
                code = AmbrelError::Error(ErrorCode::SdkNotOpen, "", "WaitForNotification");
                return EmptyEvent();
            }
            // Claimed before the lookup and released when this body returns. Its mutex is held
            // only inside the constructor and destructor, never together with the Sdk mutex taken
            // below, so the two cannot deadlock.
            WaitingMembership membership(listenerId);
            if (!membership.Joined()) {
                // With one thread waiting on listener 3, a second call for 3 ends here at once,
                // while a call for listener 4 goes ahead.
                code = AmbrelError::Error(ErrorCode::AnotherThreadPending,
                                          "Another thread is already waiting for notifications on this listener",
                                          "WaitForNotification");
                return EmptyEvent();
            }
            // Held to the end of the wait: a deregistration meanwhile closes the queue (the wait
            // then answers the wake-up) but never frees it under this thread.
            std::shared_ptr<NotificationQueue> queue;
            {
                // Covers the lookup only. Held through the wait, it would block
                // WakeUpWaitingThread and DeregisterListener, the very calls meant to end that
                // wait.
                std::lock_guard<std::recursive_mutex> lock(sdk->GetMutex());
                auto listener = FindListener(*sdk, listenerId);
                if (listener != sdk->GetListeners().end()) {
                    queue = listener->second;
                }
            }
            // An unknown id and an entry with a null queue both end here, with the same code.
            if (!queue) {
                code = AmbrelError::Error(ErrorCode::ListenerNotFound, "", "WaitForNotification");
                return EmptyEvent();
            }
            // Loaded once, so the pointer tested is the pointer called even if the hook is cleared
            // in between.
            if (WaitForNotificationGapHook hook = gGapHook.load()) {
                hook(listenerId);
            }
            EventPointer event = queue->WaitForNotification(ms);
            if (event) {
                code = AmbrelError::Error(ErrorCode::Success, "", "WaitForNotification");
                return event;
            }
            // Without an event, the SDK's state after the wait picks the code: a 100 ms wait that
            // runs out gives NotificationTimeout while the SDK is open, but SdkNotOpen once it is
            // closing.
            code = AmbrelError::Error(Sdk::IsClosedOrClosing() ? ErrorCode::SdkNotOpen : ErrorCode::NotificationTimeout,
                                      "", "WaitForNotification");
            return EmptyEvent();
        },
        [&](ErrorCode failure) -> EventPointer {
            code = failure;
            // Making the empty event may itself fail for want of memory; the caller still gets the code.
            try {
                return EmptyEvent();
            } catch (...) {
                return nullptr;
            }
        });
}

// Does not take the Sdk mutex or check the camera id here; the transport's code is returned
// unchanged.
ErrorCode SetSubscriptionNotificationCallback(int camId, const SubscriptionCallback& callback)
{
    return GuardedCall("SetSubscriptionNotificationCallback", [&] {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("SetSubscriptionNotificationCallback");
        }
        return sdk->GetTransport().SetSubscriptionNotificationCallback(camId, callback);
    });
}

} // namespace AmbrelC
} // namespace Ovrel
