// The camera's agents of the data channels 1, 4 and 5: how each is made, configured and stopped.
#include "VyxCamera.h"

#include "OvrelUniversalLogMsg.h"

namespace Ovrel {
namespace Vyx {

void Camera::MakeProgrammingAgent()
{
    const ChannelLookup found = FindChannel(1, 0);
    if (found.transport == nullptr)
        return;
    Universal::LogInfo(L"Vyx camera initializing programming agent");
    std::lock_guard<std::mutex> lock(m_channel1.mutex);
    auto agent = std::make_shared<ProgrammingAgent>(*found.transport, m_settings.m_programming);
    Universal::ProgressProvider& progress = *agent;
    StoreAgent(m_channel1, agent, *agent, &progress);
    SetAgentProtocolVersions(*agent, 1, 0);
    agent->SetAuthenticationDigest(GetAuthenticationDigest());
    agent->SetErrorCallback(ErrorForwarder());
    progress.SetProgressCallback(ProgressForwarder());
}

void Camera::MakeImageTransferAgent(const std::shared_ptr<IAllocator<unsigned char>>& allocator)
{
    (void)allocator;
}

void Camera::MakeLiveViewAgent(const std::shared_ptr<IAllocator<unsigned char>>& allocator)
{
    (void)allocator;
}

void Camera::StopAgent(ProgrammingAgent& agent)
{
    agent.Stop();
}

void Camera::StopAgent(ImageTransferAgent& agent)
{
    (void)agent;
}

void Camera::StopAgent(LiveViewAgent& agent)
{
    (void)agent;
}

} // namespace Vyx
} // namespace Ovrel
