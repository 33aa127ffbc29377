// The C-level listener functions: registering listeners, choosing which events reach their queues,
// waking a waiting thread and waiting for events, and the camera's subscription callback.
#pragma once

#include "Ambrel/AmbrelError.h"
#include "Ambrel/Export.h"
#include "Ambrel/NotificationEvent.h"
#include "Ambrel/ProtocolRecords.h"

#include <functional>
#include <memory>
#include <variant>

namespace Ovrel {
namespace AmbrelC {

// How events and filters are shared between the library and the application.
using EventPointer = std::shared_ptr<const Ambrel::INotificationEvent>;

// What the camera's subscription callback receives: nothing, the image-enumeration subscriptions
// now in force, or the new live view state.
using SubscriptionPayload = std::variant<std::monostate, const Vyx::ImageEnumeration::SetSubscriptionStruct*,
                                         const Vyx::LiveView::EnumLiveViewState>;
using SubscriptionCallback = std::function<void(Vyx::CameraSubscriptionNotifications, SubscriptionPayload&&)>;

// Every function below may be called on any application thread. Listener ids start at 0 and are
// never given twice. Without an open SDK each reports the lookup's failure (-3) under its own name.

// Creates the SDK when none exists (without an object factory), then gives the new listener its
// id and an empty queue.
AMBREL_API ErrorCode RegisterListener(unsigned& listenerId);
// Wakes a thread waiting on the listener (it returns the wake-up event), removes the listener's
// filters and its queue. -45 for an id that is not registered.
AMBREL_API ErrorCode DeregisterListener(unsigned listenerId);
// Adds a filter: events equal to it (same kind, same camera unless its camera id is 0 or below,
// same property for property kinds) reach the listener's queue once per entry. The filter is
// taken over. A filter for a camera needs that camera open (-10), a property filter the property
// (the property lookup's failure). The very same filter object twice gives -40; an empty filter -1.
AMBREL_API ErrorCode EnableNotification(unsigned listenerId, EventPointer&& filter);
// Removes the listener's first filter entry equal to the filter; -43 when there is none, -1 for an
// empty filter.
AMBREL_API ErrorCode DisableNotification(unsigned listenerId, EventPointer&& filter);
// Wakes the listener's waiting thread and removes all its entries. For callers that already hold
// the SDK's listener lock (the public listener class); 0 also for an unknown id.
AMBREL_API ErrorCode DisableAllNotificationsUnsafe(unsigned listenerId);
AMBREL_API ErrorCode DisableAllNotifications(unsigned listenerId);
// Lets every event reach the listener, besides its filters, or stops that. -45 for an unknown id.
AMBREL_API ErrorCode EnableCatchAllNotifications(unsigned listenerId);
AMBREL_API ErrorCode DisableCatchAllNotifications(unsigned listenerId);
// Wakes a thread waiting on the listener now; with none waiting nothing is kept for later. 0 also
// for an unknown id.
AMBREL_API ErrorCode WakeUpWaitingThread(unsigned listenerId);
// Takes the listener's oldest event, waiting up to ms milliseconds for one (0: without limit).
// Never returns an empty pointer: a failure gives an event of kind Invalid with code -41 (time-out),
// -44 (unknown listener), -100 (another thread waits on this listener already) or -3 (SDK not
// open or closing). A wake-up or the listener's removal gives the SdkWakeUp event with code 0.
AMBREL_API EventPointer WaitForNotification(unsigned listenerId, ErrorCode& code, unsigned ms);
// Hands the callback to the open camera, replacing any earlier one; the camera calls it on its
// image-enumeration and live-view notify threads.
AMBREL_API ErrorCode SetSubscriptionNotificationCallback(int camId, const SubscriptionCallback& callback);

} // namespace AmbrelC
} // namespace Ovrel
