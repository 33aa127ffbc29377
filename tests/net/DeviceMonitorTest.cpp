// Tests of the generic device monitor with a scripted enumerator: starting and stopping the refresh
// thread, found and removed notifications and their order, synchronous refreshes while stopped, and
// errors from the enumerator and the callback.
#include "OvrelPlatformDeviceEnum.h"

#include "LogCapture.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Platform {
namespace DeviceEnum {
namespace {

using namespace std::chrono_literals;

// Upper limit for the waits below that are expected to succeed. They return as soon as their
// condition holds, so the 10 seconds are used up only when a test fails.
constexpr auto kBound = 10s;

// Equal by id; the label only tells copies apart.
struct FakeMoniker {
  int id;
  std::string label;
  // {7, "first"} equals {7, "second"}, so a test has to look at the label to learn which of two
  // equal entries was kept.
  bool operator==(const FakeMoniker& other) const { return id == other.id; }
};

struct FakeFilter {
  int tag;
  // The filter lists below are compared as whole lists, which needs an element comparison.
  bool operator==(const FakeFilter& other) const { return tag == other.tag; }
};

using FakeInterface = MonitorInterface<FakeMoniker, FakeFilter>;
using EnumNotify = FakeInterface::EnumNotify;
constexpr EnumNotify kFound = FakeInterface::kEnumNotify_DeviceFound;
constexpr EnumNotify kRemoved = FakeInterface::kEnumNotify_DeviceRemoved;

// Answers the list the test sets, or throws what the test asks for; counts its passes.
class FakeEnumerator : public EnumeratorInterface<FakeMoniker, FakeFilter> {
public:
  // The lock covers the whole pass, because the test thread may change the script through
  // SetPresent while the refresh thread is in here.
  void EnumerateDevices(std::list<FakeMoniker>& out, const std::list<FakeFilter>& filters) override
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_lastFilters = filters;
    // Counted before the throws, so that WaitForPasses also sees a pass that fails. A reached
    // count means that the enumerator has had its turn; the monitor may still be working on the
    // result.
    ++m_passes;
    m_changed.notify_all();
    // Tested first, so a standard exception wins if both flags are set.
    if (m_throwStd)
      throw std::runtime_error("enumeration failed");
    if (m_throwModuleError)
      Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_NotAvailable, L"fake enumeration"));
    // Appends and clears nothing. A pass that throws above leaves the output untouched.
    out.insert(out.end(), m_present.begin(), m_present.end());
  }

  // Swaps the list and both error flags under one lock, so a pass sees either the old script or
  // the new one. A call with a list alone also switches the errors off.
  void SetPresent(std::vector<FakeMoniker> present, bool throwStd = false, bool throwModuleError = false)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_present = std::move(present);
    m_throwStd = throwStd;
    m_throwModuleError = throwModuleError;
  }
  int Passes()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_passes;
  }
  // The count is absolute, not relative to the call: after the first pass of a started monitor,
  // the pass asked for by the next Refresh is number 2. Answers false when kBound runs out.
  bool WaitForPasses(int count)
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kBound, [&] { return m_passes >= count; });
  }
  std::list<FakeFilter> LastFilters()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastFilters;
  }

private:
  // Guards all the members below, which the test thread and the refresh thread share.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<FakeMoniker> m_present;
  std::list<FakeFilter> m_lastFilters;
  bool m_throwStd = false;
  bool m_throwModuleError = false;
  int m_passes = 0;
};

class FakeMonitor : public BaseMonitor<FakeMoniker, FakeFilter> {
public:
  // Stop has to run here and not only in the base: the refresh thread uses GetEnumerator and
  // m_enumerator, and both belong to this class, which is gone by the time the base destructor
  // runs.
  ~FakeMonitor() override { Stop(); }
  // Points into this object, so the enumerator lives exactly as long as the monitor does.
  EnumeratorInterface<FakeMoniker, FakeFilter>* GetEnumerator() override { return &m_enumerator; }
  // Stop has set the refresh thread's stop event: it holds the monitor and waits for the thread.
  bool IsStopUnderWay() { return GetRefreshThread().IsStopRequested(); }

