// Fuzz target of the packet layer's codecs: the 16-byte common packet header, the decoders of the
// fields a host reads from a received packet, and the control-packet encoders checked against the
// virtual camera's own decoders.
//
// Input: a packet as it arrives (its header first); the bytes after the header also supply the
// fields the encoders are given.

#include "FuzzSupport.h"

#include "CameraWire.h"
#include "VyxPacket.h"

#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

namespace Wire = Testing;

// The list of known types is spelled out a second time here, so CheckHeader compares
// IsKnownPacketType with something other than itself. A type added to or removed from the codec
// has to be changed here as well, or the target fails on its first packet of that type.
bool ExpectedKnownType(u32 type)
{
    switch (type) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x80: case 0x81: case 0x83: case 0xFF:
        return true;
    default:
        return false;
    }
}

// Takes any 16 bytes, valid header or not, and leaves the decoded header in the out parameter,
// which Run uses for the later checks.
void CheckHeader(const u8 (&bytes)[16], CommonPacketHeader& header)
{
    header = CommonPacketHeader::Decode(bytes);
    // Comparing all 16 bytes means Decode has to keep even values that make a header invalid, such
    // as a wrong sync word or nonzero reserved bits.
    u8 again[16];
    header.Encode(again);
    if (std::memcmp(bytes, again, sizeof again) != 0)
        Fail("the packet header does not encode back to the bytes it was decoded from");

    Wire::PacketHeader camera;
    // Decoding has to succeed for any content here; whether the content is acceptable is judged
    // separately by ValidateHeader below.
    if (Wire::DecodeHeader(bytes, sizeof bytes, camera) != Wire::WireStatus::Ok)
        Fail("the camera's decoder refused 16 header bytes");
    if (camera.syncWord != header.syncWord || camera.packetType != header.packetType ||
        camera.headerLength != header.headerLength || camera.channel != header.channelNumber ||
        camera.subChannel != header.subChannelNumber || camera.payloadLength != header.payloadLength ||
        camera.paddingLength != header.paddingLength || camera.sequenceNumber != header.sequenceNumber ||
        camera.reserved != header.reserved)
        Fail("host and camera decode the packet header differently");

    const bool valid = Wire::ValidateHeader(camera) == Wire::WireStatus::Ok;
    if (valid != header.IsValid())
        Fail("header validity: host %d, camera %d", int(header.IsValid()), int(valid));
    // Asked of invalid headers too, so the length bound may not depend on IsValid having passed.
    if (header.PacketLength() != camera.PacketLength() || header.PacketLength() > kMaxPacketLength)
        Fail("packet length %u out of bounds", unsigned(header.PacketLength()));
    if (IsKnownPacketType(header.packetType) != ExpectedKnownType(header.packetType))
        Fail("packet type 0x%02X misclassified", unsigned(header.packetType));
    // Unknown types need a text as well, since the type byte is whatever the input holds.
    if (GetPacketTypeText(header.packetType) == nullptr)
        Fail("no text for packet type 0x%02X", unsigned(header.packetType));
}

// The received-packet decoders, on exactly the packet's bytes.
void CheckReceivedFields(const u8* packet, const CommonPacketHeader& header)
{
    // The payload starts where the header says it ends, which may be past byte 16. Run has checked
    // that headerLength is at least kPacketHeaderLength and that the whole packet is in the input.
    const u8* payload = packet + header.headerLength;

    OpenReplyFields fields;
    const bool decoded = DecodeOpenReply(packet, header, fields);
    if (decoded != (header.payloadLength >= kOpenReplyFieldsLength))
        Fail("OpenReply decoded with a payload of %u bytes", unsigned(header.payloadLength));
    // The direct loads reach up to payload[18], so they are made only after the decoder has
    // accepted the payload length.
    if (decoded &&
        (fields.flags != LoadU32(payload) || fields.maxPayloadLength != LoadU16(payload + 4) ||
         fields.channelProtocolVersion != payload[6] || fields.alignment != payload[7] ||
         fields.timeoutMs != LoadU32(payload + 8) || fields.protocolVersion != LoadU16(payload + 16) ||
         fields.status != payload[18]))
        Fail("OpenReply fields read from the wrong places");

    // Starts at 0 so that the text lookup below has a defined code even when the packet has no
    // payload.
    u8 first = 0;
    const bool got = DecodeFirstPayloadByte(packet, header, first);
    if (got != (header.payloadLength >= 1))
        Fail("first payload byte decoded with a payload of %u bytes", unsigned(header.payloadLength));
    if (got && first != payload[0])
        Fail("first payload byte read from the wrong place");
    // Looked up whatever the packet type is, so every byte value has to have a text.
    if (GetErrorReplyCodeText(first) == nullptr)
        Fail("no text for ErrorReply code %u", unsigned(first));
}

