// Camera-side encoder and decoder of the packets that cross every pipe: the 16-byte packet header and
// each packet kind, field by field and little-endian, kept apart from the host's own classes.
#include "CameraWire.h"

#include "CameraBytes.h"

#include <algorithm>
#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Turns packet structures into bytes and back, with no state between calls. On the way out, the
// typed encoders lay out a payload and Assemble adds the header and the padding. On the way in,
// the checks are layered: header fields, sync word and header length, type, completeness, the
// length allowed for the type, then the minimum payload. The first check that fails decides the
// WireStatus, and the typed decoders fill their output only after these checks have passed.
// AlignedLength serves both directions, so a sender and a receiver must use the same alignment
// exponent for pings.
uint8_t ClampExponent(uint8_t exponent) { return std::min(exponent, kMaxAlignmentExponent); }

// Header, payload and zero padding; headerLength 16; padding up to a multiple of 2^exponent.
std::vector<uint8_t> Assemble(uint8_t type, uint8_t channel, uint8_t subChannel, uint8_t sequence,
                              const uint8_t* payload, std::size_t payloadLength, std::size_t minimumLength,
                              uint8_t exponent)
{
    // The minimum gives fixed-size packets their size. A 2-byte payload with a minimum of 256
    // gives max(18, 256) = 256 and a padding of 256 - 16 - 2 = 238; a 10-byte payload with no
    // minimum and a unit of 8 gives 26, rounded to 32, and a padding of 6.
    const std::size_t unpadded = std::max(kPacketHeaderSize + payloadLength, minimumLength);
    const std::size_t total = AlignedLength(unpadded, exponent);
    PacketHeader header;
    header.packetType = type;
    header.channel = channel;
    header.subChannel = subChannel;
    // The field has 16 bits, so callers with payloads of free size must cap the length first, as
    // EncodeData and EncodeNull do.
    header.payloadLength = uint16_t(payloadLength);
    // The field is one byte, so the gap must not exceed 255. An empty control packet needs 240.
    header.paddingLength = uint8_t(total - kPacketHeaderSize - payloadLength);
    header.sequenceNumber = sequence;
    // The zero fill is what makes the padding zero; nothing writes those bytes later.
    std::vector<uint8_t> bytes(total, 0);
    EncodeHeader(header, bytes.data());
    // Close packets pass a null payload, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (payloadLength != 0)
        std::memcpy(bytes.data() + kPacketHeaderSize, payload, payloadLength);
    return bytes;
}

// A control packet of the type at the packet's address: the payload in a 256-byte packet.
template <class Packet>
std::vector<uint8_t> AssembleControl(PacketType type, const Packet& packet, const uint8_t* payload,
                                     std::size_t payloadLength)
{
    // Exponent 0 means a unit of one byte, so control packets keep their fixed size whatever
    // alignment the channel uses.
    return Assemble(uint8_t(type), packet.channel, packet.subChannel, packet.sequenceNumber, payload, payloadLength,
                    kControlPacketSize, 0);
}

// The channel, sub-channel and sequence number of a decoded packet.
template <class Packet>
void TakeAddress(const PacketHeader& header, Packet& out)
{
    out.channel = header.channel;
    out.subChannel = header.subChannel;
    out.sequenceNumber = header.sequenceNumber;
}

// The fields an OpenRequest and an OpenReply share, payload bytes 0 to 17.
template <class Open>
void PutOpenFields(const Open& packet, uint8_t* payload)
{
    // The shared part ends after byte 17. Byte 18 onwards differs: the digest in a request, the
    // status in a reply.
    Put32(payload + 0, packet.flags);
    Put16(payload + 4, packet.maxPayloadLength);
    payload[6] = packet.channelProtocolVersion;
    payload[7] = packet.alignment;
    Put32(payload + 8, packet.timeoutMs);
    Put32(payload + 12, packet.word28);
    Put16(payload + 16, packet.protocolVersion);
}

// Mirror of PutOpenFields; an offset changed in one must change in the other. It reads 18 bytes
// without a check, so the caller must have verified the payload length.
template <class Open>
void GetOpenFields(const uint8_t* payload, Open& out)
{
    out.flags = Get32(payload + 0);
    out.maxPayloadLength = Get16(payload + 4);
    out.channelProtocolVersion = payload[6];
    out.alignment = payload[7];
    out.timeoutMs = Get32(payload + 8);
    out.word28 = Get32(payload + 12);
    out.protocolVersion = Get16(payload + 16);
}