  FakeEnumerator m_enumerator;
};

struct Notification {
  EnumNotify kind;
  int id;
  std::string label;
  std::thread::id thread;
  // Label and thread are left out, so an expected entry can be written as {kFound, 1, "", {}} and
  // still match a recorded one.
  bool operator==(const Notification& other) const
  {
    return kind == other.kind && id == other.id;
  }
};

// Records notifications; an optional action runs inside the callback.
class Recorder {
public:
  // Records first and runs the action second. An entry is therefore kept even when the action
  // throws, and the action runs without the mutex, so the test thread can use WaitFor and Take
  // while the action is blocked.
  void OnNotify(EnumNotify kind, const FakeMoniker* moniker)
  {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Copies what the tests need, so nothing depends on the moniker pointer after the callback
      // returns. The pointer must not be null.
      m_notifications.push_back({kind, moniker->id, moniker->label, std::this_thread::get_id()});
      m_changed.notify_all();
    }
    if (m_action)
      m_action(kind, *moniker);
  }

  FakeInterface::NotifyCallback Callback()
  {
    return FakeInterface::NotifyCallback(
        Universal::MemberFunctionObject2<Recorder, void, EnumNotify, const FakeMoniker*>(this, &Recorder::OnNotify));
  }
  // Counts the entries not yet taken: after Take the count starts from zero again. It can return
  // before the action of the last entry has run.
  bool WaitFor(std::size_t count)
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kBound, [&] { return m_notifications.size() >= count; });
  }
  std::vector<Notification> Take()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Notification> taken;
    // The swap empties the record in the same locked step, so no entry is lost or handed out
    // twice.
    taken.swap(m_notifications);
    return taken;
  }

  // Read without the mutex, so it has to be set before Start.
  std::function<void(EnumNotify, const FakeMoniker&)> m_action;

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Notification> m_notifications;
};

std::vector<int> Ids(const std::list<FakeMoniker>& list)
{
  std::vector<int> ids;
  for (const FakeMoniker& moniker : list)
    ids.push_back(moniker.id);
  return ids;
}

// Keeps the order of the monitor's list, which the tests check along with the content.
std::vector<int> DevicesOf(FakeMonitor& monitor)
{
  std::list<FakeMoniker> devices;
  monitor.GetDevices(devices);
  return Ids(devices);
}

TEST(DeviceMonitorTest, StartWithoutCallbackThrowsInvalidState)
{
  LogCapture log;
  FakeMonitor monitor;
  // A plain EXPECT_THROW would not let the test look at the id and the text of the error.
  try {
    monitor.Start();
    ADD_FAILURE() << "no error thrown";
  } catch (const Universal::ModuleError& error) {
    EXPECT_EQ(error.GetModuleErrorId(), 0x00650066u);
    EXPECT_STREQ(error.GetExtraText().CStr(), L"Device monitor: notify callback not set.");
  }
  EXPECT_FALSE(monitor.IsRunning());
  // Counted before the second failing Start, so the total covers one attempt.
  EXPECT_EQ(log.Count(L"Device monitor: notify callback not set."), 1u) << log.Dump();

  // An empty callback counts as none.
  monitor.SetNotifyCallback(FakeInterface::NotifyCallback());
  EXPECT_THROW(monitor.Start(), Universal::ModuleError);
  EXPECT_FALSE(monitor.IsRunning());
}