// The encoders, fed from the input, read back by the camera.
void CheckEncoders(InputCursor& input, const CommonPacketHeader& offending)
{
    const u8 channel = input.U8();
    const u8 subChannel = input.U8();
    const u8 value = input.U8();
    const u16 word = input.U16();
    u8 digest[kAuthenticationDigestLength] = {};
    // May yield fewer bytes than asked for: the digest is zeroed beforehand and keeps zeros past
    // the bytes that came, and memcpy is skipped when there are none.
    const Bytes digestBytes = input.Take(sizeof digest);
    if (!digestBytes.empty())
        std::memcpy(digest, digestBytes.data(), digestBytes.size());

    // Not initialised, and reused for the four control packets below, so an encoder that leaves a
    // byte unwritten exposes stack contents or the previous packet to the camera's decoder.
    u8 control[kControlPacketLength];
    EncodeErrorReply(control, value, offending);
    Wire::ErrorReplyPacket error;
    if (Wire::DecodeErrorReply(control, sizeof control, error) != Wire::WireStatus::Ok ||
        error.channel != offending.channelNumber || error.subChannel != offending.subChannelNumber ||
        error.code != value || error.offendingSequenceNumber != offending.sequenceNumber)
        Fail("ErrorReply does not carry the offending packet's address, code and sequence");

    EncodeClosePacket(control, kPacketType_CloseRequest, channel, subChannel);
    Wire::ClosePacket close;
    if (Wire::DecodeCloseRequest(control, sizeof control, close) != Wire::WireStatus::Ok ||
        close.channel != channel || close.subChannel != subChannel)
        Fail("CloseRequest not understood by the camera");
    EncodeClosePacket(control, kPacketType_CloseReply, channel, subChannel);
    if (Wire::DecodeCloseReply(control, sizeof control, close) != Wire::WireStatus::Ok || close.channel != channel ||
        close.subChannel != subChannel)
        Fail("CloseReply not understood by the camera");

    // Only bit 0 of value reaches the packet: 5 gives true and a set flag bit, 4 gives false. The
    // limits, alignment and timeout compared below are the encoder's own constants, so changing
    // them there means changing them here.
    EncodeOpenRequest(control, channel, subChannel, (value & 1) != 0, word, digest);
    Wire::OpenRequestPacket open;
    if (Wire::DecodeOpenRequest(control, sizeof control, open) != Wire::WireStatus::Ok || open.channel != channel ||
        open.subChannel != subChannel || (open.flags & 1) != (value & 1) || open.maxPayloadLength != 0xFFFF ||
        open.channelProtocolVersion != 1 || open.alignment != 0 || open.timeoutMs != 10000 ||
        open.word28 != 2000 || open.protocolVersion != word ||
        std::memcmp(open.digest.data(), digest, sizeof digest) != 0)
        Fail("OpenRequest not understood by the camera");

    u8 ping[kPingPacketLength];
    EncodePingReply(ping, channel, subChannel, value);
    Wire::PingPacket reply;
    if (Wire::DecodePingReply(ping, sizeof ping, reply) != Wire::WireStatus::Ok || reply.channel != channel ||
        reply.subChannel != subChannel || reply.token != value)
        Fail("PingReply not understood by the camera");
    // The ping buffer is not cleared before encoding, so these zeros have to be written by
    // EncodePingReply itself.
    for (u8 b : reply.rest) {
        if (b != 0)
            Fail("PingReply payload beyond the token is not zero");
    }
}

void Run(const std::uint8_t* data, std::size_t size)
{
    // A short input is filled up with zeros, so 5 bytes become those 5 and 11 zeros, and the
    // header and encoder checks run at every size.
    u8 headerBytes[16] = {};
    std::memcpy(headerBytes, data, size < 16 ? size : 16);
    CommonPacketHeader header;
    CheckHeader(headerBytes, header);
    // IsValid is not required, so the field decoders also meet packets with a bad header. A
    // headerLength below 16 is kept out because the payload would then begin inside the header.
    if (size >= kPacketHeaderLength && size >= header.PacketLength() && header.headerLength >= kPacketHeaderLength)
        CheckReceivedFields(data, header);

    InputCursor input(data, size);
    // Skips the header bytes, so the encoders' fields come from the bytes after them, even when
    // the packet is incomplete.
    input.Take(16);
    CheckEncoders(input, header);
}

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ovrel::Vyx::Fuzz::TrapInternalErrors();
    Ovrel::Vyx::Fuzz::Run(data, size);
    // Findings are reported through Fail, not through the return value; 0 tells libFuzzer that the
    // input may be kept in the corpus.
    return 0;
}
