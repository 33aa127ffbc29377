// Stored-image handles and basic image information: their entry data and record fields.
#include "StoredImageImpl.h"

#include "Ambrel/AmbrelCImages.h"
#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/NotificationEvent.h"

#include <chrono>
#include <functional>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace Ovrel {
namespace Ambrel {

IImageFileBasicInfo::~IImageFileBasicInfo() = default;
IStoredImageHandle::~IStoredImageHandle() = default;

// Inserts the finished table as one string, so number formats set on the caller's stream, such as
// hex or precision, do not change the values. A width set on it would apply to the whole table.
std::ostream& operator<<(std::ostream& stream, const IImageFileBasicInfo& info)
{
    return stream << info.ToString();
}

// ---- Basic image information ----

ImageFileBasicInfoImpl::ImageFileBasicInfoImpl(const Vyx::ImageEnumerationAgent::BasicImageInfo* info)
    : ImageFileCommonImpl(info), mInfo(info)
{
}

// The record is freed with mInfo, before the base classes are destroyed, so ImageFileCommonImpl
// must not read the record it was given in its own destructor.
ImageFileBasicInfoImpl::~ImageFileBasicInfoImpl() = default;

float ImageFileBasicInfoImpl::ApertureApex() const
{
    return mInfo->GetAperture();
}

float ImageFileBasicInfoImpl::ShutterSpeedApex() const
{
    return mInfo->GetShutterSpeed();
}

float ImageFileBasicInfoImpl::FocusPointX() const
{
    return mInfo->GetFocusPointX();
}

float ImageFileBasicInfoImpl::FocusPointY() const
{
    return mInfo->GetFocusPointY();
}

float ImageFileBasicInfoImpl::FocalLengthMm() const
{
    return mInfo->GetFocalLength();
}

IImageFileBasicInfo::WhiteBalanceSetting ImageFileBasicInfoImpl::WhiteBalance() const
{
    // The camera's value is converted without a range check, here and in the other setting
    // getters. Callers must expect values that match no enumerator; ToString does so through its
    // tables.
    return static_cast<WhiteBalanceSetting>(static_cast<std::int32_t>(mInfo->GetWhiteBalance()));
}

IImageFileBasicInfo::CompressionSetting ImageFileBasicInfoImpl::YLVCompressionSetting() const
{
    return static_cast<CompressionSetting>(static_cast<std::int32_t>(mInfo->GetCompression()));
}

IImageFileBasicInfo::OrientationModeSetting ImageFileBasicInfoImpl::Orientation() const
{
    return static_cast<OrientationModeSetting>(static_cast<std::int32_t>(mInfo->GetOrientation()));
}

int ImageFileBasicInfoImpl::ImagePixelWidth() const
{
    return static_cast<int>(mInfo->GetWidth());
}

int ImageFileBasicInfoImpl::ImagePixelHeight() const
{
    return static_cast<int>(mInfo->GetHeight());
}

std::uint32_t ImageFileBasicInfoImpl::Iso() const
{
    return mInfo->GetIso();
}

IImageFileBasicInfo::StarRating ImageFileBasicInfoImpl::Rating() const
{
    return static_cast<StarRating>(static_cast<std::int32_t>(mInfo->GetRating()));
}

std::uint32_t ImageFileBasicInfoImpl::UnixTimeStamp() const
{
    return mInfo->GetCaptureTime();
}

std::uint32_t ImageFileBasicInfoImpl::ImageByteSize() const
{
    return mInfo->GetFileSize();
}

std::string ImageFileBasicInfoImpl::FileName() const
{
    return mInfo->GetFileName();
}

namespace {

// Gives null for a value outside the table, which Lookup turns into a number: 8 gives "Aerial", 9
// gives null. The bound must grow together with the table.
const char* WhiteBalanceText(std::int32_t value)
{
    static const char* const kTexts[] = {"Auto",    "Daylight", "Fluorescent", "Tungsten", "Flash",
                                         "Custom1", "Custom2",  "Custom3",     "Aerial"};
    return value >= 0 && value < 9 ? kTexts[value] : nullptr;
}

// Indexed directly by the camera's value, so the order of the texts is fixed: 4 gives "RAW16", and
// 10 or a negative value gives null.
const char* CompressionText(std::int32_t value)
{
    static const char* const kTexts[] = {"None",   "YLVL",   "YLVS",  "YLVT",   "RAW16",
                                         "YLVL16", "YLVT16", "RAW12", "YLVL12", "YLVT12"};
    return value >= 0 && value < 10 ? kTexts[value] : nullptr;
}

// The texts end in the degree sign, two bytes in UTF-8.
const char* OrientationText(std::int32_t value)
{
    // A quarter turn the other way is stored as -90 but shown as 270 degrees. A stored 270 has no
    // case, so it would be printed as the plain number without a degree sign.
    switch (value) {
    case 0:
        return "0\xC2\xB0";
    case 90:
        return "90\xC2\xB0";
    case 180:
        return "180\xC2\xB0";
    case -90:
        return "270\xC2\xB0";
    default:
        return nullptr;
    }
}

// Rating 0 gives an empty text, not null, so the cell stays blank instead of showing a 0. A value
// such as -1 or 6 gives null and is printed as a number.
const char* RatingText(std::int32_t value)
{
    static const char* const kTexts[] = {"", "*", "**", "***", "****", "*****"};
    return value >= 0 && value < 6 ? kTexts[value] : nullptr;
}

// Matches the table's borders: a space, 15 characters and a space fill the 17 dashes of the value
// column.
constexpr int kValueWidth = 15;

// A table value: the known text, or the camera's value as a decimal number when the firmware sends
// one the table lacks (printing must never fail on what a camera sends). wideBy is how many bytes
// the known text takes beyond its visible width.
struct TableValue {
    std::string text;
    int width;
};

// The stream's width counts bytes, not visible characters. For 90 degrees the text has 4 bytes but
// shows 3 characters; with wideBy 1 the width is 16, so 12 spaces are added and the cell shows 15
// characters. The decimal fallback is plain ASCII and needs no extra width.
TableValue Lookup(const char* known, std::int32_t value, int wideBy = 0)
{
    if (known != nullptr) {
        return {known, kValueWidth + wideBy};
    }
    return {std::to_string(value), kValueWidth};
}

template <typename T>
void Row(std::ostream& stream, const char* label, const T& value, int width = kValueWidth)
{
    // The width applies to the next insertion only and must be set for each row. It is a minimum:
    // a longer value is not cut but pushes the right border out, by one place for a 16-character
    // file name.
    stream << label << std::right << std::setw(width) << value << " |\n";
}

} // namespace

// Reads the four table-coded settings as plain integers first, so that Lookup can print a value
// that has no text. The rows go through a fresh stream with default formatting, where floats show
// six significant digits: 5.6568542 appears as 5.65685.
std::string ImageFileBasicInfoImpl::ToString() const
{
    const std::int32_t whiteBalance = WhiteBalance();
    const std::int32_t compression = YLVCompressionSetting();
    const std::int32_t orientation = Orientation();
    const std::int32_t rating = Rating();
    const TableValue whiteBalanceText = Lookup(WhiteBalanceText(whiteBalance), whiteBalance);
    const TableValue compressionText = Lookup(CompressionText(compression), compression);
    // The 1 makes up for the second byte of the degree sign; the other tables hold ASCII texts
    // only.
    const TableValue orientationText = Lookup(OrientationText(orientation), orientation, 1);
    const TableValue ratingText = Lookup(RatingText(rating), rating);

    std::ostringstream stream;
    stream << "+- Parameter -------+- Value ---------+\n";
    Row(stream, "| Id:               | ", ImageId());
    Row(stream, "| Aperture (APEX):  | ", ApertureApex());
    Row(stream, "| Shutter (APEX):   | ", ShutterSpeedApex());
    Row(stream, "| FocusPointX:      | ", FocusPointX());
    Row(stream, "| FocusPointY:      | ", FocusPointY());
    Row(stream, "| FocalLength (mm): | ", FocalLengthMm());
    Row(stream, "| WB Setting:       | ", whiteBalanceText.text, whiteBalanceText.width);
    Row(stream, "| YLV Compression:  | ", compressionText.text, compressionText.width);
    Row(stream, "| Orientation:      | ", orientationText.text, orientationText.width);
    Row(stream, "| ImagePixelWidth:  | ", ImagePixelWidth());
    Row(stream, "| ImagePixelHeight: | ", ImagePixelHeight());
    Row(stream, "| Iso:              | ", Iso());
    Row(stream, "| Rating: (Stars)   | ", ratingText.text, ratingText.width);
    Row(stream, "| TimeStamp: (Unix) | ", UnixTimeStamp());
    Row(stream, "| ImageSize: (bytes)| ", ImageByteSize());
    Row(stream, "| Filename:         | ", FileName());
    Row(stream, "| Errors:           | ", ImageFileErrors());
    stream << "+-------------------+-----------------" << "+\n";
    return stream.str();
}

// ---- Stored-image handles ----

StoredImageHandleImpl::StoredImageHandleImpl(const Vyx::ImageEnumerationProtocol::ImageListItem& item, int camId)
    : mItem(new Vyx::ImageEnumerationProtocol::ImageListItem(item)), mFilename(item.GetFileName()), mCamId(camId)
{
}

// mItem is declared before mFilename and so takes ownership first: if copying the name throws, the
// entry is still freed. Swapping the two members would break this, and the caller must not delete
// the entry afterwards.
StoredImageHandleImpl::StoredImageHandleImpl(const Vyx::ImageEnumerationProtocol::ImageListItem* item, int camId)
    : mItem(item), mFilename(item->GetFileName()), mCamId(camId)
{
}

StoredImageHandleImpl::~StoredImageHandleImpl() = default;

std::uint32_t StoredImageHandleImpl::Id() const
{
    return mItem->m_imageId;
}

std::uint32_t StoredImageHandleImpl::Date() const
{
    return mItem->m_date;
}

// The reference points into this handle and is valid only as long as the handle lives.
const std::string& StoredImageHandleImpl::Filename() const
{
    return mFilename;
}

std::uint8_t StoredImageHandleImpl::Device() const
{
    return mItem->m_storageDevice;
}

// Walks the known bits from the lowest up, so the order of names is fixed: 0x06 gives "Xqd+Sd".
// Unknown bits are left out when a known one is set, so 0x21 gives "Host", while 0x20 alone gives
// "Unknown device mask: 32".
std::string StoredImageHandleImpl::DeviceString() const
{
    static const struct {
        std::uint8_t bit;
        const char* name;
    } kDevices[] = {{0x01, "Host"}, {0x02, "Xqd"}, {0x04, "Sd"}, {0x08, "XqdJpeg"}, {0x10, "SdJpeg"}};
    const std::uint8_t mask = Device();
    // Handled first, because an empty mask would otherwise reach the end without a name and be
    // reported as unknown.
    if (mask == 0) {
        return "None";
    }
    std::string text;
    for (const auto& device : kDevices) {
        if ((mask & device.bit) != 0) {
            if (!text.empty()) {
                text += "+";
            }
            text += device.name;
        }
    }
    if (text.empty()) {
        return "Unknown device mask: " + std::to_string(mask);
    }
    return text;
}

// Fills in only the id, scale factor, format code and last value; the source and destination
// fields stay as the record's construction left them.
Vyx::ImageEnumerationAgent::ImageBufferRequestInfo StoredImageHandleImpl::PreviewRequest(std::uint32_t imageId,
                                                                                        ImageFormat format)
{
    Vyx::ImageEnumerationAgent::ImageBufferRequestInfo info;
    info.m_imageId = imageId;
    info.m_scaleFactor = 1.0f;
    info.m_formatCode = RequestFormatCode(format);
    info.m_value36 = kRequestLastValue;
    return info;
}

Vyx::ImageEnumerationAgent::ImageBufferRequestInfo StoredImageHandleImpl::TileRequestInfo(std::uint32_t imageId,
                                                                                         const TileRequest& tile)
{
    Vyx::ImageEnumerationAgent::ImageBufferRequestInfo info;
    info.m_imageId = imageId;
    info.m_sourceX = tile.sourceOffsetX;
    info.m_sourceY = tile.sourceOffsetY;
    // No source size is taken from the tile. The request describes the area by its offset,
    // destination size and scale factor, and sends 0 for both source dimensions.
    info.m_sourceWidth = 0;
    info.m_sourceHeight = 0;
    info.m_destinationWidth = tile.destinationWidth;
    info.m_destinationHeight = tile.destinationHeight;
    info.m_scaleFactor = tile.scaleFactor;
    info.m_formatCode = RequestFormatCode(tile.format);
    info.m_value36 = kRequestLastValue;
    return info;
}

std::uint32_t StoredImageHandleImpl::RequestFormatCode(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Jpeg:
        return Vyx::ImageEnumerationProtocol::kImageFormat_Jpeg;
    case ImageFormat::Rgb24:
        return Vyx::ImageEnumerationProtocol::kImageFormat_Rgb24;
    // A format without a case of its own does not fail the request; it asks for the camera's
    // default.
    default:
        return Vyx::ImageEnumerationProtocol::kImageFormat_Default;
    }
}

