// Named threads and the process-wide registry of thread numbers.
#include "OvrelPlatformThread.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"
#include "OvrelUniversalString.h"

#include <map>

#include <pthread.h>

namespace Ovrel {
namespace Platform {

namespace {

// The OS shows at most 15 bytes of a thread name; names are cut to 14.
constexpr std::size_t kMaxOsNameBytes = 14;

// Maps each OS thread made by Thread_Cpp to its object, so that any code can find the calling
// thread's number. Never destroyed: threads may still log while the process exits.
struct ThreadRegistry {
    std::mutex m_mutex;
    std::map<std::thread::id, Thread_Cpp*> m_threads;
};

ThreadRegistry& GetThreadRegistry()
{
    static ThreadRegistry* registry = new ThreadRegistry;
    return *registry;
}

// The next thread number; numbers are never reused.
std::atomic<u64> g_nextSequenceNumber{1};

std::string MakeOsName(const wchar_t* name)
{
    const Universal::STR_NoThrow<char> narrow =
        Universal::ToNarrowString(name, Universal::kTextEncoding_Utf8);
    std::string osName(narrow.CStr());
    if (osName.size() > kMaxOsNameBytes) {
        osName.resize(kMaxOsNameBytes);
    }
    return osName;
}

} // namespace

BaseThread::BaseThread(const wchar_t* name) : m_name(name) {}

const Universal::STR_NoThrow<wchar_t>& BaseThread::GetName() const
{
    return m_name;
}

Thread_Cpp::Thread_Cpp(const wchar_t* name) : BaseThread(name), m_osName(MakeOsName(name)) {}

Thread_Cpp::~Thread_Cpp()
{
    m_stopEvent.Set();
    WaitForExit(kInfiniteTimeout);
    Close();
}

bool Thread_Cpp::Create(const ThreadFunction& function, void* param, u32 startTimeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (m_thread && m_thread->joinable()) {
            // Replacing an unjoined thread would end the process: the owner stops it first.
            OVREL_REPORT_INTERNAL_ERROR(
                Universal::ModuleError(Universal::kGeneralError_InvalidState),
                L"Thread '%ls' created again before its previous thread was joined.",
                GetName().CStr());
            return false;
        }
    }

    m_sequenceNumber.store(g_nextSequenceNumber.fetch_add(1));
    // Each creation waits for the started event of the new thread, so the one of an earlier run
    // must not count.
    m_stopEvent.Reset();
    m_startedEvent.Reset();
    WaitObject::Reset();

    std::thread::id newId;
    std::thread::id oldId;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        std::unique_ptr<std::thread> thread(
            new std::thread([this, function, param]() { RunBody(function, param); }));
        newId = thread->get_id();
        oldId = m_registeredId;
        m_thread = std::move(thread);
        m_registeredId = newId;
        m_running.store(true);
    }

    {
        ThreadRegistry& registry = GetThreadRegistry();
        std::lock_guard<std::mutex> lock(registry.m_mutex);
        // A previous thread of this object that was joined but never closed still has its entry;
        // ids are reused, so a later thread with that id must not find this object.
        if (oldId != std::thread::id()) {
            auto entry = registry.m_threads.find(oldId);
            if (entry != registry.m_threads.end() && entry->second == this) {
                registry.m_threads.erase(entry);
            }
        }
        registry.m_threads[newId] = this;
    }

    if (startTimeoutMs == 0) {
        return false;
    }
    BaseWaitObject* objects[2] = {this, &m_startedEvent};
    return WaitMultiple(nullptr, 2, objects, false, startTimeoutMs);
}

void Thread_Cpp::RunBody(const ThreadFunction& function, void* param)
{
    m_currentId.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), m_osName.c_str());
    if (function.IsNull()) {
        Universal::Assert(
            L"m_pFunObj != NULL",
            Universal::SourceLocation(L"OvrelUniversalLib/Include/OvrelUniversalFunPtr_Template",
                                      711, L""));
    } else {
        function(*this, param);
    }
    WaitObject::Signal();
}

void Thread_Cpp::Close()
{
    std::thread::id id;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (!m_thread) {
            return;
        }
        if (m_thread->joinable()) {
            // Destroying an unjoined thread would end the process: the owner stops it first.
            OVREL_REPORT_INTERNAL_ERROR(
                Universal::ModuleError(Universal::kGeneralError_InvalidState),
                L"Thread '%ls' closed before it was joined.", GetName().CStr());
            return;
        }
        id = m_registeredId;
    }

    {
        ThreadRegistry& registry = GetThreadRegistry();
        std::lock_guard<std::mutex> lock(registry.m_mutex);
        // Only this object's own entry: after a join the id may already belong to a newer thread.
        auto entry = registry.m_threads.find(id);
        if (entry != registry.m_threads.end() && entry->second == this) {
            registry.m_threads.erase(entry);
        }
    }

    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_thread.reset();
    m_registeredId = std::thread::id();
}

bool Thread_Cpp::WaitForExit(u32 timeoutMs)
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (!m_thread || !m_thread->joinable()) {
        return true;
    }
    if (!WaitSingle(this, timeoutMs)) {
        return false;
    }
    m_thread->join();
    m_currentId.store(std::thread::id());
    m_running.store(false);
    return true;
}

bool Thread_Cpp::Stop(u32 timeoutMs)
{
    m_stopEvent.Set();
    return WaitForExit(timeoutMs);
}

bool Thread_Cpp::IsCurrentThread()
{
    const std::thread::id current = m_currentId.load();
    return current != std::thread::id() && current == std::this_thread::get_id();
}

bool Thread_Cpp::IsRunning()
{
    return m_running.load();
}

bool Thread_Cpp::IsStarted()
{
    return m_startedEvent.IsSet();
}

bool Thread_Cpp::IsStopRequested()
{
    return m_stopEvent.IsSet();
}

void Thread_Cpp::SetPriority(int /*priority*/)
{
    Universal::LogWarning(L"OvrelPlatform: Setting thread priorities are no longer supported!");
}

int Thread_Cpp::GetPriority()
{
    Universal::LogWarning(L"OvrelPlatform: Getting thread priorities are no longer supported!");
    return 0;
}

u64 GetCurrentThreadNumber()
{
    ThreadRegistry& registry = GetThreadRegistry();
    std::lock_guard<std::mutex> lock(registry.m_mutex);
    auto entry = registry.m_threads.find(std::this_thread::get_id());
    return entry != registry.m_threads.end() ? entry->second->m_sequenceNumber.load() : 0;
}

} // namespace Platform
} // namespace Ovrel
