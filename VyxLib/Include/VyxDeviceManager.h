// The device manager: keeps the list of cameras present on USB and on the network, tells its owner
// which were found and which removed, answers the current list, and makes transport devices.
#pragma once

#include "VyxTransport.h"
#include "VyxTransport_TcpMonitor.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformUsbEnum_Cmn.h"
#include "OvrelPlatformUsbEnum_Linux.h"
#include "OvrelUniversalFunPtr_Template.h"

#include <cstddef>
#include <list>
#include <memory>

namespace Ovrel {
namespace Vyx {
namespace Transport {

// Which transports a manager watches.
constexpr u32 kTransportSelection_UsbAndTcp = 0;
constexpr u32 kTransportSelection_Usb = 1;
constexpr u32 kTransportSelection_Tcp = 2;

// The USB vendor and product ids of the supported camera models, one entry per model. Only devices
// that match an entry are listed.
constexpr std::size_t kSupportedUsbIdCount = 5;
inline constexpr Platform::Usb::DeviceEnumFilter_Linux kSupportedUsbIds[kSupportedUsbIdCount] = {
    {0xE9A3, 0x0101},
    {0xE9A3, 0x0102},
    {0xE9A3, 0x0103},
    {0xE9A3, 0x0110},
    {0xE9A3, 0x0120},
};

// How long EnumerateDevices waits for the USB monitor's first enumeration.
constexpr u32 kUsbEnumerationWaitMs = 1000;

// What a manager may be given besides its selection. The defaults are the product's.
struct DeviceManagerOptions {
    // The longest wait of EnumerateDevices for the USB monitor's first enumeration to finish.
    u32 m_usbEnumerationWaitMs = kUsbEnumerationWaitMs;
    // Where the TCP scans read the services seen; null: the TCP monitor's own zero-configuration
    // monitor. Must outlive the manager. Lets a platform without a browser be stood in for.
    Internal::ServiceSource* m_tcpServices = nullptr;
};

// Keeps one list of cameras, USB monikers and TCP monikers together in the order they were found.
// The USB monitor (restricted to kSupportedUsbIds) and the TCP monitor call back into the manager
// on their refresh threads; every such call re-reads that side's whole list, compares it with the
// manager's and reports the cameras removed, then the cameras found. The manager has no thread of
// its own.
//
// Threads: any thread may call every operation. The notify callback runs on the thread that
// updated the list (the "USB device refresh" thread, the TCP monitor's "Device refresh" thread, or
// the thread in Start for the first TCP scan), under the notify mutex, so callbacks never overlap;
// it must not call Start, Stop or the destructor (they wait for the threads that run it).
// Lock order: main mutex, then the list or the notify mutex; the list mutex is never held while
// a callback runs, and the monitors' callbacks never take the main mutex.
class DeviceManager {
public:
    enum EnumNotify {
        kEnumNotify_DeviceFound = 0,
        kEnumNotify_DeviceRemoved = 1
    };
    // Called with the kind and a moniker that lives only for the call.
    using NotifyCallback = Universal::FunctionPointer2<void, EnumNotify, const DeviceMoniker*>;

    // Wires the monitors of the selection (kTransportSelection_...); another selection logs an
    // error and wires neither, so that such a manager never finds a camera. Starts nothing.
    explicit DeviceManager(u32 selection, const DeviceManagerOptions& options = DeviceManagerOptions());
    // Stops the monitors.
    ~DeviceManager();

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Keeps a copy of the callback, or clears it for an empty or unbound one.
    void SetNotify(const NotifyCallback& callback);

    // Empties the list and starts discovery: the USB monitor (whose first pass reports every camera
    // attached), then the TCP monitor and one TCP scan with notifications. Nothing while the USB
    // monitor runs. Throws ModuleError kGeneralError_InvalidState ("Vyx device manager: notify
    // callback not set.") without a callback. When USB and TCP are both selected, a USB side that
    // cannot be had (libusb missing, not initialisable, hotplug not available) is logged as the
    // warning "USB subsystem failed: ..." and discovery goes on over TCP; with USB alone it is
    // thrown. On any error thrown the monitors are stopped again.
    void Start();
    // Stops the monitors; the list stays as it is and nothing is notified. No callback comes after
    // it returns.
    void Stop();

    // out := a copy of the list. While the USB monitor runs, first gives its first enumeration up to
    // the wait of the options to finish (then logs a warning and goes on), and scans nothing. While
    // it does not run, scans both sides itself without notifications (a USB side that cannot be
    // had: as in Start). A standard exception is thrown as Universal::StdExceptionError.
    void EnumerateDevices(std::list<DeviceMoniker>& out);

    // A new, closed transport device for the moniker, owned by the caller: a UsbDevice for a USB
    // moniker, a TcpDevice for a TCP one; another type is reported as an internal error and throws
    // ModuleError kGeneralError_InvalidDataType. Needs no manager; any thread.
    static std::unique_ptr<DeviceInterface> CreateDevice(const DeviceMoniker& moniker);

    // The TCP monitor, through which zero-configuration changes reach the manager.
    TcpMonitor& GetTcpMonitor() { return m_tcpMonitor; }

private:
    bool UsesUsb() const;
    bool UsesTcp() const;
    void StopMonitors();
    // Starts the USB monitor; a failure of the USB side is logged (both transports selected) or
    // thrown (USB alone). The same rule applies to a scan of EnumerateDevices.
    void StartUsbMonitor();

    void OnUsbMonitorNotify(Platform::Usb::DeviceMonitorInterface::EnumNotify kind,
                            const Platform::Usb::DeviceMoniker_Linux* moniker);
    void OnTcpMonitorNotify(TcpMonitor::EnumNotify kind, const TcpMoniker* moniker);

    void ScanUsbDevices(bool enumerate, bool notify);
    void ScanTcpDevices(bool notify);
    void UpdateDeviceList(u32 type, const std::list<DeviceMoniker>& fresh, bool notify);
    static bool DiffDeviceLists(const std::list<DeviceMoniker>& fresh, std::list<DeviceMoniker>& devices, u32 type,
                                std::list<DeviceMoniker>& removed, std::list<DeviceMoniker>& added);
    void NotifyDeviceChange(EnumNotify kind, const DeviceMoniker& moniker);

    Platform::Mutex_Cpp m_mainMutex;   // Start, Stop, EnumerateDevices and the destructor
    Platform::Mutex_Cpp m_notifyMutex; // guards m_notifyCallback; held while it runs
    NotifyCallback m_notifyCallback;
    Platform::Mutex_Cpp m_listMutex;   // guards m_devices
    std::list<DeviceMoniker> m_devices;
    Platform::Usb::DeviceMonitor_Linux m_usbMonitor;
    TcpMonitor m_tcpMonitor;
    const u32 m_selection;
    const DeviceManagerOptions m_options;
};

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
