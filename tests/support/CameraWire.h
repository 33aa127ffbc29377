// Camera-side encoder and decoder of the packets that cross every pipe: the 16-byte packet header and
// each packet kind, field by field and little-endian, kept apart from the host's own classes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// This encoder and decoder deliberately share no code with the host's packet classes: the virtual
// camera speaks the wire as a camera would, so a layout mistake on either side makes the other fail.

constexpr uint32_t kPacketSyncWord = 0xDDCCBBAAu;
constexpr std::size_t kPacketHeaderSize = 16;
constexpr std::size_t kControlPacketSize = 256;
constexpr std::size_t kPingPacketSize = 24;
// Covers the largest length that headerLength, payloadLength and paddingLength can express.
constexpr std::size_t kPacketBufferSize = 66048;
constexpr uint8_t kMaxAlignmentExponent = 8;
constexpr std::size_t kAuthenticationDigestSize = 32;

constexpr std::size_t kOpenRequestPayloadLength = 50;
constexpr std::size_t kOpenReplyPayloadLength = 19;
constexpr std::size_t kPingPayloadLength = 8;
constexpr std::size_t kErrorReplyPayloadLength = 2;

enum class PacketType : uint8_t {
    OpenRequest = 0x00,
    CloseRequest = 0x01,
    Data = 0x02,
    PingRequest = 0x03,
    Null = 0x04,
    OpenReply = 0x80,
    CloseReply = 0x81,
    PingReply = 0x83,
    ErrorReply = 0xFF,
};

bool IsKnownPacketType(uint8_t type);
// "OpenRequest", ..., "Unknown".
const char* PacketTypeText(uint8_t type);

enum class ErrorReplyCode : uint8_t {
    InvalidPacketHeader = 1,
    UnsupportedPacketType = 2,
    InvalidTypeForState = 3,
    UnsupportedChannel = 4,
    ChannelNotOpen = 5,
    InvalidAlignment = 6,
    NonSequentialSequenceNumber = 7,
    InvalidPayload = 8,
};

// OpenReply status byte: 0 accepts; 1 to 6 refuse.
enum class OpenStatus : uint8_t {
    Accepted = 0,
    ConnectionLimit = 5,
    AuthenticationFailed = 6,
};

// Outcome of decoding; everything but Ok means the bytes were not used.
enum class WireStatus {
    Ok,
    Truncated,        // fewer bytes than the header or the packet length needs
    BadSyncWord,      // syncWord is not 0xDDCCBBAA
    BadHeaderLength,  // headerLength below 16 or not a multiple of 8
    WrongType,        // not the packet type the decoder is for
    BadPacketLength,  // header + payload + padding outside what the type allows
    ShortPayload,     // payloadLength too small to hold the kind's fields
};

const char* WireStatusText(WireStatus status);

// Message-protocol version as a 16-bit word: major in the low byte, minor in the high byte.
constexpr uint16_t VersionWord(uint8_t major, uint8_t minor) { return uint16_t(major | (minor << 8)); }
constexpr uint8_t VersionMajor(uint16_t word) { return uint8_t(word & 0xFF); }
constexpr uint8_t VersionMinor(uint16_t word) { return uint8_t(word >> 8); }
// Versions order by major * 256 + minor, never by the word.
constexpr unsigned VersionOrder(uint16_t word) { return VersionMajor(word) * 256u + VersionMinor(word); }

struct PacketHeader {
    uint32_t syncWord = kPacketSyncWord;
    uint8_t packetType = 0;
    uint8_t headerLength = uint8_t(kPacketHeaderSize);
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    uint16_t payloadLength = 0;
    uint8_t paddingLength = 0;
    uint8_t sequenceNumber = 0;
    uint32_t reserved = 0;

    std::size_t PacketLength() const { return std::size_t(headerLength) + payloadLength + paddingLength; }
};

// Writes the 16 header bytes at out (exactly 16 bytes are written).
void EncodeHeader(const PacketHeader& header, uint8_t* out);
// Reads the 16 header bytes; Truncated when size < 16. Checks nothing else (see ValidateHeader).
WireStatus DecodeHeader(const uint8_t* data, std::size_t size, PacketHeader& out);
// The receiver's check of a header: sync word, headerLength at least 16 and a multiple of 8.
WireStatus ValidateHeader(const PacketHeader& header);

// PacketLength rounded up to a multiple of 2^exponent (exponent at most 8).
std::size_t AlignedLength(std::size_t length, uint8_t exponent);

struct OpenRequestPacket {
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    uint8_t sequenceNumber = 0;
    uint32_t flags = 0;                  // bit 0: the host is in debug mode
    uint16_t maxPayloadLength = 0xFFFF;
    uint8_t channelProtocolVersion = 1;
    uint8_t alignment = 0;
    uint32_t timeoutMs = 10000;
    uint32_t word28 = 2000;              // packet bytes 28 to 31
    uint16_t protocolVersion = 0;        // the desired message-protocol version (VersionWord)
    std::array<uint8_t, kAuthenticationDigestSize> digest{};
};

