// The channel-0 agent: the GetDeviceInfo and GetChannelList exchanges, the parsing of their replies
// (every size from the camera bounded by what the message holds), and the default channel list.
#include "VyxEnumeration.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {

using namespace MessageWire;

namespace {

// Offsets in the device information reply.
constexpr u32 kDeviceInfo_DeviceType = 16;
constexpr u32 kDeviceInfo_EnumerationMajorFrom = 17;
constexpr u32 kDeviceInfo_EnumerationMajorTo = 18;
constexpr u32 kDeviceInfo_DeviceFlags = 20;
constexpr u32 kDeviceInfo_ManufacturerId = 24;
constexpr u32 kDeviceInfo_ModelId = 28;
constexpr u32 kDeviceInfo_MountInterfaceId = 32;
constexpr u32 kDeviceInfo_HardwareRevision = 36;
constexpr u32 kDeviceInfo_HardwareConfig = 40;
constexpr u32 kDeviceInfo_FirmwareVersion = 44;
constexpr u32 kDeviceInfo_FirmwareVersionText = 48;
constexpr u32 kDeviceInfo_ManufacturerName = 80;
constexpr u32 kDeviceInfo_ModelName = 112;
constexpr u32 kDeviceInfo_MountInterfaceName = 144;
constexpr u32 kDeviceInfo_SerialNumber = 176;
constexpr u32 kDeviceInfo_AdditionalDescription = 208;
// Width of the text fields other than the description. They lie end to end: firmware text in bytes
// 48 to 79, manufacturer name 80 to 111, and so on up to the serial number, which ends at 207.
constexpr u32 kDeviceInfo_TextSize = 32;
constexpr u32 kDeviceInfo_DescriptionSize = 80;
// End of the last field: the description starts at 208 and takes 80 bytes. A reply buffer of at
// least this size lets every offset above be read without a further check.
constexpr u32 kDeviceInfo_Size = 288;

// The channel list reply: the count after the common header; each descriptor's fixed part.
constexpr u32 kChannelList_Count = 16;
constexpr u32 kChannelList_HeaderSize = 20;
// Covers the descriptor's own size in bytes 0 and 1, the transport type in 2, channel and
// sub-channel in 3 and 4, the major versions in 5 and 6, and the flags in 8 to 11.
constexpr u32 kDescriptor_FixedSize = 12;
// Follows the fixed part for USB and TCP descriptors: endpoint and burst flag for USB, the port
// number for TCP.
constexpr u32 kDescriptor_TransportSize = 4;

const wchar_t* const kReadingDeviceInfo = L"Vyx ch0 reading device info.";
const wchar_t* const kReadingChannelList = L"Vyx ch0 reading channel list.";

// The time left of one reply's time-out.
class Deadline {
public:
    explicit Deadline(u32 timeoutMs) : m_timeoutMs(timeoutMs), m_start(Platform::GetTickCountMs()) {}
    u32 Remaining() const
    {
        // An infinite time-out is passed on unchanged; subtracting the elapsed time would turn it
        // into a finite one.
        if (m_timeoutMs == Platform::kInfiniteTimeout)
            return Platform::kInfiniteTimeout;
        const u64 elapsed = Platform::GetTickCountMs() - m_start;
        // The comparison comes first so that the unsigned subtraction cannot wrap. With a time-out
        // of 500 ms, 120 ms elapsed leaves 380, and 500 or more leaves 0.
        return elapsed >= m_timeoutMs ? 0 : static_cast<u32>(m_timeoutMs - elapsed);
    }

private:
    const u32 m_timeoutMs;
    const u64 m_start;
};

// Reads size bytes within what is left of the reply's time.
Platform::EnumIoResult ReadWithin(Channel& channel, u8* destination, u32 size, const Deadline& deadline)
{
    // Reading nothing succeeds even when the time is used up.
    if (size == 0)
        return Platform::kIoResult_Success;
    const u32 timeoutMs = deadline.Remaining();
    // An expired deadline is reported here without touching the channel, so a reply sent in small
    // pieces cannot stretch its total time.
    if (timeoutMs == 0)
        return Platform::kIoResult_Timeout;
    return channel.Read(destination, size, Transport::AbortObjects(), nullptr, timeoutMs);
}

// A NUL-padded text field: its last byte counts as 0 whatever the camera sent; an empty text is null.
Universal::STR_NoThrow<char> TextField(const u8* field, u32 width)
{
    char text[kDeviceInfo_DescriptionSize];
    // The buffer is as large as the widest field, 80 bytes, and a larger width is cut to that. The
    // width must be at least 1, because the terminator goes to index width - 1; a 32-byte field
    // thus gives at most 31 characters.
    width = std::min(width, kDeviceInfo_DescriptionSize);
    std::memcpy(text, field, width);
    text[width - 1] = '\0';
    return Universal::STR_NoThrow<char>(text);
}

// The top byte is the first number, the next byte the second, padded to two digits, and the low 16
// bits the third. 0x01020003 becomes "1.02.3" and 0 becomes "0.00.0". The longest result,
// "255.255.65535", fits the buffer easily.
Universal::STR_NoThrow<char> FormatFirmwareVersion(u32 packed)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%02u.%u", unsigned(packed >> 24), unsigned((packed >> 16) & 0xFFu),
                  unsigned(packed & 0xFFFFu));
    return Universal::STR_NoThrow<char>(text);
}

