// The message agents' shared cycle: start and stop, the send thread that opens the channel and drains
// the queue, the receive thread that reads, dispatches and reopens, and the optional notify thread.

#include "VyxMessageAgent.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <exception>
#include <utility>

namespace Ovrel {
namespace Vyx {

using Universal::ModuleError;

namespace {

std::wstring CopyText(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

} // namespace

MessageAgentCycle::MessageAgentCycle(Universal::ErrorDispatcher& owner, Channel& channel,
                                     Platform::Mutex_Cpp& agentMutex, MessageAgentHooks& hooks,
                                     const MessageAgentOptions& options)
    : m_owner(owner), m_channel(channel), m_agentMutex(agentMutex), m_hooks(hooks),
      m_logPrefix(CopyText(options.m_logPrefix)), m_threadStartFailureText(CopyText(options.m_threadStartFailureText)),
      m_hasNotifyThread(options.m_notifyThreadName != nullptr),
      m_throwOnThreadStartFailure(options.m_threadStartFailureText != nullptr),
      m_reopenAfterCommonError(options.m_reopenAfterCommonError),
      m_logEmptyCommonErrorText(options.m_logEmptyCommonErrorText), m_stopSliceMs(options.m_stopSliceMs),
      m_openWaitMs(options.m_openWaitMs),
      m_notifyThread(options.m_notifyThreadName != nullptr ? options.m_notifyThreadName : L""),
      m_sendThread(options.m_sendThreadName != nullptr ? options.m_sendThreadName : L""),
      m_receiveThread(options.m_receiveThreadName != nullptr ? options.m_receiveThreadName : L"")
{
    m_closedEvent.Set();
}

MessageAgentCycle::~MessageAgentCycle()
{
    Stop();
}

// ---------------------------------------------------------------------------------------------
// Start and stop

bool MessageAgentCycle::IsAlive(Platform::Thread_Cpp& thread)
{
    // Thread_Cpp::IsRunning stays true after the body returned until the thread is joined; a thread
    // that ended on its own, or is on its way out (its stop requested), counts as not running.
    return thread.IsRunning() && !thread.IsStopRequested() && !Platform::WaitSingle(&thread, 0);
}

bool MessageAgentCycle::IsRunning()
{
    return (!m_hasNotifyThread || IsAlive(m_notifyThread)) && IsAlive(m_sendThread) && IsAlive(m_receiveThread);
}

bool MessageAgentCycle::IsSendThreadRunning()
{
    return IsAlive(m_sendThread);
}

void MessageAgentCycle::CreateThread(Platform::Thread_Cpp& thread,
                                     void (MessageAgentCycle::*body)(Platform::Thread_Cpp&, void*))
{
    const Universal::MemberFunctionObject2<MessageAgentCycle, void, Platform::Thread_Cpp&, void*> function(this, body);
    thread.Create(function, nullptr, Platform::kInfiniteTimeout);
}

void MessageAgentCycle::Start()
{
    Platform::ScopedLock lock(m_agentMutex);
    if (IsRunning())
        return;
    try {
        Stop();
        // The probe on the caller's thread: a refusal (authentication, connection limit) is thrown to
        // the caller; a channel that cannot be opened otherwise leaves the agent quietly stopped.
        if (m_channel.Open() != Platform::kIoResult_Success)
            return;
        m_channel.Close();
        m_hooks.OnThreadsStarting();
        if (m_hasNotifyThread)
            CreateThread(m_notifyThread, &MessageAgentCycle::NotifyThreadBody);
        CreateThread(m_sendThread, &MessageAgentCycle::SendThreadBody);
        CreateThread(m_receiveThread, &MessageAgentCycle::ReceiveThreadBody);
        if (!IsRunning()) {
            Stop();
            if (m_throwOnThreadStartFailure)
                Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidState, m_threadStartFailureText.c_str()));
        } else if (!AwaitOpenEvent()) {
            // The probe closed the channel again; a caller's first request must find it open.
            Universal::LogWarning(L"%lschannel not open when Start returns.", m_logPrefix.c_str());
        }
        m_hooks.OnThreadsStarted();
    } catch (...) {
        Stop();
        throw;
    }
}

void MessageAgentCycle::JoinThread(Platform::Thread_Cpp& thread, u32 stopSliceMs)
{
    while (!thread.Stop(stopSliceMs))
        Universal::LogError(L"Thread '%ls' taking an unexpectedly long time to stop.", thread.GetName().CStr());
    thread.Close();
}

void MessageAgentCycle::Stop()
{
    Platform::ScopedLock lock(m_agentMutex);
    StopCycle();
    if (m_hasNotifyThread)
        m_notifyThread.GetStopEvent()->Set();
    JoinThread(m_sendThread, m_stopSliceMs);
    JoinThread(m_receiveThread, m_stopSliceMs);
    if (m_hasNotifyThread)
        JoinThread(m_notifyThread, m_stopSliceMs);
}

bool MessageAgentCycle::AwaitOpenEvent()
{
    if (m_openEvent.IsSet())
        return true;
    Platform::BaseWaitObject* objects[3] = {&m_openEvent, m_sendThread.GetStopEvent(), &m_sendThread};
    u32 index = 0xFFFFFFFFu;
    Platform::WaitMultiple(&index, 3, objects, false, m_openWaitMs);
    return m_openEvent.IsSet() && IsAlive(m_sendThread);
}

bool MessageAgentCycle::WaitForOpen()
{
    if (!IsAlive(m_sendThread))
        return false;
    if (m_sendThread.IsCurrentThread() || m_receiveThread.IsCurrentThread())
        return m_openEvent.IsSet();
    return AwaitOpenEvent();
}

bool MessageAgentCycle::GetOpenVersion(ProtocolVersion& negotiated)
{
    if (!IsAlive(m_sendThread))
        return false;
    if (!m_openEvent.IsSet()) {
        Universal::LogWarning(L"%lschannel not open; request not sent.", m_logPrefix.c_str());
        return false;
    }
    negotiated = ProtocolVersion::FromWord(m_openVersion.load());
    return true;
}

bool MessageAgentCycle::QueueCommand(const std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)>& build)
{
    ProtocolVersion negotiated;
    if (!GetOpenVersion(negotiated))
        return false;
    m_sendQueue.Enqueue(build(negotiated));
    // A send thread that ended meanwhile has already cleared the queue; the command would wait there
    // for the next start.
    if (!IsAlive(m_sendThread)) {
        m_sendQueue.Clear();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The cycle

void MessageAgentCycle::ClearCycle()
{
    m_openEvent.Reset();
    m_closedEvent.Set();
    m_channel.Close();
    m_sendQueue.Clear();
    m_hooks.OnCycleCleared();
}

void MessageAgentCycle::StopCycle()
{
    // The stop events go first: a thread that sees the channel closed under it must find its stop
    // already requested, or it takes the closing for a dropped channel and opens it again.
    m_sendThread.GetStopEvent()->Set();
    m_receiveThread.GetStopEvent()->Set();
    try {
        ClearCycle();
    } catch (const Universal::UniversalError& error) {
        m_owner.ReportError(error);
    } catch (const std::exception& exception) {
        m_owner.ReportError(Universal::StdExceptionError(exception));
    }
}

void MessageAgentCycle::ReportThreadError(const Universal::UniversalError& error, Platform::Thread_Cpp& thread)
{
    m_owner.ReportError(error);
    Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException), L"Unexpected exception in %ls",
                        thread.GetName().CStr());
}

