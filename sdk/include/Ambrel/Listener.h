// The application's mailbox for notifications: one registration in the SDK's notification list with
// its own queue, filters for SDK events, a camera's events or one property's changes, and a wait.
#pragma once

#include "Ambrel/EventType.h"
#include "Ambrel/Export.h"
#include "Ambrel/NotificationEvent.h"

#include <memory>

namespace Ovrel {
namespace Ambrel {

class Camera;
class PimplListener;

// Copies share one registration, which ends when the last copy goes. One thread at a time may wait
// on a listener; any thread may change its filters or wake the waiting thread meanwhile. Failures
// are thrown as the exception of their code (see Exceptions.h) on the calling thread.
class AMBREL_API Listener {
public:
    // Registers a new listener (opening the SDK's notification list if need be); nothing is left
    // registered when this throws.
    Listener();
    // As above, then enables the camera's events of that kind, or the changes of one property
    // (its specification when specification is true, else its value). When enabling throws, the
    // registration is removed again. A camera with nothing open throws CameraNotOpenExc.
    Listener(const Camera& camera, const EventType& type);
    Listener(const Camera& camera, unsigned propertyId, bool specification);
    // The last copy ends the registration, which wakes a thread still waiting on it. Never throws;
    // a failure is traced at level 1.
    ~Listener();
    Listener(const Listener& other);
    Listener& operator=(const Listener& other);

    // Each enabling adds one entry: enabling the same form twice makes every matching event
    // arrive twice, and one disabling removes one entry. Disabling a form never enabled throws
    // SdkException -43.
    void EnableNotification(const SdkEventType& type);
    void EnableNotification(const Camera& camera, const EventType& type);
    void EnableNotification(const Camera& camera, unsigned propertyId, bool specification);
    void DisableNotification(const SdkEventType& type);
    void DisableNotification(const Camera& camera, const EventType& type);
    void DisableNotification(const Camera& camera, unsigned propertyId, bool specification);
    void EnableCatchAllNotifications();
    void DisableCatchAllNotifications();
    // Makes the waiting thread's WaitForNotification return an SdkWakeUp event.
    void WakeUpWaitingThread();

    // The next event, waiting at most timeoutMs (0: without limit); empty when the time ran out.
    // A wake-up, also by the closing of the SDK or the end of the registration, returns an
    // SdkWakeUp event. A second thread waiting on the same listener gets AnotherThreadPendingExc.
    // The listener object may be destroyed by another thread while this waits.
    std::shared_ptr<const INotificationEvent> WaitForNotification(unsigned timeoutMs);

private:
    unsigned Id() const;

    std::shared_ptr<PimplListener> mPimpl;
};

} // namespace Ambrel
} // namespace Ovrel
