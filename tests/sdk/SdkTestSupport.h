// Shared pieces of the tests that open the SDK: the thread's last error as one value, and a
// catch-all listener queue entered the way the listener functions enter theirs.
#pragma once

#include "Sdk.h"

#include "Ambrel/SdkLifecycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>

struct LastError {
    Ovrel::Ambrel::ErrorCode code;
    std::string text;
};

inline bool operator==(const LastError& a, const LastError& b)
{
    return a.code == b.code && a.text == b.text;
}

inline void PrintTo(const LastError& error, std::ostream* os)
{
    *os << static_cast<int>(error.code) << " \"" << error.text << "\"";
}

inline LastError TakeLastError()
{
    return {Ovrel::AmbrelC::GetErrorCode(), Ovrel::AmbrelC::GetErrorMessage()};
}

// A new listener in the SDK's map with a catch-all entry.
inline std::shared_ptr<NotificationQueue> AddCatchAllListener(Sdk& sdk)
{
    std::lock_guard<std::recursive_mutex> lock(sdk.GetMutex());
    const unsigned id = sdk.NextListenerId()++;
    auto queue = std::make_shared<NotificationQueue>();
    sdk.GetListeners()[id] = queue;
    sdk.GetNotificationList().SetAsCatchAll(true, id, queue);
    return queue;
}

// The open SDK's instance (a failure when there is none).
inline Sdk& OpenedSdk()
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ADD_FAILURE() << "the SDK is not open";
        std::abort();
    }
    return *sdk;
}
