// USB device and bulk endpoints on Linux, over the libusb wrappers.

#include "OvrelPlatformUsbDevice_Linux.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformUsb_LibUsbWrapper.h"
#include "OvrelPlatformWaitList.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>

namespace Ovrel {
namespace Platform {
namespace Usb {

namespace {

// Same encoding as the low two bits of an endpoint descriptor's bmAttributes, which OpenEndpoint
// compares with the type asked for.
constexpr u8 kTransferTypeControl = 0;
// Placeholders while no endpoint is open. Bits 4 to 6 of a real endpoint address are zero, so
// neither 0x7F nor 0xFF can match one, and each keeps the direction bit of its side: clear for
// OUT, set for IN.
constexpr u8 kNoOutAddress = 0x7F;
constexpr u8 kNoInAddress = 0xFF;

// The wait list of a read or write: the transfer's completion event, the endpoint's closed event, the
// device's closed and disconnected events, then the caller's abort objects.
constexpr u32 kWaitCompletion = 0;
// These indexes must agree with the slots that FillWaitList fills, because Read and Write
// interpret the index that WaitMultiple returns by them. An index of 4 or more is one of the
// caller's abort objects: 5 is the second one.
constexpr u32 kWaitEndpointClosed = 1;
constexpr u32 kWaitDeviceClosed = 2;
constexpr u32 kWaitDisconnected = 3;
constexpr u32 kWaitFirstAbort = 4;

// The completion slot (kWaitCompletion) stays for the caller to fill.
void FillWaitList(WaitList& list, BaseEventCondition* endpointClosed, Device_Linux& device)
{
    // The endpoint has its own closed event, so closing one endpoint wakes its reads and writes
    // without touching the device. The two device events are shared by all endpoints on that
    // device.
    list[1] = endpointClosed;
    list[2] = device.GetClosedEvent();
    list[3] = device.GetDisconnectedEvent();
}

// Waits until a transfer that libusb holds has completed, in slices with a warning after each.
void WaitUntilCompleted(BaseEventCondition& completionEvent, const wchar_t* warning)
{
    // There is no upper limit on the wait. A transfer that libusb still holds must not be freed,
    // so returning early would let the caller destroy memory that libusb goes on using. The slice
    // only sets how often the warning appears.
    const u32 slice = LibUsb::get_timing().m_transferWaitSliceMs;
    while (!WaitSingle(&completionEvent, slice))
        Universal::LogWarning(L"%ls", warning);
}

// The libusb error that a failed read transfer stands for; 0 for a status that is not a failure of
// the endpoint (a stall is looked at apart: it may pass).
int ReadFailureCode(libusb_transfer_status status, const wchar_t** text)
{
    // Read handles a lost device and a stall before it calls this. What reaches the default branch
    // is a completed, cancelled or timed out transfer; text is then left untouched, so the caller
    // must initialise it.
    switch (status) {
    case LIBUSB_TRANSFER_ERROR:
        *text = L"Bulk USB read transfer failed";
        return LIBUSB_ERROR_IO;
    case LIBUSB_TRANSFER_OVERFLOW:
        *text = L"Bulk USB read transfer overflowed";
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return 0;
    }
}

// Being noreturn, it lets functions with a result end in a catch block that calls it, without a
// return statement after it.
[[noreturn]] void ThrowStdException(const std::exception& exception)
{
    OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
}

} // namespace

DeviceInterface::~DeviceInterface() = default;
EndpointInterface::~EndpointInterface() = default;

// ---------------------------------------------------------------------------------------------
// Device

Device_Linux::Device_Linux()
    : m_context(LibUsb::Context::get_or_create()), m_altSetting(0), m_disconnectAsResult(0), m_timeoutAsResult(0)
{
    // The two events are the device's whole open and connected state; there is no separate flag. A
    // new device starts with both set, so it counts as closed and a wait on either event returns
    // at once.
    m_closedEvent.Set();
    m_disconnectedEvent.Set();
}

Device_Linux::~Device_Linux()
{
    try {
        Close();
    } catch (...) {
        // Close logs what fails; nothing may leave a destructor.
    }
}

// A device that has been lost but not yet closed is still open here; IsConnected tells the two
// cases apart.
bool Device_Linux::IsOpen() const
{
    return !m_closedEvent.IsSet();
}

bool Device_Linux::IsConnected() const
{
    return !m_closedEvent.IsSet() && !m_disconnectedEvent.IsSet();
}

// Callers get their own reference, so the device object outlives a reopen that replaces
// m_libUsbDevice while they still use it. It may be null before the first successful search, and
// it may be closed, so callers check is_open as well.
std::shared_ptr<LibUsb::Device> Device_Linux::GetLibUsbDevice() const
{
    std::lock_guard<std::mutex> lock(m_libUsbDeviceMutex);
    return m_libUsbDevice;
}

// Opens in steps: find the device, publish it, open the handle, claim interface 0, and only then
// reset the closed event. A lost or missing device goes through ReportDisconnect, which returns a
// result or throws depending on m_disconnectAsResult; whatever is thrown passes the outer catch,
// which closes everything again.
EnumIoResult Device_Linux::Open(const DeviceMoniker_Linux& moniker, u8 altSetting)
{
    // Close takes the same mutex while it is held here, so m_deviceMutex has to allow a second
    // lock by the owning thread.
    ScopedLock lock(m_deviceMutex);
    if (IsOpen())
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_AlreadyOpen));
    Close();
    try {
        // Kept beyond this call: the search predicate below reads the moniker, and OpenEndpoint
        // later asks for the alternate setting to pick the interface descriptor.
        m_moniker = moniker;
        m_altSetting = altSetting;
        {
            std::lock_guard<std::mutex> state(m_stateMutex);
            // The closed event is still set at this point, so IsConnected stays false until the
            // very end of a successful open.
            m_disconnectedEvent.Reset();
        }

        const LibUsb::Library& library = LibUsb::get_library();
        std::list<std::shared_ptr<LibUsb::Device>> devices =
            LibUsb::get_device_list(m_context, [&](LibUsb::Device& device) {
                const libusb_device_descriptor& descriptor = device.get_descriptor();
                // Vendor and product alone would match several devices of one model; bus number
                // and device address narrow it down to a single one. A device that was plugged in
                // again usually has a new address, so an old moniker no longer finds it.
                return descriptor.idVendor == m_moniker.GetVendorId() &&
                       descriptor.idProduct == m_moniker.GetProductId() &&
                       library.get_bus_number(device.get_device()) == m_moniker.GetBusNumber() &&
                       library.get_device_address(device.get_device()) == m_moniker.GetDeviceAddress();
            });
        if (devices.empty()) {
            // Set first, so that the report below does not count as a loss of a connected device.
            {
                std::lock_guard<std::mutex> state(m_stateMutex);
                m_disconnectedEvent.Set();
            }
            return ReportDisconnect(L"Could not find USB device");
        }

        std::shared_ptr<LibUsb::Device> device = devices.front();
        devices.clear();
        {
            // Published before it is opened. If opening then fails without an exception, the
            // member keeps a device whose handle is closed, which is why Submit, QueueReads and
            // Write test is_open and not just for null.
            std::lock_guard<std::mutex> guard(m_libUsbDeviceMutex);
            m_libUsbDevice = device;
        }
        bool opened = false;
        try {
            // A false from either call means that the device has gone, and is reported so below;
            // other failures arrive as LibUsb::Error. The interface is claimed only if the handle
            // opened.
            opened = device->open() && device->claim_interface(0);
        } catch (const LibUsb::Error& error) {
            // A handle that was opened without its interface is of no use: it goes at once.
            device->close();
            // If this throws, the outer catch runs Close, which finds the handle already closed
            // and has nothing left to release.
            return HandleLibUsbError(error, L"Could not open USB device/interface: ");
        }
        if (opened) {
            // ReportDisconnect reads both events under this mutex, so it sees the device either
            // before or after this change. From here on IsOpen is true and Submit accepts
            // transfers.
            std::lock_guard<std::mutex> state(m_stateMutex);
            m_closedEvent.Reset();
            return kIoResult_Success;
        }
        device->close();
        return ReportDisconnect(L"Could not open USB device, it has disconnected");
    } catch (...) {
        Close();
        throw;
    }
}

// May be called repeatedly and on a device that was never opened: the events are simply set again,
// and without an open handle it returns early. The events are set before anything is released, so
// waiting reads and writes wake and new ones turn back.
void Device_Linux::Close()
{
    ScopedLock lock(m_deviceMutex);
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        // The closed event goes first, because a thread woken by the disconnected event must
        // already find the closed one set. Otherwise it would report a lost device for an ordinary
        // close.
        m_closedEvent.Set();
        m_disconnectedEvent.Set();
    }
    std::shared_ptr<LibUsb::Device> device = GetLibUsbDevice();
    if (!device || !device->is_open())
        return;
    // A read or write that is about to submit finishes first; later ones see the closed event.
    std::lock_guard<std::mutex> submissions(m_submitMutex);
    // A failed release is only logged, so that the handle is closed below in any case.
    try {
        device->release_interface(0);
    } catch (const LibUsb::Error& error) {
        Universal::LogError(error, L"Could not release USD interface when closing USB device");
    } catch (...) {
        Universal::LogInfo(L"other exception");
    }
    device->close();
}

