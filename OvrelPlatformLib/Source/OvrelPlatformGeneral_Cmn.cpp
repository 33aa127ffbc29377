// Time, sleeping, wide paths, UTF-8 conversion, files, error texts and the assertion hooks.

#include "OvrelPlatformGeneral.h"

#include "OvrelUniversalLogMsg.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <time.h>

namespace Ovrel {
namespace Platform {

using Universal::STR_NoThrow;

namespace {

// Text results go to out parameters as nothrow strings, so running out of memory mostly shows as
// an empty result rather than an exception. The path functions build their result in a local
// string and assign it last, which lets the input point into the output. The two text converters
// empty their output before reading, so there the input must be separate storage. File opening
// passes through the wide-to-narrow converter, errno texts and system error texts through the
// narrow-to-wide one, which walks its input with the UTF-8 step decoder. The functions share no
// mutable state and need no order of calls.
constexpr wchar_t kPathSeparator[] = L"/";
constexpr char32_t kReplacementCharacter = 0xFFFD;

// A string holding the first count characters of text (null for 0 or a failed allocation).
STR_NoThrow<wchar_t> CopyPrefix(const wchar_t* text, std::size_t count)
{
    STR_NoThrow<wchar_t> result;
    if (count == 0)
        return result;
    wchar_t* copy = new (std::nothrow) wchar_t[count + 1];
    if (copy != nullptr) {
        std::wmemcpy(copy, text, count);
        copy[count] = L'\0';
    }
    result.Attach(copy);
    return result;
}

std::size_t WideLength(const wchar_t* text)
{
    return text != nullptr ? std::wcslen(text) : 0;
}

// strerror_r comes in two forms; both are handled.
inline const char* PickErrnoText(int result, const char* buffer)
{
    // The XSI form returns a status and fills the buffer, so the buffer counts only when the
    // status is 0.
    return result == 0 ? buffer : nullptr;
}
inline const char* PickErrnoText(const char* result, const char*)
{
    // The GNU form may return a static string and leave the buffer untouched, so the returned
    // pointer is the one to use. Overload resolution on the return type picks the form at compile
    // time.
    return result;
}

} // namespace

// ---- Time ----

void GetDateTime(DateTime& out, bool localTime)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    out.m_seconds = static_cast<s64>(now.tv_sec);
    // Division truncates, so 999,999,999 ns gives 999 and the field never reaches 1000.
    out.m_milliseconds = static_cast<u32>(now.tv_nsec / 1000000);
    std::memset(&out.m_calendar, 0, sizeof(out.m_calendar));
    const time_t seconds = now.tv_sec;
    if (localTime)
        localtime_r(&seconds, &out.m_calendar);
    else
        gmtime_r(&seconds, &out.m_calendar);
}

namespace {
// This clock does not jump when the wall clock is set, so differences of the tick counts measure
// elapsed time; the values are no calendar time.
u64 MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000000000u + static_cast<u64>(now.tv_nsec);
}
} // namespace

u64 GetTickCountMs()
{
    return MonotonicNanoseconds() / 1000000u;
}

u64 GetTickCountUs()
{
    return MonotonicNanoseconds() / 1000u;
}

void Sleep(u32 ms)
{
    if (ms == 0)
        return;
    timespec request{};
    request.tv_sec = static_cast<time_t>(ms / 1000);
    // nanosleep refuses a nanosecond part of a full second or more, hence the split: 1500 ms
    // becomes 1 s and 500,000,000 ns.
    request.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR)
            break;
        // A signal ended the sleep early. Going on with the time left, not the full request, keeps
        // repeated signals from stretching the sleep.
        request = remaining;
    }
}

// ---- Paths ----

const wchar_t* GetPathSeparator()
{
    return kPathSeparator;
}

bool PathEndsWithSeparator(const wchar_t* path)
{
    const std::size_t nPath = WideLength(path);
    const std::size_t nSep = WideLength(kPathSeparator);
    // The length tests come first, so the pointer arithmetic cannot step before the start of a
    // short path. A null path has length 0 and answers false.
    return nPath >= nSep && nPath != 0 && std::wcscmp(path + nPath - nSep, kPathSeparator) == 0;
}

void AddTrailingPathSeparator(STR_NoThrow<wchar_t>& out, const wchar_t* path)
{
    STR_NoThrow<wchar_t> result(path);
    // An empty path stays empty; adding a separator would turn it into the root directory.
    if (!result.IsEmpty() && !PathEndsWithSeparator(path))
        result += kPathSeparator;
    out = std::move(result);
}

