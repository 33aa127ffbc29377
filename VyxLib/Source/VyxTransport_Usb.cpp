// The USB transport device and its pipes.

#include "VyxTransport_Usb.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

namespace Ovrel {
namespace Vyx {
namespace Transport {

namespace {

// Connects the transport layer to the platform's USB classes. A UsbDevice holds the platform
// device as a member, opens and closes it through OpenTransport and CloseTransport, and hands out
// UsbPipe objects from CreatePipe. Each pipe wraps one endpoint built from that same platform
// device and has to be opened on its own. Read does more than forward its call: it repeats
// endpoint reads until the buffer is full or a result other than success comes back.
constexpr u32 kFirstUsbPipe = 1;
constexpr u32 kLastUsbPipe = 15;
constexpr u32 kUsbPlatformKinds = 3; // the platform reports kinds 0 to 2

} // namespace

// ---------------------------------------------------------------------------------------------
// UsbDevice

UsbDevice::UsbDevice(const DeviceMoniker& moniker) : BaseDevice(moniker, L"UsbDevice notify")
{
    if (moniker.GetType() != kMonikerType_Usb)
        Universal::ThrowError(
            Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"UsbDevice constructor"));
    // Before any pipe exists: endpoints copy the time-out switch when they are made.
    m_platformDevice.SetTimeoutAsIoResult(1);
    m_platformDevice.SetDisconnectAsIoResult(1);
}

UsbDevice::~UsbDevice()
{
    // The close cannot be left to the base class: m_platformDevice, which CloseTransport uses, is
    // already destroyed when BaseDevice's destructor runs.
    try {
        Close();
    } catch (...) {
        // Close logs what fails; nothing may leave a destructor.
    }
}

Platform::BaseEventCondition* UsbDevice::GetClosedEvent()
{
    return m_platformDevice.GetClosedEvent();
}

Platform::BaseEventCondition* UsbDevice::GetDisconnectedEvent()
{
    return m_platformDevice.GetDisconnectedEvent();
}

Platform::EnumIoResult UsbDevice::OpenTransport()
{
    return m_platformDevice.Open(GetMoniker().GetUsbMoniker(), 0);
}

void UsbDevice::CloseTransport()
{
    m_platformDevice.Close();
}

PipeInterface* UsbDevice::CreatePipe(u32 pipeId)
{
    // kDefaultPipeId becomes pipe 1; other ids must lie in 1 to 15, so 15 passes and 16 throws.
    // The check also keeps the narrowing to u8 below lossless.
    const u32 id = pipeId == kDefaultPipeId ? kFirstUsbPipe : pipeId;
    if (id < kFirstUsbPipe || id > kLastUsbPipe)
        OVREL_THROW_INTERNAL_ERROR(
            Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"Invalid USB pipe ID."), nullptr);
    return new UsbPipe(*this, static_cast<u8>(id));
}

u32 UsbDevice::GetConnectionType() const
{
    // Platform kinds 0, 1 and 2 become 1, 2 and 3; a kind of 3 or more is logged and reported as
    // unknown.
    const u32 kind = m_platformDevice.GetConnectionType();
    if (kind < kUsbPlatformKinds)
        return kind + 1;
    Universal::LogWarning(L"Unexpected connection-type reported by USB device: %d", static_cast<int>(kind));
    return kConnectionType_Unknown;
}

// ---------------------------------------------------------------------------------------------
// UsbPipe

UsbPipe::UsbPipe(UsbDevice& device, u8 pipeId)
    : m_device(&device), m_pipeId(pipeId), m_endpoint(device.GetPlatformDevice())
{
}

UsbPipe::~UsbPipe()
{
    try {
        m_endpoint.Close();
    } catch (...) {
        // Closing logs what fails; nothing may leave a destructor.
    }
}

Platform::EnumIoResult UsbPipe::Open()
{
    return m_endpoint.Open(m_pipeId);
}

void UsbPipe::Close()
{
    m_endpoint.Close();
}

bool UsbPipe::IsOpen() const
{
    return m_endpoint.IsOpen();
}

bool UsbPipe::IsConnected() const
{
    return m_endpoint.IsConnected();
}

Platform::BaseEventCondition* UsbPipe::GetClosedEvent()
{
    return m_endpoint.GetClosedEvent();
}

Platform::BaseEventCondition* UsbPipe::GetDisconnectedEvent()
{
    return m_endpoint.GetDisconnectedEvent();
}

bool UsbPipe::Flush()
{
    // This class buffers nothing, since Write hands its data straight to the endpoint, so there is
    // nothing to push out.
    return true;
}

// Success means the whole size has arrived. Any other result may come with part of the data, and
// bytesRead tells how much. That count is added to and not set, so the caller must initialise it.
Platform::EnumIoResult UsbPipe::Read(void* buffer, u32 size, const AbortObjects* abortObjects, u32* bytesRead,
                                     u32 timeoutMs)
{
    // One deadline for the whole read, in 32-bit milliseconds.
    const u32 deadline = static_cast<u32>(Platform::GetTickCountMs()) + timeoutMs;
    if (size == 0)
        return Platform::kIoResult_Success;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (;;) {
        u32 remainingMs = Platform::kInfiniteTimeout;
        if (timeoutMs != Platform::kInfiniteTimeout) {
            // The signed difference survives a wrap of the 32-bit tick count. Starting at
            // 0xFFFFFFF0 with 100 ms gives deadline 84; at tick 4 there are 80 ms left, and at
            // tick 90 the -6 becomes 0.
            const s32 left = static_cast<s32>(deadline - static_cast<u32>(Platform::GetTickCountMs()));
            remainingMs = left < 0 ? 0 : static_cast<u32>(left);
        }
        // Declared outside the try so that the handler can still read it, and zeroed each round so
        // that no bytes are counted twice.
        u32 endpointRead = 0;
        Platform::EnumIoResult result;
        try {
            result = m_endpoint.Read(out, size, &endpointRead, abortObjects, remainingMs);
        } catch (...) {
            // What arrived before the failure is the caller's all the same.
            if (bytesRead != nullptr)
                *bytesRead += endpointRead;
            throw;
        }
        if (bytesRead != nullptr)
            *bytesRead += endpointRead;
        if (result != Platform::kIoResult_Success)
            return result;
        // Must come before the subtraction below, where a count above size would wrap the unsigned
        // remainder to a huge number.
        if (endpointRead > size)
            OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedResult),
                                       L"endpointRead <= size");
        out += endpointRead;
        size -= endpointRead;
        if (size == 0)
            return Platform::kIoResult_Success;
    }
}

Platform::EnumIoResult UsbPipe::Write(const void* data, u32 size, const AbortObjects* abortObjects,
                                      u32* bytesWritten, u32 timeoutMs)
{
    return m_endpoint.Write(data, size, bytesWritten, abortObjects, timeoutMs);
}

void UsbPipe::SetEnableBurstIn(bool enable)
{
    m_endpoint.SetBurstIn(enable);
}

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
