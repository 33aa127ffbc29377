// The development agent: its part of the shared message-agent cycle (reading development messages
// and handing them to the receiver) and the sending of development messages.

#include "VyxDevelopment.h"

#include "VyxMessageAgent.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"
#include "OvrelUniversalString.h"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {

using Universal::ModuleError;

namespace {

// The header-size table of a development message.
constexpr HeaderSizeRow kDevelopmentMessageHeaderSizes[] = {{1, 0, 16}};

} // namespace

// Joins the settings, the receiver and the message-agent cycle. Incoming messages reach it from
// the cycle through the MessageAgentHooks base, while outgoing ones take the opposite way, from
// SendMessage() into the cycle's send queue.
struct DevelopmentAgent::Impl final : MessageAgentHooks {
    Impl(DevelopmentAgent& owner, const DevelopmentAgentSettings& settings);
    // The cycle holds a reference to this object as its hooks, so it goes first, while the mutex
    // and the receiver that a dispatch uses still exist.
    ~Impl() { m_cycle.reset(); }

    EnumMessageDispatch DispatchMessage(const CommonMessageHeader& header, Channel& channel,
                                        const Transport::AbortObjects& abortObjects) override;
    bool HandleDevelopmentMessage(const CommonMessageHeader& header, Channel& channel,
                                  const Transport::AbortObjects& abortObjects);
    void SendMessage(u8 type, const void* data, u32 size, u32 timeoutMs);

    static MessageAgentOptions MakeOptions(const DevelopmentAgentSettings& settings);

    DevelopmentAgent& m_owner;
    // A copy, so the caller's settings need not outlive the constructor.
    const DevelopmentAgentSettings m_settings;

    // Recursive: the receiver runs with it held and may replace itself; a call in progress keeps its
    // own reference, so the object that runs is freed only when its call returns.
    Platform::Mutex_Cpp m_receiverMutex;
    // Empty when nobody listens: SetNotifyReceiver() stores no object for a null receiver.
    std::shared_ptr<const NotifyReceiver> m_receiver; // under m_receiverMutex

    // Declared last, so that the mutex and the receiver are already constructed when the cycle is
    // given *this.
    std::unique_ptr<MessageAgentCycle> m_cycle;
};

MessageAgentOptions DevelopmentAgent::Impl::MakeOptions(const DevelopmentAgentSettings& settings)
{
    MessageAgentOptions options;
    options.m_logPrefix = L"Vyx ch255 ";
    options.m_sendThreadName = L"Vyx ch255 send";
    options.m_receiveThreadName = L"Vyx ch255 recv";
    options.m_threadStartFailureText = L"Vyx ch255 failed to start all threads.";
    options.m_reopenAfterCommonError = true;
    options.m_logEmptyCommonErrorText = true;
    options.m_stopSliceMs = settings.m_stopSliceMs;
    // The cycle waits for an open channel as long as the channel's own limit for opening.
    options.m_openWaitMs = settings.m_channel.openLimitMs;
    return options;
}

DevelopmentAgent::Impl::Impl(DevelopmentAgent& owner, const DevelopmentAgentSettings& settings)
    : m_owner(owner), m_settings(settings),
      m_cycle(std::make_unique<MessageAgentCycle>(owner, owner.GetChannel(), owner.GetAgentMutex(), *this,
                                                  MakeOptions(settings)))
{
}

// A foreign message class is turned down before anything is read here. Once the handler has
// started, a false result means that the message was not read to its end, so reading stops instead
// of taking the remaining bytes for a new header.
EnumMessageDispatch DevelopmentAgent::Impl::DispatchMessage(const CommonMessageHeader& header, Channel& channel,
                                                            const Transport::AbortObjects& abortObjects)
{
    if (header.messageClass != kMessageClass_Development)
        return kMessageDispatch_Unknown;
    return HandleDevelopmentMessage(header, channel, abortObjects) ? kMessageDispatch_Handled
                                                                   : kMessageDispatch_EndReading;
}

