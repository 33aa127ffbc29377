// Image delivery through the whole camera object: the virtual camera captures images of 100 MB that
// the host's camera delivers to the application's receiver, over TCP on loopback, beside a plain
// socket pair moving the same bytes in the same run.
#include "BenchSupport.h"

#include "VyxCamera.h"
#include "WholeCamera.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Bench {
namespace {

constexpr u32 kImageBytes = u32(100) << 20;
constexpr u32 kImageBlockBytes = u32(1) << 20;
constexpr std::size_t kPlainWriteBytes = std::size_t(4) << 20;

// Counts the images the camera delivered; the package (and its pool buffer) is dropped at once.
class DeliveredImages {
public:
    void OnImage(ImageReceivePackage& package)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes += package.size;
        ++m_count;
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

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
    u64 m_bytes = 0;
};

void BM_TcpCameraImages(benchmark::State& state)
{
    try {
        Testing::WholeCamera camera;
        Camera host(camera.Moniker());
        host.SetAuthenticationCode(camera.Options().authenticationCode.c_str());
        DeliveredImages images;
        if (host.Initialize(camera.KeepTransport()) != Platform::kIoResult_Success ||
            host.Open() != Platform::kIoResult_Success) {
            state.SkipWithError("the camera does not open");
            return;
        }
        host.SetImageReceiver([&](ImageReceivePackage& package) { images.OnImage(package); });
        host.StartTransfer();
        if (!host.IsImageTransferActive()) {
            state.SkipWithError("transfer does not start");
            return;
        }
        std::size_t expected = 0;
        for (auto _ : state) {
            camera.Channel4().Capture(kImageBytes, kImageBlockBytes);
            if (!images.WaitFor(++expected)) {
                state.SkipWithError("an image did not arrive");
                break;
            }
            camera.Camera().ClearPackets();
        }
        state.SetBytesProcessed(static_cast<int64_t>(images.Bytes()));
        host.StopTransfer();
        host.Close();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_TcpPlainImages(benchmark::State& state)
{
    try {
        PlainSocketPair pair;
        const std::vector<u8> block = PatternBlock(kPlainWriteBytes);
        std::vector<u8> image(kImageBytes);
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
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

} // namespace

BENCHMARK(BM_TcpCameraImages)->Name("Images/TcpCamera")->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpPlainImages)->Name("Images/TcpPlainSocket")->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
