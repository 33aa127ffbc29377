// Named threads: every background thread is a Thread_Cpp with a stop event, a started event and an
// exit signal, and gets a process-wide thread number that the log lines show.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalString.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Ovrel {
namespace Platform {

class Thread_Cpp;

// The body of a thread: receives the thread object and the parameter given to Create.
using ThreadFunction = Universal::FunctionPointer<void(Thread_Cpp&, void*)>;

// Abstract named thread.
class BaseThread : public BaseWaitObject {
public:
    explicit BaseThread(const wchar_t* name);
    ~BaseThread() override = default;

    virtual bool Create(const ThreadFunction& function, void* param, u32 startTimeoutMs) = 0;
    virtual void Close() = 0;
    virtual bool WaitForExit(u32 timeoutMs) = 0;
    virtual bool Stop(u32 timeoutMs) = 0;
    virtual BaseEventCondition* GetStartedEvent() = 0;
    virtual BaseEventCondition* GetStopEvent() = 0;
    virtual bool IsCurrentThread() = 0;
    virtual bool IsRunning() = 0;
    virtual bool IsStarted() = 0;
    virtual bool IsStopRequested() = 0;
    virtual void SetPriority(int priority) = 0;
    virtual int GetPriority() = 0;

    // The wide name given to the constructor.
    virtual const Universal::STR_NoThrow<wchar_t>& GetName() const;

private:
    Universal::STR_NoThrow<wchar_t> m_name;
};

// A named thread object, kept by value by its owner, which creates, stops, waits for and closes
// it. The object itself is a wait object, signalled when the thread function has returned.
// Create, Stop, WaitForExit and Close are called by the owner; the events and the Is... queries
// from any thread. The thread function sets the started event first and returns once the stop
// event is set.
class Thread_Cpp : public BaseThread, public WaitObject {
public:
    explicit Thread_Cpp(const wchar_t* name);
    // Sets the stop event, waits without limit for the thread function to return and closes.
    ~Thread_Cpp() override;
    Thread_Cpp(const Thread_Cpp&) = delete;
    Thread_Cpp& operator=(const Thread_Cpp&) = delete;

    // Resets the stop event, the started event and the exit signal and starts a new OS thread,
    // with a new thread number, that calls function(*this, param). startTimeoutMs 0 returns false
    // at once; otherwise waits that long until the new thread has set its started event or has
    // ended (true) or neither (false). Throws std::system_error when the OS refuses the thread. The
    // previous OS thread must have been joined; if not, an internal error is reported and false
    // returned without a new thread.
    bool Create(const ThreadFunction& function, void* param, u32 startTimeoutMs) override;
    // Releases a joined OS thread and its thread-number entry. A thread that was not joined yet
    // stays (an internal error is reported).
    void Close() override;
    // Waits for the thread function to return and joins; true when joined or nothing to join,
    // false on time-out (the thread keeps running and may be waited for again).
    bool WaitForExit(u32 timeoutMs) override;
    // Sets the stop event, then WaitForExit(timeoutMs).
    bool Stop(u32 timeoutMs) override;
    BaseEventCondition* GetStartedEvent() override { return &m_startedEvent; }
    BaseEventCondition* GetStopEvent() override { return &m_stopEvent; }
    // The calling thread is this object's running OS thread.
    bool IsCurrentThread() override;
    // An OS thread was created and has not been joined yet (also after its function returned).
    bool IsRunning() override;
    bool IsStarted() override;
    bool IsStopRequested() override;
    // Priorities are not supported: both only log a warning; GetPriority returns 0.
    void SetPriority(int priority) override;
    int GetPriority() override;

    // The name given to the OS: the UTF-8 name, at most its first 14 bytes.
    const std::string& GetOsName() const { return m_osName; }

private:
    friend u64 GetCurrentThreadNumber();

    void RunBody(const ThreadFunction& function, void* param);

    std::atomic<u64> m_sequenceNumber{0};
    std::mutex m_threadMutex; // guards m_thread and m_registeredId
    std::unique_ptr<std::thread> m_thread;
    std::thread::id m_registeredId; // id under which the thread number was registered
    std::atomic<bool> m_running{false};
    std::atomic<std::thread::id> m_currentId{std::thread::id()}; // id of the unjoined OS thread
    EventCondition_Cpp m_stopEvent;
    EventCondition_Cpp m_startedEvent;
    std::string m_osName;
};

// The thread number of the calling thread (any thread): the sequence number of the Thread_Cpp
// that made it (1 for the first thread made in the process), 0 for a thread not made by Thread_Cpp
// and for one that asks before Create has registered it.
u64 GetCurrentThreadNumber();

} // namespace Platform
} // namespace Ovrel
