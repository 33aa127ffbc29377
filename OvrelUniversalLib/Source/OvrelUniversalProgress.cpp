// Progress tasks, the process-wide task id counter and the delivery of progress to callbacks.

#include "OvrelUniversalProgress.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <exception>

namespace Ovrel {
namespace Universal {

namespace {

// Ids start at 1 and rise by one per task, whatever its type or provider. The value is copied out
// before the lock is released, so threads creating tasks at the same time get different ids.
int NextTaskId()
{
    static Platform::Mutex_Cpp s_mutex;
    static int s_lastId = 0;
    Platform::ScopedLock lock(s_mutex);
    return ++s_lastId;
}

// The low 32 bits of the millisecond clock; durations are taken modulo 2^32.
u32 NowTick()
{
    return static_cast<u32>(Platform::GetTickCountMs());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ProgressTask

ProgressTask::ProgressTask(int type, ProgressProvider* provider)
    : m_type(type),
      m_id(NextTaskId()),
      m_position(0),
      m_total(0),
      m_finished(false),
      m_cancelled(false),
      m_pProvider(nullptr),
      m_accumulatedMs(0),
      m_startTick(0),
      m_running(false),
      m_cancelable(true),
      m_lastNotifiedPosition(0)
{
    // Runs once the fields are set: AddTask compares type and id, and SetProvider would call
    // RemoveTask on a non-null m_pProvider.
    SetProvider(provider);
}

// A task destroyed while running is reported as cancelled, even if Cancel would have been ignored.
// That notification needs the provider, so detaching comes last; it takes the raw pointer off the
// provider's list, where CancelTask could otherwise still reach it. The catch keeps an exception
// from leaving the destructor, which would end the process.
ProgressTask::~ProgressTask()
{
    if (m_running) {
        m_accumulatedMs += NowTick() - m_startTick;
        m_running = false;
        m_cancelled.store(true);
        try {
            NotifyIntern();
        } catch (...) {
            LogError(ModuleError(kGeneralError_UnexpectedException),
                     L"Ignoring error from ProgressTask::Stop().");
        }
    }
    SetProvider(nullptr);
}

void ProgressTask::Cancel()
{
    if (m_cancelable.load())
        m_cancelled.store(true);
}

void ProgressTask::SetProvider(ProgressProvider* provider)
{
    if (m_pProvider != nullptr)
        m_pProvider->RemoveTask(this);
    m_pProvider = provider;
    if (provider != nullptr)
        provider->AddTask(this);
}

void ProgressTask::SetTotal(u64 total)
{
    if (m_position > total)
        m_position = total;
    m_total = total;
}

// The total must be set first: while it is 0, every position is clamped to 0.
void ProgressTask::SetPositionNoNotify(u64 position)
{
    m_position = position < m_total ? position : m_total;
}

// The position is stored even when the callback is skipped. With 1000 last notified and a minDelta
// of 100, 1050 stays silent and 1100 notifies; moving back to 900 notifies too, as the distance is
// taken in either direction. A minDelta of 0 notifies on every call.
void ProgressTask::SetPosition(u64 position, u64 minDelta)
{
    SetPositionNoNotify(position);
    if (minDelta != 0) {
        const u64 moved = m_position >= m_lastNotifiedPosition ? m_position - m_lastNotifiedPosition
                                                               : m_lastNotifiedPosition - m_position;
        if (moved < minDelta)
            return;
    }
    NotifyIntern();
}

void ProgressTask::Start()
{
    m_finished = false;
    m_cancelled.store(false);
    m_accumulatedMs = 0;
    m_running = true;
    m_startTick = NowTick();
    NotifyIntern();
}

// A second call does nothing, so a run is reported as ended once. Completion moves the position to
// the total and clears an earlier Cancel. The state is final before NotifyIntern, because the
// callback reads it from the task.
void ProgressTask::Stop(bool completed)
{
    if (!m_running)
        return;
    m_accumulatedMs += NowTick() - m_startTick;
    m_running = false;
    if (completed) {
        m_position = m_total;
        m_finished = true;
        m_cancelled.store(false);
    } else {
        m_cancelled.store(true);
    }
    NotifyIntern();
}

void ProgressTask::Notify()
{
    NotifyIntern();
}

double ProgressTask::GetPercent() const
{
    if (m_total == 0)
        return 0.0;
    return static_cast<double>(m_position) / static_cast<double>(m_total) * 100.0;
}

int ProgressTask::GetElapsedMs() const
{
    // Unsigned subtraction survives a wrap of the tick counter: a start at 0xFFFFFFF0 and a
    // reading of 0x10 give 32 ms.
    if (m_running)
        return static_cast<int>(NowTick() - m_startTick + m_accumulatedMs);
    return static_cast<int>(m_accumulatedMs);
}

void ProgressTask::NotifyIntern()
{
    m_lastNotifiedPosition = m_position;
    if (m_pProvider != nullptr)
        m_pProvider->NotifyProgress(*this);
}

// ---------------------------------------------------------------------------------------------
// ProgressProvider

ProgressProvider::ProgressProvider()
    : m_pCallbackMutex(new Platform::Mutex_Cpp()), m_pTaskListMutex(new Platform::Mutex_Cpp())
{
}

// The listed tasks are not owned and keep their m_pProvider, so a provider must outlive the tasks
// attached to it.
ProgressProvider::~ProgressProvider() = default;

void ProgressProvider::SetProgressCallback(const ProgressCallback& callback)
{
    Platform::ScopedLock lock(*m_pCallbackMutex);
    m_progressCallback = callback;
}

void ProgressProvider::SetProgressCallback(const ProgressFunction& callback)
{
    Platform::ScopedLock lock(*m_pCallbackMutex);
    m_progressFunction = callback;
}

// The list lock is held through Cancel, so the task cannot finish RemoveTask and vanish meanwhile.
// An unknown type and id pair is ignored.
void ProgressProvider::CancelTask(int type, int id)
{
    Platform::ScopedLock lock(*m_pTaskListMutex);
    for (ProgressTask* task : m_tasks) {
        if (task->GetType() == type && task->GetId() == id) {
            task->Cancel();
            return;
        }
    }
}

void ProgressProvider::NotifyProgress(const ProgressTask& task)
{
    OnProgress(task);
}

void ProgressProvider::OnProgress(const ProgressTask& task)
{
    bool callbackFailed = false;
    {
        // Holding the lock during the calls keeps callbacks of one provider from overlapping
        // across threads. The failure is only noted here and logged once the lock is free.
        Platform::ScopedLock lock(*m_pCallbackMutex);
        try {
            // The callbacks run from copies, so that a callback may replace them while it runs.
            if (!m_progressCallback.IsNull()) {
                const ProgressCallback callback(m_progressCallback);
                callback(task);
            }
            if (m_progressFunction) {
                const ProgressFunction function(m_progressFunction);
                function(task);
            }
        } catch (...) {
            callbackFailed = true;
        }
    }
    if (callbackFailed)
        LogError(ModuleError(kGeneralError_UnexpectedException),
                 L"Ignoring exception thrown from progress callback.");
}

void ProgressProvider::AddTask(ProgressTask* task)
{
    Platform::ScopedLock lock(*m_pTaskListMutex);
    for (const ProgressTask* listed : m_tasks) {
        if (listed->GetType() == task->GetType() && listed->GetId() == task->GetId())
            return;
    }
    try {
        m_tasks.push_back(task);
    } catch (const std::exception& exception) {
        // The task stays unlisted, so CancelTask cannot find it; the transfer goes on.
        OVREL_REPORT_INTERNAL_ERROR(StdExceptionError(exception), nullptr);
    }
}

void ProgressProvider::RemoveTask(ProgressTask* task)
{
    Platform::ScopedLock lock(*m_pTaskListMutex);
    for (auto entry = m_tasks.begin(); entry != m_tasks.end(); ++entry) {
        if ((*entry)->GetType() == task->GetType() && (*entry)->GetId() == task->GetId()) {
            m_tasks.erase(entry);
            return;
        }
    }
}

} // namespace Universal
} // namespace Ovrel
