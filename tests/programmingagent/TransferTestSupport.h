// What the download and upload tests share: a failure taken apart into its error id and text, a
// scratch directory, files read back, and a wait object that a helper thread signals on a condition.
#pragma once

#include "ProgrammingAgentRig.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace Ovrel {
namespace Vyx {
namespace Testing {

struct Failure {
    u32 id = 0;
    std::wstring text; // the error's extra text
};

inline std::wstring ExtraText(const Universal::UniversalError& error)
{
    const Universal::STR_NoThrow<wchar_t> text = error.GetExtraText();
    return text.IsEmpty() ? std::wstring() : std::wstring(text.CStr());
}

// The ModuleError the call threw; none when it returned.
template <class Call> std::optional<Failure> FailureOf(Call&& call)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        return Failure{error.GetModuleErrorId(), ExtraText(error)};
    }
    return std::nullopt;
}

inline std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

class ScratchDirectory {
public:
    ScratchDirectory()
    {
        char pattern[] = "/tmp/vyx-ch1-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~ScratchDirectory()
    {
        for (const std::string& file : m_files)
            std::remove(file.c_str());
        rmdir(m_path.c_str());
    }
    std::string File(const std::string& name)
    {
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

inline std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

inline std::optional<std::vector<u8>> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An abort object of the caller, set by a helper thread once the condition holds (checked with the
// bound of WaitUntil); joined when it goes.
class SignalWhen {
public:
    explicit SignalWhen(std::function<bool()> condition)
        : m_thread([this, condition] {
              if (WaitUntil(condition))
                  m_event.Set();
          })
    {
    }
    ~SignalWhen() { m_thread.join(); }
    Platform::EventCondition_Cpp* Event() { return &m_event; }

private:
    Platform::EventCondition_Cpp m_event;
    std::thread m_thread;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
