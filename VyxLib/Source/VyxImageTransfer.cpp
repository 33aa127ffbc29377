// The image-transfer agent: its six threads, the opening and teardown of sub-channels 4.1 and 4.2,
// the receive dispatch, delivery and progress, and the class-104 control messages with the status.

#include "VyxImageTransfer.h"

#include "VyxAgentReporting.h"
#include "VyxMessageAgent.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"
#include "OvrelUniversalString.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>

namespace Ovrel {
namespace Vyx {

using MessageWire::GetU32;
using MessageWire::PutU32;
using Universal::ModuleError;

namespace {

constexpr const wchar_t* kLogPrefix = L"Vyx ch4 ";
// A block above this re-estimates the progress total.
constexpr u32 kLargeBlockBytes = 17825792;
constexpr int kProgressTaskType = 1;

// The shift gives whole MiB, and any of the low 20 bits adds one: 4194304 gives 4, 4194305 gives
// 5, 0 gives 0.
u32 MiBRoundedUp(u32 size)
{
    return (size >> 20) + ((size & 0xFFFFFu) != 0 ? 1 : 0);
}

// The number itself travels in the pointer value. Nothing is allocated, and ReceiveThreadBody
// casts it back without ever dereferencing it.
void* SubChannelParam(std::uintptr_t subChannel)
{
    return reinterpret_cast<void*>(subChannel);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The codec

namespace ImageTransferCodec {

// The fields start at offset 16, behind the common header, and end at 23, so the buffer must hold
// at least 24 bytes.
ImageRequestReply DecodeImageRequestReply(const u8* bytes)
{
    ImageRequestReply reply;
    reply.imageId = GetU32(bytes + 16);
    reply.requestStatus = GetU32(bytes + 20);
    return reply;
}

// The flag is the single byte at offset 24, where any nonzero value means enabled, so at least 25
// bytes must be readable.
TransferStatusFields DecodeTransferStatus(const u8* bytes)
{
    TransferStatusFields fields;
    fields.pendingImages = GetU32(bytes + 16);
    fields.storageMB = GetU32(bytes + 20);
    fields.enabled = bytes[24] != 0;
    return fields;
}

// Builds a request that is all header and no body, which is why headerSize is passed as both
// sizes. GetStatus needs 16 bytes, the other types 20 to fit a value at offset 16.
std::unique_ptr<u8[]> EncodeRequest(u8 type, u16 headerSize, u32 value)
{
    const u16 needed = type == kImageTransferType_GetStatus ? 16 : 20;
    if (headerSize < needed)
        OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_InvalidParameter), L"headerSize >= sizeof(message)");
    std::unique_ptr<u8[]> message = AllocateMessage(headerSize);
    // Bytes not written below go out as zero, such as the three after the EnableTransfer flag or
    // the tail of a longer header.
    std::memset(message.get(), 0, headerSize);
    WriteCommonHeader(message.get(), kMessageClass_ImageTransfer, type, headerSize, headerSize);
    if (type == kImageTransferType_EnableTransfer)
        message[16] = value != 0 ? 1 : 0;
    else if (type != kImageTransferType_GetStatus)
        PutU32(message.get() + 16, value);
    return message;
}

} // namespace ImageTransferCodec

// ---------------------------------------------------------------------------------------------
// Construction

ImageTransferAgent::ImageTransferAgent(std::shared_ptr<IAllocator<unsigned char>> allocator,
                                       ChannelTransport& messageTransport, ChannelTransport& dataTransport,
                                       const ImageTransferAgentSettings& settings)
    : Universal::ErrorDispatcher(), Universal::ProgressProvider(),
      BaseDataAgent(4, 1, 2, messageTransport, dataTransport, settings.m_channel), m_settings(settings),
      m_messageChannel(GetMessageChannel()), m_dataChannel(GetDataChannel()), m_controlThread(L"Vyx ch4 ctrl"),
      m_deliveryThread(L"Vyx ch4 dlvr"), m_notifyThread(L"Vyx ch4 ntfy"), m_sendThread(L"Vyx ch4 send"),
      m_receiveThread1(L"Vyx ch4 rcv1"), m_receiveThread2(L"Vyx ch4 rcv2"),
      m_pool(std::move(allocator), 2, 4194304, kLogPrefix, settings.m_allocationRetryMs),
      m_receiver(DataReceiverSettings(), MakeHooks(), m_pool,
                 DataTransferWriter::QueueSink(m_sendQueue, m_dataChannel, [this] { return IsSendThreadRunning(); }))
{
    // The agent begins in the closed state; OpenSubChannels clears this event only once both
    // sub-channels are open.
    m_closingEvent.Set();
    m_messageChannel.Initialize();
    m_dataChannel.Initialize();
    m_messageChannel.AddSupportedVersion(ProtocolVersion(1, 0));
    m_dataChannel.AddSupportedVersion(ProtocolVersion(1, 0));
}

ImageTransferAgent::~ImageTransferAgent()
{
    // The threads are joined before the tasks go, since the delivery thread uses both tasks.
    Stop();
    Platform::ScopedLock lock(m_receiver.GetLock());
    DiscardTask();
    m_finishedTask.reset();
}

void ImageTransferAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    Universal::ErrorDispatcher::SetErrorCallback(callback);
    m_messageChannel.SetErrorCallback(callback);
    m_dataChannel.SetErrorCallback(callback);
}

void ImageTransferAgent::SetNotifyReceiver(const NotifyReceiver& receiver)
{
    Platform::ScopedLock agentLock(GetAgentMutex());
    Platform::ScopedLock lock(m_notifyReceiverMutex);
    // Given the stored receiver itself, the reset below would destroy the object before it could
    // be copied.
    if (m_notifyReceiver && &receiver == m_notifyReceiver.get())
        return;
    m_notifyReceiver.reset();
    if (!receiver.IsNull())
        m_notifyReceiver = std::make_unique<NotifyReceiver>(receiver);
}

// Stops the agent without starting it again, so the caller has to call Start afterwards. Stop
// comes before m_imageReceiverMutex is taken because it joins the delivery thread, which needs
// that mutex in Deliver; the other order could deadlock.
void ImageTransferAgent::SetImageReceiver(ImageReceiver receiver)
{
    Platform::ScopedLock agentLock(GetAgentMutex());
    Stop();
    Platform::ScopedLock lock(m_imageReceiverMutex);
    m_imageReceiver = std::move(receiver);
}

void ImageTransferAgent::SetProgressReceiver(ProgressReceiver receiver)
{
    m_progressProvider.SetProgressCallback(Universal::ProgressFunction(std::move(receiver)));
}

void ImageTransferAgent::Report(const Universal::UniversalError& error)
{
    ReportError(error);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void ImageTransferAgent::CreateThread(Platform::Thread_Cpp& thread,
                                      void (ImageTransferAgent::*body)(Platform::Thread_Cpp&, void*), void* param)
{
    // The raw this pointer means that the thread must have ended before the agent is destroyed,
    // which the Stop in the destructor sees to.
    const Universal::MemberFunctionObject2<ImageTransferAgent, void, Platform::Thread_Cpp&, void*> function(this, body);
    thread.Create(function, param, Platform::kInfiniteTimeout);
}

// A single ended thread gives false, so Start treats a partly running agent as stopped and builds
// it up again.
bool ImageTransferAgent::AreThreadsRunning()
{
    return m_controlThread.IsRunning() && m_sendThread.IsRunning() && m_receiveThread1.IsRunning() &&
           m_receiveThread2.IsRunning() && m_deliveryThread.IsRunning() && m_notifyThread.IsRunning();
}

// Goes by what the host asked for, not by the state the camera reported in m_cameraEnabled.
bool ImageTransferAgent::IsTransferActive()
{
    Platform::ScopedLock lock(m_statusLock);
    return m_hostEnabled && AreThreadsRunning();
}

// Clears any remains of an earlier run and starts afresh. The control, send and receive threads
// come first, and both sub-channels must be open before the notify and delivery threads are
// created. Stop locks the agent mutex again, so that mutex has to be recursive.
void ImageTransferAgent::Start()
{
    Platform::ScopedLock lock(GetAgentMutex());
    if (AreThreadsRunning())
        return;
    Stop();
    // The probe on the caller's thread: a refusal is thrown to the caller, any other failure leaves
    // the agent quietly stopped.
    if (m_messageChannel.Open() != Platform::kIoResult_Success)
        return;
    // The control thread does the real opening in OpenSubChannels, so the probe gives the channel
    // back first.
    m_messageChannel.Close();

    CreateThread(m_controlThread, &ImageTransferAgent::ControlThreadBody);
    CreateThread(m_sendThread, &ImageTransferAgent::SendThreadBody);
    CreateThread(m_receiveThread1, &ImageTransferAgent::ReceiveThreadBody, SubChannelParam(1));
    CreateThread(m_receiveThread2, &ImageTransferAgent::ReceiveThreadBody, SubChannelParam(2));
    if (!m_messageChannel.WaitForOpen(m_settings.m_subChannelOpenWaitMs) ||
        !m_dataChannel.WaitForOpen(m_settings.m_subChannelOpenWaitMs))
        Universal::ThrowError(ModuleError(kVyxError_SubChannelsNotOpen,
                                          L"Vyx ch4 One of the ImageTransfer sub-channels could not open!"));
    CreateThread(m_notifyThread, &ImageTransferAgent::NotifyThreadBody);
    CreateThread(m_deliveryThread, &ImageTransferAgent::DeliveryThreadBody);
    if (!AreThreadsRunning())
        Stop();
}

void ImageTransferAgent::Stop()
{
    Platform::ScopedLock lock(GetAgentMutex());
    // The stop events go first: a worker that sees the sub-channels close under it must find its stop
    // already requested, or it takes the closing for a failure and opens them again.
    RequestWorkersStop();
    m_deliveryThread.GetStopEvent()->Set();
    m_notifyThread.GetStopEvent()->Set();
    // Closing the sub-channels and setting m_closingEvent releases workers blocked in a read or a
    // send, so that the joins below can finish.
    TearDown();
    for (Platform::Thread_Cpp* thread : {&m_sendThread, &m_receiveThread1, &m_receiveThread2, &m_controlThread,
                                         &m_deliveryThread, &m_notifyThread})
        MessageAgentCycle::JoinThread(*thread, m_settings.m_stopSliceMs);
    // Packages still queued stay for the next start: they are images the camera has handed over.
}

// The delivery and notify threads are not included: when a worker ends by itself, images already
// queued are still delivered until Stop is called.
void ImageTransferAgent::RequestWorkersStop()
{
    m_controlThread.GetStopEvent()->Set();
    m_sendThread.GetStopEvent()->Set();
    m_receiveThread1.GetStopEvent()->Set();
    m_receiveThread2.GetStopEvent()->Set();
}

// ---------------------------------------------------------------------------------------------
// Opening and teardown

void ImageTransferAgent::TearDown()
{
    // The control, send and receive threads call this as well as Stop, often several times for one
    // opening, so each step has to bear repetition. m_receivingEvent is reset first so that no
    // worker is let through to sub-channels that are closing.
    Reporting(*this, [&] {
        m_receivingEvent.Reset();
        m_closingEvent.Set();
        m_dataChannel.Close();
        m_messageChannel.Close();
        m_receiver.ResetTransferState();
    });
}

// Returns true with both sub-channels open and the workers released, or false with everything torn
// down, which ends the control thread's loop.
bool ImageTransferAgent::OpenSubChannels(Platform::Thread_Cpp& thread)
{
    TearDown();
    Platform::BaseWaitObject* idle[] = {&m_sendIdleEvent, &m_receive1IdleEvent, &m_receive2IdleEvent};
    // All three workers must be back in WaitUntilReceiving, or one could still be using the
    // previous opening when the next begins. The wait is cut into slices so that a stop request is
    // noticed.
    while (!Platform::WaitMultiple(nullptr, 3, idle, true, m_settings.m_idleWaitSliceMs)) {
        if (thread.IsStopRequested()) {
            TearDown();
            return false;
        }
    }
    m_receiver.ResetTransferState();
    try {
        // The last test catches a stop requested while the channels were being opened.
        if (!m_messageChannel.IsConnected() || !m_dataChannel.IsConnected() ||
            m_messageChannel.Open() != Platform::kIoResult_Success ||
            m_dataChannel.Open() != Platform::kIoResult_Success || thread.IsStopRequested()) {
            TearDown();
            return false;
        }
    } catch (...) {
        TearDown();
        throw;
    }
    // Cleared before m_receivingEvent is set: a worker released with the closing event still set
    // would leave its loop at once and tear down the fresh opening.
    m_closingEvent.Reset();
    m_receivingEvent.Set();
    return true;
}

// Parks a worker between openings. Its idle event tells OpenSubChannels that it has let go of the
// sub-channels. False means the worker has to end, because a stop was requested or the control
// thread, which alone calls OpenSubChannels, is stopping or gone.
bool ImageTransferAgent::WaitUntilReceiving(Platform::EventCondition_Cpp& idleEvent, Platform::Thread_Cpp& thread)
{
    idleEvent.Set();
    // Starts outside the valid range 0 to 3, so a wait that sets no index does not count as
    // receiving.
    u32 index = 0xFFFFFFFFu;
    Platform::WaitAny(&index, 4, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                      static_cast<Platform::BaseWaitObject*>(m_controlThread.GetStopEvent()),
                      static_cast<Platform::BaseWaitObject*>(&m_controlThread),
                      static_cast<Platform::BaseWaitObject*>(&m_receivingEvent));
    idleEvent.Reset();
    // Index 3 is m_receivingEvent. The stop test is repeated because both events may be set
    // together.
    return index == 3 && !thread.IsStopRequested();
}

// ---------------------------------------------------------------------------------------------
// The threads

void ImageTransferAgent::ControlThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    Reporting(*this, [&] {
        while (!thread.IsStopRequested()) {
            bool opened = false;
            try {
                opened = OpenSubChannels(thread);
            } catch (const Universal::UniversalError& error) {
                // A refusal after the probe (a connection limit reached meanwhile) is a failed open.
                Report(error);
            }
            if (!opened)
                break;
            {
                // Queueing the stored settings after each opening is how values set while closed
                // reach the camera. The lock spans reading and queueing, so a concurrent
                // SetTransferEnabled cannot get its newer value queued ahead of the older one.
                Platform::ScopedLock lock(m_statusLock);
                QueueRequest(kImageTransferType_EnableTransfer, m_hostEnabled ? 1 : 0,
                             Universal::Format(L"EnableTransfer (%u)", unsigned(m_hostEnabled ? 1 : 0)));
                QueueRequest(kImageTransferType_SetHostStorageSize, m_hostStorageMB,
                             Universal::Format(L"SetHostStorageSize (%u MB)", unsigned(m_hostStorageMB)));
            }
            Reporting(*this, [&] {
                m_receiver.RunTransferCycle({thread.GetStopEvent(), &m_closingEvent});
            });
            TearDown();
        }
    });
    TearDown();
    RequestWorkersStop();
}

// Sends from m_sendQueue over the message channel for as long as one opening lasts. When that loop
// ends, TearDown sets m_closingEvent, which takes the control and receive threads out of the same
// opening.
void ImageTransferAgent::SendThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_closingEvent};
    Reporting(*this, [&] {
        while (!thread.IsStopRequested()) {
            if (!WaitUntilReceiving(m_sendIdleEvent, thread))
                break;
            Reporting(*this, [&] {
                m_sendQueue.RunSendLoop(m_messageChannel, abortObjects, kLogPrefix);
            });
            TearDown();
        }
    });
    TearDown();
    RequestWorkersStop();
}