TEST(DeviceMonitorTest, FirstPassReportsEveryPresentEntryAsFoundOnTheRefreshThread)
{
  FakeMonitor monitor;
  Recorder recorder;
  monitor.m_enumerator.SetPresent({{1, "a"}, {2, "b"}, {3, "c"}});
  monitor.SetFilters({{42}, {43}});
  // Has to come before Start, which throws without a callback.
  monitor.SetNotifyCallback(recorder.Callback());

  monitor.Start();
  EXPECT_TRUE(monitor.IsRunning());
  ASSERT_TRUE(recorder.WaitFor(3));
  const std::vector<Notification> got = recorder.Take();
  EXPECT_EQ(got, (std::vector<Notification>{{kFound, 1, "", {}}, {kFound, 2, "", {}}, {kFound, 3, "", {}}}));
  // The comparison above ignores the thread, so it is checked here: no notification may run on the
  // thread that called Start.
  for (const Notification& n : got)
    EXPECT_NE(n.thread, std::this_thread::get_id());
  EXPECT_EQ(DevicesOf(monitor), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(monitor.m_enumerator.LastFilters(), (std::list<FakeFilter>{{42}, {43}}));
  std::list<FakeFilter> filters;
  monitor.GetFilters(filters);
  EXPECT_EQ(filters, (std::list<FakeFilter>{{42}, {43}}));

  // Starting a running monitor does nothing.
  monitor.Start();
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());
  // Stop has ended the refresh thread, so nothing can arrive any more. An empty record shows that
  // the second Start did not report the three entries again.
  EXPECT_TRUE(recorder.Take().empty());
}

TEST(DeviceMonitorTest, RefreshReportsRemovedEntriesBeforeFoundOnes)
{
  FakeMonitor monitor;
  Recorder recorder;
  monitor.m_enumerator.SetPresent({{1, "a"}, {2, "b"}, {3, "c"}});
  monitor.SetNotifyCallback(recorder.Callback());
  monitor.Start();
  ASSERT_TRUE(recorder.WaitFor(3));
  // Empties the record, so that the count of 4 below covers the refresh alone.
  recorder.Take();

  // Against the earlier 1, 2, 3 this drops 1 and 3, keeps 2 and adds 5 and 4, which makes four
  // notifications; 2 causes none.
  monitor.m_enumerator.SetPresent({{5, "e"}, {2, "b"}, {4, "d"}});
  monitor.Refresh();
  // On a running monitor the pass happens on the refresh thread, so its outcome has to be waited
  // for.
  ASSERT_TRUE(recorder.WaitFor(4));
  EXPECT_EQ(recorder.Take(), (std::vector<Notification>{
                                 {kRemoved, 1, "", {}}, {kRemoved, 3, "", {}}, {kFound, 5, "", {}}, {kFound, 4, "", {}}}));
  // Survivors keep their place, new entries follow in enumeration order.
  EXPECT_EQ(DevicesOf(monitor), (std::vector<int>{2, 5, 4}));

  // Enumerate while running answers the list as it stands.
  std::list<FakeMoniker> out = {{99, "stale"}};
  // Entry 99 has to disappear: the output is replaced, not added to.
  monitor.Enumerate(out);
  EXPECT_EQ(Ids(out), (std::vector<int>{2, 5, 4}));
}

TEST(DeviceMonitorTest, EqualEntriesInOneEnumerationGiveOneEntry)
{
  FakeMonitor monitor;
  Recorder recorder;
  monitor.m_enumerator.SetPresent({{7, "first"}, {8, "x"}, {7, "second"}});
  monitor.SetNotifyCallback(recorder.Callback());
  monitor.Start();
  ASSERT_TRUE(recorder.WaitFor(2));
  ASSERT_TRUE(monitor.m_enumerator.WaitForPasses(1));
  monitor.Stop(); // no further pass can add anything now
  const std::vector<Notification> got = recorder.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 7);
  // Of two equal entries the first one enumerated is reported and kept; the later one is dropped.
  EXPECT_EQ(got[0].label, "first");
  EXPECT_EQ(got[1].id, 8);
  std::list<FakeMoniker> devices;
  monitor.GetDevices(devices);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.front().label, "first");
}

