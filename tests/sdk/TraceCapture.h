// Records the lines that reach the SDK layer's trace printer, with their levels, for the tests of
// one process; installs itself on construction and restores the default printer on destruction.
#pragma once

#include "AmbrelTrace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

struct TraceLine {
    int level;
    std::string text;
};

inline bool operator==(const TraceLine& a, const TraceLine& b)
{
    return a.level == b.level && a.text == b.text;
}

inline void PrintTo(const TraceLine& line, std::ostream* os)
{
    *os << line.level << " \"" << line.text << "\"";
}

class TraceCapture {
public:
    TraceCapture()
    {
        Lines().clear();
        AmbrelTrace::SetPrinter(&TraceCapture::Print);
    }
    ~TraceCapture()
    {
        AmbrelTrace::SetPrinter(&Ovrel::AmbrelC::DefaultMessagePrinter);
        AmbrelTrace::SetPg13(false);
        AmbrelError::mTraceLevel = 1;
    }

    std::vector<TraceLine> Take()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<TraceLine> lines;
        lines.swap(Lines());
        return lines;
    }

private:
    static void Print(int level, const char* format, va_list arguments)
    {
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, arguments);
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back({level, buffer});
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<TraceLine>& Lines()
    {
        static std::vector<TraceLine> lines;
        return lines;
    }
};
