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

// The agents expected on an open camera. Just the first entry varies: channel 0 keeps its agent
// only when the transport is kept.
Agents OpenAgents(bool keep)
{
    return {keep, true, true, true, true, true, true};
}

// Reads from the camera's journal which digest the host sent in its last OpenRequest for the
// channel. The record points into the local snapshot, so the digest is returned by value. A
// missing request is a non-fatal failure, and the test goes on with a value-initialized digest.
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

// The version noted in the camera's journal, or 0 when it has no record of the channel. It is
// meaningful only after the agent has started.
uint16_t NegotiatedVersion(WholeCamera& camera, uint8_t channel, uint8_t sub)
{
    const Journal journal = camera.Camera().Snapshot();
    const ChannelRecord* record = journal.Channel(channel, sub);
    return record != nullptr ? record->negotiatedVersion : 0;
}

// Start may throw, and the error passes through to the caller, which the tests of refused codes
// rely on. The null check returns from the lambda only; it marks the test as failed but does not
// end it.
void StartDeviceControl(Camera& host)
{
    CameraTestAccess::WithDeviceControl(host, [](DeviceControlAgent* agent) {
        ASSERT_NE(agent, nullptr);
        agent->Start();
    });
}

// A missing agent counts as not running, so this may be asked in any state of the camera.
bool DeviceControlRunning(Camera& host)
{
    return CameraTestAccess::WithDeviceControl(host, [](DeviceControlAgent* agent) {
        return agent != nullptr && agent->IsRunning();
    });
}

// The tests run once per link. Keep() tells them whether Initialize is to keep its transport, and
// many of the expected values depend on it.
class CameraLifecycleTest : public WholeCameraTest {};

// One full pass through the lifecycle, with the host's own view and the camera's journal checked
// at each stage, and the process's threads compared at the end.
TEST_P(CameraLifecycleTest, InitializedOpenedDrivenClosedAndUninitializedInOrder)
{
    WholeCamera& camera = MakeCamera();
    // Taken after the virtual camera is made, so its threads belong to the baseline and only
    // threads started by the host can count as left behind.
    const std::map<int, std::string> before = ThreadsBefore();
    {
        Camera& host = MakeHost();
        CameraNotifyRecorder notes(true);
        // Declared after the recorder and so destroyed before it: the host, which calls into the
        // recorder, has to be gone first, even when an ASSERT leaves the test early.
        const HostGuard guard = DestroyHostFirst();
        EXPECT_FALSE(host.IsInitialized());
        EXPECT_FALSE(host.IsOpen());

        ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
        EXPECT_TRUE(host.IsInitialized());
        EXPECT_FALSE(host.IsOpen());
        // The device information is already there after Initialize; reading it needs no Open.
        EXPECT_STREQ(host.GetDeviceInfo().m_serialNumber.CStr(), "VC-WHOLE-01");
        EXPECT_STREQ(host.GetDeviceInfo().m_modelName.CStr(), "Whole virtual camera");
        // The pipe list in the order of first appearance, each with its channels in list order;
        // only the kept default pipe runs.
        const std::vector<CameraTestAccess::Pipe> pipes = CameraTestAccess::Pipes(host);
        // With a kept transport all nine channels share one pipe, whose id is the port. Otherwise
        // the same nine are spread over four pipes as 3 + 4 + 1 + 1, and none of them is open yet.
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
                // Pipe ids count from 1, the index from 0.
                EXPECT_EQ(pipes[i].pipeId, i + 1);
                EXPECT_EQ(pipes[i].channels, expected[i]);
                EXPECT_FALSE(pipes[i].transportOpen);
            }
        }
        // Before Open there can be at most the agent of channel 0, and that only on a kept
        // transport.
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
        // Waiting for a notification proves the whole path, from the camera's channel through the
        // agent to the camera's own receiver.
        ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_PropertyAdded, 1));
        CameraTestAccess::WithImageEnumeration(host, [](ImageEnumerationAgent* agent) { agent->Start(); });
        ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_ImageNewList, 1));
        // Sent while both agents run, with no wait for its notification, so Close below may meet a
        // message that is still being handled.
        ASSERT_EQ(camera.Channel2().AddProperty(MakeScenarioProperties()[0]), LinkResult::Ok);

        host.Close();
        EXPECT_FALSE(host.IsOpen());
        EXPECT_FALSE(host.IsConnected());
        EXPECT_EQ(host.GetConnectionType(), 0u);
        // Close undoes Open only: the camera stays initialized and keeps its pipe list, with each
        // transport closed, so that it can be opened again.
        EXPECT_TRUE(host.IsInitialized());
        EXPECT_EQ(CameraTestAccess::Agents(host), Agents(7, false));
        for (const CameraTestAccess::Pipe& pipe : CameraTestAccess::Pipes(host))
            EXPECT_FALSE(pipe.transportOpen) << pipe.pipeId;
        // Closing the open device is its one disconnection report.
        EXPECT_TRUE(notes.WaitForCount(Camera::kNotify_DeviceDisconnected, 1));
        // The virtual camera learns of the closing from its end of the link, possibly after Close
        // has returned, hence polling instead of a single look.
        EXPECT_TRUE(WaitUntil([&] {
            const Journal journal = camera.Camera().Snapshot();
            for (const auto& channel : journal.channels)
                if (channel.second.state == CameraChannelState::Open)
                    return false;
            return true;
        }));

        // Goes back to the constructed state: the pipe list is emptied, and no second
        // disconnection is reported.
        host.Uninitialize();
        EXPECT_FALSE(host.IsInitialized());
        EXPECT_TRUE(CameraTestAccess::Pipes(host).empty());
        EXPECT_EQ(notes.Count(Camera::kNotify_DeviceDisconnected), 1u);
        // The host is destroyed before threads are compared, while the recorder it may still call
        // is in scope.
        m_host.reset();
    }
    EXPECT_EQ(CameraThreadsLeftBehind(before), std::vector<std::string>());
}

