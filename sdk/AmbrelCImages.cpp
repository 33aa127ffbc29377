// The C-level functions for images, stored images, live view, the diagnostics log, files and
// firmware: thin frames over the adapter, with the live view setters that skip an unchanged value
// and the completion events of the uploads.
#include "Ambrel/AmbrelCImages.h"

#include "Ambrel/NotificationEvent.h"

#include "AmbrelCArguments.h"
#include "AmbrelCForward.h"

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;

namespace {

// The text that the stored-image requests record when no SDK exists.
const char kSdkNotOpen[] = "Sdk not open";

using UploadEventFactory = std::shared_ptr<NotificationEvent> (*)(const EventType&, int, unsigned char);

// The frame of the firmware update and the file upload: the null-data refusal, the factory
// requirement and the one completion event for camId, which is posted to the SDK found at the
// start even when closing has begun meanwhile. transfer runs the adapter's transfer.
template <typename Transfer>
ErrorCode RunUpload(const char* func, int camId, const unsigned char* data, unsigned long size,
                    UploadEventFactory makeEvent, const EventType& done, const EventType& failed, Transfer&& transfer)
{
    return GuardedCall(func, [&] {
        // Null data is refused only together with a size: null with size 0 counts as an empty
        // upload and goes on to the transfer.
        const bool nullData = data == nullptr && size != 0;
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            // Without an SDK there is no notification list, so no completion event follows. Null
            // data takes precedence over the missing SDK in the recorded error.
            return nullData ? RefuseNullArgument("data", func) : AmbrelError::Error(func);
        }
        ErrorCode code = ErrorCode::Success;
        if (nullData) {
            // From here on a refusal sets code instead of returning, so that the failed event is
            // still posted below.
            code = RefuseNullArgument("data", func);
        } else if (Sdk::FactoryInUse(*sdk).Get() == nullptr) {
            code = AmbrelError::Error(ErrorCode::SdkNoFactory, "", func);
        } else {
            // This inner handler is needed although GuardedCall catches everything: an exception
            // left to the outer guard would skip the Notify call.
            try {
                // The transfer's result, success included, is passed through Error under func.
                code = AmbrelError::Error(transfer(sdk->GetTransport()), "", func);
            } catch (...) {
                // The adapter's error, recorded with its own text; the error event still follows.
                code = TranslateCurrentException(func);
            }
        }
        // Success posts done with 100, everything else failed with 0. The event is posted before
        // the return, so a listener may learn the result before the caller does.
        const bool succeeded = code == ErrorCode::Success;
        sdk->GetNotificationList().Notify(makeEvent(succeeded ? done : failed, camId, succeeded ? 100 : 0));
        return code;
    });
}

} // namespace

