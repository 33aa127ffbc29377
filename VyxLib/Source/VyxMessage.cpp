// The message layer: common header encoding, outgoing message commands and their queue, the two
// common messages, and the reading of versioned headers and of unread message bytes.
#include "VyxMessage.h"

#include "VyxChannel.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace Ovrel {
namespace Vyx {

using namespace MessageWire;

// ---------------------------------------------------------------------------------------------
// CommonMessageHeader

void CommonMessageHeader::Encode(u8* out) const
{
    PutU32(out + 0, syncWord);
    out[4] = messageClass;
    out[5] = messageType;
    PutU16(out + 6, messageHeaderSize);
    PutU32(out + 8, messageSize);
    PutU32(out + 12, reserved);
}

CommonMessageHeader CommonMessageHeader::Decode(const u8* bytes)
{
    CommonMessageHeader header;
    header.syncWord = GetU32(bytes + 0);
    header.messageClass = bytes[4];
    header.messageType = bytes[5];
    header.messageHeaderSize = GetU16(bytes + 6);
    header.messageSize = GetU32(bytes + 8);
    header.reserved = GetU32(bytes + 12);
    return header;
}

void WriteCommonHeader(u8* message, u8 messageClass, u8 messageType, u16 headerSize, u32 messageSize)
{
    CommonMessageHeader(messageClass, messageType, headerSize, messageSize).Encode(message);
}

// ---------------------------------------------------------------------------------------------
// SendMessageCommand

SendMessageCommand::SendMessageCommand(const wchar_t* description, Deleter deleter, u8* message, u32 timeoutMs)
    : m_description(description), m_deleter(deleter), m_message(message), m_timeoutMs(timeoutMs)
{
}

SendMessageCommand::~SendMessageCommand()
{
    if (m_message != nullptr && m_deleter != nullptr)
        m_deleter(m_message);
    m_message = nullptr;
}

u32 SendMessageCommand::GetMessageSize() const
{
    return m_message != nullptr ? GetU32(m_message + 8) : 0;
}

void SendMessageCommand::DeleteArray(u8* message)
{
    delete[] message;
}

std::unique_ptr<u8[]> AllocateMessage(u32 size)
{
    return std::unique_ptr<u8[]>(new u8[size]());
}

std::unique_ptr<SendMessageCommand> MakeSendMessageCommand(const wchar_t* description, std::unique_ptr<u8[]> message,
                                                           u32 timeoutMs)
{
    // The buffer stays with its unique_ptr until the command exists, so a failed allocation frees it.
    std::unique_ptr<SendMessageCommand> command(
        new SendMessageCommand(description, &SendMessageCommand::DeleteArray, message.get(), timeoutMs));
    message.release();
    return command;
}

// ---------------------------------------------------------------------------------------------
// SendMessageQueue

SendMessageQueue::SendMessageQueue()
{
    Clear();
}

SendMessageQueue::~SendMessageQueue()
{
    Clear();
}

void SendMessageQueue::Clear()
{
    std::deque<std::unique_ptr<SendMessageCommand>> dropped;
    {
        Platform::ScopedLock lock(m_mutex);
        dropped.swap(m_commands);
        m_notEmptyEvent.Reset();
        m_emptyEvent.Set();
    }
    // The commands (and their buffers) go outside the lock.
}

void SendMessageQueue::Enqueue(std::unique_ptr<SendMessageCommand> command)
{
    if (!command)
        return;
    try {
        Platform::ScopedLock lock(m_mutex);
        m_commands.push_back(std::move(command));
        m_emptyEvent.Reset();
        m_notEmptyEvent.Set();
    } catch (const std::exception& exception) {
        // The command, still in the parameter when the append failed, is freed on the way out.
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

bool SendMessageQueue::WaitNext(std::unique_ptr<SendMessageCommand>& slot, const Transport::AbortObjects& abortObjects)
{
    std::vector<Platform::BaseWaitObject*> waitList(abortObjects.begin(), abortObjects.end());
    waitList.push_back(&m_notEmptyEvent);
    const u32 abortCount = static_cast<u32>(abortObjects.size());
    for (;;) {
        {
            std::unique_ptr<SendMessageCommand> previous;
            Platform::ScopedLock lock(m_mutex);
            if (!m_commands.empty()) {
                previous = std::move(slot);
                slot = std::move(m_commands.front());
                m_commands.pop_front();
                if (m_commands.empty()) {
                    m_notEmptyEvent.Reset();
                    m_emptyEvent.Set();
                }
                return true;
            }
        }
        u32 index = 0xFFFFFFFFu;
        Platform::WaitMultiple(&index, static_cast<u32>(waitList.size()), waitList.data(), false,
                               Platform::kInfiniteTimeout);
        if (index < abortCount)
            return false;
    }
}

bool SendMessageQueue::IsEmpty() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_commands.empty();
}

std::size_t SendMessageQueue::GetCount() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_commands.size();
}

namespace {

void CheckNegotiated(ProtocolVersion negotiated)
{
    if (negotiated.GetMajor() == 0)
        Universal::ThrowError(Universal::ModuleError(kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
}

template <std::size_t N>
u16 HeaderSizeFor(const HeaderSizeRow (&rows)[N], ProtocolVersion negotiated)
{
    const std::optional<HeaderSizeRow> row = FindVersionedHeaderSize(rows, negotiated);
    return row ? row->m_headerSize : rows[0].m_headerSize;
}

} // namespace

void SendMessageQueue::SendCommonError(u32 errorId, const CommonMessageHeader& about, ProtocolVersion negotiated)
{
    CheckNegotiated(negotiated);
    const u16 headerSize = HeaderSizeFor(kCommonErrorHeaderSizes, negotiated);
    std::unique_ptr<u8[]> message = AllocateMessage(headerSize);
    WriteCommonHeader(message.get(), kMessageClass_Common, kCommonMessageType_CommonError, headerSize, headerSize);
    PutU32(message.get() + kCommonErrorOffset_ErrorId, errorId);
    message[kCommonErrorOffset_SourceClass] = about.messageClass;
    message[kCommonErrorOffset_SourceType] = about.messageType;
    PutU16(message.get() + kCommonErrorOffset_ErrorStringSize, 0);
    PutU16(message.get() + kCommonErrorOffset_ErrorStringOffset, headerSize);
    const Universal::STR_NoThrow<wchar_t> description =
        Universal::Format(L"CommonError (error=%u:%u)", errorId >> 24, errorId & 0x00FFFFFFu);
    Enqueue(MakeSendMessageCommand(description.CStr(), std::move(message)));
}

void SendMessageQueue::SendEnableEvents(ProtocolVersion negotiated, bool enable)
{
    CheckNegotiated(negotiated);
    const u16 headerSize = HeaderSizeFor(kEnableEventsHeaderSizes, negotiated);
    std::unique_ptr<u8[]> message = AllocateMessage(headerSize);
    WriteCommonHeader(message.get(), kMessageClass_Common, kCommonMessageType_EnableEvents, headerSize, headerSize);
    const u8 value = enable ? 1 : 0;
    message[kEnableEventsOffset_Enable] = value;
    const Universal::STR_NoThrow<wchar_t> description = Universal::Format(L"EnableEvents (%u)", unsigned(value));
    Enqueue(MakeSendMessageCommand(description.CStr(), std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// Sending

Platform::EnumIoResult SendMessageQueue::RunSendLoop(Channel& channel, const Transport::AbortObjects& abortObjects,
                                                     const wchar_t* logPrefix)
{
    const wchar_t* const prefix = logPrefix != nullptr ? logPrefix : L"";
    try {
        for (;;) {
            std::unique_ptr<SendMessageCommand> command;
            if (!WaitNext(command, abortObjects))
                return Platform::kIoResult_Aborted;
            if (command->GetMessage() == nullptr)
                continue;
            const wchar_t* description = command->GetDescription();
            if (description == nullptr || *description == L'\0')
                description = L"(unknown)";
            Universal::LogDebug(L"%lssending msg: %ls", prefix, description);

            Platform::EnumIoResult result = Platform::kIoResult_Success;
            try {
                result = channel.Write(command->GetMessage(), command->GetMessageSize(), abortObjects, nullptr,
                                       command->GetTimeout());
            } catch (...) {
                Universal::LogInfo(L"%lserror sending msg: %ls", prefix, description);
                throw;
            }
            if (result == Platform::kIoResult_Success)
                continue;
            if (result == Platform::kIoResult_Timeout)
                Universal::LogInfo(L"%lstimeout sending msg: %ls", prefix, description);
            else
                Universal::LogInfo(L"%lsaborted sending msg: %ls", prefix, description);
            return result;
        }
    } catch (const Universal::UniversalError&) {
        throw;
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

namespace {

constexpr u32 kSkipChunkSize = 1024;

// The time left of a call's time-out; kInfiniteTimeout when it has none.
class Deadline {
public:
    explicit Deadline(u32 timeoutMs) : m_timeoutMs(timeoutMs), m_start(Platform::GetTickCountMs()) {}

    bool IsInfinite() const { return m_timeoutMs == Platform::kInfiniteTimeout; }
    // 0 once the time-out has passed.
    u32 Remaining() const
    {
        if (IsInfinite())
            return Platform::kInfiniteTimeout;
        const u64 elapsed = Platform::GetTickCountMs() - m_start;
        return elapsed >= m_timeoutMs ? 0 : static_cast<u32>(m_timeoutMs - elapsed);
    }

private:
    const u32 m_timeoutMs;
    const u64 m_start;
};

Platform::EnumIoResult ReadWithin(Channel& channel, u8* destination, u32 size,
                                  const Transport::AbortObjects& abortObjects, const Deadline& deadline)
{
    if (size == 0)
        return Platform::kIoResult_Success;
    const u32 timeoutMs = deadline.Remaining();
    if (timeoutMs == 0)
        return Platform::kIoResult_Timeout;
    return channel.Read(destination, size, abortObjects, nullptr, timeoutMs);
}

Platform::EnumIoResult SkipWithin(u32 count, Channel& channel, const Transport::AbortObjects& abortObjects,
                                  const Deadline& deadline)
{
    u8 scratch[kSkipChunkSize];
    while (count != 0) {
        const u32 chunk = std::min(count, kSkipChunkSize);
        const Platform::EnumIoResult result = ReadWithin(channel, scratch, chunk, abortObjects, deadline);
        if (result != Platform::kIoResult_Success)
            return result;
        count -= chunk;
    }
    return Platform::kIoResult_Success;
}

} // namespace

Platform::EnumIoResult CommonMessageHeader::ReceiveHeader(u8* destination, u32 destSize, u32 minHeaderSize,
                                                          const CommonMessageHeader& received, Channel& channel,
                                                          const Transport::AbortObjects& abortObjects, u32 timeoutMs)
{
    if (destination == nullptr || destSize < minHeaderSize || destSize < kSize || minHeaderSize < kSize)
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_InvalidParameter),
                                   L"ReceiveHeader(): destination of %u bytes for a header of at least %u bytes.",
                                   destSize, minHeaderSize);
    // The received size comes from the camera: a header shorter than its common part cannot be read.
    if (received.messageHeaderSize < kSize)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidData,
                                                     L"Vyx message header size too small."));

    const Deadline deadline(timeoutMs);
    received.Encode(destination);
    if (received.messageHeaderSize > destSize) {
        Universal::LogWarning(L"Skipsize > 0 for CommonMessageHeader with messageClass = %hhu, messageType = %hhu\n",
                              unsigned(received.messageClass), unsigned(received.messageType));
        const Platform::EnumIoResult result =
            ReadWithin(channel, destination + kSize, destSize - kSize, abortObjects, deadline);
        if (result != Platform::kIoResult_Success)
            return result;
        return SkipWithin(received.messageHeaderSize - destSize, channel, abortObjects, deadline);
    }
    return ReadWithin(channel, destination + kSize, received.messageHeaderSize - kSize, abortObjects, deadline);
}

Platform::EnumIoResult SkipMessageBytes(u32 count, Channel& channel, const Transport::AbortObjects& abortObjects,
                                        u32 timeoutMs)
{
    return SkipWithin(count, channel, abortObjects, Deadline(timeoutMs));
}

} // namespace Vyx
} // namespace Ovrel
