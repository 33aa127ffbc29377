// The class interface's own hold on the SDK: opened on first use and closed at process exit, the
// application's logging handler, the switch for the lower layers' log, and the version queries.
#pragma once

#include "Ambrel/ErrorCode.h"
#include "Ambrel/Export.h"
#include "Ambrel/ValueRecords.h"

#include <functional>
#include <mutex>

namespace Ovrel {
namespace Ambrel {

// The one process-wide object behind the class interface: building it opens the SDK and registers
// the library's object factory; its destruction at process exit closes the SDK.
class AMBREL_API Sdk {
public:
    // Builds the object on the first call (under sdkMutex) and returns it. A failed opening throws
    // its SdkException and leaves the object unbuilt, so the next call tries again. Any thread.
    static Sdk& GetInstance();
    // GetInstance, for its effect. Any thread.
    static void EnsureOpen();

    // Held while GetInstance runs.
    static std::mutex sdkMutex;

    Sdk(const Sdk&) = delete;
    Sdk& operator=(const Sdk&) = delete;

private:
    Sdk();
    ~Sdk();
};

// Opens the SDK unless the class interface has done so before (closing is final). Any thread.
AMBREL_API void EnsureOpen();
// Closes the SDK now; the result of the C-level close. Any thread.
AMBREL_API ErrorCode EnsureClosed();

// The level of a line handed to the logging handler.
enum class LogMessageLevel : int {
    Error = 0,
    Warning = 1,
    Information = 2,
    Verbose = 3
};

// The application's logging handler: one finished line (valid only during the call) and its level.
// It is called on whichever thread traces, possibly on several at once.
using SdkLoggingHandler = std::function<void(const char* text, LogMessageLevel level)>;

// Installs the handler, replacing the previous one; lines of up to 4095 characters reach it. The
// handler is installed or cleared before the SDK is used from several threads.
AMBREL_API void SetSdkLoggingHandler(SdkLoggingHandler handler);
// Stops the trace first (nothing is formatted any more), then drops the handler.
AMBREL_API void ClearSdkLoggingHandler();
// Lets the lower layers' log lines reach the trace (and the handler), or stops them. Any thread.
AMBREL_API void EnablePG13(bool on);

// The library's version and the constant texts that identify its build. Any thread.
AMBREL_API Version GetSdkVersion();
AMBREL_API const char* GetSdkBuildDate();
AMBREL_API const char* GetSdkBuildHash();
AMBREL_API const char* GetSdkBuildCompiler();

} // namespace Ambrel
} // namespace Ovrel
