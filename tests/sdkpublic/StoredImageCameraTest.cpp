// Stored-image handles against a whole virtual camera over TCP: previews, tiles and basic
// information with and without waiting, each waiting request taking only the answer about its own
// image, its private listener always removed, and a wake-up of the waiting thread.
#include "StoredImageImpl.h"

#include "../sdkadapter/AdapterTestSupport.h"

#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/Exceptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

namespace AdapterTesting {
namespace {

using namespace Ovrel::Ambrel;
using Ovrel::Vyx::Testing::Ch3Fault;
using Ovrel::Vyx::Testing::Ch3FaultKind;
using Ovrel::Vyx::Testing::kTypeEditImageMetadata;
using Ovrel::Vyx::Testing::kTypeGetImageBuffer;
using Ovrel::Vyx::Testing::MakeStoredImage;
using Ovrel::Vyx::Testing::WaitUntil;

// Runs stored-image handles against a virtual camera that holds two images, 101 and 102. A request
// leaves through the handle, channel 3 of the camera answers it, and the answer comes back as the
// return value of a waiting call or as an event in the rig's own queue. Tests steer the order by
// holding replies or setting a fault before they send anything. The rig itself accounts for one
// listener and one notification list entry, so a count of 1 means that a waiting request has
// cleaned up, and a higher count shows that one has set up its filter.
constexpr std::uint32_t kImageA = 101;
constexpr std::uint32_t kImageB = 102;
constexpr unsigned kLongWaitMs = 30000; // never reached unless something is broken

class StoredImageCamera : public AdapterTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, and the images have to be in the options before the
        // camera is created from them.
        AdapterTest::SetUp();
        WholeCameraOptions options;
        options.channel3.images = {MakeStoredImage(kImageA, "IMG_0101.YLV"), MakeStoredImage(kImageB, "IMG_0102.YLV")};
        mCamera = &AddCamera(WholeCameraLink::Tcp, options);
        ASSERT_EQ(Open(*mCamera, mCamId), ErrorCode::Success) << TakeLastError().text;
    }

    // Builds a handle from a list item and the camera id alone, without asking the camera. The
    // name is padded to four digits, so 101 gives IMG_0101.YLV, the same name the camera was set
    // up with.
    std::unique_ptr<StoredImageHandleImpl> Handle(std::uint32_t imageId) const
    {
        Ovrel::Vyx::ImageEnumerationProtocol::ImageListItem item;
        item.m_imageId = imageId;
        std::snprintf(item.m_fileName, sizeof item.m_fileName, "IMG_%04u.YLV", imageId);
        return std::make_unique<StoredImageHandleImpl>(item, mCamId);
    }

    // The notification list's entries: the rig's catch-all one and those of private listeners.
    static std::size_t ListEntries() { return OpenedSdk().GetNotificationList().Count(); }
    static std::size_t Listeners()
    {
        // Waiting requests add and remove listeners from other threads, so the map is read under
        // the SDK's lock.
        std::lock_guard<std::recursive_mutex> lock(OpenedSdk().GetMutex());
        return OpenedSdk().GetListeners().size();
    }

    WholeCamera* mCamera = nullptr;
    int mCamId = 0;
};

TEST_F(StoredImageCamera, WaitingRequestsReturnTheAnswerAboutTheirImage)
{
    const auto handle = Handle(kImageA);

    const auto preview = handle->Preview(ImageFormat::Jpeg, kLongWaitMs);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->ImageId(), kImageA);
    EXPECT_EQ(preview->Format(), ImageFormat::Jpeg);
    EXPECT_FALSE(preview->AnyErrors());

    IStoredImageHandle::TileRequest tile;
    tile.destinationWidth = 32;
    tile.destinationHeight = 24;
    tile.sourceOffsetX = 100;
    tile.sourceOffsetY = 200;
    tile.scaleFactor = 0.5f;
    tile.format = ImageFormat::Rgb24;
    const auto received = handle->Tile(tile, kLongWaitMs);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->ImageId(), kImageA);
    EXPECT_EQ(received->DestinationWidth(), 32u);
    EXPECT_EQ(received->DestinationHeight(), 24u);
    // Previews and tiles use the same request type. The loop overwrites its result on each match
    // and so ends with the latest request, the tile, rather than the preview sent before it.
    Ovrel::Vyx::Testing::Ch3Request sent;
    for (const auto& request : mCamera->Channel3().Requests()) {
        if (request.type == kTypeGetImageBuffer)
            sent = request;
    }
    EXPECT_EQ(sent.imageId, kImageA);
    EXPECT_EQ(sent.sourceX, 100u);
    EXPECT_EQ(sent.sourceY, 200u);
    // The tile request above sets no source size, and the record carries 0 for both sides.
    EXPECT_EQ(sent.sourceWidth, 0u);
    EXPECT_EQ(sent.sourceHeight, 0u);
    EXPECT_EQ(sent.destinationWidth, 32u);
    EXPECT_EQ(sent.destinationHeight, 24u);
    EXPECT_FLOAT_EQ(sent.scale, 0.5f);
    EXPECT_EQ(sent.format, 4u);
    EXPECT_EQ(sent.value68, 100u);

    const auto info = handle->BasicImageInfo(kLongWaitMs);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ImageId(), kImageA);
    EXPECT_EQ(info->FileName(), "IMG_0101.YLV");

    // Preview, tile and basic information have each waited once by now, so any listener left
    // behind would raise this count above the rig's own.
    EXPECT_EQ(Listeners(), 1u) << "every private listener is removed";
    EXPECT_EQ(ListEntries(), 1u);
}

