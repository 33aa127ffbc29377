// The live set-up of the channel-reading fuzz targets.

#include "FuzzRig.h"

#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {

ChannelConfig MakeChannelConfig(u8 channel, u8 subChannel, u16 minVersion, u16 maxVersion)
{
    ChannelConfig config;
    config.channel = channel;
    config.subChannel = subChannel;
    config.pipeId = 1;
    config.minVersion = minVersion;
    config.maxVersion = maxVersion;
    return config;
}

ChannelTimeouts FastChannelTimeouts()
{
    ChannelTimeouts timeouts;
    timeouts.registeredWriteTimeoutMs = 2000;
    timeouts.openReplyMs = 250;
    timeouts.closeReplyMs = 250;
    timeouts.openLimitMs = 5000;
    timeouts.closeLimitMs = 5000;
    timeouts.openRetryDelayMs = 1;
    timeouts.onlineWaitSliceMs = 5;
    timeouts.stopSliceMs = 5000;
    return timeouts;
}

ChannelTransportTimeouts FastTransportTimeouts()
{
    ChannelTransportTimeouts timeouts;
    timeouts.stopSliceMs = 5000;
    timeouts.discardReadMs = 1000;
    timeouts.staleReadMs = 5;
    timeouts.staleDrainLimitMs = 50;
    return timeouts;
}

void DropHandler::OnData(const Testing::ChannelContext& context, const std::uint8_t* data, std::size_t size)
{
    (void)context;
    (void)data;
    (void)size;
}

FuzzRig::FuzzRig(Scenario scenario) : m_camera(std::move(scenario))
{
    m_device.SetPipeFactory([this](Testing::TestDevice& device, u32 pipeId) -> Transport::PipeInterface* {
        auto link = std::make_shared<Testing::MemoryLink>();
        m_camera.AttachLink(pipeId, link->CameraEnd());
        return new Testing::MemoryPipe(&device, pipeId, link->HostEnd());
    });
    if (m_device.Open() != Platform::kIoResult_Success)
        Fail("the test device did not open");
    m_transport = std::make_unique<ChannelTransport>(m_device, Transport::kDefaultPipeId, FastTransportTimeouts());
    if (m_transport->Start() != Platform::kIoResult_Success)
        Fail("the channel transport did not start");
}

FuzzRig::~FuzzRig()
{
    m_transport->Stop();
    m_transport.reset();
    m_device.Close();
}

} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel
