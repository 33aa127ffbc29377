// The image-enumeration channel's wire protocol: the requests the library sends, the reply, assembly
// and item headers it reads, and the result records in which assembled replies reach the receiver.
#pragma once

#include "VyxMessage.h"
#include "VyxProtocolVersion.h"

#include "OvrelPlatformSync.h"

// Records that the C-level interface also carries (AssembleStatus, Capabilities,
// SetSubscriptionStruct, ImageBufferRequestInfo, the format and subscription enums).
#include "Ambrel/ProtocolRecords.h"

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {

// ---------------------------------------------------------------------------------------------
// Message kinds, wire formats and request builders (class 0x67). Offsets are from the start of the
// message, the 16-byte common header included; all fields little-endian.
// ---------------------------------------------------------------------------------------------
namespace ImageEnumerationProtocol {

// The failure recorded for a CommonError whose id is kStatus_Success: an error message cannot
// report a success.
constexpr u32 kStatus_UnexpectedStatus = 0x67000020u;

// A reply's type is its request's type with this bit set.
constexpr u8 kReplyTypeBit = 0x80;

// Buffer kinds of GetImageBuffer and of the image-buffer item header.
enum EnumBufferKind : u32 {
    kBufferKind_Preview = 1,
    kBufferKind_Tile = 2
};

// Operations of EditImageMetadata.
enum EnumEditOperation : u32 {
    kEditOperation_Rate = 1,
    kEditOperation_Delete = 2
};

// Flags of the image-list reply (u32 at +32).
enum EnumImageListFlags : u32 {
    kImageList_PartOfFullList = 0x2, // a result with it starts by emptying the list; items are appended
    kImageList_FullList = 0x4,       // a result with it starts by emptying the list
    kImageList_ImageAdded = 0x20,    // items are appended
    kImageList_ImageRemoved = 0x40,  // the entry with the item's id is removed
    kImageList_ImageChanged = 0x100  // the entry with the item's id is replaced in place
};

// Assembly flags (u32 at +0 of the assembly header).
enum EnumAssemblyFlags : u32 {
    kAssembly_FirstMessage = 0x1,  // the message starts a new result
    kAssembly_LastMessage = 0x2,   // the message is the last one of its result
    kAssembly_ContinuesItem = 0x4  // metadata: the first item continues the previous message's last
};

// ----- Requests: header only, messageSize equal to the header size. -----

struct GetImageList {
    static constexpr u8 kType = 0x01;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 20}};
    static constexpr const wchar_t* kDescription = L"GetImageList";
    static constexpr u32 kListValue = 10; // the u32 at +16, always this value
};

struct BasicImageInfo {
    static constexpr u8 kType = 0x02;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 20}};
    static constexpr const wchar_t* kDescription = L"BasicImageInfo";
};

struct GetMetadata {
    static constexpr u8 kType = 0x03;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 64}};
    static constexpr const wchar_t* kDescription = L"GetMetadata";
    static constexpr std::size_t kMaxIds = 10; // slots at +24, unused ones zero
};

struct GetImageBuffer {
    static constexpr u8 kType = 0x04;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 80}};
    static constexpr const wchar_t* kDescription = L"GetImageBuffer";
};

struct EditImageMetadata {
    static constexpr u8 kType = 0x05; // no reply kind of its own
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 28}};
    static constexpr const wchar_t* kDescription = L"EditImageMetadata";
};

struct GetCapabilities {
    static constexpr u8 kType = 0x06;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 16}};
    static constexpr const wchar_t* kDescription = L"GetCapabilities";
};

struct SetSubscription {
    static constexpr u8 kType = 0x07;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 28}};
    static constexpr const wchar_t* kDescription = L"SetSubscription";
};

// ----- Replies: where the assembly header and the kind's own fields sit. -----

struct ImageListMessageHeader {
    static constexpr u8 kType = 0x81;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 56}};
    static constexpr u32 kAssemblyHeaderOffset = 16;
    static constexpr u32 kOffset_ListFlags = 32;
};