// The common checks of every decoder; on Ok, header holds the decoded header and the whole packet
// (PacketLength bytes) is present.
WireStatus DecodeCommon(const uint8_t* packet, std::size_t size, PacketType type, PacketHeader& header)
{
    // The order matters: the fields can be read only when 16 bytes are present, and the lengths
    // mean something only once the sync word and header length have passed.
    WireStatus status = DecodeHeader(packet, size, header);
    if (status != WireStatus::Ok)
        return status;
    status = ValidateHeader(header);
    if (status != WireStatus::Ok)
        return status;
    if (header.packetType != uint8_t(type))
        return WireStatus::WrongType;
    // Tested after the type, so a cut packet of another type reports WrongType. Bytes beyond the
    // packet's end are accepted and ignored.
    if (size < header.PacketLength())
        return WireStatus::Truncated;
    return WireStatus::Ok;
}

WireStatus DecodeControl(const uint8_t* packet, std::size_t size, PacketType type, std::size_t minPayload,
                         PacketHeader& header)
{
    const WireStatus status = DecodeCommon(packet, size, type, header);
    if (status != WireStatus::Ok)
        return status;
    // The whole length is checked before the payload, so a control packet of the wrong size
    // reports BadPacketLength even when its payload is short as well.
    if (header.PacketLength() != kControlPacketSize)
        return WireStatus::BadPacketLength;
    // A lower bound: a longer payload passes, and the decoders ignore the bytes they do not know.
    if (header.payloadLength < minPayload)
        return WireStatus::ShortPayload;
    return WireStatus::Ok;
}

// DecodeControl that also takes the packet's address into out and points payload at the payload.
template <class Packet>
WireStatus DecodeControlPacket(const uint8_t* packet, std::size_t size, PacketType type, std::size_t minPayload,
                               Packet& out, const uint8_t*& payload)
{
    PacketHeader header;
    const WireStatus status = DecodeControl(packet, size, type, minPayload, header);
    if (status != WireStatus::Ok)
        return status;
    // Reached only when all checks have passed, so a failure leaves out and payload as the caller
    // had them.
    TakeAddress(header, out);
    // Uses the received header length, not the constant 16: ValidateHeader also accepts longer
    // headers, and with a length of 24 the payload starts at byte 24. The pointer refers to the
    // caller's buffer.
    payload = packet + header.headerLength;
    return WireStatus::Ok;
}

WireStatus DecodeClose(const uint8_t* packet, std::size_t size, PacketType type, ClosePacket& out)
{
    const uint8_t* payload = nullptr;
    // A minimum of 0 accepts an empty payload; the pointer is needed for the call and then
    // dropped.
    return DecodeControlPacket(packet, size, type, 0, out, payload);
}

std::vector<uint8_t> EncodePing(PacketType type, const PingPacket& packet, uint8_t exponent)
{
    // Byte 0 is the token and packet.rest fills what follows, so kPingPayloadLength must equal one
    // plus the size of rest.
    uint8_t payload[kPingPayloadLength];
    payload[0] = packet.token;
    std::copy(packet.rest.begin(), packet.rest.end(), payload + 1);
    // The ping size is a minimum that is then rounded up to the alignment, which gives the length
    // IsValidLengthForType expects as long as header and payload fit in kPingPacketSize.
    return Assemble(uint8_t(type), packet.channel, packet.subChannel, packet.sequenceNumber, payload,
                    sizeof payload, kPingPacketSize, exponent);
}

WireStatus DecodePing(const uint8_t* packet, std::size_t size, PacketType type, PingPacket& out,
                      uint8_t exponent)
{
    PacketHeader header;
    const WireStatus status = DecodeCommon(packet, size, type, header);
    if (status != WireStatus::Ok)
        return status;
    // An exponent other than the sender's can make a well-formed ping fail here, because the
    // expected length is exact.
    if (!IsValidLengthForType(header.packetType, header.PacketLength(), exponent))
        return WireStatus::BadPacketLength;
    if (header.payloadLength < kPingPayloadLength)
        return WireStatus::ShortPayload;
    const uint8_t* payload = packet + header.headerLength;
    TakeAddress(header, out);
    out.token = payload[0];
    std::copy(payload + 1, payload + kPingPayloadLength, out.rest.begin());
    return WireStatus::Ok;
}

