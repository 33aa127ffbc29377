// Rigs of the benchmarks: a host channel opened to the virtual camera over TCP on loopback and over
// the fake libusb, a plain loopback socket pair to compare with, and the camera's sending thread.
#include "BenchSupport.h"

#include "BenchCounters.h"

#include "OvrelPlatformUsbEnum_Linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Ovrel {
namespace Vyx {
namespace Bench {

// Builds both ends of a link inside one process, so that a benchmark can time the host's code
// against a camera running beside it, or time the bare link alone. The stack constructors bring up
// the camera end first and the host end after it, and throw std::runtime_error when a step fails;
// the destructors take the host end down first. The two baselines start a Sender in each iteration
// that writes while the timing thread reads, join it, and give the byte total to StreamCosts. They
// catch exceptions from their setup and turn them into a skipped benchmark.
Testing::Scenario StreamScenario(u32 pipeId)
{
    Testing::Scenario scenario;
    scenario.serialNumber = "VC-BENCH-0001";
    Testing::ChannelConfig config;
    config.channel = kStreamChannel;
    config.subChannel = kStreamSubChannel;
    config.pipeId = pipeId;
    config.minVersion = Testing::VersionWord(1, 0);
    config.maxVersion = Testing::VersionWord(1, 1);
    scenario.channels.push_back(config);
    return scenario;
}

std::vector<u8> PatternBlock(std::size_t size)
{
    std::vector<u8> bytes(size);
    // The seed is fixed, so each call yields the same sequence, and a shorter block is a prefix of
    // a longer one.
    u32 state = 0x9E3779B9u;
    for (u8& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat quickly:
        // the lowest eight would come round again after 256 steps.
        byte = static_cast<u8>(state >> 24);
    }
    return bytes;
}

std::unique_ptr<Channel> MakeChannel(ChannelTransport& transport, u8 channel, u8 subChannel)
{
    std::unique_ptr<Channel> made(new Channel(channel, subChannel, transport));
    // These are the two ends of the version range that StreamScenario gives the camera's channel,
    // so both sides have them in common. The channel is returned initialized but not opened;
    // opening it is left to the caller.
    made->AddSupportedVersion(ProtocolVersion(1, 0));
    made->AddSupportedVersion(ProtocolVersion(1, 1));
    made->SetClientMajorVersions(0x0101);
    made->Initialize();
    return made;
}

// ---------------------------------------------------------------------------------------------
// TcpStack

TcpStack::TcpStack(const Testing::Scenario& scenario)
    : camera(scenario), listener(camera), device(listener.DeviceMoniker())
{
    // The members before this were built in declaration order, which matters here: the listener
    // needs the camera, and the device takes its address from the listener.
    if (device.Open() != Platform::kIoResult_Success)
        throw std::runtime_error("the TCP device does not open");
    transport.reset(new ChannelTransport(device, Transport::kDefaultPipeId));
    if (transport->Start() != Platform::kIoResult_Success)
        throw std::runtime_error("the channel transport does not connect to the virtual camera");
}

TcpStack::~TcpStack()
{
    // The transport works on the device by reference, so it has to go before the device is closed.
    // Left to the member destructors, it would go only after this body, with the device already
    // closed under it.
    transport.reset();
    device.Close();
}

// ---------------------------------------------------------------------------------------------
// UsbStack

const FakeUsbControl& UsbStack::Fake()
{
    const FakeUsbControl* control = fakeusb_control();
    if (control == nullptr)
        throw std::runtime_error("the fake libusb (OVREL_LIBUSB_FILE) cannot be loaded");
    return *control;
}

UsbStack::UsbStack(const Testing::Scenario& scenario, bool rawPipeOnly)
{
    const FakeUsbControl& fake = Fake();
    // The fake is one shared instance for the process, so whatever an earlier rig left in it is
    // cleared before this camera is added.
    fake.reset();
    FakeUsbCamera record;
    fakeusb_camera_defaults(&record);
    cameraId = fake.add_camera(&record, 1);
    if (cameraId <= 0)
        throw std::runtime_error("the fake libusb takes no camera");
    // With rawPipeOnly, port and camera stay null and nothing serves the endpoint, which leaves it
    // free for the benchmark to queue its own packets, as BareUsbStream does.
    if (!rawPipeOnly) {
        port.reset(new Testing::FakeUsbCameraPort(fake, cameraId));
        camera.reset(new Testing::VirtualCamera(scenario));
        camera->AttachLink(1, port->Link(1));
    }
    // The moniker is put together from the same record that was added to the fake, plus the
    // address the fake gave that camera, so that opening finds this very device.
    const Platform::Usb::DeviceMoniker_Linux moniker(record.vendor_id, record.product_id, 1,
                                                     static_cast<u8>(fake.device_address(cameraId)));
    device.reset(new Transport::UsbDevice(Transport::DeviceMoniker(moniker)));
    if (device->Open() != Platform::kIoResult_Success)
        throw std::runtime_error("the USB device does not open");
    if (rawPipeOnly) {
        rawPipe.reset(device->CreatePipe(1));
        // As the channel transport's pipe runs: its first read, the drain of stale data, is a burst.
        static_cast<Transport::UsbPipe&>(*rawPipe).SetEnableBurstIn(true);
        if (rawPipe->Open() != Platform::kIoResult_Success)
            throw std::runtime_error("the USB pipe does not open");
    } else {
        transport.reset(new ChannelTransport(*device, 1));
        if (transport->Start() != Platform::kIoResult_Success)
            throw std::runtime_error("the channel transport does not start on the USB pipe");
    }
}

UsbStack::~UsbStack()
{
    // Host side first: the pipe and the transport were made on the device, and the camera is
    // attached to a link of the port, so each goes before what it rests on. The resets are spelled
    // out because the fake is reset last, and member destructors would run only after that.
    rawPipe.reset();
    transport.reset();
    device.reset();
    camera.reset();
    port.reset();
    Fake().reset();
}

// ---------------------------------------------------------------------------------------------
// PoolAllocator

PoolAllocator::~PoolAllocator()
{
    // Releases the blocks that were never passed to Free. It takes no lock, so no other thread may
    // still be using the allocator.
    for (const auto& block : m_blocks) {
        UnregisterRange(block.first);
        std::free(block.first);
    }
}

unsigned char* PoolAllocator::Allocate(std::size_t size)
{
    // malloc, not new: the pool's blocks are counted here, apart from the library's other allocations.
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    if (block == nullptr)
        throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_allocations;
    m_blocks.emplace_back(block, size);
    RegisterRange(block, size);
    return block;
}

void PoolAllocator::Free(unsigned char* pointer)
{
    if (pointer == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry leaves the list before the memory is released. Once std::free has run, another
        // thread's Allocate may get the same address, and a late erase would drop that new block's
        // entry.
        m_blocks.erase(std::remove_if(m_blocks.begin(), m_blocks.end(),
                                      [pointer](const std::pair<unsigned char*, std::size_t>& block) {
                                          return block.first == pointer;
                                      }),
                       m_blocks.end());
    }
    // Unregistering also comes before std::free, for the same reason: afterwards the address could
    // already be registered again for a new block.
    UnregisterRange(pointer);
    std::free(pointer);
}

// A running total that Free does not lower, so the difference of two readings is the number of
// allocations made between them.
std::size_t PoolAllocator::Allocations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allocations;
}

bool PoolAllocator::Holds(const void* data, std::size_t size) const
{
    const auto* begin = static_cast<const unsigned char*>(data);
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_blocks.begin(), m_blocks.end(), [&](const std::pair<unsigned char*, std::size_t>& block) {
        // The range may end exactly at the block's end. For a block of 100 bytes, 60 bytes from
        // offset 40 are inside (40 + 60 = 100), while 61 bytes are not.
        return begin >= block.first && begin + size <= block.first + block.second;
    });
}