// Checking and submitting form one step under m_submitMutex, which Close also holds while it
// releases the interface and closes the handle. Without it the handle could go between the check
// and the submit. Refused stands for a device that has gone; other failures leave as
// LibUsb::Error.
Device_Linux::SubmitOutcome Device_Linux::Submit(LibUsb::Transfer& transfer)
{
    std::lock_guard<std::mutex> submissions(m_submitMutex);
    // Comparing the devices catches a transfer made before a reopen: it belongs to the earlier
    // device object, so it is answered as closed even though the device is open again.
    if (m_closedEvent.IsSet() || transfer.get_device() != GetLibUsbDevice() || !transfer.get_device()->is_open())
        return SubmitOutcome::Closed;
    return transfer.submit() ? SubmitOutcome::Submitted : SubmitOutcome::Refused;
}

EnumIoResult Device_Linux::CheckIoState()
{
    // Tested before the disconnected event because Close sets both; the other order would report
    // every closed device as disconnected.
    if (m_closedEvent.IsSet())
        return kIoResult_Closed;
    if (!m_disconnectedEvent.IsSet())
        return kIoResult_Success;
    // The same choice as in ReportDisconnect: the caller gets either a result code or a
    // NotConnected error for the same condition.
    if (m_disconnectAsResult.load() != 0)
        return kIoResult_Disconnected;
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_NotConnected, L"USB device."));
}

