// Tests of the zero-configuration service monitor on Linux, where it discovers nothing: its
// background initialisation, start and stop, resolution answers, and the moniker and filter values.
#include "OvrelPlatformZeroConfig.h"

#include "LogCapture.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>

namespace Ovrel {
namespace Platform {
namespace ZeroConfig {
namespace {

using MonitorBase = DeviceEnum::MonitorInterface<ServiceMoniker, ServiceEnumFilter>;

// Counted in the captured log as the sign that a monitor's background initialisation has run; the
// tests expect it once for each monitor. It is compared as text, so it has to follow the logged
// wording character for character.
const wchar_t kInitializedLine[] =
    L"ZeroConig is not able to discover anything because: There are no Zeroconfig implementation for this platform";

// Counts the notifications a monitor sends. The counter is atomic so that a call from another
// thread could be counted without a data race.
struct CountingReceiver {
  std::atomic<int> calls{0};
  void OnNotify(MonitorBase::EnumNotify, const ServiceMoniker*) { ++calls; }
  // The callback is built on a bare pointer to this receiver, so the receiver has to outlive any
  // monitor that may still call it.
  MonitorBase::NotifyCallback Callback()
  {
    return MonitorBase::NotifyCallback(
        Universal::MemberFunctionObject2<CountingReceiver, void, MonitorBase::EnumNotify, const ServiceMoniker*>(
            this, &CountingReceiver::OnNotify));
  }
};

TEST(ServiceMonikerTest, EqualityIgnoresOnlyTheInterfaceName)
{
  const ServiceMoniker base("Camera 1", "_vyx._tcp", "local.", 2, "eth0");
  EXPECT_TRUE(base == ServiceMoniker("Camera 1", "_vyx._tcp", "local.", 2, "wlan0"));
  EXPECT_TRUE(base == ServiceMoniker("Camera 1", "_vyx._tcp", "local.", 2, nullptr));
  // Each entry differs from base in just one compared value, and the last sets a null name against
  // a real one. A comparison that skipped one of these values would fail here.
  const ServiceMoniker different[] = {
      {"Camera 2", "_vyx._tcp", "local.", 2, "eth0"}, {"Camera 1", "_other._tcp", "local.", 2, "eth0"},
      {"Camera 1", "_vyx._tcp", "example.", 2, "eth0"}, {"Camera 1", "_vyx._tcp", "local.", 3, "eth0"},
      {nullptr, "_vyx._tcp", "local.", 2, "eth0"},
  };
  for (const ServiceMoniker& other : different) {
    EXPECT_FALSE(base == other) << other.GetName();
    EXPECT_TRUE(base != other);
  }
  // Null texts equal null texts (an empty text is stored as none).
  EXPECT_TRUE(ServiceMoniker(nullptr, nullptr, nullptr, 0, nullptr) == ServiceMoniker("", nullptr, "", 0, "x"));
  EXPECT_TRUE(ServiceMoniker() == ServiceMoniker(nullptr, nullptr, nullptr, 0, nullptr));
}

TEST(ServiceEnumFilterTest, ComparesByTypeThenInterface)
{
  const ServiceEnumFilter vyx("_vyx", 0);
  EXPECT_TRUE(vyx == ServiceEnumFilter("_vyx", 0));
  EXPECT_TRUE(vyx != ServiceEnumFilter("_vyx", 1));
  EXPECT_TRUE(vyx != ServiceEnumFilter("_vyy", 0));
  // The type decides first: "_a" sorts before "_b" although its interface 5 is greater than 0. The
  // interface counts only between equal types, as the next check shows.
  EXPECT_TRUE(ServiceEnumFilter("_a", 5) < ServiceEnumFilter("_b", 0));
  EXPECT_TRUE(ServiceEnumFilter("_a", 0) < ServiceEnumFilter("_a", 1));
  // A filter is not less than its equal; ordered containers rely on that.
  EXPECT_FALSE(vyx < ServiceEnumFilter("_vyx", 0));
  EXPECT_STREQ(vyx.GetServiceType(), "_vyx");
}

TEST(ResolveResultTest, NewResultIsEmptyAndTxtDecodingIsNotAvailable)
{
  const ResolveResult result;
  EXPECT_TRUE(result.m_fullName.IsNull());
  EXPECT_TRUE(result.m_hostName.IsNull());
  EXPECT_EQ(result.m_port, 0);
  EXPECT_EQ(result.m_interfaceIndex, 0u);
  EXPECT_TRUE(result.m_txtRecord.empty());

  LogCapture log;
  try {
    result.GetTXTLines();
    // Reached only when the call returns normally. Catching by hand, instead of with EXPECT_THROW,
    // gives access to the error's id and extra text.
    ADD_FAILURE() << "no error thrown";
  } catch (const Universal::ModuleError& error) {
    EXPECT_EQ(error.GetModuleErrorId(), Universal::kGeneralError_InvalidParameter);
    EXPECT_STREQ(error.GetExtraText().CStr(), L"ResolveResult::GetTXTLines() is not implemented for this platform");
  }
  try {
    result.GetTXTData();
    ADD_FAILURE() << "no error thrown";
  } catch (const Universal::ModuleError& error) {
    EXPECT_EQ(error.GetModuleErrorId(), Universal::kGeneralError_InvalidParameter);
    EXPECT_STREQ(error.GetExtraText().CStr(), L"ResolveResult::GetTXTData() is not implemented for this platform");
  }
}

TEST(ServiceMonitorTest, DiscoversNothingOnThisPlatform)
{
  LogCapture log;
  // Declared outside the inner block, so that it outlives the monitor and its total can be read
  // once the monitor has gone.
  CountingReceiver receiver;
  {
    ServiceMonitor monitor;
    monitor.SetFilters({ServiceEnumFilter("_vyx", 0)});
    // Has to come before Start, which throws when no callback is set.
    monitor.SetNotifyCallback(receiver.Callback());

    monitor.Start();
    EXPECT_TRUE(monitor.IsRunning());
    EXPECT_EQ(log.Count(L"Zero Configuration Service Monitor is starting"), 1u);
    EXPECT_EQ(log.Count(L"Zero Configuration Service Monitor is running"), 1u);
    monitor.Refresh();
    // The stale entry shows that Enumerate empties the list it is given: a list left untouched
    // would still hold one item.
    std::list<ServiceMoniker> services = {ServiceMoniker("stale", nullptr, nullptr, 0, nullptr)};
    monitor.Enumerate(services);
    EXPECT_TRUE(services.empty());

    ResolveResult result;
    EXPECT_FALSE(monitor.Resolve(result, ServiceMoniker("Camera", "_vyx._tcp", "local.", 0, nullptr), 1000));
    EXPECT_EQ(monitor.ResolveAddress(result, 1000), nullptr);
    monitor.ReconfirmService(ServiceMoniker("Camera", "_vyx._tcp", "local.", 0, nullptr));
    EXPECT_EQ(monitor.GetServiceMonitor(), &monitor);
    using Enumerator = DeviceEnum::EnumeratorInterface<ServiceMoniker, ServiceEnumFilter>;
    EXPECT_EQ(monitor.GetEnumerator(), static_cast<Enumerator*>(&monitor));

    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_EQ(log.Count(L"Zero Configuration Service Monitor is stopping"), 1u);
    EXPECT_EQ(log.Count(L"Zero Configuration Service Monitor has stopped"), 1u);
    monitor.GetDevices(services);
    EXPECT_TRUE(services.empty());

    // Stopped: a refresh runs on this thread and still finds nothing.
    monitor.Enumerate(services);
    EXPECT_TRUE(services.empty());
  }
  // The monitor is destroyed by now, so these counts cover its whole life, its destruction
  // included.
  EXPECT_EQ(receiver.calls.load(), 0);
  EXPECT_EQ(log.Count(kInitializedLine), 1u) << log.Dump();
  EXPECT_EQ(log.Count(L"Stop request ignored"), 0u) << log.Dump();
}

TEST(ServiceMonitorTest, StartWithoutCallbackThrows)
{
  // Created before the monitor and so destroyed after it.
  LogCapture log;
  ServiceMonitor monitor;
  EXPECT_THROW(monitor.Start(), Universal::ModuleError);
  EXPECT_FALSE(monitor.IsRunning());
  EXPECT_EQ(log.Count(L"Device monitor: notify callback not set."), 1u) << log.Dump();
}

TEST(ServiceMonitorTest, DestroyedAtOnceItWaitsForTheInitialisation)
{
  LogCapture log;
  { ServiceMonitor monitor; }
  // The initialisation ran to its end before the monitor went; the stop in between either found
  // no implementation yet (and said so) or stopped the installed one.
  EXPECT_EQ(log.Count(kInitializedLine), 1u) << log.Dump();
  const std::size_t ignored = log.Count(L"ZeroConf: Stop request ignored. service browser impl not initialized");
  const std::size_t stopped = log.Count(L"Zero Configuration Service Monitor has stopped");
  // Thread timing decides which of the two counts is 1, so only their sum can be checked: 1 + 0 or
  // 0 + 1. A sum of 0 would mean that the monitor went without any stop.
  EXPECT_EQ(ignored + stopped, 1u) << log.Dump();
}

// Resolve serves as a barrier here. Without it, Stop could run before the implementation is
// installed and log the ignored request instead, as the test above allows.
TEST(ServiceMonitorTest, StopAfterTheInitialisationStopsTheImplementation)
{
  LogCapture log;
  ServiceMonitor monitor;
  ResolveResult result;
  EXPECT_FALSE(monitor.Resolve(result, ServiceMoniker(), 0)); // waits for the initialisation
  monitor.Stop();
  // Read while the monitor is still alive, so the single line comes from the explicit Stop and not
  // from the destructor.
  EXPECT_EQ(log.Count(L"Zero Configuration Service Monitor is stopping"), 1u);
  EXPECT_EQ(log.Count(L"Stop request ignored"), 0u);
}

} // namespace
} // namespace ZeroConfig
} // namespace Platform
} // namespace Ovrel
