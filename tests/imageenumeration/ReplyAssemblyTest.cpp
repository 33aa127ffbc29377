// Reply assembly over bytes laid out from the message tables: results split over several messages,
// several items in one message, failures reported by the camera, and the queues around it.

#include "ImageEnumerationTestSupport.h"

#include "LogCapture.h"

namespace Ovrel {
namespace Vyx {
namespace {

using namespace ImageEnumTest;
namespace Proto = ImageEnumerationProtocol;
namespace IE = ImageEnumeration;

// Builds a full 76-byte record: pattern bytes with a file name laid over them at offset 60. sizeof
// includes the terminating zero, so 13 bytes land at 60 to 72 and the name ends inside the record;
// without the zero, GetFileName would have pattern bytes right behind the text.
Bytes BasicRecord()
{
    Bytes record = Pattern(76, 3);
    const char name[] = "IMG_0042.YLV";
    std::memcpy(&record[60], name, sizeof name);
    return record;
}

using ImageEnumerationAssembly = AssemblyFixture;

TEST_F(ImageEnumerationAssembly, BasicImageInfoSplitOverTwoMessagesIsDeliveredOnce)
{
    const Bytes record = BasicRecord();
    // The first message written out byte by byte: 32-byte header, 40 bytes of the record.
    Bytes first = {0x11, 0x22, 0x33, 0x44, 0x67, 0x82, 0x20, 0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x67, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00};
    // The length field at byte 8 is 0x48, or 72: 32 header bytes plus these 40. Changing the cut
    // means changing that field by hand too, and the data offset of the second message.
    first.insert(first.end(), record.begin(), record.begin() + 40);
    // The data offset 40 tells the assembler where these last 36 bytes belong, so it must equal
    // what the first message delivered.
    const Bytes second =
        MakeReply(kBasicInfoLayout, {kLast, kSuccess, 40, 42}, Bytes(record.begin() + 40, record.end()));

    m_basicInfoQueue.Send(Request(0x02, 42));
    m_basicInfoQueue.Send(Request(0x02, 43));
    // Two requests went in but one came out: the queue holds request 43 back until the reply to 42
    // is complete.
    ASSERT_EQ(DrainSent().size(), 1u);

    EXPECT_TRUE(Feed(first));
    // A first message without the last flag yields no notification; the partial record stays with
    // the factory until the second message completes it.
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_TRUE(Feed(second));

    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_BasicImageInfo);
    const auto& info = As<IE::BasicImageInfo>(delivered[0]);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), info.m_record.begin()));
    EXPECT_TRUE(info.m_complete);
    EXPECT_EQ(info.m_status, kSuccess);
    EXPECT_EQ(info.m_localErrorBits, 0u);
    EXPECT_EQ(info.m_id, 42u);
    EXPECT_EQ(info.GetFileName(), "IMG_0042.YLV");
    // Both messages were read to their last byte and the channel was not closed, so a following
    // reply would start at the right place.
    EXPECT_EQ(m_source.Left(), 0u);
    EXPECT_EQ(m_source.m_closes, 0u);

    // The completed reply let the waiting request go out.
    const auto sent = DrainSent();
    ASSERT_EQ(sent.size(), 1u);
    // Byte 16 of a request carries the low byte of its id, which tells the two requests apart.
    EXPECT_EQ(sent[0][16], 43);
    // Still busy, but now on behalf of request 43, which has just gone out and has no reply yet.
    EXPECT_TRUE(m_basicInfoQueue.IsBusy());
}

TEST_F(ImageEnumerationAssembly, NewResultSupersedesAnUnfinishedOne)
{
    const Bytes record = BasicRecord();
    m_basicInfoQueue.Send(Request(0x02, 1));
    m_basicInfoQueue.Send(Request(0x02, 2));
    // Empties the sent list of request 1, so that the check at the end sees just what the two
    // replies released.
    DrainSent();

    // Leaves result 1 at 40 of 76 bytes. The next message carries the first flag and id 2, which
    // ends result 1 instead of adding to it.
    EXPECT_TRUE(Feed(MakeReply(kBasicInfoLayout, {kFirst, kSuccess, 0, 1}, Bytes(record.begin(), record.begin() + 40))));
    EXPECT_TRUE(Feed(MakeReply(kBasicInfoLayout, {kFirst | kLast, kSuccess, 0, 2}, record)));

    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 2u);
    const auto& old = As<IE::BasicImageInfo>(delivered[0]);
    EXPECT_EQ(old.m_id, 1u);
    // The abandoned result is still delivered, ahead of its successor, so whoever waits for id 1
    // hears that it ended and can tell why from the local error bit.
    EXPECT_EQ(old.m_localErrorBits, IE::kLocalError_Superseded);
    EXPECT_FALSE(old.m_complete);
    const auto& fresh = As<IE::BasicImageInfo>(delivered[1]);
    EXPECT_EQ(fresh.m_id, 2u);
    EXPECT_TRUE(fresh.m_complete);

    // The superseded result released the second request, the completed one the busy flag.
    const auto sent = DrainSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][16], 2);
    EXPECT_FALSE(m_basicInfoQueue.IsBusy());
}

