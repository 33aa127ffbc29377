// Requests against golden byte vectors written from the message tables, the version refusal, and
// the decoding of list entries, assembly headers and result records.

#include "ImageEnumerationTestSupport.h"

#include <functional>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace ImageEnumTest;
namespace Proto = ImageEnumerationProtocol;
namespace IE = ImageEnumeration;

// Checks the request builders and the record decoders on plain memory, with no channel or queue in
// between. Requests are built as commands and their whole message is compared with hand-written
// bytes, while refusals are read as the error id of the thrown ModuleError. Decoders get records
// written by the support header's own Put functions, so an encoder and a decoder that share a
// mistake cannot hide it. The tests share only the constant version 1.0 and can run in any order.
Bytes MessageOf(const SendMessageCommand& command)
{
    return Bytes(command.GetMessage(), command.GetMessage() + command.GetMessageSize());
}

// A null description becomes an empty string, because constructing a wstring from a null pointer
// is undefined.
std::wstring DescriptionOf(const SendMessageCommand& command)
{
    return command.GetDescription() != nullptr ? command.GetDescription() : L"";
}

const ProtocolVersion kV10(1, 0);

// One request and the exact message it must produce. The build step is stored as a function so
// that it runs inside the trace of its own case.
struct GoldenRequest {
    const char* name;
    std::function<std::unique_ptr<SendMessageCommand>()> build;
    const wchar_t* description;
    Bytes expected;
};

// Each field has a different value, so two fields swapped by the builder show up as a difference
// in the expected bytes.
IE::ImageBufferRequestInfo TileInfo()
{
    IE::ImageBufferRequestInfo info;
    info.m_imageId = 9;
    info.m_sourceX = 0x10;
    info.m_sourceY = 0x20;
    info.m_sourceWidth = 0x30;
    info.m_sourceHeight = 0x40;
    info.m_destinationWidth = 0x100;
    info.m_destinationHeight = 0x80;
    info.m_scaleFactor = 0.5f;
    info.m_formatCode = 4;
    info.m_value36 = 100;
    return info;
}

TEST(ImageEnumerationRequests, MatchGoldenVectors)
{
    IE::ImageBufferRequestInfo preview = TileInfo(); // tile fields set, a preview must not send them
    preview.m_imageId = 5;
    // Of this struct the preview carries only the image id, at byte 16, and the format, at byte
    // 64. The scale at byte 48 goes out as 1.0 (00 00 80 3F) although the struct holds 0.5, and
    // the time passed to the builder is sent as zeros at byte 56.
    preview.m_formatCode = 2;

    // The bytes are little-endian, 16 to a row, so the first row is the common header. Its bytes 6
    // and 8 hold the header size and the message size, which are equal because requests have no
    // payload: 0x14 is 20 for GetImageList. GetMetadata stays at 0x40 = 64 bytes however few ids
    // it has, and the unused slots are zero.
    const std::vector<GoldenRequest> cases = {
        {"GetImageList", [] { return Proto::BuildGetImageList(kV10); }, L"GetImageList",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x01, 0x14, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x0A, 0x00, 0x00, 0x00}},
        {"BasicImageInfo", [] { return Proto::BuildBasicImageInfo(kV10, 0x0A0B0C0D); }, L"BasicImageInfo",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x02, 0x14, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x0D, 0x0C, 0x0B, 0x0A}},
        {"GetMetadata three ids",
         [] { return Proto::BuildGetMetadata(kV10, 7, {0x4746, 0x9000, 0x12345678}); }, L"GetMetadata",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x03, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46, 0x47, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00,
          0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"GetImageBuffer preview",
         [&] { return Proto::BuildGetImageBuffer(kV10, 1, preview, 0x1122334455667788ull); }, L"GetImageBuffer",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x04, 0x50, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"GetImageBuffer tile",
         [] { return Proto::BuildGetImageBuffer(kV10, 2, TileInfo(), 0x0000018C12345678ull); }, L"GetImageBuffer",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x04, 0x50, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
          0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x8C, 0x01, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"EditImageMetadata rate", [] { return Proto::BuildEditImageMetadata(kV10, 3, 1, 4); }, L"EditImageMetadata",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x05, 0x1C, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}},
        {"EditImageMetadata delete", [] { return Proto::BuildEditImageMetadata(kV10, 3, 2, 0); },
         L"EditImageMetadata",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x05, 0x1C, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"GetCapabilities", [] { return Proto::BuildGetCapabilities(kV10); }, L"GetCapabilities",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x06, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"SetSubscription", [] { return Proto::BuildSetSubscription(kV10, 1, 2, true); }, L"SetSubscription",
         {0x11, 0x22, 0x33, 0x44, 0x67, 0x07, 0x1C, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const GoldenRequest& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SendMessageCommand> command = c.build();
        // Has to be an ASSERT, since the next lines dereference the command.
        ASSERT_TRUE(command);
        EXPECT_EQ(MessageOf(*command), c.expected);
        EXPECT_EQ(DescriptionOf(*command), c.description);
        EXPECT_EQ(command->GetTimeout(), Platform::kInfiniteTimeout);
    }
}

