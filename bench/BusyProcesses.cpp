// Busy-loop child processes that keep processors occupied while benchmarks run.
#include "BusyProcesses.h"

#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Ovrel {
namespace Vyx {
namespace Bench {

unsigned DefaultBusyCount()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const long count = online > 0 ? online * 2 / 3 : 1;
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

BusyProcesses::BusyProcesses(unsigned count)
{
    const pid_t parent = getpid();
    for (unsigned i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork of a busy process");
            break;
        }
        if (child == 0) {
            // Only what is safe after fork in a process with threads: no allocation, no locks.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            volatile unsigned long value = 0;
            for (;;)
                value = value * 1664525u + 1013904223u;
        }
        m_children.push_back(child);
    }
}

BusyProcesses::~BusyProcesses()
{
    for (const pid_t child : m_children)
        kill(child, SIGKILL);
    for (const pid_t child : m_children)
        waitpid(child, nullptr, 0);
}

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
