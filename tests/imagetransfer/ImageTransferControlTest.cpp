// The image-transfer agent's lifecycle and control: Start, Stop and Start again, the reopening after a
// malformed message with the host values sent again, status notifications and the cache, requests
// for stored images, and the faults of stopping, refused reopenings and aborts inside large blocks.
#include "ImageTransferRig.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;
using Status = ImageTransferAgent::TransferStatus;

TEST(ImageTransferLifecycleTest, StartStopStartAndSetImageReceiverLeavesItStopped)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    // The count is taken while the agent runs, so an unchanged value after the second Start shows
    // that no further sub-channel was opened.
    const std::size_t opens = rig.OpensAccepted(1);
    rig.Agent().Start(); // all six run: nothing
    EXPECT_EQ(rig.OpensAccepted(1), opens);
    EXPECT_TRUE(rig.Agent().IsTransferActive());

    rig.Agent().Stop();
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
    EXPECT_FALSE(rig.Agent().IsTransferActive());
    // No enabling call follows this Start. The image below has to arrive with the settings the
    // agent already had before Stop.
    rig.Agent().Start();
    ASSERT_TRUE(rig.Agent().AreThreadsRunning());
    const Ch4Image image = rig.Channel4().Capture(5000);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    ExpectImage(rig.Images().Packages()[0], image);

    // Setting a receiver stops a running agent and does not restart it, so a caller must call
    // Start again afterwards.
    rig.Agent().SetImageReceiver(rig.Images().Receiver());
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
}

TEST(ImageTransferLifecycleTest, TheProbesRefusalReachesTheCallerAndNothingStarts)
{
    ImageTransferRig rig;
    OpenRefusal limit;
    limit.kind = OpenRefusalKind::Status;
    limit.value = uint8_t(OpenStatus::ConnectionLimit);
    // One refusal only: it is used up by the failing Start, which lets the later StartEnabled on
    // the same rig succeed.
    limit.count = 1;
    rig.Camera().RefuseOpen(4, 1, limit);
    u32 thrown = 0;
    try {
        rig.Agent().Start();
    } catch (const Universal::ModuleError& error) {
        // Source and code are packed into one number, source in the upper 16 bits: source 0x015E
        // and code 0x000F give 0x015E000F. If nothing is thrown the value stays 0 and the
        // comparison fails.
        thrown = u32(error.GetSource()) << 16 | error.GetCode();
    }
    EXPECT_EQ(thrown, 0x015E000Fu);
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
    // The next start finds the camera willing.
    rig.StartEnabled();
    const Ch4Image image = rig.Channel4().Capture(1000);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    ExpectImage(rig.Images().Packages()[0], image);
}

TEST(ImageTransferLifecycleTest, MalformedHeaderReopensTheSubChannelsAndSendsTheHostValuesAgain)
{
    ImageTransferRig rig;
    // A value other than the rig's usual 2048 makes it certain that the size seen after the
    // reopening is the one set here.
    rig.StartEnabled(777);
    ASSERT_TRUE(rig.Channel4().WaitForRequests(kCh4TypeSetHostStorageSize, 1));
    std::vector<uint8_t> malformed(16, 0);
    EncodeMessageHeader(kClassImageTransfer, kCh4TypeTransferStatus, 15, 28, malformed.data());
    // Ok means only that the link took the bytes. The host finds the fault when it reads the
    // header, and reports it through the error receiver.
    ASSERT_EQ(rig.Channel4().Sender().SendRaw(malformed), LinkResult::Ok);

    EXPECT_TRUE(rig.Errors().WaitFor(Universal::kGeneralError_InvalidData));
    // The request counts run on across openings: the first of each kind belongs to the start, the
    // second to the reopening. Capturing before both have arrived could meet a camera that is not
    // yet enabled.
    ASSERT_TRUE(rig.Channel4().WaitForRequests(kCh4TypeEnableTransfer, 2));
    ASSERT_TRUE(rig.Channel4().WaitForRequests(kCh4TypeSetHostStorageSize, 2));
    EXPECT_EQ(rig.Channel4().HostStorageMB(), 777u);
    // The last request carries the storage size, so it goes out after the enable request.
    EXPECT_EQ(rig.Channel4().Requests().back().value, 777u);
    const Ch4Image image = rig.Channel4().Capture(4000);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    ExpectImage(rig.Images().Packages()[0], image);
}