TEST(DeviceMonitorTest, StoppedMonitorRefreshesAtOnceWithoutNotifications)
{
  FakeMonitor monitor;
  Recorder recorder;
  monitor.SetNotifyCallback(recorder.Callback());
  monitor.m_enumerator.SetPresent({{1, "a"}, {2, "b"}});

  monitor.Refresh();
  // Checked with no wait: a refresh of a stopped monitor has finished its pass before it returns.
  EXPECT_EQ(monitor.m_enumerator.Passes(), 1);
  EXPECT_EQ(DevicesOf(monitor), (std::vector<int>{1, 2}));
  monitor.m_enumerator.SetPresent({{3, "c"}});
  std::list<FakeMoniker> out;
  monitor.Enumerate(out);
  // The list changes from 1, 2 to 3 with no Refresh in between, so Enumerate on a stopped monitor
  // makes a pass of its own.
  EXPECT_EQ(Ids(out), (std::vector<int>{3}));
  EXPECT_TRUE(recorder.Take().empty());

  // Running, then stopped: the list stays as last seen, and the next start reports everything again.
  monitor.Start();
  // Entry 3 was already in the list before Start, yet the first pass of the thread reports it as
  // found.
  ASSERT_TRUE(recorder.WaitFor(1));
  monitor.Stop();
  EXPECT_EQ(DevicesOf(monitor), (std::vector<int>{3}));
  EXPECT_EQ(recorder.Take(), (std::vector<Notification>{{kFound, 3, "", {}}}));
  monitor.Start();
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.Take(), (std::vector<Notification>{{kFound, 3, "", {}}}));
}

TEST(DeviceMonitorTest, CallbackExceptionsAreLoggedAndTheOtherNotificationsGoOn)
{
  LogCapture log;
  FakeMonitor monitor;
  Recorder recorder;
  // Entries 1 and 2 throw one kind of exception each; entry 3 shows that the round goes on after
  // both.
  recorder.m_action = [](EnumNotify, const FakeMoniker& moniker) {
    if (moniker.id == 1)
      throw Universal::ModuleError(Universal::kGeneralError_InvalidData);
    if (moniker.id == 2)
      throw std::runtime_error("callback failed");
  };
  monitor.m_enumerator.SetPresent({{1, "a"}, {2, "b"}, {3, "c"}});
  monitor.SetNotifyCallback(recorder.Callback());
  monitor.Start();
  ASSERT_TRUE(recorder.WaitFor(3));
  // Stop waits for the refresh thread, so the log is complete when it is counted below.
  monitor.Stop();
  EXPECT_EQ(recorder.Take().size(), 3u);
  EXPECT_EQ(log.Count(L"Device monitor: Ignoring exception thrown from notify callback."), 2u) << log.Dump();
  EXPECT_EQ(log.Count(L"(101#203)"), 2u) << log.Dump();
}

TEST(DeviceMonitorTest, EnumerationErrorsLoseOnlyThatPass)
{
  LogCapture log;
  FakeMonitor monitor;
  Recorder recorder;
  monitor.m_enumerator.SetPresent({{1, "a"}});
  monitor.SetNotifyCallback(recorder.Callback());
  monitor.Start();
  ASSERT_TRUE(recorder.WaitFor(1));
  recorder.Take();

  // A standard exception is reported as an internal error, a module error where it was raised.
  monitor.m_enumerator.SetPresent({{2, "b"}}, true);
  monitor.Refresh();
  ASSERT_TRUE(monitor.m_enumerator.WaitForPasses(2));
  // The pass count rises before the exception is thrown, so the log is awaited too. It shows that
  // the monitor has dealt with the failure before the next script is set.
  ASSERT_TRUE(log.WaitFor(L"enumeration failed"));
  // The first flag has to be false again, because the enumerator tests it before the second one.
  monitor.m_enumerator.SetPresent({{2, "b"}}, false, true);
  monitor.Refresh();
  ASSERT_TRUE(monitor.m_enumerator.WaitForPasses(3));
  ASSERT_TRUE(log.WaitFor(L"fake enumeration"));

  monitor.m_enumerator.SetPresent({{2, "b"}});
  monitor.Refresh();
  ASSERT_TRUE(recorder.WaitFor(2));
  // Entry 1 is reported as removed only now: the two failed passes neither emptied the list nor
  // sent notifications.
  EXPECT_EQ(recorder.Take(), (std::vector<Notification>{{kRemoved, 1, "", {}}, {kFound, 2, "", {}}}));
  // Only the standard exception is logged with this type; the module error is not.
  EXPECT_EQ(log.CountType(Universal::kLogMsgType_InternalError), 1u) << log.Dump();
  monitor.Stop();

  // Stopped, the error reaches the caller.
  monitor.m_enumerator.SetPresent({}, true);
  // With no refresh thread the pass runs on the calling thread. The caller gets the
  // std::runtime_error wrapped in a StdExceptionError.
  EXPECT_THROW(monitor.Refresh(), Universal::StdExceptionError);
}

