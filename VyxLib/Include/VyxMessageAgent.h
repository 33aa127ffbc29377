// The start, stop and thread cycle that every message agent shares: the channel probed on the caller's
// thread, a send thread that opens it for good and drains the send queue, a receive thread that reads
// and dispatches messages and drops and reopens the channel after a malformed message or a failed read.
#pragma once

#include "VyxChannel.h"
#include "VyxMessage.h"
#include "VyxProtocolVersion.h"
#include "VyxTransport.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalString.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace Ovrel {
namespace Vyx {

// What an agent's message handler made of a message.
enum EnumMessageDispatch {
    kMessageDispatch_Handled = 0,    // read whole; the next message follows
    kMessageDispatch_EndReading = 1, // reading ends (a read ended early, or the agent wants the channel
                                     // dropped and reopened)
    kMessageDispatch_Unknown = 2     // nothing read: answered with a CommonError and skipped by the cycle
};

// A CommonError as received: the 28-byte header's fields and its text (kept up to what was sent; the
// text may hold any bytes).
struct ReceivedCommonError {
    u32 errorId = 0;
    u8 sourceClass = 0;
    u8 sourceType = 0;
    std::string text;
};

// The per-agent parts of the cycle, implemented by the agent. Every hook runs on the thread named with
// it; an exception a hook throws is handled as the calling step's own (reported, the channel dropped).
class MessageAgentHooks {
public:
    // Start, under the agent mutex, once the probe open succeeded and before the threads are created.
    virtual void OnThreadsStarting() {}
    // Start, under the agent mutex, after the threads were created, also when one of them did not run
    // (the cycle has stopped them again then), unless the options make that failure an error.
    virtual void OnThreadsStarted() {}
    // Every clearing of the cycle (any thread: the send and receive threads, Start and Stop), after the
    // cycle has closed the channel and emptied the send queue: drop the state that belongs to one
    // opening of the channel.
    virtual void OnCycleCleared() {}
    // Send thread, right after the channel has opened for good, before the send loop runs: queue the
    // channel's first requests.
    virtual void OnChannelOpened(ProtocolVersion /*negotiated*/) {}
    // Receive thread: one message of a class other than kMessageClass_Common or of class
    // kMessageClass_Common with a type other than CommonError, whose 16-byte common header has just
    // been read (sizes checked: messageHeaderSize >= 16, messageSize >= messageHeaderSize). A handler
    // that knows the message reads all of it (messageSize bytes) and answers Handled or EndReading;
    // for one it does not know it reads nothing and answers Unknown.
    virtual EnumMessageDispatch DispatchMessage(const CommonMessageHeader& header, Channel& channel,
                                                const Transport::AbortObjects& abortObjects) = 0;
    // Receive thread, after a received CommonError has been read and logged.
    virtual void OnCommonError(const ReceivedCommonError& /*error*/) {}
    // The notify thread's loop (only with MessageAgentOptions::m_notifyThreadName set), entered after
    // its started event is set: deliver results until the thread's stop event is set, then return. An
    // error escaping it is reported through the agent's ErrorDispatcher.
    virtual void RunNotifyLoop(Platform::Thread_Cpp& /*thread*/) {}

protected:
    ~MessageAgentHooks() = default;
};

// How one agent's cycle differs from the others'. The texts are the agent's own; those without
// defaults must be given.
struct MessageAgentOptions {
    // Starts every log and error text of the cycle ("Vyx ch2 "): "<prefix>Received unknown message:
    // ...", "<prefix>message header size too small.", "<prefix>error: errorId = ..." and the send
    // loop's "<prefix>sending msg: ...".
    const wchar_t* m_logPrefix = L"";
    const wchar_t* m_sendThreadName = L"";
    const wchar_t* m_receiveThreadName = L"";
    // Null for an agent without a notify thread. With one, the threads are created notify, send,
    // receive, and IsRunning asks for all three.
    const wchar_t* m_notifyThreadName = nullptr;
    // Null: a thread that does not start makes Start stop the others again and return normally. Else
    // Start stops them and throws ModuleError 0x00650066 with this text.
    const wchar_t* m_threadStartFailureText = nullptr;
    // A received CommonError ends the reading, so that the channel is dropped and reopened.
    bool m_reopenAfterCommonError = false;
    // The "<prefix>error: string = ..." line is logged also for a CommonError without text.
    bool m_logEmptyCommonErrorText = false;
    // One slice of waiting for a thread to stop; each slice that ends without it is logged.
    u32 m_stopSliceMs = Transport::kThreadStopSliceMs;
    // How long Start, and a request made while the send thread (re)opens the channel, wait for the
    // channel to be open: the channel's own open limit.
    u32 m_openWaitMs = ChannelTimeouts().openLimitMs;
};

// The cycle of one agent: its send, receive and optional notify threads, the open, closed and
// receiver-ready events that hand the channel between the send and the receive thread, and the send
// queue. The agent holds it as a member and forwards Start, Stop and IsRunning to it.
//
// Start (under the agent mutex): nothing when every thread runs; else Stop, open the channel on the
// caller's thread (a refusal is thrown; any other non-success result returns with nothing started),
// close it again, OnThreadsStarting, create the threads, wait (m_openWaitMs at most) until the send
// thread has the channel open, OnThreadsStarted. Any exception: Stop, then rethrown.
//
// Each cycle of the threads: the receive thread announces that it is ready, the send thread clears the
// cycle, opens the channel (pipe connected and Open 0, else both threads end), sets the open event,
// calls OnChannelOpened and runs the send loop; the receive thread reads and dispatches messages while
// the channel is open. A failed read, a malformed header, a handler's EndReading or error (reported
// through the agent's ErrorDispatcher) drops the channel: the closed event aborts the send loop and the
// pair opens the channel afresh. Unknown messages are logged, answered with CommonError 0x01000001
// while the send thread runs, and skipped; received CommonErrors are logged, passed to OnCommonError
// and, with m_reopenAfterCommonError, drop the channel too.
//
// Threads: Start, Stop, IsRunning, QueueCommand and the accessors from any thread; the hooks as
// documented there. The agent's members that the hooks use must outlive the threads: the agent calls
// Stop in its destructor before they go.
class MessageAgentCycle {
public:
    // owner receives the threads' errors; channel and agentMutex are the agent's (BaseAgent); all
    // three and hooks must outlive the cycle. The options' texts are copied.
    MessageAgentCycle(Universal::ErrorDispatcher& owner, Channel& channel, Platform::Mutex_Cpp& agentMutex,
                      MessageAgentHooks& hooks, const MessageAgentOptions& options);
    // Stop.
    ~MessageAgentCycle();

