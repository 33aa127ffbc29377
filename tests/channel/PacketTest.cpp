// The host's packet encoders and decoders against golden bytes written out from the packet layouts, and
// against the camera's own encoder.

#include "CameraWireGolden.h"
#include "ChannelTestSupport.h"
#include "VyxPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Copies raw encoder output into a vector, so that one EXPECT_EQ compares it with a golden vector
// and prints both contents on a mismatch. The caller must pass a size that lies within the buffer.
std::vector<uint8_t> Bytes(const u8* data, std::size_t size)
{
    return std::vector<uint8_t>(data, data + size);
}

// Encoding and decoding are each checked against the same golden bytes and not against each other,
// so a byte order that is wrong in both directions cannot cancel itself out. Values such as 0x1234
// and 0x11223344 have unlike bytes, which makes a swap visible.
TEST(PacketHeaderTest, EncodesAndDecodesEveryFieldLittleEndian)
{
    CommonPacketHeader header = MakePacketHeader(kPacketType_Data, 5, 2, 0x1234, 7);
    // MakePacketHeader takes neither a sequence number nor the reserved word, so both are set by
    // hand before encoding.
    header.sequenceNumber = 0x9A;
    header.reserved = 0x11223344u;
    u8 out[16];
    header.Encode(out);
    EXPECT_EQ(Bytes(out, 16), Golden::kHeader);

    const CommonPacketHeader decoded = CommonPacketHeader::Decode(Golden::kHeader.data());
    EXPECT_EQ(decoded.syncWord, kPacketSyncWord);
    EXPECT_EQ(decoded.packetType, kPacketType_Data);
    EXPECT_EQ(decoded.headerLength, 16);
    EXPECT_EQ(decoded.channelNumber, 5);
    EXPECT_EQ(decoded.subChannelNumber, 2);
    EXPECT_EQ(decoded.payloadLength, 0x1234);
    EXPECT_EQ(decoded.paddingLength, 7);
    EXPECT_EQ(decoded.sequenceNumber, 0x9A);
    EXPECT_EQ(decoded.reserved, 0x11223344u);
    // The packet length is header plus payload plus padding, here 16 + 4660 + 7 = 4683 bytes.
    EXPECT_EQ(decoded.PacketLength(), 16u + 0x1234 + 7);
}

TEST(PacketHeaderTest, AcceptsOnlyTheSyncWordAndHeaderLengthsOfAtLeast16InStepsOf8)
{
    // The lengths probe both conditions: 20 is large enough but no multiple of 8, while 8 and 0
    // are multiples of 8 below the minimum of 16. 248 is the largest multiple of 8 that fits the
    // one-byte field. The last two rows pair a valid length with a foreign sync word, so only the
    // sync word can reject them.
    struct Case {
        u32 syncWord;
        u8 headerLength;
        bool valid;
    } cases[] = {
        {kPacketSyncWord, 16, true}, {kPacketSyncWord, 24, true}, {kPacketSyncWord, 248, true},
        {kPacketSyncWord, 20, false}, {kPacketSyncWord, 8, false}, {kPacketSyncWord, 0, false},
        {0xDEADBEEFu, 16, false},     {0xAABBCCDDu, 16, false},
    };
    for (const Case& c : cases) {
        CommonPacketHeader header;
        header.syncWord = c.syncWord;
        header.headerLength = c.headerLength;
        // The header length is cast to int because a u8 would be streamed as a character.
        EXPECT_EQ(header.IsValid(), c.valid) << std::hex << c.syncWord << " " << std::dec << int(c.headerLength);
    }
}

