// The virtual camera on open channels and under faults: pings both ways, closing both ways, Data in
// and out with its handler hook, malformed packets, lost links and its own clean shutdown.
#include "CameraWireGolden.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>

using namespace Ovrel::Vyx::Testing;
using namespace std::chrono_literals;

namespace {

// The decode result is dropped, so a header with a wrong sync word or length can still be
// inspected or handed to ValidateHeader. Callers must check a field themselves, because a failed
// decode is not reported.
PacketHeader HeaderOf(const std::vector<uint8_t>& bytes)
{
    PacketHeader header;
    header.packetType = 0xEE;  // stays when nothing arrived
    DecodeHeader(bytes.data(), bytes.size(), header);
    return header;
}

// A counting pattern starting at first; it wraps at 256, so Bytes(3000) repeats itself.
std::vector<uint8_t> Bytes(std::size_t count, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Records the hook calls and answers every Data payload with "ack".
class RecordingHandler : public ChannelHandler {
public:
    // Turns the version word into text, so a channel opened with 2.1 is recorded as "opened 2.1"
    // and tests can compare the whole call list in order.
    void OnOpened(const ChannelContext& context) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("opened " + std::to_string(VersionMajor(context.negotiatedVersion)) + "." +
                          std::to_string(VersionMinor(context.negotiatedVersion)));
    }
    // Records the call in an inner scope and sends afterwards, so the mutex is not held while the
    // code is inside the camera. Holding it there would tie this lock to whatever Send takes or
    // waits for.
    void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back("data " + std::to_string(size));
            m_data.insert(m_data.end(), data, data + size);
        }
        // An array of single characters has no terminator, so sizeof gives exactly the 3 bytes to
        // send.
        const uint8_t ack[] = {'a', 'c', 'k'};
        context.Send(ack, sizeof ack);
    }
    void OnClosed(const ChannelContext&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("closed");
    }
    // Returns a copy made under the lock, so the test can compare it while hooks on another thread
    // go on recording.
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<uint8_t> m_data;
};

// Throws an int and not a std::exception, so just a catch-all can stop it. The open and close
// hooks keep their inherited behaviour, which limits the throw to Data.
class ThrowingHandler : public ChannelHandler {
public:
    void OnData(const ChannelContext&, const uint8_t*, std::size_t) override { throw 42; }
};

} // namespace

TEST_F(VirtualCameraFixture, AnswersPingRequestsOnOpenChannelsOnly)
{
    PingPacket ping;
    ping.token = 0x5A;
    // Nothing has been opened yet, so the ping is refused with an ErrorReply and the link stays
    // usable for the steps below.
    ASSERT_EQ(host.Send(EncodePingRequest(ping)), LinkResult::Ok);
    ErrorReplyPacket error;
    std::vector<uint8_t> answer = host.Receive();
    ASSERT_EQ(DecodeErrorReply(answer.data(), answer.size(), error), WireStatus::Ok);
    EXPECT_EQ(error.code, uint8_t(ErrorReplyCode::ChannelNotOpen));

    Open(0, 0);
    ASSERT_EQ(host.Send(Golden::kPingRequest), LinkResult::Ok);
    EXPECT_EQ(host.Receive(), Golden::kPingReply);

    // Channel 2.0 asks the host for 16-byte multiples and sends multiples of 8 itself.
    Open(2, 0);
    ping.channel = 2;
    ping.token = 0x33;
    // With exponent 4 the host pads to multiples of 16: 16 bytes of header and 8 of payload make
    // 24, padded to 32.
    ASSERT_EQ(host.Send(EncodePingRequest(ping, 4)), LinkResult::Ok);
    answer = host.Receive();
    PingPacket reply;
    // The reply uses the camera's own exponent 3. Its 24 bytes are a multiple of 8 already, so no
    // padding is added.
    ASSERT_EQ(DecodePingReply(answer.data(), answer.size(), reply, 3), WireStatus::Ok);
    EXPECT_EQ(answer.size(), 24u);
    EXPECT_EQ(reply.token, 0x33);
    // An unpadded ping there has the wrong length.
    ASSERT_EQ(host.Send(EncodePingRequest(ping)), LinkResult::Ok);
    answer = host.Receive();
    ASSERT_EQ(DecodeErrorReply(answer.data(), answer.size(), error), WireStatus::Ok);
    // Without padding the ping is 24 bytes long, not a multiple of the 16 this channel asks for.
    EXPECT_EQ(error.code, uint8_t(ErrorReplyCode::InvalidPacketHeader));

    VirtualCameraFaults faults;
    faults.ignorePingRequests = true;
    camera.SetFaults(faults);
    ASSERT_EQ(host.Send(Golden::kPingRequest), LinkResult::Ok);
    // Silence is shown by a probe whose answer must be the next packet; a ping reply sent before
    // it would make this fail.
    EXPECT_TRUE(host.NextIsProbeAnswer());
}

