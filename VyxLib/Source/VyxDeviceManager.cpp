// The device manager: the camera list kept from the USB and TCP monitors, its notifications, and the
// transport devices made from monikers.
#include "VyxDeviceManager.h"

#include "VyxTransport_Tcp.h"
#include "VyxTransport_Usb.h"

#include "OvrelPlatformUsb_LibUsbWrapper.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <exception>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Transport {

namespace {

using Platform::ScopedLock;
using Platform::Usb::DeviceMoniker_Linux;
using Platform::Usb::DeviceMonitorInterface;

// The text of an error for a log line: its text, and its extra text when it has one.
Universal::STR_NoThrow<wchar_t> DescribeError(const Universal::UniversalError& error)
{
    const Universal::STR_NoThrow<wchar_t> text = error.GetText(false);
    const Universal::STR_NoThrow<wchar_t> extra = error.GetExtraText();
    // Without this test an error that has no extra text would be logged as its text followed by a
    // dangling dash.
    if (extra.IsEmpty())
        return text;
    return Universal::Format(L"%ls - %ls", text.CStr(), extra.CStr());
}

void LogUsbFailure(const Universal::UniversalError& error)
{
    // DescribeError returns a temporary that lives until the end of this statement, so the pointer
    // from CStr stays valid for the whole log call.
    Universal::LogWarning(L"USB subsystem failed: %ls", DescribeError(error).CStr());
}

// Wraps a standard exception in a StdExceptionError, so that callers of the manager meet the
// library's own error type. The noreturn mark tells the compiler that control does not come back
// to the catch block.
[[noreturn]] void ThrowStdException(const std::exception& exception)
{
    OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
}

} // namespace

// Only prepares the monitors; nothing runs until Start. Both callbacks hold a plain pointer to
// this object, so the manager must stay at its address for as long as a monitor can notify.
DeviceManager::DeviceManager(u32 selection, const DeviceManagerOptions& options)
    : m_selection(selection), m_options(options)
{
    if (selection != kTransportSelection_UsbAndTcp && selection != kTransportSelection_Usb &&
        selection != kTransportSelection_Tcp) {
        // An unknown selection is logged, not thrown. UsesUsb and UsesTcp are then both false, so
        // Start starts no monitor and EnumerateDevices scans nothing and gives an empty list.
        Universal::LogError(L"DeviceManager cannot handled Transport layer selection!");
        return;
    }
    if (UsesTcp()) {
        m_tcpMonitor.SetNotify(Universal::MemberFunctionObject2<DeviceManager, void, TcpMonitor::EnumNotify,
                                                                const TcpMoniker*>(
            this, &DeviceManager::OnTcpMonitorNotify));
    }
    if (UsesUsb()) {
        try {
            m_usbMonitor.SetFilters(std::list<Platform::Usb::DeviceEnumFilter_Linux>(
                std::begin(kSupportedUsbIds), std::end(kSupportedUsbIds)));
            m_usbMonitor.SetNotifyCallback(
                Universal::MemberFunctionObject2<DeviceManager, void, DeviceMonitorInterface::EnumNotify,
                                                 const DeviceMoniker_Linux*>(this,
                                                                             &DeviceManager::OnUsbMonitorNotify));
        } catch (const std::exception& exception) {
            ThrowStdException(exception);
        }
    }
}

DeviceManager::~DeviceManager()
{
    // The monitors are stopped in the body, while the mutexes, the list and the callback that
    // their notifications use still exist; members are destroyed only after it.
    ScopedLock lock(m_mainMutex);
    StopMonitors();
}

bool DeviceManager::UsesUsb() const
{
    return m_selection == kTransportSelection_UsbAndTcp || m_selection == kTransportSelection_Usb;
}

bool DeviceManager::UsesTcp() const
{
    return m_selection == kTransportSelection_UsbAndTcp || m_selection == kTransportSelection_Tcp;
}

void DeviceManager::SetNotify(const NotifyCallback& callback)
{
    ScopedLock lock(m_notifyMutex);
    m_notifyCallback = callback;
}

// Needs a callback set beforehand, or it throws InvalidState. Only a running USB monitor makes it
// return early: with TCP alone, a second Start stops the monitor, empties the list and reports the
// cameras it finds as new again.
void DeviceManager::Start()
{
    ScopedLock lock(m_mainMutex);
    if (m_usbMonitor.IsRunning())
        return;
    StopMonitors();
    try {
        {
            // This lock and the list lock below each end with their own scope, before any monitor
            // starts, because delivering a notification takes both mutexes.
            ScopedLock notifyLock(m_notifyMutex);
            if (m_notifyCallback.IsNull()) {
                Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidState,
                                                             L"Vyx device manager: notify callback not set."));
            }
        }
        {
            ScopedLock listLock(m_listMutex);
            m_devices.clear();
        }
        if (UsesUsb())
            StartUsbMonitor();
        if (UsesTcp()) {
            m_tcpMonitor.Start();
            // The list was just emptied, so each service known at this point is reported as found.
            // Later changes arrive through OnTcpMonitorNotify.
            ScanTcpDevices(true);
        }
    } catch (...) {
        // If the TCP side throws after USB has started, both are stopped, so a failed Start does
        // not leave one half running. The original exception then goes on to the caller.
        StopMonitors();
        throw;
    }
}