TEST(ControlPacketTest, HostEncodersWriteTheGoldenBytes)
{
    // The digest goes into the open request below, so it is asserted first. A wrong hash then
    // stops the test here instead of showing up as a puzzling mismatch in the request bytes.
    const AuthenticationDigest digest = MakeAuthenticationDigest("abc");
    ASSERT_EQ(Bytes(digest.GetBytes(), 32), Golden::kDigestOfAbc);

    // One buffer serves all the control packets, and each comparison covers its full length. An
    // encoder therefore has to write every byte, since bytes left over from the packet before, or
    // uninitialised ones, would otherwise reach the comparison.
    u8 control[kControlPacketLength];
    Vyx::EncodeOpenRequest(control, 2, 0, true, ProtocolVersion(2, 1).ToWord(), digest.GetBytes());
    EXPECT_EQ(Bytes(control, sizeof(control)), Golden::kOpenRequest);

    Vyx::EncodeClosePacket(control, kPacketType_CloseRequest, 2, 0);
    EXPECT_EQ(Bytes(control, sizeof(control)), Golden::kCloseRequest);
    Vyx::EncodeClosePacket(control, kPacketType_CloseReply, 2, 0);
    EXPECT_EQ(Bytes(control, sizeof(control)), Golden::kCloseReply);

    // An error reply is built from the header of the packet it answers, so a data packet header
    // for channel 9 with sequence number 0x21 is made up first.
    CommonPacketHeader offending = MakePacketHeader(kPacketType_Data, 9, 0, 0, 0);
    offending.sequenceNumber = 0x21;
    Vyx::EncodeErrorReply(control, kErrorReplyCode_UnsupportedChannel, offending);
    EXPECT_EQ(Bytes(control, sizeof(control)), Golden::kErrorReply);

    u8 ping[kPingPacketLength];
    Vyx::EncodePingReply(ping, 0, 0, 0x5A);
    EXPECT_EQ(Bytes(ping, sizeof(ping)), Golden::kPingReply);
}

// The host encodes and the camera side decodes, which catches a layout on which the two disagree.
// The expected digest is likewise computed by the virtual camera from the same code, and the false
// argument must arrive as flags of 0.
TEST(ControlPacketTest, HostEncodersAgreeWithTheCameraDecoder)
{
    u8 control[kControlPacketLength];
    const AuthenticationDigest digest = MakeAuthenticationDigest("secret");
    Vyx::EncodeOpenRequest(control, 4, 1, false, ProtocolVersion(1, 1).ToWord(), digest.GetBytes());
    OpenRequestPacket request;
    ASSERT_EQ(DecodeOpenRequest(control, sizeof(control), request), WireStatus::Ok);
    EXPECT_EQ(request.channel, 4);
    EXPECT_EQ(request.subChannel, 1);
    EXPECT_EQ(request.flags, 0u);
    EXPECT_EQ(request.protocolVersion, VersionWord(1, 1));
    EXPECT_EQ(request.digest, VirtualCamera::ExpectedDigest("secret"));
}

TEST(ControlPacketTest, OpenReplyDecoderReadsTheGoldenFields)
{
    // The common header is decoded first because the reply decoder takes the header and payload
    // lengths from it to find and bound the fields.
    const CommonPacketHeader header = CommonPacketHeader::Decode(Golden::kOpenReply.data());
    OpenReplyFields reply;
    ASSERT_TRUE(DecodeOpenReply(Golden::kOpenReply.data(), header, reply));
    EXPECT_EQ(reply.flags, 1u);
    EXPECT_EQ(reply.maxPayloadLength, 1000);
    EXPECT_EQ(reply.channelProtocolVersion, 1);
    EXPECT_EQ(reply.alignment, 0x40);
    EXPECT_EQ(reply.timeoutMs, 5000u);
    EXPECT_EQ(reply.protocolVersion, ProtocolVersion(1, 1).ToWord());
    EXPECT_EQ(reply.status, 6);
}