// Two threads share this body: param 1 selects the message channel and 2 the data channel. Each
// has its own idle event, because OpenSubChannels has to know that both have let go.
void ImageTransferAgent::ReceiveThreadBody(Platform::Thread_Cpp& thread, void* param)
{
    thread.GetStartedEvent()->Set();
    const std::uintptr_t subChannel = reinterpret_cast<std::uintptr_t>(param);
    Channel& channel = subChannel == 1 ? m_messageChannel : m_dataChannel;
    Platform::EventCondition_Cpp& idleEvent = subChannel == 1 ? m_receive1IdleEvent : m_receive2IdleEvent;
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_closingEvent};
    Reporting(*this, [&] {
        if (subChannel != 1 && subChannel != 2)
            OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_InvalidParameter),
                                       L"(subChannel == 1) || (subChannel == 2)");
        while (!thread.IsStopRequested()) {
            if (!WaitUntilReceiving(idleEvent, thread))
                break;
            ReadMessages(channel, thread, abortObjects);
            TearDown();
        }
    });
    TearDown();
    RequestWorkersStop();
}

// Reads one common header at a time and passes the message to the handler for its class. A handler
// must consume the message to its last byte, or the next read would take payload for a header. One
// that returns false ends the loop, and the caller then tears the opening down.
void ImageTransferAgent::ReadMessages(Channel& channel, Platform::Thread_Cpp& thread,
                                      const Transport::AbortObjects& abortObjects)
{
    Reporting(*this, [&] {
        while (!thread.IsStopRequested() && !m_closingEvent.IsSet()) {
            u8 bytes[CommonMessageHeader::kSize];
            u32 bytesRead = 0;
            // The read has no time limit, so on a silent channel it is the stop event or
            // m_closingEvent in abortObjects that ends it.
            if (channel.Read(bytes, CommonMessageHeader::kSize, abortObjects, &bytesRead, Platform::kInfiniteTimeout) !=
                Platform::kIoResult_Success)
                return;
            const CommonMessageHeader header = CommonMessageHeader::Decode(bytes);
            // These two checks let later code subtract the sizes without wrapping: a header size
            // of 32 with a message size of 20 would otherwise leave 4294967284 bytes to skip.
            if (header.messageHeaderSize < CommonMessageHeader::kSize)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch4 message header size too small."));
            if (header.messageSize < header.messageHeaderSize)
                Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch4 message size too small."));
            bool handled = false;
            if (header.messageClass == kMessageClass_DataTransfer)
                handled = m_receiver.HandleDataTransferMessage(header, channel, abortObjects);
            else if (header.messageClass == kMessageClass_ImageTransfer)
                handled = HandleImageTransferMessage(header, channel, abortObjects);
            else if (header.messageClass == kMessageClass_Common && header.messageType == kCommonMessageType_CommonError)
                handled = ReceiveCommonError(header, channel, abortObjects);
            else
                handled = ReceiveUnknown(header, channel, abortObjects);
            if (!handled)
                return;
        }
    });
}