TEST(ImageEnumerationRequests, NewerVersionsUseTheOnlyRow)
{
    // Even without ids the message has its full size: 24 bytes up to the first id and ten slots of
    // 4 make 64.
    EXPECT_EQ(Proto::BuildGetMetadata(ProtocolVersion(3, 7), 1, {})->GetMessageSize(), 64u);
    EXPECT_EQ(Proto::BuildGetImageBuffer(ProtocolVersion(1, 1), 1, {})->GetMessageSize(), 80u);
}

TEST(ImageEnumerationRequests, TileCarriesTheCurrentSystemTime)
{
    const u64 before = Proto::GetSystemTimeMs();
    // The time argument is left out here, so the builder takes the clock itself, and its value
    // must lie between the two readings around the call. Both bounds are inclusive because all
    // three can fall in the same millisecond.
    std::unique_ptr<SendMessageCommand> command = Proto::BuildGetImageBuffer(kV10, 2, TileInfo());
    const u64 after = Proto::GetSystemTimeMs();
    const u64 sent = Proto::GetU64(command->GetMessage() + 56);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
}

// Returns the module error id a call throws, or 0 when it returns normally, so a test can also
// expect 0 for an accepted call. Exceptions of other types pass through and fail the test.
u32 ThrownId(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        return error.GetModuleErrorId();
    }
    return 0;
}

TEST(ImageEnumerationRequests, RefusedWithoutANegotiatedVersion)
{
    const ProtocolVersion none;
    // The other arguments are ones the builders accept, so the version is the sole reason to
    // refuse. A version below 1.0 gives the same error id as no version at all.
    const std::vector<std::pair<const char*, std::function<void()>>> builders = {
        {"GetImageList", [&] { Proto::BuildGetImageList(none); }},
        {"BasicImageInfo", [&] { Proto::BuildBasicImageInfo(none, 1); }},
        {"GetMetadata", [&] { Proto::BuildGetMetadata(none, 1, {1}); }},
        {"GetImageBuffer", [&] { Proto::BuildGetImageBuffer(none, 1, {}); }},
        {"EditImageMetadata", [&] { Proto::BuildEditImageMetadata(none, 1, 2, 0); }},
        {"GetCapabilities", [&] { Proto::BuildGetCapabilities(none); }},
        {"SetSubscription", [&] { Proto::BuildSetSubscription(none, 1, 1, false); }},
        {"version 0.9", [&] { Proto::BuildGetCapabilities(ProtocolVersion(0, 9)); }},
    };
    for (const auto& builder : builders) {
        SCOPED_TRACE(builder.first);
        EXPECT_EQ(ThrownId(builder.second), 0x015E001Du);
    }
}

