// Notification events: what each factory stores, the payload of each image kind and who owns it,
// the getters' failures, the filter test and the text form.
#include "Ambrel/AmbrelError.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/NotificationEvent.h"

#include "ImageFixtures.h"
#include "TraceCapture.h"
#include "VirtualCameraLiveView.h"
#include "VyxLiveViewImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using namespace Ovrel;
using namespace Ovrel::Ambrel;
using Ovrel::Testing::NewImageBuffer;
using Ovrel::Testing::TwoBufferPool;
namespace Lvim = Ovrel::Vyx::Testing;

namespace {

using EventPtr = std::shared_ptr<NotificationEvent>;

// A complete record without a network address. Its text form is "N(S) [USB]", which the text table
// relies on.
CameraInfo UsbCamera()
{
    CameraInfo info;
    info.valid = true;
    info.connection = TetherConnection::Usb;
    info.name = "N";
    info.serialNumber = "S";
    return info;
}

// Differs from the USB record only in the connection and the address, so the text form shows the
// address where the other shows USB.
CameraInfo NetworkCamera()
{
    CameraInfo info = UsbCamera();
    info.connection = TetherConnection::Network;
    info.ipAddress = "10.0.0.5";
    return info;
}

// Returns a raw pointer from new. The caller has to pass it on to an image event, which takes
// ownership and frees it.
Vyx::ImageEnumerationProtocol::ImageListItem* NewListItem(std::uint32_t id, const char* name, std::uint8_t device)
{
    auto* item = new Vyx::ImageEnumerationProtocol::ImageListItem;
    item->m_imageId = id;
    item->m_date = 0x12345678;
    // Bounded by the size of the field: a longer name is cut and the array stays terminated.
    std::snprintf(item->m_fileName, sizeof item->m_fileName, "%s", name);
    item->m_storageDevice = device;
    return item;
}

// The success status is what makes AnyErrors answer false later, and 77 is the id expected back
// from the payload. Ownership goes to the event, as with the list item.
Vyx::ImageEnumerationAgent::BasicImageInfo* NewBasicImageInfo()
{
    auto* info = new Vyx::ImageEnumerationAgent::BasicImageInfo;
    info->m_status = Vyx::ImageEnumerationProtocol::kStatus_Success;
    info->m_id = 77;
    return info;
}

// Passes only if the call throws an SdkException with exactly this code and text. Another
// exception type is not caught here and leaves the helper, which gtest reports as a failure of the
// test.
void ExpectSdkException(const std::function<void()>& call, ErrorCode code, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no exception; expected " << text;
    } catch (const SdkException& e) {
        EXPECT_EQ(e.Code(), code) << text;
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// ---- The empty event and the factories ----

TEST(NotificationEventTest, DefaultEventIsInvalidAndEmpty)
{
    // Installed before the event is used, because the text form of a kind without a handled
    // category also writes a trace line, which the last check compares.
    TraceCapture trace;
    NotificationEvent event;
    // Kinds are compared by address, here and in the tests below: an event refers to the one
    // shared kind object, so an equal copy would not do.
    EXPECT_EQ(&event.Type(), &EventType::Invalid);
    EXPECT_EQ(event.CamId(), 0);
    EXPECT_FALSE(event.HasCamId());
    EXPECT_EQ(event.PropertyId(), 0u);
    EXPECT_EQ(event.ImageId(), 0u);
    EXPECT_FALSE(event.HasImageFilename());
    EXPECT_EQ(event.QueueMode(), 0);
    EXPECT_FALSE(event.IsCameraEvent() || event.IsSdkEvent() || event.IsPropertyEvent() || event.IsTransferEvent() ||
                 event.IsImageEvent());
    ExpectSdkException([&] { event.Preview(); }, ErrorCode::EventDataNotAvailable,
                       "This event type does not contain Preview");
    EXPECT_EQ(event.ToString(), "Notification Invalid, with unhandled category");
    // Exactly one line is expected, so the refused Preview call above must not have traced
    // anything. The traced wording also differs from the returned text.
    EXPECT_EQ(trace.Take(), (std::vector<TraceLine>{
                                {2, "Notification Invalid, has unhandled category (image, transfer, property, etc)"}}));
}

TEST(NotificationEventTest, MovedEventTakesTheData)
{
    // Moves twice: first out of the object that the factory's shared pointer holds, then from
    // source into moved. Kind, camera id, progress and file name must survive both steps.
    NotificationEvent source(std::move(*NotificationEvent::CreateTransferEvent(EventType::ImageTransferProgress, 3,
                                                                               55, "IMG.YLV")));
    NotificationEvent moved(std::move(source));
    EXPECT_EQ(&moved.Type(), &EventType::ImageTransferProgress);
    EXPECT_EQ(moved.CamId(), 3);
    EXPECT_EQ(moved.TransferProgressPercent(), 55);
    EXPECT_EQ(moved.ImageFilename(), "IMG.YLV");
}

// One row per factory call, with the values that the getters must return. A field that the factory
// does not take is expected at its empty value: 0 for the id, "" for the name.
struct FactoryCase {
    const char* name;
    std::function<EventPtr()> make;
    const BaseEventType* type;
    int camId;
    // PropertyId and ImageId are both expected to return this one number, so a camera event made
    // with 5 answers 5 to either.
    std::uint32_t id;
    std::uint8_t percent; // read only for transfer kinds
    const char* fileName;
    const char* categoryTest; // which of the five answers true
};

// The category follows the kind and not the factory: CreateImageEvent with CameraImageNewList
// gives a camera event, with CameraPreviewReady an image event. Firmware and file progress count
// as transfers too, though they carry no file name.
const FactoryCase kFactoryCases[] = {
    {"camera", [] { return NotificationEvent::CreateCameraEvent(EventType::CameraPropertyAdded, 1, 5); },
     &EventType::CameraPropertyAdded, 1, 5, 0, "", "camera"},
    {"property", [] { return NotificationEvent::CreatePropertyEvent(PropertyEventType::PropertyValueChange, 2, 17); },
     &PropertyEventType::PropertyValueChange, 2, 17, 0, "", "property"},
    {"sdk", [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraFound, UsbCamera(), -1); },
     &SdkEventType::SdkCameraFound, -1, 0, 0, "", "sdk"},
    {"transfer",
     [] { return NotificationEvent::CreateTransferEvent(EventType::ImageTransferBegin, 4, 0, "IMG_0001.YLV"); },
     &EventType::ImageTransferBegin, 4, 0, 0, "IMG_0001.YLV", "transfer"},
    {"firmware", [] { return NotificationEvent::CreateFirmwareEvent(EventType::FirmwareTransferProgress, 1, 42); },
     &EventType::FirmwareTransferProgress, 1, 0, 42, "", "transfer"},
    {"file", [] { return NotificationEvent::CreateFileEvent(EventType::FileTransferDone, 1, 100); },
     &EventType::FileTransferDone, 1, 0, 100, "", "transfer"},
    {"image", [] { return NotificationEvent::CreateImageEvent(EventType::CameraImageNewList, 6, nullptr); },
     &EventType::CameraImageNewList, 6, 0, 0, "", "camera"},
    {"image-kind", [] { return NotificationEvent::CreateImageEvent(EventType::CameraPreviewReady, 0, nullptr); },
     &EventType::CameraPreviewReady, 0, 0, 0, "", "image"},
};

TEST(NotificationEventTest, FactoriesStoreTheirFields)
{
    for (const FactoryCase& c : kFactoryCases) {
        SCOPED_TRACE(c.name);
        EventPtr event = c.make();
        EXPECT_EQ(&event->Type(), c.type);
        EXPECT_EQ(event->CamId(), c.camId);
        // Only a positive id names a camera. Both 0, in the image-kind row, and -1, in the sdk
        // row, mean that the event has none.
        EXPECT_EQ(event->HasCamId(), c.camId > 0);
        EXPECT_EQ(event->PropertyId(), c.id);
        EXPECT_EQ(event->ImageId(), c.id);
        EXPECT_EQ(event->ImageFilename(), c.fileName);
        EXPECT_EQ(event->HasImageFilename(), c.fileName[0] != '\0');
        EXPECT_EQ(event->QueueMode(), 0);
        const std::string category = c.categoryTest;
        // The five tests exclude each other: for each row exactly one may answer true, the one
        // that the row names.
        EXPECT_EQ(event->IsCameraEvent(), category == "camera");
        EXPECT_EQ(event->IsSdkEvent(), category == "sdk");
        EXPECT_EQ(event->IsPropertyEvent(), category == "property");
        EXPECT_EQ(event->IsTransferEvent(), category == "transfer");
        EXPECT_EQ(event->IsImageEvent(), category == "image");
        // The percentage getter throws for a kind that is not a transfer, so the other rows must
        // not call it.
        if (category == "transfer") {
            EXPECT_EQ(event->TransferProgressPercent(), c.percent);
        }
    }
}

TEST(NotificationEventTest, SdkEventCarriesACopyOfTheCameraRecord)
{
    CameraInfo info = NetworkCamera();
    EventPtr event = NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraOpened, info, 3);
    // Changes the caller's record after the event was made. The name read back below must still be
    // "N", which it would not be if the event merely referred to this variable.
    info.name = "changed";
    const CameraInfo& held = event->CamInfo();
    EXPECT_TRUE(held.valid);
    EXPECT_EQ(held.connection, TetherConnection::Network);
    EXPECT_EQ(held.name, "N");
    EXPECT_EQ(held.ipAddress, "10.0.0.5");
    EXPECT_EQ(held.serialNumber, "S");
    // The shared empty record is checked field by field, since the filters and the wake-up event
    // below pass it where no camera is meant.
    EXPECT_FALSE(CameraInfo::Invalid.valid);
    EXPECT_EQ(CameraInfo::Invalid.connection, TetherConnection::None);
    EXPECT_TRUE(CameraInfo::Invalid.name.empty() && CameraInfo::Invalid.ipAddress.empty() &&
                CameraInfo::Invalid.serialNumber.empty());
}

