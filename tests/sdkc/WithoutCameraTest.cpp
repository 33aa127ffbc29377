// The C-level functions' own answers with the SDK open and no camera involved: the object-factory
// requirement, the empty address, the adapter's answer for a camera not open passed on unchanged,
// the completion events of firmware updates and file uploads (also for a refused null buffer and
// before any factory), and the snapping of a floating value to the property's value list.
#include "../sdk/SdkTestSupport.h"

#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCImages.h"
#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/DefaultFactory.h"

#include "../sdk/TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::PropertySpecification;
using Ovrel::Ambrel::PropertyValue;
using Ovrel::Ambrel::PropertyValueType;
namespace C = Ovrel::AmbrelC;

// No camera is opened in these tests, so this id is not open. It also appears as the 5 in the
// expected event texts of the upload test.
const int kNotOpen = 5;

// Opens the SDK for each test and closes it afterwards. No factory is registered here, because two
// tests check the answers given without one; a test that needs it registers it itself.
class WithoutCamera : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running against a closed SDK.
    void SetUp() override { ASSERT_EQ(C::OpenSdk(), ErrorCode::Success); }
    void TearDown() override { C::CloseSdk(false); }

    // The kinds and percentages of the events queued, oldest first, for the camera id.
    static std::vector<std::string> Events(NotificationQueue& queue)
    {
        std::vector<std::string> seen;
        // Takes an event only while the queue reports one, so an empty queue ends the loop without
        // a wait. Draining it means that the next call sees just the events that came after this
        // one.
        while (queue.Count() != 0) {
            NotificationEventPtr event = queue.WaitForNotification(1);
            // Gives text such as "FileTransferError 5 0": the kind, the camera id and the
            // percentage.
            seen.push_back(event->Type().Name() + " " + std::to_string(event->CamId()) + " " +
                           std::to_string(event->TransferProgressPercent()));
        }
        return seen;
    }
};

TEST_F(WithoutCamera, AnObjectFactoryIsNeeded)
{
    C::Vector<C::CameraSpecification> cameras;
    // The three functions with a record of their own share the code but not the text:
    // GetCameraList names the ABIFactory, GetPropertyValue leaves the text empty and
    // SetPropertyValue has a sentence. Callers should therefore tell the case by the code.
    EXPECT_EQ(C::GetCameraList(cameras), ErrorCode::SdkNoFactory);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkNoFactory, "No ABIFactory registered"}));
    EXPECT_EQ(cameras.Size(), 0u);

    PropertyValue value;
    EXPECT_EQ(C::GetPropertyValue(1, 2, value), ErrorCode::SdkNoFactory);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkNoFactory, ""}));
    EXPECT_EQ(C::SetPropertyValue(1, 2, value), ErrorCode::SdkNoFactory);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkNoFactory, "No object factory has been initialized"}));

    // The specification read records nothing of its own.
    PropertySpecification specification;
    // Plants "TestError" as the last error. That it is still there after the call shows that the
    // read left the record alone, although it returned a failure.
    C::Test(1);
    EXPECT_EQ(C::GetPropertySpecification(1, 2, specification), ErrorCode::SdkNoFactory);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InternalError, "TestError"}));
}

TEST_F(WithoutCamera, AnEmptyOrNullAddressIsRefusedAtOnce)
{
    int camId = 0;
    // The cast gives both list elements the type const char*; a bare nullptr beside a string
    // literal would leave the list's element type undeduced.
    for (const char* address : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(C::OpenIpCamera(camId, address, nullptr, 1), ErrorCode::InvalidIpAddress);
        EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InvalidIpAddress, "Empty or null IP addresss"}));
    }
    // The refused opens did not write an id.
    EXPECT_EQ(camId, 0);
}

TEST_F(WithoutCamera, IsCameraOpenAnswersWithoutRecording)
{
    // Starts as true so that the false below must come from the call.
    bool open = true;
    C::Test(1);
    // For this question a camera that is not open is a valid answer, not an error, so the code is
    // Success and the flag carries the result.
    EXPECT_EQ(C::IsCameraOpen(kNotOpen, open), ErrorCode::Success);
    EXPECT_FALSE(open);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InternalError, "TestError"}));
}