// Marks the device as lost and tells the caller, by result or by exception. Setting the event also
// wakes reads and writes waiting on other threads, so one failed transfer ends them all. The
// device stays open until Close is called.
EnumIoResult Device_Linux::ReportDisconnect(const wchar_t* lead)
{
    bool wasConnected = false;
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        // Test and set happen under one lock, so when several threads notice the loss together,
        // only the first sees wasConnected as true and logs it. A device that is closed or still
        // opening is not logged either.
        wasConnected = !m_closedEvent.IsSet() && !m_disconnectedEvent.IsSet();
        m_disconnectedEvent.Set();
    }
    if (m_disconnectAsResult.load() != 0) {
        if (wasConnected)
            Universal::LogInfo(L"USB device disconnected.");
        return kIoResult_Disconnected;
    }
    // A null or empty lead passes no format at all, so the error then carries only its own text.
    const bool hasLead = lead != nullptr && *lead != L'\0';
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_NotConnected, L"USB device."),
                          hasLead ? L"%ls" : nullptr, lead);
}

// Only a lost device can come back as a return value, and only if m_disconnectAsResult is set.
// Every other libusb error is thrown, so callers can write return in front of the call for both
// cases.
EnumIoResult Device_Linux::HandleLibUsbError(const LibUsb::Error& error, const wchar_t* lead)
{
    if (error.get_error_code() == LIBUSB_ERROR_NO_DEVICE)
        return ReportDisconnect(lead);
    LibUsb::ThrowError(error, L"%ls", lead != nullptr ? lead : L"");
}

// ---------------------------------------------------------------------------------------------
// Endpoints

Endpoint_Linux::Endpoint_Linux(Device_Linux& device)
    : m_device(&device),
      m_outAddress(kNoOutAddress),
      m_inAddress(kNoInAddress),
      m_inMaxPacketSize(0),
      m_timeoutAsResult(device.GetTimeoutAsIoResult())
{
    // The endpoint keeps a plain pointer to the device and does not own it, so the device must
    // outlive its endpoints. The timeout setting was copied from the device when the endpoint was
    // constructed.
    m_closedEvent.Set();
}

Endpoint_Linux::~Endpoint_Linux() = default;

