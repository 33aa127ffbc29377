// The camera's end of one pipe as a byte stream, so that the same virtual camera runs over an
// in-memory link, a TCP connection or fake USB bulk endpoints.
#include "VirtualCameraLink.h"

#include <algorithm>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Gives link results a text and builds two operations on top of a link's plain Read and Write. A
// gathered write becomes one Write of the joined bytes, while a full read repeats Read against a
// single deadline and asks the abort check before each piece. A failure of the link is not
// retried: its result is handed on with the count of bytes moved so far.
const char* LinkResultText(LinkResult result)
{
    switch (result) {
    case LinkResult::Ok: return "ok";
    case LinkResult::Aborted: return "aborted";
    case LinkResult::Timeout: return "timeout";
    case LinkResult::Closed: return "closed";
    case LinkResult::Disconnected: return "disconnected";
    }
    return "unknown";
}

LinkResult CameraLink::WriteGathered(const LinkSlice* slices, std::size_t count, std::size_t& written,
                                     std::chrono::milliseconds timeout)
{
    // clear() keeps the capacity, so later calls on this thread reuse the memory, and writers on
    // other threads have their own buffer.
    thread_local std::vector<uint8_t> joined;
    joined.clear();
    for (std::size_t i = 0; i < count; ++i)
        joined.insert(joined.end(), slices[i].data, slices[i].data + slices[i].size);
    return Write(joined.data(), joined.size(), written, timeout);
}

LinkResult ReadFull(CameraLink& link, uint8_t* destination, std::size_t size, std::size_t& got,
                    std::chrono::milliseconds timeout, const LinkAbortCheck& abortCheck,
                    std::chrono::milliseconds checkInterval)
{
    using Clock = std::chrono::steady_clock;
    got = 0;
    const bool forever = timeout == kLinkWaitForever;
    // Fixed once, so bytes that trickle in don't extend the time-out. Forever is kept apart
    // because adding its maximum value to now would overflow.
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
    while (got < size) {
        if (abortCheck && abortCheck())
            return LinkResult::Aborted;
        std::chrono::milliseconds wait = kLinkWaitForever;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = std::max(left, std::chrono::milliseconds(0));
        }
        if (abortCheck)
            wait = std::min(wait, checkInterval);
        std::size_t part = 0;
        const LinkResult result = link.Read(destination + got, size - got, part, wait);
        got += part;
        // This may only mean that checkInterval ran out: with a time-out of 100 ms and an interval
        // of 10 ms, reading goes on until the deadline has passed.
        if (result == LinkResult::Timeout) {
            if (!forever && Clock::now() >= deadline)
                return got == size ? LinkResult::Ok : LinkResult::Timeout;
            continue;
        }
        if (result != LinkResult::Ok)
            return result;
    }
    return LinkResult::Ok;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
