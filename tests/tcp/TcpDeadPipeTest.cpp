// A TCP pipe whose reader ends for good (a malformed header, a packet whose rest never comes) counts
// as a lost camera: the device reports itself lost once, and channels on the pipe fail at once
// instead of waiting for answers nothing reads. A stop of the transport reports nothing.
#include "VyxTransport_Tcp.h"

#include "ChannelPipeRig.h"
#include "TcpCameraListener.h"
#include "VirtualCamera.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

Scenario MakeScenario()
{
    Scenario scenario;
    for (uint8_t number : {uint8_t(0), uint8_t(2)}) {
        ChannelConfig config;
        config.channel = number;
        config.pipeId = kCameraPort;
        scenario.channels.push_back(config);
    }
    return scenario;
}

// A Data packet header for channel 9.0 that announces 100 payload bytes which never come.
std::vector<uint8_t> HeaderWithoutItsPayload()
{
    return {0xAA, 0xBB, 0xCC, 0xDD, 0x02, 16, 9, 0, 100, 0, 0, 0, 0, 0, 0, 0};
}

TEST(TcpDeadPipeTest, PipeWhoseReaderEndsReportsTheDeviceLostOnceAndChannelOpensFailAtOnce)
{
    struct Case {
        const char* name;
        std::function<LinkResult(VirtualCamera&)> kill;
    };
    const Case cases[] = {
        {"bad sync word",
         [](VirtualCamera& c) { return c.SendMalformedHeader(kCameraPort, MalformedHeader::BadSyncWord); }},
        {"header length 20",
         [](VirtualCamera& c) {
             return c.SendMalformedHeader(kCameraPort, MalformedHeader::HeaderLengthNotMultipleOf8);
         }},
        {"packet whose rest never comes",
         [](VirtualCamera& c) { return c.SendRawPacket(kCameraPort, HeaderWithoutItsPayload()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualCamera camera(MakeScenario());
        TcpCameraListener listener(camera);
        Transport::TcpDevice device(listener.DeviceMoniker());
        ChannelPipeRig rig(device, Transport::kDefaultPipeId);
        std::unique_ptr<Channel> channel0 = rig.OpenChannel(0);
        ASSERT_TRUE(device.IsConnected());

        ASSERT_EQ(c.kill(camera), LinkResult::Ok);
        ASSERT_TRUE(rig.WaitForLost());
        EXPECT_FALSE(device.IsConnected());
        EXPECT_TRUE(device.IsOpen());
        EXPECT_FALSE(rig.Transport().IsConnected());

        // The socket itself is still up, yet nothing would read an answer: the open fails as on a
        // lost camera instead of running into its reply time-outs.
        std::unique_ptr<Channel> channel2 = rig.MakeChannel(2);
        EXPECT_EQ(channel2->Open(), Platform::kIoResult_Disconnected);
        channel2.reset();
        channel0.reset();
        EXPECT_EQ(rig.LostCount(), 1);
    }
}

TEST(TcpDeadPipeTest, StoppedTransportReportsNothing)
{
    VirtualCamera camera(MakeScenario());
    TcpCameraListener listener(camera);
    Transport::TcpDevice device(listener.DeviceMoniker());
    ChannelPipeRig rig(device, Transport::kDefaultPipeId);
    rig.OpenChannel(0).reset();
    rig.Transport().Stop();
    EXPECT_TRUE(device.IsConnected());
    EXPECT_EQ(rig.LostCount(), 0);

    // Started again on the same device, the pipe carries channels as before.
    ASSERT_EQ(rig.Transport().Start(), Platform::kIoResult_Success);
    EXPECT_TRUE(rig.Transport().IsConnected());
    rig.OpenChannel(0).reset();
    EXPECT_EQ(rig.LostCount(), 0);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
