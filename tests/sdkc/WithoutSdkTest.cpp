// What each C-level function answers when no SDK was ever opened: most report the lookup's failure
// again under their own name, the stored-image requests their own "Sdk not open", a few -3 with an
// empty text, and the record forms carry no payload. A null pointer argument is refused before the
// lookup. The process never opens the SDK.
#include "../sdk/SdkTestSupport.h"

#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCImages.h"
#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/DefaultFactory.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Ovrel::Ambrel::CameraInfo;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::SdkEventType;
namespace C = Ovrel::AmbrelC;
namespace Vyx = Ovrel::Vyx;

// The three expectations share the code SdkNotOpen and differ in the text alone, so the comparison
// of the text is what tells the three kinds of answer apart.
const LastError kReReported{ErrorCode::SdkNotOpen, "SDK not open (not opened yet)"};
// Differs from the text above in its capitals and wording, so the two cannot be swapped in a row.
const LastError kOwnText{ErrorCode::SdkNotOpen, "Sdk not open"};
// The failure is recorded, but with no text. A caller that shows the last error's text to a user
// gets nothing here and has to go by the code.
const LastError kEmptyText{ErrorCode::SdkNotOpen, ""};

// Builds a filter that is not null, so that the notification calls get past their argument check
// and reach the SDK lookup. The camera in it is CameraInfo::Invalid, as none is open.
C::EventPointer Filter()
{
    return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraOpened, CameraInfo::Invalid, -1);
}

// One call and the answer it must give. The expected error serves twice: its code is compared with
// the returned code, and the whole of it with the recorded last error.
struct Row {
    const char* function;
    // Takes no arguments; whatever the function needs is captured or written into the lambda, so
    // that functions of any signature fit into the table.
    std::function<ErrorCode()> call;
    LastError expected;
};

