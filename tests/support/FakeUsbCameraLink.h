// The camera's end of a fake USB camera's bulk endpoint pairs as CameraLinks, so that the virtual
// camera answers a host that talks to it through the fake libusb.
//
// Usage:
//
//     FakeUsbCameraPort port(*fakeusb_control(), cameraId);  // takes over the camera's device side
//     VirtualCamera camera(scenario);
//     camera.AttachLink(1, port.Link(1));                     // pipe 1 = OUT 0x01 / IN 0x81
//
// Host writes to OUT endpoint n arrive as bytes to read on link n; what the camera writes on link n is
// queued on IN endpoint 0x80|n, split into packets of the endpoint's size (a zero-length packet ends a
// write that fills its last packet, as a device does to end a bulk transfer). Unplugging the camera
// ends every link (Disconnected once its bytes are read); after a plug, Link makes new ones.
#pragma once

#include "VirtualCameraLink.h"

#include "../fakeusb/FakeUsbControl.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Testing {

struct FakeUsbLinkState;

// One bulk endpoint pair of a fake camera, seen from the camera. One reader, one writer, any number of
// Close calls at the same time.
class FakeUsbCameraLink final : public CameraLink {
public:
    FakeUsbCameraLink(const FakeUsbControl& fake, int camera, uint8_t endpoint, bool zeroLengthPackets,
                      std::shared_ptr<FakeUsbLinkState> state);
    ~FakeUsbCameraLink() override;

    LinkResult Read(uint8_t* destination, std::size_t size, std::size_t& got,
                    std::chrono::milliseconds timeout) override;
    LinkResult Write(const uint8_t* source, std::size_t size, std::size_t& written,
                     std::chrono::milliseconds timeout) override;
    void Close() override;
    bool IsOpen() const override;

    uint8_t GetEndpoint() const { return m_endpoint; }

private:
    const FakeUsbControl& m_fake;
    const int m_camera;
    const uint8_t m_endpoint;
    const bool m_zeroLengthPackets;
    std::shared_ptr<FakeUsbLinkState> m_state;
};

// The device side of one fake camera: installs itself as the camera's handler and hands out a link per
// endpoint number. Construct and destroy on the test's thread; Link from any thread. Destroy the users
// of the links (the virtual camera) first, then the port.
class FakeUsbCameraPort {
public:
    FakeUsbCameraPort(const FakeUsbControl& fake, int camera, bool zeroLengthPackets = true);
    // Removes the handler (waiting for a call in progress) and closes every link.
    ~FakeUsbCameraPort();
    FakeUsbCameraPort(const FakeUsbCameraPort&) = delete;
    FakeUsbCameraPort& operator=(const FakeUsbCameraPort&) = delete;

    // The link of endpoint pair n (1 to 15) of the current connection.
    std::shared_ptr<FakeUsbCameraLink> Link(uint8_t endpoint);

private:
    static void OnOut(void* user, int camera, unsigned char endpoint, const unsigned char* data, std::size_t length);
    static void OnEvent(void* user, int camera, int event);
    std::shared_ptr<FakeUsbLinkState> StateOf(uint8_t endpoint);

    const FakeUsbControl& m_fake;
    const int m_camera;
    const bool m_zeroLengthPackets;
    std::mutex m_mutex; // guards m_states and m_links
    std::map<uint8_t, std::shared_ptr<FakeUsbLinkState>> m_states;
    std::map<uint8_t, std::shared_ptr<FakeUsbCameraLink>> m_links;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
