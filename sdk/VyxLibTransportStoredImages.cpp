// The adapter's requests about the images stored in a camera (channel 3): requests that only queue
// a message, whose answers come back later as camera notifications; the image list as stored-image
// handles; and the camera's image-enumeration capabilities.
#include "VyxLibTransport.h"

#include "StoredImageImpl.h"
#include "VyxLibTransportGuarded.h"

#include <list>

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::IStoredImageHandle;
using Ovrel::Ambrel::StoredImageHandleImpl;
using Ovrel::Vyx::ImageEnumerationAgent;
using Ovrel::Vyx::ImageEnumerationProtocol::ImageListItem;

namespace {

// A queued request is 0; one the camera's agent did not queue is -1, with nothing recorded, so
// that the thread's last error keeps what it held.
ErrorCode Queued(bool queued)
{
    return queued ? ErrorCode::Success : ErrorCode::InternalError;
}

} // namespace

// The six requests let the camera's errors out (a camera without channel 3 throws): the callers
// in the C-level layer translate them.
template <class Request>
ErrorCode VyxLibTransport::QueueStoredImageRequest(int camId, Request&& request)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    return Queued(request(*camera));
}

ErrorCode VyxLibTransport::RequestMetadata(int camId, unsigned imageId)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: requesting metadata (CamId: %u) (imageId = %u) ...\n",
                       static_cast<unsigned>(camId), imageId);
    return QueueStoredImageRequest(camId, [&](Ovrel::Vyx::Camera& camera) { return camera.RequestMetadata(imageId); });
}

ErrorCode VyxLibTransport::RequestPreview(int camId, ImageEnumerationAgent::ImageBufferRequestInfo& info)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: requesting preview (CamId: %u) (imageId = %u) ...\n",
                       static_cast<unsigned>(camId), info.m_imageId);
    return QueueStoredImageRequest(camId, [&](Ovrel::Vyx::Camera& camera) { return camera.RequestPreview(info); });
}

ErrorCode VyxLibTransport::RequestTile(int camId, ImageEnumerationAgent::ImageBufferRequestInfo& info)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: requesting Tile (CamId: %u) (imageId = %u) ...\n",
                       static_cast<unsigned>(camId), info.m_imageId);
    return QueueStoredImageRequest(camId, [&](Ovrel::Vyx::Camera& camera) { return camera.RequestTile(info); });
}

ErrorCode VyxLibTransport::DeleteImage(int camId, unsigned imageId)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: deleting image (CamId: %u) (imageId = %u) ...\n",
                       static_cast<unsigned>(camId), imageId);
    return QueueStoredImageRequest(camId, [&](Ovrel::Vyx::Camera& camera) { return camera.DeleteImage(imageId); });
}

ErrorCode VyxLibTransport::RateImage(int camId, unsigned imageId, unsigned rating)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: rating image (CamId: %u) (imageId = %u) (rating = %u) ...\n",
                       static_cast<unsigned>(camId), imageId, rating);
    return QueueStoredImageRequest(camId,
                                   [&](Ovrel::Vyx::Camera& camera) { return camera.RateImage(imageId, rating); });
}

ErrorCode VyxLibTransport::SetImageEnumerationSubscriptions(
    int camId, Ovrel::Vyx::ImageEnumerationProtocol::EnumSetSubscriptionFlags flags,
    Ovrel::Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions options, bool third)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: setting subscriptions (CamId: %u) (flags = %u) (rating = %u) ...\n",
                       static_cast<unsigned>(camId), static_cast<unsigned>(flags), third ? 1u : 0u);
    return QueueStoredImageRequest(camId, [&](Ovrel::Vyx::Camera& camera) {
        return camera.SetImageEnumerationSubscriptions(flags, options, third);
    });
}

ErrorCode VyxLibTransport::RequestBasicImageInfo(int camId, unsigned imageId)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    return GuardedSection("Error while while getting basic image info", "Internal error while getting basic image info",
                          [&] { return Queued(camera->RequestBasicImageInfo(imageId)); });
}

ErrorCode VyxLibTransport::GetImageIds(int camId, std::vector<std::shared_ptr<IStoredImageHandle>>& images)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    images.clear();
    return GuardedSection("Error while getting image list", "Internal error while getting image list", [&] {
        // Runs under the agent's list mutex: it only makes the handles.
        camera->GetImageList([&](const std::list<ImageListItem>& list) {
            for (const ImageListItem& item : list)
                images.push_back(std::make_shared<StoredImageHandleImpl>(item, camId));
        });
        return ErrorCode::Success;
    });
}

Ovrel::AmbrelC::ImageEnumCapabilitiesResult VyxLibTransport::GetImageEnumCapabilities(int camId)
{
    Ovrel::AmbrelC::ImageEnumCapabilitiesResult result;
    CameraPtr camera;
    result.code = GetCamera(camId, camera);
    if (result.code != ErrorCode::Success)
        return result;
    result.code = GuardedSection("Error while while getting image enum capabilities",
                                 "Internal error while getting image enum capabilities", [&] {
                                     // Waits (boundedly) for the reply the agent asked for when its channel opened.
                                     const Ovrel::Vyx::Camera::ImageEnumCapabilities reply =
                                         camera->GetImageEnumCapabilities();
                                     if (reply.available)
                                         result.capabilities = reply.capabilities;
                                     return ErrorCode::Success;
                                 });
    return result;
}
