// Base class of the objects whose own threads fail in the background (channel transports, channels,
// agents, the camera): it hands each error to the callbacks its owner registered.
#pragma once

#include "OvrelUniversalError.h"
#include "OvrelUniversalFunPtr_Template.h"

#include <functional>
#include <memory>

namespace Ovrel {
namespace Platform {
class Mutex_Cpp;
}

namespace Universal {

using ErrorCallback = FunctionPointer1<void, const UniversalError&>;
using ErrorFunction = std::function<void(const UniversalError&)>;

// Setting and calling the callbacks is serialised by the dispatcher's recursive mutex: errors
// reported from several threads are delivered one at a time, on the reporting thread, with the
// mutex held (a callback may set callbacks or report further errors on the same thread, but must
// not wait for another thread that reports to the same dispatcher).
class ErrorDispatcher {
public:
    ErrorDispatcher();
    virtual ~ErrorDispatcher();
    ErrorDispatcher(const ErrorDispatcher&) = delete;
    ErrorDispatcher& operator=(const ErrorDispatcher&) = delete;

    // Keeps a copy of the callback object (nothing when it is empty); the old one is deleted.
    virtual void SetErrorCallback(const ErrorCallback& callback);
    // Keeps a copy of the function (an empty one clears it).
    virtual void SetErrorCallback(const ErrorFunction& callback);
    // Delivers the error through OnError. Never throws.
    virtual void ReportError(const UniversalError& error);
    // The callback object first, then the function. An exception from either ends the delivery and
    // is swallowed after an error line ("Ignoring exception thrown from error callback.").
    virtual void OnError(const UniversalError& error);

private:
    std::unique_ptr<Platform::Mutex_Cpp> m_pMutex;
    ErrorCallback m_errorCallback;
    ErrorFunction m_errorFunction;
};

} // namespace Universal
} // namespace Ovrel
