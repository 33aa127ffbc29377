// The channel transport over an in-memory pipe, with the camera's side driven by hand: packet writes
// and their alignment, channel bookkeeping, routing of received packets, packets for unknown channels,
// the ends of the receive thread and how they are reported, stale input, start and stop.

#include "CameraWireGolden.h"
#include "ChannelTestSupport.h"
#include "MemoryUsbPipe.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using Platform::EnumIoResult;

// A started transport over a pipe whose other end the test drives.
struct RawRig {
    // The start result is checked with EXPECT because an ASSERT returns from the function it
    // stands in, which a constructor does not allow. A failed start is therefore recorded and the
    // test body still runs.
    explicit RawRig(const ChannelTransportTimeouts& timeouts = ChannelTransportTimeouts())
        : rig(timeouts), camera(rig.link.CameraEnd())
    {
        EXPECT_EQ(rig.transport->Start(), Platform::kIoResult_Success);
    }

    ChannelTransport& Transport() { return *rig.transport; }

    // Members are built in the order they are declared, so rig has to stand before camera: the
    // camera is made from the end of the link that rig owns.
    PipeRig rig;
    RawCamera camera;
};

// Builds the raw bytes of one Data packet whose payload repeats a single fill value. The header
// field holds 16 bits, so payloadLength must stay at or below 65535; 65536 would be written as 0
// while the payload itself kept its full size.
std::vector<uint8_t> DataPacket(uint8_t channel, uint8_t subChannel, std::size_t payloadLength, uint8_t sequence = 0,
                                uint8_t fill = 0x5C)
{
    PacketHeader header;
    header.packetType = uint8_t(PacketType::Data);
    header.channel = channel;
    header.subChannel = subChannel;
    header.payloadLength = uint16_t(payloadLength);
    header.sequenceNumber = sequence;
    const std::vector<uint8_t> payload(payloadLength, fill);
    return EncodeRaw(header, payload.data(), payload.size());
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(ChannelTransportWriteTest, PadsToTheChannelsWriteAlignment)
{
    // Declared ahead of the rig so that it is destroyed after it and still captures what the
    // transport logs while the rig is torn down.
    LogCapture log;
    RawRig rig;
    ChannelTransport& transport = rig.Transport();
    // Both channels have to be registered before the writes below, since a write on an
    // unregistered channel comes back as Closed.
    transport.RegisterChannel(0, 0, true);
    transport.RegisterChannel(2, 0, true);

    // A 24-byte PingReply with exponent 4 goes out as 32 bytes, 8 of them zero padding, quietly.
    transport.SetChannelAlignment(0, 0, 4, 0);
    u8 ping[kPingPacketLength];
    Vyx::EncodePingReply(ping, 0, 0, 0x5A);
    EXPECT_EQ(transport.WritePacket(ping), Platform::kIoResult_Success);
    EXPECT_EQ(rig.camera.Receive(), Golden::kPingReplyAligned16);

    // A separate payload is assembled with the padding the alignment needs.
    const u8 payload[5] = {1, 2, 3, 4, 5};
    // Exponent 3 means multiples of 8: the 16-byte header and 5 payload bytes make 21, which is
    // rounded up to 24 with 3 bytes of padding.
    transport.SetChannelAlignment(2, 0, 3, 0);
    EXPECT_EQ(transport.WritePacket(MakePacketHeader(kPacketType_Data, 2, 0, 5, 0), payload),
              Platform::kIoResult_Success);
    EXPECT_EQ(rig.camera.Receive(), Golden::kDataAligned8);
    // Exponent 0 means multiples of 1, so the same packet now goes out at its bare 21 bytes. This
    // also shows that a changed alignment takes effect on the next write.
    transport.SetChannelAlignment(2, 0, 0, 0);
    EXPECT_EQ(transport.WritePacket(MakePacketHeader(kPacketType_Data, 2, 0, 5, 0), payload),
              Platform::kIoResult_Success);
    EXPECT_EQ(rig.camera.Receive(), Golden::kData);
    // Padding that the transport works out itself must not warn. The count runs over the whole
    // test, so it has to be taken before the misaligned packet below is written.
    EXPECT_EQ(log.Count(L"misaligned"), 0u);

    // A whole packet whose padding gives a misaligned length is re-padded, with a warning.
    std::vector<uint8_t> misaligned = Golden::kData;
    misaligned[10] = 1; // paddingLength 1: 22 bytes
    misaligned.push_back(0);
    transport.SetChannelAlignment(2, 0, 3, 0);
    EXPECT_EQ(transport.WritePacket(misaligned.data()), Platform::kIoResult_Success);
    // 22 is no multiple of 8, so the packet grows to 24 bytes. The result has to equal the packet
    // assembled above, which means the padding length in the header becomes 3 and is not left at
    // 1.
    EXPECT_EQ(rig.camera.Receive(), Golden::kDataAligned8);
    EXPECT_EQ(log.Count(L"Warning: Vyx channel write packet is misaligned. Correcting."), 1u);
}

TEST(ChannelTransportWriteTest, ControlPacketsGoOutUnchangedForEveryExponentAndExponentsAreCappedAt8)
{
    RawRig rig;
    ChannelTransport& transport = rig.Transport();
    transport.RegisterChannel(2, 0, true);
    // The alignment is 2 to the power of the exponent, so the loop runs from 1 byte up to 256
    // bytes and expects the same wire bytes each time.
    for (u8 exponent = 0; exponent <= 8; ++exponent) {
        transport.SetChannelAlignment(2, 0, exponent, exponent);
        u8 close[kControlPacketLength];
        Vyx::EncodeClosePacket(close, kPacketType_CloseRequest, 2, 0);
        EXPECT_EQ(transport.WritePacket(close), Platform::kIoResult_Success);
        // The exponent is converted to int because a u8 would be printed as a character in the
        // failure message.
        EXPECT_EQ(rig.camera.Receive(), Golden::kCloseRequest) << int(exponent);
    }
    // Values above the limit are lowered to 8 without an error, separately for writing and
    // reading, however far above it they lie.
    transport.SetChannelAlignment(2, 0, 9, 200);
    const ChannelTransport::ChannelSettings settings = transport.GetChannelSettings(2, 0);
    EXPECT_EQ(settings.writeAlignment, 8);
    EXPECT_EQ(settings.readAlignment, 8);
}

TEST(ChannelTransportWriteTest, AnswersClosedDisconnectedTimeoutAndAbortedWrites)
{
    LogCapture log;
    // A plain PipeRig leaves the transport unstarted, which the first write needs.
    PipeRig rig;
    ChannelTransport& transport = *rig.transport;
    u8 close[kControlPacketLength];
    Vyx::EncodeClosePacket(close, kPacketType_CloseRequest, 2, 0);
    // With the channel registered, the Closed result that follows can come from the unopened pipe
    // alone.
    transport.RegisterChannel(2, 0, true);
    EXPECT_EQ(transport.WritePacket(close), Platform::kIoResult_Closed) << "pipe not open yet";

    ASSERT_EQ(transport.Start(), Platform::kIoResult_Success);
    // The reverse of the case above: the pipe is open now, and channel 3 has not been registered.
    Vyx::EncodeClosePacket(close, kPacketType_CloseRequest, 3, 0);
    EXPECT_EQ(transport.WritePacket(close), Platform::kIoResult_Closed) << "channel not registered";

    // The write time-out is the largest of the registered channels'.
    Vyx::EncodeClosePacket(close, kPacketType_CloseRequest, 2, 0);
    // 2.0 is the one registered channel here, so its 30 ms is the time-out for the whole transport
    // and the stalled write ends quickly.
    transport.SetChannelTimeout(2, 0, 30);
    rig.pipe->StallWrites(true);
    EXPECT_EQ(transport.WritePacket(close), Platform::kIoResult_Timeout);
    EXPECT_EQ(log.Count(L"Error: Vyx channel 2.0 write timeout."), 1u);

    // Unregistering the channel ends its write.
    transport.SetChannelTimeout(2, 0, kBoundMs);
    std::future<EnumIoResult> write = std::async(std::launch::async, [&] { return transport.WritePacket(close); });
    // The write must have reached the pipe before the channel is unregistered. Otherwise it could
    // be turned down at the registration check, which also gives Closed but does not show that a
    // waiting write is ended.
    ASSERT_TRUE(WaitUntil([&] { return rig.pipe->GetStalledWriteCount() == 1; }));
    transport.RegisterChannel(2, 0, false);
    EXPECT_EQ(write.get(), Platform::kIoResult_Closed);
    EXPECT_EQ(log.Count(L"Warning: Vyx channel 2.0 write aborted."), 1u);
    rig.pipe->StallWrites(false);

    // Registered again so that the result comes from the disconnected pipe and not from the
    // channel check.
    transport.RegisterChannel(2, 0, true);
    rig.pipe->Disconnect();
    EXPECT_EQ(transport.WritePacket(close), Platform::kIoResult_Disconnected);
}

// ---------------------------------------------------------------------------------------------
// Bookkeeping

TEST(ChannelTransportBookkeepingTest, SummariesFollowTheRegisteredChannelsAndRecordsOutliveRegistration)
{
    PipeRig rig;
    ChannelTransport& transport = *rig.transport;
    EXPECT_FALSE(transport.IsDebug());
    EXPECT_EQ(transport.GetWriteTimeoutMs(), 0u);

    // Settings may be made before the channel is registered. They are kept in the channel's record
    // and count towards the summaries from registration on.
    transport.SetChannelTimeout(1, 0, 1000);
    transport.RegisterChannel(1, 0, true);
    transport.SetChannelTimeout(2, 0, 15000);
    transport.SetChannelDebug(2, 0, true);
    EXPECT_EQ(transport.GetWriteTimeoutMs(), 1000u) << "2.0 is not registered";
    EXPECT_FALSE(transport.IsDebug());

    transport.RegisterChannel(2, 0, true);
    EXPECT_EQ(transport.GetWriteTimeoutMs(), 15000u);
    EXPECT_TRUE(transport.IsDebug());
    // The summary has to be worked out anew over the registered channels: with 1000 and 500 it is
    // 1000. Merely remembering the largest value seen would leave it at 15000.
    transport.SetChannelTimeout(2, 0, 500);
    EXPECT_EQ(transport.GetWriteTimeoutMs(), 1000u) << "the maximum, also when it falls";

    // Back to the larger value, so that unregistering 2.0 visibly lowers the summary from 15000 to
    // 1000.
    transport.SetChannelTimeout(2, 0, 15000);
    transport.RegisterChannel(2, 0, false);
    EXPECT_FALSE(transport.IsDebug());
    EXPECT_EQ(transport.GetWriteTimeoutMs(), 1000u);
    transport.RegisterChannel(1, 0, false);
    EXPECT_FALSE(transport.IsDebug());
    EXPECT_EQ(transport.GetWriteTimeoutMs(), 0u);

    // No setting is made again here. The debug flag and the 15000 ms come from the record that
    // stayed behind when 2.0 was unregistered.
    transport.RegisterChannel(2, 0, true);
    EXPECT_TRUE(transport.IsDebug());
    EXPECT_EQ(transport.GetWriteTimeoutMs(), 15000u);
    const ChannelTransport::ChannelSettings settings = transport.GetChannelSettings(2, 0);
    EXPECT_TRUE(settings.registered);
    EXPECT_TRUE(settings.debug);
    EXPECT_EQ(settings.timeoutMs, 15000u);
}

// ---------------------------------------------------------------------------------------------
// Receiving

TEST(ChannelTransportReceiveTest, HandsEachPacketWholeToItsChannel)
{
    RawRig rig;
    ChannelTransport& transport = rig.Transport();
    transport.RegisterChannel(0, 0, true);
    transport.RegisterChannel(2, 0, true);
    // ReadPacket gets a bare pointer and no size, so each buffer must have room for the longest
    // packet.
    std::vector<u8> first(kMaxPacketLength), second(kMaxPacketLength);
    std::future<bool> readTwo = std::async(std::launch::async, [&] { return transport.ReadPacket(2, 0, second.data()); });
    std::future<bool> readZero = std::async(std::launch::async, [&] { return transport.ReadPacket(0, 0, first.data()); });
    // The two packets differ in length, sequence number and fill, so bytes that reach the wrong
    // reader show up in the comparisons. They are sent in the order 2.0, 0.0 to make routing
    // depend on the header.
    const std::vector<uint8_t> forTwo = DataPacket(2, 0, 3000, 1, 0x22);
    const std::vector<uint8_t> forZero = DataPacket(0, 0, 100, 2, 0x11);
    ASSERT_EQ(rig.camera.Send(forTwo), LinkResult::Ok);
    ASSERT_EQ(rig.camera.Send(forZero), LinkResult::Ok);
    ASSERT_TRUE(readTwo.get());
    ASSERT_TRUE(readZero.get());
    // The comparison starts at the first header byte: a reader receives the header together with
    // the payload.
    EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + forTwo.size()), forTwo);
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + forZero.size()), forZero);
}

