// Image delivery through the whole camera object: the virtual camera captures images of 100 MB that
// the host's camera delivers to the application's receiver, over TCP on loopback and over the fake
// libusb, each beside the bare link moving the same bytes in the same run. Beside the rate: the
// copies of image bytes on the way, the first images' cost against the steady state, the
// allocations after the first two images, and the peak memory.
#include "BenchCounters.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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

// The processor kept busy for the time given (no sleep: a receiver that works, not one that waits).
void Spin(std::chrono::microseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// progressWork: how long the application's progress receiver works on each call (0: none is set).
// The receiver runs on the agent's delivery thread under its data-state lock.
void CameraImages(benchmark::State& state, Testing::WholeCameraLink link,
                  std::chrono::microseconds progressWork = std::chrono::microseconds(0))
{
    try {
        Testing::WholeCameraOptions options;
        options.channel4.captureSize = kImageBytes;
        options.channel4.blockSize = kImageBlockBytes;
        // One seed for every image, whose bytes the camera keeps: it sends about as fast as its link
        // takes them, so that what is measured is the host's side. Its first image makes them.
        options.channel4.captureSeed = 11;
        CameraStack stack(link, options);
        stack.camera->Channel4().Sender().SetKeepObjectBytes(true);
        Camera& host = *stack.host;
        DeliveredImages images(stack.allocator);
        host.SetImageReceiver([&](ImageReceivePackage& package) { images.OnImage(package); });
        std::atomic<u64> progressCalls{0};
        if (progressWork.count() > 0) {
            host.SetImageTransferProgressReceiver([&](const Universal::ProgressTask&) {
                ++progressCalls;
                Spin(progressWork);
            });
        }
        host.StartTransfer();
        if (!host.IsImageTransferActive()) {
            state.SkipWithError("transfer does not start");
            return;
        }
        const StreamCosts costs;
        std::vector<double> times;
        std::vector<double> libraryCpu; // ms of the library's threads per image
        CountsSnapshot afterTwo;
        std::size_t poolAfterTwo = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = LibraryCpuSeconds();
            stack.camera->Channel4().Capture();
            if (!images.WaitFor(times.size() + 1)) {
                state.SkipWithError("an image did not arrive");
                break;
            }
            times.push_back(Milliseconds(std::chrono::steady_clock::now() - start));
            libraryCpu.push_back((LibraryCpuSeconds() - cpuStart) * 1e3);
            if (times.size() == 2) {
                afterTwo = Counts();
                poolAfterTwo = stack.allocator.Allocations();
            }
            stack.camera->Camera().ClearPackets();
        }
        const CountsSnapshot counts = Counts();
        const double bytes = double(images.Bytes());
        state.SetBytesProcessed(static_cast<int64_t>(images.Bytes()));
        costs.Report(state, bytes);
        if (Available() && bytes > 0)
            state.counters["pool_copies"] = double(counts.intoRangesBytes) / bytes;
        if (progressWork.count() > 0)
            state.counters["progress/img"] = double(progressCalls.load()) / double(std::max<std::size_t>(times.size(), 1));
        state.counters["in_pool"] = double(images.InPool()) / double(std::max<std::size_t>(times.size(), 1));
        if (times.size() > 2) {
            state.counters["first_ms"] = times[0];
            state.counters["second_ms"] = times[1];
            state.counters["steady_ms"] =
                std::accumulate(times.begin() + 2, times.end(), 0.0) / double(times.size() - 2);
            state.counters["lib_cpu_first_ms"] = libraryCpu[0];
            state.counters["lib_cpu_second_ms"] = libraryCpu[1];
            state.counters["lib_cpu_steady_ms"] =
                std::accumulate(libraryCpu.begin() + 2, libraryCpu.end(), 0.0) / double(libraryCpu.size() - 2);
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

void BM_TcpCameraImagesSlowProgress(benchmark::State& state)
{
    CameraImages(state, Testing::WholeCameraLink::Tcp, std::chrono::microseconds(1000));
}

void BM_UsbCameraImages(benchmark::State& state)
{
    CameraImages(state, Testing::WholeCameraLink::Usb);
}

void BM_TcpPlainImages(benchmark::State& state)
{
    PlainTcpStream(state, kImageBytes, kPlainWriteBytes, kImageBytes);
}

void BM_UsbPipeImages(benchmark::State& state)
{
    BareUsbStream(state, kImageBytes);
}

} // namespace

BENCHMARK(BM_TcpCameraImages)->Name("Images/TcpCamera")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpPlainImages)->Name("Images/TcpPlainSocket")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCameraImagesSlowProgress)->Name("Images/TcpCameraProgress1ms")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbCameraImages)->Name("Images/UsbCamera")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbPipeImages)->Name("Images/UsbPipe")->Iterations(kImages)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
