// Delivery of background errors through ErrorDispatcher: order of the callbacks, swallowed
// exceptions, replacement of callbacks and reports from several threads.

#include "LogCapture.h"
#include "OvrelUniversalErrorDispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Universal {
namespace {

// Exercises the path of an error from ReportError through the virtual OnError to an object
// callback and then to a function callback. Receiver notes each delivery as text holding the
// error's code, so one vector shows both the order and the number of calls. The log is captured
// beside it, because an exception that leaves a callback must end up as a log line and not reach
// the reporter.
class Receiver {
public:
  void OnError(const UniversalError& error) {
    // Recorded before the possible throw, so a delivery that ends in an exception still counts as
    // one call.
    m_calls.push_back("object " + std::to_string(error.GetCode()));
    if (m_throw)
      throw std::runtime_error("receiver failure");
  }
  // The callback binds this object's address, so the Receiver has to stay in place while errors
  // are reported.
  ErrorCallback Callback() { return MemberFunctionObject1<Receiver, void, const UniversalError&>(this, &Receiver::OnError); }

  std::vector<std::string> m_calls;
  bool m_throw = false;
};

// The line names error 101#203, whatever error was reported and whatever the callback threw.
const wchar_t* const kSwallowedLine =
    L"| Error: Ignoring exception thrown from error callback. - (101#203) General error: An unexpected exception "
    L"occurred.\n";

TEST(ErrorDispatcherTest, WithoutCallbacksTheErrorIsDropped) {
  LogCapture capture;
  ErrorDispatcher dispatcher;
  dispatcher.ReportError(ModuleError(kGeneralError_NotOpen));
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(ErrorDispatcherTest, ObjectCallbackFirstThenFunction) {
  LogCapture capture;
  ErrorDispatcher dispatcher;
  Receiver receiver;
  dispatcher.SetErrorCallback(receiver.Callback());
  // The object and the function callback have separate slots: this call adds to the one above
  // instead of replacing it.
  dispatcher.SetErrorCallback([&receiver](const UniversalError& error) {
    receiver.m_calls.push_back("function " + std::to_string(error.GetCode()));
  });
  dispatcher.ReportError(ModuleError(kGeneralError_Timeout));
  EXPECT_EQ((std::vector<std::string>{"object 207", "function 207"}), receiver.m_calls);
  EXPECT_TRUE(capture.Lines().empty());

  // Empty callbacks clear them.
  dispatcher.SetErrorCallback(ErrorCallback());
  // Each overload clears only its own slot, so both calls are needed before a report reaches
  // nobody and the count stays at 2.
  dispatcher.SetErrorCallback(ErrorFunction());
  dispatcher.ReportError(ModuleError(kGeneralError_Timeout));
  EXPECT_EQ(2u, receiver.m_calls.size());
}

TEST(ErrorDispatcherTest, AThrowingCallbackIsSwallowedWithOneErrorLine) {
  LogCapture capture;
  ErrorDispatcher dispatcher;
  Receiver receiver;
  receiver.m_throw = true;
  bool functionCalled = false;
  dispatcher.SetErrorCallback(receiver.Callback());
  dispatcher.SetErrorCallback([&functionCalled](const UniversalError&) { functionCalled = true; });
  dispatcher.ReportError(ModuleError(kGeneralError_NotFound));
  // The object callback runs first and its exception ends the delivery, so the function is
  // skipped.
  EXPECT_FALSE(functionCalled);
  EXPECT_EQ(1u, receiver.m_calls.size());
  EXPECT_EQ(1u, capture.Count(kSwallowedLine)) << capture.Dump();
  EXPECT_EQ(1u, capture.Lines().size());

  // A library error thrown by the function is swallowed the same way.
  dispatcher.SetErrorCallback(ErrorCallback());
  // With the object slot cleared the function is reached. The capture keeps the earlier line,
  // hence a count of 2 below.
  dispatcher.SetErrorCallback([](const UniversalError&) { throw ModuleError(kGeneralError_InvalidData); });
  dispatcher.ReportError(ModuleError(kGeneralError_NotFound));
  EXPECT_EQ(2u, capture.Count(kSwallowedLine));
}

// A callback may replace the callbacks while it runs (the dispatcher's mutex is recursive).
TEST(ErrorDispatcherTest, ACallbackMayReplaceItself) {
  ErrorDispatcher dispatcher;
  Receiver next;
  int calls = 0;
  dispatcher.SetErrorCallback([&](const UniversalError&) {
    ++calls;
    // Empties the slot of the function that is running, then fills the object slot. The first
    // report is already past the object step, so next receives only the second one: one call each.
    dispatcher.SetErrorCallback(ErrorFunction());
    dispatcher.SetErrorCallback(next.Callback());
  });
  dispatcher.ReportError(ModuleError(kGeneralError_InvalidState));
  dispatcher.ReportError(ModuleError(kGeneralError_InvalidState));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(1u, next.m_calls.size());
}

class CountingDispatcher : public ErrorDispatcher {
public:
  void OnError(const UniversalError& error) override {
    ++m_overridden;
    // Without this call to the base class the override would count the error but no callback would
    // run.
    ErrorDispatcher::OnError(error);
  }
  int m_overridden = 0;
};

TEST(ErrorDispatcherTest, ReportErrorGoesThroughTheVirtualOnError) {
  CountingDispatcher dispatcher;
  Receiver receiver;
  dispatcher.SetErrorCallback(receiver.Callback());
  dispatcher.ReportError(StandardError(5, nullptr));
  EXPECT_EQ(1, dispatcher.m_overridden);
  EXPECT_EQ((std::vector<std::string>{"object 5"}), receiver.m_calls);
}

// Reports from several threads are delivered one at a time (the receiver has no lock of its own).
TEST(ErrorDispatcherTest, ReportsFromSeveralThreadsAreSerialised) {
  ErrorDispatcher dispatcher;
  Receiver receiver;
  dispatcher.SetErrorCallback(receiver.Callback());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads with 100 reports each make 400 entries. Unserialised push_back calls on the
    // shared vector would be a data race.
    threads.emplace_back([&dispatcher] {
      for (int i = 0; i < 100; ++i)
        dispatcher.ReportError(ModuleError(kGeneralError_UnexpectedError));
    });
  }
  // All threads must be joined before m_calls is read, and destroying a std::thread that is still
  // joinable ends the process.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(400u, receiver.m_calls.size());
}

} // namespace
} // namespace Universal
} // namespace Ovrel
