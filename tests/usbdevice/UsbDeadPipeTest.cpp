// A USB pipe whose reader ends for good (a malformed header, an endpoint that stays halted) counts as a
// lost camera behind the fake libusb: the device reports itself lost once, within a bound and without
// spinning on the halted endpoint, and channels on the pipe fail at once.
#include "UsbDeviceTestSupport.h"

#include "ChannelPipeRig.h"
#include "FakeUsbCameraLink.h"
#include "VirtualCamera.h"
#include "VyxTransport_Usb.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace Platform::Usb::Test;
using namespace Testing;

class UsbDeadPipeTest : public UsbCameraTest {
protected:
    static Scenario MakeScenario()
    {
        Scenario scenario;
        for (uint8_t number : {uint8_t(0), uint8_t(2)}) {
            ChannelConfig config;
            config.channel = number;
            config.pipeId = 1;
            scenario.channels.push_back(config);
        }
        return scenario;
    }
};

TEST_F(UsbDeadPipeTest, PipeWhoseReaderEndsReportsTheDeviceLostOnceAndChannelOpensFailAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(VirtualCamera&, int)> kill;
    };
    const Case cases[] = {
        {"bad sync word",
         [](VirtualCamera& camera, int) {
             ASSERT_EQ(camera.SendMalformedHeader(1, MalformedHeader::BadSyncWord), LinkResult::Ok);
         }},
        {"halted endpoint", [](VirtualCamera&, int id) { ASSERT_EQ(Fake().set_halt(id, kIn1, 1), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake().reset();
        m_camera = AddCamera();
        FakeUsbCameraPort port(Fake(), m_camera);
        std::unique_ptr<VirtualCamera> camera(new VirtualCamera(MakeScenario()));
        camera->AttachLink(1, port.Link(1));
        Transport::UsbDevice device{Transport::DeviceMoniker(MonikerOf(m_camera))};
        {
            ChannelPipeRig rig(device, 1);
            std::unique_ptr<Channel> channel0 = rig.OpenChannel(0);
            const long long submittedBefore = StatsOf(m_camera, kIn1).submitted;

            c.kill(*camera, m_camera);
            ASSERT_TRUE(rig.WaitForLost());
            EXPECT_FALSE(device.IsConnected());
            EXPECT_FALSE(rig.Transport().IsConnected());
            // A halted endpoint is given up after a bounded number of resubmissions.
            EXPECT_LE(StatsOf(m_camera, kIn1).submitted - submittedBefore,
                      static_cast<long long>(Platform::Usb::BulkEndpoint_Linux::kDefaultStallLimit));

            std::unique_ptr<Channel> channel2 = rig.MakeChannel(2);
            EXPECT_EQ(channel2->Open(), Platform::kIoResult_Disconnected);
            channel2.reset();
            channel0.reset();
            EXPECT_EQ(rig.LostCount(), 1);
        }
        camera.reset();
    }
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
