// Tests of the discovery of network cameras: the monikers made from resolved services (and the
// services left out), the socket address of a moniker, and the monitor over this platform's
// zero-configuration browser, which finds nothing.
#include "VyxTransport_TcpMonitor.h"
#include "VyxTransport_Tcp.h"

#include "LogCapture.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using Platform::ZeroConfig::ResolveResult;
using Platform::ZeroConfig::ServiceMoniker;
using Platform::ZeroConfig::ServiceMonitor;
using Transport::TcpMoniker;
using Transport::TcpMonitor;

// ---------------------------------------------------------------------------------------------
// Monikers from services

// A browser that finds the services the test lists, each resolving as the test says.
class FakeServiceSource : public Transport::Internal::ServiceSource {
public:
    // The tests fill this with brace lists by position (resolves, host, port, family, ipv4), so a
    // field added or moved in the middle changes what those lists mean.
    struct Entry {
        bool resolves = true;
        std::string host;
        u16 port = 0;
        int family = AF_INET;            // of the address record; 0: no address
        u32 ipv4 = 0;
    };

    // A name added twice gives two services but one entry, the later one, because entries are kept
    // by name.
    void Add(const char* name, const Entry& entry)
    {
        m_services.emplace_back(name, "_vyx", "local.", 0, "eth0");
        m_entries[name] = entry;
    }

    // Hands the services out in the order they were added, which the test of the moniker order
    // relies on.
    void GetServices(std::list<ServiceMoniker>& out) override { out = m_services; }

    bool Resolve(ResolveResult& out, const ServiceMoniker& service, u32 timeoutMs) override
    {
        // Both resolving steps note the time-out they were given, so a test can check that the
        // caller's value reaches each of them.
        m_timeouts.push_back(timeoutMs);
        // at() throws for a service that was never added, so a wrong name shows up at once instead
        // of resolving to an empty entry.
        const Entry& entry = m_entries.at(service.GetName());
        if (!entry.resolves)
            return false;
        out.m_fullName = (std::string(service.GetName()) + "._vyx.local.").c_str();
        out.m_hostName = entry.host.c_str();
        out.m_port = entry.port;
        return true;
    }

    std::unique_ptr<sockaddr_storage> ResolveAddress(const ResolveResult& result, u32 timeoutMs) override
    {
        m_timeouts.push_back(timeoutMs);
        // The resolve result names the host and not the service, so the entry is found by host.
        // The first match in name order wins, and services with different addresses therefore need
        // different hosts.
        for (const auto& pair : m_entries) {
            const Entry& entry = pair.second;
            if (entry.host != result.m_hostName.CStr())
                continue;
            // Stands for a service that resolves to a host and port but whose host has no address.
            if (entry.family == 0)
                return nullptr;
            std::unique_ptr<sockaddr_storage> address(new sockaddr_storage());
            std::memset(address.get(), 0, sizeof(sockaddr_storage));
            if (entry.family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(address.get());
                in->sin_family = AF_INET;
                // Entries hold the address in host byte order, while a socket address wants
                // network order: 0xC0A80014 is stored as the bytes C0 A8 00 14. The port is left 0
                // here, as it travels in the resolve result.
                in->sin_addr.s_addr = htonl(entry.ipv4);
            } else {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(address.get());
                // Any IPv6 address would do, since the family alone is to make the service drop
                // out.
                in6->sin6_family = AF_INET6;
                in6->sin6_addr = in6addr_loopback;
            }
            return address;
        }
        return nullptr;
    }

    std::vector<u32> m_timeouts;

private:
    std::list<ServiceMoniker> m_services;
    std::map<std::string, Entry> m_entries;
};

TEST(TcpMonikersFromServicesTest, ResolvedIPv4ServicesBecomeMonikersInServiceOrder)
{
    FakeServiceSource source;
    source.Add("Camera B", {true, "cam-b.local.", 7381, AF_INET, 0xC0A80014u});
    source.Add("Unresolved", {false, "none.local.", 7381, AF_INET, 0x0A000001u});
    source.Add("No address", {true, "gone.local.", 7381, 0, 0});
    source.Add("IPv6 only", {true, "six.local.", 7381, AF_INET6, 0});
    source.Add("Zero address", {true, "zero.local.", 7381, AF_INET, 0});
    // Added after Camera B on purpose: sorted by name it would come first, so finding it second
    // shows that the order of the services is kept.
    source.Add("Camera A", {true, "cam-a.local.", 7400, AF_INET, 0xC0A80001u});

    const std::vector<TcpMoniker> monikers = Transport::Internal::BuildTcpMonikers(source, 1000);
    // Four of the six are left out: one does not resolve, one has no address, one has only IPv6
    // and one has the address 0.
    ASSERT_EQ(monikers.size(), 2u);
    EXPECT_STREQ(monikers[0].GetName(), "Camera B");
    EXPECT_STREQ(monikers[0].GetHost(), "cam-b.local.");
    EXPECT_EQ(monikers[0].GetIpv4Address(), 0xC0A80014u);
    EXPECT_EQ(monikers[0].GetPort(), 7381u);
    EXPECT_EQ(monikers[0].GetConnectTimeout(), 0);
    // A moniker made by discovery has connect time-out 0 and does not count as valid, although its
    // name, host, address and port are filled in.
    EXPECT_FALSE(monikers[0].IsValid());
    // The bytes are written from the highest down: 0xC0, 0xA8, 0x00 and 0x14 give 192, 168, 0 and
    // 20.
    EXPECT_EQ(monikers[0].GetAddressText(), "192.168.0.20");
    EXPECT_STREQ(monikers[1].GetName(), "Camera A");
    EXPECT_EQ(monikers[1].GetPort(), 7400u);
    for (u32 timeout : source.m_timeouts)
        EXPECT_EQ(timeout, 1000u);
}

