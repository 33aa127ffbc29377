// The live-view agent of channel 5: caches what the camera reports about its live view, starts, pauses
// and stops it, receives the live view files on 5.2 and adapts their format and quality.
#pragma once

#include "BufferPool.h"
#include "VyxAgent.h"
#include "VyxAllocator.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxDataTransfer.h"
#include "VyxDataTransfer.h"
#include "VyxLiveViewAdaptation.h"
#include "VyxLiveViewProtocol.h"
#include "VyxMessage.h"
#include "VyxTransport.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalString.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace LiveView {

// One value the camera reports, with the time since it last arrived. The arrived event says that a
// reply came since the channels last closed; the changed event that the value changed since the
// notify thread last looked. The age runs in u32 milliseconds, so it stays right across the wrap of
// the tick count's low 32 bits.
//
// Threads: any thread. The value, the age and the events' decisions are guarded by GetMutex(); the
// events themselves may be waited for and reset without it.
template <class T>
class CachedReply {
public:
    using TickFunction = u32 (*)();

    // The low 32 bits of the steady millisecond clock.
    static u32 SteadyTick() { return static_cast<u32>(Platform::GetTickCountMs()); }

    // tick is the clock of the age (tests pass their own).
    explicit CachedReply(TickFunction tick = &SteadyTick) : m_tick(tick) {}

    CachedReply(const CachedReply&) = delete;
    CachedReply& operator=(const CachedReply&) = delete;

    Platform::Mutex_Cpp& GetMutex() { return m_mutex; }
    Platform::EventCondition_Cpp& GetChangedEvent() { return m_changedEvent; }
    Platform::EventCondition_Cpp& GetArrivedEvent() { return m_arrivedEvent; }

    // The value; the caller holds the mutex.
    T& Value() { return m_value; }

    // A reply arrived (the caller holds the mutex): the age starts again from 0 and the arrived event
    // is set.
    void MarkArrived()
    {
        m_running = true;
        m_accumulatedMs = 0;
        m_startTick = m_tick();
        m_arrivedEvent.Set();
    }

    // now - start + accumulated while running, else accumulated, in u32 arithmetic. The caller holds
    // the mutex.
    u32 GetAgeMs() const { return m_running ? u32(m_tick() - m_startTick + m_accumulatedMs) : m_accumulatedMs; }

    // A reply with this value arrived: marks the arrival and, when the value differs from the one held,
    // stores it and sets the changed event. True when it changed. Takes the mutex.
    bool StoreReply(const T& value)
    {
        Platform::ScopedLock lock(m_mutex);
        MarkArrived();
        if (value == m_value)
            return false;
        m_value = value;
        m_changedEvent.Set();
        return true;
    }

    // When the changed event is set: resets it and copies the value, under the mutex. True when it was
    // set. Takes the mutex.
    bool TakeChange(T& copy)
    {
        if (!m_changedEvent.IsSet())
            return false;
        Platform::ScopedLock lock(m_mutex);
        m_changedEvent.Reset();
        copy = m_value;
        return true;
    }

    // What a read needs: the value, whether a reply arrived since the last close, and its age. Takes
    // the mutex.
    struct Snapshot {
        T m_value;
        bool m_arrived;
        u32 m_ageMs;
    };
    Snapshot Read()
    {
        Platform::ScopedLock lock(m_mutex);
        return Snapshot{m_value, m_arrivedEvent.IsSet(), GetAgeMs()};
    }

private:
    Platform::Mutex_Cpp m_mutex;
    Platform::EventCondition_Cpp m_changedEvent;
    Platform::EventCondition_Cpp m_arrivedEvent;
    TickFunction m_tick;
    u32 m_accumulatedMs = 0;
    u32 m_startTick = 0;
    bool m_running = false;
    T m_value{};
};

} // namespace LiveView

