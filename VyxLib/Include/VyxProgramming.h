// The programming agent of channel 1.0: the camera's log download and the uploads of data, files and
// firmware, over two threads that run only while an operation has started the agent.
#pragma once

#include "VyxAgent.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxDataTransfer.h"
#include "VyxMessage.h"
#include "VyxTransport.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalProgress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {

// The device-programming messages (class kMessageClass_DeviceProgramming).
constexpr u8 kDeviceProgrammingType_GetLog = 0x01;
constexpr u8 kDeviceProgrammingType_GetLogAck = 0x81;
constexpr HeaderSizeRow kGetLogHeaderSizes[] = {{2, 0, 20}};
constexpr HeaderSizeRow kGetLogAckHeaderSizes[] = {{2, 0, 28}};
constexpr u32 kGetLogOffset_LogId = 16;
constexpr u32 kGetLogAckOffset_LogId = 16;
constexpr u32 kGetLogAckOffset_Result = 20;
constexpr u32 kGetLogAckOffset_DataId = 24;

// GetLogAck results.
constexpr u32 kGetLogResult_Ok = 0;
constexpr u32 kGetLogResult_NotExist = 1;
constexpr u32 kGetLogResult_NotAvailable = 2;

// The agent is not started, or its channel did not open for an operation.
constexpr Universal::ModuleErrorId kVyxError_ProgrammingNotStarted = 0x015E0019;

// The key that descrambles downloaded logs: byte i of a log is combined with byte i mod 8. Kept here
// once; the agent takes it from its settings and never logs it.
using LogDescrambleKey = std::array<u8, 8>;
constexpr LogDescrambleKey kDefaultLogDescrambleKey = {0x4B, 0xE2, 0x19, 0x7D, 0xA6, 0x30, 0xC8, 0x5F};

// The durations of the programming agent, with the product's defaults, and its descrambling key.
struct ProgrammingAgentSettings {
    // One slice of waiting for a thread to stop; each slice that ends without it is logged.
    u32 m_stopSliceMs = Transport::kThreadStopSliceMs;
    ChannelTimeouts m_channel;
    u32 m_getLogAckTimeoutMs = 5000;  // the camera's GetLogAck
    u32 m_dataBeginTimeoutMs = 5000;  // a log's DataBegin, from the GetLogAck on
    u32 m_waitUntilSentMs = 5000;     // the last acknowledgement of a download to leave
    u32 m_afterSentDelayMs = 10;      // once the queue is empty, for the last message's write to end
    LogDescrambleKey m_logDescrambleKey = kDefaultLogDescrambleKey;
};

// Threads: Start, Stop, IsStarted, the progress receivers, the state operations, the writers and the
// operations on the owner's threads (operations hold the agent mutex from start to end, so they,
// Start and Stop never overlap). The agent runs "Vyx ch1 send" (the only writer of the channel; it
// opens it each time the receive thread is ready) and "Vyx ch1 recv" (the only reader; its handlers
// move the data state). Neither thread takes the agent mutex. Locks, outer to inner: the agent mutex,
// the data mutex, the send queue's, the ack mutex.
class ProgrammingAgent : public Universal::ErrorDispatcher, public Universal::ProgressProvider, public BaseAgent {
public:
    // The direction of the current transfer.
    enum TransferState : u32 {
        TransferStateDisabled = 0,  // none: both directions' messages are refused
        TransferStateReceiving = 1, // a log download: the camera sends
        TransferStateSending = 2,   // an upload: the host sends
    };

    static constexpr u32 kNoDataId = 0xFFFFFFFFu;
    // Log id 2 (the diagnostics log) goes to the camera as this id.
    static constexpr u32 kDiagnosticsLogId = 2;
    static constexpr u32 kDiagnosticsLogWireId = 104;
    // A log above this size (1000 MiB) is refused.
    static constexpr u32 kMaxLogSize = 0x3E800000u;
    // Uploads go out in blocks of this size, announced as the DataBegin's maximum block size.
    static constexpr u32 kUploadBlockSize = 0x1000000u;
    // The data type of a firmware update, and the name its DataBegin carries.
    static constexpr u32 kFirmwareDataType = 102;
    static constexpr const char* kFirmwareName = ".fwr";

    // The caller's own wait objects: an operation stops waiting as soon as one of them is signalled.
    using AbortObjects = Transport::AbortObjects;

    // Where received blocks go. Shared, so that a block read under way keeps the buffer alive after
    // the operation that set it has ended and dropped its own reference.
    using Destination = std::shared_ptr<std::vector<u8>>;

