// Tests of the TCP transport against the virtual camera on its loopback listener, with packets built
// by hand: a channel handshake and data on the default pipe, and the camera's faults (refused
// connections, a connection closed after some packets, a camera that stops reading, a packet stalled
// half-way) as the transport meets them.
#include "VyxTransport_Tcp.h"

#include "CameraWire.h"
#include "TcpCameraListener.h"
#include "TcpTestSupport.h"
#include "VirtualCamera.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;
using Transport::AbortObjects;
using Transport::PipeInterface;
using Transport::TcpDevice;

// Both channels sit on kCameraPort, so one default pipe carries them. ch2 is a copy of ch0 with
// another number, so a version or pipe change to ch0 made above the copy reaches both.
Scenario MakeScenario()
{
    Scenario scenario;
    scenario.name = "TCP camera";
    ChannelConfig ch0;
    ch0.pipeId = kCameraPort;
    ch0.minVersion = VersionWord(1, 0);
    ch0.maxVersion = VersionWord(2, 1);
    scenario.channels.push_back(ch0);
    ChannelConfig ch2 = ch0;
    ch2.channel = 2;
    scenario.channels.push_back(ch2);
    return scenario;
}

// Asks for version 1.0, the lower bound of the range MakeScenario gives each channel. Raising
// minVersion there would call for a higher version here.
std::vector<uint8_t> OpenRequestFor(uint8_t channel)
{
    OpenRequestPacket request;
    request.channel = channel;
    request.protocolVersion = VersionWord(1, 0);
    request.digest = VirtualCamera::ExpectedDigest("");
    return EncodeOpenRequest(request);
}

// One whole packet read off the pipe; empty when the read failed (result tells why).
std::vector<uint8_t> ReadPacket(PipeInterface& pipe, Platform::EnumIoResult& result, u32 timeoutMs = 5000)
{
    // The header is read first because it alone tells how long the packet is. The buffer then
    // grows to the full length and the second read fills in behind the header.
    std::vector<uint8_t> packet(kPacketHeaderSize);
    result = pipe.Read(packet.data(), static_cast<u32>(packet.size()), nullptr, nullptr, timeoutMs);
    if (result != Platform::kIoResult_Success)
        return {};
    PacketHeader header;
    DecodeHeader(packet.data(), packet.size(), header);
    // A header that fails the check gives no usable length, so it is returned alone. The result is
    // still Success then, and the caller notices through its own decoding.
    if (ValidateHeader(header) != WireStatus::Ok)
        return packet;
    packet.resize(header.PacketLength());
    // This read gets the full time-out again, so a whole packet may take up to twice timeoutMs, 10
    // s with the default.
    result = pipe.Read(packet.data() + kPacketHeaderSize, static_cast<u32>(packet.size() - kPacketHeaderSize),
                       nullptr, nullptr, timeoutMs);
    return result == Platform::kIoResult_Success ? packet : std::vector<uint8_t>();
}

// The member order matters: the listener is built on the camera, the device on the listener's
// moniker, and m_lost stands before the device so that it outlives the device that calls it.
class TcpCameraFixture : public ::testing::Test {
protected:
    explicit TcpCameraFixture(bool refuse = false)
        : m_camera(MakeScenario()), m_listener(m_camera, 0, refuse), m_device(m_listener.DeviceMoniker())
    {
        m_device.SetNotify(m_lost.Callback());
    }

    ~TcpCameraFixture() override
    {
        // The pipe goes before the device that made it. The callback is detached before Close
        // because closing a connected device calls it too.
        m_pipe.reset();
        m_device.SetNotify(Universal::FunctionPointer0<void>());
        m_device.Close();
    }

    // Opens the device and its default pipe, waiting until the camera took the connection.
    ::testing::AssertionResult Connect()
    {
        // Open is also called on a device that is open but lost. That is how a test brings the
        // device back after a refused connection.
        if (m_device.Open() != Platform::kIoResult_Success)
            return ::testing::AssertionFailure() << "the device did not open";
        // Counted before the pipe opens, so that the wait below is for this connection and not an
        // earlier one: with 0 taken so far it waits for 1, with 1 for 2.
        const std::size_t before = m_listener.AcceptedCount(kCameraPort);
        m_pipe.reset(m_device.CreatePipe(Transport::kDefaultPipeId));
        const Platform::EnumIoResult result = m_pipe->Open();
        if (result != Platform::kIoResult_Success)
            return ::testing::AssertionFailure() << "the pipe answered " << result;
        // A TCP connect can succeed while the connection still waits in the listener's queue, so
        // an open pipe does not yet mean that the camera has accepted it.
        if (!m_listener.WaitForConnections(kCameraPort, before + 1, kBound))
            return ::testing::AssertionFailure() << "the camera took no connection";
        return ::testing::AssertionSuccess();
    }

    Platform::EnumIoResult Send(const std::vector<uint8_t>& packet, u32 timeoutMs = 5000)
    {
        return m_pipe->Write(packet.data(), static_cast<u32>(packet.size()), nullptr, nullptr, timeoutMs);
    }

