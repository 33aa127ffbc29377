// Shared pieces of the device manager tests: the fake-libusb fixture with cameras of the supported
// models, a zero-configuration browser that finds the network cameras a test lists, a recorder of
// the manager's notifications, and the threads of the process.
#pragma once

#include "../usb/UsbTestSupport.h"

#include "VyxDeviceManager.h"

#include "LogCapture.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Transport {
namespace Test {

using Platform::LibUsb::Test::Fake;
using Platform::LibUsb::Test::kBoundMs;
using Platform::LibUsb::Test::ToUtf8;
using Platform::Usb::DeviceMoniker_Linux;

constexpr std::chrono::milliseconds kBound{kBoundMs};

// ---------------------------------------------------------------------------------------------
// Network cameras

// A zero-configuration browser that sees the services the test lists; each resolves to the host,
// port and IPv4 address given (or fails to). Any thread.
class FakeServices : public Internal::ServiceSource {
public:
    struct Service {
        std::string name;
        int interfaceIndex = 0;
        std::string host = "camera.local.";
        u16 port = 7381;
        u32 ipv4 = 0;          // host byte order; 0: the address record is not IPv4
        bool resolves = true;
    };

    void Add(const Service& service)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_services.push_back(service);
    }
    // Takes away every service of that name.
    void Remove(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_services.begin(); it != m_services.end();)
            it = it->name == name ? m_services.erase(it) : std::next(it);
    }
    // How many times the list of services was read.
    int Reads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reads;
    }

    void GetServices(std::list<Platform::ZeroConfig::ServiceMoniker>& out) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_reads;
        out.clear();
        for (const Service& service : m_services)
            out.emplace_back(service.name.c_str(), kTcpServiceType, "local.", service.interfaceIndex, "lo");
    }

    bool Resolve(Platform::ZeroConfig::ResolveResult& out, const Platform::ZeroConfig::ServiceMoniker& service,
                 u32 /*timeoutMs*/) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Service* found = Find(service);
        if (found == nullptr || !found->resolves)
            return false;
        out.m_hostName = found->host.c_str();
        out.m_port = found->port;
        // The host name is not unique across services: the address is found again by this key.
        m_pending[found->host] = found->ipv4;
        return true;
    }

    std::unique_ptr<sockaddr_storage> ResolveAddress(const Platform::ZeroConfig::ResolveResult& result,
                                                     u32 /*timeoutMs*/) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_pending.find(result.m_hostName.CStr());
        if (it == m_pending.end())
            return nullptr;
        std::unique_ptr<sockaddr_storage> address(new sockaddr_storage());
        std::memset(address.get(), 0, sizeof(sockaddr_storage));
        if (it->second == 0) {
            address->ss_family = AF_INET6;
            return address;
        }
        auto* in = reinterpret_cast<sockaddr_in*>(address.get());
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(it->second);
        return address;
    }

private:
    const Service* Find(const Platform::ZeroConfig::ServiceMoniker& moniker) const
    {
        for (const Service& service : m_services) {
            if (service.name == moniker.GetName() && service.interfaceIndex == moniker.GetInterfaceIndex())
                return &service;
        }
        return nullptr;
    }

    mutable std::mutex m_mutex;
    std::vector<Service> m_services;
    std::map<std::string, u32> m_pending;
    int m_reads = 0;
};

// The moniker a manager makes for such a service: a blocking connect, the valid flag clear.
inline DeviceMoniker TcpCamera(const FakeServices::Service& service)
{
    return DeviceMoniker(TcpMoniker(service.name.c_str(), service.host.c_str(), service.ipv4, service.port, 0, false));
}

// ---------------------------------------------------------------------------------------------
// Notifications

struct Notification {
    DeviceManager::EnumNotify kind;
    DeviceMoniker moniker;
    std::thread::id thread;
};

inline const char* KindName(DeviceManager::EnumNotify kind)
{
    return kind == DeviceManager::kEnumNotify_DeviceFound ? "found" : "removed";
}

