// The live view image container: every check of its validation at its limit and one byte beyond, the
// fields of later versions by header size, the image range of compressed frames, and the dump.
#include "LiveViewTestSupport.h"

#include "LogCapture.h"

#include "VyxLiveViewImage.h"

#include <cmath>
#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using LiveView::LiveViewImage;

// The exception carries this one text for every refused file. Which check failed is told only in
// the log, so the tests look at both.
constexpr const wchar_t* kInvalidFile = L"Invalid live view image file.";

// The base a row starts from: a valid file at the limit of the row's check.
using Shape = std::function<LvimFile()>;

// 4 x 3 pixels of 3 bytes with a version 1.4 header: 156 header bytes, lines of 12 bytes and 36
// image bytes, 192 in all.
LvimFile Rgb24() { return MakeLvimFile(kLvimRgb24, 4, 3, 4); }

// atLimit builds a file that must be accepted. beyond is then applied to that same file, and
// reason is the text the log must show for it.
struct ValidationRow {
    const char* name;
    Shape atLimit;
    LvimFault beyond;
    const wchar_t* reason;
};

// Each row starts from a file that passes every check, so the fault is the one thing wrong with
// it. Where a check depends on the format, there is a row per format, as for the pixel sizes.
const ValidationRow kValidationRows[] = {
    {"156 bytes, then 155",
     [] {
         // The shortest file accepted is 156 bytes even though this header needs just 112.
         LvimFile f = MakeLvimFile(kLvimRgb24, 0, 0, 0); // header size 112, no image, no text
         return f;
     },
     LvimFault::FileTooShort, L"Invalid file size"},
    {"marker", Rgb24, LvimFault::BadMarker, L"Invalid header marker"},
    {"header size 112, then 111", [] { return MakeLvimFile(kLvimRgb24, 4, 3, 0); }, LvimFault::HeaderSizeTooSmall,
     L"Invalid header size"},
    {"major version", Rgb24, LvimFault::UnknownMajor, L"Unknown version"},
    {"image at the header's end, then inside it", Rgb24, LvimFault::ImageBeforeHeader, L"Invalid image offset/size"},
    {"image ending the file, then one byte past it", Rgb24, LvimFault::ImagePastFile, L"Invalid image offset/size"},
    {"status text ending the file, then past it",
     [] {
         // The text is appended at the end of the file, so its last byte is also the file's last.
         LvimFile f = Rgb24();
         AppendLvimStatus(f, "status");
         return f;
     },
     LvimFault::StatusPastFile, L"Invalid status message offset/size"},
    {"status text at the header's end, then inside it",
     [] {
         // Without pixels the appended text starts right at the header's end. With an image in the
         // file it would start after the image, and the limit of this check would not be reached.
         LvimFile f = MakeLvimFile(kLvimRgb24, 0, 0, 4);
         AppendLvimStatus(f, "status");
         return f;
     },
     LvimFault::StatusBeforeHeader, L"Invalid status message offset/size"},
    {"status text adjacent to the image, then on its last byte",
     [] {
         // The text starts on the byte after the image, which is still allowed. The fault moves it
         // onto the image's last byte.
         LvimFile f = Rgb24();
         AppendLvimStatus(f, "status");
         return f;
     },
     LvimFault::StatusOverlapsImage, L"Overlap of data fields"},
    {"format 1 lines filling the image", Rgb24, LvimFault::LineSizeTooLarge, L"Invalid line size"},
    {"format 2 pixels filling the line", [] { return MakeLvimFile(kLvimRgb32, 5, 2, 4); }, LvimFault::PixelSizeTooLarge,
     L"Invalid pixel size"},
    {"format 1 at its pixel size", Rgb24, LvimFault::PixelSizeTooSmall, L"Invalid pixel size"},
    {"format 2 at its pixel size", [] { return MakeLvimFile(kLvimRgb32, 5, 2, 4); }, LvimFault::PixelSizeTooSmall,
     L"Invalid pixel size"},
    {"format 4 at its pixel size", [] { return MakeLvimFile(kLvimMono8, 5, 2, 4); }, LvimFault::PixelSizeTooSmall,
     L"Invalid pixel size"},
    {"compressed with line size 0", [] { return MakeLvimFile(kLvimCompressed, 8, 8, 4, 100); },
     LvimFault::CompressedLineSize, L"Invalid line size"},
    {"compressed with pixel size 0", [] { return MakeLvimFile(kLvimCompressed, 8, 8, 4, 100); },
     LvimFault::CompressedPixelSize, L"Invalid pixel size"},
    {"unknown format's lines", [] { return MakeLvimFile(0x20, 6, 2, 4); }, LvimFault::LineSizeTooLarge,
     L"Invalid line size"},
    {"unknown format's pixels", [] { return MakeLvimFile(0x20, 6, 2, 4); }, LvimFault::PixelSizeTooLarge,
     L"Invalid pixel size"},
    {"orientation 270, then 45",
     [] {
         // 270 passes without a warning. Larger multiples of 90 are accepted as well, see the test
         // of the warnings.
         LvimFile f = Rgb24();
         f.orientation = 270;
         return f;
     },
     LvimFault::BadOrientation, L"Invalid orientation (not a multiple of 90)"},
    {"source crop covering the area",
     [] {
         // The source area is 640 x 480, so x 40 plus width 600 ends exactly at its right edge.
         LvimFile f = Rgb24();
         f.sourceCrop[0] = 40;
         f.sourceCrop[2] = 600;
         return f;
     },
     LvimFault::SourceCropTooWide, L"Invalid source crop"},
    {"requested crop covering the area",
     [] {
         // Likewise for the height: y 80 plus height 400 is exactly 480.
         LvimFile f = Rgb24();
         f.requestedCrop[1] = 80;
         f.requestedCrop[3] = 400;
         return f;
     },
     LvimFault::RequestedCropTooHigh, L"Invalid requested crop"},
};