TEST(ChannelTransportReceiveTest, PacketForAnUnknownChannelIsDroppedAndAnsweredWithErrorReply4)
{
    LogCapture log;
    RawRig rig;
    ChannelTransport& transport = rig.Transport();
    transport.RegisterChannel(0, 0, true);

    // The sequence number 0x21 is chosen to be recognised in the reply, which has to name the
    // packet it answers.
    ASSERT_EQ(rig.camera.Send(DataPacket(9, 0, 100, 0x21)), LinkResult::Ok);
    const std::vector<uint8_t> answer = rig.camera.Receive();
    ErrorReplyPacket reply;
    ASSERT_EQ(DecodeErrorReply(answer.data(), answer.size(), reply), WireStatus::Ok);
    EXPECT_EQ(reply.channel, 9);
    EXPECT_EQ(reply.subChannel, 0);
    EXPECT_EQ(reply.code, 4);
    EXPECT_EQ(reply.offendingSequenceNumber, 0x21);
    EXPECT_EQ(log.Count(L"Error: Received Vyx channel packet with unsupported channel 9.0."), 1u);
    // The count covers the payload alone, because the 16 header bytes were already taken off the
    // pipe to learn the channel.
    EXPECT_EQ(log.Count(L"Vyx channel transport discarding 100 bytes."), 1u);
    EXPECT_EQ(log.Count(L"Vyx channel 9.0 sending ErrorReply 4 - Unsupported channel/sub-channel."), 1u);

    // The next packet is read at its boundary.
    std::vector<u8> buffer(kMaxPacketLength);
    std::future<bool> read = std::async(std::launch::async, [&] { return transport.ReadPacket(0, 0, buffer.data()); });
    const std::vector<uint8_t> next = DataPacket(0, 0, 7, 3);
    ASSERT_EQ(rig.camera.Send(next), LinkResult::Ok);
    ASSERT_TRUE(read.get());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + next.size()), next);
}

