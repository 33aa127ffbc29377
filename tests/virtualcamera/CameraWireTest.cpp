// The virtual camera's packet encoder and decoder against golden bytes, and the decoder's refusal of
// truncated, inconsistent and malformed input.
#include "CameraWire.h"
#include "CameraWireGolden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using namespace Ovrel::Vyx::Testing;

namespace {

// Pins the virtual camera's wire format in both directions: packet structs must encode to the
// golden bytes, and those bytes must decode to the same fields. Small builders fill the structs,
// GoldenCases pairs each packet kind's encoding with its golden bytes, and DecoderOf gives every
// kind one common decoder signature, so single loops can run the encoding and truncation checks
// over all of them. Malformed packets are made by patching a golden byte or through EncodeRaw, and
// the decoder's status is compared with the expected one. The tests share only constants, so they
// can run in any order.
std::array<uint8_t, kAuthenticationDigestSize> DigestOfAbc()
{
    std::array<uint8_t, kAuthenticationDigestSize> digest{};
    std::copy(Golden::kDigestOfAbc.begin(), Golden::kDigestOfAbc.end(), digest.begin());
    return digest;
}

// Fields not set here keep the struct's defaults, and these are part of the golden bytes too: a
// payload limit of 0xFFFF, a time-out of 10000 and 2000 in word28. Changing a default therefore
// breaks the golden comparison.
OpenRequestPacket GoldenOpenRequest()
{
    OpenRequestPacket packet;
    packet.channel = 2;
    packet.flags = 1;
    packet.protocolVersion = VersionWord(2, 1);
    packet.digest = DigestOfAbc();
    return packet;
}

// Sets payload limit, alignment and time-out explicitly, while channelProtocolVersion and word28
// stay at their defaults, which decode as 1 and 0.
OpenReplyPacket GoldenOpenReply()
{
    OpenReplyPacket packet;
    packet.channel = 4;
    packet.subChannel = 1;
    packet.flags = 1;
    packet.maxPayloadLength = 1000;
    packet.alignment = 0x40;
    packet.timeoutMs = 5000;
    packet.protocolVersion = VersionWord(1, 1);
    packet.status = 6;
    return packet;
}

// Only the token is set; the rest of the payload stays zero, which the decoding test checks.
PingPacket Ping5A()
{
    PingPacket packet;
    packet.token = 0x5A;
    return packet;
}

const uint8_t kFivePayloadBytes[] = {1, 2, 3, 4, 5};

// Decodes bytes as the packet kind a case is about; Ok or the decoder's refusal.
using DecodeAny = std::function<WireStatus(const uint8_t*, std::size_t)>;

// Each lambda decodes into a local packet and drops it, leaving only the status. A new packet kind
// needs a case here and a row in GoldenCases to take part in the loops.
DecodeAny DecoderOf(PacketType type)
{
    switch (type) {
    case PacketType::OpenRequest:
        return [](const uint8_t* p, std::size_t n) { OpenRequestPacket o; return DecodeOpenRequest(p, n, o); };
    case PacketType::OpenReply:
        return [](const uint8_t* p, std::size_t n) { OpenReplyPacket o; return DecodeOpenReply(p, n, o); };
    case PacketType::CloseRequest:
        return [](const uint8_t* p, std::size_t n) { ClosePacket o; return DecodeCloseRequest(p, n, o); };
    case PacketType::CloseReply:
        return [](const uint8_t* p, std::size_t n) { ClosePacket o; return DecodeCloseReply(p, n, o); };
    case PacketType::PingRequest:
        return [](const uint8_t* p, std::size_t n) { PingPacket o; return DecodePingRequest(p, n, o); };
    case PacketType::PingReply:
        return [](const uint8_t* p, std::size_t n) { PingPacket o; return DecodePingReply(p, n, o); };
    case PacketType::ErrorReply:
        return [](const uint8_t* p, std::size_t n) { ErrorReplyPacket o; return DecodeErrorReply(p, n, o); };
    case PacketType::Data:
        return [](const uint8_t* p, std::size_t n) { PayloadView o; return DecodeData(p, n, o); };
    case PacketType::Null:
        return [](const uint8_t* p, std::size_t n) { PayloadView o; return DecodeNull(p, n, o); };
    }
    // An empty function: calling it throws std::bad_function_call, so a type without a case fails
    // its test instead of passing unnoticed.
    return {};
}

struct GoldenCase {
    const char* name;
    PacketType type;
    std::vector<uint8_t> encoded;
    // Points at a golden array of static lifetime; the case does not own it.
    const std::vector<uint8_t>* golden;
};

std::vector<GoldenCase> GoldenCases()
{
    // One struct serves both the close request and the close reply, since the packet type comes
    // from the encoder called and not from the struct.
    ClosePacket close20;
    close20.channel = 2;
    ErrorReplyPacket error;
    error.channel = 9;
    error.code = uint8_t(ErrorReplyCode::UnsupportedChannel);
    error.offendingSequenceNumber = 0x21;
    return {
        {"OpenRequest", PacketType::OpenRequest, EncodeOpenRequest(GoldenOpenRequest()), &Golden::kOpenRequest},
        {"OpenReply", PacketType::OpenReply, EncodeOpenReply(GoldenOpenReply()), &Golden::kOpenReply},
        {"CloseRequest", PacketType::CloseRequest, EncodeCloseRequest(close20), &Golden::kCloseRequest},
        {"CloseReply", PacketType::CloseReply, EncodeCloseReply(close20), &Golden::kCloseReply},
        {"PingRequest", PacketType::PingRequest, EncodePingRequest(Ping5A()), &Golden::kPingRequest},
        {"PingReply", PacketType::PingReply, EncodePingReply(Ping5A()), &Golden::kPingReply},
        {"ErrorReply", PacketType::ErrorReply, EncodeErrorReply(error), &Golden::kErrorReply},
        {"Data", PacketType::Data, EncodeData(2, 0, kFivePayloadBytes, 5), &Golden::kData},
        {"Null", PacketType::Null, EncodeNull(0, 0, 0), &Golden::kNull},
    };
}

} // namespace