// Looks up the OUT and IN addresses that share one endpoint number and have the wanted type. The
// closed event is reset only as the last step, so each error leaves the endpoint closed.
// BulkEndpoint_Linux::Open calls it with the read and write locks held.
EnumIoResult Endpoint_Linux::OpenEndpoint(u8 transferType, u8 endpointNumber)
{
    // An endpoint whose device was closed in the meantime may be opened again, even though its own
    // closed event was never set.
    if (m_device->IsOpen() && !m_closedEvent.IsSet())
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_AlreadyOpen));
    // Everything from an earlier open is dropped first, so that a failure below cannot leave old
    // addresses behind.
    m_closedEvent.Set();
    m_outAddress.store(kNoOutAddress);
    m_inAddress.store(kNoInAddress);
    m_inMaxPacketSize.store(0);
    // Only the number counts here, so a full address works too: 0x81 and 0x01 both give 1, and
    // both directions are looked up.
    const unsigned number = endpointNumber & 0xFu;

    // Endpoint 0 is the control endpoint of every USB device and has no endpoint descriptor, so
    // there is nothing to search for. A bulk endpoint that asks for number 0 is rejected here.
    if (number == 0) {
        if (transferType != kTransferTypeControl)
            Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter,
                                                         L"Invalid USB endpoint type."),
                                  L"Endpoint 0 must be control.");
    } else {
        const std::shared_ptr<LibUsb::Device> device = m_device->GetLibUsbDevice();
        if (!device)
            return kIoResult_Closed; // the device was never found, so it has no descriptors
        // The descriptor comes from the active configuration; interface 0 matches the one that
        // Device_Linux::Open claims.
        const LibUsb::ConfigDescriptor config = device->get_active_config_descriptor();
        const LibUsb::InterfaceDescriptor interfaceDescriptor =
            LibUsb::get_interface_descriptor(config, 0, m_device->GetAltSetting());
        bool outSeen = false;
        bool inSeen = false;
        for (const LibUsb::EndpointDescriptor& endpoint : LibUsb::get_endpoint_descriptors(interfaceDescriptor)) {
            const u8 address = endpoint->bEndpointAddress;
            // For number 1, the addresses 0x01 (OUT) and 0x81 (IN) both pass; 0x82 does not.
            if ((address & 0xFu) != number)
                continue;
            // The low two bits of bmAttributes hold the transfer type: 0 for control, 2 for bulk.
            // One direction of the wrong type is enough to fail the open.
            if ((endpoint->bmAttributes & 3u) != transferType)
                Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter,
                                                             L"Invalid USB endpoint type."));
            if ((address & LIBUSB_ENDPOINT_IN) == 0) {
                m_outAddress.store(address);
                outSeen = true;
            } else {
                m_inAddress.store(address);
                m_inMaxPacketSize.store(endpoint->wMaxPacketSize);
                inSeen = true;
            }
            if (outSeen && inSeen)
                break;
        }
        // Both directions are required; an endpoint number that exists only as IN or only as OUT
        // counts as not found.
        if (!outSeen || !inSeen) {
            const Universal::STR_NoThrow<wchar_t> text = Universal::Format(L"USB endpoint %u not found.", number);
            Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_NotFound, text.CStr()));
        }
        // QueueReads divides by this size and builds its transfer size from it, so zero must not
        // get through.
        if (m_inMaxPacketSize.load() == 0) {
            const Universal::STR_NoThrow<wchar_t> text =
                Universal::Format(L"USB endpoint %u IN maximum packet size is zero.", number);
            Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_OutOfRange, text.CStr()));
        }
    }

    // A USB 3.0 bulk endpoint uses packets of 1024 bytes, a high speed one 512 bytes, so the size
    // tells them apart. It affects only the log line.
    if (m_inMaxPacketSize.load() > 1023)
        Universal::LogInfo(L"Opening endpoint %u with USB 3.0 superspeed", number);
    else
        Universal::LogInfo(L"Opening endpoint %u with USB 2.0", number);
    m_closedEvent.Reset();
    return kIoResult_Success;
}

BulkEndpoint_Linux::BulkEndpoint_Linux(Device_Linux& device)
    : Endpoint_Linux(device), m_nextRead(0), m_readsQueued(false), m_burstIn(false),
      m_stallsInRow(0), m_stallLimit(kDefaultStallLimit)
{
}

// Works like Close and then passes through both locks once. New calls are turned away by the
// closed event, so once each lock has been had, no thread is left inside Read or Write.
BulkEndpoint_Linux::~BulkEndpoint_Linux()
{
    try {
        ScopedLock lock(m_openMutex);
        m_closedEvent.Set();
        CancelReads();
        m_closedEvent.Set();
        // A write or read still inside the endpoint was woken by the closed event; it leaves before
        // the members it uses go.
        { ScopedLock writeLock(m_writeMutex); }
        { ScopedLock readLock(m_readMutex); }
    } catch (...) {
        // Cancelling reports its own failures; nothing may leave a destructor.
    }
}

