// The USB transport against the virtual camera behind the fake libusb: channels 0, 2 and 3 opened and
// carrying data over their bulk endpoint pairs, stale input of an earlier connection drained when a
// pipe opens, and the camera unplugged in the middle of a transfer.
#include "UsbDeviceTestSupport.h"

#include "FakeUsbCameraLink.h"
#include "VirtualCamera.h"
#include "VyxTransport_Usb.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Transport {
namespace {

using namespace Platform::Usb::Test;
using namespace Testing;
using Platform::EnumIoResult;
using Platform::kInfiniteTimeout;
using Platform::kIoResult_Disconnected;
using Platform::kIoResult_Success;
using Platform::kIoResult_Timeout;

constexpr u32 kStaleBufferSize = 1048576;
constexpr u32 kStaleReadMs = 50;
constexpr std::chrono::milliseconds kCameraBound{kBoundMs};

// Counts the lost-device callbacks and lets a test wait for them.
class LossWatch {
public:
    Universal::FunctionPointer0<void> Callback()
    {
        return Universal::MemberFunctionObject0<LossWatch, void>(this, &LossWatch::OnLost);
    }
    bool WaitFor(int calls)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return m_calls >= calls; });
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    void OnLost()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
};

// The host's side of one pipe, packet by packet, as the channel transport frames them.
EnumIoResult SendPacket(PipeInterface& pipe, const std::vector<u8>& packet)
{
    u32 written = 0;
    return pipe.Write(packet.data(), static_cast<u32>(packet.size()), nullptr, &written, kBoundMs);
}

// The next whole packet; empty when the pipe answered otherwise (the result in *result).
std::vector<u8> ReceivePacket(PipeInterface& pipe, EnumIoResult* result = nullptr, u32 timeoutMs = kBoundMs)
{
    std::vector<u8> packet(kPacketHeaderSize);
    u32 got = 0;
    EnumIoResult status = pipe.Read(packet.data(), kPacketHeaderSize, nullptr, &got, timeoutMs);
    PacketHeader header;
    if (status == kIoResult_Success && DecodeHeader(packet.data(), packet.size(), header) == WireStatus::Ok &&
        ValidateHeader(header) == WireStatus::Ok) {
        packet.resize(header.PacketLength());
        got = 0;
        status = pipe.Read(packet.data() + kPacketHeaderSize, static_cast<u32>(packet.size() - kPacketHeaderSize),
                           nullptr, &got, timeoutMs);
    }
    if (result != nullptr)
        *result = status;
    return status == kIoResult_Success ? packet : std::vector<u8>();
}

OpenRequestPacket OpenRequestFor(u8 channel)
{
    OpenRequestPacket request;
    request.channel = channel;
    request.protocolVersion = VersionWord(1, 0);
    return request;
}

// Opens the channel on the pipe and answers the camera's reply status (-1 when no reply came).
int OpenChannel(PipeInterface& pipe, u8 channel)
{
    if (SendPacket(pipe, EncodeOpenRequest(OpenRequestFor(channel))) != kIoResult_Success)
        return -1;
    const std::vector<u8> bytes = ReceivePacket(pipe);
    OpenReplyPacket reply;
    if (DecodeOpenReply(bytes.data(), bytes.size(), reply) != WireStatus::Ok || reply.channel != channel)
        return -1;
    return reply.status;
}

// Reads Data packets of the channel until size payload bytes have come.
std::vector<u8> ReceivePayload(PipeInterface& pipe, u8 channel, std::size_t size)
{
    std::vector<u8> payload;
    while (payload.size() < size) {
        const std::vector<u8> bytes = ReceivePacket(pipe);
        PayloadView view;
        if (DecodeData(bytes.data(), bytes.size(), view) != WireStatus::Ok || view.header.channel != channel)
            break;
        payload.insert(payload.end(), view.payload, view.payload + view.payloadLength);
    }
    return payload;
}

// What the channel transport does to a freshly opened USB pipe: burst reads on, read with a short
// time-out until a read brings nothing, burst reads off. Answers the bytes drained.
u32 DrainStaleInput(PipeInterface& pipe)
{
    UsbPipe& usbPipe = dynamic_cast<UsbPipe&>(pipe);
    EXPECT_TRUE(usbPipe.Flush());
    usbPipe.SetEnableBurstIn(true);
    std::vector<u8> buffer(kStaleBufferSize);
    u32 total = 0;
    for (;;) {
        u32 got = 0;
        const EnumIoResult result = usbPipe.Read(buffer.data(), kStaleBufferSize, nullptr, &got, kStaleReadMs);
        total += got;
        if (got == 0 || (result != kIoResult_Success && result != kIoResult_Timeout))
            break;
    }
    usbPipe.SetEnableBurstIn(false);
    return total;
}

ChannelConfig Channel(u8 channel, u32 pipeId)
{
    ChannelConfig config;
    config.channel = channel;
    config.pipeId = pipeId;
    return config;
}

// The virtual camera on the fake's default camera, channel 0 on pipe 1, 2 on pipe 2, 3 on pipe 3.
class UsbCameraPipeTest : public UsbCameraTest {
protected:
    void SetUp() override
    {
        UsbCameraTest::SetUp();
        m_port.reset(new FakeUsbCameraPort(Fake(), m_camera));
        Scenario scenario;
        scenario.channels = {Channel(0, 1), Channel(2, 2), Channel(3, 3)};
        m_virtualCamera.reset(new VirtualCamera(scenario));
        AttachLinks();
    }

    void TearDown() override
    {
        m_virtualCamera.reset();
        m_port.reset();
        UsbCameraTest::TearDown();
    }

    void AttachLinks()
    {
        for (u8 pipe = 1; pipe <= 3; ++pipe)
            m_virtualCamera->AttachLink(pipe, m_port->Link(pipe));
    }

    DeviceMoniker CameraMoniker() const { return DeviceMoniker(MonikerOf(m_camera)); }

    // The device opened with pipes 1 to 3 open.
    void OpenAll(UsbDevice& device, std::vector<std::unique_ptr<PipeInterface>>& pipes)
    {
        ASSERT_EQ(device.Open(), kIoResult_Success);
        for (u32 id = 1; id <= 3; ++id) {
            pipes.emplace_back(device.CreatePipe(id));
            ASSERT_EQ(pipes.back()->Open(), kIoResult_Success);
        }
    }

    std::unique_ptr<FakeUsbCameraPort> m_port;
    std::unique_ptr<VirtualCamera> m_virtualCamera;
};

TEST_F(UsbCameraPipeTest, ChannelsOpenAndCarryDataOverTheirBulkEndpoints)
{
    UsbDevice device(CameraMoniker());
    std::vector<std::unique_ptr<PipeInterface>> pipes;
    OpenAll(device, pipes);
    ASSERT_EQ(OpenChannel(*pipes[0], 0), 0);
    ASSERT_EQ(OpenChannel(*pipes[1], 2), 0);
    ASSERT_EQ(OpenChannel(*pipes[2], 3), 0);
    EXPECT_TRUE(m_virtualCamera->WaitForChannelState(0, 0, CameraChannelState::Open, kCameraBound));

    // Channel 0: the camera's answer spans many USB packets and several Data packets.
    const std::vector<u8> description = Pattern(5000, 17);
    ASSERT_EQ(m_virtualCamera->SendData(0, 0, description, 1500), LinkResult::Ok);
    EXPECT_EQ(ReceivePayload(*pipes[0], 0, description.size()), description);

    // Channels 2 and 3: what the host sends arrives, and comes back on the same pipe.
    for (u8 channel : {u8(2), u8(3)}) {
        SCOPED_TRACE(int(channel));
        PipeInterface& pipe = *pipes[channel - 1];
        m_virtualCamera->SetEcho(channel, 0, true);
        const std::vector<u8> request = Pattern(1024 + channel, channel);
        ASSERT_EQ(SendPacket(pipe, EncodeData(channel, 0, request.data(), request.size())), kIoResult_Success);
        EXPECT_EQ(ReceivePayload(pipe, channel, request.size()), request);
        EXPECT_TRUE(m_virtualCamera->WaitFor(
            [&](const Journal& journal) {
                const ChannelRecord* record = journal.Channel(channel, 0);
                return record != nullptr && record->dataReceived == request;
            },
            kCameraBound));
    }
}

