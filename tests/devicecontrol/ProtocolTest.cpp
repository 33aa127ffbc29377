// Tests of the device-control wire protocol: request bytes and descriptions against hand-built golden
// vectors, the reply readers on golden replies, a table of truncated and oversized replies, the
// attribute sorting and the equality rules of the records.

#include "DeviceControlTestSupport.h"

#include "LogCapture.h"
#include "OvrelUniversalError.h"
#include "VyxDeviceControlProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace DeviceControlProtocol;
using DeviceControl::PropertyAttribute;
using DeviceControl::PropertyDescriptor;
using DeviceControl::PropertyState;
using DeviceControl::PropertyValue;
using Testing::Bytes;
using Testing::MemoryByteSource;
using Testing::ThrownId;
using Testing::WireBytes;

// The request cases are built once under each of these versions and compared with one golden
// vector per case, so a version that changed the request bytes would fail here.
const ProtocolVersion kSupportedVersions[] = {{1, 0}, {1, 1}, {2, 0}};

// The size a command reports counts its header as well as its value, so the copy holds the full
// message and can be compared with a golden vector in one step. The result no longer depends on
// the command, which is why it can be taken from a temporary.
Bytes MessageBytes(const SendMessageCommand& command)
{
    return Bytes(command.GetMessage(), command.GetMessage() + command.GetMessageSize());
}

// Constructing a std::wstring from a null pointer is undefined behaviour, so a command without a
// description is turned into empty text. A missing description then shows up as a failed
// comparison instead of a crash.
std::wstring Description(const SendMessageCommand& command)
{
    return command.GetDescription() != nullptr ? command.GetDescription() : L"";
}

// Lays the number out low byte first, as the wire carries it, whatever the byte order of the host:
// 0x11223344 becomes 44 33 22 11. Values made here can therefore be compared directly with values
// a reader took out of a message.
VyxValue U32Value(u32 number)
{
    const u8 bytes[4] = {u8(number), u8(number >> 8), u8(number >> 16), u8(number >> 24)};
    return VyxValue(kValueType_U32, bytes, 4);
}

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

struct RequestCase {
    const char* name;
    // Takes the version as an argument so that one case serves both the golden comparison under
    // supported versions and the refusal test, which passes versions with major 0.
    std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)> build;
    // The complete message, common header included; the 32-bit size at byte 8 must equal the
    // number of bytes listed.
    Bytes golden;
    const wchar_t* description;
};

// Shared by the golden test and the refusal test, so a request added here is covered by both. In
// the vectors, bytes 4 and 5 hold the class and the message type, bytes 6 and 7 the header size,
// bytes 8 to 11 the message size, and the request's own fields start at byte 16.
std::vector<RequestCase> RequestCases()
{
    // Header size and message size differ only for SetPropValue with a non-empty value: the header
    // is 24 bytes, so the u32 gives 28 (0x1C), "abc" gives 27 (0x1B) without a closing zero byte,
    // and the empty string gives 24. Value size sits at byte 20 and value type at byte 22.
    // Descriptions print property ids in decimal, so 0x01020304 appears as 16909060, while the
    // last ExecuteCmd argument is printed in hex.
    return {
        {"GetPropList", [](ProtocolVersion v) { return BuildGetPropList(v); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x02, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         L"GetPropList"},
        {"GetPropDesc", [](ProtocolVersion v) { return BuildGetPropDesc(v, 0x01020304); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x03, 0x14, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x04, 0x03, 0x02, 0x01},
         L"GetPropDesc (16909060)"},
        {"GetPropState", [](ProtocolVersion v) { return BuildGetPropState(v, 7); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x04, 0x14, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x07, 0x00, 0x00, 0x00},
         L"GetPropState (7)"},
        {"SetPropValueU32", [](ProtocolVersion v) { return BuildSetPropValue(v, 0x10, U32Value(0xAABBCCDD)); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x05, 0x18, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x10, 0x00, 0x00, 0x00, 0x04, 0x00, 0x06, 0x00, 0xDD, 0xCC, 0xBB, 0xAA},
         L"SetPropValue (16, type=6, size=4)"},
        {"SetPropValueText",
         [](ProtocolVersion v) { return BuildSetPropValue(v, 0x0203, VyxValue(kValueType_String, "abc", 3)); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x05, 0x18, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x03, 0x02, 0x00, 0x00, 0x03, 0x00, 0x14, 0x00, 'a', 'b', 'c'},
         L"SetPropValue (515, type=20, size=3)"},
        {"SetPropValueEmptyText",
         [](ProtocolVersion v) { return BuildSetPropValue(v, 9, VyxValue(kValueType_String)); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x05, 0x18, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00},
         L"SetPropValue (9, type=20, size=0)"},
        {"RestorePropValueAll", [](ProtocolVersion v) { return BuildRestorePropValue(v, kAllProperties); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x06, 0x14, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0xFF, 0xFF, 0xFF, 0xFF},
         L"RestorePropValue (4294967295)"},
        {"RefreshProp", [](ProtocolVersion v) { return BuildRefreshProp(v, 5); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x07, 0x14, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x05, 0x00, 0x00, 0x00},
         L"RefreshProp (5)"},
        {"ExecuteCmdShutter", [](ProtocolVersion v) { return BuildExecuteCmd(v, kCommand_ReleaseShutter, 0, 0); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x0A, 0x1C, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         L"ExecuteCmd (1:0,0x0)"},
        {"ExecuteCmd2", [](ProtocolVersion v) { return BuildExecuteCmd(v, kCommand_2, 0, 0x12345ABC); },
         {0x11, 0x22, 0x33, 0x44, 0x66, 0x0A, 0x1C, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBC, 0x5A, 0x34, 0x12},
         L"ExecuteCmd (2:0,0x12345abc)"},
    };
}

TEST(DeviceControlRequests, MatchGoldenBytesUnderEverySupportedVersion)
{
    for (const RequestCase& c : RequestCases()) {
        for (ProtocolVersion version : kSupportedVersions) {
            // Ten cases under three versions run through the same assertions, so the trace is what
            // tells which combination failed.
            SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version.GetMajor()) + "." +
                         std::to_string(version.GetMinor()));
            const std::unique_ptr<SendMessageCommand> command = c.build(version);
            // An ASSERT, because the lines below dereference the command. It ends the whole test,
            // including the cases still to come.
            ASSERT_NE(command, nullptr);
            EXPECT_EQ(MessageBytes(*command), c.golden);
            EXPECT_EQ(Description(*command), c.description);
            EXPECT_EQ(command->GetTimeout(), Platform::kInfiniteTimeout);
        }
    }
}

