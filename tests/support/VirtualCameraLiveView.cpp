// The camera's live view content: LVIM files and the class-105 messages, field by field from the tables.
#include "VirtualCameraLiveView.h"

#include "CameraBytes.h"
#include "VirtualCameraMessages.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Builds LVIM files and class-105 messages as bytes at fixed offsets, and takes the host's
// requests apart. A file takes shape in an LvimFile: MakeLvimFile fills it consistently,
// AppendLvimStatus can add a text, ApplyLvimFault can break one of its rules, and EncodeLvim turns
// the result into bytes. That order matters, because the text and the faults are placed from the
// sizes and offsets already set. Messages keep no such state: the encoders write straight from
// their arguments, and the decoders read fields only after IsRequest has accepted the type and the
// sizes.
uint16_t LvimHeaderSize(uint8_t minor)
{
    static const uint16_t kSizes[] = {112, 124, 140, 148, 156};
    // A minor above 4 gets the 1.4 size of 156, which keeps the index inside the table.
    return kSizes[std::min<uint8_t>(minor, 4)];
}

namespace {

uint32_t BytesPerPixel(uint32_t format)
{
    switch (format) {
    case kLvimRgb24:
        return 3;
    case kLvimRgb32:
        return 4;
    // Makes pixel and line size 0 in MakeLvimFile, which is why a compressed image takes its size
    // from imageBytes instead.
    case kLvimCompressed:
        return 0;
    default:
        return 1;
    }
}

uint16_t MinimumPixelSize(uint32_t format)
{
    // Unlike BytesPerPixel, this gives 1 for a compressed image, so one below the minimum is 0 and
    // doesn't wrap.
    return format == kLvimRgb32 ? 4 : format == kLvimRgb24 ? 3 : 1;
}

void PutRect(uint8_t* p, const uint32_t (&rect)[4])
{
    for (int i = 0; i < 4; ++i)
        Put32(p + 4 * i, rect[i]);
}

// Copies what of the bytes fits in the file at the offset.
void PutClipped(std::vector<uint8_t>& out, uint32_t offset, const uint8_t* bytes, std::size_t size)
{
    // Has to come before the subtraction below, which would wrap for an offset beyond the end.
    // FileTooShort leads here: the file has 155 bytes and its image starts at 156.
    if (offset >= out.size())
        return;
    std::copy(bytes, bytes + std::min<std::size_t>(size, out.size() - offset), out.begin() + offset);
}

} // namespace

LvimFile MakeLvimFile(uint32_t format, uint32_t width, uint32_t height, uint8_t minor, uint32_t imageBytes)
{
    LvimFile file;
    file.minorVersion = minor;
    file.headerSize = LvimHeaderSize(minor);
    file.format = format;
    file.width = width;
    file.height = height;
    file.pixelSize = uint16_t(BytesPerPixel(format));
    // For 4 x 2 pixels of kLvimRgb24, pixelSize is 3, lineSize 12, imageSize 24 and fileSize 180.
    file.lineSize = width * file.pixelSize;
    // Only the declared header size follows the version. A 1.0 file declares 112 bytes, yet its
    // image still starts at 156, behind the fields of the later versions.
    file.imageOffset = kLvimHeaderBytes;
    file.imageSize = format == kLvimCompressed ? imageBytes : file.lineSize * height;
    file.image.resize(file.imageSize);
    // Byte i is i * 7 + 3, which repeats every 256 bytes: the first period is made, the rest copied
    // from what is there (frames of megabytes are made for every frame sent).
    const std::size_t period = std::min<std::size_t>(256, file.image.size());
    for (std::size_t i = 0; i < period; ++i)
        file.image[i] = uint8_t(i * 7 + 3);
    // Each pass doubles what is there, so source and target never overlap: 1000 bytes grow from
    // 256 to 512, then by the last 488. Until that last pass done is a multiple of 256, which
    // keeps the pattern in step. An empty image skips both loops.
    for (std::size_t done = period; done < file.image.size();) {
        const std::size_t count = std::min(done, file.image.size() - done);
        std::copy(file.image.begin(), file.image.begin() + count, file.image.begin() + done);
        done += count;
    }
    file.fileSize = file.imageOffset + file.imageSize;
    if (format == kLvimCompressed) {
        file.compressionStatistic = 40;
        file.compressionQuality = 80;
    }
    return file;
}

