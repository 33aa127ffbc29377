// The common frame of the C-level functions that forward to the adapter: the guard, the SDK
// lookup and the answer without an SDK, around a body that is given the SDK instance.
#pragma once

#include "AmbrelCGuard.h"
#include "Sdk.h"

// Runs body(sdk) under the guard of func. Without an SDK: records -3 with notOpenText under func
// when notOpenText is given, else reports the lookup's failure again under func. The calling thread.
template <typename Body>
Ovrel::Ambrel::ErrorCode WithSdk(const char* func, const char* notOpenText, Body&& body) noexcept
{
    return GuardedCall(func, [&]() -> Ovrel::Ambrel::ErrorCode {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return notOpenText != nullptr
                       ? AmbrelError::Error(Ovrel::Ambrel::ErrorCode::SdkNotOpen, notOpenText, func)
                       : AmbrelError::Error(func);
        }
        return body(*sdk);
    });
}

// The form that reports the lookup's failure again.
template <typename Body>
Ovrel::Ambrel::ErrorCode WithSdk(const char* func, Body&& body) noexcept
{
    return WithSdk(func, nullptr, std::forward<Body>(body));
}