    // Channel 1's record of the current data object, under the data mutex.
    struct TransferContext {
        u32 dataId = kNoDataId;
        u32 maxSize = 0;                              // announced by a received DataBegin; uploads leave it 0
        u32 position = 0;                             // where the next received block is stored
        u32 receivedSize = 0;                         // the end of the highest received block
        std::optional<std::string> detailName;        // a received DataBegin's detail string, up to its first NUL
        u32 timeLimitMs = Platform::kInfiniteTimeout; // a received DataBegin's transferTimeout
        u32 startTick = 0;                            // low 32 bits of the tick count at the reset or the DataBegin
        Destination destination;                      // set by the log download; detached while a block is read into it
    };

    // One received GetLogAck.
    struct GetLogAck {
        u32 logId = 0;
        u32 result = 0;
        u32 dataId = 0;
    };

    // Initializes the channel (its threads start) and registers versions 1.0 and 2.0; no thread of
    // the agent runs yet. The transport must outlive the agent.
    explicit ProgrammingAgent(ChannelTransport& transport,
                              const ProgrammingAgentSettings& settings = ProgrammingAgentSettings());
    // Stop, then frees everything.
    ~ProgrammingAgent() override;

    // On the agent and on its channel, so that the channel's errors reach the same owner.
    void SetErrorCallback(const Universal::ErrorCallback& callback) override;
    using Universal::ErrorDispatcher::SetErrorCallback;

    // Under the agent mutex. Nothing when both threads are running (also after they ended on their
    // own: Stop first). Otherwise Stop, probe the channel on the caller's thread and close it again,
    // then create the send and the receive thread. A probe that answers a failure returns normally
    // and leaves the agent stopped; a refusal the probe throws (authentication, connection limit) is
    // thrown after Stop. ModuleError kGeneralError_InvalidState "Vyx ch1 failed to start all
    // threads." when a thread does not run.
    void Start();
    // The threads' stop events and the channel's closed event are set before the agent mutex is
    // taken, so that an operation waiting on a silent camera ends and lets go of it; then, under the
    // agent mutex, the channel closed, the queue emptied and the transfer reset; joins both threads.
    // Not on the agent's threads.
    void Stop();
    // Both threads were created and not yet joined: true from Start until Stop, also once they ended.
    bool IsStarted();

    // Installed on the firmware / the file progress provider (uploads register their tasks there).
    void SetFirmwareProgressReceiver(std::function<void(const Universal::ProgressTask&)> receiver);
    void SetFileProgressReceiver(std::function<void(const Universal::ProgressTask&)> receiver);
    Universal::ProgressProvider& GetFirmwareProgressProvider() { return m_firmwareProgress; }
    Universal::ProgressProvider& GetFileProgressProvider() { return m_fileProgress; }

    // --- Transfer and data states (any thread; each takes the data mutex) ---
    // Log "Vyx ch1 transfer state %ls -> %ls" when the value changes.
    void SetTransferState(TransferState state);
    TransferState GetTransferState();
    // Log "Vyx ch1 data state %ls -> %ls" and set the data-state event, only when the value changes.
    void SetDataState(DataState state);
    // With resetChangeEvent the data-state event is reset first, under the data mutex, so that a
    // waiter that looks, then waits, loses no change.
    DataState GetDataState(bool resetChangeEvent = false);
    Platform::EventCondition_Cpp& GetDataStateChangeEvent() { return m_eventDataStateChange; }
    void ResetTransferContext();
    // Transfer state disabled, data state idle, context reset.
    void ResetTransferState();
    // Runs function(context) under the data mutex and answers its result.
    template <class Function>
    auto WithTransferContext(Function&& function) -> decltype(function(std::declval<TransferContext&>()))
    {
        Platform::ScopedLock lock(m_dataMutex);
        return function(m_context);
    }
    // The next upload's data id: the counter incremented, so that an agent's first upload has id 1.
    u32 NextUploadId();
    // The DataEndAck of this id came while the data state was end (the camera took the whole object).
    bool WasEndAcknowledged(u32 dataId);

    // --- Device programming ---
    // Queues a GetLog while the send thread runs (else nothing). ModuleError 0x015E001D when the
    // negotiated version is below 2.0; the channel's "not open" when it is closed.
    void SendGetLog(u32 logId);
    // Set when a GetLogAck arrives; the acknowledgement waits in a slot that the next one replaces.
    Platform::EventCondition_Cpp& GetLogAckEvent() { return m_eventGetLogAck; }
    // Takes the acknowledgement out of the slot (none when it is empty).
    std::optional<GetLogAck> TakeLastGetLogAck();