// ---- Payloads and who owns them ----

// The event owns the results of cases 1 to 5: dropping it (and every payload reference) frees them.
// Leaks and double frees of the records without a destructor of their own show under ASan.
TEST(NotificationEventTest, ImageEventsOwnTheirResults)
{
    // The buffer sets this flag when it is destroyed. The flag is shared, so it can still be read
    // once the buffer is gone.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    EventPtr preview =
        NotificationEvent::CreateImageEvent(EventType::CameraPreviewReady, 1, NewImageBuffer(destroyed, 1, 2));
    // A second reference to the payload, taken so that the event can be dropped first and the
    // payload last.
    std::shared_ptr<const IPreview> kept = preview->Preview();
    preview.reset();
    EXPECT_FALSE(*destroyed) << "a payload outlives its event";
    kept.reset();
    EXPECT_TRUE(*destroyed);

    *destroyed = false;
    // The returned event is not kept, so it dies at the end of this statement and must take its
    // tile along. The flag was set back before, so the preview's destruction cannot pass for this
    // one.
    NotificationEvent::CreateImageEvent(EventType::CameraTileReady, 1, NewImageBuffer(destroyed, 2, 2));
    EXPECT_TRUE(*destroyed);

    // The event is a temporary that is gone once the statement ends, so the checks below also show
    // that the payload keeps its data without it.
    std::shared_ptr<const IImageFileBasicInfo> info =
        NotificationEvent::CreateImageEvent(EventType::CameraImageBasicImageInfo, 1, NewBasicImageInfo())
            ->BasicImageInfo();
    EXPECT_EQ(info->ImageId(), 77u);
    EXPECT_FALSE(info->AnyErrors());

    // These three kinds take the same result type, a list item, and hand it out as a stored image
    // handle. A new item is made for each round, because each event frees the one it gets.
    for (const EventType* kind : {&EventType::CameraImageAdded, &EventType::CameraImageRemoved,
                                  &EventType::CameraImageEdited}) {
        std::shared_ptr<IStoredImageHandle> handle =
            NotificationEvent::CreateImageEvent(*kind, 5, NewListItem(9, "IMG_0009.YLV", 0x02))->StoredImageHandle();
        EXPECT_EQ(handle->Id(), 9u);
        EXPECT_EQ(handle->Date(), 0x12345678u);
        EXPECT_EQ(handle->Filename(), "IMG_0009.YLV");
        EXPECT_EQ(handle->Device(), 0x02);
    }

    TwoBufferPool pool;
    Vyx::ImageReceivePackage file = pool.Receive(Lvim::EncodeLvim(Lvim::MakeLvimFile(Lvim::kLvimRgb24, 4, 2, 4)));
    NotificationEvent::CreateImageEvent(EventType::CameraNewLiveViewImage, 1, new Vyx::LiveView::LiveViewImage(file));
    // The local package has a handle to the same buffer and would keep it in use. Once that is let
    // go, both buffers can be free only if the live view container has released its own handle.
    file.buffer.Reset();
    EXPECT_EQ(pool.FreeBuffers(), 2) << "the container went with its event";
}

