// The camera object: its lifecycle (device, channel 0, pipes and transports, agents) and the way the
// agents' notifications, errors and progress become the camera's own.
#include "VyxCamera.h"

#include "VyxDeviceManager.h"
#include "VyxProtocolVersion.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

namespace Ovrel {
namespace Vyx {

using Universal::ModuleError;

namespace {

// Runs an owner's receiver; what it throws ends the call and is logged under the receiver's name.
template <class Call>
void CallReceiver(const wchar_t* name, Call&& call)
{
    // The call runs on the thread that delivers the notification, so an exception caught here does
    // not unwind into the agent or device code that raised it. The log entry carries the
    // receiver's name, not the text of the exception.
    try {
        call();
    } catch (const Universal::UniversalError&) {
        Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, name), nullptr);
    } catch (const std::exception&) {
        Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, name), nullptr);
    }
}

} // namespace

Camera::Camera(const Transport::DeviceMoniker& moniker, const CameraSettings& settings)
    : m_moniker(moniker), m_settings(settings)
{
    // The closed event doubles as the open state: it starts set, so IsOpen() answers false until
    // Open resets it.
    m_closedEvent.Set();
    m_pTransportDevice = Transport::DeviceManager::CreateDevice(m_moniker);
    // The device keeps a callback bound to this object, so it has to be destroyed while the
    // camera's members still exist; the destructor sees to that explicitly.
    m_pTransportDevice->SetNotify(Universal::MemberFunctionObject0<Camera, void>(this, &Camera::OnDeviceDisconnected));
}

Camera::~Camera()
{
    // Agents and transports go first, because the transports were built on a reference to the
    // device that is reset next.
    Uninitialize();
    // Closing the device may still report the loss to the receivers, which are still here.
    m_pTransportDevice.reset();
    std::lock_guard<std::mutex> lock(m_capabilitiesMutex);
    m_capabilities.reset();
}

// ---------------------------------------------------------------------------------------------
// Codes

AuthenticationDigest Camera::GetAuthenticationDigest() const
{
    std::lock_guard<std::mutex> lock(m_digestMutex);
    return m_authenticationDigest;
}

AuthenticationDigest Camera::GetDevelopmentDigest() const
{
    std::lock_guard<std::mutex> lock(m_digestMutex);
    return m_developmentDigest;
}

void Camera::SetAuthenticationCode(const char* code)
{
    // Computed before a lock is taken, so if this throws, neither the stored digest nor an agent
    // has changed.
    const AuthenticationDigest digest = MakeAuthenticationDigest(code);
    {
        // Stored before it is handed out, so an agent made later starts with the new digest. The
        // lock ends here and is not held together with a slot's mutex below.
        std::lock_guard<std::mutex> lock(m_digestMutex);
        m_authenticationDigest = digest;
    }
    // The slots have different types, hence the generic lambda. A slot's base is null while it has
    // no agent; holding the slot's mutex keeps TakeDown from emptying the slot during the call.
    const auto hand = [&digest](auto& slot) {
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.base != nullptr)
            slot.base->SetAuthenticationDigest(digest);
    };
    // Channels 1 to 5 share this digest. Channel 255 is left out because it has its own, set by
    // SetDevelopmentAuthenticationCode.
    hand(m_channel1);
    hand(m_channel2);
    hand(m_channel3);
    hand(m_channel4);
    hand(m_channel5);
}

