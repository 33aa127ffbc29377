// The adapter's receiver of camera notifications: each one becomes the SDK events that belong to
// it, property events only for properties visible under the camera's hidden mode.
#include "VyxLibTransport.h"

#include "Sdk.h"

#include "Ambrel/NotificationEvent.h"

#include "VyxCamera.h"
#include "VyxImageEnumerationProtocol.h"

#include <cstdint>
#include <vector>

using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::PropertyEventType;
using Ovrel::Vyx::Camera;
namespace Enumeration = Ovrel::Vyx::ImageEnumeration;

namespace {

// The image-enumeration code under which the agent made the result that a camera notification
// carries, or none for the notifications whose payload the receiver does not own.
bool OwnedResultCode(Camera::EnumNotify kind, Enumeration::ImageEnumNotify& code)
{
    switch (kind) {
    case Camera::kNotify_ImageAdded: code = Enumeration::kNotify_ImageAdded; return true;
    case Camera::kNotify_ImageRemoved: code = Enumeration::kNotify_ImageRemoved; return true;
    case Camera::kNotify_ImageNewList: code = Enumeration::kNotify_ImageListComplete; return true;
    case Camera::kNotify_ImageMetadata: code = Enumeration::kNotify_Metadata; return true;
    case Camera::kNotify_ImageBasicInfo: code = Enumeration::kNotify_BasicImageInfo; return true;
    case Camera::kNotify_PreviewReady: code = Enumeration::kNotify_Preview; return true;
    case Camera::kNotify_TileReady: code = Enumeration::kNotify_Tile; return true;
    case Camera::kNotify_ImageEdited: code = Enumeration::kNotify_ImageChanged; return true;
    default: return false;
    }
}

// The agent's result that this receiver owns: freed when it leaves scope, unless an event took it.
class OwnedResult {
public:
    OwnedResult(Camera::EnumNotify kind, const void* payload)
        : mOwned(OwnedResultCode(kind, mCode)), mPayload(payload)
    {
    }
    ~OwnedResult()
    {
        if (mOwned) {
            Enumeration::FreeNotifyResult(mCode, mPayload);
        }
    }
    OwnedResult(const OwnedResult&) = delete;
    OwnedResult& operator=(const OwnedResult&) = delete;

    // Hands the result to the one who takes it over.
    const void* Release()
    {
        mOwned = false;
        return mPayload;
    }

private:
    Enumeration::ImageEnumNotify mCode = Enumeration::ImageEnumNotify();
    bool mOwned;
    const void* mPayload;
};

const EventType* ImageEventTypeOf(Camera::EnumNotify kind)
{
    switch (kind) {
    case Camera::kNotify_ImageAdded: return &EventType::CameraImageAdded;
    case Camera::kNotify_ImageRemoved: return &EventType::CameraImageRemoved;
    case Camera::kNotify_ImageNewList: return &EventType::CameraImageNewList;
    case Camera::kNotify_ImageBasicInfo: return &EventType::CameraImageBasicImageInfo;
    case Camera::kNotify_PreviewReady: return &EventType::CameraPreviewReady;
    case Camera::kNotify_TileReady: return &EventType::CameraTileReady;
    case Camera::kNotify_ImageEdited: return &EventType::CameraImageEdited;
    default: return nullptr;
    }
}

// The events of a property notification, for the ids visible under the camera's hidden mode, in
// the payload's order.
void PostPropertyEvents(VyxLibTransport& adapter, Ovrel::AmbrelC::NotificationList& list, Camera::EnumNotify kind,
                        const void* data, int camId)
{
    switch (kind) {
    case Camera::kNotify_PropertyAdded:
        ovrel_ambrel_trace(6, "VyxCameraNotify: kNotify_PropertyAdded on camera-id:  %d\n", camId);
        break;
    case Camera::kNotify_PropertyRemoved:
        ovrel_ambrel_trace(6, "VyxCameraNotify: kNotify_PropertyRemoved on camera-id:  %d\n", camId);
        break;
    case Camera::kNotify_PropertyDescriptorChange:
        ovrel_ambrel_trace(6, "VyxCameraNotify: kNotify_PropertyDescriptorChange on camera-id:  %d\n", camId);
        break;
    default:
        break;
    }
    if (data == nullptr) {
        return;
    }
    const std::vector<unsigned> visible =
        adapter.filterInvisibleUserLevel(*static_cast<const std::vector<Ovrel::u32>*>(data), camId);
    for (const unsigned id : visible) {
        switch (kind) {
        case Camera::kNotify_PropertyAdded:
            list.Notify(NotificationEvent::CreateCameraEvent(EventType::CameraPropertyAdded, camId, id));
            break;
        case Camera::kNotify_PropertyRemoved:
            list.Notify(NotificationEvent::CreateCameraEvent(EventType::CameraPropertyRemoved, camId, id));
            break;
        case Camera::kNotify_PropertyDescriptorChange:
            list.Notify(NotificationEvent::CreatePropertyEvent(PropertyEventType::PropertySpecificationChange, camId, id));
            break;
        default:
            list.Notify(NotificationEvent::CreatePropertyEvent(PropertyEventType::PropertyValueChange, camId, id));
            break;
        }
    }
}

} // namespace