// A full image copies what it needs; the package stays the producer's and keeps its own handle.
TEST(NotificationEventTest, FullImageCopiesThePackage)
{
    TwoBufferPool pool;
    Vyx::ImageReceivePackage package = pool.Receive(300, "IMG_0002.YLV");
    // The package lives on the stack, so an event that took ownership of this pointer would delete
    // memory that never came from new. Its name and buffer must also be unchanged afterwards,
    // which rules out moving from it.
    EventPtr event = NotificationEvent::CreateImageEvent(EventType::CameraImageReady, 1, &package);
    EXPECT_EQ(package.fileName, "IMG_0002.YLV");
    EXPECT_FALSE(package.buffer.IsEmpty());
    package.buffer.Reset();
    // The pool has two buffers and the producer's handle is gone, so the one still in use is held
    // by the event alone. Dropping the event brings the count back to 2.
    EXPECT_EQ(pool.FreeBuffers(), 1) << "the event holds a handle of its own";
    event.reset();
    EXPECT_EQ(pool.FreeBuffers(), 2);
}

// A kind without a payload refuses a result and leaves it with the producer, who frees it here.
TEST(NotificationEventTest, KindWithoutPayloadRefusesAResult)
{
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    // Ownership stays here and the factory gets just the bare pointer. If a refusal freed the
    // result, the flag would be set and this pointer would delete it a second time.
    std::unique_ptr<Testing::TrackedImageBuffer> result(NewImageBuffer(destroyed, 1, 2));
    for (const EventType* kind : {&EventType::Invalid, &EventType::CameraImageNewList, &EventType::CameraDisconnected,
                                  &EventType::ImageTransferBegin}) {
        ExpectSdkException([&] { NotificationEvent::CreateImageEvent(*kind, 1, result.get()); },
                           ErrorCode::InternalError, "Unhandled notification event type!");
    }
    EXPECT_FALSE(*destroyed);
    // The same kind is accepted when there is no result, even Invalid: what is refused is the
    // result and not the kind.
    EventPtr empty = NotificationEvent::CreateImageEvent(EventType::Invalid, 1, nullptr);
    EXPECT_EQ(&empty->Type(), &EventType::Invalid);
}

