// Benchmarks through the public class interface, linked against libAmbrelCpp.so as an application
// is: the round trip from Camera::SetProperty to its PropertyValueChange event, and the bytes per
// second of large captures delivered to IFullImage::Data (vyx_bench's Images/TcpPlainSocket moves
// the same bytes over a plain socket).
#include "WholeCamera.h"

#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/Camera.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/Listener.h"
#include "Ambrel/NotificationEvent.h"
#include "Ambrel/Subscriptions.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Bench {
namespace {

// Each benchmark builds a virtual camera in its own process, connects to it by its IPv4 address
// through the public interface and then repeats one cycle: cause an event, wait for it on a
// listener, check its type. The listener is created before the loop, so it already exists when the
// first event is caused. Setup stays outside the timed loop, and a failed step or a thrown
// exception ends in SkipWithError instead of a result.
constexpr unsigned kPropertyId = 0x1003; // the virtual camera's signed range -30 to 30
// 104857600 bytes per image, which is 100 times the block size below.
constexpr u32 kImageBytes = u32(100) << 20;
constexpr u32 kImageBlockBytes = u32(1) << 20;
// Bound of every wait; only reached when something is broken.
constexpr unsigned kBoundMs = 10000;

std::string AddressText(const Testing::WholeCamera& camera)
{
    in_addr address{};
    // s_addr holds network byte order, so the moniker's address is taken as a host-order number:
    // 0x7F000001 becomes the text 127.0.0.1.
    address.s_addr = htonl(camera.Moniker().GetTcpMoniker().GetIpv4Address());
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr)
        throw std::runtime_error("no address text");
    return text;
}

Ambrel::Camera OpenThroughThePublicInterface(const Testing::WholeCamera& camera)
{
    return Ambrel::Camera::OpenIpCamera(AddressText(camera), camera.Options().authenticationCode, 5);
}

void BM_SetPropertyToValueChange(benchmark::State& state)
{
    try {
        Testing::WholeCamera virtualCamera;
        // Declared after the virtual camera, so it is destroyed first, while its peer still
        // exists.
        Ambrel::Camera camera = OpenThroughThePublicInterface(virtualCamera);
        Ambrel::Listener listener(camera, kPropertyId, false);
        int value = 0;
        for (auto _ : state) {
            // The value goes 10, -10, 10 and so on, so each set differs from the one before it and
            // stays inside the property's range.
            value = value == 10 ? -10 : 10;
            camera.SetProperty(kPropertyId, Ambrel::PropertyValue(value));
            const auto event = listener.WaitForNotification(kBoundMs);
            if (!event || event->Type() != Ambrel::PropertyEventType::PropertyValueChange) {
                state.SkipWithError("no value change arrived");
                // SkipWithError only marks the run as failed; the break is what leaves the loop.
                break;
            }
        }
        virtualCamera.Camera().ClearPackets();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_CaptureToFullImageData(benchmark::State& state)
{
    try {
        Testing::WholeCameraOptions options;
        options.channel4.captureSize = kImageBytes;
        options.channel4.blockSize = kImageBlockBytes;
        Testing::WholeCamera virtualCamera(options);
        Ambrel::Camera camera = OpenThroughThePublicInterface(virtualCamera);
        Ambrel::Listener listener(camera, Ambrel::EventType::CameraImageReady);
        const auto subscriptions = camera.Subscriptions();
        // A missing subscriptions object also yields null here, so the one check below covers both
        // cases.
        const auto fullImages = subscriptions ? subscriptions->FullImages() : nullptr;
        if (!fullImages) {
            state.SkipWithError("no full-image subscription");
            return;
        }
        fullImages->Subscribe();
        if (!fullImages->IsSubscribed()) {
            state.SkipWithError("image receiving does not start");
            return;
        }
        std::uint64_t bytes = 0;
        for (auto _ : state) {
            camera.TriggerCapture();
            // Six times the usual bound, 60000 in place of 10000, as a whole image has to arrive
            // within it.
            const auto event = listener.WaitForNotification(kBoundMs * 6);
            if (!event || event->Type() != Ambrel::EventType::CameraImageReady) {
                state.SkipWithError("an image did not arrive");
                break;
            }
            const auto image = event->FullImage();
            const auto data = image->Data();
            // The application reads the pool buffer the bytes were received into.
            benchmark::DoNotOptimize(data.get());
            // Summed from the size each image reports, so a run that breaks off counts only the
            // images that arrived.
            bytes += image->DataSizeBytes();
            virtualCamera.Camera().ClearPackets();
        }
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
        fullImages->Unsubscribe();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

} // namespace

// Much of the work happens while this thread waits, so wall-clock time sets the result, and the
// CPU figure covers the whole process, virtual camera included.
BENCHMARK(BM_SetPropertyToValueChange)->Name("Public/SetPropertyToValueChange")->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureToFullImageData)->Name("Public/CaptureToFullImageData")->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