// With a header longer than 16 bytes, each field sits as far behind the header as it would behind a
// 16-byte one; a payload too short for the fields is refused, never read past.
TEST(ControlPacketTest, OpenReplyFieldsFollowALongerHeaderAndNeedTheirWholePayload)
{
    std::vector<uint8_t> packet(256, 0xEE);
    PacketHeader wire;
    wire.packetType = uint8_t(PacketType::OpenReply);
    wire.headerLength = 24;
    wire.payloadLength = 19;
    wire.paddingLength = 256 - 24 - 19;
    // The payload offsets are counted from the end of the 24-byte header: bytes 4 and 5 (E8 03)
    // give 1000, byte 7 the alignment 0x20, bytes 8 to 11 (88 13 00 00) give 5000, and byte 18,
    // the last one, is the status. The AA bytes belong to none of the checked fields.
    const std::vector<uint8_t> payload = {0x00, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x01, 0x20, 0x88, 0x13,
                                          0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x01, 0x00};
    packet = EncodeRaw(wire, payload.data(), payload.size());
    ASSERT_EQ(packet.size(), 256u);

    CommonPacketHeader header = CommonPacketHeader::Decode(packet.data());
    OpenReplyFields reply;
    ASSERT_TRUE(DecodeOpenReply(packet.data(), header, reply));
    EXPECT_EQ(reply.maxPayloadLength, 1000);
    EXPECT_EQ(reply.alignment, 0x20);
    EXPECT_EQ(reply.timeoutMs, 5000u);
    EXPECT_EQ(reply.protocolVersion, ProtocolVersion(1, 1).ToWord());
    EXPECT_EQ(reply.status, 0);

    // Only the decoded header changes, while the buffer still holds all 19 payload bytes. The
    // refusal thus rests on the declared length: 18 bytes end just before the status at offset 18.
    header.payloadLength = 18;
    EXPECT_FALSE(DecodeOpenReply(packet.data(), header, reply));

    u8 first = 0;
    header.payloadLength = 0;
    EXPECT_FALSE(DecodeFirstPayloadByte(packet.data(), header, first));
    header.payloadLength = 1;
    ASSERT_TRUE(DecodeFirstPayloadByte(packet.data(), header, first));
    EXPECT_EQ(first, payload[0]);
}

TEST(PacketTextTest, TypesAndErrorReplyCodesHaveTheirTexts)
{
    const std::pair<u32, std::wstring> types[] = {
        {0x00, L"OpenRequest"}, {0x01, L"CloseRequest"}, {0x02, L"Data"},       {0x03, L"PingRequest"},
        {0x04, L"Null"},        {0x80, L"OpenReply"},    {0x81, L"CloseReply"}, {0x83, L"PingReply"},
        {0xFF, L"ErrorReply"},  {0x05, L"Unknown"},      {0x82, L"Unknown"},
    };
    // The text and IsKnownPacketType must agree for each type. The two unknown values lie in gaps,
    // 0x05 just behind the request types and 0x82 between two reply types.
    for (const auto& type : types) {
        EXPECT_EQ(GetPacketTypeText(type.first), type.second) << type.first;
        EXPECT_EQ(IsKnownPacketType(type.first), type.second != L"Unknown") << type.first;
    }
    // Codes 0 and 9 lie on either side of the defined range 1 to 8 and share the fallback text.
    const std::pair<u32, std::wstring> codes[] = {
        {1, L"Invalid packet header."},
        {2, L"Unsupported packet type."},
        {3, L"Invalid packet type for current channel state."},
        {4, L"Unsupported channel/sub-channel."},
        {5, L"Channel/sub-channel not open."},
        {6, L"Invalid packet alignment."},
        {7, L"Non-sequential sequence number."},
        {8, L"Invalid packet payload."},
        {0, L"Undefined/Custom."},
        {9, L"Undefined/Custom."},
    };
    for (const auto& code : codes)
        EXPECT_EQ(GetErrorReplyCodeText(code.first), code.second) << code.first;
}

TEST(AuthenticationDigestTest, IsTheSha256OfTheCodeAndZeroForNoCode)
{
    // A null code is accepted and gives the all-zero digest, which IsZero tells apart from the
    // digest of a real code.
    EXPECT_TRUE(MakeAuthenticationDigest(nullptr).IsZero());
    EXPECT_TRUE(MakeAuthenticationDigest("").IsZero());
    const AuthenticationDigest abc = MakeAuthenticationDigest("abc");
    EXPECT_FALSE(abc.IsZero());
    EXPECT_EQ(Bytes(abc.GetBytes(), 32), Golden::kDigestOfAbc);
    EXPECT_EQ(MakeAuthenticationDigest("abc"), abc);
    EXPECT_NE(MakeAuthenticationDigest("abd"), abc);
    AuthenticationDigest copy;
    copy = abc;
    EXPECT_EQ(copy, abc);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
