// A camera's device lost under the adapter, errors its threads report in the background, and a
// device that discovery reports gone while the camera stays connected.
#include "AdapterTestSupport.h"

#include "../sdk/TraceCapture.h"

#include "Ambrel/DefaultFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Universal::ModuleError;
using Ovrel::Vyx::Transport::Test::FakeServices;

// Joins the adapter fixture to a link parameter, so that the same test body runs for a TCP and a
// USB camera.
class AdapterDisconnect : public AdapterTest, public ::testing::WithParamInterface<WholeCameraLink> {};

// First waits for the two events in their expected order, then shuts the SDK down and checks the
// full history, since waiting alone could not show that an event came twice.
TEST_P(AdapterDisconnect, ALostDeviceGivesOneDisconnectionThenOneClosedEventAndTheIdGoes)
{
    WholeCamera& camera = AddCamera(GetParam());
    int camId = 0;
    ASSERT_EQ(Open(camera, camId), ErrorCode::Success) << TakeLastError().text;

    camera.Disconnect();
    ASSERT_TRUE(WaitForEvent(EventType::CameraDisconnected, camId));
    ASSERT_TRUE(WaitForEvent(SdkEventType::SdkCameraClosed, camId));
    EXPECT_FALSE(Adapter().IsOpen(camId));
    VyxLibTransport::CameraPtr gone;
    // The closed event has been seen by now, so the id must already be unknown to the lookup and
    // not merely marked as disconnected.
    EXPECT_EQ(Adapter().GetCamera(camId, gone), ErrorCode::CameraNotOpen);

    // Shutdown joins the helper thread, so nothing more for the camera can be on its way.
    ASSERT_EQ(Ovrel::AmbrelC::CloseSdk(true), ErrorCode::Success);
    // Must come after the shutdown and before the history is read; counting earlier could miss a
    // late duplicate.
    Drain();
    std::vector<std::string> seen;
    for (const NotificationEventPtr& event : History()) {
        if (event->CamId() == camId)
            seen.push_back(Describe(event));
    }
    // Comparing the whole list checks the order, the number and the absence of other events for
    // this camera in one step.
    EXPECT_EQ(seen, (std::vector<std::string>{"SdkCameraOpened 1", "CameraDisconnected 1", "SdkCameraClosed 1"}));
}

INSTANTIATE_TEST_SUITE_P(Links, AdapterDisconnect, ::testing::Values(WholeCameraLink::Tcp, WholeCameraLink::Usb),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) {
                             // The link's name becomes the test's suffix in place of an index, so
                             // a failure tells which link it concerns. The names must be unique
                             // and valid in a test name.
                             return std::string(Ovrel::Vyx::Testing::LinkName(info.param));
                         });

TEST_F(AdapterTest, TwoCamerasLostAtOnceAreEachClosedOnce)
{
    const int a = AddAndOpen(WholeCameraLink::Tcp);
    const int b = AddAndOpen(WholeCameraLink::Usb);
    // An id of 0 means here that the camera was not opened; without both cameras the waiting below
    // would have no meaning.
    ASSERT_TRUE(a != 0 && b != 0);

    mCameras[0]->Disconnect();
    mCameras[1]->Disconnect();
    int closed = 0;
    // The predicate keeps a count across the events it is given and is satisfied at the second
    // closed event, so it does not matter which camera is closed first.
    EXPECT_TRUE(WaitFor([&](const NotificationEventPtr& event) {
        closed += event->Type() == SdkEventType::SdkCameraClosed ? 1 : 0;
        return closed == 2;
    }));
    ASSERT_EQ(Ovrel::AmbrelC::CloseSdk(true), ErrorCode::Success);
    Drain();
    // Counts per camera, because a total of two would also be reached if one camera were closed
    // twice and the other not at all.
    for (const int camId : {a, b}) {
        std::size_t disconnected = 0;
        std::size_t closedEvents = 0;
        for (const NotificationEventPtr& event : History()) {
            if (event->CamId() != camId)
                continue;
            disconnected += event->Type() == EventType::CameraDisconnected ? 1 : 0;
            closedEvents += event->Type() == SdkEventType::SdkCameraClosed ? 1 : 0;
        }
        EXPECT_EQ(disconnected, 1u) << "camera " << camId;
        EXPECT_EQ(closedEvents, 1u) << "camera " << camId;
    }
}

