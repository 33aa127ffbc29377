// Vyx packets on a pipe: the 16-byte common packet header, the packet types and ErrorReply codes with
// their texts, and the field-by-field little-endian encoders and decoders of the control packets.

#include "VyxPacket.h"

#include <cstring>
#include <string.h>

namespace Ovrel {
namespace Vyx {

using namespace PacketBytes;

// The result is a string literal, so it must not be freed. IsKnownPacketType keeps its own list of
// the same types, and a new type needs a case in both.
const wchar_t* GetPacketTypeText(u32 type)
{
    switch (type) {
    case kPacketType_OpenRequest: return L"OpenRequest";
    case kPacketType_CloseRequest: return L"CloseRequest";
    case kPacketType_Data: return L"Data";
    case kPacketType_PingRequest: return L"PingRequest";
    case kPacketType_Null: return L"Null";
    case kPacketType_OpenReply: return L"OpenReply";
    case kPacketType_CloseReply: return L"CloseReply";
    case kPacketType_PingReply: return L"PingReply";
    case kPacketType_ErrorReply: return L"ErrorReply";
    default: return L"Unknown";
    }
}

bool IsKnownPacketType(u32 type)
{
    switch (type) {
    case kPacketType_OpenRequest:
    case kPacketType_CloseRequest:
    case kPacketType_Data:
    case kPacketType_PingRequest:
    case kPacketType_Null:
    case kPacketType_OpenReply:
    case kPacketType_CloseReply:
    case kPacketType_PingReply:
    case kPacketType_ErrorReply:
        return true;
    default:
        return false;
    }
}

const wchar_t* GetErrorReplyCodeText(u32 code)
{
    switch (code) {
    case kErrorReplyCode_InvalidPacketHeader: return L"Invalid packet header.";
    case kErrorReplyCode_UnsupportedPacketType: return L"Unsupported packet type.";
    case kErrorReplyCode_InvalidPacketTypeForState: return L"Invalid packet type for current channel state.";
    case kErrorReplyCode_UnsupportedChannel: return L"Unsupported channel/sub-channel.";
    case kErrorReplyCode_ChannelNotOpen: return L"Channel/sub-channel not open.";
    case kErrorReplyCode_InvalidPacketAlignment: return L"Invalid packet alignment.";
    case kErrorReplyCode_NonSequentialSequenceNumber: return L"Non-sequential sequence number.";
    case kErrorReplyCode_InvalidPacketPayload: return L"Invalid packet payload.";
    default: return L"Undefined/Custom.";
    }
}

// Writes 16 bytes at fixed offsets, so out must have room for them. Going field by field instead
// of copying the struct keeps the layout independent of the compiler's padding; Decode reads the
// same offsets and must change together with this.
void CommonPacketHeader::Encode(u8* out) const
{
    PutU32(out + 0, syncWord);
    out[4] = packetType;
    out[5] = headerLength;
    out[6] = channelNumber;
    out[7] = subChannelNumber;
    PutU16(out + 8, payloadLength);
    out[10] = paddingLength;
    out[11] = sequenceNumber;
    PutU32(out + 12, reserved);
}

// Takes the bytes as they come: neither syncWord nor the type nor the lengths are checked here,
// and in must hold at least 16 bytes.
CommonPacketHeader CommonPacketHeader::Decode(const u8* in)
{
    CommonPacketHeader header;
    header.syncWord = GetU32(in + 0);
    header.packetType = in[4];
    header.headerLength = in[5];
    header.channelNumber = in[6];
    header.subChannelNumber = in[7];
    header.payloadLength = GetU16(in + 8);
    header.paddingLength = in[10];
    header.sequenceNumber = in[11];
    header.reserved = GetU32(in + 12);
    return header;
}

// syncWord, headerLength, sequenceNumber and reserved keep the values of a default-constructed
// header; a caller that needs others has to set them on the result before Encode.
CommonPacketHeader MakePacketHeader(u8 type, u8 channel, u8 subChannel, u16 payloadLength, u8 paddingLength)
{
    CommonPacketHeader header;
    header.packetType = type;
    header.channelNumber = channel;
    header.subChannelNumber = subChannel;
    header.payloadLength = payloadLength;
    header.paddingLength = paddingLength;
    return header;
}

void EncodeOpenRequest(u8 (&out)[kControlPacketLength], u8 channel, u8 subChannel, bool hostDebug,
                       u16 desiredVersionWord, const u8 (&digest)[kAuthenticationDigestLength])
{
    // out is a reference to an array, so sizeof gives the whole packet length; with a plain
    // pointer parameter it would give only the size of the pointer. The zeros also fill the
    // padding.
    std::memset(out, 0, sizeof(out));
    // The padding is what is left of kControlPacketLength after header and payload. It travels in
    // one byte, so the difference must stay below 256.
    MakePacketHeader(kPacketType_OpenRequest, channel, subChannel, kOpenRequestPayloadLength,
                     static_cast<u8>(kControlPacketLength - kPacketHeaderLength - kOpenRequestPayloadLength))
        .Encode(out);
    PutU32(out + 16, hostDebug ? 1u : 0u);
    PutU16(out + 20, 0xFFFF);
    out[22] = 1;
    out[23] = 0;
    PutU32(out + 24, 10000);
    PutU32(out + 28, 2000);
    PutU16(out + 32, desiredVersionWord);
    // The digest follows the u16 at bytes 32 and 33, and 34 plus its length must not exceed
    // kControlPacketLength.
    std::memcpy(out + 34, digest, kAuthenticationDigestLength);
}

void EncodeClosePacket(u8 (&out)[kControlPacketLength], u8 type, u8 channel, u8 subChannel)
{
    std::memset(out, 0, sizeof(out));
    MakePacketHeader(type, channel, subChannel, 0, static_cast<u8>(kControlPacketLength - kPacketHeaderLength))
        .Encode(out);
}

void EncodePingReply(u8 (&out)[kPingPacketLength], u8 channel, u8 subChannel, u8 token)
{
    std::memset(out, 0, sizeof(out));
    MakePacketHeader(kPacketType_PingReply, channel, subChannel, kPingPayloadLength, 0).Encode(out);
    out[16] = token;
}

// The reply goes out on the channel and sub-channel of the offending packet, whose sequence number
// in the second payload byte tells the receiver which packet is meant.
void EncodeErrorReply(u8 (&out)[kControlPacketLength], u8 code, const CommonPacketHeader& offending)
{
    std::memset(out, 0, sizeof(out));
    MakePacketHeader(kPacketType_ErrorReply, offending.channelNumber, offending.subChannelNumber,
                     kErrorReplyPayloadLength,
                     static_cast<u8>(kControlPacketLength - kPacketHeaderLength - kErrorReplyPayloadLength))
        .Encode(out);
    out[16] = code;
    out[17] = offending.sequenceNumber;
}

bool DecodeOpenReply(const u8* packet, const CommonPacketHeader& header, OpenReplyFields& out)
{
    // Only payloadLength is tested, so packet must already hold headerLength plus payloadLength
    // bytes. On false, out is left untouched. The last byte read is at payload offset 18, which
    // needs a kOpenReplyFieldsLength of at least 19.
    if (header.payloadLength < kOpenReplyFieldsLength)
        return false;
    const u8* payload = packet + header.headerLength;
    out.flags = GetU32(payload + 0);
    out.maxPayloadLength = GetU16(payload + 4);
    out.channelProtocolVersion = payload[6];
    out.alignment = payload[7];
    out.timeoutMs = GetU32(payload + 8);
    out.protocolVersion = GetU16(payload + 16);
    out.status = payload[18];
    return true;
}

bool DecodeFirstPayloadByte(const u8* packet, const CommonPacketHeader& header, u8& out)
{
    if (header.payloadLength < 1)
        return false;
    out = packet[header.headerLength];
    return true;
}

void SecureClear(void* data, std::size_t size)
{
    // explicit_bzero is not optimized away, as a memset on a buffer that is about to die may be.
    if (data != nullptr && size != 0)
        explicit_bzero(data, size);
}

} // namespace Vyx
} // namespace Ovrel