// Records the manager's notifications. It can throw for chosen ones, and hold a notification open
// until the test lets it go.
class Recorder {
public:
    DeviceManager::NotifyCallback Callback()
    {
        return Universal::MemberFunctionObject2<Recorder, void, DeviceManager::EnumNotify, const DeviceMoniker*>(
            this, &Recorder::OnNotify);
    }

    // The first `count` notifications throw (a ModuleError, or a standard exception when
    // standardException is set) after they are recorded.
    void ThrowForFirst(int count, bool standardException = false)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_throwCount = count;
        m_throwStandard = standardException;
    }

    // The next notification of a USB camera waits inside the callback until Release.
    void HoldNextUsb()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdNextUsb = true;
    }
    // True once a held notification is waiting, within the bound.
    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_holding; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdNextUsb = false;
        m_released = true;
        m_changed.notify_all();
    }

    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_notifications.size() >= count; });
    }

    std::vector<Notification> Notifications() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notifications;
    }
    std::size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notifications.size();
    }

private:
    void OnNotify(DeviceManager::EnumNotify kind, const DeviceMoniker* moniker)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (moniker == nullptr) {
            ADD_FAILURE() << "notification without a moniker";
            return;
        }
        m_notifications.push_back({kind, *moniker, std::this_thread::get_id()});
        m_changed.notify_all();
        if (m_holdNextUsb && moniker->GetType() == kMonikerType_Usb) {
            m_holdNextUsb = false;
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
            m_holding = false;
        }
        if (static_cast<int>(m_notifications.size()) <= m_throwCount) {
            const bool standard = m_throwStandard;
            lock.unlock();
            if (standard)
                throw std::runtime_error("test callback");
            throw Universal::ModuleError(Universal::kGeneralError_UnexpectedError, L"test callback");
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Notification> m_notifications;
    int m_throwCount = 0;
    bool m_throwStandard = false;
    bool m_holdNextUsb = false;
    bool m_holding = false;
    bool m_released = false;
};

// "found <moniker>" / "removed <moniker>" lines, for comparisons that show what differs.
inline std::string Describe(const DeviceMoniker& moniker)
{
    if (moniker.GetType() == kMonikerType_Usb) {
        const DeviceMoniker_Linux& usb = moniker.GetUsbMoniker();
        char text[64];
        std::snprintf(text, sizeof text, "usb %04x:%04x @%u.%u ", usb.GetVendorId(), usb.GetProductId(),
                      usb.GetBusNumber(), usb.GetDeviceAddress());
        return text + std::string(usb.GetSerialNumber() != nullptr ? usb.GetSerialNumber() : "(none)");
    }
    if (moniker.GetType() == kMonikerType_Tcp) {
        const TcpMoniker& tcp = moniker.GetTcpMoniker();
        return "tcp " + std::string(tcp.GetName() != nullptr ? tcp.GetName() : "(none)") + " " +
               tcp.GetAddressText() + ":" + std::to_string(tcp.GetPort());
    }
    return "type " + std::to_string(moniker.GetType());
}

inline std::vector<std::string> Describe(const std::vector<Notification>& notifications, std::size_t from = 0)
{
    std::vector<std::string> lines;
    for (std::size_t i = from; i < notifications.size(); ++i)
        lines.push_back(std::string(KindName(notifications[i].kind)) + " " + Describe(notifications[i].moniker));
    return lines;
}

inline std::vector<std::string> Describe(const std::list<DeviceMoniker>& monikers)
{
    std::vector<std::string> lines;
    for (const DeviceMoniker& moniker : monikers)
        lines.push_back(Describe(moniker));
    return lines;
}

inline std::string Found(const DeviceMoniker& moniker)
{
    return "found " + Describe(moniker);
}
inline std::string Removed(const DeviceMoniker& moniker)
{
    return "removed " + Describe(moniker);
}

// ---------------------------------------------------------------------------------------------
// Threads

