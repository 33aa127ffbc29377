// The programming agent: its start, stop and the two threads that open channel 1 for each operation,
// GetLog and GetLogAck, and the channel-1 end of the data-transfer sub-protocol in both directions.

#include "VyxProgramming.h"

#include "VyxMessageAgent.h"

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

using MessageWire::GetU16;
using MessageWire::GetU32;
using MessageWire::PutU16;
using MessageWire::PutU32;
using Universal::ModuleError;

namespace {

const wchar_t* const kLogPrefix = L"Vyx ch1 ";

//@@CLASS2-BEGIN
constexpr u8 kDataType_Begin = 0x01;
constexpr u8 kDataType_End = 0x02;
constexpr u8 kDataType_Abort = 0x03;
constexpr u8 kDataType_Block = 0x04;
constexpr u8 kDataType_Seek = 0x05;
constexpr u8 kDataType_BeginAck = 0x81;
constexpr u8 kDataType_EndAck = 0x82;
constexpr u8 kDataType_Error = 0xFF;
constexpr u32 kBeginSize = 56, kEndSize = 32, kAbortSize = 24, kBlockSize = 36, kSeekSize = 32, kAckSize = 24,
              kErrorSize = 32;
constexpr u32 kDataError_InvalidState = 0x02000002;
constexpr u32 kDataError_UnknownDataId = 0x02000003;
constexpr u32 kDataError_InvalidBlockSize = 0x02000004;
constexpr u32 kDataError_SeekOutOfRange = 0x02000005;
constexpr u32 kDataError_SizeMismatch = 0x02000006;
inline u64 GetU64(const u8* b)
{
    return u64(GetU32(b)) | (u64(GetU32(b + 4)) << 32);
}
inline void PutU64(u8* b, u64 v)
{
    PutU32(b, u32(v));
    PutU32(b + 4, u32(v >> 32));
}
const wchar_t* DataStateText(u32 state)
{
    switch (state) {
    case kDataState_Idle: return L"idle";
    case kDataState_Begin: return L"begin";
    case kDataState_Transfer: return L"transfer";
    case kDataState_End: return L"end";
    case kDataState_Abort: return L"abort";
    default: return L"unknown";
    }
}
//@@CLASS2-END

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
    return static_cast<unsigned long long>((size >> 20) + ((size & 0xFFFFFu) != 0 ? 1 : 0));
}

// The text of a camera's string field: its bytes up to the first NUL.
std::string TextUpToNul(const std::string& bytes)
{
    const std::size_t end = bytes.find('\0');
    return end == std::string::npos ? bytes : bytes.substr(0, end);
}

