// The image objects behind the public image interfaces: views over the protocol layers' results
// (a preview or tile result, a live view container, a received file's pool buffer), never copies.
// Immutable after construction; any thread may read them at once.
#pragma once

#include "Ambrel/ImageObjects.h"

#include "BufferPool.h"
#include "VyxDataTransfer.h"
#include "VyxImageEnumeration.h"
#include "VyxLiveViewImage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Ovrel {
namespace Ambrel {

// The status part shared by previews, tiles and basic image information. The status belongs to the
// derived object's result; this part only reads it.
class ImageFileCommonImpl : public virtual IImageFileCommon {
public:
    // Null stands for no status part at all (errors 0x101).
    explicit ImageFileCommonImpl(const Vyx::ImageEnumerationAgent::AssembleStatus* status);
    ~ImageFileCommonImpl() override;

    std::uint32_t ImageId() const override;
    bool AnyErrors() const override;
    std::uint32_t ImageFileErrors() const override;
    std::string ErrorsString() const override;

    // The ImageFileErrors bits of a status part.
    static std::uint32_t ConvertErrorCodes(const Vyx::ImageEnumerationAgent::AssembleStatus* status);

private:
    const Vyx::ImageEnumerationAgent::AssembleStatus* mStatus;
    std::uint32_t mErrors;
};

// What previews and tiles share: the result they own. Data hands out a pointer that shares the
// object's ownership when the object is held by a shared pointer, so the bytes live as long as
// that pointer.
class ImageEnumBuffer : public virtual IImageBuffer,
                        public ImageFileCommonImpl,
                        public std::enable_shared_from_this<ImageEnumBuffer> {
public:
    // Takes ownership of the result (not null).
    explicit ImageEnumBuffer(const Vyx::ImageEnumerationAgent::ImageBuffer* buffer);
    ~ImageEnumBuffer() override;

    std::shared_ptr<const unsigned char> Data() const override;
    std::uint32_t DataSizeBytes() const override;
    ImageFormat Format() const override;
    ImageBufferType BufferType() const override;
    const char* BufferTypeStr() const override;
    const char* FormatStr() const override;

protected:
    const Vyx::ImageEnumerationAgent::ImageBuffer& Result() const { return *mBuffer; }

private:
    std::unique_ptr<const Vyx::ImageEnumerationAgent::ImageBuffer> mBuffer;
};

class PreviewImpl : public IPreview, public ImageEnumBuffer {
public:
    explicit PreviewImpl(const Vyx::ImageEnumerationAgent::ImageBuffer* buffer);
    ~PreviewImpl() override;

    std::uint32_t DestinationWidth() const override;
    std::uint32_t DestinationHeight() const override;
};

class TileImpl : public ITile, public ImageEnumBuffer {
public:
    explicit TileImpl(const Vyx::ImageEnumerationAgent::ImageBuffer* buffer);
    ~TileImpl() override;

    std::uint32_t DestinationWidth() const override;
    std::uint32_t DestinationHeight() const override;
    std::uint32_t SourceOffsetX() const override;
    std::uint32_t SourceOffsetY() const override;
    std::uint32_t SourceWidth() const override;
    std::uint32_t SourceHeight() const override;
    float ScaleFactor() const override;
};

// A live view frame: owns its validated container, which holds the frame's pool buffer.
class LiveViewImpl : public ILiveView {
public:
    // Takes ownership of the container (not null).
    explicit LiveViewImpl(const Vyx::LiveView::LiveViewImage* image);
    ~LiveViewImpl() override;

    // The image bytes as they lie in the file: a compressed frame whose header claims more than the
    // file holds yields only what the file holds.
    std::shared_ptr<const unsigned char> Data() const override;
    std::uint32_t DataSizeBytes() const override;
    ImageFormat Format() const override;
    ImageBufferType BufferType() const override;
    const char* BufferTypeStr() const override;
    const char* FormatStr() const override;
    std::uint32_t DestinationWidth() const override;
    std::uint32_t DestinationHeight() const override;
    std::uint32_t CompressionQuality() const override;
    bool IsCompressed() const override;
    ValueRect SourceCrop() const override;
    ValueRect RequestedCrop() const override;
    ValueArea SourceFullImageSize() const override;

private:
    // The container's getters are not const, but after its validation they only read.
    std::unique_ptr<Vyx::LiveView::LiveViewImage> mImage;
};

// A received image file: the package's name, a retaining copy of its buffer handle and its size.
class FullImageImpl : public IFullImage {
public:
    // Copies from the package (not null), which stays the caller's.
    explicit FullImageImpl(const Vyx::ImageReceivePackage* package);
    ~FullImageImpl() override;

    std::shared_ptr<const unsigned char> Data() const override;
    std::uint32_t DataSizeBytes() const override;
    ImageFormat Format() const override;
    ImageBufferType BufferType() const override;
    const char* BufferTypeStr() const override;
    const char* FormatStr() const override;
    std::string FileName() const override;

private:
    std::string mFileName;
    BufferPtr mBuffer;
    std::uint32_t mSize;
};

// The text of a buffer type: "Preview", "Tile", "LiveView", "YLV", else "Unknown".
const char* BufferTypeText(ImageBufferType type);

} // namespace Ambrel
} // namespace Ovrel