// Each case plays the host's side of one camera ping: the camera's call waits on another thread
// while this one reads the request and sends the answer the case builds from it.
TEST_F(VirtualCameraFixture, PingsTheHostAndChecksTheReply)
{
    Open(0, 0);
    Open(2, 0);
    struct Case {
        const char* name;
        uint8_t channel;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>& request)> answer;  // empty: none
        PingResult expected;
    };
    // Builds an answer function for a given host exponent. The inner lambda copies the exponent
    // because it is called after echo has returned. The request decodes without an exponent even
    // on channel 2.0, since a 24-byte ping needs no padding to reach a multiple of 8.
    auto echo = [](uint8_t exponent) {
        return [exponent](const std::vector<uint8_t>& request) {
            PingPacket ping;
            EXPECT_EQ(DecodePingRequest(request.data(), request.size(), ping), WireStatus::Ok);
            return EncodePingReply(ping, exponent);
        };
    };
    const Case cases[] = {
        {"echoed", 0, echo(0), PingResult::Replied},
        {"echoed with the host's padding", 2, echo(4), PingResult::Replied},
        {"another token", 0,
         [](const std::vector<uint8_t>& request) {
             PingPacket ping;
             DecodePingRequest(request.data(), request.size(), ping);
             // Turns the token 0x77 into 0x78, so the reply is well formed but does not belong to
             // this request.
             ++ping.token;
             return EncodePingReply(ping);
         },
         PingResult::BadReply},
        {"non-zero payload bytes", 0,
         [](const std::vector<uint8_t>& request) {
             PingPacket ping;
             DecodePingRequest(request.data(), request.size(), ping);
             // The token still matches here; a non-zero byte in the rest of the payload is enough
             // to make the reply bad.
             ping.rest[6] = 1;
             return EncodePingReply(ping);
         },
         PingResult::BadReply},
        {"error reply", 0,
         [](const std::vector<uint8_t>& request) {
             // Built from the request's own header, so the error refers to the ping the camera is
             // waiting on.
             return EncodeErrorReplyFor(HeaderOf(request), ErrorReplyCode::InvalidTypeForState);
         },
         PingResult::ErrorReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ping blocks until a reply or the time limit, so it cannot run on the thread that has to
        // answer it. Capturing c by reference works because get() ends the call within the same
        // pass of the loop.
        auto ping = std::async(std::launch::async, [&] { return camera.Ping(c.channel, 0, 0x77, kTestBound); });
        const std::vector<uint8_t> request = host.Receive();
        PingPacket decoded;
        ASSERT_EQ(DecodePingRequest(request.data(), request.size(), decoded), WireStatus::Ok);
        EXPECT_EQ(decoded.channel, c.channel);
        EXPECT_EQ(decoded.token, 0x77);
        ASSERT_EQ(host.Send(c.answer(request)), LinkResult::Ok);
        EXPECT_EQ(ping.get(), c.expected);
    }
    // No answer within the time given.
    EXPECT_EQ(camera.Ping(0, 0, 0x78, 30ms), PingResult::NoReply);
    // The request did go out. Reading it here also takes it off the link, so it cannot be mistaken
    // for a later packet.
    EXPECT_FALSE(host.Receive().empty());
    EXPECT_EQ(camera.Ping(4, 2, 1, 30ms), PingResult::SendFailed);  // its pipe has no link
}

