/*
 * Reads a live view image file: a fixed-layout header that locates the image data and an optional
 * status text by offset. The constructor attaches the package's buffer and runs Validate, which
 * decodes the header, checks it against the file size and stores it only if every check passes.
 * The getters reach that stored header through GetHeader, which repeats the validation only if it
 * has not yet succeeded. Fields added by later header versions come with a bool that tells whether
 * the image really carries them. Dump stands apart and decodes the bytes afresh for the log.
 */
#include "VyxLiveViewImage.h"

#include "VyxMessage.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace LiveView {

using MessageWire::GetU16;
using MessageWire::GetU32;
using Header = LiveViewImageHeader;

namespace {

// Marks a field as unavailable. Read as a float this pattern is a NaN, which compares unequal even
// to itself, so the test has to be made on the raw bits.
constexpr u32 kAllOnes = 0xFFFFFFFFu;

// Copying the bytes keeps the bit pattern without breaking the aliasing rules, as a pointer cast
// would. For example, 0x41C80000 becomes 25.0.
float BitsToFloat(u32 bits)
{
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float GetF32(const u8* bytes)
{
    return BitsToFloat(GetU32(bytes));
}

Header::Rect GetRect(const u8* bytes)
{
    Header::Rect rect;
    rect.m_x = GetU32(bytes);
    rect.m_y = GetU32(bytes + 4);
    rect.m_width = GetU32(bytes + 8);
    rect.m_height = GetU32(bytes + 12);
    return rect;
}

// Logs the reason as the error's detail and throws the container's one validation error.
[[noreturn]] void Refuse(const wchar_t* reason)
{
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidData, L"Invalid live view image file."),
                          L"%ls", reason);
}

// A rectangle lies inside the area; every sum in 64 bits, so a huge x or width cannot wrap into range.
bool CropInside(const Header::Rect& crop, const Header::Area& area)
{
    // The far edge itself is allowed: in an area 1920 wide, x 1900 with width 20 passes and with
    // width 21 fails, while x 1920 passes only with width 0.
    return crop.m_x <= area.m_width && u64(crop.m_x) + crop.m_width <= area.m_width && crop.m_y <= area.m_height &&
           u64(crop.m_y) + crop.m_height <= area.m_height;
}

// A lower bound, not the exact size, so padded pixels are accepted. Mono8 gets its 1 from the
// default case.
u16 MinimumPixelSize(u32 format)
{
    switch (format) {
    case kLiveViewFormat_Rgb24:
        return 3;
    case kLiveViewFormat_Rgb32:
        return 4;
    default:
        return 1;
    }
}

} // namespace

// Reads fixed offsets up to byte 155 without knowing the buffer's length, so the caller must first
// make sure that kHeaderSize_1_4 bytes are there. Every field is read whatever m_headerSize says.
// With a shorter, older header the later fields therefore hold whatever bytes follow it, and the
// versioned getters have to reject them.
Header Header::Decode(const u8* bytes)
{
    Header header;
    header.m_headerMarker = GetU32(bytes);
    header.m_headerSize = GetU16(bytes + 4);
    header.m_majorVersion = bytes[6];
    header.m_minorVersion = bytes[7];
    header.m_imageOffset = GetU32(bytes + 8);
    header.m_imageSize = GetU32(bytes + 12);
    header.m_frameNumber = GetU32(bytes + 16);
    header.m_timestamp = GetU32(bytes + 20);
    header.m_format = GetU32(bytes + 24);
    header.m_width = GetU32(bytes + 28);
    header.m_height = GetU32(bytes + 32);
    header.m_lineSize = GetU32(bytes + 36);
    header.m_pixelSize = GetU16(bytes + 40);
    header.m_orientation = GetU16(bytes + 42);
    header.m_sourceArea.m_width = GetU32(bytes + 44);
    header.m_sourceArea.m_height = GetU32(bytes + 48);
    header.m_sourceCrop = GetRect(bytes + 52);
    header.m_requestedCrop = GetRect(bytes + 68);
    header.m_quality = GetF32(bytes + 84);
    header.m_lightness = GetF32(bytes + 88);
    for (int i = 0; i < 3; ++i)
        header.m_whiteBalance[i] = GetF32(bytes + 92 + 4 * i);
    header.m_colorMode = bytes[104];
    header.m_statusMessageSize = GetU16(bytes + 108);
    header.m_statusMessageOffset = GetU16(bytes + 110);
    // From here on, floating-point values stay as raw bits, so that the unavailable pattern can
    // still be recognised before conversion.
    header.m_cameraAngle = GetU32(bytes + 112);
    header.m_cameraPitch = GetU32(bytes + 116);
    header.m_sensorTemp = GetU32(bytes + 120);
    header.m_integrationTime = GetU32(bytes + 124);
    header.m_analogGain = GetU32(bytes + 128);
    header.m_digitalGainRAW = GetU32(bytes + 132);
    header.m_digitalGainRGB = GetU32(bytes + 136);
    header.m_focusEncoder = GetU32(bytes + 140);
    header.m_focusDistance = GetU32(bytes + 144);
    header.m_compressionStatistic = GetU32(bytes + 148);
    header.m_compressionQuality = GetU32(bytes + 152);
    return header;
}