bool BulkEndpoint_Linux::IsOpen() const
{
    return m_device->IsOpen() && !m_closedEvent.IsSet();
}

// Unlike IsOpen, this leaves out the disconnected event, so Read and Write can tell a close from a
// lost device after they wake.
bool BulkEndpoint_Linux::IsClosing() const
{
    return m_closedEvent.IsSet() || m_device->GetClosedEvent()->IsSet();
}

bool BulkEndpoint_Linux::IsConnected() const
{
    return m_device->IsConnected() && !m_closedEvent.IsSet();
}

// Lock order is m_openMutex, then the read lock, then the write lock. Close takes m_openMutex
// again on the same thread, so that mutex has to allow it.
EnumIoResult BulkEndpoint_Linux::Open(u8 endpointNumber)
{
    ScopedLock lock(m_openMutex);
    if (IsOpen())
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_AlreadyOpen));
    // The endpoint may count as closed only because its device was; its old transfers are then
    // still in the list and must go before new ones can be queued.
    Close();
    try {
        ScopedLock readLock(m_readMutex);
        ScopedLock writeLock(m_writeMutex);
        return OpenEndpoint(LIBUSB_TRANSFER_TYPE_BULK, endpointNumber);
    } catch (...) {
        // The read and write locks were released when the exception left the try block, so another
        // thread's read or write can finish while Close waits for the read lock.
        Close();
        throw;
    }
}

void BulkEndpoint_Linux::Close()
{
    ScopedLock lock(m_openMutex);
    // Set first: a read waiting with the read lock answers kIoResult_Closed and lets the lock go.
    m_closedEvent.Set();
    CancelReads();
    m_closedEvent.Set();
}

// Takes effect when reads are next queued, which is at the first Read after an open; transfers
// already queued keep their size. The call waits for a Read in progress to finish.
void BulkEndpoint_Linux::SetBurstIn(bool burstIn)
{
    ScopedLock lock(m_readMutex);
    m_burstIn = burstIn;
}

// Ends all queued reads in order: ask libusb to cancel, wait for completion, report unread data,
// then free the transfers. The caller sets the closed event beforehand; otherwise a Read that
// waits without a timeout would keep the read lock.
void BulkEndpoint_Linux::CancelReads()
{
    ScopedLock lock(m_readMutex);
    m_readsQueued = false;
    try {
        for (const std::shared_ptr<LibUsb::BulkReadTransfer>& transfer : m_readTransfers) {
            // Only a transfer that libusb holds completes; one that was refused or has completed
            // already has nothing to wait for.
            bool wait = transfer->is_in_flight();
            if (wait) {
                try {
                    transfer->cancel();
                } catch (const LibUsb::Error&) {
                    Universal::LogWarning(L"Failed to cancel asynchronous USB reads");
                    // Cancelling also fails if the transfer completed in the meantime. Only if
                    // libusb still holds it is there a completion left to wait for.
                    wait = transfer->is_in_flight();
                }
            }
            if (wait)
                WaitUntilCompleted(transfer->get_completion_event(),
                                   L"USB asynchronous read taking longer than 10 seconds to abort.");
            const int actual = transfer->get_actual_length();
            if (actual != 0) {
                Universal::LogWarning(L"Discarding %u received bytes from USB endpoint.",
                                      static_cast<unsigned>(actual) - transfer->get_read_offset());
            }
        }
        // Emptying the list is also what allows QueueReads to start again after an attempt that
        // failed halfway.
        m_readTransfers.clear();
    } catch (const Universal::UniversalError&) {
        OVREL_REPORT_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedException), nullptr);
    } catch (const std::exception&) {
        OVREL_REPORT_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedException), nullptr);
    }
}