TEST(ImageTransferStatusTest, ChangesAreNotifiedAndQueriesAnswerFromTheCache)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    // Enabling and storage size are separate requests and may be reported in separate statuses, so
    // the wait is for a last status that shows both.
    ASSERT_TRUE(rig.Statuses().WaitFor([](const std::vector<Status>& s) {
        return !s.empty() && s.back().enabled && s.back().hostStorage == 2048;
    }));
    EXPECT_TRUE(rig.Agent().GetTransferStatus().enabled);
    EXPECT_EQ(rig.Agent().GetHostStorageSize(), 2048u);

    // A status equal to the cached one raises nothing; the next change does.
    const std::size_t before = rig.Statuses().Statuses().size();
    // The repeated status is sent ahead of the real change. When the disabled status has been
    // notified, the repeated one has already been handled, so a total of before + 1 proves it
    // raised nothing.
    ASSERT_EQ(rig.Channel4().SendStatus(), LinkResult::Ok);
    rig.Agent().SetTransferEnabled(false);
    ASSERT_TRUE(rig.Statuses().WaitFor([](const std::vector<Status>& s) { return !s.empty() && !s.back().enabled; }));
    EXPECT_EQ(rig.Statuses().Statuses().size(), before + 1);

    // An image that arrived but waits for delivery counts, besides the camera's waiting ones.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook holds the delivery until the promise is set. A shared future is used because the
    // hook waits on it once for each image, and a single set_value lets both calls through.
    rig.Images().SetHook([released](const ImageReceivePackage&) { released.wait(); });
    rig.Channel4().Capture(1000);
    rig.Channel4().Capture(1000);
    // With the transfer disabled both images stay in the camera, so this 2 comes from the camera's
    // count alone.
    ASSERT_TRUE(WaitUntil([&] { return rig.Agent().GetPendingImageCount() == 2; }));
    rig.Agent().SetTransferEnabled(true);
    ASSERT_TRUE(rig.Channel4().WaitForSent(1));
    // One image has now left the camera but is held in the hook or queued behind it. The total
    // must stay at 2, which it would not if only the camera's images were counted.
    EXPECT_TRUE(WaitUntil([&] { return rig.Agent().GetPendingImageCount() == 2; }));
    // This has to come before the wait for two packages, as no delivery finishes while the hook is
    // blocked.
    release.set_value();
    ASSERT_TRUE(rig.Images().WaitFor(2));
    EXPECT_TRUE(WaitUntil([&] { return rig.Agent().GetPendingImageCount() == 0; }));
}

TEST(ImageTransferStatusTest, HostValuesSetWhileStoppedGoOutAtTheNextOpening)
{
    ImageTransferRig rig;
    rig.Agent().SetHostStorageSize(321);
    rig.Agent().SetTransferEnabled(true);
    EXPECT_FALSE(rig.Agent().RequestImage(1));
    // The status is what the camera reported, not what the host asked for: 321 has been set, but
    // nothing has been received yet, so the field is still 0.
    EXPECT_EQ(rig.Agent().GetTransferStatus().hostStorage, 0u);
    rig.Agent().Start();
    ASSERT_TRUE(rig.Channel4().WaitForRequests(kCh4TypeSetHostStorageSize, 1));
    EXPECT_EQ(rig.Channel4().HostStorageMB(), 321u);
    EXPECT_TRUE(WaitUntil([&] { return rig.Channel4().Enabled(); }));
}

