// The log bus: message texts and line stamps, the handler registry (several handlers, throwing
// handlers, removal during a post, duplicates) and location texts.

#include "LogCapture.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cwchar>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace Ovrel {
namespace Universal {
namespace {

// The date, time and thread number every line starts with, for an application thread.
const std::wstring kStamp = LR"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \(0x0000\) \| )";

TEST(LogMsgTest, WithoutHandlersNothingIsCreated) {
  EXPECT_EQ(-1, LogMsgManager::GetEntryCountForTest());
  LogWarning(L"nobody listens");
  LogMsgManager::PostMessage(kLogMsgType_Info, L"raw\n");
  EXPECT_EQ(-1, LogMsgManager::GetEntryCountForTest());
}

TEST(LogMsgTest, EveryTypeWithItsPrefixAndStamp) {
  LogCapture capture;
  LogDebug(L"debug %u", 1u);
  LogInfo(L"info %ls", L"two");
  LogWarning(L"warning %hs", "three");
  LogError(L"error %d", -4);
  LogInternalError(L"internal", SourceLocation(L"a/b/c/d.cpp", 12, L""));
  EXPECT_FALSE(Assert(L"x > 0", SourceLocation(L"d.cpp", 0, L"")));
  LogWarning(L"");

  struct Expected {
    EnumLogMsgType type;
    const wchar_t* text;
  };
  const Expected expected[] = {
      {kLogMsgType_Debug, LR"(debug 1)"},
      {kLogMsgType_Info, LR"(info two)"},
      {kLogMsgType_Warning, LR"(Warning: warning three)"},
      {kLogMsgType_Error, LR"(Error: error -4)"},
      {kLogMsgType_InternalError, LR"(Internal Error: internal \[ File="\.\.\.\\b/c/d\.cpp" Line=12 \])"},
      {kLogMsgType_Assertion, LR"(Assertion failed: x > 0 \[ File="d\.cpp" \])"},
      {kLogMsgType_Warning, LR"(Warning: )"},
  };
  const std::vector<CapturedLogLine> lines = capture.Lines();
  ASSERT_EQ(std::size(expected), lines.size()) << capture.Dump();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(expected[i].type, lines[i].m_type) << i;
    EXPECT_TRUE(std::regex_match(lines[i].m_text, std::wregex(kStamp + expected[i].text + L"\n")))
        << i << ": " << capture.Dump();
  }
}

TEST(LogMsgTest, ErrorLinesFromErrorObjects) {
  LogCapture capture;
  LogError(ModuleError(kGeneralError_NotFound, L"E"), nullptr);
  LogError(ModuleError(kGeneralError_NotFound), L"looking for %ls", L"it");
  errno = EACCES;
  LogErrnoError(L"");
  LogSystemError(5, L"sys");
  EXPECT_EQ(1u, capture.Count(L"| Error: (101#206) General error: The name, item, or resource is not found. - E\n"));
  EXPECT_EQ(1u, capture.Count(L"| Error: looking for it - (101#206) General error: The name, item, or resource "
                              L"is not found.\n"));
  EXPECT_EQ(1u, capture.Count(std::wregex(L"\\| Error: \\(2#13\\) Standard error: .+\n$")));
  EXPECT_EQ(1u, capture.Count(L"| Error: sys - (0#5) 5: \n"));
}

// Stamps come from the calling thread; handlers see lines posted on other threads.
TEST(LogMsgTest, LinesFromOtherThreadsReachTheHandler) {
  LogCapture capture;
  std::thread poster([] { LogInfo(L"from a thread"); });
  ASSERT_TRUE(capture.WaitFor(std::wregex(kStamp + L"from a thread\n")));
  poster.join();
}

// A handler bound to a plain function, recording into a global.
std::atomic<int> g_functionCalls{0};
void CountingHandler(EnumLogMsgType, const wchar_t*) {
  ++g_functionCalls;
}

void ThrowingHandler(EnumLogMsgType, const wchar_t*) {
  throw std::runtime_error("handler failure");
}

TEST(LogRegistryTest, SeveralHandlersAndOneThatThrows) {
  g_functionCalls = 0;
  const LogMsgHandler throwing = PointerFunctionObject2<void, EnumLogMsgType, const wchar_t*>(&ThrowingHandler);
  LogMsgManager::AddHandler(throwing); // first in the list
  LogCapture first;
  const LogMsgHandler counting = PointerFunctionObject2<void, EnumLogMsgType, const wchar_t*>(&CountingHandler);
  LogMsgManager::AddHandler(counting);
  LogCapture second;

  LogInfo(L"to everyone");
  EXPECT_EQ(1u, first.Count(L"to everyone\n"));
  EXPECT_EQ(1u, second.Count(L"to everyone\n"));
  EXPECT_EQ(1, g_functionCalls.load());
  EXPECT_EQ(4, LogMsgManager::GetEntryCountForTest());

  LogMsgManager::RemoveHandler(throwing);
  LogMsgManager::RemoveHandler(counting);
  EXPECT_EQ(2, LogMsgManager::GetEntryCountForTest());
}

TEST(LogRegistryTest, AddingTwiceKeepsOneEntry) {
  g_functionCalls = 0;
  const LogMsgHandler counting = PointerFunctionObject2<void, EnumLogMsgType, const wchar_t*>(&CountingHandler);
  LogMsgManager::AddHandler(counting);
  // A separately built object binding the same function is the same handler.
  LogMsgManager::AddHandler(PointerFunctionObject2<void, EnumLogMsgType, const wchar_t*>(&CountingHandler));
  EXPECT_EQ(1, LogMsgManager::GetEntryCountForTest());
  LogInfo(L"once");
  EXPECT_EQ(1, g_functionCalls.load());

  // Removing it once removes it; the registry goes with its last entry and comes back on demand.
  LogMsgManager::RemoveHandler(counting);
  EXPECT_EQ(-1, LogMsgManager::GetEntryCountForTest());
  LogMsgManager::RemoveHandler(counting);
  LogInfo(L"nobody");
  EXPECT_EQ(1, g_functionCalls.load());
  LogMsgManager::AddHandler(counting);
  EXPECT_EQ(1, LogMsgManager::GetEntryCountForTest());
  LogMsgManager::RemoveHandler(counting);
}

// A handler that runs a test-provided action on each call.
class ActionHandler {
public:
  explicit ActionHandler(std::function<void(ActionHandler&, const wchar_t*)> action) : m_action(std::move(action)) {}
  LogMsgHandler Handler() {
    return MemberFunctionObject2<ActionHandler, void, EnumLogMsgType, const wchar_t*>(this, &ActionHandler::OnMessage);
  }
  int Calls() const { return m_calls; }

private:
  void OnMessage(EnumLogMsgType, const wchar_t* line) {
    ++m_calls;
    m_action(*this, line);
  }
  std::function<void(ActionHandler&, const wchar_t*)> m_action;
  std::atomic<int> m_calls{0};
};

TEST(LogRegistryTest, RemovalInsideTheHandlerIsPurgedWhenThePostEnds) {
  LogCapture capture; // listed before and after the handler
  int entriesDuringCall = 0;
  ActionHandler self([&](ActionHandler& handler, const wchar_t*) {
    LogMsgManager::RemoveHandler(handler.Handler());
    entriesDuringCall = LogMsgManager::GetEntryCountForTest();
  });
  LogMsgManager::AddHandler(self.Handler());
  LogCapture after;

  LogInfo(L"first");
  EXPECT_EQ(3, entriesDuringCall); // only marked while the post runs
  EXPECT_EQ(2, LogMsgManager::GetEntryCountForTest());
  EXPECT_EQ(1u, after.Count(L"first\n")); // the post goes on past the removed entry
  LogInfo(L"second");
  EXPECT_EQ(1, self.Calls());
  EXPECT_EQ(1u, capture.Count(L"second\n"));
}

TEST(LogRegistryTest, HandlersMayPostAndAddHandlers) {
  LogCapture capture;
  LogCapture* added = nullptr;
  ActionHandler poster([&](ActionHandler&, const wchar_t* line) {
    if (std::wcsstr(line, L"outer") != nullptr) {
      added = new LogCapture(); // appended while the post walks the list: it gets this line too
      LogInfo(L"inner");
    }
  });
  LogMsgManager::AddHandler(poster.Handler());
  LogInfo(L"outer");
  ASSERT_NE(nullptr, added);
  EXPECT_EQ(1u, capture.Count(L"outer\n"));
  EXPECT_EQ(1u, capture.Count(L"inner\n"));
  EXPECT_EQ(1u, added->Count(L"outer\n"));
  EXPECT_EQ(1u, added->Count(L"inner\n"));
  EXPECT_EQ(2, poster.Calls());
  LogMsgManager::RemoveHandler(poster.Handler());
  delete added;
}

// Posting, adding and removing from several threads at once (run under the thread sanitizer).
TEST(LogRegistryTest, ConcurrentPostsAndRegistryChanges) {
  LogCapture capture;
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        LogInfo(L"thread %d message %d", t, i);
    });
  }
  // Handlers bound to objects must outlive calls in progress on other threads, so the churn uses
  // a handler bound to a function.
  const LogMsgHandler counting = PointerFunctionObject2<void, EnumLogMsgType, const wchar_t*>(&CountingHandler);
  std::thread churn([&stop, &counting] {
    while (!stop.load()) {
      LogMsgManager::AddHandler(counting);
      LogDebug(L"churn");
      LogMsgManager::RemoveHandler(counting);
    }
  });
  for (std::thread& poster : posters)
    poster.join();
  stop = true;
  churn.join();
  EXPECT_EQ(800u, capture.Count(L" message "));
  EXPECT_EQ(1, LogMsgManager::GetEntryCountForTest());
}

