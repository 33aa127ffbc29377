// Delivery of background errors to the callbacks registered with an ErrorDispatcher.

#include "OvrelUniversalErrorDispatcher.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalLogMsg.h"

namespace Ovrel {
namespace Universal {

ErrorDispatcher::ErrorDispatcher() : m_pMutex(new Platform::Mutex_Cpp())
{
}

ErrorDispatcher::~ErrorDispatcher() = default;

void ErrorDispatcher::SetErrorCallback(const ErrorCallback& callback)
{
    Platform::ScopedLock lock(*m_pMutex);
    m_errorCallback = callback;
}

void ErrorDispatcher::SetErrorCallback(const ErrorFunction& callback)
{
    Platform::ScopedLock lock(*m_pMutex);
    m_errorFunction = callback;
}

void ErrorDispatcher::ReportError(const UniversalError& error)
{
    try {
        OnError(error);
    } catch (...) {
        // OnError swallows what the callbacks throw; nothing else may leave a report either.
    }
}

void ErrorDispatcher::OnError(const UniversalError& error)
{
    bool callbackFailed = false;
    {
        Platform::ScopedLock lock(*m_pMutex);
        try {
            // The callbacks run from copies, so that a callback may replace them while it runs.
            if (!m_errorCallback.IsNull()) {
                const ErrorCallback callback(m_errorCallback);
                callback(error);
            }
            if (m_errorFunction) {
                const ErrorFunction function(m_errorFunction);
                function(error);
            }
        } catch (...) {
            callbackFailed = true;
        }
    }
    if (callbackFailed)
        LogError(ModuleError(kGeneralError_UnexpectedException), L"Ignoring exception thrown from error callback.");
}

} // namespace Universal
} // namespace Ovrel
