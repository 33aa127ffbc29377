// Small operating-system services: wall-clock and monotonic time, sleeping, byte swapping, wide path
// texts, UTF-8 <-> wide conversion, files by wide path, error-number texts and the assertion hooks.
#pragma once

#include "OvrelUniversalError.h"
#include "OvrelUniversalString.h"

#include <cstddef>
#include <cstdio>
#include <ctime>

namespace Ovrel {
namespace Universal {
class SourceLocation;
}

namespace Platform {

// None of these keeps state; every function may run on any number of threads at once.

// ---- Time ----

// One reading of the system clock: seconds since 1970-01-01 00:00:00 UTC, the milliseconds of the
// current second (0 to 999), and the C library's calendar fields for those seconds.
struct DateTime {
    s64 m_seconds;
    u32 m_milliseconds;
    std::tm m_calendar;
};

// Fills out in local time (localTime true) or UTC.
void GetDateTime(DateTime& out, bool localTime);
// Milliseconds / microseconds of the monotonic clock (origin arbitrary, never goes back).
u64 GetTickCountMs();
u64 GetTickCountUs();
// Sleeps ms milliseconds (0 returns at once); an interrupting signal does not shorten the sleep.
void Sleep(u32 ms);

// ---- Byte order ----

constexpr u16 ByteSwap16(u16 value)
{
    return static_cast<u16>((value >> 8) | (value << 8));
}
constexpr u32 ByteSwap32(u32 value)
{
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}
constexpr u64 ByteSwap64(u64 value)
{
    return (static_cast<u64>(ByteSwap32(static_cast<u32>(value))) << 32) |
           ByteSwap32(static_cast<u32>(value >> 32));
}

// ---- Paths (wide text; a null result stands for an empty one; out may alias the input) ----

// "/".
const wchar_t* GetPathSeparator();
// The path ends with the separator; false for a null path.
bool PathEndsWithSeparator(const wchar_t* path);
// The path with the separator appended unless it already ends with it; empty for an empty path.
void AddTrailingPathSeparator(Universal::STR_NoThrow<wchar_t>& out, const wchar_t* path);
// The path without one trailing separator.
void RemoveTrailingPathSeparator(Universal::STR_NoThrow<wchar_t>& out, const wchar_t* path);
// directory + separator (unless the directory is empty or ends with one) + name.
void CombinePath(Universal::STR_NoThrow<wchar_t>& out, const wchar_t* directory, const wchar_t* name);
// Splits a path (trailing separator removed first) at its last separator: a/b/c/ gives a/b and c,
// /file gives an empty directory and file, name gives name and no file name. fileName may be null.
void SplitPath(Universal::STR_NoThrow<wchar_t>& directory, const wchar_t* path,
               Universal::STR_NoThrow<wchar_t>* fileName);

// ---- Text conversion (UTF-8 and UTF-32 wchar_t whatever encoding is passed) ----

// Text that is not valid UTF-8 logs the warning "Failed to convert UTF-8 string into wchar_t,
// since it contains non-valid characters" and gives a null result; a multi-byte sequence cut off
// by the end of the text is dropped. A byte-order mark is kept. Null or empty text: null result.
void NarrowToWide(Universal::STR_NoThrow<wchar_t>& out, const char* text,
                  Universal::EnumTextEncoding encoding);
// Wide text to UTF-8; a value that is no Unicode scalar value becomes U+FFFD. Null or empty text:
// null result.
void WideToNarrow(Universal::STR_NoThrow<char>& out, const wchar_t* text,
                  Universal::EnumTextEncoding encoding);

namespace Detail {
enum EnumUtf8Step {
    kUtf8Step_End,       // the text ends here (NUL)
    kUtf8Step_CodePoint, // one code point of length bytes
    kUtf8Step_Invalid,   // length bytes (at least 1) form no valid sequence
    kUtf8Step_Truncated  // a valid beginning of length bytes cut off by the end of the text
};
// Decodes the UTF-8 sequence at text (NUL-terminated; reads no byte past the NUL). Invalid input
// is reported as its maximal ill-formed subpart, so that the next step starts at the first byte
// that may begin a new sequence.
EnumUtf8Step DecodeUtf8Step(const char* text, std::size_t& length, char32_t& codePoint);
} // namespace Detail

// ---- Files and errors ----

// Opens the file with fopen after converting both texts to UTF-8; null on failure.
FILE* FileOpen(const wchar_t* path, const wchar_t* mode);
// The C library's text for the error number, as wide text.
void GetErrnoText(Universal::STR_NoThrow<wchar_t>& out, int code);

// An operating-system error code: source 0, source name the code in decimal, code the code, text
// the narrow text converted to wide.
class SystemError_Cpp : public Universal::UniversalError {
public:
    SystemError_Cpp(int code, const char* text, const wchar_t* extraText = nullptr);

    Universal::STR_NoThrow<wchar_t> GetText(bool forDisplay) const override;
    unsigned GetSource() const override;
    Universal::STR_NoThrow<wchar_t> GetSourceName() const override;
    unsigned GetCode() const override;

private:
    int m_code;
    Universal::STR_NoThrow<char> m_text;
};

// ---- Hooks ----

// Asked after a failed assertion: 1 end the process, 2 go on. Always 1 on this platform.
int GetAssertAction(const wchar_t* expression, const Universal::SourceLocation& location);
// Debug output of the log bus (texts of the exceptions it swallows); discarded on this platform.
void OutputDebugText(const wchar_t* text);

} // namespace Platform
} // namespace Ovrel
