// The protocol library's plain records and enums that the C-level interface passes by value:
// defined here once, used by the protocol library under its own names. Plain data; no locking.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Ovrel {
namespace Vyx {

namespace RecordDetail {
inline std::uint32_t ReadU32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
} // namespace RecordDetail

// ---------------------------------------------------------------------------------------------
// Image enumeration (channel 3)
// ---------------------------------------------------------------------------------------------
namespace ImageEnumerationProtocol {

// The status of a reply that succeeded; any other value is the camera's failure code.
constexpr std::uint32_t kStatus_Success = 0x67000001u;

// Image format codes of the image-buffer request and item header.
enum EnumImageFormatCode : std::uint32_t {
    kImageFormat_Default = 1, // what an image buffer holds until its item header arrives
    kImageFormat_Jpeg = 2,
    kImageFormat_Rgb24 = 4
};

// Subscription flags of SetSubscription and of the subscriptions reply.
enum EnumSetSubscriptionFlags : std::uint32_t {
    kSubscription_None = 0,
    kSubscription_PreviewImages = 0x1
};

// Subscription options: the preview image format of a subscription.
enum EnumSubscriptionOptions : std::uint32_t {
    kSubscriptionOption_Jpeg = 1,
    kSubscriptionOption_Rgb24 = 2
};

} // namespace ImageEnumerationProtocol

namespace ImageEnumeration {

// The status part of every result.
struct AssembleStatus {
    std::uint32_t m_status = 0;         // the camera's status (kStatus_Success) or the id of a CommonError
    std::uint32_t m_localErrorBits = 0; // ImageEnumeration::EnumLocalError
    std::uint32_t m_id = 0;             // the image id of the assembly header
    bool m_complete = false;            // the last message arrived and nothing failed

    bool IsSuccess() const
    {
        return m_status == ImageEnumerationProtocol::kStatus_Success && m_localErrorBits == 0;
    }
};

// The camera's image-enumeration capabilities: an image of the 56-byte reply header as the library
// rebuilds it, read through the accessors (little-endian), and the status part.
struct Capabilities : AssembleStatus {
    static constexpr std::uint32_t kImageSize = 56;

    std::array<std::uint8_t, kImageSize> m_header{};

    std::uint32_t GetValue32() const { return RecordDetail::ReadU32(&m_header[32]); } // always 1
    std::uint32_t GetTileDimension1() const { return RecordDetail::ReadU32(&m_header[36]); }
    std::uint32_t GetTileDimension2() const { return RecordDetail::ReadU32(&m_header[40]); }
    std::uint32_t GetValue3() const { return RecordDetail::ReadU32(&m_header[44]); }
    std::uint32_t GetValue4() const { return RecordDetail::ReadU32(&m_header[48]); }
    // bit 0: preview subscriptions supported
    std::uint32_t GetFlags() const { return RecordDetail::ReadU32(&m_header[52]); }
};

// The subscriptions in force after a SetSubscription: an image of the 40-byte reply header, read
// through the accessors, and the status part.
struct SetSubscriptionStruct : AssembleStatus {
    static constexpr std::uint32_t kImageSize = 40;

    std::array<std::uint8_t, kImageSize> m_header{};

    // EnumSetSubscriptionFlags
    std::uint32_t GetSubscriptionFlags() const { return RecordDetail::ReadU32(&m_header[32]); }
    // EnumSubscriptionOptions
    std::uint32_t GetSubscriptionOptions() const { return RecordDetail::ReadU32(&m_header[36]); }
};

// What callers fill to ask for a preview or a tile. A preview reads only the image id and the
// format code.
struct ImageBufferRequestInfo {
    std::uint32_t m_imageId = 0;
    std::uint32_t m_sourceX = 0; // the tile's source region, sent at +32 to +47
    std::uint32_t m_sourceY = 0;
    std::uint32_t m_sourceWidth = 0;
    std::uint32_t m_sourceHeight = 0;
    std::uint32_t m_destinationWidth = 0;  // sent at +24
    std::uint32_t m_destinationHeight = 0; // sent at +28
    float m_scaleFactor = 1.0f;            // of a tile
    std::uint32_t m_formatCode = ImageEnumerationProtocol::kImageFormat_Default;
    std::uint32_t m_value36 = 0; // a tile parameter passed through, sent at +68
};

} // namespace ImageEnumeration

// ---------------------------------------------------------------------------------------------
// Live view (channel 5)
// ---------------------------------------------------------------------------------------------
namespace LiveView {

// The live view control state (one byte on the wire).
enum EnumLiveViewState : std::uint32_t {
    kLiveViewState_Stopped = 0,
    kLiveViewState_Running = 1,
    kLiveViewState_Paused = 2
};

// A field that only some message-protocol versions carry. Whether it is meaningful follows from
// the negotiated version; a field the version lacks keeps 0. m_text is the message of the error
// raised when an operation needs the field under a version without it (a constant text).
template <typename T>
struct VersionedValue {
    T m_value{};
    const wchar_t* m_text = L"";

    VersionedValue() = default;
    explicit VersionedValue(const wchar_t* text) : m_text(text) {}
};

constexpr const wchar_t* kMinCompQualityText = L"minCompQuality not available in this version";
constexpr const wchar_t* kMaxCompQualityText = L"maxCompQuality not available in this version";
constexpr const wchar_t* kConfigIdText = L"configID not available in this version";
constexpr const wchar_t* kCompQualityText = L"compQuality not available in this version";

// The live view capabilities the camera reports.
struct Capabilities {
    std::uint32_t m_flags = 0; // bit 0: the camera accepts a white balance point
    std::uint32_t m_sourceAreaWidth = 0;
    std::uint32_t m_sourceAreaHeight = 0;
    std::uint32_t m_maxDimension = 0;
    float m_qualityMin = 0.0f; // the smaller of the two quality values the camera reports
    float m_qualityMax = 0.0f;
    float m_lightnessMin = 0.0f;
    float m_lightnessMax = 0.0f;
    std::uint32_t m_formatMask = 0; // bit 16 (0x10000): the compressed format
    std::uint8_t m_colorMask = 0;
    VersionedValue<std::uint8_t> m_minCompQuality{kMinCompQualityText}; // protocol 1.2 and later
    VersionedValue<std::uint8_t> m_maxCompQuality{kMaxCompQualityText}; // protocol 1.2 and later
    bool m_compressedFormatSupported = false;                           // format mask bit 16

    static constexpr std::uint32_t kFlag_WhiteBalancePoint = 0x1;
    static constexpr std::uint32_t kFormatMask_Compressed = 0x10000;
};

} // namespace LiveView

// ---------------------------------------------------------------------------------------------
// Camera
// ---------------------------------------------------------------------------------------------

// The kinds of the camera's subscription callback (the camera calls them SubscriptionNotifications).
enum CameraSubscriptionNotifications : std::uint32_t {
    kSubscription_ImageEnumeration = 0, // payload: const ImageEnumeration::SetSubscriptionStruct*
    kSubscription_LiveViewState = 1     // payload: the new LiveView::EnumLiveViewState
};

} // namespace Vyx
} // namespace Ovrel
