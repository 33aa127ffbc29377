// The receiver's cycle through the harness against the virtual camera's sender: objects received into
// pool buffers byte for byte and handed on with their names, the order of acknowledgements, blocks
// that finish after their object was aborted, buffer reuse, announcements the pool cannot serve, and
// malformed messages that end a read loop.
#include "CameraBytes.h"
#include "DataReceiverHarness.h"
#include "LogCapture.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;

void ExpectObject(const ImageReceivePackage& package, const DataObjectSpec& object, const std::string& name)
{
    EXPECT_EQ(package.dataId, object.dataId);
    EXPECT_EQ(package.fileName, name);
    ASSERT_EQ(package.size, object.size);
    if (object.size != 0) {
        ASSERT_FALSE(package.buffer.IsEmpty());
        EXPECT_EQ(FirstMismatch(object.seed, package.buffer.Get(), package.size), kNoMismatch);
    }
}

TEST(TransferCycleTest, ObjectsArriveWithEveryByteAndTheirNames)
{
    struct Case {
        const char* name;
        DataObjectSpec object;
        std::string expectedName;
    };
    std::vector<Case> cases;
    {
        DataObjectSpec one;
        one.dataId = 11;
        one.size = 5000;
        one.blockSize = 8192;
        one.detail = "IMG_0001.RAW";
        cases.push_back({"one block", one, "IMG_0001.RAW"});
    }
    {
        DataObjectSpec many;
        many.dataId = 12;
        many.size = 3 * 1048576 + 17;
        many.blockSize = 300000;
        many.seed = 5;
        many.maxDataSize = uint64_t(8) * 1048576;
        many.detail = "big.jpg";
        cases.push_back({"many blocks below the announced size", many, "big.jpg"});
    }
    {
        DataObjectSpec spread;
        spread.dataId = 13;
        spread.size = 400000;
        spread.blockSize = 50000;
        spread.seed = 9;
        spread.alternateSubChannels = true;
        spread.detail = std::string("name\0junk", 9);
        cases.push_back({"blocks on both sub-channels, a name with a NUL inside", spread, "name"});
    }
    {
        DataObjectSpec seeks;
        seeks.dataId = 14;
        seeks.size = 30000;
        seeks.seed = 3;
        // The tail first, then the head; the received size stays at its highest end.
        seeks.steps = {{20000, 10000}, {0, 12000}, {12000, 8000}};
        cases.push_back({"seeks forward and back", seeks, ""});
    }
    {
        DataObjectSpec large;
        large.dataId = 15;
        large.size = 2 * 1048576 + 100;
        large.blockSize = 2 * 1048576 + 100; // one block read in several pieces
        large.seed = 21;
        cases.push_back({"one block above a read piece", large, ""});
    }

    DataReceiverHarness harness;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Blocks on two sub-channels keep their order only when each is taken before the next goes.
        std::size_t handled = harness.Handled() + 1; // the DataBegin
        if (c.object.alternateSubChannels)
            c.object.afterBlock = [&] { ASSERT_TRUE(harness.WaitForHandled(++handled)); };
        ASSERT_EQ(harness.Sender().SendObject(c.object), SendOutcome::Acknowledged);
        ASSERT_TRUE(harness.WaitForPackages(1));
        ExpectObject(harness.Packages().back(), c.object, c.expectedName);
        harness.ReleasePackages();
        EXPECT_EQ(harness.Receiver().GetState(), kDataState_Idle);
    }
    EXPECT_TRUE(harness.Errors().Codes().empty());
}

