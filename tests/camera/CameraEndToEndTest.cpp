// The camera driven as its owner drives it, against the whole virtual camera over TCP and the fake
// libusb: properties, a capture, a stored image, live view, a log and an upload, Close with images
// still held, and a device lost in the middle of an image.
#include "CameraTestSupport.h"

#include "ProcessCounts.h"

#include "VirtualCameraDataTransfer.h"
#include "VirtualCameraLiveView.h"
#include "VyxLiveViewImage.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

class CameraEndToEndTest : public WholeCameraTest {};

TEST_P(CameraEndToEndTest, OpenedAndDrivenInTheOwnersOrder)
{
    WholeCameraOptions options;
    Ch4Image stored;
    stored.dataId = 12;
    stored.fileName = "IMG_0012.RAW";
    stored.size = 210000;
    stored.seed = 9;
    options.channel4.storedImages = {stored};
    options.channel4.captureSize = 400000;
    WholeCamera& camera = MakeCamera(options);
    Camera& host = MakeHost();
    CameraNotifyRecorder notes(true);
    HeldPackages images;
    HeldPackages frames;
    std::atomic<int> progressCalls{0};
    const HostGuard guard = DestroyHostFirst();

    // Opening, as the owner does it: receivers first, then the agents that run all the time.
    ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
    ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
    host.SetNotifyReceiver(notes.Function());
    host.SetImageReceiver(images.Receiver());
    host.SetImageTransferProgressReceiver([&](const Universal::ProgressTask&) { ++progressCalls; });
    host.SetLiveViewImageReceiver(frames.Receiver());
    host.StartDeviceControl();
    host.StartImageEnumeration();
    host.StopLiveView();

    // The property table, and a property set on the camera.
    ASSERT_TRUE(WaitUntil([&] { return host.HasProperty(0x1003); }));
    const int32_t compensation = -10;
    ASSERT_EQ(host.GetPropertyValueType(0x1003), kValueType_I32);
    ASSERT_TRUE(host.SetProperty(0x1003, VyxValue(kValueType_I32, &compensation, sizeof(compensation))));
    ASSERT_TRUE(WaitUntil([&] {
        for (const Ch2Property& property : camera.Channel2().Properties()) {
            if (property.id == 0x1003)
                return property.value.data == Ch2Value::I32(compensation).data;
        }
        return false;
    }));

    // A capture and a stored image, delivered with their bytes and their progress.
    host.SetHostStorageSize(1024);
    host.StartTransfer();
    ASSERT_TRUE(host.IsImageTransferActive());
    ASSERT_TRUE(host.TriggerCapture());
    ASSERT_TRUE(images.WaitFor(1));
    ASSERT_TRUE(host.RequestImage(stored.dataId));
    ASSERT_TRUE(images.WaitFor(2));
    std::vector<ImageReceivePackage> held = images.Take();
    EXPECT_EQ(held[0].size, options.channel4.captureSize);
    EXPECT_EQ(held[1].size, stored.size);
    EXPECT_EQ(FirstMismatch(stored.seed, held[1].buffer.Get(), held[1].size), kNoMismatch);
    EXPECT_GT(progressCalls.load(), 0);

    // Live view: frames arrive while it runs, none once it is stopped.
    host.StartLiveView();
    ASSERT_TRUE(WaitUntil([&] { return host.GetLiveViewState() == LiveView::kLiveViewState_Running; }));
    ASSERT_EQ(camera.Channel5().SendFrame(), FrameOutcome::Acknowledged);
    ASSERT_EQ(camera.Channel5().SendFrame(), FrameOutcome::Acknowledged);
    ASSERT_TRUE(frames.WaitFor(2));
    std::vector<ImageReceivePackage> heldFrames = frames.Take();
    for (const ImageReceivePackage& frame : heldFrames) {
        ASSERT_GE(frame.size, 4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.buffer.Get()), 4), "LVIM");
        host.LiveViewImageArrived(0, 0, frame.size, false);
    }
    host.StopLiveView();
    ASSERT_TRUE(WaitUntil([&] { return host.GetLiveViewState() != LiveView::kLiveViewState_Running; }));
    camera.Channel5().SendFrame();
    EXPECT_TRUE(frames.Take().empty());

    // A log downloaded and a firmware image uploaded, each starting the programming agent for itself.
    const std::vector<uint8_t> log = {'l', 'o', 'g', ' ', 'l', 'i', 'n', 'e', '\n'};
    CameraLog cameraLog;
    cameraLog.content = log;
    camera.Channel1().SetLog(cameraLog);
    EXPECT_EQ(host.DownloadLog(2, {}, true), log);
    const std::vector<u8> firmware(100000, 0xF0);
    EXPECT_TRUE(host.UpdateFirmware([](const Universal::ProgressTask&) {}, firmware.data(), firmware.size()));
    ASSERT_TRUE(camera.Channel1().WaitForUploads(1, kBound));
    EXPECT_EQ(camera.Channel1().Uploads()[0].bytes, firmware);
    EXPECT_FALSE(host.IsProgrammingAgentStarted());

    // Close with an image and a frame still held: both stay readable.
    host.StopTransfer();
    host.Close();
    EXPECT_EQ(FirstMismatch(stored.seed, held[1].buffer.Get(), held[1].size), kNoMismatch);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(heldFrames[0].buffer.Get()), 4), "LVIM");
    EXPECT_EQ(notes.Count(Camera::kNotify_DeviceDisconnected), 1u);
}