struct BasicImageInfoMessageHeader {
    static constexpr u8 kType = 0x82;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 32}};
    static constexpr u32 kAssemblyHeaderOffset = 16;
};

struct MetadataMessageHeader {
    static constexpr u8 kType = 0x83;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 40}};
    static constexpr u32 kAssemblyHeaderOffset = 20;
    static constexpr u32 kOffset_ItemHeaderSize = 36; // u16, 20
};

struct ImageBufferMessageHeader {
    static constexpr u8 kType = 0x84;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 64}};
    static constexpr u32 kOffset_Value16 = 16;      // u64, copied into the result
    static constexpr u32 kOffset_Value32 = 32;      // u32, copied into the result
    static constexpr u32 kOffset_RunningValue = 36; // u32, summed over the result's messages
    static constexpr u32 kOffset_Value40 = 40;      // u32, copied into the result
    static constexpr u32 kAssemblyHeaderOffset = 44;
    static constexpr u32 kOffset_ItemHeaderSize = 60; // u16, 56
};

struct CapabilitiesMessageHeader {
    static constexpr u8 kType = 0x86;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 56}};
    static constexpr u32 kAssemblyHeaderOffset = 16;
    static constexpr u32 kOffset_Value32 = 32;       // not read; the result always holds 1 there
    static constexpr u32 kOffset_TileDimension1 = 36;
    static constexpr u32 kOffset_TileDimension2 = 40; // dimension 1 x 2: most pixels of one tile
    static constexpr u32 kOffset_Value3 = 44;
    static constexpr u32 kOffset_Value4 = 48;
    static constexpr u32 kOffset_Flags = 52;         // bit 0: preview subscriptions supported
};

struct SetSubscriptionsMessageHeader {
    static constexpr u8 kType = 0x87;
    static constexpr HeaderSizeRow kHeaderSizes[] = {{1, 0, 40}};
    static constexpr u32 kAssemblyHeaderOffset = 16;
    static constexpr u32 kOffset_Flags = 32;   // EnumSetSubscriptionFlags in force
    static constexpr u32 kOffset_Options = 36; // EnumSubscriptionOptions in force
};

// The 16 bytes inside every reply header that tie its message to a result.
struct AssemblyHeader {
    static constexpr u32 kSize = 16;

    u32 m_flags = 0;      // EnumAssemblyFlags
    u32 m_status = 0;     // kStatus_Success or the camera's failure code
    u32 m_dataOffset = 0; // where, inside the result's data, this message's first item's data go
    u32 m_id = 0;         // the image id the result belongs to

    // Reads kSize bytes at bytes.
    static AssemblyHeader Decode(const u8* bytes);
};

// One entry of the camera's image list (24 bytes on the wire), kept in the stored list and handed
// up as it is.
struct ImageListItem {
    static constexpr u32 kSize = 24;
    static constexpr std::size_t kFileNameSize = 14;

    u32 m_imageId = 0;
    u32 m_date = 0;
    u8 m_byte8 = 0; // not interpreted
    // NUL-terminated: its last byte is always 0, so at most 13 characters.
    char m_fileName[kFileNameSize] = {};
    u8 m_storageDevice = 0; // device mask

    // Reads kSize bytes at bytes; the last file-name byte is set to 0.
    static ImageListItem Decode(const u8* bytes);
    // The file name up to its NUL.
    std::string GetFileName() const;
};

// The 20-byte header in front of each metadata item's data.
struct MetadataItemHeader {
    static constexpr u32 kSize = 20;

    u32 m_itemId = 0;
    u32 m_byteCount = 0; // bytes of data that follow (possibly split over messages)

    static MetadataItemHeader Decode(const u8* bytes);
};