// Runs the image receiver and updates the progress task outside the receive threads. The wait
// reports a single index, so each pass tests every progress event by itself.
void ImageTransferAgent::DeliveryThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    Reporting(*this, [&] {
        while (!thread.IsStopRequested()) {
            u32 index = 0xFFFFFFFFu;
            Platform::WaitAny(&index, 5, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_deliveryQueue.GetNotEmptyEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_chunkEvent),
                              static_cast<Platform::BaseWaitObject*>(&m_transferBegunEvent),
                              static_cast<Platform::BaseWaitObject*>(&m_taskFinishedEvent));
            if (index == 0 || thread.IsStopRequested())
                break;
            // The order begun, chunk, finished lets a task start before it advances and advance
            // before it is stopped when several events are waiting. Each event is reset before its
            // work, so one set meanwhile causes another pass.
            if (m_transferBegunEvent.IsSet()) {
                m_transferBegunEvent.Reset();
                Platform::ScopedLock lock(m_receiver.GetLock());
                // The transfer may have been dropped or completed since the event was set, which
                // leaves m_task empty.
                if (m_task)
                    m_task->Start();
            }
            if (m_chunkEvent.IsSet()) {
                m_chunkEvent.Reset();
                const u32 chunk = m_lastChunk.load();
                Platform::ScopedLock lock(m_receiver.GetLock());
                if (m_task)
                    m_task->SetPosition(m_task->GetPosition() + chunk, m_task->GetTotal() / 100);
            }
            if (m_taskFinishedEvent.IsSet()) {
                m_taskFinishedEvent.Reset();
                std::unique_ptr<Universal::ProgressTask> finished;
                Platform::ScopedLock lock(m_receiver.GetLock());
                finished = std::move(m_finishedTask);
                if (finished) {
                    finished->Stop(true);
                    finished.reset();
                }
            }
            ImageReceivePackage package;
            // One package per pass, so that a stop request and the progress events are looked at
            // between images. Finding none is normal, as the wake may have come from a progress
            // event.
            if (m_deliveryQueue.Pop(package))
                Deliver(package);
        }
    });
}