LiveViewImage::LiveViewImage(const ImageReceivePackage& package) : m_package(package)
{
    // Pointer and size are set together, and only for a package that has data. The pointer leads
    // into the package's buffer, so it is usable only as long as that buffer lives.
    if (!m_package.buffer.IsEmpty() && m_package.size != 0) {
        m_pFileData = m_package.buffer.Get();
        m_fileSize = m_package.size;
    }
    Validate();
}

// Runs its checks once: after a success the flag short-circuits later calls, while a failure
// throws and leaves m_header and the flag untouched. As the constructor calls it, no object comes
// into being around a refused image. Contradictory sizes and positions are refused, whereas merely
// unfamiliar values are logged and let through.
void LiveViewImage::Validate()
{
    if (m_validated)
        return;
    if (m_pFileData == nullptr)
        Universal::ThrowError(
            Universal::ModuleError(Universal::kGeneralError_NotInitialized, L"Live view image not attached."));
    // Must come before Decode, which reads the full 1.4 layout. The minimum applies to the whole
    // file, even when its header declares an older, shorter size.
    if (m_fileSize < Header::kHeaderSize_1_4)
        Refuse(L"Invalid file size");
    const Header h = Header::Decode(m_pFileData);
    const u64 fileSize = m_fileSize;
    if (h.m_headerMarker != Header::kHeaderMarker)
        Refuse(L"Invalid header marker");
    // There is no upper limit here, so a header longer than the known layout is accepted and its
    // extra bytes are ignored.
    if (h.m_headerSize < Header::kHeaderSize_1_0)
        Refuse(L"Invalid header size");
    if (h.m_majorVersion != 1)
        Refuse(L"Unknown version");
    // An image of size 0 may carry any offset here, including 0, since there is no data that could
    // collide with the header.
    if (h.m_imageSize != 0 && h.m_imageOffset < h.m_headerSize)
        Refuse(L"Invalid image offset/size");
    const u64 imageEnd = u64(h.m_imageOffset) + h.m_imageSize;
    // A compressed image may state a size that reaches past the end of the file. Only the other
    // formats are held to the file size here, which is why GetImageDataOffset and GetImageDataSize
    // clamp what they return.
    if (h.m_format != kLiveViewFormat_Compressed && (h.m_imageOffset > fileSize || imageEnd > fileSize))
        Refuse(L"Invalid image offset/size");
    const u64 statusEnd = u64(h.m_statusMessageOffset) + h.m_statusMessageSize;
    if (h.m_statusMessageOffset > fileSize || statusEnd > fileSize)
        Refuse(L"Invalid status message offset/size");
    if (h.m_statusMessageSize != 0) {
        if (h.m_statusMessageOffset < h.m_headerSize)
            Refuse(L"Invalid status message offset/size");
        // Two ranges overlap when the later start lies before the earlier end. An image at 200 to
        // 1000 and a text at 1000 to 1020 only touch, as 1000 < 1000 is false; a text starting at
        // 990 is refused. For a compressed image the stated end counts, even beyond the file.
        if (h.m_imageSize != 0 &&
            std::max<u64>(h.m_imageOffset, h.m_statusMessageOffset) < std::min(imageEnd, statusEnd))
            Refuse(L"Overlap of data fields");
    }
    // Both products are formed in 64 bits so that large dimensions cannot wrap and pass the
    // checks. For Rgb24 at 1920 x 1080 with 3-byte pixels, a line needs 5760 bytes; with that line
    // size the image needs 6220800. Longer, padded lines are fine if the image size covers them.
    const u64 linesBytes = u64(h.m_lineSize) * h.m_height;
    const u64 lineBytes = u64(h.m_width) * h.m_pixelSize;
    switch (h.m_format) {
    case kLiveViewFormat_Rgb24:
    case kLiveViewFormat_Rgb32:
    case kLiveViewFormat_Mono8:
        if (linesBytes > h.m_imageSize)
            Refuse(L"Invalid line size");
        if (lineBytes > h.m_lineSize || h.m_pixelSize < MinimumPixelSize(h.m_format))
            Refuse(L"Invalid pixel size");
        break;
    case kLiveViewFormat_Compressed:
        // Compressed data has no addressable lines or pixels, so both sizes must be 0.
        if (linesBytes > h.m_imageSize || h.m_lineSize != 0)
            Refuse(L"Invalid line size");
        if (h.m_pixelSize != 0)
            Refuse(L"Invalid pixel size");
        break;
    default:
        // An unknown format is still usable as long as its sizes agree with each other; only the
        // minimum pixel size cannot be checked.
        Universal::LogWarning(L"Live view image: unknown format 0x%X", unsigned(h.m_format));
        if (linesBytes > h.m_imageSize)
            Refuse(L"Invalid line size");
        if (lineBytes > h.m_lineSize)
            Refuse(L"Invalid pixel size");
        break;
    }
    if (h.m_colorMode != 1 && h.m_colorMode != 2)
        Universal::LogWarning(L"Live view image: unknown color mode 0x%X", unsigned(h.m_colorMode));
    if (h.m_orientation % 90 != 0)
        Refuse(L"Invalid orientation (not a multiple of 90)");
    // Multiples of 90 beyond a full turn are tolerated because GetOrientation reduces them: 450 is
    // reported as 90.
    if (h.m_orientation > 270)
        Universal::LogWarning(L"Live view image: orientation is %u", unsigned(h.m_orientation));
    // Only a warning, but the crop checks below still apply: along a side of length 0, a crop must
    // have both position and extent 0.
    if (h.m_sourceArea.m_width == 0 || h.m_sourceArea.m_height == 0)
        Universal::LogWarning(L"Live view image: source area is 0");
    if (!CropInside(h.m_sourceCrop, h.m_sourceArea))
        Refuse(L"Invalid source crop");
    if (!CropInside(h.m_requestedCrop, h.m_sourceArea))
        Refuse(L"Invalid requested crop");
    // Stored last, so the getters never see a header that failed a check.
    m_header = h;
    m_validated = true;
}

