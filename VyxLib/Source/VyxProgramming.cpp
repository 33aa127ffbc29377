// The programming agent: its start, stop and the two threads that open channel 1 for each operation,
// GetLog and GetLogAck, and the channel-1 end of the data-transfer sub-protocol in both directions.

#include "VyxProgramming.h"

#include "VyxMessageAgent.h"
#include "VyxAgentReporting.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"
#include "OvrelUniversalString.h"

#include <cstdarg>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace Ovrel {
namespace Vyx {

using MessageWire::GetU32;
using MessageWire::PutU32;
using Universal::ModuleError;

namespace {

// Handed to the shared send loop and common-error reader; the agent's own log lines spell the same
// words out and have to be changed with it.
const wchar_t* const kLogPrefix = L"Vyx ch1 ";

const wchar_t* TransferStateText(u32 state)
{
    switch (state) {
    case ProgrammingAgent::TransferStateDisabled: return L"disabled";
    case ProgrammingAgent::TransferStateReceiving: return L"receiving";
    case ProgrammingAgent::TransferStateSending: return L"sending";
    default: return L"unknown";
    }
}

// Rounded up to whole MiB, for the log lines.
unsigned long long MegaBytes(u64 size)
{
    // The shift drops the part below 1 MiB and the mask test adds one if there was such a part:
    // 1048576 bytes give 1, 1048577 give 2 and 0 gives 0. Adding after the shift cannot overflow,
    // as rounding up before it could.
    return static_cast<unsigned long long>((size >> 20) + ((size & 0xFFFFFu) != 0 ? 1 : 0));
}

// An equal version passes; a lower one throws, so callers run this before they queue anything.
void CheckVersion(ProtocolVersion negotiated, ProtocolVersion needed)
{
    if (negotiated < needed)
        Universal::ThrowError(ModuleError(kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction, start and stop

ProgrammingAgent::ProgrammingAgent(ChannelTransport& transport, const ProgrammingAgentSettings& settings)
    : BaseAgent(1, 0, transport, settings.m_channel), m_settings(settings), m_sendThread(L"Vyx ch1 send"),
      m_receiveThread(L"Vyx ch1 recv"),
      m_writer(DataTransferWriter::QueueSink(m_sendQueue, GetChannel(), [this] { return IsSendThreadRunning(); }))
{
    m_context.startTick = static_cast<u32>(Platform::GetTickCountMs());
    GetChannel().Initialize();
    // No channel is open yet. The abort objects of both threads and the loop in ReadMessages go by
    // this event, so it has to start out set.
    m_eventChannelClosed.Set();
    // Both versions can be negotiated, but SendGetLog needs 2.0 and throws on a channel that
    // settled on 1.0.
    GetChannel().AddSupportedVersion(ProtocolVersion(1, 0));
    GetChannel().AddSupportedVersion(ProtocolVersion(2, 0));
}

ProgrammingAgent::~ProgrammingAgent()
{
    // Both thread functions work on members of this object, so they have to end before those are
    // destroyed.
    Stop();
}

void ProgrammingAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    // The agent's own dispatcher and the channel are both given the callback, so that neither goes
    // on using an earlier one.
    Universal::ErrorDispatcher::SetErrorCallback(callback);
    GetChannel().SetErrorCallback(callback);
}

// One running thread out of two counts as not started, which makes Start clear the remaining one
// away before it creates a new pair.
bool ProgrammingAgent::IsStarted()
{
    return m_sendThread.IsRunning() && m_receiveThread.IsRunning();
}

// Stricter than IsRunning: a requested stop or an ended thread already counts as not running. The
// wait with timeout 0 only polls the thread object. The sink of m_writer and SendGetLog ask this
// before they put a message into a queue that nobody would empty.
bool ProgrammingAgent::IsSendThreadRunning()
{
    return m_sendThread.IsRunning() && !m_sendThread.IsStopRequested() && !Platform::WaitSingle(&m_sendThread, 0);
}

// The agent mutex is held for the whole start and taken again by Stop on the same thread, so it
// has to be re-entrant.
void ProgrammingAgent::Start()
{
    Platform::ScopedLock lock(GetAgentMutex());
    if (IsStarted())
        return;
    try {
        // Clears what an earlier run left behind, such as threads that ended on their own after a
        // failed open.
        Stop();
        // The probe on the caller's thread: a refusal is thrown to the caller; a channel that cannot
        // be opened otherwise leaves the agent quietly stopped.
        if (GetChannel().Open() != Platform::kIoResult_Success)
            return;
        // The probe is not kept: the send thread does the real opening in OpenChannel, once the
        // receive thread is ready for it.
        GetChannel().Close();
        const Universal::MemberFunctionObject2<ProgrammingAgent, void, Platform::Thread_Cpp&, void*> send(
            this, &ProgrammingAgent::SendThread);
        const Universal::MemberFunctionObject2<ProgrammingAgent, void, Platform::Thread_Cpp&, void*> receive(
            this, &ProgrammingAgent::ReceiveThread);
        m_sendThread.Create(send, nullptr, Platform::kInfiniteTimeout);
        m_receiveThread.Create(receive, nullptr, Platform::kInfiniteTimeout);
        // Thrown inside the try, so the handler below stops whichever thread did start before the
        // caller sees the error.
        if (!IsStarted())
            Universal::ThrowError(
                ModuleError(Universal::kGeneralError_InvalidState, L"Vyx ch1 failed to start all threads."));
    } catch (...) {
        Stop();
        throw;
    }
}

void ProgrammingAgent::Stop()
{
    // The stop events go first: a thread that finds the channel closed under it must see its stop
    // already requested, or it takes the closing for a dropped channel and opens it again. Both,
    // and the closed event, are set before the agent mutex is taken: an operation that waits on a
    // silent camera holds that mutex, and these are what end its waits.
    m_sendThread.GetStopEvent()->Set();
    m_receiveThread.GetStopEvent()->Set();
    m_eventChannelClosed.Set();
    Platform::ScopedLock lock(GetAgentMutex());
    // A Start that held the mutex while the first pair of events was set may have created its
    // threads since. They are set again now that no Start can run alongside.
    m_sendThread.GetStopEvent()->Set();
    m_receiveThread.GetStopEvent()->Set();
    // An error while closing is reported instead of thrown, so the joins below still take place.
    Reporting(*this, [this] {
        m_eventChannelOpen.Reset();
        m_eventChannelClosed.Set();
        GetChannel().Close();
        m_sendQueue.Clear();
        ResetTransferState();
    });
    // Joined only after the events are set and the channel is closed, since those end the waits
    // the threads may sit in. The agent mutex is still held here, so code that runs on either
    // thread must not take it, or the join would never finish.
    MessageAgentCycle::JoinThread(m_sendThread, m_settings.m_stopSliceMs);
    MessageAgentCycle::JoinThread(m_receiveThread, m_settings.m_stopSliceMs);
}

void ProgrammingAgent::SetFirmwareProgressReceiver(std::function<void(const Universal::ProgressTask&)> receiver)
{
    // The firmware and file receivers belong to separate progress objects, so setting one leaves
    // the other in place.
    m_firmwareProgress.SetProgressCallback(Universal::ProgressFunction(std::move(receiver)));
}

void ProgrammingAgent::SetFileProgressReceiver(std::function<void(const Universal::ProgressTask&)> receiver)
{
    m_fileProgress.SetProgressCallback(Universal::ProgressFunction(std::move(receiver)));
}

// ---------------------------------------------------------------------------------------------
// The two threads

void ProgrammingAgent::CloseChannel()
{
    // Runs on both threads and may be repeated on a closed channel. The events are switched before
    // the channel is closed, so a thread whose read or write fails because of the closing already
    // finds the closed event set.
    m_eventChannelOpen.Reset();
    m_eventChannelClosed.Set();
    GetChannel().Close();
    // Commands and transfer state belong to one opening and must not carry over into the next. If
    // Close throws, these two steps are not reached, which is why CleanUpAfterReading repeats the
    // whole call.
    m_sendQueue.Clear();
    ResetTransferState();
}

// The last step of both thread functions: whichever thread ends first takes the other with it, so
// the agent does not go on with half of its pair.
void ProgrammingAgent::CloseAndStopThreads()
{
    // Stop events before the closing, for the reason Stop gives.
    m_sendThread.GetStopEvent()->Set();
    m_receiveThread.GetStopEvent()->Set();
    CloseChannel();
}

// Runs on the send thread, which does the opening for both. It waits until the receive thread has
// finished with the previous opening, then opens the channel and wakes that thread through the
// open event. False means that the send thread should end.
bool ProgrammingAgent::OpenChannel()
{
    CloseChannel();
    // Matches none of the wait positions, so a wait that leaves index unwritten is handled like a
    // stop.
    u32 index = 0xFFFFFFFFu;
    // Position 0 is the stop event and position 1 the ready event. Without the second, a new
    // opening could start while the receive thread still reads or cleans up the old one.
    Platform::WaitAny(&index, 2, static_cast<Platform::BaseWaitObject*>(m_sendThread.GetStopEvent()),
                      static_cast<Platform::BaseWaitObject*>(&m_eventReceiverReady));
    if (index != 1) {
        CloseChannel();
        return false;
    }
    // IsSendThreadRunning is true during the wait above, so messages may have been queued since
    // CloseChannel emptied the queue. They were meant for the earlier opening and are dropped
    // here.
    m_sendQueue.Clear();
    ResetTransferState();
    // Stays false if the lambda below is left by an error, which then takes the same path as a
    // failed open.
    bool opened = false;
    // The camera may refuse this open although it took the probe (its connection limit reached in
    // between): the refusal goes to the owner and ends both threads like any failed open, instead of
    // leaving the thread function.
    Reporting(*this,
              [&] { opened = GetChannel().IsConnected() && GetChannel().Open() == Platform::kIoResult_Success; });
    if (opened) {
        // The closed event must be down before the open event goes up: the latter wakes the
        // receive thread, and ReadMessages would return at once if it still found the channel
        // marked closed.
        m_eventChannelClosed.Reset();
        m_eventChannelOpen.Set();
        return true;
    }
    CloseChannel();
    return false;
}

// The owner gets the error itself through ReportError; the log line adds the name of the thread it
// ended.
void ProgrammingAgent::ReportThreadError(const Universal::UniversalError& error, Platform::Thread_Cpp& thread)
{
    ReportError(error);
    Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException), L"Unexpected exception in %ls",
                        thread.GetName().CStr());
}

void ProgrammingAgent::SendThread(Platform::Thread_Cpp& thread, void* /*param*/)
{
    // Signalled before OpenChannel, which blocks until the receive thread is ready, and Start
    // creates that thread only after this one.
    thread.GetStartedEvent()->Set();
    // The closed event is among the abort objects so that the receive thread can end the send loop
    // by closing the channel, without a stop of the whole agent.
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_eventChannelClosed};
    try {
        // One pass is one opening of the channel. A send loop that ends, with or without an error,
        // leads to a new opening; an open that fails leaves the loop and with it ends both
        // threads.
        while (!thread.IsStopRequested()) {
            if (!OpenChannel())
                break;
            Reporting(*this, [&] { m_sendQueue.RunSendLoop(GetChannel(), abortObjects, kLogPrefix); });
            CloseChannel();
        }
    } catch (const Universal::UniversalError& error) {
        // Reached by errors raised outside the Reporting calls, for example by the CloseChannel at
        // the end of a pass. They end the thread, while errors inside Reporting do not.
        ReportThreadError(error, thread);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception), thread);
    }
    // Wrapped because the handlers above no longer cover this line, and an exception must not
    // leave the thread function.
    Reporting(*this, [this] { CloseAndStopThreads(); });
}