TEST(LocationTextTest, Cases) {
  struct Case {
    const wchar_t* file;
    unsigned line;
    const wchar_t* function;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"", 10, L"", L""},
      {L"top/Lib/Source/Unit", 249, L"", L"[ File=\"...\\Lib/Source/Unit\" Line=249 ]"},
      {L"Lib/Source/Unit", 5, L"", L"[ File=\"Lib/Source/Unit\" Line=5 ]"},
      {L"x\\y\\z/w/v", 1, L"", L"[ File=\"...\\z/w/v\" Line=1 ]"},
      {L"Unit.cpp", 0, L"", L"[ File=\"Unit.cpp\" ]"},
      {L"", 7, L"Open", L"[ Function=Open ]"},
      {L"a.cpp", 3, L"Run", L"[ Function=Run File=\"a.cpp\" Line=3 ]"},
  };
  for (const Case& c : cases) {
    const SourceLocation location(c.file, c.line, c.function);
    EXPECT_STREQ(c.expected, FormatLocationText(location).CStr()) << c.file;
  }
  const SourceLocation zero(L"f", 0, L"");
  EXPECT_TRUE(zero.GetLineText().IsNull());
  EXPECT_STREQ(L"249", SourceLocation(L"f", 249, L"").GetLineText().CStr());
}

TEST(LogMsgTest, AssertMacroNamesTheSite) {
  LogCapture capture;
  EXPECT_DEATH(OVREL_ASSERT(1 + 1 == 3), "");
  // The report itself, without ending this process.
  const unsigned line = __LINE__ + 1;
  EXPECT_FALSE(Assert(OVREL_WIDEN("1 + 1 == 3"), OVREL_SOURCE_LOCATION()));
  EXPECT_EQ(1u, capture.Count(L"| Assertion failed: 1 + 1 == 3 [ File=\"...\\tests/universal/LogMsgTest.cpp\" Line=" +
                              std::to_wstring(line) + L" ]\n"));
}

} // namespace
} // namespace Universal
} // namespace Ovrel