// The 56-byte header in front of an image buffer's data.
struct ImageBufferItemHeader {
    static constexpr u32 kSize = 56;
    static constexpr u32 kOffset_ScaleFactor = 44;

    u32 m_kind = 0; // EnumBufferKind
    u32 m_dataSize = 0;
    u32 m_destinationWidth = 0;
    u32 m_destinationHeight = 0;
    u32 m_sourceOffsetX = 0;
    u32 m_sourceOffsetY = 0;
    u32 m_sourceWidth = 0;
    u32 m_sourceHeight = 0;
    u32 m_formatCode = 0; // EnumImageFormatCode
    float m_scaleFactor = 0.0f;

    static ImageBufferItemHeader Decode(const u8* bytes);
};

} // namespace ImageEnumerationProtocol

// ---------------------------------------------------------------------------------------------
// The image-enumeration agent's result records, request parameters and notification codes. The
// agent exposes them under its own name (ImageEnumerationAgent::BasicImageInfo and so on).
// ---------------------------------------------------------------------------------------------
namespace ImageEnumeration {

// The code a result is delivered with; it tells the receiver the type of the result it now owns.
enum ImageEnumNotify : u32 {
    kNotify_ImageAdded = 1,        // ImageListItem
    kNotify_ImageRemoved = 2,      // ImageListItem
    kNotify_ImageListComplete = 3, // no result (null)
    kNotify_ImageChanged = 4,      // ImageListItem
    kNotify_Metadata = 5,          // MetadataItems
    kNotify_Preview = 6,           // ImageBuffer
    kNotify_Tile = 7,              // ImageBuffer
    kNotify_BasicImageInfo = 8,    // BasicImageInfo
    kNotify_Capabilities = 9,      // Capabilities
    kNotify_Subscriptions = 10     // SetSubscriptionStruct
};

// Local error bits of a result: failures found by the receiving side. A result carries one of
// these values, never a combination.
enum EnumLocalError : u32 {
    kLocalError_None = 0,
    kLocalError_ItemRejected = 2,     // an item header was refused
    kLocalError_BadDataOffset = 4,    // the data offset lies outside the result's data
    kLocalError_Superseded = 8,       // a new result began before this one was complete
    kLocalError_HeaderNotReceived = 16,
    kLocalError_DataNotReceived = 32, // item data could not be read or had nowhere to go
    kLocalError_Exception = 64        // a standard exception escaped the assembly
};

// Basic information of one image: the 76-byte record as the camera sent it, read through the
// accessors (little-endian), and the status part.
struct BasicImageInfo : AssembleStatus {
    static constexpr u32 kRecordSize = 76;
    static constexpr std::size_t kFileNameSize = 16;

    std::array<u8, kRecordSize> m_record{};

    float GetAperture() const;       // APEX value
    float GetShutterSpeed() const;   // APEX value
    float GetFocusPointX() const;
    float GetFocusPointY() const;
    float GetFocalLength() const;    // millimetres
    u32 GetWhiteBalance() const;
    u32 GetCompression() const;      // of the camera's raw file format
    u32 GetValue28() const;          // not interpreted
    u32 GetOrientation() const;
    u32 GetWidth() const;
    u32 GetHeight() const;
    u32 GetIso() const;
    u32 GetRating() const;
    u32 GetCaptureTime() const;      // seconds since the Unix epoch
    u32 GetFileSize() const;
    // The 16-byte name field up to its first NUL, all 16 bytes when it has none.
    std::string GetFileName() const;
};

// One metadata item and its data.
struct MetadataItem {
    u32 m_itemId = 0;
    std::vector<u8> m_data;
};

// The metadata items of one image, in arrival order.
struct MetadataItems : AssembleStatus {
    std::vector<MetadataItem> m_items;
};

// The stored image list; one lives as long as the image-list factory and is never handed up.
// m_mutex guards m_list.
struct ImageListWrapper : AssembleStatus {
    Platform::Mutex_Cpp m_mutex;
    std::list<ImageEnumerationProtocol::ImageListItem> m_list;
};

// A preview or a tile.
class ImageBuffer : public AssembleStatus {
public:
    ImageBuffer() = default;
    virtual ~ImageBuffer();