TEST_F(VirtualCameraFixture, ClosesOnRequestAndAsksToClose)
{
    Open(0, 0);
    ClosePacket close;
    ASSERT_EQ(host.Send(EncodeCloseRequest(close)), LinkResult::Ok);
    std::vector<uint8_t> answer = host.Receive();
    EXPECT_EQ(answer, EncodeCloseReply(close));
    // The camera works on its own thread, so the state is waited for instead of being read once
    // right after the reply.
    EXPECT_TRUE(camera.WaitForChannelState(0, 0, CameraChannelState::Closed, kTestBound));
    // Closed already: still answered.
    ASSERT_EQ(host.Send(EncodeCloseRequest(close)), LinkResult::Ok);
    EXPECT_EQ(host.Receive(), EncodeCloseReply(close));

    // The camera asks; the host's CloseReply closes.
    Open(0, 0);
    ASSERT_EQ(camera.SendCloseRequest(0, 0), LinkResult::Ok);
    // A single look is enough here: the state must be CloseSent when SendCloseRequest returns, and
    // it cannot move on before the host answers further down.
    EXPECT_EQ(camera.Snapshot().Channel(0, 0)->state, CameraChannelState::CloseSent);
    // The hand-written header gives 0x10 (16) as its own length and 0xF0 (240) as padding, which
    // add up to the 256 bytes of the packet.
    EXPECT_EQ(host.Receive(), Golden::Padded({0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0xF0}, 256));
    ASSERT_EQ(host.Send(EncodeCloseReply(close)), LinkResult::Ok);
    EXPECT_TRUE(camera.WaitForChannelState(0, 0, CameraChannelState::Closed, kTestBound));

    // Crossing requests: the camera answers the host's and is closed.
    Open(0, 0);
    ASSERT_EQ(camera.SendCloseRequest(0, 0), LinkResult::Ok);
    // The camera's own request has to be read first, or it would be taken for the answer to the
    // host's request.
    EXPECT_EQ(HeaderOf(host.Receive()).packetType, uint8_t(PacketType::CloseRequest));
    ASSERT_EQ(host.Send(EncodeCloseRequest(close)), LinkResult::Ok);
    // The host sends no CloseReply in this round. Its own CloseRequest has to be answered in
    // CloseSent and is enough to close the channel.
    EXPECT_EQ(host.Receive(), EncodeCloseReply(close));
    EXPECT_TRUE(camera.WaitForChannelState(0, 0, CameraChannelState::Closed, kTestBound));
}

TEST_F(VirtualCameraFixture, TakesDataOnOpenChannelsAndEchoesOnRequest)
{
    ErrorReplyPacket error;
    // Channel 2.0 is configured but not open, so the payload is refused and must not turn up in
    // the journal, which the last check confirms.
    ASSERT_EQ(host.Send(MakeDataPacket(2, 0, {1, 2, 3})), LinkResult::Ok);
    std::vector<uint8_t> answer = host.Receive();
    ASSERT_EQ(DecodeErrorReply(answer.data(), answer.size(), error), WireStatus::Ok);
    EXPECT_EQ(error.code, uint8_t(ErrorReplyCode::ChannelNotOpen));

    Open(0, 0);
    // Written out by hand so that the test does not lean on the encoder: payload length 3 at byte
    // 8, no padding, and 16 + 3 = 19 bytes in total.
    ASSERT_EQ(host.Send(Golden::Padded({0xAA, 0xBB, 0xCC, 0xDD, 0x02, 0x10, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x07, 0x08, 0x09},
                                       19)),
              LinkResult::Ok);
    ASSERT_EQ(host.Send(MakeDataPacket(0, 0, {})), LinkResult::Ok);  // empty: taken, nothing to hand on
    // Data gets no reply of its own. The probe also shows that both packets were dealt with before
    // echo is switched on, so neither is echoed.
    EXPECT_TRUE(host.NextIsProbeAnswer());
    camera.SetEcho(0, 0, true);
    ASSERT_EQ(host.Send(MakeDataPacket(0, 0, {10, 11})), LinkResult::Ok);
    EXPECT_EQ(host.Receive(), MakeDataPacket(0, 0, {10, 11}));

    const Journal journal = camera.Snapshot();
    // Payloads are appended in order of arrival, whether echoed or not: 7, 8, 9 from the first
    // packet, nothing from the empty one, then 10, 11.
    EXPECT_EQ(journal.Channel(0, 0)->dataReceived, (std::vector<uint8_t>{7, 8, 9, 10, 11}));
    EXPECT_TRUE(journal.Channel(2, 0)->dataReceived.empty());
}

