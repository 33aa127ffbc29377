// Properties and image enumeration through the public camera and listener against a whole virtual
// camera on loopback: the property list and specification, a set and its value-change events,
// refused sets and reads, the capabilities and the stored images.
#include "PublicCameraTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using namespace Ovrel::Ambrel;

constexpr unsigned kExposureCompensation = 0x1003; // a signed range from -30 to 30

TEST_F(PublicCameraTest, ASetPropertyIsFollowedByItsValueChangeOncePerEnabledFilter)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    Camera camera = OpenPublic(virtualCamera);
    const std::vector<unsigned> ids = camera.AllPropertyIds();
    ASSERT_NE(std::find(ids.begin(), ids.end(), kExposureCompensation), ids.end());
    EXPECT_EQ(camera.PropertySpec(kExposureCompensation).mValue.mType, PropertyValueType::Int32);

    // The same form twice: two entries, so every matching event arrives twice.
    Listener changes(camera, kExposureCompensation, false);
    changes.EnableNotification(camera, kExposureCompensation, false);
    camera.SetProperty(kExposureCompensation, PropertyValue(7));
    for (int copy = 0; copy < 2; ++copy) {
        const auto event = changes.WaitForNotification(kBoundMs);
        ASSERT_NE(event, nullptr) << "copy " << copy;
        EXPECT_EQ(event->Type(), PropertyEventType::PropertyValueChange);
        EXPECT_EQ(event->PropertyId(), kExposureCompensation);
        EXPECT_EQ(event->CamId(), camera.Id());
    }
    EXPECT_EQ(changes.WaitForNotification(50), nullptr);
    EXPECT_EQ(camera.Property(kExposureCompensation).IntegerAsI32(), 7);

    EXPECT_THROW(camera.SetProperty(kExposureCompensation, PropertyValue("seven")), PropertyWrongTypeExc);
    EXPECT_THROW(camera.Property(0xDEAD), SdkException);
}

// What the camera's image enumeration reports: its capabilities and its stored images as handles.
TEST_F(PublicCameraTest, TheCapabilitiesAndStoredImagesOfTheCameraReachThePublicCamera)
{
    WholeCameraOptions options;
    options.channel3.capabilities.tileDimension1 = 1024;
    options.channel3.capabilities.tileDimension2 = 768;
    for (std::uint32_t id : {11u, 12u, 13u}) {
        Ovrel::Vyx::Testing::StoredImage image;
        image.id = id;
        image.name = "IMG_" + std::to_string(id) + ".RAW";
        options.channel3.images.push_back(image);
    }
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp, options);
    Camera camera = OpenPublic(virtualCamera);
    const std::shared_ptr<ICameraCapabilities> capabilities = camera.Capabilities();
    ASSERT_NE(capabilities, nullptr);
    EXPECT_EQ(capabilities->MaxPixelsPerTile(), 1024u * 768u);

    Listener lists(camera, EventType::CameraImageNewList);
    std::vector<std::shared_ptr<IStoredImageHandle>> images = camera.AllImages();
    if (images.size() < 3) {
        // The list may still be on its way when the camera has just opened.
        ASSERT_NE(lists.WaitForNotification(kBoundMs), nullptr);
        images = camera.AllImages();
    }
    std::vector<std::string> names;
    for (const auto& image : images)
        names.push_back(std::to_string(image->Id()) + " " + image->Filename());
    EXPECT_EQ(names, (std::vector<std::string>{"11 IMG_11.RAW", "12 IMG_12.RAW", "13 IMG_13.RAW"}));
}

} // namespace
} // namespace AdapterTesting
