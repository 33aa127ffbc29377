// The live view files on 5.2: delivered only while live view runs, two held frames making the third
// wait, the camera's faults during a frame, a dropped link, a stop during traffic, and the automatic
// control switching format and quality end to end.
#include "LiveViewAgentRig.h"

#include "OvrelUniversalError.h"

#include <future>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;

void StartRunning(LiveViewRig& rig)
{
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    rig.Agent().StartLiveView();
    ASSERT_TRUE(rig.Camera5().WaitFor(
        [](const Channel5Journal& j) { return !j.setControls.empty() && j.setControls.back() == 1; }));
}

TEST(LiveViewDataPath, FramesOnlyWhileRunningAndOneFinishedBeforeTheStopIsDropped)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    EXPECT_EQ(FrameOutcome::Aborted, rig.Camera5().SendFrame()); // stopped: refused
    rig.Agent().StartLiveView();
    ASSERT_TRUE(rig.Notes().WaitForState(LiveView::kLiveViewState_Running));

    // The first frame holds the delivery thread inside the receiver; the second waits in the queue.
    rig.Frames().Hold(true);
    ASSERT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame());
    ASSERT_TRUE(rig.Frames().WaitForEntered(1));
    ASSERT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame());
    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();
    rig.Agent().StopLiveView();
    rig.Frames().Hold(false);
    ASSERT_TRUE(log.WaitFor(L"Live view stopped. Discarding live view image."));
    EXPECT_EQ(std::vector<u32>{2}, rig.Frames().Delivered()); // ids: 1 was refused, 2 delivered, 3 dropped
}

TEST(LiveViewDataPath, TwoHeldFramesMakeTheThirdWaitForABuffer)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(StartRunning(rig));
    rig.Frames().Keep(true);
    ASSERT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame());
    ASSERT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame());
    ASSERT_TRUE(rig.Frames().WaitForDelivered(2));

    auto third = std::async(std::launch::async, [&] { return rig.Camera5().SendFrame(); });
    ASSERT_TRUE(WaitUntil([&] { return rig.Agent().GetReceiver().GetState() == kDataState_Begin; }));
    EXPECT_EQ(0u, rig.Camera5().Sender().Journal().CountOf(kDataTypeBeginAck, 3));
    rig.Frames().ReleaseKept(1);
    EXPECT_EQ(FrameOutcome::Acknowledged, third.get());
    ASSERT_TRUE(rig.Frames().WaitForDelivered(3));
}

TEST(LiveViewDataPath, CameraFaultsDuringAFrame)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(StartRunning(rig));
    VirtualCameraDataSender& sender = rig.Camera5().Sender();
    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();

    // A second DataBegin: refused, and the frame under way aborted too.
    EXPECT_EQ(FrameOutcome::Aborted, rig.Camera5().SendFrame(FrameFault::BeginDuringFrame));
    ASSERT_TRUE(sender.WaitForHost([](const DataJournal& j) {
        return j.CountOf(kDataTypeAbort, 1001) == 1 && j.CountOf(kDataTypeAbort, 1) == 1 &&
               j.CountOf(kDataTypeError, 1001) == 1;
    }));
    // The next frame cancels the abort state.
    EXPECT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame());
    EXPECT_TRUE(log.WaitFor(L"Vyx ch5 data begin msg received in abort state. Canceling abort state."));

    // The camera's DataAbort of its frame: abort, until the next DataBegin.
    EXPECT_EQ(FrameOutcome::Aborted, rig.Camera5().SendFrame(FrameFault::AbortCurrent));
    ASSERT_TRUE(WaitUntil([&] { return rig.Agent().GetReceiver().GetState() == kDataState_Abort; }));
    EXPECT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame());

    // An empty file gets a real buffer and is dropped; an invalid one is handed over unread.
    EXPECT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame(FrameFault::Empty));
    EXPECT_TRUE(log.WaitFor(L"Vyx ch5 trying to deliver an empty live view image."));
    EXPECT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame(FrameFault::InvalidLvim));
    ASSERT_TRUE(rig.Frames().WaitForDelivered(3));
    EXPECT_EQ((std::vector<u32>{2, 4, 6}), rig.Frames().Delivered());
    EXPECT_EQ((std::vector<bool>{true, true, false}), rig.Frames().Valid());
    EXPECT_TRUE(rig.Agent().AreThreadsRunning());
}

