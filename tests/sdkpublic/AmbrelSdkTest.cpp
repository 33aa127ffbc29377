// The class interface's SDK object (opened once on first use, closed for good), the logging
// handler's levels and line cut, and the version. Each test runs in its own process.
#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/SdkLifecycle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Ovrel;
using namespace Ovrel::Ambrel;

namespace {

// Feeds lines to the SDK's trace function and opens and closes the SDK, then judges both by what
// the installed logging handler received. The handler is one slot shared by the whole process:
// installing another one replaces it and clearing it ends delivery. HandlerCapture fills that slot
// for the length of a test, and the tests read its record with Take or Count. The lifecycle tests
// count the opening messages to tell a real opening attempt from a call that finds the object
// already built.
struct LoggedLine {
    std::string text;
    LogMessageLevel level;
};

// Installs a handler that records its lines; clears it again at the end.
class HandlerCapture {
public:
    // The handler keeps a plain pointer to this object, so the object must stay where it is until
    // the destructor has cleared the handler.
    HandlerCapture()
    {
        SetSdkLoggingHandler([this](const char* text, LogMessageLevel level) {
            // Lines can come from several threads at once, as when two threads open the SDK, so
            // writers and readers share this lock.
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back({text, level});
        });
    }
    ~HandlerCapture() { ClearSdkLoggingHandler(); }

    std::vector<LoggedLine> Take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<LoggedLine> lines;
        // The swap empties the record, so each call returns just the lines since the one before.
        lines.swap(mLines);
        return lines;
    }
    // Compares the whole text, including a closing newline, and leaves the record as it is.
    int Count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int count = 0;
        for (const LoggedLine& line : mLines)
            count += line.text == text;
        return count;
    }

private:
    std::mutex mMutex;
    std::vector<LoggedLine> mLines;
};

TEST(SdkLoggingHandlerTest, MapsTraceLevelsAndDropsTheUnmapped)
{
    HandlerCapture capture;
    // Levels 3 and 4 both become Information. The rows that are not delivered hold an empty level
    // that is never compared.
    const struct {
        int traceLevel;
        bool delivered;
        LogMessageLevel level;
    } cases[] = {
        {1, true, LogMessageLevel::Error},       {2, true, LogMessageLevel::Warning},
        {3, true, LogMessageLevel::Information}, {4, true, LogMessageLevel::Information},
        {5, true, LogMessageLevel::Verbose},     {6, false, {}},
        {0, false, {}},                          {-1, false, {}},
    };
    for (const auto& c : cases) {
        ovrel_ambrel_trace(c.traceLevel, "line %d", c.traceLevel);
        const auto lines = capture.Take();
        if (!c.delivered) {
            EXPECT_TRUE(lines.empty()) << "trace level " << c.traceLevel;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << "trace level " << c.traceLevel;
        EXPECT_EQ(lines[0].text, "line " + std::to_string(c.traceLevel));
        EXPECT_EQ(lines[0].level, c.level) << "trace level " << c.traceLevel;
    }

    EnablePG13(true);
    // Throws away anything recorded while the switch was turned on, so the single line expected
    // below can only be the traced one.
    capture.Take();
    ovrel_ambrel_trace(6, "verbose detail");
    EnablePG13(false);
    const auto lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "verbose detail");
    EXPECT_EQ(lines[0].level, LogMessageLevel::Verbose);
}

TEST(SdkLoggingHandlerTest, CutsLongLinesTo4095Characters)
{
    HandlerCapture capture;
    // Of the 5000 characters the last 905 must go, while the line of exactly 4095 below must
    // arrive whole.
    const std::string longText(5000, 'x');
    ovrel_ambrel_trace(2, "%s", longText.c_str());
    const std::string exact(4095, 'y');
    ovrel_ambrel_trace(2, "%s", exact.c_str());
    const auto lines = capture.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string(4095, 'x'));
    EXPECT_EQ(lines[1].text, exact);
}

TEST(SdkLoggingHandlerTest, NothingArrivesAfterClearingAndAReplacedHandlerIsGone)
{
    int first = 0;
    int second = 0;
    SetSdkLoggingHandler([&](const char*, LogMessageLevel) { ++first; });
    SetSdkLoggingHandler([&](const char*, LogMessageLevel) { ++second; });
    ovrel_ambrel_trace(1, "one");
    // Besides being under test, this ends the use of the two local counters that the handler holds
    // by reference.
    ClearSdkLoggingHandler();
    ovrel_ambrel_trace(1, "two");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(SdkLoggingHandlerTest, HandlerThatThrowsDoesNotReachTheTracingCode)
{
    SetSdkLoggingHandler([](const char*, LogMessageLevel) { throw std::runtime_error("handler failed"); });
    EXPECT_NO_THROW(ovrel_ambrel_trace(1, "line"));
    ClearSdkLoggingHandler();
}

TEST(SdkVersionTest, PrintsAsThreeOneEight)
{
    std::ostringstream text;
    text << GetSdkVersion();
    EXPECT_EQ(text.str(), "3.1.8");
    EXPECT_STREQ(GetSdkBuildDate(), AmbrelC::GetSdkBuildDate());
    EXPECT_STREQ(GetSdkBuildHash(), AmbrelC::GetSdkBuildHash());
    EXPECT_STREQ(GetSdkBuildCompiler(), AmbrelC::GetSdkBuildCompiler());
}

TEST(PublicSdkTest, TwoThreadsOpeningAtOnceOpenTheSdkOnce)
{
    // Installed before the threads start, so that the very first opening message is recorded.
    HandlerCapture capture;
    std::thread a([] { EnsureOpen(); });
    std::thread b([] { Sdk::EnsureOpen(); });
    a.join();
    b.join();
    EXPECT_TRUE(AmbrelC::IsSdkOpen());
    EXPECT_EQ(&Sdk::GetInstance(), &Sdk::GetInstance());
    EXPECT_EQ(capture.Count("Sdk: Opening SDK & register default factory\n"), 1);
    EXPECT_EQ(capture.Count("Open SDK...\n"), 1);
    AmbrelC::ObjectFactory* factory = nullptr;
    EXPECT_EQ(AmbrelC::GetFactory(factory), ErrorCode::Success);
    EXPECT_NE(factory, nullptr) << "the default factory is registered";
    // The SDK's threads stop before the handler goes.
    EXPECT_EQ(EnsureClosed(), ErrorCode::Success);
}

TEST(PublicSdkTest, ClosingIsFinal)
{
    // Builds the object; the later call finds it built and so neither throws nor opens again.
    EnsureOpen();
    EXPECT_EQ(EnsureClosed(), ErrorCode::Success);
    EXPECT_FALSE(AmbrelC::IsSdkOpen());
    EXPECT_NO_THROW(EnsureOpen()) << "the object is built already; it does not reopen";
    EXPECT_FALSE(AmbrelC::IsSdkOpen());
    EXPECT_EQ(EnsureClosed(), ErrorCode::Success);
}

TEST(PublicSdkTest, FailedOpeningLeavesTheObjectUnbuiltForTheNextCall)
{
    // This round through the C interface uses up the opening, so the calls below have to fail.
    ASSERT_EQ(AmbrelC::OpenSdk(), ErrorCode::Success);
    ASSERT_EQ(AmbrelC::CloseSdk(false), ErrorCode::Success);
    HandlerCapture capture;
    EXPECT_THROW(EnsureOpen(), SdkNotOpenExc);
    EXPECT_THROW(EnsureOpen(), SdkNotOpenExc);
    EXPECT_EQ(capture.Count("Sdk: Opening SDK & register default factory\n"), 2) << "each call tries again";
}

} // namespace