// Live view under the automatic format control, as the owner runs it: each frame's statistics go
// back to the camera object, and the format follows the camera's pace (compressed at once; an
// uncompressed format once frames come fast with a high statistic; compressed again when the pace
// slows down).
TEST_P(CameraEndToEndTest, TheAdaptationSwitchesTheFormatWhenThePaceSlowsDown)
{
    WholeCameraOptions options;
    options.channel5.compressionStatistic = 1;
    options.channel5.compressedSizeFactor = 4; // a compressed frame's imageSize is 4 x its bytes
    options.channel5.transferPace = std::chrono::milliseconds(120);
    WholeCamera& camera = MakeCamera(options);
    Camera& host = MakeHost();
    VirtualCameraChannel5& camera5 = camera.Channel5();

    // The receiver reads each frame's statistics and lets the frame go (the pool has two buffers); a
    // thread of the test hands them to the camera object, as an owner does after its receiver.
    struct Statistics {
        u32 statistic;
        u32 sizeBeyondHeader;
        u32 imageSize;
        bool compressed;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Statistics> pending;
    bool stop = false;
    const HostGuard guard = DestroyHostFirst();
    ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
    ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
    host.SetLiveViewImageReceiver([&](ImageReceivePackage& package) {
        LiveView::LiveViewImage image(package);
        u32 statistic = 0;
        const bool hasStatistic = image.GetCompressionStatistic(statistic);
        if (!hasStatistic && image.IsCompressed())
            return;
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back({statistic, image.GetSizeBeyondHeader(), image.GetImageSize(), image.IsCompressed()});
        arrived.notify_all();
    });
    const auto lastFormatIs = [&](uint32_t format) {
        return camera5.WaitFor([&](const Channel5Journal& journal) {
            return !journal.setConfigurations.empty() && journal.setConfigurations.back().format == format;
        });
    };

    host.StartLiveView();
    ASSERT_TRUE(WaitUntil([&] { return host.GetLiveViewState() == LiveView::kLiveViewState_Running; }));
    std::thread feeder([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            arrived.wait(lock, [&] { return stop || !pending.empty(); });
            std::vector<Statistics> frames;
            frames.swap(pending);
            lock.unlock();
            for (const Statistics& frame : frames)
                host.LiveViewImageArrived(frame.statistic, frame.sizeBeyondHeader, frame.imageSize, frame.compressed);
            lock.lock();
        }
    });
    const auto stopFeeder = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            arrived.notify_all();
        }
        feeder.join();
    };
    // Only EXPECTs from here on: the feeder is stopped at the end in any case.
    host.SetLiveViewAutoFormat(true);
    EXPECT_TRUE(lastFormatIs(kLvimCompressed));
    camera5.StartStreaming();
    camera5.SetCompressionStatistic(200);
    camera5.SetTransferPace(std::chrono::milliseconds(0));
    EXPECT_TRUE(lastFormatIs(kLvimRgb24));
    camera5.SetTransferPace(std::chrono::milliseconds(150));
    EXPECT_TRUE(lastFormatIs(kLvimCompressed));
    EXPECT_TRUE(host.GetLiveViewConfiguration().m_autoFormat);

    camera5.StopStreaming();
    stopFeeder();
    host.StopLiveView();
    host.Close();
}

