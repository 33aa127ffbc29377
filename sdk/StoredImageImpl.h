// The objects behind stored-image handles and basic image information: each owns the protocol
// layer's entry or record it was made from. Immutable after construction; any thread may read them.
#pragma once

#include "Ambrel/StoredImage.h"

#include "ImageObjectsImpl.h"
#include "VyxImageEnumeration.h"
#include "VyxImageEnumerationProtocol.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Ovrel {
namespace Ambrel {

class ImageFileBasicInfoImpl : public IImageFileBasicInfo, public ImageFileCommonImpl {
public:
    // Takes ownership of the record (not null); its status part is the one reported.
    explicit ImageFileBasicInfoImpl(const Vyx::ImageEnumerationAgent::BasicImageInfo* info);
    ~ImageFileBasicInfoImpl() override;

    float ApertureApex() const override;
    float ShutterSpeedApex() const override;
    float FocusPointX() const override;
    float FocusPointY() const override;
    float FocalLengthMm() const override;
    WhiteBalanceSetting WhiteBalance() const override;
    CompressionSetting YLVCompressionSetting() const override;
    OrientationModeSetting Orientation() const override;
    int ImagePixelWidth() const override;
    int ImagePixelHeight() const override;
    std::uint32_t Iso() const override;
    StarRating Rating() const override;
    std::uint32_t UnixTimeStamp() const override;
    std::uint32_t ImageByteSize() const override;
    // The record's name field up to its first NUL, at most 16 characters.
    std::string FileName() const override;
    // The boxed table; a value the tables lack is printed as its decimal number.
    std::string ToString() const override;

private:
    std::unique_ptr<const Vyx::ImageEnumerationAgent::BasicImageInfo> mInfo;
};

class StoredImageHandleImpl : public IStoredImageHandle {
public:
    // Keeps a copy of the entry (the adapter's list of stored images).
    StoredImageHandleImpl(const Vyx::ImageEnumerationProtocol::ImageListItem& item, int camId);
    // Takes ownership of the entry (not null), which an event's producer allocated for it.
    StoredImageHandleImpl(const Vyx::ImageEnumerationProtocol::ImageListItem* item, int camId);
    ~StoredImageHandleImpl() override;

    std::uint32_t Id() const override;
    std::uint32_t Date() const override;
    const std::string& Filename() const override;
    std::uint8_t Device() const override;
    int CamId() const { return mCamId; }

    // The names of the set device bits joined by "+", "None" for 0.
    std::string DeviceString() const override;
    ErrorCode RequestBasicImageInfoAsync() const override;
    std::shared_ptr<const IImageFileBasicInfo> BasicImageInfo(unsigned timeoutMs) const override;
    bool RequestImageAsync() const override;
    ErrorCode RequestPreviewAsync(ImageFormat format) const override;
    std::shared_ptr<const IPreview> Preview(ImageFormat format, unsigned timeoutMs) const override;
    ErrorCode RequestTileAsync(const TileRequest& tile) const override;
    std::shared_ptr<const ITile> Tile(const TileRequest& tile, unsigned timeoutMs) const override;
    ErrorCode DeleteImage() override;
    ErrorCode RateImage(IImageFileBasicInfo::StarRating rating) override;

    // The request records sent for a preview and a tile of image imageId.
    static Vyx::ImageEnumerationAgent::ImageBufferRequestInfo PreviewRequest(std::uint32_t imageId, ImageFormat format);
    static Vyx::ImageEnumerationAgent::ImageBufferRequestInfo TileRequestInfo(std::uint32_t imageId,
                                                                             const TileRequest& tile);
    // The request's format code: 2 JPEG, 4 RGB24, else 1 (the camera's default).
    static std::uint32_t RequestFormatCode(ImageFormat format);

private:
    // The request records' last value.
    static constexpr std::uint32_t kRequestLastValue = 100;

    std::unique_ptr<const Vyx::ImageEnumerationProtocol::ImageListItem> mItem;
    std::string mFilename;
    int mCamId;
};

} // namespace Ambrel
} // namespace Ovrel
