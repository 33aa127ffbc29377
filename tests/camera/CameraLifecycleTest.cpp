// The camera object's lifecycle against a whole virtual camera, over TCP (keeping the transport) and
// over the fake libusb: states and transitions, the pipes and agents that the channel list yields,
// the digests its channels present, failed initialisations and the lost device.
#include "CameraTestSupport.h"

#include <array>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using Agents = std::vector<bool>; // channels 0, 1, 2, 3, 4, 5, 255

Agents OpenAgents(bool keep)
{
    return {keep, false, true, true, false, false, true};
}

std::array<uint8_t, kAuthenticationDigestSize> PresentedDigest(WholeCamera& camera, uint8_t channel, uint8_t sub)
{
    const Journal journal = camera.Camera().Snapshot();
    const ChannelRecord* record = journal.Channel(channel, sub);
    if (record == nullptr || !record->lastOpenRequest) {
        ADD_FAILURE() << "no OpenRequest on " << int(channel) << "." << int(sub);
        return {};
    }
    return record->lastOpenRequest->digest;
}

uint16_t NegotiatedVersion(WholeCamera& camera, uint8_t channel, uint8_t sub)
{
    const Journal journal = camera.Camera().Snapshot();
    const ChannelRecord* record = journal.Channel(channel, sub);
    return record != nullptr ? record->negotiatedVersion : 0;
}

void StartDeviceControl(Camera& host)
{
    CameraTestAccess::WithDeviceControl(host, [](DeviceControlAgent* agent) {
        ASSERT_NE(agent, nullptr);
        agent->Start();
    });
}

bool DeviceControlRunning(Camera& host)
{
    return CameraTestAccess::WithDeviceControl(host, [](DeviceControlAgent* agent) {
        return agent != nullptr && agent->IsRunning();
    });
}

class CameraLifecycleTest : public WholeCameraTest {};

TEST_P(CameraLifecycleTest, InitializedOpenedDrivenClosedAndUninitializedInOrder)
{
    WholeCamera& camera = MakeCamera();
    const std::map<int, std::string> before = ThreadsBefore();
    {
        Camera& host = MakeHost();
        CameraNotifyRecorder notes(true);
        EXPECT_FALSE(host.IsInitialized());
        EXPECT_FALSE(host.IsOpen());

        ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
        EXPECT_TRUE(host.IsInitialized());
        EXPECT_FALSE(host.IsOpen());
        EXPECT_STREQ(host.GetDeviceInfo().m_serialNumber.CStr(), "VC-WHOLE-01");
        EXPECT_STREQ(host.GetDeviceInfo().m_modelName.CStr(), "Whole virtual camera");
        // The pipe list in the order of first appearance, each with its channels in list order;
        // only the kept default pipe runs.
        const std::vector<CameraTestAccess::Pipe> pipes = CameraTestAccess::Pipes(host);
        if (Keep()) {
            ASSERT_EQ(pipes.size(), 1u);
            EXPECT_EQ(pipes[0].pipeId, kCameraPort);
            EXPECT_EQ(pipes[0].channels.size(), 9u);
            EXPECT_TRUE(pipes[0].transportOpen);
        } else {
            ASSERT_EQ(pipes.size(), 4u);
            const std::vector<std::vector<std::pair<u8, u8>>> expected = {
                {{0, 0}, {1, 0}, {2, 0}}, {{3, 0}, {4, 1}, {5, 1}, {255, 0}}, {{4, 2}}, {{5, 2}}};
            for (std::size_t i = 0; i < pipes.size(); ++i) {
                EXPECT_EQ(pipes[i].pipeId, i + 1);
                EXPECT_EQ(pipes[i].channels, expected[i]);
                EXPECT_FALSE(pipes[i].transportOpen);
            }
        }
        EXPECT_EQ(CameraTestAccess::Agents(host), Agents({Keep(), false, false, false, false, false, false}));

        ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
        // The owner's order: the receiver comes once the camera is open.
        host.SetNotifyReceiver(notes.Function());
        EXPECT_TRUE(host.IsOpen());
        EXPECT_TRUE(host.IsConnected());
        EXPECT_EQ(host.GetConnectionType(), Keep() ? Transport::kConnectionType_Tcp : Transport::kConnectionType_Usb);
        EXPECT_EQ(CameraTestAccess::Agents(host), OpenAgents(Keep()));
        for (const CameraTestAccess::Pipe& pipe : CameraTestAccess::Pipes(host))
            EXPECT_TRUE(pipe.transportOpen) << pipe.pipeId;

        // The agents reach the camera and their notifications become the camera's.
        StartDeviceControl(host);
        ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_PropertyAdded, 1));
        CameraTestAccess::WithImageEnumeration(host, [](ImageEnumerationAgent* agent) { agent->Start(); });
        ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_ImageNewList, 1));
        ASSERT_EQ(camera.Channel2().AddProperty(MakeScenarioProperties()[0]), LinkResult::Ok);

        host.Close();
        EXPECT_FALSE(host.IsOpen());
        EXPECT_FALSE(host.IsConnected());
        EXPECT_EQ(host.GetConnectionType(), 0u);
        EXPECT_TRUE(host.IsInitialized());
        EXPECT_EQ(CameraTestAccess::Agents(host), Agents(7, false));
        for (const CameraTestAccess::Pipe& pipe : CameraTestAccess::Pipes(host))
            EXPECT_FALSE(pipe.transportOpen) << pipe.pipeId;
        // Closing the open device is its one disconnection report.
        EXPECT_TRUE(notes.WaitForCount(Camera::kNotify_DeviceDisconnected, 1));
        EXPECT_TRUE(WaitUntil([&] {
            const Journal journal = camera.Camera().Snapshot();
            for (const auto& channel : journal.channels)
                if (channel.second.state == CameraChannelState::Open)
                    return false;
            return true;
        }));

        host.Uninitialize();
        EXPECT_FALSE(host.IsInitialized());
        EXPECT_TRUE(CameraTestAccess::Pipes(host).empty());
        EXPECT_EQ(notes.Count(Camera::kNotify_DeviceDisconnected), 1u);
        m_host.reset();
    }
    EXPECT_EQ(CameraThreadsLeftBehind(before), std::vector<std::string>());
}