// Depends on a process in which the SDK was never opened: the expected text says "not opened yet".
// A test that opens it must not be added to the same process.
TEST(WithoutSdk, EachFunctionsAnswer)
{
    // These locals fill the parameters of the calls. The lambdas capture them by reference, which
    // holds because they are called before this function returns.
    int camId = 0;
    bool flag = false;
    // The size row passes its address for both width and height, so neither pointer is null there.
    // The null rows at the end replace one of the two at a time.
    unsigned number = 0;
    float lightness = 0;
    // The braces give it a definite value, which matters because SetLiveViewFormat takes it as
    // input.
    Ovrel::Ambrel::ImageFormat format{};
    Ovrel::Ambrel::ValueRect rect;
    Ovrel::Ambrel::ValuePoint point;
    Ovrel::Ambrel::TetherConnection connection{};
    Ovrel::Ambrel::PropertyValue value;
    Ovrel::Ambrel::PropertySpecification specification;
    std::vector<unsigned> ids;
    std::vector<std::shared_ptr<Ovrel::Ambrel::IStoredImageHandle>> images;
    Vyx::ImageEnumeration::ImageBufferRequestInfo request;
    C::Vector<C::CameraSpecification> cameras;
    // A real byte with size 1 keeps the upload rows clear of the null-pointer refusal, so they
    // show the answer of the lookup.
    const unsigned char byte = 0;

    // Camera, image and listener ids are arbitrary, as no row gets as far as looking one up. The
    // last six rows hand over a null argument and expect InternalError instead of SdkNotOpen,
    // which proves that the argument check comes first. A new C-level function needs a row with
    // the text that it really records.
    const Row rows[] = {
        {"OpenUsbCamera", [&] { return C::OpenUsbCamera(camId, "", nullptr); }, kReReported},
        {"OpenIpCamera", [&] { return C::OpenIpCamera(camId, "127.0.0.1", nullptr, 1); }, kReReported},
        {"CloseCamera", [&] { return C::CloseCamera(1); }, kReReported},
        {"IsCameraOpen", [&] { return C::IsCameraOpen(1, flag); }, kReReported},
        {"ConnectionType", [&] { return C::ConnectionType(1, connection); }, kReReported},
        {"GetCameraList", [&] { return C::GetCameraList(cameras); }, kReReported},
        {"GetPropertyIds", [&] { return C::GetPropertyIds(1, ids); }, kReReported},
        {"HasProperty", [&] { return C::HasProperty(1, 2, flag); }, kReReported},
        {"GetPropertyValue", [&] { return C::GetPropertyValue(1, 2, value); }, kReReported},
        {"GetPropertySpecification", [&] { return C::GetPropertySpecification(1, 2, specification); }, kReReported},
        {"SetPropertyValue", [&] { return C::SetPropertyValue(1, 2, value); }, kReReported},
        {"EnableImageReceiving", [&] { return C::EnableImageReceiving(1, true); }, kReReported},
        {"SetHostStorageCapacity", [&] { return C::SetHostStorageCapacity(1, 5); }, kReReported},
        {"TriggerCapture", [&] { return C::TriggerCapture(1); }, kReReported},
        {"RequestImage", [&] { return C::RequestImage(1, 2); }, kOwnText},
        {"RequestMetadata", [&] { return C::RequestMetadata(1, 2); }, kOwnText},
        {"RequestPreview", [&] { return C::RequestPreview(1, request); }, kOwnText},
        {"RequestTile", [&] { return C::RequestTile(1, request); }, kOwnText},
        {"DeleteImage", [&] { return C::DeleteImage(1, 2); }, kOwnText},
        {"RateImage", [&] { return C::RateImage(1, 2, 3); }, kOwnText},
        {"SetImageEnumerationSubscriptions",
         [&] {
             return C::SetImageEnumerationSubscriptions(1, Vyx::ImageEnumerationProtocol::kSubscription_PreviewImages,
                                                        Vyx::ImageEnumerationProtocol::kSubscriptionOption_Jpeg);
         },
         kOwnText},
        {"GetImageEnumeration", [&] { return C::GetImageEnumeration(1, images); }, kEmptyText},
        {"RequestBasicImageInfo", [&] { return C::RequestBasicImageInfo(1, 2); }, kEmptyText},
        {"EnableLiveView", [&] { return C::EnableLiveView(1); }, kReReported},
        {"DisableLiveView", [&] { return C::DisableLiveView(1); }, kReReported},
        {"GetLiveViewFormat", [&] { return C::GetLiveViewFormat(1, format); }, kReReported},
        {"SetLiveViewFormat", [&] { return C::SetLiveViewFormat(1, format); }, kReReported},
        {"GetLiveViewCrop", [&] { return C::GetLiveViewCrop(1, rect); }, kReReported},
        {"SetLiveViewCrop", [&] { return C::SetLiveViewCrop(1, rect); }, kReReported},
        {"GetLiveViewPreferredMaxDimension", [&] { return C::GetLiveViewPreferredMaxDimension(1, number); },
         kReReported},
        {"SetLiveViewPreferredMaxDimension", [&] { return C::SetLiveViewPreferredMaxDimension(1, 3); }, kReReported},
        {"SetLiveViewWhiteBalancePoint", [&] { return C::SetLiveViewWhiteBalancePoint(1, point); }, kReReported},
        {"GetLiveViewLightness", [&] { return C::GetLiveViewLightness(1, lightness); }, kReReported},
        {"SetLiveViewLightness", [&] { return C::SetLiveViewLightness(1, 0.5f); }, kReReported},
        {"GetLiveViewFullImageSize", [&] { return C::GetLiveViewFullImageSize(1, &number, &number); }, kReReported},
        {"DownloadFile", [&] { return C::DownloadFile(1, Ovrel::Ambrel::DownloadFileId::DeviceLog, "x"); },
         kReReported},
        {"UpdateCameraFirmware", [&] { return C::UpdateCameraFirmware(1, &byte, 1); }, kReReported},
        {"UploadFile", [&] { return C::UploadFile(1, Ovrel::Ambrel::UploadFileId::Data, &byte, 1, "f"); },
         kReReported},
        {"DeregisterListener", [&] { return C::DeregisterListener(0); }, kReReported},
        {"EnableNotification", [&] { return C::EnableNotification(0, Filter()); }, kReReported},
        {"DisableNotification", [&] { return C::DisableNotification(0, Filter()); }, kReReported},
        {"DisableAllNotifications", [&] { return C::DisableAllNotifications(0); }, kReReported},
        {"DisableAllNotificationsUnsafe", [&] { return C::DisableAllNotificationsUnsafe(0); }, kReReported},
        {"EnableCatchAllNotifications", [&] { return C::EnableCatchAllNotifications(0); }, kReReported},
        {"DisableCatchAllNotifications", [&] { return C::DisableCatchAllNotifications(0); }, kReReported},
        {"WakeUpWaitingThread", [&] { return C::WakeUpWaitingThread(0); }, kReReported},
        {"WaitForNotification",
         [&] {
             // Starts as Success, so the SdkNotOpen that the row expects must have been written by
             // the call.
             ErrorCode code = ErrorCode::Success;
             // This function returns the event and reports its failure through the second
             // parameter.
             C::EventPointer event = C::WaitForNotification(0, code, 0);
             // On failure the event is an object of type Invalid, not a null pointer, so a caller
             // has to look at the type or the code. The pointer is tested first so that a null one
             // fails the check instead of crashing the test.
             EXPECT_TRUE(event && event->Type() == Ovrel::Ambrel::EventType::Invalid);
             return code;
         },
         kEmptyText},
        {"SetSubscriptionNotificationCallback", [&] { return C::SetSubscriptionNotificationCallback(1, {}); },
         kReReported},
        // Refused before the lookup.
        {"GetLiveViewFullImageSize (null width)", [&] { return C::GetLiveViewFullImageSize(1, nullptr, &number); },
         {ErrorCode::InternalError, "Argument 'width' is a null pointer"}},
        {"GetLiveViewFullImageSize (null height)", [&] { return C::GetLiveViewFullImageSize(1, &number, nullptr); },
         {ErrorCode::InternalError, "Argument 'height' is a null pointer"}},
        {"EnableNotification (empty filter)", [&] { return C::EnableNotification(0, nullptr); },
         {ErrorCode::InternalError, "Argument 'filter' is a null pointer"}},
        {"DisableNotification (empty filter)", [&] { return C::DisableNotification(0, nullptr); },
         {ErrorCode::InternalError, "Argument 'filter' is a null pointer"}},
        {"UpdateCameraFirmware (null data)", [&] { return C::UpdateCameraFirmware(1, nullptr, 4); },
         {ErrorCode::InternalError, "Argument 'data' is a null pointer"}},
        {"UploadFile (null data)",
         [&] { return C::UploadFile(1, Ovrel::Ambrel::UploadFileId::Data, nullptr, 4, "f"); },
         {ErrorCode::InternalError, "Argument 'data' is a null pointer"}},
    };
    // The function's name is added to both checks, since a failure would otherwise not tell which
    // row it came from.
    for (const Row& row : rows) {
        // Many neighbouring rows expect the same error. Without this, a function that recorded
        // nothing would pass on the record of the row before.
        C::Test(0); // a last error of its own before each call
        // The call has to come before TakeLastError, which reads what the call recorded.
        EXPECT_EQ(row.call(), row.expected.code) << row.function;
        EXPECT_EQ(TakeLastError(), row.expected) << row.function;
    }
}

