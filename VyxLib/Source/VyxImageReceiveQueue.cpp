/*
 * Hands received image packages from one thread to another in arrival order. One mutex guards the
 * deque, and the event changes only under that mutex, so a consumer can wait on it instead of
 * polling.
 */
#include "VyxImageReceiveQueue.h"

#include <utility>

namespace Ovrel {
namespace Vyx {

void ImageReceiveQueue::Push(ImageReceivePackage package)
{
    Platform::ScopedLock lock(m_mutex);
    m_packages.push_back(std::move(package));
    m_notEmptyEvent.Set();
}

bool ImageReceiveQueue::TryTake(ImageReceivePackage& package)
{
    Platform::ScopedLock lock(m_mutex);
    if (m_packages.empty()) {
        m_notEmptyEvent.Reset();
        return false;
    }
    package = std::move(m_packages.front());
    m_packages.pop_front();
    if (m_packages.empty())
        m_notEmptyEvent.Reset();
    return true;
}

void ImageReceiveQueue::Clear()
{
    // Swapped out so that the dropped packages are destroyed after the mutex is released.
    std::deque<ImageReceivePackage> dropped;
    {
        Platform::ScopedLock lock(m_mutex);
        dropped.swap(m_packages);
        m_notEmptyEvent.Reset();
    }
}

std::size_t ImageReceiveQueue::GetCount() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_packages.size();
}

} // namespace Vyx
} // namespace Ovrel