// An empty package, a missing receiver and a caught exception all still lead to DeliveredOne,
// matching the increment in OnPackage; otherwise the pending count would stay too high. A failed
// image is not tried again.
void ImageTransferAgent::Deliver(ImageReceivePackage& package)
{
    if (package.buffer.IsEmpty() || package.size == 0) {
        Universal::LogError(L"Vyx ch4 trying to deliver an empty image.");
        package = ImageReceivePackage();
        // The package was counted as received when it was queued; it is no longer pending.
        DeliveredOne();
        return;
    }
    Universal::LogInfo(L"Vyx ch4 delivering image (id=%u, size=%u (%u MB), filename=\"%hs\")", unsigned(package.dataId),
                       unsigned(package.size), MiBRoundedUp(package.size), package.fileName.c_str());
    {
        // Held during the callback, so the receiver cannot be replaced while it runs. m_statusLock
        // is not held, so the callback can ask for the transfer status.
        Platform::ScopedLock lock(m_imageReceiverMutex);
        if (!m_imageReceiver) {
            Universal::LogError(L"Vyx ch4 No image receiver method defined. Image discarded!");
        } else {
            try {
                m_imageReceiver(package);
            } catch (const Universal::UniversalError&) {
                Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, L"Vyx ch4 image receiver"),
                                    nullptr);
            } catch (const std::exception&) {
                Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, L"Vyx ch4 image receiver"),
                                    nullptr);
            }
        }
    }
    DeliveredOne();
    package = ImageReceivePackage();
}

