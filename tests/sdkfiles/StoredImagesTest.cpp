// The stored-image requests against the virtual camera: each reaches channel 3 with its
// arguments, a request the camera's agent does not queue gives -1 and leaves the last error; the
// image list becomes handles in the camera's order; the capabilities arrive, or do not; and the
// answers to a camera that is not open.
#include "OpenCameraRig.h"

#include "../sdk/TraceCapture.h"

#include "StoredImageImpl.h"

#include <algorithm>
#include <functional>

namespace {

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Vyx::ImageEnumerationAgent;
using namespace Ovrel::Vyx::Testing;

// Checks the adapter's stored-image calls against a virtual camera whose channel 3 records what it
// receives. RequestCases is a shared table in which a row pairs a call with the message type it
// should produce and a check of the arguments. The parameterised test gives each row its own
// camera and examines the recorded request; two other tests loop over the same rows with the agent
// stopped or channel 3 left out. The rest cover the image list, the capabilities and a camera that
// is not open. The three images are deliberately out of numeric order, so a sorted result would
// fail.
WholeCameraOptions ThreeImages()
{
    WholeCameraOptions options;
    options.channel3.images = {MakeStoredImage(303, "IMG_0303.YLV"), MakeStoredImage(101, "IMG_0101.YLV"),
                               MakeStoredImage(202, "IMG_0202.YLV")};
    return options;
}

// One row of the table. The type chooses both the replies the camera holds back and the recorded
// requests that are looked at; check then runs on the single request found.
struct RequestCase {
    const char* name;
    // Takes the transport and the camera id as arguments, because the rows are built when the
    // suite is registered, before a camera exists.
    std::function<ErrorCode(VyxLibTransport&, int camId)> call;
    uint8_t type;
    std::function<void(const Ch3Request&)> check;
};

// Width and height differ in both pairs, and so do the two source coordinates, so swapped
// arguments are noticed. The scale fits the sizes: 32 by 16 at 0.5 gives 16 by 8. A float holds
// 0.5 exactly, which lets the check compare with plain equality.
ImageEnumerationAgent::ImageBufferRequestInfo TileRequest()
{
    ImageEnumerationAgent::ImageBufferRequestInfo info;
    info.m_imageId = 202;
    info.m_sourceX = 8;
    info.m_sourceY = 4;
    info.m_sourceWidth = 32;
    info.m_sourceHeight = 16;
    info.m_destinationWidth = 16;
    info.m_destinationHeight = 8;
    info.m_scaleFactor = 0.5f;
    info.m_formatCode = kCh3FormatRgb24;
    info.m_value36 = 77;
    return info;
}

std::vector<RequestCase> RequestCases()
{
    using Flags = Ovrel::Vyx::ImageEnumerationProtocol::EnumSetSubscriptionFlags;
    using Options = Ovrel::Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions;
    // Some rows share a message type. Preview and tile are both image-buffer requests and differ
    // in kind; delete and rate are both metadata edits and differ in operation. The checks
    // therefore look at that field as well as the image id.
    return {
        {"metadata", [](VyxLibTransport& t, int id) { return t.RequestMetadata(id, 101); }, kTypeGetMetadata,
         [](const Ch3Request& r) {
             EXPECT_EQ(r.imageId, 101u);
             // The caller passes only an image id, so the list of metadata ids is filled in on the
             // way to the camera.
             EXPECT_FALSE(r.metadataIds.empty());
         }},
        {"preview",
         [](VyxLibTransport& t, int id) {
             ImageEnumerationAgent::ImageBufferRequestInfo info;
             info.m_imageId = 303;
             info.m_formatCode = kCh3FormatJpeg;
             return t.RequestPreview(id, info);
         },
         kTypeGetImageBuffer,
         [](const Ch3Request& r) {
             EXPECT_EQ(r.imageId, 303u);
             // The kind is not set in the info above; it follows from calling RequestPreview and
             // not RequestTile.
             EXPECT_EQ(r.kind, kCh3Preview);
             EXPECT_EQ(r.format, kCh3FormatJpeg);
         }},
        {"tile",
         [](VyxLibTransport& t, int id) {
             ImageEnumerationAgent::ImageBufferRequestInfo info = TileRequest();
             return t.RequestTile(id, info);
         },
         kTypeGetImageBuffer,
         [](const Ch3Request& r) {
             EXPECT_EQ(r.imageId, 202u);
             EXPECT_EQ(r.kind, kCh3Tile);
             EXPECT_EQ(r.sourceX, 8u);
             EXPECT_EQ(r.sourceY, 4u);
             EXPECT_EQ(r.sourceWidth, 32u);
             EXPECT_EQ(r.sourceHeight, 16u);
             EXPECT_EQ(r.destinationWidth, 16u);
             EXPECT_EQ(r.destinationHeight, 8u);
             EXPECT_EQ(r.scale, 0.5f);
             // The value put into m_value36 arrives in this field of the request.
             EXPECT_EQ(r.value68, 77u);
         }},
        {"delete", [](VyxLibTransport& t, int id) { return t.DeleteImage(id, 202); }, kTypeEditImageMetadata,
         [](const Ch3Request& r) {
             EXPECT_EQ(r.imageId, 202u);
             // Operation 2 is the deletion; the rating below uses the same message type with
             // operation 1 and carries the rating as its value.
             EXPECT_EQ(r.operation, 2u);
         }},
        {"rate", [](VyxLibTransport& t, int id) { return t.RateImage(id, 303, 4); }, kTypeEditImageMetadata,
         [](const Ch3Request& r) {
             EXPECT_EQ(r.imageId, 303u);
             EXPECT_EQ(r.operation, 1u);
             EXPECT_EQ(r.value, 4u);
         }},
        {"subscriptions",
         [](VyxLibTransport& t, int id) {
             return t.SetImageEnumerationSubscriptions(id, Flags::kSubscription_PreviewImages,
                                                       Options::kSubscriptionOption_Rgb24, true);
         },
         kTypeSetSubscription,
         [](const Ch3Request& r) {
             EXPECT_EQ(r.subscriptionFlags, 1u);
             EXPECT_EQ(r.subscriptionOptions, 2u);
             // The last argument, true, travels as the number 1.
             EXPECT_EQ(r.third, 1u);
         }},
        {"basic information", [](VyxLibTransport& t, int id) { return t.RequestBasicImageInfo(id, 101); },
         kTypeBasicImageInfo, [](const Ch3Request& r) { EXPECT_EQ(r.imageId, 101u); }},
    };
}

class StoredImages : public OpenCameraRig {};

// Googletest finds this overload through the argument's namespace and prints the name for a
// failing case; without it the parameter would appear as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class StoredImageRequest : public OpenCameraRig, public ::testing::WithParamInterface<RequestCase> {};

// One camera per request: the camera keeps its answer (an image-buffer request waits for the one
// before it), so that only the request itself is looked at.
TEST_P(StoredImageRequest, ReachesTheCameraWithItsArguments)
{
    const RequestCase& c = GetParam();
    WholeCameraOptions options = ThreeImages();
    options.channel3.eventsOnEdit = false;
    MakeCamera(options);
    VirtualCameraChannel3& channel3 = Camera().Channel3();
    // Set between making and opening the camera, so the hold is in place before the host can send
    // its first request.
    channel3.HoldReplies(c.type, true);
    const int camId = OpenStarted();
    ASSERT_NE(camId, 0);
    ASSERT_EQ(c.call(Transport(), camId), ErrorCode::Success) << Ovrel::AmbrelC::GetErrorMessage();
    // Success from the call does not yet mean that the camera has the request, so the record is
    // read only after this wait.
    ASSERT_TRUE(channel3.WaitForRequests(c.type, 1, kBound));
    std::vector<Ch3Request> sent;
    // The camera's record can hold requests of other types too, so only those of this row's type
    // are kept. Exactly one must remain, which rules out a duplicate from the call or one sent
    // during the open.
    for (const Ch3Request& request : channel3.Requests())
        if (request.type == c.type)
            sent.push_back(request);
    ASSERT_EQ(sent.size(), 1u);
    c.check(sent.back());
}

INSTANTIATE_TEST_SUITE_P(Requests, StoredImageRequest, ::testing::ValuesIn(RequestCases()),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             std::string name = info.param.name;
                             // Googletest accepts only letters, digits and underscores in these
                             // names, so "basic information" becomes "basicinformation". The
                             // remove call only moves the kept characters forward; erase cuts off
                             // the rest.
                             name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                             return name;
                         });

