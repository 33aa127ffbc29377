// The demo camera's scenario and its synthetic JPEG, written segment by segment.
#include "DemoScenario.h"

#include <algorithm>
#include <chrono>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

constexpr uint32_t kDemoStoredImageId = 1;
constexpr std::size_t kMaxSegmentPayload = 65533; // a segment's length field counts itself

// The wire value types that the SDK's public values represent: integers, floats, enumerations,
// booleans, times, texts, point, area, float area, rectangle, RGB colour of floats, and the ranges.
bool PublicInterfaceShows(uint8_t valueType)
{
    return (valueType >= 1 && valueType <= 14) || (valueType >= 20 && valueType <= 23) || valueType == 30 ||
           valueType == 34 || valueType == 36 || valueType == 38 || valueType == 53 ||
           (valueType >= 70 && valueType <= 73);
}

void PutMarker(std::vector<uint8_t>& out, uint8_t marker)
{
    out.push_back(0xFF);
    out.push_back(marker);
}

// A segment: marker, big-endian length (payload + 2), payload.
void PutSegment(std::vector<uint8_t>& out, uint8_t marker, const std::vector<uint8_t>& payload)
{
    PutMarker(out, marker);
    const std::size_t length = payload.size() + 2;
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(length));
    out.insert(out.end(), payload.begin(), payload.end());
}

} // namespace

std::vector<uint8_t> MakeDemoJpeg(std::size_t size, uint16_t width, uint16_t height)
{
    std::vector<uint8_t> out;
    out.reserve(size + 64);
    PutMarker(out, 0xD8);
    PutSegment(out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});

    // The image itself: one grey component; every 8x8 block has a DC difference of 0 and no AC
    // coefficient, so two one-code Huffman tables (DC category 0, AC end of block) code it in two bits.
    std::vector<uint8_t> quantisation(65, 1);
    quantisation[0] = 0; // 8-bit table 0
    std::vector<uint8_t> frame = {8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width),
                                  1, 1, 0x11, 0};
    std::vector<uint8_t> dcTable(18, 0);
    dcTable[0] = 0x00; // DC table 0
    dcTable[1] = 1;    // one code of length 1
    std::vector<uint8_t> acTable = dcTable;
    acTable[0] = 0x10; // AC table 0; its one symbol 0x00 is the end of block
    const std::size_t blocks = std::size_t((width + 7) / 8) * std::size_t((height + 7) / 8);
    const std::size_t scanBits = 2 * blocks;
    std::vector<uint8_t> scan((scanBits + 7) / 8, 0x00);
    if (scanBits % 8 != 0)
        scan.back() = uint8_t(0xFF >> (scanBits % 8)); // the last byte is padded with one-bits
    const std::size_t imageBytes = 4 + 67 + 2 + 9 + 2 * (4 + 18) + 10 + scan.size() + 2;

    // Comment segments fill the file up to the size asked for.
    static const char kFiller[] = "ambrel virtual camera demo image ";
    while (out.size() + imageBytes + 4 < size) {
        const std::size_t payload = std::min(kMaxSegmentPayload, size - out.size() - imageBytes - 4);
        std::vector<uint8_t> comment(payload);
        for (std::size_t i = 0; i < payload; ++i)
            comment[i] = uint8_t(kFiller[(out.size() + i) % (sizeof kFiller - 1)]);
        PutSegment(out, 0xFE, comment);
    }

    PutSegment(out, 0xDB, quantisation);
    PutSegment(out, 0xC0, frame);
    PutSegment(out, 0xC4, dcTable);
    PutSegment(out, 0xC4, acTable);
    PutSegment(out, 0xDA, {1, 1, 0x00, 0, 63, 0});
    out.insert(out.end(), scan.begin(), scan.end());
    PutMarker(out, 0xD9);
    return out;
}

WholeCameraOptions DemoCameraOptions(const std::string& authenticationCode, uint32_t address,
                                     const std::optional<std::string>& captureFileName)
{
    WholeCameraOptions options;
    options.link = WholeCameraLink::Tcp;
    options.tcpAddress = address;
    options.authenticationCode = authenticationCode;
    // The test scenario's properties of every kind that an application can read (among them the
    // settable value list "White balance"); the wire types the public values do not represent stay out.
    for (const Ch2Property& property : MakeScenarioProperties()) {
        if (PublicInterfaceShows(property.valueType))
            options.channel2.properties.push_back(property);
    }

    const auto jpeg = std::make_shared<const std::vector<uint8_t>>(MakeDemoJpeg(kDemoJpegBytes));
    StoredImage stored = MakeStoredImage(kDemoStoredImageId, "IMG_0001.JPG");
    stored.fileSize = uint32_t(jpeg->size());
    options.channel3.images = {stored};
    Ch4Image storedFile;
    storedFile.dataId = kDemoStoredImageId;
    storedFile.fileName = "IMG_0001.JPG";
    storedFile.size = uint32_t(jpeg->size());
    options.channel4.storedImages = {storedFile};
    options.channel4.content = jpeg;
    options.channel4.captureExtension = ".JPG";
    options.channel4.captureFileName = captureFileName;

    // Live view of 320 x 240 pixels at the camera's own pace of about 30 frames a second.
    options.channel5.width = 320;
    options.channel5.height = 240;
    options.channel5.compressedBytes = 24000;
    options.channel5.frameInterval = std::chrono::milliseconds(33);
    return options;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