TEST_F(ImageEnumerationAssembly, CameraFailureIsDeliveredAfterTheHeaderAndThePayloadSkipped)
{
    // The status differs from kSuccess although a whole record follows. Those bytes must still be
    // taken off the stream, or the next read would take record bytes for a message header.
    EXPECT_TRUE(Feed(MakeReply(kBasicInfoLayout, {kFirst | kLast, 0x67000004, 0, 5}, BasicRecord())));
    const Bytes record = BasicRecord();
    EXPECT_TRUE(Feed(MakeReply(kBasicInfoLayout, {kFirst | kLast, kSuccess, 0, 6}, record)));

    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 2u);
    const auto& failed = As<IE::BasicImageInfo>(delivered[0]);
    EXPECT_EQ(failed.m_status, 0x67000004u);
    // Local error bits describe trouble on the receiving side. A failure reported by the camera
    // shows in m_status alone, and m_complete stays false.
    EXPECT_EQ(failed.m_localErrorBits, 0u);
    EXPECT_FALSE(failed.m_complete);
    // 76 is the full record of the failed reply; the second reply adds nothing because its payload
    // was read, not skipped.
    EXPECT_EQ(m_source.m_skipped, 76u);
    // The stream stayed in step: the next reply is read whole.
    EXPECT_TRUE(std::equal(record.begin(), record.end(), As<IE::BasicImageInfo>(delivered[1]).m_record.begin()));
    EXPECT_EQ(m_source.Left(), 0u);
}

// Joins the items back to back as the payload of one list message. The list flags sit at offset
// 32, past the fields MakeReply is given, so they are written into the finished message
// afterwards. Assembly flags say where the message stands in a result, list flags what to do with
// its items.
Bytes ListMessage(std::uint32_t assemblyFlags, std::uint32_t listFlags, const std::vector<Bytes>& items,
                  std::uint32_t status = kSuccess)
{
    Bytes payload;
    for (const Bytes& item : items)
        Append(payload, item);
    Bytes message = MakeReply(kImageListLayout, {assemblyFlags, status, 0, 0}, payload);
    Put32(message, 32, listFlags);
    return message;
}

// Copies the ids out in list order while the factory lends its list to the visitor, so the tests
// can compare plain vectors after the visit has ended.
std::vector<u32> StoredIds(IE::ImageListFactory& factory)
{
    std::vector<u32> ids;
    factory.VisitList([&](const std::list<Proto::ImageListItem>& list) {
        for (const auto& item : list)
            ids.push_back(item.m_imageId);
    });
    return ids;
}

TEST_F(ImageEnumerationAssembly, FullListAssembledFromSeveralMessages)
{
    // A list from an earlier cycle is replaced by the new full list.
    EXPECT_TRUE(Feed(ListMessage(kFirst | kLast, 0x6, {ListItem(99, 1, "OLD.YLV", 1)})));
    // Discards the completion notification of the old list; otherwise the count of one at the end
    // would be two.
    TakeAll();
    EXPECT_TRUE(Feed(ListMessage(kFirst, 0x6, {ListItem(1, 11, "A.YLV", 1), ListItem(2, 12, "B.YLV", 2)})));
    // The earlier list was complete, so a new full list must withdraw that state with its first
    // message. A reader who waits now gets false until the last message is in.
    EXPECT_FALSE(List().IsListComplete());
    EXPECT_FALSE(List().WaitForList(0));
    // Neither first nor last: items 3 and 4 are appended behind 1 and 2. The later messages carry
    // list flags 0x2 where the first had 0x6.
    EXPECT_TRUE(Feed(ListMessage(0, 0x2, {ListItem(3, 13, "C.YLV", 4), ListItem(4, 14, "D.YLV", 8)})));
    EXPECT_TRUE(Feed(ListMessage(kLast, 0x2, {ListItem(5, 15, "ABCDEFGHIJKLMN", 16)})));

    EXPECT_TRUE(List().WaitForList(0));
    // Id 99 is gone and the five new ids stand in arrival order across the three messages.
    EXPECT_EQ(StoredIds(List()), (std::vector<u32>{1, 2, 3, 4, 5}));
    List().VisitList([](const std::list<Proto::ImageListItem>& list) {
        EXPECT_EQ(list.front().GetFileName(), "A.YLV");
        // The name sent has 14 characters and 13 come back, so long names are cut rather than run
        // into the next field.
        EXPECT_EQ(list.back().GetFileName(), "ABCDEFGHIJKLM");
        EXPECT_EQ(list.back().m_storageDevice, 16);
    });
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_ImageListComplete);
    // Completion is a bare signal without a result object. The receiver gets the items through
    // VisitList, so code handling this notification must not dereference m_result.
    EXPECT_EQ(delivered[0].m_result.get(), nullptr);
    // The braces make an empty std::function, and calling one throws bad_function_call; VisitList
    // passes that on to its caller.
    EXPECT_THROW(List().VisitList({}), std::bad_function_call);
}