// The states and transitions of the lifecycle, one row per sequence of calls.
enum class Step { Initialize, Open, Close, Uninitialize };

// The calls to make and the state expected after the last of them.
struct TransitionRow {
    const char* name;
    std::vector<Step> steps;
    bool initialized;
    bool open;
    // Counts only with a kept transport and while the camera is not open; for an open camera
    // OpenAgents gives the expected list instead.
    bool channel0;
    // How often the camera was asked for its device information over the whole sequence; it shows
    // whether an Initialize really went to the device.
    std::size_t deviceInfoRequests;
};

// Each row gets a new camera and a new host, so the request count starts at zero and no state
// carries over from the row before.
TEST_P(CameraLifecycleTest, StatesAndTransitions)
{
    // A repeated Initialize does nothing: after Initialize, Open, Close, Initialize there is still
    // one request, and channel 0 stays closed. After Uninitialize it starts afresh, so the count
    // becomes 2. Close and Uninitialize are allowed in any state, even before the first
    // Initialize.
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
            // Fatal, as the states checked afterwards mean nothing once a step has failed.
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
        if (!row.initialized) {
            EXPECT_TRUE(CameraTestAccess::Pipes(host).empty());
        }
        if (row.open) {
            // An open camera works whichever way it got there.
            StartDeviceControl(host);
            EXPECT_TRUE(DeviceControlRunning(host));
        }
        // The host goes first, while its camera can still answer, and both go before the next row
        // makes its own.
        m_host.reset();
        m_camera.reset();
    }
}

// A virtual camera is running here, so the errors can only come from the host's own state and not
// from a missing device.
TEST_P(CameraLifecycleTest, OpenOrDeviceInfoOfAnUninitializedCameraThrowsNotInitialized)
{
    MakeCamera();
    Camera& host = MakeHost();
    EXPECT_EQ(ModuleErrorOf([&] { host.Open(); }), Universal::kGeneralError_NotInitialized);
    EXPECT_EQ(ModuleErrorOf([&] { host.GetDeviceInfo(); }), Universal::kGeneralError_NotInitialized);
    EXPECT_EQ(ModuleErrorOf([&] { host.EnsureInitialized(); }), Universal::kGeneralError_NotInitialized);
    EXPECT_FALSE(host.IsOpen());
}

// Agents are made only for the channels the list holds; other channels get a pipe but no agent.
struct ListRow {
    // A channel list for the camera to offer, and what the host should make of it.
    const char* name;
    WholeCameraList list;
    Agents agentsOpen;             // channel 0 aside, which only a kept transport holds
    std::size_t descriptors;       // in the pipe list
    uint16_t channel2Version;      // negotiated once device control starts; 0: no agent
};

