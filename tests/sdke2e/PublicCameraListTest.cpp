// The public camera's open, close and move through the class interface, with the camera list as
// the application sees it: a wrong code leaves nothing open, a close or an overwriting move closes,
// a USB camera opens by serial number or as the first one found; an assigned private part closes.
#include "PublicCameraTestSupport.h"

#include "CameraPimpl.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

namespace AdapterTesting {
namespace {

using namespace Ovrel::Ambrel;

std::vector<CameraListElement> EntriesAt(const std::string& address)
{
    std::vector<CameraListElement> found;
    for (const CameraListElement& element : Camera::AvailableCameras()) {
        if (element.address == address)
            found.push_back(element);
    }
    return found;
}

TEST_F(PublicCameraTest, ListsOpensByAddressAndRefusesAWrongCodeLeavingNothingOpen)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    const std::string address = AddressOf(virtualCamera);
    EXPECT_TRUE(EntriesAt(address).empty());

    Listener opened;
    opened.EnableNotification(SdkEventType::SdkCameraOpened);
    try {
        Camera::OpenIpCamera(address, "not the camera's code", 5);
        FAIL() << "a wrong code opened the camera";
    } catch (const SdkException& error) {
        EXPECT_EQ(error.Code(), ErrorCode::AuthenticationFailed) << error.what();
        EXPECT_EQ(typeid(error), typeid(SdkException));
    }
    EXPECT_TRUE(EntriesAt(address).empty());
    EXPECT_EQ(opened.WaitForNotification(50), nullptr);

    Camera camera = OpenPublic(virtualCamera);
    ASSERT_TRUE(camera.IsOpen());
    EXPECT_EQ(camera.ConnectionType(), TetherConnection::Network);
    const std::shared_ptr<const INotificationEvent> event = opened.WaitForNotification(kBoundMs);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->Type(), SdkEventType::SdkCameraOpened);
    EXPECT_EQ(event->CamId(), camera.Id());

    const std::vector<CameraListElement> entries = EntriesAt(address);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].open);
    EXPECT_EQ(entries[0].connection, TetherConnection::Network);
    EXPECT_FALSE(entries[0].serialNumber.empty());
}

TEST_F(PublicCameraTest, ClosingIsOneWayAndPostsOneClosedEvent)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    Camera camera = OpenPublic(virtualCamera);
    const int id = camera.Id();
    Listener closed;
    closed.EnableNotification(SdkEventType::SdkCameraClosed);

    camera.Close();
    EXPECT_FALSE(camera.IsOpen());
    EXPECT_EQ(camera.Subscriptions(), nullptr);
    EXPECT_EQ(camera.Capabilities(), nullptr);
    EXPECT_THROW(camera.Property(0x1003), CameraNotOpenExc);
    EXPECT_NO_THROW(camera.Close());

    const auto event = closed.WaitForNotification(kBoundMs);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->CamId(), id);
    EXPECT_EQ(closed.WaitForNotification(50), nullptr);
    EXPECT_TRUE(EntriesAt(AddressOf(virtualCamera)).empty());
}

// Assigning over an open camera closes it, as its destruction would.
TEST_F(PublicCameraTest, MovingACameraOverAnotherClosesTheOneOverwritten)
{
    WholeCamera& first = AddCamera(WholeCameraLink::Tcp);
    WholeCamera& second = AddCamera(WholeCameraLink::Tcp);
    Camera kept = OpenPublic(first);
    Camera other = OpenPublic(second);
    const int keptId = kept.Id();
    const int otherId = other.Id();
    Listener closed;
    closed.EnableNotification(SdkEventType::SdkCameraClosed);

    kept = std::move(other);
    EXPECT_FALSE(other.IsOpen());
    ASSERT_TRUE(kept.IsOpen());
    EXPECT_EQ(kept.Id(), otherId);
    const auto event = closed.WaitForNotification(kBoundMs);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->CamId(), keptId);
    EXPECT_TRUE(EntriesAt(AddressOf(first)).empty());
    EXPECT_EQ(EntriesAt(AddressOf(second)).size(), 1u);
}

// Over USB the camera is found by the SDK first; an empty serial number opens the first one found.
TEST_F(PublicCameraTest, AUsbCameraOpensAsTheFirstFoundOrBySerialNumberAndOnlyThatOne)
{
    WholeCamera& virtualCamera = AddUsbCamera("VC-USB-33");
    const std::string code = virtualCamera.Options().authenticationCode;
    EXPECT_THROW(Camera::OpenUsbCamera("VC-NOT-THERE", code), SdkCameraNotFoundExc);
    {
        Camera first = Camera::OpenUsbCamera("", code);
        ASSERT_TRUE(first.IsOpen());
        EXPECT_EQ(first.ConnectionType(), TetherConnection::Usb);
    }
    Camera bySerial = Camera::OpenUsbCamera("VC-USB-33", code);
    ASSERT_TRUE(bySerial.IsOpen());
    std::vector<CameraListElement> open;
    for (const CameraListElement& element : Camera::AvailableCameras()) {
        if (element.open)
            open.push_back(element);
    }
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].serialNumber, "VC-USB-33");
    EXPECT_EQ(open[0].connection, TetherConnection::Usb);
    EXPECT_TRUE(open[0].address.empty());
}

// The private part's move assignment (exported, never used by the library itself) closes the camera
// the target held, which would otherwise stay open with nothing left to close it, and the target
// then answers with the source camera's subscriptions.
TEST_F(PublicCameraTest, APrivatePartAssignedOverAnotherClosesTheCameraItHeld)
{
    WholeCamera& first = AddCamera(WholeCameraLink::Tcp);
    WholeCamera& second = AddCamera(WholeCameraLink::Tcp);
    int firstId = 0;
    int secondId = 0;
    ASSERT_EQ(Open(first, firstId), ErrorCode::Success);
    ASSERT_EQ(Open(second, secondId), ErrorCode::Success);
    CameraPimpl target(firstId);
    target.NotifyOpen();
    CameraPimpl source(secondId);
    source.NotifyOpen();
    const auto sourceSubscriptions = source.Subscriptions();
    Listener closed;
    closed.EnableNotification(SdkEventType::SdkCameraClosed);

    target = std::move(source);
    EXPECT_EQ(Describe(closed.WaitForNotification(kBoundMs)), "SdkCameraClosed " + std::to_string(firstId));
    EXPECT_TRUE(EntriesAt(AddressOf(first)).empty());
    EXPECT_EQ(target.GetCApiId(), secondId);
    EXPECT_EQ(target.Subscriptions(), sourceSubscriptions);
    EXPECT_EQ(EntriesAt(AddressOf(second)).size(), 1u);
}

} // namespace
} // namespace AdapterTesting
