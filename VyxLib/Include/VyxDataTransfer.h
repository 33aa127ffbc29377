// The data-transfer sub-protocol shared by the data channels (1, 4 and 5): its messages, the host's
// writers, the receiving side of one data object at a time, and the finished object as it travels up.
#pragma once

#include "BufferPool.h"
#include "VyxChannel.h"
#include "VyxMessage.h"
#include "VyxProtocolVersion.h"
#include "VyxTransport.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalString.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Ovrel {
namespace Vyx {

// The receiving state of one data object on a data channel.
enum DataState : u32 {
    kDataState_Idle = 0,
    kDataState_Begin = 1,
    kDataState_Transfer = 2,
    kDataState_End = 3,
    kDataState_Abort = 4,
};

// "idle", "begin", "transfer", "end", "abort"; any other value "unknown".
const wchar_t* GetDataStateText(u32 state);

// One finished data object. A value: copying it copies the name and retains the pool buffer once
// more; the buffer returns to its pool when the last BufferPtr on it goes, which may be long after
// delivery (and after the camera closed) when the application keeps the image.
//
// fileName is the camera's name for the object (the detail string of its DataBegin), read up to its
// first NUL within the bytes the camera sent. It is text for the application to show or to choose a
// file name from; the library never uses it as a path.
struct ImageReceivePackage {
    u32 dataId = 0;       // the dataId of the transfer
    std::string fileName; // the camera's name for the object (narrow text, UTF-8)
    BufferPtr buffer;     // the pool buffer holding the bytes from offset 0
    u32 size = 0;         // number of valid bytes (the transfer's received size)
};

// A data agent's queue of finished packages waiting for its delivery thread: oldest first, unbounded
// (the pool's buffers bound it). The not-empty event is set exactly while it holds a package. Any
// thread.
class ImageReceiveQueue {
public:
    ImageReceiveQueue() = default;
    ImageReceiveQueue(const ImageReceiveQueue&) = delete;
    ImageReceiveQueue& operator=(const ImageReceiveQueue&) = delete;

