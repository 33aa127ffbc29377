// The adapter's capture and image receiving against a whole virtual camera: a capture arriving as
// CameraImageReady with its bytes in the pool buffer, the default host capacity, image requests, the
// shutter release that cannot go out, and the image-transfer progress throttle on an injected clock.
#include "PropertiesTestSupport.h"

#include "../sdk/ImageFixtures.h"

#include "LockContext.h"

#include "VyxDataTransfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

// The image-transfer throttle's clock, replaced for the test.
class AdapterImageProgressTestAccess {
public:
    static void SetClock(VyxLibTransport& adapter, std::function<std::chrono::steady_clock::time_point()> clock)
    {
        // The clock is swapped under the throttle's own mutex, so the change cannot overlap with
        // code that holds it. A std::function is taken so that a fixture can pass a lambda which
        // reads its own time.
        LockContext lock(adapter.mImageProgressMutex);
        adapter.mImageProgressClock = std::move(clock);
    }
};

namespace SdkPropertiesTest {
namespace {

using Ovrel::Ambrel::EventType;
using Ovrel::Vyx::Testing::Ch4Image;
using Ovrel::Vyx::Testing::Ch4Request;
using Ovrel::Vyx::Testing::kCh4TypeSetHostStorageSize;
using Ovrel::Vyx::Testing::WaitUntil;

// Takes in all three kinds, so that the first one to arrive can be tested. A ready or progress
// event ahead of the begin is then caught instead of being skipped.
bool IsTransferOrImage(const NotificationEventPtr& event)
{
    return event->Type() == EventType::CameraImageReady || event->Type() == EventType::ImageTransferBegin ||
           event->Type() == EventType::ImageTransferProgress;
}

// The host storage sizes the camera was sent, in order.
std::vector<uint32_t> StorageSizesSent(Ovrel::Vyx::Testing::VirtualCameraChannel4& channel4)
{
    std::vector<uint32_t> sizes;
    for (const Ch4Request& request : channel4.Requests()) {
        if (request.type == kCh4TypeSetHostStorageSize)
            sizes.push_back(request.value);
    }
    return sizes;
}

TEST_F(PropertiesTest, ACaptureArrivesAsImageReadyWithTheCameraBytes)
{
    const int camId = OpenCamera();
    ASSERT_EQ(Adapter().SetImageReceiving(camId, true), ErrorCode::Success);
    // Success from the call above does not mean that the camera has been told yet. The shutter is
    // released only once the camera's image channel is on, so that the capture has somewhere to
    // go.
    ASSERT_TRUE(WaitUntil([&] { return mCamera->Channel4().Enabled(); }));
    ASSERT_EQ(Adapter().TriggerCapture(camId), ErrorCode::Success);
    EXPECT_TRUE(WaitUntil([&] { return mCamera->Channel2().ShutterReleases() == 1u; }));

    NotificationEventPtr begin = NextEvent(IsTransferOrImage);
    ASSERT_TRUE(begin);
    EXPECT_EQ(DescribeWithId(begin), "ImageTransferBegin");
    EXPECT_EQ(begin->CamId(), camId);
    EXPECT_EQ(begin->TransferProgressPercent(), 0u);
    // Progress events may come in between, in a number that depends on timing, so the search
    // accepts nothing but the ready event.
    NotificationEventPtr ready = NextEvent([](const NotificationEventPtr& e) { return e->Type() == EventType::CameraImageReady; });
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->CamId(), camId);
    // The camera's record of what it sent must hold an entry before the first one is read.
    ASSERT_TRUE(mCamera->Channel4().WaitForSent(1));
    const Ch4Image sent = mCamera->Channel4().Sent()[0].first;
    std::shared_ptr<const Ovrel::Ambrel::IFullImage> image = ready->FullImage();
    EXPECT_EQ(image->FileName(), sent.fileName);
    // ASSERT, because the comparison below reads as many bytes as the camera sent and would run
    // past a shorter image.
    ASSERT_EQ(image->DataSizeBytes(), sent.size);
    // The object's bytes follow from its seed, offset and size, so the expected content is rebuilt
    // here instead of being fetched from the camera.
    const std::vector<uint8_t> expected = Ovrel::Vyx::Testing::ObjectBytes(sent.seed, 0, sent.size);
    EXPECT_EQ(std::memcmp(image->Data().get(), expected.data(), expected.size()), 0);
}

// The adapter wraps the package's own pool buffer: no copy, and the buffer stays taken while the
// event's image lives.
TEST_F(PropertiesTest, AReceivedImageIsPostedInItsPoolBuffer)
{
    Ovrel::Testing::TwoBufferPool pool;
    // Declared outside the block, so that it outlives both the package and the event and becomes
    // the last holder of the buffer.
    std::shared_ptr<const Ovrel::Ambrel::IFullImage> image;
    {
        Ovrel::Vyx::ImageReceivePackage package = pool.Receive(100000, "CAP_0007.RAW");
        // Called directly, with no camera opened: the id is simply passed on to the event.
        Adapter().FullImageArrivesFromVyx(3, package);
        // Taken straight from the queue: the rig's history would keep the event.
        NotificationEventPtr ready = mEvents->WaitForNotification(static_cast<unsigned>(kBoundMs.count()));
        ASSERT_TRUE(ready);
        EXPECT_EQ(DescribeWithId(ready), "CameraImageReady");
        EXPECT_EQ(ready->CamId(), 3);
        image = ready->FullImage();
        // The same address, not merely equal bytes: this is what proves that no copy was made.
        EXPECT_EQ(image->Data().get(), package.buffer.Get());
        EXPECT_EQ(image->DataSizeBytes(), 100000u);
        EXPECT_EQ(image->FileName(), "CAP_0007.RAW");
    }
    // Package and event are gone, yet one of the two buffers is still taken, held by the image
    // alone. Releasing the image brings the count back to 2.
    EXPECT_EQ(pool.FreeBuffers(), 1);
    image.reset();
    EXPECT_EQ(pool.FreeBuffers(), 2);
}

// The agent sends a size of its own whenever it starts; the adapter adds the default only while
// the application has set none. A last size that the test sets marks the end of the sequence,
// since channel 4's messages go out in order.
TEST_F(PropertiesTest, TheDefaultHostCapacityGoesOutOnlyWhileTheApplicationSetNone)
{
    const int camId = OpenCamera();
    Ovrel::Vyx::Testing::VirtualCameraChannel4& channel4 = mCamera->Channel4();
    const uint32_t kDefault = VyxLibTransport::kDefaultHostStorageCapacityMB;
    // Counts across the whole session, so a default sent at any start of receiving is seen.
    auto defaultsSent = [&] {
        const std::vector<uint32_t> sizes = StorageSizesSent(channel4);
        return std::count(sizes.begin(), sizes.end(), kDefault);
    };
    // Tests only the latest size, because the agent's own one may stand anywhere before it. The
    // marker must differ from what was sent last, or the wait would end at once.
    auto endsWith = [&](uint32_t marker) {
        return WaitUntil([&] {
            const std::vector<uint32_t> sizes = StorageSizesSent(channel4);
            return !sizes.empty() && sizes.back() == marker;
        });
    };

    EXPECT_FALSE(Adapter().HasUserRegisteredHostCapacity(camId));
    ASSERT_EQ(Adapter().SetImageReceiving(camId, true), ErrorCode::Success);
    // The default is the last size after the first start, so it follows the one that the agent
    // sends by itself.
    ASSERT_TRUE(endsWith(kDefault));

    // From here on the application has a capacity of its own, and the restart below must send no
    // second default.
    ASSERT_EQ(Adapter().SetHostStorageCapacity(camId, 700), ErrorCode::Success);
    EXPECT_TRUE(Adapter().HasUserRegisteredHostCapacity(camId));
    ASSERT_EQ(Adapter().SetImageReceiving(camId, false), ErrorCode::Success);
    // Waits until the camera has seen the switch-off, so that the next call is a real restart and
    // not a change that cancels itself out.
    ASSERT_TRUE(WaitUntil([&] { return !channel4.Enabled(); }));
    ASSERT_EQ(Adapter().SetImageReceiving(camId, true), ErrorCode::Success);
    // The marker goes out after everything the restart has sent. Once it arrives, a second default
    // would already be in the list, so the count of 1 is final.
    ASSERT_EQ(Adapter().SetHostStorageCapacity(camId, 5), ErrorCode::Success);
    ASSERT_TRUE(endsWith(5));
    EXPECT_EQ(defaultsSent(), 1);

    // For a camera that is not open, the query answers false, while the two setters return
    // CameraNotOpen.
    EXPECT_FALSE(Adapter().HasUserRegisteredHostCapacity(camId + 1));
    EXPECT_EQ(Adapter().SetHostStorageCapacity(camId + 1, 5), ErrorCode::CameraNotOpen);
    EXPECT_EQ(Adapter().SetImageReceiving(camId + 1, true), ErrorCode::CameraNotOpen);
}

// The reverse order of the test above: the capacity is set before receiving has ever been on. The
// 500 must reach the camera once and the default not at all, with 6 as the end marker.
TEST_F(PropertiesTest, ACapacitySetBeforeReceivingStartsReplacesTheDefault)
{
    const int camId = OpenCamera();
    Ovrel::Vyx::Testing::VirtualCameraChannel4& channel4 = mCamera->Channel4();
    ASSERT_EQ(Adapter().SetHostStorageCapacity(camId, 500), ErrorCode::Success);
    ASSERT_EQ(Adapter().SetImageReceiving(camId, true), ErrorCode::Success);
    ASSERT_EQ(Adapter().SetHostStorageCapacity(camId, 6), ErrorCode::Success);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<uint32_t> sizes = StorageSizesSent(channel4);
        return !sizes.empty() && sizes.back() == 6;
    }));
    const std::vector<uint32_t> sizes = StorageSizesSent(channel4);
    // Counting is sound only now that the marker has arrived: what the start of receiving sent
    // lies before it.
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), VyxLibTransport::kDefaultHostStorageCapacityMB), 0);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 500u), 1);
}

