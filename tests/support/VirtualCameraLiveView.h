// The virtual camera's live view content for tests: LVIM files of versions 1.0 to 1.4 written field by
// field (with one fault switch for each way a file can be malformed), and the class-105 messages from
// the camera's side: its encoder of the reports and its decoder of the host's requests.
//
// Usage:
//
//     LvimFile file = MakeLvimFile(kLvimRgb24, 4, 2, 4);     // 4 x 2 pixels of format 1, version 1.4
//     ApplyLvimFault(file, LvimFault::ImagePastFile);         // one byte beyond the end of the file
//     std::vector<uint8_t> bytes = EncodeLvim(file);
//
//     CameraLiveViewConfig config;                            // the camera's configuration
//     auto report = EncodeConfigMessage(config, LiveViewVersion{1, 2});
//     CameraLiveViewConfig sent;
//     DecodeSetConfiguration(request, sent);                  // what the host asked for
//
// Everything here is written from the container's and the messages' tables and shares nothing with the
// host's classes. Any thread; nothing here holds state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// ----- LVIM files -----

constexpr uint32_t kLvimMarker = 0x4D49564Cu;
constexpr uint32_t kLvimRgb24 = 1;
constexpr uint32_t kLvimRgb32 = 2;
constexpr uint32_t kLvimMono8 = 4;
constexpr uint32_t kLvimCompressed = 0x10000;
constexpr uint16_t kLvimHeaderBytes = 156; // every field of every version

// The header size of an LVIM version 1.minor (1.0 to 1.4).
uint16_t LvimHeaderSize(uint8_t minor);

// Every header field as the camera writes it, the bytes behind it, and the file's length.
struct LvimFile {
    uint32_t marker = kLvimMarker;
    uint16_t headerSize = kLvimHeaderBytes;
    uint8_t majorVersion = 1;
    uint8_t minorVersion = 4;
    uint32_t imageOffset = 0;
    uint32_t imageSize = 0;
    uint32_t frameNumber = 0;
    uint32_t timestamp = 0;
    uint32_t format = kLvimRgb24;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t lineSize = 0;
    uint16_t pixelSize = 0;
    uint16_t orientation = 0;
    uint32_t sourceArea[2] = {640, 480};            // width, height
    uint32_t sourceCrop[4] = {0, 0, 640, 480};      // x, y, width, height
    uint32_t requestedCrop[4] = {0, 0, 640, 480};
    float quality = 0.5f;
    float lightness = 0.25f;
    float whiteBalance[3] = {1.0f, 1.5f, 2.0f};
    uint8_t colorMode = 1;
    uint16_t statusSize = 0;
    uint16_t statusOffset = 0;
    // Later versions; the float fields as their bits (0xFFFFFFFF: not available).
    uint32_t cameraAngle = 0x3F800000u;  // 1.0f
    uint32_t cameraPitch = 0x40000000u;  // 2.0f
    uint32_t sensorTemp = 0x42200000u;   // 40.0f
    uint32_t integrationTime = 1000;
    uint32_t analogGain = 0x3FC00000u;   // 1.5f
    uint32_t digitalGainRAW = 0x40400000u; // 3.0f
    uint32_t digitalGainRGB = 0x40800000u; // 4.0f
    uint32_t focusEncoder = 1234;
    uint32_t focusDistance = 0x40A00000u; // 5.0f
    uint32_t compressionStatistic = 0xFFFFFFFFu;
    uint32_t compressionQuality = 0xFFFFFFFFu;

    std::vector<uint8_t> image; // written at imageOffset (what fits in the file)
    std::string status;         // written at statusOffset (what fits in the file)
    uint32_t fileSize = kLvimHeaderBytes;
};

// A valid file of version 1.minor: an uncompressed image of format 1, 2 or 4 (width x height pixels of
// the format's size, lines without padding) or a compressed one (format 0x10000, imageBytes bytes,
// line and pixel size 0), right after the 156 header bytes, ending the file; no status text. Any other
// format is written as one byte per pixel.
LvimFile MakeLvimFile(uint32_t format, uint32_t width, uint32_t height, uint8_t minor, uint32_t imageBytes = 0);
// Adds a status text right after the image and grows the file to end with it.
void AppendLvimStatus(LvimFile& file, const std::string& text);
// The whole file: the header's 156 bytes (cut to fileSize), then the image and the status text at
// their offsets as far as they fit.
std::vector<uint8_t> EncodeLvim(const LvimFile& file);

