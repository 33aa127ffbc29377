// Properties through the public camera and listener against a whole virtual camera on loopback: the
// property list and specification, a set and its value-change events, refused sets and reads.
#include "PublicCameraTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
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

} // namespace
} // namespace AdapterTesting