void CheckVersion(ProtocolVersion negotiated, ProtocolVersion needed)
{
    if (negotiated < needed)
        Universal::ThrowError(ModuleError(kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
}

template <class Call> void Reporting(Universal::ErrorDispatcher& owner, Call&& call)
{
    try {
        call();
    } catch (const Universal::UniversalError& error) {
        owner.ReportError(error);
    } catch (const std::exception& exception) {
        owner.ReportError(Universal::StdExceptionError(exception));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction, start and stop

ProgrammingAgent::ProgrammingAgent(ChannelTransport& transport, const ProgrammingAgentSettings& settings)
    : BaseAgent(1, 0, transport, settings.m_channel), m_settings(settings), m_sendThread(L"Vyx ch1 send"),
      m_receiveThread(L"Vyx ch1 recv")
{
    m_context.startTick = static_cast<u32>(Platform::GetTickCountMs());
    GetChannel().Initialize();
    m_eventChannelClosed.Set();
    GetChannel().AddSupportedVersion(ProtocolVersion(1, 0));
    GetChannel().AddSupportedVersion(ProtocolVersion(2, 0));
}

ProgrammingAgent::~ProgrammingAgent()
{
    Stop();
}

void ProgrammingAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    Universal::ErrorDispatcher::SetErrorCallback(callback);
    GetChannel().SetErrorCallback(callback);
}

bool ProgrammingAgent::IsStarted()
{
    return m_sendThread.IsRunning() && m_receiveThread.IsRunning();
}

bool ProgrammingAgent::IsSendThreadRunning()
{
    return m_sendThread.IsRunning() && !m_sendThread.IsStopRequested() && !Platform::WaitSingle(&m_sendThread, 0);
}

void ProgrammingAgent::Start()
{
    Platform::ScopedLock lock(GetAgentMutex());
    if (IsStarted())
        return;
    try {
        Stop();
        // The probe on the caller's thread: a refusal is thrown to the caller; a channel that cannot
        // be opened otherwise leaves the agent quietly stopped.
        if (GetChannel().Open() != Platform::kIoResult_Success)
            return;
        GetChannel().Close();
        const Universal::MemberFunctionObject2<ProgrammingAgent, void, Platform::Thread_Cpp&, void*> send(
            this, &ProgrammingAgent::SendThread);
        const Universal::MemberFunctionObject2<ProgrammingAgent, void, Platform::Thread_Cpp&, void*> receive(
            this, &ProgrammingAgent::ReceiveThread);
        m_sendThread.Create(send, nullptr, Platform::kInfiniteTimeout);
        m_receiveThread.Create(receive, nullptr, Platform::kInfiniteTimeout);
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
    Platform::ScopedLock lock(GetAgentMutex());
    // The stop events go first: a thread that finds the channel closed under it must see its stop
    // already requested, or it takes the closing for a dropped channel and opens it again.
    m_sendThread.GetStopEvent()->Set();
    m_receiveThread.GetStopEvent()->Set();
    Reporting(*this, [this] {
        m_eventChannelOpen.Reset();
        m_eventChannelClosed.Set();
        GetChannel().Close();
        m_sendQueue.Clear();
        ResetTransferState();
    });
    MessageAgentCycle::JoinThread(m_sendThread, m_settings.m_stopSliceMs);
    MessageAgentCycle::JoinThread(m_receiveThread, m_settings.m_stopSliceMs);
}

void ProgrammingAgent::SetFirmwareProgressReceiver(std::function<void(const Universal::ProgressTask&)> receiver)
{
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
    m_eventChannelOpen.Reset();
    m_eventChannelClosed.Set();
    GetChannel().Close();
    m_sendQueue.Clear();
    ResetTransferState();
}

void ProgrammingAgent::CloseAndStopThreads()
{
    // Stop events before the closing, for the reason Stop gives.
    m_sendThread.GetStopEvent()->Set();
    m_receiveThread.GetStopEvent()->Set();
    CloseChannel();
}

bool ProgrammingAgent::OpenChannel()
{
    CloseChannel();
    u32 index = 0xFFFFFFFFu;
    Platform::WaitAny(&index, 2, static_cast<Platform::BaseWaitObject*>(m_sendThread.GetStopEvent()),
                      static_cast<Platform::BaseWaitObject*>(&m_eventReceiverReady));
    if (index != 1) {
        CloseChannel();
        return false;
    }
    m_sendQueue.Clear();
    ResetTransferState();
    bool opened = false;
    // The camera may refuse this open although it took the probe (its connection limit reached in
    // between): the refusal goes to the owner and ends both threads like any failed open, instead of
    // leaving the thread function.
    Reporting(*this,
              [&] { opened = GetChannel().IsConnected() && GetChannel().Open() == Platform::kIoResult_Success; });
    if (opened) {
        m_eventChannelClosed.Reset();
        m_eventChannelOpen.Set();
        return true;
    }
    CloseChannel();
    return false;
}

void ProgrammingAgent::ReportThreadError(const Universal::UniversalError& error, Platform::Thread_Cpp& thread)
{
    ReportError(error);
    Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException), L"Unexpected exception in %ls",
                        thread.GetName().CStr());
}

void ProgrammingAgent::SendThread(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_eventChannelClosed};
    try {
        while (!thread.IsStopRequested()) {
            if (!OpenChannel())
                break;
            Reporting(*this, [&] { m_sendQueue.RunSendLoop(GetChannel(), abortObjects, kLogPrefix); });
            CloseChannel();
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error, thread);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception), thread);
    }
    Reporting(*this, [this] { CloseAndStopThreads(); });
}