void AppendLvimStatus(LvimFile& file, const std::string& text)
{
    file.status = text;
    // The text never starts inside the 156 header bytes, even if the image ends before them. Five
    // characters behind an image that ends at 180 give offset 180 and a fileSize of 185.
    file.statusOffset = uint16_t(std::max<uint32_t>(file.imageOffset + file.imageSize, kLvimHeaderBytes));
    file.statusSize = uint16_t(text.size());
    file.fileSize = file.statusOffset + file.statusSize;
}

std::vector<uint8_t> EncodeLvim(const LvimFile& f)
{
    // Zeroed first, so the bytes no field covers, 105 to 107, go out as 0. The fields of later
    // versions are written whatever minorVersion says.
    uint8_t h[kLvimHeaderBytes] = {};
    Put32(h, f.marker);
    Put16(h + 4, f.headerSize);
    h[6] = f.majorVersion;
    h[7] = f.minorVersion;
    Put32(h + 8, f.imageOffset);
    Put32(h + 12, f.imageSize);
    Put32(h + 16, f.frameNumber);
    Put32(h + 20, f.timestamp);
    Put32(h + 24, f.format);
    Put32(h + 28, f.width);
    Put32(h + 32, f.height);
    Put32(h + 36, f.lineSize);
    Put16(h + 40, f.pixelSize);
    Put16(h + 42, f.orientation);
    Put32(h + 44, f.sourceArea[0]);
    Put32(h + 48, f.sourceArea[1]);
    PutRect(h + 52, f.sourceCrop);
    PutRect(h + 68, f.requestedCrop);
    PutF32(h + 84, f.quality);
    PutF32(h + 88, f.lightness);
    for (int i = 0; i < 3; ++i)
        PutF32(h + 92 + 4 * i, f.whiteBalance[i]);
    h[104] = f.colorMode;
    Put16(h + 108, f.statusSize);
    Put16(h + 110, f.statusOffset);
    Put32(h + 112, f.cameraAngle);
    Put32(h + 116, f.cameraPitch);
    Put32(h + 120, f.sensorTemp);
    Put32(h + 124, f.integrationTime);
    Put32(h + 128, f.analogGain);
    Put32(h + 132, f.digitalGainRAW);
    Put32(h + 136, f.digitalGainRGB);
    Put32(h + 140, f.focusEncoder);
    Put32(h + 144, f.focusDistance);
    Put32(h + 148, f.compressionStatistic);
    Put32(h + 152, f.compressionQuality);

    // The length comes from fileSize alone, not from the contents: bytes that no part reaches stay
    // 0, and parts that reach further are cut.
    std::vector<uint8_t> out(f.fileSize, 0);
    PutClipped(out, 0, h, sizeof h);
    // Later parts overwrite earlier ones. An image moved to one below the header size replaces
    // header bytes, and an overlapping status text replaces the image's last byte.
    PutClipped(out, f.imageOffset, f.image.data(), f.image.size());
    PutClipped(out, f.statusOffset, reinterpret_cast<const uint8_t*>(f.status.data()), f.status.size());
    return out;
}

