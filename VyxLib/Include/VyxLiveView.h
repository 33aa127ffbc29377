// The live-view agent's state that outlives one reply: the cached reply that holds each value the
// camera reports on channel 5 (capabilities, configuration, control state, time) with its age.
#pragma once

#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformSync.h"
#include "OvrelUniversalString.h"

namespace Ovrel {
namespace Vyx {
namespace LiveView {

// One value the camera reports, with the time since it last arrived. The arrived event says that a
// reply came since the channels last closed; the changed event that the value changed since the
// notify thread last looked. The age runs in u32 milliseconds, so it stays right across the wrap of
// the tick count's low 32 bits.
//
// Threads: any thread. The value, the age and the events' decisions are guarded by GetMutex(); the
// events themselves may be waited for and reset without it.
template <class T>
class CachedReply {
public:
    using TickFunction = u32 (*)();

    // The low 32 bits of the steady millisecond clock.
    static u32 SteadyTick() { return static_cast<u32>(Platform::GetTickCountMs()); }

    // tick is the clock of the age (tests pass their own).
    explicit CachedReply(TickFunction tick = &SteadyTick) : m_tick(tick) {}

    CachedReply(const CachedReply&) = delete;
    CachedReply& operator=(const CachedReply&) = delete;

    Platform::Mutex_Cpp& GetMutex() { return m_mutex; }
    Platform::EventCondition_Cpp& GetChangedEvent() { return m_changedEvent; }
    Platform::EventCondition_Cpp& GetArrivedEvent() { return m_arrivedEvent; }

    // The value; the caller holds the mutex.
    T& Value() { return m_value; }

    // A reply arrived (the caller holds the mutex): the age starts again from 0 and the arrived event
    // is set.
    void MarkArrived()
    {
        m_running = true;
        m_accumulatedMs = 0;
        m_startTick = m_tick();
        m_arrivedEvent.Set();
    }

    // now - start + accumulated while running, else accumulated, in u32 arithmetic. The caller holds
    // the mutex.
    u32 GetAgeMs() const { return m_running ? u32(m_tick() - m_startTick + m_accumulatedMs) : m_accumulatedMs; }

    // A reply with this value arrived: marks the arrival and, when the value differs from the one held,
    // stores it and sets the changed event. True when it changed. Takes the mutex.
    bool StoreReply(const T& value)
    {
        Platform::ScopedLock lock(m_mutex);
        MarkArrived();
        if (value == m_value)
            return false;
        m_value = value;
        m_changedEvent.Set();
        return true;
    }

    // What a read needs: the value, whether a reply arrived since the last close, and its age. Takes
    // the mutex.
    struct Snapshot {
        T m_value;
        bool m_arrived;
        u32 m_ageMs;
    };
    Snapshot Read()
    {
        Platform::ScopedLock lock(m_mutex);
        return Snapshot{m_value, m_arrivedEvent.IsSet(), GetAgeMs()};
    }

private:
    Platform::Mutex_Cpp m_mutex;
    Platform::EventCondition_Cpp m_changedEvent;
    Platform::EventCondition_Cpp m_arrivedEvent;
    TickFunction m_tick;
    u32 m_accumulatedMs = 0;
    u32 m_startTick = 0;
    bool m_running = false;
    T m_value{};
};

} // namespace LiveView
} // namespace Vyx
} // namespace Ovrel
