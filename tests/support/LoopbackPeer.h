// The far end of the socket and TCP transport tests: a listener on this test process's own loopback
// address and the raw descriptors it accepts, written directly on the BSD interface.
#pragma once

#include "OvrelPlatformSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ovrel {
namespace Platform {
namespace Testing {

// How many loopback addresses the tests choose among.
constexpr std::uint32_t kLoopbackAddressCount = 250;

// 127.0.0.2 to 127.0.0.251, picked by index modulo kLoopbackAddressCount (host byte order); never
// 127.0.0.1, which other programs use.
std::uint32_t LoopbackAddress(std::uint32_t index);

// 127.0.0.N with N derived from the process id, so that tests running in parallel processes never
// share an address (host byte order).
std::uint32_t TestLoopbackAddress();

// A raw descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : m_descriptor(descriptor) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : m_descriptor(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return m_descriptor; }
    bool IsValid() const { return m_descriptor >= 0; }
    int Release();
    void Reset();

private:
    int m_descriptor = -1;
};

// A TCP listener bound to TestLoopbackAddress() on the port given (0: one the OS picks). With
// listening false the port is only held (bound, not listening), so that connecting to it is refused.
// Throws std::runtime_error when the socket cannot be had.
class LoopbackListener {
public:
    explicit LoopbackListener(bool listening = true, int backlog = 16, std::uint16_t port = 0);

    // Host byte order.
    std::uint32_t Ipv4() const { return m_ipv4; }
    std::uint16_t Port() const { return m_port; }
    // The address of the listener, with the connect time-out in seconds.
    SocketAddress Address(int timeoutSeconds) const;
    // Waits up to timeout for a connection; an invalid descriptor when none came.
    Descriptor Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    Descriptor m_listener;
    std::uint32_t m_ipv4 = 0;
    std::uint16_t m_port = 0;
};

// A plain blocking client connection to the address, for filling a listener's queue.
Descriptor ConnectRaw(const SocketAddress& address);

// Writes / reads all bytes on a raw descriptor (blocking); false when the connection fails first.
bool WriteAll(int descriptor, const void* data, std::size_t size);
bool ReadAll(int descriptor, void* buffer, std::size_t size);
// Ends the connection with a reset instead of an orderly close.
void CloseWithReset(Descriptor& descriptor);

// A block of bytes that is not periodic over short distances, so that a misplaced piece shows.
std::vector<unsigned char> PatternBlock(std::size_t size, unsigned seed);

} // namespace Testing
} // namespace Platform
} // namespace Ovrel
