// The camera's side of the message layer for tests: message header and common messages, field by field
// and little-endian, and the handler that cuts a channel's stream into messages.
#include "VirtualCameraMessages.h"

#include "CameraBytes.h"

#include <algorithm>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Converts message headers between structs and 16 raw bytes, builds whole messages on top of that,
// and takes the host's stream apart again. Bytes from the host enter at OnData, where
// MessageStream holds them until a message is complete; each message is then journaled and either
// handled or answered with a CommonError. The journal, the message function and the recording flag
// are shared between threads under m_mutex, while m_stream has no lock. Record is the path for
// journal changes, so that WaitFor wakes after each one.
void EncodeMessageHeader(const MessageHeader& header, uint8_t* out)
{
    Put32(out, header.syncWord);
    out[4] = header.messageClass;
    out[5] = header.messageType;
    Put16(out + 6, header.headerSize);
    Put32(out + 8, header.messageSize);
    Put32(out + 12, header.reserved);
}

void EncodeMessageHeader(uint8_t messageClass, uint8_t messageType, uint16_t headerSize, uint32_t messageSize,
                         uint8_t* out)
{
    MessageHeader header;
    header.messageClass = messageClass;
    header.messageType = messageType;
    header.headerSize = headerSize;
    header.messageSize = messageSize;
    EncodeMessageHeader(header, out);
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

void SetMessageSize(std::vector<uint8_t>& message)
{
    Put32(message.data() + 8, uint32_t(message.size()));
}

std::vector<uint8_t> BuildMessage(uint8_t messageClass, uint8_t messageType, const std::vector<uint8_t>& headerFields,
                                  const std::vector<uint8_t>& body)
{
    // The sum has to fit 16 bits, so headerFields may hold at most 65519 bytes. EnableEvents
    // passes 4 field bytes and no body, which gives headerSize 20 and messageSize 20.
    const uint16_t headerSize = uint16_t(kCommonMessageHeaderLength + headerFields.size());
    std::vector<uint8_t> bytes(kCommonMessageHeaderLength);
    EncodeMessageHeader(messageClass, messageType, headerSize, uint32_t(headerSize + body.size()), bytes.data());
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
    // Holds the 12 bytes between the common header and offset 28, so indexes here are 16 lower
    // than in the message: fields[4] is message byte 20, where DecodeCommonError reads
    // sourceClass. Bytes not set below stay zero. The text length is stored in 16 bits, so text
    // may have at most 65535 bytes.
    std::vector<uint8_t> fields(kCommonErrorHeaderLength - kCommonMessageHeaderLength, 0);
    Put32(fields.data(), errorId);
    fields[4] = sourceClass;
    fields[5] = sourceType;
    Put16(fields.data() + 8, uint16_t(text.size()));
    Put16(fields.data() + 10, uint16_t(kCommonErrorHeaderLength));
    return BuildMessage(kClassCommon, kTypeCommonError, fields, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> JoinMessages(const std::vector<std::vector<uint8_t>>& messages)
{
    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t>& message : messages)
        stream.insert(stream.end(), message.begin(), message.end());
    return stream;
}

LinkResult SendMessageStream(VirtualCamera& camera, uint8_t channel, uint8_t subChannel,
                             const std::vector<std::vector<uint8_t>>& messages, std::size_t maxPayload)
{
    // Joining first lets a packet end anywhere, even inside a message header; a small maxPayload
    // is the way to exercise the receiver's reassembly.
    return camera.SendData(channel, subChannel, JoinMessages(messages), maxPayload);
}

bool DecodeCommonError(const std::vector<uint8_t>& message, CommonErrorMessage& out)
{
    // Must come before any read: it guarantees that the header and the fixed fields up to byte 27
    // are present.
    if (message.size() < kCommonErrorHeaderLength)
        return false;
    const MessageHeader header = DecodeMessageHeader(message.data());
    // headerSize may exceed 28, which leaves room for extra header fields, but messageSize must
    // equal the vector's length exactly.
    if (header.messageClass != kClassCommon || header.messageType != kTypeCommonError ||
        header.headerSize < kCommonErrorHeaderLength || header.messageSize != message.size())
        return false;
    const uint8_t* p = message.data();
    out.errorId = Get32(p + 16);
    out.sourceClass = p[20];
    out.sourceType = p[21];
    out.errorStringSize = Get16(p + 24);
    out.errorStringOffset = Get16(p + 26);
    // Computed as size_t so that two large 16-bit values cannot wrap. In a 33-byte message with
    // offset 28, a size of 5 ends at 33 and passes, while a size of 6 ends at 34 and fails.
    const std::size_t end = std::size_t(out.errorStringOffset) + out.errorStringSize;
    // The offset is checked only when there is text. By this point out is already partly written,
    // so callers may use it only after a true result.
    if (out.errorStringSize != 0 && (out.errorStringOffset < header.headerSize || end > message.size()))
        return false;
    out.text.assign(p + out.errorStringOffset, p + (out.errorStringSize != 0 ? end : out.errorStringOffset));
    return true;
}

void MessageStream::Append(const uint8_t* data, std::size_t size, std::vector<std::vector<uint8_t>>& complete)
{
    // Once a header's sizes cannot be believed, the start of the next message is unknown, so
    // nothing more is taken until Reset.
    if (m_broken)
        return;
    m_pending.insert(m_pending.end(), data, data + size);
    std::size_t offset = 0;
    // With 50 bytes pending that start with messages of 20 and 28 bytes, offset moves to 20 and
    // then 48; the 2 bytes left are too few for a header and wait for the next call.
    while (m_pending.size() - offset >= kCommonMessageHeaderLength) {
        const MessageHeader header = DecodeMessageHeader(m_pending.data() + offset);
        // These limits also make the loop end: an accepted messageSize is at least 16, so offset
        // advances on each pass. Messages cut before a bad header stay in complete and are still
        // processed by OnData.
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
    // Erasing once after the loop avoids shifting the remaining bytes for every message.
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
    // Drops any partial message and the broken state, so bytes of an earlier session cannot be
    // joined to the new one.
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
    // Remembered so that a break is counted only by the call that causes it; later data on the
    // same broken stream adds nothing. The count rises before the messages cut by that call are
    // handled.
    const bool wasBroken = m_stream.IsBroken();
    std::vector<std::vector<uint8_t>> messages;
    m_stream.Append(data, size, messages);
    if (!wasBroken && m_stream.IsBroken())
        Record([](MessageJournal& journal) { ++journal.brokenStreams; });

    for (std::vector<uint8_t>& bytes : messages) {
        ReceivedMessage message;
        // Decoded before the move below, which takes the buffer away from bytes.
        message.header = DecodeMessageHeader(bytes.data());
        message.bytes = std::move(bytes);
        // The flag is read inside the change because Record holds the lock there. A copy is
        // stored, since message is still needed for dispatch.
        Record([&](MessageJournal& journal) {
            if (m_recordReceived)
                journal.received.push_back(message);
        });

        // Class 1 never reaches HandleMessage. A class 1 message of another type, or one too short
        // or malformed to decode, falls through to the CommonError answer.
        if (message.header.messageClass == kClassCommon) {
            if (message.header.messageType == kTypeEnableEvents && message.bytes.size() >= kEnableEventsLength) {
                // Byte 16 is the first after the common header; any nonzero value counts as
                // enabled.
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
        // Sent without the lock and before the count, so a test that sees unknownAnswered rise
        // knows that Send has returned.
        context.Send(answer.data(), answer.size());
        Record([](MessageJournal& journal) { ++journal.unknownAnswered; });
    }
}

void MessageChannelHandler::SetMessageFunction(MessageFunction function)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_function = std::move(function);
}

void MessageChannelHandler::SetRecordReceived(bool record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recordReceived = record;
}

bool MessageChannelHandler::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    // The function is copied under the lock and called outside it, so it may use Snapshot or
    // SetMessageFunction without deadlocking. A call already under way finishes with the old
    // function after a replacement. With no function set the result is false, and the message is
    // answered as unknown.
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
    // The condition is tested before waiting, so a state already reached returns at once. On
    // timeout the result is the condition's value at that moment.
    return m_changed.wait_for(lock, timeout, [&] { return condition(m_journal); });
}

void MessageChannelHandler::Record(const std::function<void(MessageJournal&)>& change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Runs with the non-recursive mutex held, so change must not call Record, Snapshot or WaitFor.
    change(m_journal);
    m_changed.notify_all();
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
