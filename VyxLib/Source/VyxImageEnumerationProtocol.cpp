// Image-enumeration requests, the decoding of reply, assembly and item headers, and the accessors
// of the result records.

#include "VyxImageEnumerationProtocol.h"

#include "OvrelUniversalError.h"

#include <chrono>
#include <cstring>

namespace Ovrel {
namespace Vyx {

namespace ImageEnumerationProtocol {

using MessageWire::GetU32;
using MessageWire::PutU32;

// Translates between the byte layout of image-enumeration messages and the program's own values.
// Each request builder takes a zeroed message with its common header from NewRequest, writes its
// fields at fixed offsets from byte 16 on, and passes the buffer to Finish, which turns it into a
// send command. The Decode functions go the other way and copy header fields out of received
// bytes, without checking a length, so the caller must supply enough of them. The BasicImageInfo
// accessors read straight from the stored record. FreeNotifyResult deletes a delivered result as
// the type that belongs to its notify code.
u64 GetU64(const u8* bytes)
{
    // The low word comes first: words 1 and 2 give 0x0000000200000001. Widening before the shift
    // is needed, as a 32-bit value cannot be shifted by 32.
    return u64(GetU32(bytes)) | (u64(GetU32(bytes + 4)) << 32);
}

void PutU64(u8* bytes, u64 value)
{
    PutU32(bytes, static_cast<u32>(value));
    PutU32(bytes + 4, static_cast<u32>(value >> 32));
}

float GetF32(const u8* bytes)
{
    const u32 raw = GetU32(bytes);
    float value;
    // Copies the bit pattern, so 0x3F800000 becomes 1.0f; a conversion would give the number
    // 1065353216 instead, and a pointer cast would break the aliasing rules.
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

void PutF32(u8* bytes, float value)
{
    u32 raw;
    std::memcpy(&raw, &value, sizeof raw);
    PutU32(bytes, raw);
}

// Reads the wall clock, which can jump when the system time is set, so differences between two
// calls are no reliable durations.
u64 GetSystemTimeMs()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
}

// Needs 16 readable bytes.
AssemblyHeader AssemblyHeader::Decode(const u8* bytes)
{
    AssemblyHeader header;
    header.m_flags = GetU32(bytes);
    header.m_status = GetU32(bytes + 4);
    header.m_dataOffset = GetU32(bytes + 8);
    header.m_id = GetU32(bytes + 12);
    return header;
}

ImageListItem ImageListItem::Decode(const u8* bytes)
{
    ImageListItem item;
    item.m_imageId = GetU32(bytes);
    item.m_date = GetU32(bytes + 4);
    item.m_byte8 = bytes[8];
    // The name starts at byte 9 and the storage device is byte 23, so kFileNameSize must not
    // exceed 14 or the two would overlap.
    std::memcpy(item.m_fileName, bytes + 9, kFileNameSize);
    // Ends the name even if the sender filled the whole field; its last character is lost in that
    // case.
    item.m_fileName[kFileNameSize - 1] = '\0';
    item.m_storageDevice = bytes[23];
    return item;
}

std::string ImageListItem::GetFileName() const
{
    // The length is bounded by the field, so an item not filled by Decode is also read no further
    // than its array.
    return std::string(m_fileName, strnlen(m_fileName, kFileNameSize));
}

// Needs 12 readable bytes; bytes 4 to 7 are skipped.
MetadataItemHeader MetadataItemHeader::Decode(const u8* bytes)
{
    MetadataItemHeader header;
    header.m_itemId = GetU32(bytes);
    header.m_byteCount = GetU32(bytes + 8);
    return header;
}

// Bytes 4 to 7 are skipped here too. The caller needs 40 bytes for the whole numbers, and the four
// bytes of the scale factor at its own offset.
ImageBufferItemHeader ImageBufferItemHeader::Decode(const u8* bytes)
{
    ImageBufferItemHeader header;
    header.m_kind = GetU32(bytes);
    header.m_dataSize = GetU32(bytes + 8);
    header.m_destinationWidth = GetU32(bytes + 12);
    header.m_destinationHeight = GetU32(bytes + 16);
    header.m_sourceOffsetX = GetU32(bytes + 20);
    header.m_sourceOffsetY = GetU32(bytes + 24);
    header.m_sourceWidth = GetU32(bytes + 28);
    header.m_sourceHeight = GetU32(bytes + 32);
    header.m_formatCode = GetU32(bytes + 36);
    header.m_scaleFactor = GetF32(bytes + kOffset_ScaleFactor);
    return header;
}

namespace {

// A zeroed request of the kind with its common header; refused below version 1.0.
template <class Kind>
std::unique_ptr<u8[]> NewRequest(ProtocolVersion negotiated, u32& size)
{
    // Checked before anything is allocated. All builders pass through here, so none of them needs
    // a version test of its own.
    if (negotiated.GetMajor() < 1)
        Universal::ThrowError(Universal::ModuleError(kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
    // A version without a row of its own gets the size of the first row, so kHeaderSizes must not
    // be empty.
    const auto row = FindVersionedHeaderSize(Kind::kHeaderSizes, negotiated);
    size = row ? row->m_headerSize : Kind::kHeaderSizes[0].m_headerSize;
    std::unique_ptr<u8[]> message = AllocateMessage(size);
    // Builders write only the fields they use; the zeroing makes the rest go out as 0 instead of
    // leftover memory.
    std::memset(message.get(), 0, size);
    // The size is given twice, as header size and as total size, because these requests have no
    // data behind the header. The first is cast to 16 bits, so a header size must stay below
    // 65536.
    WriteCommonHeader(message.get(), kMessageClass_ImageEnumeration, Kind::kType, static_cast<u16>(size), size);
    return message;
}

template <class Kind>
std::unique_ptr<SendMessageCommand> Finish(std::unique_ptr<u8[]> message)
{
    // Ownership of the buffer moves into the command, so this has to be a builder's last step.
    return MakeSendMessageCommand(Kind::kDescription, std::move(message));
}

} // namespace

std::unique_ptr<SendMessageCommand> BuildGetImageList(ProtocolVersion negotiated)
{
    u32 size = 0;
    auto message = NewRequest<GetImageList>(negotiated, size);
    PutU32(message.get() + 16, GetImageList::kListValue);
    return Finish<GetImageList>(std::move(message));
}

std::unique_ptr<SendMessageCommand> BuildBasicImageInfo(ProtocolVersion negotiated, u32 imageId)
{
    u32 size = 0;
    auto message = NewRequest<BasicImageInfo>(negotiated, size);
    PutU32(message.get() + 16, imageId);
    return Finish<BasicImageInfo>(std::move(message));
}

std::unique_ptr<SendMessageCommand> BuildGetMetadata(ProtocolVersion negotiated, u32 imageId,
                                                     const std::vector<u32>& itemIds)
{
    // The id slots have a fixed number; a longer list would run past them.
    if (itemIds.size() > GetMetadata::kMaxIds)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter,
                                                     L"Vyx ch3 GetMetadata: more than 10 item ids."));
    u32 size = 0;
    auto message = NewRequest<GetMetadata>(negotiated, size);
    PutU32(message.get() + 16, imageId);
    // Ids lie four bytes apart from byte 24, so the tenth fills bytes 60 to 63. Slots without an
    // id stay 0, as do bytes 20 to 23.
    for (std::size_t i = 0; i < itemIds.size(); ++i)
        PutU32(message.get() + 24 + 4 * i, itemIds[i]);
    return Finish<GetMetadata>(std::move(message));
}

std::unique_ptr<SendMessageCommand> BuildGetImageBuffer(ProtocolVersion negotiated, u32 kind,
                                                        const ImageEnumeration::ImageBufferRequestInfo& info,
                                                        u64 requestTimeMs)
{
    // Only these two kinds have a layout below; another value would otherwise be sent as if it
    // were a preview.
    if (kind != kBufferKind_Preview && kind != kBufferKind_Tile)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter,
                                                     L"Vyx ch3 GetImageBuffer: unknown buffer kind."));
    u32 size = 0;
    auto message = NewRequest<GetImageBuffer>(negotiated, size);
    u8* const m = message.get();
    PutU32(m + 16, info.m_imageId);
    PutU32(m + 20, kind);
    // Only a tile carries the rectangles, the scale, the request time and m_value36. For a preview
    // these members of info are ignored and, apart from the scale, their fields stay 0.
    if (kind == kBufferKind_Tile) {
        PutU32(m + 24, info.m_destinationWidth);
        PutU32(m + 28, info.m_destinationHeight);
        PutU32(m + 32, info.m_sourceX);
        PutU32(m + 36, info.m_sourceY);
        PutU32(m + 40, info.m_sourceWidth);
        PutU32(m + 44, info.m_sourceHeight);
        PutF32(m + 48, info.m_scaleFactor);
        PutU64(m + 56, requestTimeMs);
        PutU32(m + 68, info.m_value36);
    } else {
        // Written explicitly, because the zeroed field would mean a scale of 0.0.
        PutF32(m + 48, 1.0f);
    }
    // Used by both kinds; it lies between the eight-byte time at 56 and the tile's word at 68.
    PutU32(m + 64, info.m_formatCode);
    return Finish<GetImageBuffer>(std::move(message));
}

std::unique_ptr<SendMessageCommand> BuildGetImageBuffer(ProtocolVersion negotiated, u32 kind,
                                                        const ImageEnumeration::ImageBufferRequestInfo& info)
{
    // The clock is read only here, so the overload that takes the time produces the same bytes for
    // the same arguments.
    return BuildGetImageBuffer(negotiated, kind, info, GetSystemTimeMs());
}

// One message serves every edit: the word at 20 selects the operation and the one at 24 is its
// argument.
std::unique_ptr<SendMessageCommand> BuildEditImageMetadata(ProtocolVersion negotiated, u32 imageId,
                                                           u32 operation, u32 value)
{
    u32 size = 0;
    auto message = NewRequest<EditImageMetadata>(negotiated, size);
    PutU32(message.get() + 16, imageId);
    PutU32(message.get() + 20, operation);
    PutU32(message.get() + 24, value);
    return Finish<EditImageMetadata>(std::move(message));
}

std::unique_ptr<SendMessageCommand> BuildGetCapabilities(ProtocolVersion negotiated)
{
    u32 size = 0;
    // Nothing follows the common header except zeros; size is needed only as NewRequest's output.
    return Finish<GetCapabilities>(NewRequest<GetCapabilities>(negotiated, size));
}

std::unique_ptr<SendMessageCommand> BuildSetSubscription(ProtocolVersion negotiated, u32 flags, u32 options,
                                                         bool third)
{
    u32 size = 0;
    auto message = NewRequest<SetSubscription>(negotiated, size);
    PutU32(message.get() + 16, flags);
    PutU32(message.get() + 20, options);
    // A single byte, unlike the words before it, so the bytes after it keep their zeros.
    message[24] = third ? 1 : 0;
    return Finish<SetSubscription>(std::move(message));
}

} // namespace ImageEnumerationProtocol

