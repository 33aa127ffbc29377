// The public listener over the C-level listener functions: it builds the filter events, passes its
// listener id and turns failure codes into exceptions.
#include "Ambrel/Listener.h"

#include "CameraPimpl.h"

#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/AmbrelError.h"
#include "Ambrel/CameraInfo.h"
#include "Ambrel/Exceptions.h"

namespace Ovrel {
namespace Ambrel {

// One registration in the SDK's notification list. Only a registration that succeeded is
// deregistered when the last holder goes.
class PimplListener {
public:
    PimplListener() = default;
    PimplListener(const PimplListener&) = delete;
    PimplListener& operator=(const PimplListener&) = delete;

    ~PimplListener()
    {
        if (!mRegistered) {
            return;
        }
        if (AmbrelC::DeregisterListener(mId) != ErrorCode::Success) {
            ovrel_ambrel_trace(1, "Failed to destruct Listener object, with error: %s\n", AmbrelC::GetErrorMessage());
        }
    }

    void Register()
    {
        throwIfError(AmbrelC::RegisterListener(mId));
        mRegistered = true;
    }

    unsigned mId = 0;

private:
    bool mRegistered = false;
};

namespace {

using EventPointer = std::shared_ptr<const INotificationEvent>;

EventPointer SdkFilter(const SdkEventType& type)
{
    return NotificationEvent::CreateSdkEvent(type, CameraInfo::Invalid, -1);
}

EventPointer CameraFilter(const Camera& camera, const EventType& type)
{
    return NotificationEvent::CreateCameraEvent(type, CameraPimpl::GetIdFromCamera(camera), 0);
}

EventPointer PropertyFilter(const Camera& camera, unsigned propertyId, bool specification)
{
    const PropertyEventType& type =
        specification ? PropertyEventType::PropertySpecificationChange : PropertyEventType::PropertyValueChange;
    return NotificationEvent::CreatePropertyEvent(type, CameraPimpl::GetIdFromCamera(camera), propertyId);
}

} // namespace

Listener::Listener() : mPimpl(std::make_shared<PimplListener>())
{
    mPimpl->Register();
}

// When enabling throws, the completed delegate's destructor drops the registration again.
Listener::Listener(const Camera& camera, const EventType& type) : Listener()
{
    EnableNotification(camera, type);
}

Listener::Listener(const Camera& camera, unsigned propertyId, bool specification) : Listener()
{
    EnableNotification(camera, propertyId, specification);
}

Listener::~Listener() = default;
Listener::Listener(const Listener& other) = default;
Listener& Listener::operator=(const Listener& other) = default;

unsigned Listener::Id() const
{
    return mPimpl->mId;
}

void Listener::EnableNotification(const SdkEventType& type)
{
    throwIfError(AmbrelC::EnableNotification(Id(), SdkFilter(type)));
}

void Listener::EnableNotification(const Camera& camera, const EventType& type)
{
    throwIfError(AmbrelC::EnableNotification(Id(), CameraFilter(camera, type)));
}

void Listener::EnableNotification(const Camera& camera, unsigned propertyId, bool specification)
{
    throwIfError(AmbrelC::EnableNotification(Id(), PropertyFilter(camera, propertyId, specification)));
}

void Listener::DisableNotification(const SdkEventType& type)
{
    throwIfError(AmbrelC::DisableNotification(Id(), SdkFilter(type)));
}

void Listener::DisableNotification(const Camera& camera, const EventType& type)
{
    throwIfError(AmbrelC::DisableNotification(Id(), CameraFilter(camera, type)));
}

void Listener::DisableNotification(const Camera& camera, unsigned propertyId, bool specification)
{
    throwIfError(AmbrelC::DisableNotification(Id(), PropertyFilter(camera, propertyId, specification)));
}

void Listener::EnableCatchAllNotifications()
{
    throwIfError(AmbrelC::EnableCatchAllNotifications(Id()));
}

void Listener::DisableCatchAllNotifications()
{
    throwIfError(AmbrelC::DisableCatchAllNotifications(Id()));
}

void Listener::WakeUpWaitingThread()
{
    throwIfError(AmbrelC::WakeUpWaitingThread(Id()));
}

std::shared_ptr<const INotificationEvent> Listener::WaitForNotification(unsigned timeoutMs)
{
    // Nothing of this object is touched once the wait has begun: the last copy may go meanwhile,
    // which ends the registration and wakes this wait.
    const unsigned id = Id();
    ErrorCode code = ErrorCode::Success;
    EventPointer event = AmbrelC::WaitForNotification(id, code, timeoutMs);
    if (code == ErrorCode::Success) {
        return event;
    }
    if (code == ErrorCode::NotificationTimeout) {
        return nullptr;
    }
    throwIfError(code);
    return nullptr;
}

} // namespace Ambrel
} // namespace Ovrel
