// The message layer: the 16-byte header that begins every message, the message classes, the two
// messages every channel shares, and the send queue and header reading the message agents build on.
#pragma once

#include "VyxProtocolVersion.h"
#include "VyxTransport.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalString.h"

#include <cstddef>
#include <deque>
#include <memory>

namespace Ovrel {
namespace Vyx {

class Channel;

// Little-endian field access for message encoders and decoders. Every message is read and written
// field by field through these, never by laying a structure over the bytes.
namespace MessageWire {

inline u16 GetU16(const u8* bytes)
{
    return static_cast<u16>(bytes[0] | (static_cast<u16>(bytes[1]) << 8));
}
inline u32 GetU32(const u8* bytes)
{
    return static_cast<u32>(bytes[0]) | (static_cast<u32>(bytes[1]) << 8) |
           (static_cast<u32>(bytes[2]) << 16) | (static_cast<u32>(bytes[3]) << 24);
}
inline void PutU16(u8* bytes, u16 value)
{
    bytes[0] = static_cast<u8>(value);
    bytes[1] = static_cast<u8>(value >> 8);
}
inline void PutU32(u8* bytes, u32 value)
{
    bytes[0] = static_cast<u8>(value);
    bytes[1] = static_cast<u8>(value >> 8);
    bytes[2] = static_cast<u8>(value >> 16);
    bytes[3] = static_cast<u8>(value >> 24);
}

} // namespace MessageWire

// The class byte of the common message header.
enum EnumMessageClass : u8 {
    kMessageClass_Common = 0x01,            // every channel
    kMessageClass_DataTransfer = 0x02,      // the data channels' transfer sub-protocol
    kMessageClass_Enumeration = 0x64,       // channel 0
    kMessageClass_DeviceProgramming = 0x65, // channel 1
    kMessageClass_DeviceControl = 0x66,     // channel 2
    kMessageClass_ImageEnumeration = 0x67,  // channel 3
    kMessageClass_ImageTransfer = 0x68,     // channel 4
    kMessageClass_LiveView = 0x69,          // channel 5
    kMessageClass_Development = 0xFF        // channel 255
};

// Message types of class kMessageClass_Common.
constexpr u8 kCommonMessageType_EnableEvents = 0x01;
constexpr u8 kCommonMessageType_CommonError = 0xFF;

// The error id of a CommonError about a message whose class or type the receiver does not handle.
constexpr u32 kCommonError_UnknownMessage = 0x01000001;

// Header-size tables of the two common messages.
constexpr HeaderSizeRow kEnableEventsHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kCommonErrorHeaderSizes[] = {{1, 0, 28}};

// Field offsets of the common messages (from the start of the message).
constexpr u32 kEnableEventsOffset_Enable = 16;
constexpr u32 kCommonErrorOffset_ErrorId = 16;
constexpr u32 kCommonErrorOffset_SourceClass = 20;
constexpr u32 kCommonErrorOffset_SourceType = 21;
constexpr u32 kCommonErrorOffset_ErrorStringSize = 24;
constexpr u32 kCommonErrorOffset_ErrorStringOffset = 26;

// The 16 bytes at the start of every message, little-endian:
//   0 u32 syncWord (0x44332211; written, not checked on receipt), 4 u8 messageClass, 5 u8 messageType,
//   6 u16 messageHeaderSize (the whole fixed part, these 16 bytes included), 8 u32 messageSize (the
//   whole message), 12 u32 reserved (0).
// A value type; encoding and decoding touch exactly 16 bytes.
struct CommonMessageHeader {
    static constexpr u32 kSize = 16;
    static constexpr u32 kSyncWord = 0x44332211u;

    u32 syncWord = kSyncWord;
    u8 messageClass = 0;
    u8 messageType = 0;
    u16 messageHeaderSize = kSize;
    u32 messageSize = kSize;
    u32 reserved = 0;

    CommonMessageHeader() = default;
    CommonMessageHeader(u8 messageClassIn, u8 messageTypeIn, u16 headerSize, u32 size)
        : messageClass(messageClassIn), messageType(messageTypeIn), messageHeaderSize(headerSize),
          messageSize(size)
    {
    }

    // Writes the 16 bytes at out.
    void Encode(u8* out) const;
    // Reads the 16 bytes at bytes; nothing is checked.
    static CommonMessageHeader Decode(const u8* bytes);

    // Reads the rest of a received message's header into the caller's header bytes.
    //
    // destination holds destSize bytes: the caller's header of the kind it expects, preset with the
    // defaults of its newest version; minHeaderSize is the size of the header it expects. The 16
    // received bytes are written over the start of destination; then min(received size, destSize) - 16
    // header bytes are read behind them, and header bytes beyond destSize are read and dropped (with
    // the warning "Skipsize > 0 ..."). Bytes a shorter sender's header lacks keep the caller's defaults.
    //
    // A received messageHeaderSize below 16 is refused with ModuleError kGeneralError_InvalidData
    // (nothing is read). destSize below minHeaderSize or 16, or minHeaderSize below 16, is a defect of
    // the caller (internal error, thrown). Returns the first non-zero read result, else success; the
    // stream is out of step after a failure.
    //
    // timeoutMs bounds the whole call (each read gets what is left of it); kInfiniteTimeout, the
    // default, waits without limit. Called on the thread that reads the channel.
    static Platform::EnumIoResult ReceiveHeader(u8* destination, u32 destSize, u32 minHeaderSize,
                                                const CommonMessageHeader& received, Channel& channel,
                                                const Transport::AbortObjects& abortObjects,
                                                u32 timeoutMs = Platform::kInfiniteTimeout);
};

// Reads and drops count bytes of the channel's stream in reads of at most 1024 bytes; the first
// non-zero read result is returned. timeoutMs bounds the whole call; kInfiniteTimeout, the default,
// waits without limit. Called on the thread that reads the channel.
Platform::EnumIoResult SkipMessageBytes(u32 count, Channel& channel, const Transport::AbortObjects& abortObjects,
                                        u32 timeoutMs = Platform::kInfiniteTimeout);

// One outgoing message and its ownership: the whole message in one buffer (common header first; the
// message's messageSize bytes are sent), the function that frees that buffer, a description for the
// send log and a send time-out. Owned by exactly one place at a time (its creator, a queue, the send
// loop); the destructor frees the buffer through the deleter. A command without a message is dropped
// by the send loop.
class SendMessageCommand {
public:
    using Deleter = void (*)(u8* message);

