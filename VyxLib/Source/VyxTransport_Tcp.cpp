// The TCP transport device and its pipes, one TCP connection per pipe.
#include "VyxTransport_Tcp.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Ovrel {
namespace Vyx {
namespace Transport {

namespace {

// Keep-alive on every connection: a camera that vanishes without closing is found within about
// four seconds (one idle second, then three probes one second apart).
constexpr int kKeepAliveIdleSeconds = 1;
constexpr int kKeepAliveIntervalSeconds = 1;
constexpr int kKeepAliveProbes = 3;

constexpr u32 kLargestPort = 0xFFFFu;

} // namespace

std::unique_ptr<Platform::SocketAddress> MakeSocketAddress(const TcpMoniker& moniker)
{
    return std::unique_ptr<Platform::SocketAddress>(new Platform::SocketAddress(
        AF_INET, moniker.GetPort(), moniker.GetIpv4Address(), moniker.GetConnectTimeout()));
}

// ---------------------------------------------------------------------------------------------
// TcpDevice

TcpDevice::TcpDevice(const DeviceMoniker& moniker, u32 stopSliceMs)
    : BaseDevice(moniker, L"TcpDevice notify", stopSliceMs)
{
    m_closedEvent.Set();
    m_disconnectedEvent.Set();
}

TcpDevice::~TcpDevice()
{
    // Here rather than in the base: the events the notify thread waits on go with this object.
    Close();
}

Platform::EnumIoResult TcpDevice::OpenTransport()
{
    m_disconnectedEvent.Reset();
    m_closedEvent.Reset();
    return Platform::kIoResult_Success;
}

void TcpDevice::CloseTransport()
{
    m_disconnectedEvent.Set();
    m_closedEvent.Set();
}

PipeInterface* TcpDevice::CreatePipe(u32 pipeId)
{
    if (!IsOpen())
        Universal::LogWarning(L"%hs invoked on a closed device", "CreatePipe");
    const u32 id = pipeId == kDefaultPipeId ? GetMoniker().GetTcpMoniker().GetPort() : pipeId;
    return new TcpPipe(*this, id);
}

// ---------------------------------------------------------------------------------------------
// TcpPipe

TcpPipe::TcpPipe(TcpDevice& device, u32 pipeId) : m_pDevice(&device), m_pipeId(pipeId) {}

TcpPipe::~TcpPipe()
{
    Close();
}

Platform::EnumIoResult TcpPipe::Open()
{
    const std::unique_ptr<Platform::SocketAddress> address = MakeSocketAddress(m_pDevice->GetMoniker().GetTcpMoniker());
    if (!address)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_UnexpectedError,
                                                     L"Could not obtain a valid address"));
    if (m_pipeId > kLargestPort)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_OutOfRange,
                                                     L"Unable to cast pipeId to a valid port number"));
    address->SetPort(static_cast<u16>(m_pipeId));
    const std::string text = address->ToString();

    Universal::LogInfo(L"Opening connection to: %hs", text.c_str());
    const Platform::EnumIoResult result = m_socket.OpenConnection(*address);
    switch (result) {
    case Platform::kIoResult_Success:
        Universal::LogInfo(L"Connected to: %hs", text.c_str());
        // The answers are not looked at: a connection without keep-alive still works, it only
        // notices a vanished camera later.
        m_socket.SetIntOption(IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
        m_socket.SetIntOption(IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
        m_socket.SetIntOption(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
        m_socket.SetBoolOption(SOL_SOCKET, SO_KEEPALIVE, true);
        // A request that spans several packets would otherwise wait for the camera's delayed
        // acknowledgement (tens of milliseconds) before its last packet leaves.
        m_socket.SetBoolOption(IPPROTO_TCP, TCP_NODELAY, true);
        break;
    case Platform::kIoResult_Disconnected:
        MarkDeviceLost();
        Universal::LogInfo(L"Connection attempt to (%hs) unsuccessful", text.c_str());
        break;
    default:
        Universal::LogInfo(L"Connection attempt to (%hs) unsuccessful", text.c_str());
        break;
    }
    return result;
}

void TcpPipe::Close()
{
    Universal::LogInfo(L"Closing connection to: %hs", AddressText().c_str());
    m_socket.Close();
}

Platform::EnumIoResult TcpPipe::Read(void* buffer, u32 size, const AbortObjects* abortObjects, u32* bytesRead,
                                     u32 timeoutMs)
{
    if (size == 0)
        return Platform::kIoResult_Success;
    u32 received = 0;
    const Platform::EnumIoResult result = m_socket.Receive(buffer, size, &received, 0, abortObjects, timeoutMs);
    if (bytesRead != nullptr)
        *bytesRead += received;
    if (result == Platform::kIoResult_Disconnected)
        MarkDeviceLost();
    if (result != Platform::kIoResult_Success)
        Universal::LogInfo(L"socket read returned non-success");
    return result;
}

Platform::EnumIoResult TcpPipe::Write(const void* data, u32 size, const AbortObjects* abortObjects,
                                      u32* bytesWritten, u32 timeoutMs)
{
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (size == 0)
        return Platform::kIoResult_Success;
    u32 sent = 0;
    const Platform::EnumIoResult result = m_socket.Send(data, size, &sent, 0, abortObjects, timeoutMs);
    if (bytesWritten != nullptr)
        *bytesWritten = sent;
    if (result == Platform::kIoResult_Disconnected)
        MarkDeviceLost();
    if (result != Platform::kIoResult_Success)
        Universal::LogInfo(L"socket send returned non-success");
    return result;
}

std::string TcpPipe::AddressText() const
{
    if (m_pipeId > kLargestPort)
        return std::string();
    try {
        const std::unique_ptr<Platform::SocketAddress> address =
            MakeSocketAddress(m_pDevice->GetMoniker().GetTcpMoniker());
        address->SetPort(static_cast<u16>(m_pipeId));
        return address->ToString();
    } catch (...) {
        // Only for a log line: no text rather than no close.
        return std::string();
    }
}

void TcpPipe::MarkDeviceLost()
{
    m_pDevice->GetDisconnectedEvent()->Set();
}

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