    // The first image byte (null when there are none) and the number of bytes.
    const u8* Data() const { return m_data.empty() ? nullptr : m_data.data(); }
    std::size_t DataSize() const { return m_data.size(); }

    u32 m_destinationHeight = 0;
    u32 m_destinationWidth = 0;
    u32 m_sourceOffsetX = 0;
    u32 m_sourceOffsetY = 0;
    u32 m_sourceHeight = 0;
    u32 m_sourceWidth = 0;
    float m_scaleFactor = 0.0f;
    u32 m_formatCode = ImageEnumerationProtocol::kImageFormat_Default;
    u32 m_kind = 0;             // ImageEnumerationProtocol::EnumBufferKind
    u64 m_value16 = 0;          // reply header +16
    u64 m_receiveTimeMs = 0;    // system clock, ms since the Unix epoch, when the last message came
    u32 m_value32 = 0;          // reply header +32
    u32 m_value40 = 0;          // reply header +40
    u32 m_runningTotal = 0;     // sum of reply header +36 over the result's messages
    std::vector<u8> m_data;
};

// Frees a result delivered with code (null is fine; code 3 carries nothing). For receivers that
// hold the pointer untyped.
void FreeNotifyResult(ImageEnumNotify code, const void* result);

} // namespace ImageEnumeration

// ---------------------------------------------------------------------------------------------
// Request builders. Each returns the whole message in a command that owns it (description: the
// kind's text, no send time-out). negotiated is the channel's negotiated version; a major below 1
// throws ModuleError 0x015E001D "Vyx feature not supported!" before anything is built. Any thread.
// ---------------------------------------------------------------------------------------------
namespace ImageEnumerationProtocol {

std::unique_ptr<SendMessageCommand> BuildGetImageList(ProtocolVersion negotiated);
std::unique_ptr<SendMessageCommand> BuildBasicImageInfo(ProtocolVersion negotiated, u32 imageId);
// At most GetMetadata::kMaxIds ids (more: ModuleError 0x00650001).
std::unique_ptr<SendMessageCommand> BuildGetMetadata(ProtocolVersion negotiated, u32 imageId,
                                                     const std::vector<u32>& itemIds);
// kind must be a preview or a tile (else ModuleError 0x00650001). requestTimeMs is sent at +56 for a
// tile: the system clock's milliseconds since the Unix epoch at the time of the request.
std::unique_ptr<SendMessageCommand> BuildGetImageBuffer(ProtocolVersion negotiated, u32 kind,
                                                        const ImageEnumeration::ImageBufferRequestInfo& info,
                                                        u64 requestTimeMs);
// The same, with the current time.
std::unique_ptr<SendMessageCommand> BuildGetImageBuffer(ProtocolVersion negotiated, u32 kind,
                                                        const ImageEnumeration::ImageBufferRequestInfo& info);
std::unique_ptr<SendMessageCommand> BuildEditImageMetadata(ProtocolVersion negotiated, u32 imageId,
                                                           u32 operation, u32 value);
std::unique_ptr<SendMessageCommand> BuildGetCapabilities(ProtocolVersion negotiated);
std::unique_ptr<SendMessageCommand> BuildSetSubscription(ProtocolVersion negotiated, u32 flags, u32 options,
                                                         bool third);

// The system clock's milliseconds since the Unix epoch.
u64 GetSystemTimeMs();

// Little-endian helpers for the fields this channel has beyond those of the message layer.
u64 GetU64(const u8* bytes);
void PutU64(u8* bytes, u64 value);
float GetF32(const u8* bytes);
void PutF32(u8* bytes, float value);

} // namespace ImageEnumerationProtocol

} // namespace Vyx
} // namespace Ovrel