    // --- Data-transfer writers: each queues one message while the send thread runs (else nothing);
    // ModuleError 0x015E001D when the negotiated version is below 1.0. Any thread. ---
    void SendDataBegin(u32 dataId, u32 dataType, u64 maxDataSize, u32 maxBlockSize, const char* name);
    void SendDataBlock(u32 dataId, const void* data, u32 size);
    void SendDataEnd(u32 dataId, u64 endSize);
    void SendDataBeginAck(u32 dataId);
    void SendDataEndAck(u32 dataId);
    void SendDataAbort(u32 dataId);
    void SendDataError(u32 dataId, u32 errorId, const CommonMessageHeader& about);
    // Under the data mutex: a transfer neither idle nor aborted goes to abort and its DataAbort is queued.
    void AbortCurrentTransfer();

    // --- Operations on the caller's thread. Each holds the agent mutex from start to end, runs only
    // while the agent is started, and ends its waits when the channel closes, the agent is stopped
    // or one of the caller's objects is signalled. ---

    // Fetches a log (id 2 is asked for as 104) into memory, descrambled when asked. Throws on every
    // failure (ModuleError 0x015E0019 when the agent is not started or its channel does not open).
    std::vector<u8> DownloadLog(u32 logId, const AbortObjects& abortObjects, bool descramble);
    // DownloadLog, then the bytes written to the file at path (created or truncated). A null path
    // returns false before anything is sent; a file that cannot be created or written throws.
    bool DownloadLogToFile(u32 logId, const wchar_t* path, const AbortObjects& abortObjects, bool descramble);

    // Uploads the bytes as one object of dataType; the name (UTF-8 on the wire) goes with it unless
    // null or empty. Progress on the file provider. True only when the camera acknowledged the end
    // of the whole object, which also closes the channel and ends the agent's threads; false when the
    // agent is not started, the channel does not open, or the camera refused, aborted or went silent
    // (the transfer is then aborted and reset). Sizes of 4 GiB and more throw kGeneralError_InvalidSize
    // before anything is sent.
    bool UploadData(u32 dataType, const AbortObjects& abortObjects, const uint8_t* data, std::size_t size,
                    const wchar_t* name);
    // UploadData under the name ".fwr", with progress on the firmware provider.
    bool UploadFirmware(u32 dataType, const AbortObjects& abortObjects, const uint8_t* data, std::size_t size);
    bool UpdateFirmware(const AbortObjects& abortObjects, const uint8_t* data, std::size_t size);
    // The file read whole, then UploadData under its file name (the path when it has none) /
    // UploadFirmware. A null path returns false; an empty file or one of 4 GiB or more throws
    // kGeneralError_InvalidSize, a file that cannot be opened, sized or read throws.
    bool UploadFileFromPath(u32 dataType, const wchar_t* path, const AbortObjects& abortObjects);
    bool UploadFirmwareFromFile(u32 dataType, const wchar_t* path, const AbortObjects& abortObjects);
    bool UpdateFirmwareFromFile(const wchar_t* path, const AbortObjects& abortObjects);

    // Waits at most timeoutMs until the send queue is empty (true, after a short grace for the last
    // write), the send thread is asked to end or ends, the channel closes or one of the objects fires.
    bool WaitUntilSent(const AbortObjects& abortObjects, u32 timeoutMs);

    // --- What the operations wait on ---
    Platform::EventCondition_Cpp& GetChannelOpenEvent() { return m_eventChannelOpen; }
    Platform::EventCondition_Cpp& GetChannelClosedEvent() { return m_eventChannelClosed; }
    Platform::Thread_Cpp& GetSendThread() { return m_sendThread; }
    Platform::Thread_Cpp& GetReceiveThread() { return m_receiveThread; }
    // The send thread runs and has not ended or been asked to.
    bool IsSendThreadRunning();
    // Closes the channel and asks both threads to end, without waiting for them (after an upload
    // completed; either thread when it ends).
    void CloseAndStopThreads();

private:
    // What ended a wait of an operation.
    enum class Woken { Event, Caller, Channel, TimedOut };
    // Waits for the caller's objects, the channel's closing, a stop of either thread and the event.
    Woken WaitForEvent(const AbortObjects& abortObjects, Platform::BaseWaitObject& event, u32 timeoutMs);
    // Waits until the channel is open (true), or the agent is stopped, a thread ends or the caller's
    // object fires (false).
    bool WaitForChannelOpen(const AbortObjects& abortObjects);
    std::vector<u8> ReceiveLog(u32 wireId, const AbortObjects& abortObjects, bool descramble, Destination& result);
    void FailDownload(Destination& result);
    bool Upload(u32 dataType, const AbortObjects& abortObjects, const uint8_t* data, std::size_t size,
                const char* name, Universal::ProgressProvider& provider);
    bool SendObject(u32 dataId, u32 dataType, const uint8_t* data, u32 size, const char* name,
                    Universal::ProgressTask& task, const AbortObjects& abortObjects);