// ---- Getter failures ----

struct GetterCase {
    const char* name;
    // The returned payload is dropped, as just the exception matters here.
    std::function<void(const INotificationEvent&)> get;
    // Makes an event whose kind the getter does not serve, so the call must fail before any
    // payload is looked for.
    std::function<EventPtr()> otherKind;
    std::function<EventPtr()> filter; // its own kind without payload
    // Completes both messages: "Preview" gives "This event type does not contain Preview" for a
    // wrong kind and "Preview is missing" for a missing payload.
    const char* payloadName;
};

// CreateCameraEvent takes an image kind but no result, which is how these rows get an event of the
// right kind with an empty payload. The last row has no such event: both of its events are refused
// for their kind.
const GetterCase kGetterCases[] = {
    {"BasicImageInfo", [](const INotificationEvent& e) { e.BasicImageInfo(); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraPreviewReady, 1, 0); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraImageBasicImageInfo, 1, 0); },
     "Basic image info"},
    {"Preview", [](const INotificationEvent& e) { e.Preview(); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraTileReady, 1, 0); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraPreviewReady, 1, 0); }, "Preview"},
    {"Tile", [](const INotificationEvent& e) { e.Tile(); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraPreviewReady, 1, 0); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraTileReady, 1, 0); }, "Tile"},
    {"LiveView", [](const INotificationEvent& e) { e.LiveView(); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraImageReady, 1, 0); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraNewLiveViewImage, 1, 0); }, "LiveView"},
    {"FullImage", [](const INotificationEvent& e) { e.FullImage(); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraNewLiveViewImage, 1, 0); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraImageReady, 0, 0); }, "Full Image"},
    {"StoredImageHandle", [](const INotificationEvent& e) { e.StoredImageHandle(); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraImageNewList, 1, 0); },
     [] { return NotificationEvent::CreateCameraEvent(EventType::CameraImageEdited, 1, 0); }, "An image list item"},
    // A camera record in an event of a camera kind is still refused by kind first.
    {"CamInfo", [](const INotificationEvent& e) { e.CamInfo(); },
     [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkWakeUp, CameraInfo::Invalid, -1); },
     [] { return NotificationEvent::CreateImageEvent(EventType::CameraImageNewList, 1, nullptr); }, "CameraInfo"},
};

