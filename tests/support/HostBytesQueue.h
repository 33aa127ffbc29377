// The bytes a host sent to one pipe of a USB camera, queued for the camera's link to read, with the
// link's closed and disconnected state: the common part of the camera links over emulated USB buses.
#pragma once

#include "VirtualCameraLink.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Threads: the bus appends and disconnects on its own threads; one reader; Close from any thread.
struct HostBytesQueue {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint8_t> received; // guarded by mutex, like the flags
    bool closed = false;
    bool disconnected = false;

    void Append(const uint8_t* data, std::size_t length);
    void Disconnect();
    // CameraLink::Read over the queue.
    LinkResult Read(uint8_t* destination, std::size_t size, std::size_t& got, std::chrono::milliseconds timeout);
    // Ok while the link may write: Closed or Disconnected otherwise.
    LinkResult WriteState() const;
    void Close();
    bool IsOpen() const;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