void Camera::SetDevelopmentAuthenticationCode(const char* code)
{
    // Held to the end, so the agent that was checked is the one that receives the digest. Unlike
    // SetAuthenticationCode, this needs an existing agent: without one it throws and the stored
    // digest stays as it was.
    std::lock_guard<std::mutex> lock(m_channel255.mutex);
    if (!m_channel255.agent)
        throw ModuleError(kVyxError_ChannelNotSupported, L"Vyx Channel not supported!");
    const AuthenticationDigest digest = MakeAuthenticationDigest(code);
    {
        std::lock_guard<std::mutex> digestLock(m_digestMutex);
        m_developmentDigest = digest;
    }
    m_channel255.agent->SetAuthenticationDigest(digest);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

Universal::ErrorCallback Camera::ErrorForwarder()
{
    // The callback holds a plain pointer to this camera, so whatever receives it must be gone or
    // silent before the camera is destroyed.
    return Universal::ErrorCallback(
        Universal::MemberFunctionObject1<Camera, void, const Universal::UniversalError&>(this, &Camera::ForwardError));
}

Universal::ProgressCallback Camera::ProgressForwarder()
{
    return Universal::ProgressCallback(
        Universal::MemberFunctionObject1<Camera, void, const Universal::ProgressTask&>(this, &Camera::ForwardProgress));
}

// Puts a new agent on channel 0 and opens it over the given transport. With a list it also reads
// the device info and the channel descriptors; with null it stops after opening, which is enough
// when the device is already known. On success the agent stays in the slot and goes on using the
// transport, so the caller must remove it before the transport is destroyed.
bool Camera::ReadChannel0(ChannelTransport& transport, Enumeration::ChannelDescriptorList* list)
{
    std::lock_guard<std::mutex> lock(m_channel0.mutex);
    auto agent = std::make_shared<EnumerationAgent>(transport, m_settings.m_enumeration, m_settings.m_enumerationChannel);
    StoreAgent(m_channel0, agent, *agent);
    agent->SetErrorCallback(ErrorForwarder());
    // The chain runs the steps in order and ends at the first one that fails, so a failed Open is
    // not followed by reads. With a null list both later conditions are false before their calls
    // are made.
    const wchar_t* failure = nullptr;
    if (!agent->Open())
        failure = L"Camera::Initialize(): Enumeration failed to open Vyx channels";
    else if (list != nullptr && !agent->GetDeviceInfo(m_deviceInfo))
        failure = L"Camera::Initialize(): Enumeration failed to read device info";
    else if (list != nullptr && !agent->EnumerateChannels(*list))
        failure = L"Camera::Initialize(): Enumeration failed to read channels list";
    if (failure == nullptr)
        return true;
    Universal::LogWarning(L"%ls", failure);
    // The slot gives up its reference and its base pointer together, so that nobody finds a base
    // without an agent behind it.
    m_channel0.agent.reset();
    m_channel0.base = nullptr;
    return false;
}

void Camera::DeleteEnumerationAgent()
{
    // Declared outside the locked block, so the reference taken from the slot is dropped after the
    // mutex is released and the agent's destructor does not run under it.
    std::shared_ptr<EnumerationAgent> agent;
    {
        std::lock_guard<std::mutex> lock(m_channel0.mutex);
        agent = std::move(m_channel0.agent);
        m_channel0.base = nullptr;
    }
}

// Opens the device, reads the channel list over the default pipe and groups the channels by pipe
// in m_pipes. With keepTransport the default pipe and the channel 0 agent stay up for Open;
// otherwise both are dropped and the device is closed until Open. A second call while initialized
// returns success at once, whatever its argument.
Platform::EnumIoResult Camera::Initialize(bool keepTransport)
{
    std::lock_guard<std::recursive_mutex> lock(m_mainMutex);
    if (m_initialized)
        return Platform::kIoResult_Success;
    OVREL_ASSERT(m_pTransportDevice != NULL);

    // Declared outside the try block so that the handler can still remove the channel 0 agent
    // before the transport that the agent uses.
    std::unique_ptr<ChannelTransport> defaultPipe;
    try {
        Platform::EnumIoResult result = m_pTransportDevice->Open();
        if (result != Platform::kIoResult_Success) {
            DeleteEnumerationAgent();
            Uninitialize();
            return result;
        }
        defaultPipe.reset(new ChannelTransport(*m_pTransportDevice, Transport::kDefaultPipeId, m_settings.m_transport));
        defaultPipe->SetErrorCallback(ErrorForwarder());
        if (keepTransport)
            defaultPipe->SetUsbEnableBurstIn(true);
        result = defaultPipe->Start();
        if (result != Platform::kIoResult_Success) {
            DeleteEnumerationAgent();
            Uninitialize();
            defaultPipe.reset();
            return result;
        }

        Enumeration::ChannelDescriptorList list;
        if (!ReadChannel0(*defaultPipe, &list)) {
            Uninitialize();
            defaultPipe.reset();
            return Platform::kIoResult_Disconnected;
        }

        m_keepTransport = keepTransport;
        if (keepTransport) {
            // The default pipe becomes the first entry of m_pipes, and ReopenDefaultPipe relies on
            // finding it at the front. Channels listed with the same pipe id join this running
            // transport in the loop below.
            PipeEntry entry;
            entry.pipeId = defaultPipe->GetPipeId();
            entry.transport = std::move(defaultPipe);
            m_pipes.push_back(std::move(entry));
            m_defaultPipeRunning = true;
        } else {
            // The order matters: the agent uses the transport and the transport uses the device,
            // so they go in that sequence.
            DeleteEnumerationAgent();
            defaultPipe.reset();
            m_pTransportDevice->Close();
        }

        // Gathers the channels that share a pipe under one transport. If the descriptors name
        // pipes 1, 2 and 1, the first two create entries and the third joins the entry of pipe 1.
        for (std::unique_ptr<Enumeration::ChannelDescriptor>& descriptor : list) {
            const u32 pipeId = descriptor->GetPipeId();
            PipeEntry* target = nullptr;
            for (PipeEntry& entry : m_pipes) {
                if (entry.pipeId == pipeId) {
                    target = &entry;
                    break;
                }
            }
            if (target == nullptr) {
                PipeEntry entry;
                entry.pipeId = pipeId;
                entry.transport.reset(new ChannelTransport(*m_pTransportDevice, pipeId, m_settings.m_transport));
                entry.transport->SetErrorCallback(ErrorForwarder());
                // The first descriptor seen for a new pipe configures its transport; later ones
                // with the same id are just added. The transport is not started here.
                descriptor->Configure(*entry.transport);
                m_pipes.push_back(std::move(entry));
                // The pointer is used before the next push_back, which could move the entries. The
                // transports themselves sit behind pointers, so references to them survive growth
                // of the vector.
                target = &m_pipes.back();
            }
            // Ownership moves from the list to the entry, which keeps the descriptor for
            // FindChannel until Uninitialize.
            target->channels.push_back(std::move(descriptor));
        }
        m_initialized = true;
        return Platform::kIoResult_Success;
    } catch (...) {
        // The channel-0 agent uses the default pipe's transport: it goes first, whichever step threw.
        DeleteEnumerationAgent();
        Uninitialize();
        defaultPipe.reset();
        throw;
    }
}

// Brings back what Initialize left running in keepTransport mode after a Close has stopped it.
// Needs m_mainMutex held and the default pipe at the front of m_pipes. A failure is returned
// without undoing the earlier steps; Open calls Close for that.
Platform::EnumIoResult Camera::ReopenDefaultPipe()
{
    Platform::EnumIoResult result = m_pTransportDevice->Open();
    if (result != Platform::kIoResult_Success)
        return result;
    if (m_pipes.empty())
        return Platform::kIoResult_Disconnected;
    ChannelTransport& transport = *m_pipes.front().transport;
    result = transport.Start();
    if (result != Platform::kIoResult_Success)
        return result;
    // A null list, because the device info and the pipes from Initialize are still in place and a
    // second read would duplicate the channels.
    if (!ReadChannel0(transport, nullptr))
        return Platform::kIoResult_Disconnected;
    m_defaultPipeRunning = true;
    return Platform::kIoResult_Success;
}

// Starts the transports that have to run and makes the agents. Needs a successful Initialize and
// throws without one; an open camera returns success and the given allocator is not used. A
// failure on the way goes through Close, so the camera is left closed and may be opened again.
Platform::EnumIoResult Camera::Open(IAllocator<unsigned char>* allocator)
{
    std::lock_guard<std::recursive_mutex> lock(m_mainMutex);
    if (!m_initialized)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_NotInitialized));
    if (!m_closedEvent.IsSet())
        return Platform::kIoResult_Success;
    OVREL_ASSERT(m_pTransportDevice != NULL);

    try {
        if (!m_keepTransport) {
            // Takes down whatever a former session left before the device is opened, so the start
            // below begins from a stopped state.
            Close();
            Platform::EnumIoResult result = m_pTransportDevice->Open();
            if (result != Platform::kIoResult_Success) {
                Close();
                return result;
            }
            for (PipeEntry& entry : m_pipes) {
                result = entry.transport->Start();
                if (result != Platform::kIoResult_Success) {
                    Close();
                    return result;
                }
            }
        } else if (!m_defaultPipeRunning) {
            // Opened again after a Close: the device, the default pipe and channel 0 come back first.
            const Platform::EnumIoResult result = ReopenDefaultPipe();
            if (result != Platform::kIoResult_Success) {
                Close();
                return result;
            }
        }

        // The pools keep the default allocator alive for as long as a buffer of theirs is held; a
        // given one is only borrowed.
        const std::shared_ptr<IAllocator<unsigned char>> poolAllocator =
            allocator != nullptr ? std::shared_ptr<IAllocator<unsigned char>>(allocator, [](IAllocator<unsigned char>*) {})
                                 : std::shared_ptr<IAllocator<unsigned char>>(std::make_shared<Allocator>());
        MakeAgents(poolAllocator);
    } catch (...) {
        Close();
        throw;
    }
    // Reset last, so IsOpen() turns true after the agents exist; a notification that arrives while
    // they are being made still finds the camera closed.
    m_closedEvent.Reset();
    return Platform::kIoResult_Success;
}

