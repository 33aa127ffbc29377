// The adapter's camera notifications as SDK events: property events for visible ids in payload
// order, live view state, the codes that post nothing, a stored background error that must not
// swallow events, the results that the receiver owns freed whenever no event takes them, and the
// subscription callback handed to the camera.
#include "PropertiesTestSupport.h"

#include "../sdk/ImageFixtures.h"
#include "../sdk/TraceCapture.h"

#include "LogCapture.h"

#include "VyxImageEnumerationProtocol.h"

#include <atomic>
#include <cstdint>
#include <future>

namespace SdkPropertiesTest {
namespace {

using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::PropertyValue;
using Ovrel::Vyx::Camera;
using Ovrel::Vyx::Testing::Ch2Property;
using Ovrel::Vyx::Testing::Ch2Value;
using Ovrel::Vyx::Testing::MakeProperty;
using Ovrel::Vyx::Testing::MakeScenarioProperties;
using Ovrel::Vyx::Testing::MakeStoredImage;
namespace Enumeration = Ovrel::Vyx::ImageEnumeration;

// The tests feed notification codes directly into VyxCameraNotify, or let the virtual camera raise
// them, and then read the events that come out of the SDK. The camera tests first call
// OpenSettled, so that events left from opening cannot mix with those under test. That nothing is
// posted is shown by order, not by waiting: a known event is sent last and has to be the first one
// that arrives. The two NotifyDropped tests need no open camera; they hand over heap objects and
// check flags that are set when the buffers are freed.
constexpr unsigned kSettle = 0x3100;

// The settle property comes on top of the scenario table and starts at 0, so that OpenSettled can
// make a real change by setting it to 1. Image 101 is there for the metadata and basic information
// requests further down.
WholeCameraOptions ScenarioCamera()
{
    WholeCameraOptions options;
    options.channel2.properties = MakeScenarioProperties();
    options.channel2.properties.push_back(MakeProperty(kSettle, Ch2Value::U32(0), "Settle"));
    options.channel3.images.push_back(MakeStoredImage(101, "IMG_0101.YLV"));
    return options;
}

// Added and removed events are matched by type beside IsPropertyEvent, so that the events of all
// four property codes pass. The event is dereferenced without a test, so the caller must pass one
// that is set.
bool IsFromProperties(const NotificationEventPtr& event)
{
    return event->IsPropertyEvent() || event->Type() == EventType::CameraPropertyAdded ||
           event->Type() == EventType::CameraPropertyRemoved;
}

// A test calls OpenSettled first, then sends its notifications, and calls
// PropertyRelatedUpToSettle last, because that call posts the closing settle event itself.
class NotifyTest : public PropertiesTest {
protected:
    // Opens the scenario camera and waits until the property table's own notifications are through.
    int OpenSettled()
    {
        // The camera-side change from 0 to 1 travels behind whatever opening has queued, so once
        // its event is read the earlier property events have been consumed too. The awaited event
        // is the last element of the returned list.
        const int camId = OpenCamera(ScenarioCamera());
        EXPECT_EQ(mCamera->Channel2().ChangeState(kSettle, Ch2Value::U32(1)), Ovrel::Vyx::Testing::LinkResult::Ok);
        EXPECT_EQ(PropertyEventsUpTo(kSettle).back(), "PropertyValueChange " + std::to_string(kSettle));
        return camId;
    }