TEST(ImageRequestTest, ACallTakesOnlyTheReplyForItsOwnImage)
{
    Channel4Config config;
    config.storedImages = {{7, "DSC_0007.JPG", 20000, 7, 8192}};
    struct Case {
        const char* name;
        Ch4Faults faults;
        uint32_t imageId;
        bool accepted;
    };
    Ch4Faults otherImage;
    otherImage.replyNamesOtherImage = true;
    Ch4Faults refused;
    refused.refuseRequests = true;
    // Only the first case may succeed. In the last one the camera does answer, but for another
    // image, and the call must not take that reply as its own.
    const Case cases[] = {
        {"accepted", Ch4Faults(), 7, true},
        {"unknown image", Ch4Faults(), 8, false},
        {"refused", refused, 7, false},
        {"reply naming another image", otherImage, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new rig, so a reply or image from one case cannot reach the next.
        ImageTransferRig rig(config);
        rig.StartEnabled();
        // The faults are set after the start so that the opening itself runs undisturbed.
        rig.Channel4().SetFaults(c.faults);
        EXPECT_EQ(rig.Agent().RequestImage(c.imageId), c.accepted);
        if (c.accepted) {
            // A true result means only that the camera accepted the request. The image follows
            // separately, by the same delivery as a captured one.
            ASSERT_TRUE(rig.Images().WaitFor(1));
            ExpectImage(rig.Images().Packages()[0], config.storedImages[0]);
        }
    }
}

TEST(ImageRequestTest, ALateReplyDoesNotAnswerTheNextRequest)
{
    Channel4Config config;
    config.storedImages = {{7, "DSC_0007.JPG", 2000, 7, 8192}};
    ImageTransferRig rig(config);
    rig.StartEnabled();
    // The reply to image 7 comes after the host gave up (300 ms), while the next call waits for its
    // own (refused) reply, which comes later still.
    Ch4Faults slow;
    slow.replyDelay = 450ms;
    rig.Channel4().SetFaults(slow);
    // Counted from this request, the host gives up at 300 ms and sends the next one. The reply for
    // image 7 arrives at 450 ms, inside the second call's wait, and the refusal for image 99 at
    // about 500 ms. Taking the first reply for the second call would return true.
    EXPECT_FALSE(rig.Agent().RequestImage(7));
    slow.replyDelay = 200ms;
    rig.Channel4().SetFaults(slow);
    EXPECT_FALSE(rig.Agent().RequestImage(99));
    // Two calls, two requests: a request that timed out is not sent again.
    EXPECT_EQ(rig.Channel4().CountRequests(kCh4TypeRequestImage), 2u);
}

TEST(ImageTransferFaultTest, StoppingWhileTheCameraReportedAStatusNeverEndsTheProcess)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    // The status must have arrived before Stop, otherwise the teardown would have no enabled state
    // to clear.
    ASSERT_TRUE(rig.Statuses().WaitFor([](const std::vector<Status>& s) { return !s.empty() && s.back().enabled; }));
    // The teardown clears the camera's fields, which the notify thread reports with a GetStatus on a
    // closed sub-channel: it queues nothing and throws nothing.
    rig.Agent().Stop();
    // The setters only store their values while the agent is stopped; the 5 reaches the camera
    // with the second storage size request, sent by the next Start.
    rig.Agent().SetHostStorageSize(5);
    rig.Agent().SetTransferEnabled(false);
    EXPECT_EQ(rig.Agent().GetTransferStatus().enabled, false);
    EXPECT_FALSE(rig.Agent().RequestImage(7));
    rig.Agent().Start();
    ASSERT_TRUE(rig.Agent().AreThreadsRunning());
    EXPECT_TRUE(rig.Channel4().WaitForRequests(kCh4TypeSetHostStorageSize, 2));
    EXPECT_EQ(rig.Channel4().HostStorageMB(), 5u);
}

TEST(ImageTransferFaultTest, StopDuringTrafficNeverReopensTheSubChannels)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    for (int i = 0; i < 3; ++i)
        rig.Channel4().Capture(6 * 1048576, 262144);
    // Stop must hit a running transfer. Each image has 24 blocks of 262144 bytes, and the state is
    // polled until data is flowing.
    ASSERT_TRUE(WaitUntil([&] { return rig.Agent().GetDataState() == kDataState_Transfer; }));
    const std::size_t opens1 = rig.OpensAccepted(1);
    const std::size_t opens2 = rig.OpensAccepted(2);
    rig.Agent().Stop();
    // Stop breaks off the receiving threads' work, but they must not treat that as a fault to be
    // cured by reopening, so neither sub-channel's count may grow.
    EXPECT_EQ(rig.OpensAccepted(1), opens1);
    EXPECT_EQ(rig.OpensAccepted(2), opens2);
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
}

