// The virtual camera's TCP side for tests: listens on a loopback address of the test process, one
// connection per pipe on the port equal to the pipe id, and serves each through the camera, with faults.
//
// Usage:
//
//     using namespace Ovrel::Vyx::Testing;
//     Scenario scenario;                                  // channels on pipe kCameraPort (7381)
//     VirtualCamera camera(scenario);
//     TcpCameraListener listener(camera);                 // after the camera: it goes first
//     Transport::TcpMoniker moniker = listener.Moniker(); // 127.0.0.N:7381
//     ... the host connects, the camera answers ...
//     listener.SetStopReading(true);                      // the host's writes block once buffers fill
//     listener.CloseConnections();                        // the host sees its connections go away
//
// Addresses: 127.0.0.N with N derived from the process id, so that tests running in parallel
// processes never share port 7381; when another process holds that address's ports, the next N is
// tried.
// Faults: refuse connections (nothing listens: the host's connect is refused), close a connection
// right after the camera sent its N-th packet on it, stop reading (the camera takes nothing more off
// its connections, so the host's writes block once the buffers are full), and stall mid-message (the
// next packet the camera sends stops after a number of bytes until released).
#pragma once

#include "VirtualCamera.h"
#include "VyxTransport.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// The port of a network camera's default pipe.
constexpr uint32_t kCameraPort = 7381;

// 127.0.0.N with N from 2 to 251 derived from the process id (host byte order).
uint32_t TestCameraAddress();

struct TcpCameraFaults;
class TcpCameraConnection;

// Thread context: construct, configure and destroy from the test's thread; the switches and waits
// may be called from any thread. Connections are accepted and attached to the camera on the
// listener's own thread. The camera must outlive the listener, and connections are dropped through
// the listener (CloseConnections), not through the camera, while the listener lives.
class TcpCameraListener {
public:
    // Listens on ipv4 (0: TestCameraAddress(), or the next free one) on one port per distinct pipe
    // id of the camera's channels (kCameraPort when there are none). Throws VirtualCameraError when a
    // pipe id is no port or the ports cannot be had. With refuse set, nothing listens from the start.
    explicit TcpCameraListener(VirtualCamera& camera, uint32_t ipv4 = 0, bool refuse = false);
    ~TcpCameraListener();

    TcpCameraListener(const TcpCameraListener&) = delete;
    TcpCameraListener& operator=(const TcpCameraListener&) = delete;

    // Host byte order.
    uint32_t Address() const { return m_address; }
    const std::vector<uint16_t>& Ports() const { return m_ports; }
    // A moniker of the camera: its name, host "localhost", Address(), kCameraPort and the connect
    // time-out in seconds.
    Transport::TcpMoniker Moniker(int32_t connectTimeoutSec = 5) const;
    Transport::DeviceMoniker DeviceMoniker(int32_t connectTimeoutSec = 5) const;

    // Fault switches, effective for every connection (refuse: for the next connects).
    // While set, nothing listens on the ports (they stay reserved): connects are refused.
    void SetRefuseConnections(bool refuse);
    // 0: never. Otherwise each connection is closed by the camera right after it has sent its N-th
    // packet on it (counted from the connection's start).
    void SetCloseAfterPackets(std::size_t packets);
    // While set, the camera reads nothing from its connections.
    void SetStopReading(bool stop);
    // The next packet the camera sends stops after bytes bytes (at least 1, and at least one byte
    // short of the packet) until ReleaseStall or the connection closes; the camera's write time-out
    // does not end a stall.
    void StallNextPacket(std::size_t bytes);
    void ReleaseStall();
    // True once a packet has stopped in a stall, within the time-out.
    bool WaitForStall(std::chrono::milliseconds timeout) const;

    // The camera drops every pipe's connection (the host sees them go away).
    void CloseConnections();

    // Connections accepted on the port since construction.
    std::size_t AcceptedCount(uint16_t port) const;
    // Waits until at least count connections were accepted on the port; false on time-out.
    bool WaitForConnections(uint16_t port, std::size_t count, std::chrono::milliseconds timeout) const;

private:
    // Rebinds every port, listening or only holding it; the first failure's text, or empty.
    std::string BindPorts(bool listening);
    int MakeSocket(uint32_t ipv4, uint16_t port, bool listening, int& errorNumber) const;
    void CloseSockets();
    void Run();
    void Wake();
    void AcceptOn(uint16_t port, int listener);

    VirtualCamera& m_camera;
    uint32_t m_address = 0;
    std::vector<uint16_t> m_ports;
    const std::shared_ptr<TcpCameraFaults> m_faults;

    // Guards the sockets, the refuse request and the counts; the thread applies refuse changes.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<uint16_t, int> m_sockets;     // port -> listening (or only bound) descriptor
    bool m_refusing = false;               // the state the sockets are in
    bool m_wantRefuse = false;
    uint64_t m_requested = 0;              // refuse changes asked for / applied by the thread
    uint64_t m_applied = 0;
    std::string m_applyError;              // of the last refuse change
    bool m_stop = false;
    std::map<uint16_t, std::size_t> m_accepted;

    // Serialises attaching accepted connections with dropping them.
    std::mutex m_attachMutex;
    int m_wakeDescriptor = -1;             // eventfd that wakes the thread
    std::thread m_thread;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
