// The SDK's one-way states and the lookup's reasons, the object factory (closing deletes it, but
// not under a call still using it), the version texts, the bridge from the lower layers' log bus,
// and closing's wake-up of every listener, also of one that has not begun its wait yet. Each test
// runs in a process of its own: closing is final.
#include "SdkTestSupport.h"

#include "TestWaits.h"
#include "TraceCapture.h"

#include "Ambrel/DefaultFactory.h"

#include "OvrelUniversalLogMsg.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <regex>
#include <thread>
#include <vector>

namespace {

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Vyx::Testing::kBound;
using Ovrel::Vyx::Testing::WaitUntil;
namespace C = Ovrel::AmbrelC;

// The two refusals share one error code and differ only in their text, so a test has to compare
// the whole LastError to tell which one-way state the lookup found.
const LastError kNotOpenedYet{ErrorCode::SdkNotOpen, "SDK not open (not opened yet)"};
const LastError kClosed{ErrorCode::SdkNotOpen, "SDK not open (closed/deleted)"};
const LastError kSuccess{ErrorCode::Success, ""};

TEST(SdkState, BeforeAnyOpenEveryLookupFailsWithNotOpenedYet)
{
    EXPECT_FALSE(C::IsSdkOpen());
    EXPECT_EQ(TakeLastError(), kNotOpenedYet);
    // With true, closing reports that there is nothing to close. With false, the same situation
    // counts as success and also replaces the recorded error, so the last error read after it is
    // the empty success and no longer the earlier refusal.
    EXPECT_EQ(C::CloseSdk(true), ErrorCode::SdkNotOpen);
    EXPECT_EQ(TakeLastError(), kNotOpenedYet);
    EXPECT_EQ(C::CloseSdk(false), ErrorCode::Success);
    EXPECT_EQ(TakeLastError(), kSuccess);
    C::ObjectFactory* factory = nullptr;
    EXPECT_EQ(C::GetFactory(factory), ErrorCode::SdkNotOpen);
    EXPECT_EQ(factory, nullptr);
    // Not made and forgotten: after the open the default factory is really registered.
    EXPECT_EQ(C::RegisterDefaultFactory(), ErrorCode::SdkNotOpen);
    EXPECT_EQ(TakeLastError(), kNotOpenedYet);

    ASSERT_EQ(C::OpenSdk(), ErrorCode::Success);
    EXPECT_EQ(C::RegisterDefaultFactory(), ErrorCode::Success);
    // The pointer was still null after the refused call above, so the cast below can only succeed
    // on a factory that this call handed out.
    EXPECT_EQ(C::GetFactory(factory), ErrorCode::Success);
    EXPECT_NE(dynamic_cast<C::DefaultFactory*>(factory), nullptr);
    EXPECT_EQ(C::CloseSdk(true), ErrorCode::Success);
}

TEST(SdkState, OpenTwiceThenCloseForGood)
{
    // Capturing starts before the first open, so the lines of both opens are collected too. The
    // loop after the close filters them out.
    TraceCapture trace;
    ASSERT_EQ(C::OpenSdk(), ErrorCode::Success);
    EXPECT_EQ(TakeLastError(), kSuccess);
    // A second open makes no new instance and still succeeds. Only the recorded text tells it from
    // the first one, so callers that look at the code alone see no difference.
    EXPECT_EQ(C::OpenSdk(), ErrorCode::Success);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::Success, "SDK is already open"}));
    EXPECT_TRUE(C::IsSdkOpen());

    ASSERT_EQ(C::CloseSdk(true), ErrorCode::Success);
    EXPECT_EQ(TakeLastError(), kSuccess);
    std::vector<std::string> steps;
    for (const TraceLine& line : trace.Take()) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        if (line.level == 5 && line.text.rfind("SDK::CloseSdk(): ", 0) == 0)
            steps.push_back(line.text);
    }
    // The comparison pins the order as well as the steps: listeners are woken before the transport
    // goes down, and the factory is ended after it. Moving, adding or rewording a step of this
    // level and prefix fails here.
    EXPECT_EQ(steps, (std::vector<std::string>{"SDK::CloseSdk(): Waking and removing all listeners...\n",
                                               "SDK::CloseSdk(): Deinitializing transport layer...\n",
                                               "SDK::CloseSdk(): Terminating object factory...\n",
                                               "SDK::CloseSdk(): Deleting SDK...\n"}));

    EXPECT_FALSE(C::IsSdkOpen());
    EXPECT_EQ(TakeLastError(), kClosed);
    EXPECT_EQ(C::OpenSdk(), ErrorCode::SdkNotOpen);
    EXPECT_EQ(TakeLastError(), kClosed);
    // Going below the C functions does not help either: the instance itself refuses to be created
    // again once it was closed.
    EXPECT_FALSE(Sdk::CreateInstance());
    EXPECT_FALSE(C::IsSdkOpen());

    struct Case {
        bool report;
        ErrorCode code;
        LastError recorded;
    };
    for (const Case& c : {Case{true, ErrorCode::SdkNotOpen, kClosed}, Case{false, ErrorCode::Success, kSuccess}}) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(C::CloseSdk(c.report), c.code);
        EXPECT_EQ(TakeLastError(), c.recorded);
    }
}