void ProgrammingAgent::ReceiveThread(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_eventChannelClosed};
    try {
        while (!thread.IsStopRequested()) {
            m_eventReceiverReady.Set();
            u32 index = 0xFFFFFFFFu;
            Platform::WaitAny(&index, 4, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(m_sendThread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_sendThread),
                              static_cast<Platform::BaseWaitObject*>(&m_eventChannelOpen));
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
            done = true;
        });
        if (done || thread.IsStopRequested())
            return;
    }
}

void ProgrammingAgent::ReadMessages(Platform::Thread_Cpp& thread, const Transport::AbortObjects& abortObjects)
{
    Reporting(*this, [&] {
        while (!thread.IsStopRequested() && !m_eventChannelClosed.IsSet()) {
            u8 bytes[CommonMessageHeader::kSize];
            u32 bytesRead = 0;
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
            if (header.messageSize < header.messageHeaderSize)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 message size too small."));

            bool goOn = false;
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

bool ProgrammingAgent::ReceiveUnknownMessage(const CommonMessageHeader& header,
                                             const Transport::AbortObjects& abortObjects)
{
    Universal::LogError(L"Vyx ch1 Received unknown message: class = %u type = 0x%02X", unsigned(header.messageClass),
                        unsigned(header.messageType));
    if (IsSendThreadRunning())
        m_sendQueue.SendCommonError(kCommonError_UnknownMessage, header, GetChannel().GetNegotiatedVersion());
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
    m_eventGetLogAck.Set();
    return true;
}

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
    const std::string text = TextUpToNul(error.text);
    Universal::LogError(L"Vyx ch1 error: errorId = 0x%08x", unsigned(error.errorId));
    Universal::LogError(L"Vyx ch1 error: source class = %u type = 0x%02X", unsigned(error.sourceClass),
                        unsigned(error.sourceType));
    Universal::LogError(L"Vyx ch1 error: string = \"%hs\"", text.c_str());
    // The camera's error ends this opening of the channel; the threads open it afresh.
    return false;
}

void ProgrammingAgent::Queue(std::unique_ptr<SendMessageCommand> command)
{
    m_sendQueue.Enqueue(std::move(command));
}

void ProgrammingAgent::SendGetLog(u32 logId)
{
    if (!IsSendThreadRunning())
        return;
    const ProtocolVersion negotiated = GetChannel().GetNegotiatedVersion();
    const u16 headerSize = kGetLogHeaderSizes[0].m_headerSize;
    std::unique_ptr<u8[]> message = AllocateMessage(headerSize);
    WriteCommonHeader(message.get(), kMessageClass_DeviceProgramming, kDeviceProgrammingType_GetLog, headerSize,
                      headerSize);
    PutU32(message.get() + kGetLogOffset_LogId, logId);
    CheckVersion(negotiated, ProtocolVersion(2, 0));
    Queue(MakeSendMessageCommand(Universal::Format(L"GetLog (id=%u)", unsigned(logId)).CStr(), std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// Transfer and data states

void ProgrammingAgent::SetTransferState(TransferState state)
{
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
    if (m_dataState == state)
        return;
    Universal::LogInfo(L"Vyx ch1 data state %ls -> %ls", DataStateText(m_dataState), DataStateText(state));
    m_dataState = state;
    m_eventDataStateChange.Set();
}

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
    m_context = TransferContext();
    m_context.startTick = static_cast<u32>(Platform::GetTickCountMs());
}

void ProgrammingAgent::ResetTransferState()
{
    Platform::ScopedLock lock(m_dataMutex);
    SetTransferState(TransferStateDisabled);
    SetDataState(kDataState_Idle);
    ResetTransferContext();
}

u32 ProgrammingAgent::NextUploadId()
{
    Platform::ScopedLock lock(m_dataMutex);
    return m_uploadIdCounter++;
}

// ---------------------------------------------------------------------------------------------
// Data-transfer writers

//@@CLASS2-WRITERS-BEGIN
namespace {
std::unique_ptr<u8[]> NewDataMessage(u8 type, u32 headerSize, u32 messageSize)
{
    std::unique_ptr<u8[]> message = AllocateMessage(messageSize);
    std::memset(message.get(), 0, messageSize);
    WriteCommonHeader(message.get(), kMessageClass_DataTransfer, type, static_cast<u16>(headerSize), messageSize);
    return message;
}
} // namespace

void ProgrammingAgent::SendDataBegin(u32 dataId, u32 dataType, u64 maxDataSize, u32 maxBlockSize, const char* name)
{
    if (!IsSendThreadRunning())
        return;
    const std::size_t nameLength = name != nullptr ? std::strlen(name) : 0;
    if (name != nullptr && nameLength + 1 > 0xFFFFu)
        Universal::ThrowError(
            ModuleError(Universal::kGeneralError_InvalidParameter, L"Vyx ch1 data begin name is too long."));
    const u32 detailSize = name != nullptr ? static_cast<u32>(nameLength + 1) : 0;
    std::unique_ptr<u8[]> message = NewDataMessage(kDataType_Begin, kBeginSize, kBeginSize + detailSize);
    PutU32(message.get() + 16, dataType);
    PutU32(message.get() + 20, dataId);
    PutU64(message.get() + 32, maxDataSize);
    PutU32(message.get() + 40, maxBlockSize);
    PutU32(message.get() + 44, Platform::kInfiniteTimeout);
    PutU16(message.get() + 48, static_cast<u16>(detailSize));
    PutU16(message.get() + 50, static_cast<u16>(kBeginSize));
    if (detailSize != 0)
        std::memcpy(message.get() + kBeginSize, name, detailSize);
    CheckVersion(GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 0));
    Queue(MakeSendMessageCommand(Universal::Format(L"DataBegin (type=%u,id=%u,maxDataSize=%llu)", unsigned(dataType),
                                                   unsigned(dataId), static_cast<unsigned long long>(maxDataSize))
                                     .CStr(),
                                 std::move(message)));
}

void ProgrammingAgent::SendDataBlock(u32 dataId, const void* data, u32 size)
{
    if (!IsSendThreadRunning())
        return;
    if (data == nullptr && size != 0)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidParameter, L"Pointer is NULL."));
    std::unique_ptr<u8[]> message = NewDataMessage(kDataType_Block, kBlockSize, kBlockSize + size);
    PutU32(message.get() + 16, dataId);
    PutU32(message.get() + 28, Platform::kInfiniteTimeout);
    PutU32(message.get() + 32, size);
    if (size != 0)
        std::memcpy(message.get() + kBlockSize, data, size);
    CheckVersion(GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 0));
    Queue(MakeSendMessageCommand(
        Universal::Format(L"DataBlock (id=%u,size=%u)", unsigned(dataId), unsigned(size)).CStr(), std::move(message)));
}

void ProgrammingAgent::SendDataEnd(u32 dataId, u64 endSize)
{
    if (!IsSendThreadRunning())
        return;
    std::unique_ptr<u8[]> message = NewDataMessage(kDataType_End, kEndSize, kEndSize);
    PutU32(message.get() + 16, dataId);
    PutU64(message.get() + 24, endSize);
    CheckVersion(GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 0));
    Queue(MakeSendMessageCommand(
        Universal::Format(L"DataEnd (id=%u,totalSize=%llu)", unsigned(dataId), static_cast<unsigned long long>(endSize))
            .CStr(),
        std::move(message)));
}