// Marks the channel as having a reader for the length of one exchange.
class ReaderScope {
public:
    explicit ReaderScope(Channel& channel) : m_channel(channel) { m_channel.SetNoReader(false); }
    // Runs on every way out of an exchange, exceptions included, so the channel goes back to its
    // idle state of having no reader.
    ~ReaderScope() { m_channel.SetNoReader(true); }
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;

private:
    Channel& m_channel;
};

// Builds one entry of the default list. The channel flags and the legacy table type are not set
// here and keep what the descriptor's constructor gives them.
void AddUsbDescriptor(Enumeration::ChannelDescriptorList& list, u8 channel, u8 subChannel, u8 majorFrom, u8 majorTo,
                      u8 endpoint, bool enableBurstIn)
{
    auto descriptor = std::make_unique<Enumeration::UsbChannelDescriptor>();
    descriptor->m_transportType = Enumeration::kTransportType_Usb;
    descriptor->m_channel = channel;
    descriptor->m_subChannel = subChannel;
    descriptor->m_majorVersionFrom = majorFrom;
    descriptor->m_majorVersionTo = majorTo;
    descriptor->m_endpoint = endpoint;
    descriptor->m_enableBurstIn = enableBurstIn;
    list.push_back(std::move(descriptor));
}

// The list of a camera whose enumeration protocol has no channel list: five USB channels.
void FillDefaultList(Enumeration::ChannelDescriptorList& list)
{
    AddUsbDescriptor(list, 0, 0, 1, 1, 1, false);
    AddUsbDescriptor(list, 1, 0, 1, 2, 1, false);
    AddUsbDescriptor(list, 2, 0, 1, 1, 1, false);
    AddUsbDescriptor(list, 4, 1, 1, 1, 1, false);
    // The only entry on endpoint 2 and the only one with burst IN enabled; it shares channel
    // number 4 with the entry before it and differs by sub-channel.
    AddUsbDescriptor(list, 4, 2, 1, 1, 2, true);
}

