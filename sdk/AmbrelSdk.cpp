// The class interface's process-wide SDK object, the logging handler and the version queries.
#include "Ambrel/AmbrelSdk.h"

#include "Ambrel/AmbrelError.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/SdkLifecycle.h"

#include <cstdarg>
#include <cstdio>
#include <thread>
#include <utility>

namespace Ovrel {
namespace Ambrel {

namespace {

// Replaced without a lock: the application installs or clears it before it uses the SDK from
// several threads.
SdkLoggingHandler gLoggingHandler;

constexpr std::size_t kLogLineBufferSize = 4096;

// The handler's level for a trace level; false for the levels whose lines are dropped.
bool MapTraceLevel(int traceLevel, LogMessageLevel& level)
{
    switch (traceLevel) {
    case 1:
        level = LogMessageLevel::Error;
        return true;
    case 2:
        level = LogMessageLevel::Warning;
        return true;
    case 3:
    case 4:
        level = LogMessageLevel::Information;
        return true;
    case 5:
        level = LogMessageLevel::Verbose;
        return true;
    default:
        return false;
    }
}

// The trace printer while a handler is installed: formats the line and hands it on. Runs on
// whichever thread traces; never throws back into the trace.
void sdk_logging_handler_callback(int level, const char* format, va_list arguments)
{
    if (!gLoggingHandler) {
        return;
    }
    char buffer[kLogLineBufferSize] = {};
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    LogMessageLevel mapped;
    if (!MapTraceLevel(level, mapped)) {
        return;
    }
    try {
        gLoggingHandler(buffer, mapped);
    } catch (...) {
        // The trace runs inside the library's own threads and calls; a handler's failure ends here.
    }
}

} // namespace

std::mutex Sdk::sdkMutex;

Sdk::Sdk()
{
    ovrel_ambrel_trace(5, "Sdk: Opening SDK & register default factory\n");
    throwIfError(AmbrelC::OpenSdk());
    throwIfError(AmbrelC::RegisterDefaultFactory());
}

Sdk::~Sdk()
{
    try {
        ovrel_ambrel_trace(5, "Sdk: Closing SDK\n");
        // At process exit the exiting thread's own thread-local objects, its last-error record
        // among them, are destroyed before static objects like this one; every C-level call records
        // its result there. The close therefore runs on a thread of its own, whose record lives.
        std::thread closer([] { AmbrelC::CloseSdk(false); });
        closer.join();
    } catch (...) {
        // Runs at process exit: nothing may escape. Without a thread the SDK stays open; the
        // process ends anyway.
    }
}

Sdk& Sdk::GetInstance()
{
    std::lock_guard<std::mutex> lock(sdkMutex);
    static Sdk instance;
    return instance;
}

void Sdk::EnsureOpen()
{
    GetInstance();
}

void EnsureOpen()
{
    Sdk::EnsureOpen();
}

ErrorCode EnsureClosed()
{
    return AmbrelC::CloseSdk(false);
}

void SetSdkLoggingHandler(SdkLoggingHandler handler)
{
    gLoggingHandler = std::move(handler);
    AmbrelC::SetMessagePrinter(&sdk_logging_handler_callback);
}

void ClearSdkLoggingHandler()
{
    AmbrelC::SetMessagePrinter(nullptr);
    gLoggingHandler = nullptr;
}

void EnablePG13(bool on)
{
    AmbrelC::EnablePG13(on);
}

Version GetSdkVersion()
{
    return AmbrelC::GetSdkVersion();
}

const char* GetSdkBuildDate()
{
    return AmbrelC::GetSdkBuildDate();
}

const char* GetSdkBuildHash()
{
    return AmbrelC::GetSdkBuildHash();
}

const char* GetSdkBuildCompiler()
{
    return AmbrelC::GetSdkBuildCompiler();
}

} // namespace Ambrel
} // namespace Ovrel
