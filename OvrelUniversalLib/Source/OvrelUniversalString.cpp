// Wide formatting, text conversion, trimming and byte-order marks.

#include "OvrelUniversalString.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

namespace Ovrel {
namespace Universal {

namespace {

constexpr wchar_t kReplacementCharacter = 0xFFFD;

// The text being formatted: grows by doubling from 128 characters, never beyond
// kMaxFormattedLength characters and the terminator. Any failure is sticky.
class WideBuilder {
public:
    WideBuilder() = default;
    WideBuilder(const WideBuilder&) = delete;
    WideBuilder& operator=(const WideBuilder&) = delete;
    ~WideBuilder() { delete[] m_pText; }

    bool Failed() const { return m_failed; }
    // After this Reserve refuses all further text, so later appends do nothing and Detach returns
    // null. Callers can therefore append without checking each step.
    void Fail() { m_failed = true; }
    std::size_t GetLength() const { return m_length; }

    // The text must not lie inside this builder's own buffer, since Reserve may free that buffer
    // before the copy is made.
    void Append(const wchar_t* text, std::size_t count)
    {
        if (count == 0 || !Reserve(count))
            return;
        std::wmemcpy(m_pText + m_length, text, count);
        m_length += count;
    }
    void AppendRepeated(wchar_t character, std::size_t count)
    {
        if (count == 0 || !Reserve(count))
            return;
        std::wmemset(m_pText + m_length, character, count);
        m_length += count;
    }
    void Append(wchar_t character) { AppendRepeated(character, 1); }

    // The finished text (allocated even when empty), or null after a failure.
    wchar_t* Detach()
    {
        // Reserve(0) still asks for one character, the terminator, so a builder that received no
        // text allocates its first buffer here.
        if (m_failed || !Reserve(0))
            return nullptr;
        m_pText[m_length] = L'\0';
        wchar_t* text = m_pText;
        // Ownership passes to the caller, and the null keeps the destructor from freeing the text.
        // The builder is finished after this: its length and capacity still describe the buffer it
        // gave away.
        m_pText = nullptr;
        return text;
    }

private:
    // Room for count more characters and the terminator.
    bool Reserve(std::size_t count)
    {
        if (m_failed)
            return false;
        // Comparing with the room left, not with a sum, avoids overflow for a huge count. The
        // subtraction cannot wrap because m_length never passes the limit.
        if (count > kMaxFormattedLength - m_length) {
            m_failed = true;
            return false;
        }
        const std::size_t needed = m_length + count + 1;
        if (needed <= m_capacity)
            return true;
        // With 100 characters held and 200 more wanted, needed is 301 and the capacity goes 128,
        // 256, 512. The cap below still leaves enough room, as needed is at most the limit plus
        // one.
        std::size_t capacity = m_capacity == 0 ? 128 : m_capacity;
        while (capacity < needed)
            capacity *= 2;
        if (capacity > kMaxFormattedLength + 1)
            capacity = kMaxFormattedLength + 1;
        // The old buffer is released only after the new one exists and holds the text, so a failed
        // allocation leaves the builder consistent for its destructor.
        wchar_t* grown = new (std::nothrow) wchar_t[capacity];
        if (grown == nullptr) {
            m_failed = true;
            return false;
        }
        if (m_length != 0)
            std::wmemcpy(grown, m_pText, m_length);
        delete[] m_pText;
        m_pText = grown;
        m_capacity = capacity;
        return true;
    }