namespace Ovrel {
namespace AmbrelC {

// ---- Captures and received images ----

ErrorCode EnableImageReceiving(int camId, bool enable)
{
    // Runs inside the guard of WithSdk, so an exception from the adapter comes back as a recorded
    // code. Without an SDK the lookup's own failure is reported again under this name.
    return WithSdk("EnableImageReceiving",
                   [&](Sdk& sdk) { return sdk.GetTransport().SetImageReceiving(camId, enable); });
}

ErrorCode SetHostStorageCapacity(int camId, unsigned megabytes)
{
    return WithSdk("SetHostStorageCapacity",
                   [&](Sdk& sdk) { return sdk.GetTransport().SetHostStorageCapacity(camId, megabytes); });
}

ErrorCode TriggerCapture(int camId)
{
    return WithSdk("TriggerCapture", [&](Sdk& sdk) { return sdk.GetTransport().TriggerCapture(camId); });
}

ErrorCode RequestImage(int camId, unsigned imageId)
{
    // Passing kSdkNotOpen makes a missing SDK come back as SdkNotOpen with that text, where
    // TriggerCapture and the setters before it repeat the lookup's failure. The adapter's own
    // result is handed on unchanged.
    return WithSdk("RequestImage", kSdkNotOpen,
                   [&](Sdk& sdk) { return sdk.GetTransport().RequestImage(camId, imageId); });
}

// ---- Stored images ----

ErrorCode RequestMetadata(int camId, unsigned imageId)
{
    return WithSdk("RequestMetadata", kSdkNotOpen,
                   [&](Sdk& sdk) { return sdk.GetTransport().RequestMetadata(camId, imageId); });
}

ErrorCode RequestPreview(int camId, Vyx::ImageEnumeration::ImageBufferRequestInfo& info)
{
    return WithSdk("RequestPreview", kSdkNotOpen,
                   [&](Sdk& sdk) { return sdk.GetTransport().RequestPreview(camId, info); });
}

ErrorCode RequestTile(int camId, Vyx::ImageEnumeration::ImageBufferRequestInfo& info)
{
    return WithSdk("RequestTile", kSdkNotOpen, [&](Sdk& sdk) { return sdk.GetTransport().RequestTile(camId, info); });
}

ErrorCode DeleteImage(int camId, unsigned imageId)
{
    return WithSdk("DeleteImage", kSdkNotOpen,
                   [&](Sdk& sdk) { return sdk.GetTransport().DeleteImage(camId, imageId); });
}

ErrorCode RateImage(int camId, unsigned imageId, unsigned rating)
{
    return WithSdk("RateImage", kSdkNotOpen,
                   [&](Sdk& sdk) { return sdk.GetTransport().RateImage(camId, imageId, rating); });
}

ErrorCode SetImageEnumerationSubscriptions(int camId, Vyx::ImageEnumerationProtocol::EnumSetSubscriptionFlags flags,
                                           Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions options)
{
    return WithSdk("SetImageEnumerationSubscriptions", kSdkNotOpen, [&](Sdk& sdk) {
        // The last argument is fixed at false; callers of this function cannot choose it.
        return sdk.GetTransport().SetImageEnumerationSubscriptions(camId, flags, options, false);
    });
}

ErrorCode GetImageEnumeration(int camId, std::vector<std::shared_ptr<Ambrel::IStoredImageHandle>>& images)
{
    // A string literal is never a null pointer, so WithSdk takes its SdkNotOpen branch here too,
    // rather than repeating the lookup's failure.
    return WithSdk("GetImageEnumeration", "",
                   [&](Sdk& sdk) { return sdk.GetTransport().GetImageIds(camId, images); });
}

ErrorCode RequestBasicImageInfo(int camId, unsigned imageId)
{
    return WithSdk("RequestBasicImageInfo", "",
                   [&](Sdk& sdk) { return sdk.GetTransport().RequestBasicImageInfo(camId, imageId); });
}

ImageEnumCapabilitiesResult GetImageEnumCapabilities(int camId)
{
    // WithSdk can only return a code, so the functions that return a record repeat its steps by
    // hand: guard, lookup, answer without an SDK. The last lambda gives the failure form, with the
    // recorded code and no capabilities.
    return GuardedCall(
        "GetImageEnumCapabilities",
        [&] {
            Sdk* sdk = Sdk::GetInstance(false);
            if (sdk == nullptr) {
                // The lambda's return type is deduced, so this record must have exactly the type
                // the adapter returns in the other branch.
                return ImageEnumCapabilitiesResult{
                    AmbrelError::Error(ErrorCode::SdkNotOpen, "", "GetImageEnumCapabilities"), std::nullopt};
            }
            return sdk->GetTransport().GetImageEnumCapabilities(camId);
        },
        [](ErrorCode code) { return ImageEnumCapabilitiesResult{code, std::nullopt}; });
}

// ---- Live view ----

ErrorCode EnableLiveView(int camId)
{
    return WithSdk("EnableLiveView", [&](Sdk& sdk) { return sdk.GetTransport().EnableLiveView(camId, true); });
}

ErrorCode DisableLiveView(int camId)
{
    // Same adapter call as EnableLiveView with the flag reversed. CloseCamera calls this first and
    // goes on to close the camera even when it fails, leaving only a trace.
    return WithSdk("DisableLiveView", [&](Sdk& sdk) { return sdk.GetTransport().EnableLiveView(camId, false); });
}

ErrorCode GetLiveViewFormat(int camId, Ambrel::ImageFormat& format)
{
    return WithSdk("GetLiveViewFormat",
                   [&](Sdk& sdk) { return sdk.GetTransport().GetLiveViewFormat(camId, format); });
}

ErrorCode SetLiveViewFormat(int camId, Ambrel::ImageFormat format)
{
    return WithSdk("SetLiveViewFormat",
                   [&](Sdk& sdk) { return sdk.GetTransport().SetLiveViewFormat(camId, format); });
}

ErrorCode GetLiveViewCrop(int camId, Ambrel::ValueRect& crop)
{
    return WithSdk("GetLiveViewCrop", [&](Sdk& sdk) { return sdk.GetTransport().GetLiveViewCrop(camId, crop); });
}

ErrorCode SetLiveViewCrop(int camId, const Ambrel::ValueRect& crop)
{
    return WithSdk("SetLiveViewCrop", [&](Sdk& sdk) {
        VyxLibTransport& transport = sdk.GetTransport();
        Ambrel::ValueRect current;
        // The current crop is read first so that an unchanged one can be skipped. If that read
        // fails, its code is returned and the new crop is not set.
        const ErrorCode code = transport.GetLiveViewCrop(camId, current);
        if (code != ErrorCode::Success) {
            return code;
        }
        // One differing member is enough, and the comparison is exact: from 0, 0, 100, 80 to 0, 0,
        // 100, 81 the crop is set, while the same four numbers again reach only the trace below
        // and still give Success.
        if (crop.point.x != current.point.x || crop.point.y != current.point.y ||
            crop.area.width != current.area.width || crop.area.height != current.area.height) {
            return transport.SetLiveViewCrop(camId, crop);
        }
        ovrel_ambrel_trace(2, "LiveView Crop: You are setting a crop that is similar to the current one. Setting crops "
                              "is a (very) expensive operation, it should be done as rarely as possible!\n");
        return ErrorCode::Success;
    });
}

ErrorCode GetLiveViewPreferredMaxDimension(int camId, unsigned& dimension)
{
    return WithSdk("GetLiveViewPreferredMaxDimension",
                   [&](Sdk& sdk) { return sdk.GetTransport().GetLiveViewPreferredMaxDimension(camId, dimension); });
}

ErrorCode SetLiveViewPreferredMaxDimension(int camId, unsigned dimension)
{
    return WithSdk("SetLiveViewPreferredMaxDimension", [&](Sdk& sdk) {
        VyxLibTransport& transport = sdk.GetTransport();
        unsigned current = 0;
        // Same read before write as in SetLiveViewCrop: a failed read ends the call with its code,
        // before anything is set.
        const ErrorCode code = transport.GetLiveViewPreferredMaxDimension(camId, current);
        if (code != ErrorCode::Success) {
            return code;
        }
        // With 1024 current, asking for 1024 ends in the trace and Success without the setter;
        // asking for 1025 calls it.
        if (dimension != current) {
            return transport.SetLiveViewPreferredMaxDimension(camId, dimension);
        }
        ovrel_ambrel_trace(2, "LiveView Preferred Max Dimension: You are setting a value that is similar to the current "
                              "one. Setting max dimension is an expensive operation, it should be done as rarely as "
                              "possible!\n");
        return ErrorCode::Success;
    });
}

ErrorCode SetLiveViewWhiteBalancePoint(int camId, const Ambrel::ValuePoint& point)
{
    return WithSdk("SetLiveViewWhiteBalancePoint",
                   [&](Sdk& sdk) { return sdk.GetTransport().SetLiveViewWhiteBalancePoint(camId, point); });
}

ErrorCode GetLiveViewLightness(int camId, float& lightness)
{
    return WithSdk("GetLiveViewLightness",
                   [&](Sdk& sdk) { return sdk.GetTransport().GetLiveViewLightness(camId, lightness); });
}

ErrorCode SetLiveViewLightness(int camId, float lightness)
{
    // No comparison with the current value here, unlike the crop and the maximum dimension: once
    // an SDK is found, an unchanged value reaches the adapter too.
    return WithSdk("SetLiveViewLightness",
                   [&](Sdk& sdk) { return sdk.GetTransport().SetLiveViewLightness(camId, lightness); });
}

ErrorCode GetLiveViewFullImageSize(int camId, unsigned* width, unsigned* height)
{
    // The pointers are checked before the SDK lookup, so a null is reported as such even when no
    // SDK exists. When both are null, only width is named.
    if (width == nullptr) {
        // RefuseNullArgument builds a std::string, which can run out of memory, so even the
        // refusal runs under the guard.
        return GuardedCall("GetLiveViewFullImageSize",
                           [] { return RefuseNullArgument("width", "GetLiveViewFullImageSize"); });
    }
    if (height == nullptr) {
        return GuardedCall("GetLiveViewFullImageSize",
                           [] { return RefuseNullArgument("height", "GetLiveViewFullImageSize"); });
    }
    return WithSdk("GetLiveViewFullImageSize",
                   [&](Sdk& sdk) { return sdk.GetTransport().GetLiveViewFullImageSize(camId, width, height); });
}

LiveViewCapabilitiesResult GetLiveViewCapabilities(int camId)
{
    // Written out like GetImageEnumCapabilities because the result is a record; a missing SDK and
    // an exception both give a code and no capabilities.
    return GuardedCall(
        "GetLiveViewCapabilities",
        [&] {
            Sdk* sdk = Sdk::GetInstance(false);
            if (sdk == nullptr) {
                return LiveViewCapabilitiesResult{AmbrelError::Error(ErrorCode::SdkNotOpen, "", "GetLiveViewCapabilities"),
                                                  std::nullopt};
            }
            return sdk->GetTransport().GetLiveViewCapabilities(camId);
        },
        [](ErrorCode code) { return LiveViewCapabilitiesResult{code, std::nullopt}; });
}

// ---- Diagnostics log, files and firmware ----

DiagnosticsLogResult GetDiagnosticsLog(int camId)
{
    return GuardedCall(
        "GetDiagnosticsLog",
        [&] {
            Sdk* sdk = Sdk::GetInstance(false);
            if (sdk == nullptr) {
                // The one-argument Error repeats the lookup's failure, where the capability
                // queries record SdkNotOpen.
                return DiagnosticsLogResult{AmbrelError::Error("GetDiagnosticsLog"), std::nullopt};
            }
            return sdk->GetTransport().getDiagnosticsLog(camId);
        },
        [](ErrorCode code) { return DiagnosticsLogResult{code, std::nullopt}; });
}

SaveDiagnosticsLogResult SaveDiagnosticsLog(int camId, std::filesystem::path file)
{
    // Callers need both members: the code reports a missing SDK or an exception, while an adapter
    // that could not save leaves the code at 0 and the flag false.
    return GuardedCall(
        "SaveDiagnosticsLog",
        [&] {
            Sdk* sdk = Sdk::GetInstance(false);
            if (sdk == nullptr) {
                return SaveDiagnosticsLogResult{static_cast<std::int32_t>(AmbrelError::Error("SaveDiagnosticsLog")),
                                                false};
            }
            // The adapter answers only yes or no (it has recorded why not); the flag carries it.
            return SaveDiagnosticsLogResult{0, sdk->GetTransport().saveDiagnosticsLog(camId, file)};
        },
        [](ErrorCode code) { return SaveDiagnosticsLogResult{static_cast<std::int32_t>(code), false}; });
}

ErrorCode DownloadFile(int camId, Ambrel::DownloadFileId fileId, std::filesystem::path file)
{
    return WithSdk("DownloadFile", [&](Sdk& sdk) {
        const ErrorCode code = sdk.GetTransport().DownloadFile(camId, static_cast<unsigned>(fileId), file);
        // Whatever the adapter answered, success included, goes through Error under this name. An
        // exception never gets this far: the guard records it instead.
        return AmbrelError::Error(code, "", "DownloadFile");
    });
}

ErrorCode UpdateCameraFirmware(int camId, const unsigned char* data, unsigned long size)
{
    // The lambda may capture by reference, since RunUpload calls it before returning. It is not
    // called at all when data is refused or the SDK or the factory is missing.
    return RunUpload("UpdateCameraFirmware", camId, data, size, &NotificationEvent::CreateFirmwareEvent,
                     EventType::FirmwareTransferDone, EventType::FirmwareTransferError,
                     [&](VyxLibTransport& transport) { return transport.UpdateCameraFirmware(camId, data, size); });
}

ErrorCode UploadFile(int camId, Ambrel::UploadFileId fileId, const unsigned char* data, unsigned long size,
                     const std::string& fileName)
{
    // Differs from the firmware update only in the event factory, the event types and the adapter
    // call; the refusals and the single completion event come from RunUpload. fileName is not
    // checked here.
    return RunUpload("UploadFile", camId, data, size, &NotificationEvent::CreateFileEvent, EventType::FileTransferDone,
                     EventType::FileTransferError, [&](VyxLibTransport& transport) {
                         return transport.UploadFile(camId, static_cast<unsigned>(fileId), data, size, fileName);
                     });
}

} // namespace AmbrelC
} // namespace Ovrel