namespace {

// A listener of the calling thread's own for the length of one waiting request; removed however the
// request ends.
class PrivateListener {
public:
    // RegisterListener fills in mId. The result is kept because the id alone does not show whether
    // registration worked.
    PrivateListener() { mRegistered = AmbrelC::RegisterListener(mId) == ErrorCode::Success; }
    ~PrivateListener()
    {
        // After a failed registration mId is not an id this object owns, so it must not be passed
        // on for removal.
        if (mRegistered) {
            AmbrelC::DeregisterListener(mId);
        }
    }
    // A copy would deregister the same id a second time.
    PrivateListener(const PrivateListener&) = delete;
    PrivateListener& operator=(const PrivateListener&) = delete;

    bool Registered() const { return mRegistered; }
    unsigned Id() const { return mId; }

private:
    unsigned mId = 0;
    bool mRegistered = false;
};

// Registers a private listener for answers of kind for the camera, sends the request and waits up
// to timeoutMs (0: without limit) for the answer about imageId. An answer about another image (to
// a request of another thread or of the application) is skipped, and the wait goes on for what is
// left of the time-out. A wake-up of the waiting thread throws from the payload getter (-47).
template <typename Payload>
std::shared_ptr<const Payload> WaitForAnswer(int camId, std::uint32_t imageId, const EventType& kind,
                                             const std::function<ErrorCode()>& send,
                                             std::shared_ptr<const Payload> (INotificationEvent::*payloadOf)() const,
                                             unsigned timeoutMs)
{
    // Declared before anything that can return or throw, so every way out of the function
    // deregisters the listener.
    PrivateListener listener;
    // Without a listener of its own the wait could only fail, or take another listener's events.
    if (!listener.Registered()) {
        return nullptr;
    }
    // When the filter or the request fails (the camera closed, say) no answer can come: waiting for
    // one would only end at the time-out, or never with a time-out of 0.
    if (AmbrelC::EnableNotification(listener.Id(), NotificationEvent::CreateCameraEvent(kind, camId, 0)) !=
            ErrorCode::Success ||
        send() != ErrorCode::Success) {
        return nullptr;
    }

    using Clock = std::chrono::steady_clock;
    // One fixed deadline covers all rounds of the loop, so skipped answers do not extend the wait.
    // The steady clock keeps it independent of changes to the system time. With a time-out of 0
    // the value is computed but not used.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        unsigned waitMs = 0;
        if (timeoutMs != 0) {
            // Rounded up because a wait of 0 means no limit: with 0.4 ms left, rounding down would
            // give 0 and could block forever, while rounding up waits 1 ms. For the same reason an
            // expired deadline returns here instead of being passed on as 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return nullptr;
            }
            waitMs = static_cast<unsigned>(left.count());
        }
        ErrorCode code = ErrorCode::Success;
        const AmbrelC::EventPointer event = AmbrelC::WaitForNotification(listener.Id(), code, waitMs);
        // The wait's own time-out and its other failures end here alike; the caller sees only
        // null.
        if (code != ErrorCode::Success) {
            return nullptr;
        }
        // Calls the getter chosen by the caller on the event. The shared pointer keeps the payload
        // usable after the event is gone, and an exception from the getter still deregisters the
        // listener on its way out.
        std::shared_ptr<const Payload> payload = ((*event).*payloadOf)();
        // With a time-out of 1000 ms, an answer about another image after 300 ms is dropped here
        // and the next round waits for the remaining 700 ms.
        if (payload && payload->ImageId() == imageId) {
            return payload;
        }
    }
}

} // namespace

