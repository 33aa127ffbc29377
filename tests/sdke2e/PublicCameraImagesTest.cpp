// Captured images through the public camera and listener against a whole virtual camera on
// loopback: a capture with its bytes, and the image transfer waiting while the application keeps
// both pool buffers.
#include "PublicCameraTestSupport.h"

#include "VirtualCameraDataTransfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace AdapterTesting {
namespace {

using namespace Ovrel::Ambrel;
using Ovrel::Vyx::Testing::FirstMismatch;
using Ovrel::Vyx::Testing::kNoMismatch;

TEST_F(PublicCameraTest, ACaptureArrivesWithItsBytesInTheFullImage)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    Camera camera = OpenPublic(virtualCamera);
    const std::shared_ptr<IFullImageSubscription> fullImages = camera.Subscriptions()->FullImages();
    ASSERT_NE(fullImages, nullptr);
    fullImages->Subscribe();
    ASSERT_TRUE(fullImages->IsSubscribed());
    Listener images(camera, EventType::CameraImageReady);

    camera.TriggerCapture();
    const auto event = images.WaitForNotification(kBoundMs);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(virtualCamera.Channel4().WaitForSent(1));
    const auto sent = virtualCamera.Channel4().Sent().front().first;
    const std::shared_ptr<const IFullImage> image = event->FullImage();
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->DataSizeBytes(), sent.size);
    EXPECT_EQ(FirstMismatch(sent.seed, image->Data().get(), image->DataSizeBytes()), kNoMismatch);
    EXPECT_EQ(event->CamId(), camera.Id());
}

// The image transfer has two pool buffers. While the application keeps two images the camera's
// third waits; once one is let go, the third completes.
TEST_F(PublicCameraTest, AThirdImageWaitsWhileTheApplicationKeepsTwoAndCompletesWhenOneGoes)
{
    WholeCameraOptions options;
    options.channel4.captureSize = 4096;
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp, options);
    Camera camera = OpenPublic(virtualCamera);
    camera.Subscriptions()->FullImages()->Subscribe();
    Listener images(camera, EventType::CameraImageReady);

    std::vector<std::shared_ptr<const IFullImage>> kept;
    for (int i = 0; i < 2; ++i) {
        camera.TriggerCapture();
        const auto event = images.WaitForNotification(kBoundMs);
        ASSERT_NE(event, nullptr) << "image " << i;
        kept.push_back(event->FullImage());
    }
    camera.TriggerCapture();
    EXPECT_EQ(images.WaitForNotification(200), nullptr) << "a third image found a free buffer";

    kept.erase(kept.begin());
    const auto third = images.WaitForNotification(kBoundMs);
    ASSERT_NE(third, nullptr);
    ASSERT_TRUE(virtualCamera.Channel4().WaitForSent(3));
    const auto sent = virtualCamera.Channel4().Sent().back().first;
    const auto image = third->FullImage();
    ASSERT_EQ(image->DataSizeBytes(), sent.size);
    EXPECT_EQ(FirstMismatch(sent.seed, image->Data().get(), image->DataSizeBytes()), kNoMismatch);
}

} // namespace
} // namespace AdapterTesting