void ProgrammingAgent::ReceiveThread(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_eventChannelClosed};
    try {
        while (!thread.IsStopRequested()) {
            // Lets the send thread past its wait in OpenChannel. It is set only at the top of a
            // pass, when the previous opening has been cleaned up.
            m_eventReceiverReady.Set();
            u32 index = 0xFFFFFFFFu;
            // Positions 0 to 2 are this thread's stop, the send thread's stop and the end of the
            // send thread; only position 3, the open event, leads to reading. Watching the send
            // thread itself keeps this one from waiting for an opening that can no longer come.
            Platform::WaitAny(&index, 4, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(m_sendThread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_sendThread),
                              static_cast<Platform::BaseWaitObject*>(&m_eventChannelOpen));
            // Taken back before reading starts, so that the next OpenChannel waits for the cleanup
            // of this opening and does not pass on a stale signal.
            m_eventReceiverReady.Reset();
            if (index != 3)
                break;
            ReadMessages(thread, abortObjects);
            CleanUpAfterReading(thread);
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error, thread);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception), thread);
    }
    Reporting(*this, [this] { CloseAndStopThreads(); });
}

void ProgrammingAgent::CleanUpAfterReading(Platform::Thread_Cpp& thread)
{
    // The closed event aborts the send loop; the send thread opens the channel afresh once this thread
    // is ready again. A cleanup that fails is tried again, unless the thread is on its way out, where
    // CloseAndStopThreads cleans up once more.
    for (;;) {
        bool done = false;
        Reporting(*this, [&] {
            CloseChannel();
            // Reached only if CloseChannel returned normally; an error in it goes to Reporting and
            // leaves done false.
            done = true;
        });
        if (done || thread.IsStopRequested())
            return;
    }
}

