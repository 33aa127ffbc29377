// The USB device monitor: keeps the list of attached USB devices that pass a vendor/product filter,
// refreshes it on libusb hotplug events, and tells its owner which devices went away and which appeared.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelPlatformUsbEnum_Linux.h"
#include "OvrelUniversalFunPtr_Template.h"

#include <list>
#include <memory>

namespace Ovrel {
namespace Platform {

namespace LibUsb {
class Context;
class HotplugCallback;
} // namespace LibUsb

namespace Usb {

class DeviceEnumeratorInterface;

// What a USB device monitor offers its owner.
class DeviceMonitorInterface {
public:
    enum EnumNotify {
        kEnumNotify_DeviceFound = 0,
        kEnumNotify_DeviceRemoved = 1
    };
    // Called on the refresh thread with the kind and a moniker that lives only for the call.
    using NotifyCallback = Universal::FunctionPointer2<void, EnumNotify, const DeviceMoniker_Linux*>;

    virtual void SetNotifyCallback(const NotifyCallback& callback) = 0;
    virtual void SetFilters(const std::list<DeviceEnumFilter_Linux>& filters) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() = 0;
    virtual void GetDevices(std::list<DeviceMoniker_Linux>& out) = 0;
    virtual void Refresh() = 0;
    virtual void Enumerate(std::list<DeviceMoniker_Linux>& out) = 0;
    virtual ~DeviceMonitorInterface();
    virtual BaseEventCondition* GetEnumerationDoneEvent() = 0;
    virtual DeviceEnumeratorInterface* GetEnumerator() = 0;
};

// Lists the attached devices that pass the filters.
class DeviceEnumeratorInterface {
public:
    // out becomes the monikers of the devices that pass the filters (a device passing two filters
    // twice), in the bus's order; an empty filter list lists nothing.
    virtual void EnumerateDevices(std::list<DeviceMoniker_Linux>& out,
                                  const std::list<DeviceEnumFilter_Linux>& filters) = 0;
    virtual ~DeviceEnumeratorInterface();
};

// The monitor without its platform: the list, the filters, the callback and the refresh thread
// "USB device refresh". A subclass supplies the enumerator and stops the monitor in its destructor.
//
// Threads: any thread may call every operation; the refresh thread runs the refreshes with
// notifications and the callback. Lock order: state mutex, filter mutex, list mutex; the callback runs
// with neither the filter nor the list mutex held, so it may call GetDevices (and Refresh), but not
// Start or Stop, which wait for the thread that runs it.
class BaseDeviceMonitor : public DeviceMonitorInterface {
public:
    BaseDeviceMonitor();
    ~BaseDeviceMonitor() override;
    BaseDeviceMonitor(const BaseDeviceMonitor&) = delete;
    BaseDeviceMonitor& operator=(const BaseDeviceMonitor&) = delete;

    // Keeps a copy of the callback (none for an empty one).
    void SetNotifyCallback(const NotifyCallback& callback) override;
    void SetFilters(const std::list<DeviceEnumFilter_Linux>& filters) override;
    // Clears the list and starts the refresh thread, whose first pass reports every matching device as
    // found. Throws kGeneralError_InvalidState ("USB device monitor: notify callback not set.") without a
    // callback. Nothing while the thread runs.
    void Start() override;
    // Stops and joins the refresh thread; the list stays as last seen.
    void Stop() override;
    bool IsRunning() override;
    void GetDevices(std::list<DeviceMoniker_Linux>& out) override;
    // While the thread runs: asks it for a pass with notifications. Otherwise refreshes the list on the
    // calling thread, without notifications.
    void Refresh() override;
    // Refresh, then the current list (while the thread runs, the requested pass is still to come).
    void Enumerate(std::list<DeviceMoniker_Linux>& out) override;
    // Set at the end of every completed refresh, never reset.
    BaseEventCondition* GetEnumerationDoneEvent() override { return &m_enumerationDoneEvent; }

protected:
    // Asks the refresh thread for a pass. Any thread, libusb's event thread included.
    void RequestRefresh() { m_refreshEvent.Set(); }
    void RefreshNow(bool notify);
    // found: fresh entries whose device is not in current (also appended to current); removed: current
    // entries whose device is not in fresh (taken out of current). Devices compare by their 48-bit key.
    static void DiffDeviceLists(const std::list<DeviceMoniker_Linux>& fresh, std::list<DeviceMoniker_Linux>& current,
                                std::list<DeviceMoniker_Linux>& found, std::list<DeviceMoniker_Linux>& removed);

    // Length of one wait for the refresh thread to stop, after which a warning is logged.
    static constexpr u32 kStopSliceMs = 10000;

private:
    void Notify(EnumNotify kind, const DeviceMoniker_Linux& moniker);
    void RefreshThreadMain(Thread_Cpp& thread, void* param);

    Mutex_Cpp m_stateMutex;
    Mutex_Cpp m_filterMutex;
    std::list<DeviceEnumFilter_Linux> m_filters;
    Mutex_Cpp m_callbackMutex;
    NotifyCallback m_callback;
    Mutex_Cpp m_listMutex;
    std::list<DeviceMoniker_Linux> m_devices;
    Thread_Cpp m_refreshThread;
    EventCondition_Cpp m_refreshEvent;
    EventCondition_Cpp m_enumerationDoneEvent;
};

// Lists devices through libusb. A device that cannot be opened (no access, gone) is listed with the
// texts of a device that is not open; a text that cannot be read is listed as absent; both are logged
// as warnings naming the device.
class DeviceEnumerator_Linux : public DeviceEnumeratorInterface {
public:
    DeviceEnumerator_Linux();
    ~DeviceEnumerator_Linux() override;

    // Loads and initialises libusb on first use, and throws as the context does when it cannot;
    // other libusb failures of the enumeration itself pass as LibUsb::Error.
    void EnumerateDevices(std::list<DeviceMoniker_Linux>& out,
                          const std::list<DeviceEnumFilter_Linux>& filters) override;

private:
    std::shared_ptr<LibUsb::Context> m_context;
};

// The monitor on Linux: every libusb hotplug arrival or departure, of any device, causes a full
// filtered enumeration on the refresh thread.
class DeviceMonitor_Linux : public BaseDeviceMonitor {
public:
    DeviceMonitor_Linux();
    ~DeviceMonitor_Linux() override;

    // Registers for hotplug, then starts the refresh thread, so that no arrival is missed between the
    // first enumeration and the registration. Throws the loader's Universal::StdExceptionError when
    // libusb cannot be loaded and LibUsb::Error when it cannot be initialised or hotplug cannot be
    // registered; nothing runs afterwards.
    void Start() override;
    // Deregisters and stops the refresh thread. Never throws.
    void Stop() override;
    DeviceEnumeratorInterface* GetEnumerator() override { return &m_enumerator; }

private:
    void OnHotplug();

    DeviceEnumerator_Linux m_enumerator;
    std::unique_ptr<LibUsb::HotplugCallback> m_hotplug;
};

} // namespace Usb
} // namespace Platform
} // namespace Ovrel
