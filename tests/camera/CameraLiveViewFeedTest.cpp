// The figures of a live view frame fed back from the image receiver, on the delivery thread, while
// another thread holds the live-view slot (as one does that restarts the agent and so joins that
// thread): the feed gives way at once instead of waiting for the slot.
#include "CameraTestSupport.h"

#include "VirtualCameraChannel5.h"

#include <condition_variable>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

class CameraLiveViewFeed : public WholeCameraTest {};

TEST_P(CameraLiveViewFeed, TheReceiversFeedGivesWayToAThreadHoldingTheSlot)
{
    MakeCamera();
    Camera& host = MakeHost();
    ASSERT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
    ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
    std::mutex mutex;
    std::condition_variable changed;
    int fed = 0;
    const HostGuard guard = DestroyHostFirst();
    host.SetLiveViewImageReceiver([&](ImageReceivePackage& package) {
        host.LiveViewImageArrived(40, package.size, package.size, false);
        std::lock_guard<std::mutex> lock(mutex);
        ++fed;
        changed.notify_all();
    });
    host.StartLiveView();
    VirtualCameraChannel5& channel5 = m_camera->Channel5();
    ASSERT_TRUE(channel5.WaitFor([](const Channel5Journal& j) { return !j.setControls.empty() && j.setControls.back() == 1; }));

    CameraTestAccess::WithLiveView(host, [&](LiveViewAgent* agent) {
        ASSERT_NE(agent, nullptr);
        // The host may turn a frame away (a busy machine); the next one comes then.
        ASSERT_TRUE(WaitUntil([&] { return channel5.SendFrame() == FrameOutcome::Acknowledged; }));
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kBound, [&] { return fed == 1; })) << "the feed waited for the slot";
    });
}

INSTANTIATE_TEST_SUITE_P(Links, CameraLiveViewFeed, ::testing::Values(WholeCameraLink::Tcp),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) { return LinkName(info.param); });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