TEST(DeviceControlRequests, PropertyRequestBuildsTheNamedKind)
{
    // The dedicated builders are pinned to golden bytes in the test above, so comparing with them
    // is enough to show that the request's type selects the right one and that the id is passed
    // on.
    const ProtocolVersion version(1, 1);
    EXPECT_EQ(MessageBytes(*BuildPropertyRequest(version, {kMessageType_GetPropDesc, 3, VyxValue()})),
              MessageBytes(*BuildGetPropDesc(version, 3)));
    EXPECT_EQ(MessageBytes(*BuildPropertyRequest(version, {kMessageType_GetPropState, 3, VyxValue()})),
              MessageBytes(*BuildGetPropState(version, 3)));
    // SetPropValue is the one kind here that carries a value; the other four requests pass an
    // empty VyxValue, and their expected messages are built from the id alone.
    EXPECT_EQ(MessageBytes(*BuildPropertyRequest(version, {kMessageType_SetPropValue, 3, U32Value(9)})),
              MessageBytes(*BuildSetPropValue(version, 3, U32Value(9))));
    EXPECT_EQ(MessageBytes(*BuildPropertyRequest(version, {kMessageType_RestorePropValue, 3, VyxValue()})),
              MessageBytes(*BuildRestorePropValue(version, 3)));
    EXPECT_EQ(MessageBytes(*BuildPropertyRequest(version, {kMessageType_RefreshProp, 3, VyxValue()})),
              MessageBytes(*BuildRefreshProp(version, 3)));
}

TEST(DeviceControlRequests, NoNegotiatedVersionIsRefusedByEveryBuilder)
{
    LogCapture log;
    for (const RequestCase& c : RequestCases()) {
        SCOPED_TRACE(c.name);
        // Declared outside the lambda so that it can be inspected after the throw. The builder
        // throws before the assignment happens, so the pointer must still be null.
        std::unique_ptr<SendMessageCommand> command;
        EXPECT_EQ(ThrownId([&] { command = c.build(ProtocolVersion(0, 0)); }), kVyxError_FeatureNotSupported);
        EXPECT_EQ(command, nullptr);
        // A minor without a major is no version either.
        EXPECT_EQ(ThrownId([&] { command = c.build(ProtocolVersion(0, 5)); }), kVyxError_FeatureNotSupported);
    }
    // The loop makes two refused calls per case, twenty in all, but the check asks for ten or
    // more. It fixes that refusals are logged, not that there is exactly one message for each
    // call.
    EXPECT_GE(log.Count(L"Vyx feature not supported!"), RequestCases().size());
}

// The size of a value travels in two bytes, so 65535 is the largest that can be expressed. A size
// of 65536 would have zero in its low sixteen bits and would reach the device as an empty value,
// so the builder has to throw instead of truncating.
TEST(DeviceControlRequests, SetValueSizeLimitIsTheSixteenBitField)
{
    LogCapture log;
    const std::string largest(0xFFFF, 'x');
    const std::unique_ptr<SendMessageCommand> command =
        BuildSetPropValue(ProtocolVersion(1, 0), 1, VyxValue(kValueType_String, largest.data(), largest.size()));
    ASSERT_NE(command, nullptr);
    // The message size is a 32-bit field and may pass 65535: 24 header bytes plus 65535 value
    // bytes make 65559.
    EXPECT_EQ(command->GetMessageSize(), 24u + 0xFFFF);
    // Byte 20 is the value size: 16 bytes of common header, then the 4-byte property id.
    EXPECT_EQ(MessageWire::GetU16(command->GetMessage() + 20), 0xFFFF);

    const std::string tooLarge(0x10000, 'x');
    EXPECT_EQ(ThrownId([&] {
                  BuildSetPropValue(ProtocolVersion(1, 0), 1, VyxValue(kValueType_String, tooLarge.data(), tooLarge.size()));
              }),
              Universal::kGeneralError_InvalidSize);
    EXPECT_EQ(log.Count(L"Vyx value is too large."), 1u);
}

// ---------------------------------------------------------------------------------------------
// Replies: golden messages
// ---------------------------------------------------------------------------------------------

struct ReadOutcome {
    // Together with thrownId this tells three results apart: true with id 0 is a consumed message,
    // false with id 0 is a channel that ended early, and a nonzero id is a refusal. After a throw
    // it stays false, because the assignment from the reader is not reached.
    bool consumed = false;
    u32 thrownId = 0;
};

// Plays the part of the receive thread: it takes the 16-byte common header from the source and
// hands it to a MessageReader, on which the given call reads the rest. The source stays with the
// caller, who can check its position and steps afterwards. Module errors are turned into an id; an
// exception of another type passes through and fails the test.
template <class Read>
ReadOutcome ReadWith(MemoryByteSource& source, Read&& read)
{
    ReadOutcome outcome;
    // This has to come before the reader is built, since the reader starts right after the common
    // header. The message must hold at least 16 bytes; with fewer, the raw buffer stays zero and
    // the decoded header would not be the one in the message. This read is not recorded in the
    // source's steps.
    const CommonMessageHeader common = source.TakeCommonHeader();
    MessageReader reader(source, common);
    outcome.thrownId = ThrownId([&] { outcome.consumed = read(reader); });
    return outcome;
}

TEST(DeviceControlReplies, PropertyListGolden)
{
    // Header size 20 and message size 32: the count 3 is at byte 16, and the 12 bytes after the
    // header are three ids. The two 0xEE bytes at 18 belong to no checked field and are filled
    // with a nonzero value so that reading the count as 32 bits would show.
    const Bytes golden = {0x11, 0x22, 0x33, 0x44, 0x66, 0x82, 0x14, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x03, 0x00, 0xEE, 0xEE, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00,
                          0xFE, 0xFF, 0xFF, 0xFF};
    MemoryByteSource source(golden);
    std::vector<u32> ids;
    const ReadOutcome outcome = ReadWith(source, [&](MessageReader& r) { return ReadPropListMessage(r, ids); });
    EXPECT_TRUE(outcome.consumed);
    EXPECT_EQ(ids, (std::vector<u32>{10, 0x102, 0xFFFFFFFE}));
    // The next message on a channel starts where this one ends, so a reader has to leave the
    // source exactly at the message's end. The other reply tests check the same.
    EXPECT_EQ(source.Position(), golden.size());
}

