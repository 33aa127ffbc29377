// The guarded section of an adapter operation: the protocol library's error objects thrown inside
// become the calling thread's last error and their code, with the operation's pair of texts.
#pragma once

#include "VyxLibTransport.h"

#include "OvrelUniversalError.h"

// Runs body (which returns the operation's code) and answers its code; a ModuleError goes to
// HandleModuleError with errorText, any other UniversalError to HandleUniversalError with
// internalText. Standard-library exceptions pass. The calling thread.
template <class Body>
Ovrel::Ambrel::ErrorCode GuardedSection(const char* errorText, const char* internalText, Body&& body)
{
    try {
        return body();
    } catch (const Ovrel::Universal::ModuleError& error) {
        return VyxLibTransport::HandleModuleError(error, errorText);
    } catch (const Ovrel::Universal::UniversalError& error) {
        return VyxLibTransport::HandleUniversalError(error, internalText);
    }
}