    void Push(ImageReceivePackage package);
    // Moves the oldest package into out; false when there is none.
    bool Pop(ImageReceivePackage& out);
    void Clear();
    std::size_t GetCount() const;
    Platform::EventCondition_Cpp& GetNotEmptyEvent() { return m_notEmptyEvent; }

private:
    mutable Platform::Mutex_Cpp m_mutex;
    Platform::EventCondition_Cpp m_notEmptyEvent;
    std::deque<ImageReceivePackage> m_packages; // under m_mutex
};

// ---------------------------------------------------------------------------------------------
// Messages of class kMessageClass_DataTransfer

constexpr u8 kDataTransferType_DataBegin = 0x01;
constexpr u8 kDataTransferType_DataEnd = 0x02;
constexpr u8 kDataTransferType_DataAbort = 0x03;
constexpr u8 kDataTransferType_DataBlock = 0x04;
constexpr u8 kDataTransferType_DataSeek = 0x05;
constexpr u8 kDataTransferType_DataBeginAck = 0x81;
constexpr u8 kDataTransferType_DataEndAck = 0x82;
constexpr u8 kDataTransferType_DataError = 0xFF;

constexpr HeaderSizeRow kDataBeginHeaderSizes[] = {{1, 0, 56}};
constexpr HeaderSizeRow kDataEndHeaderSizes[] = {{1, 0, 32}};
constexpr HeaderSizeRow kDataAbortHeaderSizes[] = {{1, 0, 24}};
constexpr HeaderSizeRow kDataBlockHeaderSizes[] = {{1, 0, 36}};
constexpr HeaderSizeRow kDataSeekHeaderSizes[] = {{1, 0, 32}};
constexpr HeaderSizeRow kDataBeginAckHeaderSizes[] = {{1, 0, 24}};
constexpr HeaderSizeRow kDataEndAckHeaderSizes[] = {{1, 0, 24}};
constexpr HeaderSizeRow kDataErrorHeaderSizes[] = {{1, 0, 32}};

// Error ids a receiver sends in DataError (class 2 in the high byte).
constexpr u32 kDataError_InvalidState = 0x02000002;
constexpr u32 kDataError_UnknownDataId = 0x02000003;
constexpr u32 kDataError_InvalidBlockSize = 0x02000004;
constexpr u32 kDataError_SeekOutOfRange = 0x02000005;
constexpr u32 kDataError_SizeMismatch = 0x02000006;

// The block size the host announces in its own DataBegin.
constexpr u32 kDataTransferHostMaxBlockSize = 16777216;
// A transferTimeout or blockTimeout without limit.
constexpr u32 kDataTransferNoTimeout = 0xFFFFFFFFu;

// The fields of one received class-2 message, as far as its header reaches; a field the sender's
// header does not reach keeps the default given here. The text of DataBegin and DataError and the
// payload of DataBlock follow the header and are read separately.
struct DataTransferFields {
    u32 dataType = 0;                                // DataBegin
    u32 dataId = 0;                                  // every kind
    u64 maxDataSize = 0;                             // DataBegin
    u32 maxBlockSize = 0;                            // DataBegin
    u32 transferTimeout = kDataTransferNoTimeout;    // DataBegin
    u16 stringSize = 0;                              // DataBegin detailStringSize, DataError errorStringSize
    u16 stringOffset = 0;                            // DataBegin detailStringOffset, DataError errorStringOffset
    u32 blockTimeout = kDataTransferNoTimeout;       // DataBlock
    u32 blockSize = 0;                               // DataBlock
    u64 size = 0;                                    // DataEnd endSize, DataSeek offset
    u32 errorId = 0;                                 // DataError
    u8 sourceClass = 0;                              // DataError
    u8 sourceType = 0;                               // DataError
};

// Encoding and decoding of the class-2 headers, free of any channel: the fixed size of each kind (0 for
// a type that is none), the header bytes preset with the defaults, and the fields of header bytes.
// Pure functions; any thread.
namespace DataTransferCodec {

// The header size of the newest version of the kind; 0 for an unknown type.
u32 GetHeaderSize(u8 type);
// Writes the defaults (zeros; DataBegin: no time limit, no text at 56; DataBlock: no time limit;
// DataError: no text at 32) into the kind's header bytes after the common header. bytes holds
// GetHeaderSize(type) bytes.
void PresetHeader(u8 type, u8* bytes);
// The fields of a header of the kind; bytes holds GetHeaderSize(type) bytes.
DataTransferFields DecodeHeader(u8 type, const u8* bytes);
// The text in size bytes: up to its first NUL, never beyond the bytes given.
std::string TakeText(const char* bytes, std::size_t size);
// "DataBegin", ..., "DataError"; "unknown" for another type.
const wchar_t* GetTypeName(u8 type);

// The whole messages the host writes (message size = header size + text or payload). headerSize is
// the kind's size for the negotiated version; a smaller one than the fields need is a defect of the
// caller (internal error). The encoders throw std::bad_alloc when memory runs out.
std::unique_ptr<u8[]> EncodeDataBegin(u16 headerSize, u32 dataId, u32 dataType, u64 maxDataSize, u32 maxBlockSize,
                                      const char* name);
std::unique_ptr<u8[]> EncodeDataBlock(u16 headerSize, u32 dataId, const void* data, u32 size);
std::unique_ptr<u8[]> EncodeDataEnd(u16 headerSize, u32 dataId, u64 endSize);
// DataAbort, DataBeginAck or DataEndAck.
std::unique_ptr<u8[]> EncodeDataIdMessage(u8 type, u16 headerSize, u32 dataId);
std::unique_ptr<u8[]> EncodeDataError(u16 headerSize, u32 dataId, u32 errorId, const CommonMessageHeader& about);

} // namespace DataTransferCodec

// Reads the rest of a class-2 header whose common header has just been read into fields (the
// defaults first), then checks nothing else. Returns the channel's result; an unknown type reads
// nothing and answers kIoResult_Success with the defaults. Receive thread of the channel.
Platform::EnumIoResult ReceiveDataTransferHeader(const CommonMessageHeader& header, Channel& channel,
                                                 const Transport::AbortObjects& abortObjects,
                                                 DataTransferFields& fields);

// The host's writers of class-2 messages, for every data channel: each builds one message for the
// version its sink gives and hands it to the sink's queue. Nothing is queued (false) while the sink
// says sending is not allowed (the send thread does not run) or gives no version (the sub-channel is
// not open); a negotiated major version of 0 throws ModuleError 0x015E001D "Vyx feature not
// supported!". The sink's functions may throw (a channel that waits for its open and then gives up).
//
// Threads: any thread; the sink's functions are called on the calling thread.
class DataTransferWriter {
public:
    struct Sink {
        // The send thread runs, so that a queued message will be written.
        std::function<bool()> sendAllowed;
        // The version to build with; none queues nothing.
        std::function<std::optional<ProtocolVersion>()> version;
        // Takes the message (the agent's send queue).
        std::function<void(std::unique_ptr<SendMessageCommand>)> enqueue;
        // Drops every queued message (a reset of the transfer state).
        std::function<void()> clear;
        // Queues a CommonError about a message (SendMessageQueue::SendCommonError).
        std::function<void(u32 errorId, const CommonMessageHeader& about, ProtocolVersion version)> commonError;
    };