// Initialize builds the pipes from the list, Open makes the agents, and starting device control
// negotiates a version. Each row checks these three in that order.
TEST_P(CameraLifecycleTest, AgentsFollowTheChannelList)
{
    // Against the nine descriptors of the full list, the unknown channel adds one and so does the
    // duplicate, giving 10, while leaving out 4.2 gives 8. That last row also has no
    // image-transfer agent, since 4.1 alone is not enough for one.
    const std::vector<ListRow> rows = {
        {"full", WholeCameraList::Full, {false, true, true, true, true, true, true}, 9, VersionWord(2, 0)},
        {"legacy majors take the fixed versions", WholeCameraList::Legacy, {false, true, true, true, true, true, true},
         9, VersionWord(1, 1)},
        {"unknown channel", WholeCameraList::UnknownChannel, {false, true, true, true, true, true, true}, 10,
         VersionWord(2, 0)},
        {"first descriptor in pipe order wins", WholeCameraList::DuplicateChannel,
         {false, true, true, true, true, true, true}, 10, VersionWord(2, 0)},
        {"4.1 without 4.2", WholeCameraList::ImageTransferWithoutData, {false, true, true, true, false, true, true},
         8, VersionWord(2, 0)},
        {"empty list", WholeCameraList::Empty, {false, false, false, false, false, false, false}, 0, 0},
    };
    for (const ListRow& row : rows) {
        SCOPED_TRACE(row.name);
        WholeCameraOptions options;
        options.list = row.list;
        WholeCamera& camera = MakeCamera(options);
        Camera& host = MakeHost();
        ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
        const std::vector<CameraTestAccess::Pipe> pipes = CameraTestAccess::Pipes(host);
        std::size_t descriptors = 0;
        for (const CameraTestAccess::Pipe& pipe : pipes)
            descriptors += pipe.channels.size();
        EXPECT_EQ(descriptors, row.descriptors);
        // With an empty list the kept default pipe remains, holding no channels; without a kept
        // transport there is no pipe at all.
        if (row.list == WholeCameraList::Empty) {
            EXPECT_EQ(pipes.size(), Keep() ? 1u : 0u);
        }
        if (row.list == WholeCameraList::UnknownChannel) {
            // The unknown channel 7 sits in a pipe of its own at the end of the list, yet the
            // row's expected agents are the same as for the full list.
            const CameraTestAccess::Pipe& last = pipes.back();
            EXPECT_EQ(last.pipeId, Keep() ? kCameraPort + 1 : kWholeCameraUsbPipes);
            EXPECT_EQ(last.channels, (std::vector<std::pair<u8, u8>>{{7, 0}}));
        }

        // Open succeeds even for the empty list: having no agents is not an error.
        ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
        EXPECT_TRUE(host.IsOpen());
        Agents expected = row.agentsOpen;
        // The rows leave channel 0 false; its value depends on the link and is filled in here.
        expected[0] = Keep();
        EXPECT_EQ(CameraTestAccess::Agents(host), expected);
        // The empty list yields no device control agent, so there is nothing to start or to
        // negotiate in that row.
        if (row.channel2Version != 0) {
            StartDeviceControl(host);
            EXPECT_TRUE(DeviceControlRunning(host));
            EXPECT_EQ(NegotiatedVersion(camera, 2, 0), row.channel2Version);
            // The camera had nothing to object to during the whole exchange, which a matching
            // version alone would not show.
            EXPECT_EQ(camera.Camera().Snapshot().SentErrorCodes(), std::vector<uint8_t>());
        }
        m_host.reset();
        m_camera.reset();
    }
}