TEST(ImageTransferFaultTest, ARefusedReopeningIsReportedAndTheAgentStaysDownUntilStopped)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    OpenRefusal limit;
    limit.kind = OpenRefusalKind::Status;
    limit.value = uint8_t(OpenStatus::ConnectionLimit);
    // The refusal is installed after the start, so it meets only the reopening that the malformed
    // header brings about.
    rig.Camera().RefuseOpen(4, 1, limit);
    std::vector<uint8_t> malformed(16, 0);
    EncodeMessageHeader(kClassImageTransfer, kCh4TypeTransferStatus, 15, 28, malformed.data());
    ASSERT_EQ(rig.Channel4().Sender().SendRaw(malformed), LinkResult::Ok);

    // This is the same code that a refused Start throws to its caller. A reopening runs on the
    // agent's own threads with no caller to throw to, so the error receiver gets it.
    EXPECT_TRUE(rig.Errors().WaitFor(0x015E000F));
    // The threads that gave up count as running until Stop joins them.
    EXPECT_TRUE(rig.Agent().AreThreadsRunning());
    rig.Agent().Stop();
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
}

TEST(ImageTransferFaultTest, ImagesSentOnTheMessageSubChannelArriveAsWell)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    Ch4Faults faults;
    // Image data normally has its own sub-channel. Here its five blocks of 100000 bytes come over
    // the message sub-channel and must still form one image.
    faults.everythingOnMessageSubChannel = true;
    rig.Channel4().SetFaults(faults);
    const Ch4Image image = rig.Channel4().Capture(500000, 100000);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    ExpectImage(rig.Images().Packages()[0], image);
}

TEST(ImageTransferFaultTest, AConnectionDroppedMidImageEndsTheTransferAndStopStillJoins)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    // At 65536 bytes a block the image takes 320 blocks, which leaves time to drop the link in the
    // middle.
    rig.Channel4().Capture(20 * 1048576, 65536);
    ASSERT_TRUE(WaitUntil([&] { return rig.Agent().GetDataState() == kDataState_Transfer; }));
    rig.Camera().DropLink(2);
    EXPECT_TRUE(WaitUntil([&] { return rig.Agent().GetDataState() == kDataState_Idle; }));
    rig.Agent().Stop();
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
    // The part received before the drop is discarded: a receiver gets complete images or nothing.
    EXPECT_TRUE(rig.Images().Packages().empty());
}

TEST(ImageTransferFaultTest, AbortsInsideLargeBlocksLeaveTheAgentReceiving)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    Ch4Faults faults;
    // The threshold is 17 * 1048576. Each image below is a single block of 18874378 bytes, so
    // every one of them is aborted inside its block.
    faults.abortInsideBlockAbove = 17825792;
    rig.Channel4().SetFaults(faults);
    // Three aborts are one more than the pool's two buffers. If an abort kept its buffer, none
    // would be left for the image that follows.
    constexpr int kRounds = 3;
    for (int i = 0; i < kRounds; ++i)
        rig.Channel4().Capture(18 * 1048576 + 10, 18 * 1048576 + 10);
    // Tens of MB under the thread sanitizer take longer than the usual bound.
    ASSERT_TRUE(rig.Channel4().WaitForSent(kRounds, 6 * kBound));
    for (const auto& sent : rig.Channel4().Sent())
        EXPECT_EQ(sent.second, SendOutcome::Aborted);

    rig.Channel4().SetFaults(Ch4Faults());
    const Ch4Image image = rig.Channel4().Capture(3000);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    ExpectImage(rig.Images().Packages()[0], image);
    // An abort by the camera is an ordinary end of a transfer and is not reported as an error.
    EXPECT_TRUE(rig.Errors().Codes().empty());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