// The states and transitions of the lifecycle, one row per sequence of calls.
enum class Step { Initialize, Open, Close, Uninitialize };

struct TransitionRow {
    const char* name;
    std::vector<Step> steps;
    bool initialized;
    bool open;
    bool channel0;
    std::size_t deviceInfoRequests;
};

TEST_P(CameraLifecycleTest, StatesAndTransitions)
{
    const std::vector<TransitionRow> rows = {
        {"constructed", {}, false, false, false, 0},
        {"initialized", {Step::Initialize}, true, false, true, 1},
        {"initialized twice sends nothing more", {Step::Initialize, Step::Initialize}, true, false, true, 1},
        {"open", {Step::Initialize, Step::Open}, true, true, true, 1},
        {"open twice", {Step::Initialize, Step::Open, Step::Open}, true, true, true, 1},
        {"closed", {Step::Initialize, Step::Open, Step::Close}, true, false, false, 1},
        {"closed twice", {Step::Initialize, Step::Open, Step::Close, Step::Close}, true, false, false, 1},
        {"initialized again while closed", {Step::Initialize, Step::Open, Step::Close, Step::Initialize}, true, false,
         false, 1},
        {"open again after close", {Step::Initialize, Step::Open, Step::Close, Step::Open}, true, true, true, 1},
        {"uninitialized", {Step::Initialize, Step::Open, Step::Uninitialize}, false, false, false, 1},
        {"initialized after uninitialize", {Step::Initialize, Step::Open, Step::Uninitialize, Step::Initialize}, true,
         false, true, 2},
        {"reopened after uninitialize",
         {Step::Initialize, Step::Open, Step::Uninitialize, Step::Initialize, Step::Open}, true, true, true, 2},
        {"closed without initialize", {Step::Close}, false, false, false, 0},
        {"uninitialized without initialize", {Step::Uninitialize}, false, false, false, 0},
    };
    for (const TransitionRow& row : rows) {
        SCOPED_TRACE(row.name);
        WholeCamera& camera = MakeCamera();
        Camera& host = MakeHost();
        for (Step step : row.steps) {
            switch (step) {
            case Step::Initialize: ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success); break;
            case Step::Open: ASSERT_EQ(host.Open(), Platform::kIoResult_Success); break;
            case Step::Close: host.Close(); break;
            case Step::Uninitialize: host.Uninitialize(); break;
            }
        }
        EXPECT_EQ(host.IsInitialized(), row.initialized);
        EXPECT_EQ(host.IsOpen(), row.open);
        EXPECT_EQ(host.IsConnected(), row.open);
        EXPECT_EQ(camera.Channel0().DeviceInfoRequests(), row.deviceInfoRequests);
        // A kept transport keeps channel 0 open while initialized, until a Close.
        EXPECT_EQ(CameraTestAccess::Agents(host),
                  row.open ? OpenAgents(Keep()) : Agents({row.channel0 && Keep(), false, false, false, false, false, false}));
        if (!row.initialized)
            EXPECT_TRUE(CameraTestAccess::Pipes(host).empty());
        if (row.open) {
            // An open camera works whichever way it got there.
            StartDeviceControl(host);
            EXPECT_TRUE(DeviceControlRunning(host));
        }
        m_host.reset();
        m_camera.reset();
    }
}

TEST_P(CameraLifecycleTest, OpenOrDeviceInfoOfAnUninitializedCameraThrowsNotInitialized)
{
    MakeCamera();
    Camera& host = MakeHost();
    EXPECT_EQ(ModuleErrorOf([&] { host.Open(); }), Universal::kGeneralError_NotInitialized);
    EXPECT_EQ(ModuleErrorOf([&] { host.GetDeviceInfo(); }), Universal::kGeneralError_NotInitialized);
    EXPECT_EQ(ModuleErrorOf([&] { host.EnsureInitialized(); }), Universal::kGeneralError_NotInitialized);
    EXPECT_FALSE(host.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Links, CameraLifecycleTest, ::testing::Values(WholeCameraLink::Tcp, WholeCameraLink::Usb),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) { return LinkName(info.param); });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