// An error id of the camera protocol, as a camera thread would report it.
constexpr unsigned kReportedId = 0x015E0010;
// The number after the # agrees with the low digits of kReportedId: 0x10 is 16.
const char kReportedText[] = "VYX Module error #16: Unknown error from channel 2";

TEST_F(AdapterTest, ABackgroundErrorFailsTheNextApplicationLookupOnceAndOutlivesTheClose)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    int camId = 0;
    ASSERT_EQ(Open(camera, camId), ErrorCode::Success) << TakeLastError().text;
    // The test keeps its own pointer so that it can report errors through the camera as its
    // threads would, and compare later lookups with the same object.
    VyxLibTransport::CameraPtr held;
    ASSERT_EQ(Adapter().GetCamera(camId, held), ErrorCode::Success);

    // Overwritten by the report that follows. If the first were kept instead, the message checked
    // below would show #24, from 0x18, and not #16.
    held->ReportError(ModuleError(0x015E0018, L"older"));
    held->ReportError(ModuleError(kReportedId, L"from channel 2"));
    // The adapter's own lookups leave it for the application.
    VyxLibTransport::CameraPtr own;
    // This lookup succeeds although an error is waiting, and it must not use the error up: the
    // GetCamera call after it still has to fail with it.
    EXPECT_EQ(Adapter().GetCameraForAdapter(camId, own), ErrorCode::Success);
    EXPECT_EQ(own, held);

    VyxLibTransport::CameraPtr looked;
    // The failing lookup hands the error over and clears it. It leaves the output pointer empty
    // although the camera is still open, and the same call succeeds the next time.
    EXPECT_EQ(Adapter().GetCamera(camId, looked), ErrorCode::InternalError);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InternalError, kReportedText})) << "only the latest is kept";
    EXPECT_FALSE(looked);
    EXPECT_EQ(Adapter().GetCamera(camId, looked), ErrorCode::Success);
    EXPECT_EQ(looked, held);

    // A stored error survives the close, reported once by the next lookup of the id.
    held->ReportError(ModuleError(kReportedId, L"from channel 2"));
    ASSERT_EQ(Adapter().CloseCamera(camId), ErrorCode::Success);
    // The stored error takes precedence over the missing camera: the first lookup after the close
    // reports it, and the second gives CameraNotOpen.
    EXPECT_EQ(Adapter().GetCamera(camId, looked), ErrorCode::InternalError);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InternalError, kReportedText}));
    EXPECT_EQ(Adapter().GetCamera(camId, looked), ErrorCode::CameraNotOpen);
}

TEST_F(AdapterTest, AnErrorThatIsNoModuleErrorIsTracedAndNotStored)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    int camId = 0;
    ASSERT_EQ(Open(camera, camId), ErrorCode::Success) << TakeLastError().text;
    VyxLibTransport::CameraPtr held;
    ASSERT_EQ(Adapter().GetCamera(camId, held), ErrorCode::Success);

    // Installed after opening and looking up the camera, so the lines of those steps are not
    // captured.
    TraceCapture trace;
    held->ReportError(Ovrel::Universal::StandardError(5, L"pipe"));
    std::vector<TraceLine> errors;
    for (const TraceLine& line : trace.Take()) {
        // Keeps the error level alone, so that lines of other levels cannot disturb the exact
        // comparison below.
        if (line.level == 1)
            errors.push_back(line);
    }
    EXPECT_EQ(errors, (std::vector<TraceLine>{{1, "Incoming VYX Error could not be converted into general exception object:"},
                                              {1, "VYX Error #5 : pipe"}}));
    // A stored error would make this lookup fail, so its success proves that the report was traced
    // and nothing more.
    EXPECT_EQ(Adapter().GetCamera(camId, held), ErrorCode::Success);
}

// A network camera that the stand-in browser lists at the virtual camera's address.
class AdapterDiscovered : public AdapterTest {
protected:
    // The options keep a pointer to mServices, which is already constructed when this body runs.
    // It is set here so that it is in place before a test body first uses the adapter.
    AdapterDiscovered() { mDeviceManagerOptions.m_tcpServices = &mServices; }

