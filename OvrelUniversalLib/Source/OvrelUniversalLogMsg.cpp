// The log-message bus: message texts, log lines, the handler registry and assertion reports.

#include "OvrelUniversalLogMsg.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalError.h"

#include <cerrno>
#include <cstdlib>
#include <list>

namespace Ovrel {
namespace Universal {

// Formats messages of several severities into stamped lines and hands each line to the registered
// handlers in the order they were added. The Log functions and Assert build the text and pass it
// to PostMessage, which adds time and thread number and walks the registry under the log mutex.
// The mutex is released around each handler call, so handlers may log, register or remove. To keep
// that walk valid, a removal during a post only marks the entry, and the last post to finish
// purges it. The manager exists just while it has entries.
struct LogMsgManager::Entry {
    LogMsgHandler m_handler; // owns its own copy of the function object
    // Set by RemoveHandler and cleared again if the same handler is added before the purge. A
    // marked entry gets no new calls.
    bool m_removed;
};

struct LogMsgManager::Entries {
    // A list, so that entries keep their place while a post walks it without the mutex.
    std::list<Entry> m_list;
};

namespace {

// The registry; guarded by the log mutex, null while no handler is registered.
LogMsgManager* g_pLogMsgManager = nullptr;

} // namespace

// One process-wide recursive mutex, created on first use and never destroyed, so that threads
// still logging while the process ends find it alive.
Platform::Mutex_Cpp& GetLogMutex()
{
    static Platform::Mutex_Cpp* const s_pMutex = new Platform::Mutex_Cpp();
    return *s_pMutex;
}

// ---- Source locations ----

SourceLocation::SourceLocation(const wchar_t* file, unsigned line, const wchar_t* function)
    : m_file(file), m_function(function), m_line(line)
{
    if (line != 0)
        m_lineText = Format(L"%u", line);
}

STR_NoThrow<wchar_t> FormatLocationText(const SourceLocation& location)
{
    const wchar_t* file = location.GetFile().CStr();
    const wchar_t* function = location.GetFunction().CStr();
    STR_NoThrow<wchar_t> text;
    if (*file == L'\0' && *function == L'\0')
        return text;
    text += L"[";
    if (*function != L'\0') {
        text += L" Function=";
        text += function;
    }
    if (*file != L'\0') {
        text += L" File=\"";
        // Only the last three parts of the path are shown.
        const wchar_t* kept = file;
        int separators = 0;
        // Walks back from the end and tests before stepping, so the pointer never goes below the
        // start. A path such as "a/b/c.cpp" has only two separators, so kept stays at the start
        // and the whole path is shown.
        for (const wchar_t* p = file + location.GetFile().GetLength(); p > file;) {
            --p;
            if (*p == L'/' || *p == L'\\') {
                if (++separators == 3) {
                    kept = p + 1;
                    break;
                }
            }
        }
        if (separators == 3)
            text += L"...\\";
        text += kept;
        text += L"\"";
        if (!location.GetLineText().IsEmpty()) {
            text += L" Line=";
            text += location.GetLineText();
        }
    }
    text += L" ]";
    return text;
}

STR_NoThrow<wchar_t> FormatLogLine(const wchar_t* text)
{
    Platform::DateTime now;
    Platform::GetDateTime(now, true);
    // The calendar fields follow struct tm: years count from 1900 and months from 0, so tm_year
    // 124 with tm_mon 0 prints as 2024-01.
    STR_NoThrow<wchar_t> line =
        Format(L"%4i-%02i-%02i %02i:%02i:%02i.%03u ", now.m_calendar.tm_year + 1900,
               now.m_calendar.tm_mon + 1, now.m_calendar.tm_mday, now.m_calendar.tm_hour,
               now.m_calendar.tm_min, now.m_calendar.tm_sec, now.m_milliseconds);
    line += Format(L"(0x%04llx) | ", static_cast<unsigned long long>(Platform::GetCurrentThreadNumber()));
    line += text;
    return line;
}

// ---- Posting ----

namespace {

// The body is appended as finished text and not formatted again. The newline is added here, so
// messages passed to the Log functions need none.
void PostText(EnumLogMsgType type, const wchar_t* prefix, const STR_NoThrow<wchar_t>& body)
{
    STR_NoThrow<wchar_t> text(prefix);
    text += body;
    text += L"\n";
    LogMsgManager::PostMessage(type, text.CStr());
}

void PostFormatted(EnumLogMsgType type, const wchar_t* prefix, const wchar_t* format, va_list args)
{
    PostText(type, prefix, FormatV(format, args));
}

} // namespace

void LogDebug(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    PostFormatted(kLogMsgType_Debug, nullptr, format, args);
    va_end(args);
}

void LogInfo(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    PostFormatted(kLogMsgType_Info, nullptr, format, args);
    va_end(args);
}

void LogWarning(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    PostFormatted(kLogMsgType_Warning, L"Warning: ", format, args);
    va_end(args);
}

void LogError(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    PostFormatted(kLogMsgType_Error, L"Error: ", format, args);
    va_end(args);
}

// Takes a va_list so that the variadic functions for error objects, errno and system codes can
// share it. An empty format logs the error alone.
void LogErrorV(const UniversalError& error, const wchar_t* format, va_list args)
{
    STR_NoThrow<wchar_t> lead;
    if (format != nullptr && *format != L'\0')
        lead = FormatV(format, args);
    PostText(kLogMsgType_Error, L"Error: ", FormatErrorText(error, lead.IsEmpty() ? nullptr : lead.CStr()));
}

void LogError(const UniversalError& error, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    LogErrorV(error, format, args);
    va_end(args);
}

void LogErrnoError(const wchar_t* format, ...)
{
    // Read first, because formatting the message may call library functions that change errno.
    const StandardError error(errno, nullptr);
    va_list args;
    va_start(args, format);
    LogErrorV(error, format, args);
    va_end(args);
}

void LogSystemError(int code, const wchar_t* format, ...)
{
    const Platform::SystemError_Cpp error(code, "");
    va_list args;
    va_start(args, format);
    LogErrorV(error, format, args);
    va_end(args);
}

void LogInternalError(const wchar_t* text, const SourceLocation& location)
{
    STR_NoThrow<wchar_t> message(L"Internal Error: ");
    message += text;
    message += L" ";
    message += FormatLocationText(location);
    message += L"\n";
    LogMsgManager::PostMessage(kLogMsgType_InternalError, message.CStr());
}

// Returns false for action 1 and true for action 2; with other values it does not return. The
// message is posted before the action is asked for, so handlers have it even if the process ends
// here.
bool Assert(const wchar_t* expression, const SourceLocation& location)
{
    STR_NoThrow<wchar_t> message(L"Assertion failed: ");
    message += expression;
    message += L" ";
    message += FormatLocationText(location);
    message += L"\n";
    LogMsgManager::PostMessage(kLogMsgType_Assertion, message.CStr());
    switch (Platform::GetAssertAction(expression, location)) {
    case 1:
        return false;
    case 2:
        return true;
    default:
        // Posted before the abort because std::abort ends the process without unwinding or running
        // destructors.
        LogMsgManager::PostMessage(kLogMsgType_Assertion, L"Aborting the application\n");
        std::abort();
    }
}

namespace Detail {
bool AssertCallbackBound(const wchar_t* expression, const wchar_t* file, unsigned line)
{
    return Assert(expression, SourceLocation(file, line, L""));
}
} // namespace Detail

// ---- Registry ----

LogMsgManager::LogMsgManager() : m_pEntries(new Entries()), m_postDepth(0), m_purgePending(false)
{
}

LogMsgManager::~LogMsgManager()
{
    delete m_pEntries;
}

void LogMsgManager::PostMessage(EnumLogMsgType type, const wchar_t* text)
{
    // Built before the mutex is taken, so the time is that of the call and not of the end of a
    // wait for other threads.
    const STR_NoThrow<wchar_t> line = FormatLogLine(text);
    try {
        Platform::Mutex_Cpp& mutex = GetLogMutex();
        // Locked by hand and not with ScopedLock, because PostMessageIntern can come back without
        // the mutex, and then it must not be unlocked.
        mutex.Lock(Platform::kInfiniteTimeout);
        bool locked = true;
        if (g_pLogMsgManager != nullptr)
            locked = g_pLogMsgManager->PostMessageIntern(type, line.CStr());
        if (locked)
            mutex.Unlock();
    } catch (...) {
        // The log mutex could not be taken: the message is lost, the caller goes on.
    }
}

// Called with the log mutex held; returns whether it still is (false only when taking it back
// after a handler failed, in which case the post depth stays raised and purges stay deferred).
bool LogMsgManager::PostMessageIntern(EnumLogMsgType type, const wchar_t* line)
{
    Platform::Mutex_Cpp& mutex = GetLogMutex();
    // Counts the posts in progress, nested ones and those of other threads included. While it is
    // above 0 no entry is erased, so the list iterators stay valid.
    ++m_postDepth;
    bool locked = true;
    try {
        std::list<Entry>& list = m_pEntries->m_list;
        // A handler added during the walk goes to the end of the list, so this same post can still
        // reach it.
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->m_removed)
                continue;
            // The entry stays listed (removal only marks it while a post runs), so its handler
            // lives while the mutex is released for the call.
            mutex.Unlock();
            locked = false;
            if (!it->m_handler.IsNull()) {
                try {
                    it->m_handler(type, line);
                } catch (...) {
                    Platform::OutputDebugText(L"Ignoring exception thrown by LogMsgHandler");
                }
            }
            // Needed before the loop reads the next entry, since other threads may change the
            // list.
            mutex.Lock(Platform::kInfiniteTimeout);
            locked = true;
        }
    } catch (const std::exception& exception) {
        Platform::OutputDebugText(
            FormatErrorText(StdExceptionError(exception), L"Ignoring exception thrown in PostMessageIntern").CStr());
        // Locks only if the mutex was lost: it is recursive, so a second lock would need a second
        // unlock. The walk is not resumed, and later handlers miss this message.
        if (!locked) {
            try {
                mutex.Lock(Platform::kInfiniteTimeout);
                locked = true;
            } catch (...) {
                return false;
            }
        }
    }
    --m_postDepth;
    if (m_purgePending && m_postDepth == 0) {
        // Cleared first, because PurgeHandlers may delete this object. If a nested post ends at
        // depth 1, the purge waits for the outer one.
        m_purgePending = false;
        PurgeHandlers(); // may delete this manager
    }
    return true;
}

