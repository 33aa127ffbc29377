// Stored-image handles and basic image information: their entry data and record fields.
#include "StoredImageImpl.h"

#include "Ambrel/Exceptions.h"

#include <ostream>

namespace Ovrel {
namespace Ambrel {

IImageFileBasicInfo::~IImageFileBasicInfo() = default;
IStoredImageHandle::~IStoredImageHandle() = default;

std::ostream& operator<<(std::ostream& stream, const IImageFileBasicInfo& info)
{
    return stream << info.ToString();
}

namespace {

[[noreturn]] void ThrowNotYetImplemented(const char* what)
{
    throw SdkNotYetImplementedExc(what, ErrorCode::SdkNotYetImplemented);
}

} // namespace

// ---- Basic image information ----

ImageFileBasicInfoImpl::ImageFileBasicInfoImpl(const Vyx::ImageEnumerationAgent::BasicImageInfo* info)
    : ImageFileCommonImpl(info), mInfo(info)
{
}

ImageFileBasicInfoImpl::~ImageFileBasicInfoImpl() = default;

float ImageFileBasicInfoImpl::ApertureApex() const
{
    return mInfo->GetAperture();
}

float ImageFileBasicInfoImpl::ShutterSpeedApex() const
{
    return mInfo->GetShutterSpeed();
}

float ImageFileBasicInfoImpl::FocusPointX() const
{
    return mInfo->GetFocusPointX();
}

float ImageFileBasicInfoImpl::FocusPointY() const
{
    return mInfo->GetFocusPointY();
}

float ImageFileBasicInfoImpl::FocalLengthMm() const
{
    return mInfo->GetFocalLength();
}

IImageFileBasicInfo::WhiteBalanceSetting ImageFileBasicInfoImpl::WhiteBalance() const
{
    return static_cast<WhiteBalanceSetting>(static_cast<std::int32_t>(mInfo->GetWhiteBalance()));
}

IImageFileBasicInfo::CompressionSetting ImageFileBasicInfoImpl::YLVCompressionSetting() const
{
    return static_cast<CompressionSetting>(static_cast<std::int32_t>(mInfo->GetCompression()));
}

IImageFileBasicInfo::OrientationModeSetting ImageFileBasicInfoImpl::Orientation() const
{
    return static_cast<OrientationModeSetting>(static_cast<std::int32_t>(mInfo->GetOrientation()));
}

int ImageFileBasicInfoImpl::ImagePixelWidth() const
{
    return static_cast<int>(mInfo->GetWidth());
}

int ImageFileBasicInfoImpl::ImagePixelHeight() const
{
    return static_cast<int>(mInfo->GetHeight());
}

std::uint32_t ImageFileBasicInfoImpl::Iso() const
{
    return mInfo->GetIso();
}

IImageFileBasicInfo::StarRating ImageFileBasicInfoImpl::Rating() const
{
    return static_cast<StarRating>(static_cast<std::int32_t>(mInfo->GetRating()));
}

std::uint32_t ImageFileBasicInfoImpl::UnixTimeStamp() const
{
    return mInfo->GetCaptureTime();
}

std::uint32_t ImageFileBasicInfoImpl::ImageByteSize() const
{
    return mInfo->GetFileSize();
}

std::string ImageFileBasicInfoImpl::FileName() const
{
    return mInfo->GetFileName();
}

std::string ImageFileBasicInfoImpl::ToString() const
{
    ThrowNotYetImplemented("The text of basic image information is not available yet");
}

// ---- Stored-image handles ----

StoredImageHandleImpl::StoredImageHandleImpl(const Vyx::ImageEnumerationProtocol::ImageListItem& item, int camId)
    : mItem(new Vyx::ImageEnumerationProtocol::ImageListItem(item)), mFilename(item.GetFileName()), mCamId(camId)
{
}

StoredImageHandleImpl::StoredImageHandleImpl(const Vyx::ImageEnumerationProtocol::ImageListItem* item, int camId)
    : mItem(item), mFilename(item->GetFileName()), mCamId(camId)
{
}

StoredImageHandleImpl::~StoredImageHandleImpl() = default;

std::uint32_t StoredImageHandleImpl::Id() const
{
    return mItem->m_imageId;
}

std::uint32_t StoredImageHandleImpl::Date() const
{
    return mItem->m_date;
}

const std::string& StoredImageHandleImpl::Filename() const
{
    return mFilename;
}

std::uint8_t StoredImageHandleImpl::Device() const
{
    return mItem->m_storageDevice;
}

std::string StoredImageHandleImpl::DeviceString() const
{
    ThrowNotYetImplemented("The text of a storage-device mask is not available yet");
}

ErrorCode StoredImageHandleImpl::RequestBasicImageInfoAsync() const
{
    return ErrorCode::SdkNotYetImplemented;
}

std::shared_ptr<const IImageFileBasicInfo> StoredImageHandleImpl::BasicImageInfo(unsigned) const
{
    return nullptr;
}

bool StoredImageHandleImpl::RequestImageAsync() const
{
    return false;
}

ErrorCode StoredImageHandleImpl::RequestPreviewAsync(ImageFormat) const
{
    return ErrorCode::SdkNotYetImplemented;
}

std::shared_ptr<const IPreview> StoredImageHandleImpl::Preview(ImageFormat, unsigned) const
{
    return nullptr;
}

ErrorCode StoredImageHandleImpl::RequestTileAsync(const TileRequest&) const
{
    return ErrorCode::SdkNotYetImplemented;
}

std::shared_ptr<const ITile> StoredImageHandleImpl::Tile(const TileRequest&, unsigned) const
{
    return nullptr;
}

ErrorCode StoredImageHandleImpl::DeleteImage()
{
    return ErrorCode::SdkNotYetImplemented;
}

ErrorCode StoredImageHandleImpl::RateImage(IImageFileBasicInfo::StarRating)
{
    return ErrorCode::SdkNotYetImplemented;
}

} // namespace Ambrel
} // namespace Ovrel
