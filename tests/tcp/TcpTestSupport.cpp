// Shared pieces of the TCP transport tests, on raw BSD sockets.
#include "TcpTestSupport.h"

#include "TcpCameraListener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace {

[[noreturn]] void Fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

ScriptedSocketCalls* g_pScript = nullptr;

bool TakeOne(std::atomic<int>& counter)
{
    int value = counter.load();
    while (value > 0) {
        if (counter.compare_exchange_weak(value, value - 1))
            return true;
    }
    return false;
}

int ScriptedConnect(int descriptor, const sockaddr* address, socklen_t length)
{
    const int error = g_pScript->connectError.exchange(0);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return ::connect(descriptor, address, length);
}

int ScriptedPoll(pollfd* descriptors, nfds_t count, int timeoutMs)
{
    if (TakeOne(g_pScript->pollEintr)) {
        errno = EINTR;
        return -1;
    }
    return ::poll(descriptors, count, timeoutMs);
}

ssize_t ScriptedRecv(int descriptor, void* buffer, size_t size, int flags)
{
    ScriptedSocketCalls& script = *g_pScript;
    if (TakeOne(script.recvEintr)) {
        errno = EINTR;
        return -1;
    }
    if (TakeOne(script.recvEagain)) {
        errno = EAGAIN;
        return -1;
    }
    const int error = script.recvError.exchange(0);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return ::recv(descriptor, buffer, size, flags);
}

ssize_t ScriptedSend(int descriptor, const void* data, size_t size, int flags)
{
    ScriptedSocketCalls& script = *g_pScript;
    if (TakeOne(script.sendEintr)) {
        errno = EINTR;
        return -1;
    }
    if (TakeOne(script.sendEagain)) {
        errno = EAGAIN;
        return -1;
    }
    const int error = script.sendError.exchange(0);
    if (error != 0) {
        errno = error;
        return -1;
    }
    const int limit = script.sendLimit.load();
    if (limit > 0)
        size = std::min<size_t>(size, static_cast<size_t>(limit));
    return ::send(descriptor, data, size, flags);
}

const Platform::Internal::SocketSystemCalls kScriptedCalls = {&ScriptedConnect, &ScriptedPoll, &ScriptedRecv,
                                                               &ScriptedSend};

} // namespace

RawDescriptor& RawDescriptor::operator=(RawDescriptor&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_descriptor = other.m_descriptor;
        other.m_descriptor = -1;
    }
    return *this;
}

void RawDescriptor::Reset()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

RawListener::RawListener(uint16_t port, bool listening)
    : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)), m_address(TestCameraAddress())
{
    if (!m_listener.IsValid())
        Fail("socket");
    const int reuse = 1;
    ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(m_address);
    address.sin_port = htons(port);
    if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("bind");
    if (listening && ::listen(m_listener.Get(), 16) != 0)
        Fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("getsockname");
    m_port = ntohs(address.sin_port);
}

Transport::DeviceMoniker RawListener::Moniker(int32_t connectTimeoutSec) const
{
    return Transport::DeviceMoniker(Transport::TcpMoniker("Raw peer", "localhost", m_address, m_port, connectTimeoutSec));
}

RawDescriptor RawListener::Accept(std::chrono::milliseconds timeout)
{
    pollfd entry{};
    entry.fd = m_listener.Get();
    entry.events = POLLIN;
    int rc;
    do {
        rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return RawDescriptor();
    return RawDescriptor(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool WriteAll(int descriptor, const void* data, std::size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(descriptor, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int descriptor, void* buffer, std::size_t size)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(descriptor, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void CloseWithReset(RawDescriptor& descriptor)
{
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    ::setsockopt(descriptor.Get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    descriptor.Reset();
}

std::vector<uint8_t> PatternBlock(std::size_t size, unsigned seed)
{
    std::vector<uint8_t> block(size);
    uint32_t state = 0x9E3779B9u ^ seed;
    for (auto& byte : block) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return block;
}

void LostCounter::OnLost()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_lastThread = std::this_thread::get_id();
    m_changed.notify_all();
}

Universal::FunctionPointer0<void> LostCounter::Callback()
{
    return Universal::FunctionPointer0<void>(
        Universal::MemberFunctionObject0<LostCounter, void>(this, &LostCounter::OnLost));
}

int LostCounter::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

bool LostCounter::WaitFor(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_count >= count; });
}

std::thread::id LostCounter::LastThread() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastThread;
}

ScriptedSocketCalls::ScriptedSocketCalls()
{
    g_pScript = this;
    Platform::Internal::SetSocketSystemCallsForTest(&kScriptedCalls);
}

ScriptedSocketCalls::~ScriptedSocketCalls()
{
    Platform::Internal::SetSocketSystemCallsForTest(nullptr);
    g_pScript = nullptr;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