    // The property-related events up to the next value change of the settle property, which the
    // test posts last.
    std::vector<std::string> PropertyRelatedUpToSettle(int camId)
    {
        // The settle notification is given to the adapter by the test's own thread, as the tested
        // ones are, and therefore follows them. A change made on the camera would come in on
        // another path and could not promise that order.
        const std::vector<unsigned> settle{kSettle};
        Adapter().VyxCameraNotify(Camera::kNotify_PropertyValueChange, &settle, camId);
        std::vector<std::string> seen;
        for (;;) {
            NotificationEventPtr event = NextEvent(IsFromProperties);
            const std::string text = DescribeWithId(event);
            // The settle event ends the loop and is left out of the result. An empty event ends it
            // as well, so a missing settle event gives a short list instead of an endless loop.
            if (!event || text == "PropertyValueChange " + std::to_string(kSettle))
                return seen;
            seen.push_back(text);
        }
    }
};

// Four codes run with the hidden mode off and then on, eight passes in all. With it off, the value
// change code gives 4099 and 4097 (0x1003 and 0x1001); with it on, 4102 (0x1006) comes between
// them, at its place in the payload.
TEST_F(NotifyTest, PropertyCodesPostOneEventPerVisibleIdInPayloadOrder)
{
    const int camId = OpenSettled();
    // 0x1006 is of user level 20; 0xBAD is not in the camera's table.
    const std::vector<unsigned> ids{0x1003, 0x1006, 0xBAD, 0x1001};
    // Pairs a notification code with the event name that DescribeWithId puts before the property
    // id.
    struct Row {
        Camera::EnumNotify code;
        const char* kind;
    };
    const Row rows[] = {
        {Camera::kNotify_PropertyAdded, "CameraPropertyAdded"},
        {Camera::kNotify_PropertyRemoved, "CameraPropertyRemoved"},
        {Camera::kNotify_PropertyDescriptorChange, "PropertySpecificationChange"},
        {Camera::kNotify_PropertyValueChange, "PropertyValueChange"},
    };
    // Capturing starts after the camera has settled, so the count of dropped ids below is not
    // mixed with traces from opening.
    TraceCapture traces;
    AmbrelError::mTraceLevel = 6;
    for (const bool hidden : {false, true}) {
        // The mode is written in both rounds, also for off, so neither round relies on the state
        // that a camera has after opening.
        ASSERT_EQ(Adapter().SetProperty(camId, VyxLibTransport::kSdkCameraPropertyZuZadadir, PropertyValue(hidden ? 1u : 0u)),
                  ErrorCode::Success);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.kind) + (hidden ? " hidden mode on" : " hidden mode off"));
            Adapter().VyxCameraNotify(row.code, &ids, camId);
            // 0x1003 is expected before 0x1001 although it is the larger id; a sorted list of
            // events would fail here.
            std::vector<std::string> expected{std::string(row.kind) + " " + std::to_string(0x1003)};
            if (hidden)
                expected.push_back(std::string(row.kind) + " " + std::to_string(0x1006));
            expected.push_back(std::string(row.kind) + " " + std::to_string(0x1001));
            EXPECT_EQ(PropertyRelatedUpToSettle(camId), expected);
        }
    }
    const std::vector<TraceLine> lines = traces.Take();
    const std::string dropped = "PropertyFilter: Failed to get property id: " + std::to_string(0xBAD) + ", for camera " +
                                std::to_string(camId);
    // The unknown id 0xBAD (2989) is traced once a pass, and 4 codes times 2 modes make 8. The
    // settle notifications add nothing to the count, since their id is in the table.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), TraceLine{2, dropped}), 8);

    // An empty payload, or one with nothing visible, posts nothing.
    const std::vector<unsigned> none;
    const std::vector<unsigned> hiddenOnly{0x1006};
    // The loop above leaves the hidden mode on. Without this write 0x1006 would still be visible
    // and the second notification below would post an event.
    ASSERT_EQ(Adapter().SetProperty(camId, VyxLibTransport::kSdkCameraPropertyZuZadadir, PropertyValue(0u)),
              ErrorCode::Success);
    Adapter().VyxCameraNotify(Camera::kNotify_PropertyValueChange, &none, camId);
    Adapter().VyxCameraNotify(Camera::kNotify_PropertyAdded, &hiddenOnly, camId);
    EXPECT_EQ(PropertyRelatedUpToSettle(camId), std::vector<std::string>());
}

// This code carries its state in the pointer value itself, not in something it points to, so the
// receiver must not dereference it. 0 and 2 both count as stopped, which shows that the comparison
// is with 1 and not with zero.
TEST_F(NotifyTest, LiveViewStateOneStartsAndEveryOtherStateStops)
{
    const int camId = OpenSettled();
    // 0 and 2 follow each other on purpose: the second one gives another stopped event although
    // live view has already been reported as stopped. Repeats are not merged.
    for (const std::uintptr_t state : {std::uintptr_t(1), std::uintptr_t(0), std::uintptr_t(2), std::uintptr_t(1)})
        Adapter().VyxCameraNotify(Camera::kNotify_LiveViewStateChange, reinterpret_cast<const void*>(state), camId);
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        // Other events that are still queued are passed over, so only live view events count
        // towards the four.
        NotificationEventPtr event = NextEvent([](const NotificationEventPtr& e) {
            return e->Type() == EventType::CameraLiveViewStarted || e->Type() == EventType::CameraLiveViewStopped;
        });
        ASSERT_TRUE(event);
        EXPECT_EQ(event->CamId(), camId);
        seen.push_back(DescribeWithId(event));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"CameraLiveViewStarted", "CameraLiveViewStopped", "CameraLiveViewStopped",
                                              "CameraLiveViewStarted"}));
}

