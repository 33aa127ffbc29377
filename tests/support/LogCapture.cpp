// Records the log bus's lines for tests.

#include "LogCapture.h"

#include "OvrelUniversalString.h"

namespace Ovrel {

// Collects log lines from the bus in a vector that tests query from their own thread. The
// constructor registers OnLogMessage as the handler, which appends each line and wakes the
// waiters; the counting and waiting methods share one scan over the stored lines. One mutex guards
// the vector, and the destructor takes the handler off the bus before the members go.
constexpr std::chrono::milliseconds LogCapture::kDefaultWait;

LogCapture::LogCapture()
    : m_handler(Universal::MemberFunctionObject2<LogCapture, void, Universal::EnumLogMsgType, const wchar_t*>(
          this, &LogCapture::OnLogMessage))
{
    // Registered in the body, when the mutex and the vector already exist, since a line may arrive
    // on another thread right away.
    Universal::LogMsgManager::AddHandler(m_handler);
}

LogCapture::~LogCapture()
{
    Universal::LogMsgManager::RemoveHandler(m_handler);
}

void LogCapture::OnLogMessage(Universal::EnumLogMsgType type, const wchar_t* line)
{
    // Notified under the lock: a waiter that sees its line may go on to destroy the capture as soon
    // as it can take the lock again, and the logging thread must be done with it by then.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null line is stored as empty text, because a std::wstring must not be built from a null
    // pointer.
    m_lines.push_back(CapturedLogLine{type, line != nullptr ? line : L""});
    m_changed.notify_all();
}

std::vector<CapturedLogLine> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

// The caller must hold m_mutex; taking it here would lock a non-recursive mutex twice.
template <class Match>
std::size_t LogCapture::CountLocked(const Match& match) const
{
    std::size_t count = 0;
    for (const CapturedLogLine& line : m_lines) {
        if (match(line))
            ++count;
    }
    return count;
}

std::size_t LogCapture::Count(const std::wstring& substring) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked([&](const CapturedLogLine& line) { return line.m_text.find(substring) != std::wstring::npos; });
}

std::size_t LogCapture::Count(const std::wregex& pattern) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked([&](const CapturedLogLine& line) { return std::regex_search(line.m_text, pattern); });
}

std::size_t LogCapture::CountType(Universal::EnumLogMsgType type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked([&](const CapturedLogLine& line) { return line.m_type == type; });
}

// Lines stored before the call count too: with two matches present and count 3, it waits for one
// more, and with count 1 it returns at once. Clear first to wait for new lines only.
bool LogCapture::WaitFor(const std::wstring& substring, std::chrono::milliseconds timeout, std::size_t count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return CountLocked([&](const CapturedLogLine& line) {
                   return line.m_text.find(substring) != std::wstring::npos;
               }) >= count;
    });
}

bool LogCapture::WaitFor(const std::wregex& pattern, std::chrono::milliseconds timeout, std::size_t count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return CountLocked([&](const CapturedLogLine& line) { return std::regex_search(line.m_text, pattern); }) >=
               count;
    });
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

std::string LogCapture::Dump() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    // No separator is added, as the stored lines carry their own newline.
    for (const CapturedLogLine& line : m_lines)
        text += Universal::ToNarrowString(line.m_text.c_str(), Universal::kTextEncoding_Utf8).CStr();
    return text;
}

} // namespace Ovrel