TEST(TransferCycleTest, StateChangesBeforeBeginAckAndPackageComesBeforeEndAck)
{
    DataReceiverHarness harness;
    DataObjectSpec object;
    object.dataId = 5;
    object.size = 70000;
    ASSERT_EQ(harness.Sender().SendObject(object), SendOutcome::Acknowledged);

    const std::vector<std::string> events = harness.Events();
    const auto at = [&](const std::string& prefix) {
        return std::find_if(events.begin(), events.end(),
                            [&](const std::string& event) { return event.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at("queue DataBeginAck (id=5)"), events.end());
    EXPECT_EQ(*at("queue DataBeginAck (id=5)"), "queue DataBeginAck (id=5) in transfer");
    ASSERT_NE(at("package 5"), events.end());
    ASSERT_NE(at("queue DataEndAck (id=5)"), events.end());
    EXPECT_LT(at("package 5"), at("queue DataEndAck (id=5)"));
}

TEST(TransferCycleTest, TheNextObjectReusesTheReturnedPoolBuffer)
{
    DataReceiverHarness harness;
    DataObjectSpec first;
    first.dataId = 1;
    first.size = 10000;
    ASSERT_EQ(harness.Sender().SendObject(first), SendOutcome::Acknowledged);
    ASSERT_TRUE(harness.WaitForPackages(1));
    const unsigned char* firstBuffer = harness.Packages()[0].buffer.Get();
    harness.ReleasePackages();

    DataObjectSpec second = first;
    second.dataId = 2;
    second.seed = 77;
    ASSERT_EQ(harness.Sender().SendObject(second), SendOutcome::Acknowledged);
    ASSERT_TRUE(harness.WaitForPackages(1));
    EXPECT_EQ(harness.Packages()[0].buffer.Get(), firstBuffer);
    ExpectObject(harness.Packages()[0], second, "");
    EXPECT_EQ(harness.Allocator().Allocations(), 1u);
    // The buffer asked for is at least 100 MiB and 1.5 times the announced size.
    EXPECT_EQ(harness.Allocator().Requests(), std::vector<std::size_t>{104857600});
}

TEST(TransferCycleTest, BlockWhosePayloadEndsAfterItsObjectWasAbortedIsDropped)
{
    std::promise<void> blockStarted;
    std::atomic<bool> signalled{false};
    DataReceiverHarnessOptions options;
    options.hooks.onBlock = [&](u32) {
        if (!signalled.exchange(true))
            blockStarted.set_value();
    };
    DataReceiverHarness harness(options);
    VirtualCameraDataSender& sender = harness.Sender();

    ASSERT_EQ(sender.SendDataBegin(1, 1000, "stalled"), LinkResult::Ok);
    ASSERT_TRUE(harness.WaitForState(kDataState_Transfer));
    // A block of 600 bytes whose payload stops half way on the data sub-channel.
    const std::vector<uint8_t> block = EncodeDataBlock(1, ObjectBytes(1, 0, 600));
    const std::size_t cut = kDataBlockLength + 300;
    ASSERT_EQ(sender.SendRaw(std::vector<uint8_t>(block.begin(), block.begin() + cut)), LinkResult::Ok);
    ASSERT_EQ(blockStarted.get_future().wait_for(kBound), std::future_status::ready);

    // The camera aborts the object on the other sub-channel, then sends the rest of the block.
    const std::size_t handled = harness.Handled();
    ASSERT_EQ(sender.SendDataAbort(1, sender.MessageSubChannel()), LinkResult::Ok);
    ASSERT_TRUE(harness.WaitForState(kDataState_Idle));
    ASSERT_EQ(sender.SendRaw(std::vector<uint8_t>(block.begin() + cut, block.end())), LinkResult::Ok);
    ASSERT_TRUE(harness.WaitForHandled(handled + 2));
    EXPECT_EQ(harness.Receiver().GetState(), kDataState_Idle);
    {
        Platform::ScopedLock lock(harness.Receiver().GetLock());
        EXPECT_EQ(harness.Receiver().GetContext().receivedSize, 0u);
        EXPECT_EQ(harness.Receiver().GetContext().position, 0u);
    }

    // The next object is received whole: nothing of the dropped block counts for it.
    DataObjectSpec next;
    next.dataId = 2;
    next.size = 200;
    ASSERT_EQ(sender.SendObject(next), SendOutcome::Acknowledged);
    ASSERT_TRUE(harness.WaitForPackages(1));
    ExpectObject(harness.Packages()[0], next, "");
    EXPECT_TRUE(harness.Errors().Codes().empty());
}

TEST(TransferCycleTest, AnnouncementThePoolCannotServeWaitsWithoutSpinningUntilTheCameraAborts)
{
    auto allocator = std::make_shared<RecordingAllocator>(std::size_t(256) * 1048576);
    DataReceiverHarnessOptions options;
    options.allocator = allocator;
    options.allocationRetryMs = 20;
    DataReceiverHarness harness(options);
    VirtualCameraDataSender& sender = harness.Sender();

    // Just under 4 GiB: 1.5 times it passes 32 bits, and the request is cut to the largest 32-bit size.
    const auto announced = std::chrono::steady_clock::now();
    ASSERT_EQ(sender.SendDataBegin(3, 0xFFFFFFF0ull, "huge"), LinkResult::Ok);
    // Each pass of the pool tries both of its buffers; the passes are the pool's retry interval apart.
    // A wait that ended at once would ask again and again.
    ASSERT_TRUE(allocator->WaitForRequests(5));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - announced).count(),
              2 * 20);
    for (std::size_t request : allocator->Requests())
        EXPECT_EQ(request, 0xFFFFFFFFu);
    EXPECT_EQ(harness.Receiver().GetState(), kDataState_Begin);

    // The camera's DataAbort ends the pool's wait; the next object is taken.
    ASSERT_EQ(sender.SendDataAbort(3), LinkResult::Ok);
    ASSERT_TRUE(harness.WaitForState(kDataState_Idle));
    DataObjectSpec next;
    next.dataId = 4;
    next.size = 1000;
    ASSERT_EQ(sender.SendObject(next), SendOutcome::Acknowledged);
    ASSERT_TRUE(harness.WaitForPackages(1));
    ExpectObject(harness.Packages()[0], next, "");
    EXPECT_EQ(harness.Sender().Journal().CountOf(kDataTypeBeginAck, 3), 0u);
}

