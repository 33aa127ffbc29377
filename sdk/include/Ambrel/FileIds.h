// The ids of the files an application uploads to or downloads from a camera. Plain 8-bit values;
// further ids are passed through unchanged and accepted only in the camera's hidden mode.
#pragma once

#include <cstdint>

namespace Ovrel {
namespace Ambrel {

enum class UploadFileId : std::uint8_t {
    Firmware = 10, // a firmware file, whose name must end in ".fwr" or ".fwp"
    Data = 201
};

enum class DownloadFileId : std::uint8_t {
    DeviceLog = 104,
    Data = 201
};

} // namespace Ambrel
} // namespace Ovrel
