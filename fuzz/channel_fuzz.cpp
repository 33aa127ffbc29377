// Fuzz target of the packets a channel receives: the channel transport's receive loop and the
// channel's checks and handling of every packet type, live, with the virtual camera's pipe carrying
// the input to channel 2.0.
//
// Input: one byte of mode, then packets back to back. Mode bit 0 clear: the packets reach the open
// channel. Set: the camera leaves the host's next OpenRequest unanswered and the packets, all
// addressed to channel 2.0, arrive while the open is pending (an OpenReply among them answers it;
// when none settles the open soon, the harness sends a good OpenReply so as not to wait out the
// time-out); the channel opens afresh after.
//
// Each packet is its 16-byte header followed by headerLength + payloadLength + paddingLength - 16
// bytes of the input, zero-padded when the input ends early. The harness writes the sync word, turns
// a header length the transport refuses (which ends its receive loop for good) into 16, and clears
// the sequence number; everything else goes out as the input has it.
//
// After the input, a PingRequest with a sequence number of its own must be answered (PingReply, or
// ErrorReply naming it): the channel kept up with every packet and is still in step.

#include "FuzzRig.h"

#include "CameraWire.h"
#include "VyxChannel.h"

#include "OvrelUniversalError.h"

#include <future>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

using namespace std::chrono_literals;
namespace Wire = Testing;

constexpr u8 kChannel = 2;
constexpr u8 kSubChannel = 0;

class ChannelFuzzState {
public:
    static Scenario MakeScenario()
    {
        return ScenarioWithChannel(kChannel, kSubChannel, Testing::VersionWord(1, 0), Testing::VersionWord(1, 1));
    }

    explicit ChannelFuzzState(FuzzRig& rig) : m_rig(rig)
    {
        m_rig.Camera().SetChannelHandler(kChannel, kSubChannel, std::make_shared<DropHandler>());
        m_channel = std::make_unique<Channel>(kChannel, kSubChannel, m_rig.Transport(), FastChannelTimeouts());
        m_channel->Initialize();
        m_channel->AddSupportedVersion(ProtocolVersion(1, 0));
        m_channel->AddSupportedVersion(ProtocolVersion(1, 1));
        m_channel->SetClientMajorVersions(0x0101);
        // Data payloads are dropped: nothing reads this channel.
        m_channel->SetNoReader(true);
    }

    ~ChannelFuzzState() { m_channel->Uninitialize(); }