    // Takes the buffer (may be null); deleter may be null when nothing has to be freed. The
    // description is copied (null or empty: none).
    SendMessageCommand(const wchar_t* description, Deleter deleter, u8* message,
                       u32 timeoutMs = Platform::kInfiniteTimeout);
    virtual ~SendMessageCommand();

    SendMessageCommand(const SendMessageCommand&) = delete;
    SendMessageCommand& operator=(const SendMessageCommand&) = delete;

    // Null when there is none.
    const wchar_t* GetDescription() const { return m_description.IsNull() ? nullptr : m_description.CStr(); }
    const u8* GetMessage() const { return m_message; }
    // The messageSize field of the buffer's common header; 0 without a message.
    u32 GetMessageSize() const;
    u32 GetTimeout() const { return m_timeoutMs; }

    // The deleter of buffers made with new u8[].
    static void DeleteArray(u8* message);

private:
    Universal::STR_NoThrow<wchar_t> m_description;
    Deleter m_deleter;
    u8* m_message;
    u32 m_timeoutMs;
};

// A message buffer of size zero bytes made with new u8[] (std::bad_alloc when memory runs out), and a
// command that owns such a buffer (freed with SendMessageCommand::DeleteArray).
std::unique_ptr<u8[]> AllocateMessage(u32 size);
std::unique_ptr<SendMessageCommand> MakeSendMessageCommand(const wchar_t* description, std::unique_ptr<u8[]> message,
                                                           u32 timeoutMs = Platform::kInfiniteTimeout);

// Writes a common header (sync word, class, type, header size, message size, reserved 0) at the start
// of a message buffer.
void WriteCommonHeader(u8* message, u8 messageClass, u8 messageType, u16 headerSize, u32 messageSize);

// An agent's queue of outgoing messages, first in first out, drained by the agent's one send thread.
// The empty event is set exactly while no command is queued, the not-empty event exactly while one is.
//
// Threads: Enqueue, Clear, SendCommonError and SendEnableEvents from any thread; exactly one thread
// runs RunSendLoop (or WaitNext) on a queue, and it alone writes the channel's stream.
class SendMessageQueue {
public:
    // An empty queue (empty set, not-empty reset).
    SendMessageQueue();
    // Clear.
    ~SendMessageQueue();

    SendMessageQueue(const SendMessageQueue&) = delete;
    SendMessageQueue& operator=(const SendMessageQueue&) = delete;

    // Destroys every queued command.
    void Clear();
    // Appends the command (a null command is ignored). Should appending fail for lack of memory, an
    // internal error is logged, the command is freed and a StdExceptionError is thrown.
    void Enqueue(std::unique_ptr<SendMessageCommand> command);
    // Moves the first command into slot (destroying what slot held) and answers true, waiting for one
    // while the queue is empty; answers false when one of the abort objects is set while the queue is
    // empty. A queued command is handed out even when an abort object is set.
    bool WaitNext(std::unique_ptr<SendMessageCommand>& slot, const Transport::AbortObjects& abortObjects);
    // The body of an agent's send thread: writes the queued messages in order, each whole by one
    // channel Write with its command's time-out, logging "%lssending msg: %ls". Returns 1 (aborted) when
    // an abort object ends the wait for a message, or the channel's result when a message cannot be
    // written (the command is freed). An error raised by the write is logged and passed on; a
    // std::exception becomes a StdExceptionError. logPrefix may be null.
    Platform::EnumIoResult RunSendLoop(Channel& channel, const Transport::AbortObjects& abortObjects,
                                       const wchar_t* logPrefix);

    // Queues the 28-byte CommonError with errorId about the message whose header is given (its class
    // and type), without text. ModuleError 0x015E001D "Vyx feature not supported!" when no version is
    // negotiated (major 0); nothing is queued then.
    void SendCommonError(u32 errorId, const CommonMessageHeader& about, ProtocolVersion negotiated);
    // Queues the 20-byte EnableEvents; the same version check.
    void SendEnableEvents(ProtocolVersion negotiated, bool enable);

    bool IsEmpty() const;
    std::size_t GetCount() const;
    Platform::BaseEventCondition* GetEmptyEvent() { return &m_emptyEvent; }
    Platform::BaseEventCondition* GetNotEmptyEvent() { return &m_notEmptyEvent; }

private:
    mutable Platform::Mutex_Cpp m_mutex;
    Platform::EventCondition_Cpp m_notEmptyEvent;
    Platform::EventCondition_Cpp m_emptyEvent;
    std::deque<std::unique_ptr<SendMessageCommand>> m_commands; // guarded by m_mutex
};

// The error id of module 350 for a message the negotiated protocol version does not support.
constexpr u32 kVyxError_FeatureNotSupported = 0x015E001D;

} // namespace Vyx
} // namespace Ovrel
