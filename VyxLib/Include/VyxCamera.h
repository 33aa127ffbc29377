// One connected camera as the protocol layers present it to the SDK layer: owns the transport device,
// one channel transport per pipe of the camera's channel list and one agent per supported channel.
#pragma once

#include "VyxAgent.h"
#include "VyxAllocator.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxDevelopment.h"
#include "VyxDeviceControl.h"
#include "VyxEnumeration.h"
#include "VyxImageEnumeration.h"
#include "VyxImageTransfer.h"
#include "VyxLiveView.h"
#include "VyxProgramming.h"
#include "VyxTransport.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalLogMsg.h"
#include "OvrelUniversalProgress.h"

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace Ovrel {
namespace Vyx {

// The durations and limits of everything a camera makes, with the product's defaults; tests shorten
// them. Every channel transport takes m_transport; the channel-0 agent m_enumeration and
// m_enumerationChannel; each agent its own struct.
struct CameraSettings {
    ChannelTransportTimeouts m_transport;
    EnumerationTimeouts m_enumeration;
    ChannelTimeouts m_enumerationChannel;
    DeviceControlAgentSettings m_deviceControl;
    ImageEnumerationAgentSettings m_imageEnumeration;
    DevelopmentAgentSettings m_development;
    ProgrammingAgentSettings m_programming;
    ImageTransferAgentSettings m_imageTransfer;
    LiveViewAgentSettings m_liveView;
    // How long a transfer switch waits for the camera to report the status change it asked for; a
    // camera need not report it, and the wait holds the channel-4 operations (Close among them).
    u32 m_transferSwitchWaitMs = 5000;
    // How long GetImageEnumCapabilities waits for the capabilities reply to arrive.
    u32 m_imageEnumCapabilitiesWaitMs = 500;
};

// Live view refuses a new configuration while its agent's threads are not all running.
constexpr Universal::ModuleErrorId kVyxError_LiveViewNotStarted = 0x015E006B;

// Lifecycle: construct for a moniker; Initialize (device, channel 0, the pipe list); Open (the agents,
// the live-view agent started); Close (agents, transports, device, in that order); Uninitialize (the
// pipe list). Initialize, Open, Close, Uninitialize and the notify-receiver setters run under one
// recursive main mutex on the caller's thread; each agent slot has a mutex of its own, taken inside
// the main mutex. The camera has no thread: its receivers are called on the agents' threads ("Vyx ch2
// ntfy", "Vyx ch3 ntfy", "Vyx ch4 ntfy", "Vyx ch5 ntfy" for notifications, "Vyx ch255 recv" for
// development messages) and on the device's notify thread for a lost device. A receiver must neither
// close the camera nor set receivers on it.
class Camera : public Universal::ErrorDispatcher, public Universal::ProgressProvider {
public:
    enum EnumNotify : u32 {
        kNotify_DeviceDisconnected = 1,
        kNotify_PropertyAdded = 11,
        kNotify_PropertyRemoved = 12,
        kNotify_PropertyDescriptorChange = 13,
        kNotify_PropertyValueChange = 14,
        kNotify_TransferStatusChange = 21,
        kNotify_LiveViewStateChange = 31,
        kNotify_LiveViewCapabilitiesChange = 32,
        kNotify_LiveViewConfigurationChange = 33,
        kNotify_ImageAdded = 51,
        kNotify_ImageRemoved = 52,
        kNotify_ImageNewList = 53,
        kNotify_ImageMetadata = 54,
        kNotify_ImageBasicInfo = 55,
        kNotify_PreviewReady = 56,
        kNotify_TileReady = 57,
        kNotify_ImageEdited = 58
    };

    using SubscriptionNotifications = CameraSubscriptionNotifications;
    static constexpr SubscriptionNotifications kSubscription_ImageEnumeration = Vyx::kSubscription_ImageEnumeration;
    static constexpr SubscriptionNotifications kSubscription_LiveViewState = Vyx::kSubscription_LiveViewState;

    using SubscriptionPayload =
        std::variant<std::monostate, const ImageEnumerationAgent::SetSubscriptionStruct*, const LiveView::EnumLiveViewState>;
    using SubscriptionCallback = std::function<void(SubscriptionNotifications, SubscriptionPayload&&)>;
    using NotifyReceiver = Universal::FunctionPointer2<void, EnumNotify, const void*>;
    using NotifyFunction = std::function<void(EnumNotify, const void*)>;
    using DevelopmentReceiver = Universal::FunctionPointer3<void, unsigned char, const void*, unsigned>;
    using ProgressFunction = std::function<void(const Universal::ProgressTask&)>;

    // Copies the moniker, makes the (closed) transport device for it and registers the lost-device
    // handler with it. Opens nothing, starts no thread. Errors of the device's creation pass on.
    explicit Camera(const Transport::DeviceMoniker& moniker, const CameraSettings& settings = CameraSettings());
    // Uninitialize, then the device, the receivers and a stored capabilities reply.
    ~Camera() override;

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // The SHA-256 of the code (all zero for a null or empty one) becomes the digest of channels 1 to
    // 5; agents that exist receive it at once, later ones when Open makes them. Any thread.
    void SetAuthenticationCode(const char* code);
    // The same for channel 255; ModuleError 0x015E0018 "Vyx Channel not supported!" while there is no
    // channel-255 agent. Any thread.
    void SetDevelopmentAuthenticationCode(const char* code);

    // Opens the device, reads the device information and the channel list over channel 0 and makes a
    // channel transport per pipe of the list (started only for the default pipe with keepTransport,
    // which also keeps the device and channel 0 open). 0 at once when initialized already. The
    // device's or the default pipe's open result when not 0; 4 when channel 0 cannot be read (after a
    // warning). Thrown errors pass on after Uninitialize. Caller's thread.
    Platform::EnumIoResult Initialize(bool keepTransport);
    // Makes an agent for every supported channel of the list and starts the live-view agent; 0 at once
    // when open. Without keepTransport the device is reopened and every transport started first (their
    // first failure is returned after Close). With keepTransport after a Close, the device, the
    // default pipe and channel 0 are opened again the same way. kGeneralError_NotInitialized when not
    // initialized; errors of making the agents, the live-view channel's refusal of the code or for the
    // connection limit among them, pass on after Close. allocator: the pool buffers' memory; null makes a default one that lives as long as
    // the last buffer made from it. A given allocator is borrowed: it must outlive every buffer made
    // through it, also those the application still holds after Close. Caller's thread.
    Platform::EnumIoResult Open(IAllocator<unsigned char>* allocator = nullptr);
    // Stops and deletes the agents (255, 5, 4, 2, 3, 1, 0), stops every transport and closes the device
    // (which reports kNotify_DeviceDisconnected once when it was open). Nothing when not initialized.
    // Not from a receiver. Caller's thread.
    void Close();
    // Close, then the pipe list goes. Caller's thread.
    void Uninitialize();

    bool IsInitialized() const;
    // The closed event is not set.
    bool IsOpen() const;
    // Open, and the device connected.
    bool IsConnected() const;
    // 0 unless connected; else the device's connection type.
    u32 GetConnectionType() const;
    // kGeneralError_NotInitialized when not initialized. The record stays valid until the next
    // Initialize.
    const DeviceInfo& GetDeviceInfo() const;
    void EnsureInitialized() const;
    // The packed firmware version; text receives the firmware version text.
    u32 GetFirmwareVersion(Universal::STR_NoThrow<char>& text) const;
    Platform::BaseEventCondition* GetClosedEvent();
    Platform::BaseEventCondition* GetDisconnectedEvent();

    // Replace the owner's notification receivers (under the main mutex, then the notify mutex). Both
    // are called for each notification, the function object first. Not from a receiver.
    void SetNotifyReceiver(const NotifyFunction& receiver);
    void SetNotifyReceiver(const NotifyReceiver& receiver);
    // Replaces the subscription callback; any thread, also from the callback itself.
    void SetSubscriptionNotificationCallback(const SubscriptionCallback& callback);
    // Replaces the receiver of channel-255 messages (an empty one removes it); not from the receiver.
    void SetDevelopmentReceiver(const DevelopmentReceiver& receiver);

    // --- Operations on the agents. Any thread; each holds its agent's slot mutex while the agent
    // runs the operation, so calls to one agent through the camera never overlap. Without the agent
    // each gives a fixed answer: nothing, false, 0 or an empty or default record; the channel-3 and
    // channel-255 operations throw ModuleError 0x015E0018 "Vyx Channel not supported!". Errors of the
    // agents pass on unless said otherwise. ---

    bool IsDeviceControlAvailable();
    bool IsImageEnumerationAvailable();
    bool IsImageTransferAvailable();
    bool IsLiveViewAvailable();
    bool IsProgrammingAvailable();
    bool IsDevelopmentAvailable();

    // Channel 2.
    void StartDeviceControl();
    void StopDeviceControl();
    bool IsDeviceControlStarted();
    std::list<DeviceControl::Property> GetProperties();
    std::vector<u32> GetPropertyIds();
    bool HasProperty(u32 id);
    // Reads the agent's table without the slot's mutex, so that a notification receiver may look
    // properties up: the agent's notify thread calls it holding the agent's receiver lock, which
    // the slot's holders reach through the agent mutex (Start, SetNotifyReceiver).
    bool GetProperty(u32 id, DeviceControl::Property& out);
    bool GetPropertyState(u32 id, DeviceControl::PropertyState& out);
    bool GetPropertyDescriptor(u32 id, DeviceControl::PropertyDescriptor& out);
    EnumValueType GetPropertyValueType(u32 id);
    bool SetProperty(u32 id, const VyxValue& value);
    bool RestorePropertyValue(u32 id);
    bool RefreshProperty(u32 id);
    // False when there is no agent or it queued no shutter release (stopped or given up): the caller
    // must not wait for an image then.
    bool TriggerCapture();
    void ExecuteCommand2(u32 argument);

    // Channel 3.
    void StartImageEnumeration();
    void StopImageEnumeration();
    bool IsImageEnumerationStarted();
    void GetImageList(const ImageEnumerationAgent::ImageListFunction& visit);
    bool RequestBasicImageInfo(u32 imageId);
    bool RequestImageEnumCapabilities();
    bool RequestMetadata(u32 imageId);
    bool RequestPreview(const ImageEnumerationAgent::ImageBufferRequestInfo& info);
    bool RequestTile(const ImageEnumerationAgent::ImageBufferRequestInfo& info);
    bool DeleteImage(u32 imageId);
    bool RateImage(u32 imageId, u32 rating);
    bool SetImageEnumerationSubscriptions(ImageEnumerationProtocol::EnumSetSubscriptionFlags flags,
                                          ImageEnumerationProtocol::EnumSubscriptionOptions options, bool third);

    // The capabilities reply the image-enumeration agent asked for when its channel opened, and
    // whether there was one. Waits at most m_imageEnumCapabilitiesWaitMs for it; sends nothing and
    // needs no agent.
    struct ImageEnumCapabilities {
        ImageEnumerationAgent::Capabilities capabilities;
        bool available = false;
    };
    ImageEnumCapabilities GetImageEnumCapabilities();

    // Channel 4. The switches wait (at most m_transferSwitchWaitMs) for the camera to report the
    // status change; without an agent each logs a warning and does nothing.
    void StartTransfer();
    void PauseTransfer();
    // Disables transfer when it is active, then stops the agent in any case.
    void StopTransfer();
    bool IsImageTransferActive();
    void SetHostStorageSize(u32 megabytes);
    bool RequestImage(u32 imageId);
    u32 GetHostStorageSize();
    u32 GetPendingImageCount();
    ImageTransferAgent::TransferStatus GetTransferStatus();
    // Under the image-receiver mutex only: the owner sets the receivers while it opens the camera,
    // before anything can close it.
    void SetImageReceiver(const ImageTransferAgent::ImageReceiver& receiver);
    void SetImageTransferProgressReceiver(const ImageTransferAgent::ProgressReceiver& receiver);

    // Channel 5. The getters and the control operations start an agent that has no threads first.
    void StartLiveView();
    // Nothing while the agent's threads are not all running.
    void StopLiveView();
    void PauseLiveView();
    LiveView::Capabilities GetLiveViewCapabilities();
    LiveView::Configuration GetLiveViewConfiguration();
    // ModuleError kVyxError_LiveViewNotStarted while the agent's threads are not all running.
    void SetLiveViewConfiguration(const LiveView::Configuration& configuration);
    void SetLiveViewAutoFormat(bool enable);
    // The figures of a delivered frame for the automatic control; from the live-view image receiver.
    // Never waits for the channel-5 slot: while another thread holds it the figures are dropped.
    void LiveViewImageArrived(u32 compressionStatistic, u32 sizeBeyondHeader, u32 imageSize, bool compressed);
    bool IsLiveViewWhiteBalancePointSupported();
    void SetLiveViewWhiteBalancePoint(const LiveView::WhiteBalancePoint& point);
    bool GetLiveViewTime(u32& time);
    LiveView::EnumLiveViewState GetLiveViewState();
    void SetLiveViewImageReceiver(const LiveViewAgent::ImageReceiver& receiver);

    // Channel 1. Without an agent the start throws kGeneralError_NotAvailable "Vyx camera
    // programming.", the stop logs that error.
    void StartProgrammingAgent();
    void StopProgrammingAgent();
    bool IsProgrammingAgentStarted();
    // These start the agent when it is not started and stop it again afterwards, whatever the
    // outcome; the agent stays alive for the whole operation, also when Close runs beside it. A
    // ModuleError of the operation becomes false (DownloadLog lets its errors pass); a missing agent
    // throws kGeneralError_NotAvailable (UpdateFirmware: false).
    bool UpdateFirmware(const ProgressFunction& progress, const u8* data, std::size_t size);
    bool UploadFile(const ProgressFunction& progress, u32 dataType, const u8* data,
                    std::size_t size, const wchar_t* name);
    bool DownloadLogToFile(u32 logId, const wchar_t* path, const ProgrammingAgent::AbortObjects& abortObjects,
                           bool descramble);
    std::vector<u8> DownloadLog(u32 logId, const ProgrammingAgent::AbortObjects& abortObjects, bool descramble);
    bool UploadFileFromPath(u32 dataType, const wchar_t* path, const ProgrammingAgent::AbortObjects& abortObjects);
    bool UploadData(u32 dataType, const u8* data, std::size_t size, const wchar_t* name,
                    const ProgrammingAgent::AbortObjects& abortObjects);
    // A plain forwarder: no start or stop, errors pass on.
    bool UploadFirmwareFromFile(u32 dataType, const wchar_t* path, const ProgrammingAgent::AbortObjects& abortObjects);

    // Channel 255.
    void StartDevelopment();
    void StopDevelopment();
    void SendDevelopmentMessage(u8 type, const void* data, u32 size);

    // Cancels the task with this type and id in the base progress providers of the image-transfer and
    // programming agents; nothing for a task neither knows. Any thread.
    void CancelTask(int type, int id) override;

protected:
    // Calls the owner's notify receivers under the notify mutex.
    void Notify(EnumNotify id, const void* payload);

private:
    friend class CameraTestAccess;

    // One agent and the mutex that guards its pointer. Operations on the agent hold the mutex; Close
    // empties the slot under it and stops the agent after releasing it.
    template <class Agent>
    struct AgentSlot {
        std::mutex mutex;
        std::shared_ptr<Agent> agent;
        // Views of the agent for what every agent shares: its channel settings and, for channels 1
        // and 4, its base progress provider. Null while the slot is empty.
        BaseAgent* base = nullptr;
        Universal::ProgressProvider* progress = nullptr;
    };

    struct PipeEntry {
        u32 pipeId = 0;
        std::unique_ptr<ChannelTransport> transport;
        Enumeration::ChannelDescriptorList channels;
    };

    struct ChannelLookup {
        const Enumeration::ChannelDescriptor* descriptor = nullptr;
        ChannelTransport* transport = nullptr;
    };

    // Under the slot's mutex, calls function with the agent (null when there is none) and answers its
    // result.
    template <class Agent, class Function>
    auto WithAgent(AgentSlot<Agent>& slot, Function&& function)
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        return function(slot.agent.get());
    }

    // Under the slot's mutex: the agent's operation, or ModuleError 0x015E0018 without an agent.
    template <class Agent, class Function>
    auto WithAgentOrThrow(AgentSlot<Agent>& slot, Function&& function)
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (!slot.agent)
            ThrowChannelNotSupported();
        return function(*slot.agent);
    }
    [[noreturn]] static void ThrowChannelNotSupported();
    // Transfer switches: the caller holds the channel-4 mutex.
    void WaitForTransferState(ImageTransferAgent& agent, const wchar_t* switchName);
    // The on-demand run of a programming operation (see UploadFile).
    template <class Result, class Operation>
    Result OnDemand(bool throwWhenMissing, Result whenModuleError, bool catchModuleErrors, Operation&& operation);
    std::shared_ptr<ProgrammingAgent> ProgrammingAgentOrThrow();

    ChannelLookup FindChannel(u8 channel, u8 subChannel) const;

    // The agent of channel c.0, when the list holds it: logs text, then under the slot's mutex
    // constructs it on the channel's transport, stores it, sets its versions, the digest and the error
    // forwarder, and lets configure register the rest.
    template <class Agent, class Settings, class Configure>
    void MakeChannelAgent(AgentSlot<Agent>& slot, u8 channel, const wchar_t* text, const Settings& settings,
                          const AuthenticationDigest& digest, Configure&& configure)
    {
        const ChannelLookup found = FindChannel(channel, 0);
        if (found.transport == nullptr)
            return;
        Universal::LogInfo(L"%ls", text);
        std::lock_guard<std::mutex> lock(slot.mutex);
        auto agent = std::make_shared<Agent>(*found.transport, settings);
        StoreAgent(slot, agent, *agent);
        SetAgentProtocolVersions(*agent, channel, 0);
        agent->SetAuthenticationDigest(digest);
        agent->SetErrorCallback(ErrorForwarder());
        configure(*agent);
    }

    // The agent of the data channel c.1 (messages) and c.2 (data), when the list holds both: as
    // MakeChannelAgent, with the pools' allocator and the authentication digest on both channels.
    template <class Agent, class Settings, class Configure>
    void MakeDataChannelAgent(AgentSlot<Agent>& slot, u8 channel, const wchar_t* text, const Settings& settings,
                              const std::shared_ptr<IAllocator<unsigned char>>& allocator, Configure&& configure)
    {
        const ChannelLookup message = FindChannel(channel, 1);
        const ChannelLookup data = FindChannel(channel, 2);
        if (message.transport == nullptr || data.transport == nullptr)
            return;
        Universal::LogInfo(L"%ls", text);
        std::lock_guard<std::mutex> lock(slot.mutex);
        auto agent = std::make_shared<Agent>(allocator, *message.transport, *data.transport, settings);
        StoreAgent(slot, agent, *agent);
        SetAgentProtocolVersions(*agent, channel, 1, 2);
        agent->SetAuthenticationDigest(GetAuthenticationDigest());
        agent->SetErrorCallback(ErrorForwarder());
        configure(*agent);
    }
    void SetAgentProtocolVersions(BaseAgent& agent, u8 channel, u8 subChannel) const;
    void SetAgentProtocolVersions(BaseDataAgent& agent, u8 channel, u8 messageSubChannel, u8 dataSubChannel) const;
    AuthenticationDigest GetAuthenticationDigest() const;
    AuthenticationDigest GetDevelopmentDigest() const;
    Universal::ErrorCallback ErrorForwarder();
    Universal::ProgressCallback ProgressForwarder();

    // The channel-0 agent on the transport, opened, with the device information and, when list is
    // given, the channel list read. False after the failing step's warning (agent deleted).
    bool ReadChannel0(ChannelTransport& transport, Enumeration::ChannelDescriptorList* list);
    void DeleteEnumerationAgent();
    Platform::EnumIoResult ReopenDefaultPipe();
    void MakeAgents(const std::shared_ptr<IAllocator<unsigned char>>& allocator);
    void MakeDeviceControlAgent();
    void MakeImageEnumerationAgent();
    void MakeDevelopmentAgent();
    void MakeProgrammingAgent();
    void MakeImageTransferAgent(const std::shared_ptr<IAllocator<unsigned char>>& allocator);
    void MakeLiveViewAgent(const std::shared_ptr<IAllocator<unsigned char>>& allocator);
    static void StopAgent(ProgrammingAgent& agent);
    static void StopAgent(ImageTransferAgent& agent);
    static void StopAgent(LiveViewAgent& agent);
    static void StopAgent(EnumerationAgent& agent);
    static void StopAgent(DeviceControlAgent& agent);
    static void StopAgent(ImageEnumerationAgent& agent);
    static void StopAgent(DevelopmentAgent& agent);
    template <class Agent>
    void TakeDown(AgentSlot<Agent>& slot);
    // The caller holds the slot's mutex.
    template <class Agent>
    static void StoreAgent(AgentSlot<Agent>& slot, std::shared_ptr<Agent> agent, BaseAgent& base,
                           Universal::ProgressProvider* progress = nullptr)
    {
        // Atomically: property reads take the pointer without the slot's mutex (see GetProperty).
        std::atomic_store(&slot.agent, std::move(agent));
        slot.base = &base;
        slot.progress = progress;
    }
    void TakeDownAgents();

    void OnDeviceDisconnected();
    void ForwardError(const Universal::UniversalError& error);
    void ForwardProgress(const Universal::ProgressTask& task);
    void OnPropertyNotify(DeviceControlAgent::EnumPropertyNotify code, const std::vector<u32>& ids);
    void OnImageEnumNotify(ImageEnumerationAgent::ImageEnumNotify code, const void* payload);
    void OnTransferNotify(ImageTransferAgent::EnumNotify code, const void* payload);
    void OnLiveViewNotify(LiveViewAgent::EnumNotify code, const void* payload);
    void OnDevelopmentMessage(unsigned char type, const void* data, unsigned size);
    void CallNotifyReceiversLocked(EnumNotify id, const void* payload);
    // False when no callback is registered.
    bool CallSubscriptionCallback(SubscriptionNotifications kind, SubscriptionPayload&& payload);
    static void ReportUnknownNotification(const wchar_t* text);

    const Transport::DeviceMoniker m_moniker;
    const CameraSettings m_settings;
    mutable std::recursive_mutex m_mainMutex;
    bool m_initialized = false;          // under m_mainMutex
    DeviceInfo m_deviceInfo;             // written under m_mainMutex
    mutable Platform::EventCondition_Cpp m_closedEvent;
    std::mutex m_imageReceiverMutex;
    std::mutex m_notifyMutex;
    NotifyReceiver m_notifyReceiver;     // under m_notifyMutex
    NotifyFunction m_notifyFunction;     // under m_notifyMutex
    std::mutex m_developmentReceiverMutex;
    DevelopmentReceiver m_developmentReceiver; // under m_developmentReceiverMutex
    std::unique_ptr<Transport::DeviceInterface> m_pTransportDevice;
    std::list<PipeEntry> m_pipes;        // under m_mainMutex
    mutable std::mutex m_digestMutex;
    AuthenticationDigest m_authenticationDigest; // under m_digestMutex
    AuthenticationDigest m_developmentDigest;    // under m_digestMutex
    std::mutex m_subscriptionMutex;
    SubscriptionCallback m_subscriptionCallback; // under m_subscriptionMutex
    bool m_keepTransport = false;        // under m_mainMutex
    bool m_defaultPipeRunning = false;   // under m_mainMutex: the device, default pipe and channel 0 are up
    AgentSlot<EnumerationAgent> m_channel0;
    AgentSlot<ProgrammingAgent> m_channel1;
    AgentSlot<DeviceControlAgent> m_channel2;
    AgentSlot<ImageEnumerationAgent> m_channel3;
    AgentSlot<ImageTransferAgent> m_channel4;
    Platform::EventCondition_Cpp m_transferStateEvent;
    AgentSlot<LiveViewAgent> m_channel5;
    AgentSlot<DevelopmentAgent> m_channel255;
    std::mutex m_capabilitiesMutex;
    std::unique_ptr<const ImageEnumerationAgent::Capabilities> m_capabilities; // under m_capabilitiesMutex
    std::condition_variable m_capabilitiesCondition;
};

} // namespace Vyx
} // namespace Ovrel
