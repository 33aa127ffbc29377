// System utilities: clocks, sleeping, byte swapping, wide paths, UTF-8 conversion, files, error
// texts and the assertion hooks.

#include "LogCapture.h"
#include "OvrelPlatformGeneral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace Ovrel {
namespace Platform {
namespace {

using WString = Universal::STR_NoThrow<wchar_t>;
using NString = Universal::STR_NoThrow<char>;

TEST(TimeTest, DateTimeMillisecondsStayBelow1000) {
  for (int i = 0; i < 2000; ++i) {
    DateTime now{};
    // Alternates between local time (even i) and UTC (odd i), so both paths are sampled 1000
    // times.
    GetDateTime(now, i % 2 == 0);
    ASSERT_LT(now.m_milliseconds, 1000u);
  }
}

// The seconds of the system's real-time clock. Not std::time: it may read a coarser clock that
// lags the fine one by a tick, so that it still shows the last second when the fine one has moved on.
std::time_t RealTimeSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(TimeTest, DateTimeCalendarMatchesTheSeconds) {
  DateTime utc{};
  // The two clock readings bracket the call, so the check holds even when the second changes in
  // between: before <= m_seconds <= after.
  const std::time_t before = RealTimeSeconds();
  GetDateTime(utc, false);
  const std::time_t after = RealTimeSeconds();
  EXPECT_GE(utc.m_seconds, static_cast<s64>(before));
  EXPECT_LE(utc.m_seconds, static_cast<s64>(after));
  std::tm expected{};
  // The expected calendar is computed from the seconds the call returned, not from a new clock
  // reading. Both halves of the result must therefore describe the same instant, whatever the time
  // is now.
  const std::time_t seconds = static_cast<std::time_t>(utc.m_seconds);
  gmtime_r(&seconds, &expected);
  EXPECT_EQ(expected.tm_year, utc.m_calendar.tm_year);
  EXPECT_EQ(expected.tm_yday, utc.m_calendar.tm_yday);
  EXPECT_EQ(expected.tm_hour, utc.m_calendar.tm_hour);
  EXPECT_EQ(expected.tm_min, utc.m_calendar.tm_min);
  EXPECT_EQ(expected.tm_sec, utc.m_calendar.tm_sec);

  DateTime local{};
  GetDateTime(local, true);
  std::tm expectedLocal{};
  const std::time_t localSeconds = static_cast<std::time_t>(local.m_seconds);
  localtime_r(&localSeconds, &expectedLocal);
  EXPECT_EQ(expectedLocal.tm_hour, local.m_calendar.tm_hour);
  // The offset from UTC is compared too, since it shows that the calendar was made for the local
  // zone.
  EXPECT_EQ(expectedLocal.tm_gmtoff, local.m_calendar.tm_gmtoff);
}

TEST(TimeTest, TickCountsAreMonotonicAndAgree) {
  const u64 ms1 = GetTickCountMs();
  const u64 us = GetTickCountUs();
  const u64 ms2 = GetTickCountMs();
  EXPECT_LE(ms1, ms2);
  // The microseconds are cut down to whole milliseconds before comparing: 5999 becomes 5. The
  // order ms1 <= us / 1000 <= ms2 then holds only if both functions count from the same starting
  // point.
  EXPECT_LE(ms1, us / 1000);
  EXPECT_LE(us / 1000, ms2);
  u64 previous = GetTickCountUs();
  for (int i = 0; i < 1000; ++i) {
    const u64 next = GetTickCountUs();
    // Equal neighbours are allowed, because two readings may fall within the same microsecond.
    ASSERT_GE(next, previous);
    previous = next;
  }
}

TEST(SleepTest, ZeroReturnsAtOnceAndOtherValuesLast) {
  u64 start = GetTickCountUs();
  Sleep(0);
  // The bound is 20 ms rather than nearly nothing, which leaves room for the scheduler.
  EXPECT_LT(GetTickCountUs() - start, 20000u);
  start = GetTickCountMs();
  Sleep(30);
  // Only the lower bound is checked, since a sleep may last longer on a busy machine. Cutting both
  // readings to whole milliseconds does no harm: 10.9 to 40.9 still gives 40 - 10 = 30.
  EXPECT_GE(GetTickCountMs() - start, 30u);
}

// Global because a signal handler receives nothing but the signal number. It has to be lock-free:
// a handler that waited for a lock held by the thread it interrupted would hang.
std::atomic<int> g_signalsHandled{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");

void CountSignal(int) { ++g_signalsHandled; }

// Signals keep arriving while the sleep runs; it still lasts its whole time. A loaded machine may
// leave the sender no turn within one sleep: such a sleep proves nothing and is taken again.
TEST(SleepTest, SignalsDoNotShortenIt) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: nanosleep reports EINTR
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

  // Taken here, on the test's own thread. Inside the lambda, pthread_self would name the
  // interrupter, and the signals would miss the sleep.
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  // Ends the retries on a machine that never lets the sender run; the last check of the test then
  // fails instead of passing without proof.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int handledDuringASleep = 0;
  while (handledDuringASleep < 2 && std::chrono::steady_clock::now() < deadline) {
    // Reset for each attempt, so signals from an earlier sleep do not count. With one signal about
    // every 3 ms, a 50 ms sleep can see some 16 of them; 2 are enough.
    g_signalsHandled = 0;
    const u64 start = GetTickCountMs();
    Sleep(50);
    const u64 elapsed = GetTickCountMs() - start;
    handledDuringASleep = g_signalsHandled.load();
    EXPECT_GE(elapsed, 50u) << "after " << handledDuringASleep << " signals";
  }
  // The order matters: the sender must have ended before the old handler returns, because the
  // default action of SIGUSR1 ends the process.
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(handledDuringASleep, 2);
}

TEST(ByteSwapTest, ReversesTheBytes) {
  EXPECT_EQ(0x0100007Fu, ByteSwap32(0x7F000001u));
  EXPECT_EQ(0x3412u, ByteSwap16(0x1234u));
  EXPECT_EQ(0x0807060504030201ull, ByteSwap64(0x0102030405060708ull));
  // Swapping twice gives the value back: DEADBEEF becomes EFBEADDE and then DEADBEEF again.
  EXPECT_EQ(0xDEADBEEFu, ByteSwap32(ByteSwap32(0xDEADBEEFu)));
}

struct PathCase {
  const wchar_t* in;
  const wchar_t* expected;
};

TEST(PathTest, TrailingSeparators) {
  EXPECT_STREQ(L"/", GetPathSeparator());
  EXPECT_FALSE(PathEndsWithSeparator(nullptr));
  EXPECT_FALSE(PathEndsWithSeparator(L""));
  EXPECT_FALSE(PathEndsWithSeparator(L"dir"));
  EXPECT_TRUE(PathEndsWithSeparator(L"dir/"));
  EXPECT_TRUE(PathEndsWithSeparator(L"/"));

  // Null and empty paths stay empty. Adding a separator to them would turn "no directory" into the
  // root.
  const PathCase added[] = {{L"dir", L"dir/"}, {L"dir/", L"dir/"}, {L"", L""}, {nullptr, L""}, {L"/", L"/"}};
  for (const PathCase& c : added) {
    // The old text shows that the output is overwritten even when the result is empty.
    WString out(L"old");
    AddTrailingPathSeparator(out, c.in);
    EXPECT_STREQ(c.expected, out.CStr()) << (c.in ? c.in : L"(null)");
  }
  // Just one separator is removed, so "dir//" keeps its first one, and the root "/" becomes empty.
  const PathCase removed[] = {{L"dir//", L"dir/"}, {L"dir/", L"dir"}, {L"dir", L"dir"}, {L"/", L""}, {L"", L""}};
  for (const PathCase& c : removed) {
    WString out(L"old");
    RemoveTrailingPathSeparator(out, c.in);
    EXPECT_STREQ(c.expected, out.CStr()) << c.in;
  }
}

TEST(PathTest, Combine) {
  struct Case {
    const wchar_t* directory;
    const wchar_t* name;
    const wchar_t* expected;
  };
  // A separator is put in only when both parts have text and the directory does not already end
  // with one. An empty or null part leaves the other unchanged.
  const Case cases[] = {
      {L"dir", L"f.bin", L"dir/f.bin"}, {L"dir/", L"f.bin", L"dir/f.bin"}, {L"", L"f.bin", L"f.bin"},
      {nullptr, L"f.bin", L"f.bin"},   {L"dir", L"", L"dir"},              {L"dir", nullptr, L"dir"},
      {L"/", L"etc", L"/etc"},
  };
  for (const Case& c : cases) {
    WString out;
    CombinePath(out, c.directory, c.name);
    EXPECT_STREQ(c.expected, out.CStr()) << (c.directory ? c.directory : L"(null)");
  }
}

TEST(PathTest, Split) {
  struct Case {
    const wchar_t* path;
    const wchar_t* directory;
    const wchar_t* name;
  };
  // One trailing separator is ignored, then the path is cut at the last one left: "a/b/c/" gives
  // "a/b" and "c", "x//y" gives "x/" and "y". Without a separator the whole text is the directory
  // and the name is empty. "/file" gives an empty directory, so CombinePath would not restore the
  // leading slash.
  const Case cases[] = {
      {L"a/b/c/", L"a/b", L"c"}, {L"/file", L"", L"file"}, {L"name", L"name", L""},
      {L"a/b.txt", L"a", L"b.txt"}, {L"", L"", L""},      {L"x//y", L"x/", L"y"},
  };
  for (const Case& c : cases) {
    WString directory(L"old");
    WString name(L"old");
    SplitPath(directory, c.path, &name);
    EXPECT_STREQ(c.directory, directory.CStr()) << c.path;
    EXPECT_STREQ(c.name, name.CStr()) << c.path;
    // The name output is optional; a null pointer must not change the directory result.
    WString only;
    SplitPath(only, c.path, nullptr);
    EXPECT_STREQ(c.directory, only.CStr()) << c.path;
  }
}

// Results may be written into the string the input comes from.
TEST(PathTest, OutputMayBeTheInput) {
  // Each call reads from the buffer of the string it writes to. A function that cleared or
  // released its output before it had finished reading would fail here.
  WString path(L"some/long/enough/directory/name/");
  RemoveTrailingPathSeparator(path, path.CStr());
  EXPECT_STREQ(L"some/long/enough/directory/name", path.CStr());
  AddTrailingPathSeparator(path, path.CStr());
  EXPECT_STREQ(L"some/long/enough/directory/name/", path.CStr());
  CombinePath(path, path.CStr(), L"file.txt");
  EXPECT_STREQ(L"some/long/enough/directory/name/file.txt", path.CStr());
  WString name;
  SplitPath(path, path.CStr(), &name);
  EXPECT_STREQ(L"some/long/enough/directory/name", path.CStr());
  EXPECT_STREQ(L"file.txt", name.CStr());
  // Now the input lies in the name output. "file.txt" has no separator, so it moves to path and
  // name becomes null.
  SplitPath(path, name.CStr(), &name);
  EXPECT_STREQ(L"file.txt", path.CStr());
  EXPECT_TRUE(name.IsNull());
}

TEST(Utf8ConversionTest, ValidText) {
  struct Case {
    const char* utf8;
    const wchar_t* wide;
  };
  // On Linux a wchar_t holds a whole code point, so the four bytes of U+1F600 become one element,
  // not a surrogate pair.
  const Case cases[] = {
      {"\xC3\xA9", L"\u00E9"},
      {"plain", L"plain"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", L"\u20AC\U0001F600"},
      {"\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
      {"\xEF\xBB\xBFx", L"\uFEFFx"}, // a byte-order mark stays
      {"ab\xC3", L"ab"},             // a sequence cut off by the end is dropped
      {"ab\xF0\x9F\x98", L"ab"},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    WString wide;
    NarrowToWide(wide, c.utf8, Universal::kTextEncoding_Utf8);
    EXPECT_STREQ(c.wide, wide.CStr()) << c.utf8;
  }
  // A sequence cut off at the end is dropped silently, unlike the invalid bytes in the next test,
  // which are logged.
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
  // When nothing is left to convert, the output becomes null and loses its old text. "\xC3"
  // belongs here because it is only the start of a sequence.
  for (const char* empty : {static_cast<const char*>(nullptr), "", "\xC3"}) {
    WString wide(L"old");
    NarrowToWide(wide, empty, Universal::kTextEncoding_Utf16LE);
    EXPECT_TRUE(wide.IsNull());
  }
}

TEST(Utf8ConversionTest, InvalidTextGivesNullAndOneWarning) {
  // One case for each kind of error: a byte UTF-8 never uses, a stray continuation byte, an
  // overlong form, an encoded surrogate, a value above U+10FFFF, a lead byte followed by an
  // ordinary character, and a five-byte form.
  const char* const cases[] = {"\xFF", "a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3(x", "\xF8\x88\x80\x80\x80"};
  for (const char* text : cases) {
    // A new capture for each text, so the one warning counted below belongs to this text alone.
    LogCapture capture;
    WString wide(L"old");
    NarrowToWide(wide, text, Universal::kTextEncoding_Utf8);
    EXPECT_TRUE(wide.IsNull()) << text;
    EXPECT_EQ(1u, capture.Count(L"| Warning: Failed to convert UTF-8 string into wchar_t, since it contains "
                                L"non-valid characters\n"))
        << capture.Dump();
    EXPECT_EQ(1u, capture.Lines().size());
  }
}

TEST(Utf8ConversionTest, WideToUtf8) {
  struct Case {
    const wchar_t* wide;
    const char* utf8;
  };
  // The second text sits on the length limits: U+07FF is the last to take two bytes, U+0800 and
  // U+FFFF are the first and last with three, and U+10000 is the first with four.
  const Case cases[] = {
      {L"\u00E9", "\xC3\xA9"},
      {L"a\u07FF\u0800\uFFFF\U00010000", "a\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    NString narrow;
    WideToNarrow(narrow, c.wide, Universal::kTextEncoding_Utf8);
    EXPECT_STREQ(c.utf8, narrow.CStr());
  }
  // A surrogate and a value above U+10FFFF have no UTF-8 form. Each becomes U+FFFD (EF BF BD) and
  // the rest of the text is kept, whereas the opposite direction gives up the whole text.
  const wchar_t noScalar[] = {L'x', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
  NString narrow;
  WideToNarrow(narrow, noScalar, Universal::kTextEncoding_Utf8);
  EXPECT_STREQ("x\xEF\xBF\xBD\xEF\xBF\xBD", narrow.CStr());
  WideToNarrow(narrow, L"", Universal::kTextEncoding_Utf8);
  EXPECT_TRUE(narrow.IsNull());
  WideToNarrow(narrow, nullptr, Universal::kTextEncoding_Utf8);
  EXPECT_TRUE(narrow.IsNull());
}

TEST(FileOpenTest, OpensByWidePath) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char directory[] = "/tmp/ovrel-general-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(directory));
  const WString wideDirectory = Universal::ToWideString(directory, Universal::kTextEncoding_Utf8);
  WString path;
  CombinePath(path, wideDirectory.CStr(), L"B\u00FCcher \u20AC.txt");

  FILE* file = FileOpen(path.CStr(), L"wb");
  ASSERT_NE(nullptr, file);
  std::fputs("content", file);
  std::fclose(file);

  // Opening the file by its UTF-8 bytes proves which name FileOpen really created. The literal is
  // split after \xBC because the c that follows is a hex digit and would be read as part of the
  // escape.
  const std::string narrowPath = std::string(directory) + "/B\xC3\xBC" "cher \xE2\x82\xAC.txt";
  file = std::fopen(narrowPath.c_str(), "rb");
  ASSERT_NE(nullptr, file);
  // Zero-filled and longer than the 7 bytes read, so the text is terminated for the comparison
  // below.
  char buffer[16] = {};
  EXPECT_EQ(7u, std::fread(buffer, 1, sizeof(buffer), file));
  std::fclose(file);
  EXPECT_STREQ("content", buffer);

  EXPECT_EQ(nullptr, FileOpen(L"/nonexistent-dir-for-ovrel/file", L"rb"));
  EXPECT_EQ(nullptr, FileOpen(nullptr, L"rb"));
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(narrowPath.c_str());
  rmdir(directory);
}

TEST(ErrorTextTest, ErrnoAndSystemErrors) {
  WString text;
  GetErrnoText(text, ENOENT);
  // The expected text is taken from strerror, as its wording depends on the C library and locale.
  EXPECT_STREQ(Universal::ToWideString(std::strerror(ENOENT), Universal::kTextEncoding_Utf8).CStr(), text.CStr());

  const SystemError_Cpp error(-19, "no device", L"extra");
  EXPECT_EQ(0u, error.GetSource());
  EXPECT_STREQ(L"-19", error.GetSourceName().CStr());
  // The code is returned unsigned, so -19 wraps to 4294967277 with 32-bit integers, while the
  // source name keeps the signed form "-19".
  EXPECT_EQ(static_cast<unsigned>(-19), error.GetCode());
  EXPECT_STREQ(L"no device", error.GetText(false).CStr());
  EXPECT_STREQ(L"extra", error.GetExtraText().CStr());
  EXPECT_TRUE(SystemError_Cpp(5, "").GetText(false).IsEmpty());
}

TEST(HooksTest, AssertActionAndDebugOutput) {
  EXPECT_EQ(1, GetAssertAction(L"x", Universal::SourceLocation(L"f", 1, L"")));
  // Debug output has no result to check; these calls only have to return, for a null text too.
  OutputDebugText(L"discarded");
  OutputDebugText(nullptr);
}

} // namespace
} // namespace Platform
} // namespace Ovrel
