// Uploads through the whole camera object: the host sends an object of 1 GiB on channel 1 to the
// virtual camera (which takes its bytes without keeping them), over TCP on loopback and over the
// fake libusb, beside a plain socket moving the same bytes in the same run; the time from the
// DataBegin to the DataEndAck as the camera saw them, and the memory held above the application's
// own copy of the object.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace Ovrel {
namespace Vyx {
namespace Bench {
namespace {

constexpr std::size_t kObjectBytes = std::size_t(1) << 30;
constexpr std::size_t kPlainWriteBytes = std::size_t(4) << 20;
constexpr u32 kDataType = 7;
constexpr int kIterations = 1;

void CameraUploads(benchmark::State& state, Testing::WholeCameraLink link)
{
    try {
        CameraStack stack(link);
        Camera& host = *stack.host;
        Testing::VirtualCameraChannel1& channel1 = stack.camera->Channel1();
        channel1.SetKeepUploadBytes(false);
        stack.camera->Camera().SetRecordDataPayloads(false);
        const std::vector<u8> object(kObjectBytes, 0x5A);
        const StreamCosts costs;
        double transferMs = 0;
        std::size_t uploads = 0;
        for (auto _ : state) {
            if (!host.UploadData(kDataType, object.data(), object.size(), L"bench.bin", {}) ||
                !channel1.WaitForUploads(++uploads, std::chrono::milliseconds(kBoundMs))) {
                state.SkipWithError("the upload failed");
                break;
            }
            const Testing::UploadedObject uploaded = channel1.Uploads().back();
            if (uploaded.received != kObjectBytes) {
                state.SkipWithError("the camera took another size");
                break;
            }
            transferMs += std::chrono::duration<double, std::milli>(uploaded.ended - uploaded.begun).count();
        }
        state.SetBytesProcessed(static_cast<int64_t>(uploads * kObjectBytes));
        costs.Report(state, double(uploads * kObjectBytes));
        if (uploads > 0)
            state.counters["begin_to_endack_ms"] = transferMs / double(uploads);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_TcpCameraUpload(benchmark::State& state)
{
    CameraUploads(state, Testing::WholeCameraLink::Tcp);
}

void BM_UsbCameraUpload(benchmark::State& state)
{
    CameraUploads(state, Testing::WholeCameraLink::Usb);
}

// The camera keeps nothing of an upload, so the plain reader reuses one buffer of a write's size.
void BM_TcpPlainUpload(benchmark::State& state)
{
    PlainTcpStream(state, kObjectBytes, kPlainWriteBytes, kPlainWriteBytes);
}

} // namespace

BENCHMARK(BM_TcpCameraUpload)->Name("Upload/TcpCamera")->Iterations(kIterations)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpPlainUpload)->Name("Upload/TcpPlainSocket")->Iterations(kIterations)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbCameraUpload)->Name("Upload/UsbCamera")->Iterations(kIterations)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
