// Live view through the public camera's subscription and a listener against a whole virtual camera
// on loopback: frames keep coming while the application takes and drops them, and stop when the
// subscription ends.
#include "PublicCameraTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace AdapterTesting {
namespace {

using namespace Ovrel::Ambrel;

TEST_F(PublicCameraTest, ThirtyLiveViewFramesArriveThroughTheSubscription)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    Camera camera = OpenPublic(virtualCamera);
    const std::shared_ptr<ILiveViewSubscription> liveView = camera.Subscriptions()->LiveView();
    ASSERT_NE(liveView, nullptr);
    ASSERT_TRUE(liveView->IsSupported());
    Listener frames(camera, EventType::CameraNewLiveViewImage);
    frames.EnableNotification(camera, EventType::CameraLiveViewStarted);
    frames.EnableNotification(camera, EventType::CameraLiveViewStopped);

    virtualCamera.Channel5().StartStreaming(); // frames whenever the camera's live view runs
    liveView->Subscribe();
    int received = 0;
    bool started = false;
    while (received < 30) {
        const auto event = frames.WaitForNotification(kBoundMs);
        ASSERT_NE(event, nullptr) << "after " << received << " frames";
        if (event->Type() == EventType::CameraLiveViewStarted) {
            started = true;
            continue;
        }
        ASSERT_EQ(event->Type(), EventType::CameraNewLiveViewImage);
        EXPECT_EQ(event->CamId(), camera.Id());
        const std::shared_ptr<const ILiveView> frame = event->LiveView();
        ASSERT_NE(frame, nullptr);
        EXPECT_GT(frame->DataSizeBytes(), 0u);
        EXPECT_NE(frame->Data(), nullptr);
        ++received;
    }
    // The state report travels on the live-view agent's notify thread, the frames on its delivery
    // thread: the start may be reported after any number of frames.
    while (!started) {
        const auto event = frames.WaitForNotification(kBoundMs);
        ASSERT_NE(event, nullptr) << "no start reported";
        started = event->Type() == EventType::CameraLiveViewStarted;
    }
    EXPECT_TRUE(Ovrel::Vyx::Testing::WaitUntil([&] { return liveView->IsSubscribed(); }));

    liveView->Unsubscribe();
    std::shared_ptr<const INotificationEvent> event;
    do {
        event = frames.WaitForNotification(kBoundMs);
    } while (event && event->Type() == EventType::CameraNewLiveViewImage);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->Type(), EventType::CameraLiveViewStopped);
    EXPECT_TRUE(Ovrel::Vyx::Testing::WaitUntil([&] { return !liveView->IsSubscribed(); }));
    virtualCamera.Channel5().StopStreaming();
}

} // namespace
} // namespace AdapterTesting
