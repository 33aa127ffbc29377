// The camera's end of a fake USB camera's bulk endpoint pairs.

#include "FakeUsbCameraLink.h"

#include "HostBytesQueue.h"

namespace Ovrel {
namespace Vyx {
namespace Testing {

// What the host sent on one OUT endpoint and the state of the link that reads it.
struct FakeUsbLinkState : HostBytesQueue {
};

namespace {

constexpr uint8_t kEndpointIn = 0x80;

} // namespace

// ---------------------------------------------------------------------------------------------
// FakeUsbCameraLink

FakeUsbCameraLink::FakeUsbCameraLink(const FakeUsbControl& fake, int camera, uint8_t endpoint, bool zeroLengthPackets,
                                     std::shared_ptr<FakeUsbLinkState> state)
    : m_fake(fake), m_camera(camera), m_endpoint(endpoint), m_zeroLengthPackets(zeroLengthPackets),
      m_state(std::move(state))
{
}

FakeUsbCameraLink::~FakeUsbCameraLink() = default;

LinkResult FakeUsbCameraLink::Read(uint8_t* destination, std::size_t size, std::size_t& got,
                                   std::chrono::milliseconds timeout)
{
    return m_state->Read(destination, size, got, timeout);
}

LinkResult FakeUsbCameraLink::Write(const uint8_t* source, std::size_t size, std::size_t& written,
                                    std::chrono::milliseconds /*timeout*/)
{
    written = 0;
    const LinkResult state = m_state->WriteState();
    if (state != LinkResult::Ok)
        return state;
    if (size == 0)
        return LinkResult::Ok;
    // The fake keeps whatever is queued; the host's transfers take it at their pace.
    const int result = m_fake.queue_in(m_camera, static_cast<unsigned char>(kEndpointIn | m_endpoint), source, size,
                                       m_zeroLengthPackets ? FAKEUSB_IN_ZLP : 0);
    if (result < 0)
        return LinkResult::Disconnected;
    written = size;
    return LinkResult::Ok;
}

void FakeUsbCameraLink::Close()
{
    m_state->Close();
}

bool FakeUsbCameraLink::IsOpen() const
{
    return m_state->IsOpen();
}

// ---------------------------------------------------------------------------------------------
// FakeUsbCameraPort

FakeUsbCameraPort::FakeUsbCameraPort(const FakeUsbControl& fake, int camera, bool zeroLengthPackets)
    : m_fake(fake), m_camera(camera), m_zeroLengthPackets(zeroLengthPackets)
{
    FakeUsbHandler handler;
    handler.on_out = &FakeUsbCameraPort::OnOut;
    handler.on_event = &FakeUsbCameraPort::OnEvent;
    handler.user = this;
    m_fake.set_handler(m_camera, &handler);
}

FakeUsbCameraPort::~FakeUsbCameraPort()
{
    m_fake.set_handler(m_camera, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_states) {
        std::lock_guard<std::mutex> stateLock(entry.second->mutex);
        entry.second->closed = true;
        entry.second->changed.notify_all();
    }
}

std::shared_ptr<FakeUsbLinkState> FakeUsbCameraPort::StateOf(uint8_t endpoint)
{
    // Under m_mutex. A link is made on first use, also by data that arrives before the camera asks.
    auto found = m_states.find(endpoint);
    if (found != m_states.end())
        return found->second;
    std::shared_ptr<FakeUsbLinkState> state = std::make_shared<FakeUsbLinkState>();
    m_states[endpoint] = state;
    m_links[endpoint] = std::make_shared<FakeUsbCameraLink>(m_fake, m_camera, endpoint, m_zeroLengthPackets, state);
    return state;
}

std::shared_ptr<FakeUsbCameraLink> FakeUsbCameraPort::Link(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    StateOf(endpoint);
    return m_links[endpoint];
}

void FakeUsbCameraPort::OnOut(void* user, int /*camera*/, unsigned char endpoint, const unsigned char* data,
                              std::size_t length)
{
    FakeUsbCameraPort* self = static_cast<FakeUsbCameraPort*>(user);
    if (length == 0)
        return; // a zero-length packet carries no bytes of the stream
    std::shared_ptr<FakeUsbLinkState> state;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        state = self->StateOf(static_cast<uint8_t>(endpoint & 0x0F));
    }
    state->Append(data, length);
}

void FakeUsbCameraPort::OnEvent(void* user, int /*camera*/, int event)
{
    if (event != FAKEUSB_EVENT_UNPLUGGED)
        return;
    FakeUsbCameraPort* self = static_cast<FakeUsbCameraPort*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    for (auto& entry : self->m_states)
        entry.second->Disconnect();
    // The next connection gets links of its own.
    self->m_states.clear();
    self->m_links.clear();
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