void ApplyLvimFault(LvimFile& f, LvimFault fault)
{
    // Each case works from the current fields, so the file has to be complete, status text
    // included, before this call. The numbers below are for the 4 x 2 kLvimRgb24 file with
    // fileSize 180 and no text.
    switch (fault) {
    case LvimFault::None:
        break;
    case LvimFault::FileTooShort:
        f.fileSize = kLvimHeaderBytes - 1;
        break;
    case LvimFault::BadMarker:
        f.marker = 0x4E49564Cu;
        break;
    case LvimFault::HeaderSizeTooSmall:
        f.headerSize = 111;
        break;
    case LvimFault::UnknownMajor:
        f.majorVersion = 2;
        break;
    case LvimFault::ImageBeforeHeader:
        // An empty image would have no byte to place before the header, so it counts as at least
        // one.
        f.imageSize = std::max<uint32_t>(f.imageSize, 1);
        f.imageOffset = f.headerSize - 1u;
        break;
    case LvimFault::ImagePastFile:
        // Gives 180 - 156 + 1 = 25, an end at 181. Only the declared size changes; the image
        // vector keeps its 24 bytes. With a status text, the image is declared to run past that
        // too.
        f.imageSize = f.fileSize - f.imageOffset + 1;
        break;
    case LvimFault::StatusPastFile:
        // Without a text the size becomes 1, since an empty one has no byte to misplace. The
        // offset is then 180 - 1 + 1 = 180 and the end 181.
        f.statusSize = std::max<uint16_t>(f.statusSize, 1);
        f.statusOffset = uint16_t(f.fileSize - f.statusSize + 1);
        break;
    case LvimFault::StatusBeforeHeader:
        f.statusSize = std::max<uint16_t>(f.statusSize, 1);
        f.statusOffset = uint16_t(f.headerSize - 1);
        break;
    case LvimFault::StatusOverlapsImage:
        f.statusSize = std::max<uint16_t>(f.statusSize, 1);
        // 156 + 24 - 1 = 179, the image's last byte.
        f.statusOffset = uint16_t(f.imageOffset + f.imageSize - 1);
        f.fileSize = std::max<uint32_t>(f.fileSize, f.statusOffset + f.statusSize);
        break;
    case LvimFault::LineSizeTooLarge:
        // 12 * 2 - 1 = 23, one byte less than the two lines need.
        f.imageSize = f.lineSize * f.height - 1;
        break;
    case LvimFault::PixelSizeTooLarge:
        // 4 * 3 - 1 = 11. The image size stays at 24, which still covers two lines of 11, so the
        // line size rule is the only one broken.
        f.lineSize = f.width * f.pixelSize - 1;
        f.imageSize = std::max(f.imageSize, f.lineSize * f.height);
        break;
    case LvimFault::PixelSizeTooSmall:
        f.pixelSize = uint16_t(MinimumPixelSize(f.format) - 1);
        break;
    case LvimFault::CompressedLineSize:
        // Breaks a rule only in a file made with kLvimCompressed, where line and pixel size are 0;
        // the same holds for the next case.
        f.lineSize = 1;
        break;
    case LvimFault::CompressedPixelSize:
        f.pixelSize = 1;
        break;
    case LvimFault::BadOrientation:
        f.orientation = 45;
        break;
    case LvimFault::SourceCropTooWide:
        // The width is counted from the crop's own x, so the right edge lands one beyond the area
        // wherever the crop starts: 640 - 0 + 1 = 641.
        f.sourceCrop[2] = f.sourceArea[0] - f.sourceCrop[0] + 1;
        break;
    case LvimFault::RequestedCropTooHigh:
        f.requestedCrop[3] = f.sourceArea[1] - f.requestedCrop[1] + 1;
        break;
    }
}

std::vector<uint8_t> EncodeCapabilitiesMessage(const CameraLiveViewCapabilities& c, LiveViewVersion version)
{
    std::vector<uint8_t> message(56, 0);
    uint8_t* p = message.data();
    Put32(p + 16, c.flags);
    Put32(p + 20, c.sourceWidth);
    Put32(p + 24, c.sourceHeight);
    Put32(p + 28, c.maxDimension);
    PutF32(p + 32, c.qualityA);
    PutF32(p + 36, c.qualityB);
    PutF32(p + 40, c.lightnessA);
    PutF32(p + 44, c.lightnessB);
    Put32(p + 48, c.formatMask);
    p[52] = c.colorMask;
    // The message has 56 bytes in every version; before 1.2 these two bytes stay 0.
    if (version.AtLeast(1, 2)) {
        p[53] = c.minCompQuality;
        p[54] = c.maxCompQuality;
    }
    EncodeMessageHeader(kClassLiveView, kTypeLvCapabilities, 56, 56, p);
    return message;
}

