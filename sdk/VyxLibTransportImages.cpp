// The adapter's capture and image receiving: the shutter release, the transfer switch with the
// host storage capacity, image requests, the received images as events and the throttled progress.
#include "VyxLibTransport.h"

#include "LockContext.h"
#include "Sdk.h"

#include "Ambrel/NotificationEvent.h"

#include "OvrelUniversalString.h"
#include "VyxCamera.h"

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Universal::ModuleError;
using Ovrel::Universal::UniversalError;

// Success is returned on one path alone, when the camera's own TriggerCapture answers true. A
// false answer is sorted below into two codes, and a library exception into the code its handler
// gives. A failed lookup returns GetCamera's code unchanged.
ErrorCode VyxLibTransport::TriggerCapture(int camId)
{
    std::shared_ptr<Ovrel::Vyx::Camera> camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success) {
        return found;
    }
    ovrel_ambrel_trace(6, "VyxLibTransport: Calling shutter-release...\n");
    try {
        if (camera->TriggerCapture()) {
            return ErrorCode::Success;
        }
        // No shutter release went out, so no image will come: the application must not wait.
        if (!camera->IsDeviceControlAvailable()) {
            // Device control missing from the camera is a lasting condition and gets its own code,
            // so it is asked about first. Any other false answer falls through to InternalError
            // below.
            return AmbrelError::Error(ErrorCode::FeatureNotAvailable, "Feature not supported on camera firmware.",
                                      "TriggerCapture");
        }
        return AmbrelError::Error(ErrorCode::InternalError,
                                  "The camera's control channel is not running: no shutter release was sent",
                                  "TriggerCapture");
    } catch (const ModuleError& error) {
        // ModuleError is the more specific type, so its handler has to stand before the one for
        // UniversalError; in the reverse order the general handler would take both.
        return HandleModuleError(error, "Error while triggering a capture");
    } catch (const UniversalError& error) {
        return HandleUniversalError(error, "Internal error while triggering a capture");
    }
}

// The two directions treat errors differently: starting turns library exceptions into codes here,
// while stopping lets them pass through to the caller. A camera that cannot be looked up fails the
// same way in both.
ErrorCode VyxLibTransport::SetImageReceiving(int camId, bool enable)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: Set Image Receiving (CamId: %u) %s...\n", static_cast<unsigned>(camId),
                       enable ? "enable" : "disable");
    std::shared_ptr<Ovrel::Vyx::Camera> camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success) {
        return found;
    }
    if (!enable) {
        // The camera's errors reach the caller, which turns them into codes of its own.
        camera->StopTransfer();
        return ErrorCode::Success;
    }
    try {
        camera->StartTransfer();
        // The default goes out only while the application has set no capacity of its own for this
        // open camera. Without the test, each enabling would overwrite the value given to
        // SetHostStorageCapacity.
        if (!HasUserRegisteredHostCapacity(camId)) {
            camera->SetHostStorageSize(kDefaultHostStorageCapacityMB);
        }
    } catch (const ModuleError& error) {
        return HandleModuleError(error, "Error while starting image receiving");
    } catch (const UniversalError& error) {
        return HandleUniversalError(error, "Internal error while starting image receiving");
    }
    return ErrorCode::Success;
}

// Sends the capacity first and only then marks it as the application's choice. If the camera call
// throws, the exception leaves this method with the flag unchanged, so a camera without an earlier
// setting still gets the default from SetImageReceiving.
ErrorCode VyxLibTransport::SetHostStorageCapacity(int camId, unsigned megabytes)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: Setting host storage capacity (CamId: %u) %u MB...\n",
                       static_cast<unsigned>(camId), megabytes);
    std::shared_ptr<Ovrel::Vyx::Camera> camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success) {
        return found;
    }
    camera->SetHostStorageSize(megabytes);
    // The mutex is taken after the camera call, so the table of open cameras is not locked while
    // the camera is being talked to.
    LockContext lock(mOpenCamerasMutex);
    const auto it = mOpenCameras.find(camId);
    // The camera may have left the table since GetCamera found it. The flag then has no entry to
    // live in, and the result is still Success because the size was sent.
    if (it != mOpenCameras.end()) {
        it->second.hostCapacitySet = true;
    }
    return ErrorCode::Success;
}

// An id that is not in the table answers false, just like an open camera without a setting. The
// flag belongs to the table entry and goes away with it.
bool VyxLibTransport::HasUserRegisteredHostCapacity(int camId)
{
    LockContext lock(mOpenCamerasMutex);
    const auto it = mOpenCameras.find(camId);
    return it != mOpenCameras.end() && it->second.hostCapacitySet;
}

ErrorCode VyxLibTransport::RequestImage(int camId, unsigned imageId)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: requesting image (CamId: %u) (imageId = %u) ...\n",
                       static_cast<unsigned>(camId), imageId);
    std::shared_ptr<Ovrel::Vyx::Camera> camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success) {
        return found;
    }
    // Asked before the request so that the application gets a specific code and text. A request
    // that the camera itself turns down ends as a plain InternalError, with no text added here.
    if (!camera->IsImageTransferActive()) {
        return AmbrelError::Error(ErrorCode::ImageReceivingNotEnabled,
                                  "You must enable image receiving, before requesting images", "RequestImage");
    }
    return camera->RequestImage(imageId) ? ErrorCode::Success : ErrorCode::InternalError;
}

void VyxLibTransport::FullImageArrivesFromVyx(int camId, Ovrel::Vyx::ImageReceivePackage& package)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "FullImageArrivesFromVyx: Sdk not open - ignoring notification\n");
        return;
    }
    // The event's image holds the pool buffer itself: the bytes are not copied on their way out.
    sdk->GetNotificationList().Notify(NotificationEvent::CreateImageEvent(EventType::CameraImageReady, camId, &package));
}

// The throttle looks only at the time since the camera's last posted event, not at the position,
// so a report at position 0 or at the end can be dropped like any other. Receivers should not
// count on seeing both.
void VyxLibTransport::HandleImageTransferProgressUpdate(int camId, const Ovrel::Universal::ProgressTask& task)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "HandleImageTransferProgressUpdate: Sdk not open - ignoring notification\n");
        return;
    }
    // Held while posting, so that two reports of one camera never pass the throttle together.
    LockContext lock(mImageProgressMutex);
    // The clock is read under the lock, so a thread that had to wait compares a fresh time with
    // the stamp left by the one before it.
    const std::chrono::steady_clock::time_point now = mImageProgressClock();
    const auto last = mImageProgressTimes.find(camId);
    if (last != mImageProgressTimes.end() && now - last->second < kImageProgressInterval) {
        return;
    }
    // Only a posted report moves the stamp. With reports at 0, 0.6 and 1.2 intervals, the second
    // is dropped and the third passes, since it is measured from the first.
    mImageProgressTimes[camId] = now;
    const EventType& type = task.GetPosition() == 0 ? EventType::ImageTransferBegin : EventType::ImageTransferProgress;
    // The position never passes the total, so the percent is 0 to 100.
    const auto percent = static_cast<unsigned char>(static_cast<int>(task.GetPercent()));
    // The converted text can be null, and a std::string must not be built from a null pointer,
    // hence the test in the call below.
    const Ovrel::Universal::STR_NoThrow<char> name = Ovrel::Universal::ToUtf8String(task.GetDetail());
    sdk->GetNotificationList().Notify(NotificationEvent::CreateTransferEvent(
        type, camId, percent, name.CStr() != nullptr ? std::string(name.CStr()) : std::string()));
}