    MessageAgentCycle(const MessageAgentCycle&) = delete;
    MessageAgentCycle& operator=(const MessageAgentCycle&) = delete;

    void Start();
    // Sets every thread's stop event, clears the cycle and joins the send, receive and notify threads
    // in that order, logging "Thread '%ls' taking an unexpectedly long time to stop." after each slice
    // that ends without the thread. Safe when not started. Must not be called on the agent's threads.
    void Stop();
    // Every thread of the agent runs (has not returned).
    bool IsRunning();
    bool IsSendThreadRunning();

    // Queues the command that build makes for the negotiated version of the channel's current
    // opening: true when queued; false (build not called) when the send thread does not run, or, with
    // a log line, when the channel is not open. It never waits: callers may hold locks that the
    // cycle's threads need to reopen the channel. What build throws passes to the caller.
    bool QueueCommand(const std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)>& build);
    // For a request operation, before it takes any lock of its own and queues: while the send thread
    // runs but has the channel closed (just started, or reopening after a drop), waits up to
    // m_openWaitMs for it to open. The agent's own send and receive threads do not wait, since the
    // reopening needs them. True when the channel is open.
    bool WaitForOpen();
    // The negotiated version of the current opening; false, with a log line, when the channel is not
    // open (or the send thread does not run). Never waits.
    bool GetOpenVersion(ProtocolVersion& negotiated);
    SendMessageQueue& GetSendQueue() { return m_sendQueue; }

    // Set while the channel is open for the threads / whenever it is not.
    Platform::EventCondition_Cpp& GetOpenEvent() { return m_openEvent; }
    Platform::EventCondition_Cpp& GetClosedEvent() { return m_closedEvent; }
    const std::wstring& GetLogPrefix() const { return m_logPrefix; }

    // Reads the rest of a CommonError whose common header has just been read: the 28-byte header
    // (preset to no text at offset 28), the text directly after it whatever its offset says, the rest
    // skipped. A text longer than the rest of the message is refused with ModuleError 0x00650003
    // "<prefix>common error message." ("errorStringSize (%u) is too large."). False when a read or
    // skip ended early. Receive thread; also for agents that read CommonErrors themselves.
    static bool ReadCommonError(const CommonMessageHeader& header, Channel& channel,
                                const Transport::AbortObjects& abortObjects, const wchar_t* logPrefix,
                                ReceivedCommonError& error);

    // Stops the thread in slices of stopSliceMs until it has ended, logging the error "Thread '%ls'
    // taking an unexpectedly long time to stop." after each slice it did not, then closes it. Not on
    // that thread itself; also for agents with threads of their own.
    static void JoinThread(Platform::Thread_Cpp& thread, u32 stopSliceMs);

private:
    bool IsAlive(Platform::Thread_Cpp& thread);
    // Waits up to m_openWaitMs for the open event while the send thread runs; true when it is set.
    bool AwaitOpenEvent();
    void CreateThread(Platform::Thread_Cpp& thread, void (MessageAgentCycle::*body)(Platform::Thread_Cpp&, void*));
    void ReportThreadError(const Universal::UniversalError& error, Platform::Thread_Cpp& thread);

    void ClearCycle();
    void StopCycle();
    bool WaitForChannel(Platform::Thread_Cpp& thread);
    void SendThreadBody(Platform::Thread_Cpp& thread, void* param);
    void ReceiveThreadBody(Platform::Thread_Cpp& thread, void* param);
    void NotifyThreadBody(Platform::Thread_Cpp& thread, void* param);
    void ReadMessages(Platform::Thread_Cpp& thread, const Transport::AbortObjects& abortObjects);
    bool HandleCommonError(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects);
    bool HandleUnknownMessage(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects);

    Universal::ErrorDispatcher& m_owner;
    Channel& m_channel;
    Platform::Mutex_Cpp& m_agentMutex;
    MessageAgentHooks& m_hooks;

    const std::wstring m_logPrefix;
    const std::wstring m_threadStartFailureText;
    const bool m_hasNotifyThread;
    const bool m_throwOnThreadStartFailure;
    const bool m_reopenAfterCommonError;
    const bool m_logEmptyCommonErrorText;
    const u32 m_stopSliceMs;
    const u32 m_openWaitMs;

    Platform::Thread_Cpp m_notifyThread;
    Platform::Thread_Cpp m_sendThread;
    Platform::Thread_Cpp m_receiveThread;
    Platform::EventCondition_Cpp m_openEvent;
    Platform::EventCondition_Cpp m_closedEvent;
    Platform::EventCondition_Cpp m_receiverReadyEvent;
    SendMessageQueue m_sendQueue;
    // The negotiated version of the current opening, stored before the open event is set.
    std::atomic<u16> m_openVersion{0};
};

} // namespace Vyx
} // namespace Ovrel