void VyxLibTransport::VyxCameraNotify(Camera::EnumNotify kind, const void* data, int camId)
{
    // Results of the image-enumeration agent are this receiver's from here on: whatever does not
    // become an event is freed on the way out, also when the notification is dropped.
    OwnedResult owned(kind, data);
    if (mClosing.load()) {
        ovrel_ambrel_trace(5, "VyxLibTransport::VyxCameraNotify: Sdk/VyxLibTransport not open - ignoring notification (%d)\n",
                           static_cast<int>(kind));
        return;
    }
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "VyxLibTransport::VyxCameraNotify: Sdk not open - ignoring notification (%d)\n",
                           static_cast<int>(kind));
        return;
    }
    Ovrel::AmbrelC::NotificationList& list = sdk->GetNotificationList();
    switch (kind) {
    case Camera::kNotify_DeviceDisconnected:
        OnCameraDisconnected(camId);
        return;
    case Camera::kNotify_PropertyAdded:
    case Camera::kNotify_PropertyRemoved:
    case Camera::kNotify_PropertyDescriptorChange:
    case Camera::kNotify_PropertyValueChange:
        PostPropertyEvents(*this, list, kind, data, camId);
        return;
    case Camera::kNotify_TransferStatusChange: {
        const auto* status = static_cast<const Ovrel::Vyx::ImageTransferAgent::TransferStatus*>(data);
        ovrel_ambrel_trace(6, "VyxCameraNotify: kNotify_TransferStatusChange on camera-id: %d, transfer enabled: %d, pending: %d\n",
                           camId, status != nullptr && status->enabled ? 1 : 0,
                           status != nullptr ? static_cast<int>(status->pendingImages) : 0);
        return;
    }
    case Camera::kNotify_LiveViewStateChange: {
        // The state travels in the pointer itself; its low 32 bits are the value.
        const auto state = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
        ovrel_ambrel_trace(6, "VyxCameraNotify: kNotify_LiveViewStateChange on camera-id: %d, state: %d\n", camId,
                           static_cast<int>(state));
        const EventType& type = state == Ovrel::Vyx::LiveView::kLiveViewState_Running ? EventType::CameraLiveViewStarted
                                                                                      : EventType::CameraLiveViewStopped;
        list.Notify(NotificationEvent::CreateCameraEvent(type, camId, 0));
        return;
    }
    case Camera::kNotify_LiveViewCapabilitiesChange:
        ovrel_ambrel_trace(6, "VyxCameraNotify: kNotify_LiveViewCapabilitiesChange on camera-id:  %d\n", camId);
        return;
    case Camera::kNotify_LiveViewConfigurationChange:
        ovrel_ambrel_trace(6, "VyxCameraNotify: kNotify_LiveViewConfigurationChange on camera-id:  %d\n", camId);
        return;
    case Camera::kNotify_ImageMetadata:
        // No event kind carries metadata: the result is freed and nothing is posted.
        return;
    default:
        break;
    }
    const EventType* imageType = ImageEventTypeOf(kind);
    if (imageType == nullptr) {
        ovrel_ambrel_trace(6, "VyxCameraNotify: Unhandled VYX camera event id: %d\n", static_cast<int>(kind));
        return;
    }
    // The factory takes the result over, also when it fails for want of memory.
    list.Notify(NotificationEvent::CreateImageEvent(*imageType, camId, owned.Release()));
}

Ovrel::Ambrel::ErrorCode VyxLibTransport::SetSubscriptionNotificationCallback(int camId,
                                                                             const Camera::SubscriptionCallback& callback)
{
    std::shared_ptr<Camera> camera;
    const Ovrel::Ambrel::ErrorCode found = GetCamera(camId, camera);
    if (found != Ovrel::Ambrel::ErrorCode::Success) {
        return found;
    }
    camera->SetSubscriptionNotificationCallback(callback);
    return Ovrel::Ambrel::ErrorCode::Success;
}
