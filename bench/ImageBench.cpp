// Image delivery through the whole camera object: the virtual camera captures images of 100 MB that
// the host's camera delivers to the application's receiver, over TCP on loopback and over the fake
// libusb, each beside the bare link moving the same bytes in the same run. Beside the rate: the
// copies of image bytes on the way, the first images' cost against the steady state, the
// allocations after the first two images, and the peak memory.
#include "BenchCounters.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>

namespace Ovrel {
namespace Vyx {
namespace Bench {
namespace {

constexpr u32 kImageBytes = u32(100) << 20;
constexpr u32 kImageBlockBytes = u32(1) << 20;
constexpr std::size_t kPlainWriteBytes = std::size_t(4) << 20;
constexpr std::size_t kUsbPacketBytes = 65535;
// Enough images for a steady state after the first two, and a run of a few seconds.
constexpr int kImages = 8;

// Counts the images the camera delivered and whether each lies in a pool buffer; the package (and
// its pool buffer) is dropped at once.
class DeliveredImages {
public:
    explicit DeliveredImages(const PoolAllocator& pool) : m_pool(pool) {}

    void OnImage(ImageReceivePackage& package)
    {
        const bool inPool = m_pool.Holds(package.buffer.Get(), package.size);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes += package.size;
        ++m_count;
        if (inPool)
            ++m_inPool;
        m_changed.notify_all();
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_count >= count; });
    }
    u64 Bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    std::size_t InPool()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inPool;
    }

private:
    const PoolAllocator& m_pool;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
    std::size_t m_inPool = 0;
    u64 m_bytes = 0;
};

double Milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The counters every stream reports: its copies per payload byte, by whom, the processor time per
// MB since cpuStart, and the peak memory above baseMiB.
void ReportCopiesAndMemory(benchmark::State& state, const CountsSnapshot& counts, double bytes, double baseMiB,
                           double cpuStart)
{
    if (bytes > 0)
        state.counters["cpu_ms/MB"] = (ProcessCpuSeconds() - cpuStart) * 1e3 / (bytes / 1e6);
    if (Available() && bytes > 0) {
        state.counters["lib_copies"] = double(counts.libraryCopiedBytes) / bytes;
        state.counters["link_copies"] = double(counts.linkCopiedBytes) / bytes;
        state.counters["cam_copies"] = double(counts.otherCopiedBytes) / bytes;
    }
    state.counters["peak_MiB"] = PeakMemoryMiB() - baseMiB;
}

void CameraImages(benchmark::State& state, Testing::WholeCameraLink link)
{
    try {
        Testing::WholeCameraOptions options;
        options.channel4.captureSize = kImageBytes;
        options.channel4.blockSize = kImageBlockBytes;
        CameraStack stack(link, options);
        Camera& host = *stack.host;
        DeliveredImages images(stack.allocator);
        host.SetImageReceiver([&](ImageReceivePackage& package) { images.OnImage(package); });
        host.StartTransfer();
        if (!host.IsImageTransferActive()) {
            state.SkipWithError("transfer does not start");
            return;
        }
        ResetPeakMemory();
        const double baseMiB = CurrentMemoryMiB();
        const double cpuStart = ProcessCpuSeconds();
        const Counting counting;
        std::vector<double> times;
        CountsSnapshot afterTwo;
        std::size_t poolAfterTwo = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            stack.camera->Channel4().Capture();
            if (!images.WaitFor(times.size() + 1)) {
                state.SkipWithError("an image did not arrive");
                break;
            }
            times.push_back(Milliseconds(std::chrono::steady_clock::now() - start));
            if (times.size() == 2) {
                afterTwo = Counts();
                poolAfterTwo = stack.allocator.Allocations();
            }
            stack.camera->Camera().ClearPackets();
        }
        const CountsSnapshot counts = Counts();
        state.SetBytesProcessed(static_cast<int64_t>(images.Bytes()));
        ReportCopiesAndMemory(state, counts, double(images.Bytes()), baseMiB, cpuStart);
        if (Available()) {
            const double bytes = double(images.Bytes());
            state.counters["pool_copies"] = bytes > 0 ? double(counts.intoRangesBytes) / bytes : 0;
        }
        state.counters["in_pool"] = double(images.InPool()) / double(std::max<std::size_t>(times.size(), 1));
        if (times.size() > 2) {
            state.counters["first_ms"] = times[0];
            state.counters["second_ms"] = times[1];
            state.counters["steady_ms"] =
                std::accumulate(times.begin() + 2, times.end(), 0.0) / double(times.size() - 2);
            if (Available()) {
                state.counters["allocs_first2"] = double(afterTwo.libraryAllocations);
                state.counters["allocs/img_after"] =
                    double(counts.libraryAllocations - afterTwo.libraryAllocations) / double(times.size() - 2);
            }
            state.counters["pool_allocs"] = double(poolAfterTwo);
            state.counters["pool_allocs_after"] = double(stack.allocator.Allocations() - poolAfterTwo);
        }
        host.StopTransfer();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_TcpCameraImages(benchmark::State& state)
{
    CameraImages(state, Testing::WholeCameraLink::Tcp);
}

void BM_UsbCameraImages(benchmark::State& state)
{
    CameraImages(state, Testing::WholeCameraLink::Usb);
}

void BM_TcpPlainImages(benchmark::State& state)
{
    try {
        PlainSocketPair pair;
        const std::vector<u8> block = PatternBlock(kPlainWriteBytes);
        std::vector<u8> image(kImageBytes);
        ResetPeakMemory();
        const double baseMiB = CurrentMemoryMiB();
        const double cpuStart = ProcessCpuSeconds();
        const Counting counting;
        for (auto _ : state) {
            Sender sender(kImageBytes / kPlainWriteBytes, [&](std::size_t) {
                return pair.Send(block.data(), block.size());
            });
            const bool read = pair.Receive(image.data(), image.size());
            if (!sender.Join() || !read) {
                state.SkipWithError("the plain stream broke off");
                break;
            }
            benchmark::DoNotOptimize(image.data());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
        ReportCopiesAndMemory(state, Counts(), double(state.iterations() * kImageBytes), baseMiB, cpuStart);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// The bare USB baseline: the same bytes queued on the fake's endpoint in packets as large as the
// camera's, read through a bare pipe into an image buffer.
void BM_UsbPipeImages(benchmark::State& state)
{
    try {
        UsbStack stack(StreamScenario(1), true);
        const FakeUsbControl& fake = UsbStack::Fake();
        const std::vector<u8> block = PatternBlock(kUsbPacketBytes);
        const std::size_t total = (kImageBytes / kUsbPacketBytes) * kUsbPacketBytes;
        std::vector<u8> image(total);
        ResetPeakMemory();
        const double baseMiB = CurrentMemoryMiB();
        const double cpuStart = ProcessCpuSeconds();
        const Counting counting;
        for (auto _ : state) {
            Sender sender(kImageBytes / kUsbPacketBytes, [&](std::size_t) {
                return fake.queue_in(stack.cameraId, 0x81, block.data(), block.size(), FAKEUSB_IN_ZLP) >= 0;
            });
            bool read = true;
            for (std::size_t done = 0; read && done < total; done += kImageBlockBytes)
                read = ReadPipe(*stack.rawPipe, image.data() + done, std::min<std::size_t>(kImageBlockBytes, total - done),
                                std::min<std::size_t>(kImageBlockBytes, total - done));
            if (!sender.Join() || !read) {
                state.SkipWithError("the USB stream broke off");
                break;
            }
            benchmark::DoNotOptimize(image.data());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
        ReportCopiesAndMemory(state, Counts(), double(state.iterations() * total), baseMiB, cpuStart);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

} // namespace

BENCHMARK(BM_TcpCameraImages)->Name("Images/TcpCamera")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpPlainImages)->Name("Images/TcpPlainSocket")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbCameraImages)->Name("Images/UsbCamera")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbPipeImages)->Name("Images/UsbPipe")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