TEST_F(StoredImageCamera, RequestsWithoutWaitingAnswerAsEvents)
{
    const auto handle = Handle(kImageB);
    ASSERT_EQ(handle->RequestPreviewAsync(ImageFormat::Rgb24), ErrorCode::Success);
    // The call above returns just an error code; the image arrives through the rig's listener.
    const NotificationEventPtr preview = WaitForEvent(EventType::CameraPreviewReady, mCamId);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->Preview()->ImageId(), kImageB);

    ASSERT_EQ(handle->RequestBasicImageInfoAsync(), ErrorCode::Success);
    const NotificationEventPtr info = WaitForEvent(EventType::CameraImageBasicImageInfo, mCamId);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->BasicImageInfo()->ImageId(), kImageB);
}

TEST_F(StoredImageCamera, RatingAboveFiveIsSentAsFive)
{
    const auto handle = Handle(kImageA);
    // The cast makes a rating outside the named stars: 9 must go out as 5, while 3 goes out
    // unchanged.
    const struct {
        IImageFileBasicInfo::StarRating rating;
        std::uint32_t sent;
    } cases[] = {{static_cast<IImageFileBasicInfo::StarRating>(9), 5}, {IImageFileBasicInfo::Stars3, 3}};
    std::size_t expected = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(handle->RateImage(c.rating), ErrorCode::Success);
        // The camera keeps its earlier requests, so the expected number grows with each round: 1
        // for the first rating, 2 for the second. It is raised here, before the size check below
        // uses it.
        ASSERT_TRUE(mCamera->Channel3().WaitForRequests(kTypeEditImageMetadata, ++expected, kBound));
        std::vector<Ovrel::Vyx::Testing::Ch3Request> edits;
        for (const auto& request : mCamera->Channel3().Requests()) {
            if (request.type == kTypeEditImageMetadata)
                edits.push_back(request);
        }
        ASSERT_EQ(edits.size(), expected);
        EXPECT_EQ(edits.back().imageId, kImageA);
        EXPECT_EQ(edits.back().value, c.sent);
    }
}

// Another image's answer that arrives while a waiting request waits is skipped; the request
// returns its own image's answer.
TEST_F(StoredImageCamera, ForeignAnswerArrivingFirstIsSkipped)
{
    auto& channel3 = mCamera->Channel3();
    // Replies are held before the first request so that the test decides when answers flow.
    channel3.HoldReplies(kTypeGetImageBuffer, true);
    ASSERT_EQ(Handle(kImageB)->RequestPreviewAsync(ImageFormat::Jpeg), ErrorCode::Success);
    // The reply for image B must already be held before image A is requested; this fixes which
    // answer comes first.
    ASSERT_TRUE(WaitUntil([&] { return channel3.HeldCount(kTypeGetImageBuffer) == 1; }));

    const auto handle = Handle(kImageA);
    auto waiting = std::async(std::launch::async, [&] { return handle->Preview(ImageFormat::Jpeg, kLongWaitMs); });
    // Two entries are the rig's own and the private one of the waiting request. Releasing the
    // replies earlier could let B's answer pass before that filter exists, and then nothing would
    // have been skipped.
    ASSERT_TRUE(WaitUntil([] { return ListEntries() == 2; })) << "the waiting request set up its filter";
    channel3.HoldReplies(kTypeGetImageBuffer, false);

    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    const auto preview = waiting.get();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->ImageId(), kImageA);
    // The rig's queue receives both answers in their order of arrival, so its first preview event
    // proves that the foreign one really came ahead.
    const NotificationEventPtr first = WaitForEvent(EventType::CameraPreviewReady, mCamId);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Preview()->ImageId(), kImageB) << "the foreign answer did come first";
}

