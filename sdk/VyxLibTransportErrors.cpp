// The adapter's translation of the protocol library's error objects and I/O results into the
// calling thread's last error.
#include "VyxLibTransport.h"

#include "VyxChannel.h"
#include "VyxMessage.h"

#include "OvrelUniversalString.h"

using Ovrel::Ambrel::ErrorCode;

namespace {

// Each translator picks an error code and text, records them through AmbrelError::Error under a
// function name, and returns the code, so a caller can pass the result straight on. Module errors
// are first looked up in a table; ids without a row share one internal-error path with universal
// errors, and that path also traces. I/O results are translated by a separate switch. All of them
// are noexcept, so whatever recording throws is caught and a code is still returned.
const char kDefaultInternalErrorText[] = "Internal error in camera transport layer (See log for details).";

struct ModuleErrorRow {
    Ovrel::Universal::ModuleErrorId id;
    ErrorCode code;
    const char* text;
};

// Searched from the top, first match wins. Two ids may share a code and text, as the last two rows
// do. An id without a row is reported as InternalError.
const ModuleErrorRow kModuleErrorRows[] = {
    {Ovrel::Vyx::kVyxError_ConnectionLimit, ErrorCode::ConnectionLimitReached,
     "Camera rejected connection: Limit of open connections reached."},
    {Ovrel::Vyx::kVyxError_AuthenticationFailed, ErrorCode::AuthenticationFailed,
     "Camera rejected connection: Authentication code missing or incorrect."},
    {Ovrel::Vyx::kVyxError_ChannelNotSupported, ErrorCode::FeatureNotAvailable,
     "Feature not supported on camera firmware."},
    {Ovrel::Vyx::kVyxError_FeatureNotSupported, ErrorCode::FeatureNotAvailable,
     "Feature not supported on camera firmware."},
};

// Traces the error and records -1 with message or the default text under func.
ErrorCode RecordInternalError(const Ovrel::Universal::UniversalError& error, const char* message,
                              const char* func) noexcept
{
    try {
        // Kept in a local so that the pointer from CStr() stays valid during the trace; a null one
        // is replaced below because %s needs a real string.
        Ovrel::Universal::STR_NoThrow<char> text = Ovrel::Universal::ToUtf8String(error.GetText(true));
        ovrel_ambrel_trace(1, "InternalError: %s (source=%d, id=%d)\n", text.CStr() != nullptr ? text.CStr() : "",
                           static_cast<int>(error.GetSource()), static_cast<int>(error.GetCode()));
        return AmbrelError::Error(ErrorCode::InternalError, message != nullptr ? message : kDefaultInternalErrorText,
                                  func);
    } catch (...) {
        return ErrorCode::InternalError;
    }
}

} // namespace

// The values stand in the class; these definitions give the constants storage, needed when one is
// bound to a reference or has its address taken.
const std::uint32_t VyxLibTransport::kDefaultHostStorageCapacityMB;
const std::uint32_t VyxLibTransport::kSdkCameraPropertyZuZadadir;

ErrorCode VyxLibTransport::HandleModuleError(const Ovrel::Universal::ModuleError& error, const char* message) noexcept
{
    const Ovrel::Universal::ModuleErrorId id = error.GetModuleErrorId();
    for (const ModuleErrorRow& row : kModuleErrorRows) {
        if (row.id == id) {
            try {
                // The row's text is used and the caller's message ignored; for example,
                // ConnectionLimit with message "Open failed" still records "Camera rejected
                // connection: Limit of open connections reached."
                return AmbrelError::Error(row.code, row.text, "HandleModuleError");
            } catch (...) {
                // Reached when recording threw: the caller still gets the specific code, though
                // the last error may not match it.
                return row.code;
            }
        }
    }
    return RecordInternalError(error, message, "HandleModuleError");
}

ErrorCode VyxLibTransport::HandleUniversalError(const Ovrel::Universal::UniversalError& error,
                                                const char* message) noexcept
{
    return RecordInternalError(error, message, "HandleUniversalError");
}

ErrorCode handleIoResult(Ovrel::Platform::EnumIoResult result, const char* message, ErrorCode code,
                         const char* func) noexcept
{
    try {
        // The two named results override the caller's code: kIoResult_Timeout passed with
        // InternalError returns CameraConnectTimeout.
        switch (result) {
        case Ovrel::Platform::kIoResult_Timeout:
            return AmbrelError::Error(ErrorCode::CameraConnectTimeout, "Timed out while connecting to Camera!", func);
        case Ovrel::Platform::kIoResult_Disconnected:
            return AmbrelError::Error(ErrorCode::CameraConnectionRefused,
                                      "Host (camera) actively refused the connection, or intentionally disconnected!",
                                      func);
        default:
            // A null message is recorded as empty text here, not as the default internal-error
            // text.
            return AmbrelError::Error(code, message != nullptr ? message : "", func);
        }
    } catch (...) {
        return code;
    }
}