// The durations of the live-view agent, with the product's defaults.
struct LiveViewAgentSettings {
    // A cached reply younger than this is answered from the cache.
    u32 m_cachedReplyAgeMs = 1000;
    // A read with no reply cached waits this long for one.
    u32 m_cachedReplyWaitMs = 1000;
    // Every request waits this long for sub-channel 5.1 to be open.
    u32 m_channelOpenWaitMs = 500;
    // GetTime waits this long for the camera's time.
    u32 m_timeWaitMs = 100;
    // Control messages are ignored for this long after a stop request.
    u32 m_ignoreWindowMs = 500;
    // StartLiveView waits this long for the control thread's opening requests.
    u32 m_controlReadyWaitMs = 1000;
    // The control thread's wait for the other threads before it opens the channels, in slices.
    u32 m_idleSliceMs = 100;
    // One slice of waiting for a thread to stop; each slice that ends without it is logged.
    u32 m_stopSliceMs = Transport::kThreadStopSliceMs;
    ChannelTimeouts m_channel;
    // The clock of the cached replies' age (tests pass their own).
    u32 (*m_tickMs)() = &LiveView::CachedReply<u32>::SteadyTick;
};

// Threads: every operation on application threads (the camera object's callers) except
// LiveViewImageArrived, which the owner calls from inside its image receiver on the delivery thread.
// The agent runs "Vyx ch5 ctrl" (opens the channels, sends the opening requests, runs the transfer
// cycle), "Vyx ch5 dlvr" (the only caller of the image receiver), "Vyx ch5 ntfy" (the only caller of
// the notify receiver), "Vyx ch5 send" (the only writer of 5.1) and "Vyx ch5 rcv1" / "Vyx ch5 rcv2"
// (the readers of 5.1 and 5.2). Receivers must neither stop the agent nor replace themselves.
class LiveViewAgent : public Universal::ErrorDispatcher, public BaseDataAgent, private LiveView::IAdaptationHost {
public:
    template <class T>
    using CachedReply = LiveView::CachedReply<T>;

    enum EnumNotify : u32 {
        kLiveViewNotify_StateChange = 1,         // payload: the EnumLiveViewState in the pointer
        kLiveViewNotify_CapabilitiesChange = 2,  // payload: const LiveView::Capabilities*
        kLiveViewNotify_ConfigurationChange = 3  // payload: const LiveView::Configuration*
    };
    // Called on the notify thread; the payload is valid during the call only.
    using NotifyReceiver = Universal::FunctionPointer2<void, EnumNotify, const void*>;
    // Called on the delivery thread with each finished live view file.
    using ImageReceiver = std::function<void(ImageReceivePackage&)>;

    // The receiver settings of channel 5: exact buffers, a DataBegin or a message of another object
    // aborting the current one, the camera's DataAbort leading to abort, no DataError or CommonError
    // for messages it does not know, payloads read whole.
    static DataReceiverSettings GetDataReceiverSettings();

    // Both channels initialised (their threads start), versions 1.0 to 1.2 offered on 5.1 and 1.0 on
    // 5.2; no thread of the agent runs yet. The transports must outlive the agent; the allocator is
    // shared with the pool, so that a frame kept after the agent went keeps its memory.
    LiveViewAgent(std::shared_ptr<IAllocator<unsigned char>> allocator, ChannelTransport& messageTransport,
                  ChannelTransport& dataTransport, const LiveViewAgentSettings& settings = LiveViewAgentSettings());
    // Stop, then frees everything.
    ~LiveViewAgent() override;

    // On the agent, the message channel and the data channel.
    void SetErrorCallback(const Universal::ErrorCallback& callback) override;
    using Universal::ErrorDispatcher::SetErrorCallback;

    // Probes 5.1 on the caller's thread and starts the six threads; nothing while all six run. A
    // refusal of the channel is thrown (after Stop); any other failed probe returns with nothing started.
    void Start();
    // Closes the channels and joins the six threads. Not from the agent's threads or receivers.
    void Stop();
    // All six threads were created and none was joined since (a thread that gave up still counts).
    bool AreThreadsRunning();

    void SetImageReceiver(ImageReceiver receiver);
    void SetNotifyReceiver(const NotifyReceiver& receiver);