WireStatus DecodePayload(const uint8_t* packet, std::size_t size, PacketType type, PayloadView& out)
{
    PacketHeader header;
    const WireStatus status = DecodeCommon(packet, size, type, header);
    if (status != WireStatus::Ok)
        return status;
    // No exponent is passed because Data and Null lengths are checked against a range that does
    // not use it.
    if (!IsValidLengthForType(header.packetType, header.PacketLength()))
        return WireStatus::BadPacketLength;
    out.header = header;
    // Nothing is copied: the view points into the packet and is valid only as long as that buffer
    // is.
    out.payload = packet + header.headerLength;
    out.payloadLength = header.payloadLength;
    return WireStatus::Ok;
}

} // namespace

bool IsKnownPacketType(uint8_t type)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a packet type is added. Unlisted bytes leave the switch and return false.
    switch (PacketType(type)) {
    case PacketType::OpenRequest:
    case PacketType::CloseRequest:
    case PacketType::Data:
    case PacketType::PingRequest:
    case PacketType::Null:
    case PacketType::OpenReply:
    case PacketType::CloseReply:
    case PacketType::PingReply:
    case PacketType::ErrorReply:
        return true;
    }
    return false;
}

const char* PacketTypeText(uint8_t type)
{
    switch (PacketType(type)) {
    case PacketType::OpenRequest: return "OpenRequest";
    case PacketType::CloseRequest: return "CloseRequest";
    case PacketType::Data: return "Data";
    case PacketType::PingRequest: return "PingRequest";
    case PacketType::Null: return "Null";
    case PacketType::OpenReply: return "OpenReply";
    case PacketType::CloseReply: return "CloseReply";
    case PacketType::PingReply: return "PingReply";
    case PacketType::ErrorReply: return "ErrorReply";
    }
    return "Unknown";
}

const char* WireStatusText(WireStatus status)
{
    switch (status) {
    case WireStatus::Ok: return "ok";
    case WireStatus::Truncated: return "truncated";
    case WireStatus::BadSyncWord: return "bad sync word";
    case WireStatus::BadHeaderLength: return "bad header length";
    case WireStatus::WrongType: return "wrong packet type";
    case WireStatus::BadPacketLength: return "bad packet length";
    case WireStatus::ShortPayload: return "payload too short";
    }
    return "unknown";
}

void EncodeHeader(const PacketHeader& header, uint8_t* out)
{
    // Writes exactly bytes 0 to 15, so out must have room for a full header. Values go out as
    // given, even ones that ValidateHeader would refuse.
    Put32(out + 0, header.syncWord);
    out[4] = header.packetType;
    out[5] = header.headerLength;
    out[6] = header.channel;
    out[7] = header.subChannel;
    Put16(out + 8, header.payloadLength);
    out[10] = header.paddingLength;
    out[11] = header.sequenceNumber;
    Put32(out + 12, header.reserved);
}

WireStatus DecodeHeader(const uint8_t* data, std::size_t size, PacketHeader& out)
{
    // A null pointer counts as truncated too, and out is left untouched in both cases.
    if (data == nullptr || size < kPacketHeaderSize)
        return WireStatus::Truncated;
    // Contents are not judged here; ValidateHeader does that separately, so the fields of a
    // malformed header can still be looked at.
    out.syncWord = Get32(data + 0);
    out.packetType = data[4];
    out.headerLength = data[5];
    out.channel = data[6];
    out.subChannel = data[7];
    out.payloadLength = Get16(data + 8);
    out.paddingLength = data[10];
    out.sequenceNumber = data[11];
    out.reserved = Get32(data + 12);
    return WireStatus::Ok;
}

WireStatus ValidateHeader(const PacketHeader& header)
{
    if (header.syncWord != kPacketSyncWord)
        return WireStatus::BadSyncWord;
    // Lengths of 16 and 24 pass, 8 is too small and 20 is not a multiple of 8.
    if (header.headerLength < kPacketHeaderSize || header.headerLength % 8 != 0)
        return WireStatus::BadHeaderLength;
    return WireStatus::Ok;
}

