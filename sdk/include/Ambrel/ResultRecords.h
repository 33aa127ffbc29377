// The records that C-level calls return by value: a result code followed by a payload that is
// present only on success. Plain values; no locking.
#pragma once

#include "Ambrel/ErrorCode.h"
#include "Ambrel/ProtocolRecords.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Ovrel {
namespace AmbrelC {

// The camera's image-enumeration capabilities; absent on failure and when the camera sent none.
struct ImageEnumCapabilitiesResult {
    Ambrel::ErrorCode code = Ambrel::ErrorCode::Success;
    std::optional<Vyx::ImageEnumeration::Capabilities> capabilities;
};

// The camera's live view capabilities; absent on failure.
struct LiveViewCapabilitiesResult {
    Ambrel::ErrorCode code = Ambrel::ErrorCode::Success;
    std::optional<Vyx::LiveView::Capabilities> capabilities;
};

// The camera's diagnostics log as read from it; absent on failure.
struct DiagnosticsLogResult {
    Ambrel::ErrorCode code = Ambrel::ErrorCode::Success;
    std::optional<std::vector<unsigned char>> log;
};

// Small enough to come back in one 64-bit register, the code in the low half.
struct SaveDiagnosticsLogResult {
    std::int32_t code = 0;
    bool saved = false;
};

} // namespace AmbrelC
} // namespace Ovrel
