// Owned NUL-terminated strings that never throw (STR_NoThrow), wide printf-style formatting,
// UTF-8 <-> wide conversion, trimming of blanks and the byte-order marks of the text encodings.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace Ovrel {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

namespace Universal {

// An owned NUL-terminated text of char or wchar_t. A null pointer is the empty text; copies and
// assignments of an empty text stay null, so every copy allocates exactly length + 1 elements.
// No operation throws: a failed allocation leaves the string null. A string is owned by one
// object and not shared between threads.
template <class T>
class STR_NoThrow {
public:
    STR_NoThrow() noexcept : m_pText(nullptr) {}
    // A copy of the text; a null or empty text gives a null string.
    STR_NoThrow(const T* text) noexcept : m_pText(Duplicate(text)) {}
    STR_NoThrow(const STR_NoThrow& other) noexcept : m_pText(Duplicate(other.m_pText)) {}
    STR_NoThrow(STR_NoThrow&& other) noexcept : m_pText(other.m_pText) { other.m_pText = nullptr; }
    ~STR_NoThrow() { delete[] m_pText; }

    // The copy is built before the old text goes, so the text may point into this string's own
    // text. Assigning the very pointer the string holds changes nothing.
    STR_NoThrow& operator=(const T* text) noexcept
    {
        if (text != m_pText) {
            T* fresh = Duplicate(text);
            delete[] m_pText;
            m_pText = fresh;
        }
        return *this;
    }
    STR_NoThrow& operator=(const STR_NoThrow& other) noexcept { return *this = other.m_pText; }
    STR_NoThrow& operator=(STR_NoThrow&& other) noexcept
    {
        if (this != &other) {
            delete[] m_pText;
            m_pText = other.m_pText;
            other.m_pText = nullptr;
        }
        return *this;
    }

    // Appends a copy of the text (which may point into this string). A null or empty text changes
    // nothing; a failed allocation frees the whole text and leaves the string null.
    STR_NoThrow& operator+=(const T* text) noexcept
    {
        if (text == nullptr || *text == T())
            return *this;
        const std::size_t held = Length(m_pText);
        const std::size_t added = Length(text);
        T* fresh = nullptr;
        if (added < std::numeric_limits<std::size_t>::max() / sizeof(T) - held - 1)
            fresh = new (std::nothrow) T[held + added + 1];
        if (fresh != nullptr) {
            std::char_traits<T>::copy(fresh, CStr(), held);
            std::char_traits<T>::copy(fresh + held, text, added);
            fresh[held + added] = T();
        }
        delete[] m_pText;
        m_pText = fresh;
        return *this;
    }
    STR_NoThrow& operator+=(const STR_NoThrow& other) noexcept { return *this += other.m_pText; }

    // The held text, or a static empty text when the string is null; never null.
    const T* CStr() const noexcept { return m_pText != nullptr ? m_pText : EmptyText(); }
    std::size_t GetLength() const noexcept { return Length(m_pText); }
    // Null and an allocated empty text both count as empty.
    bool IsEmpty() const noexcept { return m_pText == nullptr || *m_pText == T(); }
    // Only a null pointer; Format leaves an allocated empty text when it produces no characters.
    bool IsNull() const noexcept { return m_pText == nullptr; }

    // Hands the array (made with new[], possibly null) to the caller, who frees it with delete[].
    T* Detach() noexcept
    {
        T* text = m_pText;
        m_pText = nullptr;
        return text;
    }
    // Takes ownership of an array made with new[] holding a NUL-terminated text (or null).
    void Attach(T* text) noexcept
    {
        if (text != m_pText) {
            delete[] m_pText;
            m_pText = text;
        }
    }

    static std::size_t Length(const T* text) noexcept
    {
        return text != nullptr ? std::char_traits<T>::length(text) : 0;
    }

private:
    static const T* EmptyText() noexcept
    {
        static const T empty[1] = {T()};
        return empty;
    }
    static T* Duplicate(const T* text) noexcept
    {
        if (text == nullptr || *text == T())
            return nullptr;
        const std::size_t length = std::char_traits<T>::length(text);
        T* copy = new (std::nothrow) T[length + 1];
        if (copy != nullptr)
            std::char_traits<T>::copy(copy, text, length + 1);
        return copy;
    }

    T* m_pText;
};

// Text encodings: the top four bits give the width of a code unit in bytes, the low bits the byte
// order (1 little-endian, 2 big-endian). The conversions below always use UTF-8 and UTF-32 wchar_t.
enum EnumTextEncoding : u16 {
    kTextEncoding_Utf8 = 0x1001,
    kTextEncoding_Utf16LE = 0x2001,
    kTextEncoding_Utf16BE = 0x2002,
    kTextEncoding_Utf32LE = 0x4001,
    kTextEncoding_Utf32BE = 0x4002
};

// The longest text Format produces; a longer result gives a null string.
constexpr std::size_t kMaxFormattedLength = 65535;

// printf-style wide formatting with the C library's conversions (%u, %ls, %04llx, ...). Narrow
// text arguments (%hs, and %s without l) are read as UTF-8 whatever the locale: an invalid
// sequence becomes U+FFFD and the rest of the text stays. A null format, a result longer than
// kMaxFormattedLength characters, a conversion the C library refuses or a failed allocation gives
// a null string; a format that produces no characters gives an allocated empty text.
// Any thread; nothing logs.
STR_NoThrow<wchar_t> Format(const wchar_t* format, ...);
STR_NoThrow<wchar_t> FormatV(const wchar_t* format, va_list args);
// Replaces the content of out with the formatted text. The new text is built before the old one
// is freed, so arguments may point into out's own text; on failure out ends up null.
void FormatV(STR_NoThrow<wchar_t>& out, const wchar_t* format, va_list args);

// UTF-8 to wide text (Platform::NarrowToWide): invalid UTF-8 gives a null string and a warning.
STR_NoThrow<wchar_t> ToWideString(const char* text, EnumTextEncoding encoding);
// Wide text to UTF-8 (Platform::WideToNarrow). A null or empty text gives a null string.
STR_NoThrow<char> ToNarrowString(const wchar_t* text, EnumTextEncoding encoding);
// Stores in out a new[]-allocated NUL-terminated UTF-8 copy of the text (an empty text gives an
// allocated empty copy), which the caller releases with delete[]; null when the text is null or
// the copy cannot be allocated. The previous value of out is not freed. Returns out.
char*& ToNarrowString(char*& out, const wchar_t* text, EnumTextEncoding encoding);
// ToNarrowString of text.CStr() with kTextEncoding_Utf8.
STR_NoThrow<char> ToUtf8String(const STR_NoThrow<wchar_t>& text);

// Removes blanks (space and horizontal tab) by mode: 1 leading, 2 trailing, 4 leading and trailing
// and then every other blank, any other value leading and trailing. A text of blanks only gives a
// null string. A null text gives a null string after an internal-error report; any standard
// exception on the way is reported the same way and gives a copy of the untrimmed text.
STR_NoThrow<char> Trim(const char* text, int mode);
STR_NoThrow<wchar_t> Trim(const wchar_t* text, int mode);

// The byte-order mark of an encoding; no bytes for an unknown value.
std::vector<unsigned char> GetByteOrderMark(EnumTextEncoding encoding);

} // namespace Universal
} // namespace Ovrel