// The device goes away while an image is on its way: one disconnect notification, Close completes,
// and no thread, descriptor or heap of the camera is left: a second such round ends with what the
// first left (the first sets up what the process keeps, the log bus and the USB library among them).
TEST_P(CameraEndToEndTest, ADeviceLostInTheMiddleOfAnImageLeavesNothingBehind)
{
    const std::map<int, std::string> before = ThreadsBefore();
    // Over USB both rounds use one fake camera, plugged in again: the fake keeps a record of every
    // camera it was ever given, which is not the library's heap.
    int usbCamera = 0;
    const auto makeCamera = [&](WholeCameraOptions options) -> WholeCamera& {
        if (GetParam() != WholeCameraLink::Usb)
            return MakeCamera(options);
        if (usbCamera == 0)
            usbCamera = AddWholeCameraToFakeUsb();
        else
            EXPECT_EQ(fakeusb_control()->plug(usbCamera), 0);
        options.link = WholeCameraLink::Usb;
        options.usbCamera = usbCamera;
        m_camera.reset(new WholeCamera(options));
        return *m_camera;
    };
    const auto loseTheDeviceDuringAnImage = [&] {
        {
            WholeCameraOptions options;
            options.channel4.captureSize = 40u << 20;
            WholeCamera& camera = makeCamera(options);
            Camera& host = MakeHost();
            CameraNotifyRecorder notes(true);
            std::mutex mutex;
            std::condition_variable progressed;
            bool started = false;
            const HostGuard guard = DestroyHostFirst();
            ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
            ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
            host.SetNotifyReceiver(notes.Function());
            host.SetImageReceiver([](ImageReceivePackage&) {});
            host.SetImageTransferProgressReceiver([&](const Universal::ProgressTask&) {
                std::lock_guard<std::mutex> lock(mutex);
                started = true;
                progressed.notify_all();
            });
            host.StartDeviceControl();
            ASSERT_TRUE(WaitUntil([&] { return host.IsDeviceControlStarted(); }));
            host.StartTransfer();
            ASSERT_TRUE(host.TriggerCapture());
            {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(progressed.wait_for(lock, kBound, [&] { return started; }));
            }
            camera.Disconnect();
            ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_DeviceDisconnected, 1));
            host.Close();
            EXPECT_EQ(notes.Count(Camera::kNotify_DeviceDisconnected), 1u);
            m_host.reset();
            m_camera.reset();
        }
        EXPECT_TRUE(WaitUntil([&] { return CameraThreadsLeftBehind(before).empty(); }));
    };

    loseTheDeviceDuringAnImage();
    if (HasFatalFailure())
        return;
    const ProcessCounts first = ProcessCounts::Now();
    loseTheDeviceDuringAnImage();
    const ProcessCounts second = ProcessCounts::Now();
    EXPECT_EQ(second.threads, first.threads) << first.Text() << " -> " << second.Text();
    EXPECT_EQ(second.descriptors, first.descriptors) << first.Text() << " -> " << second.Text();
    EXPECT_LT(second.heapBytes - first.heapBytes, kHeapSlackBytes) << first.Text() << " -> " << second.Text();
}

INSTANTIATE_TEST_SUITE_P(Links, CameraEndToEndTest, ::testing::Values(WholeCameraLink::Tcp, WholeCameraLink::Usb),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) { return LinkName(info.param); });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