TEST(TcpMonikersFromServicesTest, EqualServicesGiveEqualMonikers)
{
    FakeServiceSource source;
    source.Add("Camera", {true, "cam.local.", 7381, AF_INET, 0x0A000005u});
    source.Add("Camera", {true, "cam.local.", 7381, AF_INET, 0x0A000005u});
    const std::vector<TcpMoniker> monikers = Transport::Internal::BuildTcpMonikers(source, 1000);
    // Services that are alike are not merged: each gives a moniker of its own, and the two compare
    // equal by their contents.
    ASSERT_EQ(monikers.size(), 2u);
    EXPECT_TRUE(monikers[0] == monikers[1]);
}

TEST(TcpMonikerAddressTest, SocketAddressCarriesAddressPortAndConnectTimeOut)
{
    const TcpMoniker moniker("cam", "host", 0xC0A8010Au, 7381, 3);
    // The moniker's last argument, 3, comes back as the socket address's time-out, next to address
    // and port.
    const std::unique_ptr<Platform::SocketAddress> address = Transport::MakeSocketAddress(moniker);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->GetIPv4(), 0xC0A8010Au);
    EXPECT_EQ(address->GetPort(), 7381u);
    EXPECT_EQ(address->GetTimeout(), 3);
    EXPECT_EQ(address->ToString(), "[ 192.168.1.10:7381 ]");
    // The two ends of the range: all bits clear and all bits set still give four parts.
    EXPECT_EQ(TcpMoniker("", "", 0, 0, 0).GetAddressText(), "0.0.0.0");
    EXPECT_EQ(TcpMoniker("", "", 0xFFFFFFFFu, 0, 0).GetAddressText(), "255.255.255.255");
}

// ---------------------------------------------------------------------------------------------
// The monitor on this platform

struct NotifyRecorder {
    void OnNotify(TcpMonitor::EnumNotify kind, const TcpMoniker* moniker)
    {
        kinds.push_back(kind);
        // Keeps the bare pointer, which may be null, so tests should compare it and not read
        // through it later.
        monikers.push_back(moniker);
    }
    TcpMonitor::NotifyCallback Callback()
    {
        // The callback holds a plain pointer to this recorder, which must be alive whenever a
        // notification arrives.
        return TcpMonitor::NotifyCallback(
            Universal::MemberFunctionObject2<NotifyRecorder, void, TcpMonitor::EnumNotify, const TcpMoniker*>(
                this, &NotifyRecorder::OnNotify));
    }
    std::vector<TcpMonitor::EnumNotify> kinds;
    std::vector<const TcpMoniker*> monikers;
};

TEST(TcpMonitorTest, FindsNothingOnThisPlatform)
{
    LogCapture log;
    NotifyRecorder recorder;
    {
        // The monitor has its own scope so that its destructor, which runs here while it is
        // started, is covered by the checks on recorder and log below.
        TcpMonitor monitor;
        monitor.SetNotify(recorder.Callback());
        monitor.Start();
        EXPECT_TRUE(monitor.GetDevices().empty());
        monitor.Stop();
        monitor.Start();
        EXPECT_TRUE(monitor.GetDevices().empty());
    }
    EXPECT_TRUE(recorder.kinds.empty());
    // The message is expected once although the monitor was started twice.
    EXPECT_EQ(log.Count(L"ZeroConig is not able to discover anything because: There are no Zeroconfig "
                        L"implementation for this platform"),
              1u)
        << log.Dump();
}

TEST(TcpMonitorTest, ServiceNotificationsReachTheCallbackOnlyWhileOneIsSet)
{
    TcpMonitor monitor;
    // No callback: the service monitor reports to nobody, and cannot start.
    EXPECT_THROW(monitor.Start(), Universal::ModuleError);

    NotifyRecorder recorder;
    monitor.SetNotify(recorder.Callback());
    monitor.Start();
    monitor.Stop();

    const ServiceMoniker service("Camera", "_vyx", "local.", 0, "eth0");
    // Called directly, since the browser on this platform never finds a service. The monitor is
    // stopped at this point and passes the notification on all the same, so only the callback
    // decides.
    monitor.OnServiceNotify(ServiceMonitor::kEnumNotify_DeviceFound, &service);
    monitor.OnServiceNotify(ServiceMonitor::kEnumNotify_DeviceRemoved, &service);
    ASSERT_EQ(recorder.kinds.size(), 2u);
    // Each service notification becomes the monitor's own kind with the same meaning, found as
    // found and removed as removed.
    EXPECT_EQ(recorder.kinds[0], TcpMonitor::kEnumNotify_DeviceFound);
    EXPECT_EQ(recorder.kinds[1], TcpMonitor::kEnumNotify_DeviceRemoved);
    // The service is not passed on: the receiver rereads the list.
    EXPECT_EQ(recorder.monikers[0], nullptr);
    EXPECT_EQ(recorder.monikers[1], nullptr);

    // Detached again: nothing is called, and the service monitor has no callback to start with.
    monitor.SetNotify(TcpMonitor::NotifyCallback());
    // Without a callback the notification is dropped quietly and the count stays 2, whereas Start
    // without one throws.
    monitor.OnServiceNotify(ServiceMonitor::kEnumNotify_DeviceFound, &service);
    EXPECT_EQ(recorder.kinds.size(), 2u);
    EXPECT_THROW(monitor.Start(), Universal::ModuleError);

    // Reattached.
    monitor.SetNotify(recorder.Callback());
    // The failed Start above leaves the monitor usable: with a callback set again it starts and
    // stops as before.
    monitor.Start();
    monitor.Stop();
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
