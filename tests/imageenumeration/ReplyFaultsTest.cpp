// Replies that used to hang, overrun or stall the assembly: payload on replies without items, offsets
// into empty buffers, oversized items, refused requests, metadata requests that never end, waiters
// woken late and partial item headers.

#include "ImageEnumerationTestSupport.h"

#include <atomic>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace ImageEnumTest;
namespace Proto = ImageEnumerationProtocol;
namespace IE = ImageEnumeration;

using ImageEnumerationFaults = AssemblyFixture;

std::vector<u32> TwelveIds()
{
    std::vector<u32> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(0x4746);
        ids.push_back(0x9000);
    }
    return ids;
}

TEST_F(ImageEnumerationFaults, PayloadOnRepliesWithoutItemsIsSkipped)
{
    // Neither reply kind names item headers or a data buffer; their payload must not stop the loop.
    for (const ReplyLayout* layout : {&kCapabilitiesLayout, &kSubscriptionsLayout}) {
        SCOPED_TRACE(int(layout->type));
        EXPECT_TRUE(Feed(MakeReply(*layout, {kFirst | kLast, kSuccess, 0, 0}, Pattern(40, 1))));
        EXPECT_EQ(m_source.Left(), 0u);
        EXPECT_EQ(m_source.m_closes, 0u);
        const auto delivered = TakeAll();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_TRUE(StatusOf(delivered[0]).m_complete);
    }
}

// A factory whose data buffer has an address but no room, as an empty image buffer or metadata
// item may have.
class AddressedEmptyBufferFactory final
    : public IE::BufferAssemblyFactory<IE::ImageBuffer, Proto::ImageBufferMessageHeader> {
public:
    explicit AddressedEmptyBufferFactory(IE::NotifyQueue& queue) : BufferAssemblyFactory(queue, IE::kNotify_Tile, false) {}
    u8* GetDataBuffer() override { return m_bytes.data(); }
    u32 GetDataBufferSize() const override { return 0; }
    std::array<u8, 64> m_bytes{};
};

TEST_F(ImageEnumerationFaults, OffsetIntoAnEmptyBufferWritesNothing)
{
    AddressedEmptyBufferFactory factory(m_notifyQueue);
    m_source.Append(MakeReply(kImageBufferLayout, {kFirst | kLast, kSuccess, 8, 1}, Bytes(16, 0xFF)));
    CommonMessageHeader header;
    ASSERT_TRUE(m_source.NextHeader(header));
    EXPECT_FALSE(RunBounded([&] { return IE::AssembleReply(m_source, factory); }));
    EXPECT_TRUE(std::all_of(factory.m_bytes.begin(), factory.m_bytes.end(), [](u8 b) { return b == 0; }));
    EXPECT_EQ(m_source.m_closes, 1u);
    EXPECT_EQ(m_source.Left(), 0u);
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(StatusOf(delivered[0]).m_localErrorBits, IE::kLocalError_DataNotReceived);

    // The same through the real factories: an image buffer and a metadata item of byte count 0.
    BufferItem item;
    item.dataSize = 0;
    Bytes buffer = BufferItemHeader(item);
    Append(buffer, Bytes(16, 0xFF));
    EXPECT_FALSE(Feed(MakeReply(kImageBufferLayout, {kFirst | kLast, kSuccess, 8, 1}, buffer)));
    Bytes metadata = MetadataItemHeader(0x4746, 0);
    Append(metadata, Bytes(16, 0xFF));
    EXPECT_FALSE(Feed(MakeReply(kMetadataLayout, {kFirst | kLast, kSuccess, 5, 1}, metadata)));
    const auto real = TakeAll();
    ASSERT_EQ(real.size(), 2u);
    for (const auto& n : real) {
        EXPECT_EQ(StatusOf(n).m_localErrorBits, IE::kLocalError_DataNotReceived);
        EXPECT_FALSE(StatusOf(n).m_complete);
    }
    EXPECT_EQ(m_source.m_closes, 3u);
}

struct OversizeCase {
    const char* name;
    std::vector<Bytes> messages; // the last one is the one that must be refused (or accepted)
    bool accepted;
};

