// The whole virtual camera: its scenario, the channel list variants and the two links.
#include "WholeCamera.h"

#include "AgentRig.h"
#include "OvrelPlatformUsbEnum_Linux.h"

#include "../fakeusb/FakeUsbControl.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Assembles a complete virtual camera from one table of channels, which feeds the scenario, the
// default channel list and the pipe lookup. The constructor builds the scenario and list, creates
// the camera, installs a handler for each channel and only then connects USB links or starts the
// TCP listener. For USB, AddWholeCameraToFakeUsb must run first and its id must be in the options.
// Channel list variants alter what channel 0 reports, while the scenario keeps all its channels.
constexpr uint32_t kTcpUnlistedPort = kCameraPort + 1;

// usbPipe counts only over USB; over TCP, MakeScenario and PipeOf both put kCameraPort in its
// place, and the two must keep agreeing.
struct ChannelPlace {
    uint8_t channel;
    uint8_t subChannel;
    uint32_t usbPipe;
    uint16_t maxVersion;
};

// Every channel the library knows, its USB pipe and the highest version the camera speaks on it.
constexpr ChannelPlace kPlaces[] = {
    {0, 0, 1, VersionWord(2, 1)}, {1, 0, 1, VersionWord(2, 0)}, {2, 0, 1, VersionWord(2, 0)},
    {3, 0, 2, VersionWord(1, 0)}, {4, 1, 2, VersionWord(1, 0)}, {4, 2, 3, VersionWord(1, 0)},
    {5, 1, 2, VersionWord(1, 2)}, {5, 2, 4, VersionWord(1, 0)}, {255, 0, 2, VersionWord(1, 0)},
};

// Turns a missing library into an exception, so callers can use the result without a null check.
const FakeUsbControl& FakeControl()
{
    const FakeUsbControl* control = fakeusb_control();
    if (control == nullptr)
        throw VirtualCameraError{"the fake libusb named by OVREL_LIBUSB_FILE cannot be loaded"};
    return *control;
}

} // namespace

int AddWholeCameraToFakeUsb(const char* serial, uint16_t vendorId, uint16_t productId)
{
    FakeUsbCamera fake;
    fakeusb_camera_defaults(&fake);
    fake.vendor_id = vendorId;
    fake.product_id = productId;
    fake.serial_number = serial;
    fake.endpoint_count = int(2 * kWholeCameraUsbPipes);
    // Pipe n + 1 gets one endpoint in each direction, with bit 7 of the address marking the one
    // towards the host: pipe 1 has 0x01 and 0x81, pipe 5 has 0x05 and 0x85. Transfer type 2 is
    // bulk.
    for (uint32_t n = 0; n < kWholeCameraUsbPipes; ++n) {
        fake.endpoints[2 * n].address = uint8_t(n + 1);
        fake.endpoints[2 * n].transfer_type = 2;
        fake.endpoints[2 * n].max_packet_size = 512;
        fake.endpoints[2 * n + 1].address = uint8_t(0x80 | (n + 1));
        fake.endpoints[2 * n + 1].transfer_type = 2;
        fake.endpoints[2 * n + 1].max_packet_size = 512;
    }
    // The caller has to carry this id into usbCamera, and any ids other than the defaults into
    // usbVendorId and usbProductId, because Moniker builds the device's identity from the options.
    const int id = FakeControl().add_camera(&fake, 1);
    if (id <= 0)
        throw VirtualCameraError{"the fake libusb refused the camera"};
    return id;
}

WholeCamera::WholeCamera(WholeCameraOptions options) : m_options(std::move(options))
{
    const Scenario scenario = MakeScenario();
    m_list = MakeList(scenario);
    // Created only for USB, and before the camera, which is later given links that come from this
    // port.
    if (m_options.link == WholeCameraLink::Usb)
        m_port.reset(new FakeUsbCameraPort(FakeControl(), m_options.usbCamera));
    m_camera.reset(new VirtualCamera(scenario));

    Channel0Config channel0;
    channel0.channelList = m_list;
    m_channel0 = InstallChannel0(*m_camera, channel0);
    m_channel1 = InstallChannel1(*m_camera);
    if (m_options.channel1Refusal)
        m_camera->RefuseOpen(1, 0, *m_options.channel1Refusal);
    Channel2Config channel2 = m_options.channel2;
    // An empty property list means the default set, so a test cannot ask for a channel 2 without
    // properties this way.
    if (channel2.properties.empty())
        channel2.properties = MakeScenarioProperties();
    m_channel2 = InstallChannel2(*m_camera, channel2);
    m_channel3 = InstallChannel3(*m_camera, m_options.channel3);
    m_channel4 = InstallChannel4(*m_camera, m_options.channel4);
    // Needs both handlers, so channels 2 and 4 have to be installed before this call.
    m_channel4->ConnectShutter(*m_channel2);
    m_channel5 = InstallChannel5(*m_camera, m_options.channel5);
    m_channel255 = InstallChannel255(*m_camera);

    // Connecting comes last so that the host cannot reach a channel whose handler is not yet
    // installed. Pipe 5 is attached too, although no channel in the table lives there; the
    // UnknownChannel variant points to it.
    if (m_options.link == WholeCameraLink::Usb) {
        for (uint32_t pipe = 1; pipe <= kWholeCameraUsbPipes; ++pipe)
            m_camera->AttachLink(pipe, m_port->Link(uint8_t(pipe)));
    } else {
        m_listener.reset(new TcpCameraListener(*m_camera, m_options.tcpAddress));
    }
}

