// The channel-0 agent: reads a camera's device information and the list of its channels, from which
// the camera object makes one channel transport per pipe and one agent per channel.
#pragma once

#include "VyxAgent.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxMessage.h"
#include "VyxProtocolVersion.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalString.h"

#include <list>
#include <memory>

namespace Ovrel {
namespace Vyx {

// Channel-0 message types (class kMessageClass_Enumeration).
constexpr u8 kEnumerationMessageType_GetDeviceInfo = 0x01;
constexpr u8 kEnumerationMessageType_GetChannelList = 0x02;
constexpr u8 kEnumerationMessageType_DeviceInfo = 0x81;
constexpr u8 kEnumerationMessageType_ChannelList = 0x82;

// Header-size tables of the channel-0 messages.
constexpr HeaderSizeRow kGetDeviceInfoHeaderSizes[] = {{2, 0, 16}};
constexpr HeaderSizeRow kDeviceInfoReplyHeaderSizes[] = {{2, 0, 288}};
constexpr HeaderSizeRow kGetChannelListHeaderSizes[] = {{2, 0, 16}};
constexpr HeaderSizeRow kChannelListReplyHeaderSizes[] = {{2, 0, 20}};

// A camera's device information as channel 0 reports it. Texts are owned UTF-8 byte strings, null when
// absent (a text the camera left empty is absent). A value type; not shared between threads while it
// changes.
struct DeviceInfo {
    DeviceInfo();

    // Back to the values before any read: numbers 0, model id 0x00FFFFFF, firmware version text
    // "0.00.0", the other texts null.
    void Reset();

    u32 m_deviceType;
    u32 m_deviceFlags;
    u8 m_enumerationMajorVersionFrom;
    u8 m_enumerationMajorVersionTo;
    u32 m_manufacturerId;
    u32 m_modelId;
    u32 m_mountInterfaceId;
    u32 m_hardwareRevision;
    u32 m_hardwareConfig;
    // Bits 31..24 major, 23..16 minor, 15..0 build.
    u32 m_firmwareVersion;
    Universal::STR_NoThrow<char> m_firmwareVersionText;
    Universal::STR_NoThrow<char> m_manufacturerName;
    Universal::STR_NoThrow<char> m_modelName;
    Universal::STR_NoThrow<char> m_mountInterfaceName;
    Universal::STR_NoThrow<char> m_serialNumber;
    Universal::STR_NoThrow<char> m_additionalDescription;
};

namespace Enumeration {

constexpr u32 kTransportType_Usb = 1;
constexpr u32 kTransportType_Tcp = 2;

// One entry of a camera's channel list. Owned by the list that holds it.
class ChannelDescriptor {
public:
    ChannelDescriptor() = default;
    virtual ~ChannelDescriptor() = default;

    // The pipe the channel lives on: the USB endpoint or the TCP port; 0 for other transports.
    virtual u32 GetPipeId() const { return 0; }
    // Configures the channel transport of that pipe (USB: the burst-in switch).
    virtual void Configure(ChannelTransport& transport) const { (void)transport; }

    // Low byte the lowest major, high byte the highest: the range the agents' channels take.
    u16 GetMajorVersionRange() const { return static_cast<u16>(m_majorVersionFrom | (m_majorVersionTo << 8)); }

    u32 m_transportType = 0;
    u8 m_channel = 0;
    u8 m_subChannel = 0;
    u8 m_majorVersionFrom = 0;
    u8 m_majorVersionTo = 0;
    u32 m_channelFlags = 0;
    // 0 none; 2 the channel's version comes from the legacy table of type 2.
    u32 m_legacyVersionTableType = 0;
};

class UsbChannelDescriptor : public ChannelDescriptor {
public:
    u32 GetPipeId() const override { return m_endpoint; }
    void Configure(ChannelTransport& transport) const override;

    u8 m_endpoint = 1;
    bool m_enableBurstIn = false;
};

class TcpChannelDescriptor : public ChannelDescriptor {
public:
    u32 GetPipeId() const override { return m_portNumber; }

    u16 m_portNumber = 0;
};

using ChannelDescriptorList = std::list<std::unique_ptr<ChannelDescriptor>>;

} // namespace Enumeration

// The time-outs of the channel-0 exchanges. The default is the protocol's; tests shorten it.
struct EnumerationTimeouts {
    // A reply, from the start of reading its header to its last byte.
    u32 replyMs = 10000;
};

// The agent of channel 0.0 on the default pipe. Its exchanges are synchronous request/reply pairs on the
// calling thread; it has no threads of its own. Outside its exchanges the channel is marked as having
// no reader, so that data the camera sends unasked is dropped rather than holding up the pipe.
//
// Threads: one thread (the camera object's) calls every operation; Open, Close and the destructor's
// close are serialised by the agent mutex. Errors of the channel's threads go to the error callbacks.
class EnumerationAgent : public Universal::ErrorDispatcher, public BaseAgent {
public:
    // Initializes the channel (threads running, channel closed), adds the versions 1.0, 2.0 and 2.1 and
    // sets the client major range 1..2.
    explicit EnumerationAgent(ChannelTransport& transport, const EnumerationTimeouts& timeouts = EnumerationTimeouts(),
                              const ChannelTimeouts& channelTimeouts = ChannelTimeouts());
    // Closes the channel.
    ~EnumerationAgent() override;

    // On the agent and on its channel.
    using Universal::ErrorDispatcher::SetErrorCallback;
    void SetErrorCallback(const Universal::ErrorCallback& callback) override;

    // True at once when channel 0 is open; else closes and opens it: true on success. Refusals of the
    // camera are thrown (the channel is closed first).
    bool Open();
    void Close();

    // Requests and reads the device information into info (reset first). False when channel 0 is not
    // open, and after an I/O failure or a reply that does not arrive whole in time (channel 0 closed
    // then). A malformed reply throws ModuleError 0x00650003 (header sizes: channel 0 closed first),
    // another message kind 0x006500CC. Channel 0 stays open on success.
    bool GetDeviceInfo(DeviceInfo& info);
    // Requests and reads the channel list into list (emptied first); results as GetDeviceInfo. A
    // malformed descriptor throws 0x00650003; list then holds the descriptors read before it.
    bool GetChannelList(Enumeration::ChannelDescriptorList& list);
    // The channel list: the camera's, or for a camera whose enumeration protocol ends below major 2 the
    // built-in default list of five USB channels. Reads the device information first when no
    // GetDeviceInfo has succeeded yet.
    bool EnumerateChannels(Enumeration::ChannelDescriptorList& list);

private:
    // 0 not yet known, 1 the default list, 2 the camera's list.
    enum EnumChannelListMode : u32 { kListMode_Unknown = 0, kListMode_Default = 1, kListMode_Camera = 2 };

    bool DoGetDeviceInfo(DeviceInfo& info);
    bool DoGetChannelList(Enumeration::ChannelDescriptorList& list);
    void CloseChannel();

    const EnumerationTimeouts m_timeouts;
    Platform::Mutex_Cpp m_modeMutex;
    u32 m_channelListMode; // under m_modeMutex
};

} // namespace Vyx
} // namespace Ovrel
