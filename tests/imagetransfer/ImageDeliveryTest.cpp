// The image-transfer agent receiving the virtual camera's images: sizes from one block to tens of MB
// and blocks above 17 MiB, in order with their bytes and names; empty images; the pool's back-pressure;
// packages that outlive the agent; the progress of one image; TCP on loopback.
#include "ImageTransferRig.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;

TEST(ImageDeliveryTest, ImagesOfEverySizeArriveInOrderWithTheirBytesAndNames)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    struct Shape {
        uint32_t size;
        uint32_t blockSize;
    };
    // The second shape leaves a short tail: 20971523 bytes in 1048576-byte blocks are twenty full
    // blocks and 3 bytes. The third crosses the 17 MiB mark, since each full block has 18874368
    // bytes.
    const Shape shapes[] = {
        {5000, 65536},                 // one block
        {20 * 1048576 + 3, 1048576},   // tens of MB
        {36 * 1048576 + 7, 18 * 1048576}, // blocks above 17 MiB
    };
    std::vector<Ch4Image> images;
    for (const Shape& shape : shapes)
        images.push_back(rig.Channel4().Capture(shape.size, shape.blockSize));
    // All the images are captured before the first is checked, so this loop drains a queue. Each
    // package has to be released before the next wait: it holds a pool buffer, and WaitFor(1)
    // would otherwise be satisfied by the package already checked.
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        // Tens of MB under the thread sanitizer take longer than the usual bound.
        ASSERT_TRUE(rig.Images().WaitFor(1, 6 * kBound));
        ExpectImage(rig.Images().Packages()[0], images[i]);
        rig.Images().Release();
    }
    ASSERT_TRUE(rig.Channel4().WaitForSent(images.size()));
    for (const auto& sent : rig.Channel4().Sent())
        EXPECT_EQ(sent.second, SendOutcome::Acknowledged);
    EXPECT_TRUE(rig.Errors().Codes().empty());
}

TEST(ImageDeliveryTest, EmptyImageIsDroppedAndNotLeftPending)
{
    LogCapture log;
    ImageTransferRig rig;
    rig.StartEnabled();
    // The empty image goes first on purpose. Delivery keeps the capture order, so once the
    // 1000-byte image is here the empty one has been dealt with, and the count of one package
    // below is final.
    rig.Channel4().Capture(0);
    const Ch4Image image = rig.Channel4().Capture(1000);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    ExpectImage(rig.Images().Packages()[0], image);
    EXPECT_EQ(rig.Images().Packages().size(), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch4 trying to deliver an empty image."), 1u);
    // Both images left the camera and the host: nothing is pending any more.
    EXPECT_TRUE(WaitUntil([&] { return rig.Agent().GetPendingImageCount() == 0; }));
}

TEST(ImageDeliveryTest, TheThirdImageWaitsForItsBeginAckUntilAPackageIsReleased)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    rig.Channel4().Capture(2000);
    rig.Channel4().Capture(3000);
    ASSERT_TRUE(rig.Images().WaitFor(2));
    const Ch4Image third = rig.Channel4().Capture(4000);
    // Both pool buffers are held by the test's packages: the third object stays announced.
    ASSERT_TRUE(WaitUntil([&] { return rig.Agent().GetDataState() == kDataState_Begin; }));
    // Waiting for the Begin state first gives this zero its meaning: before the announcement the
    // count would be zero anyway.
    EXPECT_EQ(rig.Channel4().Sender().Journal().CountOf(kDataTypeBeginAck, third.dataId), 0u);
    EXPECT_EQ(rig.Images().Packages().size(), 2u);

    rig.Images().Release(1);
    ASSERT_TRUE(rig.Images().WaitFor(2));
    ExpectImage(rig.Images().Packages()[1], third);
    // Two allocations for three images: the third was received into the buffer that Release(1)
    // gave back.
    EXPECT_EQ(rig.Allocator().Allocations(), 2u);
}