TEST(DeviceControlReplies, PropertyStateGolden)
{
    // id 0x2A, flags 3, a u32 value, the value string "abc" with its zero byte, the extra word.
    const Bytes golden = {0x11, 0x22, 0x33, 0x44, 0x66, 0x84, 0x20, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x2A, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x06, 0x04, 0x99, 0x99,
                          0x99, 0x99, 0x44, 0x33, 0x22, 0x11, 'a',  'b',  'c',  0x00, 0xEF, 0xBE, 0xAD, 0xDE};
    // Offsets of the message above: id 16, flags 20, value size 24, value type 26, value string
    // size 27, then four 0x99 bytes that must not influence the result. The payload starts at 32
    // with the value, then the string at 36 and the extra word at 40, which ends the message at
    // 44.
    MemoryByteSource source(golden);
    PropertyState state;
    const ReadOutcome outcome = ReadWith(source, [&](MessageReader& r) { return ReadPropStateMessage(r, state); });
    ASSERT_TRUE(outcome.consumed);
    EXPECT_EQ(state.id, 0x2Au);
    EXPECT_EQ(state.flags, 3u);
    EXPECT_EQ(state.valueType, 6u);
    EXPECT_EQ(state.value.value, U32Value(0x11223344));
    EXPECT_FALSE(state.value.value.IsInvalid()); // the table sets it from the flags, not the reader
    EXPECT_EQ(state.value.valueString, "abc");
    EXPECT_EQ(state.value.extra, 0xDEADBEEFu);
    EXPECT_EQ(source.Position(), golden.size());
}

TEST(DeviceControlReplies, PropertyDescriptorGolden)
{
    // Two attributes (an enumeration value 100; a range minimum 1 with value string "one" and extra
    // word 7), then a gap byte, the name "Iso" at 84, the description "desc" at 87, the group "G" with
    // its zero byte at 91, and two bytes after the texts.
    const Bytes golden = {
        0x11, 0x22, 0x33, 0x44, 0x66, 0x83, 0x34, 0x00, 0x5F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // common
        0x00, 0x01, 0x00, 0x00, // id 0x100
        0x05, 0x00, 0x00, 0x00, // flags
        0x06, 0x0A, 0x02, 0x00, // value type 6, user level 10, two attributes
        0x00, 0x00, 0x00, 0x00, // display index 0
        0x03, 0x00, 0x54, 0x00, // name: 3 bytes at 84
        0x00, 0x00, 0x00, 0x00, // text2: none
        0x02, 0x00, 0x5B, 0x00, // group: 2 bytes at 91
        0x00, 0x00, 0x00, 0x00, // unit: none
        0x04, 0x00, 0x57, 0x00, // description: 4 bytes at 87
        0x0C, 0x00, 0x01, 0x00, 0x04, 0x00, 0x06, 0x00, 0x64, 0x00, 0x00, 0x00,                  // 52..63
        0x13, 0x00, 0x02, 0x00, 0x04, 0x00, 0x06, 0x03, 0x01, 0x00, 0x00, 0x00, 'o', 'n', 'e', // 64..78
        0x07, 0x00, 0x00, 0x00,                                                                  // 79..82
        0xAA,                                                                                    // 83
        'I',  's',  'o',  'd',  'e',  's',  'c',  'G',  0x00,                                    // 84..92
        0xBB, 0xBB};                                                                             // 93..94
    // The offsets in the vector and its declared size 0x5F were counted by hand. If a byte is
    // added or dropped, this fails first, before the field checks give misleading results.
    ASSERT_EQ(golden.size(), 95u);
    MemoryByteSource source(golden);
    // How the vector adds up: an attribute record is 8 header bytes plus its value, value string
    // and extra word, so the first is 8+4=12 bytes (52 to 63) and the second 8+4+3+4=19 (64 to
    // 82). A text entry is a size followed by an offset counted from the start of the message. The
    // texts lie in another order than their entries, with the description at 87 before the group
    // at 91.
    PropertyDescriptor descriptor;
    const ReadOutcome outcome =
        ReadWith(source, [&](MessageReader& r) { return ReadPropDescMessage(r, descriptor); });
    ASSERT_TRUE(outcome.consumed);
    EXPECT_EQ(descriptor.id, 0x100u);
    EXPECT_EQ(descriptor.flags, 5u);
    EXPECT_EQ(descriptor.valueType, 6u);
    EXPECT_EQ(descriptor.userLevel, 10u);
    EXPECT_EQ(descriptor.displayIndex, 0u);
    // Descriptor texts keep the counted size as it is, unlike the value string of a state, which
    // is cut at its first zero byte.
    EXPECT_EQ(descriptor.name, "Iso");
    EXPECT_EQ(descriptor.text2, "");
    EXPECT_EQ(descriptor.group, std::string("G\0", 2)); // the zero byte counted in the size stays
    EXPECT_EQ(descriptor.unit, "");
    EXPECT_EQ(descriptor.description, "desc");
    ASSERT_EQ(descriptor.attributes.size(), 2u);
    EXPECT_EQ(descriptor.attributes[0].attributeType, 1u);
    EXPECT_EQ(descriptor.attributes[0].value.value, U32Value(100));
    // The first record ends right after its 4 value bytes, so it has no extra word and the field
    // reads zero.
    EXPECT_EQ(descriptor.attributes[0].value.extra, 0u);
    EXPECT_EQ(descriptor.attributes[1].attributeType, 2u);
    EXPECT_EQ(descriptor.attributes[1].value.value, U32Value(1));
    EXPECT_EQ(descriptor.attributes[1].value.valueString, "one");
    EXPECT_EQ(descriptor.attributes[1].value.extra, 7u);
    EXPECT_TRUE(descriptor.enumValues.empty()); // derived fields wait for the sorting
    EXPECT_EQ(descriptor.rangeMin, PropertyValue());
    // Byte 83 and the two bytes behind the texts belong to no field, yet they must be consumed
    // along with the rest.
    EXPECT_EQ(source.Position(), golden.size());
}