// The kind is checked first (-47), then the payload (-42); the thread's last error stays as it was.
TEST(NotificationEventTest, GettersCheckKindThenPayload)
{
    // Plants a recognisable record on this thread. The getters throw without recording anything,
    // so code and text must be the same after the whole table has run.
    AmbrelError::mErrorObject.mCode = ErrorCode::CameraNotOpen;
    AmbrelError::mErrorObject.mMessage = "earlier";
    for (const GetterCase& c : kGetterCases) {
        SCOPED_TRACE(c.name);
        ExpectSdkException([&] { c.get(*c.otherKind()); }, ErrorCode::EventDataNotAvailable,
                           std::string("This event type does not contain ") + c.payloadName);
        // The second event of the CamInfo row is of a camera kind, so it would fail with the kind
        // message and not with a missing payload.
        if (std::string(c.name) != "CamInfo")
            ExpectSdkException([&] { c.get(*c.filter()); }, ErrorCode::ListenerInternalsInvalid,
                               std::string(c.payloadName) + " is missing");
    }
    // Checked apart from the table because progress is a plain number: there is a wrong kind to
    // refuse but no payload that could be missing.
    ExpectSdkException(
        [] { NotificationEvent::CreateCameraEvent(EventType::CameraImageReady, 1, 0)->TransferProgressPercent(); },
        ErrorCode::EventDataNotAvailable, "This event type does not contain transfer progress data");
    EXPECT_EQ(AmbrelError::mErrorObject.mCode, ErrorCode::CameraNotOpen);
    EXPECT_EQ(AmbrelError::mErrorObject.mMessage, "earlier");
    // Puts a default record back, so that later tests on this thread do not find the planted one.
    AmbrelError::mErrorObject = AmbrelError();
}

// ---- The filter test ----

struct FilterCase {
    const char* name;
    // The left operand of the comparison. The order matters, as the two reverse rows show.
    std::function<EventPtr()> filter;
    std::function<EventPtr()> event;
    bool matches;
};

// Makes a payload-free event of the given kind, the form in which filters are written here. The
// default id 0 accepts any property when the event serves as a filter.
EventPtr Camera(const EventType& type, int camId, unsigned id = 0)
{
    return NotificationEvent::CreateCameraEvent(type, camId, id);
}

EventPtr Property(const PropertyEventType& type, int camId, unsigned id)
{
    return NotificationEvent::CreatePropertyEvent(type, camId, id);
}