// Reads one common header at a time and hands the rest of the message to a handler. A handler that
// returns true must have consumed exactly messageSize bytes, counting the header, or the next read
// would start in the middle of a message. An error thrown by a handler ends the loop through
// Reporting, and the caller then closes the channel.
void ProgrammingAgent::ReadMessages(Platform::Thread_Cpp& thread, const Transport::AbortObjects& abortObjects)
{
    Reporting(*this, [&] {
        while (!thread.IsStopRequested() && !m_eventChannelClosed.IsSet()) {
            u8 bytes[CommonMessageHeader::kSize];
            u32 bytesRead = 0;
            // A quiet channel is normal, so the read has no time limit; the stop and closed events
            // in abortObjects are what end it.
            if (GetChannel().Read(bytes, CommonMessageHeader::kSize, abortObjects, &bytesRead,
                                  Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
                return;
            if (bytesRead != CommonMessageHeader::kSize)
                OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult),
                                           L"bytesRead == sizeof(commonHeader)");
            const CommonMessageHeader header = CommonMessageHeader::Decode(bytes);
            if (header.messageHeaderSize < CommonMessageHeader::kSize)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 message header size too small."));
            // Handlers subtract the header size from the message size in unsigned arithmetic. With
            // a size of 20 and a header size of 24 the rest would come out as 4294967292 bytes to
            // skip. Together with the check above this also ensures that messageSize is at least
            // kSize.
            if (header.messageSize < header.messageHeaderSize)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 message size too small."));

            bool goOn = false;
            // Data transfer is chosen by class alone and sorts out its types later; the other two
            // need class and type to match. What fits none of them is answered as unknown.
            if (header.messageClass == kMessageClass_DataTransfer)
                goOn = HandleDataTransferMessage(header, abortObjects);
            else if (header.messageClass == kMessageClass_DeviceProgramming &&
                     header.messageType == kDeviceProgrammingType_GetLogAck)
                goOn = ReceiveGetLogAck(header, abortObjects);
            else if (header.messageClass == kMessageClass_Common &&
                     header.messageType == kCommonMessageType_CommonError)
                goOn = ReceiveCommonError(header, abortObjects);
            else
                goOn = ReceiveUnknownMessage(header, abortObjects);
            if (!goOn)
                return;
        }
    });
}

// An unknown message does not cost the channel: the sender is told, the body is skipped and
// reading goes on.
bool ProgrammingAgent::ReceiveUnknownMessage(const CommonMessageHeader& header,
                                             const Transport::AbortObjects& abortObjects)
{
    Universal::LogError(L"Vyx ch1 Received unknown message: class = %u type = 0x%02X", unsigned(header.messageClass),
                        unsigned(header.messageType));
    m_writer.SendCommonError(kCommonError_UnknownMessage, header);
    // Counts from kSize, not from messageHeaderSize, because only the common header has been read
    // by now. Callers must therefore come here before they read any further part of the header.
    return SkipMessageBytes(header.messageSize - CommonMessageHeader::kSize, GetChannel(), abortObjects) ==
           Platform::kIoResult_Success;
}

// ---------------------------------------------------------------------------------------------
// Device programming