WholeCamera::~WholeCamera()
{
    // The listener was built on a reference to the camera, so it has to go while the camera still
    // exists.
    m_listener.reset();
    // Channel 4's worker may still be sending an image through the camera: it ends first.
    m_channel4.reset();
    m_camera.reset();
    // Last, because the camera was attached to links taken from this port.
    m_port.reset();
}

Scenario WholeCamera::MakeScenario() const
{
    Scenario scenario;
    scenario.serialNumber = "VC-WHOLE-01";
    scenario.name = "Whole virtual camera";
    scenario.authenticationCode = m_options.authenticationCode;
    for (const ChannelPlace& place : kPlaces) {
        const uint32_t pipe = m_options.link == WholeCameraLink::Usb ? place.usbPipe : kCameraPort;
        ChannelConfig config = ChannelOn(place.channel, pipe, place.maxVersion);
        config.subChannel = place.subChannel;
        // Channels other than 0 and 255 keep the code that ChannelOn gave them.
        if (place.channel == 0)
            config.authenticationCode = std::string();
        else if (place.channel == 255)
            config.authenticationCode = m_options.developmentCode;
        scenario.channels.push_back(config);
    }
    return scenario;
}

std::vector<Channel0Descriptor> WholeCamera::MakeList(const Scenario& scenario) const
{
    const bool usb = m_options.link == WholeCameraLink::Usb;
    // Built from the scenario, so the variants below start from the channels the camera really
    // has. The transport value is 1 for USB and 2 for TCP, and the extra descriptor must carry the
    // same one.
    std::vector<Channel0Descriptor> list =
        VirtualCameraChannel0::DefaultChannelList(scenario, uint8_t(usb ? 1 : 2));
    Channel0Descriptor extra;
    extra.transportType = uint8_t(usb ? 1 : 2);
    switch (m_options.list) {
    case WholeCameraList::Full:
        break;
    case WholeCameraList::Legacy:
        for (Channel0Descriptor& descriptor : list) {
            descriptor.majorFrom = 0;
            descriptor.majorTo = 11;
        }
        break;
    case WholeCameraList::UnknownChannel:
        extra.channel = 7;
        // The endpoint and the port are both filled in whatever the link is, so one descriptor
        // serves USB and TCP.
        extra.endpoint = uint8_t(kWholeCameraUsbPipes);
        extra.port = uint16_t(kTcpUnlistedPort);
        list.push_back(extra);
        break;
    case WholeCameraList::DuplicateChannel:
        // Listed first, on a pipe that comes later in pipe order, with majors that would show.
        extra.channel = 2;
        extra.majorFrom = 1;
        extra.majorTo = 1;
        extra.endpoint = 3;
        extra.port = uint16_t(kTcpUnlistedPort);
        // Inserting at index 1 needs a list with at least one entry, and keeps the first
        // descriptor in front.
        list.insert(list.begin() + 1, extra);
        break;
    case WholeCameraList::ImageTransferWithoutData:
        // Only the descriptor for 4.2 goes; the scenario still contains the channel, so PipeOf(4,
        // 2) keeps working.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const Channel0Descriptor& d) { return d.channel == 4 && d.subChannel == 2; }),
                   list.end());
        break;
    case WholeCameraList::Empty:
        list.clear();
        break;
    }
    // Applied after the variant, so it also removes descriptors the variant added: omitting
    // channel 2 with DuplicateChannel takes out both entries for 2.0, and omitting 4 takes out 4.1
    // and 4.2.
    const std::vector<uint8_t>& omitted = m_options.omittedChannels;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Channel0Descriptor& d) {
                                  return std::find(omitted.begin(), omitted.end(), d.channel) != omitted.end();
                              }),
               list.end());
    return list;
}

uint32_t WholeCamera::PipeOf(uint8_t channel, uint8_t subChannel) const
{
    // Searches the table and not the reported list, so 2.0 is on pipe 1 over USB even with
    // DuplicateChannel, and channel 7 throws even with UnknownChannel. For 4.2 the result is 3
    // over USB and kCameraPort over TCP.
    for (const ChannelPlace& place : kPlaces) {
        if (place.channel == channel && place.subChannel == subChannel)
            return m_options.link == WholeCameraLink::Usb ? place.usbPipe : kCameraPort;
    }
    throw VirtualCameraError{"no such channel in the whole camera"};
}

Transport::DeviceMoniker WholeCamera::Moniker() const
{
    if (m_options.link == WholeCameraLink::Tcp)
        return m_listener->DeviceMoniker();
    // Asked for on each call and not stored, so the moniker carries the address the fake library
    // reports at that time.
    const int address = FakeControl().device_address(m_options.usbCamera);
    return Transport::DeviceMoniker(
        Platform::Usb::DeviceMoniker_Linux(m_options.usbVendorId, m_options.usbProductId, 1, static_cast<u8>(address)));
}

uint32_t WholeCamera::ListenAddress() const
{
    // The listener exists only over TCP, so a null pointer here means USB.
    return m_listener ? m_listener->Address() : 0;
}

void WholeCamera::Disconnect()
{
    // Only the connections are closed; the listener object stays, so Moniker and ListenAddress can
    // still be called afterwards.
    if (m_options.link == WholeCameraLink::Tcp)
        m_listener->CloseConnections();
    else
        FakeControl().unplug(m_options.usbCamera);
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
