// Open channels against the virtual camera over the in-memory pipe: Data both ways, pings, closing from
// either side, packets the state does not take, packets for unknown channels, and a channel gone
// Offline among others on its pipe.

#include "ChannelTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using Platform::EnumIoResult;

// Checks open and closed channels from both ends: the host side by the results of its calls, its
// state and its log, the camera side by the journal of packets it received. Most tests open a
// channel, note the journal's receivedTotal, provoke something and then look only at packets from
// that index on, so the opening does not count. Packets are handled on other threads, so a test
// first waits for a condition, at most kBound, and then takes the snapshot it compares.
const Transport::AbortObjects kNoAbort;

// The bytes step by 7 and wrap at 256: index 0 gives 3, index 36 gives 255 and index 37 gives 6.
// The sequence repeats only after 256 bytes, so packets of 240 or 300 bytes that were lost or
// swapped show up in a comparison.
std::vector<uint8_t> Pattern(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}

// Packets the camera received on a channel since index from, of one type.
std::vector<ReceivedPacket> ReceivedOn(const Journal& journal, uint8_t channel, PacketType type, uint64_t from = 0)
{
    // The header's fields count only when headerValid is set. The match is by channel number
    // alone; sub-channels are not told apart.
    std::vector<ReceivedPacket> packets;
    for (const ReceivedPacket& packet : journal.received)
        if (packet.index >= from && packet.headerValid && packet.header.channel == channel &&
            packet.header.packetType == uint8_t(type))
            packets.push_back(packet);
    return packets;
}

std::vector<uint8_t> ErrorCodesOn(const Journal& journal, uint8_t channel, uint64_t from = 0)
{
    // Codes stay in order of arrival. A reply that does not decode is left out, so the list can be
    // shorter than the number of ErrorReply packets.
    std::vector<uint8_t> codes;
    for (const ReceivedPacket& packet : ReceivedOn(journal, channel, PacketType::ErrorReply, from)) {
        ErrorReplyPacket reply;
        if (DecodeErrorReply(packet.bytes.data(), packet.bytes.size(), reply) == WireStatus::Ok)
            codes.push_back(reply.code);
    }
    return codes;
}

