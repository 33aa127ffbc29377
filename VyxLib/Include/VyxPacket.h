// Vyx packets on a pipe: the 16-byte common packet header, the packet types and ErrorReply codes with
// their texts, and the field-by-field little-endian encoders and decoders of the control packets.
#pragma once

#include "OvrelUniversalString.h"

#include <cstddef>

namespace Ovrel {
namespace Vyx {

constexpr u32 kPacketSyncWord = 0xDDCCBBAAu;
// The header this library writes and the smallest one it accepts.
constexpr u32 kPacketHeaderLength = 16;
// Every buffer that holds a whole packet: covers the largest length the three length fields express.
constexpr u32 kMaxPacketLength = 66048;
constexpr u32 kControlPacketLength = 256;
constexpr u32 kPingPacketLength = 24;
// The largest alignment exponent of a channel (packets of a multiple of 256 bytes).
constexpr u8 kMaxAlignmentExponent = 8;

enum EnumPacketType : u8 {
    kPacketType_OpenRequest = 0x00,
    kPacketType_CloseRequest = 0x01,
    kPacketType_Data = 0x02,
    kPacketType_PingRequest = 0x03,
    kPacketType_Null = 0x04,
    kPacketType_OpenReply = 0x80,
    kPacketType_CloseReply = 0x81,
    kPacketType_PingReply = 0x83,
    kPacketType_ErrorReply = 0xFF
};

// "OpenRequest", ..., "Unknown" for a value that is no packet type.
const wchar_t* GetPacketTypeText(u32 type);
bool IsKnownPacketType(u32 type);

enum EnumErrorReplyCode : u8 {
    kErrorReplyCode_InvalidPacketHeader = 1,
    kErrorReplyCode_UnsupportedPacketType = 2,
    kErrorReplyCode_InvalidPacketTypeForState = 3,
    kErrorReplyCode_UnsupportedChannel = 4,
    kErrorReplyCode_ChannelNotOpen = 5,
    kErrorReplyCode_InvalidPacketAlignment = 6,
    kErrorReplyCode_NonSequentialSequenceNumber = 7,
    kErrorReplyCode_InvalidPacketPayload = 8
};

// "Invalid packet header.", ..., "Undefined/Custom." for any other code.
const wchar_t* GetErrorReplyCodeText(u32 code);

// Little-endian field access. The caller has checked that the bytes are there.
namespace PacketBytes {
inline u16 GetU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 GetU32(const u8* p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
inline void PutU16(u8* p, u16 value)
{
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
}
inline void PutU32(u8* p, u32 value)
{
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
    p[2] = static_cast<u8>(value >> 16);
    p[3] = static_cast<u8>(value >> 24);
}
} // namespace PacketBytes

// The header at the start of every packet. The payload begins headerLength bytes into the packet,
// so a receiver skips header bytes beyond the 16 it knows; paddingLength zero bytes follow it.
struct CommonPacketHeader {
    u32 syncWord = kPacketSyncWord;
    u8 packetType = 0;
    u8 headerLength = kPacketHeaderLength;
    u8 channelNumber = 0;
    u8 subChannelNumber = 0;
    u16 payloadLength = 0;
    u8 paddingLength = 0;
    u8 sequenceNumber = 0;
    u32 reserved = 0;

    // headerLength + payloadLength + paddingLength; at most 66045.
    u32 PacketLength() const { return u32(headerLength) + payloadLength + paddingLength; }
    // The receiver's check: the sync word, and a headerLength of at least 16 that is a multiple of 8.
    bool IsValid() const
    {
        return syncWord == kPacketSyncWord && headerLength >= kPacketHeaderLength && (headerLength % 8) == 0;
    }

    // Writes exactly 16 bytes.
    void Encode(u8* out) const;
    // Reads exactly 16 bytes; checks nothing.
    static CommonPacketHeader Decode(const u8* in);
};

// A header of this library's own: headerLength 16, sequence 0, reserved 0.
CommonPacketHeader MakePacketHeader(u8 type, u8 channel, u8 subChannel, u16 payloadLength, u8 paddingLength);

// ---- Control packets ----
// Encoders write whole packets into the caller's buffer (256 bytes for OpenRequest, CloseRequest,
// CloseReply and ErrorReply, 24 for PingReply) and zero every byte they do not set.

// OpenRequest: flags (bit 0 host debug), 0xFFFF, channel protocol version 1, 0, 10000, 2000, the
// desired message-protocol version word, and the 32-byte authentication digest.
constexpr u32 kOpenRequestPayloadLength = 50;
constexpr std::size_t kAuthenticationDigestLength = 32;
void EncodeOpenRequest(u8 (&out)[kControlPacketLength], u8 channel, u8 subChannel, bool hostDebug,
                       u16 desiredVersionWord, const u8 (&digest)[kAuthenticationDigestLength]);

// CloseRequest (type 0x01) or CloseReply (type 0x81): header only, padded to 256 bytes.
void EncodeClosePacket(u8 (&out)[kControlPacketLength], u8 type, u8 channel, u8 subChannel);

// PingReply: payload byte 0 echoes the request's, the other seven payload bytes are zero.
constexpr u32 kPingPayloadLength = 8;
void EncodePingReply(u8 (&out)[kPingPacketLength], u8 channel, u8 subChannel, u8 token);

// ErrorReply for an offending header: its channel numbers, the code and its sequence number.
constexpr u32 kErrorReplyPayloadLength = 2;
void EncodeErrorReply(u8 (&out)[kControlPacketLength], u8 code, const CommonPacketHeader& offending);

// The fields of an OpenReply that this library reads. The packet offsets of the layout (16, 20, 22,
// 23, 24, 32, 34) count from a 16-byte header; with a longer header each field sits headerLength
// + (offset - 16) into the packet.
struct OpenReplyFields {
    u32 flags = 0;               // bit 0: the camera is in debug mode
    u16 maxPayloadLength = 0;
    u8 channelProtocolVersion = 0;
    u8 alignment = 0;            // high nibble: the host's send exponent; low nibble: the camera's
    u32 timeoutMs = 0;
    u16 protocolVersion = 0;     // the negotiated message-protocol version word
    u8 status = 0;               // 0 accepted; 1 to 6 refused
};
// Bytes of payload an OpenReply needs for the fields read.
constexpr u32 kOpenReplyFieldsLength = 19;

// Each decoder takes the packet's bytes (at least header.PacketLength() of them, as received) and
// answers false when the payload is too short for the fields it reads.
bool DecodeOpenReply(const u8* packet, const CommonPacketHeader& header, OpenReplyFields& out);
// Payload byte 0: the code of an ErrorReply, the token of a PingRequest.
bool DecodeFirstPayloadByte(const u8* packet, const CommonPacketHeader& header, u8& out);

// Overwrites a buffer that held a secret, in a way the compiler does not remove.
void SecureClear(void* data, std::size_t size);

} // namespace Vyx
} // namespace Ovrel
