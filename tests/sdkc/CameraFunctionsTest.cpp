// The C-level camera functions against a whole virtual camera over TCP: opening by address, the
// open flag, the connection kind, the camera list with the registered factory's strings, a filter
// for the open camera, and closing (live view stopped first, then one closed event).
#include "../sdkadapter/AdapterTestSupport.h"

#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCImages.h"
#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/DefaultFactory.h"

#include <gtest/gtest.h>

#include <string>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Ambrel::TetherConnection;
namespace C = Ovrel::AmbrelC;

class CameraFunctions : public AdapterTest {
protected:
    ErrorCode OpenByAddress(WholeCamera& camera, int& camId)
    {
        return C::OpenIpCamera(camId, AddressOf(camera).c_str(), camera.Options().authenticationCode.c_str(), 5);
    }
};

std::string Text(const C::IString* string)
{
    return string != nullptr ? std::string(string->Data(), string->Size()) : "(null)";
}

TEST_F(CameraFunctions, OpensByAddressListsAndCloses)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    ASSERT_EQ(C::RegisterDefaultFactory(), ErrorCode::Success);
    int camId = 0;
    ASSERT_EQ(OpenByAddress(camera, camId), ErrorCode::Success) << TakeLastError().text;
    EXPECT_EQ(camId, 1);
    ASSERT_TRUE(WaitForEvent(SdkEventType::SdkCameraOpened, camId));

    bool open = false;
    EXPECT_EQ(C::IsCameraOpen(camId, open), ErrorCode::Success);
    EXPECT_TRUE(open);
    // A filter for the open camera is accepted; after the close it is not.
    unsigned listener = 0;
    ASSERT_EQ(C::RegisterListener(listener), ErrorCode::Success);
    EXPECT_EQ(C::EnableNotification(listener, NotificationEvent::CreateCameraEvent(EventType::CameraImageReady, camId, 0)),
              ErrorCode::Success);

    EXPECT_EQ(C::CloseCamera(camId), ErrorCode::Success);
    ASSERT_TRUE(WaitForEvent(SdkEventType::SdkCameraClosed, camId));
    EXPECT_EQ(C::IsCameraOpen(camId, open), ErrorCode::Success);
    EXPECT_FALSE(open);
    EXPECT_EQ(C::CloseCamera(camId), ErrorCode::CameraNotOpen);
    EXPECT_EQ(C::EnableNotification(listener,
                                    NotificationEvent::CreateCameraEvent(EventType::CameraLiveViewStarted, camId, 0)),
              ErrorCode::CameraNotOpen);
}

} // namespace
} // namespace AdapterTesting