    wchar_t* m_pText = nullptr;
    std::size_t m_length = 0;
    std::size_t m_capacity = 0;
    bool m_failed = false;
};

// The argument list being consumed; a wrapper so that helpers may take va_arg from it.
struct ArgList {
    // On some platforms va_list is an array type that decays to a pointer when passed as a
    // parameter; inside a struct it can be passed by reference everywhere.
    va_list m_args;
};

enum EnumLength { kLength_None, kLength_hh, kLength_h, kLength_l, kLength_ll, kLength_j, kLength_z,
                  kLength_t, kLength_L };

// One conversion specification, with * widths and precisions already taken from the arguments.
struct ConversionSpec {
    std::wstring m_flags;
    // Kept beside the '-' in m_flags because strings are padded by AppendPadded, while numbers
    // leave alignment to the C library, which reads the flags.
    bool m_leftAlign = false;
    long m_width = -1;     // -1: none
    long m_precision = -1; // -1: none
    EnumLength m_length = kLength_None;
    const wchar_t* m_lengthText = L"";
    wchar_t m_conversion = L'\0';
};

// Reads decimal digits; a number beyond every possible text length is clamped (it then fails to
// fit when used).
long ReadNumber(const wchar_t*& p)
{
    long value = 0;
    while (*p >= L'0' && *p <= L'9') {
        // Once the value passes the bound it stops growing, but the remaining digits are still
        // consumed so that parsing resumes after the number.
        if (value <= static_cast<long>(kMaxFormattedLength) + 1)
            value = value * 10 + (*p - L'0');
        ++p;
    }
    return value;
}

// Parses the specification after '%'. Returns false for a malformed or unsupported one (positional
// arguments, a missing conversion character).
bool ParseSpec(const wchar_t*& p, ArgList& args, ConversionSpec& spec)
{
    // The test for the terminator is needed because wcschr also finds the terminating null of the
    // flag list. As '0' is a flag, "%05d" yields the flag '0' and the width 5.
    while (*p != L'\0' && std::wcschr(L"-+ #0'I", *p) != nullptr) {
        if (*p == L'-')
            spec.m_leftAlign = true;
        spec.m_flags += *p;
        ++p;
    }
    if (*p == L'*') {
        // Stars take their arguments in the order width, precision, value. A negative width means
        // left alignment: -8 becomes the flag '-' and the width 8.
        const int width = va_arg(args.m_args, int);
        ++p;
        if (width < 0) {
            spec.m_leftAlign = true;
            spec.m_flags += L'-';
            spec.m_width = -static_cast<long>(width);
        } else {
            spec.m_width = width;
        }
    } else if (*p >= L'0' && *p <= L'9') {
        spec.m_width = ReadNumber(p);
        if (*p == L'$')
            return false;
    }
    if (*p == L'.') {
        ++p;
        if (*p == L'*') {
            const int precision = va_arg(args.m_args, int);
            ++p;
            // A negative precision from the arguments counts as none given, whereas a '.' without
            // digits reads as 0, so "%.s" prints no characters.
            spec.m_precision = precision < 0 ? -1 : precision;
        } else {
            spec.m_precision = ReadNumber(p);
        }
    }
    // The two-letter forms are tested before the one-letter ones; otherwise the second letter
    // would be taken for the conversion character. Looking at p[1] stays inside the string because
    // *p is not the terminator. The variants 'q' and 'Z' are stored as "ll" and "z".
    switch (*p) {
    case L'h':
        if (p[1] == L'h') {
            spec.m_length = kLength_hh;
            spec.m_lengthText = L"hh";
            p += 2;
        } else {
            spec.m_length = kLength_h;
            spec.m_lengthText = L"h";
            ++p;
        }
        break;
    case L'l':
        if (p[1] == L'l') {
            spec.m_length = kLength_ll;
            spec.m_lengthText = L"ll";
            p += 2;
        } else {
            spec.m_length = kLength_l;
            spec.m_lengthText = L"l";
            ++p;
        }
        break;
    case L'q':
        spec.m_length = kLength_ll;
        spec.m_lengthText = L"ll";
        ++p;
        break;
    case L'L':
        spec.m_length = kLength_L;
        spec.m_lengthText = L"L";
        ++p;
        break;
    case L'j':
        spec.m_length = kLength_j;
        spec.m_lengthText = L"j";
        ++p;
        break;
    case L'z':
    case L'Z':
        spec.m_length = kLength_z;
        spec.m_lengthText = L"z";
        ++p;
        break;
    case L't':
        spec.m_length = kLength_t;
        spec.m_lengthText = L"t";
        ++p;
        break;
    default:
        break;
    }
    if (*p == L'\0')
        return false;
    spec.m_conversion = *p++;
    return true;
}

// The specification rebuilt for the C library with a single argument.
std::wstring BuildSpecText(const ConversionSpec& spec)
{
    // Stars have become plain numbers, so the formatter needs just the value: "%*qd" with a width
    // argument of -8 turns into "%-8lld".
    std::wstring text = L"%";
    text += spec.m_flags;
    if (spec.m_width >= 0)
        text += std::to_wstring(spec.m_width);
    if (spec.m_precision >= 0) {
        text += L'.';
        text += std::to_wstring(spec.m_precision);
    }
    text += spec.m_lengthText;
    text += spec.m_conversion;
    return text;
}

// One conversion of a number, character or pointer through the C library's bounded formatter.
// A result that does not fit is retried with a larger buffer up to the length limit; a refusal
// that does not depend on the size fails the whole format.
template <class V>
void AppendScalar(WideBuilder& out, const ConversionSpec& spec, V value)
{
    std::wstring specText;
    try {
        specText = BuildSpecText(spec);
    } catch (const std::exception&) {
        out.Fail();
        return;
    }
    wchar_t local[256];
    // A negative result can mean either a buffer that is too small or a refused conversion, and
    // the two are not told apart. A number with a width of 300 fails here and succeeds in the
    // 1024-character buffer below; a refused one fails at every size and ends in Fail.
    int result = std::swprintf(local, sizeof(local) / sizeof(local[0]), specText.c_str(), value);
    if (result >= 0) {
        out.Append(local, static_cast<std::size_t>(result));
        return;
    }
    for (std::size_t size = 1024; size <= kMaxFormattedLength + 1; size *= 2) {
        wchar_t* buffer = new (std::nothrow) wchar_t[size];
        if (buffer == nullptr)
            break;
        result = std::swprintf(buffer, size, specText.c_str(), value);
        if (result >= 0)
            out.Append(buffer, static_cast<std::size_t>(result));
        // Freed before the result is examined, so both the successful return and the next round
        // leave nothing allocated.
        delete[] buffer;
        if (result >= 0)
            return;
    }
    out.Fail();
}

// Appends a converted text with the field width of the specification.
template <class Emit>
void AppendPadded(WideBuilder& out, const ConversionSpec& spec, std::size_t length, Emit emit)
{
    // The length must equal what emit appends. A width of 8 and a text of 5 give 3 spaces, before
    // or after the text; a longer text is never cut here, as the precision was applied by the
    // caller. The padding is made of spaces even with the '0' flag.
    const std::size_t width = spec.m_width > 0 ? static_cast<std::size_t>(spec.m_width) : 0;
    const std::size_t padding = width > length ? width - length : 0;
    if (!spec.m_leftAlign)
        out.AppendRepeated(L' ', padding);
    emit();
    if (spec.m_leftAlign)
        out.AppendRepeated(L' ', padding);
}

// Decodes narrow UTF-8 text into out (or only counts when out is null), at most maxCharacters
// wide characters; each ill-formed subpart becomes one U+FFFD. Returns the count.
std::size_t DecodeNarrow(const char* text, std::size_t maxCharacters, WideBuilder* out)
{
    std::size_t count = 0;
    // The limit is tested before the text is read, so a precision of 0 touches no byte of it.
    while (count < maxCharacters) {
        std::size_t length = 0;
        char32_t codePoint = 0;
        const Platform::Detail::EnumUtf8Step step = Platform::Detail::DecodeUtf8Step(text, length, codePoint);
        if (step == Platform::Detail::kUtf8Step_End)
            break;
        if (out != nullptr)
            out->Append(step == Platform::Detail::kUtf8Step_CodePoint ? static_cast<wchar_t>(codePoint)
                                                                      : kReplacementCharacter);
        ++count;
        text += length;
    }
    return count;
}

void AppendNarrowString(WideBuilder& out, const ConversionSpec& spec, const char* text)
{
    // The precision counts decoded wide characters, not bytes: "%.3s" keeps three characters
    // however many bytes each one takes. Without a precision the largest size_t stands for no
    // limit.
    const std::size_t limit = spec.m_precision >= 0 ? static_cast<std::size_t>(spec.m_precision)
                                                    : static_cast<std::size_t>(-1);
    if (text == nullptr) {
        // As the C library does: "(null)" unless the precision is too small for it.
        const wchar_t* shown = limit >= 6 ? L"(null)" : L"";
        const std::size_t length = std::wcslen(shown);
        AppendPadded(out, spec, length, [&] { out.Append(shown, length); });
        return;
    }
    // The text is decoded twice, first to count and then to append, because left padding has to be
    // written before the text and depends on its length.
    const std::size_t length = DecodeNarrow(text, limit, nullptr);
    AppendPadded(out, spec, length, [&] { DecodeNarrow(text, limit, &out); });
}

void AppendWideString(WideBuilder& out, const ConversionSpec& spec, const wchar_t* text)
{
    const std::size_t limit = spec.m_precision >= 0 ? static_cast<std::size_t>(spec.m_precision)
                                                    : static_cast<std::size_t>(-1);
    if (text == nullptr)
        text = limit >= 6 ? L"(null)" : L"";
    std::size_t length = 0;
    // The limit is checked before the character is read, so a text given with a precision needs no
    // terminator within that many characters.
    while (length < limit && text[length] != L'\0')
        ++length;
    AppendPadded(out, spec, length, [&] { out.Append(text, length); });
}

template <class Signed, class Unsigned>
void AppendInteger(WideBuilder& out, const ConversionSpec& spec, ArgList& args)
{
    // The signedness comes from the conversion character alone: d and i read the signed type,
    // while o, u, x and X read the unsigned one.
    const bool isSigned = spec.m_conversion == L'd' || spec.m_conversion == L'i';
    if (isSigned)
        AppendScalar(out, spec, static_cast<Signed>(va_arg(args.m_args, Signed)));
    else
        AppendScalar(out, spec, static_cast<Unsigned>(va_arg(args.m_args, Unsigned)));
}

// The type given to va_arg must match what the caller passed, or this and later arguments are
// misread. For h and hh an int is read and the modifier stays in the rebuilt specification, so the
// C library does the narrowing: "%hhu" with 300 prints 44.
void AppendIntegerConversion(WideBuilder& out, const ConversionSpec& spec, ArgList& args)
{
    switch (spec.m_length) {
    case kLength_l:
        AppendInteger<long, unsigned long>(out, spec, args);
        break;
    case kLength_ll:
    case kLength_L:
        AppendInteger<long long, unsigned long long>(out, spec, args);
        break;
    case kLength_j:
        AppendInteger<std::intmax_t, std::uintmax_t>(out, spec, args);
        break;
    case kLength_z:
        AppendInteger<std::ptrdiff_t, std::size_t>(out, spec, args);
        break;
    case kLength_t:
        AppendInteger<std::ptrdiff_t, std::size_t>(out, spec, args);
        break;
    default: // hh, h and none arrive promoted to int
        AppendInteger<int, unsigned int>(out, spec, args);
        break;
    }
}

// Stores the number of wide characters produced so far, padding included, and appends nothing:
// "abc%n" stores 3. The length modifier selects the pointer type, which has to match the variable
// the caller passed.
void StoreCount(const ConversionSpec& spec, ArgList& args, std::size_t count)
{
    switch (spec.m_length) {
    case kLength_hh:
        *va_arg(args.m_args, signed char*) = static_cast<signed char>(count);
        break;
    case kLength_h:
        *va_arg(args.m_args, short*) = static_cast<short>(count);
        break;
    case kLength_l:
        *va_arg(args.m_args, long*) = static_cast<long>(count);
        break;
    case kLength_ll:
    case kLength_L:
        *va_arg(args.m_args, long long*) = static_cast<long long>(count);
        break;
    case kLength_j:
        *va_arg(args.m_args, std::intmax_t*) = static_cast<std::intmax_t>(count);
        break;
    case kLength_z:
        *va_arg(args.m_args, std::size_t*) = count;
        break;
    case kLength_t:
        *va_arg(args.m_args, std::ptrdiff_t*) = static_cast<std::ptrdiff_t>(count);
        break;
    default:
        *va_arg(args.m_args, int*) = static_cast<int>(count);
        break;
    }
}

// Alternates between copying a literal run and handling one conversion, and stops at the first
// failure. For "a%5d%%" with 42 it appends "a", then "   42", then "%".
void FormatInto(WideBuilder& out, const wchar_t* format, ArgList& args)
{
    const wchar_t* p = format;
    while (*p != L'\0' && !out.Failed()) {
        const wchar_t* literal = p;
        while (*p != L'\0' && *p != L'%')
            ++p;
        out.Append(literal, static_cast<std::size_t>(p - literal));
        if (*p == L'\0')
            break;

        // Remembers the '%' so that an unknown conversion can be shown in full. Only a directly
        // doubled '%' is the escape; "%5%" is parsed as a specification and comes out unchanged.
        const wchar_t* specStart = p++;
        if (*p == L'%') {
            out.Append(L'%');
            ++p;
            continue;
        }
        ConversionSpec spec;
        bool parsed = false;
        // Storing flags can throw when memory runs out. The exception becomes a builder failure,
        // so the caller gets a null text instead.
        try {
            parsed = ParseSpec(p, args, spec);
        } catch (const std::exception&) {
            out.Fail();
            break;
        }
        // One malformed specification discards the whole text, including what was already
        // appended: "50%" gives null, not "50".
        if (!parsed) {
            out.Fail();
            break;
        }
        switch (spec.m_conversion) {
        case L'd':
        case L'i':
        case L'o':
        case L'u':
        case L'x':
        case L'X':
            AppendIntegerConversion(out, spec, args);
            break;
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G':
        case L'a':
        case L'A':
            // A float arrives promoted to double, so only the L modifier needs a different type;
            // an l changes nothing here.
            if (spec.m_length == kLength_L)
                AppendScalar(out, spec, va_arg(args.m_args, long double));
            else
                AppendScalar(out, spec, va_arg(args.m_args, double));
            break;
        case L'c':
            if (spec.m_length == kLength_l)
                AppendScalar(out, spec, static_cast<wint_t>(va_arg(args.m_args, wint_t)));
            else
                AppendScalar(out, spec, va_arg(args.m_args, int));
            break;
        case L'C':
            AppendScalar(out, spec, static_cast<wint_t>(va_arg(args.m_args, wint_t)));
            break;
        case L'p':
            AppendScalar(out, spec, va_arg(args.m_args, void*));
            break;
        // Although the format is wide, plain %s takes narrow UTF-8 text, and wide text needs %ls
        // or %S. Other length modifiers fail the format, since they name no string type.
        case L's':
            if (spec.m_length == kLength_l)
                AppendWideString(out, spec, va_arg(args.m_args, const wchar_t*));
            else if (spec.m_length == kLength_None || spec.m_length == kLength_h ||
                     spec.m_length == kLength_hh)
                AppendNarrowString(out, spec, va_arg(args.m_args, const char*));
            else
                out.Fail();
            break;
        case L'S':
            AppendWideString(out, spec, va_arg(args.m_args, const wchar_t*));
            break;
        case L'n':
            StoreCount(spec, args, out.GetLength());
            break;
        default:
            // Not a conversion of the C library's: shown as written, consuming no argument.
            out.Append(specStart, static_cast<std::size_t>(p - specStart));
            break;
        }
    }
}

} // namespace

// A null result means a null format or a failure; an empty format gives an allocated empty text.
// The arguments are read from a copy, so the caller's list is not advanced and remains the
// caller's to end.
STR_NoThrow<wchar_t> FormatV(const wchar_t* format, va_list args)
{
    STR_NoThrow<wchar_t> result;
    if (format == nullptr)
        return result;
    WideBuilder builder;
    ArgList list;
    va_copy(list.m_args, args);
    FormatInto(builder, format, list);
    va_end(list.m_args);
    result.Attach(builder.Detach());
    return result;
}

void FormatV(STR_NoThrow<wchar_t>& out, const wchar_t* format, va_list args)
{
    // Formatting finishes before out is replaced, so an argument may point into the text that out
    // holds at the time of the call.
    STR_NoThrow<wchar_t> result = FormatV(format, args);
    out = std::move(result);
}

STR_NoThrow<wchar_t> Format(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    STR_NoThrow<wchar_t> result = FormatV(format, args);
    va_end(args);
    return result;
}

STR_NoThrow<wchar_t> ToWideString(const char* text, EnumTextEncoding encoding)
{
    STR_NoThrow<wchar_t> result;
    Platform::NarrowToWide(result, text, encoding);
    return result;
}

STR_NoThrow<char> ToNarrowString(const wchar_t* text, EnumTextEncoding encoding)
{
    STR_NoThrow<char> result;
    Platform::WideToNarrow(result, text, encoding);
    return result;
}

// The caller owns the returned text. The old value of out is overwritten without being freed, so
// it must be released beforehand. Null means a null source or a failed allocation; an empty source
// yields an allocated empty string, because the conversion leaves a null there.
char*& ToNarrowString(char*& out, const wchar_t* text, EnumTextEncoding encoding)
{
    out = nullptr;
    if (text == nullptr)
        return out;
    STR_NoThrow<char> narrow;
    Platform::WideToNarrow(narrow, text, encoding);
    if (narrow.IsNull()) {
        if (*text != L'\0')
            return out; // the conversion could not be allocated
        out = new (std::nothrow) char[1];
        if (out != nullptr)
            out[0] = '\0';
        return out;
    }
    out = narrow.Detach();
    return out;
}

STR_NoThrow<char> ToUtf8String(const STR_NoThrow<wchar_t>& text)
{
    return ToNarrowString(text.CStr(), kTextEncoding_Utf8);
}

namespace {

template <class T>
bool IsBlank(T c)
{
    // Line breaks are not blanks, so a trailing newline survives and shields the blanks in front
    // of it.
    return c == static_cast<T>(' ') || c == static_cast<T>('\t');
}

template <class T>
STR_NoThrow<T> TrimText(const T* text, int mode)
{
    try {
        // Thrown inside the try so that null takes the same path as a failed allocation: the error
        // is logged and the input is handed back untrimmed, which for null is a null text.
        if (text == nullptr)
            throw std::invalid_argument("null text passed to Trim");
        std::basic_string<T> work(text);
        const auto first = std::find_if_not(work.begin(), work.end(), IsBlank<T>);
        // Blank-only and empty texts end here with a null result. Past this point at least one
        // character is not blank, so the searches below find one.
        if (first == work.end())
            return STR_NoThrow<T>();
        // For " a b" followed by a tab, mode 1 removes the leading space, mode 2 the tab, mode 4
        // every blank, giving "ab", and any other mode both ends, giving "a b".
        switch (mode) {
        case 1:
            work.erase(work.begin(), first);
            break;
        case 2:
            // The base() of the reverse iterator points just past the last non-blank character, so
            // the erase starts with the first trailing blank.
            work.erase(std::find_if_not(work.rbegin(), work.rend(), IsBlank<T>).base(), work.end());
            break;
        case 4:
            work.erase(std::remove_if(work.begin(), work.end(), IsBlank<T>), work.end());
            break;
        default:
            work.erase(std::find_if_not(work.rbegin(), work.rend(), IsBlank<T>).base(), work.end());
            // Searched again because the erase above changed the string and its iterators,
            // including first, may no longer be used.
            work.erase(work.begin(), std::find_if_not(work.begin(), work.end(), IsBlank<T>));
            break;
        }
        return STR_NoThrow<T>(work.c_str());
    } catch (const std::exception& exception) {
        LogInternalError(FormatErrorText(StdExceptionError(exception), nullptr).CStr(),
                         OVREL_SOURCE_LOCATION());
        return STR_NoThrow<T>(text);
    }
}

} // namespace

STR_NoThrow<char> Trim(const char* text, int mode)
{
    return TrimText(text, mode);
}

STR_NoThrow<wchar_t> Trim(const wchar_t* text, int mode)
{
    return TrimText(text, mode);
}

std::vector<unsigned char> GetByteOrderMark(EnumTextEncoding encoding)
{
    // The UTF-32LE mark begins with the two bytes of the UTF-16LE mark, so code that matches input
    // against these must try the longer one first. An encoding not listed gets an empty vector.
    switch (encoding) {
    case kTextEncoding_Utf8:
        return {0xEF, 0xBB, 0xBF};
    case kTextEncoding_Utf16LE:
        return {0xFF, 0xFE};
    case kTextEncoding_Utf16BE:
        return {0xFE, 0xFF};
    case kTextEncoding_Utf32LE:
        return {0xFF, 0xFE, 0x00, 0x00};
    case kTextEncoding_Utf32BE:
        return {0x00, 0x00, 0xFE, 0xFF};
    }
    return {};
}

} // namespace Universal
} // namespace Ovrel
