// A short poll of the events a thread is about to wait for, used on the data path where a packet
// passes from thread to thread: while the recent waits at a site were short, the next one spins first.
#pragma once

#include <algorithm>
#include <chrono>

namespace Ovrel {
namespace Vyx {
namespace Detail {

// Each packet of a stream passes from the transport's receive thread to the channel's receive
// thread and back for the next one. A thread that sleeps between two packets has to be woken for
// the next one, and on a fast link the sleep and the wake-up cost more than the packet's transfer.
// While the recent waits at one waiting site ended within kSpinLimit, the next wait there first
// polls its events for up to kSpinLimit before it blocks as usual; on a slow link or an idle channel
// the waits are long and the site does not spin.
//
// The poll keeps the processor: it never yields. On a busy machine a yielding thread queues behind
// the other processes' time slices, often for milliseconds, and the thread it waits for may be
// among those it queues behind; a blocked thread that is woken runs at once instead. So the poll is
// short, and a wait that outlasts it blocks.
//
// One object per waiting site and thread (thread_local), so it needs no lock. The caller still
// makes its blocking wait afterwards, which decides the outcome exactly as without the poll.
class AdaptiveSpin {
public:
    static constexpr std::chrono::microseconds kSpinLimit{40};

    // Starts timing one wait. Polls ready() until it answers true or kSpinLimit has passed, when
    // the recent waits were short; otherwise returns at once.
    template <class Ready>
    void Poll(Ready&& ready)
    {
        m_start = Clock::now();
        if (m_recent > kSpinLimit)
            return;
        const Clock::time_point until = m_start + kSpinLimit;
        while (!ready()) {
            if (Clock::now() >= until)
                return;
            for (int i = 0; i < kPausesPerLook; ++i)
                Pause();
        }
    }

    // Ends the wait that Poll started: its length joins the recent average (a quarter each time).
    void Done()
    {
        const auto length = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_start);
        m_recent = (m_recent * 3 + std::min(length, kRecentCap)) / 4;
    }

private:
    using Clock = std::chrono::steady_clock;
    // Bounds one long wait's weight, so that a pause in a stream is forgotten after a few packets.
    static constexpr std::chrono::microseconds kRecentCap{1000};
    // Between two looks at the events, so that the poll does not keep their cache lines from the
    // thread that sets them.
    static constexpr int kPausesPerLook = 16;

    // Tells the processor that this is a spin loop (saves power, yields to a sibling hardware thread).
    static void Pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield" ::: "memory");
#endif
    }

    Clock::time_point m_start;
    std::chrono::microseconds m_recent{kRecentCap};
};

} // namespace Detail
} // namespace Vyx
} // namespace Ovrel
