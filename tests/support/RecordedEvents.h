// Things a component handed over on one of its threads, recorded in order for a test to wait on.
#pragma once

#include "TestWaits.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Threads: Add from any thread; the waits and All from the test's thread.
template <class T>
class RecordedEvents {
public:
    void Add(T event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    // False when the condition does not hold within the tests' bound.
    bool WaitFor(const std::function<bool(const std::vector<T>&)>& condition)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return condition(m_events); });
    }
    bool WaitForCount(std::size_t count)
    {
        return WaitFor([count](const std::vector<T>& events) { return events.size() >= count; });
    }
    std::vector<T> All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_events;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