void RemoveTrailingPathSeparator(STR_NoThrow<wchar_t>& out, const wchar_t* path)
{
    if (!PathEndsWithSeparator(path)) {
        out = STR_NoThrow<wchar_t>(path);
        return;
    }
    const std::size_t nPath = WideLength(path);
    const std::size_t nSep = WideLength(kPathSeparator);
    OVREL_ASSERT(nPath >= nSep);
    // Just one separator goes: "a//" becomes "a/", and "/" becomes an empty string.
    out = CopyPrefix(path, nPath - nSep);
}

void CombinePath(STR_NoThrow<wchar_t>& out, const wchar_t* directory, const wchar_t* name)
{
    STR_NoThrow<wchar_t> result(directory);
    // An empty name adds nothing, not even a separator.
    if (name != nullptr && *name != L'\0') {
        // With an empty directory the name stands alone and stays relative. Both "a" and "a/"
        // combined with "b" give "a/b".
        if (!result.IsEmpty() && !PathEndsWithSeparator(directory))
            result += kPathSeparator;
        result += name;
    }
    out = std::move(result);
}

void SplitPath(STR_NoThrow<wchar_t>& directory, const wchar_t* path, STR_NoThrow<wchar_t>* fileName)
{
    // The path is copied first: it may point into either result.
    STR_NoThrow<wchar_t> whole;
    RemoveTrailingPathSeparator(whole, path);
    if (fileName != nullptr)
        *fileName = STR_NoThrow<wchar_t>();

    const wchar_t* text = whole.CStr();
    const std::size_t nSep = WideLength(kPathSeparator);
    const wchar_t* last = nullptr;
    for (const wchar_t* found = std::wcsstr(text, kPathSeparator); found != nullptr;
         found = std::wcsstr(found + nSep, kPathSeparator))
        last = found;
    // Without a separator the whole text is the directory and the file name stays empty, so "a/"
    // gives directory "a".
    if (last == nullptr) {
        directory = std::move(whole);
        return;
    }
    if (fileName != nullptr)
        *fileName = last + nSep;
    // The last separator goes to neither part: "/x/y/" gives directory "/x" and file name "y".
    directory = CopyPrefix(text, static_cast<std::size_t>(last - text));
}

// ---- Text conversion ----

namespace Detail {

// Decodes one sequence of zero-terminated text and never reads past the terminator. The length is
// set on every outcome, the code point only when one was decoded.
EnumUtf8Step DecodeUtf8Step(const char* text, std::size_t& length, char32_t& codePoint)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    const unsigned char lead = bytes[0];
    if (lead == 0) {
        length = 0;
        return kUtf8Step_End;
    }
    if (lead < 0x80) {
        length = 1;
        codePoint = lead;
        return kUtf8Step_CodePoint;
    }
    std::size_t continuation = 0;
    char32_t value = 0;
    unsigned char low = 0x80; // range of the first continuation byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        value = lead & 0x0Fu;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        value = lead & 0x07u;
        if (lead == 0xF0)
            low = 0x90; // no overlong forms
        else if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        // Stray continuation bytes, 0xC0 and 0xC1 (which could only begin overlong forms) and
        // leads from 0xF5 up end here.
        length = 1;
        return kUtf8Step_Invalid;
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
        const unsigned char byte = bytes[i];
        if (byte == 0) {
            length = i;
            return kUtf8Step_Truncated;
        }
        if (byte < low || byte > high) {
            // The offending byte is not counted, since it may itself start a sequence: E2 41 gives
            // length 1, leaving 41 to be decoded next.
            length = i;
            return kUtf8Step_Invalid;
        }
        // The narrowed range holds for the first continuation byte only.
        low = 0x80;
        high = 0xBF;
        // Each byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        value = (value << 6) | (byte & 0x3Fu);
    }
    length = continuation + 1;
    codePoint = value;
    return kUtf8Step_CodePoint;
}

} // namespace Detail

void NarrowToWide(STR_NoThrow<wchar_t>& out, const char* text, Universal::EnumTextEncoding)
{
    out = STR_NoThrow<wchar_t>();
    if (text == nullptr || *text == '\0')
        return;
    // Every code point takes at least one byte.
    const std::size_t bytes = std::strlen(text);
    wchar_t* wide = new (std::nothrow) wchar_t[bytes + 1];
    if (wide == nullptr)
        return;
    std::size_t count = 0;
    for (const char* p = text;;) {
        std::size_t length = 0;
        char32_t codePoint = 0;
        const Detail::EnumUtf8Step step = Detail::DecodeUtf8Step(p, length, codePoint);
        // A sequence cut off by the terminator counts as the end, and the characters before it are
        // kept.
        if (step == Detail::kUtf8Step_End || step == Detail::kUtf8Step_Truncated)
            break;
        // One invalid sequence discards the whole text, so the output stays empty.
        if (step == Detail::kUtf8Step_Invalid) {
            delete[] wide;
            Universal::LogWarning(
                L"Failed to convert UTF-8 string into wchar_t, since it contains non-valid characters");
            return;
        }
        wide[count++] = static_cast<wchar_t>(codePoint);
        p += length;
    }
    wide[count] = L'\0';
    // Reached when the text consists of nothing but a cut-off sequence.
    if (count == 0) {
        delete[] wide;
        return;
    }
    out.Attach(wide);
}