TEST(ChannelTransportReceiveTest, ErrorReplyForAnUnknownChannelIsDroppedUnanswered)
{
    RawRig rig;
    ErrorReplyPacket errorReply;
    errorReply.channel = 7;
    errorReply.code = 3;
    ASSERT_EQ(rig.camera.Send(EncodeErrorReply(errorReply)), LinkResult::Ok);
    // An answer to the ErrorReply would reach the camera ahead of the probe's answer and make this
    // check fail. Staying silent also keeps two sides from answering each other's errors without
    // end.
    EXPECT_TRUE(rig.camera.NextIsProbeAnswer(0x31));
}

// Without any channel the ErrorReply takes the write time-out channels register with, not 0 ms, which
// on USB would end the receive thread on the first unknown packet.
TEST(ChannelTransportReceiveTest, ErrorReplyWithNoChannelRegisteredWaitsForASlowPipe)
{
    RawRig rig;
    // Writes are stalled before the packet is sent, so the reply is certain to meet a pipe that
    // does not take it at once.
    rig.rig.pipe->StallWrites(true);
    ASSERT_EQ(rig.camera.Send(DataPacket(9, 0, 4, 0x21)), LinkResult::Ok);
    // One stalled write shows that the receive thread is waiting inside its ErrorReply write; the
    // pipe is released only after that.
    ASSERT_TRUE(WaitUntil([&] { return rig.rig.pipe->GetStalledWriteCount() == 1; }));
    rig.rig.pipe->StallWrites(false);
    const std::vector<uint8_t> answer = rig.camera.Receive();
    ErrorReplyPacket reply;
    ASSERT_EQ(DecodeErrorReply(answer.data(), answer.size(), reply), WireStatus::Ok);
    EXPECT_EQ(reply.offendingSequenceNumber, 0x21);
    EXPECT_TRUE(rig.camera.NextIsProbeAnswer(0x32)) << "the receive thread goes on";
}