TEST_F(StoredImageCamera, TwoHandlesWaitingAtOnceEachGetTheirOwn)
{
    auto& channel3 = mCamera->Channel3();
    channel3.HoldReplies(kTypeGetImageBuffer, true);
    const auto a = Handle(kImageA);
    const auto b = Handle(kImageB);
    auto waitingA = std::async(std::launch::async, [&] { return a->Preview(ImageFormat::Rgb24, kLongWaitMs); });
    auto waitingB = std::async(std::launch::async, [&] { return b->Preview(ImageFormat::Rgb24, kLongWaitMs); });
    // Three entries are the rig's own and one for each waiting request. From here on both filters
    // are in place, so each of them has to tell its own answer from the other's.
    ASSERT_TRUE(WaitUntil([] { return ListEntries() == 3; }));
    channel3.HoldReplies(kTypeGetImageBuffer, false);

    ASSERT_EQ(waitingA.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(waitingB.wait_for(kBound), std::future_status::ready);
    const auto previewA = waitingA.get();
    const auto previewB = waitingB.get();
    ASSERT_TRUE(previewA);
    ASSERT_TRUE(previewB);
    EXPECT_EQ(previewA->ImageId(), kImageA);
    EXPECT_EQ(previewB->ImageId(), kImageB);
}

// The camera answers with a failed status: the answer is about the image asked for, so the wait
// ends at once with it rather than at its time-out.
TEST_F(StoredImageCamera, RefusedRequestEndsWithTheErrorResult)
{
    Ch3Fault fault;
    fault.kind = Ch3FaultKind::FailedStatus;
    fault.value = 0x67000002; // no such image
    mCamera->Channel3().SetFault(kTypeGetImageBuffer, fault);
    const auto preview = Handle(kImageA)->Preview(ImageFormat::Jpeg, kLongWaitMs);
    // A refusal is still a result: the pointer is set and the error is reported inside it. An
    // empty pointer stands for no answer, as in the time-out test.
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->ImageId(), kImageA);
    EXPECT_TRUE(preview->AnyErrors());
}

TEST_F(StoredImageCamera, TimeOutReturnsNothingAndLeavesNoListener)
{
    Ch3Fault fault;
    fault.kind = Ch3FaultKind::NoReply;
    mCamera->Channel3().SetFault(kTypeGetImageBuffer, fault);
    const auto start = std::chrono::steady_clock::now();
    // With no reply coming, the wait can end only by its 50 ms limit, and the result is then
    // empty.
    EXPECT_FALSE(Handle(kImageA)->Preview(ImageFormat::Jpeg, 50));
    // Checks the lower bound alone, so a slow machine cannot fail the test but a wait that gives
    // up early does.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(Listeners(), 1u);
    EXPECT_EQ(ListEntries(), 1u);
}

// Nothing can answer a request for a closed camera: even a wait without a time-out ends at once.
TEST_F(StoredImageCamera, RequestForAClosedCameraEndsAtOnceEvenWithoutATimeOut)
{
    // The handle is made while the camera is open and keeps just its id, so it can still be called
    // after the close.
    const auto handle = Handle(kImageA);
    ASSERT_EQ(Adapter().CloseCamera(mCamId), ErrorCode::Success);
    // A time-out of 0 means waiting without a limit. The call runs on its own thread so that the
    // test can put its own bound on it.
    auto waiting = std::async(std::launch::async, [&] { return handle->Preview(ImageFormat::Jpeg, 0); });
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(Listeners(), 1u);

    // The same must hold once the whole SDK is closed, here with the other kind of request.
    ASSERT_EQ(Ovrel::AmbrelC::CloseSdk(true), ErrorCode::Success);
    auto afterClose = std::async(std::launch::async, [&] { return handle->BasicImageInfo(0); });
    ASSERT_EQ(afterClose.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(afterClose.get());
}

TEST_F(StoredImageCamera, WakeUpOfTheWaitingThreadThrowsAndRemovesTheListener)
{
    // With no reply and no time-out, the wake-up is the only thing that can end this wait.
    Ch3Fault fault;
    fault.kind = Ch3FaultKind::NoReply;
    mCamera->Channel3().SetFault(kTypeGetImageBuffer, fault);
    const auto handle = Handle(kImageA);
    auto waiting = std::async(std::launch::async, [&] { return handle->Preview(ImageFormat::Jpeg, 0); });

    // The private listener is the one that is not the rig's.
    std::shared_ptr<NotificationQueue> queue;
    unsigned privateId = 0;
    // Polls until the private listener exists and its thread is really waiting; a wake-up sent
    // before that would not test a blocked thread. The shared pointer keeps the queue alive for
    // the check even if the listener is removed meanwhile.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::recursive_mutex> lock(OpenedSdk().GetMutex());
        for (const auto& entry : OpenedSdk().GetListeners()) {
            if (entry.second != mEvents) {
                privateId = entry.first;
                queue = entry.second;
            }
        }
        return queue && queue->HasWaiter();
    }));
    ASSERT_EQ(Ovrel::AmbrelC::WakeUpWaitingThread(privateId), ErrorCode::Success);

    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    try {
        // The exception was thrown on the waiting thread; the future carries it over and throws it
        // again here.
        waiting.get();
        ADD_FAILURE() << "a woken waiting request throws";
    } catch (const SdkException& e) {
        EXPECT_EQ(e.Code(), ErrorCode::EventDataNotAvailable);
    }
    // Leaving by an exception must clean up just as a normal return does.
    EXPECT_EQ(Listeners(), 1u);
    EXPECT_EQ(ListEntries(), 1u);
}

} // namespace
} // namespace AdapterTesting
