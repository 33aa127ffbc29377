// Wide formatting: the C library's conversions, narrow arguments read as UTF-8 under the "C"
// locale, the length limit and formatting into a string's own text.

#include "LogCapture.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalString.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <stdexcept>
#include <string>

namespace Ovrel {
namespace Universal {
namespace {

using WString = STR_NoThrow<wchar_t>;

// Exercises wide printf-style formatting into a WString, through Format and through FormatV with
// an existing string as its target. Narrow arguments are decoded as UTF-8, and bytes that don't
// decode become U+FFFD while the rest of the text is kept. A null result stands for failure,
// either a null format or a text above the length limit, and differs from an empty text. Most
// conversions are rows of a table whose lambdas run in a loop.
class FormatTest : public ::testing::Test {
protected:
  // The process starts in the "C" locale; make sure of it, since that is where the C library's
  // narrow-to-wide conversion gives up on the first non-ASCII byte.
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};

// FormatV takes a va_list, which only a variadic function can build from its arguments. The result
// goes into out, whose previous text may itself be one of the arguments.
WString FormatVInto(WString& out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(out, format, args);
  va_end(args);
  return out;
}

// Holding each call as a function lets formats with different argument types share one table. The
// name identifies the row when a check fails.
struct FormatCase {
  const char* name;
  std::function<WString()> run;
  const wchar_t* expected;
};

TEST_F(FormatTest, Conversions) {
  // Some results come from narrowing: 257 as unsigned char is 1, and 70000 as short is 70000 -
  // 65536 = 4464. A star takes its number from the arguments ahead of the value, so 4, 7 prints 7
  // in four columns. 2.25 lies exactly between two results and rounds to the even digit, 2.2.
  const FormatCase cases[] = {
      {"unsigned", [] { return Format(L"%u", 4000000000u); }, L"4000000000"},
      {"signed", [] { return Format(L"%d|%+i|%5d|%-5d|", -12, 7, 42, 42); }, L"-12|+7|   42|42   |"},
      {"hex", [] { return Format(L"(0x%04llx) %X %#x", 3ULL, 0xABCu, 255u); }, L"(0x0003) ABC 0xff"},
      {"sizes", [] { return Format(L"%hhu %hd %ld %lld %zu %jd", 257, 70000, -5L, 1LL << 40, sizeof(int), (intmax_t)-1); },
       L"1 4464 -5 1099511627776 4 -1"},
      {"star width and precision", [] { return Format(L"[%*d][%-*d][%.*f]", 4, 7, 3, 1, 2, 3.14159); },
       L"[   7][1  ][3.14]"},
      {"floating", [] { return Format(L"%.3f %e %g %.1Lf", 0.5, 1500.0, 0.0001, 2.25L); },
       L"0.500 1.500000e+03 0.0001 2.2"},
      {"wide text", [] { return Format(L"%ls|%5ls|%-4ls|%.2ls", L"\u00E9t\u00E9", L"ab", L"c", L"xyz"); },
       L"\u00E9t\u00E9|   ab|c   |xy"},
      {"wide characters", [] { return Format(L"%lc%C%c", (wint_t)0x20AC, (wint_t)0xE9, 'z'); }, L"\u20AC\u00E9z"},
      {"null texts", [] { return Format(L"%ls %hs", (const wchar_t*)nullptr, (const char*)nullptr); },
       L"(null) (null)"},
      {"percent", [] { return Format(L"100%% %u%%", 5u); }, L"100% 5%"},
      {"no conversion", [] { return Format(L"plain text"); }, L"plain text"},
      {"count", [] {
         // %n stores the number of characters written so far, 3 after "abc". Starting at -1 makes
         // a missed store visible in the text.
         int count = -1;
         WString s = Format(L"abc%n|", &count);
         s += Format(L"%d", count);
         return s;
       },
       L"abc|3"},
  };
  for (const FormatCase& c : cases)
    EXPECT_STREQ(c.expected, c.run().CStr()) << c.name;
}

// Narrow arguments are UTF-8 whatever the locale; the rest of the line survives bad bytes.
TEST_F(FormatTest, NarrowArgumentsAreReadAsUtf8) {
  LogCapture capture;
  // A cut sequence such as E2 82 gives a single U+FFFD, while C0 AF gives two and the encoded
  // surrogate three. Width and precision count decoded characters, not bytes: the two bytes C3 A9
  // are one character, so %4hs adds three spaces.
  const FormatCase cases[] = {
      {"two-byte", [] { return Format(L"<%hs>", "caf\xC3\xA9"); }, L"<caf\u00E9>"},
      {"s without h", [] { return Format(L"<%s>", "\xE2\x82\xAC 5"); }, L"<\u20AC 5>"},
      {"four-byte", [] { return Format(L"%hs", "\xF0\x9F\x98\x80!"); }, L"\U0001F600!"},
      {"mixed with wide", [] { return Format(L"%ls=%hs;%u", L"k\u00FC", "v\xC3\xBC", 9u); }, L"k\u00FC=v\u00FC;9"},
      {"invalid byte", [] { return Format(L"[%hs]", "a\xFF" "b"); }, L"[a\uFFFDb]"},
      {"lone continuation", [] { return Format(L"[%hs]", "\x80x"); }, L"[\uFFFDx]"},
      {"overlong", [] { return Format(L"[%hs]", "\xC0\xAF"); }, L"[\uFFFD\uFFFD]"},
      {"surrogate", [] { return Format(L"[%hs]", "\xED\xA0\x80z"); }, L"[\uFFFD\uFFFD\uFFFDz]"},
      {"cut sequence", [] { return Format(L"[%hs]", "\xE2\x82x"); }, L"[\uFFFDx]"},
      {"cut at the end", [] { return Format(L"[%hs]", "ab\xC3"); }, L"[ab\uFFFD]"},
      {"precision counts characters", [] { return Format(L"[%.2hs]", "\xC3\xA9\xC3\xA8x"); }, L"[\u00E9\u00E8]"},
      {"width counts characters", [] { return Format(L"[%4hs][%-3hs]", "\xC3\xA9", "\xC3\xA9"); },
       L"[   \u00E9][\u00E9  ]"},
  };
  for (const FormatCase& c : cases)
    EXPECT_STREQ(c.expected, c.run().CStr()) << c.name;
  // Bad bytes are replaced without a log line.
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

// A precision bounds what is read of a narrow argument: the bytes need no terminator.
TEST_F(FormatTest, PrecisionReadsNoFurtherThanNeeded) {
  // The array has no terminating null, so reading on past the two characters asked for could leave
  // it.
  const char bytes[3] = {'a', 'b', 'c'};
  EXPECT_STREQ(L"ab", Format(L"%.2hs", bytes).CStr());
}

TEST_F(FormatTest, StdExceptionTextIsReadAsUtf8) {
  // The literal is split because b and e are hex digits and would otherwise become part of the
  // \xBC escape.
  const StdExceptionError error(std::runtime_error("Fehler: Datei \xC3\xBC" "ber"));
  EXPECT_STREQ(L"Fehler: Datei \u00FCber", error.GetText(false).CStr());
  const StdExceptionError bad(std::runtime_error("x\xFFy"));
  EXPECT_STREQ(L"x\uFFFDy", bad.GetText(false).CStr());
}

TEST_F(FormatTest, NullAndEmptyResults) {
  // Null and empty are kept apart, so a caller can tell a failed format from a text that is empty.
  EXPECT_TRUE(Format(nullptr).IsNull());
  const WString empty = Format(L"");
  EXPECT_FALSE(empty.IsNull());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(Format(L"%ls", L"").IsNull());
}

TEST_F(FormatTest, ResultsUpTo65535CharactersFit) {
  // One text exactly at the limit and one a single character above it. The longer one gives null,
  // not a shortened text.
  const std::wstring longest(kMaxFormattedLength, L'x');
  const std::wstring tooLong(kMaxFormattedLength + 1, L'x');

  const WString fits = Format(L"%ls", longest.c_str());
  ASSERT_FALSE(fits.IsNull());
  EXPECT_EQ(kMaxFormattedLength, fits.GetLength());
  EXPECT_TRUE(Format(L"%ls", tooLong.c_str()).IsNull());

  // Padding counts towards the limit like any other character.
  EXPECT_EQ(kMaxFormattedLength, Format(L"%*d", 65535, 1).GetLength());
  EXPECT_TRUE(Format(L"%*d", 65536, 1).IsNull());
  // 65534 columns and one character make 65535, which fits. With the two characters of "ab" it
  // would be 65536, so the next result is null.
  EXPECT_EQ(kMaxFormattedLength, Format(L"%65534d%c", 1, 'z').GetLength());
  EXPECT_TRUE(Format(L"%65534d%hs", 1, "ab").IsNull());
  // 65534 narrow characters leave room for one more from the format itself, but not for two.
  const std::string narrow(kMaxFormattedLength - 1, 'n');
  EXPECT_EQ(kMaxFormattedLength, Format(L"%hs\u00E9", narrow.c_str()).GetLength());
  EXPECT_TRUE(Format(L"%hs\u00E9\u00E9", narrow.c_str()).IsNull());
}

// The formatted text is built before the old one is freed, so an argument may point into it.
TEST_F(FormatTest, FormattingIntoAStringFromItsOwnText) {
  WString s(L"first part of a text long enough to span a few allocator words");
  FormatVInto(s, L"%ls!", s.CStr());
  EXPECT_STREQ(L"first part of a text long enough to span a few allocator words!", s.CStr());
  // Offset 6 skips "first ", so the argument points into the middle of the text being replaced.
  FormatVInto(s, L"<%ls>", s.CStr() + 6);
  EXPECT_STREQ(L"<part of a text long enough to span a few allocator words!>", s.CStr());

  // A failed format still leaves the string null.
  const std::wstring tooLong(kMaxFormattedLength + 1, L'x');
  FormatVInto(s, L"%ls", tooLong.c_str());
  EXPECT_TRUE(s.IsNull());
  // Gives the string a text again, so that the null below can only come from the null format.
  FormatVInto(s, L"kept");
  FormatVInto(s, nullptr);
  EXPECT_TRUE(s.IsNull());
}

} // namespace
} // namespace Universal
} // namespace Ovrel
