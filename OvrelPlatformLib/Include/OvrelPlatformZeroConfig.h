// Zero-configuration (DNS-SD) service monitor: browses for network services of the filtered types
// on a device monitor and resolves them; on Linux no browser exists, so it discovers nothing.
#pragma once

#include "OvrelPlatformDeviceEnum.h"
#include "OvrelUniversalString.h"

#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace Ovrel {
namespace Platform {
namespace ZeroConfig {

// One service instance as a browser reports it. Value type (owned copies).
class ServiceMoniker {
public:
  ServiceMoniker() : m_interfaceIndex(0) {}
  ServiceMoniker(const char* name, const char* type, const char* domain, int interfaceIndex,
                 const char* interfaceName)
      : m_name(name), m_type(type), m_domain(domain), m_interfaceIndex(interfaceIndex),
        m_interfaceName(interfaceName)
  {
  }

  // The service instance's name.
  const char* GetName() const { return m_name.CStr(); }
  // The service type it was browsed under.
  const char* GetType() const { return m_type.CStr(); }
  const char* GetDomain() const { return m_domain.CStr(); }
  // The network interface the service was seen on (0: any).
  int GetInterfaceIndex() const { return m_interfaceIndex; }
  // That interface's name, for log texts only.
  const char* GetInterfaceName() const { return m_interfaceName.CStr(); }

  // Name, type, domain and interface index are equal; the interface name is not compared.
  bool operator==(const ServiceMoniker& other) const;
  bool operator!=(const ServiceMoniker& other) const { return !(*this == other); }

private:
  Universal::STR_NoThrow<char> m_name;
  Universal::STR_NoThrow<char> m_type;
  Universal::STR_NoThrow<char> m_domain;
  int m_interfaceIndex;
  Universal::STR_NoThrow<char> m_interfaceName;
};

// The service type to browse for and the interface to browse on (0: all).
class ServiceEnumFilter {
public:
  ServiceEnumFilter() : m_interfaceIndex(0) {}
  ServiceEnumFilter(const char* serviceType, int interfaceIndex)
      : m_serviceType(serviceType), m_interfaceIndex(interfaceIndex)
  {
  }

  const char* GetServiceType() const { return m_serviceType.CStr(); }
  int GetInterfaceIndex() const { return m_interfaceIndex; }

  bool operator==(const ServiceEnumFilter& other) const;
  bool operator!=(const ServiceEnumFilter& other) const { return !(*this == other); }
  // By service type, then interface index.
  bool operator<(const ServiceEnumFilter& other) const;

private:
  Universal::STR_NoThrow<char> m_serviceType;
  int m_interfaceIndex;
};

// What resolving one service gives. A new one is empty and zero.
class ResolveResult {
public:
  ResolveResult() : m_port(0), m_interfaceIndex(0) {}

  // The service's full DNS name.
  Universal::STR_NoThrow<char> m_fullName;
  // The host that offers the service, and its port.
  Universal::STR_NoThrow<char> m_hostName;
  u16 m_port;
  // The interface the resolution answered on.
  u32 m_interfaceIndex;
  // The raw TXT record.
  std::vector<u8> m_txtRecord;

  // Both throw kGeneralError_InvalidParameter: no platform here decodes TXT records.
  std::vector<std::string> GetTXTLines() const;
  std::map<std::string, std::string> GetTXTData() const;
};

namespace Details {

// The platform's DNS-SD browser. Called by ServiceMonitor only.
class ServiceMonitorImpl {
public:
  virtual ~ServiceMonitorImpl() = default;
  virtual void Stop() = 0;
  virtual void Start() = 0;
  // Asks the browser to check again whether the service still exists (after a failed connect).
  virtual void ReconfirmService(const ServiceMoniker& service) = 0;
  // Replaces out by the services currently seen that pass the filters.
  virtual void Enumerate(std::list<ServiceMoniker>& out, const std::list<ServiceEnumFilter>& filters) = 0;
  // Host name, port and TXT record of the service within the time-out; false when not resolved.
  virtual bool Resolve(ResolveResult& out, const ServiceMoniker& service, u32 timeoutMs) = 0;
  // The host's address within the time-out, or null.
  virtual std::unique_ptr<sockaddr_storage> ResolveAddress(const ResolveResult& result, u32 timeoutMs) = 0;
};

} // namespace Details

// The browser of platforms that have none: it never finds a service.
class ServiceMonitorNoOp : public Details::ServiceMonitorImpl {
public:
  void Stop() override {}
  void Start() override {}
  void ReconfirmService(const ServiceMoniker&) override {}
  void Enumerate(std::list<ServiceMoniker>& out, const std::list<ServiceEnumFilter>& filters) override;
  bool Resolve(ResolveResult& out, const ServiceMoniker& service, u32 timeoutMs) override;
  std::unique_ptr<sockaddr_storage> ResolveAddress(const ResolveResult& result, u32 timeoutMs) override;
};

// The zero-configuration service monitor: a device monitor over services that is its own
// enumerator. The platform browser is chosen by an initialisation that runs once, on a task of its
// own started by the constructor; the operations that need the browser wait for it.
//
// Threads: as BaseMonitor; Resolve and ResolveAddress on any thread (they block for at most their
// time-out). The browser pointer is written once by the initialisation and read after waiting for
// it, or under the browser mutex.
class ServiceMonitor : public DeviceEnum::BaseMonitor<ServiceMoniker, ServiceEnumFilter>,
                       public DeviceEnum::EnumeratorInterface<ServiceMoniker, ServiceEnumFilter> {
public:
  using Base = DeviceEnum::BaseMonitor<ServiceMoniker, ServiceEnumFilter>;

  // Launches the initialisation and does not wait for it.
  ServiceMonitor();
  // Stops, waits for the initialisation to finish and deletes the browser.
  ~ServiceMonitor() override;

  // Waits for the initialisation, starts the refresh thread, then the browser.
  void Start() override;
  // Stops the browser and the refresh thread. Before the initialisation has installed a browser it
  // only logs that the request is ignored (it does not wait).
  void Stop() override;

  DeviceEnum::EnumeratorInterface<ServiceMoniker, ServiceEnumFilter>* GetEnumerator() override;
  // Waits for the initialisation, then the browser's Enumerate.
  void EnumerateDevices(std::list<ServiceMoniker>& out, const std::list<ServiceEnumFilter>& filters) override;
  virtual ServiceMonitor* GetServiceMonitor();

  // Each waits for the initialisation, then asks the browser.
  bool Resolve(ResolveResult& out, const ServiceMoniker& service, u32 timeoutMs);
  std::unique_ptr<sockaddr_storage> ResolveAddress(const ResolveResult& result, u32 timeoutMs);
  void ReconfirmService(const ServiceMoniker& service);

private:
  void Initialize();
  // Waits until the initialisation task has finished; throws std::future_error without a task.
  Details::ServiceMonitorImpl& WaitForImplementation();

  std::mutex m_implMutex;
  std::unique_ptr<Details::ServiceMonitorImpl> m_pImpl;
  std::future<void> m_initialized;
};

} // namespace ZeroConfig
} // namespace Platform
} // namespace Ovrel
