// Fuzz target of the channel-3 replies: every reply kind assembled by its factory through the reply
// source seam, as the image-enumeration agent's receive thread dispatches them, CommonErrors
// included, with the results taken from the notification queue and looked at as a receiver would.
//
// Input: one byte of flags, then messages back to back as the channel delivers them. Flag bit 0: a
// metadata request is pending (twelve item ids); bit 1: the negotiated version is 1.1 instead of
// 1.0. The input ends where a reply closes the channel, a message is refused, or the stream ends.
//
// Checked besides memory safety: a reply that lets the next message be read has consumed exactly its
// message; results stay within the assembly's limit; nothing reaches an internal error.

#include "FuzzSupport.h"

#include "VyxImageEnumerationProtocol.h"
#include "VyxImageEnumerationReply.h"
#include "VyxMessage.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

namespace IE = ImageEnumeration;
namespace Proto = ImageEnumerationProtocol;
using Platform::EnumIoResult;

constexpr u32 kMaxResultBytes = 1u << 20;

// The input as the channel's stream of whole messages; reading past its end fails as a closed channel.
class StreamSource final : public IE::IReplySource {
public:
    StreamSource(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::size_t Position() const { return m_position; }
    std::size_t Size() const { return m_size; }
    bool Closed() const { return m_closed; }

    bool TakeCommonHeader(CommonMessageHeader& header)
    {
        if (m_size - m_position < CommonMessageHeader::kSize)
            return false;
        std::memcpy(m_common, m_data + m_position, CommonMessageHeader::kSize);
        header = CommonMessageHeader::Decode(m_common);
        m_position += CommonMessageHeader::kSize;
        return true;
    }

    EnumIoResult ReceiveHeader(u8* header, u32 destSize) override
    {
        const u32 received = CommonMessageHeader::Decode(m_common).messageHeaderSize;
        if (destSize < CommonMessageHeader::kSize || received < CommonMessageHeader::kSize)
            Fail("reply header asked for with destSize %u and header size %u", unsigned(destSize), unsigned(received));
        std::memcpy(header, m_common, CommonMessageHeader::kSize);
        if (!Take(header + CommonMessageHeader::kSize, std::min(received, destSize) - CommonMessageHeader::kSize))
            return Platform::kIoResult_Closed;
        if (received > destSize && !Take(nullptr, received - destSize))
            return Platform::kIoResult_Closed;
        return Platform::kIoResult_Success;
    }

    EnumIoResult Read(u8* destination, u32 size) override
    {
        return Take(destination, size) ? Platform::kIoResult_Success : Platform::kIoResult_Closed;
    }

    EnumIoResult Skip(u32 count) override
    {
        return Take(nullptr, count) ? Platform::kIoResult_Success : Platform::kIoResult_Closed;
    }

    void CloseChannel() override { m_closed = true; }

private:
    bool Take(void* destination, std::size_t size)
    {
        if (size > m_size - m_position) {
            m_position = m_size;
            return false;
        }
        if (destination != nullptr && size != 0)
            std::memcpy(destination, m_data + m_position, size);
        m_position += size;
        return true;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
    u8 m_common[CommonMessageHeader::kSize] = {};
    bool m_closed = false;
};

// The agent's CommonError handling up to its factory: the 28-byte header, the text within the
// message, then the factory the error is about. False when the stream ends or the sizes are refused.
bool HandleCommonError(StreamSource& source, const CommonMessageHeader& header, IE::ReplyFactoryTable& table)
{
    constexpr u32 kHeaderSize = kCommonErrorHeaderSizes[0].m_headerSize;
    u8 fields[kHeaderSize] = {};
    MessageWire::PutU16(fields + kCommonErrorOffset_ErrorStringOffset, static_cast<u16>(kHeaderSize));
    if (source.ReceiveHeader(fields, kHeaderSize) != Platform::kIoResult_Success)
        return false;
    const u32 textSize = MessageWire::GetU16(fields + kCommonErrorOffset_ErrorStringSize);
    const u32 remaining = header.messageSize - header.messageHeaderSize;
    if (textSize > remaining)
        return false;
    std::string text(textSize, '\0');
    if (textSize != 0 && source.Read(reinterpret_cast<u8*>(&text[0]), textSize) != Platform::kIoResult_Success)
        return false;
    if (source.Skip(remaining - textSize) != Platform::kIoResult_Success)
        return false;
    if (IE::IBufferAssemblerFactory* factory = table.FindForCommonError(fields[kCommonErrorOffset_SourceType]))
        factory->FinishWithError(MessageWire::GetU32(fields + kCommonErrorOffset_ErrorId), false);
    return true;
}

// The status part of a delivered result; null for the image-list codes.
const IE::AssembleStatus* StatusOf(IE::ImageEnumNotify code, const void* result)
{
    switch (code) {
    case IE::kNotify_Metadata: return static_cast<const IE::MetadataItems*>(result);
    case IE::kNotify_Preview:
    case IE::kNotify_Tile: return static_cast<const IE::ImageBuffer*>(result);
    case IE::kNotify_BasicImageInfo: return static_cast<const IE::BasicImageInfo*>(result);
    case IE::kNotify_Capabilities: return static_cast<const IE::Capabilities*>(result);
    case IE::kNotify_Subscriptions: return static_cast<const IE::SetSubscriptionStruct*>(result);
    default: return nullptr;
    }
}

// What a receiver does with each delivered result; every one is freed when the notification goes.
// After a CommonError every result delivered is a failure: an error message cannot report a success.
void TakeResults(IE::NotifyQueue& queue, bool afterCommonError = false)
{
    IE::Notification notification;
    while (queue.TryTake(notification)) {
        const void* result = notification.m_result.get();
        const IE::AssembleStatus* status = StatusOf(notification.m_code, result);
        if (afterCommonError && status != nullptr && status->IsSuccess())
            Fail("a CommonError delivered a successful result with code %u", unsigned(notification.m_code));
        switch (notification.m_code) {
        case IE::kNotify_ImageAdded:
        case IE::kNotify_ImageRemoved:
        case IE::kNotify_ImageChanged: {
            const auto* item = static_cast<const Proto::ImageListItem*>(result);
            if (item == nullptr || item->GetFileName().size() >= Proto::ImageListItem::kFileNameSize)
                Fail("an image-list change without a proper item");
            break;
        }
        case IE::kNotify_ImageListComplete:
            if (result != nullptr)
                Fail("code 3 carries a result");
            break;
        case IE::kNotify_Metadata: {
            const auto* items = static_cast<const IE::MetadataItems*>(result);
            u64 total = 0;
            for (const IE::MetadataItem& item : items->m_items)
                total += item.m_data.size();
            if (total > kMaxResultBytes)
                Fail("metadata of %llu bytes beyond the limit", static_cast<unsigned long long>(total));
            break;
        }
        case IE::kNotify_Preview:
        case IE::kNotify_Tile: {
            const auto* buffer = static_cast<const IE::ImageBuffer*>(result);
            if (buffer->DataSize() > kMaxResultBytes || (buffer->DataSize() == 0) != (buffer->Data() == nullptr))
                Fail("an image buffer of %zu bytes", buffer->DataSize());
            break;
        }
        case IE::kNotify_BasicImageInfo: {
            const auto* info = static_cast<const IE::BasicImageInfo*>(result);
            (void)info->GetAperture();
            (void)info->GetFileSize();
            if (info->GetFileName().size() > IE::BasicImageInfo::kFileNameSize)
                Fail("a basic-information file name longer than its field");
            break;
        }
        case IE::kNotify_Capabilities: {
            const auto* capabilities = static_cast<const IE::Capabilities*>(result);
            (void)capabilities->GetValue32();
            (void)capabilities->GetFlags();
            break;
        }
        case IE::kNotify_Subscriptions:
            (void)static_cast<const IE::SetSubscriptionStruct*>(result)->GetSubscriptionFlags();
            break;
        default:
            Fail("a result with code %u", unsigned(notification.m_code));
        }
    }
}

void DrainSendQueue(SendMessageQueue& queue)
{
    Platform::EventCondition_Cpp stop;
    stop.Set();
    std::unique_ptr<SendMessageCommand> command;
    while (queue.WaitNext(command, {&stop})) {
        if (command->GetMessage() != nullptr && command->GetMessageSize() < CommonMessageHeader::kSize)
            Fail("a queued request shorter than its header");
    }
}

void Run(const std::uint8_t* data, std::size_t size)
{
    InputCursor flagsInput(data, size);
    const u8 flags = flagsInput.U8();
    StreamSource source(flagsInput.Here(), flagsInput.Left());

    IE::ReplyAssemblySettings settings;
    settings.m_maxResultBytes = kMaxResultBytes;
    SendMessageQueue sendQueue;
    IE::AwaitingRequestQueue basicInfoQueue(sendQueue);
    IE::AwaitingRequestQueue imageBufferQueue(sendQueue);
    IE::NotifyQueue notifyQueue;
    std::size_t metadataRequests = 0;
    IE::ReplyFactoryTable table(
        notifyQueue, basicInfoQueue, imageBufferQueue,
        [&](u32 imageId, const std::vector<u32>& itemIds) {
            (void)imageId;
            if (itemIds.empty() || itemIds.size() > Proto::GetMetadata::kMaxIds)
                Fail("a metadata request with %zu ids", itemIds.size());
            ++metadataRequests;
            return true;
        },
        settings);
    const ProtocolVersion version(1, (flags & 2) != 0 ? 1 : 0);
    table.SetProtocolVersion(version);

    // Requests waiting for their replies, as the agent leaves them.
    for (int i = 0; i < 2; ++i) {
        basicInfoQueue.Send(Proto::BuildBasicImageInfo(version, 7));
        IE::ImageBufferRequestInfo request;
        request.m_imageId = 7;
        imageBufferQueue.Send(Proto::BuildGetImageBuffer(version, Proto::kBufferKind_Tile, request, 0));
    }
    if ((flags & 1) != 0)
        table.GetMetadataFactory().RequestItems({0x4746, 0x9000, 0x4746, 0x9000, 0x4746, 0x9000, 0x4746, 0x9000,
                                                 0x4746, 0x9000, 0x4746, 0x9000},
                                                7);

    try {
        CommonMessageHeader header;
        while (!source.Closed() && source.TakeCommonHeader(header)) {
            const std::size_t start = source.Position() - CommonMessageHeader::kSize;
            if (header.messageHeaderSize < CommonMessageHeader::kSize || header.messageSize < header.messageHeaderSize)
                break;
            bool next = false;
            IE::IBufferAssemblerFactory* factory = nullptr;
            const bool commonError =
                header.messageClass == kMessageClass_Common && header.messageType == kCommonMessageType_CommonError;
            if (commonError)
                next = HandleCommonError(source, header, table);
            else if (header.messageClass == kMessageClass_ImageEnumeration &&
                     (factory = table.Find(header.messageType)) != nullptr)
                next = IE::AssembleReply(source, *factory);
            else
                next = source.Skip(header.messageSize - CommonMessageHeader::kSize) == Platform::kIoResult_Success;
            TakeResults(notifyQueue, commonError);
            if (!next)
                break;
            if (start + header.messageSize <= source.Size() && source.Position() != start + header.messageSize)
                Fail("reply 0x%02X of %u bytes left the stream at %zu bytes into it", unsigned(header.messageType),
                     unsigned(header.messageSize), source.Position() - start);
        }
    } catch (const Universal::ModuleError&) {
        // Refused: the agent closes the channel.
    }
    TakeResults(notifyQueue);

    table.GetImageListFactory().VisitList([](const std::list<Proto::ImageListItem>& list) {
        for (const Proto::ImageListItem& item : list)
            (void)item.GetFileName();
    });
    table.OnCycleCleared();
    basicInfoQueue.Clear();
    imageBufferQueue.Clear();
    DrainSendQueue(sendQueue);
    (void)metadataRequests;
}

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ovrel::Vyx::Fuzz::TrapInternalErrors();
    Ovrel::Vyx::Fuzz::Run(data, size);
    return 0;
}
