// The camera's end of a fake USB camera's bulk endpoint pairs.

#include "FakeUsbCameraLink.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// What the host sent on one OUT endpoint and the state of the link that reads it.
struct FakeUsbLinkState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint8_t> received; // guarded by mutex, like the flags
    bool closed = false;
    bool disconnected = false;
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
    got = 0;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->closed)
        return LinkResult::Closed;
    if (size == 0)
        return LinkResult::Ok;
    const auto ready = [this]() {
        return !m_state->received.empty() || m_state->closed || m_state->disconnected;
    };
    if (timeout == kLinkWaitForever)
        m_state->changed.wait(lock, ready);
    else
        m_state->changed.wait_for(lock, timeout, ready);
    if (m_state->closed)
        return LinkResult::Closed;
    if (!m_state->received.empty()) {
        got = std::min(size, m_state->received.size());
        std::copy_n(m_state->received.begin(), got, destination);
        const auto end = m_state->received.begin() + static_cast<std::ptrdiff_t>(got);
        m_state->received.erase(m_state->received.begin(), end);
        return LinkResult::Ok;
    }
    return m_state->disconnected ? LinkResult::Disconnected : LinkResult::Timeout;
}

LinkResult FakeUsbCameraLink::Write(const uint8_t* source, std::size_t size, std::size_t& written,
                                    std::chrono::milliseconds /*timeout*/)
{
    written = 0;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->closed)
            return LinkResult::Closed;
        if (m_state->disconnected)
            return LinkResult::Disconnected;
    }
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
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->closed = true;
    m_state->changed.notify_all();
}

bool FakeUsbCameraLink::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return !m_state->closed;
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
    std::lock_guard<std::mutex> lock(state->mutex);
    state->received.insert(state->received.end(), data, data + length);
    state->changed.notify_all();
}

void FakeUsbCameraPort::OnEvent(void* user, int /*camera*/, int event)
{
    if (event != FAKEUSB_EVENT_UNPLUGGED)
        return;
    FakeUsbCameraPort* self = static_cast<FakeUsbCameraPort*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    for (auto& entry : self->m_states) {
        std::lock_guard<std::mutex> stateLock(entry.second->mutex);
        entry.second->disconnected = true;
        entry.second->changed.notify_all();
    }
    // The next connection gets links of its own.
    self->m_states.clear();
    self->m_links.clear();
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
