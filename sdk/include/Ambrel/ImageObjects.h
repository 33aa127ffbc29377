// The image objects that notification events carry: full images, live view frames, previews and
// tiles, read-only views over the bytes the protocol layers received, handed out without a copy.
// Every object is immutable after construction, so any number of threads may read one at once.
#pragma once

#include "Ambrel/Export.h"
#include "Ambrel/ValueRecords.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace Ovrel {
class BufferPtr;
} // namespace Ovrel

namespace Ovrel {
namespace Ambrel {

enum class ImageFormat : std::uint32_t {
    None = 0,
    Jpeg = 1,
    Rgb24 = 2,
    Auto = 3,
    Ylv = 4 // the camera's raw file format
};

// What an image buffer holds.
enum class ImageBufferType : std::uint32_t {
    Unknown = 0,
    Preview = 1,
    Tile = 2,
    LiveView = 3,
    Ylv = 4 // a full image file
};

// The status and error report that previews, tiles and basic image information share.
class AMBREL_API IImageFileCommon {
public:
    virtual ~IImageFileCommon();
    virtual std::uint32_t ImageId() const = 0;
    // True unless the camera reported plain success and the library found nothing wrong.
    virtual bool AnyErrors() const = 0;
    // One bit per error flag of the camera's status (0x001 to 0x800).
    virtual std::uint32_t ImageFileErrors() const = 0;
    // Empty without errors, else "Errors:" and one line per flag.
    virtual std::string ErrorsString() const = 0;
};

class AMBREL_API IImageBuffer {
public:
    virtual ~IImageBuffer();
    // The image bytes; how long they stay valid is told by each kind of object.
    virtual std::shared_ptr<const unsigned char> Data() const = 0;
    virtual std::uint32_t DataSizeBytes() const = 0;
    virtual ImageFormat Format() const = 0;
    virtual ImageBufferType BufferType() const = 0;
    virtual const char* BufferTypeStr() const = 0;
    virtual const char* FormatStr() const = 0;
};

class AMBREL_API IImageBufferFrame : public virtual IImageBuffer {
public:
    ~IImageBufferFrame() override;
    virtual std::uint32_t DestinationWidth() const = 0;
    virtual std::uint32_t DestinationHeight() const = 0;
};

// A preview of a stored image. Its bytes belong to the object: a pointer from Data keeps the
// object, and so the bytes, alive.
class AMBREL_API IPreview : public virtual IImageBufferFrame, public virtual IImageFileCommon {
public:
    ~IPreview() override;
};

// A tile of a stored image: a region of the source scaled to the destination size. Its bytes
// belong to the object as a preview's do.
class AMBREL_API ITile : public virtual IImageBufferFrame, public virtual IImageFileCommon {
public:
    ~ITile() override;
    virtual std::uint32_t SourceOffsetX() const = 0;
    virtual std::uint32_t SourceOffsetY() const = 0;
    virtual std::uint32_t SourceWidth() const = 0;
    virtual std::uint32_t SourceHeight() const = 0;
    virtual float ScaleFactor() const = 0;
};

// One live view frame. Its bytes stay in the pool buffer they were received into until the object
// and every pointer from Data are gone. Live view has two such buffers: an application that keeps
// two frames (or their events) stalls the stream until it lets one go.
class AMBREL_API ILiveView : public virtual IImageBufferFrame {
public:
    ~ILiveView() override;
    // 0 for frames of containers that carry no quality.
    virtual std::uint32_t CompressionQuality() const = 0;
    virtual bool IsCompressed() const = 0;
    virtual ValueRect SourceCrop() const = 0;
    virtual ValueRect RequestedCrop() const = 0;
    virtual ValueArea SourceFullImageSize() const = 0;
};

// A captured image file. Its bytes stay in their pool buffer until the object and every pointer
// from Data are gone; while the application holds them the camera has one buffer fewer for new
// images. Image transfer has two such buffers: an application that keeps two images (or their
// events) stalls the transfers until it lets one go.
class AMBREL_API IFullImage : public virtual IImageBuffer {
public:
    ~IFullImage() override;
    virtual std::string FileName() const = 0;
};

// "None", "JPEG", "RGB24", "Auto", "YLV", else "Unknown". Any thread.
AMBREL_API const char* FormatStr(ImageFormat format);

// A pointer to the bytes of a pool buffer from offset on, sharing nothing but the buffer: it keeps
// the buffer retained, so the buffer returns to its pool only when the last copy of the pointer
// (and every other handle on it) is gone. Null for an empty handle. Any thread.
AMBREL_API std::shared_ptr<unsigned char> BufferPtrToStdShared(const Ovrel::BufferPtr& buffer, unsigned offset);

// The texts below never throw. A null text from a foreign implementation sets the stream's
// failure bit after the rest has been written.
// Format, size and type, one line each (the last without a line end).
AMBREL_API std::ostream& operator<<(std::ostream& stream, const IImageBuffer& image);
// The buffer's lines and the destination width and height.
AMBREL_API std::ostream& operator<<(std::ostream& stream, const IImageBufferFrame& frame);
AMBREL_API std::ostream& operator<<(std::ostream& stream, const ILiveView& frame);
AMBREL_API std::ostream& operator<<(std::ostream& stream, const IFullImage& image);
AMBREL_API std::ostream& operator<<(std::ostream& stream, const ITile& tile);

} // namespace Ambrel
} // namespace Ovrel

// Whether every bit of mask is set in value. Any thread.
AMBREL_API bool ExactBitMaskMatch(unsigned mask, unsigned value);
