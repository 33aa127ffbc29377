// The C-level image, live view and file functions against whole virtual cameras: a camera's errors
// coming back as codes (stored-image requests without channel 3, the diagnostics log without
// channel 1), live view settings equal to the current ones not sent, the diagnostics log of a camera
// that is not open, a refused download id, and the completion events of a firmware update and a
// file upload.
#include "../sdkadapter/AdapterTestSupport.h"

#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCImages.h"

#include "../sdk/TraceCapture.h"
#include "VirtualCameraChannel1.h"
#include "VirtualCameraChannel5.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Vyx::Testing::Channel5Journal;
namespace C = Ovrel::AmbrelC;
namespace Vyx = Ovrel::Vyx;

// Both halves are compared below: the code a call returns, and the code with its text that the
// call leaves as the last error.
const LastError kNotSupported{ErrorCode::FeatureNotAvailable, "Feature not supported on camera firmware."};

// Each test that needs a camera opens one through OpenCamera, which leaves it in mCamera for
// checks on the camera's side and returns the id that the C functions take.
class ImageFunctions : public AdapterTest {
protected:
    // A camera over TCP opened through the C level; the channels given are left out of its list.
    int OpenCamera(std::vector<uint8_t> omitted = {})
    {
        WholeCameraOptions options;
        options.omittedChannels = std::move(omitted);
        mCamera = &AddCamera(WholeCameraLink::Tcp, options);
        int camId = 0;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function returning int. A failed open is therefore recorded, and the test
        // carries on with whatever id it has.
        EXPECT_EQ(C::OpenIpCamera(camId, AddressOf(*mCamera).c_str(), options.authenticationCode.c_str(), 5),
                  ErrorCode::Success)
            << TakeLastError().text;
        return camId;
    }

    // Null until OpenCamera has run, so a test must call that before reading a journal or a
    // channel. The fixture does not delete it.
    WholeCamera* mCamera = nullptr;
};

TEST_F(ImageFunctions, StoredImageRequestsWithoutChannel3GiveACode)
{
    const int camId = OpenCamera({3});
    Vyx::ImageEnumeration::ImageBufferRequestInfo request;
    request.m_imageId = 1;
    // The calls are stored, not made, while the table is built. Each runs inside the loop, so the
    // last error read right after it belongs to that row and not to a later one.
    const struct {
        const char* function;
        std::function<ErrorCode()> call;
    } rows[] = {
        {"RequestMetadata", [&] { return C::RequestMetadata(camId, 1); }},
        {"RequestPreview", [&] { return C::RequestPreview(camId, request); }},
        {"RequestTile", [&] { return C::RequestTile(camId, request); }},
        {"DeleteImage", [&] { return C::DeleteImage(camId, 1); }},
        {"RateImage", [&] { return C::RateImage(camId, 1, 3); }},
        {"SetImageEnumerationSubscriptions",
         [&] {
             return C::SetImageEnumerationSubscriptions(camId, Vyx::ImageEnumerationProtocol::kSubscription_PreviewImages,
                                                        Vyx::ImageEnumerationProtocol::kSubscriptionOption_Jpeg);
         }},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.call(), kNotSupported.code) << row.function;
        EXPECT_EQ(TakeLastError(), kNotSupported) << row.function;
    }
}

TEST_F(ImageFunctions, TheDiagnosticsLogWithoutChannel1GivesACode)
{
    const int camId = OpenCamera({1});
    const C::DiagnosticsLogResult log = C::GetDiagnosticsLog(camId);
    EXPECT_EQ(log.code, ErrorCode::InternalError);
    EXPECT_FALSE(log.log);
    const C::SaveDiagnosticsLogResult saved = C::SaveDiagnosticsLog(camId, ::testing::TempDir() + "log");
    // Here the code is a plain integer, unlike the ErrorCode of the result above, hence the cast.
    EXPECT_EQ(saved.code, static_cast<std::int32_t>(ErrorCode::InternalError));
    EXPECT_FALSE(saved.saved);
}

TEST_F(ImageFunctions, TheDiagnosticsLogOfACameraNotOpenIsNotSaved)
{
    // No camera is opened in this test, so any id would do. The result's own code stays 0, and the
    // failure shows in the saved flag and in the SDK's last error.
    const C::SaveDiagnosticsLogResult saved = C::SaveDiagnosticsLog(4, ::testing::TempDir() + "log");
    EXPECT_EQ(saved.code, 0);
    EXPECT_FALSE(saved.saved);
    EXPECT_EQ(C::GetErrorCode(), ErrorCode::CameraNotOpen);
}