TEST(SdkState, ClosingIsSeenByLookupsAsClosing)
{
    ASSERT_EQ(C::OpenSdk(), ErrorCode::Success);
    // From here the argument of GetInstance decides. False is refused with the closing text, while
    // true still yields the instance, which the closing code needs to finish its work.
    Sdk::MarkForClosing();
    EXPECT_EQ(Sdk::GetInstance(false), nullptr);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkNotOpen, "SDK not open (closing)"}));
    EXPECT_NE(Sdk::GetInstance(true), nullptr);
    EXPECT_EQ(C::OpenSdk(), ErrorCode::SdkNotOpen);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkNotOpen, "SDK not open (closing)"}));
    // The closing that began is finished by hand, so that no thread outlives the test.
    Sdk* sdk = Sdk::GetInstance(true);
    sdk->GetTransport().Deinitialize();
    // The pointer has to be fetched and used before this call, because afterwards even a lookup
    // with true returns null.
    Sdk::MarkAsClosed();
    EXPECT_EQ(Sdk::GetInstance(true), nullptr);
}

// A factory that tells when it is deleted.
class WatchedFactory : public C::DefaultFactory {
public:
    // Only counts the call and frees nothing, since the object under test lives on the test's
    // stack and the inherited deletion must not run on it.
    void Delete() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++deletes;
        changed.notify_all();
    }
    // The predicate looks at the count, so a deletion that came before the wait began is not
    // missed. Returns false when the bound passes without one.
    bool WaitDeleted(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] { return deletes != 0; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int deletes = 0;
};

TEST(SdkFactory, TheDefaultFactoryOnceAndClosingWaitsForAFactoryInUse)
{
    ASSERT_EQ(C::OpenSdk(), ErrorCode::Success);
    C::ObjectFactory* factory = nullptr;
    EXPECT_EQ(C::GetFactory(factory), ErrorCode::SdkNoFactory);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkNoFactory, ""}));
    ASSERT_EQ(C::RegisterDefaultFactory(), ErrorCode::Success);
    C::ObjectFactory* first = nullptr;
    ASSERT_EQ(C::GetFactory(first), ErrorCode::Success);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(C::RegisterDefaultFactory(), ErrorCode::Success);
    EXPECT_EQ(C::GetFactory(factory), ErrorCode::Success);
    EXPECT_EQ(factory, first) << "a second registration makes nothing";

    // The application's own factory replaces it; closing deletes that one, once nobody uses it.
    WatchedFactory watched;
    // The factory is passed by reference and must outlive the closing, which is why the test waits
    // for the closing to end before it returns.
    ASSERT_EQ(C::SetFactory(watched), ErrorCode::Success);
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread user([&] {
        Sdk::FactoryInUse use(OpenedSdk());
        // An expectation that fails here does not leave the thread early, so the promise below is
        // still kept and the main thread cannot hang on it.
        EXPECT_EQ(use.Get(), &watched);
        held.set_value();
        released.wait();
    });
    // Closing may start only once the factory is held. Otherwise it could pass the factory step
    // before the user thread arrives, and nothing would be tested.
    held.get_future().wait();
    TraceCapture trace;
    auto closing = std::async(std::launch::async, [] { return C::CloseSdk(true); });
    // Closing traces this line as it reaches the factory. Without waiting for it, the check that
    // nothing was deleted could pass merely because closing had not come that far.
    ASSERT_TRUE(WaitUntil([&] {
        for (const TraceLine& line : trace.Take()) {
            if (line.text == "SDK::CloseSdk(): Terminating object factory...\n")
                return true;
        }
        return false;
    }));
    EXPECT_FALSE(watched.WaitDeleted(std::chrono::milliseconds(50))) << "deleted while still in use";
    release.set_value();
    user.join();
    EXPECT_TRUE(watched.WaitDeleted(kBound));
    ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(closing.get(), ErrorCode::Success);
    // The count is read without the mutex, which is possible because get() has returned and the
    // closing thread's work is over.
    EXPECT_EQ(watched.deletes, 1);
}

