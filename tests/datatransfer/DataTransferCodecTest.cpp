// The class-2 codec and writers without a channel: the host's messages against bytes written out from
// the message tables, the decoder's defaults for short headers, the text rule, the writers' refusals
// and the pool request for an announced size.
#include "VyxDataTransfer.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace {

// Collects what the writers queue.
struct CapturingSink {
    // The writer reads this flag and the version through callbacks, so it sees the values they
    // hold at the moment of the call. The defaults let messages through, and an empty version
    // stands for a sub-channel that is not open.
    bool sendAllowed = true;
    std::optional<ProtocolVersion> version = ProtocolVersion(1, 0);
    std::vector<std::vector<u8>> messages;
    std::vector<std::wstring> descriptions;
    int clears = 0;

    // The callbacks hold a pointer to this object, so it must outlive the writer and stay at its
    // address. The tests declare the capture before the writer, which makes the writer go first.
    DataTransferWriter::Sink Sink()
    {
        DataTransferWriter::Sink sink;
        sink.sendAllowed = [this] { return sendAllowed; };
        sink.version = [this] { return version; };
        // The lambda owns the command and destroys it on return, so the message bytes and the
        // description are copied out here. Both vectors grow together, and index i means the same
        // message in each.
        sink.enqueue = [this](std::unique_ptr<SendMessageCommand> command) {
            messages.emplace_back(command->GetMessage(), command->GetMessage() + command->GetMessageSize());
            // A null description becomes an empty string, because a std::wstring must not be
            // constructed from a null pointer.
            descriptions.emplace_back(command->GetDescription() != nullptr ? command->GetDescription() : L"");
        };
        sink.clear = [this] { ++clears; };
        return sink;
    }
};

// Taking ints lets hex numbers and character literals stand in one list. Each value is cut to its
// low eight bits, so entries should stay within 0 to 255.
std::vector<u8> Bytes(std::initializer_list<int> values)
{
    std::vector<u8> bytes;
    for (int value : values)
        bytes.push_back(static_cast<u8>(value));
    return bytes;
}

