// End to end over TCP: a transport device opened to the virtual camera on its loopback listener,
// channel 0 read through the channel transport and the enumeration agent (device information and
// channel list), then the camera closes the connection and the device reports itself lost once.
#include "VyxEnumeration.h"
#include "VyxTransport_Tcp.h"

#include "LogCapture.h"
#include "TcpCameraListener.h"
#include "TcpTestSupport.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel0.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

Scenario MakeScenario()
{
    Scenario scenario;
    scenario.serialNumber = "VC-TCP-0042";
    scenario.name = "Virtual network camera";
    // Every channel of a network camera on the default pipe.
    const std::pair<uint8_t, uint8_t> channels[] = {{0, 0}, {2, 0}, {3, 0}};
    for (const auto& numbers : channels) {
        ChannelConfig config;
        config.channel = numbers.first;
        config.subChannel = numbers.second;
        config.pipeId = kCameraPort;
        config.minVersion = VersionWord(1, 0);
        config.maxVersion = VersionWord(2, 1);
        scenario.channels.push_back(config);
    }
    return scenario;
}

TEST(TcpEndToEndTest, Channel0OverTcpThenTheCameraGoesAwayAndTheDeviceIsLostOnce)
{
    VirtualCamera camera(MakeScenario());
    Channel0Config channel0Config;
    channel0Config.defaultListTransportType = uint8_t(Enumeration::kTransportType_Tcp);
    const std::shared_ptr<VirtualCameraChannel0> channel0 = InstallChannel0(camera, channel0Config);
    TcpCameraListener listener(camera);

    LostCounter lost;
    Transport::TcpDevice device(listener.DeviceMoniker());
    device.SetNotify(lost.Callback());
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    {
        ChannelTransport transport(device, Transport::kDefaultPipeId);
        EXPECT_EQ(transport.GetPipeId(), kCameraPort);
        ASSERT_EQ(transport.Start(), Platform::kIoResult_Success);
        ASSERT_TRUE(listener.WaitForConnections(kCameraPort, 1, kBound));

        EnumerationAgent agent(transport);
        agent.SetAuthenticationDigest(AuthenticationDigest());
        ASSERT_TRUE(agent.Open());

        DeviceInfo info;
        ASSERT_TRUE(agent.GetDeviceInfo(info));
        EXPECT_STREQ(info.m_serialNumber.CStr(), "VC-TCP-0042");
        EXPECT_STREQ(info.m_modelName.CStr(), "Virtual network camera");
        EXPECT_STREQ(info.m_manufacturerName.CStr(), "Virtual Optics");
        EXPECT_EQ(info.m_enumerationMajorVersionFrom, 1u);
        EXPECT_EQ(info.m_enumerationMajorVersionTo, 2u);

        Enumeration::ChannelDescriptorList list;
        ASSERT_TRUE(agent.EnumerateChannels(list));
        std::set<std::pair<int, int>> seen;
        for (const std::unique_ptr<Enumeration::ChannelDescriptor>& descriptor : list) {
            EXPECT_EQ(descriptor->m_transportType, Enumeration::kTransportType_Tcp);
            EXPECT_EQ(descriptor->GetPipeId(), kCameraPort);
            EXPECT_NE(dynamic_cast<const Enumeration::TcpChannelDescriptor*>(descriptor.get()), nullptr);
            EXPECT_EQ(descriptor->GetMajorVersionRange(), 0x0201u);
            seen.insert({descriptor->m_channel, descriptor->m_subChannel});
        }
        EXPECT_EQ(seen, (std::set<std::pair<int, int>>{{0, 0}, {2, 0}, {3, 0}}));
        EXPECT_EQ(channel0->DeviceInfoRequests(), 1u);
        EXPECT_EQ(channel0->ChannelListRequests(), 1u);
        EXPECT_TRUE(device.IsConnected());
        EXPECT_EQ(lost.Count(), 0);

        // The camera closes the connection: the device is lost, and says so once.
        listener.CloseConnections();
        ASSERT_TRUE(lost.WaitFor(1));
        EXPECT_TRUE(device.IsOpen());
        EXPECT_FALSE(device.IsConnected());
        EXPECT_FALSE(transport.IsConnected());

        // Taking the stack down, top first, reports nothing more.
        agent.Close();
        transport.Stop();
    }
    device.Close();
    EXPECT_EQ(lost.Count(), 1);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
