// The list of objects one wait passes to WaitMultiple: a few objects of the waiter's own, then the
// caller's abort objects. Built on the stack when short, since data paths wait once per packet.
#pragma once

#include "OvrelPlatformSync.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Ovrel {
namespace Platform {

// Holds own + abort objects; own slots start null for the owner to fill. Not copyable (it points
// into itself). Used on one thread.
class WaitList {
public:
    WaitList(std::size_t ownCount, const std::vector<BaseWaitObject*>* abortObjects)
        : m_size(ownCount + (abortObjects != nullptr ? abortObjects->size() : 0))
    {
        if (m_size > kOnStack) {
            m_onHeap.resize(m_size);
            m_objects = m_onHeap.data();
        }
        std::fill(m_objects, m_objects + ownCount, nullptr);
        if (abortObjects != nullptr)
            std::copy(abortObjects->begin(), abortObjects->end(), m_objects + ownCount);
    }
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    BaseWaitObject*& operator[](std::size_t index) { return m_objects[index]; }
    BaseWaitObject** data() { return m_objects; }
    u32 size() const { return static_cast<u32>(m_size); }

private:
    static constexpr std::size_t kOnStack = 12;
    const std::size_t m_size;
    BaseWaitObject* m_onStack[kOnStack];
    std::vector<BaseWaitObject*> m_onHeap;
    BaseWaitObject** m_objects = m_onStack;
};

} // namespace Platform
} // namespace Ovrel