TEST(DeviceControlReplies, DescriptorTextsAreReadInOnePieceFromLowestStartToHighestEnd)
{
    // No attributes; texts at 120 (5 bytes) and at 100 (6 bytes): skip 52..99, read 100..124 at once.
    WireBytes bytes;
    // The fixed fields up to byte 32 are followed by five text entries of 4 bytes, which ends the
    // header at 52. The first entry (name) points to 120 and the second (text2) to 100, so entry
    // order and position order are reversed.
    bytes.Common(0x83, 52, 125).U32(1).U32(0).U8(6).U8(0).U16(0).U32(0);
    bytes.U16(5).U16(120).U16(6).U16(100).Zeros(12);
    // 48 filler bytes reach 100, "second" fills 100 to 105, 14 more reach 120, and "first" ends
    // the message at 125.
    bytes.Zeros(48).Text("second").Zeros(14).Text("first");
    ASSERT_EQ(bytes.Size(), 125u);
    MemoryByteSource source(bytes.Get());
    PropertyDescriptor descriptor;
    ASSERT_TRUE(ReadWith(source, [&](MessageReader& r) { return ReadPropDescMessage(r, descriptor); }).consumed);
    EXPECT_EQ(descriptor.name, "first");
    EXPECT_EQ(descriptor.text2, "second");
    // The header step is 36 because the common header was already taken (52-16). The read of 25
    // covers 100 to 124 with the gap between the texts, and nothing is left to skip. Reading text
    // by text would go backwards, which the byte source cannot do.
    const std::vector<MemoryByteSource::Step> expected = {{'h', 36}, {'s', 48}, {'r', 25}};
    EXPECT_EQ(source.Steps(), expected);
}

TEST(DeviceControlReplies, ShorterAndLongerHeadersThanExpected)
{
    // A 24-byte state header: flags and the value fields are missing and read as zero.
    {
        WireBytes bytes;
        // The 24 bytes are the common header, the id and the flags, so the flags still arrive as
        // 2. What is missing starts with the value size at byte 24, and with that at zero there is
        // no value to read after the header.
        bytes.Common(0x84, 24, 24).U32(5).U32(2);
        MemoryByteSource source(bytes.Get());
        PropertyState state;
        ASSERT_TRUE(ReadWith(source, [&](MessageReader& r) { return ReadPropStateMessage(r, state); }).consumed);
        EXPECT_EQ(state.id, 5u);
        EXPECT_EQ(state.flags, 2u);
        EXPECT_EQ(state.valueType, 0u);
        EXPECT_EQ(source.Position(), bytes.Size());
    }
    // A 40-byte state header: the 8 unknown bytes are passed over; the value follows the header.
    {
        WireBytes bytes;
        // The known fields end at 32, 8 zero bytes fill the header up to 40, and the value lies at
        // 40 to 43. A reader that looked for the value at 32 instead of using the header size from
        // the message would get 0 instead of 77.
        bytes.Common(0x84, 40, 44).U32(5).U32(0).U16(4).U8(6).U8(0).U32(0).Zeros(8).U32(77);
        MemoryByteSource source(bytes.Get());
        PropertyState state;
        ASSERT_TRUE(ReadWith(source, [&](MessageReader& r) { return ReadPropStateMessage(r, state); }).consumed);
        EXPECT_EQ(state.value.value, U32Value(77));
        EXPECT_EQ(source.Position(), bytes.Size());
    }
}

// ---------------------------------------------------------------------------------------------
// Replies: the edge cases of the value block
// ---------------------------------------------------------------------------------------------

// A state reply of type 6 with the given value size, value string size and payload.
Bytes StateReply(u16 valueSize, u8 valueType, u8 stringSize, const Bytes& payload)
{
    WireBytes bytes;
    // The declared message size follows the payload really given, while the value size and string
    // size are taken as passed. A case can thus let these two fields lie inside an otherwise
    // consistent message. The id is 9 and the flags are 0.
    bytes.Common(0x84, 32, u32(32 + payload.size())).U32(9).U32(0).U16(valueSize).U8(valueType).U8(stringSize).U32(0);
    bytes.Raw(payload);
    return bytes.Get();
}

