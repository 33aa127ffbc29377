// The camera's data agents against the whole virtual camera over TCP and the fake libusb: what the
// application holds of a received image stays readable after the camera is closed and gone, and
// every buffer goes back once the last package is dropped.
#include "CameraTestSupport.h"

#include "VirtualCameraDataTransfer.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// An application's allocator that counts what is still out.
class CountingAllocator : public IAllocator<unsigned char> {
public:
    unsigned char* Allocate(std::size_t size) override
    {
        m_outstanding.fetch_add(1);
        return new unsigned char[size];
    }
    void Free(unsigned char* pointer) override
    {
        if (pointer == nullptr)
            return;
        m_outstanding.fetch_sub(1);
        delete[] pointer;
    }
    int Outstanding() const { return m_outstanding.load(); }

private:
    std::atomic<int> m_outstanding{0};
};

class CameraDataTest : public WholeCameraTest {};

// Calls a function over and over on a thread of its own until stopped, and at the latest when it
// goes out of scope, so that a failing test still joins it.
class Replacer {
public:
    explicit Replacer(std::function<void()> replace)
        : m_thread([this, replace = std::move(replace)] {
              while (!m_stop.load())
                  replace();
          })
    {
    }
    ~Replacer() { Stop(); }

    void Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_P(CameraDataTest, AnImageHeldAcrossCloseStaysReadableAndItsBuffersReturnWhenDropped)
{
    for (const bool ownAllocator : {false, true}) {
        SCOPED_TRACE(ownAllocator ? "the application's allocator" : "the camera's default allocator");
        WholeCamera& camera = MakeCamera();
        CountingAllocator allocator;
        Camera& host = MakeHost();
        ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
        ASSERT_EQ(host.Open(ownAllocator ? &allocator : nullptr), Platform::kIoResult_Success);
        CameraNotifyRecorder notes(true);
        host.SetNotifyReceiver(notes.Function());

        HeldPackages images;
        HeldPackages frames;
        const HostGuard guard = DestroyHostFirst();
        CameraTestAccess::WithLiveView(host, [&](LiveViewAgent* agent) {
            ASSERT_NE(agent, nullptr);
            EXPECT_TRUE(agent->AreThreadsRunning());
            agent->SetImageReceiver(frames.Receiver());
            agent->StartLiveView();
        });
        ASSERT_TRUE(WaitUntil([&] {
            return CameraTestAccess::WithLiveView(host, [](LiveViewAgent* agent) {
                return agent->GetState() == LiveView::kLiveViewState_Running;
            });
        }));
        ASSERT_EQ(camera.Channel5().SendFrame(), FrameOutcome::Acknowledged);
        ASSERT_TRUE(frames.WaitFor(1));
        CameraTestAccess::WithImageTransfer(host, [&](ImageTransferAgent* agent) {
            ASSERT_NE(agent, nullptr);
            agent->SetImageReceiver(images.Receiver());
            agent->Start();
            agent->SetTransferEnabled(true);
        });
        ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_TransferStatusChange, 1));
        EXPECT_TRUE(CameraTestAccess::TransferStateEventSet(host));
        ASSERT_TRUE(WaitUntil([&] { return camera.Channel4().Enabled(); }));
        const Ch4Image image = camera.Channel4().Capture();
        ASSERT_TRUE(images.WaitFor(1));

        host.Close();
        m_host.reset();
        std::vector<ImageReceivePackage> held = images.Take();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].size, image.size);
        EXPECT_EQ(FirstMismatch(image.seed, held[0].buffer.Get(), held[0].size), kNoMismatch);
        std::vector<ImageReceivePackage> heldFrames = frames.Take();
        ASSERT_EQ(heldFrames.size(), 1u);
        ASSERT_GE(heldFrames[0].size, 4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(heldFrames[0].buffer.Get()), 4), "LVIM");
        if (ownAllocator) {
            EXPECT_GT(allocator.Outstanding(), 0);
        }
        held.clear();
        if (ownAllocator) {
            EXPECT_GT(allocator.Outstanding(), 0);
        }
        heldFrames.clear();
        EXPECT_EQ(allocator.Outstanding(), 0);
        m_camera.reset();
    }
}

// The live-view notify thread calls the subscription callback while the application replaces it
// (the thread sanitizer build watches for the race); a callback may also replace itself.
TEST_P(CameraDataTest, TheSubscriptionCallbackMayBeReplacedWhileTheLiveViewStateChanges)
{
    WholeCamera& camera = MakeCamera();
    Camera& host = MakeHost();
    ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
    ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
    CameraNotifyRecorder notes(true);
    host.SetNotifyReceiver(notes.Function());
    std::atomic<int> calls{0};
    const HostGuard guard = DestroyHostFirst();
    const Camera::SubscriptionCallback counting = [&calls](Camera::SubscriptionNotifications,
                                                           Camera::SubscriptionPayload&&) { calls.fetch_add(1); };
    host.SetSubscriptionNotificationCallback(counting);
    CameraTestAccess::WithLiveView(host, [](LiveViewAgent* agent) { agent->StartLiveView(); });
    ASSERT_TRUE(notes.WaitForCount(Camera::kNotify_LiveViewStateChange, 1));
    // The camera answers the opening stop and the start with control reports. One that crossed a
    // change below would undo it, and the announcement of the change would merge with that of its
    // undoing, so that the next change changes nothing. The time is asked after both and answered
    // after both: once it is read, so are they.
    ASSERT_TRUE(WaitUntil([&] {
        u32 time = 0;
        return host.GetLiveViewTime(time);
    }));

    Replacer replacer([&] { host.SetSubscriptionNotificationCallback(counting); });
    // Each change waits for its notification, so the camera is never flooded.
    uint8_t control = 2;
    for (std::size_t change = 1; change <= 20; ++change, control = uint8_t(3 - control)) {
        const LinkResult sent = camera.Channel5().SendControl(control);
        EXPECT_EQ(sent, LinkResult::Ok) << "state change " << change;
        if (sent != LinkResult::Ok)
            break;
        const bool announced = notes.WaitForCount(Camera::kNotify_LiveViewStateChange, 1 + change);
        EXPECT_TRUE(announced) << "state change " << change << ": " << calls.load() << " callback calls";
        if (!announced)
            break;
    }
    replacer.Stop();
    EXPECT_GE(calls.load(), 21);
    m_host.reset();
}

INSTANTIATE_TEST_SUITE_P(Links, CameraDataTest, ::testing::Values(WholeCameraLink::Tcp, WholeCameraLink::Usb),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) { return LinkName(info.param); });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
