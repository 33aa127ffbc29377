// Stored-image handles and basic image information without a camera: the device text, the records a
// preview and a tile request send, and the boxed table, byte for byte.
#include "StoredImageImpl.h"

#include "Ambrel/NotificationEvent.h"

#include "../sdk/ImageFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace Ovrel;
using namespace Ovrel::Ambrel;

namespace {

using Testing::RecordWriter;

// Checks text and request records built purely in memory, with no SDK opened and no camera.
// Handles come from a list item with a chosen device mask, and request records from static
// functions of the handle class. For the table, chosen values are written into a raw record at
// fixed byte offsets, the record is wrapped in the information object, and its text is compared
// with a complete expected table. A change to an offset, a label or a column width therefore shows
// up as a text difference.
StoredImageHandleImpl HandleWithDevice(std::uint8_t mask)
{
    Vyx::ImageEnumerationProtocol::ImageListItem item;
    item.m_imageId = 1;
    item.m_storageDevice = mask;
    return StoredImageHandleImpl(item, 1);
}

TEST(StoredImageHandleTextTest, DeviceStringNamesTheSetBitsInOrder)
{
    // Each of the low five bits has a name, joined in bit order: 0x05 is 0x01 and 0x04, so
    // Host+Sd. When no named bit is set but others are, the whole mask is printed in decimal, so
    // 0xE0 gives 224.
    const struct {
        std::uint8_t mask;
        const char* text;
    } cases[] = {
        {0x00, "None"},
        {0x01, "Host"},
        {0x02, "Xqd"},
        {0x05, "Host+Sd"},
        {0x1F, "Host+Xqd+Sd+XqdJpeg+SdJpeg"},
        {0x22, "Xqd"}, // unnamed bits beside named ones are left out
        {0x20, "Unknown device mask: 32"},
        {0xE0, "Unknown device mask: 224"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HandleWithDevice(c.mask).DeviceString(), c.text) << "mask " << int(c.mask);
    }
}

TEST(StoredImageRequestTest, TileRecordCarriesTheRegionDestinationScaleAndFormatCode)
{
    IStoredImageHandle::TileRequest tile;
    tile.destinationWidth = 512;
    tile.destinationHeight = 384;
    tile.sourceOffsetX = 100;
    tile.sourceOffsetY = 200;
    tile.scaleFactor = 0.5f;
    tile.format = ImageFormat::Jpeg;

    const auto info = StoredImageHandleImpl::TileRequestInfo(77, tile);
    EXPECT_EQ(info.m_imageId, 77u);
    EXPECT_EQ(info.m_sourceX, 100u);
    EXPECT_EQ(info.m_sourceY, 200u);
    // The request has no source size set; the region is described by its offset, the destination
    // size and the scale.
    EXPECT_EQ(info.m_sourceWidth, 0u);
    EXPECT_EQ(info.m_sourceHeight, 0u);
    EXPECT_EQ(info.m_destinationWidth, 512u);
    EXPECT_EQ(info.m_destinationHeight, 384u);
    EXPECT_FLOAT_EQ(info.m_scaleFactor, 0.5f);
    EXPECT_EQ(info.m_formatCode, 2u);
    EXPECT_EQ(info.m_value36, 100u);
}

TEST(StoredImageRequestTest, PreviewRecordMapsTheFormatToItsCode)
{
    // Jpeg and Rgb24 have codes of their own, and the other formats listed all fall back to 1.
    const struct {
        ImageFormat format;
        std::uint32_t code;
    } cases[] = {
        {ImageFormat::Jpeg, 2}, {ImageFormat::Rgb24, 4}, {ImageFormat::Auto, 1}, {ImageFormat::None, 1}, {ImageFormat::Ylv, 1},
    };
    for (const auto& c : cases) {
        const auto info = StoredImageHandleImpl::PreviewRequest(9, c.format);
        EXPECT_EQ(info.m_imageId, 9u);
        EXPECT_EQ(info.m_formatCode, c.code) << "format " << static_cast<int>(c.format);
        // A preview request takes no scale from the caller; the record always has to carry 1.
        EXPECT_FLOAT_EQ(info.m_scaleFactor, 1.0f);
        EXPECT_EQ(info.m_value36, 100u);
    }
}

// The four values that the tests vary; the rest of the record is the same for each of them. The
// orientation is signed so that a test can give -90.
struct TableValues {
    std::uint32_t whiteBalance;
    std::uint32_t compression;
    std::int32_t orientation;
    std::uint32_t rating;
};

// Fills a record by byte offset and hands it to the information object as a raw pointer; it is not
// deleted here. The offsets have to agree with the record's layout, as the values are read back
// through the object's own text.
std::shared_ptr<ImageFileBasicInfoImpl> BasicInfo(const TableValues& values)
{
    auto* record = new Vyx::ImageEnumerationAgent::BasicImageInfo;
    record->m_status = Vyx::ImageEnumerationProtocol::kStatus_Success;
    record->m_id = 12;
    RecordWriter write(*record);
    write.F32(0, 2.5f);
    write.F32(4, 7.0f);
    write.F32(8, 0.25f);
    write.F32(12, 0.75f);
    write.F32(16, 80.0f);
    write.U32(20, values.whiteBalance);
    write.U32(24, values.compression);
    // The cast keeps the bits, so -90 is stored as 0xFFFFFFA6 and can be read back as a signed
    // number.
    write.U32(32, static_cast<std::uint32_t>(values.orientation));
    write.U32(36, 11608);
    write.U32(40, 8708);
    write.U32(44, 400);
    write.U32(48, values.rating);
    write.U32(52, 1700000000);
    write.U32(56, 200000000);
    // The length of 13 is the 12 characters of the name and its closing zero.
    write.Text(60, "IMG_0012.YLV", 13);
    return std::make_shared<ImageFileBasicInfoImpl>(record);
}

// The table with the given texts in the white balance, compression, orientation and rating rows.
std::string Table(const char* whiteBalance, const char* compression, const char* orientation, const char* rating)
{
    // The first piece is made a std::string so that the plain character pointers after it can be
    // appended with +.
    return std::string("+- Parameter -------+- Value ---------+\n"
                       "| Id:               |              12 |\n"
                       "| Aperture (APEX):  |             2.5 |\n"
                       "| Shutter (APEX):   |               7 |\n"
                       "| FocusPointX:      |            0.25 |\n"
                       "| FocusPointY:      |            0.75 |\n"
                       "| FocalLength (mm): |              80 |\n") +
           whiteBalance + compression + orientation +
           "| ImagePixelWidth:  |           11608 |\n"
           "| ImagePixelHeight: |            8708 |\n"
           "| Iso:              |             400 |\n" +
           rating +
           "| TimeStamp: (Unix) |      1700000000 |\n"
           "| ImageSize: (bytes)|       200000000 |\n"
           "| Filename:         |    IMG_0012.YLV |\n"
           "| Errors:           |               0 |\n"
           "+-------------------+-----------------+\n";
}

TEST(BasicImageInfoTextTest, TableRightAlignsEveryValueCountingTheTwoByteDegreeSign)
{
    // An orientation of -90 is shown as the equal turn of 270 degrees, and a rating of 3 as three
    // stars. In UTF-8 the degree sign is two bytes, C2 B0, but one character on screen, so padding
    // counted in bytes has to allow for the extra one.
    const auto info = BasicInfo({2, 1, -90, 3});
    const std::string expected = Table("| WB Setting:       |     Fluorescent |\n",
                                       "| YLV Compression:  |            YLVL |\n",
                                       "| Orientation:      |            270\xC2\xB0 |\n",
                                       "| Rating: (Stars)   |             *** |\n");
    EXPECT_EQ(info->ToString(), expected);
    std::ostringstream printed;
    // The cast picks the output operator of the interface, which has to print the same table as
    // ToString.
    printed << static_cast<const IImageFileBasicInfo&>(*info);
    EXPECT_EQ(printed.str(), expected);
}

TEST(BasicImageInfoTextTest, EdgesOfTheTablesPrintTheirTexts)
{
    // 8 and 9 are the last white balance and compression values that have a name. A rating of 0
    // leaves the cell blank instead of printing a number.
    const auto info = BasicInfo({8, 9, 180, 0});
    EXPECT_EQ(info->ToString(), Table("| WB Setting:       |          Aerial |\n",
                                      "| YLV Compression:  |          YLVT12 |\n",
                                      "| Orientation:      |            180\xC2\xB0 |\n",
                                      "| Rating: (Stars)   |                 |\n"));
}

// A camera whose firmware knows a value more than the tables must not break printing: the value
// appears as its number, and the event text built on it (which prints the table) works too.
TEST(BasicImageInfoTextTest, ValuesOutsideTheTablesPrintAsTheirNumbers)
{
    // White balance 9, compression 10 and rating 6 each lie one past the last known value. The
    // orientation of 45 has no text either and appears without a degree sign.
    const auto info = BasicInfo({9, 10, 45, 6});
    EXPECT_EQ(info->ToString(), Table("| WB Setting:       |               9 |\n",
                                      "| YLV Compression:  |              10 |\n",
                                      "| Orientation:      |              45 |\n",
                                      "| Rating: (Stars)   |               6 |\n"));
    // With all bits set the number is printed as signed, so it reads -1 and not 4294967295.
    const auto negative = BasicInfo({0xFFFFFFFFu, 0, 0, 0});
    EXPECT_NE(negative->ToString().find("| WB Setting:       |              -1 |\n"), std::string::npos);

    // Sets nothing but the rating, the one row looked for below, and passes the record on to the
    // event without deleting it here.
    auto* record = new Vyx::ImageEnumerationAgent::BasicImageInfo;
    RecordWriter(*record).U32(48, 6);
    const auto event = NotificationEvent::CreateImageEvent(EventType::CameraImageBasicImageInfo, 1, record);
    std::string text;
    EXPECT_NO_THROW(text = event->ToString());
    EXPECT_NE(text.find("| Rating: (Stars)   |               6 |\n"), std::string::npos) << text;
}

} // namespace