// Only sends the request; the answer comes later as a CameraImageBasicImageInfo event to listeners
// that enabled it. BasicImageInfo uses this same call as its sending step.
ErrorCode StoredImageHandleImpl::RequestBasicImageInfoAsync() const
{
    return AmbrelC::RequestBasicImageInfo(mCamId, Id());
}

// Blocks the calling thread. Null stands for a failed registration, filter or request as well as
// for a time-out, so a caller that needs the error code uses the asynchronous call.
std::shared_ptr<const IImageFileBasicInfo> StoredImageHandleImpl::BasicImageInfo(unsigned timeoutMs) const
{
    return WaitForAnswer<IImageFileBasicInfo>(
        mCamId, Id(), EventType::CameraImageBasicImageInfo, [this] { return RequestBasicImageInfoAsync(); },
        &INotificationEvent::BasicImageInfo, timeoutMs);
}

// Reduces the error code to a bool, unlike the other asynchronous requests, which return it.
bool StoredImageHandleImpl::RequestImageAsync() const
{
    return AmbrelC::RequestImage(mCamId, Id()) == ErrorCode::Success;
}

ErrorCode StoredImageHandleImpl::RequestPreviewAsync(ImageFormat format) const
{
    Vyx::ImageEnumerationAgent::ImageBufferRequestInfo info = PreviewRequest(Id(), format);
    return AmbrelC::RequestPreview(mCamId, info);
}