const Header& LiveViewImage::GetHeader()
{
    Validate();
    return m_header;
}

u32 LiveViewImage::GetFormat() { return GetHeader().m_format; }
bool LiveViewImage::IsCompressed() { return GetHeader().m_format == kLiveViewFormat_Compressed; }
u32 LiveViewImage::GetWidth() { return GetHeader().m_width; }
u32 LiveViewImage::GetHeight() { return GetHeader().m_height; }
u32 LiveViewImage::GetLineSize() { return GetHeader().m_lineSize; }
u32 LiveViewImage::GetPixelSize() { return GetHeader().m_pixelSize; }
// This and GetImageSize return the header's own statements, which for a compressed image may
// exceed the file. To read bytes, use GetImageData with GetImageDataSize instead.
u32 LiveViewImage::GetImageOffset() { return GetHeader().m_imageOffset; }
u32 LiveViewImage::GetImageSize() { return GetHeader().m_imageSize; }

// An offset beyond the file becomes the file size, so the data pointer ends up just past the last
// byte and the data size becomes 0.
u32 LiveViewImage::GetImageDataOffset()
{
    return std::min(GetHeader().m_imageOffset, m_fileSize);
}

u32 LiveViewImage::GetImageDataSize()
{
    // This call has to come first: it validates, so m_header may be read directly below, and its
    // result never exceeds m_fileSize, so the subtraction cannot wrap. In a file of 1000 bytes
    // with offset 200 and a stated size of 5000, the result is 800.
    const u32 offset = GetImageDataOffset();
    return std::min(m_header.m_imageSize, m_fileSize - offset);
}

const u8* LiveViewImage::GetImageData()
{
    return m_pFileData + GetImageDataOffset();
}

