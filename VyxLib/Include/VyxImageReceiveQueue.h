// A data agent's queue of finished objects waiting for its delivery thread: the control thread appends,
// the delivery thread takes them in order and hands them to the owner's image receiver.
#pragma once

#include "VyxDataTransfer.h"
#include "VyxTransport.h"

#include "OvrelPlatformSync.h"

#include <deque>

namespace Ovrel {
namespace Vyx {

// The not-empty event is set while a package is queued. Each package holds its pool buffer, so a
// dropped package returns its buffer at once. Threads: any thread.
class ImageReceiveQueue {
public:
    ImageReceiveQueue() = default;
    ImageReceiveQueue(const ImageReceiveQueue&) = delete;
    ImageReceiveQueue& operator=(const ImageReceiveQueue&) = delete;

    void Push(ImageReceivePackage package);
    // Moves the first package out; false when none is queued.
    bool TryTake(ImageReceivePackage& package);
    // Drops every package.
    void Clear();
    std::size_t GetCount() const;
    Platform::EventCondition_Cpp& GetNotEmptyEvent() { return m_notEmptyEvent; }

private:
    mutable Platform::Mutex_Cpp m_mutex;
    Platform::EventCondition_Cpp m_notEmptyEvent;
    std::deque<ImageReceivePackage> m_packages; // under m_mutex
};

} // namespace Vyx
} // namespace Ovrel