// Empties a slot under its mutex and stops the agent after releasing it. The exchange leaves null
// behind, so a second call finds no agent and stops nothing. Whoever still holds a copy of the
// shared pointer keeps the object alive, but stopped.
template <class Agent>
void Camera::TakeDown(AgentSlot<Agent>& slot)
{
    std::shared_ptr<Agent> agent;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        agent = std::atomic_exchange(&slot.agent, std::shared_ptr<Agent>());
        slot.base = nullptr;
        slot.progress = nullptr;
        // Cached capabilities came from the image enumeration agent and must not outlast it. The
        // slot's mutex is taken before the capabilities mutex; code that needs both has to keep
        // this order.
        if (std::is_same<Agent, ImageEnumerationAgent>::value) {
            std::lock_guard<std::mutex> capabilitiesLock(m_capabilitiesMutex);
            m_capabilities.reset();
        }
    }
    // Stopping joins the agent's threads, which may be waiting for the slot to call into the camera.
    if (agent)
        StopAgent(*agent);
}

// These overloads let TakeDown be written once for the different agent types; the channel 0 agent
// ends with Close where the others here use Stop.
void Camera::StopAgent(EnumerationAgent& agent)
{
    agent.Close();
}

void Camera::StopAgent(DeviceControlAgent& agent)
{
    agent.Stop();
}