void DeviceManager::StartUsbMonitor()
{
    // libusb that cannot be loaded throws the loader's StdExceptionError; libusb that cannot be
    // initialised, or refuses the hotplug registration, throws LibUsb::Error. Either way there is no
    // USB side, and with TCP selected as well the network cameras must not be lost with it.
    try {
        m_usbMonitor.Start();
    } catch (const Universal::StdExceptionError& error) {
        // With USB alone there is nothing to fall back on, so the caller gets the error. With both
        // transports it is logged and Start goes on to TCP.
        if (m_selection != kTransportSelection_UsbAndTcp)
            throw;
        LogUsbFailure(error);
    } catch (const Platform::LibUsb::Error& error) {
        if (m_selection != kTransportSelection_UsbAndTcp)
            throw;
        LogUsbFailure(error);
    }
}

void DeviceManager::Stop()
{
    ScopedLock lock(m_mainMutex);
    StopMonitors();
}

// Callers hold m_mainMutex. It is also called when nothing may be running, as at the top of Start
// and in the destructor.
void DeviceManager::StopMonitors()
{
    if (UsesUsb())
        m_usbMonitor.Stop();
    if (UsesTcp())
        m_tcpMonitor.Stop();
}

// Replaces the content of out with a copy of the list. While the USB monitor runs, notifications
// keep the list current and no scan is made here; otherwise each selected transport is scanned
// first, without calling the callback.
void DeviceManager::EnumerateDevices(std::list<DeviceMoniker>& out)
{
    ScopedLock lock(m_mainMutex);
    out.clear();
    try {
        if (m_usbMonitor.IsRunning()) {
            // A time-out is not an error: the caller gets the list as far as it has been filled.
            if (!Platform::WaitSingle(m_usbMonitor.GetEnumerationDoneEvent(), m_options.m_usbEnumerationWaitMs)) {
                Universal::LogWarning(
                    L"VyxLib EnumerateDevices gave up waiting on USB enumeration to finish, after 1 sec.");
            }
        } else {
            if (UsesUsb()) {
                try {
                    // The monitor is not running, so it must enumerate now instead of handing out
                    // what it holds. No notification is sent, since the caller sees the result in
                    // out.
                    ScanUsbDevices(true, false);
                } catch (const Universal::StdExceptionError& error) {
                    if (m_selection != kTransportSelection_UsbAndTcp)
                        throw;
                    LogUsbFailure(error);
                } catch (const Platform::LibUsb::Error& error) {
                    if (m_selection != kTransportSelection_UsbAndTcp)
                        throw;
                    LogUsbFailure(error);
                }
            }
            if (UsesTcp())
                ScanTcpDevices(false);
        }
        // Locked only after the scans, because UpdateDeviceList takes the same mutex itself.
        ScopedLock listLock(m_listMutex);
        out = m_devices;
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
}

// The caller owns the device. The moniker alone decides its class; it is not looked up in the
// list, so no lock is needed.
std::unique_ptr<DeviceInterface> DeviceManager::CreateDevice(const DeviceMoniker& moniker)
{
    switch (moniker.GetType()) {
    case kMonikerType_Usb:
        return std::unique_ptr<DeviceInterface>(new UsbDevice(moniker));
    case kMonikerType_Tcp:
        return std::unique_ptr<DeviceInterface>(new TcpDevice(moniker));
    default:
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_InvalidDataType),
                                   L"Vyx device manager: cannot create device of unknown type.");
    }
}

void DeviceManager::OnUsbMonitorNotify(DeviceMonitorInterface::EnumNotify kind, const DeviceMoniker_Linux* moniker)
{
    if (kind != DeviceMonitorInterface::kEnumNotify_DeviceFound &&
        kind != DeviceMonitorInterface::kEnumNotify_DeviceRemoved) {
        Universal::LogError(L"Vyx device manager: unrecognized notification from USB device monitor.");
        return;
    }
    if (moniker == nullptr) {
        Universal::LogError(L"Vyx device manager: undefined moniker in notification from USB device monitor.");
        return;
    }
    // Whatever changed, the whole list is read again.
    ScanUsbDevices(false, true);
}

