// The one guard of every exported C-level function: no exception leaves the C-level interface;
// each is recorded as the calling thread's last error and turned into the function's failure form.
#pragma once

#include "Ambrel/AmbrelError.h"

#include <utility>

// Records the exception in flight and returns its code: a ModuleError through
// VyxLibTransport::HandleModuleError and any other UniversalError through HandleUniversalError
// (both without a text of their own), a std::exception as -1 with its what() under func.
// Call only from inside a catch handler; never throws.
Ovrel::Ambrel::ErrorCode TranslateCurrentException(const char* func) noexcept;

// Runs body and returns its result; when it throws, returns onFailure(code) with the recorded
// code, so that a function returning a record, an event or a bool gives its own failure form.
// Runs on the calling thread.
template <typename Body, typename OnFailure>
auto GuardedCall(const char* func, Body&& body, OnFailure&& onFailure) noexcept -> decltype(body())
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return std::forward<OnFailure>(onFailure)(TranslateCurrentException(func));
    }
}

// The form for functions that return a code.
template <typename Body>
Ovrel::Ambrel::ErrorCode GuardedCall(const char* func, Body&& body) noexcept
{
    return GuardedCall(func, std::forward<Body>(body), [](Ovrel::Ambrel::ErrorCode code) { return code; });
}