// ---------------------------------------------------------------------------------------------
// CameraStack

CameraStack::CameraStack(Testing::WholeCameraLink link, Testing::WholeCameraOptions options)
{
    // The link argument wins over whatever link the caller's options carried, and the destructor
    // reads it back from the camera to know whether the fake has to be reset.
    options.link = link;
    if (link == Testing::WholeCameraLink::Usb) {
        UsbStack::Fake().reset();
        options.usbCamera = Testing::AddWholeCameraToFakeUsb();
    }
    camera.reset(new Testing::WholeCamera(options));
    host.reset(new Camera(camera->Moniker()));
    // The host takes the code from the camera's own options, so the two sides agree whatever the
    // caller set.
    host->SetAuthenticationCode(camera->Options().authenticationCode.c_str());
    if (host->Initialize(camera->KeepTransport()) != Platform::kIoResult_Success)
        throw std::runtime_error("the camera does not initialize");
    if (host->Open(&allocator) != Platform::kIoResult_Success)
        throw std::runtime_error("the camera does not open");
}

CameraStack::~CameraStack()
{
    // Read now, because the camera that holds the options is gone by the time the answer is
    // needed.
    const bool usb = camera->Options().link == Testing::WholeCameraLink::Usb;
    if (host)
        host->Close();
    // The host goes before the camera it talks to. The allocator is the first member and so is
    // destroyed last, after the host that was opened with it.
    host.reset();
    camera.reset();
    if (usb)
        UsbStack::Fake().reset();
}

