// A thread-safe in-memory duplex byte stream with two ends, one for the host side and one for the
// virtual camera, with fault switches (failing writes, stalled reads, a cut link).
#pragma once

#include "VirtualCameraLink.h"

#include <memory>

namespace Ovrel {
namespace Vyx {
namespace Testing {

struct MemoryLinkShared;

// One end of a MemoryLink. Both ends are the same class: the camera uses it as a CameraLink; a host
// pipe adapter wraps the other end, mapping its pipe reads and writes to the abort-check forms of
// Read and Write below (the results are numbered as the transport's I/O results), its close to Close
// and its connection state to IsConnected. An end once closed stays closed: a new connection is a new
// MemoryLink (VirtualCamera::AttachLink takes its camera end).
//
// All members may be called from any thread; one reader and one writer at a time per end.
class MemoryLinkEnd final : public CameraLink {
public:
    MemoryLinkEnd(std::shared_ptr<MemoryLinkShared> shared, int side);
    ~MemoryLinkEnd() override;

    MemoryLinkEnd(const MemoryLinkEnd&) = delete;
    MemoryLinkEnd& operator=(const MemoryLinkEnd&) = delete;

    LinkResult Read(uint8_t* destination, std::size_t size, std::size_t& got,
                    std::chrono::milliseconds timeout) override;
    LinkResult Write(const uint8_t* source, std::size_t size, std::size_t& written,
                     std::chrono::milliseconds timeout) override;
    void Close() override;
    bool IsOpen() const override;

    // As above; while waiting, abortCheck is asked at every wake-up and at least every
    // checkInterval, and returning true ends the call with Aborted. Interrupt() wakes the waits at once.
    LinkResult Read(uint8_t* destination, std::size_t size, std::size_t& got, std::chrono::milliseconds timeout,
                    const LinkAbortCheck& abortCheck,
                    std::chrono::milliseconds checkInterval = std::chrono::milliseconds(5));
    LinkResult Write(const uint8_t* source, std::size_t size, std::size_t& written,
                     std::chrono::milliseconds timeout, const LinkAbortCheck& abortCheck,
                     std::chrono::milliseconds checkInterval = std::chrono::milliseconds(5));

    // Wakes every waiting call on both ends so that they ask their abort checks again.
    void Interrupt();

    // Open, not cut, and the other end not closed.
    bool IsConnected() const;
    // Bytes sent by the other end and not yet read at this end.
    std::size_t Available() const;
    // Bytes written through this end since the link was made.
    std::size_t BytesWritten() const;

    // Fault switches.
    // The next count writes through this end return result and write nothing.
    void FailNextWrites(std::size_t count, LinkResult result = LinkResult::Disconnected);
    // While stalled, reads at this end see no data (they wait out their time-out); bytes keep arriving.
    void StallReads(bool stalled);
    // Each read at this end takes at most maxBytes (0: no limit), as a stream socket may deliver.
    void SetMaxReadChunk(std::size_t maxBytes);
    // Cuts the whole link: both ends report Disconnected from now on, unread bytes are lost.
    void Disconnect();

private:
    std::shared_ptr<MemoryLinkShared> m_shared;
    const int m_side;
};

// The link: two ends joined by two bounded byte queues (a writer waits while its queue is full).
class MemoryLink {
public:
    static constexpr std::size_t kDefaultCapacity = 4 * 1024 * 1024;

    explicit MemoryLink(std::size_t capacityPerDirection = kDefaultCapacity);

    const std::shared_ptr<MemoryLinkEnd>& HostEnd() const { return m_host; }
    const std::shared_ptr<MemoryLinkEnd>& CameraEnd() const { return m_camera; }

    // Cuts the link (see MemoryLinkEnd::Disconnect).
    void Disconnect();

private:
    std::shared_ptr<MemoryLinkShared> m_shared;
    std::shared_ptr<MemoryLinkEnd> m_host;
    std::shared_ptr<MemoryLinkEnd> m_camera;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
