// The far end of the socket and TCP transport tests, on raw BSD sockets.
#include "LoopbackPeer.h"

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
namespace Platform {
namespace Testing {

namespace {

// Provides the raw socket side that transport tests talk to: a bound listener, plain client
// connections, whole-buffer transfers and test data. Setup failures throw through Fail, which
// reads errno and so must directly follow the failed call, whereas transfers report a lost
// connection as false. Descriptor owns each socket and closes it on every path, including when a
// constructor throws halfway.
[[noreturn]] void Fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Moves all size bytes through one call after another (retried when a signal interrupts it); false
// when the connection fails first.
template <class Byte, class Call>
bool TransferAll(Byte* p, std::size_t size, Call call)
{
    while (size > 0) {
        // A call may move only part of the block: if 4 of 10 bytes go, the next call starts 4
        // bytes further with 6 left.
        const ssize_t n = call(p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from recv means that the peer closed its side before all bytes came.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::uint32_t LoopbackAddress(std::uint32_t index)
{
    // The remainder is at most 249, so the last byte stays within 2 to 251: index 1249 gives 249
    // and thus 127.0.0.251.
    return 0x7F000000u | (2u + index % kLoopbackAddressCount);
}

std::uint32_t TestLoopbackAddress()
{
    return LoopbackAddress(static_cast<std::uint32_t>(::getpid()));
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    // Without this check a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        Reset();
        m_descriptor = other.Release();
    }
    return *this;
}

int Descriptor::Release()
{
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    return descriptor;
}

void Descriptor::Reset()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    // Forgetting the number keeps a later Reset or the destructor from closing it again, when the
    // system may have given it to another file.
    m_descriptor = -1;
}

LoopbackListener::LoopbackListener(bool listening, int backlog, std::uint16_t port)
    : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)), m_ipv4(TestLoopbackAddress())
{
    if (!m_listener.IsValid())
        Fail("socket");
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(m_ipv4);
    address.sin_port = htons(port);
    if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("bind");
    if (listening && ::listen(m_listener.Get(), backlog) != 0)
        Fail("listen");
    // With port 0 the system picks the port in bind, so the real number has to be read back.
    socklen_t length = sizeof address;
    if (::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("getsockname");
    m_port = ntohs(address.sin_port);
}

SocketAddress LoopbackListener::Address(int timeoutSeconds) const
{
    return SocketAddress(AF_INET, m_port, m_ipv4, timeoutSeconds);
}

Descriptor LoopbackListener::Accept(std::chrono::milliseconds timeout)
{
    pollfd entry{};
    entry.fd = m_listener.Get();
    entry.events = POLLIN;
    int rc;
    do {
        rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    // A time-out (0) and a poll error (negative) both give an invalid descriptor, as does a failed
    // accept4 below.
    if (rc <= 0)
        return Descriptor();
    return Descriptor(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

Descriptor ConnectRaw(const SocketAddress& address)
{
    Descriptor descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!descriptor.IsValid())
        Fail("socket");
    if (::connect(descriptor.Get(), address.GetSockAddr(), address.GetSockAddrLength()) != 0)
        Fail("connect");
    return descriptor;
}

bool WriteAll(int descriptor, const void* data, std::size_t size)
{
    const auto send = [descriptor](const unsigned char* p, std::size_t n) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the test process.
        return ::send(descriptor, p, n, MSG_NOSIGNAL);
    };
    return TransferAll(static_cast<const unsigned char*>(data), size, send);
}

bool ReadAll(int descriptor, void* buffer, std::size_t size)
{
    const auto receive = [descriptor](unsigned char* p, std::size_t n) { return ::recv(descriptor, p, n, 0); };
    return TransferAll(static_cast<unsigned char*>(buffer), size, receive);
}

void CloseWithReset(Descriptor& descriptor)
{
    linger option{};
    option.l_onoff = 1;
    // Lingering for zero seconds makes close drop unsent data and send a reset, so the option must
    // be set before Reset closes the socket.
    option.l_linger = 0;
    ::setsockopt(descriptor.Get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    descriptor.Reset();
}

std::vector<unsigned char> PatternBlock(std::size_t size, unsigned seed)
{
    std::vector<unsigned char> block(size);
    std::uint32_t state = 0x9E3779B9u ^ seed;
    for (auto& byte : block) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. Equal size and seed give equal blocks, so both ends can build the expected data
        // themselves.
        byte = static_cast<unsigned char>(state >> 24);
    }
    return block;
}

} // namespace Testing
} // namespace Platform
} // namespace Ovrel