TEST_F(VirtualCameraFixture, SendsDataInPacketsOfTheChosenSize)
{
    Open(0, 0);
    const std::vector<uint8_t> bytes = Bytes(1000);
    ASSERT_EQ(camera.SendData(0, 0, bytes, 240), LinkResult::Ok);
    std::vector<uint8_t> collected;
    // 1000 bytes in pieces of 240 give four full packets and a last one of 40.
    for (std::size_t expected : {240, 240, 240, 240, 40}) {
        const std::vector<uint8_t> packet = host.Receive();
        PayloadView view;
        ASSERT_EQ(DecodeData(packet.data(), packet.size(), view), WireStatus::Ok);
        EXPECT_EQ(view.payloadLength, expected);
        EXPECT_EQ(view.header.paddingLength, 0);
        // Joining the payloads and comparing them with the source shows that splitting neither
        // loses nor reorders bytes.
        collected.insert(collected.end(), view.payload, view.payload + view.payloadLength);
    }
    EXPECT_EQ(collected, bytes);

    // 2.0: the camera's own exponent 3 pads to multiples of 8.
    Open(2, 0);
    ASSERT_EQ(camera.SendData(2, 0, Bytes(21), 10), LinkResult::Ok);
    // The 21 bytes split into 10, 10 and 1. With the 16-byte header that is 26, 26 and 17, padded
    // to 32, 32 and 24.
    for (std::size_t expected : {32, 32, 24})
        EXPECT_EQ(host.Receive().size(), expected);

    // Without a size: the largest payload the host's OpenRequest offered (65535).
    const std::vector<uint8_t> big = Bytes(70000, 3);
    ASSERT_EQ(camera.SendData(0, 0, big), LinkResult::Ok);
    std::vector<uint8_t> first = host.Receive();
    std::vector<uint8_t> second = host.Receive();
    EXPECT_EQ(HeaderOf(first).payloadLength, 65535);
    // The remaining 4465 bytes go into a second packet, since the first is already at the agreed
    // limit.
    EXPECT_EQ(HeaderOf(second).payloadLength, 70000 - 65535);
    EXPECT_EQ(camera.SendData(4, 2, bytes), LinkResult::Closed);  // its pipe has no link
}

TEST_F(VirtualCameraFixture, HandlerHookSeesOpenDataCloseAndMayAnswer)
{
    auto handler = std::make_shared<RecordingHandler>();
    camera.SetChannelHandler(0, 0, handler);
    // 2.1 is the highest version this channel supports. The default 1.0 would not show that the
    // negotiated version reaches the hook.
    Open(0, 0, VersionWord(2, 1));
    ASSERT_EQ(host.Send(MakeDataPacket(0, 0, Bytes(5))), LinkResult::Ok);
    const std::vector<uint8_t> ack = {'a', 'c', 'k'};
    // The hook's answer leaves as an ordinary Data packet on the same channel.
    EXPECT_EQ(host.Receive(), MakeDataPacket(0, 0, ack));
    ASSERT_EQ(host.Send(EncodeCloseRequest(ClosePacket())), LinkResult::Ok);
    EXPECT_EQ(HeaderOf(host.Receive()).packetType, uint8_t(PacketType::CloseReply));
    // The CloseReply alone does not prove that OnClosed has run. Once the probe is answered, the
    // camera has finished with the close, and the call list can be compared.
    EXPECT_TRUE(host.NextIsProbeAnswer());
    EXPECT_EQ(handler->Calls(), (std::vector<std::string>{"opened 2.1", "data 5", "closed"}));

    // A handler that throws is counted and the camera carries on.
    camera.SetChannelHandler(0, 0, std::make_shared<ThrowingHandler>());
    // The new handler was set while the channel was closed, so this open starts it afresh.
    Open(0, 0);
    ASSERT_EQ(host.Send(MakeDataPacket(0, 0, Bytes(2))), LinkResult::Ok);
    // The link still answers after the exception, which therefore must not escape the camera's
    // thread; there it would end the whole process.
    EXPECT_TRUE(host.NextIsProbeAnswer());
    EXPECT_EQ(camera.Snapshot().handlerErrors, 1u);
}