TEST_F(ImageEnumerationAssembly, EveryChangedImageIsNotifiedInMessageOrder)
{
    // Sets up a stored list of 1 and 2, whose notification is then thrown away so that the changes
    // below are counted alone.
    EXPECT_TRUE(Feed(ListMessage(kFirst | kLast, 0x6, {ListItem(1, 0, "A", 1), ListItem(2, 0, "B", 1)})));
    TakeAll();

    EXPECT_TRUE(Feed(ListMessage(kFirst | kLast, 0x20,
                                 {ListItem(10, 0, "X", 1), ListItem(11, 0, "Y", 1), ListItem(12, 0, "Z", 1)})));
    EXPECT_TRUE(Feed(ListMessage(kFirst | kLast, 0x40, {ListItem(1, 0, "A", 1), ListItem(11, 0, "Y", 1)})));
    // Id 12 is stored and gets its new content. Id 500 is not: it is still notified as changed,
    // but is not added to the list.
    EXPECT_TRUE(Feed(ListMessage(kFirst | kLast, 0x100, {ListItem(12, 77, "Z2", 2), ListItem(500, 0, "none", 1)})));

    // Traced: {1, 2} gains 10, 11 and 12, then loses 1 and 11, which leaves {2, 10, 12}. The
    // change to 12 keeps its position at the end.
    EXPECT_EQ(StoredIds(List()), (std::vector<u32>{2, 10, 12}));
    List().VisitList([](const std::list<Proto::ImageListItem>& list) {
        EXPECT_EQ(list.back().m_date, 77u); // replaced in place
        EXPECT_EQ(list.back().GetFileName(), "Z2");
    });

    const auto delivered = TakeAll();
    const std::vector<std::pair<IE::ImageEnumNotify, u32>> expected = {
        {IE::kNotify_ImageAdded, 10},   {IE::kNotify_ImageAdded, 11},   {IE::kNotify_ImageAdded, 12},
        {IE::kNotify_ImageRemoved, 1},  {IE::kNotify_ImageRemoved, 11}, {IE::kNotify_ImageChanged, 12},
        {IE::kNotify_ImageChanged, 500}};
    ASSERT_EQ(delivered.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(delivered[i].m_code, expected[i].first);
        // Unlike list completion, each of these notifications carries its own item, one per entry
        // in the message, so three added images give three notifications.
        EXPECT_EQ(As<Proto::ImageListItem>(delivered[i]).m_imageId, expected[i].second);
    }
}

// The agent's fixed metadata request: the pair 0x4746, 0x9000 six times.
std::vector<u32> TwelveIds()
{
    std::vector<u32> ids;
    // The repeats matter: pending ids have to be tracked as a sequence with duplicates. Collapsing
    // them into a set would leave two ids instead of twelve.
    for (int i = 0; i < 6; ++i) {
        ids.push_back(0x4746);
        ids.push_back(0x9000);
    }
    return ids;
}

// The request id is fixed at 7, matching the second argument the metadata tests give to
// RequestItems.
Bytes MetadataMessage(std::uint32_t flags, std::uint32_t dataOffset, const Bytes& payload, std::uint32_t status = kSuccess)
{
    return MakeReply(kMetadataLayout, {flags, status, dataOffset, 7}, payload);
}