TEST(ImageEnumerationRequests, RefusesWhatTheMessagesCannotCarry)
{
    // The kinds in use are 1 for a preview and 2 for a tile; the values just outside them, 3 and
    // 0, are refused.
    EXPECT_EQ(ThrownId([] { Proto::BuildGetImageBuffer(kV10, 3, {}); }), 0x00650001u);
    EXPECT_EQ(ThrownId([] { Proto::BuildGetImageBuffer(kV10, 0, {}); }), 0x00650001u);
    // The id slots fill bytes 24 to 63, so (64 - 24) / 4 = 10 ids fit. Eleven are refused, and the
    // next line shows that exactly ten still pass.
    EXPECT_EQ(ThrownId([] { Proto::BuildGetMetadata(kV10, 1, std::vector<u32>(11, 1)); }), 0x00650001u);
    EXPECT_EQ(ThrownId([] { Proto::BuildGetMetadata(kV10, 1, std::vector<u32>(10, 1)); }), 0u);
}

TEST(ImageEnumerationRecords, ListItemNameIsAlwaysTerminated)
{
    const Bytes full = ListItem(0x01020304, 0x0A0B0C0D, "ABCDEFGHIJKLMN", 0x12);
    const Proto::ImageListItem item = Proto::ImageListItem::Decode(full.data());
    EXPECT_EQ(item.m_imageId, 0x01020304u);
    EXPECT_EQ(item.m_date, 0x0A0B0C0Du);
    EXPECT_EQ(item.m_byte8, 0x5A);
    EXPECT_EQ(item.m_storageDevice, 0x12);
    // The 14 letters fill the name field with no room for a terminator, so the decoder gives up
    // the last one: the N is lost and 13 letters remain.
    EXPECT_EQ(item.m_fileName[13], '\0');
    EXPECT_EQ(item.GetFileName(), "ABCDEFGHIJKLM");

    const Proto::ImageListItem shortName = Proto::ImageListItem::Decode(ListItem(1, 2, "IMG_1.YLV", 1).data());
    EXPECT_EQ(shortName.GetFileName(), "IMG_1.YLV");
}

TEST(ImageEnumerationRecords, HeadersDecodeFieldByField)
{
    Bytes assembly;
    // All three flag bits together: kFirst, kLast and kContinues.
    Put32(assembly, 0, 0x7);
    Put32(assembly, 4, 0x67000004);
    Put32(assembly, 8, 40);
    Put32(assembly, 12, 0x99);
    const Proto::AssemblyHeader a = Proto::AssemblyHeader::Decode(assembly.data());
    EXPECT_EQ(a.m_flags, 7u);
    EXPECT_EQ(a.m_status, 0x67000004u);
    EXPECT_EQ(a.m_dataOffset, 40u);
    EXPECT_EQ(a.m_id, 0x99u);

    // The helper fills bytes 4 to 7 with 0xEE, which the decoder has to pass over. A count read
    // from there would be 0xEEEEEEEE instead of the 300 stored at byte 8.
    const Proto::MetadataItemHeader m = Proto::MetadataItemHeader::Decode(MetadataItemHeader(0x4746, 300).data());
    EXPECT_EQ(m.m_itemId, 0x4746u);
    EXPECT_EQ(m.m_byteCount, 300u);

    BufferItem b;
    b.kind = 1;
    b.dataSize = 1234;
    b.destinationWidth = 160;
    b.destinationHeight = 120;
    // The source values run from 1 to 4, so an offset mistaken for a size would be noticed.
    b.sourceX = 1;
    b.sourceY = 2;
    b.sourceWidth = 3;
    b.sourceHeight = 4;
    b.format = 2;
    b.scale = 0.25f;
    const Proto::ImageBufferItemHeader h = Proto::ImageBufferItemHeader::Decode(BufferItemHeader(b).data());
    EXPECT_EQ(h.m_kind, 1u);
    EXPECT_EQ(h.m_dataSize, 1234u);
    EXPECT_EQ(h.m_destinationWidth, 160u);
    EXPECT_EQ(h.m_destinationHeight, 120u);
    EXPECT_EQ(h.m_sourceOffsetX, 1u);
    EXPECT_EQ(h.m_sourceOffsetY, 2u);
    EXPECT_EQ(h.m_sourceWidth, 3u);
    EXPECT_EQ(h.m_sourceHeight, 4u);
    EXPECT_EQ(h.m_formatCode, 2u);
    EXPECT_EQ(h.m_scaleFactor, 0.25f);
}