TEST(SdkVersion, VersionAndBuildTexts)
{
    const Ovrel::Ambrel::Version version = C::GetSdkVersion();
    EXPECT_EQ(version.major, 3u);
    EXPECT_EQ(version.minor, 1u);
    EXPECT_EQ(version.patch, 8u);
    // The compiler pads a one-digit day with a space, which the class [ 123] admits. The seconds
    // may reach 60 for a leap second.
    EXPECT_TRUE(std::regex_match(C::GetSdkBuildDate(),
                                 std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4} "
                                            "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << C::GetSdkBuildDate();
    EXPECT_TRUE(std::regex_match(C::GetSdkBuildHash(), std::regex("[0-9a-f]{8}"))) << C::GetSdkBuildHash();
    EXPECT_NE(std::string(C::GetSdkBuildCompiler()), "");
}

// What reaches the printer: the level, the format as given and the formatted text.
struct PrintedLine {
    int level;
    std::string format;
    std::string text;
};

// The printer is a plain function pointer without a context argument, so its lines have to go into
// globals, guarded by this mutex.
std::mutex gPrintedMutex;
std::vector<PrintedLine> gPrinted;

void RecordingPrinter(int level, const char* format, va_list arguments)
{
    char buffer[1024];
    // The arguments are valid only during the call, so the text is formatted at once. Anything
    // beyond 1023 characters is cut off, and the result is still terminated.
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    std::lock_guard<std::mutex> lock(gPrintedMutex);
    gPrinted.push_back({level, format, buffer});
}

std::vector<PrintedLine> TakePrinted()
{
    std::lock_guard<std::mutex> lock(gPrintedMutex);
    std::vector<PrintedLine> lines;
    // Swapping empties the global list, so each call returns only what was printed since the
    // previous one.
    lines.swap(gPrinted);
    return lines;
}

TEST(SdkLogBridge, LowerLayerLinesReachThePrinterAtTheirLevelsAsArguments)
{
    namespace U = Ovrel::Universal;
    // The printer must be in place before the bridge is enabled, because enabling prints a banner
    // that is checked below.
    C::SetMessagePrinter(&RecordingPrinter);
    const int before = U::LogMsgManager::GetEntryCountForTest();
    C::EnablePG13(true);
    C::EnablePG13(true);
    // A negative count is taken as zero entries: from -1 the expected result is 1, from 2 it is 3.
    // Two enabling calls therefore add a single entry.
    EXPECT_EQ(U::LogMsgManager::GetEntryCountForTest(), (before < 0 ? 0 : before) + 1) << "registered once";
    std::vector<PrintedLine> printed = TakePrinted();
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed[0].level, 4);
    EXPECT_EQ(printed[0].text, "\n\tEnabling Rated PG-13 log content - Parental Discretion Iz Advised!\n\n");

    struct Case {
        void (*post)(const wchar_t*, ...);
        int level;
        const char* format;
        const char* prefix;
    };
    const Case cases[] = {
        {&U::LogDebug, 5, "%s", ""},
        {&U::LogInfo, 4, "%s", ""},
        {&U::LogWarning, 2, "%s", "Warning: "},
        {&U::LogError, 1, "%s", "Error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Text from a camera may hold conversions: they must arrive as plain characters.
        c.post(L"%ls", L"camera says %s %n \u00e9");
        printed = TakePrinted();
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(printed[0].level, c.level);
        // The format must be the bare "%s", which shows that the text travelled as an argument.
        // Used as the format, its %s and %n would read arguments that do not exist.
        EXPECT_EQ(printed[0].format, c.format);
        // The wide character U+00E9 must come out as the two UTF-8 bytes C3 A9. A search is
        // enough, as the line may hold more than the message.
        EXPECT_NE(printed[0].text.find(std::string(c.prefix) + "camera says %s %n \xc3\xa9"), std::string::npos)
            << printed[0].text;
    }
    U::LogInternalError(L"broken", OVREL_SOURCE_LOCATION());
    printed = TakePrinted();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].level, 1);
    EXPECT_EQ(printed[0].format, "INTERNAL ERROR: %s");

    // The types no posting function of the bus gives directly.
    C::OvrelSdkLogMsgHandler(U::kLogMsgType_Assertion, L"x > 0\n");
    // An unsupported type is answered with a fixed warning, and its own text "odd" is not printed.
    C::OvrelSdkLogMsgHandler(static_cast<U::EnumLogMsgType>(64), L"odd\n");
    printed = TakePrinted();
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].level, 1);
    EXPECT_EQ(printed[0].text, "ASSERT FAILED: x > 0\n");
    EXPECT_EQ(printed[1].level, 2);
    EXPECT_EQ(printed[1].text, "PG-13 rated log content received unsupported LogMsgType!");

    C::EnablePG13(false);
    U::LogWarning(L"after");
    // The recording printer is still set, so an empty list means the bridge itself has stopped
    // passing lines on.
    EXPECT_TRUE(TakePrinted().empty());
    C::SetMessagePrinter(&C::DefaultMessagePrinter);
}