// The ids and names of the process's threads.
inline std::map<int, std::string> ProcessThreads()
{
    std::map<int, std::string> threads;
    DIR* directory = opendir("/proc/self/task");
    if (directory == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/task";
        return threads;
    }
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        threads[std::atoi(entry->d_name)] = name;
    }
    closedir(directory);
    return threads;
}

inline std::multiset<std::string> ThreadNames(const std::map<int, std::string>& threads)
{
    std::multiset<std::string> names;
    for (const auto& thread : threads)
        names.insert(thread.second);
    return names;
}

// The threads of the process as a baseline for NewThreads. A thread is started and joined first:
// some runtimes (the thread sanitizer) add a thread of their own at the first thread start.
inline std::map<int, std::string> ThreadsBefore()
{
    std::thread([] {}).join();
    return ProcessThreads();
}

// The threads of the process that were not there before.
inline std::vector<std::string> NewThreads(const std::map<int, std::string>& before)
{
    std::vector<std::string> added;
    for (const auto& thread : ProcessThreads()) {
        if (before.count(thread.first) == 0)
            added.push_back(thread.second);
    }
    return added;
}

// The new threads that are still there once the ones on their way out have gone: a joined thread
// can stay listed in /proc for a moment after its join returned. Waits at most the bound.
inline std::vector<std::string> ThreadsLeftBehind(const std::map<int, std::string>& before,
                                                  std::chrono::milliseconds bound = std::chrono::seconds(2))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::vector<std::string> added = NewThreads(before);
        if (added.empty() || std::chrono::steady_clock::now() >= deadline)
            return added;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---------------------------------------------------------------------------------------------
// Errors

// The module error id a call throws (0 and a failure when it throws none); the extra text on request.
template <class Call>
Universal::ModuleErrorId ModuleErrorOf(Call&& call, std::string* extraText = nullptr)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        if (extraText != nullptr)
            *extraText = ToUtf8(error.GetExtraText());
        return error.GetModuleErrorId();
    }
    ADD_FAILURE() << "no ModuleError thrown";
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Fixture

// The fake libusb, reset, with helpers for cameras of the supported models. Every test ends with
// nothing of libusb left alive.
class DeviceManagerTest : public Platform::LibUsb::Test::FakeUsbTest {
protected:
    // A camera of supported model `model` (an index into kSupportedUsbIds), plugged unless told.
    static int AddSupportedCamera(std::size_t model, const char* serial, bool plugged = true)
    {
        FakeUsbCamera camera;
        fakeusb_camera_defaults(&camera);
        camera.vendor_id = kSupportedUsbIds[model].m_vendorId;
        camera.product_id = kSupportedUsbIds[model].m_productId;
        camera.serial_number = serial;
        const int id = Fake().add_camera(&camera, plugged ? 1 : 0);
        EXPECT_GT(id, 0);
        return id;
    }

    // A camera the manager does not support (the fake's own default ids).
    static int AddOtherDevice(const char* serial)
    {
        FakeUsbCamera camera;
        fakeusb_camera_defaults(&camera);
        camera.serial_number = serial;
        const int id = Fake().add_camera(&camera, 1);
        EXPECT_GT(id, 0);
        return id;
    }

    // The moniker of a fake camera where it sits now.
    static DeviceMoniker UsbCamera(int camera, std::size_t model, const char* serial)
    {
        return DeviceMoniker(DeviceMoniker_Linux(kSupportedUsbIds[model].m_vendorId, kSupportedUsbIds[model].m_productId,
                                                 1, static_cast<u8>(Fake().device_address(camera)),
                                                 "Test Manufacturer", "Test Camera", serial));
    }

    static DeviceManagerOptions Options(FakeServices* services, u32 usbWaitMs = kBoundMs)
    {
        DeviceManagerOptions options;
        options.m_tcpServices = services;
        options.m_usbEnumerationWaitMs = usbWaitMs;
        return options;
    }

    static std::list<DeviceMoniker> Listed(DeviceManager& manager)
    {
        std::list<DeviceMoniker> out;
        manager.EnumerateDevices(out);
        return out;
    }
};

} // namespace Test
} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
