// Test fixtures for the image-enumeration channel: a writer of reply messages laid out from the wire
// tables (independent of the library's encoders), a reply source fed from bytes, and a fixture with
// the agent's queues and the six factories.
#pragma once

#include "VyxImageEnumerationProtocol.h"
#include "VyxImageEnumerationReply.h"
#include "VyxMessage.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace ImageEnumTest {

using Bytes = std::vector<std::uint8_t>;

// Little-endian writes at an offset; the vector grows as needed.
inline void Put8(Bytes& b, std::size_t offset, std::uint8_t value)
{
    if (b.size() < offset + 1)
        b.resize(offset + 1, 0);
    b[offset] = value;
}
inline void Put16(Bytes& b, std::size_t offset, std::uint16_t value)
{
    Put8(b, offset, std::uint8_t(value & 0xFF));
    Put8(b, offset + 1, std::uint8_t(value >> 8));
}
inline void Put32(Bytes& b, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        Put8(b, offset + i, std::uint8_t(value >> (8 * i)));
}
inline void Put64(Bytes& b, std::size_t offset, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        Put8(b, offset + i, std::uint8_t(value >> (8 * i)));
}
inline void PutFloat(Bytes& b, std::size_t offset, float value)
{
    std::uint32_t raw;
    std::memcpy(&raw, &value, 4);
    Put32(b, offset, raw);
}
inline void Append(Bytes& b, const Bytes& tail) { b.insert(b.end(), tail.begin(), tail.end()); }

// Reply header sizes and where the assembly header sits, from the message tables.
struct ReplyLayout {
    std::uint8_t type;
    std::uint16_t headerSize;
    std::uint32_t assemblyOffset;
};
constexpr ReplyLayout kImageListLayout{0x81, 56, 16};
constexpr ReplyLayout kBasicInfoLayout{0x82, 32, 16};
constexpr ReplyLayout kMetadataLayout{0x83, 40, 20};
constexpr ReplyLayout kImageBufferLayout{0x84, 64, 44};
constexpr ReplyLayout kCapabilitiesLayout{0x86, 56, 16};
constexpr ReplyLayout kSubscriptionsLayout{0x87, 40, 16};

constexpr std::uint32_t kSuccess = 0x67000001;
constexpr std::uint32_t kFirst = 0x1;
constexpr std::uint32_t kLast = 0x2;
constexpr std::uint32_t kContinues = 0x4;

struct Assembly {
    std::uint32_t flags = kFirst | kLast;
    std::uint32_t status = kSuccess;
    std::uint32_t dataOffset = 0;
    std::uint32_t id = 0;
};

// A reply message: common header, the assembly header at its place, then the payload. headerSize
// may differ from the layout's to imitate a shorter or longer sender header.
inline Bytes MakeReply(const ReplyLayout& layout, const Assembly& assembly, const Bytes& payload,
                       std::optional<std::uint16_t> headerSize = std::nullopt)
{
    const std::uint16_t size = headerSize.value_or(layout.headerSize);
    Bytes b(size, 0);
    Put32(b, 0, 0x44332211);
    Put8(b, 4, 0x67);
    Put8(b, 5, layout.type);
    Put16(b, 6, size);
    Put32(b, 8, std::uint32_t(size + payload.size()));
    if (layout.assemblyOffset + 16 <= size) {
        Put32(b, layout.assemblyOffset, assembly.flags);
        Put32(b, layout.assemblyOffset + 4, assembly.status);
        Put32(b, layout.assemblyOffset + 8, assembly.dataOffset);
        Put32(b, layout.assemblyOffset + 12, assembly.id);
    }
    if (layout.type == 0x83 && size >= 38)
        Put16(b, 36, 20);
    if (layout.type == 0x84 && size >= 62)
        Put16(b, 60, 56);
    b.resize(size);
    Append(b, payload);
    return b;
}

// One 24-byte image-list entry.
inline Bytes ListItem(std::uint32_t id, std::uint32_t date, const std::string& name, std::uint8_t device)
{
    Bytes b(24, 0);
    Put32(b, 0, id);
    Put32(b, 4, date);
    Put8(b, 8, 0x5A);
    for (std::size_t i = 0; i < name.size() && i < 14; ++i)
        Put8(b, 9 + i, std::uint8_t(name[i]));
    Put8(b, 23, device);
    return b;
}

// A 20-byte metadata item header.
inline Bytes MetadataItemHeader(std::uint32_t id, std::uint32_t byteCount)
{
    Bytes b(20, 0);
    Put32(b, 0, id);
    Put32(b, 4, 0xEEEEEEEE); // not read
    Put32(b, 8, byteCount);
    return b;
}

