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
// Writing it a UInt32 or UInt64 value above 0 switches the mode on for that open camera, 0 off;
// reading it always gives UInt32 0. The hidden mode is a visibility switch, not access control:
// while it is on, the library also lists, reads, writes and reports the camera's service-level
// properties (user level 20 and levels it does not know), and passes further file ids of uploads
// and downloads to the camera. It grants nothing: the camera checks every request itself and
// decides what it allows, so a write it refuses still fails and an upload it refuses still
// reports failure. Any application thread may switch it.
constexpr std::uint32_t kSdkCameraPropertyZuZadadir = 3846150u;

} // namespace Ambrel
} // namespace Ovrel
