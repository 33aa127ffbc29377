// Busy-loop child processes that keep processors occupied while benchmarks run, so that the stack
// is measured as on a machine where other work runs beside it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Bench {

// Two thirds of the online processors, rounded down (at least 1).
unsigned DefaultBusyCount();

// Starts count child processes that spin until this object ends them (killed and reaped in the
// destructor; they also die with this process). Main thread only.
class BusyProcesses {
public:
    explicit BusyProcesses(unsigned count);
    ~BusyProcesses();
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> m_children;
};

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