bool MessageAgentCycle::WaitForChannel(Platform::Thread_Cpp& thread)
{
    try {
        ClearCycle();
        u32 index = 0xFFFFFFFFu;
        Platform::WaitAny(&index, 2, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                          static_cast<Platform::BaseWaitObject*>(&m_receiverReadyEvent));
        if (index == 1) {
            // Whatever was queued while the channel was closed belongs to no opening.
            m_sendQueue.Clear();
            m_hooks.OnCycleCleared();
            // A stop that came while the channel was opening closes it again at once.
            if (m_channel.IsConnected() && m_channel.Open() == Platform::kIoResult_Success &&
                !thread.IsStopRequested()) {
                // Read without the open check: a drop right now shows in the send loop, as ever.
                m_openVersion.store(m_channel.GetLastNegotiatedVersion().ToWord());
                m_closedEvent.Reset();
                m_openEvent.Set();
                return true;
            }
        }
        ClearCycle();
        return false;
    } catch (...) {
        ClearCycle();
        throw;
    }
}

void MessageAgentCycle::SendThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_closedEvent};
    try {
        while (!thread.IsStopRequested()) {
            if (!WaitForChannel(thread))
                break;
            try {
                m_hooks.OnChannelOpened(ProtocolVersion::FromWord(m_openVersion.load()));
                m_sendQueue.RunSendLoop(m_channel, abortObjects, m_logPrefix.c_str());
            } catch (const Universal::UniversalError& error) {
                m_owner.ReportError(error);
            } catch (const std::exception& exception) {
                m_owner.ReportError(Universal::StdExceptionError(exception));
            }
            ClearCycle();
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error, thread);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception), thread);
    }
    // Ends the receive thread as well: a failed reopening leaves the agent not running until the
    // next start.
    StopCycle();
}

void MessageAgentCycle::ReceiveThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_closedEvent};
    try {
        while (!thread.IsStopRequested()) {
            m_receiverReadyEvent.Set();
            u32 index = 0xFFFFFFFFu;
            Platform::WaitAny(&index, 4, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(m_sendThread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_sendThread),
                              static_cast<Platform::BaseWaitObject*>(&m_openEvent));
            m_receiverReadyEvent.Reset();
            if (index != 3)
                break;
            ReadMessages(thread, abortObjects);
            // The closed event aborts the send loop; the send thread opens the channel afresh once
            // this thread is ready again.
            try {
                ClearCycle();
            } catch (const Universal::UniversalError& error) {
                m_owner.ReportError(error);
            } catch (const std::exception& exception) {
                m_owner.ReportError(Universal::StdExceptionError(exception));
            }
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error, thread);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception), thread);
    }
    StopCycle();
}

