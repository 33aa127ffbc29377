// The virtual camera's channel 0 for tests: answers GetDeviceInfo and GetChannelList with its scenario's
// device information and channel list, and can answer old, malformed, truncated or not at all.
//
// Usage:
//
//     Scenario scenario = ...;                              // channel 0.0 among scenario.channels
//     VirtualCamera camera(scenario);
//     Channel0Config config;                                // defaults: from the scenario
//     config.deviceInfo.enumerationMajorTo = 1;             // an old camera: the host uses its default list
//     auto channel0 = InstallChannel0(camera, config);
//     channel0->SetDeviceInfoFault({Channel0Fault::Truncated, 100});   // the next reply stops after 100 bytes
//
// The channel list is the scenario's unless the config gives one: every channel of scenario.channels, in
// order, on its pipe (USB endpoint or TCP port = the pipe id), majors from its version range. A config
// list may leave channels out, move them to other pipes, or carry legacy majors and odd descriptor sizes.
// Replies are built by this file's own encoder from the message tables.
#pragma once

#include "VirtualCamera.h"
#include "VirtualCameraMessages.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr uint8_t kTypeGetDeviceInfo = 0x01;
constexpr uint8_t kTypeGetChannelList = 0x02;
constexpr uint8_t kTypeDeviceInfoReply = 0x81;
constexpr uint8_t kTypeChannelListReply = 0x82;
constexpr uint16_t kDeviceInfoHeaderLength = 288;
constexpr uint16_t kChannelListHeaderLength = 20;

struct DeviceInfoRecord {
    uint8_t deviceType = 3;
    uint8_t enumerationMajorFrom = 0;   // 0 and 0: channel 0.0's range of the scenario (2..2 without one)
    uint8_t enumerationMajorTo = 0;
    uint32_t deviceFlags = 0;
    uint32_t manufacturerId = 7;
    uint32_t modelId = 0x1234;
    uint32_t mountInterfaceId = 2;
    uint32_t hardwareRevision = 5;
    uint32_t hardwareConfig = 0xA5;
    uint32_t firmwareVersion = (1u << 24) | (5u << 16) | 12u;  // 1.05.12
    std::string firmwareVersionText = "1.5.12-vc";
    std::string manufacturerName = "Virtual Optics";
    std::string modelName;              // empty: the scenario's name
    std::string mountInterfaceName = "VM-Mount";
    std::string serialNumber;           // empty: the scenario's serial number
    std::string additionalDescription = "Virtual camera for tests";
};

struct Channel0Descriptor {
    uint16_t descriptorSize = 16;       // the encoder writes max(12, this) bytes (see below)
    uint16_t claimedSize = 0;           // the size field as written; 0: descriptorSize
    uint8_t transportType = 1;          // 1 USB, 2 TCP, anything else
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    uint8_t majorFrom = 1;
    uint8_t majorTo = 1;
    uint32_t flags = 0;
    uint8_t endpoint = 1;               // USB
    bool enableBurstIn = false;         // USB
    uint16_t port = 0;                  // TCP
};

struct Channel0Config {
    DeviceInfoRecord deviceInfo;
    uint16_t deviceInfoHeaderSize = kDeviceInfoHeaderLength;  // 48: an older camera; above 288: longer
    // The list; none: the scenario's channels (transport type below).
    std::optional<std::vector<Channel0Descriptor>> channelList;
    uint8_t defaultListTransportType = 1;
    uint16_t channelListHeaderSize = kChannelListHeaderLength;
    std::optional<uint8_t> channelCountOverride;              // a count that differs from the list
};

enum class Channel0Fault {
    None,
    NoReply,         // nothing comes back
    Truncated,       // only the first `bytes` bytes of the reply go out
    BadHeaderSize,   // messageHeaderSize 8
    BadMessageSize,  // messageSize below messageHeaderSize
    WrongKind,       // a device-control message (class 0x66, type 0x42) of `bytes` bytes in all (at least 16)
};

struct Channel0ReplyFault {
    Channel0Fault kind = Channel0Fault::None;
    std::size_t bytes = 0;
    int count = 1;                      // requests affected; -1: all
};

// Threads: as MessageChannelHandler; the setters from any thread, taking effect for the next request.
class VirtualCameraChannel0 : public MessageChannelHandler {
public:
    VirtualCameraChannel0(const Scenario& scenario, Channel0Config config = {});

    void SetConfig(const Channel0Config& config);
    Channel0Config GetConfig() const;
    void SetDeviceInfoFault(const Channel0ReplyFault& fault);
    void SetChannelListFault(const Channel0ReplyFault& fault);

    std::size_t DeviceInfoRequests() const;
    std::size_t ChannelListRequests() const;

    // The device information the camera reports (the scenario's defaults applied).
    DeviceInfoRecord EffectiveDeviceInfo() const;
    // The list the camera reports.
    std::vector<Channel0Descriptor> EffectiveChannelList() const;

    static std::vector<Channel0Descriptor> DefaultChannelList(const Scenario& scenario, uint8_t transportType);
    // The reply with the given header size: the 288-byte layout cut to headerSize, or followed by
    // headerSize - 288 bytes of 0xEE.
    static std::vector<uint8_t> EncodeDeviceInfoReply(const DeviceInfoRecord& info, uint16_t headerSize);
    // Each descriptor: the 12 fixed bytes; for USB and TCP with a size of at least 16 the 4 transport
    // bytes; then 0xEE bytes up to its size.
    static std::vector<uint8_t> EncodeChannelListReply(const std::vector<Channel0Descriptor>& list, uint16_t headerSize,
                                                       std::optional<uint8_t> countOverride);

protected:
    bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message) override;

private:
    // The reply after the request's fault (consumed); empty: send nothing.
    std::vector<uint8_t> ApplyFault(std::vector<uint8_t> reply, std::optional<Channel0ReplyFault>& fault);

    const Scenario m_scenario;
    mutable std::mutex m_configMutex;
    Channel0Config m_config;
    std::optional<Channel0ReplyFault> m_deviceInfoFault;
    std::optional<Channel0ReplyFault> m_channelListFault;
    std::size_t m_deviceInfoRequests = 0;
    std::size_t m_channelListRequests = 0;
};

// Makes the handler for the camera's scenario and installs it on channel 0.0.
std::shared_ptr<VirtualCameraChannel0> InstallChannel0(VirtualCamera& camera, Channel0Config config = {});

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
