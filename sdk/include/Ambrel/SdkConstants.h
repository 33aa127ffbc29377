// Constants of the SDK that applications use: the default host storage capacity and the hidden
// pseudo-property id. Plain compile-time values, usable from any thread.
#pragma once

#include <cstdint>

namespace Ovrel {
namespace Ambrel {

// The host storage capacity in megabytes that the camera is given when image receiving starts
// and the application has set none (0xFFFFF).
constexpr std::uint32_t kDefaultHostStorageCapacityMB = 1048575u;
// The pseudo-property id that switches a camera's hidden mode; it is never in a camera's id list.
constexpr std::uint32_t kSdkCameraPropertyZuZadadir = 3846150u;

} // namespace Ambrel
} // namespace Ovrel
