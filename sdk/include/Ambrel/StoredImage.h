// The images stored in a camera as the application sees them: a handle per entry of the camera's
// image list, and the basic information of one image. Both are immutable; any thread may read them.
#pragma once

#include "Ambrel/ErrorCode.h"
#include "Ambrel/Export.h"
#include "Ambrel/ImageObjects.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace Ovrel {
namespace Ambrel {

// The basic information the camera keeps about one stored image.
class AMBREL_API IImageFileBasicInfo : public virtual IImageFileCommon {
public:
    enum WhiteBalanceSetting : std::int32_t {
        WhiteBalanceAuto = 0,
        WhiteBalanceDaylight = 1,
        WhiteBalanceFluorescent = 2,
        WhiteBalanceTungsten = 3,
        WhiteBalanceFlash = 4,
        WhiteBalanceCustom1 = 5,
        WhiteBalanceCustom2 = 6,
        WhiteBalanceCustom3 = 7,
        WhiteBalanceAerial = 8
    };
    // The compression of the camera's raw file format.
    enum CompressionSetting : std::int32_t {
        CompressionNone = 0,
        CompressionYLVL = 1,
        CompressionYLVS = 2,
        CompressionYLVT = 3,
        CompressionRAW16 = 4,
        CompressionYLVL16 = 5,
        CompressionYLVT16 = 6,
        CompressionRAW12 = 7,
        CompressionYLVL12 = 8,
        CompressionYLVT12 = 9
    };
    enum OrientationModeSetting : std::int32_t {
        Orientation0 = 0,
        Orientation90 = 90,
        Orientation180 = 180,
        OrientationMinus90 = -90
    };
    enum StarRating : std::int32_t {
        Stars0 = 0,
        Stars1 = 1,
        Stars2 = 2,
        Stars3 = 3,
        Stars4 = 4,
        Stars5 = 5
    };

    ~IImageFileBasicInfo() override;
    virtual float ApertureApex() const = 0;
    virtual float ShutterSpeedApex() const = 0;
    virtual float FocusPointX() const = 0;
    virtual float FocusPointY() const = 0;
    virtual float FocalLengthMm() const = 0;
    // The camera's values as sent: a value outside the enumerators is passed through.
    virtual WhiteBalanceSetting WhiteBalance() const = 0;
    virtual CompressionSetting YLVCompressionSetting() const = 0;
    virtual OrientationModeSetting Orientation() const = 0;
    virtual int ImagePixelWidth() const = 0;
    virtual int ImagePixelHeight() const = 0;
    virtual std::uint32_t Iso() const = 0;
    virtual StarRating Rating() const = 0;
    // Seconds since 1970.
    virtual std::uint32_t UnixTimeStamp() const = 0;
    virtual std::uint32_t ImageByteSize() const = 0;
    virtual std::string FileName() const = 0;
    virtual std::string ToString() const = 0;
};

// One image stored in a camera. It holds only the camera's id, so it stays usable after the
// image or the camera has gone; its requests then fail with the camera's error code.
class AMBREL_API IStoredImageHandle {
public:
    // What a tile request asks for.
    struct TileRequest {
        std::uint32_t destinationWidth = 0;
        std::uint32_t destinationHeight = 0;
        std::uint32_t sourceOffsetY = 0;
        std::uint32_t sourceOffsetX = 0;
        float scaleFactor = 0.0f;
        ImageFormat format = ImageFormat::None;
    };

    virtual ~IStoredImageHandle();
    virtual std::uint32_t Id() const = 0;
    // The date value of the list entry, passed through.
    virtual std::uint32_t Date() const = 0;
    // Valid while the handle lives.
    virtual const std::string& Filename() const = 0;
    // The storage-device mask of the list entry.
    virtual std::uint8_t Device() const = 0;
    virtual std::string DeviceString() const = 0;
    // The requests run on the calling thread; the answers of those without waiting arrive as
    // notification events. The waiting ones (BasicImageInfo, Preview, Tile) wait up to timeoutMs
    // (0: without limit) for the answer about this image and return it; empty when none came in
    // time or the request could not be sent. A wake-up of the waiting thread throws SdkException
    // -47.
    virtual ErrorCode RequestBasicImageInfoAsync() const = 0;
    virtual std::shared_ptr<const IImageFileBasicInfo> BasicImageInfo(unsigned timeoutMs) const = 0;
    virtual bool RequestImageAsync() const = 0;
    virtual ErrorCode RequestPreviewAsync(ImageFormat format) const = 0;
    virtual std::shared_ptr<const IPreview> Preview(ImageFormat format, unsigned timeoutMs) const = 0;
    virtual ErrorCode RequestTileAsync(const TileRequest& tile) const = 0;
    virtual std::shared_ptr<const ITile> Tile(const TileRequest& tile, unsigned timeoutMs) const = 0;
    virtual ErrorCode DeleteImage() = 0;
    virtual ErrorCode RateImage(IImageFileBasicInfo::StarRating rating) = 0;
};

// Writes the object's ToString.
AMBREL_API std::ostream& operator<<(std::ostream& stream, const IImageFileBasicInfo& info);

} // namespace Ambrel
} // namespace Ovrel
