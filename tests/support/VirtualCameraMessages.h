// The camera's side of the message layer for tests: the 16-byte message header, the two common messages,
// and a channel handler that cuts a channel's Data stream into messages and answers unknown ones.
//
// Usage:
//
//     auto handler = std::make_shared<MessageChannelHandler>();
//     handler->SetMessageFunction([](const ChannelContext& context, const ReceivedMessage& message) {
//         if (message.header.messageClass != 0x66 || message.header.messageType != 0x02)
//             return false;                                    // not handled: CommonError 0x01000001
//         context.Send(reply.data(), reply.size());
//         return true;
//     });
//     camera.SetChannelHandler(2, 0, handler);
//     ...
//     ASSERT_TRUE(handler->WaitFor([](const MessageJournal& j) { return j.commonErrors.size() == 1; }, 5s));
//
// The encoder and decoder here are written from the message tables and share nothing with the host's
// classes. Messages from the host are untrusted like any peer's: a header whose sizes are inconsistent
// or beyond kMaxMessageSize breaks the stream (recorded, later bytes ignored until the channel reopens).
#pragma once

#include "VirtualCamera.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr uint32_t kMessageSyncWord = 0x44332211u;
constexpr std::size_t kCommonMessageHeaderLength = 16;
// The largest message the camera side takes from the host: a data block of 16 MiB with its header.
constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024 + 4096;

// Message classes.
constexpr uint8_t kClassCommon = 0x01;
constexpr uint8_t kClassEnumeration = 0x64;
constexpr uint8_t kClassDeviceControl = 0x66;
constexpr uint8_t kClassImageEnumeration = 0x67;
constexpr uint8_t kClassDevelopment = 0xFF;

// Types of class 1.
constexpr uint8_t kTypeEnableEvents = 0x01;
constexpr uint8_t kTypeCommonError = 0xFF;
constexpr uint32_t kErrorUnknownMessage = 0x01000001u;

constexpr std::size_t kEnableEventsLength = 20;
constexpr std::size_t kCommonErrorHeaderLength = 28;

struct MessageHeader {
    uint32_t syncWord = kMessageSyncWord;
    uint8_t messageClass = 0;
    uint8_t messageType = 0;
    uint16_t headerSize = uint16_t(kCommonMessageHeaderLength);
    uint32_t messageSize = uint32_t(kCommonMessageHeaderLength);
    uint32_t reserved = 0;
};

// Exactly 16 bytes.
void EncodeMessageHeader(const MessageHeader& header, uint8_t* out);
// The common header of a message of the class and type, with the sizes given, into out's 16 bytes.
void EncodeMessageHeader(uint8_t messageClass, uint8_t messageType, uint16_t headerSize, uint32_t messageSize,
                         uint8_t* out);
MessageHeader DecodeMessageHeader(const uint8_t* bytes);
// Sets the messageSize of the header at the front of message (at least 16 bytes) to the message's length.
void SetMessageSize(std::vector<uint8_t>& message);

// A whole message: the common header, headerFields (the kind's fields after the common 16 bytes), then
// body. headerSize is 16 + headerFields.size(), messageSize headerSize + body.size().
std::vector<uint8_t> BuildMessage(uint8_t messageClass, uint8_t messageType, const std::vector<uint8_t>& headerFields,
                                  const std::vector<uint8_t>& body = {});

std::vector<uint8_t> EncodeEnableEvents(bool enable);
// The 28-byte header, then the text (errorStringSize its length, offset 28).
std::vector<uint8_t> EncodeCommonError(uint32_t errorId, uint8_t sourceClass, uint8_t sourceType,
                                       const std::string& text = std::string());

// The messages one after the other, as the Data stream carries them.
std::vector<uint8_t> JoinMessages(const std::vector<std::vector<uint8_t>>& messages);
// Sends the messages as one Data stream on the channel, in packets of at most maxPayload bytes (0: the
// host's maximum); nothing for no bytes.
LinkResult SendMessageStream(VirtualCamera& camera, uint8_t channel, uint8_t subChannel,
                             const std::vector<std::vector<uint8_t>>& messages, std::size_t maxPayload = 0);

struct CommonErrorMessage {
    uint32_t errorId = 0;
    uint8_t sourceClass = 0;
    uint8_t sourceType = 0;
    uint16_t errorStringSize = 0;
    uint16_t errorStringOffset = 0;
    std::string text;
};

// False when the bytes are not a whole CommonError whose text lies inside the message.
bool DecodeCommonError(const std::vector<uint8_t>& message, CommonErrorMessage& out);

// Cuts a byte stream into whole messages.
class MessageStream {
public:
    // Appends bytes and moves every message now complete into complete. After a header whose
    // headerSize is below 16, whose messageSize is below its headerSize, or whose messageSize is above
    // kMaxMessageSize, the stream is broken and takes nothing more.
    void Append(const uint8_t* data, std::size_t size, std::vector<std::vector<uint8_t>>& complete);
    bool IsBroken() const { return m_broken; }
    std::size_t Pending() const { return m_pending.size(); }
    void Reset();

private:
    std::vector<uint8_t> m_pending;
    bool m_broken = false;
};

struct ReceivedMessage {
    MessageHeader header;
    std::vector<uint8_t> bytes; // the whole message
};

// What a message handler saw and did.
struct MessageJournal {
    std::vector<ReceivedMessage> received;         // every message from the host, in order
    std::vector<CommonErrorMessage> commonErrors;  // CommonErrors from the host
    std::vector<bool> enableEvents;                // EnableEvents values from the host, in order
    std::size_t unknownAnswered = 0;               // messages answered with CommonError 0x01000001
    std::size_t brokenStreams = 0;                 // streams broken by a malformed header
    std::size_t opens = 0;
    std::size_t closes = 0;

    bool EventsEnabled() const { return !enableEvents.empty() && enableEvents.back(); }
};

// A channel handler that speaks messages. Class 1 messages are recorded (EnableEvents, CommonError);
// every other message goes to HandleMessage, and one that is not handled is answered with a CommonError
// 0x01000001 naming its class and type. Each open starts a new stream.
//
// Threads: the On... hooks run on the camera's pipe thread; the other members on any thread.
class MessageChannelHandler : public ChannelHandler {
public:
    using MessageFunction = std::function<bool(const ChannelContext& context, const ReceivedMessage& message)>;

    MessageChannelHandler() = default;

    void OnOpened(const ChannelContext& context) override;
    void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override;
    void OnClosed(const ChannelContext& context) override;

    // Handles messages the handler itself does not (called after HandleMessage declines). True: handled.
    void SetMessageFunction(MessageFunction function);
    // Off: received messages are no longer kept in the journal (long streams; default on).
    void SetRecordReceived(bool record);

    MessageJournal Snapshot() const;
    // Waits until condition (called under the handler's lock; it must not call the handler) is true.
    bool WaitFor(const std::function<bool(const MessageJournal&)>& condition, std::chrono::milliseconds timeout) const;

protected:
    // Messages of classes other than 1, on the pipe thread, without the handler's lock. True: handled.
    virtual bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message);

    // Runs change under the handler's lock and wakes the waiters.
    void Record(const std::function<void(MessageJournal&)>& change);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    MessageJournal m_journal;
    MessageFunction m_function;
    bool m_recordReceived = true;
    MessageStream m_stream; // used on the pipe thread only
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