// The payloads differ in ownership. Status, capabilities and configuration are locals passed by
// address, which the receiver may read but must not delete, while the metadata is allocated with
// new and handed over for good.
TEST_F(NotifyTest, StatusCapabilityConfigurationMetadataAndUnknownCodesPostNothing)
{
    const int camId = OpenSettled();
    TraceCapture traces;
    AmbrelError::mTraceLevel = 6;
    Ovrel::LogCapture log;

    Ovrel::Vyx::ImageTransferAgent::TransferStatus status;
    status.enabled = true;
    status.pendingImages = 3;
    Adapter().VyxCameraNotify(Camera::kNotify_TransferStatusChange, &status, camId);
    Ovrel::Vyx::LiveView::Capabilities capabilities;
    Adapter().VyxCameraNotify(Camera::kNotify_LiveViewCapabilitiesChange, &capabilities, camId);
    Ovrel::Vyx::LiveView::Configuration configuration;
    Adapter().VyxCameraNotify(Camera::kNotify_LiveViewConfigurationChange, &configuration, camId);
    // The receiver owns the metadata result: it frees it and posts nothing, without an error.
    auto* metadata = new Enumeration::MetadataItems;
    metadata->m_items.push_back({0x4746, {1, 2, 3}});
    Adapter().VyxCameraNotify(Camera::kNotify_ImageMetadata, metadata, camId);
    // 99 stands for a code that the adapter does not handle. It comes with a null payload, and its
    // one effect is the trace checked below.
    Adapter().VyxCameraNotify(static_cast<Camera::EnumNotify>(99), nullptr, camId);
    // Then one event that is posted: nothing may come before it.
    Adapter().VyxCameraNotify(Camera::kNotify_LiveViewStateChange, reinterpret_cast<const void*>(std::uintptr_t(1)),
                              camId);
    // Events that opening the camera can leave behind are skipped. An event of another type posted
    // by one of the codes above would be returned here before the live view start and fail the
    // comparison.
    NotificationEventPtr next = NextEvent([](const NotificationEventPtr& e) {
        return e->Type() != EventType::CameraImageNewList && !IsFromProperties(e) &&
               e->Type() != Ovrel::Ambrel::SdkEventType::SdkCameraOpened;
    });
    EXPECT_EQ(DescribeWithId(next), "CameraLiveViewStarted");

    const std::vector<TraceLine> lines = traces.Take();
    // The whole text has to match, with its spaces and line end, and has to occur exactly once at
    // level 6; a notification traced twice fails too.
    auto traced = [&lines](const std::string& text) {
        return std::count(lines.begin(), lines.end(), TraceLine{6, text}) == 1;
    };
    const std::string id = std::to_string(camId);
    EXPECT_TRUE(traced("VyxCameraNotify: kNotify_TransferStatusChange on camera-id: " + id +
                       ", transfer enabled: 1, pending: 3\n"));
    EXPECT_TRUE(traced("VyxCameraNotify: kNotify_LiveViewCapabilitiesChange on camera-id:  " + id + "\n"));
    EXPECT_TRUE(traced("VyxCameraNotify: kNotify_LiveViewConfigurationChange on camera-id:  " + id + "\n"));
    EXPECT_TRUE(traced("VyxCameraNotify: Unhandled VYX camera event id: 99\n"));
    // Level 1 is where the adapter reports a notification that it ignores, as the last test in
    // this file shows, so no such line may appear here.
    for (const TraceLine& line : lines)
        EXPECT_NE(line.level, 1) << line.text;
    EXPECT_EQ(log.CountType(Ovrel::Universal::kLogMsgType_Error), 0u);
}

