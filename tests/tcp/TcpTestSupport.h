// Shared pieces of the TCP transport tests: a raw loopback peer on this process's own address, a
// counter of lost-device calls, and scripted failures of the socket's system calls.
#pragma once

#include "OvrelPlatformSocket.h"
#include "OvrelPlatformSync.h"
#include "VyxTransport_Tcp.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Bound for waits that must end; generous so that loaded machines and sanitizers never reach it.
constexpr std::chrono::seconds kBound{10};

// A raw descriptor, closed when it goes.
class RawDescriptor {
public:
    RawDescriptor() = default;
    explicit RawDescriptor(int descriptor) : m_descriptor(descriptor) {}
    ~RawDescriptor() { Reset(); }
    RawDescriptor(RawDescriptor&& other) noexcept : m_descriptor(other.m_descriptor) { other.m_descriptor = -1; }
    RawDescriptor& operator=(RawDescriptor&& other) noexcept;
    RawDescriptor(const RawDescriptor&) = delete;
    RawDescriptor& operator=(const RawDescriptor&) = delete;

    int Get() const { return m_descriptor; }
    bool IsValid() const { return m_descriptor >= 0; }
    void Reset();

private:
    int m_descriptor = -1;
};

// A plain TCP listener on TestCameraAddress() (or the given port, 0: one the OS picks), written on
// the BSD interface rather than with the classes under test. With listening false the port is only
// held, so connecting to it is refused.
class RawListener {
public:
    explicit RawListener(uint16_t port = 0, bool listening = true);

    uint32_t Address() const { return m_address; }
    uint16_t Port() const { return m_port; }
    // A moniker of a camera at this listener, with the connect time-out in seconds.
    Transport::DeviceMoniker Moniker(int32_t connectTimeoutSec = 5) const;
    // Waits up to the bound for a connection; an invalid descriptor when none came.
    RawDescriptor Accept(std::chrono::milliseconds timeout = kBound);

private:
    RawDescriptor m_listener;
    uint32_t m_address = 0;
    uint16_t m_port = 0;
};

// Blocking; false when the connection fails first.
bool WriteAll(int descriptor, const void* data, std::size_t size);
bool ReadAll(int descriptor, void* buffer, std::size_t size);
// Ends the connection with a reset instead of an orderly close.
void CloseWithReset(RawDescriptor& descriptor);
// Bytes that are not periodic over short distances, so that a misplaced piece shows.
std::vector<uint8_t> PatternBlock(std::size_t size, unsigned seed);

// Counts the lost-device calls of a device and the threads they came on.
class LostCounter {
public:
    void OnLost();
    Universal::FunctionPointer0<void> Callback();

    int Count() const;
    // Waits until at least count calls came; false on time-out.
    bool WaitFor(int count, std::chrono::milliseconds timeout = kBound) const;
    // The thread of the last call.
    std::thread::id LastThread() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_count = 0;
    std::thread::id m_lastThread;
};

// Scripted failures in front of the socket's real system calls, installed while the object lives.
// Counters are taken one call at a time.
class ScriptedSocketCalls {
public:
    ScriptedSocketCalls();
    ~ScriptedSocketCalls();
    ScriptedSocketCalls(const ScriptedSocketCalls&) = delete;
    ScriptedSocketCalls& operator=(const ScriptedSocketCalls&) = delete;

    std::atomic<int> pollEintr{0};     // polls that fail with EINTR before the real one
    std::atomic<int> recvEintr{0};
    std::atomic<int> recvEagain{0};
    std::atomic<int> recvError{0};     // the next recv fails with this error number
    std::atomic<int> sendEintr{0};
    std::atomic<int> sendEagain{0};
    std::atomic<int> sendError{0};
    std::atomic<int> sendLimit{0};     // sends take at most this many bytes (0: no limit)
    std::atomic<int> connectError{0};  // the next connect fails with this error number, unattempted
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