TEST(ChannelTrafficTest, ExchangesDataAnswersPingsAndCloses)
{
    Scenario scenario = MakeScenario();
    // The camera accepts at most 240 payload bytes per packet, which forces the host to split the
    // write below.
    scenario.channels[0].reply.maxPayloadLength = 240;
    CameraRig rig(scenario);
    rig.camera.SetEcho(2, 0, true);
    std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
    ASSERT_EQ(channel->Open(), Platform::kIoResult_Success);

    const std::vector<uint8_t> sent = Pattern(1000);
    u32 written = 0;
    ASSERT_EQ(channel->Write(sent.data(), u32(sent.size()), kNoAbort, &written, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(written, 1000u);
    std::vector<uint8_t> echoed(1000);
    u32 read = 0;
    // The echo may arrive in several packets; one Read has to gather all 1000 bytes before it
    // succeeds.
    ASSERT_EQ(channel->Read(echoed.data(), u32(echoed.size()), kNoAbort, &read, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(read, 1000u);
    EXPECT_EQ(echoed, sent);

    const Journal journal = rig.camera.Snapshot();
    std::vector<std::size_t> sizes;
    for (const ReceivedPacket& packet : ReceivedOn(journal, 2, PacketType::Data))
        sizes.push_back(packet.header.payloadLength);
    // 1000 bytes at 240 a packet make four full packets, 960 bytes, and a last one of 40. Packets
    // are filled up before the next is begun.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{240, 240, 240, 240, 40}));
    EXPECT_EQ(journal.Channel(2, 0)->dataReceived, sent);

    EXPECT_EQ(rig.camera.Ping(2, 0, 0x5A, kBound), PingResult::Replied);
    EXPECT_EQ(rig.camera.Ping(2, 0, 0xA5, kBound), PingResult::Replied);

    channel->Close();
    EXPECT_EQ(channel->GetState(), kChannelState_Closed);
    EXPECT_TRUE(rig.camera.WaitForChannelState(2, 0, CameraChannelState::Closed, kBound));
    // A write after Close is refused as Closed, which differs from a time-out.
    EXPECT_EQ(channel->Write(sent.data(), 1, kNoAbort, nullptr, kBoundMs), Platform::kIoResult_Closed);
}

// A writer racing a close from either side: once the host's CloseRequest, or its CloseReply to the
// camera's, is on the pipe no Data packet follows it, so the camera never answers Data on a closed
// channel with an ErrorReply that the next open would take for its answer.
TEST(ChannelTrafficTest, NoDataFollowsTheCloseRequestOrCloseReplyWhileAWriterRuns)
{
    struct Case {
        const char* name;
        bool cameraCloses;
        PacketType closing; // the host's last packet of the channel on the pipe
    } cases[] = {
        {"the host closes", false, PacketType::CloseRequest},
        {"the camera closes", true, PacketType::CloseReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraRig rig;
        std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
        const std::vector<uint8_t> bytes = Pattern(16);
        // The race depends on timing, so it is run many times on the same channel. Each reopening
        // also shows that the round before left nothing behind that disturbs the next Open.
        for (int round = 0; round < 50; ++round) {
            ASSERT_EQ(channel->Open(), Platform::kIoResult_Success) << round;
            // Taken after the open, so the closing and Data packets of earlier rounds are not
            // counted in this one.
            const uint64_t from = rig.camera.Snapshot().receivedTotal;
            std::atomic<bool> wrote{false};
            std::future<EnumIoResult> writer = std::async(std::launch::async, [&] {
                for (;;) {
                    const EnumIoResult result =
                        channel->Write(bytes.data(), u32(bytes.size()), kNoAbort, nullptr, kBoundMs);
                    // Only a failed write ends the loop, so the writer is still busy when the
                    // close comes.
                    if (result != Platform::kIoResult_Success)
                        return result;
                    wrote = true;
                }
            });
            // At least one write has succeeded before the close starts; otherwise the close could
            // win before any Data was sent and the round would test nothing.
            ASSERT_TRUE(WaitUntil([&] { return wrote.load(); })) << round;
            if (c.cameraCloses)
                ASSERT_EQ(rig.camera.SendCloseRequest(2, 0), LinkResult::Ok) << round;
            else
                channel->Close();
            ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready) << round;
            // The writer must learn of the close itself, whichever side began it, and not run into
            // its time-out.
            EXPECT_EQ(writer.get(), Platform::kIoResult_Closed) << round;

            // When the camera closes, no host call waits for the CloseReply, so the test waits
            // until the journal shows it.
            ASSERT_TRUE(WaitUntil([&] { return !ReceivedOn(rig.camera.Snapshot(), 2, c.closing, from).empty(); }))
                << round;
            const Journal journal = rig.camera.Snapshot();
            const std::vector<ReceivedPacket> closes = ReceivedOn(journal, 2, c.closing, from);
            ASSERT_EQ(closes.size(), 1u) << round;
            // The search starts at the index right after the closing packet. Data before it is
            // legitimate, since the writer was running.
            EXPECT_TRUE(ReceivedOn(journal, 2, PacketType::Data, closes[0].index + 1).empty()) << round;
            EXPECT_TRUE(journal.SentErrorCodes().empty()) << round;
        }
    }
}

// A camera that sends with an alignment of 16 bytes or more pads its PingRequests; they are answered
// like unpadded ones, with the token of payload byte 0.
TEST(ChannelTrafficTest, PingsPaddedToTheCamerasAlignmentAreAnswered)
{
    // As powers of two these are 1, 8, 16, 32 and 256 bytes: two below the 16 bytes where padding
    // begins, that limit itself, and two above it.
    for (uint8_t exponent : {uint8_t(0), uint8_t(3), uint8_t(4), uint8_t(5), uint8_t(8)}) {
        Scenario scenario = MakeScenario();
        // The same exponent goes into both halves of the byte: 4 gives 0x44 and 8 gives 0x88.
        scenario.channels[0].reply.alignment = uint8_t((exponent << 4) | exponent);
        CameraRig rig(scenario);
        std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
        ASSERT_EQ(channel->Open(), Platform::kIoResult_Success);
        EXPECT_EQ(rig.camera.Ping(2, 0, 0x5A, kBound), PingResult::Replied) << int(exponent);
        const Journal journal = rig.camera.Snapshot();
        EXPECT_TRUE(ErrorCodesOn(journal, 2).empty()) << int(exponent);
        EXPECT_TRUE(channel->IsOpen()) << int(exponent);
        // The host's own replies must keep the alignment too. The Ping above was answered, so
        // there is a reply to look at.
        for (const ReceivedPacket& reply : ReceivedOn(journal, 2, PacketType::PingReply))
            EXPECT_FALSE(reply.misaligned) << int(exponent);
    }
}

TEST(ChannelTrafficTest, CameraClosingTheChannelEndsAPendingRead)
{
    // Declared before the rig, so it is destroyed after it and captures the log for the
    // transport's whole life.
    LogCapture log;
    CameraRig rig;
    std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
    ASSERT_EQ(channel->Open(), Platform::kIoResult_Success);
    std::vector<uint8_t> buffer(10);
    // The read has no time limit and no data is sent, so only the close can end it.
    std::future<EnumIoResult> read = std::async(std::launch::async, [&] {
        return channel->Read(buffer.data(), u32(buffer.size()), kNoAbort, nullptr, Platform::kInfiniteTimeout);
    });
    // Nothing waits for the reader to be inside Read first. Closed is the expected result whether
    // the request arrives before or during the call.
    ASSERT_EQ(rig.camera.SendCloseRequest(2, 0), LinkResult::Ok);
    EXPECT_EQ(read.get(), Platform::kIoResult_Closed);
    EXPECT_TRUE(rig.camera.WaitForChannelState(2, 0, CameraChannelState::Closed, kBound));
    // Neither the read's result nor the camera's state tells that the host has finished its own
    // side, so its state is awaited separately.
    EXPECT_TRUE(WaitUntil([&] { return channel->GetState() == kChannelState_Closed; }));
    EXPECT_FALSE(channel->IsOpen());
    EXPECT_EQ(log.Count(L"Vyx channel 2.0 state Open -> CloseReceive"), 1u);
    EXPECT_EQ(log.Count(L"Vyx channel 2.0 sending CloseReply"), 1u);
    // Open again from there.
    EXPECT_EQ(channel->Open(), Platform::kIoResult_Success);
}

// Both sides close at once: the camera's CloseRequest reaches the host before the CloseReply to the
// host's own. The host answers it, so the camera is not left waiting, and still waits for its reply.
TEST(ChannelTrafficTest, CrossingCloseRequestsAreAnsweredWhileTheHostWaitsForItsReply)
{
    // The camera end is driven by hand because the order matters here: its CloseRequest has to go
    // out before its CloseReply.
    RawCameraRig rig;
    RawCamera& camera = rig.camera;
    std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
    // Open blocks until the reply arrives, so it runs on another thread while this one plays the
    // camera.
    std::future<EnumIoResult> open = std::async(std::launch::async, [&] { return channel->Open(); });
    ASSERT_EQ(HeaderOf(camera.Receive()).packetType, uint8_t(PacketType::OpenRequest));
    OpenReplyPacket accepted;
    accepted.channel = 2;
    accepted.maxPayloadLength = 1024;
    // Version 1.1 is what MakeChannel asks for with 0x0101.
    accepted.protocolVersion = VersionWord(1, 1);
    ASSERT_EQ(camera.Send(EncodeOpenReply(accepted)), LinkResult::Ok);
    ASSERT_EQ(open.get(), Platform::kIoResult_Success);

    std::future<void> close = std::async(std::launch::async, [&] { channel->Close(); });
    ASSERT_EQ(HeaderOf(camera.Receive()).packetType, uint8_t(PacketType::CloseRequest));
    // One packet description, channel 2.0, serves both the camera's request and its later reply.
    const ClosePacket close20{2, 0, 0};
    ASSERT_EQ(camera.Send(EncodeCloseRequest(close20)), LinkResult::Ok);
    const std::vector<uint8_t> answer = camera.Receive();
    ASSERT_FALSE(answer.empty()) << "the camera's CloseRequest went unanswered";
    EXPECT_EQ(HeaderOf(answer).packetType, uint8_t(PacketType::CloseReply));
    EXPECT_EQ(HeaderOf(answer).channel, 2);
    EXPECT_EQ(channel->GetState(), kChannelState_CloseSend) << "the host's own request still awaits its reply";
    // A wait of zero only polls: Close must still be blocked after the host has answered the
    // camera's request.
    EXPECT_NE(close.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

    ASSERT_EQ(camera.Send(EncodeCloseReply(close20)), LinkResult::Ok);
    ASSERT_EQ(close.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(channel->GetState(), kChannelState_Closed);
    // The CloseReply ends the exchange. An answer to it, or a second reply to the camera's
    // request, would break the silence.
    EXPECT_TRUE(camera.Silent(std::chrono::milliseconds(20))) << "nothing more for the closed channel";
}

TEST(ChannelTrafficTest, PacketsForUnknownChannelsAreAnsweredAndTheOthersGoOn)
{
    CameraRig rig;
    std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
    ASSERT_EQ(channel->Open(), Platform::kIoResult_Success);
    const std::vector<uint8_t> payload = Pattern(200);
    // 3.0 is the camera's but has no channel on the host; 9.0 is nobody's.
    ASSERT_EQ(rig.camera.SendRawPacket(1, EncodeData(9, 0, payload.data(), payload.size())), LinkResult::Ok);
    ASSERT_EQ(rig.camera.SendData(3, 0, payload), LinkResult::Ok);
    // Both answers are awaited together, since the order in which they arrive is not part of the
    // test.
    ASSERT_TRUE(rig.camera.WaitFor(
        [](const Journal& journal) { return ErrorCodesOn(journal, 9).size() == 1 && ErrorCodesOn(journal, 3).size() == 1; },
        kBound));
    const Journal journal = rig.camera.Snapshot();
    // Code 4 is the one the host's log words as "Unsupported channel/sub-channel" when it receives
    // it.
    EXPECT_EQ(ErrorCodesOn(journal, 9), std::vector<uint8_t>{4});
    EXPECT_EQ(ErrorCodesOn(journal, 3), std::vector<uint8_t>{4});
    // This ping travels behind the two refused packets on the same pipe. Its reply shows that
    // their 200-byte payloads were consumed whole and the next header was found.
    EXPECT_EQ(rig.camera.Ping(2, 0, 0x11, kBound), PingResult::Replied);
    EXPECT_TRUE(channel->IsOpen());
}

// What each state does with packets it does not take: which ErrorReply goes back and whether the
// channel then closes.
TEST(ChannelTrafficTest, PacketsTheStateDoesNotTakeAreAnsweredAsTheTableSays)
{
    // Builds a packet of header and padding only, with no payload, for channel 2.0. Only the type
    // differs between the cases that use it.
    auto control = [](PacketType type) {
        PacketHeader header;
        header.packetType = uint8_t(type);
        header.channel = 2;
        header.paddingLength = 240;
        return EncodeRaw(header, nullptr, 0);
    };
    PacketHeader longPing;
    longPing.packetType = uint8_t(PacketType::PingRequest);
    longPing.channel = 2;
    // 8 payload bytes and 16 of padding, with the 16-byte header, make the 40 bytes named in the
    // table, a size the host refuses for a ping.
    longPing.payloadLength = 8;
    longPing.paddingLength = 16;
    const std::vector<uint8_t> pingPayload(8, 0x01);
    PacketHeader unknown;
    unknown.packetType = 0x05;
    unknown.channel = 2;

    struct Case {
        const char* what;
        bool open;
        std::vector<uint8_t> packet;
        // The ErrorReply codes the host must send back, in order; empty means that it must send
        // none.
        std::vector<uint8_t> codes;
        // Whether the host then closes the channel with a CloseRequest of its own. In the table
        // every packet sent to an open channel does this, and none sent to a closed one.
        bool closes;
    } cases[] = {
        {"OpenRequest when open", true, control(PacketType::OpenRequest), {2}, true},
        {"OpenReply when open", true, control(PacketType::OpenReply), {3}, true},
        {"CloseReply when open", true, control(PacketType::CloseReply), {3}, true},
        {"unknown type when open", true, EncodeRaw(unknown, nullptr, 0), {2}, true},
        {"ping of 40 bytes when open", true, EncodeRaw(longPing, pingPayload.data(), pingPayload.size()), {1}, true},
        {"ErrorReply 3 when open", true, EncodeErrorReply(ErrorReplyPacket{2, 0, 0, 3, 0}), {}, true},
        {"Data when closed", false, EncodeData(2, 0, reinterpret_cast<const uint8_t*>("abc"), 3), {3}, false},
        {"PingRequest when closed", false, EncodePingRequest(PingPacket{2, 0, 0, 1, {}}), {3}, false},
        {"OpenRequest when closed", false, control(PacketType::OpenRequest), {2}, false},
    };
    for (const Case& c : cases) {
        // A new rig for each case, so a channel closed by one packet does not affect the next.
        CameraRig rig;
        std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
        if (c.open) {
            ASSERT_EQ(channel->Open(), Platform::kIoResult_Success) << c.what;
        } else {
            // The channel has not been opened. Waiting for Closed makes sure that the packet meets
            // that state and not an earlier one.
            ASSERT_TRUE(WaitUntil([&] { return channel->GetState() == kChannelState_Closed; }));
        }
        const uint64_t from = rig.camera.Snapshot().receivedTotal;
        ASSERT_EQ(rig.camera.SendRawPacket(1, c.packet), LinkResult::Ok) << c.what;
        if (c.closes) {
            EXPECT_TRUE(rig.camera.WaitForChannelState(2, 0, CameraChannelState::Closed, kBound));
        }
        // With no code expected this holds at once, and the waits for the close do the work. More
        // codes than expected also end the wait; the exact comparison below then fails.
        EXPECT_TRUE(rig.camera.WaitFor(
            [&](const Journal& journal) { return ErrorCodesOn(journal, 2, from).size() >= c.codes.size(); }, kBound));
        if (c.closes) {
            EXPECT_TRUE(WaitUntil([&] { return channel->GetState() == kChannelState_Closed; })) << c.what;
        }
        const Journal journal = rig.camera.Snapshot();
        EXPECT_EQ(ErrorCodesOn(journal, 2, from), c.codes) << c.what;
        // Exactly one CloseRequest when the channel closes: a second would be as wrong as none.
        EXPECT_EQ(ReceivedOn(journal, 2, PacketType::CloseRequest, from).size(), c.closes ? 1u : 0u) << c.what;
    }
}

TEST(ChannelTrafficTest, ErrorReply4ClosesWithoutACloseRequestAndNullIsSilent)
{
    LogCapture log;
    CameraRig rig;
    std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
    ASSERT_EQ(channel->Open(), Platform::kIoResult_Success);
    const uint64_t from = rig.camera.Snapshot().receivedTotal;
    ASSERT_EQ(rig.camera.SendRawPacket(1, EncodeNull(2, 0, 100)), LinkResult::Ok);
    // The ping follows the Null packet on the same pipe, so once it is answered the Null has been
    // dealt with and the two checks for silence below mean something.
    EXPECT_EQ(rig.camera.Ping(2, 0, 0x22, kBound), PingResult::Replied);
    EXPECT_EQ(log.Count(L"Null"), 0u) << "a Null packet is neither logged";
    EXPECT_TRUE(ErrorCodesOn(rig.camera.Snapshot(), 2, from).empty()) << "nor answered";

    ASSERT_EQ(rig.camera.SendRawPacket(1, EncodeErrorReply(ErrorReplyPacket{2, 0, 0, 4, 0})), LinkResult::Ok);
    EXPECT_TRUE(WaitUntil([&] { return channel->GetState() == kChannelState_Closed; }));
    EXPECT_EQ(log.Count(L"Error: Vyx channel 2.0 received ErrorReply: 4 - Unsupported channel/sub-channel."), 1u);
    // Unlike ErrorReply 3 in the table above, code 4 says that the camera does not know the
    // channel, so there is nothing to ask it to close.
    EXPECT_TRUE(ReceivedOn(rig.camera.Snapshot(), 2, PacketType::CloseRequest, from).empty());
}

// A channel that went Offline after a failed write stays registered; it takes every packet and drops
// it unanswered, so that the other channels on its pipe keep receiving.
TEST(ChannelTrafficTest, OfflineChannelDropsItsPacketsAndTheOthersOnThePipeGoOn)
{
    CameraRig rig;
    std::unique_ptr<Channel> two = MakeChannel(rig.Transport(), 2);
    std::unique_ptr<Channel> three = MakeChannel(rig.Transport(), 3);
    ASSERT_EQ(two->Open(), Platform::kIoResult_Success);
    ASSERT_EQ(three->Open(), Platform::kIoResult_Success);

    // The next write on the pipe is the host's PingReply to the packet sent below. Only that one
    // fails; later writes go through, so channel 2.0's silence afterwards cannot come from the
    // pipe.
    rig.rig.pipe->FailNextWrites(1);
    // Sent raw because no reply will come back to wait for.
    ASSERT_EQ(rig.camera.SendRawPacket(1, EncodePingRequest(PingPacket{2, 0, 0, 0x01, {}})), LinkResult::Ok);
    ASSERT_TRUE(WaitUntil([&] { return two->GetState() == kChannelState_Offline; }));
    EXPECT_TRUE(rig.Transport().GetChannelSettings(2, 0).registered);
    // Offline is final for this channel object: opening it again reports Disconnected.
    EXPECT_EQ(two->Open(), Platform::kIoResult_Disconnected);

    const uint64_t from = rig.camera.Snapshot().receivedTotal;
    const std::vector<uint8_t> payload = Pattern(50);
    // Both kinds would draw a packet from a channel that was merely closed: an ErrorReply with
    // code 3, as the table above shows.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rig.camera.SendRawPacket(1, EncodeData(2, 0, payload.data(), payload.size())), LinkResult::Ok);
        ASSERT_EQ(rig.camera.SendRawPacket(1, EncodePingRequest(PingPacket{2, 0, 0, uint8_t(i), {}})), LinkResult::Ok);
    }
    // Channel 3.0's ping queues behind the six packets for 2.0. Its reply shows that they were
    // taken off the pipe, so the journal can be judged.
    EXPECT_EQ(rig.camera.Ping(3, 0, 0x33, kBound), PingResult::Replied);
    std::vector<u8> data(10);
    ASSERT_EQ(rig.camera.SendData(3, 0, payload), LinkResult::Ok);
    EXPECT_EQ(three->Read(data.data(), u32(data.size()), kNoAbort, nullptr, kBoundMs), Platform::kIoResult_Success);

    const Journal journal = rig.camera.Snapshot();
    // Replies on channel 3.0 are allowed, and so are the packets with which 2.0 was opened, which
    // lie before from.
    for (const ReceivedPacket& packet : journal.received)
        EXPECT_FALSE(packet.index >= from && packet.header.channel == 2) << PacketTypeText(packet.header.packetType);
}

TEST(ChannelTrafficTest, DataPacketsServeReadsAcrossTheirBoundaries)
{
    CameraRig rig;
    std::unique_ptr<Channel> channel = MakeChannel(rig.Transport(), 2);
    ASSERT_EQ(channel->Open(), Platform::kIoResult_Success);
    const std::vector<uint8_t> bytes = Pattern(600);
    // 600 bytes in packets of 300 make two Data packets.
    ASSERT_EQ(rig.camera.SendData(2, 0, bytes, 300), LinkResult::Ok);
    std::vector<uint8_t> got(600);
    u32 read = 0;
    // The first read leaves 284 bytes of the first packet over. They must be kept for the next
    // read and not dropped with the packet.
    ASSERT_EQ(channel->Read(got.data(), 16, kNoAbort, &read, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(read, 16u);
    ASSERT_EQ(channel->Read(got.data() + 16, 284, kNoAbort, &read, kBoundMs), Platform::kIoResult_Success);
    // 16 and 284 used up the first packet, so this read starts exactly at the second. A byte lost
    // or repeated at either seam would shift the pattern and fail the comparison.
    ASSERT_EQ(channel->Read(got.data() + 300, 300, kNoAbort, &read, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(got, bytes);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