void Camera::StopAgent(ImageEnumerationAgent& agent)
{
    agent.Stop();
}

void Camera::StopAgent(DevelopmentAgent& agent)
{
    agent.Stop();
}

// Empty slots are passed over, so this also serves a camera whose agents were partly made when
// Open failed. Channel 0 goes last.
void Camera::TakeDownAgents()
{
    TakeDown(m_channel255);
    TakeDown(m_channel5);
    TakeDown(m_channel4);
    TakeDown(m_channel2);
    TakeDown(m_channel3);
    TakeDown(m_channel1);
    TakeDown(m_channel0);
}

// Stops everything but keeps m_pipes, so Open can start again without reading the channel list.
// May be called repeatedly, and returns at once before Initialize has succeeded. The mutex is
// recursive because Open and Uninitialize call this while holding it.
void Camera::Close()
{
    std::lock_guard<std::recursive_mutex> lock(m_mainMutex);
    if (!m_initialized)
        return;
    OVREL_ASSERT(m_pTransportDevice != NULL);
    // Set before the agents go, so IsOpen() and waiters on the event see the closing first. The
    // agents then stop while their transports still run, and the device closes after the
    // transports have stopped.
    m_closedEvent.Set();
    TakeDownAgents();
    for (PipeEntry& entry : m_pipes)
        entry.transport->Stop();
    m_pTransportDevice->Close();
    // Makes the next Open in keepTransport mode go through ReopenDefaultPipe.
    m_defaultPipeRunning = false;
}