// Channels 2 and 3 present the authentication digest, 255 the development digest, channel 0 none;
// a wrong code makes the camera refuse its channels.
TEST_P(CameraLifecycleTest, EveryChannelPresentsItsDigestAndAWrongCodeIsRefused)
{
    WholeCamera& camera = MakeCamera();
    Camera& host = MakeHost();
    // The development code goes straight to the development agent, which does not exist before
    // Open. The authentication code, by contrast, may be set at any time.
    EXPECT_EQ(ModuleErrorOf([&] { host.SetDevelopmentAuthenticationCode("early"); }), kVyxError_ChannelNotSupported);
    ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
    ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
    host.SetDevelopmentAuthenticationCode(camera.Options().developmentCode.c_str());

    StartDeviceControl(host);
    CameraTestAccess::WithImageEnumeration(host, [](ImageEnumerationAgent* agent) { agent->Start(); });
    CameraTestAccess::WithDevelopment(host, [](DevelopmentAgent* agent) { agent->Start(); });
    CameraTestAccess::WithProgramming(host, [](ProgrammingAgent* agent) { agent->Start(); });
    // Computed from the camera's own code by the virtual camera's helper, so the test does not
    // depend on the host's calculation.
    const auto expected = VirtualCamera::ExpectedDigest(camera.Options().authenticationCode);
    EXPECT_EQ(PresentedDigest(camera, 1, 0), expected);
    // The live-view agent started with Open; the image-transfer agent opens both its sub-channels.
    CameraTestAccess::WithImageTransfer(host, [](ImageTransferAgent* agent) { agent->Start(); });
    for (const std::pair<int, int>& channel : {std::make_pair(4, 1), std::make_pair(4, 2),
                                                std::make_pair(5, 1), std::make_pair(5, 2)}) {
        // Wait for the open state first: the digest can be read only once the camera has received
        // the request.
        ASSERT_TRUE(camera.Camera().WaitForChannelState(channel.first, channel.second, CameraChannelState::Open, kBound));
        EXPECT_EQ(PresentedDigest(camera, channel.first, channel.second), expected);
    }
    EXPECT_EQ(PresentedDigest(camera, 2, 0), expected);
    EXPECT_EQ(PresentedDigest(camera, 3, 0), expected);
    EXPECT_EQ(PresentedDigest(camera, 255, 0), VirtualCamera::ExpectedDigest(camera.Options().developmentCode));
    EXPECT_EQ(PresentedDigest(camera, 0, 0), VirtualCamera::ExpectedDigest(std::string()));

    // Channel 255's messages reach the development receiver.
    struct Receiver {
        // The receiver is called while the test thread waits on it, so the list is guarded by a
        // mutex and each message wakes the waiting test.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<u8> types;
        void On(unsigned char type, const void*, unsigned)
        {
            std::lock_guard<std::mutex> lock(mutex);
            types.push_back(type);
            changed.notify_all();
        }
    } receiver;
    // Declared after the receiver, because the host keeps a pointer to it and has to be destroyed
    // first.
    const HostGuard guard = DestroyHostFirst();
    host.SetDevelopmentReceiver(Camera::DevelopmentReceiver(
        Universal::MemberFunctionObject3<Receiver, void, unsigned char, const void*, unsigned>(&receiver, &Receiver::On)));
    // The camera can send a message only on an open channel, so this has to precede Send.
    ASSERT_TRUE(camera.Camera().WaitForChannelState(255, 0, CameraChannelState::Open, kBound));
    ASSERT_EQ(camera.Channel255().Send(0x42, {1, 2, 3}), LinkResult::Ok);
    {
        std::unique_lock<std::mutex> lock(receiver.mutex);
        EXPECT_TRUE(receiver.changed.wait_for(lock, kBound, [&] { return !receiver.types.empty(); }));
        EXPECT_EQ(receiver.types, std::vector<u8>{0x42});
    }

    // A new code reaches the existing agents and takes effect at their next open.
    CameraTestAccess::WithDeviceControl(host, [](DeviceControlAgent* agent) { agent->Stop(); });
    // Set while the agent is stopped; the digest is presented when a channel opens, so the failure
    // shows at Start and not here.
    host.SetAuthenticationCode("wrong code");
    EXPECT_EQ(ModuleErrorOf([&] { StartDeviceControl(host); }), kVyxError_AuthenticationFailed);
    // A refused start leaves the agent stopped but usable: with the right code the same agent
    // starts again, without reopening the camera.
    EXPECT_FALSE(DeviceControlRunning(host));
    host.SetAuthenticationCode(camera.Options().authenticationCode.c_str());
    StartDeviceControl(host);
    EXPECT_TRUE(DeviceControlRunning(host));
}

// The base progress provider of the programming agent reports through the camera, and the camera's
// task cancellation reaches it.
TEST_P(CameraLifecycleTest, TheAgentsBaseProgressReachesTheCameraAndItsCancellationTheAgent)
{
    MakeCamera();
    Camera& host = MakeHost();
    ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
    ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
    // Declared before the guard, so that it outlives the host whose callback writes to it.
    std::vector<int> reported;
    const HostGuard guard = DestroyHostFirst();
    host.SetProgressCallback(
        Universal::ProgressFunction([&](const Universal::ProgressTask& task) { reported.push_back(task.GetType()); }));
    // Takes the agent out as its base class. The pointer belongs to the camera and may be used
    // only while the camera is open.
    Universal::ProgressProvider* provider = CameraTestAccess::WithProgramming(
        host, [](ProgrammingAgent* agent) -> Universal::ProgressProvider* { return agent; });
    ASSERT_NE(provider, nullptr);
    {
        // The task lives in a block of its own, so it is gone before the guard destroys the host
        // and with it the provider that the task refers to.
        Universal::ProgressTask task(9, provider);
        // The report arrives during this call, so the check below needs no wait.
        task.Notify();
        EXPECT_EQ(reported, std::vector<int>{9});
        // The camera is given only the type and the id; it has to find the agent that holds the
        // task and pass the cancellation on.
        host.CancelTask(9, task.GetId());
        EXPECT_TRUE(task.IsCancelled());
    }
}

