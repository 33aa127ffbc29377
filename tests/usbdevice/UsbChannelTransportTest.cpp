// The channel transport on a USB pipe behind the fake libusb: what an earlier connection left on the
// camera's side is drained when the transport starts.
#include "UsbDeviceTestSupport.h"

#include "FakeUsbCameraLink.h"
#include "VirtualCamera.h"
#include "VyxChannelTransport.h"
#include "VyxTransport_Usb.h"

#include <gtest/gtest.h>

#include <memory>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace Platform::Usb::Test;
using namespace Testing;

class UsbChannelTransportTest : public UsbCameraTest {};

TEST_F(UsbChannelTransportTest, StartDrainsWhatAnEarlierConnectionLeftUnread)
{
    FakeUsbCameraPort port(Fake(), m_camera);
    Scenario scenario;
    ChannelConfig channel0;
    channel0.pipeId = 1;
    scenario.channels = {channel0};
    std::unique_ptr<VirtualCamera> camera(new VirtualCamera(scenario));
    camera->AttachLink(1, port.Link(1));
    const Transport::DeviceMoniker moniker(MonikerOf(m_camera));

    // The camera answers a request of an earlier connection that closes without reading it: the
    // packet is longer than the unread ring of that connection held.
    {
        Transport::UsbDevice device(moniker);
        ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
        std::unique_ptr<Transport::PipeInterface> pipe(device.CreatePipe(1));
        ASSERT_EQ(pipe->Open(), Platform::kIoResult_Success);
        u8 byte = 0;
        u32 got = 0;
        ASSERT_EQ(pipe->Read(&byte, 1, nullptr, &got, 0), Platform::kIoResult_Timeout); // the ring is queued
        ASSERT_EQ(camera->SendData(0, 0, Pattern(4000), 4000), LinkResult::Ok);
    }
    const std::size_t stale = StatsOf(m_camera, kIn1).in_bytes_waiting;
    ASSERT_EQ(stale, 4016u - 4 * 512u);

    LogCapture log;
    Transport::UsbDevice device(moniker);
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    ChannelTransportTimeouts timeouts;
    timeouts.stopSliceMs = kBoundMs;
    {
        ChannelTransport transport(device, 1, timeouts);
        ASSERT_EQ(transport.Start(), Platform::kIoResult_Success);
        EXPECT_EQ(log.Count(L"VyxChannelTransport::EmptyPipeForStaleData(): Out after reading: " +
                            std::to_wstring(stale)),
                  1u)
            << log.Dump();
        EXPECT_EQ(StatsOf(m_camera, kIn1).in_bytes_waiting, 0u);
        EXPECT_EQ(StatsOf(m_camera, kIn1).last_length, 1048576);
        transport.Stop();
    }
    camera.reset();
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