    // Cached-reply reads: the cache when a reply arrived and is young; else the request goes out and a
    // stale cache is answered at once, no cache is waited for. Throw 0x006500CA with the operation's
    // text when none comes, and the requests' errors.
    LiveView::Capabilities GetCapabilities();
    bool IsWhiteBalancePointSupported();
    LiveView::Configuration GetConfiguration();
    LiveView::EnumLiveViewState GetState();

    // Stores and sends a changed configuration (nothing before a configuration arrived, nothing for an
    // equal one). The cache keeps the new value even when sending fails.
    void SetConfiguration(const LiveView::Configuration& configuration);
    // The cached configuration with this format. Makes sure a configuration arrived first (asking the
    // camera without any lock held), then reads and writes it as one step under its lock.
    void SetFormat(u32 format);
    // Switches the automatic format and quality control (resetOnly: only forgets its statistics).
    void SetAutoFormat(bool enable, bool resetOnly);
    // The cached configuration with this compression quality, clamped into the camera's limits;
    // 0x015E001D under protocol 1.1 or lower.
    void SetCompressionQuality(u32 quality);
    // One frame's figures for the automatic control. Delivery thread (inside the image receiver).
    void LiveViewImageArrived(u32 compressionStatistic, u32 sizeBeyondHeader, u32 imageSize, bool compressed);

    void StartLiveView();
    // Errors of the request are logged and swallowed.
    void StopLiveView();
    void PauseLiveView();
    // The camera's time; false (and 0) when it does not answer within the time wait.
    bool GetTime(u32& time);
    bool SetWhiteBalancePoint(const LiveView::WhiteBalancePoint& point);

    // The requests: false, nothing queued, while the send thread does not run. 0x0065006B when 5.1
    // does not open within the channel wait, 0x015E001D without a negotiated version.
    bool SendGetCapabilities();
    bool SendGetConfiguration();
    bool SendSetConfiguration(const LiveView::Configuration& configuration);
    bool SendGetControl();
    bool SendSetControl(u32 control);
    bool SendGetTime();
    bool SendSetWhiteBalancePoint(const LiveView::WhiteBalancePoint& point);

    // The receiving side of 5.2 (its state, for diagnostics and tests).
    DataTransferReceiver& GetReceiver() { return m_receiver; }

private:
    using ThreadBody = void (LiveViewAgent::*)(Platform::Thread_Cpp&, void*);

    // IAdaptationHost.
    ProtocolVersion GetNegotiatedVersion() override;
    LiveView::Capabilities GetCachedCapabilities() override;
    bool IsAutoFormatOn() override;

