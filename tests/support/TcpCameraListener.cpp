// The virtual camera's TCP side: a loopback listener per pipe port and the camera's end of each
// accepted connection as a CameraLink, with fault switches.
#include "TcpCameraListener.h"

#include "LoopbackPeer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting link call looks at the fault switches again.
constexpr std::chrono::milliseconds kSwitchSlice{5};
// How long a refuse change may take the listener's thread to apply.
constexpr std::chrono::seconds kApplyBound{10};
constexpr int kBacklog = 16;
constexpr uint32_t kCandidateAddresses = Platform::Testing::kLoopbackAddressCount;

[[noreturn]] void Fail(const std::string& text)
{
    throw VirtualCameraError{text};
}

std::string AddressText(uint32_t ipv4)
{
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFFu) + "." +
           std::to_string((ipv4 >> 8) & 0xFFu) + "." + std::to_string(ipv4 & 0xFFu);
}

} // namespace

uint32_t TestCameraAddress()
{
    return Platform::Testing::TestLoopbackAddress();
}

// The switches every connection of one listener reads.
struct TcpCameraFaults {
    std::atomic<bool> stopReading{false};
    std::atomic<std::size_t> closeAfterPackets{0};

    // Guards the stall; changed is signalled on every change of it and when a connection closes.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t stallBytes = 0;            // armed for the next packet when not 0
    bool stallReleased = false;
    bool stallEntered = false;
    uint64_t closeGeneration = 0;          // counts connection closes, to wake stalled writers
};

// The camera's end of one accepted connection. The descriptor is shut down by Close and closed
// only when the link goes, so a call still running never meets a reused descriptor number.
class TcpCameraConnection final : public CameraLink {
public:
    TcpCameraConnection(int descriptor, std::shared_ptr<TcpCameraFaults> faults)
        : m_descriptor(descriptor), m_faults(std::move(faults))
    {
    }
    ~TcpCameraConnection() override { ::close(m_descriptor); }

    TcpCameraConnection(const TcpCameraConnection&) = delete;
    TcpCameraConnection& operator=(const TcpCameraConnection&) = delete;

    LinkResult Read(uint8_t* destination, std::size_t size, std::size_t& got,
                    std::chrono::milliseconds timeout) override
    {
        got = 0;
        if (m_closed)
            return LinkResult::Closed;
        if (size == 0)
            return LinkResult::Ok;
        const Clock::time_point deadline = Deadline(timeout);
        for (;;) {
            if (m_closed)
                return LinkResult::Closed;
            if (m_lost)
                return LinkResult::Disconnected;
            const bool reading = !m_faults->stopReading.load();
            const int rc = PollFor(reading ? POLLIN : 0, deadline);
            if (m_closed)
                return LinkResult::Closed;
            if (rc < 0)
                return LinkResult::Disconnected;
            if (rc == 0 || !reading) {
                if (Clock::now() >= deadline)
                    return LinkResult::Timeout;
                continue;
            }
            const ssize_t count = ::recv(m_descriptor, destination, size, MSG_DONTWAIT);
            if (count > 0) {
                got = static_cast<std::size_t>(count);
                return LinkResult::Ok;
            }
            if (count == 0) {
                m_lost = true; // the host closed its end
                return m_closed ? LinkResult::Closed : LinkResult::Disconnected;
            }
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            m_lost = true;
            return m_closed ? LinkResult::Closed : LinkResult::Disconnected;
        }
    }

    LinkResult Write(const uint8_t* source, std::size_t size, std::size_t& written,
                     std::chrono::milliseconds timeout) override
    {
        const LinkSlice slice{source, size};
        return WriteSlices(&slice, 1, written, timeout);
    }

    // Header, payload and padding go out with one system call, from where they are.
    LinkResult WriteGathered(const LinkSlice* slices, std::size_t count, std::size_t& written,
                             std::chrono::milliseconds timeout) override
    {
        if (count > kMaxSlices)
            return CameraLink::WriteGathered(slices, count, written, timeout);
        return WriteSlices(slices, count, written, timeout);
    }

    void Close() override
    {
        if (m_closed.exchange(true))
            return;
        // Wakes both calls: a wait for data sees the end, a wait for room sees the shut-down.
        ::shutdown(m_descriptor, SHUT_RDWR);
        std::lock_guard<std::mutex> lock(m_faults->mutex);
        ++m_faults->closeGeneration;
        m_faults->changed.notify_all();
    }

