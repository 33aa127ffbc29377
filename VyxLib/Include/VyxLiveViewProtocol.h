// The live view channel's messages (class 105, channel 5): the records the agent keeps (capabilities,
// configuration, control state), the host's requests as their writers fill them, and the decoding of
// the camera's reports into those records.
#pragma once

#include "VyxMessage.h"
#include "Ambrel/ProtocolRecords.h"
#include "VyxProtocolVersion.h"

#include "OvrelUniversalString.h"

#include <memory>

namespace Ovrel {
namespace Vyx {
namespace LiveView {

// The control state, VersionedValue, the field texts and Capabilities are plain records that the
// installed headers carry too; they are defined once there.

// Equal when every reported field is: the floats compared as floats (so a NaN is never equal), the
// versioned fields by value; the compressed flag and the texts are not compared.
bool operator==(const Capabilities& a, const Capabilities& b);
inline bool operator!=(const Capabilities& a, const Capabilities& b) { return !(a == b); }

// The live view configuration as the camera reports it or the host sets it.
struct Configuration {
    VersionedValue<u16> m_configId{kConfigIdText}; // 1.1 and later
    u32 m_flags = 0;
    u32 m_cropX = 0;
    u32 m_cropY = 0;
    u32 m_cropWidth = 0;
    u32 m_cropHeight = 0;
    u32 m_preferredMaxDimension = 0;
    float m_quality = 0;
    float m_lightness = 0;
    u32 m_format = 0;    // 1, 2, 4 or 0x10000 (compressed), as the container's format
    u32 m_colorMode = 0; // one byte on the wire
    bool m_noDownsample = false;
    VersionedValue<u8> m_compQuality{kCompQualityText}; // 1.2 and later
    bool m_autoFormat = false; // the host's automatic format and quality control is on; never sent
};

// Equal when every field the camera knows is: floats as floats, the versioned fields by value;
// autoFormat and the texts are not compared.
bool operator==(const Configuration& a, const Configuration& b);
inline bool operator!=(const Configuration& a, const Configuration& b) { return !(a == b); }

// A white balance point in the live view image.
struct WhiteBalancePoint {
    u32 m_x = 0;
    u32 m_y = 0;
};

} // namespace LiveView

// Message kinds, header sizes, writers and decoders of class 105. Offsets are from the start of the
// message (the 16-byte common header included); all fields little-endian. None of these messages
// carries anything after its header.
namespace LiveViewProtocol {

// Host to camera.
constexpr u8 kType_GetCapabilities = 0x01;
constexpr u8 kType_GetConfiguration = 0x02;
constexpr u8 kType_SetConfiguration = 0x03;
constexpr u8 kType_GetControl = 0x04;
constexpr u8 kType_SetControl = 0x05;
constexpr u8 kType_GetTime = 0x06;
constexpr u8 kType_SetWhiteBalancePoint = 0x07;
// Camera to host.
constexpr u8 kType_CapabilitiesMessage = 0x81;
constexpr u8 kType_ConfigMessage = 0x83;
constexpr u8 kType_ControlMessage = 0x85;
constexpr u8 kType_TimeMessage = 0x86;

constexpr HeaderSizeRow kGetCapabilitiesHeaderSizes[] = {{1, 0, 16}};
constexpr HeaderSizeRow kGetConfigurationHeaderSizes[] = {{1, 0, 16}};
constexpr HeaderSizeRow kSetConfigurationHeaderSizes[] = {{1, 0, 56}, {1, 1, 56}, {1, 2, 60}};
constexpr HeaderSizeRow kGetControlHeaderSizes[] = {{1, 0, 16}};
constexpr HeaderSizeRow kSetControlHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kGetTimeHeaderSizes[] = {{1, 0, 16}};
constexpr HeaderSizeRow kSetWhiteBalancePointHeaderSizes[] = {{1, 0, 24}};
constexpr HeaderSizeRow kCapabilitiesMessageHeaderSizes[] = {{1, 0, 56}, {1, 2, 56}};
constexpr HeaderSizeRow kConfigMessageHeaderSizes[] = {{1, 0, 56}, {1, 1, 56}, {1, 2, 60}};
constexpr HeaderSizeRow kControlMessageHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kTimeMessageHeaderSizes[] = {{1, 0, 20}};

// The header bytes a handler receives each report into (its newest layout): fields beyond a shorter
// received header keep the presets (zero), and a longer header is skipped.
constexpr u32 kCapabilitiesMessageSize = 56;
constexpr u32 kConfigMessageSize = 60;
constexpr u32 kControlMessageSize = 20;
constexpr u32 kTimeMessageSize = 20;

// The compression quality SetConfiguration stands for under versions that do not carry it.
constexpr u8 kDefaultCompQuality = 100;

// The header size of a message kind under the negotiated version: the last row not above it, the
// first row below every row.
template <std::size_t N>
u16 HeaderSizeFor(const HeaderSizeRow (&rows)[N], ProtocolVersion negotiated)
{
    const std::optional<HeaderSizeRow> row = FindVersionedHeaderSize(rows, negotiated);
    return row ? row->m_headerSize : rows[0].m_headerSize;
}

// The requests, written for the negotiated version of sub-channel 5.1 (data-transfer replies take the
// version of 5.2). Each throws ModuleError 0x015E001D "Vyx feature not supported!" for a major of 0.
// Any thread.
std::unique_ptr<SendMessageCommand> BuildGetCapabilities(ProtocolVersion negotiated);
std::unique_ptr<SendMessageCommand> BuildGetConfiguration(ProtocolVersion negotiated);
// configID only under 1.1 and later (0 before), compQuality only under 1.2 and later (the message is
// 56 bytes before and cannot carry it); color mode as its low byte, no downsample as 0 or 1.
std::unique_ptr<SendMessageCommand> BuildSetConfiguration(ProtocolVersion negotiated,
                                                          const LiveView::Configuration& configuration);
std::unique_ptr<SendMessageCommand> BuildGetControl(ProtocolVersion negotiated);
// Controls 1 (run) and 2 (pause) as they are; any other value is sent as 0 (stop).
std::unique_ptr<SendMessageCommand> BuildSetControl(ProtocolVersion negotiated, u32 control);
std::unique_ptr<SendMessageCommand> BuildGetTime(ProtocolVersion negotiated);
std::unique_ptr<SendMessageCommand> BuildSetWhiteBalancePoint(ProtocolVersion negotiated,
                                                              const LiveView::WhiteBalancePoint& point);

// A CapabilitiesMessage decoded: the record and the two ends of each range as received (for the log).
struct CapabilitiesReport {
    LiveView::Capabilities m_capabilities;
    float m_qualityA = 0;
    float m_qualityB = 0;
    float m_lightnessA = 0;
    float m_lightnessB = 0;
};

// A ConfigMessage decoded: the record (configID from 1.1, compQuality from 1.2, autoFormat false)
// and the compQuality byte as received.
struct ConfigReport {
    LiveView::Configuration m_configuration;
    u8 m_receivedCompQuality = 0;
};

// A ControlMessage decoded: the byte as received and the state it stands for (a value above 2 is
// unknown and counts as stopped).
struct ControlReport {
    u8 m_control = 0;
    LiveView::EnumLiveViewState m_state = LiveView::kLiveViewState_Stopped;
    bool m_unknown = false;
};

// The decoders take the header bytes of the report's kind (k...MessageSize bytes: the received header,
// the presets behind a shorter one) and the negotiated version of the sub-channel. They read nothing
// else and never throw. Any thread.
CapabilitiesReport DecodeCapabilitiesMessage(const u8* header, ProtocolVersion negotiated);
ConfigReport DecodeConfigMessage(const u8* header, ProtocolVersion negotiated);
ControlReport DecodeControlMessage(const u8* header);
u32 DecodeTimeMessage(const u8* header);

} // namespace LiveViewProtocol
} // namespace Vyx
} // namespace Ovrel