    void CloseChannel();
    bool OpenChannel();
    void SendThread(Platform::Thread_Cpp& thread, void* param);
    void ReceiveThread(Platform::Thread_Cpp& thread, void* param);
    void ReadMessages(Platform::Thread_Cpp& thread, const Transport::AbortObjects& abortObjects);
    void CleanUpAfterReading(Platform::Thread_Cpp& thread);
    void ReportThreadError(const Universal::UniversalError& error, Platform::Thread_Cpp& thread);
    bool ReceiveUnknownMessage(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects);
    bool ReceiveGetLogAck(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects);
    bool ReceiveCommonError(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects);
    void Queue(std::unique_ptr<SendMessageCommand> command);

    // The channel-1 end of the data-transfer sub-protocol (receive thread).
    bool HandleDataTransferMessage(const CommonMessageHeader& header, const Transport::AbortObjects& abortObjects);
    // The header's fields have been read; remaining is what follows the header.
    bool ReceiveDataBegin(const CommonMessageHeader& header, const DataTransferFields& fields, u32 remaining,
                          const Transport::AbortObjects& abortObjects);
    bool ReceiveDataBlock(const CommonMessageHeader& header, const DataTransferFields& fields, u32 remaining,
                          const Transport::AbortObjects& abortObjects);
    bool ReceiveDataError(const CommonMessageHeader& header, const DataTransferFields& fields, u32 remaining,
                          const Transport::AbortObjects& abortObjects);
    // Whole messages already read.
    void ReceiveDataEnd(const CommonMessageHeader& header, const DataTransferFields& fields);
    void ReceiveDataAbort(const CommonMessageHeader& header, const DataTransferFields& fields);
    void ReceiveDataSeek(const CommonMessageHeader& header, const DataTransferFields& fields);
    void ReceiveDataBeginAck(const CommonMessageHeader& header, const DataTransferFields& fields);
    void ReceiveDataEndAck(const CommonMessageHeader& header, const DataTransferFields& fields);
    bool IsUnknownId(u32 dataId) const;
    // What a refusal aborts besides answering DataError: the message's own id (DataAbort for it), or
    // the current transfer (AbortCurrentTransfer).
    enum Abort { kAbortTheirs, kAbortCurrent };
    // Logs the formatted error, answers DataError errorId about the message, then aborts.
    void Refuse(Abort abort, u32 dataId, u32 errorId, const CommonMessageHeader& about, const wchar_t* format, ...);

    const ProgrammingAgentSettings m_settings;

    Platform::Thread_Cpp m_sendThread;
    Platform::Thread_Cpp m_receiveThread;
    Platform::EventCondition_Cpp m_eventChannelOpen;
    Platform::EventCondition_Cpp m_eventChannelClosed;
    Platform::EventCondition_Cpp m_eventReceiverReady;
    SendMessageQueue m_sendQueue;
    DataTransferWriter m_writer; // on m_sendQueue, with the channel's version, while the send thread runs

    Platform::Mutex_Cpp m_dataMutex; // recursive; guards the two states and the context
    TransferState m_transferState = TransferStateDisabled;
    DataState m_dataState = kDataState_Idle;
    Platform::EventCondition_Cpp m_eventDataStateChange;
    TransferContext m_context;
    u32 m_uploadIdCounter = 0; // under m_dataMutex
    u32 m_endAcknowledgedId = kNoDataId; // under m_dataMutex; kept across context resets

    Universal::ProgressProvider m_firmwareProgress;
    Universal::ProgressProvider m_fileProgress;

    Platform::Mutex_Cpp m_ackMutex;
    Platform::EventCondition_Cpp m_eventGetLogAck;
    std::optional<GetLogAck> m_lastAck; // under m_ackMutex
};

} // namespace Vyx
} // namespace Ovrel
