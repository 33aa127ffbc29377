// Generic device monitor: keeps the list of devices (or network services) of one kind, refreshes it
// on its "Device refresh" thread when asked, and reports which entries went away and which appeared.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalLogMsg.h"

#include <exception>
#include <iterator>
#include <list>

namespace Ovrel {
namespace Platform {
namespace DeviceEnum {

namespace Detail {
// Reports a standard exception met while enumerating or copying monitor lists as an internal
// error and throws it as a Universal::StdExceptionError.
[[noreturn]] void ThrowListError(const std::exception& exception);
// Logs an exception that a notify callback threw; the monitor goes on with the next notification.
void LogCallbackException();
// The warning after each stop slice that ends without the refresh thread.
void LogSlowStop();
} // namespace Detail

// What a monitor offers its owner.
template <class Moniker, class Filter>
class MonitorInterface {
public:
  enum EnumNotify {
    kEnumNotify_DeviceFound = 0,
    kEnumNotify_DeviceRemoved = 1
  };
  // Called on the refresh thread with the kind and a moniker that lives only for the call.
  using NotifyCallback = Universal::FunctionPointer2<void, EnumNotify, const Moniker*>;

  virtual void SetNotifyCallback(const NotifyCallback& callback) = 0;
  virtual void SetFilters(const std::list<Filter>& filters) = 0;
  virtual void GetFilters(std::list<Filter>& out) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  virtual void GetDevices(std::list<Moniker>& out) = 0;
  virtual void Refresh() = 0;
  virtual void Enumerate(std::list<Moniker>& out) = 0;
  virtual ~MonitorInterface() = default;
};

// Finds the devices present that pass the filters.
template <class Moniker, class Filter>
class EnumeratorInterface {
public:
  // Appends every device found to out. Runs on the refresh thread, or on the thread that calls
  // Refresh or Enumerate while the monitor is stopped.
  virtual void EnumerateDevices(std::list<Moniker>& out, const std::list<Filter>& filters) = 0;
  virtual ~EnumeratorInterface() = default;
};

// The monitor itself; a subclass supplies the enumerator. Moniker needs copying and operator==.
// A subclass whose enumerator is part of it stops the monitor in its own destructor, before the
// enumerator goes.
//
// Threads: any thread may call every operation; the refresh thread runs the refreshes that Refresh
// requests while the monitor runs, and the notify callback. Lock order: state mutex, filter mutex,
// list mutex; the callback mutex is taken alone, never while the filter or list mutex is held, so a
// callback may call GetDevices, GetFilters and Refresh. It must not call Start or Stop (Stop waits
// for the thread that runs the callback).
template <class Moniker, class Filter>
class BaseMonitor : public MonitorInterface<Moniker, Filter> {
public:
  using Interface = MonitorInterface<Moniker, Filter>;
  using EnumNotify = typename Interface::EnumNotify;
  using NotifyCallback = typename Interface::NotifyCallback;

  BaseMonitor() : m_refreshThread(L"Device refresh") {}
  ~BaseMonitor() override { BaseMonitor::Stop(); }
  BaseMonitor(const BaseMonitor&) = delete;
  BaseMonitor& operator=(const BaseMonitor&) = delete;

  // Keeps a copy of the callback (none for an empty one).
  void SetNotifyCallback(const NotifyCallback& callback) override
  {
    ScopedLock lock(m_callbackMutex);
    m_notifyCallback = callback;
  }

  void SetFilters(const std::list<Filter>& filters) override
  {
    ScopedLock lock(m_filterMutex);
    if (&filters != &m_filters)
      m_filters = filters;
  }

  void GetFilters(std::list<Filter>& out) override
  {
    ScopedLock lock(m_filterMutex);
    if (&out != &m_filters)
      out = m_filters;
  }

  // Starts the refresh thread, whose first pass reports every entry present as found. Throws
  // kGeneralError_InvalidState without a notify callback. Does nothing while the thread runs.
  void Start() override
  {
    try {
      ScopedLock lock(m_stateMutex);
      if (m_refreshThread.IsRunning())
        return;
      BaseMonitor::Stop();
      {
        ScopedLock callbackLock(m_callbackMutex);
        if (m_notifyCallback.IsNull())
          Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidState,
                                                       L"Device monitor: notify callback not set."));
      }
      {
        ScopedLock listLock(m_listMutex);
        m_devices.clear();
      }
      m_refreshEvent.Set();
      m_refreshThread.Create(
          ThreadFunction(Universal::MemberFunctionObject2<BaseMonitor, void, Thread_Cpp&, void*>(
              this, &BaseMonitor::RefreshThreadMain)),
          nullptr, 0);
    } catch (...) {
      // After the state mutex is released: a subclass's Stop may take its own locks first.
      this->Stop();
      throw;
    }
  }

  // Stops and joins the refresh thread; the list stays as last seen.
  void Stop() override
  {
    ScopedLock lock(m_stateMutex);
    while (!m_refreshThread.Stop(kStopSliceMs))
      Detail::LogSlowStop();
    m_refreshThread.Close();
  }

  bool IsRunning() override { return m_refreshThread.IsRunning(); }

