// The camera's end of one pipe as a byte stream, so that the same virtual camera runs over an
// in-memory link, a TCP connection or fake USB bulk endpoints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Numbered like the transport's I/O results, so that adapters map them one to one.
enum class LinkResult {
    Ok = 0,
    Aborted = 1,       // an abort check of the call asked to stop
    Timeout = 2,
    Closed = 3,        // this end was closed by its owner
    Disconnected = 4,  // the other end went away or the link was cut
};

const char* LinkResultText(LinkResult result);

// A wait without limit.
constexpr std::chrono::milliseconds kLinkWaitForever = std::chrono::milliseconds::max();

// Asked while a call waits; returning true ends the call with LinkResult::Aborted.
using LinkAbortCheck = std::function<bool()>;

// One piece of a gathered write.
struct LinkSlice {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

// One end of a pipe. Implementations allow one reader, one writer and any number of Close calls at the
// same time from different threads; Close wakes both blocked calls.
class CameraLink {
public:
    virtual ~CameraLink() = default;

    // Waits up to timeout for at least one byte, then takes what is there, at most size bytes; got is
    // the number taken (set whatever the result). A size of 0 returns Ok at once.
    virtual LinkResult Read(uint8_t* destination, std::size_t size, std::size_t& got,
                            std::chrono::milliseconds timeout) = 0;

    // Writes all size bytes within timeout; written is the number written (set whatever the result).
    virtual LinkResult Write(const uint8_t* source, std::size_t size, std::size_t& written,
                             std::chrono::milliseconds timeout) = 0;

    // Writes the count slices one after the other, as Write writes one buffer of all their bytes;
    // written counts the bytes written. This one joins them in a buffer that the calling thread
    // keeps and calls Write; a link that can gather them writes them from where they are.
    virtual LinkResult WriteGathered(const LinkSlice* slices, std::size_t count, std::size_t& written,
                                     std::chrono::milliseconds timeout);

    // Closes this end: its own calls return Closed from now on, the other end sees Disconnected once it
    // has read what was already sent. Safe to call repeatedly.
    virtual void Close() = 0;

    virtual bool IsOpen() const = 0;
};

// Reads exactly size bytes, Read after Read, until all are there, the time-out has passed since the
// call began, or abortCheck (when given) returns true; with an abort check each Read waits at most
// checkInterval, so that the check runs that often. got counts the bytes read.
LinkResult ReadFull(CameraLink& link, uint8_t* destination, std::size_t size, std::size_t& got,
                    std::chrono::milliseconds timeout, const LinkAbortCheck& abortCheck = {},
                    std::chrono::milliseconds checkInterval = std::chrono::milliseconds(10));

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