TEST(ChannelTransportReceiveTest, ReaderThatGivesUpMidPacketLeavesThePipeInStep)
{
    LogCapture log;
    RawRig rig;
    ChannelTransport& transport = rig.Transport();
    transport.RegisterChannel(0, 0, true);
    std::vector<u8> buffer(kMaxPacketLength);
    std::future<bool> read = std::async(std::launch::async, [&] { return transport.ReadPacket(0, 0, buffer.data()); });

    const std::vector<uint8_t> packet = DataPacket(0, 0, 200, 1);
    // 66 bytes are the 16-byte header and 50 of the 200 payload bytes, which leaves 150
    // outstanding.
    ASSERT_EQ(rig.camera.Send(std::vector<uint8_t>(packet.begin(), packet.begin() + 66)), LinkResult::Ok);
    // The header must have been read before the channel is unregistered. If it were still on the
    // pipe, the packet would be handled as one for an unknown channel and no read would be
    // aborted.
    ASSERT_TRUE(WaitUntil([&] { return rig.rig.link.HostEnd()->Available() == 0; }));
    transport.RegisterChannel(0, 0, false);
    EXPECT_FALSE(read.get());
    ASSERT_TRUE(log.WaitFor(L"Warning: Vyx channel 0.0 read aborted."));

    // The reader is gone, so the transport itself has to take these 150 bytes off the pipe. If
    // they stayed there, the next header would be looked for in the middle of this payload.
    ASSERT_EQ(rig.camera.Send(std::vector<uint8_t>(packet.begin() + 66, packet.end())), LinkResult::Ok);
    EXPECT_TRUE(rig.camera.NextIsProbeAnswer(0x33)) << log.Dump();
    EXPECT_EQ(log.Count(L"Vyx channel transport discarding 150 bytes."), 1u);
}

TEST(ChannelTransportReceiveTest, ASecondConcurrentReadOnOneChannelIsRefused)
{
    LogCapture log;
    RawRig rig;
    ChannelTransport& transport = rig.Transport();
    transport.RegisterChannel(0, 0, true);
    std::vector<u8> first(kMaxPacketLength), second(kMaxPacketLength);
    // 1: a packet came, 0: none can come, -1: refused.
    auto reader = [&](std::vector<u8>& buffer) {
        // The capture refers to the test's own vector and not to the parameter of the outer
        // lambda, so it stays valid after that lambda has returned.
        return std::async(std::launch::async, [&transport, &buffer] {
            try {
                return transport.ReadPacket(0, 0, buffer.data()) ? 1 : 0;
            } catch (const Universal::ModuleError& error) {
                // -2 stands for any other module error, so that a wrong error id cannot pass as a
                // refusal.
                return error.GetModuleErrorId() == Universal::kGeneralError_NotSupported ? -1 : -2;
            }
        });
    };
    std::future<int> a = reader(first);
    std::future<int> b = reader(second);
    // A wait of zero seconds asks for the state without blocking, which lets both futures be
    // polled in turn.
    auto ready = [](std::future<int>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Either thread may get to the channel first, so the test does not fix which read is refused.
    // No packet has been sent yet, so a read that finishes now cannot have finished by receiving
    // one.
    ASSERT_TRUE(WaitUntil([&] { return ready(a) || ready(b); }));
    // Both references are chosen before any get(), because get() leaves a future without a state
    // that could still be asked.
    std::future<int>& refused = ready(a) ? a : b;
    std::future<int>& pending = ready(a) ? b : a;
    EXPECT_EQ(refused.get(), -1);
    EXPECT_GE(log.Count(L"Only one read may be active at a time for each channel."), 1u);
    // The read that came first must still be in place after the refusal and must receive the
    // packet.
    ASSERT_EQ(rig.camera.Send(DataPacket(0, 0, 1)), LinkResult::Ok);
    EXPECT_EQ(pending.get(), 1);
}

// ---------------------------------------------------------------------------------------------
// Packets that come before their read

// A Data packet whose bytes after the header all follow one pattern, so that a byte copied to the
// wrong place, or one left out, shows. Extra header bytes and padding carry the pattern too.
std::vector<uint8_t> PatternedPacket(uint8_t channel, uint8_t subChannel, uint8_t headerLength,
                                     uint16_t payloadLength, uint8_t paddingLength, uint8_t sequence)
{
    PacketHeader header;
    header.packetType = uint8_t(PacketType::Data);
    header.headerLength = headerLength;
    header.channel = channel;
    header.subChannel = subChannel;
    header.payloadLength = payloadLength;
    header.paddingLength = paddingLength;
    header.sequenceNumber = sequence;
    // No payload is passed in; EncodeRaw supplies the length and the fixed header, and the loop
    // below fills in everything behind that header.
    std::vector<uint8_t> bytes = EncodeRaw(header, nullptr, payloadLength);
    // The low byte of i * 31 repeats every 256 bytes, and i >> 8 breaks that repetition. With
    // sequence 1, offset 16 gives 0xF1 and offset 272 gives 0xF0, so a block shifted by 256 bytes
    // is noticed as well.
    for (std::size_t i = kPacketHeaderSize; i < bytes.size(); ++i)
        bytes[i] = uint8_t((i * 31) ^ (i >> 8) ^ sequence);
    return bytes;
}

// The next packet for the channel, read on a thread of its own within kBound; empty when none came
// (a read still waiting is then ended by unregistering the channel).
std::vector<uint8_t> ReadWithin(ChannelTransport& transport, u8 channel, u8 subChannel)
{
    std::vector<u8> buffer(kMaxPacketLength);
    // ReadPacket waits without a limit of its own, so it runs on another thread and the limit is
    // applied to the future.
    std::future<bool> read =
        std::async(std::launch::async, [&] { return transport.ReadPacket(channel, subChannel, buffer.data()); });
    if (read.wait_for(kBound) != std::future_status::ready) {
        transport.RegisterChannel(channel, subChannel, false);
        // The thread may still write to buffer until its read has returned, so it has to be waited
        // for before buffer goes out of scope. After this path the channel stays unregistered.
        read.wait();
        return {};
    }
    if (!read.get())
        return {};
    // ReadPacket reports success but no length, so the length is taken from the received header,
    // including any longer header and padding.
    const std::size_t length = HeaderOf(std::vector<uint8_t>(buffer.begin(), buffer.begin() + kPacketHeaderSize))
                                   .PacketLength();
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::ptrdiff_t(length));
}

