// The camera's side of the message layer for tests: message header and common messages, field by field
// and little-endian, and the handler that cuts a channel's stream into messages.
#include "VirtualCameraMessages.h"

#include <algorithm>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

void EncodeMessageHeader(const MessageHeader& header, uint8_t* out)
{
    Put32(out, header.syncWord);
    out[4] = header.messageClass;
    out[5] = header.messageType;
    Put16(out + 6, header.headerSize);
    Put32(out + 8, header.messageSize);
    Put32(out + 12, header.reserved);
}

MessageHeader DecodeMessageHeader(const uint8_t* bytes)
{
    MessageHeader header;
    header.syncWord = Get32(bytes);
    header.messageClass = bytes[4];
    header.messageType = bytes[5];
    header.headerSize = Get16(bytes + 6);
    header.messageSize = Get32(bytes + 8);
    header.reserved = Get32(bytes + 12);
    return header;
}

std::vector<uint8_t> BuildMessage(uint8_t messageClass, uint8_t messageType, const std::vector<uint8_t>& headerFields,
                                  const std::vector<uint8_t>& body)
{
    MessageHeader header;
    header.messageClass = messageClass;
    header.messageType = messageType;
    header.headerSize = uint16_t(kCommonMessageHeaderLength + headerFields.size());
    header.messageSize = uint32_t(header.headerSize + body.size());
    std::vector<uint8_t> bytes(kCommonMessageHeaderLength);
    EncodeMessageHeader(header, bytes.data());
    bytes.insert(bytes.end(), headerFields.begin(), headerFields.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::vector<uint8_t> EncodeEnableEvents(bool enable)
{
    return BuildMessage(kClassCommon, kTypeEnableEvents, {uint8_t(enable ? 1 : 0), 0, 0, 0});
}

std::vector<uint8_t> EncodeCommonError(uint32_t errorId, uint8_t sourceClass, uint8_t sourceType, const std::string& text)
{
    std::vector<uint8_t> fields(kCommonErrorHeaderLength - kCommonMessageHeaderLength, 0);
    Put32(fields.data(), errorId);
    fields[4] = sourceClass;
    fields[5] = sourceType;
    Put16(fields.data() + 8, uint16_t(text.size()));
    Put16(fields.data() + 10, uint16_t(kCommonErrorHeaderLength));
    return BuildMessage(kClassCommon, kTypeCommonError, fields, std::vector<uint8_t>(text.begin(), text.end()));
}

bool DecodeCommonError(const std::vector<uint8_t>& message, CommonErrorMessage& out)
{
    if (message.size() < kCommonErrorHeaderLength)
        return false;
    const MessageHeader header = DecodeMessageHeader(message.data());
    if (header.messageClass != kClassCommon || header.messageType != kTypeCommonError ||
        header.headerSize < kCommonErrorHeaderLength || header.messageSize != message.size())
        return false;
    const uint8_t* p = message.data();
    out.errorId = Get32(p + 16);
    out.sourceClass = p[20];
    out.sourceType = p[21];
    out.errorStringSize = Get16(p + 24);
    out.errorStringOffset = Get16(p + 26);
    const std::size_t end = std::size_t(out.errorStringOffset) + out.errorStringSize;
    if (out.errorStringSize != 0 && (out.errorStringOffset < header.headerSize || end > message.size()))
        return false;
    out.text.assign(p + out.errorStringOffset, p + (out.errorStringSize != 0 ? end : out.errorStringOffset));
    return true;
}

void MessageStream::Append(const uint8_t* data, std::size_t size, std::vector<std::vector<uint8_t>>& complete)
{
    if (m_broken)
        return;
    m_pending.insert(m_pending.end(), data, data + size);
    std::size_t offset = 0;
    while (m_pending.size() - offset >= kCommonMessageHeaderLength) {
        const MessageHeader header = DecodeMessageHeader(m_pending.data() + offset);
        if (header.headerSize < kCommonMessageHeaderLength || header.messageSize < header.headerSize ||
            header.messageSize > kMaxMessageSize) {
            m_broken = true;
            m_pending.clear();
            return;
        }
        if (m_pending.size() - offset < header.messageSize)
            break;
        complete.emplace_back(m_pending.begin() + std::ptrdiff_t(offset),
                              m_pending.begin() + std::ptrdiff_t(offset + header.messageSize));
        offset += header.messageSize;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(offset));
}

void MessageStream::Reset()
{
    m_pending.clear();
    m_broken = false;
}

void MessageChannelHandler::OnOpened(const ChannelContext& context)
{
    (void)context;
    m_stream.Reset();
    Record([](MessageJournal& journal) { ++journal.opens; });
}

void MessageChannelHandler::OnClosed(const ChannelContext& context)
{
    (void)context;
    m_stream.Reset();
    Record([](MessageJournal& journal) { ++journal.closes; });
}

void MessageChannelHandler::OnData(const ChannelContext& context, const uint8_t* data, std::size_t size)
{
    const bool wasBroken = m_stream.IsBroken();
    std::vector<std::vector<uint8_t>> messages;
    m_stream.Append(data, size, messages);
    if (!wasBroken && m_stream.IsBroken())
        Record([](MessageJournal& journal) { ++journal.brokenStreams; });

    for (std::vector<uint8_t>& bytes : messages) {
        ReceivedMessage message;
        message.header = DecodeMessageHeader(bytes.data());
        message.bytes = std::move(bytes);
        Record([&](MessageJournal& journal) { journal.received.push_back(message); });

        if (message.header.messageClass == kClassCommon) {
            if (message.header.messageType == kTypeEnableEvents && message.bytes.size() >= kEnableEventsLength) {
                const bool enable = message.bytes[16] != 0;
                Record([&](MessageJournal& journal) { journal.enableEvents.push_back(enable); });
                continue;
            }
            CommonErrorMessage error;
            if (message.header.messageType == kTypeCommonError && DecodeCommonError(message.bytes, error)) {
                Record([&](MessageJournal& journal) { journal.commonErrors.push_back(error); });
                continue;
            }
        } else if (HandleMessage(context, message)) {
            continue;
        }
        const std::vector<uint8_t> answer =
            EncodeCommonError(kErrorUnknownMessage, message.header.messageClass, message.header.messageType);
        context.Send(answer.data(), answer.size());
        Record([](MessageJournal& journal) { ++journal.unknownAnswered; });
    }
}

void MessageChannelHandler::SetMessageFunction(MessageFunction function)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_function = std::move(function);
}

bool MessageChannelHandler::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    MessageFunction function;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        function = m_function;
    }
    return function && function(context, message);
}

MessageJournal MessageChannelHandler::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_journal;
}

bool MessageChannelHandler::WaitFor(const std::function<bool(const MessageJournal&)>& condition,
                                    std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return condition(m_journal); });
}

void MessageChannelHandler::Record(const std::function<void(MessageJournal&)>& change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    change(m_journal);
    m_changed.notify_all();
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