struct OpenReplyPacket {
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    uint8_t sequenceNumber = 0;
    uint32_t flags = 0;                  // bit 0: the camera is in debug mode
    uint16_t maxPayloadLength = 0;
    uint8_t channelProtocolVersion = 1;
    uint8_t alignment = 0;               // high nibble: host's send exponent; low nibble: camera's
    uint32_t timeoutMs = 0;
    uint32_t word28 = 0;                 // packet bytes 28 to 31
    uint16_t protocolVersion = 0;        // the negotiated message-protocol version (VersionWord)
    uint8_t status = 0;                  // OpenStatus
};

// CloseRequest and CloseReply carry nothing beyond their address.
struct ClosePacket {
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    uint8_t sequenceNumber = 0;
};

struct PingPacket {
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    uint8_t sequenceNumber = 0;
    uint8_t token = 0;                   // payload byte 0, echoed by the reply
    std::array<uint8_t, kPingPayloadLength - 1> rest{};  // payload bytes 1 to 7
};

struct ErrorReplyPacket {
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    uint8_t sequenceNumber = 0;
    uint8_t code = 0;                    // ErrorReplyCode
    uint8_t offendingSequenceNumber = 0;
};

// A Data or Null packet as decoded: the payload points into the decoded bytes.
struct PayloadView {
    PacketHeader header;
    const uint8_t* payload = nullptr;
    std::size_t payloadLength = 0;
};

// Encoders. Every packet they make has headerLength 16. Exponents above 8 are taken as 8.
std::vector<uint8_t> EncodeOpenRequest(const OpenRequestPacket& packet);
std::vector<uint8_t> EncodeOpenReply(const OpenReplyPacket& packet);
std::vector<uint8_t> EncodeCloseRequest(const ClosePacket& packet);
std::vector<uint8_t> EncodeCloseReply(const ClosePacket& packet);
// 24 bytes, padded to a multiple of 2^alignmentExponent.
std::vector<uint8_t> EncodePingRequest(const PingPacket& packet, uint8_t alignmentExponent = 0);
std::vector<uint8_t> EncodePingReply(const PingPacket& packet, uint8_t alignmentExponent = 0);
std::vector<uint8_t> EncodeErrorReply(const ErrorReplyPacket& packet);
// An ErrorReply for the given offending header: its address, code, and its sequence number echoed.
std::vector<uint8_t> EncodeErrorReplyFor(const PacketHeader& offending, ErrorReplyCode code);
// payloadLength must be at most 65535; the padding makes the length a multiple of 2^alignmentExponent.
std::vector<uint8_t> EncodeData(uint8_t channel, uint8_t subChannel, const uint8_t* payload,
                                std::size_t payloadLength, uint8_t alignmentExponent = 0);
// A Null packet of payloadLength zero bytes (at most 65535).
std::vector<uint8_t> EncodeNull(uint8_t channel, uint8_t subChannel, std::size_t payloadLength,
                                uint8_t alignmentExponent = 0);
// For malformed or unusual packets: the 16 header bytes exactly as given, zero bytes up to headerLength
// when that is above 16, then the payloadSize bytes given (whatever payloadLength says), then
// paddingLength zero bytes.
std::vector<uint8_t> EncodeRaw(const PacketHeader& header, const uint8_t* payload, std::size_t payloadSize);

// Decoders. Each reads the header, validates it, checks the type and that all PacketLength bytes are
// present, and that the length and payloadLength fit the kind; fields are read from the payload, which
// begins headerLength bytes into the packet. The ping decoders accept the 24-byte packet padded to a
// multiple of 2^alignmentExponent.
WireStatus DecodeOpenRequest(const uint8_t* packet, std::size_t size, OpenRequestPacket& out);
WireStatus DecodeOpenReply(const uint8_t* packet, std::size_t size, OpenReplyPacket& out);
WireStatus DecodeCloseRequest(const uint8_t* packet, std::size_t size, ClosePacket& out);
WireStatus DecodeCloseReply(const uint8_t* packet, std::size_t size, ClosePacket& out);
WireStatus DecodePingRequest(const uint8_t* packet, std::size_t size, PingPacket& out,
                             uint8_t alignmentExponent = 0);
WireStatus DecodePingReply(const uint8_t* packet, std::size_t size, PingPacket& out,
                           uint8_t alignmentExponent = 0);
WireStatus DecodeErrorReply(const uint8_t* packet, std::size_t size, ErrorReplyPacket& out);
WireStatus DecodeData(const uint8_t* packet, std::size_t size, PayloadView& out);
WireStatus DecodeNull(const uint8_t* packet, std::size_t size, PayloadView& out);

// The packet length a received packet of this type must have: exactly 256, exactly 24 (padded to
// 2^alignmentExponent), or anything from 16 to 66048 for Data and Null. False for unknown types.
bool IsValidLengthForType(uint8_t type, std::size_t packetLength, uint8_t alignmentExponent = 0);

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
