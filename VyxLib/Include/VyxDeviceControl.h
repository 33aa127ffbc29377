// The device-control agent of channel 2.0: loads the camera's property table, keeps it current from
// every message the camera sends, reports changes to one receiver and sends set, restore, refresh and commands.
#pragma once

#include "VyxAgent.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxDeviceControlProtocol.h"
#include "VyxDeviceControlTable.h"
#include "VyxMessage.h"
#include "VyxMessageAgent.h"
#include "VyxValue.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalFunPtr_Template.h"

#include <deque>
#include <list>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {

// The durations of the device-control agent, with the product's defaults.
struct DeviceControlAgentSettings {
    // Start waits this long for every property of the first list to be complete.
    u32 m_descriptorWaitMs = 5000;
    // One slice of waiting for a thread to stop; each slice that ends without it is logged.
    u32 m_stopSliceMs = Transport::kThreadStopSliceMs;
    ChannelTimeouts m_channel;
};

// Threads: Start, Stop, SetNotifyReceiver, the property operations and the requests on the owner's
// threads. The agent runs "Vyx ch2 send" (the only writer of the channel; it opens and closes it),
// "Vyx ch2 recv" (the only reader; it applies what the camera sends to the table) and "Vyx ch2 ntfy"
// (the only caller of the receiver, with the receiver lock and no other agent lock held, so the
// receiver may read properties and send requests, but must neither Stop the agent nor replace itself).
// Requests never wait for the camera's answer: the outcome arrives as notifications.
class DeviceControlAgent : public Universal::ErrorDispatcher,
                           public BaseAgent,
                           private DeviceControl::PropertyTableOutlet,
                           private MessageAgentHooks {
public:
    using EnumPropertyNotify = DeviceControl::EnumPropertyNotify;
    static constexpr EnumPropertyNotify kPropertyNotify_Added = DeviceControl::kPropertyNotify_Added;
    static constexpr EnumPropertyNotify kPropertyNotify_Removed = DeviceControl::kPropertyNotify_Removed;
    static constexpr EnumPropertyNotify kPropertyNotify_DescriptorChange = DeviceControl::kPropertyNotify_DescriptorChange;
    static constexpr EnumPropertyNotify kPropertyNotify_StateChange = DeviceControl::kPropertyNotify_StateChange;

    // Called with a code and the ids it concerns; the ids are lent for the call.
    using NotifyReceiver = Universal::FunctionPointer2<void, EnumPropertyNotify, const std::vector<u32>&>;

    // The notifications waiting for the notify thread, in posting order. Any thread.
    class NotifyQueue {
    public:
        struct Entry {
            EnumPropertyNotify code = DeviceControl::kPropertyNotify_Added;
            std::vector<u32> ids;
        };

        NotifyQueue() = default;
        NotifyQueue(const NotifyQueue&) = delete;
        NotifyQueue& operator=(const NotifyQueue&) = delete;

        // Appends a copy of the ids.
        void Post(EnumPropertyNotify code, const std::vector<u32>& ids);
        // Moves the first entry out, waiting for one without limit; false, with nothing taken, once one
        // of the abort objects is set while the queue is empty.
        bool Take(const Transport::AbortObjects& abortObjects, Entry& entry);
        std::size_t GetCount() const;

    private:
        mutable Platform::Mutex_Cpp m_mutex;
        Platform::EventCondition_Cpp m_notEmptyEvent;
        std::deque<Entry> m_entries; // under m_mutex
    };

    // Initializes the channel (its threads start) and registers the versions 1.0, 1.1 and 2.0; no
    // thread of the agent runs yet. The transport must outlive the agent.
    explicit DeviceControlAgent(ChannelTransport& transport,
                                const DeviceControlAgentSettings& settings = DeviceControlAgentSettings());
    // Stop, then frees everything (notifications still queued included).
    ~DeviceControlAgent() override;

    // On the agent and on its channel, so that the errors of both reach the same receiver.
    void SetErrorCallback(const Universal::ErrorCallback& callback) override;
    using Universal::ErrorDispatcher::SetErrorCallback;

    // Opens the channel on the caller's thread, closes it again, starts the notify, send and receive
    // threads and waits up to the descriptor wait for the whole property table; the properties
    // complete by then are announced in one added notification, later ones one by one. Nothing while
    // the threads all run. A refusal of the channel (authentication, connection limit) is thrown; any
    // other failed open returns with nothing started.
    void Start();
    // Closes the channel, empties the table (without notifications) and joins the threads. Queued
    // notifications are delivered after the next Start. Safe when not started; not from the receiver.
    void Stop();
    // The notify, send and receive threads all run (false once a reopening of the channel failed).
    bool IsRunning();

    // Keeps a copy of the receiver; an empty one removes it. Waits for a call of the receiver in
    // progress.
    void SetNotifyReceiver(const NotifyReceiver& receiver);

    // Queue ExecuteCmd: the shutter release (1, 0, 0), and command 2 with its argument (2, 0,
    // argument). True when queued, false (nothing sent) while the send thread is not running. The
    // channel's not-open error and 0x015E001D (no version negotiated) pass to the caller.
    bool TriggerCapture();
    bool ExecuteCmd2(u32 argument);

    // The property table: copies of complete properties, and the change requests (see PropertyTable).
    bool HasProperty(u32 id) const;
    EnumValueType GetPropertyValueType(u32 id) const;
    bool GetProperty(u32 id, DeviceControl::Property& out) const;
    bool GetPropertyState(u32 id, DeviceControl::PropertyState& out) const;
    bool GetPropertyDescriptor(u32 id, DeviceControl::PropertyDescriptor& out) const;
    std::list<DeviceControl::Property> GetProperties() const;
    std::vector<u32> GetPropertyIds() const;
    // False when the property is not complete, the set is refused, or nothing was queued.
    bool SetProperty(u32 id, const VyxValue& value);
    // id DeviceControlProtocol::kAllProperties addresses every property whatever the table holds;
    // false when nothing was queued.
    bool RestorePropertyValue(u32 id);
    bool RefreshProperty(u32 id);

    // The text of the start's missing-descriptor error: the ids in decimal separated by ",", until the
    // text is longer than 40 characters; then ",..." when ids are left out.
    static std::wstring FormatMissingIds(const std::vector<u32>& ids);

private:
    // PropertyTableOutlet.
    void PostPropertyNotify(EnumPropertyNotify code, const std::vector<u32>& ids) override;
    bool QueuePropertyRequest(const DeviceControlProtocol::PropertyRequest& request) override;
    void ClearQueuedRequests() override;

    // MessageAgentHooks.
    void OnThreadsStarting() override;
    void OnThreadsStarted() override;
    void OnCycleCleared() override;
    void OnChannelOpened(ProtocolVersion negotiated) override;
    EnumMessageDispatch DispatchMessage(const CommonMessageHeader& header, Channel& channel,
                                        const Transport::AbortObjects& abortObjects) override;
    void RunNotifyLoop(Platform::Thread_Cpp& thread) override;

    bool HandlePropertyList(const CommonMessageHeader& header, Channel& channel,
                            const Transport::AbortObjects& abortObjects);
    bool HandlePropertyDescriptor(const CommonMessageHeader& header, Channel& channel,
                                  const Transport::AbortObjects& abortObjects);
    bool HandlePropertyState(const CommonMessageHeader& header, Channel& channel,
                             const Transport::AbortObjects& abortObjects);

    const DeviceControlAgentSettings m_settings;
    Platform::Mutex_Cpp m_receiverLock;
    NotifyReceiver m_receiver; // under m_receiverLock
    NotifyQueue m_notifyQueue;
    DeviceControl::PropertyTable m_table;
    // Last: its threads use the members above, and it is stopped before they go.
    MessageAgentCycle m_cycle;
};

} // namespace Vyx
} // namespace Ovrel