// Also finds entries marked as removed, which AddHandler relies on to revive them. The pointer is
// good only while the log mutex is held.
LogMsgManager::Entry* LogMsgManager::FindEntry(const LogMsgHandler& handler)
{
    for (Entry& entry : m_pEntries->m_list) {
        if (entry.m_handler == handler)
            return &entry;
    }
    return nullptr;
}

// Requires the log mutex and a post depth of 0. Callers must not touch the manager afterwards.
void LogMsgManager::PurgeHandlers()
{
    m_pEntries->m_list.remove_if([](const Entry& entry) { return entry.m_removed; });
    if (m_pEntries->m_list.empty()) {
        g_pLogMsgManager = nullptr;
        delete this;
    }
}

void LogMsgManager::AddHandler(const LogMsgHandler& handler)
{
    Platform::ScopedLock lock(GetLogMutex());
    if (g_pLogMsgManager == nullptr)
        g_pLogMsgManager = new LogMsgManager();
    Entry* entry = g_pLogMsgManager->FindEntry(handler);
    if (entry != nullptr) {
        // A handler is listed once however often it is added. A revived entry keeps its old place,
        // and a purge still pending passes over it.
        entry->m_removed = false;
        return;
    }
    try {
        g_pLogMsgManager->m_pEntries->m_list.push_back(Entry{handler, false});
    } catch (...) {
        // Do not leave an empty manager behind.
        if (g_pLogMsgManager->m_pEntries->m_list.empty() && g_pLogMsgManager->m_postDepth == 0) {
            // Reached only at depth 0, since a running post would still be using the manager.
            delete g_pLogMsgManager;
            g_pLogMsgManager = nullptr;
        }
        throw;
    }
}

// An unknown handler is ignored. A call already begun on another thread may still be running when
// this returns, so what the handler uses must outlive that call.
void LogMsgManager::RemoveHandler(const LogMsgHandler& handler)
{
    Platform::ScopedLock lock(GetLogMutex());
    if (g_pLogMsgManager == nullptr)
        return;
    Entry* entry = g_pLogMsgManager->FindEntry(handler);
    if (entry == nullptr)
        return;
    entry->m_removed = true;
    if (g_pLogMsgManager->m_postDepth == 0)
        g_pLogMsgManager->PurgeHandlers();
    else
        g_pLogMsgManager->m_purgePending = true;
}

// Returns -1 without a manager. Entries marked but not yet purged are counted.
int LogMsgManager::GetEntryCountForTest()
{
    Platform::ScopedLock lock(GetLogMutex());
    if (g_pLogMsgManager == nullptr)
        return -1;
    return static_cast<int>(g_pLogMsgManager->m_pEntries->m_list.size());
}

} // namespace Universal
} // namespace Ovrel