TEST_F(StoredImages, ARequestTheAgentDoesNotQueueGivesMinusOneAndLeavesTheLastError)
{
    const int camId = OpenCamera(ThreeImages());
    ASSERT_NE(camId, 0);
    // Stops the agent on the host side while the camera stays open, so the lookup still succeeds
    // and the failure comes from queueing.
    HostCamera(camId)->StopImageEnumeration();
    for (const RequestCase& c : RequestCases()) {
        // Plants a known error before each call. Finding it unchanged afterwards shows that the
        // call returned -1 without recording one of its own.
        AmbrelError::Error(ErrorCode::PropertyDisabled, "before", "Test");
        EXPECT_EQ(c.call(Transport(), camId), ErrorCode::InternalError) << c.name;
        EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::PropertyDisabled, "before"})) << c.name;
    }
}

TEST_F(StoredImages, TheImageListBecomesHandlesInTheCamerasOrder)
{
    const int camId = OpenCamera(ThreeImages());
    ASSERT_NE(camId, 0);
    std::vector<std::shared_ptr<Ovrel::Ambrel::IStoredImageHandle>> images(2); // replaced, not appended to
    ASSERT_EQ(Transport().GetImageIds(camId, images), ErrorCode::Success);
    ASSERT_EQ(images.size(), 3u);
    // The order given in ThreeImages, not ascending, so the adapter must keep the sequence the
    // camera sent.
    const std::uint32_t ids[] = {303, 101, 202};
    for (std::size_t i = 0; i < images.size(); ++i) {
        ASSERT_TRUE(images[i]);
        EXPECT_EQ(images[i]->Id(), ids[i]);
        // The fixed "IMG_0" works because each id has three digits: 101 gives IMG_0101.YLV.
        EXPECT_EQ(images[i]->Filename(), "IMG_0" + std::to_string(ids[i]) + ".YLV");
        // The unchecked cast relies on the adapter filling the list with StoredImageHandleImpl
        // objects.
        EXPECT_EQ(static_cast<Ovrel::Ambrel::StoredImageHandleImpl&>(*images[i]).CamId(), camId);
    }
}

