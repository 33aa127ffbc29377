// Shared pieces of the TCP transport tests: the raw loopback peer with camera monikers, a counter of
// lost-device calls, and the scripted failures of the socket's system calls.
#pragma once

#include "LoopbackPeer.h"
#include "OvrelPlatformSync.h"
#include "ScriptedSocketCalls.h"
#include "TestWaits.h"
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

using Platform::Testing::CloseWithReset;
using Platform::Testing::PatternBlock;
using Platform::Testing::ReadAll;
using Platform::Testing::ScriptedSocketCalls;
using Platform::Testing::WriteAll;
using RawDescriptor = Platform::Testing::Descriptor;

// The raw loopback listener (on this process's loopback address, on the port given or, for 0, one the
// OS picks) with monikers of a camera at it.
class RawListener : public Platform::Testing::LoopbackListener {
public:
    explicit RawListener(uint16_t port = 0, bool listening = true) : LoopbackListener(listening, 16, port) {}

    // A moniker of a camera at this listener, with the connect time-out in seconds.
    Transport::DeviceMoniker Moniker(int32_t connectTimeoutSec = 5) const;
};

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

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