void ImageTransferAgent::DeliveredOne()
{
    Platform::ScopedLock lock(m_statusLock);
    if (m_receivedNotDelivered > 0)
        --m_receivedNotDelivered;
    // Wakes the notify thread so that the notify receiver hears of the lower pending count.
    m_statusChangedEvent.Set();
}

void ImageTransferAgent::NotifyThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    while (!thread.IsStopRequested()) {
        u32 index = 0xFFFFFFFFu;
        Platform::WaitAny(&index, 2, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                          static_cast<Platform::BaseWaitObject*>(&m_statusChangedEvent));
        if (index == 0 || thread.IsStopRequested())
            break;
        Reporting(*this, [&] {
            // Reset before the snapshot, so a change during the work below sets it again and gets
            // a round of its own.
            m_statusChangedEvent.Reset();
            // The snapshot does not wait for the reply to this request; if the reply brings new
            // values, another notification follows.
            SendGetStatus();
            const TransferStatus status = Snapshot();
            NotifyReceiverCall(kTransferNotify_StatusChange, &status);
        });
    }
}

// The payload is a local variable of the caller, so the receiver may use it only during the call.
// Exceptions of the two caught kinds are logged and go no further, which keeps the notify thread
// in its loop.
void ImageTransferAgent::NotifyReceiverCall(EnumNotify kind, const void* payload)
{
    Platform::ScopedLock lock(m_notifyReceiverMutex);
    if (!m_notifyReceiver || m_notifyReceiver->IsNull())
        return;
    try {
        (*m_notifyReceiver)(kind, payload);
    } catch (const Universal::UniversalError&) {
        Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, L"Vyx ch4 notify receiver"), nullptr);
    } catch (const std::exception&) {
        Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, L"Vyx ch4 notify receiver"), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving the control messages

bool ImageTransferAgent::HandleImageTransferMessage(const CommonMessageHeader& header, Channel& channel,
                                                    const Transport::AbortObjects& abortObjects)
{
    // Only these two types are accepted here. The request types that this side sends would be
    // answered as unknown if they came in.
    switch (header.messageType) {
    case kImageTransferType_TransferStatus:
        return ReceiveTransferStatus(header, channel, abortObjects);
    case kImageTransferType_ImageRequestReply:
        return ReceiveImageRequestReply(header, channel, abortObjects);
    default:
        return ReceiveUnknown(header, channel, abortObjects);
    }
}

