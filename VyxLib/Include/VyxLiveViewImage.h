// The live view image container: one received live view file (a header marked "LVIM", versions 1.0 to
// 1.4, then the image bytes and an optional status text), checked once and read field by field.
#pragma once

#include "BufferPool.h"
#include "VyxDataTransfer.h"

#include "OvrelUniversalString.h"

#include <string>

namespace Ovrel {
namespace Vyx {
namespace LiveView {

// The container's header, decoded field by field from the file (little-endian, floats IEEE 754 single
// precision). Every field of every version is decoded from the first kHeaderSize_1_4 bytes; whether a
// later field is present follows from headerSize, never from minorVersion.
struct LiveViewImageHeader {
    static constexpr u32 kHeaderMarker = 0x4D49564Cu; // "LVIM" in file order

    // Header sizes by version; a field of a version is present when headerSize is at least its size.
    static constexpr u32 kHeaderSize_1_0 = 112;
    static constexpr u32 kHeaderSize_1_1 = 124;
    static constexpr u32 kHeaderSize_1_2 = 140;
    static constexpr u32 kHeaderSize_1_3 = 148;
    static constexpr u32 kHeaderSize_1_4 = 156;

    struct Area {
        u32 m_width = 0;
        u32 m_height = 0;
    };
    struct Rect {
        u32 m_x = 0;
        u32 m_y = 0;
        u32 m_width = 0;
        u32 m_height = 0;
    };

    u32 m_headerMarker = 0;     // 0
    u16 m_headerSize = 0;       // 4
    u8 m_majorVersion = 0;      // 6
    u8 m_minorVersion = 0;      // 7
    u32 m_imageOffset = 0;      // 8, from the start of the file
    u32 m_imageSize = 0;        // 12
    u32 m_frameNumber = 0;      // 16
    u32 m_timestamp = 0;        // 20
    u32 m_format = 0;           // 24, EnumLiveViewFormat
    u32 m_width = 0;            // 28
    u32 m_height = 0;           // 32
    u32 m_lineSize = 0;         // 36
    u16 m_pixelSize = 0;        // 40
    u16 m_orientation = 0;      // 42, degrees
    Area m_sourceArea;          // 44
    Rect m_sourceCrop;          // 52
    Rect m_requestedCrop;       // 68
    float m_quality = 0;        // 84
    float m_lightness = 0;      // 88
    float m_whiteBalance[3] = {0, 0, 0}; // 92
    u8 m_colorMode = 0;         // 104 (105..107 reserved)
    u16 m_statusMessageSize = 0;   // 108
    u16 m_statusMessageOffset = 0; // 110, from the start of the file
    u32 m_cameraAngle = 0;      // 112 (1.1), float bits
    u32 m_cameraPitch = 0;      // 116 (1.1), float bits
    u32 m_sensorTemp = 0;       // 120 (1.1), float bits
    u32 m_integrationTime = 0;  // 124 (1.2)
    u32 m_analogGain = 0;       // 128 (1.2), float bits
    u32 m_digitalGainRAW = 0;   // 132 (1.2), float bits
    u32 m_digitalGainRGB = 0;   // 136 (1.2), float bits
    u32 m_focusEncoder = 0;     // 140 (1.3)
    u32 m_focusDistance = 0;    // 144 (1.3), float bits
    u32 m_compressionStatistic = 0; // 148 (1.4)
    u32 m_compressionQuality = 0;   // 152 (1.4)

    // Reads the fields from kHeaderSize_1_4 bytes.
    static LiveViewImageHeader Decode(const u8* bytes);
};

// Image formats of the container (and of the live view configuration).
enum EnumLiveViewFormat : u32 {
    kLiveViewFormat_Rgb24 = 1,          // uncompressed, 3 bytes per pixel
    kLiveViewFormat_Rgb32 = 2,          // uncompressed, 4 bytes per pixel
    kLiveViewFormat_Mono8 = 4,          // uncompressed, 1 byte per pixel
    kLiveViewFormat_Compressed = 0x10000
};

// One received live view file. The object keeps a copy of the package, so the pool buffer stays alive
// while the object lives. Construction validates the file: no object exists for a missing or malformed
// one. Not polymorphic; after construction every operation only reads, so an object may be read from
// several threads at once.
class LiveViewImage {
public:
    // The value a float getter gives for a field that is absent or marked "not available".
    static constexpr u32 kQuietNaNBits = 0x7FC00000u;

