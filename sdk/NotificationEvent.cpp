// Notification events: their data, the factories with the payload of each kind, the accessors and
// their failures, the filter test and the text form; and the record of no camera.
#include "Ambrel/NotificationEvent.h"

#include "Ambrel/AmbrelError.h"
#include "Ambrel/Exceptions.h"

#include "ImageObjectsImpl.h"
#include "StoredImageImpl.h"

#include <sstream>
#include <utility>
#include <variant>

namespace Ovrel {
namespace Ambrel {

// Builds notification events, hands out their data, and compares and prints them. The factories
// start from Create, which sets the type and camera id, and then add the figures or payload of
// their kind. Payloads lie in one variant inside Impl, and PayloadKindOf ties image event types to
// its alternatives. The typed getters check the event type before they read the variant, and
// ToString draws on several of them. An event can also serve as a filter: operator== lets its left
// side leave the camera open.
const CameraInfo CameraInfo::Invalid{};

INotificationEvent::~INotificationEvent() = default;

// Holds the whole state of an event. The factories fill its fields before they return the event;
// the accessors only read them.
class NotificationEvent::Impl {
public:
    // Starts as monostate, so an event without a payload can be told from one whose payload is
    // there. Getters look an alternative up by its exact type, which is why factories store
    // interface pointers, not pointers to the implementing classes.
    std::variant<std::monostate, std::shared_ptr<const IImageFileBasicInfo>, std::shared_ptr<const IPreview>,
                 std::shared_ptr<const ITile>, std::shared_ptr<IStoredImageHandle>,
                 std::shared_ptr<const ILiveView>, std::shared_ptr<const IFullImage>, CameraInfo>
        mPayload;
    int mCamId = 0;
    // Points at a type object that the event does not own. The default keeps Type from
    // dereferencing null before Create sets the real one.
    const BaseEventType* mType = &EventType::Invalid;
    // One field for two readings: ImageId and PropertyId both return it, and the event type
    // decides which is meaningful.
    std::uint32_t mId = 0;
    std::uint8_t mProgressPercent = 0;
    std::string mFileName;
    int mQueueMode = 0;
};

namespace {

using Category = BaseEventType::Category;

// The payload each kind of image event is built from.
enum class PayloadKind {
    None,
    BasicImageInfo,
    ImageListItem,
    Preview,
    Tile,
    LiveView,
    FullImage
};

// Types not listed give None, and CreateImageEvent refuses a payload for them. A new payload type
// therefore needs an entry here, a variant alternative and a case in CreateImageEvent, plus one in
// ResultGuard if the event takes ownership of the result.
PayloadKind PayloadKindOf(const BaseEventType& type)
{
    if (type == EventType::CameraImageBasicImageInfo)
        return PayloadKind::BasicImageInfo;
    if (type == EventType::CameraImageAdded || type == EventType::CameraImageRemoved ||
        type == EventType::CameraImageEdited)
        return PayloadKind::ImageListItem;
    if (type == EventType::CameraPreviewReady)
        return PayloadKind::Preview;
    if (type == EventType::CameraTileReady)
        return PayloadKind::Tile;
    if (type == EventType::CameraNewLiveViewImage)
        return PayloadKind::LiveView;
    if (type == EventType::CameraImageReady)
        return PayloadKind::FullImage;
    return PayloadKind::None;
}

// The two checks of a payload getter, in this order: the kind, then the payload itself.
template <class Pointer, class Payload>
Pointer GetPayload(const Payload& payload, bool kindAccepted, const char* name)
{
    // A wrong event type is the caller's mistake and gets its own code. Asking a tile event for
    // its Preview ends here, whatever the variant holds.
    if (!kindAccepted)
        throw SdkException((std::string("This event type does not contain ") + name).c_str(),
                           ErrorCode::EventDataNotAvailable);
    // Null when the variant holds another alternative, as in a CameraPreviewReady event that was
    // created with a null payload: the type passes the first check, and this one reports "Preview
    // is missing".
    const Pointer* held = std::get_if<Pointer>(&payload);
    if (held == nullptr)
        throw SdkException((std::string(name) + " is missing").c_str(), ErrorCode::ListenerInternalsInvalid);
    // Copies the shared pointer, so the payload outlives the event for as long as the caller keeps
    // the result.
    return *held;
}

} // namespace

NotificationEvent::NotificationEvent() : mImpl(new Impl)
{
}

// Takes over the Impl of the source. The accessors dereference that pointer, so a moved-from event
// is fit only for destruction.
NotificationEvent::NotificationEvent(NotificationEvent&& other) noexcept : mImpl(std::move(other.mImpl))
{
}

// Defaulted here because deleting an Impl needs its complete definition.
NotificationEvent::~NotificationEvent() = default;

std::shared_ptr<NotificationEvent> NotificationEvent::Create(const BaseEventType& type, int camId)
{
    std::shared_ptr<NotificationEvent> event = std::make_shared<NotificationEvent>();
    // Keeps the address, not a copy, so type must outlive the event. The static event type
    // constants do; a temporary would leave a dangling pointer.
    event->mImpl->mType = &type;
    event->mImpl->mCamId = camId;
    return event;
}

std::shared_ptr<NotificationEvent> NotificationEvent::CreateCameraEvent(const EventType& type, int camId, unsigned id)
{
    std::shared_ptr<NotificationEvent> event = Create(type, camId);
    event->mImpl->mId = id;
    return event;
}

// Stores the property id in the field that camera events use for their id; operator== compares it
// when the type is of the Property category.
std::shared_ptr<NotificationEvent> NotificationEvent::CreatePropertyEvent(const PropertyEventType& type, int camId,
                                                                          unsigned propertyId)
{
    std::shared_ptr<NotificationEvent> event = Create(type, camId);
    event->mImpl->mId = propertyId;
    return event;
}

std::shared_ptr<NotificationEvent> NotificationEvent::CreateSdkEvent(const SdkEventType& type, const CameraInfo& info,
                                                                     int camId)
{
    std::shared_ptr<NotificationEvent> event = Create(type, camId);
    // Copies the record into the event, so the caller's info may go away afterwards. Even
    // CameraInfo::Invalid counts as a present payload.
    event->mImpl->mPayload = info;
    return event;
}

std::shared_ptr<NotificationEvent> NotificationEvent::CreateTransferEvent(const EventType& type, int camId,
                                                                          unsigned char percent,
                                                                          std::string fileName)
{
    std::shared_ptr<NotificationEvent> event = Create(type, camId);
    event->mImpl->mProgressPercent = percent;
    event->mImpl->mFileName = std::move(fileName);
    return event;
}

std::shared_ptr<NotificationEvent> NotificationEvent::CreateFirmwareEvent(const EventType& type, int camId,
                                                                          unsigned char percent)
{
    std::shared_ptr<NotificationEvent> event = Create(type, camId);
    event->mImpl->mProgressPercent = percent;
    return event;
}

// Carries the same data as a firmware event: a percentage and no file name.
std::shared_ptr<NotificationEvent> NotificationEvent::CreateFileEvent(const EventType& type, int camId,
                                                                      unsigned char percent)
{
    return CreateFirmwareEvent(type, camId, percent);
}

// Payload must point to exactly the type that PayloadKindOf implies for the event type, since the
// void pointer is cast back unchecked. Most kinds pass ownership of the result to the event; a
// full image package is only copied from.
std::shared_ptr<NotificationEvent> NotificationEvent::CreateImageEvent(const EventType& type, int camId,
                                                                       const void* payload)
{
    // Allowed for any type, even one without a payload kind. The event is then built with an empty
    // variant, and its payload getter throws when called.
    if (payload == nullptr)
        return Create(type, camId);
    // The kind is decided before anything is allocated: a kind without a payload leaves the result
    // with its producer, and from here on the result is the event's, also when an allocation fails.
    const PayloadKind kind = PayloadKindOf(type);
    switch (kind) {
    case PayloadKind::None:
        throw SdkException("Unhandled notification event type!", ErrorCode::InternalError);
    // Handled before the guard exists because FullImageImpl takes what it needs from the package
    // and leaves the package itself with the caller. Deleting it here would free an object the
    // event does not own.
    case PayloadKind::FullImage: {
        std::shared_ptr<NotificationEvent> event = Create(type, camId);
        event->mImpl->mPayload = std::shared_ptr<const IFullImage>(
            std::make_shared<FullImageImpl>(static_cast<const Vyx::ImageReceivePackage*>(payload)));
        return event;
    }
    default:
        break;
    }
    using Agent = Vyx::ImageEnumerationAgent;
    using Item = Vyx::ImageEnumerationProtocol::ImageListItem;
    // Frees the result if anything throws before a payload object has taken it over. The kind
    // selects the cast, because deleting through a void pointer would run no destructor.
    struct ResultGuard {
        PayloadKind kind;
        const void* result;
        ~ResultGuard()
        {
            switch (kind) {
            case PayloadKind::BasicImageInfo:
                delete static_cast<const Agent::BasicImageInfo*>(result);
                break;
            case PayloadKind::ImageListItem:
                delete static_cast<const Item*>(result);
                break;
            case PayloadKind::Preview:
            case PayloadKind::Tile:
                delete static_cast<const Agent::ImageBuffer*>(result);
                break;
            case PayloadKind::LiveView:
                delete static_cast<const Vyx::LiveView::LiveViewImage*>(result);
                break;
            default:
                break;
            }
        }
    } guard{kind, payload};
    // Must come after the guard: if this allocation throws, the result is still freed.
    std::shared_ptr<NotificationEvent> event = Create(type, camId);
    Impl& impl = *event->mImpl;
    // Once the payload object exists it owns the result, and the guard lets go.
    auto owned = [&guard](auto object) {
        // Runs only after make_shared has returned, because the argument is built first. If
        // make_shared cannot allocate, the kind is still set and the guard deletes the result;
        // once it succeeds, None prevents a second delete.
        guard.kind = PayloadKind::None;
        return object;
    };
    switch (kind) {
    case PayloadKind::BasicImageInfo:
        impl.mPayload = std::shared_ptr<const IImageFileBasicInfo>(
            owned(std::make_shared<ImageFileBasicInfoImpl>(static_cast<const Agent::BasicImageInfo*>(payload))));
        break;
    case PayloadKind::ImageListItem:
        // Also passes camId, which the other payload objects do without. This is the one image
        // payload stored through a pointer to a non-const interface.
        impl.mPayload = std::shared_ptr<IStoredImageHandle>(
            owned(std::make_shared<StoredImageHandleImpl>(static_cast<const Item*>(payload), camId)));
        break;
    case PayloadKind::Preview:
        impl.mPayload = std::shared_ptr<const IPreview>(
            owned(std::make_shared<PreviewImpl>(static_cast<const Agent::ImageBuffer*>(payload))));
        break;
    case PayloadKind::Tile:
        impl.mPayload = std::shared_ptr<const ITile>(
            owned(std::make_shared<TileImpl>(static_cast<const Agent::ImageBuffer*>(payload))));
        break;
    case PayloadKind::LiveView:
        impl.mPayload = std::shared_ptr<const ILiveView>(
            owned(std::make_shared<LiveViewImpl>(static_cast<const Vyx::LiveView::LiveViewImage*>(payload))));
        break;
    default:
        break;
    }
    return event;
}

// Not symmetric: the left side acts as the filter. With equal types, a left camera id of -1
// matches an event of camera 5, but a left id of 5 does not match an event with -1.
bool NotificationEvent::operator==(const INotificationEvent& other) const
{
    if (Type() != other.Type())
        return false;
    if (CamId() > 0 && CamId() != other.CamId())
        return false;
    // Only this category compares ids. Other events match on type and camera alone, whatever their
    // image id, payload or progress.
    if (Type().EventCategory() == Category::Property)
        return PropertyId() == other.PropertyId();
    return true;
}

// Keeps the same left-to-right rule, so swapping the operands can change the answer here too.
bool NotificationEvent::operator!=(const INotificationEvent& other) const
{
    return !(*this == other);
}

const BaseEventType& NotificationEvent::Type() const
{
    return *mImpl->mType;
}

// Tests the stored name, not the event type: a transfer event created with an empty name answers
// false.
bool NotificationEvent::HasImageFilename() const
{
    return !mImpl->mFileName.empty();
}

std::uint32_t NotificationEvent::ImageId() const
{
    return mImpl->mId;
}

// Zero and negative ids both mean no particular camera, the same limit that operator== uses for
// its open camera.
bool NotificationEvent::HasCamId() const
{
    return mImpl->mCamId > 0;
}

int NotificationEvent::CamId() const
{
    return mImpl->mCamId;
}

std::uint32_t NotificationEvent::PropertyId() const
{
    return mImpl->mId;
}

bool NotificationEvent::IsCameraEvent() const
{
    return Type().EventCategory() == Category::Camera;
}

bool NotificationEvent::IsSdkEvent() const
{
    return Type().EventCategory() == Category::Sdk;
}

bool NotificationEvent::IsPropertyEvent() const
{
    return Type().EventCategory() == Category::Property;
}

bool NotificationEvent::IsTransferEvent() const
{
    return Type().EventCategory() == Category::Transfer;
}

bool NotificationEvent::IsImageEvent() const
{
    return Type().EventCategory() == Category::Image;
}

std::shared_ptr<const IImageFileBasicInfo> NotificationEvent::BasicImageInfo() const
{
    return GetPayload<std::shared_ptr<const IImageFileBasicInfo>>(
        mImpl->mPayload, Type() == EventType::CameraImageBasicImageInfo, "Basic image info");
}

std::shared_ptr<const IPreview> NotificationEvent::Preview() const
{
    return GetPayload<std::shared_ptr<const IPreview>>(mImpl->mPayload, Type() == EventType::CameraPreviewReady,
                                                       "Preview");
}

std::shared_ptr<const ITile> NotificationEvent::Tile() const
{
    return GetPayload<std::shared_ptr<const ITile>>(mImpl->mPayload, Type() == EventType::CameraTileReady, "Tile");
}

std::shared_ptr<const ILiveView> NotificationEvent::LiveView() const
{
    return GetPayload<std::shared_ptr<const ILiveView>>(mImpl->mPayload,
                                                        Type() == EventType::CameraNewLiveViewImage, "LiveView");
}

std::shared_ptr<const IFullImage> NotificationEvent::FullImage() const
{
    return GetPayload<std::shared_ptr<const IFullImage>>(mImpl->mPayload, Type() == EventType::CameraImageReady,
                                                         "Full Image");
}

// Accepts three event types, added, removed and edited, by asking PayloadKindOf, so the getter and
// the factory cannot disagree on them.
std::shared_ptr<IStoredImageHandle> NotificationEvent::StoredImageHandle() const
{
    return GetPayload<std::shared_ptr<IStoredImageHandle>>(
        mImpl->mPayload, PayloadKindOf(Type()) == PayloadKind::ImageListItem, "An image list item");
}

// Returns a reference into the event's own variant, valid only while the event lives. Copy the
// record to keep it longer.
const CameraInfo& NotificationEvent::CamInfo() const
{
    const BaseEventType& type = Type();
    const bool accepted = type == SdkEventType::SdkCameraFound || type == SdkEventType::SdkCameraRemoved ||
                          type == SdkEventType::SdkCameraOpened || type == SdkEventType::SdkCameraClosed;
    if (!accepted)
        throw SdkException("This event type does not contain CameraInfo", ErrorCode::EventDataNotAvailable);
    const CameraInfo* info = std::get_if<CameraInfo>(&mImpl->mPayload);
    if (info == nullptr)
        throw SdkException("CameraInfo is missing", ErrorCode::ListenerInternalsInvalid);
    return *info;
}

std::uint8_t NotificationEvent::TransferProgressPercent() const
{
    // Checks the category, not whether a percentage was ever set; a transfer event built without
    // one reports 0.
    if (!IsTransferEvent())
        throw SdkException("This event type does not contain transfer progress data",
                           ErrorCode::EventDataNotAvailable);
    return mImpl->mProgressPercent;
}

std::string NotificationEvent::ImageFilename() const
{
    return mImpl->mFileName;
}

int NotificationEvent::QueueMode() const
{
    return mImpl->mQueueMode;
}

// Builds the text from the type name, the camera id if positive, and details by category. It can
// throw SdkException, because the preview, tile and basic information branches use the checking
// getters.
std::string NotificationEvent::ToString() const
{
    const BaseEventType& type = Type();
    std::ostringstream text;
    text << "Notification " << type.Name();
    if (HasCamId())
        text << ", CamId: " << CamId();
    const Category category = type.EventCategory();
    // Property events and the two camera events about properties share one form and return early.
    // For camera 3 and property 7, the text after the type name is ", CamId: 3 for property id:
    // 7".
    if (category == Category::Property || type == EventType::CameraPropertyAdded ||
        type == EventType::CameraPropertyRemoved) {
        text << " for property id: " << PropertyId();
        return text.str();
    }
    switch (category) {
    case Category::Sdk: {
        // Read in place rather than through CamInfo, which refuses SdkWakeUp: its empty record is
        // printed all the same.
        const CameraInfo* info = std::get_if<CameraInfo>(&mImpl->mPayload);
        if (info == nullptr) {
            text << " [SDK event without CameraInfo]";
            break;
        }
        text << ": " << info->name << "(" << info->serialNumber << ")";
        // Any connection other than USB is printed with its IP address.
        if (info->connection == TetherConnection::Usb)
            text << " [USB]";
        else
            text << " [IP: " << info->ipAddress << "]";
        break;
    }
    case Category::Camera:
        if (type == EventType::CameraImageReady)
            text << ", " << ImageFilename();
        break;
    case Category::Transfer:
        // Without the cast the stream would print the byte as a character: 65 would appear as "A"
        // instead of "65%".
        text << ", " << ImageFilename() << " " << static_cast<unsigned>(TransferProgressPercent()) << "%";
        break;
    case Category::Image:
        if (type == EventType::CameraPreviewReady || type == EventType::CameraTileReady) {
            // Two views of the same object: frame gives the subtype, size and format, common gives
            // the image id. This lets previews and tiles share one output statement.
            std::shared_ptr<const IImageBufferFrame> frame;
            std::shared_ptr<const IImageFileCommon> common;
            if (type == EventType::CameraPreviewReady) {
                std::shared_ptr<const IPreview> preview = Preview();
                frame = preview;
                common = preview;
            } else {
                std::shared_ptr<const ITile> tile = Tile();
                frame = tile;
                common = tile;
            }
            text << ", with subtype " << frame->BufferTypeStr() << ", imageId = " << common->ImageId()
                 << ", WxH = " << frame->DestinationWidth() << "x" << frame->DestinationHeight() << ", Format "
                 << frame->FormatStr();
        } else if (type == EventType::CameraImageBasicImageInfo) {
            text << BasicImageInfo()->ToString();
        }
        break;
    // An unknown category is traced and noted in the text rather than thrown, so printing an event
    // still yields a usable line.
    default:
        ovrel_ambrel_trace(2, "Notification %s, has unhandled category (image, transfer, property, etc)",
                           type.Name().c_str());
        text << ", with unhandled category";
        break;
    }
    return text.str();
}

} // namespace Ambrel
} // namespace Ovrel