struct BufferItem {
    std::uint32_t kind = 2;
    std::uint32_t dataSize = 0;
    std::uint32_t destinationWidth = 0, destinationHeight = 0;
    std::uint32_t sourceX = 0, sourceY = 0, sourceWidth = 0, sourceHeight = 0;
    std::uint32_t format = 4;
    float scale = 1.0f;
};

// A 56-byte image-buffer item header.
inline Bytes BufferItemHeader(const BufferItem& item)
{
    Bytes b(56, 0);
    Put32(b, 0, item.kind);
    Put32(b, 8, item.dataSize);
    Put32(b, 12, item.destinationWidth);
    Put32(b, 16, item.destinationHeight);
    Put32(b, 20, item.sourceX);
    Put32(b, 24, item.sourceY);
    Put32(b, 28, item.sourceWidth);
    Put32(b, 32, item.sourceHeight);
    Put32(b, 36, item.format);
    PutFloat(b, 44, item.scale);
    return b;
}

inline Bytes Pattern(std::size_t size, std::uint8_t seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = std::uint8_t(seed + i * 7);
    return b;
}

// A reply source over a byte stream of whole messages, as the channel would deliver it. Reads past
// the end fail as a closed channel does; a read can be made to fail on purpose.
class ByteReplySource final : public ImageEnumeration::IReplySource {
public:
    void Append(const Bytes& bytes) { m_stream.insert(m_stream.end(), bytes.begin(), bytes.end()); }

    // Reads the next common header, as the agent's receive loop does; false at the end of the stream.
    bool NextHeader(CommonMessageHeader& header)
    {
        if (Left() < 16)
            return false;
        std::memcpy(m_common, &m_stream[m_position], 16);
        header = CommonMessageHeader::Decode(m_common);
        m_position += 16;
        return true;
    }

    Platform::EnumIoResult ReceiveHeader(std::uint8_t* header, std::uint32_t destSize) override
    {
        ++m_headerCalls;
        if (m_failHeader)
            return *m_failHeader;
        std::memcpy(header, m_common, 16);
        const std::uint32_t received = CommonMessageHeader::Decode(m_common).messageHeaderSize;
        const std::uint32_t take = std::min(received, destSize) - 16;
        if (Left() < take)
            return Platform::kIoResult_Closed;
        std::memcpy(header + 16, &m_stream[m_position], take);
        m_position += take;
        if (received > destSize)
            return Skip(received - destSize);
        return Platform::kIoResult_Success;
    }

    Platform::EnumIoResult Read(std::uint8_t* destination, std::uint32_t size) override
    {
        ++m_reads;
        m_readSizes.push_back(size);
        if (m_failReadAt && m_reads == *m_failReadAt)
            return Platform::kIoResult_Timeout;
        if (Left() < size)
            return Platform::kIoResult_Closed;
        std::memcpy(destination, &m_stream[m_position], size);
        m_position += size;
        return Platform::kIoResult_Success;
    }

    Platform::EnumIoResult Skip(std::uint32_t count) override
    {
        m_skipped += count;
        if (Left() < count) {
            m_position = m_stream.size();
            return Platform::kIoResult_Closed;
        }
        m_position += count;
        return Platform::kIoResult_Success;
    }

    void CloseChannel() override { ++m_closes; }

    std::size_t Left() const { return m_stream.size() - m_position; }

    std::size_t m_closes = 0;
    std::size_t m_reads = 0;
    std::size_t m_headerCalls = 0;
    std::uint64_t m_skipped = 0;
    std::vector<std::uint32_t> m_readSizes;
    std::optional<std::size_t> m_failReadAt;            // 1-based index of the Read that times out
    std::optional<Platform::EnumIoResult> m_failHeader; // ReceiveHeader answers this

private:
    Bytes m_stream;
    std::size_t m_position = 0;
    std::uint8_t m_common[16] = {};
};

// Runs a call that must end; a call still running after the limit ends the test program (a reply
// loop that never ends cannot be stopped from outside).
template <class F>
auto RunBounded(F&& call, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::forward<F>(call));
    auto future = task->get_future();
    std::thread runner([task] { (*task)(); });
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not end";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.join();
    return future.get();
}

