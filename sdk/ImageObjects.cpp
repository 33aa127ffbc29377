// The image objects, their status report and their texts.
#include "ImageObjectsImpl.h"

#include "Ambrel/AmbrelError.h"

#include <ostream>

namespace Ovrel {
namespace Ambrel {

// Presents image data from the lower layers through common accessors for bytes, size, format and
// type, and prints it. Previews and tiles sit on an enumeration buffer whose status is converted
// once, at construction, into a compact set of error bits. Live view frames read from their
// LiveViewImage, and full images keep their own file name, buffer handle and size. Data hands out
// shared pointers that hold on to the owning object or to a buffer handle. The stream operators
// build on shared writers and report a null text only after everything else is written.
IImageFileCommon::~IImageFileCommon() = default;
IImageBuffer::~IImageBuffer() = default;
IImageBufferFrame::~IImageBufferFrame() = default;
IPreview::~IPreview() = default;
ITile::~ITile() = default;
ILiveView::~ILiveView() = default;
IFullImage::~IFullImage() = default;

namespace {

using Vyx::ImageEnumerationAgent;
using Vyx::LiveView::LiveViewImage;

// The camera's error flags in the order of the ImageFileErrors bits: bit k stands for status bit
// (2 << k); the first has no line of its own.
constexpr const char* kErrorLines[12] = {nullptr,
                                         "Queue Full",
                                         "Unsupported Format",
                                         "Fatal Error",
                                         "Unexpected Status",
                                         "Invalid ImageId",
                                         "Is Busy",
                                         "Request Failed",
                                         "Invalid Buffer",
                                         "Image Skipped",
                                         "Buffer Request Timeout",
                                         "File Is Corrupt"};
// Part of each mask in ConvertErrorCodes, so a status must contain all these bits before any of
// its low bits counts as an error.
constexpr std::uint32_t kStatusHighByte = 0x67000000u;
// The answer for a missing status record: bits 0 and 8 set, where 8 is the index of "Invalid
// Buffer" in the table above.
constexpr std::uint32_t kNoStatusErrors = 0x101u;

// Writes text, or nothing and remembers to fail the stream when a foreign implementation answered
// null: the standard stream would stop writing at the null, and the rest must still appear.
void WriteText(std::ostream& stream, const char* text, bool& failed)
{
    if (text == nullptr)
        failed = true;
    else
        stream << text;
}

void WriteBuffer(std::ostream& stream, const IImageBuffer& image, bool& failed)
{
    // No newline follows the last field, so callers can append their own lines.
    stream << "Format:    ";
    WriteText(stream, image.FormatStr(), failed);
    stream << "\nSize:      " << image.DataSizeBytes() << " bytes\nType:      ";
    WriteText(stream, image.BufferTypeStr(), failed);
}

void WriteFrame(std::ostream& stream, const IImageBufferFrame& frame, bool& failed)
{
    WriteBuffer(stream, frame, failed);
    stream << "\nWidth:  " << frame.DestinationWidth() << " pixels\nHeight: " << frame.DestinationHeight()
           << " pxiels";
}

std::ostream& Finish(std::ostream& stream, bool failed)
{
    // Set only at the end, since a stream in a failed state ignores further output. If the caller
    // enabled exceptions for failbit, this is where one is thrown.
    if (failed)
        stream.setstate(std::ios_base::failbit);
    return stream;
}

ValueRect ToValueRect(const Vyx::LiveView::LiveViewImageHeader::Rect& rect)
{
    ValueRect value;
    value.point.x = static_cast<std::int32_t>(rect.m_x);
    value.point.y = static_cast<std::int32_t>(rect.m_y);
    value.area.width = static_cast<std::int32_t>(rect.m_width);
    value.area.height = static_cast<std::int32_t>(rect.m_height);
    return value;
}

} // namespace

const char* FormatStr(ImageFormat format)
{
    // Has no default, so a compiler can warn about a new enumerator that lacks a case; values
    // outside the enumeration fall through to "Unknown".
    switch (format) {
    case ImageFormat::None:
        return "None";
    case ImageFormat::Jpeg:
        return "JPEG";
    case ImageFormat::Rgb24:
        return "RGB24";
    case ImageFormat::Auto:
        return "Auto";
    case ImageFormat::Ylv:
        return "YLV";
    }
    return "Unknown";
}

const char* BufferTypeText(ImageBufferType type)
{
    switch (type) {
    case ImageBufferType::Preview:
        return "Preview";
    case ImageBufferType::Tile:
        return "Tile";
    case ImageBufferType::LiveView:
        return "LiveView";
    case ImageBufferType::Ylv:
        return "YLV";
    // Listed although it only breaks, which keeps the switch complete without a default.
    case ImageBufferType::Unknown:
        break;
    }
    return "Unknown";
}

std::shared_ptr<unsigned char> BufferPtrToStdShared(const BufferPtr& buffer, unsigned offset)
{
    // The deleter's own copy of the handle is what keeps the buffer out of its pool; it goes with
    // the deleter, right after the last pointer.
    struct RetainingDeleter {
        BufferPtr handle;
        void operator()(unsigned char*) const
        {
            // A shared pointer runs its deleter even when the pointer is null, so an empty handle
            // produces this trace on release. Live view data passes through here too, despite the
            // text.
            if (handle.IsEmpty())
                ovrel_ambrel_trace(2, "FullImage: Freeing an already released BufferPtr\n");
        }
    };
    // The offset is applied only to a filled handle. With an offset of 64 the pointer starts at
    // byte 64, while the handle holds the whole buffer.
    unsigned char* bytes = buffer.IsEmpty() ? nullptr : buffer.Get() + offset;
    return std::shared_ptr<unsigned char>(bytes, RetainingDeleter{buffer});
}

// ---- Status part ----

ImageFileCommonImpl::ImageFileCommonImpl(const ImageEnumerationAgent::AssembleStatus* status)
    : mStatus(status), mErrors(ConvertErrorCodes(status))
{
}

ImageFileCommonImpl::~ImageFileCommonImpl() = default;

std::uint32_t ImageFileCommonImpl::ConvertErrorCodes(const ImageEnumerationAgent::AssembleStatus* status)
{
    // Keeps the constructor usable without a status; the other accessors of this class test for
    // null as well.
    if (status == nullptr)
        return kNoStatusErrors;
    std::uint32_t errors = 0;
    for (unsigned k = 0; k < 12; ++k) {
        // Status 0x67000014 contains 2 << 1 and 2 << 3, so bits 1 and 3 are set and the result is
        // 0xA: "Queue Full" and "Fatal Error". A status lacking part of the high pattern gives 0
        // whatever its low bits are.
        if (ExactBitMaskMatch(kStatusHighByte | (2u << k), status->m_status))
            errors |= 1u << k;
    }
    return errors;
}

std::uint32_t ImageFileCommonImpl::ImageId() const
{
    // 0 stands for a missing status, so it cannot be told apart from a record whose id is 0.
    return mStatus != nullptr ? mStatus->m_id : 0;
}

bool ImageFileCommonImpl::AnyErrors() const
{
    // Covers more than the converted bits: a status other than success that matches no mask, or a
    // local error bit alone, counts as an error while ImageFileErrors is 0.
    return mStatus == nullptr || mStatus->m_status != Vyx::ImageEnumerationProtocol::kStatus_Success ||
           mStatus->m_localErrorBits != 0;
}

std::uint32_t ImageFileCommonImpl::ImageFileErrors() const
{
    // These bits date from construction, whereas AnyErrors reads the record anew on each call.
    return mErrors;
}

std::string ImageFileCommonImpl::ErrorsString() const
{
    if (!AnyErrors())
        return std::string();
    if (mStatus == nullptr)
        return "Underlying datastruct is nullptr\n";
    // The heading can stand alone, for example when only local error bits are set, because those
    // have no lines in the table.
    std::string text = "Errors:\n";
    // Starts at 1 because entry 0 of the table is null and must not be appended to a string.
    for (unsigned k = 1; k < 12; ++k) {
        if ((mErrors & (1u << k)) != 0) {
            text += kErrorLines[k];
            text += '\n';
        }
    }
    return text;
}

// ---- Previews and tiles ----

ImageEnumBuffer::ImageEnumBuffer(const ImageEnumerationAgent::ImageBuffer* buffer)
    : ImageFileCommonImpl(buffer), mBuffer(buffer)
{
}

ImageEnumBuffer::~ImageEnumBuffer() = default;

std::shared_ptr<const unsigned char> ImageEnumBuffer::Data() const
{
    // Needs a buffer that is not null: the status accessors tolerate a missing record, but the
    // buffer accessors dereference it directly.
    const unsigned char* bytes = mBuffer->Data();
    // Locking the weak pointer gives an empty result when nobody shares the object, where
    // shared_from_this would throw. With an owner, the returned pointer addresses the bytes but
    // counts as a reference to this object, so the object lives as long as they are held.
    std::shared_ptr<const ImageEnumBuffer> owner = weak_from_this().lock();
    if (owner)
        return std::shared_ptr<const unsigned char>(owner, bytes);
    // An object that no shared pointer holds: its bytes live as long as the object.
    return std::shared_ptr<const unsigned char>(bytes, [](const unsigned char*) {});
}

std::uint32_t ImageEnumBuffer::DataSizeBytes() const
{
    return static_cast<std::uint32_t>(mBuffer->DataSize());
}

ImageFormat ImageEnumBuffer::Format() const
{
    switch (mBuffer->m_formatCode) {
    case Vyx::ImageEnumerationProtocol::kImageFormat_Jpeg:
        return ImageFormat::Jpeg;
    case Vyx::ImageEnumerationProtocol::kImageFormat_Rgb24:
        return ImageFormat::Rgb24;
    // An unfamiliar format code is not an error; it reports as None and prints as "None".
    default:
        return ImageFormat::None;
    }
}

ImageBufferType ImageEnumBuffer::BufferType() const
{
    // The type follows the record, not the C++ class: a PreviewImpl on a record of kind 2 would
    // answer Tile.
    switch (mBuffer->m_kind) {
    case 1:
        return ImageBufferType::Preview;
    case 2:
        return ImageBufferType::Tile;
    default:
        return ImageBufferType::Unknown;
    }
}

const char* ImageEnumBuffer::BufferTypeStr() const
{
    return BufferTypeText(BufferType());
}

const char* ImageEnumBuffer::FormatStr() const
{
    // The qualifier is needed because the member of the same name hides the free function that
    // takes a format.
    return Ambrel::FormatStr(Format());
}

PreviewImpl::PreviewImpl(const ImageEnumerationAgent::ImageBuffer* buffer)
    : ImageEnumBuffer(buffer)
{
}

PreviewImpl::~PreviewImpl() = default;

std::uint32_t PreviewImpl::DestinationWidth() const
{
    // The size stated in the result record; it is not derived from the number of data bytes.
    return Result().m_destinationWidth;
}

std::uint32_t PreviewImpl::DestinationHeight() const
{
    return Result().m_destinationHeight;
}

TileImpl::TileImpl(const ImageEnumerationAgent::ImageBuffer* buffer)
    : ImageEnumBuffer(buffer)
{
}

TileImpl::~TileImpl() = default;

std::uint32_t TileImpl::DestinationWidth() const
{
    return Result().m_destinationWidth;
}

std::uint32_t TileImpl::DestinationHeight() const
{
    return Result().m_destinationHeight;
}

std::uint32_t TileImpl::SourceOffsetX() const
{
    // Source position, source size and scale factor are passed on unchanged, with no check that
    // the tile lies inside the image.
    return Result().m_sourceOffsetX;
}

std::uint32_t TileImpl::SourceOffsetY() const
{
    return Result().m_sourceOffsetY;
}

std::uint32_t TileImpl::SourceWidth() const
{
    return Result().m_sourceWidth;
}

std::uint32_t TileImpl::SourceHeight() const
{
    return Result().m_sourceHeight;
}

float TileImpl::ScaleFactor() const
{
    return Result().m_scaleFactor;
}

// ---- Live view frames ----

LiveViewImpl::LiveViewImpl(const LiveViewImage* image) : mImage(const_cast<LiveViewImage*>(image))
{
}

LiveViewImpl::~LiveViewImpl() = default;

std::shared_ptr<const unsigned char> LiveViewImpl::Data() const
{
    // The pointer skips what precedes the image data in the buffer. It holds a buffer handle of
    // its own, so the bytes can outlive this object.
    return BufferPtrToStdShared(mImage->GetBuffer(), mImage->GetImageDataOffset());
}

std::uint32_t LiveViewImpl::DataSizeBytes() const
{
    return mImage->GetImageDataSize();
}

ImageFormat LiveViewImpl::Format() const
{
    switch (mImage->GetFormat()) {
    case Vyx::LiveView::kLiveViewFormat_Rgb24:
        return ImageFormat::Rgb24;
    // Compressed frames are reported as JPEG; a format that is neither of the two known ones gives
    // None.
    case Vyx::LiveView::kLiveViewFormat_Compressed:
        return ImageFormat::Jpeg;
    default:
        return ImageFormat::None;
    }
}

ImageBufferType LiveViewImpl::BufferType() const
{
    return ImageBufferType::LiveView;
}

const char* LiveViewImpl::BufferTypeStr() const
{
    return BufferTypeText(BufferType());
}

const char* LiveViewImpl::FormatStr() const
{
    return Ambrel::FormatStr(Format());
}

std::uint32_t LiveViewImpl::DestinationWidth() const
{
    return mImage->GetWidth();
}

std::uint32_t LiveViewImpl::DestinationHeight() const
{
    return mImage->GetHeight();
}

std::uint32_t LiveViewImpl::CompressionQuality() const
{
    // Older containers have no such field: the bytes where it would be belong to the image.
    const Vyx::LiveView::LiveViewImageHeader& header = mImage->GetHeader();
    // The header's own size tells whether the field exists, so 0 can mean that the quality is
    // unknown.
    return header.m_headerSize >= Vyx::LiveView::LiveViewImageHeader::kHeaderSize_1_4 ? header.m_compressionQuality
                                                                                       : 0;
}

bool LiveViewImpl::IsCompressed() const
{
    return mImage->IsCompressed();
}

ValueRect LiveViewImpl::SourceCrop() const
{
    return ToValueRect(mImage->GetSourceCrop());
}

ValueRect LiveViewImpl::RequestedCrop() const
{
    return ToValueRect(mImage->GetRequestedCrop());
}

ValueArea LiveViewImpl::SourceFullImageSize() const
{
    // Fetched once, so that width and height come from the same copy.
    const Vyx::LiveView::LiveViewImageHeader::Area area = mImage->GetSourceArea();
    ValueArea value;
    value.width = static_cast<std::int32_t>(area.m_width);
    value.height = static_cast<std::int32_t>(area.m_height);
    return value;
}

// ---- Full images ----

FullImageImpl::FullImageImpl(const Vyx::ImageReceivePackage* package)
    : mFileName(package->fileName), mBuffer(package->buffer), mSize(package->size)
{
}

FullImageImpl::~FullImageImpl() = default;

std::shared_ptr<const unsigned char> FullImageImpl::Data() const
{
    // The image starts at the beginning of the buffer. An empty handle gives null here while
    // DataSizeBytes still reports the package's size, so test the pointer before using the size.
    return BufferPtrToStdShared(mBuffer, 0);
}

std::uint32_t FullImageImpl::DataSizeBytes() const
{
    return mSize;
}

ImageFormat FullImageImpl::Format() const
{
    // Fixed for this class; the package is not inspected to determine it.
    return ImageFormat::Ylv;
}

ImageBufferType FullImageImpl::BufferType() const
{
    return ImageBufferType::Ylv;
}

const char* FullImageImpl::BufferTypeStr() const
{
    return BufferTypeText(BufferType());
}

const char* FullImageImpl::FormatStr() const
{
    return Ambrel::FormatStr(Format());
}

std::string FullImageImpl::FileName() const
{
    return mFileName;
}

// ---- Texts ----

std::ostream& operator<<(std::ostream& stream, const IImageBuffer& image)
{
    bool failed = false;
    WriteBuffer(stream, image, failed);
    return Finish(stream, failed);
}

std::ostream& operator<<(std::ostream& stream, const IImageBufferFrame& frame)
{
    bool failed = false;
    // Ends without a newline. The overload is chosen by the static type, so a live view frame
    // passed as IImageBufferFrame loses the newline that its own overload adds.
    WriteFrame(stream, frame, failed);
    return Finish(stream, failed);
}

std::ostream& operator<<(std::ostream& stream, const ILiveView& frame)
{
    bool failed = false;
    WriteFrame(stream, frame, failed);
    stream << '\n';
    return Finish(stream, failed);
}

std::ostream& operator<<(std::ostream& stream, const IFullImage& image)
{
    bool failed = false;
    WriteBuffer(stream, image, failed);
    // The file name is a string by value, so it needs none of the null handling the other texts
    // get.
    stream << "\nFilename:  " << image.FileName();
    return Finish(stream, failed);
}

std::ostream& operator<<(std::ostream& stream, const ITile& tile)
{
    bool failed = false;
    stream << "---------------- Tile Received -------\n";
    WriteFrame(stream, tile, failed);
    // Written even if a text above was null, because that failure is only remembered until Finish.
    stream << "\nGetSrcX:                " << tile.SourceOffsetX() << "\nGetSrcY:                "
           << tile.SourceOffsetY() << "\nGetSrcWidth:            " << tile.SourceWidth()
           << "\nGetSrcHeight:           " << tile.SourceHeight()
           << "\nScaleFactor:            " << static_cast<double>(tile.ScaleFactor())
           << "\n--------------------------------------\n";
    return Finish(stream, failed);
}

} // namespace Ambrel
} // namespace Ovrel

bool ExactBitMaskMatch(unsigned mask, unsigned value)
{
    // All bits of the mask must be present and extra bits do not matter: mask 0x67000004 matches
    // 0x67000014 but not 0x00000004. A mask of 0 matches any value.
    return (mask & value) == mask;
}
