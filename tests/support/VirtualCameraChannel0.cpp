// The virtual camera's channel 0: device information and channel list replies built field by field from
// the message tables, with the faults the tests ask for.
#include "VirtualCameraChannel0.h"

#include "CameraBytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// At most width bytes of the text into a NUL-padded field.
void PutText(uint8_t* field, std::size_t width, const std::string& text)
{
    // Relies on the caller's buffer being zeroed already. A text of exactly width bytes or longer
    // fills the field and leaves no terminating NUL, so a 32-byte serial number occupies all 32
    // bytes.
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Returns the first match, or null when the scenario lacks the channel. The pointer refers into
// scenario.channels, so it must not outlive that vector or a change to it.
const ChannelConfig* FindChannel(const Scenario& scenario, uint8_t channel, uint8_t subChannel)
{
    for (const ChannelConfig& config : scenario.channels)
        if (config.channel == channel && config.subChannel == subChannel)
            return &config;
    return nullptr;
}

// Nonzero, unlike the zeroed reserved bytes, so a reader that mistakes padding for a field gets a
// conspicuous value.
constexpr uint8_t kFiller = 0xEE;

} // namespace

VirtualCameraChannel0::VirtualCameraChannel0(const Scenario& scenario, Channel0Config config)
    : m_scenario(scenario), m_config(std::move(config))
{
}

// Replaces the whole configuration under the lock, since the pipe's thread reads it while
// answering.
void VirtualCameraChannel0::SetConfig(const Channel0Config& config)
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_config = config;
}

Channel0Config VirtualCameraChannel0::GetConfig() const
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    return m_config;
}

// Replaces a pending fault together with its remaining count; a fault of kind None switches faults
// off for this reply.
void VirtualCameraChannel0::SetDeviceInfoFault(const Channel0ReplyFault& fault)
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_deviceInfoFault = fault;
}

void VirtualCameraChannel0::SetChannelListFault(const Channel0ReplyFault& fault)
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_channelListFault = fault;
}

// Counts requests as they arrive, so those whose reply a fault suppressed are included.
std::size_t VirtualCameraChannel0::DeviceInfoRequests() const
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    return m_deviceInfoRequests;
}

std::size_t VirtualCameraChannel0::ChannelListRequests() const
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    return m_channelListRequests;
}

// Fills the gaps of the configured record from the scenario. It takes m_configMutex through
// GetConfig, so the caller must not hold that lock.
DeviceInfoRecord VirtualCameraChannel0::EffectiveDeviceInfo() const
{
    DeviceInfoRecord info = GetConfig().deviceInfo;
    if (info.modelName.empty())
        info.modelName = m_scenario.name;
    if (info.serialNumber.empty())
        info.serialNumber = m_scenario.serialNumber;
    // The range is derived only when both ends are 0; a single 0 is kept as configured. With
    // channel 0.0 at versions 1.0 to 2.1 the result is 1 to 2, and without that channel it is 2 to
    // 2.
    if (info.enumerationMajorFrom == 0 && info.enumerationMajorTo == 0) {
        const ChannelConfig* channel0 = FindChannel(m_scenario, 0, 0);
        info.enumerationMajorFrom = channel0 != nullptr ? VersionMajor(channel0->minVersion) : 2;
        info.enumerationMajorTo = channel0 != nullptr ? VersionMajor(channel0->maxVersion) : 2;
    }
    return info;
}

std::vector<Channel0Descriptor> VirtualCameraChannel0::EffectiveChannelList() const
{
    const Channel0Config config = GetConfig();
    // A configured list wins even when it is empty, which lets a test announce no channels at all.
    return config.channelList ? *config.channelList : DefaultChannelList(m_scenario, config.defaultListTransportType);
}

std::vector<Channel0Descriptor> VirtualCameraChannel0::DefaultChannelList(const Scenario& scenario,
                                                                          uint8_t transportType)
{
    std::vector<Channel0Descriptor> list;
    for (const ChannelConfig& config : scenario.channels) {
        Channel0Descriptor descriptor;
        descriptor.transportType = transportType;
        descriptor.channel = config.channel;
        descriptor.subChannel = config.subChannel;
        descriptor.majorFrom = VersionMajor(config.minVersion);
        descriptor.majorTo = VersionMajor(config.maxVersion);
        // The pipe number goes into both endpoint and port; the encoder later writes the one that
        // fits the transport type. The endpoint keeps only the low eight bits, the port sixteen.
        descriptor.endpoint = uint8_t(config.pipeId);
        descriptor.port = uint16_t(config.pipeId);
        list.push_back(descriptor);
    }
    return list;
}

