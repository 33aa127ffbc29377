// STR_NoThrow ownership rules, conversions, trimming and byte-order marks.

#include "LogCapture.h"
#include "OvrelUniversalString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace Ovrel {
namespace Universal {
namespace {

using WString = STR_NoThrow<wchar_t>;
using NString = STR_NoThrow<char>;

// Empty and null input both leave the string null, with no difference afterwards. CStr still
// returns a readable empty text, so callers need no null check.
TEST(StrNoThrowTest, EmptyTextsStayNullButReadAsEmpty) {
  const WString fromEmpty(L"");
  const WString fromNull(static_cast<const wchar_t*>(nullptr));
  const NString narrow("");
  for (const WString* s : {&fromEmpty, &fromNull}) {
    EXPECT_TRUE(s->IsNull());
    ASSERT_NE(nullptr, s->CStr());
    EXPECT_STREQ(L"", s->CStr());
    EXPECT_EQ(0u, s->GetLength());
  }
  EXPECT_TRUE(narrow.IsNull());
  EXPECT_STREQ("", narrow.CStr());

  WString copy(fromEmpty);
  EXPECT_TRUE(copy.IsNull());
  WString assigned(L"x");
  assigned = fromNull;
  EXPECT_TRUE(assigned.IsNull());
}

TEST(StrNoThrowTest, CopiesAreIndependent) {
  WString original(L"text");
  WString copy(original);
  EXPECT_NE(original.CStr(), copy.CStr());
  original = L"other";
  EXPECT_STREQ(L"text", copy.CStr());
  EXPECT_STREQ(L"other", original.CStr());
}

TEST(StrNoThrowTest, AssigningItsOwnPointerKeepsTheText) {
  WString s(L"keep me");
  const wchar_t* held = s.CStr();
  // The source is the string's own array. Freeing it first would lose the text; the array is kept
  // as it is, shown by the unchanged address.
  s = held;
  EXPECT_EQ(held, s.CStr());
  EXPECT_STREQ(L"keep me", s.CStr());
  s = s;
  EXPECT_STREQ(L"keep me", s.CStr());
}

// The new text is built before the old one is freed: a source inside the string's own text must
// not be read after it was freed (the freed block's first bytes are reused by the allocator).
TEST(StrNoThrowTest, AssigningATextInsideItsOwnTextCopiesBeforeFreeing) {
  WString wide(L"abcdefghijklmnopqrstuvwxyz");
  // The source points one character into the array that is about to be replaced.
  wide = std::wcschr(wide.CStr(), L'b');
  EXPECT_STREQ(L"bcdefghijklmnopqrstuvwxyz", wide.CStr());

  NString narrow("0123456789abcdefghijklmnopqrstuvwxyz");
  narrow = std::strchr(narrow.CStr(), '2');
  EXPECT_STREQ("23456789abcdefghijklmnopqrstuvwxyz", narrow.CStr());
}

TEST(StrNoThrowTest, Appending) {
  WString s;
  s += L"";
  EXPECT_TRUE(s.IsNull());
  s += static_cast<const wchar_t*>(nullptr);
  EXPECT_TRUE(s.IsNull());
  s += L"ab";
  EXPECT_STREQ(L"ab", s.CStr());
  // An empty append leaves the array where it is, so a pointer taken earlier stays valid.
  const wchar_t* before = s.CStr();
  s += L"";
  EXPECT_EQ(before, s.CStr());
  s += WString(L"cd");
  EXPECT_STREQ(L"abcd", s.CStr());
  // Appending its own text reads it before the old array goes.
  s += s.CStr();
  EXPECT_STREQ(L"abcdabcd", s.CStr());
  // Offset 6 of the 8 characters abcdabcd is cd, which makes 10 characters.
  s += s.CStr() + 6;
  EXPECT_STREQ(L"abcdabcdcd", s.CStr());
  EXPECT_EQ(10u, s.GetLength());
}

TEST(StrNoThrowTest, MoveAndDetachHandOverTheArray) {
  WString s(L"moved");
  const wchar_t* held = s.CStr();
  WString target(std::move(s));
  EXPECT_EQ(held, target.CStr());
  EXPECT_TRUE(s.IsNull());
  // From here the caller owns the array; Attach gives it back, and without that it would leak.
  wchar_t* raw = target.Detach();
  EXPECT_EQ(held, raw);
  EXPECT_TRUE(target.IsNull());
  target.Attach(raw);
  EXPECT_STREQ(L"moved", target.CStr());
}

TEST(TextConversionTest, Utf8RoundTrip) {
  // The literal is split before the e because a hex escape takes in every hex digit that follows,
  // and e is one. The text has characters of one, two, three and four bytes in UTF-8.
  const char* utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  const WString wide = ToWideString(utf8, kTextEncoding_Utf8);
  EXPECT_STREQ(L"Gr\u00FC\u00DFe \u20AC \U0001F600", wide.CStr());
  EXPECT_STREQ(utf8, ToNarrowString(wide.CStr(), kTextEncoding_Utf8).CStr());
  EXPECT_STREQ(utf8, ToUtf8String(wide).CStr());
  EXPECT_TRUE(ToUtf8String(WString()).IsNull());
}

TEST(TextConversionTest, InvalidUtf8GivesNullAndAWarning) {
  LogCapture capture;
  // The byte 0xFF occurs nowhere in UTF-8. The valid start is not returned either: the result is
  // null as a whole.
  EXPECT_TRUE(ToWideString("ok \xFF", kTextEncoding_Utf8).IsNull());
  EXPECT_EQ(1u, capture.Count(L"Warning: Failed to convert UTF-8 string into wchar_t, since it contains "
                              L"non-valid characters\n"));
}

TEST(TextConversionTest, NarrowCopyForTheCaller) {
  // No allocation returns this address, so an attempt to free the old value would show.
  char* out = reinterpret_cast<char*>(1); // not freed: the previous value belongs to the caller
  ToNarrowString(out, L"caf\u00E9", kTextEncoding_Utf8);
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("caf\xC3\xA9", out);
  delete[] out;

  // Empty text gives an allocated empty array that the caller must free, unlike STR_NoThrow, which
  // stays null; only null text gives a null pointer.
  ToNarrowString(out, L"", kTextEncoding_Utf8);
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("", out);
  delete[] out;

  EXPECT_EQ(nullptr, ToNarrowString(out, nullptr, kTextEncoding_Utf8));
  EXPECT_EQ(nullptr, out);
}

struct TrimCase {
  int mode;
  const char* expected; // null: a null string
};

TEST(TrimTest, ModesOnNarrowAndWideText) {
  // Mode 1 trims the front, 2 the end and 3 both; 4 also removes the blank inside. Here 0 and 7
  // act like 3.
  const TrimCase cases[] = {
      {3, "a b"}, {1, "a b\t"}, {2, "  a b"}, {4, "ab"}, {0, "a b"}, {7, "a b"},
  };
  for (const TrimCase& c : cases) {
    const NString narrow = Trim("  a b\t", c.mode);
    EXPECT_STREQ(c.expected, narrow.CStr()) << "mode " << c.mode;
    const WString wide = Trim(L"  a b\t", c.mode);
    // The narrow expectation is converted, so one table serves both overloads.
    EXPECT_STREQ(ToWideString(c.expected, kTextEncoding_Utf8).CStr(), wide.CStr()) << "mode " << c.mode;
  }
  for (int mode : {1, 2, 3, 4}) {
    EXPECT_TRUE(Trim(" \t \t", mode).IsNull()) << mode;
    EXPECT_TRUE(Trim(L"\t  ", mode).IsNull()) << mode;
    EXPECT_TRUE(Trim("", mode).IsNull()) << mode;
  }
  EXPECT_STREQ("x", Trim("x", 3).CStr());
}

// A null text is checked before any standard string is built from it.
TEST(TrimTest, NullTextGivesNullAfterAnInternalErrorReport) {
  LogCapture capture;
  EXPECT_TRUE(Trim(static_cast<const char*>(nullptr), 3).IsNull());
  EXPECT_TRUE(Trim(static_cast<const wchar_t*>(nullptr), 1).IsNull());
  // The exception text depends on the standard library and the line number on the source, so both
  // are left open in the pattern.
  const std::wregex report(
      LR"(\| Internal Error: \(3#0\) Standard exception: .+ \[ File="\.\.\.\\OvrelUniversalLib/Source/OvrelUniversalString\.cpp" Line=\d+ \]\n$)");
  EXPECT_EQ(2u, capture.Count(report)) << capture.Dump();
  EXPECT_EQ(2u, capture.CountType(kLogMsgType_InternalError));
}

TEST(ByteOrderMarkTest, EveryEncoding) {
  using Bytes = std::vector<unsigned char>;
  EXPECT_EQ((Bytes{0xEF, 0xBB, 0xBF}), GetByteOrderMark(kTextEncoding_Utf8));
  EXPECT_EQ((Bytes{0xFF, 0xFE}), GetByteOrderMark(kTextEncoding_Utf16LE));
  EXPECT_EQ((Bytes{0xFE, 0xFF}), GetByteOrderMark(kTextEncoding_Utf16BE));
  // This mark starts with the two bytes of the UTF-16LE one, so code that detects an encoding by
  // its mark has to try the longer one first.
  EXPECT_EQ((Bytes{0xFF, 0xFE, 0x00, 0x00}), GetByteOrderMark(kTextEncoding_Utf32LE));
  EXPECT_EQ((Bytes{0x00, 0x00, 0xFE, 0xFF}), GetByteOrderMark(kTextEncoding_Utf32BE));
  EXPECT_TRUE(GetByteOrderMark(static_cast<EnumTextEncoding>(0x1002)).empty());
}

} // namespace
} // namespace Universal
} // namespace Ovrel