// Goes back to the state before Initialize. The pipes are cleared even when Close returned early,
// which removes the entries that an Initialize had built before it failed.
void Camera::Uninitialize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mainMutex);
    Close();
    // Each entry's descriptors go before its transport.
    m_pipes.clear();
    m_initialized = false;
    m_defaultPipeRunning = false;
}

// ---------------------------------------------------------------------------------------------
// Agents

Camera::ChannelLookup Camera::FindChannel(u8 channel, u8 subChannel) const
{
    // The returned pointers are borrowed from m_pipes and hold until Uninitialize clears it. No
    // lock is taken here, so the caller must keep m_pipes from changing. Callers check the
    // descriptor for null when the pair is not listed.
    for (const PipeEntry& entry : m_pipes) {
        for (const std::unique_ptr<Enumeration::ChannelDescriptor>& descriptor : entry.channels) {
            if (descriptor->m_channel == channel && descriptor->m_subChannel == subChannel)
                return ChannelLookup{descriptor.get(), entry.transport.get()};
        }
    }
    return ChannelLookup{};
}

void Camera::SetAgentProtocolVersions(BaseAgent& agent, u8 channel, u8 subChannel) const
{
    const Enumeration::ChannelDescriptor* descriptor = FindChannel(channel, subChannel).descriptor;
    // A channel without a descriptor is looked up with type 0, and if no fixed version results its
    // range is also 0.
    const u32 legacyType = descriptor != nullptr ? descriptor->m_legacyVersionTableType : 0;
    if (const std::optional<ProtocolVersion> version = GetLegacyProtocolVersion(legacyType, channel, subChannel))
        agent.SetFixedProtocolVersion(*version);
    else
        agent.SetClientMajorVersions(descriptor != nullptr ? descriptor->GetMajorVersionRange() : 0);
}

void Camera::SetAgentProtocolVersions(BaseDataAgent& agent, u8 channel, u8 messageSubChannel, u8 dataSubChannel) const
{
    const Enumeration::ChannelDescriptor* message = FindChannel(channel, messageSubChannel).descriptor;
    const Enumeration::ChannelDescriptor* data = FindChannel(channel, dataSubChannel).descriptor;
    const std::optional<ProtocolVersion> messageVersion =
        GetLegacyProtocolVersion(message != nullptr ? message->m_legacyVersionTableType : 0, channel, messageSubChannel);
    const std::optional<ProtocolVersion> dataVersion =
        GetLegacyProtocolVersion(data != nullptr ? data->m_legacyVersionTableType : 0, channel, dataSubChannel);
    // Fixed versions are used when both sub-channels have one. If just the message side has one,
    // it is ignored and both sides go by their ranges, so a data agent does not mix the two ways.
    if (messageVersion && dataVersion)
        agent.SetFixedProtocolVersions(*messageVersion, *dataVersion);
    else
        agent.SetClientMajorVersions(message != nullptr ? message->GetMajorVersionRange() : 0,
                                     data != nullptr ? data->GetMajorVersionRange() : 0);
}

// Runs under m_mainMutex from Open. If one step throws, the agents already made are in their slots
// and the Close in Open's handler takes them down.
void Camera::MakeAgents(const std::shared_ptr<IAllocator<unsigned char>>& allocator)
{
    MakeProgrammingAgent();
    MakeDeviceControlAgent();
    MakeImageEnumerationAgent();
    MakeImageTransferAgent(allocator);
    MakeLiveViewAgent(allocator);
    MakeDevelopmentAgent();
}