// Ways a file can be malformed, each one byte (or one step) beyond what a valid file may hold.
enum class LvimFault {
    None,
    FileTooShort,        // 155 bytes
    BadMarker,           // "LVIN"
    HeaderSizeTooSmall,  // 111
    UnknownMajor,        // major version 2
    ImageBeforeHeader,   // image offset one below the header size
    ImagePastFile,       // image end one byte beyond the file
    StatusPastFile,      // status text end one byte beyond the file
    StatusBeforeHeader,  // status offset one below the header size
    StatusOverlapsImage, // status text starts on the image's last byte
    LineSizeTooLarge,    // lineSize x height one above the image size
    PixelSizeTooLarge,   // width x pixelSize one above the line size
    PixelSizeTooSmall,   // pixel size one below the format's minimum
    CompressedLineSize,  // a compressed frame with line size 1
    CompressedPixelSize, // a compressed frame with pixel size 1
    BadOrientation,      // 45 degrees
    SourceCropTooWide,   // source crop's x + width one beyond the source area
    RequestedCropTooHigh // requested crop's y + height one beyond the source area
};
void ApplyLvimFault(LvimFile& file, LvimFault fault);

// ----- Class-105 messages -----

constexpr uint8_t kClassLiveView = 0x69;
constexpr uint8_t kTypeLvGetCapabilities = 0x01;
constexpr uint8_t kTypeLvGetConfiguration = 0x02;
constexpr uint8_t kTypeLvSetConfiguration = 0x03;
constexpr uint8_t kTypeLvGetControl = 0x04;
constexpr uint8_t kTypeLvSetControl = 0x05;
constexpr uint8_t kTypeLvGetTime = 0x06;
constexpr uint8_t kTypeLvSetWhiteBalancePoint = 0x07;
constexpr uint8_t kTypeLvCapabilities = 0x81;
constexpr uint8_t kTypeLvConfig = 0x83;
constexpr uint8_t kTypeLvControl = 0x85;
constexpr uint8_t kTypeLvTime = 0x86;

struct LiveViewVersion {
    uint8_t major = 1;
    uint8_t minor = 0;
    bool AtLeast(uint8_t otherMajor, uint8_t otherMinor) const
    {
        return major > otherMajor || (major == otherMajor && minor >= otherMinor);
    }
};

// The camera's live view capabilities as it reports them (the two ends of a range in its own order).
struct CameraLiveViewCapabilities {
    uint32_t flags = 1;
    uint32_t sourceWidth = 640;
    uint32_t sourceHeight = 480;
    uint32_t maxDimension = 1024;
    float qualityA = 0.0f;
    float qualityB = 1.0f;
    float lightnessA = -1.0f;
    float lightnessB = 1.0f;
    uint32_t formatMask = 0x10007;
    uint8_t colorMask = 3;
    uint8_t minCompQuality = 20; // sent from 1.2 on
    uint8_t maxCompQuality = 95;
};

struct CameraLiveViewConfig {
    uint32_t flags = 0;
    uint32_t cropX = 0;
    uint32_t cropY = 0;
    uint32_t cropWidth = 640;
    uint32_t cropHeight = 480;
    uint32_t preferredMaxDimension = 640;
    float quality = 0.5f;
    float lightness = 0.0f;
    uint32_t format = kLvimRgb24;
    uint8_t colorMode = 1;
    uint8_t noDownsample = 0;
    uint16_t configId = 0;      // on the wire from 1.1 on
    uint8_t compQuality = 80;   // on the wire from 1.2 on
};

// The reports, written for the version negotiated on 5.1.
std::vector<uint8_t> EncodeCapabilitiesMessage(const CameraLiveViewCapabilities& capabilities, LiveViewVersion version);
std::vector<uint8_t> EncodeConfigMessage(const CameraLiveViewConfig& config, LiveViewVersion version);
std::vector<uint8_t> EncodeControlMessage(uint8_t control);
std::vector<uint8_t> EncodeTimeMessage(uint32_t currentTime);

// The host's requests. Each is false when the bytes are not a whole request of its kind (class, type
// and sizes as the tables give them for some version).
bool DecodeSetConfiguration(const std::vector<uint8_t>& message, CameraLiveViewConfig& out);
bool DecodeSetControl(const std::vector<uint8_t>& message, uint8_t& control);
bool DecodeSetWhiteBalancePoint(const std::vector<uint8_t>& message, uint32_t& x, uint32_t& y);
// A request that is the common header only (GetCapabilities, GetConfiguration, GetControl, GetTime).
bool DecodeBareRequest(const std::vector<uint8_t>& message, uint8_t type);

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