    // A sink on the queue, with the version negotiated on versionChannel (none while it is not open).
    // The queue and the channel must outlive the sink.
    static Sink QueueSink(SendMessageQueue& queue, Channel& versionChannel, std::function<bool()> sendAllowed);

    explicit DataTransferWriter(Sink sink);

    bool SendDataBegin(u32 dataId, u32 dataType, u64 maxDataSize, u32 maxBlockSize, const char* name);
    bool SendDataBlock(u32 dataId, const void* data, u32 size);
    bool SendDataEnd(u32 dataId, u64 endSize);
    bool SendDataBeginAck(u32 dataId);
    bool SendDataEndAck(u32 dataId);
    bool SendDataAbort(u32 dataId);
    // About the message whose header is given (its class and type), without text.
    bool SendDataError(u32 dataId, u32 errorId, const CommonMessageHeader& about);
    // A CommonError about a message of an unknown class or type.
    bool SendCommonError(u32 errorId, const CommonMessageHeader& about);
    // The sink's clear.
    void ClearQueued();

private:
    std::optional<ProtocolVersion> VersionToSend();
    bool Queue(std::unique_ptr<u8[]> message, const Universal::STR_NoThrow<wchar_t>& description);

    const Sink m_sink;
};

// ---------------------------------------------------------------------------------------------
// The receiving side

// The receiver's record of the current object, guarded by the data-state lock.
struct DataTransferContext {
    u32 dataId = 0xFFFFFFFFu;
    u32 maxSize = 0;      // maxDataSize, which must fit 32 bits
    u32 position = 0;     // where the next block is written
    u32 receivedSize = 0; // highest end position written so far
    BufferPtr buffer;     // the pool buffer receiving the bytes
    std::string detailName;
    u32 acknowledgedTick = 0; // ms ticks (low 32 bits)
    u32 rawBeginTick = 0;
    u32 rawEndTick = 0;
    u32 endTick = 0;
    bool rawTiming = false;

    void Reset();
};

// Where the channels' receivers differ. The defaults are channel 4's.
struct DataReceiverSettings {
    // Starts every log and error text ("Vyx ch4" gives "Vyx ch4 data begin msg ...").
    std::wstring logPrefix = L"Vyx ch4";
    // The pool buffer asked for an object: at least 1.5 times its max size and at least this; exact:
    // the max size itself.
    bool exactBufferSize = false;
    u32 minimumBufferSize = 104857600;
    // A DataBegin during a transfer also aborts the transfer under way (else only a DataBegin naming
    // the current object does).
    bool beginDuringTransferAbortsCurrent = false;
    // A block, seek or end naming another object also aborts the current one.
    bool unknownIdAbortsCurrent = false;
    // The sender's DataAbort of the current object leads to abort, keeping the buffer until the next
    // DataBegin (else to idle, context reset); with this, a DataAbort in abort changes nothing.
    bool senderAbortLeadsToAbort = false;
    // A DataAbort naming another object is answered with DataError kDataError_UnknownDataId (else
    // only logged).
    bool answerUnknownAbortWithError = true;
    // An unknown type of class 2 is answered with CommonError kCommonError_UnknownMessage.
    bool answerUnknownTypeWithCommonError = true;
    // A block's payload is read in pieces of at most this many bytes, each reported to onChunk; 0 reads
    // it whole.
    u32 payloadPieceBytes = 1048576;
    // Blocks above this size run the raw timing.
    u32 rawTimingBlockBytes = 131071;
};

// What the owning agent adds to the receiver. Every hook may be empty. Those marked "under the lock"
// run with the data-state lock held (the agent may take its status lock and delivery queue inside it,
// never the other way round) and must not wait for another thread.
struct DataReceiverHooks {
    // Whether the host takes objects now (channel 4: its enable flag; channel 5: live view running).
    // Empty: always. Under the lock.
    std::function<bool()> isTransferEnabled;
    // A DataBegin was accepted, before the state goes to begin; the context holds its id, size and
    // name. Under the lock.
    std::function<void(const DataTransferContext& context)> onAccepted;
    // A block of the current object is about to be read (state transfer). Under the lock.
    std::function<void(u32 blockSize)> onBlock;
    // One piece of a payload has been read into the buffer. Not under the lock.
    std::function<void(u32 bytes)> onChunk;
    // A DataEnd arrived, before it is judged. Under the lock.
    std::function<void(u64 endSize)> onDataEnd;
    // The finished object, before the state goes to idle and DataEndAck is queued; the context still
    // holds its ticks. Under the lock.
    std::function<void(ImageReceivePackage package, const DataTransferContext& context)> onPackage;
    // The context is about to be reset (an aborted, cancelled or finished object, or a reset). Under
    // the lock.
    std::function<void()> onContextReset;
    // ResetTransferState, before the state goes to idle: drop what belongs to one opening of the
    // channel (the camera's reported status). Under the lock.
    std::function<void()> onResetTransferState;
};

// The receiving side of one data channel: the handlers of the class-2 messages, the control thread's
// cycle from announcement to acknowledged end, and the state and context they share under the
// data-state lock. The channel's agent owns it with the pool, the send queue and the threads.
//
// Threads: HandleDataTransferMessage on the receive threads (one per sub-channel, both may call it);
// RunTransferCycle on the control thread, which is the pool's only caller; AbortCurrentTransfer,
// ResetTransferState and the accessors from any thread. The hooks run on the thread that calls.
class DataTransferReceiver {
public:
    // The pool and the writer's sink objects must outlive the receiver.
    DataTransferReceiver(const DataReceiverSettings& settings, DataReceiverHooks hooks, BufferPool& pool,
                         DataTransferWriter::Sink writerSink);