// Keeps several transfers queued so that data arriving between two reads has a buffer waiting. It
// runs on the first Read after an open and returns at once afterwards. The caller holds the read
// lock.
EnumIoResult BulkEndpoint_Linux::QueueReads()
{
    if (m_readsQueued)
        return kIoResult_Success;
    // Transfers without m_readsQueued mean that an earlier attempt stopped partway. Some of them
    // may still be in flight, so nothing is added until Close has cleared the list.
    if (!m_readTransfers.empty())
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidRequest,
                                                     L"USB Read() following failed asynchronous initialization."));
    const u32 packetSize = m_inMaxPacketSize.load();
    if (packetSize == 0) {
        const Universal::STR_NoThrow<wchar_t> text =
            Universal::Format(L"USB endpoint %u IN maximum packet size is zero.", unsigned(m_outAddress.load()));
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_OutOfRange, text.CStr()));
    }
    m_nextRead = 0;
    m_stallsInRow = 0;
    // Sizes are whole multiples of the packet size, because libusb reports an overflow when a
    // packet does not fit in the rest of the buffer. Without burst, a 512 byte packet size gives
    // transfers of 512 bytes.
    const u32 packets = m_burstIn ? kBurstBytes / packetSize : 1;
    const u32 transferSize = packets * packetSize;
    const std::shared_ptr<LibUsb::Device> device = m_device->GetLibUsbDevice();
    if (!device || !device->is_open())
        return kIoResult_Closed;
    try {
        for (u32 i = 0; i < kReadTransferCount; ++i) {
            // Stored before it is submitted: once libusb holds a transfer it must stay alive, and
            // CancelReads finds it only through this list.
            m_readTransfers.push_back(
                std::make_shared<LibUsb::BulkReadTransfer>(device, m_inAddress.load(), transferSize));
            const Device_Linux::SubmitOutcome outcome = m_device->Submit(*m_readTransfers.back());
            if (outcome == Device_Linux::SubmitOutcome::Closed)
                return kIoResult_Closed;
            if (outcome == Device_Linux::SubmitOutcome::Refused)
                return m_device->ReportDisconnect(L"Failed to submit bulk USB read, device has disconnected");
        }
    } catch (const LibUsb::Error& error) {
        return m_device->HandleLibUsbError(error, L"Failed to queue asynchronous read");
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
    m_readsQueued = true;
    return kIoResult_Success;
}