namespace {
std::unique_ptr<u8[]> IdMessage(u8 type, u32 dataId)
{
    std::unique_ptr<u8[]> message = NewDataMessage(type, kAckSize, kAckSize);
    PutU32(message.get() + 16, dataId);
    return message;
}
} // namespace

void ProgrammingAgent::SendDataBeginAck(u32 dataId)
{
    if (!IsSendThreadRunning())
        return;
    std::unique_ptr<u8[]> message = IdMessage(kDataType_BeginAck, dataId);
    CheckVersion(GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 0));
    Queue(MakeSendMessageCommand(Universal::Format(L"DataBeginAck (id=%u)", unsigned(dataId)).CStr(),
                                 std::move(message)));
}

void ProgrammingAgent::SendDataEndAck(u32 dataId)
{
    if (!IsSendThreadRunning())
        return;
    std::unique_ptr<u8[]> message = IdMessage(kDataType_EndAck, dataId);
    CheckVersion(GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 0));
    Queue(
        MakeSendMessageCommand(Universal::Format(L"DataEndAck (id=%u)", unsigned(dataId)).CStr(), std::move(message)));
}

void ProgrammingAgent::SendDataAbort(u32 dataId)
{
    if (!IsSendThreadRunning())
        return;
    std::unique_ptr<u8[]> message = IdMessage(kDataType_Abort, dataId);
    CheckVersion(GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 0));
    Queue(MakeSendMessageCommand(Universal::Format(L"DataAbort (id=%u)", unsigned(dataId)).CStr(), std::move(message)));
}