// The agent's queues and the six factories, fed from bytes.
class AssemblyFixture : public ::testing::Test {
protected:
    AssemblyFixture()
    {
        m_settings.m_maxResultBytes = 1 << 20;
        m_table = std::make_unique<ImageEnumeration::ReplyFactoryTable>(
            m_notifyQueue, m_basicInfoQueue, m_imageBufferQueue,
            [this](std::uint32_t imageId, const std::vector<std::uint32_t>& ids) {
                m_metadataSends.push_back({imageId, ids});
                if (m_senderThrows)
                    throw Universal::ModuleError(Universal::kGeneralError_NotOpen, L"test: channel not open");
                return m_senderQueues;
            },
            m_settings);
        m_table->SetProtocolVersion(ProtocolVersion(1, 0));
    }

    // Appends the message to the stream and assembles it as the receive loop would.
    bool Feed(const Bytes& message)
    {
        m_source.Append(message);
        CommonMessageHeader header;
        if (!m_source.NextHeader(header)) {
            ADD_FAILURE() << "no message in the stream";
            return false;
        }
        ImageEnumeration::IBufferAssemblerFactory* factory = m_table->Find(header.messageType);
        if (factory == nullptr) {
            ADD_FAILURE() << "no factory for type " << int(header.messageType);
            return false;
        }
        return RunBounded([&] { return ImageEnumeration::AssembleReply(m_source, *factory); });
    }

    std::vector<ImageEnumeration::Notification> TakeAll()
    {
        std::vector<ImageEnumeration::Notification> all;
        ImageEnumeration::Notification n;
        while (m_notifyQueue.TryTake(n))
            all.push_back(std::move(n));
        return all;
    }

    template <class T>
    static const T& As(const ImageEnumeration::Notification& n)
    {
        EXPECT_NE(n.m_result.get(), nullptr);
        return *static_cast<const T*>(n.m_result.get());
    }

    // The status part of a delivered result of any type.
    static const ImageEnumeration::AssembleStatus& StatusOf(const ImageEnumeration::Notification& n)
    {
        namespace IE = ImageEnumeration;
        switch (n.m_code) {
        case IE::kNotify_BasicImageInfo:
            return As<IE::BasicImageInfo>(n);
        case IE::kNotify_Metadata:
            return As<IE::MetadataItems>(n);
        case IE::kNotify_Preview:
        case IE::kNotify_Tile:
            return As<IE::ImageBuffer>(n);
        case IE::kNotify_Capabilities:
            return As<IE::Capabilities>(n);
        case IE::kNotify_Subscriptions:
            return As<IE::SetSubscriptionStruct>(n);
        default:
            break;
        }
        ADD_FAILURE() << "no status part for code " << n.m_code;
        static const IE::AssembleStatus none;
        return none;
    }

    // The messages in the send queue, in order (the queue is emptied).
    std::vector<Bytes> DrainSent()
    {
        std::vector<Bytes> sent;
        Platform::EventCondition_Cpp stop;
        stop.Set();
        std::unique_ptr<SendMessageCommand> command;
        while (m_sendQueue.WaitNext(command, {&stop})) {
            const std::uint8_t* m = command->GetMessage();
            sent.emplace_back(m, m + command->GetMessageSize());
        }
        return sent;
    }

    ImageEnumeration::ImageListFactory& List() { return m_table->GetImageListFactory(); }
    ImageEnumeration::MetaDataItemsFactory& Metadata() { return m_table->GetMetadataFactory(); }

    ImageEnumeration::ReplyAssemblySettings m_settings;
    SendMessageQueue m_sendQueue;
    ImageEnumeration::AwaitingRequestQueue m_basicInfoQueue{m_sendQueue};
    ImageEnumeration::AwaitingRequestQueue m_imageBufferQueue{m_sendQueue};
    ImageEnumeration::NotifyQueue m_notifyQueue;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> m_metadataSends;
    bool m_senderQueues = true;
    bool m_senderThrows = false;
    std::unique_ptr<ImageEnumeration::ReplyFactoryTable> m_table;
    ByteReplySource m_source;
};

// A command holding a request of the given type, for the awaiting queues.
inline std::unique_ptr<SendMessageCommand> Request(std::uint8_t type, std::uint32_t imageId)
{
    std::unique_ptr<std::uint8_t[]> message = AllocateMessage(20);
    std::memset(message.get(), 0, 20);
    WriteCommonHeader(message.get(), 0x67, type, 20, 20);
    MessageWire::PutU32(message.get() + 16, imageId);
    return MakeSendMessageCommand(L"test request", std::move(message));
}

} // namespace ImageEnumTest
} // namespace Vyx
} // namespace Ovrel