TEST_F(ImageEnumerationFaults, ItemsBeyondTheLimitAreRefusedBeforeAllocation)
{
    const u32 limit = m_settings.m_maxResultBytes; // 1 MiB in the fixture
    auto bufferMessage = [](std::uint32_t flags, std::uint32_t offset, const BufferItem& item, const Bytes& data) {
        Bytes payload = BufferItemHeader(item);
        Append(payload, data);
        return MakeReply(kImageBufferLayout, {flags, kSuccess, offset, 1}, payload);
    };
    BufferItem huge;
    huge.dataSize = 0xFFFFFFFF;
    BufferItem atLimit;
    atLimit.dataSize = limit;
    BufferItem jpeg;
    jpeg.kind = 1;
    jpeg.format = 2;

    Bytes twoItems = MetadataItemHeader(1, 600 * 1024);
    Append(twoItems, Bytes(600 * 1024, 1));
    Append(twoItems, MetadataItemHeader(2, 600 * 1024));

    const std::vector<OversizeCase> cases = {
        {"metadata item of 4 GiB",
         {MakeReply(kMetadataLayout, {kFirst | kLast, kSuccess, 0, 1}, MetadataItemHeader(1, 0xFFFFFFFF))}, false},
        {"metadata items adding up beyond the limit",
         {MakeReply(kMetadataLayout, {kFirst | kLast, kSuccess, 0, 1}, twoItems)}, false},
        {"image buffer of 4 GiB", {bufferMessage(kFirst | kLast, 0, huge, {})}, false},
        {"image buffer at the limit", {bufferMessage(kFirst | kLast, 0, atLimit, Bytes(limit, 2))}, true},
        {"JPEG preview growing beyond the limit",
         {bufferMessage(kFirst, 0, jpeg, Bytes(700 * 1024, 3)),
          bufferMessage(kLast, 700 * 1024, jpeg, Bytes(400 * 1024, 4))},
         false},
    };
    for (const OversizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t closesBefore = m_source.m_closes;
        for (std::size_t i = 0; i + 1 < c.messages.size(); ++i)
            EXPECT_TRUE(Feed(c.messages[i]));
        EXPECT_EQ(Feed(c.messages.back()), c.accepted);
        const auto delivered = TakeAll();
        ASSERT_EQ(delivered.size(), 1u);
        const IE::AssembleStatus& status = StatusOf(delivered[0]);
        if (c.accepted) {
            EXPECT_TRUE(status.m_complete);
            EXPECT_EQ(As<IE::ImageBuffer>(delivered[0]).DataSize(), limit);
            EXPECT_EQ(m_source.m_closes, closesBefore);
        } else {
            EXPECT_EQ(status.m_localErrorBits, IE::kLocalError_ItemRejected);
            EXPECT_EQ(m_source.m_closes, closesBefore + 1);
        }
        // The channel would be reopened; the rest of the refused message is not read.
        ByteReplySource fresh;
        std::swap(m_source, fresh);
    }
}

TEST_F(ImageEnumerationFaults, RefusedRequestWithNothingInProgressReleasesWhatWaits)
{
    // A CommonError about BasicImageInfo while its request is outstanding and another waits.
    m_basicInfoQueue.Send(Request(0x02, 1));
    m_basicInfoQueue.Send(Request(0x02, 2));
    DrainSent();
    IE::IBufferAssemblerFactory* basic = m_table->FindForCommonError(0x02);
    ASSERT_NE(basic, nullptr);
    basic->FinishWithError(0x01000001, false);

    auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_BasicImageInfo);
    EXPECT_EQ(StatusOf(delivered[0]).m_status, 0x01000001u);
    EXPECT_FALSE(StatusOf(delivered[0]).m_complete);
    const auto sent = DrainSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][16], 2);

    // Metadata: the pending ids of the refused request are dropped.
    ASSERT_TRUE(Metadata().RequestItems(TwelveIds(), 7));
    m_table->FindForCommonError(0x03)->FinishWithError(0x01000001, false);
    EXPECT_TRUE(Metadata().GetPendingIds().empty());
    EXPECT_TRUE(Metadata().RequestItems(TwelveIds(), 7));
    delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(StatusOf(delivered[0]).m_status, 0x01000001u);

    // The image list has no record to deliver under code 3.
    m_table->FindForCommonError(0x01)->FinishWithError(0x67000100, false);
    delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_ImageListComplete);
    EXPECT_EQ(delivered[0].m_result.get(), nullptr);
}