void Camera::MakeDeviceControlAgent()
{
    // The digest is read before MakeChannelAgent is entered, so the digest mutex is free again by
    // then. A code set while the camera was closed reaches the agent this way.
    MakeChannelAgent(m_channel2, 2, L"Vyx camera initializing device control agent", m_settings.m_deviceControl,
                     GetAuthenticationDigest(), [this](DeviceControlAgent& agent) {
                         agent.SetNotifyReceiver(
                             Universal::MemberFunctionObject2<Camera, void, DeviceControlAgent::EnumPropertyNotify,
                                                              const std::vector<u32>&>(this, &Camera::OnPropertyNotify));
                     });
}

void Camera::MakeImageEnumerationAgent()
{
    MakeChannelAgent(m_channel3, 3, L"Vyx camera initializing enumeration control agent", m_settings.m_imageEnumeration,
                     GetAuthenticationDigest(), [this](ImageEnumerationAgent& agent) {
                         agent.SetNotifyReceiver(
                             Universal::MemberFunctionObject2<Camera, void, ImageEnumerationAgent::ImageEnumNotify,
                                                              const void*>(this, &Camera::OnImageEnumNotify));
                     });
}

void Camera::MakeDevelopmentAgent()
{
    // Uses the development digest, which is separate from the one handed to the agents of channels
    // 1 to 5.
    MakeChannelAgent(m_channel255, 255, L"Vyx camera initializing development agent", m_settings.m_development,
                     GetDevelopmentDigest(), [this](DevelopmentAgent& agent) {
                         agent.SetNotifyReceiver(
                             Universal::MemberFunctionObject3<Camera, void, unsigned char, const void*, unsigned>(
                                 this, &Camera::OnDevelopmentMessage));
                     });
}

// ---------------------------------------------------------------------------------------------
// State

bool Camera::IsInitialized() const
{
    // Waits while another thread is inside Initialize, Open or Close, so the answer does not
    // describe a half-finished change.
    std::lock_guard<std::recursive_mutex> lock(m_mainMutex);
    return m_initialized;
}

bool Camera::IsOpen() const
{
    // Reads the event without m_mainMutex, so it can answer while another thread holds that mutex
    // in Open or Close.
    return !m_closedEvent.IsSet();
}

bool Camera::IsConnected() const
{
    OVREL_ASSERT(m_pTransportDevice != NULL);
    return m_pTransportDevice->IsConnected() && IsOpen();
}

u32 Camera::GetConnectionType() const
{
    OVREL_ASSERT(m_pTransportDevice != NULL);
    // A closed camera reports the unknown type even when its device is still attached, because
    // IsConnected() also asks for an open camera.
    return IsConnected() ? m_pTransportDevice->GetConnectionType() : Transport::kConnectionType_Unknown;
}

void Camera::EnsureInitialized() const
{
    if (!IsInitialized())
        Universal::ThrowError(ModuleError(Universal::kGeneralError_NotInitialized));
}

const DeviceInfo& Camera::GetDeviceInfo() const
{
    if (!IsInitialized())
        throw ModuleError(Universal::kGeneralError_NotInitialized);
    // A reference to the camera's own record, not a copy: it must not outlive the camera, and an
    // Initialize after Uninitialize fills the same record again.
    return m_deviceInfo;
}

u32 Camera::GetFirmwareVersion(Universal::STR_NoThrow<char>& text) const
{
    // Throws before the text is touched when the camera is not initialized.
    const DeviceInfo& info = GetDeviceInfo();
    text = info.m_firmwareVersionText;
    return info.m_firmwareVersion;
}

Platform::BaseEventCondition* Camera::GetClosedEvent()
{
    return &m_closedEvent;
}

Platform::BaseEventCondition* Camera::GetDisconnectedEvent()
{
    // The event belongs to the device, so the pointer is good for as long as the camera exists.
    return m_pTransportDevice->GetDisconnectedEvent();
}

// ---------------------------------------------------------------------------------------------
// Receivers and events

void Camera::SetNotifyReceiver(const NotifyFunction& receiver)
{
    std::lock_guard<std::recursive_mutex> lock(m_mainMutex);
    // Receivers are called under this mutex, so setting a new one waits for a running call to end,
    // and the old one is not called after this returns. For the same reason a receiver must not
    // replace itself from inside its call.
    std::lock_guard<std::mutex> notifyLock(m_notifyMutex);
    m_notifyFunction = receiver;
}

