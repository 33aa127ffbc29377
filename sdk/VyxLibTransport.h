// The adapter between the C-level interface and the protocol library. This part: the translation
// of the protocol library's error objects and I/O results into recorded error codes.
#pragma once

#include "Ambrel/AmbrelError.h"
#include "Ambrel/SdkConstants.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"

#include <cstdint>

class VyxLibTransport {
public:
    // The host storage capacity in megabytes given to the camera when the application set none.
    AMBREL_API static const std::uint32_t kDefaultHostStorageCapacityMB = Ovrel::Ambrel::kDefaultHostStorageCapacityMB;
    // The hidden pseudo-property that switches a camera's hidden mode; never in a camera's id list.
    AMBREL_API static const std::uint32_t kSdkCameraPropertyZuZadadir = Ovrel::Ambrel::kSdkCameraPropertyZuZadadir;

    // Records the code and text that belong to error under "HandleModuleError" and returns the
    // code: the refusals and unsupported features of the camera protocol have codes and texts of
    // their own; any other id gives -1 with message (or the default internal-error text when
    // message is null) and a level-1 trace of the error. Any thread; never throws.
    AMBREL_API static Ovrel::Ambrel::ErrorCode HandleModuleError(const Ovrel::Universal::ModuleError& error,
                                                                 const char* message) noexcept;
    // As the other ids above, under "HandleUniversalError". Any thread; never throws.
    AMBREL_API static Ovrel::Ambrel::ErrorCode HandleUniversalError(const Ovrel::Universal::UniversalError& error,
                                                                    const char* message) noexcept;
};

// Records and returns the code of a failed opening step: a time-out gives -18 and a disconnection
// -12 with their own texts, any other result code with message, all under func. Any thread;
// never throws.
AMBREL_API Ovrel::Ambrel::ErrorCode handleIoResult(Ovrel::Platform::EnumIoResult result, const char* message,
                                                   Ovrel::Ambrel::ErrorCode code, const char* func) noexcept;