    // Lists (or unlists) the service and lets the TCP monitor rescan, as the browser's change would.
    void Rescan()
    {
        // The same notification serves for added and removed services. It merely starts a rescan,
        // and the difference comes from what mServices lists at that moment, so the list must be
        // changed before this call.
        Adapter().GetDeviceManager().GetTcpMonitor().OnServiceNotify(
            Ovrel::Platform::ZeroConfig::ServiceMonitor::kEnumNotify_DeviceFound, nullptr);
    }
    void List(Ovrel::AmbrelC::Vector<Ovrel::AmbrelC::CameraSpecification>& cameras)
    {
        // The factory is registered before the adapter is asked to fill the list. Repeating this
        // on a later call must succeed too, as the test lists twice.
        ASSERT_EQ(Ovrel::AmbrelC::RegisterDefaultFactory(), ErrorCode::Success);
        ASSERT_EQ(Adapter().List(cameras), ErrorCode::Success);
    }

    FakeServices mServices;
};

TEST_F(AdapterDiscovered, ACameraReportedRemovedStaysOpenAndConnectedAndLeavesTheList)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    // The service is announced at the virtual camera's own address. This is what lets the adapter
    // see the opened camera and the discovered one as the same device, giving one list entry and
    // not two.
    const Ovrel::u32 address = camera.Moniker().GetTcpMoniker().GetIpv4Address();
    mServices.Add({"Booth (AB123456)", 0, "booth.local.", 7381, address, true});
    Rescan();
    // Waits until discovery has reported the camera before opening it, so that the open camera has
    // a discovered entry to be matched with.
    ASSERT_TRUE(WaitForEvent(SdkEventType::SdkCameraFound));
    int camId = 0;
    ASSERT_EQ(Open(camera, camId), ErrorCode::Success) << TakeLastError().text;
    {
        Ovrel::AmbrelC::Vector<Ovrel::AmbrelC::CameraSpecification> cameras;
        List(cameras);
        ASSERT_EQ(cameras.Size(), 1u) << "the open camera is the discovered one";
        EXPECT_TRUE(cameras.Get(0)->mOpen);
        // The serial number is the part in parentheses of the announced service name.
        EXPECT_EQ(std::string(cameras.Get(0)->mSerialNumber->Data()), "AB123456");
        cameras.Clear();
    }

    mServices.Remove("Booth (AB123456)");
    Rescan();
    const NotificationEventPtr removed = WaitForEvent(SdkEventType::SdkCameraRemoved);
    ASSERT_TRUE(removed);
    // The removal concerns the discovered device and not the open camera, so the event carries -1
    // although the camera has a valid id; name and address identify it.
    EXPECT_EQ(removed->CamId(), -1);
    EXPECT_EQ(removed->CamInfo().name, "Booth (AB123456)");
    EXPECT_EQ(removed->CamInfo().ipAddress, AddressOf(camera));

    EXPECT_TRUE(Adapter().IsOpen(camId));
    VyxLibTransport::CameraPtr held;
    ASSERT_EQ(Adapter().GetCamera(camId, held), ErrorCode::Success);
    EXPECT_TRUE(held->IsConnected());
    TraceCapture trace;
    Ovrel::AmbrelC::Vector<Ovrel::AmbrelC::CameraSpecification> cameras;
    List(cameras);
    // The camera is still open and connected, but discovery no longer reports it, so the list
    // leaves it out.
    EXPECT_EQ(cameras.Size(), 0u);
    const std::vector<TraceLine> lines = trace.Take();
    // Searches for the one line at its exact level and text, since listing may trace other lines
    // around it.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        TraceLine{5, "VyxLibTransport: Ignoring camera (1) found in open-list but has been removed\n"}),
              lines.end());
    // It is closed by the application (or its disconnection), as any other.
    EXPECT_EQ(Adapter().CloseCamera(camId), ErrorCode::Success);
    EXPECT_TRUE(WaitForEvent(SdkEventType::SdkCameraClosed, camId));
}

} // namespace
} // namespace AdapterTesting