// Sends a row of packets over one open channel and checks either the error code or the silence
// that follows. A case that closed the channel or dropped the link would upset those after it, and
// the final state check covers the last ones.
TEST_F(VirtualCameraFixture, AnswersMalformedAndUnexpectedPackets)
{
    Open(0, 0);
    PacketHeader unknownType;
    unknownType.packetType = 0x05;
    PacketHeader shortClose;
    shortClose.packetType = uint8_t(PacketType::CloseRequest);
    // 16 + 8 = 24 bytes: a valid header, but not the 256 bytes of a close packet.
    shortClose.paddingLength = 8;  // 24 bytes
    PacketHeader shortOpen;
    shortOpen.packetType = uint8_t(PacketType::OpenRequest);
    // 16 + 49 + 191 = 256, so the total size is right and the refusal can come just from the
    // payload being too short.
    shortOpen.payloadLength = 49;
    shortOpen.paddingLength = 191;
    PacketHeader unknownChannel;
    unknownChannel.packetType = uint8_t(PacketType::Null);
    // Channel 9 is not in the scenario.
    unknownChannel.channel = 9;
    unknownChannel.sequenceNumber = 0x21;
    OpenReplyPacket openReply;
    ErrorReplyPacket errorOnUnknown;
    // Unlike a Null for the same unknown channel, an ErrorReply gets no answer. If errors were
    // answered with errors, two peers could keep that up without end.
    errorOnUnknown.channel = 9;
    PingPacket unaskedPingReply;

    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        // An int and not a uint8_t, so that -1 can stand beside the real codes.
        int errorCode;  // -1: no answer
    };
    const Case cases[] = {
        {"unknown packet type", EncodeRaw(unknownType, nullptr, 0), 2},
        {"control packet of 24 bytes", EncodeRaw(shortClose, nullptr, 0), 1},
        {"OpenRequest without room for its fields", EncodeRaw(shortOpen, nullptr, 49), 8},
        {"OpenReply from the host", EncodeOpenReply(openReply), 2},
        {"ErrorReply for an unknown channel", EncodeErrorReply(errorOnUnknown), -1},
        {"unasked PingReply", EncodePingReply(unaskedPingReply), -1},
        {"Null", EncodeNull(0, 0, 40), -1},
        {"CloseReply nobody asked for", EncodeCloseReply(ClosePacket()), -1},
        {"ErrorReply", EncodeErrorReply(ErrorReplyPacket()), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host.Send(c.packet), LinkResult::Ok);
        if (c.errorCode < 0) {
            // The probe keeps the cases apart as well: it is answered before the next packet goes
            // out, so a late answer cannot be credited to the wrong case.
            EXPECT_TRUE(host.NextIsProbeAnswer());
            continue;
        }
        const std::vector<uint8_t> answer = host.Receive();
        ErrorReplyPacket error;
        ASSERT_EQ(DecodeErrorReply(answer.data(), answer.size(), error), WireStatus::Ok);
        EXPECT_EQ(error.code, c.errorCode);
    }
    // The unknown channel's ErrorReply carries its numbers and sequence number: the golden one.
    ASSERT_EQ(host.Send(EncodeRaw(unknownChannel, nullptr, 0)), LinkResult::Ok);
    EXPECT_EQ(host.Receive(), Golden::kErrorReply);
    // None of this disturbed the open channel.
    EXPECT_EQ(camera.Snapshot().Channel(0, 0)->state, CameraChannelState::Open);
}