void Camera::SetNotifyReceiver(const NotifyReceiver& receiver)
{
    std::lock_guard<std::recursive_mutex> lock(m_mainMutex);
    std::lock_guard<std::mutex> notifyLock(m_notifyMutex);
    // Independent of the function set by the other overload: when both are set, both are called.
    m_notifyReceiver = receiver.IsNull() ? NotifyReceiver() : receiver;
}

void Camera::SetSubscriptionNotificationCallback(const SubscriptionCallback& callback)
{
    // Declared before the lock, so it is destroyed after the unlock: whatever the old callback
    // captured is released outside the mutex.
    SubscriptionCallback previous;
    std::lock_guard<std::mutex> lock(m_subscriptionMutex);
    previous = std::move(m_subscriptionCallback);
    m_subscriptionCallback = callback;
}

void Camera::SetDevelopmentReceiver(const DevelopmentReceiver& receiver)
{
    std::lock_guard<std::mutex> lock(m_developmentReceiverMutex);
    m_developmentReceiver = receiver.IsNull() ? DevelopmentReceiver() : receiver;
}

void Camera::CallNotifyReceiversLocked(EnumNotify id, const void* payload)
{
    // The caller must hold m_notifyMutex. The receiver object goes first; if it throws, the
    // function is skipped for this notification.
    CallReceiver(L"Vyx camera notify receiver", [&] {
        if (!m_notifyReceiver.IsNull())
            m_notifyReceiver(id, payload);
        if (m_notifyFunction)
            m_notifyFunction(id, payload);
    });
}

void Camera::Notify(EnumNotify id, const void* payload)
{
    // The agents' threads and the device report through the same mutex, so receivers get one
    // notification at a time, and a slow receiver delays the other threads.
    std::lock_guard<std::mutex> lock(m_notifyMutex);
    CallNotifyReceiversLocked(id, payload);
}

bool Camera::CallSubscriptionCallback(SubscriptionNotifications kind, SubscriptionPayload&& payload)
{
    // A copy, so that the callback may be replaced meanwhile (also by itself) without a race.
    SubscriptionCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        callback = m_subscriptionCallback;
    }
    if (!callback)
        return false;
    // Called without a lock and outside CallReceiver, so what the callback throws goes on to the
    // caller.
    callback(kind, std::move(payload));
    return true;
}

void Camera::ReportUnknownNotification(const wchar_t* text)
{
    Universal::LogInternalError(
        Universal::FormatErrorText(ModuleError(Universal::kGeneralError_NotImplemented), text).CStr(),
        OVREL_SOURCE_LOCATION());
}

void Camera::OnDeviceDisconnected()
{
    Universal::LogInfo(L"Vyx camera device disconnect detected");
    {
        // Tells the receivers and leaves the camera's state alone: the agents stay in their slots
        // and the closed event is unchanged until somebody calls Close.
        std::lock_guard<std::mutex> lock(m_notifyMutex);
        CallNotifyReceiversLocked(kNotify_DeviceDisconnected, nullptr);
    }
    Universal::LogDebug(L"Vyx camera device disconnect detected done");
}

void Camera::ForwardError(const Universal::UniversalError& error)
{
    OnError(error);
}

void Camera::ForwardProgress(const Universal::ProgressTask& task)
{
    OnProgress(task);
}

void Camera::OnPropertyNotify(DeviceControlAgent::EnumPropertyNotify code, const std::vector<u32>& ids)
{
    switch (code) {
    case DeviceControlAgent::kPropertyNotify_Added:
    case DeviceControlAgent::kPropertyNotify_Removed:
    case DeviceControlAgent::kPropertyNotify_DescriptorChange:
    case DeviceControlAgent::kPropertyNotify_StateChange:
        // The numeric offset ties the two enumerations together: a property code of 1 becomes
        // notification 11. Changing a value in one requires the same change in the other. The
        // payload points to the agent's vector, so a receiver that needs the ids later should copy
        // them.
        Notify(EnumNotify(u32(code) + 10), &ids);
        return;
    }
    ReportUnknownNotification(L"Vyx camera unknown property notification.");
}