TEST(SdkClose, EveryListenerReturnsTheWakeUpAlsoOneThatHadNotBegunItsWait)
{
    ASSERT_EQ(C::OpenSdk(), ErrorCode::Success);
    Sdk& sdk = OpenedSdk();
    const std::shared_ptr<NotificationQueue> waiting = AddCatchAllListener(sdk);
    // Found in the map as the waiting call finds it, then not waited on until closing is over.
    std::shared_ptr<NotificationQueue> late = AddCatchAllListener(sdk);
    // A weak pointer observes the queue without keeping it alive, so it can show at the end
    // whether anyone still holds it.
    const std::weak_ptr<NotificationQueue> watchLate = late;

    auto waiter = std::async(std::launch::async, [queue = waiting] { return queue->WaitForNotification(0); });
    // Closing must find this listener already inside its wait, to differ from the late one.
    ASSERT_TRUE(WaitUntil([&] { return waiting->HasWaiter(); }));
    ASSERT_EQ(C::CloseSdk(true), ErrorCode::Success);

    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    const NotificationEventPtr woken = waiter.get();
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->Type(), SdkEventType::SdkWakeUp);
    EXPECT_EQ(woken->CamId(), -1);
    // The reference is still used after closing, which relies on the instance staying allocated.
    EXPECT_TRUE(sdk.GetListeners().empty());

    auto lateWaiter = std::async(std::launch::async, [queue = late] { return queue->WaitForNotification(0); });
    // The lambda holds its own copy, so dropping this one leaves the waiting call as the holder
    // that counts.
    late.reset();
    ASSERT_EQ(lateWaiter.wait_for(kBound), std::future_status::ready);
    const NotificationEventPtr lateEvent = lateWaiter.get();
    ASSERT_TRUE(lateEvent);
    EXPECT_EQ(lateEvent->Type(), SdkEventType::SdkWakeUp);
    EXPECT_TRUE(watchLate.expired()) << "freed once its last holder left";
}

TEST(SdkClose, ThreadsEnteringTheirWaitsWhileClosingAllReturn)
{
    ASSERT_EQ(C::OpenSdk(), ErrorCode::Success);
    Sdk& sdk = OpenedSdk();
    constexpr int kListeners = 8;
    for (int i = 0; i < kListeners; ++i)
        AddCatchAllListener(sdk);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<NotificationEventPtr>> waiters;
    for (unsigned id = 0; id < kListeners; ++id) {
        waiters.push_back(std::async(std::launch::async, [&sdk, id, start] {
            start.wait();
            std::shared_ptr<NotificationQueue> queue;
            {
                std::lock_guard<std::recursive_mutex> lock(sdk.GetMutex());
                const auto it = sdk.GetListeners().find(id);
                if (it == sdk.GetListeners().end())
                    return NotificationEventPtr(); // closing removed it first: the call ends at once
                // Copying the shared pointer keeps the queue alive when closing takes it out of
                // the map. The wait then happens outside the lock, so closing can get at the map
                // meanwhile.
                queue = it->second;
            }
            return queue->WaitForNotification(0);
        }));
    }
    // All threads start together with the close, so each may look up its queue before, during or
    // after the removal.
    go.set_value();
    ASSERT_EQ(C::CloseSdk(true), ErrorCode::Success);
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
        const NotificationEventPtr event = waiter.get();
        // Both outcomes are right: no event when the listener was already gone, or the wake-up.
        // What counts is that the call returned within the bound.
        if (event) {
            EXPECT_EQ(event->Type(), SdkEventType::SdkWakeUp);
        }
    }
}

} // namespace
