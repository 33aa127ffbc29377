// One end of a MemoryLink driven by hand, whole packets at a time: the host end for the virtual
// camera's tests, the camera end for the channel transport's tests.
#pragma once

#include "CameraWire.h"
#include "MemoryLink.h"
#include "TestWaits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

class PacketPeer {
public:
    explicit PacketPeer(std::shared_ptr<MemoryLinkEnd> end) : m_end(std::move(end)) {}

    MemoryLinkEnd& End() { return *m_end; }

    LinkResult Send(const std::vector<uint8_t>& bytes)
    {
        std::size_t written = 0;
        return m_end->Write(bytes.data(), bytes.size(), written, kBound);
    }

    // The next whole packet (only its 16 bytes when the header is malformed); empty when none came.
    std::vector<uint8_t> Receive(std::chrono::milliseconds timeout = kBound)
    {
        std::vector<uint8_t> packet(kPacketHeaderSize);
        std::size_t got = 0;
        m_last = ReadFull(*m_end, packet.data(), packet.size(), got, timeout);
        if (m_last != LinkResult::Ok)
            return {};
        PacketHeader header;
        DecodeHeader(packet.data(), packet.size(), header);
        if (ValidateHeader(header) != WireStatus::Ok)
            return packet;
        packet.resize(header.PacketLength());
        m_last = ReadFull(*m_end, packet.data() + kPacketHeaderSize, packet.size() - kPacketHeaderSize, got, timeout);
        if (m_last != LinkResult::Ok)
            return {};
        return packet;
    }

    // The result of the last Receive's read.
    LinkResult LastResult() const { return m_last; }

    // Nothing arrives within the time (a short wait where absence is the subject).
    bool Silent(std::chrono::milliseconds time)
    {
        uint8_t byte = 0;
        std::size_t got = 0;
        m_end->Read(&byte, 1, got, time);
        return got == 0;
    }

    // Sends a Null packet for channel 0xEE.0xEE, which neither side has, and expects its ErrorReply 4
    // as the very next packet: so nothing else was sent meanwhile, and the other side reads in step.
    ::testing::AssertionResult NextIsProbeAnswer(uint8_t sequence = 0xB7)
    {
        PacketHeader probe;
        probe.packetType = uint8_t(PacketType::Null);
        probe.channel = 0xEE;
        probe.subChannel = 0xEE;
        probe.sequenceNumber = sequence;
        if (Send(EncodeRaw(probe, nullptr, 0)) != LinkResult::Ok)
            return ::testing::AssertionFailure() << "the probe could not be sent";
        const std::vector<uint8_t> next = Receive();
        ErrorReplyPacket reply;
        if (DecodeErrorReply(next.data(), next.size(), reply) == WireStatus::Ok && reply.channel == 0xEE &&
            reply.subChannel == 0xEE && reply.code == uint8_t(ErrorReplyCode::UnsupportedChannel) &&
            reply.offendingSequenceNumber == sequence)
            return ::testing::AssertionSuccess();
        PacketHeader header;
        DecodeHeader(next.data(), next.size(), header);
        return ::testing::AssertionFailure() << "before the probe's answer came a " << next.size() << "-byte "
                                             << PacketTypeText(header.packetType) << " on "
                                             << int(header.channel) << "." << int(header.subChannel);
    }

private:
    std::shared_ptr<MemoryLinkEnd> m_end;
    LinkResult m_last = LinkResult::Ok;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
