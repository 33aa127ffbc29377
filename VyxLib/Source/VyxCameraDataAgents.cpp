// The camera's agents of the data channels 1, 4 and 5: how each is made, configured and stopped.
#include "VyxCamera.h"

#include <cstdint>
#include <variant>


namespace Ovrel {
namespace Vyx {

// The callback runs on the agent that MakeChannelAgent puts in slot 1. This call passes the
// authentication digest, where the two data channel calls below pass an allocator. Nothing in it
// starts the agent: OnDemand and StartProgrammingAgent do that.
void Camera::MakeProgrammingAgent()
{
    MakeChannelAgent(m_channel1, 1, L"Vyx camera initializing programming agent", m_settings.m_programming,
                     GetAuthenticationDigest(), [this](ProgrammingAgent& agent) {
                         Universal::ProgressProvider& progress = agent;
                         // A borrowed pointer to a base of the agent: it owns nothing and is valid
                         // only as long as the agent lives.
                         m_channel1.progress = &progress;
                         progress.SetProgressCallback(ProgressForwarder());
                     });
}

void Camera::MakeImageTransferAgent(const std::shared_ptr<IAllocator<unsigned char>>& allocator)
{
    MakeDataChannelAgent(m_channel4, 4, L"Vyx camera initializing image transfer agent", m_settings.m_imageTransfer,
                         allocator, [this](ImageTransferAgent& agent) {
                             Universal::ProgressProvider& progress = agent;
                             m_channel4.progress = &progress;
                             progress.SetProgressCallback(ProgressForwarder());
                             // The receiver holds a bare this, so the camera must outlive the
                             // agent's notifications.
                             agent.SetNotifyReceiver(
                                 Universal::MemberFunctionObject2<Camera, void, ImageTransferAgent::EnumNotify,
                                                                  const void*>(this, &Camera::OnTransferNotify));
                             // A signal left by an earlier agent must not end the first transfer
                             // switch of this one.
                             m_transferStateEvent.Reset();
                         });
}

void Camera::MakeLiveViewAgent(const std::shared_ptr<IAllocator<unsigned char>>& allocator)
{
    MakeDataChannelAgent(m_channel5, 5, L"Vyx camera initializing live view agent", m_settings.m_liveView, allocator,
                         [this](LiveViewAgent& agent) {
                             agent.SetNotifyReceiver(
                                 Universal::MemberFunctionObject2<Camera, void, LiveViewAgent::EnumNotify, const void*>(
                                     this, &Camera::OnLiveViewNotify));
                             // The receiver is set before this, so a state change raised by the
                             // start already finds it.
                             agent.Start();
                         });
}

void Camera::StopAgent(ProgrammingAgent& agent)
{
    agent.Stop();
}

void Camera::StopAgent(ImageTransferAgent& agent)
{
    agent.Stop();
}

void Camera::OnTransferNotify(ImageTransferAgent::EnumNotify code, const void* payload)
{
    // A code other than the status change leaves the event alone, so it cannot end a wait in
    // WaitForTransferState.
    if (code != ImageTransferAgent::kTransferNotify_StatusChange) {
        ReportUnknownNotification(L"Vyx camera unknown transfer notification.");
        return;
    }
    // A caller waiting in a transfer switch wakes on the event, before the receivers hear of it.
    m_transferStateEvent.Set();
    Notify(kNotify_TransferStatusChange, payload);
}

void Camera::StopAgent(LiveViewAgent& agent)
{
    agent.Stop();
}

// Each known code returns from its case, so only a code without a case reaches the report at the
// end.
void Camera::OnLiveViewNotify(LiveViewAgent::EnumNotify code, const void* payload)
{
    switch (code) {
    case LiveViewAgent::kLiveViewNotify_StateChange: {
        // The state travels in the pointer's low 32 bits. Without a subscription callback nothing is raised.
        const auto state = LiveView::EnumLiveViewState(u32(reinterpret_cast<std::uintptr_t>(payload)));
        // Index 2 picks the variant's third alternative. A payload of 0x100000003 gives state 3.
        // The two change codes below notify without asking the subscription callback first.
        if (CallSubscriptionCallback(kSubscription_LiveViewState, SubscriptionPayload(std::in_place_index<2>, state)))
            Notify(kNotify_LiveViewStateChange, payload);
        return;
    }
    case LiveViewAgent::kLiveViewNotify_CapabilitiesChange:
        Notify(kNotify_LiveViewCapabilitiesChange, payload);
        return;
    case LiveViewAgent::kLiveViewNotify_ConfigurationChange:
        Notify(kNotify_LiveViewConfigurationChange, payload);
        return;
    }
    ReportUnknownNotification(L"Vyx camera unknown live view notification.");
}

} // namespace Vyx
} // namespace Ovrel