TEST_F(StoredImages, AnEmptyImageListEmptiesTheCallersVector)
{
    // The default options bring no images, so the call succeeds with an empty list and must still
    // clear the two null entries put in below.
    const int camId = OpenCamera();
    ASSERT_NE(camId, 0);
    std::vector<std::shared_ptr<Ovrel::Ambrel::IStoredImageHandle>> images(2);
    ASSERT_EQ(Transport().GetImageIds(camId, images), ErrorCode::Success);
    EXPECT_TRUE(images.empty());
}

TEST_F(StoredImages, TheCapabilitiesAreThoseTheCameraSentOrNone)
{
    WholeCameraOptions options = ThreeImages();
    // The two dimensions differ, so returning them in the wrong order would fail.
    options.channel3.capabilities.tileDimension1 = 96;
    options.channel3.capabilities.tileDimension2 = 72;
    const int camId = OpenCamera(options);
    ASSERT_NE(camId, 0);
    const Ovrel::AmbrelC::ImageEnumCapabilitiesResult result = Transport().GetImageEnumCapabilities(camId);
    EXPECT_EQ(result.code, ErrorCode::Success);
    ASSERT_TRUE(result.capabilities.has_value());
    EXPECT_EQ(result.capabilities->GetTileDimension1(), 96u);
    EXPECT_EQ(result.capabilities->GetTileDimension2(), 72u);
    // The test does not set the flags; the 1 comes from the virtual camera's defaults.
    EXPECT_EQ(result.capabilities->GetFlags(), 1u);
}