namespace {

// Reads a header of size bytes (preset to 0) and skips the rest of the message.
bool ReadFixedMessage(const CommonMessageHeader& header, Channel& channel, const Transport::AbortObjects& abortObjects,
                      u8* bytes, u32 size)
{
    // Bytes that the read below leaves untouched then decode as zero.
    std::memset(bytes, 0, size);
    if (CommonMessageHeader::ReceiveHeader(bytes, size, size, header, channel, abortObjects) !=
        Platform::kIoResult_Success)
        return false;
    // Cannot wrap, because ReadMessages refuses a message smaller than its header. Skipping the
    // rest leaves the channel at the start of the next message.
    const u32 rest = header.messageSize - header.messageHeaderSize;
    return rest == 0 || SkipMessageBytes(rest, channel, abortObjects) == Platform::kIoResult_Success;
}

} // namespace

bool ImageTransferAgent::ReceiveTransferStatus(const CommonMessageHeader& header, Channel& channel,
                                               const Transport::AbortObjects& abortObjects)
{
    u8 bytes[28];
    if (!ReadFixedMessage(header, channel, abortObjects, bytes, sizeof bytes))
        return false;
    const ImageTransferCodec::TransferStatusFields fields = ImageTransferCodec::DecodeTransferStatus(bytes);
    Universal::LogInfo(L"Vyx ch4 status msg (pending=%u, enabled=%u, storage=%u MB)", unsigned(fields.pendingImages),
                       unsigned(fields.enabled ? 1 : 0), unsigned(fields.storageMB));
    Platform::ScopedLock lock(m_statusLock);
    // Compared before the stored values are overwritten. The notify thread answers each signal
    // with another GetStatus, so signalling an unchanged status would keep both sides asking and
    // replying without end.
    const bool changed = fields.enabled != m_cameraEnabled || fields.storageMB != m_cameraStorageMB ||
                         fields.pendingImages != m_cameraPending;
    m_cameraEnabled = fields.enabled;
    m_cameraStorageMB = fields.storageMB;
    m_cameraPending = fields.pendingImages;
    if (changed)
        m_statusChangedEvent.Set();
    return true;
}

bool ImageTransferAgent::ReceiveImageRequestReply(const CommonMessageHeader& header, Channel& channel,
                                                  const Transport::AbortObjects& abortObjects)
{
    u8 bytes[32];
    if (!ReadFixedMessage(header, channel, abortObjects, bytes, sizeof bytes))
        return false;
    const ImageTransferCodec::ImageRequestReply reply = ImageTransferCodec::DecodeImageRequestReply(bytes);
    Universal::LogInfo(L"Vyx ch4 image request reply msg (imageId=%u, requestStatus=%u)", unsigned(reply.imageId),
                       unsigned(reply.requestStatus));
    std::lock_guard<std::mutex> lock(m_replyMutex);
    // Only a call waiting for this very image takes the reply: one that comes after its call gave up
    // must not answer the next request.
    if (m_waitingRequests.count(reply.imageId) == 0) {
        Universal::LogWarning(L"Vyx ch4 image request reply for image %u that no request waits for. Dropped.",
                              unsigned(reply.imageId));
        // The message has been read in full, so reading can go on; false would end this opening.
        return true;
    }
    m_replies.push_back(reply);
    // All waiting calls share one condition and each looks for its own image id, so all of them
    // have to be woken.
    m_replyChanged.notify_all();
    return true;
}

// The camera's error is only logged. It ends no waiting RequestImage, and the sub-channels stay
// open.
bool ImageTransferAgent::ReceiveCommonError(const CommonMessageHeader& header, Channel& channel,
                                            const Transport::AbortObjects& abortObjects)
{
    ReceivedCommonError error;
    if (!MessageAgentCycle::ReadCommonError(header, channel, abortObjects, kLogPrefix, error))
        return false;
    Universal::LogError(L"Vyx ch4 error: errorId = 0x%08x", unsigned(error.errorId));
    Universal::LogError(L"Vyx ch4 error: source class = %u type = 0x%02X", unsigned(error.sourceClass),
                        unsigned(error.sourceType));
    const std::string text = DataTransferCodec::TakeText(error.text.data(), error.text.size());
    Universal::LogError(L"Vyx ch4 error: string = \"%hs\"", text.c_str());
    return true;
}

// Reports the message back to the camera and goes on reading. Only the common header has been
// consumed so far, so everything behind it is skipped, including the rest of a longer message
// header.
bool ImageTransferAgent::ReceiveUnknown(const CommonMessageHeader& header, Channel& channel,
                                        const Transport::AbortObjects& abortObjects)
{
    Universal::LogError(L"Vyx ch4 Received unknown message: class = %u type = 0x%02X", unsigned(header.messageClass),
                        unsigned(header.messageType));
    m_receiver.GetWriter().SendCommonError(kCommonError_UnknownMessage, header);
    return SkipMessageBytes(header.messageSize - CommonMessageHeader::kSize, channel, abortObjects) ==
           Platform::kIoResult_Success;
}

// ---------------------------------------------------------------------------------------------
// The control operations