Header::Area LiveViewImage::GetSourceArea() { return GetHeader().m_sourceArea; }
Header::Rect LiveViewImage::GetSourceCrop() { return GetHeader().m_sourceCrop; }
Header::Rect LiveViewImage::GetRequestedCrop() { return GetHeader().m_requestedCrop; }
u32 LiveViewImage::GetOrientation() { return GetHeader().m_orientation % 360u; }
u32 LiveViewImage::GetFrameNumber() { return GetHeader().m_frameNumber; }
u32 LiveViewImage::GetTimestamp() { return GetHeader().m_timestamp; }
float LiveViewImage::GetQuality() { return GetHeader().m_quality; }
float LiveViewImage::GetLightness() { return GetHeader().m_lightness; }
u8 LiveViewImage::GetColorMode() { return GetHeader().m_colorMode; }

void LiveViewImage::GetWhiteBalance(float& factor0, float& factor1, float& factor2)
{
    const Header& h = GetHeader();
    factor0 = h.m_whiteBalance[0];
    factor1 = h.m_whiteBalance[1];
    factor2 = h.m_whiteBalance[2];
}

// Built from an explicit length, so the text needs no terminator, may contain zero bytes, and is
// empty when the size is 0.
std::string LiveViewImage::GetStatusMessage()
{
    const Header& h = GetHeader();
    // Validate bounded the text by the file.
    return std::string(reinterpret_cast<const char*>(m_pFileData) + h.m_statusMessageOffset, h.m_statusMessageSize);
}

// Reads m_header without validating. Callers satisfy this by passing a field obtained through
// GetHeader, which is evaluated before this body runs. When the header is too short for the field
// or the bits are all ones, the value becomes a quiet NaN, so a caller that ignores the result
// still cannot take it for a measurement.
bool LiveViewImage::GetVersionedFloat(u32 bits, u32 versionHeaderSize, float& value)
{
    value = BitsToFloat(bits);
    if (m_header.m_headerSize < versionHeaderSize || bits == kAllOnes) {
        value = BitsToFloat(kQuietNaNBits);
        return false;
    }
    return true;
}

// Unlike the float variant, this leaves the raw number in value even when it returns false, so
// callers must test the result. The unavailable marker is a parameter because it differs between
// fields.
bool LiveViewImage::GetVersionedU32(u32 raw, u32 versionHeaderSize, u32 unavailable, u32& value)
{
    value = raw;
    return m_header.m_headerSize >= versionHeaderSize && raw != unavailable;
}

bool LiveViewImage::GetCameraAngle(float& value)
{
    return GetVersionedFloat(GetHeader().m_cameraAngle, Header::kHeaderSize_1_1, value);
}
bool LiveViewImage::GetCameraPitch(float& value)
{
    return GetVersionedFloat(GetHeader().m_cameraPitch, Header::kHeaderSize_1_1, value);
}
bool LiveViewImage::GetSensorTemperature(float& value)
{
    return GetVersionedFloat(GetHeader().m_sensorTemp, Header::kHeaderSize_1_1, value);
}
bool LiveViewImage::GetIntegrationTime(u32& value)
{
    // Here 0 means unavailable, where the other integer fields use all ones.
    return GetVersionedU32(GetHeader().m_integrationTime, Header::kHeaderSize_1_2, 0, value);
}
bool LiveViewImage::GetAnalogGain(float& value)
{
    return GetVersionedFloat(GetHeader().m_analogGain, Header::kHeaderSize_1_2, value);
}
bool LiveViewImage::GetDigitalGainRAW(float& value)
{
    return GetVersionedFloat(GetHeader().m_digitalGainRAW, Header::kHeaderSize_1_2, value);
}
bool LiveViewImage::GetDigitalGainRGB(float& value)
{
    return GetVersionedFloat(GetHeader().m_digitalGainRGB, Header::kHeaderSize_1_2, value);
}
bool LiveViewImage::GetFocusEncoder(u32& value)
{
    return GetVersionedU32(GetHeader().m_focusEncoder, Header::kHeaderSize_1_3, kAllOnes, value);
}
bool LiveViewImage::GetFocusDistance(float& value)
{
    return GetVersionedFloat(GetHeader().m_focusDistance, Header::kHeaderSize_1_3, value);
}
bool LiveViewImage::GetCompressionStatistic(u32& value)
{
    return GetVersionedU32(GetHeader().m_compressionStatistic, Header::kHeaderSize_1_4, kAllOnes, value);
}
bool LiveViewImage::GetCompressionQuality(u32& value)
{
    return GetVersionedU32(GetHeader().m_compressionQuality, Header::kHeaderSize_1_4, kAllOnes, value);
}

