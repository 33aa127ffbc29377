// An emulated USB bus for running the USB stack against the real libusb: cameras appear in a umockdev
// testbed (sysfs, a usbdevfs node, hotplug uevents) and a usbdevfs handler hands their bulk pipes to
// the virtual camera, so that libusb itself moves every byte and reports every fault.
//
// Usage (the process runs under umockdev's preload, see UmockdevMain.cpp):
//
//     EmulatedUsbBus bus;                                  // one per process, before libusb loads
//     EmulatedUsbCameraSpec spec;                          // supported ids, serial, three bulk pairs
//     const int camera = bus.Plug(spec);
//     VirtualCamera virtualCamera(scenario);
//     virtualCamera.AttachLink(1, bus.Link(camera, 1));    // pipe 1 = OUT 0x01 / IN 0x81
//     ... bus.StallIn(camera, 1, StallMode::Once); bus.Unplug(camera); ...
//
// Host writes to OUT endpoint n arrive as bytes on link n; what the camera writes on link n goes out
// on IN endpoint 0x80|n in packets of the endpoint's size, a zero-length packet after a write that
// fills its last packet. An IN request block (URB) completes when it is full or a short packet ends it,
// as a host controller completes it. The device node is a FIFO that is writable only while a URB waits
// to be reaped, so libusb's event loop sleeps while nothing happens.
//
// Threads: the handler runs on umockdev's worker thread; every control may be called from any thread.
#pragma once

#include "VirtualCameraLink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

struct EmulatedUsbCameraSpec {
    uint16_t vendorId = 0xE9A3;
    uint16_t productId = 0x0101;
    std::string manufacturer = "Virtual camera maker";
    std::string product = "Virtual USB camera";
    std::string serialNumber = "VC-UMOCK-0001";
    uint8_t pipes = 3;                 // bulk pairs 0x01/0x81 to 0x0n/0x8n on interface 0
    uint16_t maxPacketSize = 512;      // of every bulk endpoint (high speed)
    bool zeroLengthPackets = true;     // a zero-length packet ends a camera write that fills its last packet
};

enum class StallMode {
    Once,         // the next IN URB of the endpoint ends -EPIPE, later ones are served
    UntilCleared, // every IN URB ends -EPIPE until ClearStall (or a CLEAR_HALT from the host)
};

// What the handler has seen of one camera, for the tests' checks.
struct EmulatedUsbCameraStats {
    uint64_t ioctls = 0;        // every ioctl the handler answered
    uint64_t reaps = 0;         // REAPURBNDELAY calls, also those that found nothing
    uint64_t submitted = 0;     // URBs accepted
    uint64_t discarded = 0;     // URBs cancelled through DISCARDURB
    uint64_t stalls = 0;        // IN URBs ended -EPIPE
    int openHandles = 0;        // descriptors of the node that the process holds now (libusb's handles)
    int claimed = 0;            // interfaces claimed now
    std::vector<unsigned long> unknownRequests; // ioctls answered ENOTTY
};

struct EmulatedUsbCamera;

// The testbed with its cameras. One per process: a libusb context keeps the device list of the
// testbed it was created under, so the bus outlives every user of libusb in the process.
class EmulatedUsbBus {
public:
    // Why the bus cannot run in this process (umockdev not built in, or the process not under its
    // preload); nullptr when it can.
    static const char* UnavailableReason();

    EmulatedUsbBus();
    ~EmulatedUsbBus();
    EmulatedUsbBus(const EmulatedUsbBus&) = delete;
    EmulatedUsbBus& operator=(const EmulatedUsbBus&) = delete;

    // Plugs a camera in at a new port and a new device address on bus 1 (the "add" uevent follows);
    // returns its id (from 1).
    int Plug(const EmulatedUsbCameraSpec& spec);
    // Unplugs: pending URBs end -ESHUTDOWN, later ioctls fail ENODEV, the node goes, then the
    // "remove" uevent is sent and the sysfs entry goes. The camera's links see Disconnected.
    void Unplug(int camera);
    // Plugs an unplugged camera in again at its port with a new device address; its links start anew.
    void Replug(int camera);

    uint8_t BusNumber() const { return 1; }
    uint8_t DeviceAddress(int camera);
    bool IsPlugged(int camera);

    // The camera's end of bulk pair n (1 to pipes) of its current connection.
    std::shared_ptr<CameraLink> Link(int camera, uint8_t pipe);

    // Faults.
    void StallIn(int camera, uint8_t pipe, StallMode mode);
    void ClearStall(int camera, uint8_t pipe);
    // A held endpoint (0x0n or 0x8n) keeps its URBs pending, neither served nor completed, until
    // released; releasing serves what waits.
    void Hold(int camera, uint8_t endpoint, bool held);
    // The next count IN URBs of the pipe complete with zero bytes, ahead of the camera's data.
    void QueueZeroLengthIn(int camera, uint8_t pipe, int count);
    // Once count more bytes of the host's writes on the pipe have reached the camera, the camera is
    // unplugged in the middle of the write that carries them.
    void UnplugAfterWriteBytes(int camera, uint8_t pipe, std::size_t count);
    // The next CLAIMINTERFACE unplugs the camera and fails ENODEV.
    void UnplugOnClaim(int camera);

    // Observations.
    EmulatedUsbCameraStats Stats(int camera);
    // Waits until at least count URBs wait on the endpoint; false after timeout.
    bool WaitPending(int camera, uint8_t endpoint, std::size_t count, std::chrono::milliseconds timeout);

private:
    std::shared_ptr<EmulatedUsbCamera> CameraOf(int camera);
    void Connect(int camera, const EmulatedUsbCameraSpec& spec);

    struct Testbed;
    std::unique_ptr<Testbed> m_testbed;
    std::mutex m_mutex; // guards the connections and the counters
    std::map<int, std::shared_ptr<EmulatedUsbCamera>> m_cameras; // each camera's current connection
    std::vector<std::shared_ptr<EmulatedUsbCamera>> m_retired;   // earlier connections, until the end
    int m_nextId = 1;
    uint8_t m_nextAddress = 2;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