// With no read pending the transport takes the whole packet off the pipe at once and hands it over
// when the read comes.
TEST(ChannelTransportStagingTest, PacketThatComesBeforeItsReadIsHandedOverWhole)
{
    // The last case sets all three lengths to their largest usable values: 248 + 65535 + 255 =
    // 66038 bytes, which the staging has to hold in one piece.
    struct Case {
        const char* name;
        uint8_t headerLength;
        uint16_t payloadLength;
        uint8_t paddingLength;
    } cases[] = {
        {"header only", 16, 0, 0},
        {"short payload", 16, 100, 0},
        {"longer header and padding", 24, 300, 4},
        {"the longest packet the header can describe", 248, 0xFFFF, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Each case gets a fresh transport and pipe, so bytes left behind by one case cannot shift
        // the next.
        RawRig rig;
        ChannelTransport& transport = rig.Transport();
        transport.RegisterChannel(0, 0, true);
        const std::vector<uint8_t> packet = PatternedPacket(0, 0, c.headerLength, c.payloadLength, c.paddingLength, 1);
        ASSERT_EQ(rig.camera.Send(packet), LinkResult::Ok);
        ASSERT_TRUE(WaitUntil([&] { return rig.rig.link.HostEnd()->Available() == 0; }))
            << "the packet stays on the pipe until its channel reads";

        EXPECT_EQ(ReadWithin(transport, 0, 0), packet);
        EXPECT_TRUE(rig.camera.NextIsProbeAnswer(0x34)) << "nothing was answered and the next header is in step\n"
                                                 << log.Dump();
    }
}

// A staged packet whose channel unregisters before reading is answered as one for an unknown channel;
// there is nothing left on the pipe to drop, so the next packet is read at its boundary.
TEST(ChannelTransportStagingTest, StagedPacketOfAChannelThatUnregistersIsAnsweredWithErrorReply4)
{
    LogCapture log;
    RawRig rig;
    ChannelTransport& transport = rig.Transport();
    transport.RegisterChannel(0, 0, true);
    transport.RegisterChannel(2, 0, true);
    ASSERT_EQ(rig.camera.Send(PatternedPacket(2, 0, 16, 3000, 0, 0x41)), LinkResult::Ok);
    // An empty pipe shows that the packet has been staged. Unregistering earlier could catch it
    // partly unread, and its rest would then be discarded from the pipe.
    ASSERT_TRUE(WaitUntil([&] { return rig.rig.link.HostEnd()->Available() == 0; }));

    // This wakes the receive thread, which is holding the packet for a reader, and sends it down
    // the unknown-channel path.
    transport.RegisterChannel(2, 0, false);
    const std::vector<uint8_t> answer = rig.camera.Receive();
    ErrorReplyPacket reply;
    ASSERT_EQ(DecodeErrorReply(answer.data(), answer.size(), reply), WireStatus::Ok) << log.Dump();
    EXPECT_EQ(reply.channel, 2);
    EXPECT_EQ(reply.subChannel, 0);
    EXPECT_EQ(reply.code, 4);
    EXPECT_EQ(reply.offendingSequenceNumber, 0x41);
    EXPECT_EQ(log.Count(L"Error: Received Vyx channel packet with unsupported channel 2.0."), 1u);

    const std::vector<uint8_t> next = PatternedPacket(0, 0, 16, 500, 0, 0x42);
    ASSERT_EQ(rig.camera.Send(next), LinkResult::Ok);
    EXPECT_EQ(ReadWithin(transport, 0, 0), next);
    // The packet was already off the pipe in full. A discard here would eat into the following
    // packet.
    EXPECT_EQ(log.Count(L"discarding"), 0u) << log.Dump();
}

// A channel that unregisters while its packet is still coming in: the staging read ends, the rest of
// the packet is dropped as it arrives, and the next packet is read at its boundary.
TEST(ChannelTransportStagingTest, ChannelThatUnregistersMidPacketHasTheRestDropped)
{
    LogCapture log;
    ChannelTransportTimeouts timeouts;
    timeouts.discardReadMs = kBoundMs; // the rest comes only once the test has seen the abort
    RawRig rig(timeouts);
    ChannelTransport& transport = rig.Transport();
    transport.RegisterChannel(0, 0, true);
    transport.RegisterChannel(2, 0, true);
    const std::vector<uint8_t> packet = PatternedPacket(2, 0, 16, 200, 0, 0x51);
    ASSERT_EQ(rig.camera.Send(std::vector<uint8_t>(packet.begin(), packet.begin() + 66)), LinkResult::Ok);
    // The staging read now has the header and 50 payload bytes and is waiting for the other 150.
    // No reader is involved, unlike in the test where a pending read gives up.
    ASSERT_TRUE(WaitUntil([&] { return rig.rig.link.HostEnd()->Available() == 0; }));

    transport.RegisterChannel(2, 0, false);
    // The rest may be sent only after the abort. Sent earlier, it could complete the staging read,
    // and the packet would count as staged.
    ASSERT_TRUE(log.WaitFor(L"Warning: Vyx channel 2.0 read aborted.")) << log.Dump();
    ASSERT_EQ(rig.camera.Send(std::vector<uint8_t>(packet.begin() + 66, packet.end())), LinkResult::Ok);

    const std::vector<uint8_t> next = PatternedPacket(0, 0, 16, 500, 0, 0x52);
    ASSERT_EQ(rig.camera.Send(next), LinkResult::Ok);
    EXPECT_EQ(ReadWithin(transport, 0, 0), next) << log.Dump();
    EXPECT_EQ(log.Count(L"Vyx channel transport discarding 150 bytes."), 1u);
}

// ---------------------------------------------------------------------------------------------
// Ends of the receive thread

TEST(ChannelTransportEndTest, BadHeaderEndsTheThreadWithOneErrorAndAReport)
{
    // The logged bytes are the first eight of the header, with the sync word in little-endian
    // order, so 0xDEADBEEF reads EF BE AD DE. After it come type 02 and the header length: 20
    // (0x14) is no multiple of 8, and 8 is shorter than the 16-byte fixed header.
    struct Case {
        u32 syncWord;
        u8 headerLength;
        const wchar_t* bytes;
    } cases[] = {
        {0xDEADBEEFu, 16, L"Bad channel packet header: EF BE AD DE 02 10 00 00"},
        {kPacketSyncWord, 20, L"Bad channel packet header: AA BB CC DD 02 14 00 00"},
        {kPacketSyncWord, 8, L"Bad channel packet header: AA BB CC DD 02 08 00 00"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        RawRig rig;
        ErrorRecorder errors;
        // Attached before any input is sent, so that the report cannot come before there is
        // someone to record it.
        errors.Attach(rig.Transport());
        rig.Transport().RegisterChannel(0, 0, true);
        std::vector<u8> buffer(kMaxPacketLength);
        // This read is already waiting when the bad header comes, so the end of the thread has to
        // release it; the read at the end of the loop begins after the thread has ended and must
        // return as well.
        std::future<bool> read =
            std::async(std::launch::async, [&] { return rig.Transport().ReadPacket(0, 0, buffer.data()); });

        PacketHeader header;
        header.syncWord = c.syncWord;
        header.headerLength = c.headerLength;
        header.packetType = uint8_t(PacketType::Data);
        std::vector<uint8_t> bytes(kPacketHeaderSize);
        EncodeHeader(header, bytes.data());
        ASSERT_EQ(rig.camera.Send(bytes), LinkResult::Ok);

        EXPECT_FALSE(read.get()) << "no packet can come once the thread has ended";
        ASSERT_TRUE(errors.WaitForCount(1));
        EXPECT_EQ(errors.Ids(), std::vector<u32>{Universal::kGeneralError_InvalidData});
        EXPECT_EQ(errors.Texts(), std::vector<std::string>{"Bad channel packet header."});
        EXPECT_EQ(log.Count(std::wstring(L"Error: ") + c.bytes), 1u) << log.Dump();
        EXPECT_FALSE(rig.Transport().ReadPacket(0, 0, buffer.data()));
    }
}

TEST(ChannelTransportEndTest, FailedErrorReplyWriteIsReported)
{
    RawRig rig;
    ErrorRecorder errors;
    errors.Attach(rig.Transport());
    // The ErrorReply for unknown channel 9.0 is the first write on this pipe, so the prepared
    // failure falls on it. The pipe's time-out result has to arrive in the report as the general
    // time-out error.
    rig.rig.pipe->FailNextWrites(1, Platform::kIoResult_Timeout);
    ASSERT_EQ(rig.camera.Send(DataPacket(9, 0, 4)), LinkResult::Ok);
    ASSERT_TRUE(errors.WaitForCount(1));
    EXPECT_EQ(errors.Ids(), std::vector<u32>{Universal::kGeneralError_Timeout});
    EXPECT_EQ(errors.Texts(), std::vector<std::string>{"Channel ErrorReply write."});
}

TEST(ChannelTransportEndTest, DiscardTimeoutIsReportedAndEndsTheThread)
{
    LogCapture log;
    ChannelTransportTimeouts timeouts;
    timeouts.discardReadMs = 30;
    RawRig rig(timeouts);
    ErrorRecorder errors;
    errors.Attach(rig.Transport());
    const std::vector<uint8_t> packet = DataPacket(9, 0, 100);
    // 26 bytes are the header and 10 payload bytes. The other 90 are not sent, so the discard runs
    // into its 30 ms limit.
    ASSERT_EQ(rig.camera.Send(std::vector<uint8_t>(packet.begin(), packet.begin() + 26)), LinkResult::Ok);
    ASSERT_TRUE(errors.WaitForCount(1));
    EXPECT_EQ(errors.Ids(), std::vector<u32>{Universal::kGeneralError_Timeout});
    EXPECT_EQ(errors.Texts(), std::vector<std::string>{"Channel packet receive."});
    EXPECT_TRUE(log.WaitFor(L"Unexpected exception in Vyx ChannelTransport thread (pipe 1)"));
}

TEST(ChannelTransportEndTest, StopDuringReadsEndsTheThreadWithoutErrorsOrReports)
{
    LogCapture log;
    {
        RawRig rig;
        ErrorRecorder errors;
        errors.Attach(rig.Transport());
        // One stop while the thread waits for a header, one while it discards a packet's rest.
        rig.Transport().Stop();
        // Stopping a stopped transport has no effect: it adds no line to the count of stops
        // checked at the end.
        rig.Transport().Stop();
        ASSERT_EQ(rig.Transport().Start(), Platform::kIoResult_Success);
        const std::vector<uint8_t> packet = DataPacket(9, 0, 100);
        ASSERT_EQ(rig.camera.Send(std::vector<uint8_t>(packet.begin(), packet.begin() + 26)), LinkResult::Ok);
        // The log line shows that the thread has begun to discard. Only 10 of the 100 bytes are
        // there, so the stop meets it while it waits for the rest.
        ASSERT_TRUE(log.WaitFor(L"Vyx channel transport discarding 100 bytes."));
        rig.Transport().Stop();
        EXPECT_TRUE(errors.Ids().empty());
    }
    // Counted after the rig is gone, so its teardown is covered too. The two lines belong to the
    // two starts.
    EXPECT_EQ(log.Count(L"Stopping Vyx ChannelTransport thread (pipe 1)"), 2u);
    // The one error line is the unsupported channel, checked below; neither stop may add another.
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_Error), 1u) << log.Dump();
    EXPECT_EQ(log.Count(L"Error: Received Vyx channel packet with unsupported channel 9.0."), 1u);
}