TEST_F(ImageEnumerationFaults, RefusedRequestLeavesAResultInProgressAlone)
{
    m_basicInfoQueue.Send(Request(0x02, 1));
    m_basicInfoQueue.Send(Request(0x02, 2));
    DrainSent();
    const Bytes record = Pattern(76, 1);
    EXPECT_TRUE(Feed(MakeReply(kBasicInfoLayout, {kFirst, kSuccess, 0, 1}, Bytes(record.begin(), record.begin() + 40))));
    m_table->FindForCommonError(0x82)->FinishWithError(0x01000001, false);
    auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(StatusOf(delivered[0]).m_status, 0x01000001u);
    EXPECT_TRUE(DrainSent().empty()); // the outstanding reply is still coming

    EXPECT_TRUE(Feed(MakeReply(kBasicInfoLayout, {kLast, kSuccess, 40, 1}, Bytes(record.begin() + 40, record.end()))));
    delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(StatusOf(delivered[0]).m_complete);
    EXPECT_EQ(DrainSent().size(), 1u);

    // A camera error without the separate bits finishes the result itself.
    EXPECT_TRUE(Feed(MakeReply(kBasicInfoLayout, {kFirst, kSuccess, 0, 2}, Bytes(record.begin(), record.begin() + 40))));
    m_table->FindForCommonError(0x02)->FinishWithError(0x08000000, false);
    delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(StatusOf(delivered[0]).m_status, 0x08000000u);
    EXPECT_EQ(StatusOf(delivered[0]).m_id, 2u);
    EXPECT_FALSE(m_basicInfoQueue.IsBusy());
}

TEST_F(ImageEnumerationFaults, MetadataIdsNeverStayPendingForARequestThatDidNotGoOut)
{
    // Nothing queued: the ids are dropped and a later request can go out.
    m_senderQueues = false;
    EXPECT_FALSE(Metadata().RequestItems(TwelveIds(), 7));
    EXPECT_TRUE(Metadata().GetPendingIds().empty());
    m_senderQueues = true;
    EXPECT_TRUE(Metadata().RequestItems(TwelveIds(), 7));

    // A channel cycle that ends drops them too.
    m_table->OnCycleCleared();
    EXPECT_TRUE(Metadata().GetPendingIds().empty());

    // The request cannot be built: the error reaches the caller, the ids are dropped.
    m_senderThrows = true;
    EXPECT_THROW(Metadata().RequestItems(TwelveIds(), 7), Universal::ModuleError);
    EXPECT_TRUE(Metadata().GetPendingIds().empty());
    m_senderThrows = false;

    // The follow-up request of a partial reply does not go out: nothing stays pending either.
    EXPECT_TRUE(Metadata().RequestItems(TwelveIds(), 7));
    m_senderQueues = false;
    EXPECT_TRUE(Feed(MakeReply(kMetadataLayout, {kFirst | kLast, kSuccess, 0, 7}, MetadataItemHeader(0x4746, 0))));
    EXPECT_TRUE(Metadata().GetPendingIds().empty());
    EXPECT_EQ(m_metadataSends.size(), 5u);
}

TEST_F(ImageEnumerationFaults, MetadataReplyMatchingNothingEndsTheRequest)
{
    ASSERT_TRUE(Metadata().RequestItems(TwelveIds(), 7));
    EXPECT_TRUE(Feed(MakeReply(kMetadataLayout, {kFirst | kLast, kSuccess, 0, 7}, MetadataItemHeader(0x1234, 0))));
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(StatusOf(delivered[0]).m_complete);
    EXPECT_TRUE(Metadata().GetPendingIds().empty());
    EXPECT_EQ(m_metadataSends.size(), 1u); // not asked again for the same ids

    ASSERT_TRUE(Metadata().RequestItems(TwelveIds(), 7));
    EXPECT_TRUE(Feed(MakeReply(kMetadataLayout, {kFirst | kLast, kSuccess, 0, 7}, {})));
    EXPECT_TRUE(Metadata().GetPendingIds().empty());
    EXPECT_EQ(m_metadataSends.size(), 2u);
}

TEST_F(ImageEnumerationFaults, ListCompletionWakesEveryWaiter)
{
    constexpr u32 kWaitMs = 3000;
    std::atomic<int> ready{0};
    std::atomic<int> woken{0};
    auto waiter = [&] {
        ++ready;
        if (List().WaitForList(kWaitMs))
            ++woken;
    };
    std::thread first(waiter);
    std::thread second(waiter);
    while (ready.load() < 2)
        std::this_thread::yield();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Feed([] {
        Bytes m = MakeReply(kImageListLayout, {kFirst | kLast, kSuccess, 0, 0}, ListItem(1, 1, "A", 1));
        Put32(m, 32, 0x6);
        return m;
    }()));
    first.join();
    second.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(woken.load(), 2);
    EXPECT_LT(elapsed, std::chrono::milliseconds(kWaitMs / 2));
}