std::vector<uint8_t> VirtualCameraChannel0::EncodeDeviceInfoReply(const DeviceInfoRecord& info, uint16_t headerSize)
{
    // The full record is built first, so the field writes below stay in bounds however small
    // headerSize is.
    std::vector<uint8_t> full(kDeviceInfoHeaderLength, 0);
    uint8_t* p = full.data();
    p[16] = info.deviceType;
    p[17] = info.enumerationMajorFrom;
    p[18] = info.enumerationMajorTo;
    Put32(p + 20, info.deviceFlags);
    Put32(p + 24, info.manufacturerId);
    Put32(p + 28, info.modelId);
    Put32(p + 32, info.mountInterfaceId);
    Put32(p + 36, info.hardwareRevision);
    Put32(p + 40, info.hardwareConfig);
    Put32(p + 44, info.firmwareVersion);
    PutText(p + 48, 32, info.firmwareVersionText);
    PutText(p + 80, 32, info.manufacturerName);
    PutText(p + 112, 32, info.modelName);
    PutText(p + 144, 32, info.mountInterfaceName);
    PutText(p + 176, 32, info.serialNumber);
    PutText(p + 208, 80, info.additionalDescription);

    // Cuts or extends the record to the announced header size. With 208 the reply ends after the
    // serial number and the description is lost; a size above the full record adds filler bytes.
    full.resize(std::max<std::size_t>(headerSize, kCommonMessageHeaderLength), kFiller);
    // Comes after the resize because it needs the final length, and resizing may move the buffer.
    EncodeMessageHeader(kClassEnumeration, kTypeDeviceInfoReply, headerSize, uint32_t(full.size()), full.data());
    return full;
}

