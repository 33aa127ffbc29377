// What the camera's owner does with an open camera: each operation goes to the agent of its channel
// under that agent's slot mutex, with a fixed answer when the camera has no such agent.
#include "VyxCamera.h"

#include <chrono>

namespace Ovrel {
namespace Vyx {

using Universal::ModuleError;

namespace {

const wchar_t kProgrammingText[] = L"Vyx camera programming.";

} // namespace

void Camera::ThrowChannelNotSupported()
{
    throw ModuleError(kVyxError_ChannelNotSupported, L"Vyx Channel not supported!");
}

// Available means only that the slot holds an agent, not that it runs or that its channel is open.
// The answer is a snapshot: once the mutex is released the slot can change, so the operations
// below test the agent again for themselves.
bool Camera::IsDeviceControlAvailable()
{
    return WithAgent(m_channel2, [](DeviceControlAgent* agent) { return agent != nullptr; });
}

bool Camera::IsImageEnumerationAvailable()
{
    return WithAgent(m_channel3, [](ImageEnumerationAgent* agent) { return agent != nullptr; });
}

bool Camera::IsImageTransferAvailable()
{
    return WithAgent(m_channel4, [](ImageTransferAgent* agent) { return agent != nullptr; });
}

bool Camera::IsLiveViewAvailable()
{
    return WithAgent(m_channel5, [](LiveViewAgent* agent) { return agent != nullptr; });
}

bool Camera::IsProgrammingAvailable()
{
    return WithAgent(m_channel1, [](ProgrammingAgent* agent) { return agent != nullptr; });
}

bool Camera::IsDevelopmentAvailable()
{
    return WithAgent(m_channel255, [](DevelopmentAgent* agent) { return agent != nullptr; });
}

// ---------------------------------------------------------------------------------------------
// Channel 2

void Camera::StartDeviceControl()
{
    // Without an agent, starting and stopping do nothing and report nothing, so an owner can call
    // both for a camera that lacks this channel.
    WithAgent(m_channel2, [](DeviceControlAgent* agent) {
        if (agent)
            agent->Start();
    });
}

void Camera::StopDeviceControl()
{
    WithAgent(m_channel2, [](DeviceControlAgent* agent) {
        if (agent)
            agent->Stop();
    });
}

// False covers both a missing agent and one that is not running; IsDeviceControlAvailable tells
// the two apart.
bool Camera::IsDeviceControlStarted()
{
    return WithAgent(m_channel2, [](DeviceControlAgent* agent) { return agent && agent->IsRunning(); });
}

// The list is returned by value, so the caller can walk it after the slot's mutex is released. A
// missing agent gives an empty list.
std::list<DeviceControl::Property> Camera::GetProperties()
{
    return WithAgent(m_channel2, [](DeviceControlAgent* agent) {
        return agent ? agent->GetProperties() : std::list<DeviceControl::Property>();
    });
}

std::vector<u32> Camera::GetPropertyIds()
{
    return WithAgent(m_channel2,
                     [](DeviceControlAgent* agent) { return agent ? agent->GetPropertyIds() : std::vector<u32>(); });
}

bool Camera::HasProperty(u32 id)
{
    return WithAgent(m_channel2, [id](DeviceControlAgent* agent) { return agent && agent->HasProperty(id); });
}

bool Camera::GetProperty(u32 id, DeviceControl::Property& out)
{
    // The table has its own lock; an agent taken down meanwhile answers from its emptied table.
    const std::shared_ptr<DeviceControlAgent> agent = std::atomic_load(&m_channel2.agent);
    return agent && agent->GetProperty(id, out);
}

// A missing agent gives false and leaves out as the caller passed it.
bool Camera::GetPropertyState(u32 id, DeviceControl::PropertyState& out)
{
    return WithAgent(m_channel2,
                     [&](DeviceControlAgent* agent) { return agent && agent->GetPropertyState(id, out); });
}

bool Camera::GetPropertyDescriptor(u32 id, DeviceControl::PropertyDescriptor& out)
{
    return WithAgent(m_channel2,
                     [&](DeviceControlAgent* agent) { return agent && agent->GetPropertyDescriptor(id, out); });
}

// Type 0 is the answer for a missing agent. A caller that must tell this from an agent's own
// answer has to ask IsDeviceControlAvailable.
EnumValueType Camera::GetPropertyValueType(u32 id)
{
    return WithAgent(m_channel2, [id](DeviceControlAgent* agent) {
        return agent ? agent->GetPropertyValueType(id) : EnumValueType(0);
    });
}

// Capturing value by reference is enough, since the result comes from the lambda and it has
// therefore run before this returns.
bool Camera::SetProperty(u32 id, const VyxValue& value)
{
    return WithAgent(m_channel2, [&](DeviceControlAgent* agent) { return agent && agent->SetProperty(id, value); });
}

bool Camera::RestorePropertyValue(u32 id)
{
    return WithAgent(m_channel2, [id](DeviceControlAgent* agent) { return agent && agent->RestorePropertyValue(id); });
}

bool Camera::RefreshProperty(u32 id)
{
    return WithAgent(m_channel2, [id](DeviceControlAgent* agent) { return agent && agent->RefreshProperty(id); });
}

bool Camera::TriggerCapture()
{
    return WithAgent(m_channel2, [](DeviceControlAgent* agent) { return agent && agent->TriggerCapture(); });
}

// There is no result to carry a failure: without an agent the command is dropped silently, unlike
// TriggerCapture, which answers false.
void Camera::ExecuteCommand2(u32 argument)
{
    WithAgent(m_channel2, [argument](DeviceControlAgent* agent) {
        if (agent)
            agent->ExecuteCmd2(argument);
    });
}

// ---------------------------------------------------------------------------------------------
// Channel 3

void Camera::StartImageEnumeration()
{
    WithAgent(m_channel3, [](ImageEnumerationAgent* agent) {
        if (agent)
            agent->Start();
    });
}

void Camera::StopImageEnumeration()
{
    WithAgent(m_channel3, [](ImageEnumerationAgent* agent) {
        if (agent)
            agent->Stop();
    });
}

bool Camera::IsImageEnumerationStarted()
{
    return WithAgent(m_channel3, [](ImageEnumerationAgent* agent) { return agent && agent->IsRunning(); });
}

// From here on the channel 3 operations throw when the agent is missing, where those of channel 2
// give a neutral value. Whatever the agent calls on visit during GetImageList runs under the
// slot's mutex, so a visitor should not call another channel 3 operation of the camera.
void Camera::GetImageList(const ImageEnumerationAgent::ImageListFunction& visit)
{
    WithAgentOrThrow(m_channel3, [&](ImageEnumerationAgent& agent) { agent.GetImageList(visit); });
}

// A missing agent throws, so false can only be the agent's own answer. The same holds for the
// other requests of this channel.
bool Camera::RequestBasicImageInfo(u32 imageId)
{
    return WithAgentOrThrow(m_channel3,
                            [imageId](ImageEnumerationAgent& agent) { return agent.RequestBasicImageInfo(imageId); });
}

bool Camera::RequestImageEnumCapabilities()
{
    return WithAgentOrThrow(m_channel3, [](ImageEnumerationAgent& agent) { return agent.RequestCapabilities(); });
}

bool Camera::RequestMetadata(u32 imageId)
{
    return WithAgentOrThrow(m_channel3,
                            [imageId](ImageEnumerationAgent& agent) { return agent.RequestMetadata(imageId); });
}

bool Camera::RequestPreview(const ImageEnumerationAgent::ImageBufferRequestInfo& info)
{
    return WithAgentOrThrow(m_channel3, [&](ImageEnumerationAgent& agent) { return agent.RequestPreview(info); });
}

bool Camera::RequestTile(const ImageEnumerationAgent::ImageBufferRequestInfo& info)
{
    return WithAgentOrThrow(m_channel3, [&](ImageEnumerationAgent& agent) { return agent.RequestTile(info); });
}

bool Camera::DeleteImage(u32 imageId)
{
    return WithAgentOrThrow(m_channel3, [imageId](ImageEnumerationAgent& agent) { return agent.DeleteImage(imageId); });
}

bool Camera::RateImage(u32 imageId, u32 rating)
{
    return WithAgentOrThrow(m_channel3, [=](ImageEnumerationAgent& agent) { return agent.RateImage(imageId, rating); });
}

bool Camera::SetImageEnumerationSubscriptions(ImageEnumerationProtocol::EnumSetSubscriptionFlags flags,
                                              ImageEnumerationProtocol::EnumSubscriptionOptions options, bool third)
{
    return WithAgentOrThrow(m_channel3, [=](ImageEnumerationAgent& agent) {
        return agent.SetSubscriptions(flags, options, third);
    });
}

// This waits on the capabilities' own mutex and condition, not on the slot's mutex, so other
// channel 3 operations can go on meanwhile. Nothing here looks at the agent: if no capabilities
// are there, the call lasts until the deadline and returns a result whose available was not set to
// true.
Camera::ImageEnumCapabilities Camera::GetImageEnumCapabilities()
{
    // The agent asks for the capabilities itself whenever its channel opens, so only the first call
    // after a start can have to wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.m_imageEnumCapabilitiesWaitMs);
    // The deadline was taken before this lock, so time spent getting the mutex counts against the
    // limit.
    std::unique_lock<std::mutex> lock(m_capabilitiesMutex);
    // The predicate is tested before the first sleep and after each wake-up: capabilities already
    // there cost no wait, and a spurious wake-up does not end it.
    m_capabilitiesCondition.wait_until(lock, deadline, [this] { return m_capabilities != nullptr; });
    ImageEnumCapabilities result;
    if (m_capabilities) {
        // A copy made under the lock, so a later replacement of m_capabilities cannot change what
        // the caller holds.
        result.capabilities = *m_capabilities;
        result.available = true;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Channel 4

void Camera::WaitForTransferState(ImageTransferAgent& agent, const wchar_t* switchName)
{
    // The switch is sent by the agent's threads; without them no status change can ever come, and a
    // camera need not report one at all. The caller holds the channel-4 mutex, so every later
    // channel-4 operation, Close among them, waits with it: bound the wait and go on as after it.
    if (!agent.AreThreadsRunning())
        return;
    // A wait that runs out is only logged. The caller gets no sign of it and must not take the
    // return as proof that the camera has switched.
    if (!Platform::WaitSingle(&m_transferStateEvent, m_settings.m_transferSwitchWaitMs))
        Universal::LogWarning(L"Vyx camera %ls() - no transfer status change reported within %u ms.", switchName,
                              m_settings.m_transferSwitchWaitMs);
}

// The mutex is held from the activity test to the end of the wait. Two switches therefore cannot
// mix their reset and wait on the one event they share, and the agent cannot leave the slot in
// between.
void Camera::StartTransfer()
{
    std::lock_guard<std::mutex> lock(m_channel4.mutex);
    ImageTransferAgent* agent = m_channel4.agent.get();
    if (agent == nullptr) {
        Universal::LogWarning(L"Vyx camera Ignoring request to StartTransfer() - no image-transfer-agent!");
        return;
    }
    if (agent->IsTransferActive()) {
        Universal::LogInfo(L"Vyx camera Ignoring request to StartTransfer() - already started.");
        return;
    }
    // The reset comes before the switch. A camera may report the change as soon as the transfer is
    // enabled; a reset after that would wipe the signal, and the wait would last its full
    // m_transferSwitchWaitMs.
    m_transferStateEvent.Reset();
    agent->Start();
    // The agent is started first because its threads are what send the switch.
    agent->SetTransferEnabled(true);
    WaitForTransferState(*agent, L"StartTransfer");
}

// Pausing only disables the transfer: the agent keeps running, and a later StartTransfer enables
// it again. StopTransfer is the one that also stops the agent.
void Camera::PauseTransfer()
{
    std::lock_guard<std::mutex> lock(m_channel4.mutex);
    ImageTransferAgent* agent = m_channel4.agent.get();
    if (agent == nullptr) {
        Universal::LogWarning(L"Vyx camera Ignoring request to PauseTransfer() - no image-transfer-agent!");
        return;
    }
    if (!agent->IsTransferActive()) {
        Universal::LogInfo(L"Vyx camera Ignoring request to PauseTransfer() - already paused/stopped.");
        return;
    }
    m_transferStateEvent.Reset();
    agent->SetTransferEnabled(false);
    WaitForTransferState(*agent, L"PauseTransfer");
}

// An active transfer is first disabled as in PauseTransfer, then the agent is stopped. One that is
// already paused skips the switch but not the stop, since pausing left the agent running.
void Camera::StopTransfer()
{
    std::lock_guard<std::mutex> lock(m_channel4.mutex);
    ImageTransferAgent* agent = m_channel4.agent.get();
    if (agent == nullptr) {
        Universal::LogWarning(L"Vyx camera Ignoring request to StopTransfer() - no image-transfer-agent!");
        return;
    }
    if (agent->IsTransferActive()) {
        m_transferStateEvent.Reset();
        agent->SetTransferEnabled(false);
        // This wait has to come before the stop: once the agent's threads are gone, no status
        // change can arrive.
        WaitForTransferState(*agent, L"StopTransfer");
    } else {
        Universal::LogInfo(L"Vyx camera Ignoring request to StopTransfer() - already paused/stopped.");
    }
    agent->Stop();
}

bool Camera::IsImageTransferActive()
{
    return WithAgent(m_channel4, [](ImageTransferAgent* agent) { return agent && agent->IsTransferActive(); });
}

void Camera::SetHostStorageSize(u32 megabytes)
{
    WithAgent(m_channel4, [megabytes](ImageTransferAgent* agent) {
        if (agent)
            agent->SetHostStorageSize(megabytes);
    });
}

// False stands for a missing agent as well as for a request that the agent turned down.
bool Camera::RequestImage(u32 imageId)
{
    return WithAgent(m_channel4, [imageId](ImageTransferAgent* agent) { return agent && agent->RequestImage(imageId); });
}

// 0 is also the answer without an agent, and the same goes for the pending count below.
u32 Camera::GetHostStorageSize()
{
    return WithAgent(m_channel4, [](ImageTransferAgent* agent) { return agent ? agent->GetHostStorageSize() : 0u; });
}

u32 Camera::GetPendingImageCount()
{
    return WithAgent(m_channel4, [](ImageTransferAgent* agent) { return agent ? agent->GetPendingImageCount() : 0u; });
}

// Without an agent the caller gets a default-constructed status.
ImageTransferAgent::TransferStatus Camera::GetTransferStatus()
{
    return WithAgent(m_channel4, [](ImageTransferAgent* agent) {
        return agent ? agent->GetTransferStatus() : ImageTransferAgent::TransferStatus();
    });
}

void Camera::SetImageReceiver(const ImageTransferAgent::ImageReceiver& receiver)
{
    // Not the slot's mutex: setting the receiver stops the agent, and the owner does this while it
    // opens the camera, before anything can close it.
    std::lock_guard<std::mutex> lock(m_imageReceiverMutex);
    if (m_channel4.agent)
        m_channel4.agent->SetImageReceiver(receiver);
}

// Unlike the image receiver, this one is set under the slot's mutex and may be changed at any
// time.
void Camera::SetImageTransferProgressReceiver(const ImageTransferAgent::ProgressReceiver& receiver)
{
    WithAgent(m_channel4, [&](ImageTransferAgent* agent) {
        if (agent)
            agent->SetProgressReceiver(receiver);
    });
}

// ---------------------------------------------------------------------------------------------
// Channel 5. Start does nothing while the agent has its threads; it starts one whose probe at Open
// failed.

void Camera::StartLiveView()
{
    WithAgent(m_channel5, [](LiveViewAgent* agent) {
        if (!agent)
            return;
        // The start must come first so that the agent has its threads when it is told to begin the
        // live view.
        agent->Start();
        agent->StartLiveView();
    });
}

// Stopping and pausing do not start the agent. One without threads is left as it is, so a stop
// never brings up threads just to end the view.
void Camera::StopLiveView()
{
    WithAgent(m_channel5, [](LiveViewAgent* agent) {
        if (agent && agent->AreThreadsRunning())
            agent->StopLiveView();
    });
}

void Camera::PauseLiveView()
{
    WithAgent(m_channel5, [](LiveViewAgent* agent) {
        if (agent && agent->AreThreadsRunning())
            agent->PauseLiveView();
    });
}

// Although this is a query, it may start the agent, and the slot stays locked while it does. An
// owner that wants no such side effect should ask IsLiveViewAvailable.
LiveView::Capabilities Camera::GetLiveViewCapabilities()
{
    return WithAgent(m_channel5, [](LiveViewAgent* agent) {
        if (!agent)
            return LiveView::Capabilities();
        agent->Start();
        return agent->GetCapabilities();
    });
}

LiveView::Configuration Camera::GetLiveViewConfiguration()
{
    return WithAgent(m_channel5, [](LiveViewAgent* agent) {
        if (!agent)
            return LiveView::Configuration();
        agent->Start();
        return agent->GetConfiguration();
    });
}

// There are three outcomes: no agent is ignored, an agent without threads throws, and a running
// one takes the configuration. This setter does not start the agent on its own, in contrast to the
// getters above.
void Camera::SetLiveViewConfiguration(const LiveView::Configuration& configuration)
{
    WithAgent(m_channel5, [&](LiveViewAgent* agent) {
        if (!agent)
            return;
        if (!agent->AreThreadsRunning())
            throw ModuleError(kVyxError_LiveViewNotStarted,
                              L"Cannot set LiveView config when Vyx LiveView agent is not started!");
        agent->SetConfiguration(configuration);
    });
}

void Camera::SetLiveViewAutoFormat(bool enable)
{
    WithAgent(m_channel5, [enable](LiveViewAgent* agent) {
        if (!agent)
            return;
        agent->Start();
        agent->SetAutoFormat(enable, false);
    });
}

void Camera::LiveViewImageArrived(u32 compressionStatistic, u32 sizeBeyondHeader, u32 imageSize, bool compressed)
{
    // The owner calls this from the live-view agent's image receiver, on its delivery thread. An
    // application thread may hold the slot while it restarts that agent, which joins this very
    // thread: waiting for the slot here could never end. A busy slot costs the automatic control
    // this one frame's figures instead.
    std::unique_lock<std::mutex> lock(m_channel5.mutex, std::try_to_lock);
    // Ownership is tested first, since the agent pointer may only be read while the lock is held.
    if (lock.owns_lock() && m_channel5.agent)
        m_channel5.agent->LiveViewImageArrived(compressionStatistic, sizeBeyondHeader, imageSize, compressed);
}

// False means either that there is no agent or that the agent says the point is not supported.
bool Camera::IsLiveViewWhiteBalancePointSupported()
{
    return WithAgent(m_channel5, [](LiveViewAgent* agent) {
        if (!agent)
            return false;
        agent->Start();
        return agent->IsWhiteBalancePointSupported();
    });
}

void Camera::SetLiveViewWhiteBalancePoint(const LiveView::WhiteBalancePoint& point)
{
    WithAgent(m_channel5, [&](LiveViewAgent* agent) {
        if (!agent)
            return;
        agent->Start();
        agent->SetWhiteBalancePoint(point);
    });
}

// Without an agent, time keeps the value the caller gave it, so it may be used only after true.
bool Camera::GetLiveViewTime(u32& time)
{
    return WithAgent(m_channel5, [&](LiveViewAgent* agent) {
        if (!agent)
            return false;
        agent->Start();
        return agent->GetTime(time);
    });
}

// State 0 is the answer for a missing agent, whatever the agent itself uses that value for.
LiveView::EnumLiveViewState Camera::GetLiveViewState()
{
    return WithAgent(m_channel5, [](LiveViewAgent* agent) {
        if (!agent)
            return LiveView::EnumLiveViewState(0);
        agent->Start();
        return agent->GetState();
    });
}

// The same arrangement as SetImageReceiver, with the same condition on when it may be called.
void Camera::SetLiveViewImageReceiver(const LiveViewAgent::ImageReceiver& receiver)
{
    std::lock_guard<std::mutex> lock(m_imageReceiverMutex);
    if (m_channel5.agent)
        m_channel5.agent->SetImageReceiver(receiver);
}

// ---------------------------------------------------------------------------------------------
// Channel 1

void Camera::StartProgrammingAgent()
{
    // An agent started here stays up through later uploads and downloads: OnDemand stops only what
    // it started itself. It then runs until StopProgrammingAgent or until it ends on its own.
    WithAgent(m_channel1, [](ProgrammingAgent* agent) {
        if (!agent)
            Universal::ThrowError(ModuleError(Universal::kGeneralError_NotAvailable, kProgrammingText));
        agent->Start();
    });
}

// A missing agent is logged and not thrown, so this can stand in a clean-up path, while starting
// without an agent throws.
void Camera::StopProgrammingAgent()
{
    WithAgent(m_channel1, [](ProgrammingAgent* agent) {
        if (agent)
            agent->Stop();
        else
            Universal::LogError(ModuleError(Universal::kGeneralError_NotAvailable, kProgrammingText), nullptr);
    });
}

bool Camera::IsProgrammingAgentStarted()
{
    return WithAgent(m_channel1, [](ProgrammingAgent* agent) { return agent && agent->IsStarted(); });
}

// The pointer is copied under the lock and returned as a shared owner. The caller can then work
// without the mutex, and the agent outlives an emptied slot.
std::shared_ptr<ProgrammingAgent> Camera::ProgrammingAgentOrThrow()
{
    std::lock_guard<std::mutex> lock(m_channel1.mutex);
    if (!m_channel1.agent)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_NotAvailable, kProgrammingText));
    return m_channel1.agent;
}

// The programming agent runs only for its operations: an upload's end closes its channel and ends
// its threads, so it is started here when needed and stopped again by the call that started it,
// whatever the outcome. The operation holds the agent itself, without the slot's mutex, so a Close
// beside it empties the slot and stops the agent (which ends the operation) but cannot delete it.
template <class Result, class Operation>
Result Camera::OnDemand(bool throwWhenMissing, Result whenModuleError, bool catchModuleErrors, Operation&& operation)
{
    // The flag decides where a missing agent is noticed. With true the lookup happens here,
    // outside the try, and its error always reaches the caller. With false it happens inside and
    // is treated like any other ModuleError. Without an agent, UpdateFirmware therefore returns
    // false while UploadFile throws.
    std::shared_ptr<ProgrammingAgent> agent;
    if (throwWhenMissing)
        agent = ProgrammingAgentOrThrow();
    bool startedHere = false;
    // Only while the slot still holds this agent: after a Close, the camera's transports are down.
    auto stopWhenStartedHere = [&] {
        if (!startedHere)
            return;
        // This takes the slot's mutex itself, so it may run only where this thread does not hold
        // it: after the inner block, or in a handler once unwinding has released the lock.
        std::lock_guard<std::mutex> lock(m_channel1.mutex);
        if (m_channel1.agent == agent)
            agent->Stop();
    };
    try {
        if (!agent)
            agent = ProgrammingAgentOrThrow();
        {
            std::lock_guard<std::mutex> lock(m_channel1.mutex);
            // A Close may have emptied or refilled the slot since the lookup. Starting the agent
            // then would bring up threads for a channel that the camera has given up.
            if (m_channel1.agent != agent)
                Universal::ThrowError(ModuleError(Universal::kGeneralError_NotAvailable, kProgrammingText));
            if (!agent->IsStarted()) {
                // Noted before the start, so that a start that throws halfway is also followed by
                // a stop.
                startedHere = true;
                agent->Start();
            }
        }
        // The inner block has ended, so the operation runs without the slot's mutex.
        Result result = operation(*agent);
        stopWhenStartedHere();
        return result;
    } catch (const ModuleError&) {
        // The stop comes before the error is turned into a value or passed on, so a caller that
        // tries again finds the agent in the state it was in before.
        stopWhenStartedHere();
        if (!catchModuleErrors)
            throw;
        // Only a ModuleError can become a return value. Any other exception goes to the caller
        // whatever the flags say.
        return whenModuleError;
    } catch (...) {
        stopWhenStartedHere();
        throw;
    }
}

// The receiver is set inside the operation, when the agent has been looked up and started. The
// empty AbortObjects means that the caller has no object here with which to break off the update.
bool Camera::UpdateFirmware(const ProgressFunction& progress, const u8* data, std::size_t size)
{
    return OnDemand(false, false, true, [&](ProgrammingAgent& agent) {
        agent.SetFirmwareProgressReceiver(progress);
        return agent.UpdateFirmware(ProgrammingAgent::AbortObjects(), data, size);
    });
}

bool Camera::UploadFile(const ProgressFunction& progress, u32 dataType, const u8* data, std::size_t size,
                        const wchar_t* name)
{
    return OnDemand(true, false, true, [&](ProgrammingAgent& agent) {
        agent.SetFileProgressReceiver(progress);
        return agent.UploadData(dataType, ProgrammingAgent::AbortObjects(), data, size, name);
    });
}

bool Camera::DownloadLogToFile(u32 logId, const wchar_t* path, const ProgrammingAgent::AbortObjects& abortObjects,
                               bool descramble)
{
    return OnDemand(true, false, true, [&](ProgrammingAgent& agent) {
        return agent.DownloadLogToFile(logId, path, abortObjects, descramble);
    });
}

// Errors are passed on here, so the empty vector given as the replacement is never returned. An
// empty result therefore comes from the download itself, whereas DownloadLogToFile turns a
// ModuleError into false.
std::vector<u8> Camera::DownloadLog(u32 logId, const ProgrammingAgent::AbortObjects& abortObjects, bool descramble)
{
    return OnDemand(true, std::vector<u8>(), false, [&](ProgrammingAgent& agent) {
        return agent.DownloadLog(logId, abortObjects, descramble);
    });
}

bool Camera::UploadFileFromPath(u32 dataType, const wchar_t* path, const ProgrammingAgent::AbortObjects& abortObjects)
{
    return OnDemand(true, false, true, [&](ProgrammingAgent& agent) {
        return agent.UploadFileFromPath(dataType, path, abortObjects);
    });
}

bool Camera::UploadData(u32 dataType, const u8* data, std::size_t size, const wchar_t* name,
                        const ProgrammingAgent::AbortObjects& abortObjects)
{
    return OnDemand(true, false, true, [&](ProgrammingAgent& agent) {
        return agent.UploadData(dataType, abortObjects, data, size, name);
    });
}

// This one does not go through OnDemand: it neither starts nor stops the agent, and it holds the
// slot's mutex for the whole upload. Other calls that need slot 1 wait until it has ended.
bool Camera::UploadFirmwareFromFile(u32 dataType, const wchar_t* path,
                                    const ProgrammingAgent::AbortObjects& abortObjects)
{
    return WithAgent(m_channel1, [&](ProgrammingAgent* agent) {
        if (!agent)
            Universal::ThrowError(ModuleError(Universal::kGeneralError_NotAvailable, kProgrammingText));
        return agent->UploadFirmwareFromFile(dataType, path, abortObjects);
    });
}

// ---------------------------------------------------------------------------------------------
// Channel 255

void Camera::StartDevelopment()
{
    WithAgent(m_channel255, [](DevelopmentAgent* agent) {
        if (agent)
            agent->Start();
    });
}

void Camera::StopDevelopment()
{
    // A missing agent is ignored here, while SendDevelopmentMessage throws for it.
    WithAgent(m_channel255, [](DevelopmentAgent* agent) {
        if (agent)
            agent->Stop();
    });
}

// The lambda copies the pointer, not the bytes, so data must stay valid until this returns.
void Camera::SendDevelopmentMessage(u8 type, const void* data, u32 size)
{
    WithAgentOrThrow(m_channel255, [=](DevelopmentAgent& agent) { agent.SendMessage(type, data, size, u32(-1)); });
}

} // namespace Vyx
} // namespace Ovrel