// Open starts the live-view agent, so a camera that refuses the code refuses the open, which closes
// again; with the right code the same camera opens.
TEST_P(CameraLifecycleTest, AWrongCodeRefusesTheOpen)
{
    WholeCamera& camera = MakeCamera();
    Camera& host = MakeHost();
    // Accepted before Initialize: the camera keeps the code and gives it to the agents it makes
    // later.
    host.SetAuthenticationCode("not the code");
    // Succeeds in spite of the wrong code, because channel 0, the one channel used here, does not
    // present it.
    ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
    EXPECT_EQ(ModuleErrorOf([&] { host.Open(); }), kVyxError_AuthenticationFailed);
    EXPECT_FALSE(host.IsOpen());
    EXPECT_TRUE(host.IsInitialized());
    // The failed Open takes back all seven agents, including that of channel 0 on a kept
    // transport, which had been there since Initialize.
    EXPECT_EQ(CameraTestAccess::Agents(host), Agents(7, false));
    // Correcting the code is enough. The camera is still initialized, so Open may be repeated
    // without another Initialize.
    host.SetAuthenticationCode(camera.Options().authenticationCode.c_str());
    EXPECT_EQ(host.Open(), Platform::kIoResult_Success);
    EXPECT_TRUE(host.IsOpen());
}

// The refusal is set after Open, which does not start the image enumeration agent, so it first
// takes effect at the explicit Start. Device control, on another channel, then has to start as
// usual.
TEST_P(CameraLifecycleTest, ARefusedChannelStopsOnlyItsAgent)
{
    WholeCamera& camera = MakeCamera();
    Camera& host = MakeHost();
    ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
    ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
    camera.Camera().RefuseOpen(3, 0, OpenRefusal{OpenRefusalKind::Status, uint8_t(OpenStatus::ConnectionLimit), -1});
    EXPECT_EQ(ModuleErrorOf([&] {
                  CameraTestAccess::WithImageEnumeration(host, [](ImageEnumerationAgent* agent) { agent->Start(); });
              }),
              kVyxError_ConnectionLimit);
    StartDeviceControl(host);
    EXPECT_TRUE(DeviceControlRunning(host));
}

// A lost device is reported once; the camera stays open until its owner closes it.
TEST_P(CameraLifecycleTest, ALostDeviceIsReportedOnceAndTheCameraStaysOpenUntilClosed)
{
    // Made before the baseline of threads is taken, so that its own threads are not counted as the
    // host's.
    WholeCamera& camera = MakeCamera();
    const std::map<int, std::string> before = ThreadsBefore();
    {
        Camera& host = MakeHost();
        ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
        ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
        CameraNotifyRecorder notes(true);
        const HostGuard guard = DestroyHostFirst();
        host.SetNotifyReceiver(notes.Function());
        StartDeviceControl(host);
        // Shows that the link and the agent are working before the device is taken away.
        ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_PropertyAdded, 1));

        camera.Disconnect();
        ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_DeviceDisconnected, 1));
        // Losing the device changes the connection but not the open state: IsConnected turns false
        // at once, IsOpen only with Close.
        EXPECT_TRUE(host.IsOpen());
        EXPECT_FALSE(host.IsConnected());
        EXPECT_EQ(host.GetConnectionType(), 0u);
        EXPECT_TRUE(host.GetDisconnectedEvent()->IsSet());
        const std::vector<CameraNotifyRecorder::Entry> entries = notes.Entries();
        // A disconnection carries no payload, so a receiver must expect null for this code.
        EXPECT_EQ(entries.back().payload, nullptr);

        host.Close();
        EXPECT_FALSE(host.IsOpen());
        EXPECT_TRUE(host.GetClosedEvent()->IsSet());
        // Closing an open device normally raises this report itself; after a loss it has already
        // been made and must not come twice.
        EXPECT_EQ(notes.Count(Camera::kNotify_DeviceDisconnected), 1u);
        m_host.reset();
        // The destructor must not add a report either. The recorder is still alive here to notice
        // one.
        EXPECT_EQ(notes.Count(Camera::kNotify_DeviceDisconnected), 1u);
    }
    EXPECT_EQ(CameraThreadsLeftBehind(before), std::vector<std::string>());
}