// ---------------------------------------------------------------------------------------------
// Start and stop, stale input

TEST(ChannelTransportStartTest, StartRefusesAnOpenPipeAndPassesAFailedOpenOn)
{
    PipeRig rig;
    rig.pipe->FailNextOpen(Platform::kIoResult_Disconnected);
    EXPECT_EQ(rig.transport->Start(), Platform::kIoResult_Disconnected);
    EXPECT_FALSE(rig.transport->IsOpen());
    // The failed open must leave the transport closed but usable, so that the same object can be
    // started again.
    ASSERT_EQ(rig.transport->Start(), Platform::kIoResult_Success);
    EXPECT_TRUE(rig.transport->IsOpen());
    EXPECT_TRUE(rig.transport->IsConnected());
    EXPECT_EQ(rig.transport->GetPipeId(), 1u);
    // Starting twice is reported by an exception, whereas a pipe that fails to open is reported
    // through the returned result.
    EXPECT_EQ(ThrownId([&] { rig.transport->Start(); }), Universal::kGeneralError_AlreadyOpen);
    rig.transport->Stop();
    EXPECT_FALSE(rig.transport->IsOpen());
}

TEST(ChannelTransportStartTest, DrainReadsWhatThePipeHoldsUntilItIsQuiet)
{
    LogCapture log;
    PipeRig rig;
    // The pipe is opened directly and not through Start, so no receive thread competes with the
    // drain for the stale bytes.
    ASSERT_EQ(rig.pipe->Open(), Platform::kIoResult_Success);
    std::size_t written = 0;
    const std::vector<uint8_t> stale(3000, 0x77);
    ASSERT_EQ(rig.link.CameraEnd()->Write(stale.data(), stale.size(), written, kBound), LinkResult::Ok);
    rig.transport->EmptyPipeForStaleData();
    EXPECT_EQ(rig.link.HostEnd()->Available(), 0u);
    EXPECT_EQ(rig.pipe->GetFlushCount(), 1u);
    EXPECT_EQ(log.Count(L"VyxChannelTransport::EmptyPipeForStaleData(): Out after reading: 3000"), 1u) << log.Dump();
    // The drain ends on the first read that brings no bytes, after all 3000 have been taken.
    EXPECT_EQ(log.Count(L"VyxChannelTransport::EmptyPipeForStaleData(): Breaking out - pipe.Read() result=2, "
                        L"bytesRead=0"),
              1u);
}