std::size_t AlignedLength(std::size_t length, uint8_t exponent)
{
    // The exponent can come from a caller unchecked; clamping it bounds the shift.
    const std::size_t unit = std::size_t(1) << ClampExponent(exponent);
    // Rounds up by integer division: with a unit of 8, 26 gives 33 / 8 = 4 units, so 32, while 32
    // gives 39 / 8 = 4 and stays 32.
    return (length + unit - 1) / unit * unit;
}

bool IsValidLengthForType(uint8_t type, std::size_t packetLength, uint8_t alignmentExponent)
{
    switch (PacketType(type)) {
    case PacketType::OpenRequest:
    case PacketType::CloseRequest:
    case PacketType::OpenReply:
    case PacketType::CloseReply:
    case PacketType::ErrorReply:
        return packetLength == kControlPacketSize;
    case PacketType::PingRequest:
    case PacketType::PingReply:
        return packetLength == AlignedLength(kPingPacketSize, alignmentExponent);
    case PacketType::Data:
    case PacketType::Null:
        // A range instead of a fixed size, since these payloads vary. The upper bound is applied
        // on decoding; the encoders cap just the payload length.
        return packetLength >= kPacketHeaderSize && packetLength <= kPacketBufferSize;
    }
    return false;
}

std::vector<uint8_t> EncodeOpenRequest(const OpenRequestPacket& packet)
{
    // The payload array must hold the 18 shared bytes and the whole digest behind them.
    uint8_t payload[kOpenRequestPayloadLength] = {};
    PutOpenFields(packet, payload);
    std::copy(packet.digest.begin(), packet.digest.end(), payload + 18);
    return AssembleControl(PacketType::OpenRequest, packet, payload, sizeof payload);
}

WireStatus DecodeOpenRequest(const uint8_t* packet, std::size_t size, OpenRequestPacket& out)
{
    const uint8_t* payload = nullptr;
    const WireStatus status =
        DecodeControlPacket(packet, size, PacketType::OpenRequest, kOpenRequestPayloadLength, out, payload);
    if (status != WireStatus::Ok)
        return status;
    GetOpenFields(payload, out);
    // The minimum payload passed above must cover this range, because the copy has no length check
    // of its own.
    std::copy(payload + 18, payload + 18 + kAuthenticationDigestSize, out.digest.begin());
    return WireStatus::Ok;
}

std::vector<uint8_t> EncodeOpenReply(const OpenReplyPacket& packet)
{
    uint8_t payload[kOpenReplyPayloadLength] = {};
    PutOpenFields(packet, payload);
    // The first byte after the shared fields, so a reply's payload is at least 19 bytes long.
    payload[18] = packet.status;
    return AssembleControl(PacketType::OpenReply, packet, payload, sizeof payload);
}

WireStatus DecodeOpenReply(const uint8_t* packet, std::size_t size, OpenReplyPacket& out)
{
    const uint8_t* payload = nullptr;
    const WireStatus status =
        DecodeControlPacket(packet, size, PacketType::OpenReply, kOpenReplyPayloadLength, out, payload);
    if (status != WireStatus::Ok)
        return status;
    GetOpenFields(payload, out);
    out.status = payload[18];
    return WireStatus::Ok;
}

std::vector<uint8_t> EncodeCloseRequest(const ClosePacket& packet)
{
    // With no payload the packet is a 16-byte header and 240 bytes of padding; the address in the
    // header carries all the information.
    return AssembleControl(PacketType::CloseRequest, packet, nullptr, 0);
}

std::vector<uint8_t> EncodeCloseReply(const ClosePacket& packet)
{
    return AssembleControl(PacketType::CloseReply, packet, nullptr, 0);
}

WireStatus DecodeCloseRequest(const uint8_t* packet, std::size_t size, ClosePacket& out)
{
    return DecodeClose(packet, size, PacketType::CloseRequest, out);
}

WireStatus DecodeCloseReply(const uint8_t* packet, std::size_t size, ClosePacket& out)
{
    return DecodeClose(packet, size, PacketType::CloseReply, out);
}

std::vector<uint8_t> EncodePingRequest(const PingPacket& packet, uint8_t alignmentExponent)
{
    return EncodePing(PacketType::PingRequest, packet, alignmentExponent);
}

std::vector<uint8_t> EncodePingReply(const PingPacket& packet, uint8_t alignmentExponent)
{
    return EncodePing(PacketType::PingReply, packet, alignmentExponent);
}