bool ProgrammingAgent::ReceiveGetLogAck(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    constexpr u32 kSize = kGetLogAckHeaderSizes[0].m_headerSize;
    u8 fields[kSize] = {};
    if (CommonMessageHeader::ReceiveHeader(fields, kSize, kSize, header, GetChannel(), abortObjects) !=
        Platform::kIoResult_Success)
        return false;
    // The rest of the message is consumed before the result is published, so a read that breaks
    // off leaves m_lastAck as it was.
    if (SkipMessageBytes(header.messageSize - header.messageHeaderSize, GetChannel(), abortObjects) !=
        Platform::kIoResult_Success)
        return false;
    GetLogAck ack;
    ack.logId = GetU32(fields + kGetLogAckOffset_LogId);
    ack.result = GetU32(fields + kGetLogAckOffset_Result);
    ack.dataId = GetU32(fields + kGetLogAckOffset_DataId);
    Universal::LogInfo(L"Vyx ch1 get log ack msg (id=%u, result=%u, dataId=%u)", unsigned(ack.logId),
                       unsigned(ack.result), unsigned(ack.dataId));
    {
        Platform::ScopedLock lock(m_ackMutex);
        m_lastAck = ack;
    }
    // Set after the ack is stored, so a thread woken by it finds the new value in
    // TakeLastGetLogAck.
    m_eventGetLogAck.Set();
    return true;
}

// Hands an ack out once: a second call gives an empty result until another arrives. An ack that
// was not taken is overwritten by the next. The event is not reset here.
std::optional<ProgrammingAgent::GetLogAck> ProgrammingAgent::TakeLastGetLogAck()
{
    Platform::ScopedLock lock(m_ackMutex);
    std::optional<GetLogAck> ack = m_lastAck;
    m_lastAck.reset();
    return ack;
}

bool ProgrammingAgent::ReceiveCommonError(const CommonMessageHeader& header,
                                          const Transport::AbortObjects& abortObjects)
{
    ReceivedCommonError error;
    if (!MessageAgentCycle::ReadCommonError(header, GetChannel(), abortObjects, kLogPrefix, error))
        return false;
    const std::string text = DataTransferCodec::TakeText(error.text.data(), error.text.size());
    Universal::LogError(L"Vyx ch1 error: errorId = 0x%08x", unsigned(error.errorId));
    Universal::LogError(L"Vyx ch1 error: source class = %u type = 0x%02X", unsigned(error.sourceClass),
                        unsigned(error.sourceType));
    Universal::LogError(L"Vyx ch1 error: string = \"%hs\"", text.c_str());
    // The camera's error ends this opening of the channel; the threads open it afresh.
    return false;
}

// Ownership of the command, and of the message in it, passes to the queue.
void ProgrammingAgent::Queue(std::unique_ptr<SendMessageCommand> command)
{
    m_sendQueue.Enqueue(std::move(command));
}

