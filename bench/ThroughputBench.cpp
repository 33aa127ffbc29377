// Data throughput of one channel: the host reads a stream of large Data packets that the virtual
// camera sends, over TCP on loopback and over the fake libusb, each beside the bare link moving the
// same bytes in the same run (a plain socket pair; the fake's endpoint read through a bare USB pipe).
#include "BenchCounters.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <stdexcept>

#include <sys/resource.h>

namespace Ovrel {
namespace Vyx {
namespace Bench {
namespace {

// Bytes moved in one iteration, the camera's writes (one SendData call each) and the host's reads.
constexpr std::size_t kBytesPerIteration = std::size_t(64) << 20;
constexpr std::size_t kSendCallBytes = std::size_t(4) << 20;
constexpr std::size_t kReadChunk = std::size_t(1) << 20;

// Voluntary context switches of the whole process so far: each is a thread going to sleep, mostly
// to wait for another one, so their count per packet measures the hand-offs on the way.
long VoluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// What moving the bytes cost from the start of the timing: switches per packet of payload bytes,
// and processor milliseconds per MB (10^6 bytes).
struct CostCounter {
    CostCounter() : switches(VoluntarySwitches()), cpuSeconds(ProcessCpuSeconds()) {}

    void Report(benchmark::State& state, std::size_t payload, std::size_t bytes) const
    {
        const double packets = double(bytes) / double(payload);
        if (packets > 0)
            state.counters["switches/packet"] = double(VoluntarySwitches() - switches) / packets;
        if (bytes > 0)
            state.counters["cpu_ms/MB"] = (ProcessCpuSeconds() - cpuSeconds) * 1e3 / (double(bytes) / 1e6);
    }

