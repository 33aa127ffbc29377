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

// The durations of the programming agent, with the product's defaults.
struct ProgrammingAgentSettings {
    // One slice of waiting for a thread to stop; each slice that ends without it is logged.
    u32 m_stopSliceMs = Transport::kThreadStopSliceMs;
    ChannelTimeouts m_channel;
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
    // Under the agent mutex: the threads' stop events first, then the channel closed, the queue
    // emptied and the transfer reset; joins both threads. Not on the agent's threads.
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
    // The next upload's data id (the counter starts at 0).
    u32 NextUploadId();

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

    Universal::ProgressProvider m_firmwareProgress;
    Universal::ProgressProvider m_fileProgress;

    Platform::Mutex_Cpp m_ackMutex;
    Platform::EventCondition_Cpp m_eventGetLogAck;
    std::optional<GetLogAck> m_lastAck; // under m_ackMutex
};

} // namespace Vyx
} // namespace Ovrel