// Translates the agent's codes into the camera's. The payload pointer is passed on as it came,
// except for capabilities and subscriptions, where the camera takes ownership and deletes the
// record.
void Camera::OnImageEnumNotify(ImageEnumerationAgent::ImageEnumNotify code, const void* payload)
{
    switch (code) {
    case ImageEnumeration::kNotify_ImageAdded:
        Notify(kNotify_ImageAdded, payload);
        return;
    case ImageEnumeration::kNotify_ImageRemoved:
        Notify(kNotify_ImageRemoved, payload);
        return;
    case ImageEnumeration::kNotify_ImageListComplete:
        Notify(kNotify_ImageNewList, payload);
        return;
    case ImageEnumeration::kNotify_ImageChanged:
        Notify(kNotify_ImageEdited, payload);
        return;
    case ImageEnumeration::kNotify_Metadata:
        Notify(kNotify_ImageMetadata, payload);
        return;
    case ImageEnumeration::kNotify_Preview:
        Notify(kNotify_PreviewReady, payload);
        return;
    case ImageEnumeration::kNotify_Tile:
        Notify(kNotify_TileReady, payload);
        return;
    case ImageEnumeration::kNotify_BasicImageInfo:
        Notify(kNotify_ImageBasicInfo, payload);
        return;
    case ImageEnumeration::kNotify_Capabilities: {
        std::unique_ptr<const ImageEnumerationAgent::Capabilities> reply(
            static_cast<const ImageEnumerationAgent::Capabilities*>(payload));
        {
            std::lock_guard<std::mutex> lock(m_capabilitiesMutex);
            // After the swap, reply holds the former record, which is deleted at the end of the
            // case, outside the mutex. A second reply therefore replaces the first without a leak.
            m_capabilities.swap(reply);
        }
        // Notified after the unlock, so the woken thread does not run straight into a mutex still
        // held here. One waiter is woken per reply.
        m_capabilitiesCondition.notify_one();
        return;
    }
    case ImageEnumeration::kNotify_Subscriptions: {
        // The camera owns the record: it goes after the callback, whether or not one was called.
        const std::unique_ptr<const ImageEnumerationAgent::SetSubscriptionStruct> record(
            static_cast<const ImageEnumerationAgent::SetSubscriptionStruct*>(payload));
        // Index 1 selects the payload alternative for image enumeration. The callback gets a
        // borrowed pointer that ends with this case, so it must copy what it wants to keep.
        CallSubscriptionCallback(kSubscription_ImageEnumeration, SubscriptionPayload(std::in_place_index<1>, record.get()));
        return;
    }
    }
    ReportUnknownNotification(L"Vyx camera unknown image list notification.");
}

void Camera::OnDevelopmentMessage(unsigned char type, const void* data, unsigned size)
{
    Universal::LogInfo(L"Got message callback from development: %u", unsigned(type));
    // Held during the receiver's call, so SetDevelopmentReceiver waits for it to finish, and the
    // receiver must not call that method itself.
    std::lock_guard<std::mutex> lock(m_developmentReceiverMutex);
    if (m_developmentReceiver.IsNull()) {
        Universal::LogInfo(L"No development receiver registered. Message lost.");
        return;
    }
    CallReceiver(L"Vyx camera development receiver", [&] { m_developmentReceiver(type, data, size); });
}

// The type is not examined here: both agents that report progress are asked, one after the other,
// and their slots are not locked together. Holding a slot's mutex keeps the progress pointer
// valid, since TakeDown needs the same mutex to clear it before it stops the agent.
void Camera::CancelTask(int type, int id)
{
    {
        std::lock_guard<std::mutex> lock(m_channel4.mutex);
        if (m_channel4.progress != nullptr)
            m_channel4.progress->CancelTask(type, id);
    }
    std::lock_guard<std::mutex> lock(m_channel1.mutex);
    if (m_channel1.progress != nullptr)
        m_channel1.progress->CancelTask(type, id);
}

} // namespace Vyx
} // namespace Ovrel