TEST(CameraWire, HeaderFieldsAreLittleEndianAtTheirOffsets)
{
    PacketHeader header;
    // Only the header's bytes are passed although it announces a much longer packet, so
    // DecodeHeader does not require the payload to have arrived.
    ASSERT_EQ(DecodeHeader(Golden::kHeader.data(), Golden::kHeader.size(), header), WireStatus::Ok);
    EXPECT_EQ(header.syncWord, kPacketSyncWord);
    EXPECT_EQ(header.packetType, uint8_t(PacketType::Data));
    EXPECT_EQ(header.headerLength, 16);
    EXPECT_EQ(header.channel, 5);
    EXPECT_EQ(header.subChannel, 2);
    // The two bytes differ, so reading them in the wrong order would give 0x3412.
    EXPECT_EQ(header.payloadLength, 0x1234);
    EXPECT_EQ(header.paddingLength, 7);
    EXPECT_EQ(header.sequenceNumber, 0x9A);
    EXPECT_EQ(header.reserved, 0x11223344u);
    // Header, payload and padding add up: 16 + 4660 + 7 = 4683 bytes.
    EXPECT_EQ(header.PacketLength(), 16u + 0x1234 + 7);

    std::vector<uint8_t> encoded(kPacketHeaderSize);
    // Writes into the caller's buffer, which must hold kPacketHeaderSize bytes. Comparing the
    // result also shows that the reserved word survives a decode and encode.
    EncodeHeader(header, encoded.data());
    EXPECT_EQ(encoded, Golden::kHeader);
}

TEST(CameraWire, EveryPacketKindEncodesToItsGoldenBytes)
{
    for (const GoldenCase& c : GoldenCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encoded, *c.golden);
        EXPECT_EQ(DecoderOf(c.type)(c.golden->data(), c.golden->size()), WireStatus::Ok);
    }
}

TEST(CameraWire, PaddingFollowsTheAlignmentExponent)
{
    // Exponent 4 means units of 16 bytes, so the 24-byte ping grows to 32. On the next line
    // exponent 3 takes the data packet from 21 bytes to 24.
    EXPECT_EQ(EncodePingReply(Ping5A(), 4), Golden::kPingReplyAligned16);
    EXPECT_EQ(EncodeData(2, 0, kFivePayloadBytes, 5, 3), Golden::kDataAligned8);
    // Control packets are 256 bytes and so aligned for every exponent; an exponent above 8 counts as 8.
    for (uint8_t exponent = 0; exponent <= 10; ++exponent) {
        SCOPED_TRACE(int(exponent));
        const std::vector<uint8_t> data = EncodeData(0, 0, kFivePayloadBytes, 5, exponent);
        // The cap at 8 mirrors the encoder's: exponents 9 and 10 still give units of 256 bytes.
        const std::size_t unit = std::size_t(1) << std::min<uint8_t>(exponent, 8);
        // The 21 bytes are a 16-byte header and 5 of payload, rounded up to whole units. For
        // exponent 3 this is (21 + 7) / 8 * 8 = 24, for exponent 8 it is 256, and for exponent 0
        // it stays 21.
        EXPECT_EQ(data.size(), (21 + unit - 1) / unit * unit);
        PacketHeader header;
        ASSERT_EQ(DecodeHeader(data.data(), data.size(), header), WireStatus::Ok);
        EXPECT_EQ(header.PacketLength(), data.size());
        EXPECT_TRUE(std::all_of(data.begin() + 21, data.end(), [](uint8_t b) { return b == 0; }));
    }
    // The largest payload with the largest exponent still fits the 8-bit padding field.
    const std::vector<uint8_t> big(0xFFFF, 0x33);
    // 16 + 65535 = 65551 bytes round up to 257 * 256 = 65792, which takes 241 bytes of padding,
    // within the 255 that the field can hold.
    const std::vector<uint8_t> packet = EncodeData(1, 0, big.data(), big.size(), 8);
    EXPECT_EQ(packet.size() % 256, 0u);
    EXPECT_LE(packet.size(), kPacketBufferSize);
    PayloadView view;
    ASSERT_EQ(DecodeData(packet.data(), packet.size(), view), WireStatus::Ok);
    EXPECT_EQ(view.payloadLength, 0xFFFFu);
}

