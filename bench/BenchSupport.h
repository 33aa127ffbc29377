// Rigs of the benchmarks: a host channel opened to the virtual camera over TCP on loopback and over
// the fake libusb, a plain loopback socket pair to compare with, and the camera's sending thread.
#pragma once

#include "BenchCounters.h"
#include "FakeUsbCameraLink.h"
#include "TcpCameraListener.h"
#include "VirtualCamera.h"
#include "VyxAllocator.h"
#include "VyxCamera.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxTransport_Tcp.h"
#include "VyxTransport_Usb.h"
#include "WholeCamera.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Bench {

// The channel that carries the streams: the image-transfer data sub-channel.
constexpr u8 kStreamChannel = 4;
constexpr u8 kStreamSubChannel = 1;
// Bound of every wait of a benchmark; only reached when something is broken.
constexpr u32 kBoundMs = 10000;

// A scenario with the stream channel on the given pipe (versions 1.0 to 1.1).
Testing::Scenario StreamScenario(u32 pipeId);

// Bytes that are not periodic over short distances.
std::vector<u8> PatternBlock(std::size_t size);

// A channel made ready to open on the transport: versions 1.0 and 1.1 offered, 1.1 asked for,
// initialized.
std::unique_ptr<Channel> MakeChannel(ChannelTransport& transport, u8 channel, u8 subChannel);

// The host side over TCP: the virtual camera on its loopback listener, a TcpDevice opened to it and a
// started channel transport on its default pipe. Members go in reverse order.
struct TcpStack {
    explicit TcpStack(const Testing::Scenario& scenario);
    ~TcpStack();

    Testing::VirtualCamera camera;
    Testing::TcpCameraListener listener;
    Transport::TcpDevice device;
    std::unique_ptr<ChannelTransport> transport;
};

// The host side over the fake libusb: a fresh fake with one camera, its port served by the virtual
// camera on pipe 1, a UsbDevice opened on it and, unless rawPipeOnly, a started channel transport on
// pipe 1; with rawPipeOnly an opened UsbPipe 1 instead. Throws std::runtime_error when the fake
// libusb cannot be loaded.
struct UsbStack {
    UsbStack(const Testing::Scenario& scenario, bool rawPipeOnly);
    ~UsbStack();

    static const FakeUsbControl& Fake();

    int cameraId = 0;
    std::unique_ptr<Testing::FakeUsbCameraPort> port;
    std::unique_ptr<Testing::VirtualCamera> camera;
    std::unique_ptr<Transport::UsbDevice> device;
    std::unique_ptr<ChannelTransport> transport;
    std::unique_ptr<Transport::PipeInterface> rawPipe;
};

// A plain TCP connection on this process's loopback address: a blocking writer end and reader end.
class PlainSocketPair {
public:
    PlainSocketPair();
    ~PlainSocketPair();
    PlainSocketPair(const PlainSocketPair&) = delete;
    PlainSocketPair& operator=(const PlainSocketPair&) = delete;

    // Blocking; false when the connection fails.
    bool Send(const u8* data, std::size_t size);
    bool Receive(u8* buffer, std::size_t size);

private:
    int m_writer = -1;
    int m_reader = -1;
};

// The pool buffers' memory for a camera: counts what it hands out and registers each block as a
// range of the copy counters (BenchCounters.h). Any thread; outlives every buffer made from it.
class PoolAllocator : public IAllocator<unsigned char> {
public:
    ~PoolAllocator() override;
    unsigned char* Allocate(std::size_t size) override;
    void Free(unsigned char* pointer) override;

    std::size_t Allocations() const;
    // Whether [data, data + size) lies inside one block handed out and not yet freed.
    bool Holds(const void* data, std::size_t size) const;

private:
    mutable std::mutex m_mutex;
    std::size_t m_allocations = 0;
    std::vector<std::pair<unsigned char*, std::size_t>> m_blocks;
};

// A whole virtual camera over TCP on loopback or over the fake libusb (reset around it), and the
// host's camera object with the product's settings, initialized and opened with a PoolAllocator.
// Throws std::runtime_error when anything fails. Members go in reverse order: the host first.
struct CameraStack {
    CameraStack(Testing::WholeCameraLink link, Testing::WholeCameraOptions options = {});
    ~CameraStack();

    PoolAllocator allocator;
    std::unique_ptr<Testing::WholeCamera> camera;
    std::unique_ptr<Camera> host;
};

// Runs a sending loop on a thread of its own: calls send(i) for i = 0, 1, ... count-1, stopping at
// the first false. Joined by Join or the destructor.
class Sender {
public:
    template <class Send>
    Sender(std::size_t count, Send send)
        : m_thread([this, count, send]() mutable {
              for (std::size_t i = 0; i < count; ++i) {
                  if (!send(i)) {
                      m_failed.store(true);
                      return;
                  }
              }
          })
    {
    }
    ~Sender() { Join(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // False when a send failed.
    bool Join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return !m_failed.load();
    }

private:
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};

// What a stream costs from construction on, reported as counters: the large copies per payload byte
// on the library's threads (lib_copies), in the fake libusb (link_copies) and on the others
// (cam_copies), the processor time per MB (cpu_ms/MB) and the peak memory above the start
// (peak_MiB). Construct right before the timing; one at a time.
class StreamCosts {
public:
    StreamCosts();
    void Report(benchmark::State& state, double payloadBytes) const;

private:
    const double m_baseMiB;
    const double m_cpuStart;
    const Counting m_counting;
};

// The bare baselines of the camera's streams, each moving bytesPerIteration per iteration: a plain
// socket pair in writes of writeBytes, read one after the other into a buffer of receiveBytes (a
// multiple of writeBytes; from its start again when full); the fake's endpoint queued in packets of
// kUsbPacketBytes (as large as the camera's) read through a bare pipe into memory as large as the
// iteration's bytes.
constexpr std::size_t kUsbPacketBytes = 65535;
void PlainTcpStream(benchmark::State& state, std::size_t bytesPerIteration, std::size_t writeBytes,
                    std::size_t receiveBytes);
void BareUsbStream(benchmark::State& state, std::size_t bytesPerIteration);

// Reads size bytes from the channel in reads of at most chunk bytes, each into the start of buffer
// (chunk bytes); false on any failure.
bool ReadChannel(Channel& channel, u8* buffer, std::size_t chunk, std::size_t size);
// The same from a transport pipe.
bool ReadPipe(Transport::PipeInterface& pipe, u8* buffer, std::size_t chunk, std::size_t size);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
