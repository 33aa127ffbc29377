// The image-transfer agent on channel 4: receives the camera's captured and requested image files into
// pool buffers and hands them up as packages, with progress, transfer control and the transfer status.
#pragma once

#include "BufferPool.h"
#include "VyxAgent.h"
#include "VyxChannelTransport.h"
#include "VyxDataTransfer.h"
#include "VyxMessage.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalProgress.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Ovrel {
namespace Vyx {

// Messages of class kMessageClass_ImageTransfer (channel 4, sub-channel 4.1).
constexpr u8 kImageTransferType_GetStatus = 0x01;
constexpr u8 kImageTransferType_EnableTransfer = 0x02;
constexpr u8 kImageTransferType_SetHostStorageSize = 0x03;
constexpr u8 kImageTransferType_RequestImage = 0x04;
constexpr u8 kImageTransferType_ImageRequestReply = 0x05;
constexpr u8 kImageTransferType_TransferStatus = 0x81;

constexpr HeaderSizeRow kGetStatusHeaderSizes[] = {{1, 0, 16}};
constexpr HeaderSizeRow kEnableTransferHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kSetHostStorageSizeHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kRequestImageHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kImageRequestReplyHeaderSizes[] = {{1, 0, 32}};
constexpr HeaderSizeRow kTransferStatusHeaderSizes[] = {{1, 0, 28}};

// Start: a sub-channel did not open in time.
constexpr u32 kVyxError_SubChannelsNotOpen = 0x015E0019;

// The class-104 messages without a channel. Pure functions; any thread.
namespace ImageTransferCodec {

struct ImageRequestReply {
    u32 imageId = 0;
    u32 requestStatus = 0; // 1 = accepted
};
struct TransferStatusFields {
    u32 pendingImages = 0;
    u32 storageMB = 0;
    bool enabled = false;
};

// bytes hold the kind's full header (32 / 28 bytes), fields beyond the sender's header preset to 0.
ImageRequestReply DecodeImageRequestReply(const u8* bytes);
TransferStatusFields DecodeTransferStatus(const u8* bytes);
// GetStatus (no value), EnableTransfer (0 or 1), SetHostStorageSize (MB), RequestImage (image id).
std::unique_ptr<u8[]> EncodeRequest(u8 type, u16 headerSize, u32 value);

} // namespace ImageTransferCodec

// The durations of the agent; the defaults are the product's.
struct ImageTransferAgentSettings {
    u32 m_subChannelOpenWaitMs = 1000; // Start waits this long for each sub-channel to open
    u32 m_idleWaitSliceMs = 100;       // the control thread's slices while the workers become idle
    u32 m_requestImageReplyMs = 2000;  // RequestImage waits this long for its reply
    u32 m_stopSliceMs = Transport::kThreadStopSliceMs;
    u32 m_allocationRetryMs = BufferPool::kDefaultAllocationRetryMs;
    ChannelTimeouts m_channel;
};

// Receives image files on channel 4 over sub-channels 4.1 (the host's messages) and 4.2 (the
// camera's data; both are read and either carries any message), with six threads: "Vyx ch4 ctrl"
// opens the sub-channels and drives each transfer, "Vyx ch4 send" writes the queued messages on 4.1,
// "Vyx ch4 rcv1" and "Vyx ch4 rcv2" read and dispatch, "Vyx ch4 dlvr" hands packages to the image
// receiver and drives progress, "Vyx ch4 ntfy" reports status changes.
//
// Threads: the public operations from the camera's (application) threads; the image receiver runs
// on the delivery thread under the image-receiver mutex, the notify receiver on the notify thread,
// the progress receiver on the thread that moved the task (delivery or control thread, under the
// data-state lock). None of the receivers may call Start, Stop or SetImageReceiver of this agent.
// The setters and queries never throw for a closed sub-channel: they store, answer from the cache or
// answer false.
class ImageTransferAgent : public Universal::ErrorDispatcher,
                           public Universal::ProgressProvider,
                           public BaseDataAgent {
public:
    enum EnumNotify { kTransferNotify_StatusChange = 1 };

    // The payload of kTransferNotify_StatusChange and the result of GetTransferStatus.
    struct TransferStatus {
        bool enabled = false;   // the camera has transfer on
        u32 hostStorage = 0;    // the storage the camera works with, in MB
        u32 pendingImages = 0;  // received but not delivered, plus waiting in the camera
    };

    using NotifyReceiver = Universal::FunctionPointer2<void, EnumNotify, const void*>;
    using ImageReceiver = std::function<void(ImageReceivePackage&)>;
    using ProgressReceiver = std::function<void(const Universal::ProgressTask&)>;

    // The allocator is shared with the pool's state, so packages kept after the agent went stay
    // valid. The transports must outlive the agent. Initialises both sub-channels (their threads
    // start) and offers version 1.0 on each.
    ImageTransferAgent(std::shared_ptr<IAllocator<unsigned char>> allocator, ChannelTransport& messageTransport,
                       ChannelTransport& dataTransport,
                       const ImageTransferAgentSettings& settings = ImageTransferAgentSettings());
    // Stop.
    ~ImageTransferAgent() override;

    // On the agent and on both sub-channels.
    void SetErrorCallback(const Universal::ErrorCallback& callback) override;
    using Universal::ErrorDispatcher::SetErrorCallback;
    // Keeps a copy (none for a null one), unless it is the very object already held.
    void SetNotifyReceiver(const NotifyReceiver& receiver);
    // Stops the agent, then replaces the receiver; the agent stays stopped.
    void SetImageReceiver(ImageReceiver receiver);
    // The callback of the "Image transfer" progress tasks.
    void SetProgressReceiver(ProgressReceiver receiver);

    // Probes 4.1 on the calling thread (a refusal is thrown; another failure returns quietly with
    // nothing started), starts the threads and waits for both sub-channels to open (else ModuleError
    // 0x015E0019). Nothing while all six threads run, also when they have given up but are not joined.
    void Start();
    // Sets every thread's stop event, closes the sub-channels and joins the threads.
    void Stop();
    bool AreThreadsRunning();
    // The host's enable flag is set and all six threads run.
    bool IsTransferActive();

    // Store the host value and queue its message (each time); the control thread sends both again
    // after every opening of the sub-channels.
    void SetTransferEnabled(bool enabled);
    void SetHostStorageSize(u32 megabytes);
    // Asks the camera for a stored image: true when the camera's reply for this image id accepted
    // it within the reply time; false at once without a send thread or an open sub-channel.
    bool RequestImage(u32 imageId);
    // Queue GetStatus, then answer from the cache.
    TransferStatus GetTransferStatus();
    u32 GetHostStorageSize();
    u32 GetPendingImageCount();

    // The receiver, for diagnostics and tests.
    DataState GetDataState() const { return m_receiver.GetState(); }

private:
    void CreateThread(Platform::Thread_Cpp& thread, void (ImageTransferAgent::*body)(Platform::Thread_Cpp&, void*),
                      void* param = nullptr);
    bool IsSendThreadRunning() { return m_sendThread.IsRunning(); }
    void TearDown();
    void RequestWorkersStop();
    bool OpenSubChannels(Platform::Thread_Cpp& thread);
    bool WaitUntilReceiving(Platform::EventCondition_Cpp& idleEvent, Platform::Thread_Cpp& thread);
    void Report(const Universal::UniversalError& error);

    void ControlThreadBody(Platform::Thread_Cpp& thread, void* param);
    void SendThreadBody(Platform::Thread_Cpp& thread, void* param);
    void ReceiveThreadBody(Platform::Thread_Cpp& thread, void* param);
    void DeliveryThreadBody(Platform::Thread_Cpp& thread, void* param);
    void NotifyThreadBody(Platform::Thread_Cpp& thread, void* param);

    void ReadMessages(Channel& channel, Platform::Thread_Cpp& thread, const Transport::AbortObjects& abortObjects);
    bool HandleImageTransferMessage(const CommonMessageHeader& header, Channel& channel,
                                    const Transport::AbortObjects& abortObjects);
    bool ReceiveTransferStatus(const CommonMessageHeader& header, Channel& channel,
                               const Transport::AbortObjects& abortObjects);
    bool ReceiveImageRequestReply(const CommonMessageHeader& header, Channel& channel,
                                  const Transport::AbortObjects& abortObjects);
    bool ReceiveCommonError(const CommonMessageHeader& header, Channel& channel,
                            const Transport::AbortObjects& abortObjects);
    bool ReceiveUnknown(const CommonMessageHeader& header, Channel& channel, const Transport::AbortObjects& abortObjects);

    // The class-104 writers: nothing while the send thread does not run or 4.1 is not open.
    bool QueueRequest(u8 type, u32 value, const Universal::STR_NoThrow<wchar_t>& description);
    bool SendGetStatus();

    // The receiver's hooks (data-state lock held but for OnChunk).
    DataReceiverHooks MakeHooks();
    void OnAccepted(const DataTransferContext& context);
    void OnBlock(u32 blockSize);
    void OnChunk(u32 bytes);
    void OnDataEnd(u64 endSize);
    void OnPackage(ImageReceivePackage package);
    void DiscardTask();
    void OnResetTransferState();

    void Deliver(ImageReceivePackage& package);
    void DeliveredOne();
    void NotifyReceiverCall(EnumNotify kind, const void* payload);
    TransferStatus Snapshot();

    const ImageTransferAgentSettings m_settings;
    Channel& m_messageChannel;
    Channel& m_dataChannel;

    Platform::Thread_Cpp m_controlThread;
    Platform::Thread_Cpp m_deliveryThread;
    Platform::Thread_Cpp m_notifyThread;
    Platform::Thread_Cpp m_sendThread;
    Platform::Thread_Cpp m_receiveThread1;
    Platform::Thread_Cpp m_receiveThread2;

    Platform::EventCondition_Cpp m_receivingEvent; // both sub-channels open for the workers
    Platform::EventCondition_Cpp m_closingEvent;   // the sub-channels are being closed or are closed
    Platform::EventCondition_Cpp m_sendIdleEvent;
    Platform::EventCondition_Cpp m_receive1IdleEvent;
    Platform::EventCondition_Cpp m_receive2IdleEvent;

    Platform::Mutex_Cpp m_imageReceiverMutex;
    ImageReceiver m_imageReceiver; // under m_imageReceiverMutex
    Platform::Mutex_Cpp m_notifyReceiverMutex;
    std::unique_ptr<NotifyReceiver> m_notifyReceiver; // under m_notifyReceiverMutex

    SendMessageQueue m_sendQueue;
    BufferPool m_pool;
    ImageReceiveQueue m_deliveryQueue;

    // Progress: the provider goes after the tasks. The tasks and the estimate are under the
    // data-state lock.
    Universal::ProgressProvider m_progressProvider;
    u32 m_remainderEstimate = 1511102;
    std::atomic<u32> m_lastChunk{0};
    Platform::EventCondition_Cpp m_chunkEvent;
    Platform::EventCondition_Cpp m_transferBegunEvent;
    Platform::EventCondition_Cpp m_taskFinishedEvent;
    std::unique_ptr<Universal::ProgressTask> m_task;
    std::unique_ptr<Universal::ProgressTask> m_finishedTask;

    // Status, under m_statusLock.
    Platform::Mutex_Cpp m_statusLock;
    Platform::EventCondition_Cpp m_statusChangedEvent;
    bool m_hostEnabled = false;
    u32 m_hostStorageMB = 0;
    u32 m_receivedNotDelivered = 0;
    bool m_cameraEnabled = false;
    u32 m_cameraStorageMB = 0;
    u32 m_cameraPending = 0;

    // Replies to RequestImage, for the ids calls wait for.
    std::mutex m_replyMutex;
    std::condition_variable m_replyChanged;
    std::deque<ImageTransferCodec::ImageRequestReply> m_replies; // under m_replyMutex
    std::map<u32, u32> m_waitingRequests;                        // image id -> calls waiting

    DataTransferReceiver m_receiver;
};

} // namespace Vyx
} // namespace Ovrel