    bool IsOpen() const override { return !m_closed; }

private:
    static Clock::time_point Deadline(std::chrono::milliseconds timeout)
    {
        return timeout == kLinkWaitForever ? Clock::time_point::max() : Clock::now() + timeout;
    }

    // poll for the events within one switch slice (at most until the deadline); -1 on a poll error
    // or a hang-up with nothing left to read.
    int PollFor(short events, Clock::time_point deadline)
    {
        std::chrono::milliseconds wait = kSwitchSlice;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
        }
        pollfd entry{};
        entry.fd = m_descriptor;
        entry.events = events;
        const int rc = ::poll(&entry, 1, static_cast<int>(wait.count()));
        if (rc < 0)
            return errno == EINTR ? 0 : -1;
        if (rc > 0 && events == 0)
            return (entry.revents & (POLLHUP | POLLERR)) != 0 ? -1 : 0;
        return rc;
    }

    // One packet, given as slices, with the fault switches applied to it as a whole.
    LinkResult WriteSlices(const LinkSlice* slices, std::size_t count, std::size_t& written,
                           std::chrono::milliseconds timeout)
    {
        written = 0;
        if (m_closed)
            return LinkResult::Closed;
        std::size_t size = 0;
        for (std::size_t i = 0; i < count; ++i)
            size += slices[i].size;
        if (size == 0)
            return LinkResult::Ok;
        const Clock::time_point deadline = Deadline(timeout);

        std::size_t stallAt = 0;
        {
            std::lock_guard<std::mutex> lock(m_faults->mutex);
            if (m_faults->stallBytes != 0 && size > 1) {
                stallAt = std::min(std::max<std::size_t>(m_faults->stallBytes, 1), size - 1);
                m_faults->stallBytes = 0;
            }
        }
        if (stallAt != 0) {
            const LinkResult result = SendAll(slices, count, stallAt, written, Clock::time_point::max());
            if (result != LinkResult::Ok)
                return result;
            if (!WaitForRelease())
                return LinkResult::Closed;
        }
        const LinkResult result = SendAll(slices, count, size, written, deadline);
        if (result != LinkResult::Ok)
            return result;
        const std::size_t closeAfter = m_faults->closeAfterPackets.load();
        ++m_packetsSent;
        if (closeAfter != 0 && m_packetsSent >= closeAfter)
            Close();
        return LinkResult::Ok;
    }

    // Sends the slices' bytes from written up to end. Tries first and waits for room only when the
    // connection has none, so that a packet costs one system call while the stream flows.
    LinkResult SendAll(const LinkSlice* slices, std::size_t count, std::size_t end, std::size_t& written,
                       Clock::time_point deadline)
    {
        while (written < end) {
            if (m_closed)
                return LinkResult::Closed;
            iovec vectors[kMaxSlices];
            int used = 0;
            std::size_t start = 0;
            for (std::size_t i = 0; i < count && start < end; start += slices[i].size, ++i) {
                const std::size_t sliceEnd = std::min(start + slices[i].size, end);
                if (sliceEnd <= written)
                    continue;
                const std::size_t from = std::max(start, written);
                vectors[used].iov_base = const_cast<uint8_t*>(slices[i].data + (from - start));
                vectors[used].iov_len = sliceEnd - from;
                ++used;
            }
            msghdr message{};
            message.msg_iov = vectors;
            message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(used);
            const ssize_t sent = ::sendmsg(m_descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                m_lost = true;
                return m_closed ? LinkResult::Closed : LinkResult::Disconnected;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            const int rc = PollFor(POLLOUT, deadline);
            if (m_closed)
                return LinkResult::Closed;
            if (rc < 0)
                return LinkResult::Disconnected;
            if (rc == 0 && Clock::now() >= deadline)
                return LinkResult::Timeout;
        }
        return LinkResult::Ok;
    }

    // Until ReleaseStall (true) or this connection closes (false).
    bool WaitForRelease()
    {
        std::unique_lock<std::mutex> lock(m_faults->mutex);
        m_faults->stallEntered = true;
        m_faults->changed.notify_all();
        m_faults->changed.wait(lock, [this] { return m_faults->stallReleased || m_closed.load(); });
        return !m_closed;
    }

    // The most slices one system call takes here: a packet's header, payload and padding.
    static constexpr std::size_t kMaxSlices = 4;

    const int m_descriptor;
    const std::shared_ptr<TcpCameraFaults> m_faults;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_lost{false};
    std::size_t m_packetsSent = 0;         // the camera writes one packet at a time
};