    // Opens channel 0 by hand and expects the camera to accept.
    ::testing::AssertionResult OpenChannel0()
    {
        if (Send(OpenRequestFor(0)) != Platform::kIoResult_Success)
            return ::testing::AssertionFailure() << "the OpenRequest could not be sent";
        Platform::EnumIoResult result;
        const std::vector<uint8_t> packet = ReadPacket(*m_pipe, result);
        OpenReplyPacket reply;
        // A failed read leaves the packet empty and shows up here as a failed decode, which is why
        // the message carries the read result.
        if (DecodeOpenReply(packet.data(), packet.size(), reply) != WireStatus::Ok)
            return ::testing::AssertionFailure() << "no OpenReply (read result " << result << ")";
        if (reply.status != uint8_t(OpenStatus::Accepted) || reply.channel != 0)
            return ::testing::AssertionFailure() << "OpenReply status " << int(reply.status);
        return ::testing::AssertionSuccess();
    }

    VirtualCamera m_camera;
    TcpCameraListener m_listener;
    LostCounter m_lost;
    TcpDevice m_device;
    std::unique_ptr<PipeInterface> m_pipe;
};

TEST_F(TcpCameraFixture, HandshakeAndDataOnTheDefaultPipeThenTheCameraGoesAway)
{
    ASSERT_TRUE(Connect());
    EXPECT_EQ(m_pipe->GetPipeId(), kCameraPort);
    ASSERT_TRUE(OpenChannel0());
    EXPECT_TRUE(m_camera.WaitForChannelState(0, 0, CameraChannelState::Open, kBound));

    // Echo is switched on before the data goes out, so the next packet on the pipe is the one just
    // sent.
    m_camera.SetEcho(0, 0, true);
    const std::vector<uint8_t> payload = PatternBlock(300, 6);
    ASSERT_EQ(Send(EncodeData(0, 0, payload.data(), payload.size())), Platform::kIoResult_Success);
    Platform::EnumIoResult result;
    const std::vector<uint8_t> echoed = ReadPacket(*m_pipe, result);
    PayloadView view;
    ASSERT_EQ(DecodeData(echoed.data(), echoed.size(), view), WireStatus::Ok);
    EXPECT_EQ(std::vector<uint8_t>(view.payload, view.payload + view.payloadLength), payload);

    // The camera drops the connection: the reader sees the loss, the owner hears of it once.
    m_listener.CloseConnections();
    uint8_t header[kPacketHeaderSize];
    EXPECT_EQ(m_pipe->Read(header, sizeof header, nullptr, nullptr, 5000), Platform::kIoResult_Disconnected);
    ASSERT_TRUE(m_lost.WaitFor(1));
    EXPECT_FALSE(m_device.IsConnected());
    // Writing on the lost pipe gives the same result as reading, and this second failure must not
    // be counted as a second loss.
    EXPECT_EQ(Send(OpenRequestFor(0)), Platform::kIoResult_Disconnected);
    EXPECT_EQ(m_lost.Count(), 1);
}

TEST_F(TcpCameraFixture, ConnectionClosedByTheCameraAfterItsPacketsIsALoss)
{
    // Set before connecting, so that the OpenReply is the first packet counted and the connection
    // ends right behind it.
    m_listener.SetCloseAfterPackets(1);
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(OpenChannel0()); // the one packet: the OpenReply
    uint8_t header[kPacketHeaderSize];
    EXPECT_EQ(m_pipe->Read(header, sizeof header, nullptr, nullptr, 5000), Platform::kIoResult_Disconnected);
    ASSERT_TRUE(m_lost.WaitFor(1));
    EXPECT_EQ(m_lost.Count(), 1);
}

TEST_F(TcpCameraFixture, StalledPacketTimesOutInStepAndCompletesWhenReleased)
{
    ASSERT_TRUE(Connect());
    // Armed before the request is sent, because the packet to be held back is the camera's reply
    // to it.
    m_listener.StallNextPacket(10);
    ASSERT_EQ(Send(OpenRequestFor(0)), Platform::kIoResult_Success);
    // Without this wait the short read below could run before the 10 bytes were sent and report
    // fewer.
    ASSERT_TRUE(m_listener.WaitForStall(kBound));

    uint8_t packet[kControlPacketSize] = {};
    // Read adds to this count instead of replacing it, so it has to start at 0: the first read
    // leaves 10, and the second brings it up to kControlPacketSize.
    u32 read = 0;
    // The time-out still hands over what had arrived: the 10 bytes are in the buffer and will not
    // come again, so the caller must keep them.
    EXPECT_EQ(m_pipe->Read(packet, kPacketHeaderSize, nullptr, &read, 30), Platform::kIoResult_Timeout);
    EXPECT_EQ(read, 10u);
    EXPECT_TRUE(m_pipe->IsConnected());

    m_listener.ReleaseStall();
    // Goes on at offset 10 and asks only for the missing bytes. Starting over with a whole header
    // would put the stream out of step.
    EXPECT_EQ(m_pipe->Read(packet + read, kControlPacketSize - read, nullptr, &read, 5000), Platform::kIoResult_Success);
    EXPECT_EQ(read, kControlPacketSize);
    OpenReplyPacket reply;
    ASSERT_EQ(DecodeOpenReply(packet, sizeof packet, reply), WireStatus::Ok);
    EXPECT_EQ(reply.status, uint8_t(OpenStatus::Accepted));
}