// Both arguments can be ignored because the scan compares the complete service list with the
// stored one and works out the changes itself.
void DeviceManager::OnTcpMonitorNotify(TcpMonitor::EnumNotify /*kind*/, const TcpMoniker* /*moniker*/)
{
    ScanTcpDevices(true);
}

// With enumerate set the platform is asked afresh; without it the devices already held by the
// monitor are used, which is enough inside a notification.
void DeviceManager::ScanUsbDevices(bool enumerate, bool notify)
{
    if (!UsesUsb())
        return;
    try {
        std::list<DeviceMoniker_Linux> platformDevices;
        if (enumerate)
            m_usbMonitor.Enumerate(platformDevices);
        else
            m_usbMonitor.GetDevices(platformDevices);
        std::list<DeviceMoniker> fresh;
        for (const DeviceMoniker_Linux& device : platformDevices)
            fresh.emplace_back(device);
        UpdateDeviceList(kMonikerType_Usb, fresh, notify);
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
}

void DeviceManager::ScanTcpDevices(bool notify)
{
    std::vector<TcpMoniker> services;
    // A configured service list takes the place of the monitor's findings altogether; the two are
    // not merged.
    if (m_options.m_tcpServices != nullptr)
        services = Internal::BuildTcpMonikers(*m_options.m_tcpServices, kTcpServiceResolveTimeoutMs);
    else
        services = m_tcpMonitor.GetDevices();
    std::list<DeviceMoniker> fresh;
    for (const TcpMoniker& service : services)
        fresh.emplace_back(service);
    UpdateDeviceList(kMonikerType_Tcp, fresh, notify);
}

void DeviceManager::UpdateDeviceList(u32 type, const std::list<DeviceMoniker>& fresh, bool notify)
{
    std::list<DeviceMoniker> removed;
    std::list<DeviceMoniker> added;
    bool changed = false;
    {
        ScopedLock lock(m_listMutex);
        changed = DiffDeviceLists(fresh, m_devices, type, removed, added);
    }
    // The stored list is already updated here, even when notify is false. The callbacks below run
    // after the list mutex is released, removals before arrivals.
    if (!changed || !notify)
        return;
    for (const DeviceMoniker& moniker : removed)
        NotifyDeviceChange(kEnumNotify_DeviceRemoved, moniker);
    for (const DeviceMoniker& moniker : added)
        NotifyDeviceChange(kEnumNotify_DeviceFound, moniker);
}

// Brings devices in line with fresh for one type and reports the differences. With A and B stored
// and B, C, C fresh, A goes to removed, C goes once to added, and devices ends as B, C. The caller
// must hold the list mutex when devices is the shared list.
bool DeviceManager::DiffDeviceLists(const std::list<DeviceMoniker>& fresh, std::list<DeviceMoniker>& devices,
                                    u32 type, std::list<DeviceMoniker>& removed, std::list<DeviceMoniker>& added)
{
    bool changed = false;
    for (auto entry = devices.begin(); entry != devices.end();) {
        // Entries of the other transport are left alone; otherwise a USB scan would remove the TCP
        // cameras.
        if (entry->GetType() != type) {
            ++entry;
            continue;
        }
        bool present = false;
        for (const DeviceMoniker& candidate : fresh) {
            if (candidate.GetType() == type && candidate == *entry) {
                present = true;
                break;
            }
        }
        if (present) {
            ++entry;
            continue;
        }
        removed.push_back(*entry);
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        entry = devices.erase(entry);
        changed = true;
    }
    for (const DeviceMoniker& candidate : fresh) {
        if (candidate.GetType() != type)
            continue;
        bool known = false;
        for (const DeviceMoniker& entry : devices) {
            if (entry.GetType() == type && entry == candidate) {
                known = true;
                break;
            }
        }
        if (known)
            continue;
        // Appended at once, so that a second copy in the fresh list finds it and is added once.
        added.push_back(candidate);
        devices.push_back(candidate);
        changed = true;
    }
    return changed;
}

void DeviceManager::NotifyDeviceChange(EnumNotify kind, const DeviceMoniker& moniker)
{
    // Held during the callback too, so SetNotify on another thread waits until a running callback
    // has returned.
    ScopedLock lock(m_notifyMutex);
    if (m_notifyCallback.IsNull())
        return;
    try {
        // Called through a copy: a callback that replaces the callback does not delete what runs.
        const NotifyCallback callback(m_notifyCallback);
        callback(kind, &moniker);
    } catch (...) {
        // Whatever the owner throws stays here; the remaining notifications go on.
        Universal::LogError(Universal::ModuleError(Universal::kGeneralError_UnexpectedException),
                            L"Vyx device manager: ignoring exception thrown from notify callback.");
    }
}

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