TEST_F(ImageEnumerationAssembly, MetadataRequestFollowsTheRepliesUntilNothingIsPending)
{
    const std::vector<u32> twelve = TwelveIds();
    ASSERT_TRUE(Metadata().RequestItems(twelve, 7));
    ASSERT_EQ(m_metadataSends.size(), 1u);
    EXPECT_EQ(m_metadataSends[0].first, 7u);
    // Twelve ids were asked for, but one request takes the first ten; the other two wait as
    // pending.
    EXPECT_EQ(m_metadataSends[0].second, std::vector<u32>(twelve.begin(), twelve.begin() + 10));
    // The refusal returns false and sends nothing, so the ids of the first request stay as they
    // were.
    EXPECT_FALSE(Metadata().RequestItems(TwelveIds(), 8)); // one request at a time
    EXPECT_EQ(m_metadataSends.size(), 1u);

    // Eight items in one result; the third one's data continues in a second message.
    const Bytes big = Pattern(30, 9);
    Bytes part1;
    Append(part1, MetadataItemHeader(0x4746, 4));
    Append(part1, Pattern(4, 1));
    Append(part1, MetadataItemHeader(0x9000, 0));
    // Announces 30 bytes while this message holds 10 of them, so the item is still open when the
    // message ends.
    Append(part1, MetadataItemHeader(0x4746, 30));
    Append(part1, Bytes(big.begin(), big.begin() + 10));
    Bytes part2;
    Append(part2, MetadataItemHeader(0x4746, 30)); // the continued item's header is read, not applied
    Append(part2, Bytes(big.begin() + 10, big.end()));
    for (int i = 0; i < 5; ++i)
        Append(part2, MetadataItemHeader(i % 2 == 0 ? 0x9000 : 0x4746, 0));
    EXPECT_TRUE(Feed(MetadataMessage(kFirst, 0, part1)));
    // kContinues says that the payload opens with an item already begun, and offset 10 is the
    // number of its bytes already received. The remaining 20 bytes complete it, and five more
    // headers bring the result to 3 + 5 = 8 items.
    EXPECT_TRUE(Feed(MetadataMessage(kLast | kContinues, 10, part2)));

    auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_Metadata);
    const auto& items = As<IE::MetadataItems>(delivered[0]);
    EXPECT_TRUE(items.m_complete);
    ASSERT_EQ(items.m_items.size(), 8u);
    EXPECT_EQ(items.m_items[0].m_data, Pattern(4, 1));
    // An item of size 0 still takes its place with empty data, so the positions in the result
    // match those in the request.
    EXPECT_TRUE(items.m_items[1].m_data.empty());
    EXPECT_EQ(items.m_items[2].m_data, big);

    // Eight of the ten went; the next request carries the four still pending.
    ASSERT_EQ(m_metadataSends.size(), 2u);
    // Two of the ten sent were left unanswered and two were not yet sent. The eight answered ids
    // are taken from the front, so the alternating order continues.
    EXPECT_EQ(m_metadataSends[1].second, (std::vector<u32>{0x4746, 0x9000, 0x4746, 0x9000}));

    Bytes last;
    // The comma operator makes both appends one loop body, run left to right, so each header is
    // followed by its one data byte.
    for (u32 id : {0x4746u, 0x9000u, 0x4746u, 0x9000u})
        Append(last, MetadataItemHeader(id, 1)), Append(last, Bytes{0x55});
    EXPECT_TRUE(Feed(MetadataMessage(kFirst | kLast, 0, last)));
    EXPECT_EQ(TakeAll().size(), 1u);
    EXPECT_TRUE(Metadata().GetPendingIds().empty());
    EXPECT_EQ(m_metadataSends.size(), 2u); // nothing more to ask for
    // With nothing pending the single request slot is free again, so this call is accepted where
    // the one for id 8 was refused.
    EXPECT_TRUE(Metadata().RequestItems({0x4746}, 9));
}

TEST_F(ImageEnumerationAssembly, FailedMetadataReplyDropsThePendingIds)
{
    ASSERT_TRUE(Metadata().RequestItems(TwelveIds(), 7));
    // The status is a camera failure. All twelve pending ids are given up, including the two not
    // yet sent, so no follow-up request goes out and the send count stays at one.
    EXPECT_TRUE(Feed(MetadataMessage(kFirst | kLast, 0, MetadataItemHeader(0x4746, 0), 0x67000010)));
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(As<IE::MetadataItems>(delivered[0]).m_status, 0x67000010u);
    EXPECT_TRUE(Metadata().GetPendingIds().empty());
    EXPECT_EQ(m_metadataSends.size(), 1u);
}

TEST_F(ImageEnumerationAssembly, TileAssembledFromTwoMessages)
{
    BufferItem item;
    item.kind = 2;
    item.dataSize = 48;
    item.destinationWidth = 4;
    item.destinationHeight = 4;
    item.sourceX = 100;
    item.sourceY = 200;
    item.sourceWidth = 400;
    item.sourceHeight = 300;
    item.format = 4;
    item.scale = 0.5f;
    const Bytes pixels = Pattern(48, 17);

    Bytes first = MakeReply(kImageBufferLayout, {kFirst, kSuccess, 0, 3}, BufferItemHeader(item));
    Append(first, Bytes(pixels.begin(), pixels.begin() + 20));
    // MakeReply counted just the item header. The pixels were appended afterwards, so the total
    // length at offset 8 must be rewritten or the message would end before them.
    Put32(first, 8, std::uint32_t(first.size()));
    // In this layout offset 16 holds a 64-bit value, whereas the basic info header has its
    // assembly flags there; offsets cannot be carried over from one layout to another.
    Put64(first, 16, 0x1122334455667788ull);
    Put32(first, 32, 0xA1);
    // Each message reports its own share at offset 36, here 20 and then 28. The tile adds them up,
    // which gives the m_runningTotal of 48.
    Put32(first, 36, 20);
    Put32(first, 40, 0xA2);
    // The item header is repeated in the second message, and data offset 20 places the remaining
    // 28 bytes behind the first 20.
    Bytes second = MakeReply(kImageBufferLayout, {kLast, kSuccess, 20, 3}, BufferItemHeader(item));
    Append(second, Bytes(pixels.begin() + 20, pixels.end()));
    Put32(second, 8, std::uint32_t(second.size()));
    Put32(second, 36, 28);

    // Makes the queue busy, so that the final check proves that the finished tile released it.
    m_imageBufferQueue.Send(Request(0x04, 3));
    DrainSent();
    // The receive time comes from the same clock, so reading it before and after feeding gives
    // bounds that hold however long the test takes.
    const u64 before = Proto::GetSystemTimeMs();
    EXPECT_TRUE(Feed(first));
    EXPECT_TRUE(Feed(second));
    const u64 after = Proto::GetSystemTimeMs();

    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_Tile);
    const auto& tile = As<IE::ImageBuffer>(delivered[0]);
    EXPECT_TRUE(tile.m_complete);
    ASSERT_EQ(tile.DataSize(), 48u);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), tile.Data()));
    EXPECT_EQ(tile.m_kind, 2u);
    EXPECT_EQ(tile.m_formatCode, 4u);
    EXPECT_EQ(tile.m_destinationWidth, 4u);
    EXPECT_EQ(tile.m_destinationHeight, 4u);
    EXPECT_EQ(tile.m_sourceOffsetX, 100u);
    EXPECT_EQ(tile.m_sourceOffsetY, 200u);
    EXPECT_EQ(tile.m_sourceWidth, 400u);
    EXPECT_EQ(tile.m_sourceHeight, 300u);
    EXPECT_EQ(tile.m_scaleFactor, 0.5f);
    // This value and the two below were written into the first message alone; the second message
    // must not replace them.
    EXPECT_EQ(tile.m_value16, 0x1122334455667788ull);
    EXPECT_EQ(tile.m_value32, 0xA1u);
    EXPECT_EQ(tile.m_value40, 0xA2u);
    EXPECT_EQ(tile.m_runningTotal, 48u);
    EXPECT_GE(tile.m_receiveTimeMs, before);
    EXPECT_LE(tile.m_receiveTimeMs, after);
    EXPECT_FALSE(m_imageBufferQueue.IsBusy());
}

