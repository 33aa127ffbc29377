// Fuzz target of the live view image container: a received file validated and, when it passes, read
// through every getter as the SDK layer and the automatic control read it, and dumped.
//
// Input: the file's bytes (at most 1 MiB are taken).
//
// Checked besides memory safety: a refusal is one of the container's two errors; an accepted file is at
// least a whole header long, its image bytes (as handed out) and its status text lie inside the file,
// an uncompressed image's stored range is the one handed out, and both crops lie inside the source area.

#include "FuzzSupport.h"

#include "BufferPool.h"
#include "VyxAgent.h"
#include "VyxLiveViewImage.h"

#include "OvrelUniversalError.h"

#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

using LiveView::LiveViewImage;
using LiveView::LiveViewImageHeader;

constexpr std::size_t kMaxFile = 1u << 20;

BufferPool& Pool()
{
    static Allocator allocator;
    static BufferPool pool(&allocator, 1, 0);
    return pool;
}

bool CropInside(const LiveViewImageHeader::Rect& crop, const LiveViewImageHeader::Area& area)
{
    return u64(crop.m_x) + crop.m_width <= area.m_width && u64(crop.m_y) + crop.m_height <= area.m_height;
}

void Check(LiveViewImage& image, u32 fileSize)
{
    if (fileSize < LiveViewImageHeader::kHeaderSize_1_4)
        Fail("accepted a file of %u bytes", unsigned(fileSize));
    const u8* const file = image.GetBuffer().Get();
    const u8* const data = image.GetImageData();
    const u32 dataSize = image.GetImageDataSize();
    if (data < file || u64(data - file) + dataSize > fileSize)
        Fail("image bytes [%td, +%u) beyond a file of %u bytes", data - file, unsigned(dataSize), unsigned(fileSize));
    if (!image.IsCompressed() &&
        (image.GetImageDataOffset() != image.GetImageOffset() || dataSize != image.GetImageSize()))
        Fail("uncompressed image range handed out differs from the stored one");
    u32 sum = 0;
    for (u32 i = 0; i < dataSize; ++i)
        sum += data[i];
    const LiveViewImageHeader& header = image.GetHeader();
    if (u64(header.m_statusMessageOffset) + header.m_statusMessageSize > fileSize)
        Fail("status text beyond the file");
    if (image.GetStatusMessage().size() != header.m_statusMessageSize)
        Fail("status text of the wrong length");
    if (!CropInside(image.GetSourceCrop(), image.GetSourceArea()) ||
        !CropInside(image.GetRequestedCrop(), image.GetSourceArea()))
        Fail("crop outside the source area");
    if (image.GetOrientation() % 90 != 0 || image.GetOrientation() >= 360)
        Fail("orientation %u", unsigned(image.GetOrientation()));
    if (image.GetSizeBeyondHeader() != fileSize - LiveViewImageHeader::kHeaderSize_1_4)
        Fail("size beyond the header");
    float f = 0;
    u32 u = sum;
    image.GetCameraAngle(f);
    image.GetCameraPitch(f);
    image.GetSensorTemperature(f);
    image.GetIntegrationTime(u);
    image.GetAnalogGain(f);
    image.GetDigitalGainRAW(f);
    image.GetDigitalGainRGB(f);
    image.GetFocusEncoder(u);
    image.GetFocusDistance(f);
    image.GetCompressionStatistic(u);
    image.GetCompressionQuality(u);
    image.GetWhiteBalance(f, f, f);
    image.Dump(true);
}

void Run(const std::uint8_t* data, std::size_t size)
{
    const u32 fileSize = u32(std::min(size, kMaxFile));
    ImageReceivePackage package;
    package.dataId = 1;
    package.buffer = Pool().GetBuffer(fileSize, {});
    if (fileSize != 0)
        std::memcpy(package.buffer.Get(), data, fileSize);
    package.size = fileSize;
    try {
        LiveViewImage image(package);
        Check(image, fileSize);
    } catch (const Universal::ModuleError& error) {
        const Universal::ModuleErrorId id = error.GetModuleErrorId();
        if (id != Universal::kGeneralError_InvalidData && !(id == Universal::kGeneralError_NotInitialized && size == 0))
            Fail("refused with 0x%08X", unsigned(id));
    }
}

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ovrel::Vyx::Fuzz::TrapInternalErrors();
    Ovrel::Vyx::Fuzz::Run(data, size);
    return 0;
}