TEST(CameraWire, GoldenPacketsDecodeToTheirFields)
{
    OpenRequestPacket request;
    ASSERT_EQ(DecodeOpenRequest(Golden::kOpenRequest.data(), Golden::kOpenRequest.size(), request), WireStatus::Ok);
    EXPECT_EQ(request.channel, 2);
    EXPECT_EQ(request.subChannel, 0);
    EXPECT_EQ(request.flags, 1u);
    EXPECT_EQ(request.maxPayloadLength, 0xFFFF);
    EXPECT_EQ(request.channelProtocolVersion, 1);
    EXPECT_EQ(request.alignment, 0);
    EXPECT_EQ(request.timeoutMs, 10000u);
    EXPECT_EQ(request.word28, 2000u);
    EXPECT_EQ(request.protocolVersion, VersionWord(2, 1));
    EXPECT_EQ(VersionMajor(request.protocolVersion), 2);
    EXPECT_EQ(VersionMinor(request.protocolVersion), 1);
    EXPECT_EQ(request.digest, DigestOfAbc());

    OpenReplyPacket reply;
    ASSERT_EQ(DecodeOpenReply(Golden::kOpenReply.data(), Golden::kOpenReply.size(), reply), WireStatus::Ok);
    EXPECT_EQ(reply.channel, 4);
    EXPECT_EQ(reply.subChannel, 1);
    EXPECT_EQ(reply.flags, 1u);
    EXPECT_EQ(reply.maxPayloadLength, 1000);
    EXPECT_EQ(reply.channelProtocolVersion, 1);
    EXPECT_EQ(reply.alignment, 0x40);
    EXPECT_EQ(reply.timeoutMs, 5000u);
    EXPECT_EQ(reply.word28, 0u);
    EXPECT_EQ(reply.protocolVersion, VersionWord(1, 1));
    EXPECT_EQ(reply.status, 6);

    PingPacket ping;
    // The exponent must be the one the packet was padded with. Without the 4, these same bytes are
    // refused as BadPacketLength, as the malformed cases show.
    ASSERT_EQ(DecodePingReply(Golden::kPingReplyAligned16.data(), Golden::kPingReplyAligned16.size(), ping, 4),
              WireStatus::Ok);
    EXPECT_EQ(ping.token, 0x5A);
    EXPECT_TRUE(std::all_of(ping.rest.begin(), ping.rest.end(), [](uint8_t b) { return b == 0; }));

    ErrorReplyPacket error;
    ASSERT_EQ(DecodeErrorReply(Golden::kErrorReply.data(), Golden::kErrorReply.size(), error), WireStatus::Ok);
    EXPECT_EQ(error.channel, 9);
    EXPECT_EQ(error.subChannel, 0);
    EXPECT_EQ(error.code, uint8_t(ErrorReplyCode::UnsupportedChannel));
    EXPECT_EQ(error.offendingSequenceNumber, 0x21);

    PayloadView data;
    // Unlike a ping, data is decoded without an exponent: the header's padding length accounts for
    // the 3 extra bytes, and payloadLength leaves them out.
    ASSERT_EQ(DecodeData(Golden::kDataAligned8.data(), Golden::kDataAligned8.size(), data), WireStatus::Ok);
    ASSERT_EQ(data.payloadLength, 5u);
    EXPECT_TRUE(std::equal(data.payload, data.payload + 5, kFivePayloadBytes));
    EXPECT_EQ(data.header.paddingLength, 3);

    // An ErrorReply built for an offending header keeps its address and echoes its sequence number.
    PacketHeader offending;
    offending.channel = 9;
    offending.sequenceNumber = 0x21;
    // The code and the offending header are enough to rebuild the golden reply, byte for byte.
    EXPECT_EQ(EncodeErrorReplyFor(offending, ErrorReplyCode::UnsupportedChannel), Golden::kErrorReply);
}

