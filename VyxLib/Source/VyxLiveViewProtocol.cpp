#include "VyxLiveViewProtocol.h"

#include "OvrelUniversalError.h"

#include <cstring>

namespace Ovrel {
namespace Vyx {

using MessageWire::GetU16;
using MessageWire::GetU32;
using MessageWire::PutU16;
using MessageWire::PutU32;

namespace LiveView {

bool operator==(const Capabilities& a, const Capabilities& b)
{
    return a.m_flags == b.m_flags && a.m_sourceAreaWidth == b.m_sourceAreaWidth &&
           a.m_sourceAreaHeight == b.m_sourceAreaHeight && a.m_maxDimension == b.m_maxDimension &&
           a.m_qualityMin == b.m_qualityMin && a.m_qualityMax == b.m_qualityMax &&
           a.m_lightnessMin == b.m_lightnessMin && a.m_lightnessMax == b.m_lightnessMax &&
           a.m_formatMask == b.m_formatMask && a.m_colorMask == b.m_colorMask &&
           a.m_minCompQuality.m_value == b.m_minCompQuality.m_value &&
           a.m_maxCompQuality.m_value == b.m_maxCompQuality.m_value;
}

bool operator==(const Configuration& a, const Configuration& b)
{
    return a.m_configId.m_value == b.m_configId.m_value && a.m_flags == b.m_flags && a.m_cropX == b.m_cropX &&
           a.m_cropY == b.m_cropY && a.m_cropWidth == b.m_cropWidth && a.m_cropHeight == b.m_cropHeight &&
           a.m_preferredMaxDimension == b.m_preferredMaxDimension && a.m_quality == b.m_quality &&
           a.m_lightness == b.m_lightness && a.m_format == b.m_format && a.m_colorMode == b.m_colorMode &&
           a.m_noDownsample == b.m_noDownsample && a.m_compQuality.m_value == b.m_compQuality.m_value;
}

} // namespace LiveView

namespace LiveViewProtocol {

namespace {

constexpr ProtocolVersion kVersion_1_1(1, 1);
constexpr ProtocolVersion kVersion_1_2(1, 2);

float GetF32(const u8* bytes)
{
    const u32 bits = GetU32(bytes);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void PutF32(u8* bytes, float value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    PutU32(bytes, bits);
}

// A zeroed request of the kind with its common header, sized for the negotiated version.
template <std::size_t N>
std::unique_ptr<u8[]> NewRequest(u8 type, const HeaderSizeRow (&rows)[N], ProtocolVersion negotiated)
{
    if (negotiated.GetMajor() == 0)
        Universal::ThrowError(Universal::ModuleError(kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
    const u16 size = HeaderSizeFor(rows, negotiated);
    std::unique_ptr<u8[]> message = AllocateMessage(size);
    std::memset(message.get(), 0, size);
    WriteCommonHeader(message.get(), kMessageClass_LiveView, type, size, size);
    return message;
}

// The quality and lightness ranges come as two ends in either order.
void PutInOrder(float a, float b, float& low, float& high)
{
    low = b < a ? b : a;
    high = b > a ? b : a;
}

} // namespace

std::unique_ptr<SendMessageCommand> BuildGetCapabilities(ProtocolVersion negotiated)
{
    return MakeSendMessageCommand(L"GetCapabilities",
                                  NewRequest(kType_GetCapabilities, kGetCapabilitiesHeaderSizes, negotiated));
}

std::unique_ptr<SendMessageCommand> BuildGetConfiguration(ProtocolVersion negotiated)
{
    return MakeSendMessageCommand(L"GetConfiguration",
                                  NewRequest(kType_GetConfiguration, kGetConfigurationHeaderSizes, negotiated));
}

std::unique_ptr<SendMessageCommand> BuildSetConfiguration(ProtocolVersion negotiated,
                                                          const LiveView::Configuration& configuration)
{
    std::unique_ptr<u8[]> message = NewRequest(kType_SetConfiguration, kSetConfigurationHeaderSizes, negotiated);
    const u16 size = HeaderSizeFor(kSetConfigurationHeaderSizes, negotiated);
    u8* const m = message.get();
    PutU32(m + 16, configuration.m_flags);
    PutU32(m + 20, configuration.m_cropX);
    PutU32(m + 24, configuration.m_cropY);
    PutU32(m + 28, configuration.m_cropWidth);
    PutU32(m + 32, configuration.m_cropHeight);
    PutU32(m + 36, configuration.m_preferredMaxDimension);
    PutF32(m + 40, configuration.m_quality);
    PutF32(m + 44, configuration.m_lightness);
    PutU32(m + 48, configuration.m_format);
    m[52] = static_cast<u8>(configuration.m_colorMode);
    m[53] = configuration.m_noDownsample ? 1 : 0;
    const u16 configId = negotiated >= kVersion_1_1 ? configuration.m_configId.m_value : 0;
    PutU16(m + 54, configId);
    const u8 compQuality = negotiated >= kVersion_1_2 ? configuration.m_compQuality.m_value : kDefaultCompQuality;
    if (size > 56)
        m[56] = compQuality;
    const Universal::STR_NoThrow<wchar_t> description =
        Universal::Format(L"SetConfiguration (id = %u, crop = %u x %u (%u, %u), ...)", unsigned(configId),
                          unsigned(configuration.m_cropWidth), unsigned(configuration.m_cropHeight),
                          unsigned(configuration.m_cropX), unsigned(configuration.m_cropY));
    return MakeSendMessageCommand(description.CStr(), std::move(message));
}

std::unique_ptr<SendMessageCommand> BuildGetControl(ProtocolVersion negotiated)
{
    return MakeSendMessageCommand(L"GetControl", NewRequest(kType_GetControl, kGetControlHeaderSizes, negotiated));
}

std::unique_ptr<SendMessageCommand> BuildSetControl(ProtocolVersion negotiated, u32 control)
{
    std::unique_ptr<u8[]> message = NewRequest(kType_SetControl, kSetControlHeaderSizes, negotiated);
    const u8 sent = (control == LiveView::kLiveViewState_Running || control == LiveView::kLiveViewState_Paused)
                        ? static_cast<u8>(control)
                        : static_cast<u8>(LiveView::kLiveViewState_Stopped);
    message[16] = sent;
    const Universal::STR_NoThrow<wchar_t> description = Universal::Format(L"SetControl (control=%u)", unsigned(sent));
    return MakeSendMessageCommand(description.CStr(), std::move(message));
}

std::unique_ptr<SendMessageCommand> BuildGetTime(ProtocolVersion negotiated)
{
    return MakeSendMessageCommand(L"GetTime", NewRequest(kType_GetTime, kGetTimeHeaderSizes, negotiated));
}

std::unique_ptr<SendMessageCommand> BuildSetWhiteBalancePoint(ProtocolVersion negotiated,
                                                              const LiveView::WhiteBalancePoint& point)
{
    std::unique_ptr<u8[]> message =
        NewRequest(kType_SetWhiteBalancePoint, kSetWhiteBalancePointHeaderSizes, negotiated);
    PutU32(message.get() + 16, point.m_x);
    PutU32(message.get() + 20, point.m_y);
    const Universal::STR_NoThrow<wchar_t> description =
        Universal::Format(L"SetWhiteBalancePoint (wbPoint=%u,%u)", unsigned(point.m_x), unsigned(point.m_y));
    return MakeSendMessageCommand(description.CStr(), std::move(message));
}

CapabilitiesReport DecodeCapabilitiesMessage(const u8* header, ProtocolVersion negotiated)
{
    CapabilitiesReport report;
    LiveView::Capabilities& c = report.m_capabilities;
    c.m_flags = GetU32(header + 16);
    c.m_sourceAreaWidth = GetU32(header + 20);
    c.m_sourceAreaHeight = GetU32(header + 24);
    c.m_maxDimension = GetU32(header + 28);
    report.m_qualityA = GetF32(header + 32);
    report.m_qualityB = GetF32(header + 36);
    report.m_lightnessA = GetF32(header + 40);
    report.m_lightnessB = GetF32(header + 44);
    PutInOrder(report.m_qualityA, report.m_qualityB, c.m_qualityMin, c.m_qualityMax);
    PutInOrder(report.m_lightnessA, report.m_lightnessB, c.m_lightnessMin, c.m_lightnessMax);
    c.m_formatMask = GetU32(header + 48);
    c.m_colorMask = header[52];
    c.m_compressedFormatSupported = (c.m_formatMask & LiveView::Capabilities::kFormatMask_Compressed) != 0;
    if (negotiated >= kVersion_1_2) {
        c.m_minCompQuality.m_value = header[53];
        c.m_maxCompQuality.m_value = header[54];
    }
    return report;
}

ConfigReport DecodeConfigMessage(const u8* header, ProtocolVersion negotiated)
{
    ConfigReport report;
    LiveView::Configuration& c = report.m_configuration;
    c.m_flags = GetU32(header + 16);
    c.m_cropX = GetU32(header + 20);
    c.m_cropY = GetU32(header + 24);
    c.m_cropWidth = GetU32(header + 28);
    c.m_cropHeight = GetU32(header + 32);
    c.m_preferredMaxDimension = GetU32(header + 36);
    c.m_quality = GetF32(header + 40);
    c.m_lightness = GetF32(header + 44);
    c.m_format = GetU32(header + 48);
    c.m_colorMode = header[52];
    c.m_noDownsample = header[53] != 0;
    if (negotiated >= kVersion_1_1)
        c.m_configId.m_value = GetU16(header + 54);
    report.m_receivedCompQuality = header[56];
    if (negotiated >= kVersion_1_2)
        c.m_compQuality.m_value = header[56];
    c.m_autoFormat = false;
    return report;
}

ControlReport DecodeControlMessage(const u8* header)
{
    ControlReport report;
    report.m_control = header[16];
    report.m_unknown = report.m_control > LiveView::kLiveViewState_Paused;
    report.m_state = report.m_unknown ? LiveView::kLiveViewState_Stopped
                                      : static_cast<LiveView::EnumLiveViewState>(report.m_control);
    return report;
}

u32 DecodeTimeMessage(const u8* header)
{
    return GetU32(header + 16);
}

} // namespace LiveViewProtocol
} // namespace Vyx
} // namespace Ovrel