TEST(DeviceMonitorTest, CallbackMayReadTheListAndRefreshWhileStopIsUnderWay)
{
  FakeMonitor monitor;
  Recorder recorder;
  // Written on the refresh thread without a lock. The test reads it only after Stop has waited for
  // that thread.
  std::vector<int> seenInCallback;
  std::atomic<bool> refreshed{false};
  recorder.m_action = [&](EnumNotify, const FakeMoniker&) {
    std::list<FakeMoniker> devices;
    monitor.GetDevices(devices);
    seenInCallback = Ids(devices);
    std::list<FakeFilter> filters;
    monitor.GetFilters(filters);
    // Stop holds the monitor while it waits for this thread; a refresh request must not wait for it.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // The time limit ends the loop if Stop never begins, so the test can fail instead of hanging
    // here.
    while (!monitor.IsStopUnderWay() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    monitor.Refresh();
    refreshed = true;
  };
  monitor.m_enumerator.SetPresent({{1, "a"}});
  monitor.SetNotifyCallback(recorder.Callback());
  monitor.Start();
  // The recorder stores the entry before it runs the action, so this returns while the callback is
  // still in progress, and the Stop below meets a busy refresh thread.
  ASSERT_TRUE(recorder.WaitFor(1));

  // On a thread of its own, so that the wait for its end can have a limit.
  auto stopper = std::async(std::launch::async, [&] { monitor.Stop(); });
  ASSERT_EQ(stopper.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(refreshed);
  EXPECT_FALSE(monitor.IsRunning());
  // The callback already finds entry 1 in the list: the monitor updates its list before it
  // notifies.
  EXPECT_EQ(seenInCallback, (std::vector<int>{1}));
}

TEST(DeviceMonitorTest, ClearedCallbackReportsToNobody)
{
  FakeMonitor monitor;
  Recorder recorder;
  monitor.SetNotifyCallback(recorder.Callback());
  monitor.m_enumerator.SetPresent({{1, "a"}});
  monitor.Start();
  ASSERT_TRUE(recorder.WaitFor(1));
  recorder.Take();

  // A running monitor takes an empty callback, although Start would refuse to begin with one.
  monitor.SetNotifyCallback(FakeInterface::NotifyCallback());
  monitor.m_enumerator.SetPresent({{2, "b"}});
  monitor.Refresh();
  // No notification will come to wait for, so the pass count is used instead.
  ASSERT_TRUE(monitor.m_enumerator.WaitForPasses(2));
  monitor.Stop();
  EXPECT_TRUE(recorder.Take().empty());
  // The list goes on following the devices without a callback. Stop above makes sure that the
  // second pass has been worked in.
  EXPECT_EQ(DevicesOf(monitor), (std::vector<int>{2}));
}

} // namespace
} // namespace DeviceEnum
} // namespace Platform
} // namespace Ovrel