void LogDeviceInfo(const DeviceInfo& info)
{
    Universal::LogInfo(L"------ Vyx device info ------");
    Universal::LogInfo(L"- device type               = %u", info.m_deviceType);
    Universal::LogInfo(L"- device flags              = 0x%X", info.m_deviceFlags);
    Universal::LogInfo(L"- enumeration major version = %u to %u", unsigned(info.m_enumerationMajorVersionFrom),
                       unsigned(info.m_enumerationMajorVersionTo));
    Universal::LogInfo(L"- manufacturer id           = %u", info.m_manufacturerId);
    Universal::LogInfo(L"- model id                  = 0x%X", info.m_modelId);
    Universal::LogInfo(L"- mount interface id        = %u", info.m_mountInterfaceId);
    Universal::LogInfo(L"- hardware revision         = %u", info.m_hardwareRevision);
    Universal::LogInfo(L"- hardware config           = 0x%X", info.m_hardwareConfig);
    Universal::LogInfo(L"- firmware version          = \"%hs\"", info.m_firmwareVersionText.CStr());
    Universal::LogInfo(L"- manufacturer name         = \"%hs\"", info.m_manufacturerName.CStr());
    Universal::LogInfo(L"- model name                = \"%hs\"", info.m_modelName.CStr());
    Universal::LogInfo(L"- mount interface name      = \"%hs\"", info.m_mountInterfaceName.CStr());
    Universal::LogInfo(L"- serial number             = \"%hs\"", info.m_serialNumber.CStr());
    Universal::LogInfo(L"- additional description    = \"%hs\"", info.m_additionalDescription.CStr());
    Universal::LogInfo(L"-----------------------------");
}

void LogChannelList(const Enumeration::ChannelDescriptorList& list)
{
    Universal::LogInfo(L"------ Vyx channel list ------");
    unsigned number = 0;
    for (const std::unique_ptr<Enumeration::ChannelDescriptor>& descriptor : list) {
        Universal::LogInfo(L"--- entry %2u ---", number++);
        Universal::LogInfo(L"- transport type      = %u", descriptor->m_transportType);
        Universal::LogInfo(L"- channel number      = %u.%u", unsigned(descriptor->m_channel),
                           unsigned(descriptor->m_subChannel));
        Universal::LogInfo(L"- major version       = %u to %u", unsigned(descriptor->m_majorVersionFrom),
                           unsigned(descriptor->m_majorVersionTo));
        Universal::LogInfo(L"- channel flags       = 0x%X", descriptor->m_channelFlags);
        // The class of the descriptor decides which extra lines follow. One of an unknown
        // transport type is a plain ChannelDescriptor, matches neither cast and gets only the
        // common lines.
        if (const auto* usb = dynamic_cast<const Enumeration::UsbChannelDescriptor*>(descriptor.get())) {
            Universal::LogInfo(L"- USB endpoint        = %u", unsigned(usb->m_endpoint));
            Universal::LogInfo(L"- USB enable burst IN = %u", unsigned(usb->m_enableBurstIn ? 1 : 0));
        } else if (const auto* tcp = dynamic_cast<const Enumeration::TcpChannelDescriptor*>(descriptor.get())) {
            Universal::LogInfo(L"- TCP port number     = %u", unsigned(tcp->m_portNumber));
        }
    }
    Universal::LogInfo(L"------------------------------");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// DeviceInfo and descriptors

DeviceInfo::DeviceInfo()
{
    Reset();
}

void DeviceInfo::Reset()
{
    m_deviceType = 0;
    m_deviceFlags = 0;
    m_enumerationMajorVersionFrom = 0;
    m_enumerationMajorVersionTo = 0;
    m_manufacturerId = 0;
    m_modelId = 0x00FFFFFFu;
    m_mountInterfaceId = 0;
    m_hardwareRevision = 0;
    m_hardwareConfig = 0;
    m_firmwareVersion = 0;
    // Gives "0.00.0", so the version text is readable even before a reply has been parsed, unlike
    // the other texts, which start as null.
    m_firmwareVersionText = FormatFirmwareVersion(0);
    m_manufacturerName = nullptr;
    m_modelName = nullptr;
    m_mountInterfaceName = nullptr;
    m_serialNumber = nullptr;
    m_additionalDescription = nullptr;
}

void Enumeration::UsbChannelDescriptor::Configure(ChannelTransport& transport) const
{
    transport.SetUsbEnableBurstIn(m_enableBurstIn);
}

// ---------------------------------------------------------------------------------------------
// EnumerationAgent

EnumerationAgent::EnumerationAgent(ChannelTransport& transport, const EnumerationTimeouts& timeouts,
                                   const ChannelTimeouts& channelTimeouts)
    : Universal::ErrorDispatcher(), BaseAgent(0, 0, transport, channelTimeouts), m_timeouts(timeouts),
      m_channelListMode(kListMode_Unknown)
{
    Channel& channel = GetChannel();
    // Nothing reads channel 0 between the exchanges.
    channel.SetNoReader(true);
    channel.Initialize();
    channel.AddSupportedVersion(ProtocolVersion(1, 0));
    channel.AddSupportedVersion(ProtocolVersion(2, 0));
    channel.AddSupportedVersion(ProtocolVersion(2, 1));
    // The low byte is the first supported major version and the high byte the last: 1 and 2 give
    // 0x0201. This range must match the versions added above, which have majors 1 and 2.
    SetClientMajorVersions(static_cast<u16>(1 | (2 << 8)));
}

EnumerationAgent::~EnumerationAgent()
{
    CloseChannel();
}

void EnumerationAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    // The agent and its channel dispatch errors separately, so both need the callback; setting
    // only one would lose the errors raised by the other.
    Universal::ErrorDispatcher::SetErrorCallback(callback);
    GetChannel().SetErrorCallback(callback);
}