// Takes data from the queued transfers in turn, starting with m_nextRead, and puts each emptied
// transfer back at the end of the queue. It returns when the buffer is full or a transfer brought
// no data. On a timeout, abort or failure, bytesRead still holds what was copied before.
EnumIoResult BulkEndpoint_Linux::Read(void* buffer, u32 size, u32* bytesRead, const WaitObjectList* abortObjects,
                                      u32 timeoutMs)
{
    u32 ignored = 0;
    u32& delivered = bytesRead != nullptr ? *bytesRead : ignored;
    delivered = 0;
    if (!m_device->IsOpen() || m_closedEvent.IsSet())
        return kIoResult_Closed;
    const EnumIoResult state = m_device->CheckIoState();
    if (state != kIoResult_Success)
        return state;
    if (buffer == nullptr)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"Pointer is NULL."));

    try {
        ScopedLock lock(m_readMutex);
        // A Close that ran while this call waited for the lock has cancelled the reads already.
        if (m_closedEvent.IsSet())
            return kIoResult_Closed;
        const EnumIoResult queued = QueueReads();
        if (queued != kIoResult_Success)
            return queued;

        WaitList waitList(kWaitFirstAbort, abortObjects);
        FillWaitList(waitList, &m_closedEvent, *m_device);
        const u64 start = GetTickCountMs();
        // A read of size 0 still queues the transfers, so it can be used to start reception early.
        // The buffer pointer must not be null even then.
        if (size == 0)
            return kIoResult_Success;

        unsigned char* out = static_cast<unsigned char*>(buffer);
        u32 remainingSize = size;
        for (;;) {
            const std::shared_ptr<LibUsb::BulkReadTransfer>& transfer = m_readTransfers[m_nextRead];
            // A transfer that completed earlier is used without a wait, so the timeout and the
            // abort objects matter only while data is missing.
            if (transfer->is_pending()) {
                waitList[kWaitCompletion] = &transfer->get_completion_event();
                u32 remainingMs = kInfiniteTimeout;
                if (timeoutMs != kInfiniteTimeout) {
                    // The timeout covers the whole call and not each transfer: with 1000 ms given
                    // and 300 ms gone, the next wait gets 700 ms. Once the time is used up, 0
                    // still lets a completed transfer through.
                    const u32 elapsed = static_cast<u32>(GetTickCountMs() - start);
                    remainingMs = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
                }
                u32 index = 0;
                // The transfers stay queued after a timeout, so data that arrives late goes to the
                // next read.
                if (!WaitMultiple(&index, waitList.size(), waitList.data(), false, remainingMs)) {
                    if (m_timeoutAsResult.load() != 0) {
                        Universal::LogInfo(L"USB timeout.");
                        return kIoResult_Timeout;
                    }
                    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_Timeout, L"USB timeout."),
                                          L"USB read timeout.");
                }
                if (index != kWaitCompletion) {
                    // The wait names the object whose signal came last; closing sets the disconnected
                    // event after the closed one, so the closed events are looked at first.
                    if (index == kWaitEndpointClosed || index == kWaitDeviceClosed || IsClosing()) {
                        Universal::LogInfo(L"USB closed during read.");
                        return kIoResult_Closed;
                    }
                    if (index == kWaitDisconnected)
                        return m_device->ReportDisconnect(nullptr);
                    Universal::LogInfo(L"USB read aborted.");
                    return kIoResult_Aborted;
                }
            }

            const libusb_transfer_status status = transfer->get_status();
            if (status == LIBUSB_TRANSFER_NO_DEVICE)
                return m_device->ReportDisconnect(L"USB read failed, device has disconnected");
            if (status == LIBUSB_TRANSFER_STALL) {
                // A device may stall once and then serve normally: the transfer brought nothing and is
                // queued again. Stalls without end mean the endpoint is halted; without a way to clear
                // the halt, reading on would spin, so the read fails as below.
                if (m_stallsInRow < m_stallLimit.load())
                    ++m_stallsInRow;
                // With a limit of 3, the first and second stall in a row are queued again and the
                // third fails. The count stays at the limit and the transfer is not submitted
                // again, so later reads fail too.
                if (m_stallsInRow < m_stallLimit.load()) {
                    Universal::LogWarning(L"USB read transfer stalled; queued again.");
                } else {
                    return m_device->HandleLibUsbError(
                        LibUsb::Error(LIBUSB_ERROR_PIPE, L"Bulk USB read endpoint halted"),
                        L"Asynchronous USB read failed");
                }
            } else {
                // Only consecutive stalls count; any other status starts the count afresh.
                m_stallsInRow = 0;
            }
            // Any other failed transfer ends the read: its data cannot be trusted and what follows
            // it would be out of order. It stays as it is, so later reads fail the same way.
            const wchar_t* failureText = nullptr;
            const int failureCode = ReadFailureCode(status, &failureText);
            if (failureCode != 0)
                return m_device->HandleLibUsbError(LibUsb::Error(failureCode, failureText),
                                                   L"Asynchronous USB read failed");

            const int actual = transfer->get_actual_length();
            if (actual != 0) {
                // Example with 512 byte transfers and a 1000 byte buffer: the first transfer gives
                // 512 bytes and is queued again, the second gives 488. Its offset of 488 is below
                // 512, so it stays at m_nextRead and its last 24 bytes start the next read.
                const int copied = transfer->read_data(out, static_cast<int>(std::min<u32>(remainingSize, INT32_MAX)));
                delivered += static_cast<u32>(copied);
                out += copied;
                remainingSize -= static_cast<u32>(copied);
                if (transfer->get_read_offset() < static_cast<u32>(actual)) {
                    // The rest stays for the next read; the buffer is full.
                    return kIoResult_Success;
                }
            }

            // The completion event is set while libusb's callback is still finishing on the event
            // thread; submitted again before it has let go, the transfer would be taken for one that
            // libusb no longer holds.
            while (!transfer->wait_until_released(LibUsb::get_timing().m_transferWaitSliceMs))
                Universal::LogWarning(L"USB asynchronous read still held by libusb after its completion.");
            try {
                const Device_Linux::SubmitOutcome outcome = m_device->Submit(*transfer);
                if (outcome == Device_Linux::SubmitOutcome::Closed) {
                    // The device closed under the read (its transfers were cancelled).
                    Universal::LogInfo(L"USB closed during read.");
                    return kIoResult_Closed;
                }
                if (outcome == Device_Linux::SubmitOutcome::Refused)
                    return m_device->ReportDisconnect(L"Failed to submit bulk USB read, device has disconnected");
            } catch (const LibUsb::Error& error) {
                return m_device->HandleLibUsbError(error, L"Failed to requeue asynchronous USB read");
            }
            // The transfer just submitted is now last in line. Following the order of submission
            // keeps the bytes in the order in which the device sent them.
            m_nextRead = (m_nextRead + 1) % static_cast<u32>(m_readTransfers.size());

            // A transfer without data ends the read with success, even if the buffer still has
            // room; the caller sees this from bytesRead.
            if (remainingSize == 0 || actual == 0)
                return kIoResult_Success;
        }
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
}

