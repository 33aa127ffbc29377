// The camera's agents of the data channels 1, 4 and 5: how each is made, configured and stopped.
#include "VyxCamera.h"

namespace Ovrel {
namespace Vyx {

void Camera::MakeProgrammingAgent()
{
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
    (void)agent;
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