TEST(DeviceControlReplies, StateValueBlockEdgeCases)
{
    struct Case {
        const char* name;
        Bytes message;
        VyxValue value;
        std::string valueString;
        u32 extra;
    };
    // The payload is split in the order value, value string, extra word, rest. In the case with
    // four trailing bytes, 4+4+4 make 12 payload bytes and 04 03 02 01 is read as 0x01020304. With
    // three trailing bytes the extra word stays 0 and they are passed over. In the last case 13
    // payload bytes leave 5 after the extra word, which are skipped.
    const Case cases[] = {
        {"eight bytes for a u32 are kept", StateReply(8, 6, 0, {1, 2, 3, 4, 5, 6, 7, 8}),
         VyxValue(kValueType_U32, Bytes{1, 2, 3, 4, 5, 6, 7, 8}.data(), 8), "", 0},
        {"no value bytes leave an empty value of type 0", StateReply(0, 6, 0, {}), VyxValue(), "", 0},
        {"three trailing bytes are no extra word",
         StateReply(4, 6, 4, {1, 0, 0, 0, 'a', 'b', 'c', 0, 9, 9, 9}), U32Value(1), "abc", 0},
        {"four trailing bytes are the extra word",
         StateReply(4, 6, 4, {1, 0, 0, 0, 'a', 'b', 'c', 0, 4, 3, 2, 1}), U32Value(1), "abc", 0x01020304},
        {"a value string is cut at its first zero byte", StateReply(0, 6, 5, {'a', 0, 'b', 'c', 'd'}), VyxValue(),
         "a", 0},
        {"a value string without zero byte is kept whole", StateReply(0, 6, 3, {'x', 'y', 'z'}), VyxValue(), "xyz",
         0},
        {"bytes after the extra word are skipped",
         StateReply(4, 6, 0, {1, 0, 0, 0, 5, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}), U32Value(1), "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryByteSource source(c.message);
        PropertyState state;
        ASSERT_TRUE(ReadWith(source, [&](MessageReader& r) { return ReadPropStateMessage(r, state); }).consumed);
        // The state keeps the type from the header even when there are no value bytes, while the
        // value itself is then empty and of type 0. The two must not be assumed equal.
        EXPECT_EQ(state.valueType, 6u);
        EXPECT_EQ(state.value.value, c.value);
        EXPECT_EQ(state.value.valueString, c.valueString);
        EXPECT_EQ(state.value.extra, c.extra);
        // Holds for the cases with leftover bytes too: what follows the understood fields is
        // consumed, not left for the next message.
        EXPECT_EQ(source.Position(), c.message.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Replies: truncated and oversized records
// ---------------------------------------------------------------------------------------------

enum class Expect { Consumed, EndedEarly, Refused };

// One reply that is damaged, cut short or just within the limits, with the result its reader must
// give. The two text fields are read for refusals only and are null in the other cases.
struct BadReplyCase {
    const char* name;
    char kind; // 'l' list, 's' state, 'd' descriptor
    Bytes message;
    Expect expect;
    const wchar_t* detail;    // the refusal's logged text (with the number)
    const wchar_t* extraText; // the refusal's extra text
};

// A descriptor reply with one attribute record whose header is given, and what follows it.
Bytes DescriptorWithAttribute(u32 messageSize, u16 attributeSize, u16 valueSize, u8 valueType, u8 stringSize,
                              const Bytes& after, u16 attributeCount = 1)
{
    // The header ends at 52, the 8-byte record header fills 52 to 59, and the bytes in after start
    // at 60. The declared message size is passed separately from the bytes held, so a case can
    // announce more than it delivers: declared and held sizes that agree test the checks, a
    // shorter delivery tests the early end.
    WireBytes bytes;
    bytes.Common(0x83, 52, messageSize).U32(1).U32(0).U8(6).U8(0).U16(attributeCount).U32(0).Zeros(20);
    bytes.U16(attributeSize).U8(1).U8(0).U16(valueSize).U8(valueType).U8(stringSize).Raw(after);
    return bytes.Get();
}

// A descriptor reply without attributes whose name is size bytes at offset.
Bytes DescriptorWithName(u32 messageSize, u16 size, u16 offset, std::size_t bytesHeld)
{
    WireBytes bytes;
    bytes.Common(0x83, 52, messageSize).U32(1).U32(0).U8(6).U8(0).U16(0).U32(0).U16(size).U16(offset).Zeros(16);
    // Pads the message to bytesHeld, header included. The condition is needed because the
    // subtraction is unsigned: for a value below 52 it would wrap to a huge count.
    bytes.Zeros(bytesHeld > 52 ? bytesHeld - 52 : 0);
    return bytes.Get();
}

std::vector<BadReplyCase> BadReplyCases()
{
    // A refusal logs two texts, the detail with the offending number and one of these, which names
    // the kind of record being read.
    const wchar_t* const list = L"Vyx ch2 property list message.";
    const wchar_t* const state = L"Vyx ch2 property.";
    const wchar_t* const attribute = L"Vyx ch2 property attribute.";
    const wchar_t* const descriptor = L"Vyx ch2 property descriptor.";
    std::vector<BadReplyCase> cases;

    // Property lists.
    cases.push_back({"list count 0 without payload", 'l', WireBytes().Common(0x82, 20, 20).U16(0).U16(0).Get(),
                     Expect::Consumed, nullptr, nullptr});
    // Three ids need 12 bytes and the message declares 28-20=8 after its header. The expected
    // result is a refusal, not an early end, so the count must be checked against the declared
    // size before the ids are read.
    cases.push_back({"list count 3 with 8 payload bytes", 'l',
                     WireBytes().Common(0x82, 20, 28).U16(3).U16(0).U32(1).U32(2).Get(), Expect::Refused,
                     L"propertyCount (3) is too large.", list});
    cases.push_back({"list count 65535 in a short message", 'l',
                     WireBytes().Common(0x82, 20, 24).U16(0xFFFF).U16(0).U32(1).Get(), Expect::Refused,
                     L"propertyCount (65535) is too large.", list});
    // Here the sizes agree, 20+3*4=32, but just one id is delivered. The message is valid as
    // declared, so this is an early end and nothing is thrown.
    cases.push_back({"list whose ids stop arriving", 'l',
                     WireBytes().Common(0x82, 20, 32).U16(3).U16(0).U32(1).Get(), Expect::EndedEarly, nullptr,
                     nullptr});
    cases.push_back({"list whose header stops arriving", 'l', WireBytes().Common(0x82, 20, 20).U16(1).Get(),
                     Expect::EndedEarly, nullptr, nullptr});
    // One id uses 4 of the 10 bytes after the header; the other 6 must be skipped so that the
    // source ends at 30.
    cases.push_back({"list with bytes after the ids", 'l',
                     WireBytes().Common(0x82, 20, 30).U16(1).U16(0).U32(1).Zeros(6).Get(), Expect::Consumed, nullptr,
                     nullptr});
    // A header size of 12 is below the 16 bytes already read. Without the refusal, subtracting 16
    // from it in unsigned arithmetic would wrap, as it would in the source's ReceiveHeader.
    cases.push_back({"header size below the common header", 'l', WireBytes().Common(0x82, 12, 20).Zeros(4).Get(),
                     Expect::Refused, L"Vyx ch2 message header size too small.", L"Vyx ch2 message header size too small."});
    cases.push_back({"message smaller than its header", 'l', WireBytes().Common(0x82, 20, 18).Zeros(4).Get(),
                     Expect::Refused, L"Vyx ch2 message size too small.", L"Vyx ch2 message size too small."});

    // Property states.
    cases.push_back({"state value too short for u32", 's', StateReply(2, 6, 0, {1, 2}), Expect::Refused,
                     L"valueSize (2) is invalid.", state});
    // The value is a string, so it has no fixed width to violate; the limit it breaks is the 4
    // bytes left in the message.
    cases.push_back({"state value larger than the message", 's', StateReply(0xFFFF, 20, 0, {1, 2, 3, 4}),
                     Expect::Refused, L"valueSize (65535) is invalid.", state});
    // Six payload bytes minus the 4 of the value leave 2, so a string of 5 does not fit. The
    // string is measured against what the value leaves, not against the whole payload.
    cases.push_back({"state value string larger than what is left", 's', StateReply(4, 6, 5, {1, 0, 0, 0, 'a', 'b'}),
                     Expect::Refused, L"valueStringSize (5) is too large.", state});
    cases.push_back({"state value string alone too large", 's', StateReply(0, 6, 200, {'a'}), Expect::Refused,
                     L"valueStringSize (200) is too large.", state});
    {
        // StateReply has already written 36 as the message size, so cutting two bytes off leaves a
        // consistent header whose value delivers 2 of its 4 bytes.
        Bytes truncated = StateReply(4, 6, 0, {1, 0, 0, 0});
        truncated.resize(truncated.size() - 2);
        cases.push_back({"state value that stops arriving", 's', truncated, Expect::EndedEarly, nullptr, nullptr});
    }
    {
        Bytes truncated = StateReply(0, 6, 0, {});
        // The header still announces 32 bytes but stops after the flags. This differs from the
        // accepted 24-byte header, where the header size itself says 24.
        truncated.resize(24);
        cases.push_back({"state header that stops arriving", 's', truncated, Expect::EndedEarly, nullptr, nullptr});
    }

    // Attribute records.
    cases.push_back({"attribute header beyond the message", 'd',
                     WireBytes().Common(0x83, 52, 56).U32(1).U32(0).U8(6).U8(0).U16(1).U32(0).Zeros(20).U32(0).Get(),
                     Expect::Refused, L"Message size is too small.", attribute});
    // The record ends at 64 and the message at 68; the 4 bytes in between belong to nothing and
    // are passed over.
    cases.push_back({"attribute followed by bytes that are skipped", 'd',
                     DescriptorWithAttribute(68, 12, 4, 6, 0, {1, 0, 0, 0, 0, 0, 0, 0}), Expect::Consumed, nullptr,
                     nullptr});
    // The first record fills the message exactly (52 to 63), so the second of the 65535 announced
    // has no bytes left for its header. The count alone must not lead to reading or reserving for
    // records that are not there.
    cases.push_back({"attribute count far above the records present", 'd',
                     DescriptorWithAttribute(64, 12, 4, 6, 0, {1, 0, 0, 0}, 0xFFFF), Expect::Refused,
                     L"Message size is too small.", attribute});
    // A record cannot be smaller than its own 8-byte header. The log uses the same "too large"
    // wording for sizes that are too small, so the text must be matched as it stands.
    cases.push_back({"attribute size 4", 'd', DescriptorWithAttribute(64, 4, 0, 0, 0, {0, 0, 0, 0}),
                     Expect::Refused, L"attributeSize (4) is too large.", attribute});
    // A size of 0 would not move a reader forward through the records, and here the message is
    // large enough that running out of bytes would not stop it soon. It has to be refused by the
    // size itself.
    cases.push_back({"attribute size 0 in a large message", 'd',
                     DescriptorWithAttribute(0x20000, 0, 0, 0, 0, Bytes(0x20000 - 60, 0)), Expect::Refused,
                     L"attributeSize (0) is too large.", attribute});
    cases.push_back({"attribute larger than the message", 'd', DescriptorWithAttribute(72, 100, 4, 6, 0, Bytes(12, 0)),
                     Expect::Refused, L"attributeSize (100) is too large.", attribute});
    // The record leaves 12-8=4 bytes for a value of 8. The message still holds 20 bytes after the
    // record header, so it is the limit of the record, not that of the message, that refuses it.
    cases.push_back({"attribute value larger than its record", 'd',
                     DescriptorWithAttribute(80, 12, 8, 8, 0, Bytes(20, 0)), Expect::Refused,
                     L"valueSize (8) is invalid.", attribute});
    cases.push_back({"attribute value too short for its type", 'd',
                     DescriptorWithAttribute(68, 16, 2, 6, 0, Bytes(8, 0)), Expect::Refused,
                     L"valueSize (2) is invalid.", attribute});
    // 14-8-4 leaves 2 bytes in the record for a string of 3, although the message itself has room.
    cases.push_back({"attribute value string larger than its record", 'd',
                     DescriptorWithAttribute(80, 14, 4, 6, 3, Bytes(20, 0)), Expect::Refused,
                     L"valueStringSize (3) is too large.", attribute});
    cases.push_back({"attribute that stops arriving", 'd', DescriptorWithAttribute(72, 20, 4, 6, 0, {1, 0}),
                     Expect::EndedEarly, nullptr, nullptr});

    // Descriptor texts.
    // One attribute record from byte 52 to 64, and a name of 4 bytes at the offset given.
    auto nameAfterOneAttribute = [](u16 offset) {
        WireBytes bytes;
        bytes.Common(0x83, 52, 80).U32(1).U32(0).U8(6).U8(0).U16(1).U32(0).U16(4).U16(offset).Zeros(16);
        // The 12-byte record takes 52 to 63 and 16 zero bytes fill the message to 80, so 64 is the
        // lowest offset a text may have.
        bytes.U16(12).U8(1).U8(0).U16(4).U8(6).U8(0).U32(5).Zeros(16);
        return bytes.Get();
    };
    cases.push_back({"text inside the attribute records", 'd', nameAfterOneAttribute(56), Expect::Refused,
                     L"string offset (56) too small.", descriptor});
    // Offset 63 is the last byte of the record. Together with the case at 56 it shows that the
    // lower limit for texts is the end of the records, not the end of the 52-byte header.
    cases.push_back({"text one byte before the attribute records end", 'd', nameAfterOneAttribute(63),
                     Expect::Refused, L"string offset (63) too small.", descriptor});
    cases.push_back({"text inside the header", 'd', DescriptorWithName(100, 4, 10, 100), Expect::Refused,
                     L"string offset (10) too small.", descriptor});
    // 95+10=105 is past the declared 100; the number logged is the end of the text, not its
    // offset.
    cases.push_back({"text ending past the message", 'd', DescriptorWithName(100, 10, 95, 100), Expect::Refused,
                     L"string offset (105) too large.", descriptor});
    // The end of a text at the top of the 16-bit range must not wrap to a small number.
    cases.push_back({"text end beyond 16 bits", 'd', DescriptorWithName(0x10000, 2, 0xFFFF, 52), Expect::Refused,
                     L"string offset (65537) too large.", descriptor});
    // 65535+1 is exactly the declared 65536, so an end equal to the message size is accepted and
    // only a larger one refused.
    cases.push_back({"largest text that fits", 'd', DescriptorWithName(0x10000, 1, 0xFFFF, 0x10000),
                     Expect::Consumed, nullptr, nullptr});
    // The text ends at 90, within the declared 100, but the source holds 85 bytes. It is therefore
    // a cut-off reply and not a refused one.
    cases.push_back({"text that stops arriving", 'd', DescriptorWithName(100, 10, 80, 85), Expect::EndedEarly, nullptr,
                     nullptr});
    return cases;
}

TEST(DeviceControlReplies, TruncatedAndOversizedRecords)
{
    for (const BadReplyCase& c : BadReplyCases()) {
        SCOPED_TRACE(c.name);
        // Created anew in each round of the loop, so the counts of 1 below refer to this case and
        // not to messages logged by earlier ones.
        LogCapture log;
        MemoryByteSource source(c.message);
        std::vector<u32> ids;
        PropertyState state;
        PropertyDescriptor descriptor;
        const ReadOutcome outcome = ReadWith(source, [&](MessageReader& r) {
            switch (c.kind) {
            case 'l':
                return ReadPropListMessage(r, ids);
            case 's':
                return ReadPropStateMessage(r, state);
            default:
                return ReadPropDescMessage(r, descriptor);
            }
        });
        switch (c.expect) {
        case Expect::Consumed:
            EXPECT_TRUE(outcome.consumed);
            EXPECT_EQ(outcome.thrownId, 0u);
            EXPECT_EQ(source.Position(), c.message.size());
            break;
        case Expect::EndedEarly:
            EXPECT_FALSE(outcome.consumed);
            // An early end is reported through the return value alone. Throwing here would make a
            // closed channel look like invalid data.
            EXPECT_EQ(outcome.thrownId, 0u);
            break;
        case Expect::Refused:
            EXPECT_EQ(outcome.thrownId, Universal::kGeneralError_InvalidData);
            EXPECT_EQ(log.Count(c.detail), 1u) << log.Dump();
            EXPECT_EQ(log.Count(c.extraText), 1u) << log.Dump();
            // Detail and extra text are both found once while the number of error entries is one,
            // so a refusal must not be logged a second time on its way out.
            EXPECT_EQ(log.CountType(Universal::kLogMsgType_Error), 1u) << log.Dump();
            break;
        }
        // A refused or cut-off reply yields no record.
        if (c.expect != Expect::Consumed) {
            // The outputs must keep their initial state even when the failure comes late, for
            // instance in a descriptor text after the attributes were read. Callers can rely on an
            // output being filled only by a consumed reply.
            EXPECT_TRUE(ids.empty());
            EXPECT_EQ(state, PropertyState());
            EXPECT_EQ(descriptor, PropertyDescriptor());
        }
    }
}

// Corrupted copies of valid replies (header fields and sizes overwritten, messages cut short): a
// reader either consumes the message, ends early, or refuses it as invalid data, and never reads
// past the message's own size.
TEST(DeviceControlReplies, CorruptedRepliesAreConsumedCutOffOrRefused)
{
    WireBytes state;
    state.Common(0x84, 32, 44).U32(9).U32(1).U16(4).U8(6).U8(4).U32(0).U32(7).Text("abc").U8(0).U32(5);
    WireBytes descriptor;
    // A valid descriptor of 100 bytes: header to 52, records of 12 and 20 bytes to 84, then name
    // at 84, description at 87 and group at 91, followed by filler. Offsets and padding depend on
    // the record sizes, so they must be changed together.
    descriptor.Common(0x83, 52, 100).U32(1).U32(0).U8(6).U8(0).U16(2).U32(0);
    descriptor.U16(3).U16(84).U16(0).U16(0).U16(2).U16(91).U16(0).U16(0).U16(4).U16(87);
    descriptor.U16(12).U8(1).U8(0).U16(4).U8(6).U8(0).U32(100);
    descriptor.U16(20).U8(2).U8(0).U16(4).U8(6).U8(3).U32(1).Text("one").Zeros(1).U32(7);
    descriptor.Text("Isodesc").Text("G").Zeros(100 - 92);
    WireBytes list;
    list.Common(0x82, 20, 32).U16(3).U16(0).U32(1).U32(2).U32(3);
    const std::pair<char, Bytes> seeds[] = {{'s', state.Get()}, {'d', descriptor.Get()}, {'l', list.Get()}};

    // A fixed start value makes every run produce the same messages, so a failing round can be
    // repeated. It must not be zero, because shifts and exclusive-ors would then yield zero
    // forever. The three seeds share one sequence: adding a draw or a seed in front changes the
    // messages that come after it.
    u32 random = 0x2545F491u;
    const auto next = [&random] {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return random;
    };
    for (const auto& seed : seeds) {
        for (int round = 0; round < 4000; ++round) {
            Bytes message = seed.second;
            const int edits = 1 + int(next() % 4);
            // Edits land between byte 6 and byte 71, or the end of a shorter message; for the
            // 32-byte list that is 6 to 31. Bytes 0 to 5 are left alone, so the class and the
            // message type still match the reader chosen below.
            for (int e = 0; e < edits; ++e) {
                // Mostly the header and the first records, where the counts, sizes and offsets are.
                const std::size_t at = 6 + next() % (std::min<std::size_t>(message.size(), 72) - 6);
                // About one edit in four writes 0xFF, which drives sizes, counts and offsets to
                // their extremes more often than random bytes would. An edit may also write the
                // value already there.
                message[at] = static_cast<u8>(next() % 4 == 0 ? 0xFF : next());
            }
            // About a third of the messages are cut to a length from 16 up to their full size; for
            // the 44-byte state, 16 + next() % 29 gives 16 to 44. It stays at 16 or more because
            // the common header is taken before the reader starts.
            if (next() % 3 == 0)
                message.resize(16 + next() % (message.size() - 15));
            SCOPED_TRACE(std::string(1, seed.first) + " round " + std::to_string(round));
            MemoryByteSource source(message);
            std::vector<u32> ids;
            PropertyState stateOut;
            PropertyDescriptor descriptorOut;
            // Read after the edits, so it is the size the reader sees, which may be smaller or
            // larger than the bytes held.
            const u32 declaredSize = MessageWire::GetU32(message.data() + 8);
            const ReadOutcome outcome = ReadWith(source, [&](MessageReader& r) {
                switch (seed.first) {
                case 'l':
                    return ReadPropListMessage(r, ids);
                case 's':
                    return ReadPropStateMessage(r, stateOut);
                default:
                    return ReadPropDescMessage(r, descriptorOut);
                }
            });
            ASSERT_TRUE(outcome.thrownId == 0 || outcome.thrownId == Universal::kGeneralError_InvalidData)
                << std::hex << outcome.thrownId;
            if (outcome.thrownId == 0 && outcome.consumed) {
                // After a consumed message the position must match the declared size exactly, even
                // if the source holds more bytes.
                ASSERT_EQ(source.Position(), declaredSize);
            }
            // This bites when an edit lowered the declared size below the bytes held: with 44 held
            // and 33 declared, a reader that goes on to byte 36 is caught. The 16 is there because
            // the common header is consumed before its size field can be judged, so a declared
            // size of 3 still leaves the position at 16.
            ASSERT_LE(source.Position(), std::max<std::size_t>(16, declaredSize));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Attribute sorting
// ---------------------------------------------------------------------------------------------

PropertyAttribute Attribute(u32 type, const VyxValue& value, const std::string& text = "")
{
    // Builds the record directly in memory, so the sorting tests do not depend on the readers. The
    // extra word keeps its default.
    PropertyAttribute attribute;
    attribute.attributeType = type;
    attribute.value.value = value;
    attribute.value.valueString = text;
    return attribute;
}

// Gives the sorting test a value whose type differs from the descriptor's u32, to provoke the type
// mismatches.
VyxValue U8Value(u8 number)
{
    return VyxValue(kValueType_U8, &number, 1);
}

// Range minimum, range maximum, default and aux take the first record that fits, while enumeration
// values are collected in order. A value must have the descriptor's type, except aux, which must
// be u32. A record of the wrong type does not use up its place: the default at 6 is ignored and
// the one at 7 still taken.
TEST(DeviceControlSorting, FirstBoundsWinAndMismatchesAreLoggedByIndex)
{
    LogCapture log;
    PropertyDescriptor descriptor;
    descriptor.id = 12;
    descriptor.valueType = kValueType_U32;
    descriptor.name = "Exposure";
    descriptor.attributes = {
        Attribute(kAttributeType_RangeMin, U32Value(1), "min"), // 0 taken
        Attribute(kAttributeType_RangeMin, U32Value(2)),        // 1 second minimum
        Attribute(kAttributeType_EnumValue, U32Value(10)),      // 2 taken
        Attribute(kAttributeType_EnumValue, U8Value(11)),       // 3 other type
        Attribute(kAttributeType_EnumValue, U32Value(12)),      // 4 taken
        Attribute(kAttributeType_RangeMax, U32Value(99)),       // 5 taken
        Attribute(kAttributeType_DefaultValue, U8Value(5)),     // 6 other type
        Attribute(kAttributeType_DefaultValue, U32Value(50)),   // 7 taken
        Attribute(kAttributeType_Aux, U8Value(3)),              // 8 aux must be u32
        Attribute(kAttributeType_Aux, U32Value(0x77)),          // 9 taken
        Attribute(kAttributeType_Aux, U32Value(0x88)),          // 10 second aux
        Attribute(9, U32Value(1)),                              // 11 unknown type
    };
    // Copied before the sorting, to show afterwards that it fills the derived fields without
    // removing or reordering the records, ignored ones included.
    const std::vector<PropertyAttribute> attributes = descriptor.attributes;
    DeviceControl::SortAttributes(descriptor, descriptor.name);

    EXPECT_EQ(descriptor.rangeMin.value, U32Value(1));
    EXPECT_EQ(descriptor.rangeMin.valueString, "min");
    EXPECT_EQ(descriptor.rangeMax.value, U32Value(99));
    EXPECT_EQ(descriptor.defaultValue.value, U32Value(50));
    ASSERT_EQ(descriptor.enumValues.size(), 2u);
    EXPECT_EQ(descriptor.enumValues[0].value, U32Value(10));
    EXPECT_EQ(descriptor.enumValues[1].value, U32Value(12));
    EXPECT_EQ(descriptor.auxValue, 0x77u);
    EXPECT_EQ(descriptor.attributes, attributes); // every record stays

    // Pairs of record index and attribute type. The index counts positions in the full list, so
    // the second aux is reported as 10 and not as the second of its kind.
    const std::pair<unsigned, unsigned> ignored[] = {{1, 2}, {3, 1}, {6, 4}, {8, 5}, {10, 5}, {11, 9}};
    for (const auto& entry : ignored) {
        const std::wstring text = L"Vyx ch2 property descriptor (id=12) ignoring attribute " +
                                  std::to_wstring(entry.first) + L" (type=" + std::to_wstring(entry.second) +
                                  L"). [Exposure]";
        EXPECT_EQ(log.Count(text), 1u) << log.Dump();
    }
    // Six of the twelve records are taken and six ignored; the total makes sure that none of the
    // taken ones is logged as well.
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_Warning), 6u);
}

TEST(DeviceControlSorting, SortingTwiceGivesTheSameResult)
{
    PropertyDescriptor descriptor;
    descriptor.valueType = kValueType_U32;
    descriptor.attributes = {Attribute(kAttributeType_EnumValue, U32Value(1)), Attribute(kAttributeType_Aux, U32Value(4))};
    DeviceControl::SortAttributes(descriptor, "");
    // The second pass must rebuild the derived fields from the records. If it appended instead,
    // the enumeration value would be there twice and the size below would be 2.
    DeviceControl::SortAttributes(descriptor, "");
    EXPECT_EQ(descriptor.enumValues.size(), 1u);
    EXPECT_EQ(descriptor.auxValue, 4u);
}

// ---------------------------------------------------------------------------------------------
// Equality rules
// ---------------------------------------------------------------------------------------------

TEST(DeviceControlRecords, EqualityRules)
{
    PropertyDescriptor a;
    a.id = 3;
    a.valueType = 6;
    a.name = "n";
    a.attributes = {Attribute(kAttributeType_Aux, U32Value(4))};
    DeviceControl::SortAttributes(a, a.name);

    PropertyDescriptor b = a;
    b.displayIndex = 77;
    // Differs from the 4 that sorting took from the aux record, and equality must still hold. The
    // record itself is compared through the attributes list, so a real change of aux is seen
    // there.
    b.auxValue = 5;
    EXPECT_EQ(a, b) << "displayIndex and auxValue take no part";

    // Starting again from a copy of a before each change leaves one difference at a time, so a
    // failing line points to the field that equality overlooks.
    b = a;
    b.text2 = "x";
    EXPECT_NE(a, b);
    b = a;
    b.attributes[0].value.extra = 1;
    EXPECT_NE(a, b);
    b = a;
    // The derived enumeration values do count, in contrast to auxValue, even though they follow
    // from the attributes. Comparing a sorted descriptor with an unsorted one can therefore give a
    // difference.
    b.enumValues.push_back(PropertyValue());
    EXPECT_NE(a, b);

    PropertyValue v1;
    v1.value = U32Value(1);
    PropertyValue v2 = v1;
    v2.value.SetInvalid(true);
    EXPECT_NE(v1, v2) << "the invalid flag counts";
    v2 = v1;
    v2.valueString = "1";
    EXPECT_NE(v1, v2);

    PropertyState s1;
    s1.id = 1;
    s1.valueType = 6;
    s1.value = v1;
    PropertyState s2 = s1;
    EXPECT_EQ(s1, s2);
    // The states were just found equal, so the flags alone must make the difference, with id and
    // value unchanged.
    s2.flags = 2;
    EXPECT_NE(s1, s2);

    DeviceControl::Property p1;
    p1.id = 1;
    p1.state = s1;
    p1.descriptor = a;
    DeviceControl::Property p2 = p1;
    EXPECT_EQ(p1, p2);
    // The property has a value type of its own beside those in its state and descriptor. Both of
    // these are already 6 here, so the difference must come from the property's own field.
    p2.valueType = 6;
    EXPECT_NE(p1, p2);
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