void ProgrammingAgent::SendDataError(u32 dataId, u32 errorId, const CommonMessageHeader& about)
{
    if (!IsSendThreadRunning())
        return;
    std::unique_ptr<u8[]> message = NewDataMessage(kDataType_Error, kErrorSize, kErrorSize);
    PutU32(message.get() + 16, errorId);
    message[20] = about.messageClass;
    message[21] = about.messageType;
    PutU16(message.get() + 26, static_cast<u16>(kErrorSize));
    PutU32(message.get() + 28, dataId);
    CheckVersion(GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 0));
    Queue(MakeSendMessageCommand(
        Universal::Format(L"DataError (error=%u:%u)", unsigned(errorId >> 24), unsigned(errorId & 0xFFFFFFu)).CStr(),
        std::move(message)));
}
//@@CLASS2-WRITERS-END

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

// The rest of a received class-2 message's header into fields (its full size, preset by the caller).
bool ReceiveDataHeader(u8* fields, u32 size, const CommonMessageHeader& header, Channel& channel,
                       const Transport::AbortObjects& abortObjects)
{
    return CommonMessageHeader::ReceiveHeader(fields, size, size, header, channel, abortObjects) ==
           Platform::kIoResult_Success;
}

bool Skip(u32 count, Channel& channel, const Transport::AbortObjects& abortObjects)
{
    return count == 0 || SkipMessageBytes(count, channel, abortObjects) == Platform::kIoResult_Success;
}

// The header of a message that carries nothing after it, and whatever follows it skipped.
bool ReceiveFixedMessage(u8* fields, u32 size, const CommonMessageHeader& header, Channel& channel,
                         const Transport::AbortObjects& abortObjects)
{
    return ReceiveDataHeader(fields, size, header, channel, abortObjects) &&
           Skip(header.messageSize - header.messageHeaderSize, channel, abortObjects);
}

