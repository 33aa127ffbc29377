// The per-thread last error, its C-level readers and the trace entry of the SDK layer.
#include "Ambrel/AmbrelError.h"

#include "AmbrelCGuard.h"
#include "AmbrelTrace.h"

#include <atomic>
#include <cstdio>

using Ovrel::Ambrel::ErrorCode;

namespace {

// The printer may be replaced while other threads trace; an atomic keeps each read whole.
std::atomic<Ovrel::AmbrelC::MessagePrinter> gPrinter{&Ovrel::AmbrelC::DefaultMessagePrinter};
// Relaxed access is enough: the flag stands alone and no other data is published through it.
std::atomic<bool> gPg13{false};

// The name is left-aligned and padded to 32 characters, so the codes line up: RegisterListener is
// followed by 16 spaces.
const char kRecordFormat[] = "%-32s: ErrorCode=%d \"%s\"\n";

// At the default mTraceLevel of 1 only failures are traced. Level 0 silences both kinds, and level
// 2 adds successes, as trace level 5.
void TraceRecord(ErrorCode code, const char* msg, const char* func)
{
    const char* name = func != nullptr ? func : "?";
    if (code != ErrorCode::Success && AmbrelError::mTraceLevel != 0) {
        ovrel_ambrel_trace(2, kRecordFormat, name, static_cast<int>(code), msg);
    } else if (code == ErrorCode::Success && AmbrelError::mTraceLevel == 2) {
        ovrel_ambrel_trace(5, kRecordFormat, name, 0, msg);
    }
}

} // namespace

// One record per thread, so a result must be read on the thread that made the call.
thread_local AmbrelError AmbrelError::mErrorObject;
int AmbrelError::mTraceLevel = 1;

// Overwrites the thread's record, on success too, so an earlier failure does not linger. A null
// message becomes empty because a std::string cannot be assigned from null.
ErrorCode AmbrelError::Error(ErrorCode code, const char* msg, const char* func)
{
    if (msg == nullptr) {
        msg = "";
    }
    AmbrelError& record = mErrorObject;
    record.mCode = code;
    record.mMessage = msg;
    TraceRecord(code, record.mMessage.c_str(), func);
    return code;
}

// Repeats the recorded result under another function's name and leaves the record unchanged.
ErrorCode AmbrelError::Error(const char* func)
{
    const AmbrelError& record = mErrorObject;
    TraceRecord(record.mCode, record.mMessage.c_str(), func);
    return record.mCode;
}

void ovrel_ambrel_trace(int level, const char* format, ...)
{
    // Caps the level: 6 becomes 5, which the logging handler maps to Verbose instead of dropping
    // the line; 2 stays 2.
    if (gPg13.load(std::memory_order_relaxed) && level > 5) {
        level = 5;
    }
    // Acquire pairs with the release in SetPrinter, so a thread that sees a new printer also sees
    // what was written before it was set.
    Ovrel::AmbrelC::MessagePrinter printer = gPrinter.load(std::memory_order_acquire);
    if (printer == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    printer(level, format, arguments);
    va_end(arguments);
}

void AmbrelTrace::SetPrinter(Ovrel::AmbrelC::MessagePrinter printer)
{
    gPrinter.store(printer, std::memory_order_release);
}

Ovrel::AmbrelC::MessagePrinter AmbrelTrace::GetPrinter()
{
    return gPrinter.load(std::memory_order_acquire);
}

void AmbrelTrace::SetPg13(bool on)
{
    gPg13.store(on, std::memory_order_relaxed);
}

bool AmbrelTrace::IsPg13()
{
    return gPg13.load(std::memory_order_relaxed);
}

namespace Ovrel {
namespace AmbrelC {

void DefaultMessagePrinter(int, const char*, va_list)
{
}

ErrorCode GetLastError(ErrorCode& code, char* buffer, int size)
{
    return GuardedCall("GetLastError", [&] {
        const AmbrelError& record = AmbrelError::mErrorObject;
        // A size of 0 or below would reach snprintf as a huge unsigned size.
        if (buffer != nullptr && size > 0) {
            // Cuts a long message to fit and still ends it with a null: size 5 turns TestError
            // into Test.
            std::snprintf(buffer, static_cast<std::size_t>(size), "%s", record.mMessage.c_str());
        }
        code = record.mCode;
        return record.mCode;
    });
}

ErrorCode GetErrorCode()
{
    return GuardedCall("GetErrorCode", [] { return AmbrelError::mErrorObject.mCode; });
}

// Points into the calling thread's own record, so the text lasts only until that thread records
// its next result.
const char* GetErrorMessage()
{
    return GuardedCall(
        "GetErrorMessage", [] { return AmbrelError::mErrorObject.mMessage.c_str(); },
        [](ErrorCode) { return AmbrelError::mErrorObject.mMessage.c_str(); });
}

ErrorCode Test(int fail)
{
    return GuardedCall("Test", [&] {
        if (fail != 0) {
            return AmbrelError::Error(ErrorCode::InternalError, "TestError", "Test");
        }
        return AmbrelError::Error(ErrorCode::Success, "TestErrorOk", "Test");
    });
}

} // namespace AmbrelC
} // namespace Ovrel