// Decodes for itself because GetHeader is not const, and logs a short line instead of throwing
// when there is too little data. Without the flag only the frame, geometry and crop lines appear.
void LiveViewImage::Dump(bool all) const
{
    using Universal::LogInfo;
    if (m_pFileData == nullptr || m_fileSize < Header::kHeaderSize_1_4) {
        LogInfo(L"LVIM <empty>");
        return;
    }
    const Header h = Header::Decode(m_pFileData);
    LogInfo(L"LVIM ------------------------");
    if (all) {
        LogInfo(L"LVIM headerMarker     0x%08X", unsigned(h.m_headerMarker));
        LogInfo(L"LVIM headerSize       %u", unsigned(h.m_headerSize));
        LogInfo(L"LVIM majorVersion     %u", unsigned(h.m_majorVersion));
        LogInfo(L"LVIM minorVersion     %u", unsigned(h.m_minorVersion));
        LogInfo(L"LVIM imageOffset      %u", unsigned(h.m_imageOffset));
        LogInfo(L"LVIM imageSize        %u", unsigned(h.m_imageSize));
        LogInfo(L"LVIM quality          %f", double(h.m_quality));
        LogInfo(L"LVIM lightness        %f", double(h.m_lightness));
        LogInfo(L"LVIM whiteBalance     (%f, %f, %f)", double(h.m_whiteBalance[0]), double(h.m_whiteBalance[1]),
                double(h.m_whiteBalance[2]));
        LogInfo(L"LVIM colorMode        %u", unsigned(h.m_colorMode));
        LogInfo(L"LVIM statusMessage    %u bytes @ %u", unsigned(h.m_statusMessageSize),
                unsigned(h.m_statusMessageOffset));
        // The versioned fields are printed without checking availability: all ones shows up as a
        // NaN, and with an older header the numbers may come from bytes behind it.
        LogInfo(L"LVIM cameraAngle      %f", double(BitsToFloat(h.m_cameraAngle)));
        LogInfo(L"LVIM cameraPitch      %f", double(BitsToFloat(h.m_cameraPitch)));
        LogInfo(L"LVIM sensorTemp.      %f", double(BitsToFloat(h.m_sensorTemp)));
        LogInfo(L"LVIM integrationTime  %u", unsigned(h.m_integrationTime));
        LogInfo(L"LVIM analogGain       %f", double(BitsToFloat(h.m_analogGain)));
        LogInfo(L"LVIM digitalGainRAW   %f", double(BitsToFloat(h.m_digitalGainRAW)));
        LogInfo(L"LVIM digitalGainRGB   %f", double(BitsToFloat(h.m_digitalGainRGB)));
        LogInfo(L"LVIM focusEncoder     %u", unsigned(h.m_focusEncoder));
        LogInfo(L"LVIM focusDistance    %f", double(BitsToFloat(h.m_focusDistance)));
    }
    LogInfo(L"LVIM frameNumber      %u", unsigned(h.m_frameNumber));
    LogInfo(L"LVIM timestamp        %u", unsigned(h.m_timestamp));
    LogInfo(L"LVIM format           0x%X", unsigned(h.m_format));
    LogInfo(L"LVIM width            %u", unsigned(h.m_width));
    LogInfo(L"LVIM height           %u", unsigned(h.m_height));
    LogInfo(L"LVIM lineSize         %u", unsigned(h.m_lineSize));
    LogInfo(L"LVIM pixelSize        %u", unsigned(h.m_pixelSize));
    LogInfo(L"LVIM orientation      %u", unsigned(h.m_orientation));
    LogInfo(L"LVIM sourceArea       %u x %u", unsigned(h.m_sourceArea.m_width), unsigned(h.m_sourceArea.m_height));
    LogInfo(L"LVIM sourceCrop       %u x %u (%u, %u)", unsigned(h.m_sourceCrop.m_width),
            unsigned(h.m_sourceCrop.m_height), unsigned(h.m_sourceCrop.m_x), unsigned(h.m_sourceCrop.m_y));
    LogInfo(L"LVIM requestedCrop    %u x %u (%u, %u)", unsigned(h.m_requestedCrop.m_width),
            unsigned(h.m_requestedCrop.m_height), unsigned(h.m_requestedCrop.m_x), unsigned(h.m_requestedCrop.m_y));
    LogInfo(L"LVIM ------------------------");
}

} // namespace LiveView
} // namespace Vyx
} // namespace Ovrel