bool DevelopmentAgent::Impl::HandleDevelopmentMessage(const CommonMessageHeader& header, Channel& channel,
                                                      const Transport::AbortObjects& abortObjects)
{
    u8 fields[CommonMessageHeader::kSize];
    if (CommonMessageHeader::ReceiveHeader(fields, CommonMessageHeader::kSize, CommonMessageHeader::kSize, header, channel,
                                           abortObjects) != Platform::kIoResult_Success)
        return false;
    // Payload bytes only: a messageSize of 40 with a messageHeaderSize of 16 leaves 24.
    const u32 size = header.messageSize - header.messageHeaderSize;
    // The size comes from the camera: it is bounded before anything is allocated for it.
    if (size > m_settings.m_maxPayloadBytes)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch255 message size too large."),
                              L"payload size (%u) is above the limit of %u bytes.", unsigned(size),
                              unsigned(m_settings.m_maxPayloadBytes));
    std::vector<u8> payload(size);
    // An empty message skips the read. Otherwise the read has no time limit of its own, so the
    // abort objects are what lets a stop interrupt it.
    if (size != 0 &&
        channel.Read(payload.data(), size, abortObjects, nullptr, Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
        return false;

    // Taken only after the whole payload has arrived, so a slow channel does not block
    // SetNotifyReceiver(). It is then held during the call, which makes a replacement from another
    // thread wait for the receiver to return.
    Platform::ScopedLock lock(m_receiverMutex);
    const std::shared_ptr<const NotifyReceiver> receiver = m_receiver;
    // The receiver gets a null pointer for an empty payload. Otherwise the pointer refers to the
    // local buffer and is valid only during the call.
    if (receiver && !receiver->IsNull())
        (*receiver)(header.messageType, size != 0 ? payload.data() : nullptr, size);
    return true;
}

// Builds header and payload as one block and queues it for the send thread. Messages are dropped
// without an error when the agent is not running or no version is open after the wait, so a normal
// return does not prove that anything was sent.
void DevelopmentAgent::Impl::SendMessage(u8 type, const void* data, u32 size, u32 timeoutMs)
{
    if (!m_cycle->IsRunning())
        return;
    if (size != 0 && data == nullptr)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidParameter, L"Vyx ch255 SendMessage()"),
                              L"pData == nullptr");
    ProtocolVersion negotiated;
    m_cycle->WaitForOpen();
    // The header size below depends on the negotiated version, so it can be looked up only once
    // the channel is open.
    if (!m_cycle->GetOpenVersion(negotiated))
        return;
    const std::optional<HeaderSizeRow> row = FindVersionedHeaderSize(kDevelopmentMessageHeaderSizes, negotiated);
    // A version without a row of its own falls back to the first row, 16 bytes.
    const u32 headerSize = row ? row->m_headerSize : kDevelopmentMessageHeaderSizes[0].m_headerSize;
    if (data == nullptr)
        size = 0;
    // Keeps the 32-bit sum for the allocation from wrapping: with a 16-byte header the largest
    // size accepted is 4294967279.
    if (size > 0xFFFFFFFFu - headerSize)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidSize, L"Vyx ch255 SendMessage()"),
                              L"size (%u) is too large.", unsigned(size));
    std::unique_ptr<u8[]> message = AllocateMessage(headerSize + size);
    WriteCommonHeader(message.get(), kMessageClass_Development, type, static_cast<u16>(headerSize),
                      CommonMessageHeader::kSize + size);
    // The caller's data is copied, so its buffer may be reused as soon as this method returns.
    if (size != 0)
        std::memcpy(message.get() + CommonMessageHeader::kSize, data, size);
    const Universal::STR_NoThrow<wchar_t> description =
        Universal::Format(L"message 0x%02X (payload=%u)", unsigned(type), unsigned(size));
    SendMessageQueue& queue = m_cycle->GetSendQueue();
    queue.Enqueue(MakeSendMessageCommand(description.CStr(), std::move(message), timeoutMs));
    // The agent may have stopped since the check at the top. Clearing after the enqueue keeps the
    // message from staying behind in a queue that no thread empties.
    if (!m_cycle->IsSendThreadRunning())
        queue.Clear();
}

// ---------------------------------------------------------------------------------------------
// The agent

DevelopmentAgent::DevelopmentAgent(ChannelTransport& transport, const DevelopmentAgentSettings& settings)
    : Universal::ErrorDispatcher(), BaseAgent(255, 0, transport, settings.m_channel),
      m_impl(std::make_unique<Impl>(*this, settings))
{
    // Impl and its cycle already refer to this channel, but they are not started before Start(),
    // so it can still be set up here.
    GetChannel().Initialize();
    GetChannel().AddSupportedVersion(ProtocolVersion(1, 0));
}

DevelopmentAgent::~DevelopmentAgent()
{
    // The cycle works with this agent, its channel and its mutex, so it is stopped while all of
    // them still exist.
    m_impl->m_cycle->Stop();
}

void DevelopmentAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    Universal::ErrorDispatcher::SetErrorCallback(callback);
    // The channel reports errors through a callback of its own, so both must be given the same
    // one.
    GetChannel().SetErrorCallback(callback);
}

void DevelopmentAgent::Start()
{
    m_impl->m_cycle->Start();
}

void DevelopmentAgent::Stop()
{
    m_impl->m_cycle->Stop();
}

bool DevelopmentAgent::IsRunning()
{
    return m_impl->m_cycle->IsRunning();
}

void DevelopmentAgent::SetNotifyReceiver(const NotifyReceiver& receiver)
{
    Platform::ScopedLock lock(m_impl->m_receiverMutex);
    // The caller passed the very object that is stored, so there is nothing to replace.
    if (m_impl->m_receiver && &receiver == m_impl->m_receiver.get())
        return;
    // The copy is made before the member is touched: if copying throws, the previous receiver
    // stays in place.
    std::shared_ptr<const NotifyReceiver> fresh;
    if (!receiver.IsNull())
        fresh = std::make_shared<const NotifyReceiver>(receiver);
    // The previous receiver goes now, or when a call of it that is in progress returns.
    m_impl->m_receiver = std::move(fresh);
}

void DevelopmentAgent::SendMessage(u8 type, const void* data, u32 size, u32 timeoutMs)
{
    m_impl->SendMessage(type, data, size, timeoutMs);
}

} // namespace Vyx
} // namespace Ovrel