TEST(ImageEnumerationRecords, BasicImageInfoAccessorsReadTheRecord)
{
    IE::BasicImageInfo info;
    // Fifteen 4-byte fields fill bytes 0 to 59, and the 16-byte file name takes the rest up to 76.
    Bytes record(76, 0);
    PutFloat(record, 0, 5.0f);
    PutFloat(record, 4, 7.5f);
    PutFloat(record, 8, 0.25f);
    PutFloat(record, 12, 0.75f);
    PutFloat(record, 16, 80.0f);
    Put32(record, 20, 3);
    Put32(record, 24, 9);
    Put32(record, 28, 0xABCD);
    Put32(record, 32, 0xFFFFFFA6); // -90
    Put32(record, 36, 11664);
    Put32(record, 40, 8750);
    Put32(record, 44, 400);
    Put32(record, 48, 5);
    Put32(record, 52, 1700000000);
    Put32(record, 56, 0x0C000000);
    const char name[] = "0123456789ABCDEF"; // all 16 bytes, no NUL
    // Copies the 16 letters without the literal's terminator, so GetFileName has to stop at the
    // end of the field by itself.
    std::memcpy(&record[60], name, 16);
    std::copy(record.begin(), record.end(), info.m_record.begin());

    EXPECT_EQ(info.GetAperture(), 5.0f);
    EXPECT_EQ(info.GetShutterSpeed(), 7.5f);
    EXPECT_EQ(info.GetFocusPointX(), 0.25f);
    EXPECT_EQ(info.GetFocusPointY(), 0.75f);
    EXPECT_EQ(info.GetFocalLength(), 80.0f);
    EXPECT_EQ(info.GetWhiteBalance(), 3u);
    EXPECT_EQ(info.GetCompression(), 9u);
    EXPECT_EQ(info.GetValue28(), 0xABCDu);
    // The stored 0xFFFFFFA6 is 4294967206 when read as unsigned; the cast gives 4294967206 -
    // 4294967296 = -90.
    EXPECT_EQ(static_cast<s32>(info.GetOrientation()), -90);
    EXPECT_EQ(info.GetWidth(), 11664u);
    EXPECT_EQ(info.GetHeight(), 8750u);
    EXPECT_EQ(info.GetIso(), 400u);
    EXPECT_EQ(info.GetRating(), 5u);
    EXPECT_EQ(info.GetCaptureTime(), 1700000000u);
    EXPECT_EQ(info.GetFileSize(), 0x0C000000u);
    EXPECT_EQ(info.GetFileName(), "0123456789ABCDEF");
    EXPECT_EQ(info.m_record[75], 'F'); // nothing was forced into the name

    // A zero inside the field ends the name early, although the letters after it are still in the
    // record.
    info.m_record[60 + 5] = 0;
    EXPECT_EQ(info.GetFileName(), "01234");
}

TEST(ImageEnumerationRecords, FreeNotifyResultFreesByCode)
{
    // Each record is freed as its own type (a leak or a mismatch shows under the sanitizers).
    IE::FreeNotifyResult(IE::kNotify_ImageAdded, new Proto::ImageListItem());
    // The item owns a ten-byte vector, so its destructor has to run for that memory to be
    // released.
    IE::FreeNotifyResult(IE::kNotify_Metadata, new IE::MetadataItems{{}, {{1, Bytes(10, 1)}}});
    IE::FreeNotifyResult(IE::kNotify_Tile, new IE::ImageBuffer());
    IE::FreeNotifyResult(IE::kNotify_BasicImageInfo, new IE::BasicImageInfo());
    IE::FreeNotifyResult(IE::kNotify_Capabilities, new IE::Capabilities());
    IE::FreeNotifyResult(IE::kNotify_Subscriptions, new IE::SetSubscriptionStruct());
    // This code comes without a record, so there is nothing to free.
    IE::FreeNotifyResult(IE::kNotify_ImageListComplete, nullptr);
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