// The forwarding functions hand back the adapter's code and text unchanged, also in their record
// forms, which then carry no payload.
TEST_F(WithoutCamera, ForwardersReturnTheAdaptersAnswerForACameraNotOpen)
{
    const LastError notOpen{ErrorCode::CameraNotOpen, "The camera is not open"};
    unsigned dimension = 0;
    const struct {
        const char* function;
        // Wrapping the calls lets functions with different parameters and result types share one
        // table; each wrapper hands back just the code.
        std::function<ErrorCode()> call;
    } rows[] = {
        {"TriggerCapture", [] { return C::TriggerCapture(kNotOpen); }},
        {"RequestMetadata", [] { return C::RequestMetadata(kNotOpen, 1); }},
        {"GetLiveViewPreferredMaxDimension", [&] { return C::GetLiveViewPreferredMaxDimension(kNotOpen, dimension); }},
        {"SetLiveViewPreferredMaxDimension", [] { return C::SetLiveViewPreferredMaxDimension(kNotOpen, 5); }},
        {"SetSubscriptionNotificationCallback", [] { return C::SetSubscriptionNotificationCallback(kNotOpen, {}); }},
        {"GetImageEnumCapabilities",
         [] {
             // A record form returns the code and the payload together. The payload is checked
             // inside the wrapper because the loop below sees just the code.
             const C::ImageEnumCapabilitiesResult result = C::GetImageEnumCapabilities(kNotOpen);
             EXPECT_FALSE(result.capabilities);
             return result.code;
         }},
        {"GetLiveViewCapabilities",
         [] {
             const C::LiveViewCapabilitiesResult result = C::GetLiveViewCapabilities(kNotOpen);
             EXPECT_FALSE(result.capabilities);
             return result.code;
         }},
        {"GetDiagnosticsLog",
         [] {
             const C::DiagnosticsLogResult result = C::GetDiagnosticsLog(kNotOpen);
             EXPECT_FALSE(result.log);
             return result.code;
         }},
    };
    for (const auto& row : rows) {
        // All rows expect the same last error. Without this reset, a function that recorded
        // nothing would pass on what the row before it left behind.
        C::Test(0);
        EXPECT_EQ(row.call(), notOpen.code) << row.function;
        EXPECT_EQ(TakeLastError(), notOpen) << row.function;
    }
}

// Every upload ends with exactly one completion event for the camera id, whatever the failure.
TEST_F(WithoutCamera, UploadsEndWithTheirErrorEvent)
{
    // The listener has to exist before the first upload, since the events are read from its queue.
    const std::shared_ptr<NotificationQueue> queue = AddCatchAllListener(OpenedSdk());
    const unsigned char bytes[4] = {1, 2, 3, 4};
    using Upload = std::function<ErrorCode(const unsigned char*, unsigned long)>;
    // Both wrappers give their upload the same signature, so the loops below can run the same
    // checks on firmware and file.
    const Upload firmware = [](const unsigned char* data, unsigned long size) {
        return C::UpdateCameraFirmware(kNotOpen, data, size);
    };
    const Upload file = [](const unsigned char* data, unsigned long size) {
        return C::UploadFile(kNotOpen, Ovrel::Ambrel::UploadFileId::Data, data, size, "name");
    };
    // The 5 is kNotOpen and the 0 is the percentage: nothing was transferred.
    const std::string firmwareError = EventType::FirmwareTransferError.Name() + " 5 0";
    const std::string fileError = EventType::FileTransferError.Name() + " 5 0";
    const struct {
        const char* what;
        // References to the locals above, which live until the test ends.
        const Upload& upload;
        const std::string& event;
    } uploads[] = {{"firmware", firmware, firmwareError}, {"file", file, fileError}};

    // This loop has to run before RegisterDefaultFactory. Its null-buffer case gets InternalError
    // rather than SdkNoFactory, which shows that the argument is checked ahead of the factory.
    for (const auto& upload : uploads) {
        // Before any factory: -4.
        EXPECT_EQ(upload.upload(bytes, sizeof bytes), ErrorCode::SdkNoFactory) << upload.what;
        EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkNoFactory, ""})) << upload.what;
        // Comparing the whole list proves that there was one event and no more, and empties the
        // queue for the next case.
        EXPECT_EQ(Events(*queue), std::vector<std::string>{upload.event}) << upload.what;
        // A null buffer with bytes to send: refused, naming the argument.
        EXPECT_EQ(upload.upload(nullptr, 4), ErrorCode::InternalError) << upload.what;
        EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InternalError, "Argument 'data' is a null pointer"}))
            << upload.what;
        EXPECT_EQ(Events(*queue), std::vector<std::string>{upload.event}) << upload.what;
    }

    ASSERT_EQ(C::RegisterDefaultFactory(), ErrorCode::Success);
    for (const auto& upload : uploads) {
        // A camera that is not open: the adapter's code, recorded again with the empty text. A null
        // buffer with nothing to send is no null-pointer failure.
        for (const unsigned char* data : {static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(nullptr)}) {
            // The valid buffer goes with 4 bytes and the null one with 0.
            const ErrorCode code = upload.upload(data, data != nullptr ? sizeof bytes : 0);
            EXPECT_NE(code, ErrorCode::Success) << upload.what;
            // InternalError is the code of the null-pointer refusal, so its absence shows that
            // null with size 0 got past that check.
            EXPECT_NE(code, ErrorCode::InternalError) << upload.what;
            // The exact code is left open, but the recorded one must equal the returned one.
            EXPECT_EQ(TakeLastError(), (LastError{code, ""})) << upload.what;
            EXPECT_EQ(Events(*queue), std::vector<std::string>{upload.event}) << upload.what;
        }
    }
}