TEST_F(VirtualCameraFixture, RecordsPacketsTheHostFailedToAlign)
{
    Open(2, 0);  // host exponent 4
    // Exponent 0 leaves the packet at 16 + 5 = 21 bytes; with exponent 4 the same payload is
    // padded to 32 in the next send.
    ASSERT_EQ(host.Send(MakeDataPacket(2, 0, Bytes(5))), LinkResult::Ok);     // 21 bytes
    ASSERT_EQ(host.Send(MakeDataPacket(2, 0, Bytes(5), 4)), LinkResult::Ok);  // 32 bytes
    ASSERT_EQ(host.Send(EncodeCloseRequest({2, 0, 0})), LinkResult::Ok);      // 256 bytes
    // Reading the CloseReply first makes sure that the packets before it are in the journal when
    // the snapshot is taken.
    EXPECT_EQ(HeaderOf(host.Receive()).packetType, uint8_t(PacketType::CloseReply));
    const Journal journal = camera.Snapshot();
    // One OpenRequest, two Data packets and one CloseRequest; the indexes below rely on this
    // order.
    ASSERT_EQ(journal.received.size(), 4u);
    EXPECT_FALSE(journal.received[0].misaligned);  // the OpenRequest
    EXPECT_TRUE(journal.received[1].misaligned);   // 21 bytes: taken, but recorded
    EXPECT_FALSE(journal.received[2].misaligned);
    EXPECT_FALSE(journal.received[3].misaligned);
    // Both payloads are kept, so a missing alignment is noted without costing data.
    EXPECT_EQ(journal.Channel(2, 0)->dataReceived, (std::vector<uint8_t>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
}

TEST_F(VirtualCameraFixture, FollowsPacketsThatArriveInPieces)
{
    // At most 3 bytes per read means at least six reads for a 16-byte header and over a thousand
    // for the 3016-byte Data packet, so the camera has to carry partial packets from one read to
    // the next.
    link.CameraEnd()->SetMaxReadChunk(3);
    Open(0, 0);
    ASSERT_EQ(host.Send(Golden::kPingRequest), LinkResult::Ok);
    EXPECT_EQ(host.Receive(), Golden::kPingReply);
    const std::vector<uint8_t> payload = Bytes(3000);
    ASSERT_EQ(host.Send(MakeDataPacket(0, 0, payload)), LinkResult::Ok);
    EXPECT_TRUE(host.NextIsProbeAnswer());
    EXPECT_EQ(camera.Snapshot().Channel(0, 0)->dataReceived, payload);
}

TEST_F(VirtualCameraFixture, ABadHeaderFromTheHostEndsTheLink)
{
    // The first four bytes are the sync word, which packets share, so the rest of another packet
    // can follow them. The header reaches the camera in two sends and has to be put together
    // before it can be judged.
    ASSERT_EQ(host.Send(std::vector<uint8_t>(Golden::kData.begin(), Golden::kData.begin() + 4)), LinkResult::Ok);
    std::vector<uint8_t> bad = Golden::kNull;
    bad[5] = 12;  // headerLength not a multiple of 8
    ASSERT_EQ(host.Send(std::vector<uint8_t>(bad.begin() + 4, bad.end())), LinkResult::Ok);
    // No ErrorReply comes back. With a wrong header length there is no telling where the next
    // packet starts, so the link is given up.
    EXPECT_TRUE(host.Receive().empty());
    EXPECT_EQ(host.LastResult(), LinkResult::Disconnected);
    // The host may see the cut before the journal shows it, so the pipe's state is waited for.
    ASSERT_TRUE(camera.WaitFor([](const Journal& j) { return !j.pipes.at(1).attached; }, kTestBound));
    const Journal journal = camera.Snapshot();
    EXPECT_TRUE(journal.pipes.at(1).badHeaderSeen);
    ASSERT_EQ(journal.received.size(), 1u);
    EXPECT_FALSE(journal.received[0].headerValid);
    // The 16 header bytes are recorded as they arrived, although they were rejected.
    EXPECT_EQ(journal.received[0].bytes.size(), 16u);
}

TEST_F(VirtualCameraFixture, ReplyFaults)
{
    VirtualCameraFaults faults;
    faults.malformedNextReply = MalformedHeader::BadSyncWord;
    camera.SetFaults(faults);
    ASSERT_EQ(host.Send(EncodeOpenRequest(MakeOpenRequest(0, 0, VersionWord(1, 0), kCode))), LinkResult::Ok);
    std::vector<uint8_t> answer = host.Receive();
    // The malformed reply is a bare 16-byte header in place of the full OpenReply.
    ASSERT_EQ(answer.size(), 16u);
    EXPECT_EQ(ValidateHeader(HeaderOf(answer)), WireStatus::BadSyncWord);
    // The camera clears this fault once it has been used, so it need not be switched off by hand.
    EXPECT_FALSE(camera.GetFaults().malformedNextReply.has_value());  // one reply only
    EXPECT_TRUE(host.NextIsProbeAnswer());

    // SetFaults takes a whole set, so starting from a fresh one keeps earlier faults out of the
    // next step.
    faults = VirtualCameraFaults();
    faults.unknownTypeNextReply = 0x42;
    camera.SetFaults(faults);
    ASSERT_EQ(host.Send(EncodeOpenRequest(MakeOpenRequest(0, 0, VersionWord(1, 0), kCode))), LinkResult::Ok);
    answer = host.Receive();
    EXPECT_EQ(HeaderOf(answer).packetType, 0x42);
    // Just the type is replaced; the packet keeps the full size of an OpenReply.
    EXPECT_EQ(answer.size(), 256u);

    faults = VirtualCameraFaults();
    faults.replyDelay = 40ms;
    camera.SetFaults(faults);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(host.Send(Golden::kPingRequest), LinkResult::Ok);
    // Getting a PingReply and not an error shows that 0.0 is open, although both of its
    // OpenReplies were spoilt.
    EXPECT_EQ(host.Receive(), Golden::kPingReply);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 38ms);
}

TEST_F(VirtualCameraFixture, DropsTheLinkAfterTheChosenNumberOfPackets)
{
    auto handler = std::make_shared<RecordingHandler>();
    camera.SetChannelHandler(0, 0, handler);
    VirtualCameraFaults faults;
    // The OpenRequest is the first packet and the ping the second, so the link goes after the ping
    // has been answered.
    faults.dropLinkAfterPackets = 2;
    camera.SetFaults(faults);
    Open(0, 0);
    ASSERT_EQ(host.Send(Golden::kPingRequest), LinkResult::Ok);
    EXPECT_EQ(host.Receive(), Golden::kPingReply);  // the second packet is still answered
    EXPECT_TRUE(host.Receive().empty());
    EXPECT_EQ(host.LastResult(), LinkResult::Disconnected);
    ASSERT_TRUE(camera.WaitFor([](const Journal& j) { return !j.pipes.at(1).attached; }, kTestBound));
    const Journal journal = camera.Snapshot();
    EXPECT_TRUE(journal.pipes.at(1).droppedByFault);
    EXPECT_EQ(journal.Channel(0, 0)->state, CameraChannelState::Closed);
    // The hook list is read without a wait of its own, so OnClosed must have run before the pipe
    // shows as detached.
    EXPECT_EQ(handler->Calls(), (std::vector<std::string>{"opened 1.0", "closed"}));
}

TEST_F(VirtualCameraFixture, ALostLinkClosesItsChannelsAndANewOneServesThePipe)
{
    auto handler = std::make_shared<RecordingHandler>();
    camera.SetChannelHandler(2, 0, handler);
    Open(0, 0);
    Open(2, 0);
    link.Disconnect();
    // The three conditions are tested on one journal, so they have to hold together and not merely
    // one after another.
    ASSERT_TRUE(camera.WaitFor(
        [](const Journal& j) {
            return !j.pipes.at(1).attached && j.Channel(0, 0)->state == CameraChannelState::Closed &&
                   j.Channel(2, 0)->state == CameraChannelState::Closed;
        },
        kTestBound));
    EXPECT_EQ(camera.Snapshot().pipes.at(1).endResult, LinkResult::Disconnected);
    // The handler is set on 2.0, so it sees one open and one close; a lost link reports the close
    // just as a requested one does.
    EXPECT_EQ(handler->Calls(), (std::vector<std::string>{"opened 1.0", "closed"}));

    MemoryLink again;
    camera.AttachLink(1, again.CameraEnd());
    TestHost host2(again.HostEnd());
    // The channel was closed along with the old link, so the new one begins with an open like a
    // first connection.
    ASSERT_EQ(host2.Send(EncodeOpenRequest(MakeOpenRequest(0, 0, VersionWord(1, 0), kCode))), LinkResult::Ok);
    OpenReplyPacket reply;
    const std::vector<uint8_t> answer = host2.Receive();
    ASSERT_EQ(DecodeOpenReply(answer.data(), answer.size(), reply), WireStatus::Ok);
    EXPECT_EQ(reply.status, 0);

    // Dropping by hand: the host sees the link go.
    camera.DropLink(1);
    EXPECT_TRUE(host2.Receive().empty());
    EXPECT_EQ(host2.LastResult(), LinkResult::Disconnected);
    // Checked without waiting: the pipe must already be detached when DropLink returns.
    EXPECT_FALSE(camera.Snapshot().pipes.at(1).attached);
}

TEST_F(VirtualCameraFixture, SendsMalformedAndUnknownPacketsOnRequest)
{
    // Works without an open channel, since the packet is a bare header: 0x10 gives a length of 16
    // and the rest is zero.
    ASSERT_EQ(camera.SendUnknownPacketType(0, 0, 0x42), LinkResult::Ok);
    EXPECT_EQ(host.Receive(),
              (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0x42, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    struct Case {
        MalformedHeader kind;
        WireStatus status;
    };
    for (const Case& c : {Case{MalformedHeader::BadSyncWord, WireStatus::BadSyncWord},
                          Case{MalformedHeader::HeaderLengthNotMultipleOf8, WireStatus::BadHeaderLength},
                          Case{MalformedHeader::HeaderLengthTooSmall, WireStatus::BadHeaderLength}}) {
        // Takes a pipe number, not a channel, because a broken header belongs to no channel.
        ASSERT_EQ(camera.SendMalformedHeader(1, c.kind), LinkResult::Ok);
        const std::vector<uint8_t> bytes = host.Receive();
        ASSERT_EQ(bytes.size(), 16u);
        EXPECT_EQ(ValidateHeader(HeaderOf(bytes)), c.status);
    }
    EXPECT_EQ(camera.SendRawPacket(1, Golden::kNull), LinkResult::Ok);
    EXPECT_EQ(host.Receive(), Golden::kNull);
    // The scenario has no pipe 7, so the call reports Closed and leaves nothing in the journal.
    EXPECT_EQ(camera.SendRawPacket(7, Golden::kNull), LinkResult::Closed);
    // One unknown type, three malformed headers and one raw packet.
    EXPECT_EQ(camera.Snapshot().sent.size(), 5u);
}

// Uses no fixture, because the camera has to be destroyed in the middle of the test; the
// unique_ptr makes that moment explicit.
TEST(VirtualCameraLife, DestructionEndsPromptlyEvenWhileAReplyIsDelayed)
{
    Scenario scenario;
    scenario.channels = {ChannelConfig()};
    auto camera = std::make_unique<VirtualCamera>(scenario);
    MemoryLink link;
    camera->AttachLink(1, link.CameraEnd());
    VirtualCameraFaults faults;
    faults.replyDelay = std::chrono::hours(1);
    camera->SetFaults(faults);
    TestHost host(link.HostEnd());
    ASSERT_EQ(host.Send(EncodeOpenRequest(OpenRequestPacket())), LinkResult::Ok);
    // Once the request is recorded, its reply is what the one-hour delay holds back. Without this
    // wait the camera could be destroyed before it had anything to delay.
    ASSERT_TRUE(camera->WaitFor([](const Journal& j) { return j.received.size() == 1; }, kTestBound));
    const auto start = std::chrono::steady_clock::now();
    // The destructor has to cut the delay short; waiting it out would take the hour.
    camera.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The delayed reply is dropped and not sent on the way out, so the host sees just the end of
    // the link.
    EXPECT_TRUE(host.Receive().empty());
    EXPECT_EQ(host.LastResult(), LinkResult::Disconnected);
}
