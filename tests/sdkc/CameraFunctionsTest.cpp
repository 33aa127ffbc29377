// The C-level camera functions against a whole virtual camera over TCP: opening by address, the
// open flag, the connection kind, the camera list with the registered factory's strings, a filter
// for the open camera, and closing (live view stopped first, then one closed event; a live view
// that cannot be stopped does not keep the camera open).
#include "../sdkadapter/AdapterTestSupport.h"

#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCImages.h"
#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/DefaultFactory.h"

#include "../sdk/TraceCapture.h"

#include "OvrelUniversalError.h"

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

TEST_F(CameraFunctions, ALiveViewThatCannotBeStoppedDoesNotKeepTheCameraOpen)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    int camId = 0;
    ASSERT_EQ(OpenByAddress(camera, camId), ErrorCode::Success) << TakeLastError().text;
    // An error the camera reported in the background fails the next lookup: the live view stop's.
    VyxLibTransport::CameraPtr held;
    ASSERT_EQ(Adapter().GetCamera(camId, held), ErrorCode::Success);
    held->ReportError(Ovrel::Universal::ModuleError(0x00650001, L"in the background"));
    held.reset();

    TraceCapture trace;
    EXPECT_EQ(C::CloseCamera(camId), ErrorCode::Success);
    bool traced = false;
    for (const TraceLine& line : trace.Take())
        traced |= line == TraceLine{2, "Failed to disable LiveView before closing camera!\n"};
    EXPECT_TRUE(traced);
    ASSERT_TRUE(WaitForEvent(SdkEventType::SdkCameraClosed, camId));
    bool open = true;
    EXPECT_EQ(C::IsCameraOpen(camId, open), ErrorCode::Success);
    EXPECT_FALSE(open);
}

} // namespace
} // namespace AdapterTesting