TEST(LiveViewImageValidation, EachCheckAcceptsItsLimitAndRefusesOneBeyond)
{
    LvimPackager packager;
    for (const ValidationRow& row : kValidationRows) {
        SCOPED_TRACE(row.name);
        LvimFile file = row.atLimit();
        // Shows that the base file is valid. Without this, the refusal below could have some other
        // cause than the fault.
        EXPECT_NO_THROW(LiveViewImage image(packager.Package(file)));

        ApplyLvimFault(file, row.beyond);
        // Begins after the valid file was read, so it holds the messages of the faulty one alone.
        LogCapture log;
        // Packaged outside the lambda, so that the exception checked below can come only from the
        // container's constructor.
        const ImageReceivePackage bad = packager.Package(file);
        EXPECT_TRUE(ThrowsModuleError([&] { LiveViewImage image(bad); }, Universal::kGeneralError_InvalidData,
                                      kInvalidFile));
        // Exactly one message: the check reports its reason once.
        EXPECT_EQ(1u, log.Count(std::wstring(L"Error: ") + row.reason)) << log.Dump();
    }
}

TEST(LiveViewImageValidation, SumsAndProductsDoNotWrapInto32Bits)
{
    LvimPackager packager;
    struct Row {
        const char* name;
        std::function<void(LvimFile&)> change;
        const wchar_t* reason;
    };
    // In 32 bits three of these would pass. Image offset 156 plus this size wraps to 9, line size
    // 0x80000000 times 2 wraps to 0, and crop x 10 plus 0xFFFFFFFF wraps to 9. The pixel row gives
    // 0x180000000, far beyond the 12 bytes of a line. The status row ends at 131070 in a file of
    // 192 bytes.
    const Row rows[] = {
        {"image offset + size wraps to a small value",
         [](LvimFile& f) { f.imageSize = 0xFFFFFFFFu - f.imageOffset + 10; }, L"Invalid image offset/size"},
        {"line size x height wraps", [](LvimFile& f) { f.lineSize = 0x80000000u; f.height = 2; },
         L"Invalid line size"},
        {"width x pixel size beyond the line size", [](LvimFile& f) { f.width = 0x80000000u; f.pixelSize = 3; },
         L"Invalid pixel size"},
        {"crop x + width wraps", [](LvimFile& f) { f.sourceCrop[0] = 10; f.sourceCrop[2] = 0xFFFFFFFFu; },
         L"Invalid source crop"},
        {"status offset + size beyond a 64 KiB file",
         [](LvimFile& f) { f.statusOffset = 0xFFFF; f.statusSize = 0xFFFF; }, L"Invalid status message offset/size"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LvimFile file = Rgb24();
        row.change(file);
        LogCapture log;
        const ImageReceivePackage bad = packager.Package(file);
        EXPECT_TRUE(ThrowsModuleError([&] { LiveViewImage image(bad); }, Universal::kGeneralError_InvalidData,
                                      kInvalidFile));
        // The reason matters as much as the exception: a wrapped sum could slip past its own check
        // and be refused by a later one.
        EXPECT_EQ(1u, log.Count(row.reason)) << log.Dump();
    }
}

TEST(LiveViewImageValidation, WarningsLetTheFileThrough)
{
    LvimPackager packager;
    struct Row {
        const char* name;
        std::function<void(LvimFile&)> change;
        const wchar_t* warning;
    };
    // Each row is odd but readable, so the container is built and one warning is logged.
    const Row rows[] = {
        {"orientation 360", [](LvimFile& f) { f.orientation = 360; }, L"Live view image: orientation is 360"},
        {"color mode 3", [](LvimFile& f) { f.colorMode = 3; }, L"Live view image: unknown color mode 0x3"},
        {"source area 0",
         [](LvimFile& f) {
             // The crop widths go to 0 with the area. Left as they were, they could fail the crop
             // check, which refuses the file instead of warning.
             f.sourceArea[0] = 0;
             f.sourceCrop[2] = 0;
             f.requestedCrop[2] = 0;
         },
         L"Live view image: source area is 0"},
        {"format 0x20", [](LvimFile& f) { f.format = 0x20; }, L"Live view image: unknown format 0x20"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LvimFile file = Rgb24();
        row.change(file);
        LogCapture log;
        EXPECT_NO_THROW(LiveViewImage image(packager.Package(file)));
        // The prefix is part of the expected text, so a message logged as an error would not
        // count.
        EXPECT_EQ(1u, log.Count(std::wstring(L"Warning: ") + row.warning)) << log.Dump();
    }
    LvimFile file = Rgb24();
    file.orientation = 270;
    LogCapture log;
    LiveViewImage image(packager.Package(file));
    EXPECT_EQ(0u, log.CountType(Universal::kLogMsgType_Warning));
    file.orientation = 450;
    LiveViewImage turned(packager.Package(file));
    // 450 is reduced to within one turn: 450 - 360 = 90.
    EXPECT_EQ(90u, turned.GetOrientation());
}

// A missing file is told apart from a bad one: the error is "not initialized" and not "invalid
// data", so this is decided before the validation.
TEST(LiveViewImageValidation, WithoutAFileNothingIsAttached)
{
    LvimPackager packager;
    ImageReceivePackage empty;
    EXPECT_TRUE(ThrowsModuleError([&] { LiveViewImage image(empty); }, Universal::kGeneralError_NotInitialized,
                                  L"Live view image not attached."));
    // Here there is a buffer with a valid file in it, but the package says 0 bytes, which counts
    // as no file at all.
    ImageReceivePackage sizeZero = packager.Package(EncodeLvim(Rgb24()));
    sizeZero.size = 0;
    EXPECT_TRUE(ThrowsModuleError([&] { LiveViewImage image(sizeZero); }, Universal::kGeneralError_NotInitialized,
                                  L"Live view image not attached."));
}

// The values set here differ from one another, so that a getter reading its neighbour's field
// shows up. Those not set, such as quality and white balance, are what MakeLvimFile fills in.
TEST(LiveViewImageFields, GettersReadTheHeader)
{
    LvimPackager packager;
    LvimFile file = Rgb24();
    file.frameNumber = 77;
    file.timestamp = 123456;
    file.sourceCrop[0] = 1;
    file.sourceCrop[1] = 2;
    file.sourceCrop[2] = 300;
    file.sourceCrop[3] = 200;
    file.requestedCrop[0] = 3;
    file.requestedCrop[1] = 4;
    file.requestedCrop[2] = 100;
    file.requestedCrop[3] = 50;
    file.colorMode = 2;
    AppendLvimStatus(file, "focus ok");
    const ImageReceivePackage package = packager.Package(file);
    LiveViewImage image(package);

    EXPECT_EQ(kLvimRgb24, image.GetFormat());
    EXPECT_FALSE(image.IsCompressed());
    EXPECT_EQ(4u, image.GetWidth());
    EXPECT_EQ(3u, image.GetHeight());
    // 4 pixels of 3 bytes make the line of 12, and 3 lines make the image size of 36 below.
    EXPECT_EQ(12u, image.GetLineSize());
    EXPECT_EQ(3u, image.GetPixelSize());
    EXPECT_EQ(156u, image.GetImageOffset());
    EXPECT_EQ(36u, image.GetImageSize());
    // Points into the package's own buffer: the container does not copy the pixels.
    EXPECT_EQ(package.buffer.Get() + 156, image.GetImageData());
    EXPECT_EQ(0, std::memcmp(file.image.data(), image.GetImageData(), 36));
    EXPECT_EQ(36u, image.GetImageDataSize());
    EXPECT_EQ(77u, image.GetFrameNumber());
    EXPECT_EQ(123456u, image.GetTimestamp());
    EXPECT_EQ(640u, image.GetSourceArea().m_width);
    EXPECT_EQ(480u, image.GetSourceArea().m_height);
    const auto crop = image.GetSourceCrop();
    EXPECT_EQ((std::vector<u32>{1, 2, 300, 200}), (std::vector<u32>{crop.m_x, crop.m_y, crop.m_width, crop.m_height}));
    const auto requested = image.GetRequestedCrop();
    EXPECT_EQ((std::vector<u32>{3, 4, 100, 50}),
              (std::vector<u32>{requested.m_x, requested.m_y, requested.m_width, requested.m_height}));
    // An exact comparison works here because 0.5 and 0.25, like the white balance values, have
    // exact binary forms.
    EXPECT_EQ(0.5f, image.GetQuality());
    EXPECT_EQ(0.25f, image.GetLightness());
    float wb[3] = {};
    image.GetWhiteBalance(wb[0], wb[1], wb[2]);
    EXPECT_EQ((std::vector<float>{1.0f, 1.5f, 2.0f}), (std::vector<float>(wb, wb + 3)));
    EXPECT_EQ(2u, image.GetColorMode());
    EXPECT_EQ("focus ok", image.GetStatusMessage());
    // Everything after the 156 header bytes, so the status text is included and not just the 36
    // image bytes.
    EXPECT_EQ(u32(file.fileSize - 156), image.GetSizeBeyondHeader());
    EXPECT_EQ(package.buffer.Get(), image.GetBuffer().Get());
}

// Which fields of later versions a header of each version carries.
TEST(LiveViewImageFields, VersionedFieldsFollowTheHeaderSize)
{
    LvimPackager packager;
    // Covers versions 1.0 to 1.4. Each field has a version from which its getter answers true, and
    // the comparisons with minor state that limit.
    for (uint8_t minor = 0; minor <= 4; ++minor) {
        SCOPED_TRACE(int(minor));
        LvimFile file = MakeLvimFile(kLvimCompressed, 8, 8, minor, 64);
        LiveViewImage image(packager.Package(file));
        float f = 0;
        u32 u = 0;
        EXPECT_EQ(minor >= 1, image.GetCameraAngle(f));
        // Compares the value only where the version carries it. Below 1.1 both sides are 0 and the
        // line checks nothing.
        EXPECT_EQ(minor >= 1 ? 1.0f : 0.0f, minor >= 1 ? f : 0.0f);
        EXPECT_EQ(minor >= 1, image.GetCameraPitch(f));
        EXPECT_EQ(minor >= 1, image.GetSensorTemperature(f));
        EXPECT_EQ(minor >= 2, image.GetIntegrationTime(u));
        EXPECT_EQ(1000u, u); // the raw value whatever the answer
        EXPECT_EQ(minor >= 2, image.GetAnalogGain(f));
        EXPECT_EQ(minor >= 2, image.GetDigitalGainRAW(f));
        EXPECT_EQ(minor >= 2, image.GetDigitalGainRGB(f));
        EXPECT_EQ(minor >= 3, image.GetFocusEncoder(u));
        // As with the integration time, the raw value is written even when the answer is false, so
        // callers have to look at the answer.
        EXPECT_EQ(1234u, u);
        EXPECT_EQ(minor >= 3, image.GetFocusDistance(f));
        EXPECT_EQ(minor >= 4, image.GetCompressionStatistic(u));
        EXPECT_EQ(40u, u);
        EXPECT_EQ(minor >= 4, image.GetCompressionQuality(u));
        // For a float the getter gives a NaN instead of the raw value. A NaN is unequal even to
        // itself, so the bits are compared.
        if (minor < 2) {
            uint32_t bits = 0;
            // Asked again because f was overwritten by the getters called since. Fatal, since f
            // must hold this getter's result below.
            ASSERT_FALSE(image.GetAnalogGain(f));
            std::memcpy(&bits, &f, sizeof bits);
            EXPECT_EQ(LiveViewImage::kQuietNaNBits, bits);
        }
    }
}

// A field can be missing although the header is new enough to carry it. All ones mark that for
// most fields here, while the integration time uses 0.
TEST(LiveViewImageFields, NotAvailableMarkers)
{
    LvimPackager packager;
    LvimFile file = MakeLvimFile(kLvimRgb24, 2, 2, 4);
    // As a float, all ones are a NaN, so the marker and the value handed out are both NaN.
    file.cameraAngle = 0xFFFFFFFFu;
    file.digitalGainRGB = 0xFFFFFFFFu;
    file.integrationTime = 0;
    file.focusEncoder = 0xFFFFFFFFu;
    file.compressionStatistic = 0xFFFFFFFFu;
    file.compressionQuality = 0xFFFFFFFFu;
    file.quality = std::nanf(""); // a version 1.0 float has no marker: passed on as it is
    LiveViewImage image(packager.Package(file));
    float f = 0;
    // Starts at 1, so that the 0 expected after GetIntegrationTime proves the value was written.
    u32 u = 1;
    EXPECT_FALSE(image.GetCameraAngle(f));
    EXPECT_TRUE(std::isnan(f));
    // Left unmarked in the file: a marker affects its own field and not the others of the same
    // version.
    EXPECT_TRUE(image.GetCameraPitch(f));
    EXPECT_FALSE(image.GetDigitalGainRGB(f));
    EXPECT_FALSE(image.GetIntegrationTime(u));
    EXPECT_EQ(0u, u);
    EXPECT_FALSE(image.GetFocusEncoder(u));
    EXPECT_FALSE(image.GetCompressionStatistic(u));
    EXPECT_FALSE(image.GetCompressionQuality(u));
    // Still the raw marker, written by the last getter called.
    EXPECT_EQ(0xFFFFFFFFu, u);
    EXPECT_TRUE(std::isnan(image.GetQuality()));

    // The smallest value that counts as available, one above the marker 0.
    file.integrationTime = 1;
    LiveViewImage one(packager.Package(file));
    EXPECT_TRUE(one.GetIntegrationTime(u));
}

// A compressed frame's image size and offset are not bounded by the file; what the container hands
// out to read must be.
TEST(LiveViewImageFields, CompressedImageRangeStaysInsideTheFile)
{
    LvimPackager packager;
    // imageOffset and imageSize are what the header claims; dataOffset and dataSize are the range
    // that may be read.
    struct Row {
        const char* name;
        u32 imageOffset;
        u32 imageSize;
        u32 dataOffset;
        u32 dataSize;
    };
    // The file: 156 header bytes and 100 image bytes, 256 in all.
    const Row rows[] = {
        {"size within the file", 156, 100, 156, 100},
        {"size past the end of the file", 156, 5000, 156, 100},
        {"offset at the end of the file", 256, 10, 256, 0},
        {"offset beyond the end of the file", 100000, 10, 256, 0},
        {"size that wraps with the offset", 200, 0xFFFFFFF0u, 200, 56},
    };
    // The offset is limited to the file size, then the size to what is left after it. Offset 156
    // with size 5000 gives 256 - 156 = 100 bytes. Offset 100000 becomes 256 with 0 bytes. Offset
    // 200 with size 0xFFFFFFF0 would wrap to an end of 184, but gives 56.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LvimFile file = MakeLvimFile(kLvimCompressed, 8, 8, 4, 100);
        file.imageOffset = row.imageOffset;
        file.imageSize = row.imageSize;
        const ImageReceivePackage package = packager.Package(file);
        LiveViewImage image(package);
        // These two getters return the header's claim unchanged, so they must not be used to read
        // the buffer.
        EXPECT_EQ(row.imageOffset, image.GetImageOffset());
        EXPECT_EQ(row.imageSize, image.GetImageSize());
        EXPECT_EQ(row.dataOffset, image.GetImageDataOffset());
        EXPECT_EQ(row.dataSize, image.GetImageDataSize());
        // For an empty range this is the address just past the file, which may be formed but not
        // read.
        EXPECT_EQ(package.buffer.Get() + row.dataOffset, image.GetImageData());
        // Added in 64 bits, so that this check cannot itself be fooled by a sum that wraps.
        EXPECT_LE(u64(image.GetImageDataOffset()) + image.GetImageDataSize(), u64(package.size));
    }
}

TEST(LiveViewImageDump, WritesTheFieldsBetweenTwoRules)
{
    LvimPackager packager;
    LvimFile file = MakeLvimFile(kLvimRgb24, 4, 3, 0); // version 1.0: the later fields are dumped anyway
    file.sourceCrop[0] = 5;
    file.sourceCrop[1] = 6;
    file.sourceCrop[2] = 100;
    file.sourceCrop[3] = 50;
    LiveViewImage image(packager.Package(file));

    LogCapture brief;
    image.Dump(false);
    EXPECT_EQ(2u, brief.Count(L"LVIM ------------------------"));
    // The two rules begin with the same prefix and are counted too, which leaves 11 lines of
    // fields.
    EXPECT_EQ(13u, brief.Count(L"LVIM "));
    // Size first and position second, the reverse of the header's order of x, y, width and height.
    EXPECT_EQ(1u, brief.Count(L"LVIM sourceCrop       100 x 50 (5, 6)"));
    EXPECT_EQ(1u, brief.Count(L"LVIM format           0x1"));
    // The marker belongs to the fields that only the full dump writes.
    EXPECT_EQ(0u, brief.Count(L"LVIM headerMarker"));

    // A second capture starts from nothing, so the lines of the brief dump do not add to its
    // counts. The full dump writes 20 more lines.
    LogCapture all;
    image.Dump(true);
    EXPECT_EQ(33u, all.Count(L"LVIM "));
    EXPECT_EQ(1u, all.Count(L"LVIM headerMarker     0x4D49564C"));
    EXPECT_EQ(1u, all.Count(L"LVIM headerSize       112"));
    // GetCameraAngle would answer false for this version 1.0 header. The dump writes the stored
    // value without asking for the version.
    EXPECT_EQ(1u, all.Count(L"LVIM cameraAngle      1.000000"));
    EXPECT_EQ(1u, all.Count(L"LVIM focusEncoder     1234"));
    EXPECT_EQ(1u, all.Count(L"LVIM whiteBalance     (1.000000, 1.500000, 2.000000)"));
    // The compression fields of version 1.4 are left out even of the full dump.
    EXPECT_EQ(0u, all.Count(L"compression"));
    // Equal counts show that the dump's lines are all of type Info and that no other Info message
    // came in between.
    EXPECT_EQ(all.Count(L"LVIM "), all.CountType(Universal::kLogMsgType_Info));
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