TEST(CameraWire, EveryTruncationOfEveryPacketIsRefused)
{
    for (const GoldenCase& c : GoldenCases()) {
        SCOPED_TRACE(c.name);
        const DecodeAny decode = DecoderOf(c.type);
        // Stops one byte short of the whole packet, so the cuts fall in the header, the payload
        // and the padding. A missing padding byte is refused just like a missing field.
        for (std::size_t size = 0; size < c.golden->size(); ++size) {
            // A copy of exactly size bytes, so that the sanitizers see any read beyond it.
            const std::vector<uint8_t> part(c.golden->begin(), c.golden->begin() + std::ptrdiff_t(size));
            // An empty vector's data() need not be null, so null is passed explicitly: a null
            // pointer with size 0 must give Truncated without being read.
            EXPECT_EQ(decode(part.empty() ? nullptr : part.data(), size), WireStatus::Truncated) << size;
        }
    }
}

TEST(CameraWire, InconsistentAndMalformedPacketsAreRefused)
{
    // Takes the bytes by value, so the shared golden packet stays unchanged.
    auto withByte = [](std::vector<uint8_t> bytes, std::size_t offset, uint8_t value) {
        bytes[offset] = value;
        return bytes;
    };
    OpenRequestPacket request;
    PingPacket ping;
    PayloadView view;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::function<WireStatus(const std::vector<uint8_t>&)> decode;
        WireStatus expected;
    };
    auto openRequest = [&](const std::vector<uint8_t>& b) { return DecodeOpenRequest(b.data(), b.size(), request); };
    auto pingRequest = [&](const std::vector<uint8_t>& b) { return DecodePingRequest(b.data(), b.size(), ping); };
    auto data = [&](const std::vector<uint8_t>& b) { return DecodeData(b.data(), b.size(), view); };

    PacketHeader shortPayload;
    shortPayload.packetType = uint8_t(PacketType::OpenRequest);
    // 16 + 49 + 191 = 256, the right length for a control packet, so the only thing wrong is the
    // payload, one byte short of the 50 that the fields take up.
    shortPayload.payloadLength = 49;
    shortPayload.paddingLength = 191;
    PacketHeader longControl = shortPayload;
    // The opposite case: 50 bytes are enough for the fields, but 16 + 50 + 198 = 264 is not a
    // control packet's length.
    longControl.payloadLength = 50;
    longControl.paddingLength = 198;  // 264 bytes
    PacketHeader shortPing;
    shortPing.packetType = uint8_t(PacketType::PingRequest);
    // 16 + 1 + 7 = 24, the valid length of an unpadded ping, so the length check passes and the
    // short payload is what gets reported.
    shortPing.payloadLength = 1;
    shortPing.paddingLength = 7;

    // The expected status also fixes the order of the checks. With header length 20 the 256-byte
    // request would claim 260 bytes, which could equally be called truncated, so the header length
    // has to be judged first.
    const Case cases[] = {
        {"bad sync word", withByte(Golden::kOpenRequest, 0, 0xAB), openRequest, WireStatus::BadSyncWord},
        {"header length 20", withByte(Golden::kOpenRequest, 5, 20), openRequest, WireStatus::BadHeaderLength},
        {"header length 8", withByte(Golden::kOpenRequest, 5, 8), openRequest, WireStatus::BadHeaderLength},
        {"wrong type", Golden::kCloseRequest, openRequest, WireStatus::WrongType},
        {"payload too short for the fields", EncodeRaw(shortPayload, nullptr, 49), openRequest,
         WireStatus::ShortPayload},
        {"control packet of 264 bytes", EncodeRaw(longControl, nullptr, 50), openRequest, WireStatus::BadPacketLength},
        {"ping padded without an exponent", Golden::kPingReplyAligned16,
         [&](const std::vector<uint8_t>& b) { return DecodePingReply(b.data(), b.size(), ping); },
         WireStatus::BadPacketLength},
        {"ping with one payload byte", EncodeRaw(shortPing, nullptr, 1), pingRequest, WireStatus::ShortPayload},
        // payloadLength says more than arrived.
        {"data longer than its bytes", withByte(Golden::kData, 8, 6), data, WireStatus::Truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(c.bytes), c.expected) << WireStatusText(c.decode(c.bytes));
    }
}