// A metadata answer of the virtual camera goes through the camera's own receiver: it posts
// nothing and no error is logged; under the address sanitizer it also shows that nothing leaks.
TEST_F(NotifyTest, AMetadataAnswerPostsNothingAndLogsNoError)
{
    const int camId = OpenSettled();
    // The log is captured from here on, so messages logged while the camera opened do not count.
    Ovrel::LogCapture log;
    VyxLibTransport::CameraPtr camera = CameraObject(camId);
    ASSERT_TRUE(camera);
    // 101 is the image stored by ScenarioCamera.
    ASSERT_TRUE(camera->RequestMetadata(101));
    // The answers come in request order on one notify thread: the basic information follows the
    // metadata.
    ASSERT_TRUE(camera->RequestBasicImageInfo(101));
    // An event made from the metadata answer would arrive before the basic information and be
    // returned here in its place.
    NotificationEventPtr next = NextEvent([](const NotificationEventPtr& e) {
        return e->Type() != EventType::CameraImageNewList && !IsFromProperties(e) &&
               e->Type() != Ovrel::Ambrel::SdkEventType::SdkCameraOpened;
    });
    EXPECT_EQ(DescribeWithId(next), "CameraImageBasicImageInfo");
    // Shows that the metadata request did reach the camera; otherwise the silence checked above
    // would prove nothing.
    EXPECT_GE(mCamera->Channel3().CountRequests(Ovrel::Vyx::Testing::kTypeGetMetadata), 1u);
    EXPECT_EQ(log.Count(L"Vyx camera notify receiver"), 0u);
    EXPECT_EQ(log.CountType(Ovrel::Universal::kLogMsgType_Error), 0u);
}

TEST_F(NotifyTest, AStoredBackgroundErrorDoesNotSwallowAValueChange)
{
    const int camId = OpenSettled();
    // The error is put into the camera object by hand, so no real fault has to be provoked on the
    // virtual camera.
    CameraObject(camId)->OnError(
        Ovrel::Universal::ModuleError(Ovrel::Universal::kGeneralError_InvalidSize, L"background fault"));
    // No adapter call for this camera may come between storing the error and this change, because
    // such a call would take the error and the event would then arrive without one pending.
    ASSERT_EQ(mCamera->Channel2().ChangeState(0x1003, Ch2Value::I32(9)), Ovrel::Vyx::Testing::LinkResult::Ok);
    EXPECT_EQ(DescribeWithId(NextEvent([](const NotificationEventPtr& e) { return e->IsPropertyEvent(); })),
              "PropertyValueChange " + std::to_string(0x1003));

    // The application's next call still hears of the error, once.
    PropertyValue value;
    EXPECT_EQ(Adapter().GetProperty(camId, 0x1003, value), ErrorCode::InternalError);
    EXPECT_NE(TakeLastError().text.find("background fault"), std::string::npos);
    // The failed call has used up the error, so the same read now succeeds and returns the 9 set
    // on the camera, not an older value.
    ASSERT_EQ(Adapter().GetProperty(camId, 0x1003, value), ErrorCode::Success);
    EXPECT_EQ(value.IntegerAsI32(), 9);
}

TEST_F(NotifyTest, TheSubscriptionCallbackGoesToTheCamera)
{
    const int camId = OpenSettled();
    // The callback captures these locals by reference and runs on the camera's threads, so they
    // have to live until it is replaced at the end of the test.
    std::promise<Camera::SubscriptionNotifications> called;
    std::atomic<bool> once{false};
    ASSERT_EQ(Adapter().SetSubscriptionNotificationCallback(
                  camId, [&](Camera::SubscriptionNotifications kind, Camera::SubscriptionPayload&&) {
                      // The callback may run more than once, and a second set_value on a promise
                      // throws std::future_error. The atomic exchange lets only the first call
                      // through, even if two threads arrive together.
                      if (!once.exchange(true))
                          called.set_value(kind);
                  }),
              ErrorCode::Success);
    ASSERT_TRUE(CameraObject(camId)->SetImageEnumerationSubscriptions(
        Ovrel::Vyx::ImageEnumerationProtocol::EnumSetSubscriptionFlags(1),
        Ovrel::Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions(1), false));
    // The future may be fetched after the callback has already run, since the promise keeps the
    // value until then.
    std::future<Camera::SubscriptionNotifications> result = called.get_future();
    ASSERT_EQ(result.wait_for(kBoundMs), std::future_status::ready);
    EXPECT_EQ(result.get(), Camera::kSubscription_ImageEnumeration);

    EXPECT_EQ(Adapter().SetSubscriptionNotificationCallback(camId + 1, Camera::SubscriptionCallback()),
              ErrorCode::CameraNotOpen);
    // The camera calls the callback on its threads until it is replaced.
    EXPECT_EQ(Adapter().SetSubscriptionNotificationCallback(camId, Camera::SubscriptionCallback()), ErrorCode::Success);
}

