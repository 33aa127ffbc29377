// Fuzz target of the class-105 reports: each CapabilitiesMessage, ConfigMessage, ControlMessage and
// TimeMessage received into its layout as the live-view agent's receive threads read it (the received
// header over the presets, a longer header cut to the layout) and decoded under a negotiated version,
// the records stored in cached replies as the handlers store them.
//
// Input: one byte whose low two bits choose the negotiated version (1.0, 1.1, 1.2, 2.0), then messages
// back to back; the stream ends at a message whose sizes a receive thread refuses.
//
// Checked besides memory safety: the ranges come out in order, the fields a version lacks stay 0, the
// compressed flag follows the format mask, a control state is one of the three.

#include "FuzzSupport.h"

#include "VyxLiveView.h"
#include "VyxLiveViewProtocol.h"
#include "VyxMessage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

namespace Proto = LiveViewProtocol;

constexpr u32 kMessageLimit = 65535;
const ProtocolVersion kVersions[] = {{1, 0}, {1, 1}, {1, 2}, {2, 0}};

// The received header in the layout of layoutSize bytes, presets 0.
std::vector<u8> Receive(const FramedMessage& message, u32 layoutSize)
{
    std::vector<u8> header(layoutSize, 0);
    const std::size_t taken = std::min<std::size_t>({message.bytes.size(), message.headerSize, layoutSize});
    std::memcpy(header.data(), message.bytes.data(), taken);
    return header;
}

bool InOrder(float low, float high)
{
    return std::isnan(low) || std::isnan(high) || low <= high;
}

void Run(const std::uint8_t* data, std::size_t size)
{
    InputCursor input(data, size);
    const ProtocolVersion version = kVersions[input.U8() & 3];
    const bool has11 = version >= ProtocolVersion(1, 1);
    const bool has12 = version >= ProtocolVersion(1, 2);
    LiveView::CachedReply<LiveView::Capabilities> capabilities;
    LiveView::CachedReply<LiveView::Configuration> configuration;
    LiveView::CachedReply<u32> control;
    while (!input.Empty()) {
        const FramedMessage message = TakeMessage(input, kMessageLimit, true);
        if (message.malformed)
            return;
        const CommonMessageHeader header = CommonMessageHeader::Decode(message.bytes.data());
        if (header.messageClass != kMessageClass_LiveView)
            continue;
        switch (header.messageType) {
        case Proto::kType_CapabilitiesMessage: {
            const auto bytes = Receive(message, Proto::kCapabilitiesMessageSize);
            const Proto::CapabilitiesReport report = Proto::DecodeCapabilitiesMessage(bytes.data(), version);
            const LiveView::Capabilities& c = report.m_capabilities;
            if (!InOrder(c.m_qualityMin, c.m_qualityMax) || !InOrder(c.m_lightnessMin, c.m_lightnessMax))
                Fail("range out of order");
            if (c.m_compressedFormatSupported != ((c.m_formatMask & 0x10000u) != 0))
                Fail("compressed flag differs from the format mask");
            if (!has12 && (c.m_minCompQuality.m_value != 0 || c.m_maxCompQuality.m_value != 0))
                Fail("compression quality limits below 1.2");
            capabilities.StoreReply(c);
            break;
        }
        case Proto::kType_ConfigMessage: {
            const auto bytes = Receive(message, Proto::kConfigMessageSize);
            const Proto::ConfigReport report = Proto::DecodeConfigMessage(bytes.data(), version);
            const LiveView::Configuration& c = report.m_configuration;
            if ((!has11 && c.m_configId.m_value != 0) || (!has12 && c.m_compQuality.m_value != 0) || c.m_autoFormat)
                Fail("configuration field a version lacks");
            if (message.headerSize <= 56 && c.m_compQuality.m_value != 0)
                Fail("compQuality from beyond a 56-byte header");
            configuration.StoreReply(c);
            break;
        }
        case Proto::kType_ControlMessage: {
            const auto bytes = Receive(message, Proto::kControlMessageSize);
            const Proto::ControlReport report = Proto::DecodeControlMessage(bytes.data());
            if (report.m_state > LiveView::kLiveViewState_Paused || report.m_unknown != (report.m_control > 2))
                Fail("control %u read as %u", unsigned(report.m_control), unsigned(report.m_state));
            control.StoreReply(report.m_state);
            break;
        }
        case Proto::kType_TimeMessage: {
            const auto bytes = Receive(message, Proto::kTimeMessageSize);
            (void)Proto::DecodeTimeMessage(bytes.data());
            break;
        }
        default:
            break;
        }
    }
}

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ovrel::Vyx::Fuzz::TrapInternalErrors();
    Ovrel::Vyx::Fuzz::Run(data, size);
    return 0;
}