TEST(TransferCycleTest, TransferDisabledAbortsTheAnnouncementAndTheCameraAbortEndsIt)
{
    DataReceiverHarness harness;
    harness.SetTransferEnabled(false);
    DataObjectSpec object;
    object.dataId = 8;
    object.size = 100;
    EXPECT_EQ(harness.Sender().SendObject(object), SendOutcome::Aborted);
    ASSERT_TRUE(harness.WaitForState(kDataState_Idle));

    harness.SetTransferEnabled(true);
    object.dataId = 9;
    ASSERT_EQ(harness.Sender().SendObject(object), SendOutcome::Acknowledged);
    ASSERT_TRUE(harness.WaitForPackages(1));
    ExpectObject(harness.Packages()[0], object, "");
}

TEST(TransferCycleTest, TextsOfTheCameraAreTakenUpToTheirSize)
{
    LogCapture log;
    DataReceiverHarness harness;
    ASSERT_EQ(harness.Sender().SendDataBegin(6, 100, "x"), LinkResult::Ok);
    ASSERT_TRUE(harness.WaitForState(kDataState_Transfer));
    // A text without NUL is taken up to its size; the bytes behind it in the message are not text.
    std::vector<uint8_t> error = EncodeDataError(0x02000004u, 2, 4, 6, "disk full");
    Put16(error.data() + 24, 4);
    ASSERT_EQ(harness.Sender().SendRaw(error), LinkResult::Ok);
    ASSERT_TRUE(log.WaitFor(L"Vyx ch4 data error: string = \"disk\""));
    EXPECT_TRUE(harness.Sender().WaitForHost([](const DataJournal& j) { return j.CountOf(kDataTypeAbort, 6) == 1; }));
    EXPECT_EQ(log.Count(L"disk full"), 0u);
    EXPECT_TRUE(harness.Errors().Codes().empty());
}

TEST(TransferCycleTest, MalformedMessagesEndTheReadLoopAndResetTheTransfer)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
    };
    std::vector<uint8_t> headerTooSmall = EncodeDataEnd(1, 0);
    Put16(headerTooSmall.data() + 6, 15);
    std::vector<uint8_t> detailTooLong = EncodeDataBegin(1, 2, 100, 0xFFFFFFFFu, "abc");
    Put16(detailTooLong.data() + 48, 5);
    std::vector<uint8_t> errorTextTooLong = EncodeDataError(0x02000002u, 2, 1, 1, "ab");
    Put16(errorTextTooLong.data() + 24, 3);
    const Case cases[] = {
        {"header size 15", headerTooSmall},
        {"block larger than its message", EncodeDataBlock(1, ObjectBytes(1, 0, 10), 11)},
        {"detail string beyond its message", detailTooLong},
        {"error text beyond its message", errorTextTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataReceiverHarness harness;
        ASSERT_EQ(harness.Sender().SendDataBegin(1, 1000, "victim"), LinkResult::Ok);
        ASSERT_TRUE(harness.WaitForState(kDataState_Transfer));
        ASSERT_EQ(harness.Sender().SendRaw(c.message), LinkResult::Ok);
        EXPECT_TRUE(harness.Errors().WaitFor(Universal::kGeneralError_InvalidData));
        EXPECT_TRUE(WaitUntil([&] { return harness.IsClosing(); }));
        EXPECT_TRUE(harness.WaitForState(kDataState_Idle));
    }
}

TEST(TransferCycleTest, ADroppedConnectionEndsTheTransfer)
{
    DataReceiverHarness harness;
    ASSERT_EQ(harness.Sender().SendDataBegin(1, 100000, "lost"), LinkResult::Ok);
    ASSERT_TRUE(harness.WaitForState(kDataState_Transfer));
    const std::vector<uint8_t> block = EncodeDataBlock(1, ObjectBytes(1, 0, 5000));
    ASSERT_EQ(harness.Sender().SendRaw(std::vector<uint8_t>(block.begin(), block.begin() + 1000)), LinkResult::Ok);
    harness.Camera().DropLink(2);
    EXPECT_TRUE(WaitUntil([&] { return harness.IsClosing(); }));
    EXPECT_TRUE(harness.WaitForState(kDataState_Idle));
    EXPECT_TRUE(harness.Packages().empty());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