void MessageAgentCycle::NotifyThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    try {
        m_hooks.RunNotifyLoop(thread);
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error, thread);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception), thread);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

void MessageAgentCycle::ReadMessages(Platform::Thread_Cpp& thread, const Transport::AbortObjects& abortObjects)
{
    try {
        while (!thread.IsStopRequested() && !m_closedEvent.IsSet()) {
            u8 bytes[CommonMessageHeader::kSize];
            u32 bytesRead = 0;
            if (m_channel.Read(bytes, CommonMessageHeader::kSize, abortObjects, &bytesRead,
                               Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
                return;
            if (bytesRead != CommonMessageHeader::kSize)
                OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult),
                                           L"bytesRead == sizeof(commonHeader)");
            const CommonMessageHeader header = CommonMessageHeader::Decode(bytes);
            if (header.messageHeaderSize < CommonMessageHeader::kSize)
                Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData,
                                                  (m_logPrefix + L"message header size too small.").c_str()));
            if (header.messageSize < header.messageHeaderSize)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_InvalidData, (m_logPrefix + L"message size too small.").c_str()));

            if (header.messageClass == kMessageClass_Common && header.messageType == kCommonMessageType_CommonError) {
                if (!HandleCommonError(header, abortObjects) || m_reopenAfterCommonError)
                    return;
                continue;
            }
            switch (m_hooks.DispatchMessage(header, m_channel, abortObjects)) {
            case kMessageDispatch_Handled:
                break;
            case kMessageDispatch_EndReading:
                return;
            case kMessageDispatch_Unknown:
            default:
                if (!HandleUnknownMessage(header, abortObjects))
                    return;
                break;
            }
        }
    } catch (const Universal::UniversalError& error) {
        m_owner.ReportError(error);
    } catch (const std::exception& exception) {
        m_owner.ReportError(Universal::StdExceptionError(exception));
    }
}

bool MessageAgentCycle::HandleUnknownMessage(const CommonMessageHeader& header,
                                             const Transport::AbortObjects& abortObjects)
{
    Universal::LogError(L"%lsReceived unknown message: class = %u type = 0x%02X", m_logPrefix.c_str(),
                        unsigned(header.messageClass), unsigned(header.messageType));
    if (IsAlive(m_sendThread))
        m_sendQueue.SendCommonError(kCommonError_UnknownMessage, header, m_channel.GetNegotiatedVersion());
    return SkipMessageBytes(header.messageSize - CommonMessageHeader::kSize, m_channel, abortObjects) ==
           Platform::kIoResult_Success;
}

bool MessageAgentCycle::ReadCommonError(const CommonMessageHeader& header, Channel& channel,
                                        const Transport::AbortObjects& abortObjects, const wchar_t* logPrefix,
                                        ReceivedCommonError& error)
{
    constexpr u32 kHeaderSize = kCommonErrorHeaderSizes[0].m_headerSize;
    u8 fields[kHeaderSize] = {};
    MessageWire::PutU16(fields + kCommonErrorOffset_ErrorStringOffset, static_cast<u16>(kHeaderSize));
    if (CommonMessageHeader::ReceiveHeader(fields, kHeaderSize, kHeaderSize, header, channel, abortObjects) !=
        Platform::kIoResult_Success)
        return false;
    const u32 textSize = MessageWire::GetU16(fields + kCommonErrorOffset_ErrorStringSize);
    // The caller has checked messageSize >= messageHeaderSize.
    const u32 remaining = header.messageSize - header.messageHeaderSize;
    if (textSize > remaining) {
        const std::wstring extra = CopyText(logPrefix) + L"common error message.";
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, extra.c_str()),
                              L"errorStringSize (%u) is too large.", unsigned(textSize));
    }
    std::string text(textSize, '\0');
    if (textSize != 0 &&
        channel.Read(&text[0], textSize, abortObjects, nullptr, Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
        return false;
    if (remaining > textSize &&
        SkipMessageBytes(remaining - textSize, channel, abortObjects) != Platform::kIoResult_Success)
        return false;
    error.errorId = MessageWire::GetU32(fields + kCommonErrorOffset_ErrorId);
    error.sourceClass = fields[kCommonErrorOffset_SourceClass];
    error.sourceType = fields[kCommonErrorOffset_SourceType];
    error.text = std::move(text);
    return true;
}

bool MessageAgentCycle::HandleCommonError(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    ReceivedCommonError error;
    if (!ReadCommonError(header, m_channel, abortObjects, m_logPrefix.c_str(), error))
        return false;
    Universal::LogError(L"%lserror: errorId = 0x%08x", m_logPrefix.c_str(), unsigned(error.errorId));
    Universal::LogError(L"%lserror: source class = %u type = 0x%02X", m_logPrefix.c_str(), unsigned(error.sourceClass),
                        unsigned(error.sourceType));
    if (!error.text.empty() || m_logEmptyCommonErrorText)
        Universal::LogError(L"%lserror: string = \"%hs\"", m_logPrefix.c_str(), error.text.c_str());
    m_hooks.OnCommonError(error);
    return true;
}

} // namespace Vyx
} // namespace Ovrel
