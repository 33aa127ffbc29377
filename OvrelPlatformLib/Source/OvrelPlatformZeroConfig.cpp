// Zero-configuration service monitor and the browser of platforms without DNS-SD.
#include "OvrelPlatformZeroConfig.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <cstring>

namespace Ovrel {
namespace Platform {
namespace ZeroConfig {

namespace {

// Texts compare equal when both are null, or both are set and hold the same bytes.
bool SameText(const Universal::STR_NoThrow<char>& a, const Universal::STR_NoThrow<char>& b)
{
  // A null text and an empty one differ: with exactly one side null this yields false. strcmp is
  // reached only when both are set.
  if (a.IsNull() || b.IsNull())
    return a.IsNull() && b.IsNull();
  return std::strcmp(a.CStr(), b.CStr()) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Monikers, filters and results

bool ServiceMoniker::operator==(const ServiceMoniker& other) const
{
  // The interface index counts too, so one service seen on interfaces 2 and 3 gives two unequal
  // monikers.
  return SameText(m_name, other.m_name) && SameText(m_type, other.m_type) && SameText(m_domain, other.m_domain) &&
         m_interfaceIndex == other.m_interfaceIndex;
}

bool ServiceEnumFilter::operator==(const ServiceEnumFilter& other) const
{
  return SameText(m_serviceType, other.m_serviceType) && m_interfaceIndex == other.m_interfaceIndex;
}

bool ServiceEnumFilter::operator<(const ServiceEnumFilter& other) const
{
  // Orders by the bytes of the service type first and by interface index only on a tie:
  // "_http._tcp" on interface 5 sorts before "_ipp._tcp" on interface 1, because 'h' is less than
  // 'i'.
  const int order = std::strcmp(m_serviceType.CStr(), other.m_serviceType.CStr());
  if (order != 0)
    return order < 0;
  return m_interfaceIndex < other.m_interfaceIndex;
}

std::vector<std::string> ResolveResult::GetTXTLines() const
{
  // Throws for every result, so a caller gets an exception and not an empty list that could pass
  // for a service without TXT data.
  Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter,
                                               L"ResolveResult::GetTXTLines() is not implemented for this platform"));
}

std::map<std::string, std::string> ResolveResult::GetTXTData() const
{
  Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter,
                                               L"ResolveResult::GetTXTData() is not implemented for this platform"));
}

// ---------------------------------------------------------------------------------------------
// The browser that finds nothing

void ServiceMonitorNoOp::Enumerate(std::list<ServiceMoniker>& out, const std::list<ServiceEnumFilter>&)
{
  // Entries the caller left in the list must not pass for services found now.
  out.clear();
}

// Fails at once without using the timeout, and leaves the result as the caller passed it.
bool ServiceMonitorNoOp::Resolve(ResolveResult&, const ServiceMoniker&, u32)
{
  return false;
}

std::unique_ptr<sockaddr_storage> ServiceMonitorNoOp::ResolveAddress(const ResolveResult&, u32)
{
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// ServiceMonitor

ServiceMonitor::ServiceMonitor()
{
  // The async policy runs the task on its own thread, so construction does not wait for it.
  // Methods that need the browser wait on this future.
  m_initialized = std::async(std::launch::async, &ServiceMonitor::Initialize, this);
}

ServiceMonitor::~ServiceMonitor()
{
  // If the task has not published the browser yet, this call returns without stopping anything.
  // Nothing is running then, since Start gets past its own wait only after the task has ended.
  Stop();
  // Waits until the initialisation task has finished.
  m_initialized = std::future<void>();
  // Must follow the wait above, or the task could still store a browser into a member being
  // destroyed.
  m_pImpl.reset();
}

void ServiceMonitor::Initialize()
{
  Universal::LogInfo(L"ZeroConig is not able to discover anything because: %ls",
                     L"There are no Zeroconfig implementation for this platform");
  std::unique_ptr<Details::ServiceMonitorImpl> impl(new ServiceMonitorNoOp());
  // Stop reads the pointer without waiting for the future, so publishing it needs the mutex.
  std::lock_guard<std::mutex> lock(m_implMutex);
  m_pImpl = std::move(impl);
}

Details::ServiceMonitorImpl& ServiceMonitor::WaitForImplementation()
{
  // wait() does not rethrow an exception from the task; a failed initialisation shows up as the
  // null pointer tested below.
  m_initialized.wait();
  // Written once by the initialisation, which has finished by now.
  if (!m_pImpl)
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_NotInitialized, L"Zero configuration"));
  return *m_pImpl;
}

void ServiceMonitor::Start()
{
  // Comes first so that a failed initialisation throws before the base is started.
  Details::ServiceMonitorImpl& impl = WaitForImplementation();
  Universal::LogInfo(L"Zero Configuration Service Monitor is starting");
  Base::Start();
  impl.Start();
  Universal::LogInfo(L"Zero Configuration Service Monitor is running");
}

void ServiceMonitor::Stop()
{
  // Held to the end, so the browser cannot be published halfway through a stop.
  std::lock_guard<std::mutex> lock(m_implMutex);
  if (!m_pImpl) {
    Universal::LogInfo(L"ZeroConf: Stop request ignored. service browser impl not initialized");
    return;
  }
  Universal::LogInfo(L"Zero Configuration Service Monitor is stopping");
  // Reverse of the order in Start: the browser stops before the base.
  m_pImpl->Stop();
  Base::Stop();
  Universal::LogInfo(L"Zero Configuration Service Monitor has stopped");
}

DeviceEnum::EnumeratorInterface<ServiceMoniker, ServiceEnumFilter>* ServiceMonitor::GetEnumerator()
{
  return this;
}

void ServiceMonitor::EnumerateDevices(std::list<ServiceMoniker>& out, const std::list<ServiceEnumFilter>& filters)
{
  WaitForImplementation().Enumerate(out, filters);
}

ServiceMonitor* ServiceMonitor::GetServiceMonitor()
{
  return this;
}

bool ServiceMonitor::Resolve(ResolveResult& out, const ServiceMoniker& service, u32 timeoutMs)
{
  // The timeout covers only the browser's own work; waiting for the initialisation comes on top of
  // it.
  return WaitForImplementation().Resolve(out, service, timeoutMs);
}

std::unique_ptr<sockaddr_storage> ServiceMonitor::ResolveAddress(const ResolveResult& result, u32 timeoutMs)
{
  return WaitForImplementation().ResolveAddress(result, timeoutMs);
}

void ServiceMonitor::ReconfirmService(const ServiceMoniker& service)
{
  WaitForImplementation().ReconfirmService(service);
}

} // namespace ZeroConfig
} // namespace Platform
} // namespace Ovrel