TEST_F(ImageEnumerationAssembly, JpegPreviewGrowsMessageByMessage)
{
    BufferItem item;
    item.kind = 1;
    // The size is given as 0, so the buffer cannot be allocated up front and has to grow with each
    // message, unlike the tile with its announced 48 bytes.
    item.dataSize = 0;
    item.format = 2;
    const Bytes jpeg = Pattern(700, 5);
    // Message i carries the bytes from cuts[i] up to cuts[i + 1]: 300, 350 and 50 bytes at offsets
    // 0, 300 and 650. Each cut also serves as the data offset.
    const std::size_t cuts[] = {0, 300, 650, 700};
    for (int i = 0; i < 3; ++i) {
        // The middle message gets neither flag, which makes it a plain continuation.
        const std::uint32_t flags = (i == 0 ? kFirst : 0) | (i == 2 ? kLast : 0);
        Bytes message = MakeReply(kImageBufferLayout, {flags, kSuccess, std::uint32_t(cuts[i]), 8}, BufferItemHeader(item));
        Append(message, Bytes(jpeg.begin() + cuts[i], jpeg.begin() + cuts[i + 1]));
        Put32(message, 8, std::uint32_t(message.size()));
        EXPECT_TRUE(Feed(message));
    }
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_Preview);
    const auto& preview = As<IE::ImageBuffer>(delivered[0]);
    ASSERT_EQ(preview.DataSize(), jpeg.size());
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), preview.Data()));
}

TEST_F(ImageEnumerationAssembly, CapabilitiesAndSubscriptionsAreBuiltFromTheHeader)
{
    // There is no payload: the result is complete once its header is read, and the values are
    // taken from the header fields.
    Bytes caps = MakeReply(kCapabilitiesLayout, {kFirst | kLast, kSuccess, 0, 0}, {});
    Put32(caps, 32, 77); // not read
    Put32(caps, 36, 1024);
    Put32(caps, 40, 768);
    Put32(caps, 44, 3);
    Put32(caps, 48, 4);
    Put32(caps, 52, 1);
    Bytes subs = MakeReply(kSubscriptionsLayout, {kFirst | kLast, kSuccess, 0, 0}, {});
    Put32(subs, 32, 1);
    Put32(subs, 36, 2);
    EXPECT_TRUE(Feed(caps));
    EXPECT_TRUE(Feed(subs));

    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_Capabilities);
    const auto& c = As<IE::Capabilities>(delivered[0]);
    // The header as stored, not as sent: offset 32 holds 1 although the message had 77 there. The
    // other fields are unchanged in little-endian order, so 1024 appears as 00 04 00 00.
    Bytes expected = {0x11, 0x22, 0x33, 0x44, 0x67, 0x86, 0x38, 0x00, 0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x67, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                      0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), c.m_header.begin()));
    EXPECT_EQ(c.GetValue32(), 1u);
    EXPECT_EQ(c.GetTileDimension1() * c.GetTileDimension2(), 1024u * 768u);
    EXPECT_EQ(c.GetFlags() & 1u, 1u);
    EXPECT_TRUE(c.m_complete);

    EXPECT_EQ(delivered[1].m_code, IE::kNotify_Subscriptions);
    const auto& s = As<IE::SetSubscriptionStruct>(delivered[1]);
    EXPECT_EQ(s.GetSubscriptionFlags(), 1u);
    EXPECT_EQ(s.GetSubscriptionOptions(), 2u);
    EXPECT_EQ(s.m_header[5], 0x87);
    // The low byte of the header size: 32 bytes plus the two 4-byte fields at 32 and 36.
    EXPECT_EQ(s.m_header[6], 40);
}