TEST_F(StoredImages, ACameraThatNeverSendsItsCapabilitiesHasNone)
{
    MakeCamera(ThreeImages());
    // Has to be in place before the open, or the camera could already have answered the request.
    Camera().Channel3().SetFault(kTypeGetCapabilities, {Ch3FaultKind::NoReply, 0, 0, 0, -1});
    Ovrel::Vyx::CameraSettings settings = FastCameraSettings();
    // A short limit, so the test does not sit through a long wait for an answer that will not
    // come.
    settings.m_imageEnumCapabilitiesWaitMs = 30;
    VyxLibTransport::SetCameraSettings(settings);
    const int camId = OpenStarted();
    ASSERT_NE(camId, 0);
    const Ovrel::AmbrelC::ImageEnumCapabilitiesResult result = Transport().GetImageEnumCapabilities(camId);
    // Missing capabilities are not an error: the code is still Success, and only the empty
    // optional tells. Callers have to look at both.
    EXPECT_EQ(result.code, ErrorCode::Success);
    EXPECT_FALSE(result.capabilities.has_value());
}

// A camera without channel 3: the queue-only requests let the camera's error out; the guarded
// operations turn it into the feature-not-available code.
TEST_F(StoredImages, ACameraWithoutAnImageEnumerationChannel)
{
    WholeCameraOptions options;
    options.omittedChannels = {3};
    const int camId = OpenCamera(options);
    ASSERT_NE(camId, 0);
    for (const RequestCase& c : RequestCases()) {
        // This call is one of the guarded ones and returns a code where the others throw, so it is
        // checked after the loop.
        if (std::string(c.name) == "basic information")
            continue;
        try {
            // The returned code is ignored, since reaching the next line at all is the failure.
            c.call(Transport(), camId);
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const Ovrel::Universal::ModuleError& error) {
            EXPECT_EQ(error.GetModuleErrorId(), unsigned(Ovrel::Vyx::kVyxError_ChannelNotSupported)) << c.name;
        }
    }
    EXPECT_EQ(Transport().RequestBasicImageInfo(camId, 101), ErrorCode::FeatureNotAvailable);
    std::vector<std::shared_ptr<Ovrel::Ambrel::IStoredImageHandle>> images;
    EXPECT_EQ(Transport().GetImageIds(camId, images), ErrorCode::FeatureNotAvailable);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::FeatureNotAvailable, "Feature not supported on camera firmware."}));
}

TEST_F(StoredImages, ACameraThatIsNotOpen)
{
    TraceCapture trace;
    AmbrelError::mTraceLevel = 0;
    EXPECT_EQ(Transport().DeleteImage(9, 5), ErrorCode::CameraNotOpen);
    const std::vector<TraceLine> lines = trace.Take();
    ASSERT_FALSE(lines.empty());
    // The message is traced before the camera is looked up, so it comes first even though the call
    // fails.
    EXPECT_EQ(lines.front(), (TraceLine{6, "VyxLibTransport: deleting image (CamId: 9) (imageId = 5) ...\n"}));
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::CameraNotOpen, "The camera is not open"}));

    const Ovrel::AmbrelC::ImageEnumCapabilitiesResult capabilities = Transport().GetImageEnumCapabilities(9);
    EXPECT_EQ(capabilities.code, ErrorCode::CameraNotOpen);
    EXPECT_FALSE(capabilities.capabilities.has_value());

    std::vector<std::shared_ptr<Ovrel::Ambrel::IStoredImageHandle>> images(2);
    EXPECT_EQ(Transport().GetImageIds(9, images), ErrorCode::CameraNotOpen);
    // A failed lookup leaves the caller's vector alone, whereas a successful empty list clears it.
    EXPECT_EQ(images.size(), 2u);
}

} // namespace