bool ImageTransferAgent::QueueRequest(u8 type, u32 value, const Universal::STR_NoThrow<wchar_t>& description)
{
    if (!IsSendThreadRunning() || !m_messageChannel.IsOpen())
        return false;
    ProtocolVersion version;
    try {
        version = m_messageChannel.GetNegotiatedVersion();
    } catch (const Universal::UniversalError&) {
        // Closed in between: the message belongs to an opening that is gone.
        return false;
    }
    if (version.GetMajor() == 0)
        Universal::ThrowError(ModuleError(kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
    const HeaderSizeRow* rows = nullptr;
    switch (type) {
    case kImageTransferType_GetStatus: rows = kGetStatusHeaderSizes; break;
    case kImageTransferType_EnableTransfer: rows = kEnableTransferHeaderSizes; break;
    case kImageTransferType_SetHostStorageSize: rows = kSetHostStorageSizeHeaderSizes; break;
    default: rows = kRequestImageHeaderSizes; break;
    }
    const std::optional<HeaderSizeRow> row = FindVersionedHeaderSize(rows, 1, version);
    // The header size follows the negotiated version, and the first row serves when no row
    // matches.
    const u16 headerSize = row ? row->m_headerSize : rows[0].m_headerSize;
    m_sendQueue.Enqueue(MakeSendMessageCommand(description.IsNull() ? nullptr : description.CStr(),
                                               ImageTransferCodec::EncodeRequest(type, headerSize, value)));
    return true;
}

bool ImageTransferAgent::SendGetStatus()
{
    return QueueRequest(kImageTransferType_GetStatus, 0, Universal::Format(L"GetStatus"));
}

// The value is stored even if nothing can be queued, and goes out after the next opening. Storing
// and queueing under one lock keeps the messages in the same order as the stored values.
void ImageTransferAgent::SetTransferEnabled(bool enabled)
{
    Platform::ScopedLock lock(m_statusLock);
    m_hostEnabled = enabled;
    QueueRequest(kImageTransferType_EnableTransfer, enabled ? 1 : 0,
                 Universal::Format(L"EnableTransfer (%u)", unsigned(enabled ? 1 : 0)));
}

void ImageTransferAgent::SetHostStorageSize(u32 megabytes)
{
    Platform::ScopedLock lock(m_statusLock);
    m_hostStorageMB = megabytes;
    QueueRequest(kImageTransferType_SetHostStorageSize, megabytes,
                 Universal::Format(L"SetHostStorageSize (%u MB)", unsigned(megabytes)));
}

// Blocks until the reply for this image arrives or m_requestImageReplyMs has passed. Only a reply
// with status 1 gives true; a refusal, a timeout and a request that could not be queued all give
// false. The reply comes in on a receive thread, so this must not be called from one.
bool ImageTransferAgent::RequestImage(u32 imageId)
{
    if (!IsSendThreadRunning())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        // Registered before the request is queued, since a fast reply would otherwise find no
        // waiting call and be dropped. It is a count because calls may overlap: two for image 7
        // make 2, the first to finish leaves 1, and the second removes the entry.
        ++m_waitingRequests[imageId];
    }
    // Taken before queueing, so time spent there counts against the wait. The steady clock is not
    // affected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.m_requestImageReplyMs);
    bool accepted = false;
    bool queued = false;
    try {
        queued = QueueRequest(kImageTransferType_RequestImage, imageId,
                              Universal::Format(L"RequestImage (imageId: %u)", unsigned(imageId)));
    } catch (...) {
        // The registration must be undone on a throw, or later replies for this image would be
        // kept with no call to take them.
        std::lock_guard<std::mutex> lock(m_replyMutex);
        if (--m_waitingRequests[imageId] == 0)
            m_waitingRequests.erase(imageId);
        throw;
    }
    std::unique_lock<std::mutex> lock(m_replyMutex);
    if (queued) {
        const auto mine = [&] {
            for (auto it = m_replies.begin(); it != m_replies.end(); ++it) {
                if (it->imageId == imageId)
                    return it;
            }
            return m_replies.end();
        };
        if (m_replyChanged.wait_until(lock, deadline, [&] { return mine() != m_replies.end(); })) {
            // The lock has been held since the wait returned, so the entry is still there. Erasing
            // it keeps it from answering a later call.
            const auto reply = mine();
            accepted = reply->requestStatus == 1;
            m_replies.erase(reply);
        }
    }
    // The lock is still held from the end of the wait, so no reply can be stored between a timeout
    // and this line.
    if (--m_waitingRequests[imageId] == 0)
        m_waitingRequests.erase(imageId);
    return accepted;
}

// Returns a copy, so the caller uses it without the lock. Pending images are those still in the
// camera plus those received but not delivered: with 3 in the camera, a completed transfer gives 1
// + 2 = 3, and its delivery 0 + 2 = 2.
ImageTransferAgent::TransferStatus ImageTransferAgent::Snapshot()
{
    Platform::ScopedLock lock(m_statusLock);
    TransferStatus status;
    status.enabled = m_cameraEnabled;
    // This is the size the camera last reported, not the requested m_hostStorageMB, and it returns
    // to 0 when the transfer state is reset.
    status.hostStorage = m_cameraStorageMB;
    status.pendingImages = m_receivedNotDelivered + m_cameraPending;
    return status;
}

// Asks the camera but does not wait for the answer, so the result is the last known state. An
// answer that differs wakes the notify thread later.
ImageTransferAgent::TransferStatus ImageTransferAgent::GetTransferStatus()
{
    SendGetStatus();
    return Snapshot();
}

u32 ImageTransferAgent::GetHostStorageSize()
{
    return GetTransferStatus().hostStorage;
}

u32 ImageTransferAgent::GetPendingImageCount()
{
    return GetTransferStatus().pendingImages;
}

// ---------------------------------------------------------------------------------------------
// The receiver's hooks

DataReceiverHooks ImageTransferAgent::MakeHooks()
{
    // Runs in the constructor's initializer list, so the hooks only capture this and touch no
    // member until they are called.
    DataReceiverHooks hooks;
    hooks.isTransferEnabled = [this] {
        Platform::ScopedLock lock(m_statusLock);
        return m_hostEnabled;
    };
    hooks.onAccepted = [this](const DataTransferContext& context) { OnAccepted(context); };
    hooks.onBlock = [this](u32 blockSize) { OnBlock(blockSize); };
    hooks.onChunk = [this](u32 bytes) { OnChunk(bytes); };
    hooks.onDataEnd = [this](u64 endSize) { OnDataEnd(endSize); };
    hooks.onPackage = [this](ImageReceivePackage package, const DataTransferContext&) { OnPackage(std::move(package)); };
    hooks.onContextReset = [this] { DiscardTask(); };
    hooks.onResetTransferState = [this] { OnResetTransferState(); };
    return hooks;
}

// Prepares the progress task for a new transfer and leaves starting it to the delivery thread. The
// task is fully set up before it goes into m_task, and its position is preset without a
// notification.
void ImageTransferAgent::OnAccepted(const DataTransferContext& context)
{
    DiscardTask();
    auto task = std::make_unique<Universal::ProgressTask>(kProgressTaskType, this);
    task->SetProvider(&m_progressProvider);
    task->SetDescription(L"Image transfer");
    const Universal::STR_NoThrow<wchar_t> detail =
        Universal::ToWideString(context.detailName.c_str(), Universal::kTextEncoding_Utf8);
    task->SetDetail(detail.IsNull() ? L"" : detail.CStr());
    task->SetTotal(context.maxSize);
    task->SetPositionNoNotify(0);
    m_task = std::move(task);
    m_transferBegunEvent.Set();
}

// Blocks of up to 17825792 bytes keep the total that OnAccepted took from maxSize.
void ImageTransferAgent::OnBlock(u32 blockSize)
{
    // Under the data-state lock, so that an abort or a reset on another thread cannot take the task
    // away meanwhile.
    if (blockSize > kLargeBlockBytes && m_task)
        m_task->SetTotal(static_cast<u32>(blockSize + m_remainderEstimate));
}

// Leaves only a size and a signal here; the delivery thread moves the task's position under the
// receiver's lock.
void ImageTransferAgent::OnChunk(u32 bytes)
{
    m_lastChunk.store(bytes);
    m_chunkEvent.Set();
}

void ImageTransferAgent::OnDataEnd(u64 endSize)
{
    if (m_task)
        m_remainderEstimate += static_cast<u32>(endSize) - static_cast<u32>(m_task->GetTotal());
}

void ImageTransferAgent::OnPackage(ImageReceivePackage package)
{
    {
        // One lock covers the counts and the push. DeliveredOne needs the same lock, so an image
        // cannot be counted as delivered before it is counted as received. Taking one off
        // m_cameraPending keeps the reported sum steady until the camera sends a new status.
        Platform::ScopedLock lock(m_statusLock);
        ++m_receivedNotDelivered;
        if (m_cameraPending > 0)
            --m_cameraPending;
        m_statusChangedEvent.Set();
        m_deliveryQueue.Push(std::move(package));
    }
    // A task still waiting for completion is discarded; this one is completed by the delivery thread.
    if (m_finishedTask)
        m_finishedTask->SetProvider(nullptr);
    // The move leaves m_task empty, so a chunk event handled late no longer changes the finished
    // task.
    m_finishedTask = std::move(m_task);
    m_taskFinishedEvent.Set();
}

// Does nothing without a task, so it can be called on each reset. The delivery thread uses m_task
// under the receiver's lock, so callers have to hold that lock.
void ImageTransferAgent::DiscardTask()
{
    if (!m_task)
        return;
    // Without a final notification.
    m_task->SetProvider(nullptr);
    m_task.reset();
}

// Forgets what the camera reported, since it belonged to the opening that has ended.
// m_receivedNotDelivered stays, because those images are still waiting for delivery on this side.
void ImageTransferAgent::OnResetTransferState()
{
    Platform::ScopedLock lock(m_statusLock);
    // Teardown can run several times for one opening, and a pass that finds nothing to clear
    // causes no further notification.
    const bool changed = m_cameraEnabled || m_cameraStorageMB != 0 || m_cameraPending != 0;
    m_cameraEnabled = false;
    m_cameraStorageMB = 0;
    m_cameraPending = 0;
    if (changed)
        m_statusChangedEvent.Set();
}

} // namespace Vyx
} // namespace Ovrel