// Walks one stored image through three answers: refused by the adapter while receiving is off,
// delivered once it is on, and refused by the camera through a planted fault.
TEST_F(PropertiesTest, ImageRequestsNeedReceivingAndAreRefusedWithoutAText)
{
    WholeCameraOptions options;
    Ch4Image stored;
    stored.dataId = 55;
    stored.fileName = "IMG_0055.RAW";
    stored.size = 20000;
    stored.seed = 9;
    // The image must be in the options before opening. Its id, 55, is the one requested below.
    options.channel4.storedImages.push_back(stored);
    const int camId = OpenCamera(options);

    EXPECT_EQ(Adapter().RequestImage(camId, 55), ErrorCode::ImageReceivingNotEnabled);
    const LastError notEnabled{ErrorCode::ImageReceivingNotEnabled,
                               "You must enable image receiving, before requesting images"};
    EXPECT_EQ(TakeLastError(), notEnabled);

    ASSERT_EQ(Adapter().SetImageReceiving(camId, true), ErrorCode::Success);
    ASSERT_EQ(Adapter().RequestImage(camId, 55), ErrorCode::Success);
    NotificationEventPtr ready = NextEvent([](const NotificationEventPtr& e) { return e->Type() == EventType::CameraImageReady; });
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->FullImage()->FileName(), "IMG_0055.RAW");

    Ovrel::Vyx::Testing::Ch4Faults faults;
    faults.refuseRequests = true;
    // Set only after one request has succeeded, so the failure that follows comes from the refusal
    // and not from the setup.
    mCamera->Channel4().SetFaults(faults);
    // Plants a known error first. If the refused request recorded a text of its own, or cleared
    // the record, the comparison below would fail.
    AmbrelError::Error(notEnabled.code, notEnabled.text.c_str(), "Test");
    EXPECT_EQ(Adapter().RequestImage(camId, 55), ErrorCode::InternalError);
    EXPECT_EQ(TakeLastError(), notEnabled) << "a refused request records nothing";
}

