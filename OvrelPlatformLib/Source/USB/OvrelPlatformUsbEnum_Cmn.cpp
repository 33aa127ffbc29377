// The USB device monitor and the libusb device enumerator.

#include "OvrelPlatformUsbEnum_Cmn.h"

#include "OvrelPlatformUsb_LibUsbWrapper.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <exception>
#include <set>
#include <string>

namespace Ovrel {
namespace Platform {
namespace Usb {

namespace {

[[noreturn]] void ThrowStdException(const std::exception& exception)
{
    OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
}

// The text of a libusb error for a warning line.
Universal::STR_NoThrow<wchar_t> ErrorText(const LibUsb::Error& error)
{
    return Universal::FormatErrorText(error, nullptr);
}

// A string descriptor of a device for its moniker; one that cannot be read is logged and left out.
std::string ReadDeviceString(LibUsb::Device& device, u8 index, const DeviceMoniker_Linux& moniker)
{
    // Only libusb errors are absorbed, so one unreadable text does not keep the device out of the
    // list. Other exceptions travel up to EnumerateDevices and end the enumeration.
    try {
        return device.get_string_descriptor(index);
    } catch (const LibUsb::Error& error) {
        Universal::LogWarning(L"USB device %04X:%04X (bus %u, address %u): could not read string descriptor %u: %ls",
                              unsigned(moniker.GetVendorId()), unsigned(moniker.GetProductId()),
                              unsigned(moniker.GetBusNumber()), unsigned(moniker.GetDeviceAddress()),
                              unsigned(index), ErrorText(error).CStr());
        return std::string();
    }
}

} // namespace

DeviceMonitorInterface::~DeviceMonitorInterface() = default;
DeviceEnumeratorInterface::~DeviceEnumeratorInterface() = default;

// ---------------------------------------------------------------------------------------------
// BaseDeviceMonitor

BaseDeviceMonitor::BaseDeviceMonitor() : m_refreshThread(L"USB device refresh") {}

// Qualified because a destructor reaches only its own class's version; DeviceMonitor_Linux has
// already run its own Stop by then.
BaseDeviceMonitor::~BaseDeviceMonitor()
{
    BaseDeviceMonitor::Stop();
}

// Notify holds the same mutex during the call, so when this returns on another thread, the
// previous callback is no longer running.
void BaseDeviceMonitor::SetNotifyCallback(const NotifyCallback& callback)
{
    ScopedLock lock(m_callbackMutex);
    m_callback = callback;
}

// The new filters apply from the next refresh; none is requested here. The call waits while an
// enumeration is using the old ones.
void BaseDeviceMonitor::SetFilters(const std::list<DeviceEnumFilter_Linux>& filters)
{
    ScopedLock lock(m_filterMutex);
    if (&filters != &m_filters)
        m_filters = filters;
}

// Needs a callback to be set first and does nothing if the thread already runs. Stop locks
// m_stateMutex again on the same thread, so that mutex has to allow it.
void BaseDeviceMonitor::Start()
{
    ScopedLock lock(m_stateMutex);
    if (m_refreshThread.IsRunning())
        return;
    try {
        // Clears away a thread that has ended by itself. The base version is named on purpose:
        // DeviceMonitor_Linux::Start has just registered its hotplug callback, and its own Stop
        // would remove it again.
        BaseDeviceMonitor::Stop();
        {
            ScopedLock callbackLock(m_callbackMutex);
            if (m_callback.IsNull())
                Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidState,
                                                             L"USB device monitor: notify callback not set."));
        }
        {
            ScopedLock listLock(m_listMutex);
            // With an empty list, the first refresh reports every device already plugged in as
            // found.
            m_devices.clear();
        }
        // Set in advance, so that the new thread enumerates at once and does not wait for a
        // hotplug event.
        m_refreshEvent.Set();
        m_refreshThread.Create(Universal::MemberFunctionObject2<BaseDeviceMonitor, void, Thread_Cpp&, void*>(
                                   this, &BaseDeviceMonitor::RefreshThreadMain),
                               nullptr, 0);
    } catch (...) {
        Stop();
        throw;
    }
}

void BaseDeviceMonitor::Stop()
{
    ScopedLock lock(m_stateMutex);
    // Repeats until the thread has really ended, since it uses members of this object; the slice
    // only spaces the warnings.
    while (!m_refreshThread.Stop(kStopSliceMs))
        Universal::LogWarning(L"USB device refresh thread taking an unexpectedly long time to stop.");
    m_refreshThread.Close();
}

bool BaseDeviceMonitor::IsRunning()
{
    return m_refreshThread.IsRunning();
}

void BaseDeviceMonitor::GetDevices(std::list<DeviceMoniker_Linux>& out)
{
    if (&out == &m_devices)
        return;
    try {
        ScopedLock lock(m_listMutex);
        out = m_devices;
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
}

void BaseDeviceMonitor::Refresh()
{
    // Asked from the callback: Stop on another thread may hold the state mutex while it waits for
    // this very thread, so only the request is made.
    if (m_refreshThread.IsCurrentThread()) {
        RequestRefresh();
        return;
    }
    // Holding the state mutex keeps Start and Stop from changing the thread between the check and
    // the action. Without a thread, the list is rebuilt on the caller's thread and no callback is
    // made.
    ScopedLock lock(m_stateMutex);
    if (m_refreshThread.IsRunning())
        RequestRefresh();
    else
        RefreshNow(false);
}

void BaseDeviceMonitor::Enumerate(std::list<DeviceMoniker_Linux>& out)
{
    try {
        out.clear();
        Refresh();
        GetDevices(out);
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
}

// With notify, the new state is compared with the known list and the differences are reported;
// without it, the list is simply replaced. Enumerators run under the filter and list locks, taken
// in that order.
void BaseDeviceMonitor::RefreshNow(bool notify)
{
    std::list<DeviceMoniker_Linux> found;
    std::list<DeviceMoniker_Linux> removed;
    try {
        ScopedLock filterLock(m_filterMutex);
        ScopedLock listLock(m_listMutex);
        if (!notify) {
            m_devices.clear();
            GetEnumerator()->EnumerateDevices(m_devices, m_filters);
        } else {
            // Collected in a separate list, so an enumeration that throws leaves the known devices
            // as they were and the next refresh compares against them.
            std::list<DeviceMoniker_Linux> fresh;
            GetEnumerator()->EnumerateDevices(fresh, m_filters);
            DiffDeviceLists(fresh, m_devices, found, removed);
        }
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
    // Both locks are released by now, so the callback may call GetDevices or SetFilters. Removals
    // go first: a device that came back under another key is reported as removed and then as
    // found.
    for (const DeviceMoniker_Linux& moniker : removed)
        Notify(kEnumNotify_DeviceRemoved, moniker);
    for (const DeviceMoniker_Linux& moniker : found)
        Notify(kEnumNotify_DeviceFound, moniker);
    m_enumerationDoneEvent.Set();
}

// Brings current up to date and splits out the changes. With A and B current and B and C fresh,
// removed gets A, found gets C, and current ends as B and C. Devices are matched by location key
// alone, so a kept entry also keeps its old texts.
void BaseDeviceMonitor::DiffDeviceLists(const std::list<DeviceMoniker_Linux>& fresh,
                                        std::list<DeviceMoniker_Linux>& current, std::list<DeviceMoniker_Linux>& found,
                                        std::list<DeviceMoniker_Linux>& removed)
{
    found.clear();
    removed.clear();
    std::set<u64> freshKeys;
    for (const DeviceMoniker_Linux& moniker : fresh)
        freshKeys.insert(moniker.GetLocationKey());
    for (auto it = current.begin(); it != current.end();) {
        if (freshKeys.count(it->GetLocationKey()) == 0) {
            // Taken before the splice, which moves the node itself: afterwards the iterator
            // belongs to the removed list and would lead on from there.
            auto next = std::next(it);
            removed.splice(removed.end(), current, it);
            it = next;
        } else {
            ++it;
        }
    }
    std::set<u64> currentKeys;
    for (const DeviceMoniker_Linux& moniker : current)
        currentKeys.insert(moniker.GetLocationKey());
    // Copies occur when more than one filter matches the same device, since the enumerator adds an
    // entry for each match.
    for (const DeviceMoniker_Linux& moniker : fresh) {
        // A second copy of a key finds the first one already in the current list.
        if (!currentKeys.insert(moniker.GetLocationKey()).second)
            continue;
        found.push_back(moniker);
        current.push_back(moniker);
    }
}

void BaseDeviceMonitor::Notify(EnumNotify kind, const DeviceMoniker_Linux& moniker)
{
    // Held during the callback, so the callback cannot be replaced while it runs. The moniker
    // pointer is valid only during the call, because it points into lists local to RefreshNow.
    ScopedLock lock(m_callbackMutex);
    if (m_callback.IsNull())
        return;
    // An exception from the callback is logged and dropped, so the remaining changes are still
    // reported and the refresh thread goes on.
    try {
        m_callback(kind, &moniker);
    } catch (const Universal::UniversalError&) {
        Universal::LogError(Universal::ModuleError(Universal::kGeneralError_UnexpectedException),
                            L"USB device monitor: Ignoring exception thrown from notify callback.");
    } catch (const std::exception&) {
        Universal::LogError(Universal::ModuleError(Universal::kGeneralError_UnexpectedException),
                            L"USB device monitor: Ignoring exception thrown from notify callback.");
    }
}

// Sleeps until a stop or a refresh is requested and does one refresh per wake-up. Several requests
// made before it wakes are served by a single pass.
void BaseDeviceMonitor::RefreshThreadMain(Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    try {
        BaseWaitObject* stopEvent = thread.GetStopEvent();
        BaseWaitObject* refreshEvent = &m_refreshEvent;
        while (!thread.IsStopRequested()) {
            u32 index = 0;
            WaitAny(&index, 2, stopEvent, refreshEvent);
            // The stop request is asked for again because both events may be set while the wait
            // names only one.
            if (index == 0 || thread.IsStopRequested())
                return;
            // Reset before the refresh and not after: a request that arrives during the
            // enumeration then sets the event again and causes another pass, where a later reset
            // would lose it.
            m_refreshEvent.Reset();
            // The inner try keeps a failed refresh from ending the thread; the outer one handles
            // failures of the waiting itself.
            try {
                RefreshNow(true);
            } catch (const Universal::UniversalError&) {
                // Logged where it was raised; the refresh is lost until the next request.
            } catch (const std::exception&) {
                // As above.
            }
        }
    } catch (const Universal::UniversalError& error) {
        Universal::LogError(error, L"Unexpected exception in %ls", thread.GetName().CStr());
    } catch (const std::exception& exception) {
        Universal::LogError(Universal::StdExceptionError(exception), L"Unexpected exception in %ls",
                            thread.GetName().CStr());
    }
}

// ---------------------------------------------------------------------------------------------
// DeviceEnumerator_Linux

DeviceEnumerator_Linux::DeviceEnumerator_Linux() = default;
DeviceEnumerator_Linux::~DeviceEnumerator_Linux() = default;

void DeviceEnumerator_Linux::EnumerateDevices(std::list<DeviceMoniker_Linux>& out,
                                              const std::list<DeviceEnumFilter_Linux>& filters)
{
    m_context = LibUsb::Context::get_or_create();
    out.clear();
    // No filters means no devices, not all devices.
    if (filters.empty())
        return;
    try {
        const LibUsb::Library& library = LibUsb::get_library();
        // The predicate is used as a visitor: it does its work on each device and returns false,
        // so the wrapper collects nothing and its result can be ignored.
        LibUsb::get_device_list(m_context, [&](LibUsb::Device& device) {
            const libusb_device_descriptor& descriptor = device.get_descriptor();
            for (const DeviceEnumFilter_Linux& filter : filters) {
                if (!filter.Matches(descriptor.idVendor, descriptor.idProduct))
                    continue;
                DeviceMoniker_Linux moniker(descriptor.idVendor, descriptor.idProduct,
                                            library.get_bus_number(device.get_device()),
                                            library.get_device_address(device.get_device()));
                // A device that will not open (no access to its node, or gone) is still listed; its
                // texts then read as those of a closed device.
                try {
                    device.open();
                } catch (const LibUsb::Error& error) {
                    Universal::LogWarning(L"USB device %04X:%04X (bus %u, address %u) could not be opened: %ls",
                                          unsigned(moniker.GetVendorId()), unsigned(moniker.GetProductId()),
                                          unsigned(moniker.GetBusNumber()), unsigned(moniker.GetDeviceAddress()),
                                          ErrorText(error).CStr());
                }
                moniker.SetManufacturer(ReadDeviceString(device, descriptor.iManufacturer, moniker).c_str());
                moniker.SetProduct(ReadDeviceString(device, descriptor.iProduct, moniker).c_str());
                moniker.SetSerialNumber(ReadDeviceString(device, descriptor.iSerialNumber, moniker).c_str());
                // The handle was needed only for the texts. No interface is claimed here;
                // Device_Linux::Open finds the device again by the numbers in the moniker.
                device.close();
                out.push_back(moniker);
            }
            return false;
        });
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
}

// ---------------------------------------------------------------------------------------------
// DeviceMonitor_Linux

DeviceMonitor_Linux::DeviceMonitor_Linux()
    : m_hotplug(new LibUsb::HotplugCallback([this]() { OnHotplug(); }, nullptr))
{
}

// The hotplug callback captures this, so it must be deregistered before the members and the base
// class it uses are destroyed.
DeviceMonitor_Linux::~DeviceMonitor_Linux()
{
    DeviceMonitor_Linux::Stop();
}

void DeviceMonitor_Linux::Start()
{
    m_hotplug->set_context(LibUsb::Context::get_or_create());
    try {
        // Registered before the refresh thread exists: an event that comes first only sets the
        // refresh event, which starting the thread sets anyway.
        m_hotplug->register_callback();
        BaseDeviceMonitor::Start();
    } catch (...) {
        Stop();
        throw;
    }
}

void DeviceMonitor_Linux::Stop()
{
    try {
        // Set here as well as in Start, because the destructor also calls Stop on a monitor that
        // was never started.
        m_hotplug->set_context(LibUsb::Context::get_or_create());
    } catch (...) {
        // libusb cannot be loaded or initialised: Start failed at the same step, nothing runs.
        return;
    }
    // Reverse order of Start: the source of refresh requests goes first, then the thread that
    // serves them.
    m_hotplug->deregister_callback();
    BaseDeviceMonitor::Stop();
}

// Only makes a request, so the libusb callback stays short; opening devices and calling the user's
// callback happen on the refresh thread. What arrived or left is not passed on, since comparing
// the lists shows it.
void DeviceMonitor_Linux::OnHotplug()
{
    RequestRefresh();
}

} // namespace Usb
} // namespace Platform
} // namespace Ovrel