TEST_F(UsbCameraPipeTest, StaleInputOfAnEarlierConnectionIsDrainedWhenThePipeOpens)
{
    LogCapture log;
    {
        // An earlier connection leaves with the camera's answer unread.
        UsbDevice device(CameraMoniker());
        ASSERT_EQ(device.Open(), kIoResult_Success);
        std::unique_ptr<PipeInterface> pipe(device.CreatePipe(1));
        ASSERT_EQ(pipe->Open(), kIoResult_Success);
        ASSERT_EQ(OpenChannel(*pipe, 0), 0);
        // Queued at once: the fake fills the ring's transfers as the camera writes.
        ASSERT_EQ(m_virtualCamera->SendData(0, 0, Pattern(4000)), LinkResult::Ok);
    }
    // The ring held 4 packets of it; the rest is still on the camera's side.
    EXPECT_EQ(log.Count(L"Discarding 512 received bytes from USB endpoint."), 4u);
    const std::size_t staleBytes = StatsOf(m_camera, kIn1).in_bytes_waiting;
    ASSERT_EQ(staleBytes, 4016u - 4 * 512u);

    UsbDevice device(CameraMoniker());
    ASSERT_EQ(device.Open(), kIoResult_Success);
    std::unique_ptr<PipeInterface> pipe(device.CreatePipe(1));
    ASSERT_EQ(pipe->Open(), kIoResult_Success);
    EXPECT_EQ(DrainStaleInput(*pipe), staleBytes);
    // The drain's first read fixed the transfers' size at about 1 MiB for as long as the pipe is open.
    EXPECT_EQ(StatsOf(m_camera, kIn1).last_length, 1048576);

    // The first packet of the new connection is the camera's reply, not a piece of the old answer.
    EXPECT_EQ(OpenChannel(*pipe, 0), 0);
    const std::vector<u8> fresh = Pattern(300, 99);
    ASSERT_EQ(m_virtualCamera->SendData(0, 0, fresh), LinkResult::Ok);
    EXPECT_EQ(ReceivePayload(*pipe, 0, fresh.size()), fresh);
}

TEST_F(UsbCameraPipeTest, UnplugInTheMiddleOfATransferEndsEveryWaitingCallWithDisconnected)
{
    LogCapture log;
    LossWatch loss;
    UsbDevice device(CameraMoniker());
    device.SetNotify(loss.Callback());
    std::vector<std::unique_ptr<PipeInterface>> pipes;
    OpenAll(device, pipes);
    ASSERT_EQ(OpenChannel(*pipes[0], 0), 0);
    ASSERT_EQ(OpenChannel(*pipes[1], 2), 0);
    ASSERT_EQ(OpenChannel(*pipes[2], 3), 0);

    // Pipe 3 is in the middle of a packet: its header has come, most of its body has not.
    const std::vector<u8> body = Pattern(1000);
    std::vector<u8> partial = EncodeData(3, 0, body.data(), body.size());
    partial.resize(300);
    ASSERT_EQ(m_virtualCamera->SendRawPacket(3, partial), LinkResult::Ok);

    std::vector<std::future<EnumIoResult>> reads;
    for (auto& pipe : pipes) {
        PipeInterface* p = pipe.get();
        reads.push_back(std::async(std::launch::async, [p]() {
            EnumIoResult result = kIoResult_Success;
            ReceivePacket(*p, &result, kInfiniteTimeout);
            return result;
        }));
    }
    // A write on pipe 2 that the camera has not taken yet.
    ASSERT_EQ(Fake().script_transfer(m_camera, 0x02, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    const std::vector<u8> request = EncodeData(2, 0, body.data(), body.size());
    std::future<EnumIoResult> write = std::async(std::launch::async, [&]() {
        u32 written = 0;
        return pipes[1]->Write(request.data(), static_cast<u32>(request.size()), nullptr, &written, kInfiniteTimeout);
    });
    ASSERT_EQ(Fake().wait_queued(m_camera, 0x02, 1, kBoundMs), 1);
    for (u8 endpoint : {u8(0x81), u8(0x82), u8(0x83)})
        ASSERT_EQ(Fake().wait_queued(m_camera, endpoint, 4, kBoundMs), 4);

    ASSERT_EQ(Fake().unplug(m_camera), 0);
    for (auto& read : reads) {
        ASSERT_TRUE(Finishes(read));
        EXPECT_EQ(read.get(), kIoResult_Disconnected);
    }
    ASSERT_TRUE(Finishes(write));
    EXPECT_EQ(write.get(), kIoResult_Disconnected);
    ASSERT_TRUE(loss.WaitFor(1));
    EXPECT_FALSE(device.IsConnected());

    // From now on every call answers at once.
    for (auto& pipe : pipes) {
        EnumIoResult result = kIoResult_Success;
        ReceivePacket(*pipe, &result);
        EXPECT_EQ(result, kIoResult_Disconnected);
        EXPECT_EQ(SendPacket(*pipe, request), kIoResult_Disconnected);
        EXPECT_FALSE(pipe->IsConnected());
    }
    EXPECT_EQ(log.Count(L"USB device disconnected."), 1u);

    // The camera's side saw the links go.
    EXPECT_TRUE(m_virtualCamera->WaitFor(
        [](const Journal& journal) {
            for (const auto& entry : journal.pipes) {
                if (entry.second.attached)
                    return false;
            }
            return true;
        },
        kCameraBound));

    pipes.clear();
    device.Close();
    EXPECT_EQ(loss.Calls(), 1);
}

} // namespace
} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
