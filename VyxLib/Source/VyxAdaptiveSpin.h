// A short poll of the events a thread is about to wait for, used on the data path where a packet
// passes from thread to thread: while the recent waits at a site were short, the next one spins first.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Detail {

// Each packet of a stream passes through the transport's receive thread, the channel's receive thread
// and its state thread. A thread that sleeps between two packets has to be woken for the next one,
// and on a fast link the sleep and the wake-up cost more than the packet's transfer. While the
// recent waits at one waiting site ended within kSpinLimit, the next wait there first polls its
// events for up to kSpinLimit, yielding the processor between looks, before it blocks as usual;
// on a slow link or an idle channel the waits are long and the site does not spin.
//
// One object per waiting site and thread (thread_local), so it needs no lock. The caller still
// makes its blocking wait afterwards, which decides the outcome exactly as without the poll.
class AdaptiveSpin {
public:
    static constexpr std::chrono::microseconds kSpinLimit{250};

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
            std::this_thread::yield();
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

    Clock::time_point m_start;
    std::chrono::microseconds m_recent{kRecentCap};
};

} // namespace Detail
} // namespace Vyx
} // namespace Ovrel
