// The process-wide log-message bus: typed wide-text messages stamped with date, time and thread
// number and handed to every registered handler; internal-error and assertion reports.
#pragma once

#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalString.h"

#include <cstdarg>

namespace Ovrel {
namespace Universal {

class UniversalError;

// Type of one message (bit values).
enum EnumLogMsgType : int {
    kLogMsgType_Debug = 1,
    kLogMsgType_Info = 2,
    kLogMsgType_Warning = 4,        // text prefixed "Warning: "
    kLogMsgType_Error = 8,          // "Error: "
    kLogMsgType_InternalError = 16, // "Internal Error: "
    kLogMsgType_Assertion = 32      // "Assertion failed: "
};

// Called with the type and the finished line (date, time, thread number, text and newline), on the
// thread that posted the message, without the registry lock held; handlers may run concurrently.
using LogMsgHandler = FunctionPointer2<void, EnumLogMsgType, const wchar_t*>;

// The place in the source that an internal-error or assertion report names.
class SourceLocation {
public:
    // The line text is the line number in decimal, null for line 0.
    SourceLocation(const wchar_t* file, unsigned line, const wchar_t* function);

    const STR_NoThrow<wchar_t>& GetFile() const { return m_file; }
    const STR_NoThrow<wchar_t>& GetFunction() const { return m_function; }
    const STR_NoThrow<wchar_t>& GetLineText() const { return m_lineText; }
    unsigned GetLine() const { return m_line; }

private:
    STR_NoThrow<wchar_t> m_file;
    STR_NoThrow<wchar_t> m_function;
    STR_NoThrow<wchar_t> m_lineText;
    unsigned m_line;
};

// Posting. Formats follow Format; none of these throws (a text that cannot be built is posted
// empty). Any thread.
void LogDebug(const wchar_t* format, ...);
void LogInfo(const wchar_t* format, ...);
void LogWarning(const wchar_t* format, ...);
void LogError(const wchar_t* format, ...);
// "Error: " and FormatErrorText(error, lead), lead being the formatted text when format is
// neither null nor empty.
void LogError(const UniversalError& error, const wchar_t* format, ...);
void LogErrorV(const UniversalError& error, const wchar_t* format, va_list args);
// LogErrorV with a StandardError of the current errno.
void LogErrnoError(const wchar_t* format, ...);
// LogErrorV with a Platform::SystemError_Cpp of the code.
void LogSystemError(int code, const wchar_t* format, ...);
// "Internal Error: ", the text, a space and the location text.
void LogInternalError(const wchar_t* text, const SourceLocation& location);
// Posts "Assertion failed: " with the expression and location, then asks the platform's assertion
// hook: false means the caller ends the process, true that it goes on.
bool Assert(const wchar_t* expression, const SourceLocation& location);

// "[ Function=f File="...\a/b/c" Line=n ]" (parts left out when empty); empty when both the file
// and the function are empty. The file keeps what follows its third separator from the end.
STR_NoThrow<wchar_t> FormatLocationText(const SourceLocation& location);
// The local date and time, the calling thread's number and the text.
STR_NoThrow<wchar_t> FormatLogLine(const wchar_t* text);

// The handler registry. At most one instance exists: the first AddHandler creates it, the purge
// that empties its list deletes it. All operations are static, thread-safe, and may be called from
// inside a handler (a handler removed during a post is not called by later steps of any post).
class LogMsgManager {
public:
    // Posts a text that already carries its prefix and newline: builds the log line, then calls
    // every handler in registration order. Messages posted while no handler is registered go nowhere.
    static void PostMessage(EnumLogMsgType type, const wchar_t* text);
    // Adds a copy of the handler; a handler equal to a registered one revives that entry instead.
    static void AddHandler(const LogMsgHandler& handler);
    // Removes the equal entry (at once, or when the posts in progress have ended). Does not wait
    // for calls of the handler in progress on other threads. Unknown handlers: nothing happens.
    static void RemoveHandler(const LogMsgHandler& handler);

    // Number of listed entries, those marked removed but not yet purged included; -1 when no
    // manager exists. For tests.
    static int GetEntryCountForTest();

    LogMsgManager(const LogMsgManager&) = delete;
    LogMsgManager& operator=(const LogMsgManager&) = delete;

private:
    struct Entry;
    struct Entries;

    LogMsgManager();
    ~LogMsgManager();

    bool PostMessageIntern(EnumLogMsgType type, const wchar_t* line);
    void PurgeHandlers();
    Entry* FindEntry(const LogMsgHandler& handler);

    Entries* m_pEntries;
    int m_postDepth;
    bool m_purgePending;
};

} // namespace Universal
} // namespace Ovrel

// The wide form of a string literal.
#define OVREL_WIDEN(literal) L"" literal

// A SourceLocation of the site (file as the build gives it, line, empty function text).
#define OVREL_SOURCE_LOCATION() \
    ::Ovrel::Universal::SourceLocation(OVREL_WIDEN(__FILE__), __LINE__, L"")

// When the condition is false: the assertion report, and the end of the process unless the
// platform's assertion hook says to go on. Never for values that come from outside the process.
#define OVREL_ASSERT(condition)                                                                 \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            if (!::Ovrel::Universal::Assert(OVREL_WIDEN(#condition), OVREL_SOURCE_LOCATION()))  \
                ::std::abort();                                                                 \
        }                                                                                       \
    } while (0)