// ---------------------------------------------------------------------------------------------
// TcpCameraListener

TcpCameraListener::TcpCameraListener(VirtualCamera& camera, uint32_t ipv4, bool refuse)
    : m_camera(camera), m_faults(std::make_shared<TcpCameraFaults>()), m_refusing(refuse), m_wantRefuse(refuse)
{
    std::set<uint32_t> pipes;
    for (const ChannelConfig& channel : camera.GetScenario().channels)
        pipes.insert(channel.pipeId);
    if (pipes.empty())
        pipes.insert(kCameraPort);
    for (uint32_t pipe : pipes) {
        if (pipe == 0 || pipe > 0xFFFFu)
            Fail("pipe " + std::to_string(pipe) + " is no TCP port");
        m_ports.push_back(static_cast<uint16_t>(pipe));
    }

    // A fixed address must be had; otherwise the process's own one, or the next that is free.
    const uint32_t first = ipv4 != 0 ? ipv4 : TestCameraAddress();
    const uint32_t candidates = ipv4 != 0 ? 1 : kCandidateAddresses;
    std::string lastError;
    for (uint32_t i = 0; i < candidates && m_sockets.empty(); ++i) {
        const uint32_t address = ipv4 != 0 ? ipv4 : Platform::Testing::LoopbackAddress((first & 0xFFu) - 2u + i);
        std::map<uint16_t, int> sockets;
        bool ok = true;
        for (uint16_t port : m_ports) {
            int errorNumber = 0;
            const int descriptor = MakeSocket(address, port, !refuse, errorNumber);
            if (descriptor < 0) {
                lastError = AddressText(address) + ":" + std::to_string(port) + ": " + std::strerror(errorNumber);
                ok = false;
                break;
            }
            sockets[port] = descriptor;
        }
        if (ok) {
            m_address = address;
            m_sockets = std::move(sockets);
        } else {
            for (const auto& entry : sockets)
                ::close(entry.second);
        }
    }
    if (m_sockets.empty())
        Fail("no loopback address to listen on: " + lastError);

    m_wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeDescriptor < 0) {
        CloseSockets();
        Fail(std::string("eventfd: ") + std::strerror(errno));
    }
    m_thread = std::thread([this] { Run(); });
}

TcpCameraListener::~TcpCameraListener()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    Wake();
    if (m_thread.joinable())
        m_thread.join();
    CloseSockets();
    ::close(m_wakeDescriptor);
    // The accepted connections belong to the camera now; they end with it.
}

Transport::TcpMoniker TcpCameraListener::Moniker(int32_t connectTimeoutSec) const
{
    return Transport::TcpMoniker(m_camera.GetScenario().name.c_str(), "localhost", m_address,
                                 static_cast<u16>(kCameraPort), connectTimeoutSec);
}

Transport::DeviceMoniker TcpCameraListener::DeviceMoniker(int32_t connectTimeoutSec) const
{
    return Transport::DeviceMoniker(Moniker(connectTimeoutSec));
}