TEST_F(TcpCameraFixture, CameraThatStopsReadingCannotHoldTheWritersOrTheClose)
{
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(OpenChannel0());
    // Only after the handshake, since the camera has to read the OpenRequest to answer it.
    m_listener.SetStopReading(true);

    // Data until the camera's buffers are full: the write ends at its time-out, the link intact.
    const std::vector<uint8_t> payload(4080, 0x11);
    const std::vector<uint8_t> data = EncodeData(0, 0, payload.data(), payload.size());
    // Runs on a thread of its own so that a write that never returns can be noticed. The loop has
    // an end as well: 1000000 payloads of 4080 bytes are about 4 GB.
    auto filler = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000000; ++i) {
            const Platform::EnumIoResult result = Send(data, 50);
            if (result != Platform::kIoResult_Success)
                return result;
        }
        return Platform::kIoResult_Success;
    });
    if (filler.wait_for(kBound) != std::future_status::ready) {
        // The future of std::async waits for its thread when destroyed, so leaving the test with
        // the write still blocked would hang. Closing the pipe frees it first.
        m_pipe->Close();
        FAIL() << "a write ignored its time-out";
    }
    EXPECT_EQ(filler.get(), Platform::kIoResult_Timeout);
    EXPECT_TRUE(m_pipe->IsConnected());

    // A writer without a time-out waits, and closing the pipe frees it at once.
    Platform::EventCondition_Cpp stop;
    // The event is never set, so of the ways to end this write only the closing of the pipe is
    // used. Event and list are declared before the future and so outlive the writer.
    const AbortObjects abortObjects = {&stop};
    auto writer = std::async(std::launch::async, [&] {
        return m_pipe->Write(data.data(), static_cast<u32>(data.size()), &abortObjects, nullptr,
                             Platform::kInfiniteTimeout);
    });
    EXPECT_EQ(writer.wait_for(20ms), std::future_status::timeout);
    m_pipe->Close();
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
    // Closed, not Disconnected: the host ended the link itself, and the lost count stays at 0.
    EXPECT_EQ(writer.get(), Platform::kIoResult_Closed);
    EXPECT_EQ(m_lost.Count(), 0);
}

// A camera that refuses connections from the start.
class TcpRefusingCameraFixture : public TcpCameraFixture {
protected:
    // TEST_F builds its fixture without arguments, so the refuse flag needs a class of its own to
    // pass it.
    TcpRefusingCameraFixture() : TcpCameraFixture(true) {}
};

TEST_F(TcpRefusingCameraFixture, RefusedConnectionMarksTheDeviceLostUntilItOpensAgain)
{
    ASSERT_EQ(m_device.Open(), Platform::kIoResult_Success);
    m_pipe.reset(m_device.CreatePipe(Transport::kDefaultPipeId));
    EXPECT_EQ(m_pipe->Open(), Platform::kIoResult_Disconnected);
    ASSERT_TRUE(m_lost.WaitFor(1));
    EXPECT_FALSE(m_device.IsConnected());
    EXPECT_EQ(m_listener.AcceptedCount(kCameraPort), 0u);

    // The camera takes connections again; the reopened device connects.
    m_listener.SetRefuseConnections(false);
    // Connect replaces the pipe only after it has reopened the device, so the pipe of the lost
    // connection is dropped here first.
    m_pipe.reset();
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(m_device.IsConnected());
    ASSERT_TRUE(OpenChannel0());

    // Refusing again leaves the connection that is up alone; a refused pipe still counts as the
    // camera lost.
    m_listener.SetRefuseConnections(true);
    std::unique_ptr<PipeInterface> second(m_device.CreatePipe(Transport::kDefaultPipeId));
    EXPECT_EQ(second->Open(), Platform::kIoResult_Disconnected);
    // The count reaches 2 because the reopening above made the device connected again. A refusal
    // on a device that is already lost adds nothing.
    ASSERT_TRUE(m_lost.WaitFor(2));
    EXPECT_FALSE(m_device.IsConnected());
    m_camera.SetEcho(0, 0, true);
    // The device counts as lost, yet the first pipe has its own socket and still carries data both
    // ways.
    ASSERT_EQ(Send(EncodeData(0, 0, reinterpret_cast<const uint8_t*>("ping"), 4)), Platform::kIoResult_Success);
    Platform::EnumIoResult result;
    const std::vector<uint8_t> echoed = ReadPacket(*m_pipe, result);
    PayloadView view;
    EXPECT_EQ(DecodeData(echoed.data(), echoed.size(), view), WireStatus::Ok);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