std::vector<uint8_t> VirtualCameraChannel0::EncodeChannelListReply(const std::vector<Channel0Descriptor>& list,
                                                                   uint16_t headerSize,
                                                                   std::optional<uint8_t> countOverride)
{
    // The extra byte keeps room for the channel count even when headerSize is smaller. Header
    // bytes beyond the count stay zero.
    std::vector<uint8_t> bytes(std::max<std::size_t>(headerSize, kCommonMessageHeaderLength + 1), 0);
    // An override changes only this number, so the count can disagree with the entries that
    // follow.
    bytes[16] = countOverride ? *countOverride : uint8_t(list.size());
    for (const Channel0Descriptor& descriptor : list) {
        std::vector<uint8_t> entry(12, 0);
        // claimedSize alters only the size written into the entry, not the bytes emitted, so a
        // test can make the two contradict each other.
        Put16(entry.data(), descriptor.claimedSize != 0 ? descriptor.claimedSize : descriptor.descriptorSize);
        entry[2] = descriptor.transportType;
        entry[3] = descriptor.channel;
        entry[4] = descriptor.subChannel;
        entry[5] = descriptor.majorFrom;
        entry[6] = descriptor.majorTo;
        Put32(entry.data() + 8, descriptor.flags);
        // The transport-specific four bytes exist only from descriptor size 16 on. Type 1 carries
        // endpoint and burst flag, type 2 the port with its low byte first; other types get filler
        // there instead.
        if (descriptor.descriptorSize >= 16 && descriptor.transportType == 1) {
            entry.insert(entry.end(), {descriptor.endpoint, uint8_t(descriptor.enableBurstIn ? 1 : 0), 0, 0});
        } else if (descriptor.descriptorSize >= 16 && descriptor.transportType == 2) {
            entry.insert(entry.end(), {uint8_t(descriptor.port), uint8_t(descriptor.port >> 8), 0, 0});
        }
        // Pads but never cuts: size 20 with type 1 gives 12 + 4 bytes and 4 of filler, while a
        // size below 12 still emits 12 bytes.
        if (entry.size() < descriptor.descriptorSize)
            entry.resize(descriptor.descriptorSize, kFiller);
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    EncodeMessageHeader(kClassEnumeration, kTypeChannelListReply, headerSize, uint32_t(bytes.size()), bytes.data());
    return bytes;
}

// Changes a finished reply as the slot's fault demands and uses up one of its counts. The caller
// holds m_configMutex, because the slot is shared with the setters.
std::vector<uint8_t> VirtualCameraChannel0::ApplyFault(std::vector<uint8_t> reply,
                                                       std::optional<Channel0ReplyFault>& slot)
{
    if (!slot || slot->count == 0 || slot->kind == Channel0Fault::None)
        return reply;
    // Copied because the slot may be reset before the switch reads the fault.
    const Channel0ReplyFault fault = *slot;
    // A positive count runs down: with 2, two replies are altered and the third passes untouched.
    // A negative count never runs out.
    if (slot->count > 0 && --slot->count == 0)
        slot.reset();
    switch (fault.kind) {
    case Channel0Fault::None:
        break;
    case Channel0Fault::NoReply:
        return {};
    case Channel0Fault::Truncated:
        // The header still states the full message size. Zero bytes leaves an empty reply, which
        // HandleMessage does not send.
        reply.resize(std::min(reply.size(), fault.bytes));
        break;
    case Channel0Fault::BadHeaderSize:
        Put16(reply.data() + 6, 8);
        break;
    case Channel0Fault::BadMessageSize:
        // The header size ends up four bytes larger than the message size that should contain it;
        // the buffer's real length is unchanged.
        Put32(reply.data() + 8, uint32_t(kCommonMessageHeaderLength) + 4);
        Put16(reply.data() + 6, uint16_t(kCommonMessageHeaderLength + 8));
        break;
    case Channel0Fault::WrongKind: {
        // Never smaller than the common header, so writing that header stays within the buffer.
        const std::size_t size = std::max(fault.bytes, kCommonMessageHeaderLength);
        std::vector<uint8_t> other(size, kFiller);
        EncodeMessageHeader(kClassDeviceControl, 0x42, uint16_t(kCommonMessageHeaderLength), uint32_t(size),
                            other.data());
        return other;
    }
    }
    return reply;
}

// Answers the two enumeration requests itself and leaves other messages to the base class.
bool VirtualCameraChannel0::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    if (message.header.messageClass != kClassEnumeration ||
        (message.header.messageType != kTypeGetDeviceInfo && message.header.messageType != kTypeGetChannelList))
        return MessageChannelHandler::HandleMessage(context, message);

    std::vector<uint8_t> reply;
    {
        // Counted before the reply goes out, so a test that has received the reply also sees the
        // request counted. The scope ends here because GetConfig locks the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(m_configMutex);
        if (message.header.messageType == kTypeGetDeviceInfo)
            ++m_deviceInfoRequests;
        else
            ++m_channelListRequests;
    }
    const Channel0Config config = GetConfig();
    if (message.header.messageType == kTypeGetDeviceInfo) {
        reply = EncodeDeviceInfoReply(EffectiveDeviceInfo(), config.deviceInfoHeaderSize);
        // Locked only after encoding, since EffectiveDeviceInfo takes this mutex itself; released
        // at the end of the branch, before the send.
        std::lock_guard<std::mutex> lock(m_configMutex);
        reply = ApplyFault(std::move(reply), m_deviceInfoFault);
    } else {
        reply = EncodeChannelListReply(EffectiveChannelList(), config.channelListHeaderSize, config.channelCountOverride);
        std::lock_guard<std::mutex> lock(m_configMutex);
        reply = ApplyFault(std::move(reply), m_channelListFault);
    }
    if (!reply.empty())
        context.Send(reply.data(), reply.size());
    // The request counts as handled even when a fault left nothing to send.
    return true;
}

// The camera and the caller share the handler, so a test can change its configuration and faults
// or read its counters while the camera is serving. A handler set earlier for channel 0.0 is
// replaced.
std::shared_ptr<VirtualCameraChannel0> InstallChannel0(VirtualCamera& camera, Channel0Config config)
{
    auto handler = std::make_shared<VirtualCameraChannel0>(camera.GetScenario(), std::move(config));
    camera.SetChannelHandler(0, 0, handler);
    return handler;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