// Opening an open channel succeeds at once. Otherwise the channel is closed first, so that the
// attempt starts from a clean state, and closed again if opening throws. A result other than
// success is returned as false, not thrown.
bool EnumerationAgent::Open()
{
    Platform::ScopedLock lock(GetAgentMutex());
    Channel& channel = GetChannel();
    if (channel.IsOpen())
        return true;
    try {
        channel.Close();
        return channel.Open() == Platform::kIoResult_Success;
    } catch (...) {
        channel.Close();
        throw;
    }
}

void EnumerationAgent::Close()
{
    CloseChannel();
}

void EnumerationAgent::CloseChannel()
{
    // The same mutex guards Open, so opening and closing cannot overlap. Exchange also comes here,
    // through its closeChannel function, when a reply fails.
    Platform::ScopedLock lock(GetAgentMutex());
    GetChannel().Close();
}

// Returns false when the channel is not open or the exchange failed, in which case channel 0 is
// closed. Replies that arrive but make no sense are thrown as errors. Standard exceptions, such as
// a failed allocation, are wrapped in a StdExceptionError.
bool EnumerationAgent::GetDeviceInfo(DeviceInfo& info)
{
    try {
        return DoGetDeviceInfo(info);
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

bool EnumerationAgent::GetChannelList(Enumeration::ChannelDescriptorList& list)
{
    try {
        return DoGetChannelList(list);
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

namespace {

// One request/reply exchange on channel 0. The reply's time-out runs from the start of its header read
// to its last byte; a reply that does not arrive whole in time ends like a missing one.
class Exchange {
public:
    // The closing function is passed in because this class knows only the channel, while closing
    // has to go through the agent and its mutex. The channel is held by reference and must outlive
    // the exchange.
    Exchange(Channel& channel, u32 replyMs, const wchar_t* readingText, std::function<void()> closeChannel)
        : m_channel(channel), m_replyMs(replyMs), m_readingText(readingText), m_closeChannel(std::move(closeChannel))
    {
    }

    // Sends the header-only request and reads the reply's common header. False after a failure
    // (channel 0 closed). Header sizes that cannot be right close channel 0 and throw: the message
    // cannot be skipped, since its sizes cannot be trusted.
    bool Begin(u8 requestType, const HeaderSizeRow (&requestSizes)[1], const wchar_t* sendingText)
    {
        // The request's size depends on the protocol version in use on the channel. It has no
        // payload, so the same number is written as header size and as message size; bytes after
        // the common header stay 0.
        const u16 requestSize = static_cast<u16>(GetVersionedHeaderSize(requestSizes, m_channel));
        std::vector<u8> request(requestSize, 0);
        WriteCommonHeader(request.data(), kMessageClass_Enumeration, requestType, requestSize, requestSize);
        Universal::LogInfo(L"%ls", sendingText);
        // Sending has no time limit of its own; the reply's time starts only after the write has
        // succeeded.
        if (m_channel.Write(request.data(), requestSize, Transport::AbortObjects(), nullptr,
                            Platform::kInfiniteTimeout) != Platform::kIoResult_Success) {
            m_closeChannel();
            return false;
        }

        // Read, Skip and ReceiveHeader dereference this deadline, so they may be called only after
        // Begin has returned true.
        m_deadline.emplace(m_replyMs);
        u8 bytes[CommonMessageHeader::kSize] = {};
        u32 bytesRead = 0;
        const Platform::EnumIoResult result =
            m_channel.Read(bytes, CommonMessageHeader::kSize, Transport::AbortObjects(), &bytesRead, m_replyMs);
        if (result != Platform::kIoResult_Success)
            return Fail(result);
        // A read that reports success with a different byte count leaves the position in the
        // stream unknown, so it is handled like a closed channel.
        if (bytesRead != CommonMessageHeader::kSize) {
            Universal::Assert(L"bytesRead == sizeof(commonHeader)", OVREL_SOURCE_LOCATION());
            return Fail(Platform::kIoResult_Closed);
        }
        m_header = CommonMessageHeader::Decode(bytes);
        // Together with the next check this guarantees common header size <= header size <=
        // message size. The callers' unsigned subtractions, such as messageSize -
        // messageHeaderSize, rely on it to not wrap.
        if (m_header.messageHeaderSize < CommonMessageHeader::kSize) {
            m_closeChannel();
            Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidData,
                                                         L"Vyx ch0 message header size too small."));
        }
        if (m_header.messageSize < m_header.messageHeaderSize) {
            m_closeChannel();
            Universal::ThrowError(
                Universal::ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch0 message size too small."));
        }
        return true;
    }

    const CommonMessageHeader& Header() const { return m_header; }

    Platform::EnumIoResult Read(u8* destination, u32 size) { return ReadWithin(m_channel, destination, size, *m_deadline); }
    Platform::EnumIoResult Skip(u32 count)
    {
        return SkipMessageBytes(count, m_channel, Transport::AbortObjects(), m_deadline->Remaining());
    }
    // Completes the message header whose common part Begin has already consumed, which is why the
    // decoded header is handed along.
    Platform::EnumIoResult ReceiveHeader(u8* destination, u32 size)
    {
        return CommonMessageHeader::ReceiveHeader(destination, size, size, m_header, m_channel,
                                                  Transport::AbortObjects(), m_deadline->Remaining());
    }

    // The reply could not be read: a time-out is logged with the step's text; channel 0 is closed.
    bool Fail(Platform::EnumIoResult result)
    {
        if (result == Platform::kIoResult_Timeout)
            Universal::LogError(Universal::ModuleError(Universal::kGeneralError_Timeout, m_readingText), nullptr);
        m_closeChannel();
        return false;
    }

private:
    Channel& m_channel;
    const u32 m_replyMs;
    const wchar_t* const m_readingText;
    const std::function<void()> m_closeChannel;
    std::optional<Deadline> m_deadline;
    CommonMessageHeader m_header;
};

} // namespace

bool EnumerationAgent::DoGetDeviceInfo(DeviceInfo& info)
{
    // Done before the channel is checked, so a false return does not leave values from an earlier
    // camera in info.
    info.Reset();
    Channel& channel = GetChannel();
    if (!channel.IsOpen())
        return false;
    ReaderScope reader(channel);
    Exchange exchange(channel, m_timeouts.replyMs, kReadingDeviceInfo, [this] { CloseChannel(); });
    if (!exchange.Begin(kEnumerationMessageType_GetDeviceInfo, kGetDeviceInfoHeaderSizes,
                        L"Vyx ch0 sending msg: GetDeviceInfo"))
        return false;
    const CommonMessageHeader& header = exchange.Header();

    if (header.messageClass != kMessageClass_Enumeration || header.messageType != kEnumerationMessageType_DeviceInfo) {
        // Only the common header has been read so far, so the rest of the message is everything
        // after it. Skipping it leaves the channel at the start of the next message, and it can
        // stay open although the error is thrown.
        const Platform::EnumIoResult result = exchange.Skip(header.messageSize - CommonMessageHeader::kSize);
        if (result != Platform::kIoResult_Success)
            return exchange.Fail(result);
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_UnexpectedResult,
                                                     L"Vyx ch0 did not receive device info message."));
    }

    const u32 replySize = GetVersionedHeaderSize(kDeviceInfoReplyHeaderSizes, channel);
    // The buffer is zeroed and never smaller than the full layout. If the version's header is
    // shorter than 288 bytes, the fields beyond it read as 0 or as empty text instead of running
    // past the end.
    std::vector<u8> reply(std::max(replySize, kDeviceInfo_Size), 0);
    Platform::EnumIoResult result = exchange.ReceiveHeader(reply.data(), replySize);
    // Bytes after the header are not used but must be consumed, or the next exchange would take
    // them for its reply.
    if (result == Platform::kIoResult_Success)
        result = exchange.Skip(header.messageSize - header.messageHeaderSize);
    if (result != Platform::kIoResult_Success)
        return exchange.Fail(result);

    const u8* p = reply.data();
    info.m_deviceType = p[kDeviceInfo_DeviceType];
    info.m_enumerationMajorVersionFrom = p[kDeviceInfo_EnumerationMajorFrom];
    info.m_enumerationMajorVersionTo = p[kDeviceInfo_EnumerationMajorTo];
    info.m_deviceFlags = GetU32(p + kDeviceInfo_DeviceFlags);
    info.m_manufacturerId = GetU32(p + kDeviceInfo_ManufacturerId);
    info.m_modelId = GetU32(p + kDeviceInfo_ModelId);
    info.m_mountInterfaceId = GetU32(p + kDeviceInfo_MountInterfaceId);
    info.m_hardwareRevision = GetU32(p + kDeviceInfo_HardwareRevision);
    info.m_hardwareConfig = GetU32(p + kDeviceInfo_HardwareConfig);
    info.m_firmwareVersion = GetU32(p + kDeviceInfo_FirmwareVersion);
    // A fallback built from the number; it is replaced further down when the camera sent a version
    // text of its own.
    info.m_firmwareVersionText = FormatFirmwareVersion(info.m_firmwareVersion);
    info.m_manufacturerName = TextField(p + kDeviceInfo_ManufacturerName, kDeviceInfo_TextSize);
    info.m_modelName = TextField(p + kDeviceInfo_ModelName, kDeviceInfo_TextSize);
    info.m_mountInterfaceName = TextField(p + kDeviceInfo_MountInterfaceName, kDeviceInfo_TextSize);
    info.m_serialNumber = TextField(p + kDeviceInfo_SerialNumber, kDeviceInfo_TextSize);
    info.m_additionalDescription = TextField(p + kDeviceInfo_AdditionalDescription, kDeviceInfo_DescriptionSize);

    // Records the range for channel 0.0, packed with the first major in the low byte: 1 to 2 is
    // passed as 0x0201.
    VyxMessageProtocolInfo::AddCameraSupportedMajors(
        0, 0,
        static_cast<u16>(info.m_enumerationMajorVersionFrom | (info.m_enumerationMajorVersionTo << 8)));

    Universal::STR_NoThrow<char> firmwareText = TextField(p + kDeviceInfo_FirmwareVersionText, kDeviceInfo_TextSize);
    if (!firmwareText.IsEmpty())
        info.m_firmwareVersionText = std::move(firmwareText);

    LogDeviceInfo(info);

    Platform::ScopedLock lock(m_modeMutex);
    // Decides what EnumerateChannels does later. A camera whose last enumeration major is 0 or 1
    // gets the default list; one that reports 1 to 2 is asked for its own.
    m_channelListMode = info.m_enumerationMajorVersionTo <= 1 ? kListMode_Default : kListMode_Camera;
    return true;
}

// Reads the reply piece by piece, since descriptors may differ in size. The list counts only when
// true is returned: after a failure partway it can still hold the descriptors read before.
bool EnumerationAgent::DoGetChannelList(Enumeration::ChannelDescriptorList& list)
{
    list.clear();
    Channel& channel = GetChannel();
    if (!channel.IsOpen())
        return false;
    ReaderScope reader(channel);
    Exchange exchange(channel, m_timeouts.replyMs, kReadingChannelList, [this] { CloseChannel(); });
    if (!exchange.Begin(kEnumerationMessageType_GetChannelList, kGetChannelListHeaderSizes,
                        L"Vyx ch0 sending msg: GetChannelList"))
        return false;
    const CommonMessageHeader& header = exchange.Header();

    // Bytes of the message not yet read; every size from the camera is checked against it.
    u32 remaining = header.messageSize - CommonMessageHeader::kSize;
    // Skips the unread rest, then throws the refusal; a failed skip ends the exchange instead.
    auto refuse = [&](Universal::ModuleErrorId id, const wchar_t* text) -> bool {
        const Platform::EnumIoResult result = exchange.Skip(remaining);
        if (result != Platform::kIoResult_Success)
            return exchange.Fail(result);
        Universal::ThrowError(Universal::ModuleError(id, text));
    };

    if (header.messageClass != kMessageClass_Enumeration || header.messageType != kEnumerationMessageType_ChannelList)
        return refuse(Universal::kGeneralError_UnexpectedResult, L"Vyx ch0 did not receive channel list message.");

    const u32 replySize = GetVersionedHeaderSize(kChannelListReplyHeaderSizes, channel);
    std::vector<u8> replyHeader(std::max(replySize, kChannelList_HeaderSize), 0);
    Platform::EnumIoResult result = exchange.ReceiveHeader(replyHeader.data(), replySize);
    if (result != Platform::kIoResult_Success)
        return exchange.Fail(result);
    // From here on only payload is counted. For a 20-byte header and a 52-byte message this is 32,
    // room for two descriptors of 16 bytes.
    remaining = header.messageSize - header.messageHeaderSize;

    // A single byte, so the loop runs at most 255 times whatever the camera sends.
    const u32 count = replyHeader[kChannelList_Count];
    for (u32 index = 0; index < count; ++index) {
        if (remaining < kDescriptor_FixedSize)
            return refuse(Universal::kGeneralError_InvalidData, L"Vyx ch0 message size too small.");
        u8 fixed[kDescriptor_FixedSize];
        result = exchange.Read(fixed, kDescriptor_FixedSize);
        if (result != Platform::kIoResult_Success)
            return exchange.Fail(result);
        remaining -= kDescriptor_FixedSize;

        // The size covers the whole descriptor, including the 12 bytes just read. A smaller value
        // is refused before the subtraction below, which would wrap.
        const u32 size = GetU16(fixed + 0);
        if (size < kDescriptor_FixedSize)
            return refuse(Universal::kGeneralError_InvalidData, L"Vyx ch0 channel descriptor header size too small.");
        // What is left of this descriptor. A size of 20 gives 8: a USB or TCP descriptor then uses
        // 4 for its transport part and the last 4 are skipped.
        u32 rest = size - kDescriptor_FixedSize;
        if (rest > remaining)
            return refuse(Universal::kGeneralError_InvalidData, L"Vyx ch0 message size too small.");

        // The type picks the class. An unknown type is not an error: it is kept as a plain
        // ChannelDescriptor, and the bytes after its fixed part are skipped.
        const u32 transportType = fixed[2];
        std::unique_ptr<Enumeration::ChannelDescriptor> descriptor;
        if (transportType == Enumeration::kTransportType_Usb)
            descriptor = std::make_unique<Enumeration::UsbChannelDescriptor>();
        else if (transportType == Enumeration::kTransportType_Tcp)
            descriptor = std::make_unique<Enumeration::TcpChannelDescriptor>();
        else
            descriptor = std::make_unique<Enumeration::ChannelDescriptor>();
        descriptor->m_transportType = transportType;
        descriptor->m_channel = fixed[3];
        descriptor->m_subChannel = fixed[4];
        descriptor->m_majorVersionFrom = fixed[5];
        descriptor->m_majorVersionTo = fixed[6];
        descriptor->m_channelFlags = GetU32(fixed + 8);

        // The values as sent are kept apart, because the descriptor's own may be replaced below
        // while the camera's supported majors are recorded from the originals.
        const u8 wireFrom = descriptor->m_majorVersionFrom;
        const u8 wireTo = descriptor->m_majorVersionTo;
        if (wireFrom == 0 && wireTo == 11) {
            Universal::LogInfo(L"Legacy Vyx message protocol versions detected (Brisolt) - fixing");
            descriptor->m_legacyVersionTableType = 2;
            const std::optional<ProtocolVersion> legacy =
                GetLegacyProtocolVersion(2, descriptor->m_channel, descriptor->m_subChannel);
            // Without a table entry for this channel and sub-channel the descriptor keeps 0 to 11.
            // With one, both ends of the range become that single major.
            if (legacy) {
                descriptor->m_majorVersionFrom = legacy->GetMajor();
                descriptor->m_majorVersionTo = legacy->GetMajor();
            }
        } else {
            descriptor->m_legacyVersionTableType = 0;
        }
        VyxMessageProtocolInfo::AddCameraSupportedMajors(descriptor->m_channel, descriptor->m_subChannel,
                                                         static_cast<u16>(wireFrom | (wireTo << 8)));

        if (transportType == Enumeration::kTransportType_Usb || transportType == Enumeration::kTransportType_Tcp) {
            // The transport part must fit inside the descriptor itself, not just the message, or
            // the read would run into the next descriptor.
            if (rest < kDescriptor_TransportSize)
                return refuse(Universal::kGeneralError_InvalidData, L"Vyx ch0 channel descriptor size too small.");
            u8 transport[kDescriptor_TransportSize];
            result = exchange.Read(transport, kDescriptor_TransportSize);
            if (result != Platform::kIoResult_Success)
                return exchange.Fail(result);
            if (auto* usb = dynamic_cast<Enumeration::UsbChannelDescriptor*>(descriptor.get())) {
                usb->m_endpoint = transport[0];
                usb->m_enableBurstIn = transport[1] != 0;
            } else if (auto* tcp = dynamic_cast<Enumeration::TcpChannelDescriptor*>(descriptor.get())) {
                tcp->m_portNumber = GetU16(transport);
            }
            rest -= kDescriptor_TransportSize;
            remaining -= kDescriptor_TransportSize;
        }

        // Steps over whatever the descriptor holds beyond the parts known here, so the next one
        // starts at its proper place and longer descriptors are still accepted.
        result = exchange.Skip(rest);
        if (result != Platform::kIoResult_Success)
            return exchange.Fail(result);
        remaining -= rest;
        list.push_back(std::move(descriptor));
    }

    // Bytes after the last descriptor are consumed as well, so that the channel is left at a
    // message boundary.
    result = exchange.Skip(remaining);
    if (result != Platform::kIoResult_Success)
        return exchange.Fail(result);
    return true;
}

// Gives the channel list by whichever way the camera supports, and may be called without a prior
// GetDeviceInfo: if the mode is still unknown, it runs that exchange first. False means that an
// exchange it needed did not complete.
bool EnumerationAgent::EnumerateChannels(Enumeration::ChannelDescriptorList& list)
{
    try {
        list.clear();
        u32 mode = kListMode_Unknown;
        {
            // Locked just for the copy. GetDeviceInfo takes the same mutex to store the mode, so
            // it must not be held across that call.
            Platform::ScopedLock lock(m_modeMutex);
            mode = m_channelListMode;
        }
        if (mode == kListMode_Unknown) {
            // The information itself is not wanted; the call is made because a successful one sets
            // m_channelListMode, which is read again below.
            DeviceInfo discarded;
            if (!GetDeviceInfo(discarded))
                return false;
            Platform::ScopedLock lock(m_modeMutex);
            mode = m_channelListMode;
        }
        if (mode == kListMode_Camera) {
            if (!GetChannelList(list))
                return false;
        } else {
            Universal::LogInfo(L"Vyx ch0 using default channel list");
            FillDefaultList(list);
        }
        LogChannelList(list);
        return true;
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

} // namespace Vyx
} // namespace Ovrel