TEST(LiveViewDataPath, DroppedLinkLeavesTheAgentWithoutChannels)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(StartRunning(rig));
    rig.Camera5().StartStreaming();
    ASSERT_TRUE(rig.Frames().WaitForDelivered(2));
    rig.Rig().DropConnection();
    ASSERT_TRUE(WaitUntil([&] { return !rig.Agent().GetMessageChannel().IsOpen(); }));
    // The threads give up reopening; they count as running until the owner stops them.
    try {
        rig.Agent().SendGetTime();
        ADD_FAILURE() << "a request found the channel open";
    } catch (const Universal::ModuleError& error) {
        EXPECT_EQ(Universal::kGeneralError_NotOpen, error.GetModuleErrorId());
    }
    EXPECT_TRUE(rig.Agent().AreThreadsRunning());
    rig.Camera5().StopStreaming();
    rig.Agent().Stop();
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
}

// Stop during traffic sets every stop event before it closes the channels: no thread opens them again.
TEST(LiveViewDataPath, StopDuringTrafficLeavesBothSubChannelsClosed)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(StartRunning(rig));
    rig.Camera5().StartStreaming();
    ASSERT_TRUE(rig.Frames().WaitForDelivered(3));
    rig.Agent().Stop();
    const Testing::Journal journal = rig.Rig().Camera().Snapshot();
    EXPECT_EQ(CameraChannelState::Closed, journal.Channel(5, 1)->state);
    EXPECT_EQ(CameraChannelState::Closed, journal.Channel(5, 2)->state);
    const std::size_t opens = journal.Channel(5, 1)->opensAccepted;
    rig.Camera5().StopStreaming();
    EXPECT_EQ(opens, rig.Rig().Camera().Snapshot().Channel(5, 1)->opensAccepted);
}

// The automatic control end to end: slow files step the quality down, fast ones up; a statistic
// above the transfer time switches to format 1, slow uncompressed files back to compressed.
TEST(LiveViewDataPath, AutomaticControlFollowsTheCameraPace)
{
    Channel5Config camera;
    camera.compressionStatistic = 1;
    camera.compressedSizeFactor = 4; // imageSize 4 x the bytes in the file
    camera.transferPace = 120ms;
    LiveViewRig rig(RigKind::Memory, 2, FastLiveViewSettings(), camera);
    ASSERT_NO_FATAL_FAILURE(StartRunning(rig));
    VirtualCameraChannel5& camera5 = rig.Camera5();
    const auto lastSet = [&](const Channel5Journal& j, const std::function<bool(const CameraLiveViewConfig&)>& is) {
        return !j.setConfigurations.empty() && is(j.setConfigurations.back());
    };

    rig.Agent().SetAutoFormat(true, false);
    ASSERT_TRUE(camera5.WaitFor([&](const Channel5Journal& j) {
        return lastSet(j, [](const CameraLiveViewConfig& c) { return c.format == kLvimCompressed; });
    }));
    camera5.StartStreaming();
    ASSERT_TRUE(camera5.WaitFor([&](const Channel5Journal& j) {
        return lastSet(j, [](const CameraLiveViewConfig& c) { return c.compQuality == 75; });
    }));

    camera5.SetTransferPace(40ms);
    ASSERT_TRUE(camera5.WaitFor([&](const Channel5Journal& j) {
        return lastSet(j, [](const CameraLiveViewConfig& c) { return c.compQuality == 80; });
    }));

    camera5.SetCompressionStatistic(200);
    camera5.SetTransferPace(0ms);
    ASSERT_TRUE(camera5.WaitFor([&](const Channel5Journal& j) {
        for (const CameraLiveViewConfig& c : j.setConfigurations)
            if (c.format == kLvimRgb24)
                return true;
        return false;
    }));

    camera5.SetTransferPace(150ms);
    ASSERT_TRUE(camera5.WaitFor([&](const Channel5Journal& j) {
        return lastSet(j, [](const CameraLiveViewConfig& c) { return c.format == kLvimCompressed; });
    }));
    EXPECT_TRUE(rig.Agent().GetConfiguration().m_autoFormat) << rig.Log().Dump();
}

// Switching the automatic control and live view while frames arrive (run under the thread sanitizer).
TEST(LiveViewDataPath, SwitchingWhileFramesArrive)
{
    Channel5Config camera;
    camera.compressionStatistic = 1;
    LiveViewRig rig(RigKind::Memory, 2, FastLiveViewSettings(), camera);
    ASSERT_NO_FATAL_FAILURE(StartRunning(rig));
    rig.Camera5().StartStreaming();
    for (int i = 0; i < 6; ++i) {
        const std::size_t before = rig.Camera5().FramesAcknowledged();
        rig.Agent().SetAutoFormat(true, false);
        ASSERT_TRUE(WaitUntil([&] { return rig.Camera5().FramesAcknowledged() >= before + 3; }));
        rig.Agent().SetAutoFormat(false, false);
        rig.Agent().StopLiveView();
        rig.Agent().StartLiveView();
    }
    rig.Camera5().StopStreaming();
    EXPECT_TRUE(rig.Agent().AreThreadsRunning());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
