// The C-level functions' refusal of a null pointer argument: recorded before the function does
// anything else, so that a null never reaches the code that would read or write through it.
#pragma once

#include "Ambrel/AmbrelError.h"

#include <string>

// Records -1 "Argument '<argument>' is a null pointer" under func and returns -1. Calling thread.
inline Ovrel::Ambrel::ErrorCode RefuseNullArgument(const char* argument, const char* func)
{
    const std::string text = std::string("Argument '") + argument + "' is a null pointer";
    return AmbrelError::Error(Ovrel::Ambrel::ErrorCode::InternalError, text.c_str(), func);
}
