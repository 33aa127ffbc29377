// A request made as soon as an agent's Start returned, or while its send thread opens the channel
// again after a drop, is sent (channels 2, 3 and 255, over the in-memory pipe and over TCP); one made
// while the channel stays closed longer than the open wait is refused with false and a log line.
#include "AgentTestRig.h"

#include "VyxDeviceControl.h"
#include "VyxDevelopment.h"

#include "VirtualCameraChannel2.h"
#include "VirtualCameraMessages.h"

#include <functional>
#include <memory>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

constexpr int kRounds = 100;
constexpr u32 kBoundMs = u32(std::chrono::milliseconds(kBound).count());

enum class RigKind { Memory, Tcp };

std::unique_ptr<CameraRig> MakeRig(RigKind kind)
{
    const uint32_t pipe = kind == RigKind::Memory ? TestDevice::kDefaultPipe : kCameraPort;
    Scenario scenario = ScenarioWith("VC-START-0001", {ChannelOn(0, pipe, VersionWord(2, 1)),
                                                       ChannelOn(2, pipe, VersionWord(2, 0)),
                                                       ChannelOn(3, pipe, VersionWord(1, 0)),
                                                       ChannelOn(255, pipe, VersionWord(1, 0))});
    if (kind == RigKind::Memory)
        return std::unique_ptr<CameraRig>(new MemoryRig(std::move(scenario)));
    return std::unique_ptr<CameraRig>(new TcpRig(std::move(scenario)));
}

// One agent as the rounds drive it: started, asked once, its request seen by the camera, stopped.
struct AgentCase {
    const char* name;
    // Runs the rounds on a fresh agent of the rig's transport.
    std::function<void(CameraRig& rig)> run;
};

void RunChannel2(CameraRig& rig)
{
    Channel2Config config;
    config.properties = {MakeProperty(0x1001, Ch2Value::Bool(true), "Flash")};
    const std::shared_ptr<VirtualCameraChannel2> channel2 = InstallChannel2(rig.Camera(), config);
    DeviceControlAgent agent(rig.Transport(), FastControlSettings());
    for (int round = 1; round <= kRounds && !::testing::Test::HasFailure(); ++round) {
        agent.Start();
        bool queued = false;
        EXPECT_NO_THROW(queued = agent.TriggerCapture()) << "round " << round;
        EXPECT_TRUE(queued) << "round " << round;
        EXPECT_TRUE(channel2->WaitForRequests(kTypeExecuteCmd, round, kBound)) << "round " << round;
        agent.Stop();
    }
}

void RunChannel3(CameraRig& rig)
{
    const std::shared_ptr<VirtualCameraChannel3> channel3 = InstallChannel3(rig.Camera());
    ImageEnumerationAgent agent(rig.Transport(), FastImageSettings());
    for (int round = 1; round <= kRounds && !::testing::Test::HasFailure(); ++round) {
        agent.Start();
        bool queued = false;
        EXPECT_NO_THROW(queued = agent.RequestCapabilities()) << "round " << round;
        EXPECT_TRUE(queued) << "round " << round;
        // Each opening asks for the capabilities once by itself.
        EXPECT_TRUE(channel3->WaitForRequests(kTypeGetCapabilities, 2 * round, kBound)) << "round " << round;
        agent.Stop();
    }
}

void RunChannel255(CameraRig& rig)
{
    const std::shared_ptr<VirtualCameraChannel255> channel255 = InstallChannel255(rig.Camera());
    DevelopmentAgentSettings settings;
    settings.m_channel.openRetryDelayMs = 10;
    DevelopmentAgent agent(rig.Transport(), settings);
    const u8 payload[3] = {1, 2, 3};
    for (int round = 1; round <= kRounds && !::testing::Test::HasFailure(); ++round) {
        agent.Start();
        EXPECT_NO_THROW(agent.SendMessage(0x42, payload, sizeof payload, kBoundMs)) << "round " << round;
        EXPECT_TRUE(channel255->WaitForReceived(static_cast<std::size_t>(round), kBound)) << "round " << round;
        agent.Stop();
    }
}

class AgentFirstRequestTest : public ::testing::TestWithParam<RigKind> {};

TEST_P(AgentFirstRequestTest, RequestRightAfterStartIsSent)
{
    const AgentCase cases[] = {
        {"channel 2", RunChannel2},
        {"channel 3", RunChannel3},
        {"channel 255", RunChannel255},
    };
    for (const AgentCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CameraRig> rig = MakeRig(GetParam());
        c.run(*rig);
    }
}

// The camera answers slowly while the channel is dropped and opened again; a request made meanwhile
// waits for the open when the wait is long enough, and is refused when it is not.
TEST_P(AgentFirstRequestTest, RequestDuringAReopenWaitsForTheOpenWithinItsBound)
{
    struct Case {
        const char* name;
        u32 openWaitMs;
        bool sent;
    };
    const Case cases[] = {
        {"wait longer than the reopening", kBoundMs, true},
        {"wait shorter than the reopening", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CameraRig> rig = MakeRig(GetParam());
        const std::shared_ptr<VirtualCameraChannel3> channel3 = InstallChannel3(rig->Camera());
        ImageEnumerationAgentSettings settings = FastImageSettings();
        settings.m_channel.openLimitMs = c.openWaitMs;
        ImageEnumerationAgent agent(rig->Transport(), settings);
        agent.Start();
        ASSERT_TRUE(channel3->WaitForRequests(kTypeGetCapabilities, 1, kBound));

        VirtualCameraFaults faults;
        faults.replyDelay = std::chrono::milliseconds(200);
        rig->Camera().SetFaults(faults);
        LogCapture log;
        // A message header shorter than 16 bytes: the agent drops the channel and opens it again.
        std::vector<uint8_t> malformed(16);
        EncodeMessageHeader(0x67, kTypeCapabilitiesReply, 8, 16, malformed.data());
        ASSERT_EQ(channel3->SendRaw(malformed), LinkResult::Ok);
        ASSERT_TRUE(WaitUntil([&] { return !agent.GetChannel().IsOpen(); }));

        bool queued = !c.sent;
        EXPECT_NO_THROW(queued = agent.RequestCapabilities());
        EXPECT_EQ(queued, c.sent);
        // The reopening asks once by itself; the request, when sent, follows it.
        EXPECT_TRUE(channel3->WaitForRequests(kTypeGetCapabilities, c.sent ? 3 : 2, kBound));
        EXPECT_EQ(log.Count(L"Vyx ch3 channel not open; request not sent."), c.sent ? 0u : 1u);
        rig->Camera().SetFaults(VirtualCameraFaults());
        agent.Stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Rigs, AgentFirstRequestTest, ::testing::Values(RigKind::Memory, RigKind::Tcp),
                         [](const ::testing::TestParamInfo<RigKind>& info) {
                             return std::string(info.param == RigKind::Memory ? "Memory" : "Tcp");
                         });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
