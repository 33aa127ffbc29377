// Live view through the whole camera object: the virtual camera streams uncompressed frames of
// about 2 MB as fast as the host acknowledges them, over TCP on loopback and over the fake libusb,
// each beside the bare link moving frames of the same size in the same run; frames per second.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Bench {
namespace {

// 1000 x 667 pixels of 3 bytes: 2 001 000 bytes of image, and the file's header.
constexpr u32 kFrameWidth = 1000;
constexpr u32 kFrameHeight = 667;
constexpr std::size_t kFrameBytes = std::size_t(kFrameWidth) * kFrameHeight * 3;
constexpr std::size_t kFramesPerIteration = 25;
constexpr int kIterations = 4;

// Counts the frames delivered; each is dropped at once, so its pool buffer returns.
class DeliveredFrames {
public:
    void OnFrame(ImageReceivePackage& package)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes += package.size;
        ++m_count;
        m_changed.notify_all();
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_count >= count; });
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    u64 Bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
    u64 m_bytes = 0;
};

void CameraFrames(benchmark::State& state, Testing::WholeCameraLink link)
{
    try {
        Testing::WholeCameraOptions options;
        options.channel5.width = kFrameWidth;
        options.channel5.height = kFrameHeight;
        options.channel5.frameInterval = std::chrono::milliseconds(0);
        CameraStack stack(link, options);
        Camera& host = *stack.host;
        DeliveredFrames frames;
        host.SetLiveViewImageReceiver([&](ImageReceivePackage& package) { frames.OnFrame(package); });
        host.StartLiveView();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (host.GetLiveViewState() != LiveView::kLiveViewState_Running) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("live view does not run");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stack.camera->Channel5().StartStreaming();
        // The first frames, before the timing: the pool's buffers grow to the frame's size.
        if (!frames.WaitFor(2)) {
            state.SkipWithError("no frame arrives");
            return;
        }
        const std::size_t framesBefore = frames.Count();
        const u64 bytesBefore = frames.Bytes();
        const StreamCosts costs;
        std::size_t expected = framesBefore;
        for (auto _ : state) {
            expected += kFramesPerIteration;
            if (!frames.WaitFor(expected)) {
                state.SkipWithError("the frames stopped");
                break;
            }
        }
        // The frames that came during the timing (the stream runs on between the checks).
        const double bytes = double(frames.Bytes() - bytesBefore);
        const std::size_t count = frames.Count() - framesBefore;
        stack.camera->Channel5().StopStreaming();
        host.StopLiveView();
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
        state.SetItemsProcessed(static_cast<int64_t>(count));
        costs.Report(state, bytes);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_TcpCameraFrames(benchmark::State& state)
{
    CameraFrames(state, Testing::WholeCameraLink::Tcp);
}

void BM_UsbCameraFrames(benchmark::State& state)
{
    CameraFrames(state, Testing::WholeCameraLink::Usb);
}

void BM_TcpPlainFrames(benchmark::State& state)
{
    PlainTcpStream(state, kFrameBytes * kFramesPerIteration, kFrameBytes, kFrameBytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFramesPerIteration));
}

void BM_UsbPipeFrames(benchmark::State& state)
{
    BareUsbStream(state, kFrameBytes * kFramesPerIteration);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFramesPerIteration));
}

} // namespace

BENCHMARK(BM_TcpCameraFrames)->Name("LiveView/TcpCamera")->Iterations(kIterations)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpPlainFrames)->Name("LiveView/TcpPlainSocket")->Iterations(kIterations)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbCameraFrames)->Name("LiveView/UsbCamera")->Iterations(kIterations)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbPipeFrames)->Name("LiveView/UsbPipe")->Iterations(kIterations)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