    template <class T>
    T ReadCached(CachedReply<T>& cache, bool (LiveViewAgent::*request)(), const wchar_t* failureText);
    // The version of 5.1 as far as the decoders care (1.0, 1.1 or 1.2), without throwing.
    ProtocolVersion GetDecodingVersion() const;
    void WaitForMessageChannelOpen();
    bool QueueRequest(const std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)>& build);
    // Waits (without the configuration's lock) until a configuration arrived.
    void EnsureConfiguration();
    void SetConfigurationLocked(const LiveView::Configuration& configuration);
    bool IsIgnoringControlMessages();
    // Opens (from now, for the set window) or closes the window in which the camera's control reports
    // are ignored.
    void SetIgnoreWindow(bool active);

    void CreateThread(Platform::Thread_Cpp& thread, ThreadBody body, void* param);
    void CloseChannels();
    void RequestThreadsStop();
    void ResetState();
    bool OpenChannels(Platform::BaseEventCondition& stopEvent);
    bool WaitForOpenEvent(Platform::Thread_Cpp& thread, Platform::EventCondition_Cpp& waitingEvent);
    void ReportThreadError(const Universal::UniversalError& error);

    void ControlThreadBody(Platform::Thread_Cpp& thread, void* param);
    void DeliveryThreadBody(Platform::Thread_Cpp& thread, void* param);
    void NotifyThreadBody(Platform::Thread_Cpp& thread, void* param);
    void SendThreadBody(Platform::Thread_Cpp& thread, void* param);
    void ReceiveThreadBody(Platform::Thread_Cpp& thread, void* param);
    void ReadMessages(Platform::Thread_Cpp& thread, Channel& channel, const Transport::AbortObjects& abortObjects);
    void CallNotifyReceiver(EnumNotify code, const void* payload);
    void Deliver(ImageReceivePackage& package);

    // The handlers of the received messages; false when a read ended early.
    bool HandleLiveViewMessage(const CommonMessageHeader& header, Channel& channel,
                               const Transport::AbortObjects& abortObjects);
    bool HandleCapabilitiesMessage(const CommonMessageHeader& header, Channel& channel,
                                   const Transport::AbortObjects& abortObjects);
    bool HandleConfigMessage(const CommonMessageHeader& header, Channel& channel,
                             const Transport::AbortObjects& abortObjects);
    bool HandleControlMessage(const CommonMessageHeader& header, Channel& channel,
                              const Transport::AbortObjects& abortObjects);
    bool HandleTimeMessage(const CommonMessageHeader& header, Channel& channel,
                           const Transport::AbortObjects& abortObjects);
    bool HandleCommonErrorMessage(const CommonMessageHeader& header, Channel& channel,
                                  const Transport::AbortObjects& abortObjects);
    bool HandleUnknownMessage(const CommonMessageHeader& header, Channel& channel,
                              const Transport::AbortObjects& abortObjects);
    // Reads a report's header into bytes (layoutSize, zero presets) and skips the rest of the message.
    bool ReceiveReport(const CommonMessageHeader& header, Channel& channel,
                       const Transport::AbortObjects& abortObjects, u8* bytes, u32 layoutSize, u32 minHeaderSize);

    const LiveViewAgentSettings m_settings;

    Platform::Mutex_Cpp m_imageReceiverMutex;
    ImageReceiver m_imageReceiver; // under m_imageReceiverMutex
    Platform::Mutex_Cpp m_notifyReceiverMutex;
    NotifyReceiver m_notifyReceiver; // under m_notifyReceiverMutex

    Platform::Thread_Cpp m_controlThread;
    Platform::Thread_Cpp m_deliveryThread;
    Platform::Thread_Cpp m_notifyThread;
    Platform::Thread_Cpp m_sendThread;
    Platform::Thread_Cpp m_receive1Thread;
    Platform::Thread_Cpp m_receive2Thread;

    Platform::EventCondition_Cpp m_openEvent;
    Platform::EventCondition_Cpp m_closedEvent;
    Platform::EventCondition_Cpp m_sendWaitingEvent;
    Platform::EventCondition_Cpp m_receive1WaitingEvent;
    Platform::EventCondition_Cpp m_receive2WaitingEvent;
    Platform::EventCondition_Cpp m_controlReadyEvent;

    BufferPool m_pool;
    ImageReceiveQueue m_deliveryQueue;
    SendMessageQueue m_sendQueue;

    CachedReply<LiveView::Capabilities> m_capabilities;
    CachedReply<LiveView::Configuration> m_configuration;
    CachedReply<u32> m_time;
    CachedReply<u32> m_controlState; // LiveView::EnumLiveViewState

    // The configuration the camera held before the host's unconfirmed changes, then each configuration
    // the host sent that the camera has not confirmed yet, oldest first (under the configuration's
    // lock). The camera answers each request in turn; an answer that reports one of these older
    // states is no change of the camera's.
    std::deque<LiveView::Configuration> m_unconfirmed;

    DataTransferReceiver m_receiver;
    LiveView::LiveViewAdaptation m_adaptation;

    // Control messages that arrive right after a stop request are the camera's answers to what came
    // before it: they are ignored for a while (system clock, nanoseconds).
    std::mutex m_ignoreWindowMutex;
    bool m_ignoreWindowActive = false;  // under m_ignoreWindowMutex
    s64 m_ignoreWindowStartNs = 0;
    u64 m_ignoreWindowLengthMs = 0;
};

} // namespace Vyx
} // namespace Ovrel
