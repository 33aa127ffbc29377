// Test fixture that records every finished line posted on the log bus while it lives, so that a
// test can read, count and wait for log lines.
#pragma once

#include "OvrelUniversalLogMsg.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace Ovrel {

struct CapturedLogLine {
    Universal::EnumLogMsgType m_type;
    std::wstring m_text; // the whole line: date, time, thread number, prefix, text and newline
};

// Registers its handler on the log bus in the constructor and removes it in the destructor.
// Lines may arrive on any thread; every operation is thread-safe. The bus does not wait for calls
// in progress when a handler is removed, so a test stops the threads that log before the capture
// goes.
class LogCapture {
public:
    static constexpr std::chrono::milliseconds kDefaultWait{5000};

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLogLine> Lines() const;
    // Number of lines that contain the text / in which the pattern is found.
    std::size_t Count(const std::wstring& substring) const;
    std::size_t Count(const wchar_t* substring) const { return Count(std::wstring(substring)); }
    std::size_t Count(const std::wregex& pattern) const;
    std::size_t CountType(Universal::EnumLogMsgType type) const;

    // Waits until at least count lines contain the text / match the pattern; false on time-out.
    bool WaitFor(const std::wstring& substring, std::chrono::milliseconds timeout = kDefaultWait,
                 std::size_t count = 1);
    bool WaitFor(const std::wregex& pattern, std::chrono::milliseconds timeout = kDefaultWait,
                 std::size_t count = 1);

    void Clear();
    // All lines as UTF-8, for failure messages.
    std::string Dump() const;

private:
    void OnLogMessage(Universal::EnumLogMsgType type, const wchar_t* line);
    template <class Match>
    std::size_t CountLocked(const Match& match) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CapturedLogLine> m_lines;
    Universal::LogMsgHandler m_handler;
};

} // namespace Ovrel