// Reads a text field of size bytes that follows the header (the caller has bounded size by the
// message), and skips the rest of the message.
bool ReadTextAndRest(u32 size, u32 remaining, std::string& text, Channel& channel,
                     const Transport::AbortObjects& abortObjects)
{
    text.assign(size, '\0');
    if (size != 0 &&
        channel.Read(&text[0], size, abortObjects, nullptr, Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
        return false;
    return Skip(remaining - size, channel, abortObjects);
}

} // namespace

void ProgrammingAgent::Refuse(Abort abort, u32 dataId, u32 errorId, const CommonMessageHeader& about,
                              const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const Universal::STR_NoThrow<wchar_t> text = Universal::FormatV(format, args);
    va_end(args);
    Universal::LogError(L"%ls", text.CStr());
    SendDataError(dataId, errorId, about);
    if (abort == kAbortCurrent)
        AbortCurrentTransfer();
    else
        SendDataAbort(dataId);
}

bool ProgrammingAgent::IsUnknownId(u32 dataId) const
{
    return m_dataState != kDataState_Idle && dataId != m_context.dataId;
}

bool ProgrammingAgent::HandleDataTransferMessage(const CommonMessageHeader& header,
                                                 const Transport::AbortObjects& abortObjects)
{
    switch (header.messageType) {
    case kDataType_Begin: return ReceiveDataBegin(header, abortObjects);
    case kDataType_End: return ReceiveDataEnd(header, abortObjects);
    case kDataType_Abort: return ReceiveDataAbort(header, abortObjects);
    case kDataType_Block: return ReceiveDataBlock(header, abortObjects);
    case kDataType_Seek: return ReceiveDataSeek(header, abortObjects);
    case kDataType_BeginAck: return ReceiveDataBeginAck(header, abortObjects);
    case kDataType_EndAck: return ReceiveDataEndAck(header, abortObjects);
    case kDataType_Error: return ReceiveDataError(header, abortObjects);
    default: return ReceiveUnknownMessage(header, abortObjects);
    }
}

bool ProgrammingAgent::ReceiveDataBegin(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    u8 fields[kBeginSize] = {};
    PutU32(fields + 44, Platform::kInfiniteTimeout);
    PutU16(fields + 50, static_cast<u16>(kBeginSize));
    if (!ReceiveDataHeader(fields, kBeginSize, header, GetChannel(), abortObjects))
        return false;
    const u32 dataId = GetU32(fields + 20);
    const u64 maxSize = GetU64(fields + 32);
    const u32 timeLimit = GetU32(fields + 44);
    const u32 detailSize = GetU16(fields + 48);
    const u32 remaining = header.messageSize - header.messageHeaderSize;
    if (detailSize > remaining)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 data begin message."),
                              L"detailStringSize (%u) is too large.", unsigned(detailSize));
    std::string detail;
    if (!ReadTextAndRest(detailSize, remaining, detail, GetChannel(), abortObjects))
        return false;
    Universal::LogInfo(L"Vyx ch1 data begin msg (id=%u, maxSize=%llu (%llu MB))", unsigned(dataId),
                       static_cast<unsigned long long>(maxSize), MegaBytes(maxSize));

    Platform::ScopedLock lock(m_dataMutex);
    if (m_transferState != TransferStateReceiving) {
        Refuse(kAbortTheirs, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data begin msg when receiving is not enabled.");
        return true;
    }
    if (m_dataState != kDataState_Idle) {
        Universal::LogError(L"Vyx ch1 data begin msg received in the wrong state.");
        SendDataError(dataId, kDataError_InvalidState, header);
        if (dataId == m_context.dataId) {
            Universal::LogError(L"Vyx ch1 data begin msg with same data id as ongoing transfer.");
            AbortCurrentTransfer();
        } else {
            SendDataAbort(dataId);
        }
        return true;
    }
    ResetTransferContext();
    m_context.dataId = dataId;
    m_context.maxSize = static_cast<u32>(maxSize);
    m_context.detailName = TextUpToNul(detail);
    m_context.timeLimitMs = timeLimit;
    m_context.startTick = static_cast<u32>(Platform::GetTickCountMs());
    if (maxSize > 0xFFFFFFFFull) {
        Universal::LogError(L"Vyx ch1 data begin msg maximum data size is too large.");
        SetDataState(kDataState_Abort);
        SendDataAbort(dataId);
        return true;
    }
    SetDataState(kDataState_Begin);
    return true;
}

bool ProgrammingAgent::ReceiveDataBlock(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    u8 fields[kBlockSize] = {};
    PutU32(fields + 28, Platform::kInfiniteTimeout);
    if (!ReceiveDataHeader(fields, kBlockSize, header, GetChannel(), abortObjects))
        return false;
    const u32 dataId = GetU32(fields + 16);
    const u32 blockSize = GetU32(fields + 32);
    const u32 remaining = header.messageSize - header.messageHeaderSize;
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
            Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 data block message."),
                                  L"blockSize (%u) is too large.", unsigned(blockSize));
        } else if (u64(m_context.position) + blockSize > m_context.maxSize) {
            Refuse(kAbortCurrent, dataId, kDataError_InvalidBlockSize, header,
                   L"Vyx ch1 data block msg received with invalid block size=%u (pos=%u).", unsigned(blockSize),
                   unsigned(m_context.position));
        } else if (m_dataState == kDataState_Transfer && m_context.destination &&
                   u64(m_context.position) + blockSize <= m_context.destination->size()) {
            // Detached for the read: a reset or an abort meanwhile cannot hand the buffer on, and
            // the reference held here keeps it alive should its owner drop it.
            destination = std::move(m_context.destination);
            position = m_context.position;
        }
    }
    if (!destination)
        return Skip(remaining, GetChannel(), abortObjects);

    if (GetChannel().Read(destination->data() + position, blockSize, abortObjects, nullptr,
                          Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
        return false;
    {
        Platform::ScopedLock lock(m_dataMutex);
        if (m_transferState == TransferStateReceiving && m_dataState == kDataState_Transfer &&
            dataId == m_context.dataId && !m_context.destination) {
            m_context.destination = std::move(destination);
            m_context.position = position + blockSize;
            if (m_context.receivedSize < m_context.position)
                m_context.receivedSize = m_context.position;
        }
    }
    return Skip(remaining - blockSize, GetChannel(), abortObjects);
}

bool ProgrammingAgent::ReceiveDataEnd(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    u8 fields[kEndSize] = {};
    if (!ReceiveFixedMessage(fields, kEndSize, header, GetChannel(), abortObjects))
        return false;
    const u32 dataId = GetU32(fields + 16);
    const u64 endSize = GetU64(fields + 24);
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
        if (endSize == m_context.receivedSize) {
            SetDataState(kDataState_End);
        } else {
            SendDataError(dataId, kDataError_SizeMismatch, header);
            AbortCurrentTransfer();
        }
    } else if (m_dataState == kDataState_Abort) {
        SendDataAbort(m_context.dataId);
    } else {
        Refuse(kAbortCurrent, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data end msg received in the wrong state.");
    }
    return true;
}

bool ProgrammingAgent::ReceiveDataSeek(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    u8 fields[kSeekSize] = {};
    if (!ReceiveFixedMessage(fields, kSeekSize, header, GetChannel(), abortObjects))
        return false;
    const u32 dataId = GetU32(fields + 16);
    const u64 offset = GetU64(fields + 24);
    Universal::LogInfo(L"Vyx ch1 data seek msg (id=%u, offset=%u)", unsigned(dataId), unsigned(u32(offset)));

    Platform::ScopedLock lock(m_dataMutex);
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
        m_context.position = static_cast<u32>(offset);
    }
    return true;
}

