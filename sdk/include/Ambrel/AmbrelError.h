// The calling thread's last error (code and message) behind every C-level call, and the one trace
// entry through which the SDK layer writes its diagnostic text to the application's printer.
#pragma once

#include "Ambrel/ErrorCode.h"
#include "Ambrel/Export.h"

#include <cstdarg>
#include <string>

// The last error of one thread. Every C-level call that records a result stores it here; the
// public class interface takes the text of its exceptions from it.
class AMBREL_API AmbrelError {
public:
    Ovrel::Ambrel::ErrorCode mCode = Ovrel::Ambrel::ErrorCode::Success;
    std::string mMessage;

    // The calling thread's record, created on its first use and destroyed when the thread ends.
    static thread_local AmbrelError mErrorObject;
    // 0 traces nothing, any other value traces failures, 2 also successes. A plain global that the
    // application sets before it uses the SDK from several threads.
    static int mTraceLevel;

    // Records code and a copy of msg (never null) as the calling thread's last error under the
    // operation name func (null prints as "?"), traces it and returns code. Any thread.
    static Ovrel::Ambrel::ErrorCode Error(Ovrel::Ambrel::ErrorCode code, const char* msg, const char* func);
    // Records the thread's present code and message again under func and returns that code.
    static Ovrel::Ambrel::ErrorCode Error(const char* func);
};

// Sends one printf-style line at level (1 error, 2 warning, 4 notice, 5 detail, 6 verbose detail)
// to the installed printer, on the calling thread. Any thread; the printer must allow
// concurrent calls.
AMBREL_API void ovrel_ambrel_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace Ovrel {
namespace AmbrelC {

using ErrorCode = Ambrel::ErrorCode;

// The application's trace printer: the level, a printf-style format and its arguments.
using MessagePrinter = void (*)(int level, const char* format, va_list arguments);

// The printer installed until the application sets its own: prints nothing.
AMBREL_API void DefaultMessagePrinter(int level, const char* format, va_list arguments);

// The functions below read or write only the calling thread's last error; any thread may call them.

// Stores the last code in code and returns it. With a buffer and a size above 0, copies the last
// message into it, cut to size - 1 bytes and NUL-terminated; otherwise the buffer is not touched.
AMBREL_API ErrorCode GetLastError(ErrorCode& code, char* buffer, int size);
AMBREL_API ErrorCode GetErrorCode();
// The last message; valid until the thread records its next error.
AMBREL_API const char* GetErrorMessage();
// Records -1 "TestError" when fail is non-zero, else 0 "TestErrorOk", both under "Test".
AMBREL_API ErrorCode Test(int fail);

} // namespace AmbrelC
} // namespace Ovrel