// Covers the functions that return a record in place of a bare code, which is why they are not in
// the table above. The record has to be usable when the call fails: the code is set and the
// payload is empty.
TEST(WithoutSdk, TheRecordFormsCarryNoPayload)
{
    C::Test(0);
    const C::ImageEnumCapabilitiesResult enumeration = C::GetImageEnumCapabilities(1);
    EXPECT_EQ(enumeration.code, ErrorCode::SdkNotOpen);
    EXPECT_FALSE(enumeration.capabilities);
    // The two capability functions record the code with an empty text, while the two diagnostics
    // functions below record the full "not opened yet" text.
    EXPECT_EQ(TakeLastError(), kEmptyText);

    // Needed between the blocks: the call above left the very error that is expected here again,
    // so a call that recorded nothing would go unnoticed.
    C::Test(0);
    const C::LiveViewCapabilitiesResult liveView = C::GetLiveViewCapabilities(1);
    EXPECT_EQ(liveView.code, ErrorCode::SdkNotOpen);
    EXPECT_FALSE(liveView.capabilities);
    EXPECT_EQ(TakeLastError(), kEmptyText);

    // The expected text changes from here on, from empty to the lookup's own words.
    C::Test(0);
    const C::DiagnosticsLogResult log = C::GetDiagnosticsLog(1);
    EXPECT_EQ(log.code, ErrorCode::SdkNotOpen);
    // The payload tests as false, so a caller can check it before reading the log.
    EXPECT_FALSE(log.log);
    EXPECT_EQ(TakeLastError(), kReReported);

    C::Test(0);
    const C::SaveDiagnosticsLogResult saved = C::SaveDiagnosticsLog(1, "log");
    // This record holds its code as a plain 32-bit integer and not as an ErrorCode, hence the
    // cast.
    EXPECT_EQ(saved.code, static_cast<std::int32_t>(ErrorCode::SdkNotOpen));
    // The flag is false together with the failure code, so nothing is reported as saved.
    EXPECT_FALSE(saved.saved);
    EXPECT_EQ(TakeLastError(), kReReported);
    // One register: the code in the low half, the flag above it.
    static_assert(sizeof(C::SaveDiagnosticsLogResult) == 8, "the record fits one 64-bit register");
}

} // namespace
