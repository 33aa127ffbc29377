// The public camera and listener end to end, the way an application uses them, against whole virtual
// cameras on loopback: a lost device, a camera destroyed while the library closes it, process exit.
// The rig only opens the SDK with short camera settings and starts the virtual cameras; every call
// under test goes through Ambrel::Camera and Ambrel::Listener.
#include "PublicCameraTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <unistd.h>

namespace AdapterTesting {
namespace {

using namespace Ovrel::Ambrel;

// A refused code: the open throws the plain exception of -91 and no camera is left open; the right
// code then opens the camera.
TEST_F(PublicCameraTest, AWrongCodeThrowsThePlainExceptionAndLeavesNoCameraOpen)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    Listener opened;
    opened.EnableNotification(SdkEventType::SdkCameraOpened);
    opened.EnableNotification(SdkEventType::SdkCameraClosed);
    try {
        Camera::OpenIpCamera(AddressOf(virtualCamera), "not the camera's code", 5);
        FAIL() << "a wrong code opened the camera";
    } catch (const SdkException& error) {
        EXPECT_EQ(error.Code(), ErrorCode::AuthenticationFailed) << error.what();
        EXPECT_EQ(typeid(error), typeid(SdkException));
    }
    EXPECT_EQ(opened.WaitForNotification(50), nullptr);

    Camera camera = OpenPublic(virtualCamera);
    EXPECT_TRUE(camera.IsOpen());
    EXPECT_EQ(Describe(opened.WaitForNotification(kBoundMs)), "SdkCameraOpened " + std::to_string(camera.Id()));
}

// A camera its device lost: the adapter closes it and says so; the object still reports open, its
// calls fail with exceptions of the codes they get, and its destruction is quiet.
TEST_F(PublicCameraTest, ALostDeviceIsReportedThenClosedAndTheCameraFailsQuietly)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    auto camera = std::make_unique<Camera>(OpenPublic(virtualCamera));
    const int id = camera->Id();
    Listener events(*camera, EventType::CameraDisconnected);
    events.EnableNotification(SdkEventType::SdkCameraClosed);

    virtualCamera.Disconnect();
    EXPECT_EQ(Describe(events.WaitForNotification(kBoundMs)), "CameraDisconnected " + std::to_string(id));
    EXPECT_EQ(Describe(events.WaitForNotification(kBoundMs)), "SdkCameraClosed " + std::to_string(id));

    EXPECT_TRUE(camera->IsOpen());
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"Property", [&] { camera->Property(0x1003); }},
        {"SetProperty", [&] { camera->SetProperty(0x1003, PropertyValue(3)); }},
        {"ConnectionType", [&] { camera->ConnectionType(); }},
        {"AllPropertyIds", [&] { camera->AllPropertyIds(); }},
        {"TriggerCapture", [&] { camera->TriggerCapture(); }},
    };
    for (const auto& call : calls) {
        try {
            call.second();
            ADD_FAILURE() << call.first << " succeeded on a lost camera";
        } catch (const SdkException& error) {
            EXPECT_NE(error.Code(), ErrorCode::Success) << call.first;
            EXPECT_EQ(typeid(error).name(), ThrownTypeOf(error.Code())) << call.first << ": " << error.what();
        }
    }
    EXPECT_NO_THROW(camera.reset());
    EXPECT_EQ(events.WaitForNotification(50), nullptr) << "a second event after the closing";
}

// The helper thread closes the lost camera while the application destroys its object: either may
// come first; nothing throws and the camera is closed once.
TEST_F(PublicCameraTest, ACameraDestroyedWhileTheLibraryClosesItsLostDeviceIsClosedOnce)
{
    WholeCamera& atOnce = AddCamera(WholeCameraLink::Tcp);
    WholeCamera& afterTheReport = AddCamera(WholeCameraLink::Tcp);
    auto first = std::make_unique<Camera>(OpenPublic(atOnce));
    auto second = std::make_unique<Camera>(OpenPublic(afterTheReport));
    Listener events;
    events.EnableNotification(SdkEventType::SdkCameraClosed);
    events.EnableNotification(*second, EventType::CameraDisconnected);

    std::vector<std::string> closings;
    // Takes events until one of the kind; the closings met on the way are kept.
    auto waitFor = [&](const BaseEventType& kind, unsigned bound) {
        while (const auto event = events.WaitForNotification(bound)) {
            if (event->Type() == SdkEventType::SdkCameraClosed)
                closings.push_back(Describe(event));
            if (event->Type() == kind)
                return true;
        }
        return false;
    };

    atOnce.Disconnect();
    EXPECT_NO_THROW(first.reset());
    afterTheReport.Disconnect();
    ASSERT_TRUE(waitFor(EventType::CameraDisconnected, kBoundMs));
    EXPECT_NO_THROW(second.reset());
    while (closings.size() < 2 && waitFor(SdkEventType::SdkCameraClosed, kBoundMs)) {
    }
    EXPECT_FALSE(waitFor(SdkEventType::SdkCameraClosed, 100)) << "a camera closed twice";
    std::sort(closings.begin(), closings.end());
    EXPECT_EQ(closings, (std::vector<std::string>{"SdkCameraClosed 1", "SdkCameraClosed 2"}));
}

// The process ends while a camera is open and a thread waits on a listener: the SDK's own object
// closes everything at exit, which wakes the waiter; the process ends with its own exit code.
TEST_F(PublicCameraTest, TheProcessExitsWithACameraOpenAndAThreadWaiting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20); // a hang at exit ends the child with a signal, not with the expected code
            // The virtual camera is the test's, not the application's: it goes after everything the
            // SDK closes at exit (registered before the SDK's own object exists, so it runs after
            // that object's destruction), which joins its threads instead of leaving them behind.
            static decltype(this) fixture = nullptr;
            fixture = this;
            std::atexit([] { fixture->mCameras.clear(); });
            WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
            // Never destroyed: the camera is still open when the process exits.
            auto* camera = new Camera(OpenPublic(virtualCamera));
            auto* listener = new Listener(*camera, EventType::CameraImageReady);
            std::thread([listener] {
                try {
                    listener->WaitForNotification(0);
                } catch (...) {
                    std::_Exit(3); // the wait ended in an exception, not in the wake-up
                }
            }).detach();
            if (!Ovrel::Vyx::Testing::WaitUntil(SomeQueueHasAWaiter))
                std::_Exit(4);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
} // namespace AdapterTesting