PropertyValue Float(double number)
{
    // A double argument makes a Float64 value, the type that the snapping looks for in the list.
    return PropertyValue(number);
}

TEST(FloatSnapping, TheFirstListEntryWithinAMillionthReplacesTheValue)
{
    PropertySpecification specification;
    specification.mName = "Aperture";
    specification.mValueList = {Float(0.1), Float(0.2), Float(0.3)};
    PropertySpecification inconsistent = specification;
    // The Int32 goes to the front, so the search meets it before it can reach 0.2.
    inconsistent.mValueList.insert(inconsistent.mValueList.begin(), PropertyValue(7));
    PropertySpecification laterInconsistent = specification;
    // Here the Int32 comes last, behind the matching 0.3, so the search ends before it gets there.
    laterInconsistent.mValueList.push_back(PropertyValue(7));
    PropertySpecification empty;

    // The limit is 1e-6. 0.2999995 is 5e-7 below 0.3 and is replaced; 0.1000011 is 1.1e-6 above
    // 0.1 and is kept. A wrong type at the front stops the search, so even 0.2000000004 stays as
    // it is.
    const struct {
        const char* what;
        const PropertySpecification& specification;
        double value;
        bool adjusted;
        double result;
    } rows[] = {
        {"near an entry", specification, 0.2000000004, true, 0.2},
        {"just below an entry", specification, 0.2999995, true, 0.3},
        {"between entries", specification, 0.25, false, 0.25},
        {"just over a millionth away", specification, 0.1000011, false, 0.1000011},
        {"first entry not Float64", inconsistent, 0.2000000004, false, 0.2000000004},
        {"a later entry not Float64, after the match", laterInconsistent, 0.3, true, 0.3},
        {"empty list", empty, 0.2, false, 0.2},
    };
    // Has to be in place before the loop, because the trace line is written during the calls.
    TraceCapture trace;
    for (const auto& row : rows) {
        // The function changes its argument in place, so it gets a copy and the row stays as
        // written.
        double value = row.value;
        EXPECT_EQ(C::AdjustFloatValueIfPropertyHasValueSetWithMatchingValue(0, 9, value, row.specification),
                  row.adjusted)
            << row.what;
        EXPECT_EQ(value, row.result) << row.what; // exactly the entry, not merely close to it
    }
    bool inconsistencyTraced = false;
    // Other lines may be traced as well; one exact match is enough. The 9 is the id passed above,
    // and "Aperture" is the mName that the inconsistent list copied from the first specification.
    for (const TraceLine& line : trace.Take())
        inconsistencyTraced |=
            line == TraceLine{2, "SetProperty discovered an inconsistency in ValueList for property (9) Aperture!"};
    EXPECT_TRUE(inconsistencyTraced);
}

} // namespace