TEST_F(ImageEnumerationAssembly, ShorterAndLongerSenderHeaders)
{
    // A longer sender header is read as far as known and the rest stepped over; a header that ends
    // before the list flags leaves them at their preset (none), not at the previous message's.
    struct Case {
        const char* name;
        std::uint16_t headerSize;
        std::uint32_t id;
        std::vector<u32> storedAfter;
    };
    // The cases share one factory, so their order counts. The 72-byte header has 16 bytes beyond
    // the known 56 to step over, and its item replaces id 1. The 32-byte header brings no list
    // flags, so item 3 is not stored and id 2 remains.
    const Case cases[] = {{"exact", 56, 1, {1}}, {"longer", 72, 2, {2}}, {"without list flags", 32, 3, {2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message =
            MakeReply(kImageListLayout, {kFirst | kLast, kSuccess, 0, 0}, ListItem(c.id, 2, "A", 1), c.headerSize);
        // A 32-byte header has nothing at offset 32 but the start of the list item, which this
        // write would overwrite.
        if (c.headerSize >= 36)
            Put32(message, 32, 0x6);
        EXPECT_TRUE(Feed(message));
        EXPECT_EQ(StoredIds(List()), c.storedAfter);
        // Even the item that is not stored must be consumed, or the next message would be read
        // from the wrong place.
        EXPECT_EQ(m_source.Left(), 0u);
        TakeAll();
    }
}

TEST_F(ImageEnumerationAssembly, TableFindsFactoriesByReplyAndRequestType)
{
    EXPECT_EQ(m_table->GetCount(), 6u);
    // The order of the table, which is not numeric. A reply type is the request type with the top
    // bit set, so 0x82 answers 0x02, and masking with 0x7F leads back.
    const u8 order[] = {0x82, 0x83, 0x81, 0x84, 0x86, 0x87};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(m_table->GetAt(i).GetReplyType(), order[i]);
        EXPECT_EQ(m_table->Find(order[i]), &m_table->GetAt(i));
        // A CommonError names the refused request; a reply type is accepted as well.
        EXPECT_EQ(m_table->FindForCommonError(order[i] & 0x7F), &m_table->GetAt(i));
        EXPECT_EQ(m_table->FindForCommonError(order[i]), &m_table->GetAt(i));
    }
    // 0x85 lies between known types but has no factory; callers get a null pointer and must check
    // for it.
    EXPECT_EQ(m_table->Find(0x85), nullptr);
    EXPECT_EQ(m_table->FindForCommonError(0x05), nullptr);
    EXPECT_EQ(m_table->FindForCommonError(0x85), nullptr);
    EXPECT_EQ(m_table->FindForCommonError(0x00), nullptr);
    EXPECT_EQ(m_table->Find(0x81)->GetHeaderSize(), 56u);
    m_table->SetProtocolVersion(ProtocolVersion(2, 0));
    // The header size expected for a reply type can depend on the protocol version, so the version
    // has to be set before replies are read.
    EXPECT_EQ(m_table->Find(0x84)->GetHeaderSize(), 64u);
}

// ----- The queues around the factories. -----

TEST(ImageEnumerationQueues, AwaitingQueueSendsOneAtATime)
{
    SendMessageQueue sendQueue;
    IE::AwaitingRequestQueue awaiting(sendQueue);
    awaiting.Send(Request(0x04, 1));
    awaiting.Send(Request(0x04, 2));
    awaiting.Send(Request(0x04, 3));
    // The first request goes straight through and makes the queue busy; 2 and 3 wait behind it.
    EXPECT_EQ(sendQueue.GetCount(), 1u);
    EXPECT_EQ(awaiting.GetWaitingCount(), 2u);
    awaiting.OnReplyComplete();
    EXPECT_EQ(sendQueue.GetCount(), 2u);
    // Completion hands the turn to request 2 at once, so the queue stays busy, with 3 still
    // waiting.
    EXPECT_TRUE(awaiting.IsBusy());
    // Drops request 3 and clears the busy flag, but does not take back what was already passed on:
    // the send queue keeps 1 and 2, and request 4 makes three.
    awaiting.Clear();
    EXPECT_FALSE(awaiting.IsBusy());
    EXPECT_EQ(awaiting.GetWaitingCount(), 0u);
    awaiting.Send(Request(0x04, 4)); // after a cycle clear the next request goes out at once
    EXPECT_EQ(sendQueue.GetCount(), 3u);
    // The queue is busy with request 4, so a real request would now wait. A null one is ignored
    // and does not take a place in the line.
    awaiting.Send(nullptr);
    EXPECT_EQ(awaiting.GetWaitingCount(), 0u);
}

TEST(ImageEnumerationQueues, NotifyQueueHandsOutInOrderAndStopsOnAbort)
{
    IE::NotifyQueue queue;
    Platform::EventCondition_Cpp stop;
    queue.Post(IE::kNotify_Tile, IE::MakeOwnedResult(std::make_unique<IE::ImageBuffer>()));
    queue.Post(IE::kNotify_ImageListComplete, IE::OwnedResult());
    EXPECT_TRUE(queue.GetEvent()->IsSet());

    IE::Notification n;
    ASSERT_TRUE(queue.Take(n, {&stop}));
    EXPECT_EQ(n.m_code, IE::kNotify_Tile);
    ASSERT_TRUE(queue.Take(n, {&stop}));
    EXPECT_EQ(n.m_code, IE::kNotify_ImageListComplete);
    // The event follows the content of the queue: set by the first post, and cleared once the last
    // notification has been taken.
    EXPECT_FALSE(queue.GetEvent()->IsSet());

    // A waiting taker is woken by a post from another thread, and ended by its abort object.
    std::thread poster([&] { queue.Post(IE::kNotify_Capabilities, IE::MakeOwnedResult(std::make_unique<IE::Capabilities>())); });
    // Works in either order: if the poster is faster the notification is already there, otherwise
    // Take blocks until it arrives.
    ASSERT_TRUE(queue.Take(n, {&stop}));
    EXPECT_EQ(n.m_code, IE::kNotify_Capabilities);
    poster.join();
    std::thread stopper([&] { stop.Set(); });
    // The queue is empty here, so the abort object is the one thing that can end the wait, and
    // false tells the taker that n was not filled.
    EXPECT_FALSE(queue.Take(n, {&stop}));
    stopper.join();

    // What is left when the queue goes is freed with it (the sanitizers see a leak otherwise).
    queue.Post(IE::kNotify_Metadata, IE::MakeOwnedResult(std::make_unique<IE::MetadataItems>()));
}

// ----- Failures while reading a reply. -----

struct ReadFailureCase {
    const char* name;
    std::function<Bytes()> message;
    // Position 1 strikes the item header in a metadata reply, but the record itself in a basic
    // info reply, whose payload has no item header. No value means that no read is made to fail.
    std::optional<std::size_t> failReadAt;
    std::optional<Platform::EnumIoResult> failHeader;
    bool expectedResult;
    std::size_t expectedCloses;
    std::size_t expectedDeliveries;
    u32 expectedLocalError; // of the (last) delivered result
};

TEST_F(ImageEnumerationAssembly, ReadFailuresAreDeliveredAndCloseTheChannel)
{
    // Some cases hinge on limits: offset 76 is one past the last byte of a 76-byte record. A
    // continuation with no result in progress is dropped without closing the channel. A data
    // offset on a list entry closes the channel but delivers nothing, as it leaves no result to
    // report on.
    const std::vector<ReadFailureCase> cases = {
        {"reply header times out",
         [] { return MakeReply(kBasicInfoLayout, {kFirst | kLast, kSuccess, 0, 1}, BasicRecord()); }, std::nullopt,
         Platform::kIoResult_Timeout, false, 1, 1, IE::kLocalError_HeaderNotReceived},
        {"reply header read fails",
         [] { return MakeReply(kBasicInfoLayout, {kFirst | kLast, kSuccess, 0, 1}, BasicRecord()); }, std::nullopt,
         Platform::kIoResult_Disconnected, false, 1, 1, IE::kLocalError_HeaderNotReceived},
        {"item header read fails",
         [] { return MakeReply(kMetadataLayout, {kFirst | kLast, kSuccess, 0, 1}, MetadataItemHeader(1, 0)); }, 1,
         std::nullopt, false, 1, 1, IE::kLocalError_DataNotReceived},
        {"item data read fails",
         [] { return MakeReply(kBasicInfoLayout, {kFirst | kLast, kSuccess, 0, 1}, BasicRecord()); }, 1,
         std::nullopt, false, 1, 1, IE::kLocalError_DataNotReceived},
        {"data offset past the record",
         [] { return MakeReply(kBasicInfoLayout, {kFirst | kLast, kSuccess, 76, 1}, Bytes(4, 0)); }, std::nullopt,
         std::nullopt, false, 1, 1, IE::kLocalError_BadDataOffset},
        {"metadata continues an item that never began",
         [] { return MakeReply(kMetadataLayout, {kFirst | kLast | kContinues, kSuccess, 0, 1}, MetadataItemHeader(1, 4)); },
         std::nullopt, std::nullopt, false, 1, 1, IE::kLocalError_ItemRejected},
        {"continuation without a result is dropped",
         [] { return MakeReply(kImageBufferLayout, {kLast, kSuccess, 0, 1}, Bytes(100, 1)); }, std::nullopt,
         std::nullopt, true, 0, 0, 0},
        {"data for a list entry has nowhere to go",
         [] { return MakeReply(kImageListLayout, {kFirst | kLast, kSuccess, 4, 1}, ListItem(1, 1, "A", 1)); },
         std::nullopt, std::nullopt, false, 1, 0, 0},
    };
    for (const ReadFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh source for each case keeps its close count and injected failures apart from the
        // others.
        ByteReplySource source;
        source.m_failReadAt = c.failReadAt;
        source.m_failHeader = c.failHeader;
        source.Append(c.message());
        CommonMessageHeader header;
        // The common header is read first because its message type selects the factory;
        // AssembleReply then reads the rest of the reply.
        ASSERT_TRUE(source.NextHeader(header));
        LogCapture log;
        const bool result = RunBounded([&] { return IE::AssembleReply(source, *m_table->Find(header.messageType)); });
        EXPECT_EQ(result, c.expectedResult);
        EXPECT_EQ(source.m_closes, c.expectedCloses);
        const auto delivered = TakeAll();
        ASSERT_EQ(delivered.size(), c.expectedDeliveries);
        if (!delivered.empty()) {
            const IE::AssembleStatus& status = StatusOf(delivered.back());
            EXPECT_EQ(status.m_localErrorBits, c.expectedLocalError);
            EXPECT_FALSE(status.m_complete);
        }
        // Both header failures give the same local error bit, but just the timeout writes this log
        // line. Comparing an empty optional with a value gives false, so the other cases expect
        // none.
        EXPECT_EQ(log.Count(L"Vyx ch3 get basic image info."),
                  c.failHeader == Platform::kIoResult_Timeout ? 1u : 0u);
        // New factories for the next case, so that no half-built result or stored state carries
        // over from this one.
        m_table = std::make_unique<IE::ReplyFactoryTable>(m_notifyQueue, m_basicInfoQueue, m_imageBufferQueue,
                                                          IE::MetadataSender(), m_settings);
    }
}

TEST_F(ImageEnumerationAssembly, HeaderThatFailsMidwayStartsNothing)
{
    // The next message's header announces a new result, but its last header bytes never arrive: the
    // result in progress is the one that fails, and no new one is begun.
    const Bytes record = BasicRecord();
    EXPECT_TRUE(Feed(MakeReply(kBasicInfoLayout, {kFirst, kSuccess, 0, 1}, Bytes(record.begin(), record.begin() + 40))));
    // Header size 40 with an empty payload: the reader has to fetch 8 bytes beyond the first 32
    // before the header counts as received.
    Bytes longer = MakeReply(kBasicInfoLayout, {kFirst | kLast, kSuccess, 0, 2}, {}, 40);
    longer.resize(36); // 4 of the 8 header bytes beyond the known 32 are missing
    EXPECT_FALSE(Feed(longer));
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    // Id 1, not 2: although the bytes with the new id and first flag had arrived, they must not be
    // acted on before the whole header is in.
    EXPECT_EQ(StatusOf(delivered[0]).m_id, 1u);
    EXPECT_EQ(StatusOf(delivered[0]).m_localErrorBits, IE::kLocalError_HeaderNotReceived);
    EXPECT_EQ(m_source.m_closes, 1u);
}

// A factory that throws a standard exception from its item hook.
class ThrowingFactory final
    : public IE::BufferAssemblyFactory<IE::ImageBuffer, Proto::ImageBufferMessageHeader> {
public:
    explicit ThrowingFactory(IE::NotifyQueue& queue) : BufferAssemblyFactory(queue, IE::kNotify_Preview, false) {}
    // Throws before any item data is stored, whatever the message contains, to drive the
    // assembler's path for exceptions derived from std::exception.
    bool OnItemHeader(u32, u32) override { throw std::runtime_error("test failure in an item hook"); }
};

TEST_F(ImageEnumerationAssembly, StandardExceptionIsDeliveredAndThrownAsStdExceptionError)
{
    // Passed to AssembleReply directly, without the table, since the table holds its own factory
    // for this reply type.
    ThrowingFactory factory(m_notifyQueue);
    m_source.Append(MakeReply(kImageBufferLayout, {kFirst | kLast, kSuccess, 0, 1}, Bytes(8, 0)));
    CommonMessageHeader header;
    ASSERT_TRUE(m_source.NextHeader(header));
    LogCapture log;
    bool threwStdExceptionError = false;
    try {
        IE::AssembleReply(m_source, factory);
    } catch (const Universal::StdExceptionError& error) {
        threwStdExceptionError = true;
        // The wrapping error keeps the original text, converted to wide characters, so the cause
        // is not lost when the type changes.
        EXPECT_NE(std::wstring(error.GetText(false).CStr()).find(L"test failure in an item hook"), std::wstring::npos);
    }
    EXPECT_TRUE(threwStdExceptionError);
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_InternalError), 1u);
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    // The failed result is queued even though the call ends by throwing, so a consumer waiting on
    // the notify queue also learns of the failure.
    EXPECT_EQ(As<IE::ImageBuffer>(delivered[0]).m_localErrorBits, IE::kLocalError_Exception);
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