// A filter matches when the kind is the same, its camera id is 0 or below or equals the event's,
// and its property id is 0 or equal. So camera 0 accepts an event of camera 1, while camera 1
// refuses one of camera 0. Progress, file name, image payload and camera record play no part: a
// filter with the empty record still accepts a found USB camera.
const FilterCase kFilterCases[] = {
    {"any camera, camera 1", [] { return Camera(EventType::CameraImageReady, 0); },
     [] { return Camera(EventType::CameraImageReady, 1); }, true},
    {"any camera, camera 2", [] { return Camera(EventType::CameraImageReady, 0); },
     [] { return Camera(EventType::CameraImageReady, 2); }, true},
    {"other kind", [] { return Camera(EventType::CameraImageReady, 0); },
     [] { return Camera(EventType::CameraTileReady, 1); }, false},
    {"other camera", [] { return Camera(EventType::CameraImageReady, 1); },
     [] { return Camera(EventType::CameraImageReady, 2); }, false},
    {"same camera", [] { return Camera(EventType::CameraImageReady, 1); },
     [] { return Camera(EventType::CameraImageReady, 1); }, true},
    {"reverse: event of camera 1 as filter", [] { return Camera(EventType::CameraImageReady, 1); },
     [] { return Camera(EventType::CameraImageReady, 0); }, false},
    {"reverse: event of camera -1 as filter", [] { return Camera(EventType::CameraImageReady, -1); },
     [] { return Camera(EventType::CameraImageReady, 0); }, true},
    {"same kind made apart", [] { return Camera(EventType::CameraImageReady, 0); },
     [] { return NotificationEvent::CreateImageEvent(EventType::CameraImageReady, 3, nullptr); }, true},
    {"property on its camera", [] { return Property(PropertyEventType::PropertyValueChange, 1, 7); },
     [] { return Property(PropertyEventType::PropertyValueChange, 1, 7); }, true},
    {"other property", [] { return Property(PropertyEventType::PropertyValueChange, 1, 7); },
     [] { return Property(PropertyEventType::PropertyValueChange, 1, 8); }, false},
    {"property on another camera", [] { return Property(PropertyEventType::PropertyValueChange, 1, 7); },
     [] { return Property(PropertyEventType::PropertyValueChange, 2, 7); }, false},
    {"property on any camera", [] { return Property(PropertyEventType::PropertyValueChange, -1, 7); },
     [] { return Property(PropertyEventType::PropertyValueChange, 2, 7); }, true},
    {"property kind differs", [] { return Property(PropertyEventType::PropertyValueChange, -1, 7); },
     [] { return Property(PropertyEventType::PropertySpecificationChange, 2, 7); }, false},
    {"added property of any id", [] { return Camera(EventType::CameraPropertyAdded, 1, 0); },
     [] { return Camera(EventType::CameraPropertyAdded, 1, 5); }, true},
    {"transfer ignores progress and name", [] { return Camera(EventType::ImageTransferProgress, 2); },
     [] { return NotificationEvent::CreateTransferEvent(EventType::ImageTransferProgress, 2, 50, "x"); }, true},
    {"sdk filter, any record",
     [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraFound, CameraInfo::Invalid, -1); },
     [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraFound, UsbCamera(), -1); }, true},
    {"sdk filter, opened camera",
     [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraOpened, CameraInfo::Invalid, -1); },
     [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraOpened, UsbCamera(), 3); }, true},
    {"sdk filter, other kind",
     [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraFound, CameraInfo::Invalid, -1); },
     [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraRemoved, UsbCamera(), -1); }, false},
};

TEST(NotificationFilterTest, Table)
{
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(c.name);
        EventPtr filter = c.filter();
        EventPtr event = c.event();
        // The comparison goes through the interface, the type by which a caller without the
        // concrete class would hold both events.
        const INotificationEvent& asInterface = *filter;
        EXPECT_EQ(asInterface == *event, c.matches);
        // Checked for every row, so that the two operators cannot drift apart.
        EXPECT_EQ(asInterface != *event, !c.matches);
    }
}

// ---- The text form ----

const EventType kOtherSdkKind(90, "OtherSdkKind", BaseEventType::Category::Sdk);

struct TextCase {
    const char* name;
    std::function<EventPtr()> make;
    const char* text;
};

