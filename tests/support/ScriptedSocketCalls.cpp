// Scripted failures in front of the socket's real system calls.
#include "ScriptedSocketCalls.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace Ovrel {
namespace Platform {
namespace Testing {

namespace {

// The scripted calls are plain functions without a context argument, so they reach the installed
// object through this pointer.
ScriptedSocketCalls* g_pScript = nullptr;

// A failed exchange reloads value, so the loop checks again for a count above zero and two threads
// never take the same one. A counter of 2 gives true twice, then false, and stays at 0.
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
    ScriptedSocketCalls& script = *g_pScript;
    const int error = script.connectError.exchange(0);
    if (error != 0) {
        errno = error;
        return -1;
    }
    const int rc = ::connect(descriptor, address, length);
    // The real connect has already run, so the caller sees EINTR while the connection is under way
    // or made. A real failure passes through unchanged but still uses up one count.
    if (TakeOne(script.connectEintr) && (rc == 0 || errno == EINPROGRESS)) {
        errno = EINTR;
        return -1;
    }
    return rc;
}

int ScriptedPoll(pollfd* descriptors, nfds_t count, int timeoutMs)
{
    ScriptedSocketCalls& script = *g_pScript;
    // Stored before the gate, so a test can read the held poll's descriptor once WaitGateEntered
    // returns true.
    script.lastPollDescriptor.store(descriptors[0].fd);
    script.PassGate();
    if (TakeOne(script.pollEintr)) {
        errno = EINTR;
        return -1;
    }
    if (TakeOne(script.pollTimeouts))
        return 0;
    const int rc = ::poll(descriptors, count, timeoutMs);
    if (rc < 0 && errno == EINTR)
        ++script.realPollEintr;
    return rc;
}

ssize_t ScriptedRecv(int descriptor, void* buffer, size_t size, int flags)
{
    ScriptedSocketCalls& script = *g_pScript;
    // With recvEintr and recvEagain at 1 and recvError set, three calls fail in that order and the
    // fourth reaches the socket.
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
    // Unlike the counters, the limit is not used up: at 10, a send of 100 bytes passes on 10, and
    // the caller has to send the rest.
    if (limit > 0)
        size = std::min<size_t>(size, static_cast<size_t>(limit));
    return ::send(descriptor, data, size, flags);
}

const Internal::SocketSystemCalls kScriptedCalls = {&ScriptedConnect, &ScriptedPoll, &ScriptedRecv, &ScriptedSend};

} // namespace

ScriptedSocketCalls::ScriptedSocketCalls()
{
    // Set before the table goes in, because the scripted calls dereference it unchecked; the
    // destructor undoes both in reverse order.
    g_pScript = this;
    Internal::SetSocketSystemCallsForTest(&kScriptedCalls);
}

ScriptedSocketCalls::~ScriptedSocketCalls()
{
    Internal::SetSocketSystemCallsForTest(nullptr);
    g_pScript = nullptr;
}

void ScriptedSocketCalls::ArmGate()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateArmed = true;
}

bool ScriptedSocketCalls::WaitGateEntered(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_gateMutex);
    return m_gateChanged.wait_for(lock, timeout, [&] { return m_gateEntered; });
}

void ScriptedSocketCalls::ReleaseGate()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateReleased = true;
    m_gateChanged.notify_all();
}

void ScriptedSocketCalls::PassGate()
{
    std::unique_lock<std::mutex> lock(m_gateMutex);
    if (!m_gateArmed)
        return;
    // Disarming under the lock lets later polls pass while this one waits.
    m_gateArmed = false;
    m_gateEntered = true;
    m_gateChanged.notify_all();
    m_gateChanged.wait(lock, [&] { return m_gateReleased; });
}

} // namespace Testing
} // namespace Platform
} // namespace Ovrel