// A shutter release that cannot go out fails: the application must not wait for an image.
TEST_F(PropertiesTest, AShutterReleaseThatCannotGoOutFails)
{
    // Two ways to lose the release: the camera has no channel 2, or it has one whose agent no
    // longer runs. The codes differ, since the first is a missing feature and the second a
    // failure.
    struct Case {
        const char* what;
        bool withoutChannel2;
        LastError error;
    };
    const Case cases[] = {
        {"no channel 2", true, {ErrorCode::FeatureNotAvailable, "Feature not supported on camera firmware."}},
        {"its agent stopped", false,
         {ErrorCode::InternalError, "The camera's control channel is not running: no shutter release was sent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh options for each case, so the channel left out in the first is back in the second.
        WholeCameraOptions options;
        if (c.withoutChannel2)
            options.omittedChannels.push_back(2);
        const int camId = OpenCamera(options);
        if (!c.withoutChannel2) {
            // Once a value change came through, the agent's notify thread is idle: stopping joins it.
            ASSERT_EQ(mCamera->Channel2().ChangeState(0x1003, Ovrel::Vyx::Testing::Ch2Value::I32(3)),
                      Ovrel::Vyx::Testing::LinkResult::Ok);
            ASSERT_TRUE(NextEvent([](const NotificationEventPtr& e) { return e->IsPropertyEvent(); }));
            // Stops the agent on the camera object itself, behind the adapter's back. The camera
            // stays open, so the trigger gets past the check for an open camera and fails at the
            // channel.
            CameraObject(camId)->StopDeviceControl();
        }
        EXPECT_EQ(Adapter().TriggerCapture(camId), c.error.code);
        EXPECT_EQ(TakeLastError(), c.error);
        // The camera counted no release, so the failure was not reported for something that went
        // out after all.
        EXPECT_EQ(mCamera->Channel2().ShutterReleases(), 0u);
        // Closed here because the next round opens a camera of its own.
        EXPECT_EQ(Adapter().CloseCamera(camId), ErrorCode::Success);
    }
    EXPECT_EQ(Adapter().TriggerCapture(99), ErrorCode::CameraNotOpen);
}

// Runs the throttle on a time that moves only when Report sets it. No test sleeps, and intervals
// are exact however slow the machine is.
class ProgressThrottleTest : public PropertiesTest {
protected:
    void SetUp() override
    {
        PropertiesTest::SetUp();
        // The base set-up must come first, since it provides the adapter whose clock is replaced.
        // The lambda reads the member at each call, so a later change of mNow takes effect at
        // once.
        AdapterImageProgressTestAccess::SetClock(Adapter(), [this] { return mNow; });
    }

    // A report of the camera at time at (ms after the start) with position of total.
    void Report(int camId, double atMs, std::uint64_t position, std::uint64_t total, const wchar_t* name)
    {
        // The time is absolute, counted from the start and not from the previous report. The cast
        // cuts off what the clock cannot hold: with nanosecond ticks 99.999999 ms stays 99999999
        // ns, just short of 100 ms.
        mNow = mStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double, std::milli>(atMs));
        Ovrel::Universal::ProgressTask task(0, nullptr);
        task.SetTotal(total);
        task.SetPositionNoNotify(position);
        task.SetDetail(name);
        Adapter().HandleImageTransferProgressUpdate(camId, task);
    }

    // "<kind> <camera> <percent> <name>" of the transfer events posted so far.
    std::vector<std::string> Posted()
    {
        // Draining empties what has been posted, so a second call gives only newer events. Events
        // that are not about transfers, such as those of opening a camera, are left out.
        std::vector<std::string> seen;
        for (const NotificationEventPtr& event : Drain()) {
            if (event->IsTransferEvent())
                seen.push_back(DescribeWithId(event) + " " + std::to_string(event->CamId()) + " " +
                               std::to_string(event->TransferProgressPercent()) + " " + event->ImageFilename());
        }
        return seen;
    }

    // Declared before mNow, which is initialised from it: members are set up in order of
    // declaration.
    const std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point mNow = mStart;
};

TEST_F(ProgressThrottleTest, OneReportPerHundredMillisecondsPerCamera)
{
    // Posted, and as a begin because the position is 0. It starts camera 7's interval; the reports
    // at 30 and 60 ms fall inside it and leave no event.
    Report(7, 0, 0, 1000, L"CAP_1001.RAW");
    Report(7, 30, 100, 1000, L"CAP_1001.RAW");
    Report(7, 60, 200, 1000, L"CAP_1001.RAW");
    Report(8, 60, 500, 1000, L"B\u00e4r.RAW");  // another camera's first report
    Report(7, 99.999999, 300, 1000, L"CAP_1001.RAW");
    // Exactly 100 ms after the last posted report is late enough. The dropped ones have not
    // restarted the interval: counted from 60 ms, this one would be only 40 ms on. The percentage
    // is rounded down, so 999 of 1000 gives 99, and 100 is kept for a finished transfer.
    Report(7, 100, 999, 1000, L"CAP_1001.RAW"); // 99.9 percent
    Report(7, 130, 0, 1000, L"CAP_1002.RAW");   // a begin within the interval is dropped too
    // 130 ms after the report posted at 100 ms, so it goes out. The null name becomes an empty
    // one, which is why the expected text ends in a space.
    Report(7, 230, 1000, 1000, nullptr);
    // Order is checked as well: camera 8 has an interval of its own and stands between two events
    // of camera 7. Its wide-character name comes out as UTF-8, with the letter after the B as the
    // bytes C3 A4.
    EXPECT_EQ(Posted(), (std::vector<std::string>{
                            "ImageTransferBegin 7 0 CAP_1001.RAW",
                            "ImageTransferProgress 8 50 B\xc3\xa4r.RAW",
                            "ImageTransferProgress 7 99 CAP_1001.RAW",
                            "ImageTransferProgress 7 100 ",
                        }));
}

// The two reports are 10 ms apart, so the second would be dropped if the first one's time were
// still kept. Closing in between must forget it, or a camera opened later under the same id could
// lose its first report.
TEST_F(ProgressThrottleTest, AClosedCameraLosesItsLastReportTime)
{
    const int camId = OpenCamera();
    Report(camId, 0, 10, 100, L"a");
    ASSERT_EQ(Adapter().CloseCamera(camId), ErrorCode::Success);
    Report(camId, 10, 20, 100, L"b");
    EXPECT_EQ(Posted(), (std::vector<std::string>{"ImageTransferProgress " + std::to_string(camId) + " 10 a",
                                                  "ImageTransferProgress " + std::to_string(camId) + " 20 b"}));
}

} // namespace
} // namespace SdkPropertiesTest
