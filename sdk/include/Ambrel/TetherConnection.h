// The kind of a camera's connection, as camera lists and camera information report it.
// A plain value type, usable on any thread.
#pragma once

#include <cstdint>

namespace Ovrel {
namespace Ambrel {

// 0 in a record that describes no camera; a camera may report other kinds up to 4.
enum class TetherConnection : std::uint32_t {
    None = 0,
    Usb = 1,
    Network = 4
};

} // namespace Ambrel
} // namespace Ovrel
