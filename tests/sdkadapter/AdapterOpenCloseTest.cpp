// Opening and closing cameras through the adapter against whole virtual cameras over TCP and the
// fake libusb: ids in order and never reused, the events of an open and a close, and the lookups.
#include "AdapterTestSupport.h"

#include "../sdk/TraceCapture.h"

#include <gtest/gtest.h>

#include <future>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Vyx::Transport::Test::FakeServices;

// The kinds and camera ids of every event the listener got for the camera ids given.
std::vector<std::string> EventsOf(const std::vector<NotificationEventPtr>& events, std::set<int> ids)
{
    std::vector<std::string> out;
    // Keeps the order of arrival. Events with other ids drop out, such as the SdkCameraFound that
    // AddCamera leaves in History() for a USB camera.
    for (const NotificationEventPtr& event : events) {
        if (ids.count(event->CamId()) != 0)
            out.push_back(Describe(event));
    }
    return out;
}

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
    // History() holds just the events taken from the queue, so what the close left there has to be
    // drained before the comparison. The listener's queue is still readable after the SDK has
    // closed.
    Drain();
    EXPECT_EQ(EventsOf(History(), {1}), (std::vector<std::string>{"SdkCameraOpened 1", "SdkCameraClosed 1"}));
}

TEST_F(AdapterTest, IdsFollowTheOpensAndAreNeverGivenTwice)
{
    EXPECT_EQ(AddAndOpen(WholeCameraLink::Tcp), 1);
    EXPECT_EQ(AddAndOpen(WholeCameraLink::Tcp), 2);

    ASSERT_EQ(Adapter().CloseCamera(1), ErrorCode::Success);
    // The front camera is the one that had id 1. Opened again while id 2 is still open, it gets 3,
    // not the free 1.
    int again = 0;
    ASSERT_EQ(Open(*mCameras.front(), again), ErrorCode::Success) << TakeLastError().text;
    EXPECT_EQ(again, 3);

    // A closed id is gone for every operation.
    VyxLibTransport::CameraPtr camera;
    EXPECT_EQ(Adapter().GetCamera(1, camera), ErrorCode::CameraNotOpen);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::CameraNotOpen, "The camera is not open"}));
    EXPECT_FALSE(camera);
    EXPECT_EQ(Adapter().CloseCamera(1), ErrorCode::CameraNotOpen);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::CameraNotOpen, "The camera is not open"}));
    // The quiet form answers 0 for an id that is not open, and posts nothing.
    EXPECT_EQ(Adapter().InternalCloseCamera(99, false), ErrorCode::Success);

    ASSERT_EQ(Ovrel::AmbrelC::CloseSdk(true), ErrorCode::Success);
    Drain();
    // Cameras 2 and 3 are closed by CloseSdk and add no closed event, and the quiet close of 99
    // adds nothing, so four events remain.
    EXPECT_EQ(EventsOf(History(), {1, 2, 3, 99}),
              (std::vector<std::string>{"SdkCameraOpened 1", "SdkCameraOpened 2", "SdkCameraClosed 1",
                                        "SdkCameraOpened 3"}));
}