// Without a running send thread the request is dropped silently, so a caller cannot take a normal
// return as proof that the message was sent. The reply comes in through ReceiveGetLogAck on the
// receive thread.
void ProgrammingAgent::SendGetLog(u32 logId)
{
    if (!IsSendThreadRunning())
        return;
    const ProtocolVersion negotiated = GetChannel().GetNegotiatedVersion();
    const u16 headerSize = kGetLogHeaderSizes[0].m_headerSize;
    std::unique_ptr<u8[]> message = AllocateMessage(headerSize);
    // Header size and message size are the same because the log id is part of the header and
    // nothing follows it.
    WriteCommonHeader(message.get(), kMessageClass_DeviceProgramming, kDeviceProgrammingType_GetLog, headerSize,
                      headerSize);
    PutU32(message.get() + kGetLogOffset_LogId, logId);
    // Throws on a channel negotiated below 2.0. Nothing has been queued at this point, and the
    // unique_ptr frees the message.
    CheckVersion(negotiated, ProtocolVersion(2, 0));
    Queue(MakeSendMessageCommand(Universal::Format(L"GetLog (id=%u)", unsigned(logId)).CStr(), std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// Transfer and data states

void ProgrammingAgent::SetTransferState(TransferState state)
{
    // ResetTransferState calls this with m_dataMutex already held, so that mutex has to be
    // re-entrant.
    Platform::ScopedLock lock(m_dataMutex);
    if (m_transferState == state)
        return;
    Universal::LogInfo(L"Vyx ch1 transfer state %ls -> %ls", TransferStateText(m_transferState),
                       TransferStateText(state));
    m_transferState = state;
}

ProgrammingAgent::TransferState ProgrammingAgent::GetTransferState()
{
    Platform::ScopedLock lock(m_dataMutex);
    return m_transferState;
}

void ProgrammingAgent::SetDataState(DataState state)
{
    Platform::ScopedLock lock(m_dataMutex);
    // Setting the same state again neither logs nor signals, so the event stands for a real
    // change.
    if (m_dataState == state)
        return;
    Universal::LogInfo(L"Vyx ch1 data state %ls -> %ls", GetDataStateText(m_dataState), GetDataStateText(state));
    m_dataState = state;
    m_eventDataStateChange.Set();
}

// With resetChangeEvent the event is reset and the state read under the mutex that SetDataState
// holds while it sets both. A waiter that resets, reads and then waits therefore cannot miss a
// change in between.
DataState ProgrammingAgent::GetDataState(bool resetChangeEvent)
{
    Platform::ScopedLock lock(m_dataMutex);
    if (resetChangeEvent)
        m_eventDataStateChange.Reset();
    return m_dataState;
}

void ProgrammingAgent::ResetTransferContext()
{
    Platform::ScopedLock lock(m_dataMutex);
    // Replaces the whole context, which also gives up its reference to the destination buffer. The
    // upload counter and m_endAcknowledgedId are kept outside it and survive.
    m_context = TransferContext();
    m_context.startTick = static_cast<u32>(Platform::GetTickCountMs());
}

// Holding the mutex across the three steps keeps other threads from seeing an idle state with the
// old context. If a transfer was under way, the change to idle also wakes whoever waits for it.
void ProgrammingAgent::ResetTransferState()
{
    Platform::ScopedLock lock(m_dataMutex);
    SetTransferState(TransferStateDisabled);
    SetDataState(kDataState_Idle);
    ResetTransferContext();
}

// The resets leave the counter alone, so an id is not used again after the channel is reopened,
// until the 32 bits wrap.
u32 ProgrammingAgent::NextUploadId()
{
    Platform::ScopedLock lock(m_dataMutex);
    return ++m_uploadIdCounter;
}

// Needed because an aborted transfer also ends in the idle state, so the state alone does not tell
// success from failure. Only the most recently acknowledged id is remembered, and kNoDataId does
// not count as acknowledged.
bool ProgrammingAgent::WasEndAcknowledged(u32 dataId)
{
    Platform::ScopedLock lock(m_dataMutex);
    return dataId != kNoDataId && m_endAcknowledgedId == dataId;
}

// ---------------------------------------------------------------------------------------------
// Data-transfer writers

void ProgrammingAgent::SendDataBegin(u32 dataId, u32 dataType, u64 maxDataSize, u32 maxBlockSize, const char* name)
{
    // This and the next five methods only build and queue messages through m_writer. They do not
    // touch the data state, so the caller has to move it with SetDataState to match what it sends.
    m_writer.SendDataBegin(dataId, dataType, maxDataSize, maxBlockSize, name);
}

void ProgrammingAgent::SendDataBlock(u32 dataId, const void* data, u32 size)
{
    m_writer.SendDataBlock(dataId, data, size);
}

void ProgrammingAgent::SendDataEnd(u32 dataId, u64 endSize)
{
    m_writer.SendDataEnd(dataId, endSize);
}

void ProgrammingAgent::SendDataBeginAck(u32 dataId)
{
    m_writer.SendDataBeginAck(dataId);
}

void ProgrammingAgent::SendDataEndAck(u32 dataId)
{
    m_writer.SendDataEndAck(dataId);
}

void ProgrammingAgent::SendDataAbort(u32 dataId)
{
    m_writer.SendDataAbort(dataId);
}

void ProgrammingAgent::SendDataError(u32 dataId, u32 errorId, const CommonMessageHeader& about)
{
    m_writer.SendDataError(dataId, errorId, about);
}

// Sends one abort per transfer: when idle or already aborting it does nothing. The state then
// stays at abort until the camera answers with its own abort or, when sending, an end
// acknowledgement, or until a reset.
void ProgrammingAgent::AbortCurrentTransfer()
{
    Platform::ScopedLock lock(m_dataMutex);
    if (m_dataState == kDataState_Idle || m_dataState == kDataState_Abort)
        return;
    SetDataState(kDataState_Abort);
    SendDataAbort(m_context.dataId);
}

// ---------------------------------------------------------------------------------------------
// Data-transfer handlers (receive thread)

namespace {

bool Skip(u32 count, Channel& channel, const Transport::AbortObjects& abortObjects)
{
    // A count of 0 succeeds without touching the channel.
    return count == 0 || SkipMessageBytes(count, channel, abortObjects) == Platform::kIoResult_Success;
}

// Reads the text field of size bytes that follows the header (bounded by the caller to the rest of the
// message) and skips what follows it; the text is taken up to its first NUL.
bool ReadTextAndRest(u32 size, u32 remaining, std::string& text, Channel& channel,
                     const Transport::AbortObjects& abortObjects)
{
    std::string bytes(size, '\0');
    if (size != 0 &&
        channel.Read(&bytes[0], size, abortObjects, nullptr, Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
        return false;
    text = DataTransferCodec::TakeText(bytes.data(), bytes.size());
    // Relies on size being no larger than remaining, which both callers check first: with 40 bytes
    // remaining and a text of 12, 28 are skipped. A larger size would wrap around.
    return Skip(remaining - size, channel, abortObjects);
}

} // namespace

// Logs the reason, sends a data error and then aborts. kAbortTheirs aborts only the id named in
// the message and leaves a running transfer alone; kAbortCurrent gives up the agent's own
// transfer. The handlers call this with m_dataMutex held, so the check and the change of state are
// one step.
void ProgrammingAgent::Refuse(Abort abort, u32 dataId, u32 errorId, const CommonMessageHeader& about,
                              const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const Universal::STR_NoThrow<wchar_t> text = Universal::FormatV(format, args);
    va_end(args);
    Universal::LogError(L"%ls", text.CStr());
    SendDataError(dataId, errorId, about);
    // If no transfer is running, AbortCurrentTransfer returns at once and the camera gets the data
    // error alone.
    if (abort == kAbortCurrent)
        AbortCurrentTransfer();
    else
        SendDataAbort(dataId);
}

// While idle there is no current id to compare with, so the answer is false and the caller's check
// of the state deals with the message. Reads shared state without locking; the caller must hold
// m_dataMutex.
bool ProgrammingAgent::IsUnknownId(u32 dataId) const
{
    return m_dataState != kDataState_Idle && dataId != m_context.dataId;
}

bool ProgrammingAgent::HandleDataTransferMessage(const CommonMessageHeader& header,
                                                 const Transport::AbortObjects& abortObjects)
{
    // Size 0 marks a type the codec does not know. This has to come before the header is read,
    // because ReceiveUnknownMessage skips from the end of the common header.
    if (DataTransferCodec::GetHeaderSize(header.messageType) == 0)
        return ReceiveUnknownMessage(header, abortObjects);
    DataTransferFields fields;
    if (ReceiveDataTransferHeader(header, GetChannel(), abortObjects, fields) != Platform::kIoResult_Success)
        return false;
    // The receive loop has checked messageSize >= messageHeaderSize.
    const u32 remaining = header.messageSize - header.messageHeaderSize;
    // These three have data after the header and consume it themselves, so they can fail and
    // return a bool. The kinds in the second switch act only once the whole message is off the
    // channel.
    switch (header.messageType) {
    case kDataTransferType_DataBegin: return ReceiveDataBegin(header, fields, remaining, abortObjects);
    case kDataTransferType_DataBlock: return ReceiveDataBlock(header, fields, remaining, abortObjects);
    case kDataTransferType_DataError: return ReceiveDataError(header, fields, remaining, abortObjects);
    default: break;
    }
    // The other kinds carry nothing after their header.
    if (!Skip(remaining, GetChannel(), abortObjects))
        return false;
    switch (header.messageType) {
    case kDataTransferType_DataEnd: ReceiveDataEnd(header, fields); break;
    case kDataTransferType_DataAbort: ReceiveDataAbort(header, fields); break;
    case kDataTransferType_DataSeek: ReceiveDataSeek(header, fields); break;
    case kDataTransferType_DataBeginAck: ReceiveDataBeginAck(header, fields); break;
    case kDataTransferType_DataEndAck: ReceiveDataEndAck(header, fields); break;
    default: break;
    }
    return true;
}

bool ProgrammingAgent::ReceiveDataBegin(const CommonMessageHeader& header, const DataTransferFields& fields,
                                        u32 remaining, const Transport::AbortObjects& abortObjects)
{
    const u32 dataId = fields.dataId;
    // The size comes from the message and is checked before a string of that length is allocated.
    // The exception ends this opening, since the message contradicts itself.
    if (fields.stringSize > remaining)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 data begin message."),
                              L"detailStringSize (%u) is too large.", unsigned(fields.stringSize));
    std::string detail;
    // Read before m_dataMutex is taken, so that a slow channel does not block other threads that
    // need the transfer state.
    if (!ReadTextAndRest(fields.stringSize, remaining, detail, GetChannel(), abortObjects))
        return false;
    Universal::LogInfo(L"Vyx ch1 data begin msg (id=%u, maxSize=%llu (%llu MB))", unsigned(dataId),
                       static_cast<unsigned long long>(fields.maxDataSize), MegaBytes(fields.maxDataSize));

    Platform::ScopedLock lock(m_dataMutex);
    if (m_transferState != TransferStateReceiving) {
        Refuse(kAbortTheirs, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data begin msg when receiving is not enabled.");
        return true;
    }
    if (m_dataState != kDataState_Idle) {
        Universal::LogError(L"Vyx ch1 data begin msg received in the wrong state.");
        SendDataError(dataId, kDataError_InvalidState, header);
        // A second begin for the running id makes that transfer ambiguous, so it is aborted. A
        // begin for another id is turned away by itself and the running transfer goes on.
        if (dataId == m_context.dataId) {
            Universal::LogError(L"Vyx ch1 data begin msg with same data id as ongoing transfer.");
            AbortCurrentTransfer();
        } else {
            SendDataAbort(dataId);
        }
        return true;
    }
    ResetTransferContext();
    // Filled in before the size check, so that an announcement refused below still has its id on
    // record and later messages for it are matched in the abort state.
    m_context.dataId = dataId;
    m_context.maxSize = static_cast<u32>(fields.maxDataSize);
    m_context.detailName = detail;
    m_context.timeLimitMs = fields.transferTimeout;
    m_context.startTick = static_cast<u32>(Platform::GetTickCountMs());
    // Position and size are kept in 32 bits, so 4294967295 bytes is the largest object accepted.
    if (fields.maxDataSize > 0xFFFFFFFFull) {
        Universal::LogError(L"Vyx ch1 data begin msg maximum data size is too large.");
        SetDataState(kDataState_Abort);
        SendDataAbort(dataId);
        return true;
    }
    // Nothing is acknowledged here. Blocks are refused until the state has been moved on to
    // transfer, and they are stored only if a destination has been set.
    SetDataState(kDataState_Begin);
    return true;
}

// Works in three steps: decide under the lock whether and where the block goes, read it without
// the lock, then take the lock again and record it if the transfer is still the same.
bool ProgrammingAgent::ReceiveDataBlock(const CommonMessageHeader& header, const DataTransferFields& fields,
                                        u32 remaining, const Transport::AbortObjects& abortObjects)
{
    const u32 dataId = fields.dataId;
    const u32 blockSize = fields.blockSize;
    Universal::LogInfo(L"Vyx ch1 data block msg (id=%u, size=%u)", unsigned(dataId), unsigned(blockSize));

    // Set only when the block is to be kept; otherwise all of the block is skipped (aborted, refused,
    // or no destination that holds it).
    Destination destination;
    u32 position = 0;
    {
        Platform::ScopedLock lock(m_dataMutex);
        if (m_transferState != TransferStateReceiving) {
            Refuse(kAbortTheirs, dataId, kDataError_InvalidState, header,
                   L"Vyx ch1 data block msg when receiving is not enabled.");
        } else if (IsUnknownId(dataId)) {
            Refuse(kAbortTheirs, dataId, kDataError_UnknownDataId, header,
                   L"Vyx ch1 data block msg received with unknown data id = %u.", unsigned(dataId));
        } else if (m_dataState != kDataState_Transfer && m_dataState != kDataState_Abort) {
            Refuse(kAbortCurrent, dataId, kDataError_InvalidState, header,
                   L"Vyx ch1 data block msg received in the wrong state.");
        } else if (blockSize == 0) {
            // Nothing to store.
        } else if (blockSize > remaining) {
            // A block larger than its message means the framing cannot be relied on, so this ends
            // the opening instead of refusing a single block.
            Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 data block message."),
                                  L"blockSize (%u) is too large.", unsigned(blockSize));
        } else if (u64(m_context.position) + blockSize > m_context.maxSize) {
            // The sum is formed in 64 bits: position 0xFFFFFFF0 plus a block of 0x20 is
            // 0x100000010 and is refused, while in 32 bits it would wrap to 0x10 and pass.
            Refuse(kAbortCurrent, dataId, kDataError_InvalidBlockSize, header,
                   L"Vyx ch1 data block msg received with invalid block size=%u (pos=%u).", unsigned(blockSize),
                   unsigned(m_context.position));
        } else if (m_dataState == kDataState_Transfer && m_context.destination &&
                   u64(m_context.position) + blockSize <= m_context.destination->size()) {
            // Detached for the read: a reset or an abort meanwhile cannot hand the buffer on, and
            // the reference held here keeps it alive should its owner drop it.
            destination = std::move(m_context.destination);
            // Copied because a reset during the read replaces m_context.
            position = m_context.position;
        }
    }
    // A block that is not kept still has to be taken off the channel, or its bytes would be read
    // as the next header. Position and receivedSize stay as they are.
    if (!destination)
        return Skip(remaining, GetChannel(), abortObjects);

    // Read without m_dataMutex, since the wait has no time limit; holding it would block an abort
    // or reset from another thread until data came.
    if (GetChannel().Read(destination->data() + position, blockSize, abortObjects, nullptr,
                          Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
        return false;
    {
        Platform::ScopedLock lock(m_dataMutex);
        // The transfer may have been aborted, reset or given a new buffer during the read. The
        // buffer is put back only if the same id is still in transfer and no other destination has
        // been set; otherwise the local reference is dropped.
        if (m_transferState == TransferStateReceiving && m_dataState == kDataState_Transfer &&
            dataId == m_context.dataId && !m_context.destination) {
            m_context.destination = std::move(destination);
            m_context.position = position + blockSize;
            // receivedSize is the highest position reached, not a sum of block sizes. After 1000
            // bytes, a seek to 0 and a block of 200, position is 200 and receivedSize remains
            // 1000.
            if (m_context.receivedSize < m_context.position)
                m_context.receivedSize = m_context.position;
        }
    }
    return Skip(remaining - blockSize, GetChannel(), abortObjects);
}

void ProgrammingAgent::ReceiveDataEnd(const CommonMessageHeader& header, const DataTransferFields& fields)
{
    const u32 dataId = fields.dataId;
    const u64 endSize = fields.size;
    Universal::LogInfo(L"Vyx ch1 data end msg (id=%u, endSize=%llu (%llu MB))", unsigned(dataId),
                       static_cast<unsigned long long>(endSize), MegaBytes(endSize));

    Platform::ScopedLock lock(m_dataMutex);
    if (m_transferState != TransferStateReceiving) {
        Refuse(kAbortTheirs, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data end msg when receiving is not enabled.");
    } else if (IsUnknownId(dataId)) {
        Refuse(kAbortTheirs, dataId, kDataError_UnknownDataId, header,
               L"Vyx ch1 data end msg received with unknown data id = %u.", unsigned(dataId));
    } else if (m_dataState == kDataState_Transfer) {
        // Compared with the highest position reached, so a transfer that seeked back to rewrite an
        // earlier part still matches. The end is not acknowledged here; the state change signals
        // whoever completes the transfer.
        if (endSize == m_context.receivedSize) {
            SetDataState(kDataState_End);
        } else {
            SendDataError(dataId, kDataError_SizeMismatch, header);
            AbortCurrentTransfer();
        }
    } else if (m_dataState == kDataState_Abort) {
        // The sender finished although the transfer is being aborted, so the abort is repeated
        // instead of being treated as a new error.
        SendDataAbort(m_context.dataId);
    } else {
        Refuse(kAbortCurrent, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data end msg received in the wrong state.");
    }
}

void ProgrammingAgent::ReceiveDataSeek(const CommonMessageHeader& header, const DataTransferFields& fields)
{
    const u32 dataId = fields.dataId;
    const u64 offset = fields.size;
    Universal::LogInfo(L"Vyx ch1 data seek msg (id=%u, offset=%u)", unsigned(dataId), unsigned(u32(offset)));

    Platform::ScopedLock lock(m_dataMutex);
    // The transfer state is not checked, so a seek is accepted while sending as well as while
    // receiving.
    if (IsUnknownId(dataId)) {
        Refuse(kAbortTheirs, dataId, kDataError_UnknownDataId, header,
               L"Vyx ch1 data seek msg received with unknown data id = %u.", unsigned(dataId));
    } else if (m_dataState != kDataState_Transfer && m_dataState != kDataState_Abort) {
        Refuse(kAbortCurrent, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data seek msg received in the wrong state.");
    } else if (offset > m_context.maxSize) {
        Refuse(kAbortCurrent, dataId, kDataError_SeekOutOfRange, header,
               L"Vyx ch1 data seek msg offset is out of range.");
    } else {
        // The cast loses nothing, because offset is at most maxSize, which has 32 bits. After a
        // seek to 4096 a block of 512 is stored at 4096 to 4607. An offset equal to maxSize is
        // allowed, but only empty blocks fit there.
        m_context.position = static_cast<u32>(offset);
    }
}

void ProgrammingAgent::ReceiveDataAbort(const CommonMessageHeader& header, const DataTransferFields& fields)
{
    const u32 dataId = fields.dataId;
    Universal::LogInfo(L"Vyx ch1 data abort msg (id=%u)", unsigned(dataId));

    Platform::ScopedLock lock(m_dataMutex);
    // An abort may arrive when the transfer is already over; there is nothing left to undo and no
    // answer is sent.
    if (m_dataState == kDataState_Idle)
        return;
    if (dataId == m_context.dataId) {
        // Also completes an abort begun on this side, which waits in the abort state for this
        // message. The transfer state is kept, so another begin can follow on the same opening.
        SetDataState(kDataState_Idle);
        ResetTransferContext();
    } else {
        Universal::LogError(L"Vyx ch1 data abort msg received with unknown data id = %u.", unsigned(dataId));
        // Answered with an error only; an abort is not answered with another abort.
        SendDataError(dataId, kDataError_UnknownDataId, header);
    }
}

void ProgrammingAgent::ReceiveDataBeginAck(const CommonMessageHeader& header, const DataTransferFields& fields)
{
    const u32 dataId = fields.dataId;
    Universal::LogInfo(L"Vyx ch1 data begin ack msg (id=%u)", unsigned(dataId));

    Platform::ScopedLock lock(m_dataMutex);
    if (m_transferState != TransferStateSending) {
        Refuse(kAbortTheirs, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data begin ack msg when sending is not enabled.");
    } else if (IsUnknownId(dataId)) {
        Refuse(kAbortTheirs, dataId, kDataError_UnknownDataId, header,
               L"Vyx ch1 data begin ack msg received with unknown data id = %u.", unsigned(dataId));
    } else if (m_dataState == kDataState_Begin) {
        // Wakes the waiting sender through the change event; from here on blocks and seeks belong
        // to the transfer.
        SetDataState(kDataState_Transfer);
    } else if (m_dataState == kDataState_Abort) {
        SendDataAbort(m_context.dataId);
    } else {
        Refuse(kAbortCurrent, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data begin ack msg received in the wrong state.");
    }
}

void ProgrammingAgent::ReceiveDataEndAck(const CommonMessageHeader& header, const DataTransferFields& fields)
{
    const u32 dataId = fields.dataId;
    Universal::LogInfo(L"Vyx ch1 data end ack msg (id=%u)", unsigned(dataId));

    Platform::ScopedLock lock(m_dataMutex);
    if (m_transferState != TransferStateSending) {
        Refuse(kAbortTheirs, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data end ack msg when sending is not enabled.");
    } else if (IsUnknownId(dataId)) {
        Refuse(kAbortTheirs, dataId, kDataError_UnknownDataId, header,
               L"Vyx ch1 data end ack msg received with unknown data id = %u.", unsigned(dataId));
    } else if (m_dataState == kDataState_End || m_dataState == kDataState_Abort) {
        // Only an acknowledgement of the ended object means the camera took all of it.
        if (m_dataState == kDataState_End)
            m_endAcknowledgedId = dataId;
        // Set after m_endAcknowledgedId, and under the same lock, so a sender that sees the idle
        // state gets the right answer from WasEndAcknowledged. An acknowledgement that arrives
        // during an abort leads to idle too, but without recording the id.
        SetDataState(kDataState_Idle);
    } else {
        Refuse(kAbortCurrent, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data end ack msg received in the wrong state.");
    }
}

bool ProgrammingAgent::ReceiveDataError(const CommonMessageHeader& /*header*/, const DataTransferFields& fields,
                                        u32 remaining, const Transport::AbortObjects& abortObjects)
{
    // Same bound as for the detail text of a begin: the read and the skip after it rely on the
    // text lying within the message.
    if (fields.stringSize > remaining)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 data error message."),
                              L"errorStringSize (%u) is too large.", unsigned(fields.stringSize));
    std::string text;
    if (!ReadTextAndRest(fields.stringSize, remaining, text, GetChannel(), abortObjects))
        return false;
    const u32 dataId = fields.dataId;
    Universal::LogError(L"Vyx ch1 data error: errorId = 0x%08x dataId = %u", unsigned(fields.errorId),
                        unsigned(dataId));
    Universal::LogError(L"Vyx ch1 data error: source class = %u type = 0x%02X", unsigned(fields.sourceClass),
                        unsigned(fields.sourceType));
    Universal::LogError(L"Vyx ch1 data error: string = \"%hs\"", text.c_str());

    Platform::ScopedLock lock(m_dataMutex);
    // With no transfer running, the error has been logged above and needs no further action.
    if (m_dataState == kDataState_Idle)
        return true;
    // The camera's error ends the current transfer through an abort, while the channel stays open.
    // An error about another id is only logged, because answering an error with an error could go
    // back and forth without end.
    if (dataId == m_context.dataId)
        AbortCurrentTransfer();
    else
        Universal::LogError(L"Vyx ch1 data error msg received with unknown data id = %u.", unsigned(dataId));
    return true;
}

} // namespace Vyx
} // namespace Ovrel