TEST(CameraWire, FieldsAreReadBehindALongerHeader)
{
    // A 24-byte header: the payload, and so every field, begins 24 bytes into the packet.
    PacketHeader header;
    header.packetType = uint8_t(PacketType::OpenRequest);
    header.headerLength = 24;
    header.payloadLength = 50;
    // 24 + 50 + 182 = 256: the longer header is paid for with less padding, since a control packet
    // must keep its total length.
    header.paddingLength = 182;
    // Lifts the 50 payload bytes out from behind the golden packet's 16-byte header, so the same
    // fields can be placed 8 bytes further on.
    const std::vector<uint8_t> payload(Golden::kOpenRequest.begin() + 16, Golden::kOpenRequest.begin() + 66);
    const std::vector<uint8_t> packet = EncodeRaw(header, payload.data(), payload.size());
    ASSERT_EQ(packet.size(), 256u);
    OpenRequestPacket request;
    ASSERT_EQ(DecodeOpenRequest(packet.data(), packet.size(), request), WireStatus::Ok);
    EXPECT_EQ(request.protocolVersion, VersionWord(2, 1));
    EXPECT_EQ(request.digest, DigestOfAbc());

    PacketHeader dataHeader;
    dataHeader.packetType = uint8_t(PacketType::Data);
    dataHeader.headerLength = 32;
    dataHeader.payloadLength = 5;
    const std::vector<uint8_t> data = EncodeRaw(dataHeader, kFivePayloadBytes, 5);
    PayloadView view;
    ASSERT_EQ(DecodeData(data.data(), data.size(), view), WireStatus::Ok);
    // The view points into the packet's own bytes and copies nothing, so the packet buffer must
    // outlive it.
    EXPECT_EQ(view.payload, data.data() + 32);
    EXPECT_EQ(view.payload[4], 5);
}

TEST(CameraWire, LengthRulesPerType)
{
    struct Case {
        PacketType type;
        std::size_t length;
        uint8_t exponent;
        bool valid;
    };
    // Three rules are covered. Control packets must be 256 bytes whatever the exponent. A ping
    // must be exactly 24 bytes rounded up to the alignment unit: exponent 3 leaves 24, exponent 4
    // requires 32 and refuses 24. Data and null packets have a range instead, where a bare 16-byte
    // header passes, and so does 66048, but 66049 does not.
    const Case cases[] = {
        {PacketType::OpenRequest, 256, 0, true},  {PacketType::OpenRequest, 248, 0, false},
        {PacketType::ErrorReply, 256, 8, true},   {PacketType::CloseReply, 264, 0, false},
        {PacketType::PingRequest, 24, 0, true},   {PacketType::PingRequest, 32, 0, false},
        {PacketType::PingReply, 32, 4, true},     {PacketType::PingReply, 24, 4, false},
        {PacketType::PingReply, 24, 3, true},     {PacketType::Data, 16, 0, true},
        {PacketType::Data, 66048, 0, true},       {PacketType::Null, 66049, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidLengthForType(uint8_t(c.type), c.length, c.exponent), c.valid)
            << PacketTypeText(uint8_t(c.type)) << " " << c.length << " exponent " << int(c.exponent);
    // 16 bytes would do for a data packet, so it is the unknown type that makes this invalid.
    EXPECT_FALSE(IsValidLengthForType(0x05, 16));
    EXPECT_FALSE(IsKnownPacketType(0x05));
    EXPECT_FALSE(IsKnownPacketType(0x82));
    EXPECT_STREQ(PacketTypeText(0x82), "Unknown");
    EXPECT_STREQ(PacketTypeText(0xFF), "ErrorReply");
}

TEST(CameraWire, VersionsOrderByMajorThenMinorNotByTheirWord)
{
    // The major number is in the low byte and the minor in the high byte, so version 2.1 is
    // 0x0102.
    EXPECT_EQ(VersionWord(1, 0), 0x0001);
    EXPECT_EQ(VersionWord(1, 1), 0x0101);
    EXPECT_EQ(VersionWord(2, 0), 0x0002);
    EXPECT_EQ(VersionWord(2, 1), 0x0102);
    // 1.1 has the larger word but is the older version.
    EXPECT_GT(VersionWord(1, 1), VersionWord(2, 0));
    // As plain words 0x0101 is 257 and 0x0002 is 2, which would put 1.1 after 2.0. Compare
    // versions through VersionOrder, not by their words.
    EXPECT_LT(VersionOrder(VersionWord(1, 1)), VersionOrder(VersionWord(2, 0)));
}