TEST_F(ImageFunctions, ARefusedDownloadIdLeavesAnEmptyText)
{
    const int camId = OpenCamera();
    EXPECT_EQ(C::DownloadFile(camId, static_cast<Ovrel::Ambrel::DownloadFileId>(7), ::testing::TempDir() + "file"),
              ErrorCode::NoSuchFileId);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::NoSuchFileId, ""}));
}

TEST_F(ImageFunctions, LiveViewSettingsEqualToTheCurrentOnesAreNotSent)
{
    const int camId = OpenCamera();
    TraceCapture trace;
    auto sets = [&] { return mCamera->Channel5().Journal().setConfigurations.size(); };

    Ovrel::Ambrel::ValueRect crop;
    ASSERT_EQ(C::GetLiveViewCrop(camId, crop), ErrorCode::Success) << TakeLastError().text;
    // A baseline rather than zero, so that configurations recorded while the camera was being
    // opened do not count.
    const std::size_t before = sets();
    EXPECT_EQ(C::SetLiveViewCrop(camId, crop), ErrorCode::Success);
    unsigned dimension = 0;
    ASSERT_EQ(C::GetLiveViewPreferredMaxDimension(camId, dimension), ErrorCode::Success);
    EXPECT_EQ(C::SetLiveViewPreferredMaxDimension(camId, dimension), ErrorCode::Success);
    EXPECT_EQ(sets(), before);
    std::size_t warnings = 0;
    // Each matching line adds 1 and any other adds 0. Two are expected, one for the crop and one
    // for the dimension.
    for (const TraceLine& line : trace.Take())
        warnings += line.level == 2 && line.text.find("similar to the current one") != std::string::npos;
    EXPECT_EQ(warnings, 2u);

    // A crop that differs in its height alone, and another dimension, are sent.
    Ovrel::Ambrel::ValueRect taller = crop;
    // If the comparison of crops overlooked the height, this one would pass for the current crop
    // and stay unsent, and the count would stop at before + 1.
    taller.area.height += 1;
    EXPECT_EQ(C::SetLiveViewCrop(camId, taller), ErrorCode::Success) << TakeLastError().text;
    EXPECT_EQ(C::SetLiveViewPreferredMaxDimension(camId, dimension + 1), ErrorCode::Success) << TakeLastError().text;
    // Waits on the journal, since a setting may reach the camera after the call has returned. With
    // 1 configuration before, the wait ends at 3.
    EXPECT_TRUE(mCamera->Channel5().WaitFor([&](const Channel5Journal& journal) {
        return journal.setConfigurations.size() == before + 2;
    }));
}

TEST_F(ImageFunctions, UploadsEndWithTheirDoneEvent)
{
    const int camId = OpenCamera();
    ASSERT_EQ(C::RegisterDefaultFactory(), ErrorCode::Success);
    const std::vector<unsigned char> bytes(5000, 0x5A);

    ASSERT_EQ(C::UpdateCameraFirmware(camId, bytes.data(), bytes.size()), ErrorCode::Success) << TakeLastError().text;
    // Waiting here, before the file upload starts, keeps the events of the two uploads from
    // mixing, which the order checked at the end relies on.
    const NotificationEventPtr firmware = WaitForEvent(EventType::FirmwareTransferDone, camId);
    ASSERT_TRUE(firmware);
    EXPECT_EQ(firmware->TransferProgressPercent(), 100);

    ASSERT_EQ(C::UploadFile(camId, Ovrel::Ambrel::UploadFileId::Data, bytes.data(), bytes.size(), "data.bin"),
              ErrorCode::Success)
        << TakeLastError().text;
    const NotificationEventPtr file = WaitForEvent(EventType::FileTransferDone, camId);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->TransferProgressPercent(), 100);

    // The adapter's begin event came first; each upload ended with exactly one completion.
    std::vector<std::string> kinds;
    for (const NotificationEventPtr& event : History()) {
        // Progress events are left out because their number is not fixed. What remains is begin
        // and done for each upload.
        if (event->CamId() == camId && event->IsTransferEvent() && event->Type() != EventType::FirmwareTransferProgress &&
            event->Type() != EventType::FileTransferProgress)
            kinds.push_back(event->Type().Name());
    }
    // Comparing the whole list catches a missing, repeated or misplaced event, which a search for
    // each kind would not.
    EXPECT_EQ(kinds, (std::vector<std::string>{EventType::FirmwareTransferBegin.Name(),
                                               EventType::FirmwareTransferDone.Name(),
                                               EventType::FileTransferBegin.Name(), EventType::FileTransferDone.Name()}));
    // The events tell the application's side; this checks that the camera itself saw both uploads,
    // firmware and file.
    ASSERT_TRUE(mCamera->Channel1().WaitForUploads(2, kBound));
}

} // namespace
} // namespace AdapterTesting