bool ProgrammingAgent::ReceiveDataAbort(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    u8 fields[kAbortSize] = {};
    if (!ReceiveFixedMessage(fields, kAbortSize, header, GetChannel(), abortObjects))
        return false;
    const u32 dataId = GetU32(fields + 16);
    Universal::LogInfo(L"Vyx ch1 data abort msg (id=%u)", unsigned(dataId));

    Platform::ScopedLock lock(m_dataMutex);
    if (m_dataState == kDataState_Idle)
        return true;
    if (dataId == m_context.dataId) {
        SetDataState(kDataState_Idle);
        ResetTransferContext();
    } else {
        Universal::LogError(L"Vyx ch1 data abort msg received with unknown data id = %u.", unsigned(dataId));
        SendDataError(dataId, kDataError_UnknownDataId, header);
    }
    return true;
}

bool ProgrammingAgent::ReceiveDataBeginAck(const CommonMessageHeader& header,
                                           const Transport::AbortObjects& abortObjects)
{
    u8 fields[kAckSize] = {};
    if (!ReceiveFixedMessage(fields, kAckSize, header, GetChannel(), abortObjects))
        return false;
    const u32 dataId = GetU32(fields + 16);
    Universal::LogInfo(L"Vyx ch1 data begin ack msg (id=%u)", unsigned(dataId));

    Platform::ScopedLock lock(m_dataMutex);
    if (m_transferState != TransferStateSending) {
        Refuse(kAbortTheirs, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data begin ack msg when sending is not enabled.");
    } else if (IsUnknownId(dataId)) {
        Refuse(kAbortTheirs, dataId, kDataError_UnknownDataId, header,
               L"Vyx ch1 data begin ack msg received with unknown data id = %u.", unsigned(dataId));
    } else if (m_dataState == kDataState_Begin) {
        SetDataState(kDataState_Transfer);
    } else if (m_dataState == kDataState_Abort) {
        SendDataAbort(m_context.dataId);
    } else {
        Refuse(kAbortCurrent, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data begin ack msg received in the wrong state.");
    }
    return true;
}

bool ProgrammingAgent::ReceiveDataEndAck(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    u8 fields[kAckSize] = {};
    if (!ReceiveFixedMessage(fields, kAckSize, header, GetChannel(), abortObjects))
        return false;
    const u32 dataId = GetU32(fields + 16);
    Universal::LogInfo(L"Vyx ch1 data end ack msg (id=%u)", unsigned(dataId));

    Platform::ScopedLock lock(m_dataMutex);
    if (m_transferState != TransferStateSending) {
        Refuse(kAbortTheirs, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data end ack msg when sending is not enabled.");
    } else if (IsUnknownId(dataId)) {
        Refuse(kAbortTheirs, dataId, kDataError_UnknownDataId, header,
               L"Vyx ch1 data end ack msg received with unknown data id = %u.", unsigned(dataId));
    } else if (m_dataState == kDataState_End || m_dataState == kDataState_Abort) {
        SetDataState(kDataState_Idle);
    } else {
        Refuse(kAbortCurrent, dataId, kDataError_InvalidState, header,
               L"Vyx ch1 data end ack msg received in the wrong state.");
    }
    return true;
}

bool ProgrammingAgent::ReceiveDataError(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects)
{
    u8 fields[kErrorSize] = {};
    PutU16(fields + 26, static_cast<u16>(kErrorSize));
    if (!ReceiveDataHeader(fields, kErrorSize, header, GetChannel(), abortObjects))
        return false;
    const u32 textSize = GetU16(fields + 24);
    const u32 remaining = header.messageSize - header.messageHeaderSize;
    if (textSize > remaining)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch1 data error message."),
                              L"errorStringSize (%u) is too large.", unsigned(textSize));
    std::string text;
    if (!ReadTextAndRest(textSize, remaining, text, GetChannel(), abortObjects))
        return false;
    const u32 errorId = GetU32(fields + 16);
    const u32 dataId = GetU32(fields + 28);
    text = TextUpToNul(text);
    Universal::LogError(L"Vyx ch1 data error: errorId = 0x%08x dataId = %u", unsigned(errorId), unsigned(dataId));
    Universal::LogError(L"Vyx ch1 data error: source class = %u type = 0x%02X", unsigned(fields[20]),
                        unsigned(fields[21]));
    Universal::LogError(L"Vyx ch1 data error: string = \"%hs\"", text.c_str());

    Platform::ScopedLock lock(m_dataMutex);
    if (m_dataState == kDataState_Idle)
        return true;
    if (dataId == m_context.dataId)
        AbortCurrentTransfer();
    else
        Universal::LogError(L"Vyx ch1 data error msg received with unknown data id = %u.", unsigned(dataId));
    return true;
}

} // namespace Vyx
} // namespace Ovrel
