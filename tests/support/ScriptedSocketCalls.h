// Scripted failures of the socket's system calls for tests: installed in front of the real calls while
// the object lives, each switch taken one call at a time, and a gate that holds one poll.
#pragma once

#include "OvrelPlatformSocket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Ovrel {
namespace Platform {
namespace Testing {

// One at a time per process. The counters may be set from any thread; the calls run on whichever
// thread the socket under test uses.
class ScriptedSocketCalls {
public:
    ScriptedSocketCalls();
    ~ScriptedSocketCalls();
    ScriptedSocketCalls(const ScriptedSocketCalls&) = delete;
    ScriptedSocketCalls& operator=(const ScriptedSocketCalls&) = delete;

    std::atomic<int> pollEintr{0};      // poll calls that fail with EINTR before the real one
    std::atomic<int> pollTimeouts{0};   // poll calls that report nothing ready at once
    std::atomic<int> recvEintr{0};
    std::atomic<int> recvEagain{0};
    std::atomic<int> recvError{0};      // the next recv fails with this error number
    std::atomic<int> sendEintr{0};
    std::atomic<int> sendEagain{0};
    std::atomic<int> sendError{0};
    std::atomic<int> sendLimit{0};      // sends take at most this many bytes (0: no limit)
    std::atomic<int> connectEintr{0};   // connects that run for real, then report EINTR
    std::atomic<int> connectError{0};   // the next connect fails with this error number, unattempted
    std::atomic<int> realPollEintr{0};  // real polls that a signal interrupted
    std::atomic<int> lastPollDescriptor{-1};

    // Arms the gate: the next poll reports that it started and waits until ReleaseGate.
    void ArmGate();
    // Waits up to timeout for the armed poll to start; false when it did not.
    bool WaitGateEntered(std::chrono::milliseconds timeout);
    void ReleaseGate();

    // For the scripted calls only.
    void PassGate();

private:
    std::mutex m_gateMutex;
    std::condition_variable m_gateChanged;
    bool m_gateArmed = false;
    bool m_gateEntered = false;
    bool m_gateReleased = false;
};

} // namespace Testing
} // namespace Platform
} // namespace Ovrel