namespace {
// Code points that are no Unicode scalar value are written as U+FFFD.
char32_t ScalarValue(wchar_t character)
{
    // Going through the unsigned type turns a negative wchar_t into a large value, which the range
    // test then replaces.
    const char32_t value = static_cast<char32_t>(static_cast<u32>(character));
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return kReplacementCharacter;
    return value;
}

std::size_t Utf8Length(char32_t value)
{
    return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}
} // namespace

// Unlike the opposite direction, bad characters are replaced, not refused. The first pass sizes
// the buffer and the second fills it; both must use the same two helpers, or the writes could
// overrun the allocation.
void WideToNarrow(STR_NoThrow<char>& out, const wchar_t* text, Universal::EnumTextEncoding)
{
    out = STR_NoThrow<char>();
    if (text == nullptr || *text == L'\0')
        return;
    std::size_t bytes = 0;
    for (const wchar_t* p = text; *p != L'\0'; ++p)
        bytes += Utf8Length(ScalarValue(*p));
    char* narrow = new (std::nothrow) char[bytes + 1];
    if (narrow == nullptr)
        return;
    unsigned char* q = reinterpret_cast<unsigned char*>(narrow);
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        const char32_t value = ScalarValue(*p);
        switch (Utf8Length(value)) {
        case 1:
            *q++ = static_cast<unsigned char>(value);
            break;
        // Example: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
        case 2:
            *q++ = static_cast<unsigned char>(0xC0 | (value >> 6));
            *q++ = static_cast<unsigned char>(0x80 | (value & 0x3F));
            break;
        case 3:
            *q++ = static_cast<unsigned char>(0xE0 | (value >> 12));
            *q++ = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
            *q++ = static_cast<unsigned char>(0x80 | (value & 0x3F));
            break;
        default:
            *q++ = static_cast<unsigned char>(0xF0 | (value >> 18));
            *q++ = static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3F));
            *q++ = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
            *q++ = static_cast<unsigned char>(0x80 | (value & 0x3F));
            break;
        }
    }
    *q = 0;
    out.Attach(narrow);
}

// ---- Files and errors ----

FILE* FileOpen(const wchar_t* path, const wchar_t* mode)
{
    STR_NoThrow<char> narrowPath;
    STR_NoThrow<char> narrowMode;
    WideToNarrow(narrowPath, path, Universal::kTextEncoding_Utf8);
    WideToNarrow(narrowMode, mode, Universal::kTextEncoding_Utf8);
    return std::fopen(narrowPath.CStr(), narrowMode.CStr());
}

void GetErrnoText(STR_NoThrow<wchar_t>& out, int code)
{
    char buffer[256];
    buffer[0] = '\0';
    // The text may lie in the local buffer, so it is converted before returning; a null text gives
    // an empty result.
    const char* text = PickErrnoText(strerror_r(code, buffer, sizeof(buffer)), buffer);
    NarrowToWide(out, text, Universal::kTextEncoding_Utf8);
}

SystemError_Cpp::SystemError_Cpp(int code, const char* text, const wchar_t* extraText)
    : UniversalError(extraText), m_code(code), m_text(text)
{
}

STR_NoThrow<wchar_t> SystemError_Cpp::GetText(bool) const
{
    STR_NoThrow<wchar_t> text;
    NarrowToWide(text, m_text.CStr(), Universal::kTextEncoding_Utf8);
    return text;
}

unsigned SystemError_Cpp::GetSource() const
{
    return 0;
}

STR_NoThrow<wchar_t> SystemError_Cpp::GetSourceName() const
{
    return Universal::Format(L"%d", m_code);
}

unsigned SystemError_Cpp::GetCode() const
{
    // A negative code wraps: -1 reads 4294967295.
    return static_cast<unsigned>(m_code);
}

// ---- Hooks ----

int GetAssertAction(const wchar_t*, const Universal::SourceLocation&)
{
    // The answer is the same for every assertion; both arguments are ignored.
    return 1;
}

void OutputDebugText(const wchar_t*)
{
}

} // namespace Platform
} // namespace Ovrel