// Every result of the image-enumeration agent that a dropped notification carries.
struct OwnedResults {
    // The flags are shared with the image buffers, so they stay valid whichever is destroyed
    // first, the buffer or this struct.
    std::shared_ptr<std::atomic<bool>> previewFreed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> tileFreed = std::make_shared<std::atomic<bool>>(false);

    // Seven of the eight notifications pass a newly allocated object, and ownership goes over with
    // the call. No object is used for two of them, since it would then be freed twice.
    void SendTo(VyxLibTransport& adapter, int camId)
    {
        adapter.VyxCameraNotify(Camera::kNotify_ImageAdded, new Ovrel::Vyx::ImageEnumerationProtocol::ImageListItem, camId);
        adapter.VyxCameraNotify(Camera::kNotify_ImageRemoved, new Ovrel::Vyx::ImageEnumerationProtocol::ImageListItem,
                                camId);
        adapter.VyxCameraNotify(Camera::kNotify_ImageEdited, new Ovrel::Vyx::ImageEnumerationProtocol::ImageListItem, camId);
        // A new list carries no result, so the drop path has to cope with a null payload as well.
        adapter.VyxCameraNotify(Camera::kNotify_ImageNewList, nullptr, camId);
        adapter.VyxCameraNotify(Camera::kNotify_ImageMetadata, new Enumeration::MetadataItems, camId);
        adapter.VyxCameraNotify(Camera::kNotify_ImageBasicInfo, new Enumeration::BasicImageInfo, camId);
        adapter.VyxCameraNotify(Camera::kNotify_PreviewReady, Ovrel::Testing::NewImageBuffer(previewFreed, 1, 2), camId);
        adapter.VyxCameraNotify(Camera::kNotify_TileReady, Ovrel::Testing::NewImageBuffer(tileFreed, 2, 2), camId);
    }
};

// Freed also in a plain build for the previews and tiles; the other results show under the
// address sanitizer's leak check.
TEST(NotifyDropped, ResultsOfNotificationsDroppedWhileTheAdapterClosesAreFreed)
{
    VyxLibTransport::SetCameraSettings(Ovrel::Vyx::Testing::FastCameraSettings());
    ASSERT_EQ(Ovrel::AmbrelC::OpenSdk(), ErrorCode::Success);
    // The reference has to be taken while the SDK is open and is used after CloseSdk, which works
    // only because the instance outlives the closing.
    VyxLibTransport& adapter = OpenedSdk().GetTransport(); // the library never destroys its instance
    Ovrel::AmbrelC::CloseSdk(false);
    OwnedResults results;
    // Camera id 1 was never opened here; the results have to be freed although no camera can take
    // them.
    results.SendTo(adapter, 1);
    EXPECT_TRUE(*results.previewFreed);
    EXPECT_TRUE(*results.tileFreed);
}

TEST(NotifyDropped, ResultsOfNotificationsDroppedWithoutAnSdkAreFreed)
{
    TraceCapture traces;
    // This adapter is built on the stack and no SDK is opened in the test, so the notifications
    // are dropped for another reason than in the test above.
    VyxLibTransport adapter;
    OwnedResults results;
    results.SendTo(adapter, 1);
    EXPECT_TRUE(*results.previewFreed);
    EXPECT_TRUE(*results.tileFreed);
    const std::vector<TraceLine> lines = traces.Take();
    // Eight notifications are dropped, but the line with this number is expected exactly once
    // among their traces.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         TraceLine{1, "VyxLibTransport::VyxCameraNotify: Sdk not open - ignoring notification (56)\n"}),
              1);
    // No SDK closes this local adapter, so the test shuts it down itself before it goes out of
    // scope.
    adapter.Deinitialize();
}

} // namespace
} // namespace SdkPropertiesTest