namespace ImageEnumeration {

using ImageEnumerationProtocol::GetF32;
using MessageWire::GetU32;

// The accessors decode the record on each call. Fields follow one another in four-byte steps from
// 0 to 56; the first five are floats, the others unsigned words.
float BasicImageInfo::GetAperture() const { return GetF32(&m_record[0]); }
float BasicImageInfo::GetShutterSpeed() const { return GetF32(&m_record[4]); }
float BasicImageInfo::GetFocusPointX() const { return GetF32(&m_record[8]); }
float BasicImageInfo::GetFocusPointY() const { return GetF32(&m_record[12]); }
float BasicImageInfo::GetFocalLength() const { return GetF32(&m_record[16]); }
u32 BasicImageInfo::GetWhiteBalance() const { return GetU32(&m_record[20]); }
u32 BasicImageInfo::GetCompression() const { return GetU32(&m_record[24]); }
u32 BasicImageInfo::GetValue28() const { return GetU32(&m_record[28]); }
u32 BasicImageInfo::GetOrientation() const { return GetU32(&m_record[32]); }
u32 BasicImageInfo::GetWidth() const { return GetU32(&m_record[36]); }
u32 BasicImageInfo::GetHeight() const { return GetU32(&m_record[40]); }
u32 BasicImageInfo::GetIso() const { return GetU32(&m_record[44]); }
u32 BasicImageInfo::GetRating() const { return GetU32(&m_record[48]); }
u32 BasicImageInfo::GetCaptureTime() const { return GetU32(&m_record[52]); }
u32 BasicImageInfo::GetFileSize() const { return GetU32(&m_record[56]); }

std::string BasicImageInfo::GetFileName() const
{
    const char* name = reinterpret_cast<const char*>(&m_record[60]);
    // Bounded because a name that fills its field has no terminating zero. The record must hold
    // kFileNameSize bytes from byte 60 on.
    return std::string(name, strnlen(name, kFileNameSize));
}

ImageBuffer::~ImageBuffer() = default;

// A void pointer does not carry its type, so the code must be the one the result was delivered
// with; another code would delete it as the wrong type. A new code that delivers a result needs
// its own case, or the default branch leaves the object allocated.
void FreeNotifyResult(ImageEnumNotify code, const void* result)
{
    if (result == nullptr)
        return;
    switch (code) {
    // These three codes share one record type, so they share one delete.
    case kNotify_ImageAdded:
    case kNotify_ImageRemoved:
    case kNotify_ImageChanged:
        delete static_cast<const ImageEnumerationProtocol::ImageListItem*>(result);
        break;
    case kNotify_Metadata:
        delete static_cast<const MetadataItems*>(result);
        break;
    case kNotify_Preview:
    case kNotify_Tile:
        delete static_cast<const ImageBuffer*>(result);
        break;
    case kNotify_BasicImageInfo:
        delete static_cast<const BasicImageInfo*>(result);
        break;
    case kNotify_Capabilities:
        delete static_cast<const Capabilities*>(result);
        break;
    case kNotify_Subscriptions:
        delete static_cast<const SetSubscriptionStruct*>(result);
        break;
    case kNotify_ImageListComplete:
    default:
        // Nothing is delivered with these codes; a pointer here cannot be freed safely.
        break;
    }
}

} // namespace ImageEnumeration

} // namespace Vyx
} // namespace Ovrel