    DataTransferReceiver(const DataTransferReceiver&) = delete;
    DataTransferReceiver& operator=(const DataTransferReceiver&) = delete;

    // One class-2 message whose common header has just been read (sizes checked: header size >= 16,
    // message size >= header size): reads all of it and acts. False when a read or skip ended early.
    // A length beyond the message throws ModuleError 0x00650003; protocol rejections throw nothing.
    bool HandleDataTransferMessage(const CommonMessageHeader& header, Channel& channel,
                                   const Transport::AbortObjects& abortObjects);

    // The control thread's cycle: waits for an announced object, takes a pool buffer, acknowledges,
    // waits for its end, hands the package on and acknowledges the end, over and over. Returns when
    // one of leaveObjects (the stop and closing events) is set.
    void RunTransferCycle(const Transport::AbortObjects& leaveObjects);

    // Unless idle or abort: state abort and DataAbort of the current object.
    void AbortCurrentTransfer();
    // onResetTransferState, state idle, context reset, the writer's queue cleared.
    void ResetTransferState();

    DataState GetState() const { return m_state.load(); }
    // Set by every change of state.
    Platform::EventCondition_Cpp& GetDataStateEvent() { return m_dataStateEvent; }
    // The data-state lock (recursive), for an agent's own decisions on the context.
    Platform::Mutex_Cpp& GetLock() { return m_lock; }
    // The context; only under the lock.
    const DataTransferContext& GetContext() const { return m_context; }
    DataTransferWriter& GetWriter() { return m_writer; }

    // The pool request for an object of maxSize bytes: max(1.5 * maxSize, minimum) cut to 32 bits
    // (at most 0xFFFFFFFF), or maxSize itself with exactBufferSize.
    static u32 GetBufferRequest(const DataReceiverSettings& settings, u32 maxSize);

private:
    void SetState(DataState state);
    void ResetContext();
    void Reject(const DataTransferFields& fields, u32 errorId, const CommonMessageHeader& header);

    bool ReceiveDataBegin(const CommonMessageHeader& header, Channel& channel,
                          const Transport::AbortObjects& abortObjects, const DataTransferFields& fields);
    bool ReceiveDataBlock(const CommonMessageHeader& header, Channel& channel,
                          const Transport::AbortObjects& abortObjects, const DataTransferFields& fields);
    void ReceiveDataSeek(const CommonMessageHeader& header, const DataTransferFields& fields);
    void ReceiveDataEnd(const CommonMessageHeader& header, const DataTransferFields& fields);
    void ReceiveDataAbort(const CommonMessageHeader& header, const DataTransferFields& fields);
    bool ReceiveDataError(const CommonMessageHeader& header, Channel& channel,
                          const Transport::AbortObjects& abortObjects, const DataTransferFields& fields);
    bool ReceiveUnknown(const CommonMessageHeader& header, Channel& channel,
                        const Transport::AbortObjects& abortObjects);
    // Reads the payload into the buffer at position; false when a read ended early.
    bool ReadPayload(Channel& channel, const Transport::AbortObjects& abortObjects, u8* destination, u32 size);

    const DataReceiverSettings m_settings;
    const DataReceiverHooks m_hooks;
    BufferPool& m_pool;
    DataTransferWriter m_writer;

    mutable Platform::Mutex_Cpp m_lock; // the data-state lock
    Platform::EventCondition_Cpp m_dataStateEvent;
    std::atomic<DataState> m_state{kDataState_Idle}; // written under m_lock
    DataTransferContext m_context;                   // under m_lock
};

} // namespace Vyx
} // namespace Ovrel
