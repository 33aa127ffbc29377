// The demo camera that ambrel-virtual-camera serves: the whole virtual camera over TCP with every
// kind of property, a stored image, captures of a few MB of JPEG and live view frames.
#pragma once

#include "WholeCamera.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// The size of a demo capture and of the stored image, in bytes.
constexpr std::size_t kDemoJpegBytes = 3u << 20;

// A valid baseline JPEG of width x height pixels (one flat grey) padded with comment segments to
// about size bytes (never less than the image needs); it begins with FF D8 and ends with FF D9.
std::vector<uint8_t> MakeDemoJpeg(std::size_t size, uint16_t width = 3000, uint16_t height = 2000);

// The options of the demo camera: listening on address (host order; 0: a free 127.0.0.N), expecting
// the authentication code, capturing and storing demo JPEGs, with a stored-image list of one entry.
// Captures are named "CAP_<id>.JPG", or captureFileName when it is set.
WholeCameraOptions DemoCameraOptions(const std::string& authenticationCode, uint32_t address,
                                     const std::optional<std::string>& captureFileName = std::nullopt);

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
