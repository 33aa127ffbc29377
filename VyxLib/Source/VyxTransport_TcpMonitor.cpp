// Discovery of network cameras over the zero-configuration service monitor.
#include "VyxTransport_TcpMonitor.h"

#include "OvrelPlatformSocket.h"

namespace Ovrel {
namespace Vyx {
namespace Transport {

namespace {

using Platform::ZeroConfig::ResolveResult;
using Platform::ZeroConfig::ServiceMoniker;
using Platform::ZeroConfig::ServiceMonitor;

// The source of the real monitor.
class MonitorServiceSource : public Internal::ServiceSource {
public:
    explicit MonitorServiceSource(ServiceMonitor& monitor) : m_monitor(monitor) {}

    void GetServices(std::list<ServiceMoniker>& out) override { m_monitor.GetDevices(out); }
    bool Resolve(ResolveResult& out, const ServiceMoniker& service, u32 timeoutMs) override
    {
        return m_monitor.Resolve(out, service, timeoutMs);
    }
    std::unique_ptr<sockaddr_storage> ResolveAddress(const ResolveResult& result, u32 timeoutMs) override
    {
        return m_monitor.ResolveAddress(result, timeoutMs);
    }

private:
    // Not owned: the monitor has to outlive this adapter, which GetDevices creates for the length
    // of one call.
    ServiceMonitor& m_monitor;
};

} // namespace

namespace Internal {

// Makes up to two timed calls per service, one after another, so five services can take ten times
// resolveTimeoutMs. A service that fails a step is left out and the others are still returned, so
// the result may be shorter than the list.
std::vector<TcpMoniker> BuildTcpMonikers(ServiceSource& source, u32 resolveTimeoutMs)
{
    std::list<ServiceMoniker> services;
    source.GetServices(services);
    std::vector<TcpMoniker> monikers;
    monikers.reserve(services.size());
    for (const ServiceMoniker& service : services) {
        // Declared inside the loop so that nothing from the previous service carries over.
        ResolveResult resolved;
        if (!source.Resolve(resolved, service, resolveTimeoutMs))
            continue;
        const std::unique_ptr<sockaddr_storage> address = source.ResolveAddress(resolved, resolveTimeoutMs);
        if (!address)
            continue;
        // Anything but an IPv4 record gives the address 0.0.0.0: no camera to connect to.
        const Platform::SocketAddress socketAddress(reinterpret_cast<const sockaddr*>(address.get()));
        const u32 ipv4 = socketAddress.GetIPv4();
        if (ipv4 == 0)
            continue;
        // The last two values are a connect timeout of 0 and a cleared valid flag. TcpMoniker
        // copies the texts, so they survive the loop's locals.
        monikers.emplace_back(service.GetName(), resolved.m_hostName.CStr(), ipv4, resolved.m_port, 0, false);
    }
    return monikers;
}

} // namespace Internal

TcpMonitor::TcpMonitor()
{
    m_serviceMonitor.SetFilters({Platform::ZeroConfig::ServiceEnumFilter(kTcpServiceType, 0)});
}

TcpMonitor::~TcpMonitor()
{
    // The callback set in SetNotify carries a plain pointer to this object, so the monitor is
    // stopped before the members are destroyed.
    m_serviceMonitor.Stop();
}

void TcpMonitor::Start()
{
    m_serviceMonitor.Start();
}

void TcpMonitor::Stop()
{
    m_serviceMonitor.Stop();
}

void TcpMonitor::SetNotify(const NotifyCallback& callback)
{
    // Keeps storing the callback and attaching it together as one step. Otherwise a call that
    // clears the callback could overlap one that sets it, leaving a stored callback with the
    // monitor detached.
    Platform::ScopedLock serialise(m_setNotifyMutex);
    bool attach = false;
    {
        Platform::ScopedLock lock(m_mutex);
        m_notifyCallback = callback;
        attach = !m_notifyCallback.IsNull();
    }
    // Outside m_mutex: the service monitor holds its callback lock while it calls OnServiceNotify,
    // which takes m_mutex.
    if (attach) {
        m_serviceMonitor.SetNotifyCallback(
            Universal::MemberFunctionObject2<TcpMonitor, void, ServiceMonitor::EnumNotify, const ServiceMoniker*>(
                this, &TcpMonitor::OnServiceNotify));
    } else {
        m_serviceMonitor.SetNotifyCallback(ServiceMonitor::NotifyCallback());
    }
}

std::vector<TcpMoniker> TcpMonitor::GetDevices()
{
    MonitorServiceSource source(m_serviceMonitor);
    return Internal::BuildTcpMonikers(source, kTcpServiceResolveTimeoutMs);
}

// Passes on found and removed services and drops other kinds. The second argument is null, so the
// receiver learns that something changed but not which camera; GetDevices gives the current list.
void TcpMonitor::OnServiceNotify(ServiceMonitor::EnumNotify kind, const ServiceMoniker* /*service*/)
{
    EnumNotify passed;
    switch (kind) {
    case ServiceMonitor::kEnumNotify_DeviceFound:
        passed = kEnumNotify_DeviceFound;
        break;
    case ServiceMonitor::kEnumNotify_DeviceRemoved:
        passed = kEnumNotify_DeviceRemoved;
        break;
    default:
        return;
    }
    // Held during the callback, so SetNotify on another thread cannot replace the callback while
    // it runs.
    Platform::ScopedLock lock(m_mutex);
    m_notifyCallback(passed, nullptr);
}

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