TEST(ImageDeliveryTest, APackageKeptPastStopAndDestructionStaysReadable)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    const Ch4Image image = rig.Channel4().Capture(100000);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    // The copy shares the buffer with the rig's package instead of duplicating the bytes. After
    // the Release below it is the only holder, and it must keep the memory alive without the
    // agent.
    ImageReceivePackage kept = rig.Images().Packages()[0];
    rig.Images().Release();

    rig.Agent().Stop();
    rig.AgentSlot().reset();
    ExpectImage(kept, image);
    EXPECT_EQ(rig.Allocator().Frees(), 0u);
    // Overwriting the last holder with an empty package is what frees the buffer, so the count
    // moves from 0 to 1 here and not when the agent is destroyed.
    kept = ImageReceivePackage();
    EXPECT_EQ(rig.Allocator().Frees(), 1u);
}

TEST(ImageDeliveryTest, ProgressRunsFromBeginToFinishedInSteps)
{
    ImageTransferRig rig;
    rig.StartEnabled();
    const Ch4Image image = rig.Channel4().Capture(8 * 1048576, 1048576);
    ASSERT_TRUE(rig.Progress().WaitForFinished(1));
    ASSERT_TRUE(rig.Images().WaitFor(1));

    // The entries are read only after the finished one has been seen, so the list is complete and
    // its last element is the end of this image.
    const std::vector<ProgressEntry> entries = rig.Progress().Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_TRUE(entries.front().running);
    EXPECT_EQ(entries.front().position, 0u);
    EXPECT_EQ(entries.front().description, L"Image transfer");
    EXPECT_EQ(entries.front().detail, L"CAP_1001.RAW");
    const ProgressEntry& last = entries.back();
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(last.position, last.total);
    EXPECT_EQ(last.total, image.size);
    // The first and last entries are left out: the last step may be shorter than the minimum. In
    // between, each report advances by at least a hundredth of the total, here 8388608 / 100 =
    // 83886 bytes.
    for (std::size_t i = 1; i + 1 < entries.size(); ++i) {
        EXPECT_EQ(entries[i].id, entries.front().id);
        EXPECT_GE(entries[i].position, entries[i - 1].position + entries[i].total / 100);
    }
}

TEST(ImageDeliveryTest, AnImageReceiverThatThrowsDoesNotStopTheNextDelivery)
{
    ImageTransferRig rig;
    int calls = 0;
    // The first call throws before its package is recorded, so the package found at index 0 below
    // is the second image.
    rig.Images().SetHook([&](const ImageReceivePackage&) {
        if (++calls == 1)
            throw std::runtime_error("receiver failed");
    });
    rig.StartEnabled();
    rig.Channel4().Capture(1000);
    const Ch4Image second = rig.Channel4().Capture(2000);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    ExpectImage(rig.Images().Packages()[0], second);
}

TEST(ImageDeliveryTest, AShutterReleaseOnChannel2BecomesADeliveredImage)
{
    ImageTransferRig rig(Channel4Config(), FastImageTransferSettings(), false, true);
    rig.StartEnabled();
    DeviceControlAgent control(rig.Rig().Transport(), FastControlSettings());
    control.Start();
    ASSERT_TRUE(control.IsRunning());
    ASSERT_TRUE(control.TriggerCapture());
    ASSERT_TRUE(rig.Images().WaitFor(1));
    // The capture was triggered through the control agent, so there is no Ch4Image to compare
    // with. Name, size and bytes are checked against the configuration and the number 1001 of the
    // first capture instead.
    const ImageReceivePackage package = rig.Images().Packages()[0];
    EXPECT_EQ(package.fileName, "CAP_1001.RAW");
    EXPECT_EQ(package.size, Channel4Config().captureSize);
    EXPECT_EQ(FirstMismatch(1001, package.buffer.Get(), package.size), kNoMismatch);
    control.Stop();
}

TEST(ImageDeliveryTest, ImagesArriveOverTcp)
{
    ImageTransferRig rig(Channel4Config(), FastImageTransferSettings(), true);
    rig.StartEnabled();
    // Twelve full blocks of 262144 bytes and a last one of 5.
    const Ch4Image image = rig.Channel4().Capture(3 * 1048576 + 5, 262144);
    ASSERT_TRUE(rig.Images().WaitFor(1));
    ExpectImage(rig.Images().Packages()[0], image);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