// A channel 0 that cannot be read leaves the camera uninitialized with an empty pipe list; a reply
// that is malformed throws, and nothing is left that uses the deleted default pipe.
struct InitializeFailureRow {
    // A fault put into the camera, and the way in which Initialize has to fail because of it.
    const char* name;
    std::function<void(WholeCamera&)> fault;
    Platform::EnumIoResult result;   // when nothing is thrown
    Universal::ModuleErrorId thrown; // 0: returns result
    // Looked up only in rows that return a result; rows that throw leave it null.
    const wchar_t* warning;
};

// The failure may come back as a result or as an exception, but the state afterwards must be the
// same: not initialized, no pipes, no agents, and Open refused.
TEST_P(CameraLifecycleTest, AFailedInitializeLeavesTheCameraUninitialized)
{
    // A reply that never comes ends as Disconnected with a warning, whereas a malformed reply or a
    // refused channel throws. In the throwing rows the Success entry is just a filler and is never
    // compared.
    const std::vector<InitializeFailureRow> rows = {
        {"device information does not come",
         [](WholeCamera& c) { c.Channel0().SetDeviceInfoFault({Channel0Fault::NoReply, 0, -1}); },
         Platform::kIoResult_Disconnected, 0, L"Camera::Initialize(): Enumeration failed to read device info"},
        {"channel list does not come",
         [](WholeCamera& c) { c.Channel0().SetChannelListFault({Channel0Fault::NoReply, 0, -1}); },
         Platform::kIoResult_Disconnected, 0, L"Camera::Initialize(): Enumeration failed to read channels list"},
        {"malformed device information",
         [](WholeCamera& c) { c.Channel0().SetDeviceInfoFault({Channel0Fault::BadHeaderSize, 0, -1}); },
         Platform::kIoResult_Success, Universal::kGeneralError_InvalidData, nullptr},
        {"channel 0 refused", [](WholeCamera& c) { c.Camera().RefuseOpen(0, 0, OpenRefusal{}); },
         Platform::kIoResult_Success, kVyxError_AuthenticationFailed, nullptr},
    };
    for (const InitializeFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        WholeCamera& camera = MakeCamera();
        // Set before Initialize runs, since that call is the one that opens channel 0 and reads
        // from it.
        row.fault(camera);
        Camera& host = MakeHost();
        // New for each row, so the warning is counted for this failure alone.
        LogCapture log;
        if (row.thrown != 0) {
            EXPECT_EQ(ModuleErrorOf([&] { host.Initialize(Keep()); }), row.thrown);
        } else {
            EXPECT_EQ(host.Initialize(Keep()), row.result);
            EXPECT_EQ(log.Count(row.warning), 1u) << log.Dump();
        }
        EXPECT_FALSE(host.IsInitialized());
        EXPECT_TRUE(CameraTestAccess::Pipes(host).empty());
        EXPECT_EQ(CameraTestAccess::Agents(host), Agents(7, false));
        EXPECT_EQ(ModuleErrorOf([&] { host.Open(); }), Universal::kGeneralError_NotInitialized);
        m_host.reset();
        m_camera.reset();
    }
}

// Unlike the failures above, here the connection itself cannot be made. The test asks only for
// some result other than Success, because the two links fail in different ways.
TEST_P(CameraLifecycleTest, ADeviceThatDoesNotOpenIsReported)
{
    MakeCamera();
    Camera& host = MakeHost();
    const bool keep = Keep();
    if (keep) {
        m_camera.reset(); // nothing listens any more: the connect is refused
    } else {
        // The camera object stays alive, because its options name the device to unplug; it is the
        // device that goes away from the fake bus.
        ASSERT_EQ(Platform::LibUsb::Test::Fake().unplug(m_camera->Options().usbCamera), 0);
    }
    EXPECT_NE(host.Initialize(keep), Platform::kIoResult_Success);
    EXPECT_FALSE(host.IsInitialized());
    EXPECT_TRUE(CameraTestAccess::Pipes(host).empty());
}

// Runs each test of the suite over both links, with the link's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Links, CameraLifecycleTest, ::testing::Values(WholeCameraLink::Tcp, WholeCameraLink::Usb),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) { return LinkName(info.param); });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