namespace {

// SetConfiguration and ConfigMessage share one layout: 56 bytes, 60 from 1.2 on.
std::vector<uint8_t> EncodeConfig(uint8_t type, const CameraLiveViewConfig& c, LiveViewVersion version)
{
    // Only compQuality at offset 56 needs the longer form. configId fits at 54, so a 1.1 message
    // carries it and still has 56 bytes.
    const uint16_t size = version.AtLeast(1, 2) ? 60 : 56;
    std::vector<uint8_t> message(size, 0);
    uint8_t* p = message.data();
    EncodeMessageHeader(kClassLiveView, type, size, size, p);
    Put32(p + 16, c.flags);
    Put32(p + 20, c.cropX);
    Put32(p + 24, c.cropY);
    Put32(p + 28, c.cropWidth);
    Put32(p + 32, c.cropHeight);
    Put32(p + 36, c.preferredMaxDimension);
    PutF32(p + 40, c.quality);
    PutF32(p + 44, c.lightness);
    Put32(p + 48, c.format);
    p[52] = c.colorMode;
    p[53] = c.noDownsample;
    if (version.AtLeast(1, 1))
        Put16(p + 54, c.configId);
    if (version.AtLeast(1, 2))
        p[56] = c.compQuality;
    return message;
}

float GetF32(const uint8_t* p)
{
    // The bits are copied rather than the pointer cast, which avoids alignment and aliasing
    // trouble.
    const uint32_t bits = Get32(p);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The message is whole and of the kind: class 105, the type, header and message size equal and one
// of the sizes given.
bool IsRequest(const std::vector<uint8_t>& m, uint8_t type, std::initializer_list<uint16_t> sizes)
{
    // Comes first because decoding the header reads that many bytes.
    if (m.size() < kCommonMessageHeaderLength)
        return false;
    const MessageHeader h = DecodeMessageHeader(m.data());
    // Comparing with m.size() turns away cut messages as well as ones with bytes left over.
    if (h.syncWord != kMessageSyncWord || h.messageClass != kClassLiveView || h.messageType != type ||
        h.messageSize != h.headerSize || h.messageSize != m.size())
        return false;
    return std::find(sizes.begin(), sizes.end(), h.headerSize) != sizes.end();
}

} // namespace

std::vector<uint8_t> EncodeConfigMessage(const CameraLiveViewConfig& config, LiveViewVersion version)
{
    return EncodeConfig(kTypeLvConfig, config, version);
}

std::vector<uint8_t> EncodeControlMessage(uint8_t control)
{
    // The control value is followed by three zero bytes to fill four.
    return BuildMessage(kClassLiveView, kTypeLvControl, {control, 0, 0, 0});
}

std::vector<uint8_t> EncodeTimeMessage(uint32_t currentTime)
{
    std::vector<uint8_t> fields(4);
    Put32(fields.data(), currentTime);
    return BuildMessage(kClassLiveView, kTypeLvTime, fields);
}

bool DecodeSetConfiguration(const std::vector<uint8_t>& m, CameraLiveViewConfig& out)
{
    // Either length is accepted, as no version is passed in. On false, out is left untouched.
    if (!IsRequest(m, kTypeLvSetConfiguration, {56, 60}))
        return false;
    const uint8_t* p = m.data();
    out.flags = Get32(p + 16);
    out.cropX = Get32(p + 20);
    out.cropY = Get32(p + 24);
    out.cropWidth = Get32(p + 28);
    out.cropHeight = Get32(p + 32);
    out.preferredMaxDimension = Get32(p + 36);
    out.quality = GetF32(p + 40);
    out.lightness = GetF32(p + 44);
    out.format = Get32(p + 48);
    out.colorMode = p[52];
    out.noDownsample = p[53];
    out.configId = Get16(p + 54);
    // A 56-byte request ends before this field, so it reads as 0 and not as the struct's default
    // of 80.
    out.compQuality = m.size() >= 60 ? p[56] : 0;
    return true;
}

bool DecodeSetControl(const std::vector<uint8_t>& m, uint8_t& control)
{
    // 16 header bytes and four more, of which only the first is looked at.
    if (!IsRequest(m, kTypeLvSetControl, {20}))
        return false;
    control = m[16];
    return true;
}

bool DecodeSetWhiteBalancePoint(const std::vector<uint8_t>& m, uint32_t& x, uint32_t& y)
{
    // 16 header bytes and two 32-bit coordinates.
    if (!IsRequest(m, kTypeLvSetWhiteBalancePoint, {24}))
        return false;
    x = Get32(m.data() + 16);
    y = Get32(m.data() + 20);
    return true;
}

bool DecodeBareRequest(const std::vector<uint8_t>& m, uint8_t type)
{
    return IsRequest(m, type, {16});
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