TEST(ChannelTransportStartTest, DrainGivesUpAfterItsLimit)
{
    LogCapture log;
    ChannelTransportTimeouts timeouts;
    // With a byte about every millisecond, a 20 ms read is not expected to come back empty, so the
    // 30 ms limit has to end the drain.
    timeouts.staleDrainLimitMs = 30;
    timeouts.staleReadMs = 20;
    PipeRig rig(timeouts);
    ASSERT_EQ(rig.pipe->Open(), Platform::kIoResult_Success);
    RawCamera camera(rig.link.CameraEnd());
    // One byte is on the pipe before the writer thread starts, so the drain has something to read
    // at once.
    ASSERT_EQ(camera.Send({0x55}), LinkResult::Ok);
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        const uint8_t byte = 0x55;
        while (!stop.load()) {
            std::size_t written = 0;
            rig.link.CameraEnd()->Write(&byte, 1, written, kBound);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    rig.transport->EmptyPipeForStaleData();
    stop.store(true);
    // The thread uses locals of this test and must be joined before they go. A joinable
    // std::thread that is destroyed ends the program, so no ASSERT may stand between its start and
    // this line.
    chatter.join();
    // How many bytes arrive depends on timing, so the pattern accepts any count that does not
    // begin with 0; the 30 is the limit set above.
    EXPECT_EQ(log.Count(std::wregex(L"EmptyPipeForStaleData\\(\\): Takes too long time \\(30\\) \\(read: [1-9][0-9]* "
                                    L"bytes\\)\\. Aborting\\.")),
              1u)
        << log.Dump();
}

// Stale bytes from an earlier connection would be taken for a header; a USB pipe is drained at start,
// with burst reads on for the drain and off after it.
TEST(ChannelTransportStartTest, UsbPipeIsDrainedAtStartOtherPipesAreNot)
{
    LogCapture log;
    std::unique_ptr<Transport::UsbDevice> usbDevice;
    try {
        // The pipe needs a real UsbDevice object to be taken for a USB pipe. Making one can throw
        // where libusb is not usable, and the test is then skipped.
        usbDevice.reset(new Transport::UsbDevice(Transport::DeviceMoniker(Platform::Usb::DeviceMoniker_Linux(1, 2, 3, 4))));
    } catch (...) {
        GTEST_SKIP() << "no libusb to give the pipe its USB identity";
    }
    MemoryLink link;
    TestDevice device;
    MemoryUsbPipe* usbPipe = nullptr;
    // The factory is set before the transport is built and keeps a pointer to the pipe it makes,
    // through which the test later looks at the burst switches.
    device.SetPipeFactory([&](TestDevice&, u32 pipeId) -> Transport::PipeInterface* {
        usbPipe = new MemoryUsbPipe(*usbDevice, static_cast<u8>(pipeId), link.HostEnd());
        return usbPipe;
    });
    {
        ChannelTransportTimeouts timeouts;
        timeouts.staleReadMs = 5;
        ChannelTransport transport(device, 1, timeouts);
        RawCamera camera(link.CameraEnd());
        // These bytes are on the pipe before Start, as if left over from an earlier connection.
        ASSERT_EQ(camera.Send(std::vector<uint8_t>(500, 0x99)), LinkResult::Ok);
        ASSERT_EQ(transport.Start(), Platform::kIoResult_Success);
        EXPECT_EQ(usbPipe->BurstSwitches(), (std::vector<bool>{true, false}));
        EXPECT_EQ(log.Count(L"EmptyPipeForStaleData(): Out after reading: 500"), 1u);
        transport.SetUsbEnableBurstIn(true);
        EXPECT_EQ(usbPipe->BurstSwitches(), (std::vector<bool>{true, false, true}));

        transport.RegisterChannel(0, 0, true);
        std::vector<u8> buffer(kMaxPacketLength);
        std::future<bool> read = std::async(std::launch::async, [&] { return transport.ReadPacket(0, 0, buffer.data()); });
        // A packet that arrives intact shows that none of the 500 bytes stayed in front of it,
        // where they would have been read as a bad header and ended the thread.
        ASSERT_EQ(camera.Send(DataPacket(0, 0, 8)), LinkResult::Ok);
        EXPECT_TRUE(read.get());
        transport.Stop();
    }

    // The same stale bytes on a pipe that is no USB pipe stay where they are.
    PipeRig rig;
    RawCamera other(rig.link.CameraEnd());
    // Five bytes are fewer than the 16 of a header, so the receive thread keeps waiting and does
    // not end with a bad header.
    ASSERT_EQ(other.Send(std::vector<uint8_t>(5, 0x99)), LinkResult::Ok);
    ASSERT_EQ(rig.transport->Start(), Platform::kIoResult_Success);
    EXPECT_EQ(rig.pipe->GetFlushCount(), 0u);
    rig.transport->SetUsbEnableBurstIn(true); // nothing to switch
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