    void Run(InputCursor& input)
    {
        const u8 mode = input.U8();
        EnsureOpen();
        if ((mode & 1) != 0)
            RunDuringOpen(input);
        else
            Inject(input, false);
        // Twice: what the camera answered to the host's replies before the first ping came back has
        // reached the host before the second.
        Barrier();
        Barrier();
        if ((mode & 1) != 0) {
            // Back to the settings of a plain open for the next input.
            m_channel->Close();
            EnsureOpen();
        }
        m_rig.ForgetPackets();
    }

private:
    void EnsureOpen()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (m_channel->IsOpen())
                return;
            try {
                m_channel->Open();
            } catch (const Universal::ModuleError&) {
            }
        }
        if (!m_channel->IsOpen())
            Fail("channel 2.0 does not open again (state %u)", unsigned(m_channel->GetState()));
    }

    void Inject(InputCursor& input, bool toChannel)
    {
        while (!input.Empty()) {
            Bytes packet = input.Take(16);
            packet.resize(16, 0);
            StoreU32(packet.data(), kPacketSyncWord);
            if (packet[5] < kPacketHeaderLength || packet[5] % 8 != 0)
                packet[5] = kPacketHeaderLength;
            packet[11] = 0;
            if (toChannel) {
                packet[6] = kChannel;
                packet[7] = kSubChannel;
            }
            const CommonPacketHeader header = CommonPacketHeader::Decode(packet.data());
            const Bytes rest = input.Take(header.PacketLength() - kPacketHeaderLength);
            packet.insert(packet.end(), rest.begin(), rest.end());
            packet.resize(header.PacketLength(), 0);
            if (m_rig.Camera().SendRawPacket(1, packet) != Testing::LinkResult::Ok)
                Fail("the camera could not send a packet");
        }
    }

    void RunDuringOpen(InputCursor& input)
    {
        m_channel->Close();
        const std::size_t before = OpenRequests();
        Testing::OpenRefusal ignore;
        ignore.kind = Testing::OpenRefusalKind::Ignore;
        ignore.count = 1;
        m_rig.Camera().RefuseOpen(kChannel, kSubChannel, ignore);

        std::future<void> open = std::async(std::launch::async, [this] {
            try {
                m_channel->Open();
            } catch (const Universal::ModuleError&) {
                // A refusal the input sent.
            }
        });
        if (!WaitUntil([&] { return OpenRequests() > before; }, 5s))
            Fail("the host sent no OpenRequest");
        Inject(input, true);
        if (open.wait_for(20ms) != std::future_status::ready && m_channel->GetState() == kChannelState_OpenSend) {
            Wire::OpenReplyPacket reply;
            reply.channel = kChannel;
            reply.subChannel = kSubChannel;
            reply.maxPayloadLength = 16384;
            reply.timeoutMs = 5000;
            reply.protocolVersion = Testing::VersionWord(1, 1);
            if (m_rig.Camera().SendRawPacket(1, Wire::EncodeOpenReply(reply)) != Testing::LinkResult::Ok)
                Fail("the camera could not send its OpenReply");
        }
        if (open.wait_for(20s) != std::future_status::ready)
            Fail("Open did not return after the input");
        open.get();
        m_rig.Camera().ClearRefusals();
    }

    std::size_t OpenRequests() const
    {
        const Testing::Journal journal = m_rig.Camera().Snapshot();
        const Testing::ChannelRecord* record = journal.Channel(kChannel, kSubChannel);
        return record != nullptr ? record->openRequests : 0;
    }

    // A ping of the harness's own must come back. Until the channel has settled after a close it
    // may go unanswered; it is then sent again.
    void Barrier()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            WaitUntil(
                [&] {
                    const EnumChannelState state = m_channel->GetState();
                    return state == kChannelState_Open || state == kChannelState_Closed ||
                           state == kChannelState_Offline;
                },
                5s);
            if (m_channel->GetState() == kChannelState_Offline)
                Fail("channel 2.0 went offline");
            m_sequence = static_cast<u8>(m_sequence == 255 ? 1 : m_sequence + 1);
            const u8 sequence = m_sequence;

            const u8 exponent = m_rig.Transport().GetChannelSettings(kChannel, kSubChannel).readAlignment;
            const u32 length = u32(Wire::AlignedLength(kPingPacketLength, exponent));
            CommonPacketHeader header = MakePacketHeader(kPacketType_PingRequest, kChannel, kSubChannel,
                                                         kPingPayloadLength, static_cast<u8>(length - kPingPacketLength));
            header.sequenceNumber = sequence;
            Bytes ping(length, 0);
            header.Encode(ping.data());
            ping[kPacketHeaderLength] = sequence;
            // A CloseRequest of the host's after the ping went out means that the host closed while
            // the ping was on its way and dropped it: sent again at once.
            const u64 firstIndex = m_rig.Camera().Snapshot().receivedTotal;
            if (m_rig.Camera().SendRawPacket(1, ping) != Testing::LinkResult::Ok)
                Fail("the camera could not send its ping");
            bool answered = false;
            m_rig.Camera().WaitFor(
                [&](const Testing::Journal& journal) {
                    bool closed = false;
                    for (const Testing::ReceivedPacket& packet : journal.received) {
                        if (!packet.headerValid || packet.header.channel != kChannel ||
                            packet.header.subChannel != kSubChannel)
                            continue;
                        if (packet.index >= firstIndex && packet.header.packetType == u8(Wire::PacketType::CloseRequest))
                            closed = true;
                        if (packet.bytes.size() < std::size_t(packet.header.headerLength) + 2)
                            continue;
                        const u8* payload = packet.bytes.data() + packet.header.headerLength;
                        if ((packet.header.packetType == u8(Wire::PacketType::PingReply) && payload[0] == sequence) ||
                            (packet.header.packetType == u8(Wire::PacketType::ErrorReply) && payload[1] == sequence)) {
                            answered = true;
                            return true;
                        }
                    }
                    return closed;
                },
                50ms);
            if (answered)
                return;
        }
        Fail("channel 2.0 answers no ping after the input (state %u)", unsigned(m_channel->GetState()));
    }

    FuzzRig& m_rig;
    std::unique_ptr<Channel> m_channel;
    u8 m_sequence = 0;
};

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Ovrel::Vyx::Fuzz::RunLiveInput<Ovrel::Vyx::Fuzz::ChannelFuzzState>(data, size);
}