    // Copies the package and validates it. Throws ModuleError 0x00650069 "Live view image not
    // attached." without a buffer or with size 0, ModuleError 0x00650003 "Invalid live view image
    // file." for a malformed file (the reason is logged). Any thread.
    explicit LiveViewImage(const ImageReceivePackage& package);

    // The checks, once; later calls return at once. Throws as the constructor.
    void Validate();

    // The package's buffer (the file from offset 0). No check.
    const BufferPtr& GetBuffer() const { return m_package.buffer; }
    const ImageReceivePackage& GetPackage() const { return m_package; }
    u32 GetFileSize() const { return m_fileSize; }
    // The file size less the version 1.4 header size, whatever the file's header size. No check.
    u32 GetSizeBeyondHeader() const { return m_fileSize - LiveViewImageHeader::kHeaderSize_1_4; }

    const LiveViewImageHeader& GetHeader();
    u32 GetFormat();
    bool IsCompressed();
    u32 GetWidth();
    u32 GetHeight();
    u32 GetLineSize();
    u32 GetPixelSize();
    // The image offset and size as the header stores them. For a compressed frame these need not lie
    // inside the file: read the bytes through GetImageData and GetImageDataSize.
    u32 GetImageOffset();
    u32 GetImageSize();
    // The image bytes as they lie in the file: from min(image offset, file size), at most the bytes up
    // to the end of the file (0 when the offset is at or beyond it). For uncompressed frames the same
    // range as the header's.
    const u8* GetImageData();
    u32 GetImageDataOffset();
    u32 GetImageDataSize();
    LiveViewImageHeader::Area GetSourceArea();
    LiveViewImageHeader::Rect GetSourceCrop();
    LiveViewImageHeader::Rect GetRequestedCrop();
    // Degrees, modulo 360.
    u32 GetOrientation();
    u32 GetFrameNumber();
    u32 GetTimestamp();
    float GetQuality();
    float GetLightness();
    u8 GetColorMode();
    void GetWhiteBalance(float& factor0, float& factor1, float& factor2);
    std::string GetStatusMessage();

    // The fields of later versions: the raw value goes to the output; false when the file's header is
    // too short for the field's version or the value means "not available", and a float output is
    // then a quiet NaN.
    bool GetCameraAngle(float& value);
    bool GetCameraPitch(float& value);
    bool GetSensorTemperature(float& value);
    bool GetIntegrationTime(u32& value);
    bool GetAnalogGain(float& value);
    bool GetDigitalGainRAW(float& value);
    bool GetDigitalGainRGB(float& value);
    bool GetFocusEncoder(u32& value);
    bool GetFocusDistance(float& value);
    bool GetCompressionStatistic(u32& value);
    bool GetCompressionQuality(u32& value);

    // Writes the header to the log at info level, one line per field ("LVIM <empty>" without data or
    // for a file shorter than the version 1.4 header). all adds the fields of the later versions.
    // Does not validate. Any thread.
    void Dump(bool all) const;

private:
    bool GetVersionedFloat(u32 bits, u32 versionHeaderSize, float& value);
    bool GetVersionedU32(u32 raw, u32 versionHeaderSize, u32 unavailable, u32& value);

    ImageReceivePackage m_package;
    const u8* m_pFileData = nullptr;
    u32 m_fileSize = 0;
    bool m_validated = false;
    LiveViewImageHeader m_header;
};

} // namespace LiveView
} // namespace Vyx
} // namespace Ovrel