TEST_F(ImageEnumerationFaults, PartialTrailingItemHeaderIsDropped)
{
    struct Case {
        const char* name;
        Bytes message;
        std::uint32_t trailing;
    };
    Bytes list = ListItem(1, 1, "A", 1);
    const Bytes second = ListItem(2, 2, "B", 1);
    Append(list, Bytes(second.begin(), second.begin() + 10));
    Bytes listMessage = MakeReply(kImageListLayout, {kFirst | kLast, kSuccess, 0, 0}, list);
    Put32(listMessage, 32, 0x6);
    Bytes metadata = MetadataItemHeader(0x4746, 2);
    Append(metadata, Bytes{7, 8});
    Append(metadata, Bytes(7, 0x33));
    const Case cases[] = {
        {"image list", listMessage, 10},
        {"metadata", MakeReply(kMetadataLayout, {kFirst | kLast, kSuccess, 0, 0}, metadata), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t skippedBefore = m_source.m_skipped;
        EXPECT_TRUE(Feed(c.message));
        EXPECT_EQ(m_source.m_skipped - skippedBefore, c.trailing);
        EXPECT_EQ(m_source.Left(), 0u);
        EXPECT_EQ(m_source.m_closes, 0u);
    }
    std::vector<u32> ids;
    List().VisitList([&](const std::list<Proto::ImageListItem>& stored) {
        for (const auto& item : stored)
            ids.push_back(item.m_imageId);
    });
    EXPECT_EQ(ids, std::vector<u32>{1});
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_ImageListComplete);
    const auto& items = As<IE::MetadataItems>(delivered[1]);
    ASSERT_EQ(items.m_items.size(), 1u);
    EXPECT_EQ(items.m_items[0].m_data, (Bytes{7, 8}));
    EXPECT_TRUE(items.m_complete);
}

TEST_F(ImageEnumerationFaults, ArbitraryRepliesNeverOverrunOrHang)
{
    // Seeded random replies of every kind: flags, statuses, offsets, item headers and sizes drawn
    // freely, payloads cut short or longer than the header says. Whatever arrives, the assembly must
    // end, read no more than the stream holds and stay within the limit (the sanitizers watch).
    std::uint32_t state = 0x12345678;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const ReplyLayout* layouts[] = {&kImageListLayout, &kBasicInfoLayout, &kMetadataLayout,
                                    &kImageBufferLayout, &kCapabilitiesLayout, &kSubscriptionsLayout};
    const std::uint32_t offsets[] = {0, 1, 40, 75, 76, 0xFFFFFFF0};
    const std::uint32_t sizes[] = {0, 1, 4, 20, 300, 1u << 20, (1u << 20) + 1, 0x7FFFFFFF, 0xFFFFFFFF};
    RunBounded(
        [&] {
            for (int round = 0; round < 3000; ++round) {
                const ReplyLayout& layout = *layouts[next() % 6];
                Assembly assembly;
                assembly.flags = next() % 8;
                assembly.status = next() % 4 == 0 ? 0x67000002 : kSuccess;
                assembly.dataOffset = offsets[next() % 6];
                assembly.id = next() % 4;
                Bytes payload;
                const int items = int(next() % 4);
                for (int i = 0; i < items; ++i) {
                    Bytes item = Pattern(24 + next() % 40, std::uint8_t(next()));
                    const std::uint32_t size = sizes[next() % 9];
                    Put32(item, 8, size);                             // byte count / data size
                    Put32(item, 0, next() % 3);                       // buffer kind / item id
                    if (layout.type == 0x84 && item.size() >= 40)
                        Put32(item, 36, next() % 2 == 0 ? 2 : 4);     // JPEG or RGB24
                    Append(payload, item);
                }
                Bytes message = MakeReply(layout, assembly, payload);
                if (layout.type == 0x81)
                    Put32(message, 32, (next() % 2 ? 0x6 : 0) | (next() % 2 ? 0x20 : 0) | (next() % 2 ? 0x140 : 0));
                if (next() % 5 == 0)
                    Put32(message, 8, std::uint32_t(message.size() + next() % 200)); // claims more than is sent
                else if (next() % 5 == 0 && message.size() > layout.headerSize + 3u)
                    message.resize(message.size() - 3); // the end never arrives

                ByteReplySource source;
                source.Append(message);
                CommonMessageHeader header;
                if (!source.NextHeader(header))
                    continue;
                IE::AssembleReply(source, *m_table->Find(header.messageType));
                EXPECT_LE(source.m_closes, 1u);
                TakeAll();
                if (source.m_closes != 0)
                    m_table->SetProtocolVersion(ProtocolVersion(1, 0)); // the agent's reopen
            }
            return true;
        },
        std::chrono::milliseconds(30000));
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