int TcpCameraListener::MakeSocket(uint32_t ipv4, uint16_t port, bool listening, int& errorNumber) const
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (descriptor < 0) {
        errorNumber = errno;
        return -1;
    }
    // Connections of an earlier test in TIME_WAIT must not keep the port.
    const int reuse = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ipv4);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(descriptor, kBacklog) != 0)) {
        errorNumber = errno;
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

std::string TcpCameraListener::BindPorts(bool listening)
{
    // Under m_mutex, on the thread. The ports stay reserved for this address throughout.
    std::string error;
    for (auto& entry : m_sockets) {
        if (entry.second >= 0)
            ::close(entry.second);
        int errorNumber = 0;
        entry.second = MakeSocket(m_address, entry.first, listening, errorNumber);
        if (entry.second < 0 && error.empty())
            error = AddressText(m_address) + ":" + std::to_string(entry.first) + ": " + std::strerror(errorNumber);
    }
    return error;
}

void TcpCameraListener::CloseSockets()
{
    for (auto& entry : m_sockets) {
        if (entry.second >= 0)
            ::close(entry.second);
        entry.second = -1;
    }
}

void TcpCameraListener::Wake()
{
    const uint64_t one = 1;
    ssize_t rc;
    do {
        rc = ::write(m_wakeDescriptor, &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
}

void TcpCameraListener::Run()
{
    for (;;) {
        std::vector<pollfd> entries;
        std::vector<uint16_t> ports;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            if (m_applied != m_requested) {
                if (m_wantRefuse != m_refusing) {
                    m_applyError = BindPorts(!m_wantRefuse);
                    m_refusing = m_wantRefuse;
                }
                m_applied = m_requested;
                m_changed.notify_all();
            }
            pollfd wake{};
            wake.fd = m_wakeDescriptor;
            wake.events = POLLIN;
            entries.push_back(wake);
            if (!m_refusing) {
                for (const auto& entry : m_sockets) {
                    if (entry.second < 0)
                        continue;
                    pollfd listener{};
                    listener.fd = entry.second;
                    listener.events = POLLIN;
                    entries.push_back(listener);
                    ports.push_back(entry.first);
                }
            }
        }
        const int rc = ::poll(entries.data(), entries.size(), -1);
        if (rc < 0)
            continue;
        if ((entries[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            while (::read(m_wakeDescriptor, &count, sizeof count) > 0) {
            }
        }
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if ((entries[i].revents & POLLIN) != 0)
                AcceptOn(ports[i - 1], entries[i].fd);
        }
    }
}

void TcpCameraListener::AcceptOn(uint16_t port, int listener)
{
    // The listening descriptor is replaced only by this thread, so it is still valid here.
    const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0)
        return;
    // The camera sends a reply as several packets; Nagle's algorithm would hold the later ones back
    // until the host's delayed acknowledgement.
    const int noDelay = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    std::shared_ptr<TcpCameraConnection> connection;
    try {
        connection = std::make_shared<TcpCameraConnection>(descriptor, m_faults);
    } catch (...) {
        ::close(descriptor);
        return;
    }
    {
        // One connection per pipe: the camera closes the one it served before.
        std::lock_guard<std::mutex> attach(m_attachMutex);
        m_camera.AttachLink(port, connection);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_accepted[port];
    m_changed.notify_all();
}

void TcpCameraListener::SetRefuseConnections(bool refuse)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wantRefuse = refuse;
    const uint64_t request = ++m_requested;
    Wake();
    if (!m_changed.wait_for(lock, kApplyBound, [&] { return m_applied >= request; }))
        Fail("the listener did not apply the refuse switch");
    if (!m_applyError.empty())
        Fail("the listener lost a port: " + m_applyError);
}

void TcpCameraListener::SetCloseAfterPackets(std::size_t packets)
{
    m_faults->closeAfterPackets = packets;
}

void TcpCameraListener::SetStopReading(bool stop)
{
    m_faults->stopReading = stop;
}

void TcpCameraListener::StallNextPacket(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_faults->mutex);
    m_faults->stallBytes = std::max<std::size_t>(bytes, 1);
    m_faults->stallEntered = false;
    m_faults->stallReleased = false;
}

void TcpCameraListener::ReleaseStall()
{
    std::lock_guard<std::mutex> lock(m_faults->mutex);
    m_faults->stallBytes = 0;
    m_faults->stallReleased = true;
    m_faults->changed.notify_all();
}

bool TcpCameraListener::WaitForStall(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_faults->mutex);
    return m_faults->changed.wait_for(lock, timeout, [this] { return m_faults->stallEntered; });
}

void TcpCameraListener::CloseConnections()
{
    std::lock_guard<std::mutex> attach(m_attachMutex);
    for (uint16_t port : m_ports)
        m_camera.DropLink(port);
}

std::size_t TcpCameraListener::AcceptedCount(uint16_t port) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_accepted.find(port);
    return it == m_accepted.end() ? 0 : it->second;
}

bool TcpCameraListener::WaitForConnections(uint16_t port, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        const auto it = m_accepted.find(port);
        return it != m_accepted.end() && it->second >= count;
    });
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
