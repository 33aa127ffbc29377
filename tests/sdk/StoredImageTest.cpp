// Stored-image handles and basic image information: what they read of the list entry and of the
// 76-byte record they own.
#include "StoredImageImpl.h"

#include "ImageFixtures.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Ovrel;
using namespace Ovrel::Ambrel;

namespace {

using Testing::RecordWriter;

TEST(BasicImageInfoTest, ReadsEveryFieldOfItsRecord)
{
    // Allocated with new because the information object takes the record over, so the test never
    // deletes it.
    auto* record = new Vyx::ImageEnumerationAgent::BasicImageInfo;
    record->m_status = 0x67000005;
    record->m_id = 12;
    RecordWriter write(*record);
    write.F32(0, 2.5f);
    write.F32(4, 7.0f);
    write.F32(8, 0.25f);
    write.F32(12, 0.75f);
    write.F32(16, 80.0f);
    write.U32(20, 2);
    write.U32(24, 1);
    // None of the getters below expects this value, so one that reads at 28 instead of 24 or 32
    // fails visibly.
    write.U32(28, 0xDEADBEEF);
    // The angle is signed but written as its 32-bit pattern, 0xFFFFFFA6, which must be read back
    // as -90.
    write.U32(32, static_cast<std::uint32_t>(-90));
    write.U32(36, 11608);
    write.U32(40, 8708);
    write.U32(44, 400);
    write.U32(48, 3);
    write.U32(52, 1700000000);
    write.U32(56, 200000000);
    // The text runs from 60 to 76, the end of the record, so reading the name must stop after 16
    // bytes and not look for a terminator.
    write.Text(60, "ABCDEFGHIJKLMNOP", 16); // all 16 bytes, no NUL
    const ImageFileBasicInfoImpl info(record);

    EXPECT_FLOAT_EQ(info.ApertureApex(), 2.5f);
    EXPECT_FLOAT_EQ(info.ShutterSpeedApex(), 7.0f);
    EXPECT_FLOAT_EQ(info.FocusPointX(), 0.25f);
    EXPECT_FLOAT_EQ(info.FocusPointY(), 0.75f);
    EXPECT_FLOAT_EQ(info.FocalLengthMm(), 80.0f);
    EXPECT_EQ(info.WhiteBalance(), IImageFileBasicInfo::WhiteBalanceFluorescent);
    EXPECT_EQ(info.YLVCompressionSetting(), IImageFileBasicInfo::CompressionYLVL);
    EXPECT_EQ(info.Orientation(), IImageFileBasicInfo::OrientationMinus90);
    EXPECT_EQ(info.ImagePixelWidth(), 11608);
    EXPECT_EQ(info.ImagePixelHeight(), 8708);
    EXPECT_EQ(info.Iso(), 400u);
    EXPECT_EQ(info.Rating(), IImageFileBasicInfo::Stars3);
    EXPECT_EQ(info.UnixTimeStamp(), 1700000000u);
    EXPECT_EQ(info.ImageByteSize(), 200000000u);
    EXPECT_EQ(info.FileName(), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(info.ImageId(), 12u);
    EXPECT_EQ(info.ImageFileErrors(), 0x002u);
    EXPECT_EQ(info.ErrorsString(), "Errors:\nQueue Full\n");
}

TEST(StoredImageHandleTest, ReadsItsEntryWhetherCopiedOrOwned)
{
    Vyx::ImageEnumerationProtocol::ImageListItem item;
    item.m_imageId = 31;
    item.m_date = 0x01020304;
    std::memcpy(item.m_fileName, "IMG_0031.YLV", 13); // 12 characters and the NUL
    item.m_storageDevice = 0x02;

    StoredImageHandleImpl copied(item, 2);
    // Changed after the handle was made: a handle that only pointed at the item would now report
    // 99 instead of 31.
    item.m_imageId = 99;
    EXPECT_EQ(copied.Id(), 31u) << "the handle keeps its own copy";
    EXPECT_EQ(copied.Date(), 0x01020304u);
    EXPECT_EQ(copied.Filename(), "IMG_0031.YLV");
    EXPECT_EQ(copied.Device(), 0x02);
    EXPECT_EQ(copied.CamId(), 2);

    // This constructor takes over a heap entry, which the test therefore does not delete. It is
    // copied from the changed item, hence the id 99 with the same file name.
    StoredImageHandleImpl owned(new Vyx::ImageEnumerationProtocol::ImageListItem(item), 5);
    EXPECT_EQ(owned.Id(), 99u);
    EXPECT_EQ(owned.Filename(), "IMG_0031.YLV");
    EXPECT_EQ(owned.CamId(), 5);
}

} // namespace
