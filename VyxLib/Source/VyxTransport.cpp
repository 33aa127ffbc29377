// Device monikers, the transport interfaces and the shared device base with its notify thread.

#include "VyxTransport.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Transport {

namespace {

// A new array with a copy of the text; null for a null text, and for an empty one unless keepEmpty.
std::unique_ptr<char[]> CopyText(const char* text, bool keepEmpty)
{
    if (text == nullptr || (*text == '\0' && !keepEmpty))
        return nullptr;
    const std::size_t length = std::strlen(text);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    // The extra byte carries the terminating zero along with the text.
    std::memcpy(copy.get(), text, length + 1);
    return copy;
}

// Both null, or both present with the same bytes.
bool SameText(const char* a, const char* b)
{
    // Here at least one pointer is null, so they are equal only if both are. A null text and an
    // empty one therefore count as different.
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TcpMoniker

TcpMoniker::TcpMoniker() : m_ipv4Address(0), m_port(0), m_connectTimeoutSec(0), m_valid(0) {}

// Copies both texts, so the caller's buffers may go away afterwards. An empty text is kept as an
// empty string, distinct from null.
TcpMoniker::TcpMoniker(const char* name, const char* host, u32 ipv4Address, u16 port,
                       s32 connectTimeoutSec, bool valid)
    : m_name(CopyText(name, true)),
      m_host(CopyText(host, true)),
      m_ipv4Address(ipv4Address),
      m_port(port),
      m_connectTimeoutSec(connectTimeoutSec),
      m_valid(valid ? 1 : 0)
{
}

// Passes false for keepEmpty, so an empty name or host becomes null in the copy.
TcpMoniker::TcpMoniker(const TcpMoniker& other)
    : m_name(CopyText(other.m_name.get(), false)),
      m_host(CopyText(other.m_host.get(), false)),
      m_ipv4Address(other.m_ipv4Address),
      m_port(other.m_port),
      m_connectTimeoutSec(other.m_connectTimeoutSec),
      m_valid(other.m_valid)
{
}

TcpMoniker::TcpMoniker(TcpMoniker&& other) noexcept = default;

TcpMoniker& TcpMoniker::operator=(const TcpMoniker& other)
{
    // Copies first, so that self-assignment reads live texts and a failed allocation changes nothing.
    TcpMoniker copy(other);
    *this = std::move(copy);
    return *this;
}

// The texts change owner and leave the source with null ones, while the source keeps its address,
// port, timeout and valid flag, because plain numbers are merely copied.
TcpMoniker& TcpMoniker::operator=(TcpMoniker&& other) noexcept
{
    if (this != &other) {
        m_name = std::move(other.m_name);
        m_host = std::move(other.m_host);
        m_ipv4Address = other.m_ipv4Address;
        m_port = other.m_port;
        m_connectTimeoutSec = other.m_connectTimeoutSec;
        m_valid = other.m_valid;
    }
    return *this;
}

TcpMoniker::~TcpMoniker() = default;

void TcpMoniker::SetName(const char* name)
{
    m_name = CopyText(name, true);
}

void TcpMoniker::SetHost(const char* host)
{
    m_host = CopyText(host, true);
}

std::string TcpMoniker::GetAddressText() const
{
    // Four numbers of at most three digits and three dots make 15 characters, and the terminator
    // fills the sixteenth.
    char text[16];
    // The top byte is printed first: a value with 0x0A in its highest byte gives a text that
    // starts with 10.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(m_ipv4Address >> 24),
                  static_cast<unsigned>((m_ipv4Address >> 16) & 0xFFu),
                  static_cast<unsigned>((m_ipv4Address >> 8) & 0xFFu),
                  static_cast<unsigned>(m_ipv4Address & 0xFFu));
    return text;
}

// The connect timeout and the valid flag take no part, so two monikers for the same endpoint are
// equal even if these differ.
bool TcpMoniker::operator==(const TcpMoniker& other) const
{
    return SameText(m_name.get(), other.m_name.get()) && SameText(m_host.get(), other.m_host.get()) &&
           m_ipv4Address == other.m_ipv4Address && m_port == other.m_port;
}

// ---------------------------------------------------------------------------------------------
// DeviceMoniker

DeviceMoniker::DeviceMoniker() : m_type(0) {}

DeviceMoniker::DeviceMoniker(const Platform::Usb::DeviceMoniker_Linux& usb)
    : m_type(kMonikerType_Usb), m_usb(usb)
{
}

DeviceMoniker::DeviceMoniker(const TcpMoniker& tcp) : m_type(kMonikerType_Tcp), m_tcp(tcp) {}

// Only the member that belongs to the common type is compared. A moniker whose type is neither USB
// nor TCP is unequal even to itself, and the comparison is logged as an internal error.
bool DeviceMoniker::operator==(const DeviceMoniker& other) const
{
    if (m_type != other.m_type)
        return false;
    switch (m_type) {
    case kMonikerType_Usb:
        return m_usb == other.m_usb;
    case kMonikerType_Tcp:
        return m_tcp == other.m_tcp;
    default:
        Universal::LogInternalError(L"Unknown type in Vyx DeviceMoniker.", OVREL_SOURCE_LOCATION());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Interfaces

DeviceInterface::~DeviceInterface() = default;

// Does nothing on a closed or already lost device, so a loss that several callers notice one after
// another is logged once. In a BaseDevice, setting the event wakes the notify thread, which runs
// the callback.
void DeviceInterface::ReportLost(const wchar_t* reason)
{
    if (!IsConnected())
        return;
    Universal::LogWarning(L"Vyx device lost: %ls", reason);
    GetDisconnectedEvent()->Set();
}

PipeInterface::~PipeInterface() = default;

// ---------------------------------------------------------------------------------------------
// BaseDevice

BaseDevice::BaseDevice(const DeviceMoniker& moniker, const wchar_t* notifyThreadName, u32 stopSliceMs)
    : m_moniker(moniker), m_notifyThread(notifyThreadName), m_stopSliceMs(stopSliceMs)
{
}

BaseDevice::~BaseDevice()
{
    // The derived device has closed already; this only makes sure no thread outlives the object.
    StopNotifyThread();
}

Platform::EnumIoResult BaseDevice::Open()
{
    Platform::ScopedLock lock(m_mainMutex);
    // Reopening starts from a closed device, with the previous notify thread gone. Close locks
    // m_mainMutex again on this thread, so that mutex has to be recursive.
    Close();
    try {
        // The transport must open before the thread starts: a closed TCP device has its
        // disconnected event set, and a thread started earlier could take that for a loss and end
        // at once.
        const Platform::EnumIoResult result = OpenTransport();
        const Universal::MemberFunctionObject2<BaseDevice, void, Platform::Thread_Cpp&, void*> body(
            this, &BaseDevice::NotifyThreadBody);
        m_notifyThread.Create(body, nullptr, 0);
        return result;
    } catch (...) {
        // If the transport or the thread creation throws, closing again puts the device back into
        // the closed state before the caller sees the error.
        Close();
        throw;
    }
}

// CloseTransport comes first because it sets the events that wake the notify thread; the thread is
// awaited afterwards. m_mainMutex stays locked during that wait, so a notify callback must not
// call Open or Close: it would wait for the mutex while the closer waits for the callback.
void BaseDevice::Close()
{
    Platform::ScopedLock lock(m_mainMutex);
    CloseTransport();
    StopNotifyThread();
}

bool BaseDevice::IsOpen() const
{
    // The cast is needed because the event getters are not const; nothing is changed through it.
    BaseDevice* self = const_cast<BaseDevice*>(this);
    return !self->GetClosedEvent()->IsSet();
}

// Stricter than IsOpen: after a loss the device is still open but no longer connected, until Close
// is called.
bool BaseDevice::IsConnected() const
{
    BaseDevice* self = const_cast<BaseDevice*>(this);
    return !self->GetClosedEvent()->IsSet() && !self->GetDisconnectedEvent()->IsSet();
}

void BaseDevice::SetNotify(const Universal::FunctionPointer0<void>& callback)
{
    // The notify thread holds this mutex while it runs the callback. A call from another thread
    // therefore returns only when a running callback has finished, and the old one is not started
    // afterwards.
    Platform::ScopedLock lock(m_notifyMutex);
    m_notifyCallback = callback;
}

void BaseDevice::StopNotifyThread()
{
    // m_stopSliceMs sets how often the delay is logged, not how long the wait may last. The loop
    // does not give up, because the thread uses this object and must have ended before the object
    // goes.
    while (!m_notifyThread.Stop(m_stopSliceMs)) {
        Universal::LogError(L"Thread '%ls' taking an unexpectedly long time to stop.",
                            m_notifyThread.GetName().CStr());
    }
    m_notifyThread.Close();
}

void BaseDevice::NotifyThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    try {
        Platform::BaseWaitObject* stopEvent = thread.GetStopEvent();
        Platform::BaseEventCondition* disconnectedEvent = GetDisconnectedEvent();
        for (;;) {
            u32 index = 0;
            // The index is not used. The events are asked directly below, since both may be set by
            // the time the wait returns.
            Platform::WaitAny(&index, 2, stopEvent, static_cast<Platform::BaseWaitObject*>(disconnectedEvent));
            // The loss wins over the stop: Close sets both, possibly before this thread first ran,
            // and closing an open device reports it once all the same.
            if (disconnectedEvent->IsSet()) {
                Platform::ScopedLock lock(m_notifyMutex);
                // Called from a copy, so that the callback may replace itself with SetNotify.
                const Universal::FunctionPointer0<void> callback(m_notifyCallback);
                callback();
                // Leaving the loop limits the report to one per Open; the disconnected event stays
                // set, so another round would call back again at once.
                break;
            }
            if (thread.IsStopRequested())
                break;
        }
    } catch (const Universal::UniversalError& error) {
        // An exception from the wait or the callback is logged here and in the handlers below
        // instead of leaving the thread body. The thread then ends, and the next Open starts a new
        // one.
        Universal::LogError(error, L"Unexpected exception in %ls", thread.GetName().CStr());
    } catch (const std::exception& exception) {
        Universal::LogError(Universal::StdExceptionError(exception), L"Unexpected exception in %ls",
                            thread.GetName().CStr());
    } catch (...) {
        Universal::LogError(Universal::ModuleError(Universal::kGeneralError_UnexpectedException),
                            L"Unexpected exception in %ls", thread.GetName().CStr());
    }
}

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
