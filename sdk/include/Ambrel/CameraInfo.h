// The identity of a camera as SDK events carry it: found or not, how it is connected, its name,
// address and serial number. A plain copyable record; a copy may be read on any thread.
#pragma once

#include "Ambrel/Export.h"
#include "Ambrel/TetherConnection.h"

#include <string>

namespace Ovrel {
namespace Ambrel {

struct AMBREL_API CameraInfo {
    bool valid = false; // the record describes a camera that was found
    TetherConnection connection = TetherConnection::None;
    std::string name;
    std::string ipAddress; // dotted IPv4 text; empty for USB cameras
    std::string serialNumber;

    // The record of no camera: not valid, no connection, empty texts. Exists while the library is
    // loaded; SDK filters carry it.
    static const CameraInfo Invalid;
};

} // namespace Ambrel
} // namespace Ovrel
