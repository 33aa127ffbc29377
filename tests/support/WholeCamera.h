// A whole virtual camera for the camera object's tests: device information and channel list on
// channel 0, the agents' channels answering, each checking its digest, over TCP or the fake libusb.
//
// Usage:
//
//     WholeCameraOptions options;                   // TCP, the full channel list
//     options.link = WholeCameraLink::Usb;          // the test's fixture has reset the fake libusb
//     options.usbCamera = AddWholeCameraToFakeUsb(); // a fake camera with five endpoint pairs
//     WholeCamera camera(options);
//     Vyx::Camera host(camera.Moniker(), FastCameraSettings());
//     host.SetAuthenticationCode(camera.Options().authenticationCode.c_str());
//     ASSERT_EQ(host.Initialize(camera.KeepTransport()), 0);
//     camera.Disconnect();                          // the connections go away, or the camera is unplugged
//
// A shutter release on channel 2 captures an image on channel 4.
// Channels and pipes. Over TCP every channel is on the default pipe, port 7381. Over USB: pipe 1 holds
// 0.0, 1.0 and 2.0; pipe 2 holds 3.0, 4.1, 5.1 and 255.0; 4.2 and 5.2 have pipes 3 and 4 of their own.
// Channel 0 expects the all-zero digest, 255 the development code's, every other channel the
// authentication code's. The list variants change only what channel 0 reports: legacy majors (0 to
// 11), a channel 7.0 the library does not know (TCP port 7382, USB pipe 5), a second descriptor for
// 2.0 listed first but on a later pipe with other majors, 4.1 without 4.2, or no channel at all.
// Threads: construct and destroy on the test's thread; the rest from any thread.
#pragma once

#include "VyxTransport.h"

#include "FakeUsbCameraLink.h"
#include "TcpCameraListener.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel0.h"
#include "VirtualCameraChannel1.h"
#include "VirtualCameraChannel2.h"
#include "VirtualCameraChannel255.h"
#include "VirtualCameraChannel3.h"
#include "VirtualCameraChannel4.h"
#include "VirtualCameraChannel5.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

enum class WholeCameraLink { Tcp, Usb };

// The fake USB camera's ids unless a test gives others (such as a model the device manager lists).
constexpr uint16_t kWholeCameraVendor = 0x1234;
constexpr uint16_t kWholeCameraProduct = 0x5678;

enum class WholeCameraList {
    Full,
    Legacy,
    UnknownChannel,
    DuplicateChannel,
    ImageTransferWithoutData,
    Empty,
};

struct WholeCameraOptions {
    WholeCameraLink link = WholeCameraLink::Tcp;
    WholeCameraList list = WholeCameraList::Full;
    std::string authenticationCode = "whole camera code";
    std::string developmentCode = "whole camera development";
    int usbCamera = 0;                    // the fake libusb's camera, for WholeCameraLink::Usb
    uint16_t usbVendorId = kWholeCameraVendor;   // the ids that usbCamera was added with
    uint16_t usbProductId = kWholeCameraProduct;
    Channel2Config channel2;              // empty properties: MakeScenarioProperties()
    Channel3Config channel3;
    Channel4Config channel4;
    Channel5Config channel5;
    std::vector<uint8_t> omittedChannels; // channels (every sub-channel) channel 0 leaves out of its list
    // Channel 1.0's OpenRequests are refused as given (its count of them), from the first one on: the
    // programming agent's probe.
    std::optional<OpenRefusal> channel1Refusal;
    uint32_t tcpAddress = 0;              // TCP: the address to listen on (host order); 0: TestCameraAddress()
};

// The pipe ids of the USB layout.
constexpr uint32_t kWholeCameraUsbPipes = 5;

// A fake USB camera with kWholeCameraUsbPipes bulk endpoint pairs, plugged; its id.
int AddWholeCameraToFakeUsb(const char* serial = "VC-WHOLE-01", uint16_t vendorId = kWholeCameraVendor,
                            uint16_t productId = kWholeCameraProduct);

class WholeCamera {
public:
    explicit WholeCamera(WholeCameraOptions options = WholeCameraOptions());
    ~WholeCamera();
    WholeCamera(const WholeCamera&) = delete;
    WholeCamera& operator=(const WholeCamera&) = delete;

    const WholeCameraOptions& Options() const { return m_options; }
    // The host opens a network camera keeping its transport, a USB camera not.
    bool KeepTransport() const { return m_options.link == WholeCameraLink::Tcp; }
    Transport::DeviceMoniker Moniker() const;
    // TCP: the address the camera listens on (host order); 0 over USB.
    uint32_t ListenAddress() const;

    VirtualCamera& Camera() { return *m_camera; }
    VirtualCameraChannel0& Channel0() { return *m_channel0; }
    VirtualCameraChannel1& Channel1() { return *m_channel1; }
    VirtualCameraChannel2& Channel2() { return *m_channel2; }
    VirtualCameraChannel3& Channel3() { return *m_channel3; }
    VirtualCameraChannel4& Channel4() { return *m_channel4; }
    VirtualCameraChannel5& Channel5() { return *m_channel5; }
    VirtualCameraChannel255& Channel255() { return *m_channel255; }

    // The pipe a channel of the scenario lives on.
    uint32_t PipeOf(uint8_t channel, uint8_t subChannel) const;
    // The channel list that channel 0 reports.
    const std::vector<Channel0Descriptor>& ChannelList() const { return m_list; }

    // The device is lost: every connection dropped (TCP) or the camera unplugged (USB).
    void Disconnect();

private:
    Scenario MakeScenario() const;
    std::vector<Channel0Descriptor> MakeList(const Scenario& scenario) const;

    const WholeCameraOptions m_options;
    std::unique_ptr<FakeUsbCameraPort> m_port;      // goes after the camera
    std::unique_ptr<VirtualCamera> m_camera;
    std::unique_ptr<TcpCameraListener> m_listener;  // goes before the camera
    std::shared_ptr<VirtualCameraChannel0> m_channel0;
    std::shared_ptr<VirtualCameraChannel1> m_channel1;
    std::shared_ptr<VirtualCameraChannel2> m_channel2;
    std::shared_ptr<VirtualCameraChannel3> m_channel3;
    std::shared_ptr<VirtualCameraChannel4> m_channel4;
    std::shared_ptr<VirtualCameraChannel5> m_channel5;
    std::shared_ptr<VirtualCameraChannel255> m_channel255;
    std::vector<Channel0Descriptor> m_list;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