// Waits in the same way as BasicImageInfo, but for a CameraPreviewReady event; a time-out of 0
// waits without limit.
std::shared_ptr<const IPreview> StoredImageHandleImpl::Preview(ImageFormat format, unsigned timeoutMs) const
{
    return WaitForAnswer<IPreview>(
        mCamId, Id(), EventType::CameraPreviewReady, [this, format] { return RequestPreviewAsync(format); },
        &INotificationEvent::Preview, timeoutMs);
}

ErrorCode StoredImageHandleImpl::RequestTileAsync(const TileRequest& tile) const
{
    Vyx::ImageEnumerationAgent::ImageBufferRequestInfo info = TileRequestInfo(Id(), tile);
    return AmbrelC::RequestTile(mCamId, info);
}

std::shared_ptr<const ITile> StoredImageHandleImpl::Tile(const TileRequest& tile, unsigned timeoutMs) const
{
    // The tile can be captured by reference because WaitForAnswer calls the sending step before it
    // returns and does not keep it.
    return WaitForAnswer<ITile>(
        mCamId, Id(), EventType::CameraTileReady, [this, &tile] { return RequestTileAsync(tile); }, &INotificationEvent::Tile,
        timeoutMs);
}

// The handle owns its entry, so its id, date and name stay readable after the deletion.
ErrorCode StoredImageHandleImpl::DeleteImage()
{
    return AmbrelC::DeleteImage(mCamId, Id());
}

ErrorCode StoredImageHandleImpl::RateImage(IImageFileBasicInfo::StarRating rating)
{
    // Compared unsigned, so that a negative value is sent as the highest rating too, never as a
    // value the camera does not know.
    unsigned stars = static_cast<unsigned>(static_cast<std::int32_t>(rating));
    // For example, -1 becomes 4294967295 as unsigned and is sent as 5, as is 7, while 0 to 5 pass
    // unchanged.
    if (stars > 5) {
        stars = 5;
    }
    return AmbrelC::RateImage(mCamId, Id(), stars);
}

} // namespace Ambrel
} // namespace Ovrel
