// The C-level guard's translation of an escaping exception into a recorded code.
#include "AmbrelCGuard.h"

#include "VyxLibTransport.h"

#include "OvrelUniversalError.h"

#include <exception>

using Ovrel::Ambrel::ErrorCode;

ErrorCode TranslateCurrentException(const char* func) noexcept
{
    try {
        try {
            throw;
        } catch (const Ovrel::Universal::ModuleError& error) {
            return VyxLibTransport::HandleModuleError(error, nullptr);
        } catch (const Ovrel::Universal::UniversalError& error) {
            return VyxLibTransport::HandleUniversalError(error, nullptr);
        } catch (const std::exception& exception) {
            const char* what = exception.what();
            return AmbrelError::Error(ErrorCode::InternalError, what != nullptr ? what : "", func);
        } catch (...) {
            return AmbrelError::Error(ErrorCode::InternalError, "Unknown exception", func);
        }
    } catch (...) {
        // Recording itself failed (no memory for the text): the code still reaches the caller.
        return ErrorCode::InternalError;
    }
}