TEST(DataTransferWriterTest, WritesEveryMessageAsTheTablesLayItOut)
{
    CapturingSink capture;
    DataTransferWriter writer(capture.Sink());

    // Sizes above 32 bits show that both halves are written: 0x100000002 appears as 02 00 00 00 01
    // 00 00 00. The id is passed before the data type, but the type comes first in the message.
    // The text is stored with its terminating zero, so the message is 56 + 3 = 59 (0x3B) bytes
    // long.
    ASSERT_TRUE(writer.SendDataBegin(5, 3, 0x100000002ull, kDataTransferHostMaxBlockSize, "ab"));
    ASSERT_TRUE(writer.SendDataBlock(2, "\xAA\xBB", 2));
    ASSERT_TRUE(writer.SendDataEnd(9, 0x100000005ull));
    ASSERT_TRUE(writer.SendDataBeginAck(0x01020304));
    ASSERT_TRUE(writer.SendDataEndAck(7));
    ASSERT_TRUE(writer.SendDataAbort(8));
    // The header passed here describes the message being complained about. Its class 2 and type 4
    // go into the error message and into the description as 2:4, while its lengths 36 and 40 do
    // not appear in the bytes.
    ASSERT_TRUE(writer.SendDataError(7, kDataError_InvalidBlockSize,
                                     CommonMessageHeader(kMessageClass_DataTransfer, kDataTransferType_DataBlock, 36, 40)));

    const std::vector<std::vector<u8>> expected = {
        Bytes({0x11, 0x22, 0x33, 0x44, 0x02, 0x01, 0x38, 0x00, 0x3B, 0x00, 0x00, 0x00, 0, 0, 0, 0, // DataBegin
               0x03, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x01,
               0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x38, 0x00, 0, 0, 0, 0, 'a', 'b', 0}),
        Bytes({0x11, 0x22, 0x33, 0x44, 0x02, 0x04, 0x24, 0x00, 0x26, 0x00, 0x00, 0x00, 0, 0, 0, 0, // DataBlock
               0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0xAA, 0xBB}),
        Bytes({0x11, 0x22, 0x33, 0x44, 0x02, 0x02, 0x20, 0x00, 0x20, 0x00, 0x00, 0x00, 0, 0, 0, 0, // DataEnd
               0x09, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0x01, 0, 0, 0}),
        Bytes({0x11, 0x22, 0x33, 0x44, 0x02, 0x81, 0x18, 0x00, 0x18, 0x00, 0x00, 0x00, 0, 0, 0, 0, // DataBeginAck
               0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}),
        Bytes({0x11, 0x22, 0x33, 0x44, 0x02, 0x82, 0x18, 0x00, 0x18, 0x00, 0x00, 0x00, 0, 0, 0, 0, // DataEndAck
               0x07, 0, 0, 0, 0, 0, 0, 0}),
        Bytes({0x11, 0x22, 0x33, 0x44, 0x02, 0x03, 0x18, 0x00, 0x18, 0x00, 0x00, 0x00, 0, 0, 0, 0, // DataAbort
               0x08, 0, 0, 0, 0, 0, 0, 0}),
        Bytes({0x11, 0x22, 0x33, 0x44, 0x02, 0xFF, 0x20, 0x00, 0x20, 0x00, 0x00, 0x00, 0, 0, 0, 0, // DataError
               0x04, 0x00, 0x00, 0x02, 0x02, 0x04, 0, 0, 0x00, 0x00, 0x20, 0x00, 0x07, 0, 0, 0}),
    };
    // The count is asserted before the loop, since a missing message would make the index run past
    // the end of the captured vector.
    ASSERT_EQ(capture.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(capture.messages[i], expected[i]) << "message " << i;

    const std::vector<std::wstring> descriptions = {
        L"DataBegin (type=3,id=5,maxDataSize=4294967298)", L"DataBlock (id=2,size=2)",
        L"DataEnd (id=9,totalSize=4294967301)",           L"DataBeginAck (id=16909060)",
        L"DataEndAck (id=7)",                             L"DataAbort (id=8)",
        L"DataError (error=2:4)"};
    EXPECT_EQ(capture.descriptions, descriptions);
}

TEST(DataTransferWriterTest, QueuesNothingWithoutSendThreadOrVersionAndRefusesMajorZero)
{
    const CommonMessageHeader about(kMessageClass_DataTransfer, kDataTransferType_DataEnd, 32, 32);
    struct Case {
        const char* name;
        bool sendAllowed;
        std::optional<ProtocolVersion> version;
        bool throws;
    };
    // An absent version and version 0.0 are different cases. Without a version the writer just
    // returns false, as it does when sending is not allowed, whereas a negotiated major version of
    // 0 raises an exception.
    const Case cases[] = {
        {"send thread not running", false, ProtocolVersion(1, 0), false},
        {"sub-channel not open", true, std::nullopt, false},
        {"no version negotiated", true, ProtocolVersion(0, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink capture;
        capture.sendAllowed = c.sendAllowed;
        capture.version = c.version;
        DataTransferWriter writer(capture.Sink());
        bool threw = false;
        try {
            EXPECT_FALSE(writer.SendDataAbort(1));
            EXPECT_FALSE(writer.SendDataError(1, kDataError_InvalidState, about));
        } catch (const Universal::ModuleError& error) {
            threw = true;
            // The error's source fills the upper 16 bits and its code the lower 16, which rebuilds
            // the combined value that the constant holds.
            EXPECT_EQ(u32(error.GetSource()) << 16 | error.GetCode(), kVyxError_FeatureNotSupported);
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_TRUE(capture.messages.empty());
    }
}

TEST(DataTransferCodecTest, ShortHeadersKeepTheDefaultsAndLongOnesDecodeEveryField)
{
    // A DataBegin whose sender's header stops after maxDataSize: the rest keeps the defaults.
    u8 begin[56];
    // The preset must come before the copy, because it fills the whole header with defaults. The
    // 24 copied bytes then replace offsets 16 to 39 (type 7, id 0x2A = 42, size 0x10 = 16), and
    // the preset values from offset 40 on are what the later checks see.
    DataTransferCodec::PresetHeader(kDataTransferType_DataBegin, begin);
    const std::vector<u8> prefix = Bytes({0x07, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0});
    std::memcpy(begin + 16, prefix.data(), prefix.size());
    DataTransferFields fields = DataTransferCodec::DecodeHeader(kDataTransferType_DataBegin, begin);
    EXPECT_EQ(fields.dataType, 7u);
    EXPECT_EQ(fields.dataId, 42u);
    EXPECT_EQ(fields.maxDataSize, 16u);
    EXPECT_EQ(fields.transferTimeout, kDataTransferNoTimeout);
    EXPECT_EQ(fields.stringSize, 0u);
    EXPECT_EQ(fields.stringOffset, 56u);

    // This is a complete 32-byte DataError header that announces a text of 5 bytes, hence the
    // total of 0x25 = 37. The text itself is not in the buffer, so decoding the header must not
    // touch it.
    const std::vector<u8> error = Bytes({0x11, 0x22, 0x33, 0x44, 0x02, 0xFF, 0x20, 0x00, 0x25, 0, 0, 0, 0, 0, 0, 0,
                                         0x06, 0x00, 0x00, 0x02, 0x02, 0x02, 0, 0, 0x05, 0x00, 0x20, 0x00, 0x0B, 0, 0, 0});
    fields = DataTransferCodec::DecodeHeader(kDataTransferType_DataError, error.data());
    EXPECT_EQ(fields.errorId, kDataError_SizeMismatch);
    EXPECT_EQ(fields.sourceClass, 2u);
    EXPECT_EQ(fields.sourceType, 2u);
    EXPECT_EQ(fields.stringSize, 5u);
    EXPECT_EQ(fields.dataId, 11u);

    // A type without a header layout reports a size of 0 instead of failing.
    EXPECT_EQ(DataTransferCodec::GetHeaderSize(0x06), 0u);
    EXPECT_EQ(DataTransferCodec::GetHeaderSize(kDataTransferType_DataBlock), 36u);
}

TEST(DataTransferCodecTest, TextEndsAtItsFirstNulOrAtItsSize)
{
    // The 14 bytes are nine characters of name, the NUL and four characters of junk, and the NUL
    // wins over the size. In the next case no NUL comes within 3 bytes, so the size ends the text.
    // A null pointer gives an empty text even with a nonzero size.
    EXPECT_EQ(DataTransferCodec::TakeText("IMG_1.RAW\0junk", 14), "IMG_1.RAW");
    EXPECT_EQ(DataTransferCodec::TakeText("ABCDEF", 3), "ABC");
    EXPECT_EQ(DataTransferCodec::TakeText("\0ABC", 4), "");
    EXPECT_EQ(DataTransferCodec::TakeText(nullptr, 5), "");
}

TEST(DataTransferReceiverTest, PoolRequestIsTheScaledSizeCutTo32BitsOrTheExactSize)
{
    DataReceiverSettings scaled;
    DataReceiverSettings exact;
    exact.exactBufferSize = true;
    struct Case {
        u32 maxSize;
        u32 scaledRequest;
    };
    // The scaled request is 1.5 times the announced size, but small sizes such as 1000 get
    // 104857600. 2863311530 is the last size whose scaled value fits, giving exactly 4294967295,
    // and one more is held at that limit instead of wrapping round to a tiny request.
    const Case cases[] = {
        {0, 104857600u},
        {1000, 104857600u},
        {104857600u, 157286400u},
        {2863311530u, 4294967295u},
        {2863311531u, 0xFFFFFFFFu}, // 1.5 times it passes 32 bits
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxSize);
        EXPECT_EQ(DataTransferReceiver::GetBufferRequest(scaled, c.maxSize), c.scaledRequest);
        // With exactBufferSize set, neither the scaling nor the lower limit applies, so even a
        // size of 0 is requested as 0.
        EXPECT_EQ(DataTransferReceiver::GetBufferRequest(exact, c.maxSize), c.maxSize);
    }
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