// Sends the data as one transfer and waits for it. The write lock is separate from the read lock,
// so one read and one write can run at the same time, while writes follow one another. A size of 0
// is submitted as well and succeeds with 0 bytes.
EnumIoResult BulkEndpoint_Linux::Write(const void* data, u32 size, u32* bytesWritten,
                                       const WaitObjectList* abortObjects, u32 timeoutMs)
{
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (!m_device->IsOpen() || m_closedEvent.IsSet())
        return kIoResult_Closed;
    const EnumIoResult state = m_device->CheckIoState();
    if (state != kIoResult_Success)
        return state;
    if (data == nullptr)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"Pointer is NULL."));

    try {
        ScopedLock lock(m_writeMutex);
        // Checked again because the endpoint may have been closed while this call waited for the
        // lock.
        if (m_closedEvent.IsSet())
            return kIoResult_Closed;
        const std::shared_ptr<LibUsb::Device> device = m_device->GetLibUsbDevice();
        if (!device || !device->is_open())
            return kIoResult_Closed;
        std::unique_ptr<LibUsb::BulkWriteTransfer> transfer;
        try {
            // Made for this call only. Every path below that leaves after a successful submit
            // first sees the transfer complete, since its destruction must not come while libusb
            // holds it.
            transfer.reset(new LibUsb::BulkWriteTransfer(device, m_outAddress.load(), data, size));
            const Device_Linux::SubmitOutcome outcome = m_device->Submit(*transfer);
            if (outcome == Device_Linux::SubmitOutcome::Closed)
                return kIoResult_Closed;
            if (outcome == Device_Linux::SubmitOutcome::Refused)
                return m_device->ReportDisconnect(L"Failed to submit bulk USB write, device has disconnected");
        } catch (const LibUsb::Error& error) {
            return m_device->HandleLibUsbError(error, L"Failed to write to USB device: ");
        }

        WaitList waitList(kWaitFirstAbort, abortObjects);
        FillWaitList(waitList, &m_closedEvent, *m_device);
        waitList[kWaitCompletion] = &transfer->get_completion_event();
        u32 index = 0;
        const bool signalled =
            WaitMultiple(&index, waitList.size(), waitList.data(), false, timeoutMs);

        if (signalled && index == kWaitCompletion) {
            const u32 actual = static_cast<u32>(transfer->get_actual_length());
            if (bytesWritten != nullptr)
                *bytesWritten = actual;
            // The device went away under the transfer: a lost device, not a short write.
            if (transfer->get_status() == LIBUSB_TRANSFER_NO_DEVICE)
                return m_device->ReportDisconnect(L"USB write failed, device has disconnected");
            // Anything less than the full size is an error, but bytesWritten already holds the
            // count, so the caller can see how much went out.
            if (actual == size)
                return kIoResult_Success;
            Universal::ThrowError(
                Universal::ModuleError(Universal::kGeneralError_UnexpectedResult, L"USB write incomplete."),
                L"WritePipe() wrote %u of %u bytes.", actual, size);
        }

        // Reached on a timeout, a close, a disconnect or an abort. The transfer may have completed
        // since the wait ended, and then there is nothing to cancel.
        bool wait = transfer->is_in_flight();
        if (wait) {
            try {
                transfer->cancel();
            } catch (const LibUsb::Error&) {
                Universal::LogWarning(L"Failed to cancel USB write");
                wait = transfer->is_in_flight();
            }
        }
        if (wait)
            WaitUntilCompleted(transfer->get_completion_event(),
                               L"USB asynchronous write taking longer than 10 seconds to abort.");
        // Read only after the transfer has ended, as part of the data may have been sent before
        // the cancel took effect.
        if (bytesWritten != nullptr)
            *bytesWritten = static_cast<u32>(transfer->get_actual_length());

        if (!signalled) {
            if (m_timeoutAsResult.load() != 0) {
                Universal::LogInfo(L"USB timeout.");
                return kIoResult_Timeout;
            }
            Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_Timeout, L"USB timeout."),
                                  L"USB write timeout.");
        }
        // Same order as in Read: a close also sets the disconnected event, so it is ruled out
        // before a lost device is reported.
        if (index == kWaitEndpointClosed || index == kWaitDeviceClosed || IsClosing()) {
            Universal::LogInfo(L"USB closed during write.");
            return kIoResult_Closed;
        }
        if (index == kWaitDisconnected)
            return m_device->ReportDisconnect(nullptr);
        Universal::LogInfo(L"USB write aborted.");
        return kIoResult_Aborted;
    } catch (const std::exception& exception) {
        ThrowStdException(exception);
    }
}

} // namespace Usb
} // namespace Platform
} // namespace Ovrel
