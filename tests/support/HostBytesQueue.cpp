// The bytes a host sent to one pipe of a USB camera, for the camera's link.

#include "HostBytesQueue.h"

#include <algorithm>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Holds the host's bytes between the bus threads that append them and the one reader that takes
// them. Append, Disconnect and Close change the state under the mutex and then notify, which wakes
// a Read waiting on the same condition. The two end states differ: closing cuts reading off at
// once, while a disconnect shows only after the queue is drained.
void HostBytesQueue::Append(const uint8_t* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    received.insert(received.end(), data, data + length);
    changed.notify_all();
}

void HostBytesQueue::Disconnect()
{
    std::lock_guard<std::mutex> lock(mutex);
    disconnected = true;
    changed.notify_all();
}

LinkResult HostBytesQueue::Read(uint8_t* destination, std::size_t size, std::size_t& got,
                                std::chrono::milliseconds timeout)
{
    got = 0;
    std::unique_lock<std::mutex> lock(mutex);
    if (closed)
        return LinkResult::Closed;
    if (size == 0)
        return LinkResult::Ok;
    // The flags belong in the condition, or a reader without a time-out would sleep on after Close
    // or Disconnect.
    const auto ready = [this]() { return !received.empty() || closed || disconnected; };
    if (timeout == kLinkWaitForever)
        changed.wait(lock, ready);
    else
        changed.wait_for(lock, timeout, ready);
    if (closed)
        return LinkResult::Closed;
    // Queued bytes go before the disconnected flag; with 10 queued and size 4, reads give 4, 4 and
    // 2.
    if (!received.empty()) {
        got = std::min(size, received.size());
        std::copy_n(received.begin(), got, destination);
        received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(got));
        return LinkResult::Ok;
    }
    return disconnected ? LinkResult::Disconnected : LinkResult::Timeout;
}

LinkResult HostBytesQueue::WriteState() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closed)
        return LinkResult::Closed;
    return disconnected ? LinkResult::Disconnected : LinkResult::Ok;
}

void HostBytesQueue::Close()
{
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    changed.notify_all();
}

bool HostBytesQueue::IsOpen() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !closed;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
