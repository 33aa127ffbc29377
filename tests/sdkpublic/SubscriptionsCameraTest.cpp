// The subscriptions of a whole virtual camera over TCP: support learnt from the camera's
// capabilities, and the subscribed flags following the camera's confirmations.
#include "Ambrel/Exceptions.h"
#include "Ambrel/Subscriptions.h"

#include "../sdkadapter/AdapterTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace AdapterTesting {
namespace {

using namespace Ovrel::Ambrel;
using Ovrel::Vyx::Testing::kTypeSetSubscription;
using Ovrel::Vyx::Testing::WaitUntil;

// Each test calls OpenWith first, because mCamera and mManager stay null until then. The tests
// then act through mManager and compare the result with what mCamera holds on its side.
class SubscriptionsCamera : public AdapterTest {
protected:
    // Opens a camera with these options and sets its subscriptions up.
    void OpenWith(const WholeCameraOptions& options)
    {
        mCamera = &AddCamera(WholeCameraLink::Tcp, options);
        ASSERT_EQ(Open(*mCamera, mCamId), ErrorCode::Success) << TakeLastError().text;
        mManager = SubscriptionManager::Create(mCamId);
        // The manager is told of the connection by hand, and this call sets up the subscriptions
        // that the getters hand out.
        mManager->OnCamConnect();
    }

    void TearDown() override
    {
        // Null when a test ended before OpenWith created the manager, for example after a failed
        // Open.
        if (mManager)
            mManager->OnCamDisconnect();
        AdapterTest::TearDown();
    }

    WholeCamera* mCamera = nullptr;
    int mCamId = 0;
    std::shared_ptr<SubscriptionManager> mManager;
};

TEST_F(SubscriptionsCamera, SupportComesFromTheCamerasCapabilities)
{
    OpenWith(WholeCameraOptions());
    const auto previews = mManager->Previews();
    ASSERT_TRUE(previews);
    EXPECT_TRUE(previews->IsSupported());
    // Vector equality checks the order too: previews list JPEG first, while live view below lists
    // RGB24 first.
    EXPECT_EQ(previews->ImageFormatsSupported(), (std::vector<ImageFormat>{ImageFormat::Jpeg, ImageFormat::Rgb24}));
    const auto liveView = mManager->LiveView();
    ASSERT_TRUE(liveView);
    EXPECT_TRUE(liveView->IsSupported());
    EXPECT_EQ(liveView->ImageFormatsSupported(),
              (std::vector<ImageFormat>{ImageFormat::Rgb24, ImageFormat::Jpeg, ImageFormat::Auto}));
    EXPECT_TRUE(mManager->FullImages()->IsSupported());
}

TEST_F(SubscriptionsCamera, PreviewsWithoutTheCapabilityFlagAreNotSupported)
{
    WholeCameraOptions options;
    // This has to change before OpenWith, which hands the options to the camera and sets up the
    // subscriptions.
    options.channel3.capabilities.flags = 0;
    OpenWith(options);
    const auto previews = mManager->Previews();
    // An unsupported subscription is still handed out as an object. The lack of support shows in
    // IsSupported and in the exception from Subscribe, not in a null pointer.
    ASSERT_TRUE(previews);
    EXPECT_FALSE(previews->IsSupported());
    EXPECT_THROW(previews->Subscribe(), SdkException);
}

TEST_F(SubscriptionsCamera, PreviewSubscriptionFollowsTheCamerasConfirmation)
{
    OpenWith(WholeCameraOptions());
    const auto previews = mManager->Previews();
    previews->Subscribe(ImageFormat::Jpeg);
    // The flag changes only when the camera's confirmation arrives, so the test polls instead of
    // reading it right after Subscribe.
    ASSERT_TRUE(WaitUntil([&] { return previews->IsSubscribed(); }));
    // Read without a wait of their own, since the camera confirms a request it has already taken
    // in.
    EXPECT_EQ(mCamera->Channel3().GetSubscriptionFlags(), 1u);
    EXPECT_EQ(mCamera->Channel3().GetSubscriptionOptions(), 1u);
    EXPECT_EQ(previews->Format(), ImageFormat::Jpeg);

    previews->Unsubscribe();
    ASSERT_TRUE(WaitUntil([&] { return !previews->IsSubscribed(); }));
    EXPECT_EQ(mCamera->Channel3().GetSubscriptionFlags(), 0u);
}

TEST_F(SubscriptionsCamera, LiveViewSubscriptionFollowsTheCamerasState)
{
    OpenWith(WholeCameraOptions());
    const auto liveView = mManager->LiveView();
    liveView->Subscribe();
    ASSERT_TRUE(WaitUntil([&] { return liveView->IsSubscribed(); }));
    liveView->Unsubscribe();
    ASSERT_TRUE(WaitUntil([&] { return !liveView->IsSubscribed(); }));
}

TEST_F(SubscriptionsCamera, ResetCropAsksForTheWholeImage)
{
    OpenWith(WholeCameraOptions());
    const auto liveView = mManager->LiveView();
    // A crop smaller than the image gives ResetCrop something to undo.
    liveView->SetCrop({{10, 20}, {64, 48}});
    const ValueArea full = liveView->FullImageSize();
    // If the full image were only 64 wide, the width could not tell a reset crop from the one just
    // set.
    ASSERT_GT(full.width, 64);
    liveView->ResetCrop();
    // Each poll fetches the crop afresh, and all four values must match in the same reading.
    ASSERT_TRUE(WaitUntil([&] {
        const ValueRect crop = liveView->Crop();
        return crop.point.x == 0 && crop.point.y == 0 && crop.area.width == full.width &&
               crop.area.height == full.height;
    })) << liveView->ToString();
}

TEST_F(SubscriptionsCamera, FullImagesAreSubscribedAtOnce)
{
    OpenWith(WholeCameraOptions());
    const auto fullImages = mManager->FullImages();
    fullImages->Subscribe();
    // No wait here, unlike previews and live view: the flag must already be right when Subscribe
    // and Unsubscribe return.
    EXPECT_TRUE(fullImages->IsSubscribed());
    fullImages->Unsubscribe();
    EXPECT_FALSE(fullImages->IsSubscribed());
}

} // namespace
} // namespace AdapterTesting