TEST_F(AdapterTest, TwoOpensAtOnceGetTheTwoNextIds)
{
    // Both cameras are added before the second thread starts, since AddCamera changes mCameras
    // without a lock. The first reference stays valid when the vector grows, because the vector
    // holds pointers.
    WholeCamera& first = AddCamera(WholeCameraLink::Tcp);
    WholeCamera& second = AddCamera(WholeCameraLink::Tcp);
    int a = 0;
    int b = 0;
    // launch::async forces a thread of its own; a deferred call would run only in get(), after the
    // other open. The thread writes a, which is read once get() has returned.
    auto opening = std::async(std::launch::async, [&] { return Open(first, a); });
    const ErrorCode other = Open(second, b);
    ASSERT_EQ(opening.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(opening.get(), ErrorCode::Success);
    EXPECT_EQ(other, ErrorCode::Success);
    // As a set the ids may come in either order, while the same id given twice would collapse to
    // one element and fail.
    EXPECT_EQ((std::set<int>{a, b}), (std::set<int>{1, 2}));
    EXPECT_TRUE(Adapter().IsOpen(1));
    EXPECT_TRUE(Adapter().IsOpen(2));
    // Their events come in either order.
    std::set<int> opened;
    // The predicate gathers ids as WaitFor takes the events and ends the wait at the second one: 2
    // then 1 gives sizes 1 and 2. Other events are passed over.
    EXPECT_TRUE(WaitFor([&](const NotificationEventPtr& event) {
        if (event->Type() == SdkEventType::SdkCameraOpened)
            opened.insert(event->CamId());
        return opened.size() == 2;
    }));
    EXPECT_EQ(opened, (std::set<int>{1, 2}));
}

// Which USB camera a serial number opens, with two on the bus and a network camera discovered.
class AdapterUsbBySerial : public AdapterTest {
protected:
    // Filled in before SetUp opens the SDK, so the device manager starts with the network camera
    // already among the services. 0x7F000001 is 127.0.0.1.
    AdapterUsbBySerial()
    {
        mServices.Add({"Booth (AB123456)", 0, "booth.local.", 7381, 0x7F000001, true});
        mDeviceManagerOptions.m_tcpServices = &mServices;
    }
    FakeServices mServices;
};

TEST_F(AdapterUsbBySerial, OpensTheMatchingUsbCameraTheFirstForNoSerialAndNoneForOtherTexts)
{
    AddCamera(WholeCameraLink::Usb, WholeCameraOptions(), "SER-A");
    AddCamera(WholeCameraLink::Usb, WholeCameraOptions(), "SER-B");
    std::list<Ovrel::Vyx::Transport::DeviceMoniker> listed;
    // The test asks the device manager for its order instead of assuming that SER-A, added first,
    // comes first. Network entries are skipped, as an open without a serial number must give a USB
    // camera.
    Adapter().GetDeviceManager().EnumerateDevices(listed);
    std::string firstUsb;
    for (const auto& moniker : listed) {
        if (firstUsb.empty() && moniker.GetType() == Ovrel::Vyx::Transport::kMonikerType_Usb)
            firstUsb = moniker.GetUsbMoniker().GetSerialNumber();
    }
    ASSERT_FALSE(firstUsb.empty());

    struct Case {
        const char* serial;
        ErrorCode code;
        std::string opened; // the serial number of the camera opened
    };
    const Case cases[] = {
        {"SER-B", ErrorCode::Success, "SER-B"},
        {"SER-A", ErrorCode::Success, "SER-A"},
        {"", ErrorCode::Success, firstUsb},
        {nullptr, ErrorCode::Success, firstUsb},
        {"ser-b", ErrorCode::SdkCameraNotFound, ""},    // case matters
        {"SER", ErrorCode::SdkCameraNotFound, ""},      // the whole serial number
        {"AB123456", ErrorCode::SdkCameraNotFound, ""}, // only the network camera's name holds it
    };
    // Over USB, Open takes from this object just the link and the authentication code; the serial
    // number argument picks the camera. Both cameras have default options, so either would do.
    WholeCamera& any = *mCameras.front();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial != nullptr ? c.serial : "(null)");
        int camId = 0;
        const ErrorCode code = Open(any, camId, nullptr, c.serial);
        // The text after << is evaluated only when the assertion fails, so an expected refusal
        // still has its last error for the check below.
        ASSERT_EQ(code, c.code) << TakeLastError().text;
        if (code != ErrorCode::Success) {
            EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkCameraNotFound, "No such camera found"}));
            EXPECT_EQ(camId, 0) << "the id is written only by a successful open";
            continue;
        }
        const NotificationEventPtr opened = WaitForEvent(SdkEventType::SdkCameraOpened, camId);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->CamInfo().serialNumber, c.opened);
        EXPECT_EQ(opened->CamInfo().connection, Ovrel::Ambrel::TetherConnection::Usb);
        // Closed before the next round, because a later case opens the same camera again: the
        // empty and the null serial number both give firstUsb.
        ASSERT_EQ(Adapter().CloseCamera(camId), ErrorCode::Success);
    }
}

TEST_F(AdapterTest, ShutdownClosesEveryCameraWithoutClosedEventsAndIgnoresLaterNotifications)
{
    const int a = AddAndOpen(WholeCameraLink::Tcp);
    const int b = AddAndOpen(WholeCameraLink::Usb);
    ASSERT_TRUE(a != 0 && b != 0);
    VyxLibTransport::CameraPtr held;
    ASSERT_EQ(Adapter().GetCamera(a, held), ErrorCode::Success);
    // Adapter() goes through OpenedSdk(), so the reference is taken while the SDK is open and used
    // directly after the close.
    VyxLibTransport& adapter = Adapter();

    ASSERT_EQ(Ovrel::AmbrelC::CloseSdk(true), ErrorCode::Success);
    EXPECT_FALSE(adapter.IsOpen(a));
    EXPECT_FALSE(adapter.IsOpen(b));
    EXPECT_FALSE(held->IsConnected()) << "shutdown closes the camera, not only its entry";
    // Capturing starts after the close, so the exact comparison sees the one line of the late
    // notification and none from the shutdown.
    TraceCapture trace;
    adapter.VyxCameraNotify(Ovrel::Vyx::Camera::kNotify_DeviceDisconnected, nullptr, a);
    EXPECT_EQ(trace.Take(), (std::vector<TraceLine>{
                                {5, "VyxLibTransport::VyxCameraNotify: Sdk/VyxLibTransport not open - ignoring "
                                    "notification (1)\n"}}));
    Drain();
    EXPECT_EQ(EventsOf(History(), {a, b}), (std::vector<std::string>{"SdkCameraOpened 1", "SdkCameraOpened 2"}));
}

INSTANTIATE_TEST_SUITE_P(Links, AdapterOpenClose, ::testing::Values(WholeCameraLink::Tcp, WholeCameraLink::Usb),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) {
                             return std::string(Ovrel::Vyx::Testing::LinkName(info.param));
                         });

} // namespace
} // namespace AdapterTesting