// ---------------------------------------------------------------------------------------------
// PlainSocketPair

PlainSocketPair::PlainSocketPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(Testing::TestCameraAddress());
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // address, which connect then uses.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("no loopback listener");
    }
    m_writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting before accepting works on a single thread because the kernel completes the
    // handshake for a listening socket and keeps the connection in its backlog.
    if (m_writer < 0 || ::connect(m_writer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(listener);
        throw std::runtime_error("no loopback connection");
    }
    m_reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (m_reader < 0)
        throw std::runtime_error("no accepted connection");
}

PlainSocketPair::~PlainSocketPair()
{
    if (m_writer >= 0)
        ::close(m_writer);
    if (m_reader >= 0)
        ::close(m_reader);
}

bool PlainSocketPair::Send(const u8* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return; without it SIGPIPE would by
        // default end the whole process. A send may take only part of the data, so the loop moves
        // on by what was accepted.
        const ssize_t count = ::send(m_writer, data, size, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

bool PlainSocketPair::Receive(u8* buffer, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = ::recv(m_reader, buffer, size, 0);
        // Zero means the peer closed before size bytes had come, which counts as a failure. errno
        // is looked at only for a negative count, since recv does not set it otherwise.
        if (count <= 0) {
            if (count < 0 && errno == EINTR)
                continue;
            return false;
        }
        buffer += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Costs and baselines

StreamCosts::StreamCosts() : m_baseMiB((ResetPeakMemory(), CurrentMemoryMiB())), m_cpuStart(ProcessCpuSeconds()) {}

void StreamCosts::Report(benchmark::State& state, double payloadBytes) const
{
    const CountsSnapshot counts = Counts();
    // Without payload the ratios would divide by zero, so only the peak memory is reported then.
    if (payloadBytes > 0) {
        // Here a MB is 10^6 bytes, unlike the MiB of the memory counter: 0.5 s of processor time
        // over 800,000,000 bytes gives 500 / 800 = 0.625 ms/MB.
        state.counters["cpu_ms/MB"] = (ProcessCpuSeconds() - m_cpuStart) * 1e3 / (payloadBytes / 1e6);
        if (Available()) {
            // A ratio of 1 means that each payload byte was copied once on average.
            state.counters["lib_copies"] = double(counts.libraryCopiedBytes) / payloadBytes;
            state.counters["link_copies"] = double(counts.linkCopiedBytes) / payloadBytes;
            state.counters["cam_copies"] = double(counts.otherCopiedBytes) / payloadBytes;
        }
    }
    state.counters["peak_MiB"] = PeakMemoryMiB() - m_baseMiB;
}

void PlainTcpStream(benchmark::State& state, std::size_t bytesPerIteration, std::size_t writeBytes,
                    std::size_t receiveBytes)
{
    try {
        PlainSocketPair pair;
        const std::vector<u8> block = PatternBlock(writeBytes);
        // Rounds down, and the total below is built from writes, so a remainder is neither sent
        // nor counted. 100 MiB in writes of 4 MiB make 25. writeBytes must not be zero.
        const std::size_t writes = bytesPerIteration / writeBytes;
        // A whole number of writes, at least one, so that a read starting at any multiple of
        // writeBytes fits before the end and the position wraps to exactly 0.
        std::vector<u8> buffer(std::max(receiveBytes / writeBytes, std::size_t(1)) * writeBytes);
        // Constructed after the block and the buffer, so that filling them is not charged to the
        // stream.
        const StreamCosts costs;
        for (auto _ : state) {
            // The sender needs its own thread: both ends block, and a write larger than the socket
            // buffers would wait forever for a reader on the same thread. It uses pair and block
            // by reference; both are declared outside the loop and outlive it.
            Sender sender(writes, [&](std::size_t) { return pair.Send(block.data(), block.size()); });
            bool read = true;
            for (std::size_t i = 0, at = 0; read && i < writes; ++i, at = (at + writeBytes) % buffer.size())
                read = pair.Receive(buffer.data() + at, writeBytes);
            if (!sender.Join() || !read) {
                state.SkipWithError("the plain stream broke off");
                break;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
        const std::size_t total = state.iterations() * writes * writeBytes;
        state.SetBytesProcessed(static_cast<int64_t>(total));
        costs.Report(state, double(total));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BareUsbStream(benchmark::State& state, std::size_t bytesPerIteration)
{
    try {
        UsbStack stack(StreamScenario(1), true);
        const FakeUsbControl& fake = UsbStack::Fake();
        const std::vector<u8> block = PatternBlock(kUsbPacketBytes);
        const std::size_t packets = bytesPerIteration / kUsbPacketBytes;
        // Whole packets only: 100 MiB are 104,857,600 bytes, which gives 1600 packets and a total
        // of 104,856,000. The reads and the reported rate use this total, so they match what is
        // queued.
        const std::size_t total = packets * kUsbPacketBytes;
        // Read in pieces of 1 MiB, as large as the camera's blocks, one after the other into memory
        // as large as what the iteration moves, as the camera's pool buffer is.
        const std::size_t piece = std::size_t(1) << 20;
        std::vector<u8> buffer(total);
        const StreamCosts costs;
        for (auto _ : state) {
            Sender sender(packets, [&](std::size_t) {
                return fake.queue_in(stack.cameraId, 0x81, block.data(), block.size(), FAKEUSB_IN_ZLP) >= 0;
            });
            bool read = true;
            for (std::size_t done = 0; read && done < total;) {
                u32 got = 0;
                // The last piece is cut to what is left, so the read never runs past the buffer. A
                // short read is fine: done grows by what came, and the loop asks for the rest.
                read = stack.rawPipe->Read(buffer.data() + done, static_cast<u32>(std::min(piece, total - done)), nullptr,
                                           &got, kBoundMs) == Platform::kIoResult_Success;
                done += got;
            }
            if (!sender.Join() || !read) {
                state.SkipWithError("the USB stream broke off");
                break;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
        costs.Report(state, double(state.iterations() * total));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

bool ReadChannel(Channel& channel, u8* buffer, std::size_t chunk, std::size_t size)
{
    const Transport::AbortObjects none;
    std::size_t done = 0;
    while (done < size) {
        // For size 10 and chunk 4, full reads go 4, 4, 2. Each read overwrites the one before, so
        // after success the buffer holds only the latest piece, not the whole stream.
        const u32 part = static_cast<u32>(std::min(chunk, size - done));
        u32 got = 0;
        if (channel.Read(buffer, part, none, &got, kBoundMs) != Platform::kIoResult_Success)
            return false;
        done += got;
    }
    return true;
}

bool ReadPipe(Transport::PipeInterface& pipe, u8* buffer, std::size_t chunk, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const u32 part = static_cast<u32>(std::min(chunk, size - done));
        u32 got = 0;
        // The time limit holds for each read, not for the whole transfer. When one fails, the
        // bytes already read are not reported to the caller.
        if (pipe.Read(buffer, part, nullptr, &got, kBoundMs) != Platform::kIoResult_Success)
            return false;
        done += got;
    }
    return true;
}

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
