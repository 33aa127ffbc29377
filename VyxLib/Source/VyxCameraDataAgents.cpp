// The camera's agents of the data channels 1, 4 and 5: how each is made, configured and stopped.
#include "VyxCamera.h"


namespace Ovrel {
namespace Vyx {

void Camera::MakeProgrammingAgent()
{
    MakeChannelAgent(m_channel1, 1, L"Vyx camera initializing programming agent", m_settings.m_programming,
                     GetAuthenticationDigest(), [this](ProgrammingAgent& agent) {
                         Universal::ProgressProvider& progress = agent;
                         m_channel1.progress = &progress;
                         progress.SetProgressCallback(ProgressForwarder());
                     });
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