// Each text starts with the kind's name, and the camera id follows only when it is positive: -1
// leaves it out. Ids print as unsigned numbers, so 0xFFFFFFFF gives 4294967295. The firmware row
// has two blanks before 42% because the file name between them is empty. A connection other than
// USB prints as IP, which is why the empty record of the wake-up row ends in "[IP: ]".
const TextCase kTextCases[] = {
    {"property", [] { return Property(PropertyEventType::PropertyValueChange, 2, 17); },
     "Notification PropertyValueChange, CamId: 2 for property id: 17"},
    {"property added", [] { return Camera(EventType::CameraPropertyAdded, 1, 5); },
     "Notification CameraPropertyAdded, CamId: 1 for property id: 5"},
    {"property removed without camera", [] { return Camera(EventType::CameraPropertyRemoved, -1, 0xFFFFFFFF); },
     "Notification CameraPropertyRemoved for property id: 4294967295"},
    {"firmware", [] { return NotificationEvent::CreateFirmwareEvent(EventType::FirmwareTransferProgress, 1, 42); },
     "Notification FirmwareTransferProgress, CamId: 1,  42%"},
    {"image transfer",
     [] { return NotificationEvent::CreateTransferEvent(EventType::ImageTransferProgress, 2, 7, "IMG_1.YLV"); },
     "Notification ImageTransferProgress, CamId: 2, IMG_1.YLV 7%"},
    {"sdk usb", [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraFound, UsbCamera(), -1); },
     "Notification SdkCameraFound: N(S) [USB]"},
    {"sdk network",
     [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraFound, NetworkCamera(), -1); },
     "Notification SdkCameraFound: N(S) [IP: 10.0.0.5]"},
    {"sdk opened", [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraOpened, UsbCamera(), 3); },
     "Notification SdkCameraOpened, CamId: 3: N(S) [USB]"},
    {"wake-up", [] { return NotificationEvent::CreateSdkEvent(SdkEventType::SdkWakeUp, CameraInfo::Invalid, -1); },
     "Notification SdkWakeUp: () [IP: ]"},
    // A kind of the SDK category that the factories of camera kinds accept, so the event has no
    // camera record.
    {"sdk without record", [] { return Camera(kOtherSdkKind, 4); },
     "Notification OtherSdkKind, CamId: 4 [SDK event without CameraInfo]"},
    {"image ready", [] { return Camera(EventType::CameraImageReady, 1); }, "Notification CameraImageReady, CamId: 1, "},
    {"camera", [] { return Camera(EventType::CameraDisconnected, 1); }, "Notification CameraDisconnected, CamId: 1"},
    {"preview",
     [] {
         // A real buffer is needed, because the text of this kind is read from its payload. The
         // flag is a throwaway, as destruction is not checked here. Image id 41 and the size
         // 160x120 come from the fixture; the arguments 1 and 2 show up as Preview and JPEG.
         return NotificationEvent::CreateImageEvent(EventType::CameraPreviewReady, 1,
                                                    NewImageBuffer(std::make_shared<std::atomic<bool>>(), 1, 2));
     },
     "Notification CameraPreviewReady, CamId: 1, with subtype Preview, imageId = 41, WxH = 160x120, Format JPEG"},
    {"tile",
     [] {
         // The same fixture with the arguments 2 and 4, which the text reports as Tile and RGB24
         // while id and size stay the same.
         return NotificationEvent::CreateImageEvent(EventType::CameraTileReady, 2,
                                                    NewImageBuffer(std::make_shared<std::atomic<bool>>(), 2, 4));
     },
     "Notification CameraTileReady, CamId: 2, with subtype Tile, imageId = 41, WxH = 160x120, Format RGB24"},
    {"image list", [] { return Camera(EventType::CameraImageNewList, 1); }, "Notification CameraImageNewList, CamId: 1"},
};

TEST(NotificationTextTest, Table)
{
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        // The whole string is compared, so blanks and punctuation count as part of the format.
        EXPECT_EQ(c.make()->ToString(), c.text);
    }
}

// The text of an image kind reads its payload, and a filter has none.
TEST(NotificationTextTest, ImageFilterPassesTheGettersFailureOn)
{
    // The text form calls the Preview getter and lets its exception out instead of printing a
    // shortened text, so a caller that logs filters has to expect a throw. This does not hold for
    // each image kind: CameraImageReady without a payload gives a text in the table above.
    ExpectSdkException([] { Camera(EventType::CameraPreviewReady, 1)->ToString(); },
                       ErrorCode::ListenerInternalsInvalid, "Preview is missing");
    // The basic image info kind behaves the same way, with its own payload name in the message.
    ExpectSdkException([] { Camera(EventType::CameraImageBasicImageInfo, 1)->ToString(); },
                       ErrorCode::ListenerInternalsInvalid, "Basic image info is missing");
}

} // namespace