  void GetDevices(std::list<Moniker>& out) override
  {
    try {
      ScopedLock lock(m_listMutex);
      if (&out != &m_devices)
        out = m_devices;
    } catch (const std::exception& exception) {
      Detail::ThrowListError(exception);
    }
  }

  // While the thread runs: asks it for a pass with notifications. Otherwise refreshes the list at
  // once on the calling thread, without notifications.
  void Refresh() override
  {
    // A callback on the refresh thread that asks for a refresh must not wait for the state mutex:
    // a Stop on another thread may hold it while it waits for this very thread.
    if (m_refreshThread.IsCurrentThread()) {
      RequestRefresh();
      return;
    }
    ScopedLock lock(m_stateMutex);
    if (m_refreshThread.IsRunning())
      RequestRefresh();
    else
      RefreshNow(false);
  }

  // Refresh, then the current list. While the thread runs, the requested pass comes later.
  void Enumerate(std::list<Moniker>& out) override
  {
    try {
      out.clear();
      Refresh();
      GetDevices(out);
    } catch (const std::exception& exception) {
      Detail::ThrowListError(exception);
    }
  }

  virtual EnumeratorInterface<Moniker, Filter>* GetEnumerator() = 0;

protected:
  // Length of one wait for the refresh thread to stop, after which a warning is logged.
  static constexpr u32 kStopSliceMs = 10000;

  void RequestRefresh() { m_refreshEvent.Set(); }
  // The "Device refresh" thread, for subclasses that look at its state.
  Thread_Cpp& GetRefreshThread() { return m_refreshThread; }

  // notify false: the list becomes what the enumerator finds. notify true: the fresh enumeration
  // is compared with the list, then removed entries and found entries are reported, in that order.
  void RefreshNow(bool notify)
  {
    std::list<Moniker> found;
    std::list<Moniker> removed;
    {
      ScopedLock filterLock(m_filterMutex);
      ScopedLock listLock(m_listMutex);
      try {
        if (!notify) {
          m_devices.clear();
          GetEnumerator()->EnumerateDevices(m_devices, m_filters);
          return;
        }
        std::list<Moniker> fresh;
        GetEnumerator()->EnumerateDevices(fresh, m_filters);
        DiffDeviceLists(fresh, found, removed);
      } catch (const std::exception& exception) {
        Detail::ThrowListError(exception);
      }
    }
    for (const Moniker& moniker : removed)
      Notify(Interface::kEnumNotify_DeviceRemoved, moniker);
    for (const Moniker& moniker : found)
      Notify(Interface::kEnumNotify_DeviceFound, moniker);
  }

  // Under the list mutex. Entries of the current list missing from fresh move to removed; entries of
  // fresh missing from the current list are appended to it and copied to found (an entry that fresh
  // holds twice is taken once).
  void DiffDeviceLists(const std::list<Moniker>& fresh, std::list<Moniker>& found, std::list<Moniker>& removed)
  {
    found.clear();
    removed.clear();
    try {
      for (auto it = m_devices.begin(); it != m_devices.end();) {
        if (Contains(fresh, *it)) {
          ++it;
        } else {
          auto next = std::next(it);
          removed.splice(removed.end(), m_devices, it);
          it = next;
        }
      }
      for (const Moniker& moniker : fresh) {
        if (!Contains(m_devices, moniker)) {
          found.push_back(moniker);
          m_devices.push_back(moniker);
        }
      }
    } catch (const std::exception& exception) {
      Detail::ThrowListError(exception);
    }
  }

  // Calls the callback, if any, under the callback mutex; what it throws is logged and dropped.
  void Notify(EnumNotify kind, const Moniker& moniker)
  {
    ScopedLock lock(m_callbackMutex);
    if (m_notifyCallback.IsNull())
      return;
    try {
      m_notifyCallback(kind, &moniker);
    } catch (const Universal::UniversalError&) {
      Detail::LogCallbackException();
    } catch (const std::exception&) {
      Detail::LogCallbackException();
    }
  }

private:
  static bool Contains(const std::list<Moniker>& list, const Moniker& moniker)
  {
    for (const Moniker& entry : list) {
      if (entry == moniker)
        return true;
    }
    return false;
  }

  void RefreshThreadMain(Thread_Cpp& thread, void*)
  {
    thread.GetStartedEvent()->Set();
    for (;;) {
      if (thread.IsStopRequested())
        return;
      u32 index = kInfiniteTimeout;
      WaitAny(&index, 2, static_cast<BaseWaitObject*>(thread.GetStopEvent()),
              static_cast<BaseWaitObject*>(&m_refreshEvent));
      if (index == 0)
        return;
      if (index != 1)
        continue;
      m_refreshEvent.Reset();
      try {
        RefreshNow(true);
      } catch (const Universal::UniversalError&) {
        // Logged where it was raised; the next request tries again.
      } catch (const std::exception&) {
      }
    }
  }

  Mutex_Cpp m_stateMutex;
  Mutex_Cpp m_filterMutex;
  std::list<Filter> m_filters;
  Mutex_Cpp m_callbackMutex;
  NotifyCallback m_notifyCallback;
  Mutex_Cpp m_listMutex;
  std::list<Moniker> m_devices;
  Thread_Cpp m_refreshThread;
  EventCondition_Cpp m_refreshEvent;
};

} // namespace DeviceEnum
} // namespace Platform
} // namespace Ovrel
