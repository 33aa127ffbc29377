// Discovery of network cameras: browses zero-configuration networking for the camera service type,
// tells the device manager when the services change and turns the services seen into TCP monikers.
#pragma once

#include "VyxTransport.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformZeroConfig.h"
#include "OvrelUniversalFunPtr_Template.h"

#include <list>
#include <memory>
#include <vector>

#include <sys/socket.h>

namespace Ovrel {
namespace Vyx {
namespace Transport {

// The zero-configuration service type under which cameras announce themselves.
constexpr const char* kTcpServiceType = "_vyx";
// How long resolving one service to a host and port, and that host to an address, may take each.
constexpr u32 kTcpServiceResolveTimeoutMs = 1000;

namespace Internal {

// What building the device list needs of the zero-configuration monitor. TcpMonitor answers it from
// its own service monitor; tests stand in for a platform whose browser finds services.
class ServiceSource {
public:
    virtual ~ServiceSource() = default;
    virtual void GetServices(std::list<Platform::ZeroConfig::ServiceMoniker>& out) = 0;
    virtual bool Resolve(Platform::ZeroConfig::ResolveResult& out, const Platform::ZeroConfig::ServiceMoniker& service,
                         u32 timeoutMs) = 0;
    virtual std::unique_ptr<sockaddr_storage> ResolveAddress(const Platform::ZeroConfig::ResolveResult& result,
                                                             u32 timeoutMs) = 0;
};

// One moniker per service that resolves to a host, a port and an IPv4 address, in the order of the
// service list: the service's name, the resolution's host name and port, the address in host byte
// order, a blocking connect (time-out 0) and the valid flag clear. The others are left out. The
// resolutions run one after another, each within resolveTimeoutMs.
std::vector<TcpMoniker> BuildTcpMonikers(ServiceSource& source, u32 resolveTimeoutMs);

} // namespace Internal

// Browses for the camera service type and reports changes of the services seen. On this platform
// the zero-configuration browser discovers nothing, so GetDevices stays empty and no notification
// ever comes; network cameras are then opened from a moniker built for a known address.
//
// Threads: any thread may call every operation. The callback runs on the service monitor's "Device
// refresh" thread under the monitor's mutex, so it never overlaps a change of it by SetNotify; it
// must not call Start or Stop. GetDevices takes no lock of its own and may block for up to two
// resolve time-outs per service that does not resolve.
class TcpMonitor {
public:
    enum EnumNotify {
        kEnumNotify_DeviceFound = 0,
        kEnumNotify_DeviceRemoved = 1
    };
    // Called with the kind and a null moniker: the receiver rereads the whole list with GetDevices.
    using NotifyCallback = Universal::FunctionPointer2<void, EnumNotify, const TcpMoniker*>;

    // The service monitor begins its platform initialisation in the background; browsing begins
    // with Start. Filters: the camera service type on every interface.
    TcpMonitor();
    // Stops browsing.
    ~TcpMonitor();

    TcpMonitor(const TcpMonitor&) = delete;
    TcpMonitor& operator=(const TcpMonitor&) = delete;

    // Starts browsing; the first pass reports every service present. Throws ModuleError
    // kGeneralError_InvalidState when no callback is set (the service monitor then reports to nobody).
    void Start();
    void Stop();

    // Keeps a copy of the callback, or clears it for an empty or unbound one; the service monitor's
    // notifications reach this monitor only while a callback is set.
    void SetNotify(const NotifyCallback& callback);

    // The cameras behind the services currently seen (see Internal::BuildTcpMonikers).
    std::vector<TcpMoniker> GetDevices();

    // The service monitor's notification, on its refresh thread: a found (0) or removed (1) service
    // is passed on to the callback without the service; other kinds are ignored.
    void OnServiceNotify(Platform::ZeroConfig::ServiceMonitor::EnumNotify kind,
                         const Platform::ZeroConfig::ServiceMoniker* service);

private:
    // Serialises SetNotify, so that attaching to the service monitor follows the last change of the
    // callback. Taken before the service monitor's callback lock; m_mutex is never held while that
    // lock is taken, as the service monitor holds it when it calls OnServiceNotify.
    Platform::Mutex_Cpp m_setNotifyMutex;
    Platform::Mutex_Cpp m_mutex; // guards m_notifyCallback; held while it runs
    NotifyCallback m_notifyCallback;
    Platform::ZeroConfig::ServiceMonitor m_serviceMonitor;
};

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