WireStatus DecodePingRequest(const uint8_t* packet, std::size_t size, PingPacket& out, uint8_t alignmentExponent)
{
    return DecodePing(packet, size, PacketType::PingRequest, out, alignmentExponent);
}

WireStatus DecodePingReply(const uint8_t* packet, std::size_t size, PingPacket& out, uint8_t alignmentExponent)
{
    return DecodePing(packet, size, PacketType::PingReply, out, alignmentExponent);
}

std::vector<uint8_t> EncodeErrorReply(const ErrorReplyPacket& packet)
{
    // The order is the wire order: code in byte 0, the offending sequence number in byte 1,
    // matching DecodeErrorReply.
    const uint8_t payload[kErrorReplyPayloadLength] = {packet.code, packet.offendingSequenceNumber};
    return AssembleControl(PacketType::ErrorReply, packet, payload, sizeof payload);
}

std::vector<uint8_t> EncodeErrorReplyFor(const PacketHeader& offending, ErrorReplyCode code)
{
    // The reply goes to the address the offending packet used. Its sequence number travels in the
    // payload; the reply's own header number keeps its default.
    ErrorReplyPacket reply;
    reply.channel = offending.channel;
    reply.subChannel = offending.subChannel;
    reply.code = uint8_t(code);
    reply.offendingSequenceNumber = offending.sequenceNumber;
    return EncodeErrorReply(reply);
}

WireStatus DecodeErrorReply(const uint8_t* packet, std::size_t size, ErrorReplyPacket& out)
{
    const uint8_t* payload = nullptr;
    const WireStatus status =
        DecodeControlPacket(packet, size, PacketType::ErrorReply, kErrorReplyPayloadLength, out, payload);
    if (status != WireStatus::Ok)
        return status;
    // Kept as a raw byte, so a code outside ErrorReplyCode reaches the caller unchanged.
    out.code = payload[0];
    out.offendingSequenceNumber = payload[1];
    return WireStatus::Ok;
}

std::vector<uint8_t> EncodeData(uint8_t channel, uint8_t subChannel, const uint8_t* payload,
                                std::size_t payloadLength, uint8_t alignmentExponent)
{
    // Without the cap a length of 0x10002 would be written to the 16-bit field as 2 while all the
    // bytes were still copied. Excess payload is cut off, not reported.
    payloadLength = std::min<std::size_t>(payloadLength, 0xFFFF);
    // Sequence number 0 and no minimum length: an empty payload with exponent 0 gives a bare
    // 16-byte header.
    return Assemble(uint8_t(PacketType::Data), channel, subChannel, 0, payload, payloadLength, 0,
                    alignmentExponent);
}

std::vector<uint8_t> EncodeNull(uint8_t channel, uint8_t subChannel, std::size_t payloadLength,
                                uint8_t alignmentExponent)
{
    payloadLength = std::min<std::size_t>(payloadLength, 0xFFFF);
    // Capped first, so this buffer never exceeds 65535 bytes and matches the length written to the
    // header.
    const std::vector<uint8_t> zeros(payloadLength, 0);
    return Assemble(uint8_t(PacketType::Null), channel, subChannel, 0, zeros.data(), payloadLength, 0,
                    alignmentExponent);
}

std::vector<uint8_t> EncodeRaw(const PacketHeader& header, const uint8_t* payload, std::size_t payloadSize)
{
    // At least 16 bytes are reserved because EncodeHeader writes that many even when headerLength
    // claims fewer. A larger claim, such as 24, leaves 8 zero bytes before the payload.
    const std::size_t headerBytes = std::max<std::size_t>(kPacketHeaderSize, header.headerLength);
    // The size follows payloadSize, not header.payloadLength, so the two may differ and a packet
    // with a false length can be built. No alignment is applied.
    std::vector<uint8_t> bytes(headerBytes + payloadSize + header.paddingLength, 0);
    EncodeHeader(header, bytes.data());
    // A null payload with a nonzero size leaves that many zero bytes in its place.
    if (payloadSize != 0 && payload != nullptr)
        std::memcpy(bytes.data() + headerBytes, payload, payloadSize);
    return bytes;
}

WireStatus DecodeData(const uint8_t* packet, std::size_t size, PayloadView& out)
{
    return DecodePayload(packet, size, PacketType::Data, out);
}

WireStatus DecodeNull(const uint8_t* packet, std::size_t size, PayloadView& out)
{
    return DecodePayload(packet, size, PacketType::Null, out);
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
