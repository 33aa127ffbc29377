// The live set-up of the channel-reading fuzz targets.

#include "FuzzRig.h"

#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {

// Builds what the live targets run on: a target's scenario goes into FuzzRig, which pairs it with
// FastTransportTimeouts, while FastChannelTimeouts is for the channels a target makes itself.
ChannelConfig MakeChannelConfig(u8 channel, u8 subChannel, u16 minVersion, u16 maxVersion)
{
    ChannelConfig config;
    config.channel = channel;
    config.subChannel = subChannel;
    // The channel target sends its raw packets on pipe 1, so the two numbers must agree.
    config.pipeId = 1;
    config.minVersion = minVersion;
    config.maxVersion = maxVersion;
    return config;
}

Scenario ScenarioWithChannel(u8 channel, u8 subChannel, u16 minVersion, u16 maxVersion)
{
    Scenario scenario;
    scenario.channels.push_back(MakeChannelConfig(channel, subChannel, minVersion, maxVersion));
    return scenario;
}

ChannelTimeouts FastChannelTimeouts()
{
    ChannelTimeouts timeouts;
    timeouts.registeredWriteTimeoutMs = 2000;
    // Has to stay well above the 20 ms the channel target waits before sending its own OpenReply,
    // or the open could time out first.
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

FuzzRig::FuzzRig(Scenario scenario)
{
    try {
        m_rig = std::make_unique<Testing::MemoryRig>(std::move(scenario), FastTransportTimeouts());
    } catch (const Testing::VirtualCameraError& error) {
        // The text goes in as an argument, not as the format, so a percent sign in it is printed
        // as it stands.
        Fail("%s", error.text.c_str());
    }
}

} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel
