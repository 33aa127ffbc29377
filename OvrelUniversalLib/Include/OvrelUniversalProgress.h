// Progress of long transfers: a ProgressTask records one transfer's position, total, timing and
// cancel state; a ProgressProvider forwards every change of its tasks to registered callbacks.
#pragma once

#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalString.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>

namespace Ovrel {
namespace Platform {
class Mutex_Cpp;
}

namespace Universal {

class ProgressProvider;

// One transfer. A task is changed by the one thread that runs its transfer; every notifying
// operation delivers to the provider's callbacks on that thread. Cancel (normally reached through
// ProgressProvider::CancelTask) may come from any thread; the cancelled flag is atomic so that the
// transfer thread reads it without a lock. The creator owns the task and destroys it (which
// detaches it) before the provider goes.
class ProgressTask {
public:
    // All numbers 0, flags clear, cancelable, texts null; the id is the next value of a
    // process-wide counter (the first task of the process gets 1). Then SetProvider(provider).
    ProgressTask(int type, ProgressProvider* provider);
    // A running task is stopped as not completed and notified once more; then it is detached.
    virtual ~ProgressTask();
    ProgressTask(const ProgressTask&) = delete;
    ProgressTask& operator=(const ProgressTask&) = delete;

    // Sets the cancelled flag when the task is cancelable; nothing else (the callbacks see the flag
    // with the next notification). Any thread.
    virtual void Cancel();

    // Detaches from the current provider, then attaches to the new one (null: none).
    void SetProvider(ProgressProvider* provider);
    ProgressProvider* GetProvider() const { return m_pProvider; }

    void SetDescription(const wchar_t* text) { m_description = text; }
    void SetDetail(const wchar_t* text) { m_detail = text; }
    void SetAuxiliaryText(const wchar_t* text) { m_auxiliaryText = text; }
    void SetCancelable(bool cancelable) { m_cancelable.store(cancelable); }

    // The position is lowered to the total when above it. No notification.
    void SetTotal(u64 total);
    // The position, at most the total. No notification.
    void SetPositionNoNotify(u64 position);
    // The position, at most the total; notifies unless minDelta is not 0 and the position moved by
    // less than minDelta (either way) since the last notification.
    void SetPosition(u64 position, u64 minDelta);
    // Clears finished and cancelled, restarts the timing, marks the task running and notifies.
    void Start();
    // Only while running: adds the time since Start, then completed: position = total and
    // finished; not completed: cancelled. Notifies.
    void Stop(bool completed);
    // Notifies now.
    void Notify();

    // position / total x 100; 0 when the total is 0.
    double GetPercent() const;
    // While running the time since Start plus what was accumulated before, else the accumulated time.
    int GetElapsedMs() const;

    int GetType() const { return m_type; }
    int GetId() const { return m_id; }
    const STR_NoThrow<wchar_t>& GetDescription() const { return m_description; }
    const STR_NoThrow<wchar_t>& GetDetail() const { return m_detail; }
    const STR_NoThrow<wchar_t>& GetAuxiliaryText() const { return m_auxiliaryText; }
    u64 GetPosition() const { return m_position; }
    u64 GetTotal() const { return m_total; }
    bool IsFinished() const { return m_finished; }
    bool IsCancelled() const { return m_cancelled.load(); }
    bool IsRunning() const { return m_running; }
    bool IsCancelable() const { return m_cancelable.load(); }

private:
    void NotifyIntern();

    const int m_type;
    const int m_id;
    STR_NoThrow<wchar_t> m_description;
    STR_NoThrow<wchar_t> m_detail;
    STR_NoThrow<wchar_t> m_auxiliaryText;
    u64 m_position;
    u64 m_total;
    bool m_finished;
    std::atomic<bool> m_cancelled;
    ProgressProvider* m_pProvider; // not owned
    u32 m_accumulatedMs;
    u32 m_startTick; // low 32 bits of the millisecond clock at the last Start
    bool m_running;
    std::atomic<bool> m_cancelable;
    u64 m_lastNotifiedPosition;
};

using ProgressCallback = FunctionPointer1<void, const ProgressTask&>;
using ProgressFunction = std::function<void(const ProgressTask&)>;

// Base of the objects that run transfers. The callback mutex serialises deliveries and callback
// changes, so the callbacks of one provider never run at the same time; a callback runs with it
// held and must not wait for another thread that notifies the same provider. The task-list mutex
// guards the list of attached tasks (which the provider does not own). Any thread may call every
// operation.
class ProgressProvider {
public:
    ProgressProvider();
    // Tasks are to be destroyed or detached before their provider.
    virtual ~ProgressProvider();
    ProgressProvider(const ProgressProvider&) = delete;
    ProgressProvider& operator=(const ProgressProvider&) = delete;

    // Keeps a copy of the callback object (an empty or unbound one clears it).
    virtual void SetProgressCallback(const ProgressCallback& callback);
    // Keeps a copy of the function (an empty one clears it).
    virtual void SetProgressCallback(const ProgressFunction& callback);
    // Cancels the first attached task with this type and id; nothing when there is none.
    virtual void CancelTask(int type, int id);
    // Called by the tasks on every notification; calls OnProgress.
    virtual void NotifyProgress(const ProgressTask& task);
    // Calls the callback object, then the function. An exception from either skips the rest of the
    // delivery and is swallowed after an error line; it never reaches the transfer.
    virtual void OnProgress(const ProgressTask& task);

    // List maintenance, used by ProgressTask::SetProvider. AddTask lists a task once (a task with the
    // same type and id already listed: nothing); RemoveTask unlinks the first with that type and id.
    void AddTask(ProgressTask* task);
    void RemoveTask(ProgressTask* task);

private:
    std::unique_ptr<Platform::Mutex_Cpp> m_pCallbackMutex;
    std::unique_ptr<Platform::Mutex_Cpp> m_pTaskListMutex;
    ProgressCallback m_progressCallback;
    ProgressFunction m_progressFunction;
    std::list<ProgressTask*> m_tasks;
};

} // namespace Universal
} // namespace Ovrel
