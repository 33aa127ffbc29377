// The bound of the tests' waits that must end, and a bounded wait for a condition that no event
// announces (a thread that ends on its own, a notification dropped for want of a receiver).
#pragma once

#include <chrono>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Generous, so that loaded machines and sanitizers never reach it: only reached when something is broken.
constexpr std::chrono::seconds kBound{10};

// Asks the condition again every millisecond until it holds; false when the bound passes first.
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds bound = kBound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
