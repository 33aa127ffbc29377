// Opening and closing cameras through the adapter against whole virtual cameras over TCP and the
// fake libusb: ids in order and never reused, the events of an open and a close, and the lookups.
#include "AdapterTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::SdkEventType;

class AdapterOpenClose : public AdapterTest, public ::testing::WithParamInterface<WholeCameraLink> {};

TEST_P(AdapterOpenClose, OpensWithTheNextIdAndClosesWithOneClosedEventAndNoDisconnection)
{
    WholeCamera& camera = AddCamera(GetParam());
    int camId = 0;
    ASSERT_EQ(Open(camera, camId), ErrorCode::Success) << TakeLastError().text;
    EXPECT_EQ(camId, 1);
    EXPECT_TRUE(Adapter().IsOpen(1));
    const NotificationEventPtr opened = WaitForEvent(SdkEventType::SdkCameraOpened, 1);
    ASSERT_TRUE(opened);

    VyxLibTransport::CameraPtr held;
    ASSERT_EQ(Adapter().GetCamera(1, held), ErrorCode::Success);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->IsConnected());

    ASSERT_EQ(Adapter().CloseCamera(1), ErrorCode::Success);
    EXPECT_FALSE(Adapter().IsOpen(1));
    ASSERT_TRUE(WaitForEvent(SdkEventType::SdkCameraClosed, 1));
    // The held reference keeps a valid, closed object.
    EXPECT_FALSE(held->IsConnected());

    // Closing joins the helper thread: whatever the close queued has been handled by then.
    ASSERT_EQ(Ovrel::AmbrelC::CloseSdk(true), ErrorCode::Success);
    Drain();
    std::vector<std::string> cameraEvents;
    for (const NotificationEventPtr& event : History()) {
        if (event->CamId() == 1)
            cameraEvents.push_back(Describe(event));
    }
    EXPECT_EQ(cameraEvents, (std::vector<std::string>{"SdkCameraOpened 1", "SdkCameraClosed 1"}));
}

INSTANTIATE_TEST_SUITE_P(Links, AdapterOpenClose, ::testing::Values(WholeCameraLink::Tcp, WholeCameraLink::Usb),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) {
                             return std::string(Ovrel::Vyx::Testing::LinkName(info.param));
                         });

} // namespace
} // namespace AdapterTesting