    const long switches;
    const double cpuSeconds;
};

// The payload size of the camera's packets (or the size of each plain write), from the argument.
std::size_t PayloadOf(const benchmark::State& state)
{
    return static_cast<std::size_t>(state.range(0));
}

// The camera sends the block as Data packets of payload bytes, kSendCallBytes per call. The camera
// keeps every packet it sends in its journal; it is forgotten after each call.
bool CameraSends(Testing::VirtualCamera& camera, const std::vector<u8>& block, std::size_t payload)
{
    const Testing::LinkResult result =
        camera.SendData(kStreamChannel, kStreamSubChannel, block.data(), block.size(), payload);
    camera.ClearPackets();
    return result == Testing::LinkResult::Ok;
}

void ChannelStream(benchmark::State& state, Testing::VirtualCamera& camera, Channel& channel)
{
    const std::size_t payload = PayloadOf(state);
    const std::vector<u8> block = PatternBlock(kSendCallBytes);
    {
        // One block before the timing, compared byte for byte: what is measured is the stream sent.
        std::vector<u8> check(kSendCallBytes);
        Sender sender(1, [&](std::size_t) { return CameraSends(camera, block, payload); });
        const bool read = ReadChannel(channel, check.data(), check.size(), check.size());
        if (!sender.Join() || !read || check != block) {
            state.SkipWithError("the stream does not arrive as sent");
            return;
        }
    }
    std::vector<u8> buffer(kReadChunk);
    const CostCounter costs;
    for (auto _ : state) {
        Sender sender(kBytesPerIteration / kSendCallBytes,
                      [&](std::size_t) { return CameraSends(camera, block, payload); });
        const bool read = ReadChannel(channel, buffer.data(), kReadChunk, kBytesPerIteration);
        if (!sender.Join() || !read) {
            state.SkipWithError("the stream broke off");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
    costs.Report(state, payload, state.iterations() * kBytesPerIteration);
}

void BM_TcpChannel(benchmark::State& state)
{
    try {
        TcpStack stack(StreamScenario(Testing::kCameraPort));
        std::unique_ptr<Channel> channel = MakeChannel(*stack.transport, kStreamChannel, kStreamSubChannel);
        if (channel->Open() != Platform::kIoResult_Success) {
            state.SkipWithError("the channel does not open");
            return;
        }
        ChannelStream(state, stack.camera, *channel);
        channel.reset();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_TcpPlainSocket(benchmark::State& state)
{
    try {
        PlainSocketPair pair;
        const std::size_t payload = PayloadOf(state);
        const std::vector<u8> block = PatternBlock(kSendCallBytes);
        std::vector<u8> buffer(kReadChunk);
        const std::size_t total = (kBytesPerIteration / payload) * payload;
        const CostCounter costs;
        for (auto _ : state) {
            Sender sender(kBytesPerIteration / payload, [&](std::size_t) {
                return pair.Send(block.data(), payload);
            });
            bool read = true;
            for (std::size_t done = 0; read && done < total; done += std::min(kReadChunk, total - done))
                read = pair.Receive(buffer.data(), std::min(kReadChunk, total - done));
            if (!sender.Join() || !read) {
                state.SkipWithError("the plain stream broke off");
                break;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
        costs.Report(state, payload, state.iterations() * total);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// The camera's packets read raw from the host's TCP pipe, without a channel transport: what the
// virtual camera's sending side and the pipe manage on their own, the ceiling of the channel stream.
void BM_TcpCameraToPipe(benchmark::State& state)
{
    try {
        Testing::VirtualCamera camera(StreamScenario(Testing::kCameraPort));
        Testing::TcpCameraListener listener(camera);
        Transport::TcpDevice device(listener.DeviceMoniker());
        if (device.Open() != Platform::kIoResult_Success)
            throw std::runtime_error("the TCP device does not open");
        std::unique_ptr<Transport::PipeInterface> pipe(device.CreatePipe(Transport::kDefaultPipeId));
        if (pipe->Open() != Platform::kIoResult_Success ||
            !listener.WaitForConnections(Testing::kCameraPort, 1, std::chrono::milliseconds(kBoundMs)))
            throw std::runtime_error("the TCP pipe does not connect");
        const std::size_t payload = PayloadOf(state);
        const std::vector<u8> block = PatternBlock(kSendCallBytes);
        std::vector<u8> buffer(kReadChunk);
        const std::size_t packets = (kSendCallBytes + payload - 1) / payload;
        const std::size_t wire = (kBytesPerIteration / kSendCallBytes) * (kSendCallBytes + packets * 16);
        const CostCounter costs;
        for (auto _ : state) {
            Sender sender(kBytesPerIteration / kSendCallBytes,
                          [&](std::size_t) { return CameraSends(camera, block, payload); });
            const bool read = ReadPipe(*pipe, buffer.data(), kReadChunk, wire);
            if (!sender.Join() || !read) {
                state.SkipWithError("the stream broke off");
                break;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
        costs.Report(state, payload, state.iterations() * kBytesPerIteration);
        pipe.reset();
        device.Close();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_UsbChannel(benchmark::State& state)
{
    try {
        UsbStack stack(StreamScenario(1), false);
        std::unique_ptr<Channel> channel = MakeChannel(*stack.transport, kStreamChannel, kStreamSubChannel);
        if (channel->Open() != Platform::kIoResult_Success) {
            state.SkipWithError("the channel does not open");
            return;
        }
        ChannelStream(state, *stack.camera, *channel);
        channel.reset();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_UsbPipe(benchmark::State& state)
{
    try {
        UsbStack stack(StreamScenario(1), true);
        const FakeUsbControl& fake = UsbStack::Fake();
        const std::size_t payload = PayloadOf(state);
        const std::vector<u8> block = PatternBlock(kSendCallBytes);
        std::vector<u8> buffer(kReadChunk);
        const std::size_t total = (kBytesPerIteration / payload) * payload;
        const CostCounter costs;
        for (auto _ : state) {
            // As the camera's link does: each write queued whole, ended by a zero-length packet when
            // it fills its last packet.
            Sender sender(kBytesPerIteration / payload, [&](std::size_t) {
                return fake.queue_in(stack.cameraId, 0x81, block.data(), payload, FAKEUSB_IN_ZLP) >= 0;
            });
            const bool read = ReadPipe(*stack.rawPipe, buffer.data(), kReadChunk, total);
            if (!sender.Join() || !read) {
                state.SkipWithError("the USB stream broke off");
                break;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
        costs.Report(state, payload, state.iterations() * total);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

} // namespace

BENCHMARK(BM_TcpChannel)->Name("Throughput/TcpChannel")->Arg(16384)->Arg(65535)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpPlainSocket)->Name("Throughput/TcpPlainSocket")->Arg(16384)->Arg(65535)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCameraToPipe)->Name("Throughput/TcpCameraToPipe")->Arg(16384)->Arg(65535)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbChannel)->Name("Throughput/UsbChannel")->Arg(16384)->Arg(65535)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbPipe)->Name("Throughput/UsbPipe")->Arg(16384)->Arg(65535)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
