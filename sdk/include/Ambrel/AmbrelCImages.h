// The C-level functions for captures and received images, the images stored in the camera, live
// view settings, the diagnostics log, file download and upload, and firmware update.
#pragma once

#include "Ambrel/AmbrelError.h"
#include "Ambrel/Export.h"
#include "Ambrel/FileIds.h"
#include "Ambrel/ImageObjects.h"
#include "Ambrel/ProtocolRecords.h"
#include "Ambrel/ResultRecords.h"
#include "Ambrel/StoredImage.h"
#include "Ambrel/ValueRecords.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace AmbrelC {

// Every function below may be called on any application thread; camId is the id an opening
// function gave. Without an open SDK each reports the lookup's failure (-3) under its own name,
// unless its comment says otherwise. Failures are also recorded as the thread's last error.
// Requests only queue a message: their answers arrive later as notification events.

// ---- Captures and received images ----

// Starts or stops the reception of captured images (CameraImageReady events).
AMBREL_API ErrorCode EnableImageReceiving(int camId, bool enable);
// Tells the camera how much room the host has for images; enabling reception then sends nothing.
AMBREL_API ErrorCode SetHostStorageCapacity(int camId, unsigned megabytes);
// Releases the shutter.
AMBREL_API ErrorCode TriggerCapture(int camId);
// Asks for a stored image to be sent as a received image (needs image reception enabled).
// Without an SDK: -3 "Sdk not open", as the five requests below.
AMBREL_API ErrorCode RequestImage(int camId, unsigned imageId);

// ---- Stored images ----

AMBREL_API ErrorCode RequestMetadata(int camId, unsigned imageId);
AMBREL_API ErrorCode RequestPreview(int camId, Vyx::ImageEnumeration::ImageBufferRequestInfo& info);
AMBREL_API ErrorCode RequestTile(int camId, Vyx::ImageEnumeration::ImageBufferRequestInfo& info);
AMBREL_API ErrorCode DeleteImage(int camId, unsigned imageId);
AMBREL_API ErrorCode RateImage(int camId, unsigned imageId, unsigned rating);
AMBREL_API ErrorCode SetImageEnumerationSubscriptions(int camId,
                                                      Vyx::ImageEnumerationProtocol::EnumSetSubscriptionFlags flags,
                                                      Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions options);
// Replaces the contents of images by one handle per image stored in the camera, in its order.
// Without an SDK: -3 with an empty text, as RequestBasicImageInfo.
AMBREL_API ErrorCode GetImageEnumeration(int camId, std::vector<std::shared_ptr<Ambrel::IStoredImageHandle>>& images);
AMBREL_API ErrorCode RequestBasicImageInfo(int camId, unsigned imageId);
// Waits for the camera's answer. Without an SDK: code -3 with an empty text and no payload.
AMBREL_API ImageEnumCapabilitiesResult GetImageEnumCapabilities(int camId);

// ---- Live view ----

AMBREL_API ErrorCode EnableLiveView(int camId);
AMBREL_API ErrorCode DisableLiveView(int camId);
AMBREL_API ErrorCode GetLiveViewFormat(int camId, Ambrel::ImageFormat& format);
AMBREL_API ErrorCode SetLiveViewFormat(int camId, Ambrel::ImageFormat format);
AMBREL_API ErrorCode GetLiveViewCrop(int camId, Ambrel::ValueRect& crop);
// Setting a crop is expensive for the camera: a crop equal to the current one is not sent (0,
// with a warning in the trace).
AMBREL_API ErrorCode SetLiveViewCrop(int camId, const Ambrel::ValueRect& crop);
AMBREL_API ErrorCode GetLiveViewPreferredMaxDimension(int camId, unsigned& dimension);
// As the crop: a value equal to the current one is not sent.
AMBREL_API ErrorCode SetLiveViewPreferredMaxDimension(int camId, unsigned dimension);
AMBREL_API ErrorCode SetLiveViewWhiteBalancePoint(int camId, const Ambrel::ValuePoint& point);
AMBREL_API ErrorCode GetLiveViewLightness(int camId, float& lightness);
AMBREL_API ErrorCode SetLiveViewLightness(int camId, float lightness);
// The camera's full live view source size; both pointers must be valid (-1 for a null one).
AMBREL_API ErrorCode GetLiveViewFullImageSize(int camId, unsigned* width, unsigned* height);
// Without an SDK: code -3 with an empty text and no payload.
AMBREL_API LiveViewCapabilitiesResult GetLiveViewCapabilities(int camId);

// ---- Diagnostics log, files and firmware (each blocks for the whole transfer) ----

// The camera's diagnostics log as read from it; no payload on failure.
AMBREL_API DiagnosticsLogResult GetDiagnosticsLog(int camId);
// Writes the camera's diagnostics log into file. saved reports whether it was written; the code
// is 0 also when the camera is not open (the last error then says -10).
AMBREL_API SaveDiagnosticsLogResult SaveDiagnosticsLog(int camId, std::filesystem::path file);
// Writes the camera's file of that id into file; the last error's text is empty.
AMBREL_API ErrorCode DownloadFile(int camId, Ambrel::DownloadFileId fileId, std::filesystem::path file);
// Sends size bytes of firmware (data may be null only with size 0). Ends with one
// FirmwareTransferDone (100) or FirmwareTransferError (0) event for camId, also when no object
// factory is registered (-4).
AMBREL_API ErrorCode UpdateCameraFirmware(int camId, const unsigned char* data, unsigned long size);
// Sends size bytes as the camera file fileName of that id; as the firmware update, with
// FileTransferDone or FileTransferError.
AMBREL_API ErrorCode UploadFile(int camId, Ambrel::UploadFileId fileId, const unsigned char* data, unsigned long size,
                                const std::string& fileName);

} // namespace AmbrelC
} // namespace Ovrel
