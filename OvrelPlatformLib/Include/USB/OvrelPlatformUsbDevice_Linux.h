// A USB camera on Linux as the transport sees it: the device opened from its moniker with interface 0
// claimed, and its bulk endpoint pairs with a ring of queued reads and one transfer per write.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelPlatformUsbEnum_Linux.h"
#include "OvrelUniversalError.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Platform {

namespace LibUsb {
class Context;
class Device;
class Error;
class BulkReadTransfer;
class Transfer;
} // namespace LibUsb

namespace Usb {

// Abort objects of a read or write: when one of them is signalled the call answers kIoResult_Aborted.
using WaitObjectList = std::vector<BaseWaitObject*>;

// A USB device. Open, Close and the destructor are serialised; the queries may be called from any
// thread at any time.
class DeviceInterface {
public:
    virtual EnumIoResult Open(const DeviceMoniker_Linux& moniker, u8 altSetting) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual bool IsConnected() const = 0;
    virtual BaseEventCondition* GetClosedEvent() = 0;
    virtual BaseEventCondition* GetDisconnectedEvent() = 0;
    virtual const DeviceMoniker_Linux& GetMoniker() const = 0;
    virtual u8 GetAltSetting() const = 0;
    virtual void SetDisconnectAsIoResult(int asResult) = 0;
    virtual int GetDisconnectAsIoResult() const = 0;
    virtual void SetTimeoutAsIoResult(int asResult) = 0;
    virtual int GetTimeoutAsIoResult() const = 0;
    virtual u32 GetConnectionType() const = 0;
    virtual ~DeviceInterface();
};

// One endpoint of a device.
class EndpointInterface {
public:
    virtual EnumIoResult Open(u8 endpointNumber) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual bool IsConnected() const = 0;
    virtual BaseEventCondition* GetClosedEvent() = 0;
    virtual BaseEventCondition* GetDisconnectedEvent() = 0;
    virtual u8 GetEndpointAddress() const = 0;
    virtual void SetTimeoutAsIoResult(int asResult) = 0;
    virtual int GetTimeoutAsIoResult() const = 0;
    virtual ~EndpointInterface();
};

// A bulk endpoint pair: reads from the IN endpoint, writes to the OUT endpoint of one number.
class BulkEndpointInterface : public EndpointInterface {
public:
    virtual EnumIoResult Read(void* buffer, u32 size, u32* bytesRead, const WaitObjectList* abortObjects,
                              u32 timeoutMs) = 0;
    virtual EnumIoResult Write(const void* data, u32 size, u32* bytesWritten, const WaitObjectList* abortObjects,
                               u32 timeoutMs) = 0;
    virtual void SetBurstIn(bool burstIn) = 0;
    // Tells a bulk endpoint from other kinds; always 1.
    virtual int IsBulkEndpoint() const { return 1; }
};

// The USB device. Constructed closed (closed and disconnected events set); it takes the process's libusb
// context, so construction loads and initialises libusb and throws as the context does when it cannot.
// Open finds the device that the moniker names and claims interface 0; a loss found by any read, write
// or open sets the disconnected event. Two switches choose whether a time-out and a lost device are
// results or thrown errors; set them before endpoints are made (endpoints copy the time-out switch).
//
// Threads: Open and Close on the owner's threads (serialised by the device mutex); the queries, events
// and the operations the endpoints use from any thread. The device outlives its endpoints.
class Device_Linux : public DeviceInterface {
public:
    Device_Linux();
    ~Device_Linux() override;
    Device_Linux(const Device_Linux&) = delete;
    Device_Linux& operator=(const Device_Linux&) = delete;

    // Answers kIoResult_Success, or kIoResult_Disconnected (with the disconnect switch) when the device is
    // not on the bus or went away while opening. Throws kGeneralError_AlreadyOpen when open, libusb errors
    // (with the lead "Could not open USB device/interface: ") and, without the switch,
    // kGeneralError_NotConnected. A device that throws is closed again.
    EnumIoResult Open(const DeviceMoniker_Linux& moniker, u8 altSetting) override;
    // Sets the closed and the disconnected event (waking every read and write), releases interface 0
    // and closes the handle. Harmless when closed; never throws for a failed release.
    void Close() override;
    bool IsOpen() const override;
    bool IsConnected() const override;
    BaseEventCondition* GetClosedEvent() override { return &m_closedEvent; }
    BaseEventCondition* GetDisconnectedEvent() override { return &m_disconnectedEvent; }
    const DeviceMoniker_Linux& GetMoniker() const override { return m_moniker; }
    u8 GetAltSetting() const override { return m_altSetting; }
    void SetDisconnectAsIoResult(int asResult) override { m_disconnectAsResult.store(asResult); }
    int GetDisconnectAsIoResult() const override { return m_disconnectAsResult.load(); }
    void SetTimeoutAsIoResult(int asResult) override { m_timeoutAsResult.store(asResult); }
    int GetTimeoutAsIoResult() const override { return m_timeoutAsResult.load(); }
    // Always 0 on this platform.
    u32 GetConnectionType() const override { return 0; }

    // Used by the endpoints, from any thread.
    // kIoResult_Closed when closed, kIoResult_Success when connected; when gone kIoResult_Disconnected
    // with the disconnect switch, else kGeneralError_NotConnected ("USB device.") is thrown.
    EnumIoResult CheckIoState();
    // Marks the device gone. With the disconnect switch: logs "USB device disconnected." when this call
    // moved it from connected to gone, and answers kIoResult_Disconnected; without it throws
    // kGeneralError_NotConnected ("USB device.") with the lead as message.
    EnumIoResult ReportDisconnect(const wchar_t* lead);
    // libusb's "no device" is reported as ReportDisconnect; any other code is thrown again, logged with
    // the lead.
    EnumIoResult HandleLibUsbError(const LibUsb::Error& error, const wchar_t* lead);
    // The libusb device of the last successful lookup (empty before the first).
    std::shared_ptr<LibUsb::Device> GetLibUsbDevice() const;

    enum class SubmitOutcome { Submitted, Refused, Closed };
    // Submits a transfer made on this device: Refused when libusb reports the device gone, Closed (and
    // nothing submitted) when the device has been closed or opened anew since the transfer was made.
    // Close waits for a submission in progress, so no transfer reaches a handle that is being closed.
    // Throws what LibUsb::Transfer::submit throws.
    SubmitOutcome Submit(LibUsb::Transfer& transfer);

private:
    std::shared_ptr<LibUsb::Context> m_context;
    std::shared_ptr<LibUsb::Device> m_libUsbDevice; // guarded by m_libUsbDeviceMutex
    mutable std::mutex m_libUsbDeviceMutex;
    Mutex_Cpp m_deviceMutex;
    std::mutex m_submitMutex; // held by a submission, and by Close while it closes the handle
    // Changes of the two events that tell connected from gone, so that one call reports the loss.
    std::mutex m_stateMutex;
    mutable EventCondition_Cpp m_closedEvent;
    mutable EventCondition_Cpp m_disconnectedEvent;
    DeviceMoniker_Linux m_moniker;
    u8 m_altSetting;
    std::atomic<int> m_disconnectAsResult;
    std::atomic<int> m_timeoutAsResult;
};

// What the endpoints of a device share: the device, the closed event and the addresses found.
class Endpoint_Linux {
public:
    virtual ~Endpoint_Linux();
    virtual BaseEventCondition* GetClosedEvent() { return &m_closedEvent; }
    virtual BaseEventCondition* GetDisconnectedEvent() { return m_device->GetDisconnectedEvent(); }

protected:
    // Copies the device's time-out switch.
    explicit Endpoint_Linux(Device_Linux& device);

    // Looks up endpoint number & 0xF of the given transfer type (2 bulk) on interface 0 in the device's
    // alternate setting and stores its OUT and IN addresses; answers kIoResult_Success, or
    // kIoResult_Closed when the device was never opened. The closed event stays set when it throws.
    EnumIoResult OpenEndpoint(u8 transferType, u8 endpointNumber);

    Device_Linux* m_device;
    mutable EventCondition_Cpp m_closedEvent;
    std::atomic<u8> m_outAddress;
    std::atomic<u8> m_inAddress;
    std::atomic<u16> m_inMaxPacketSize;
    std::atomic<int> m_timeoutAsResult;
};

// A bulk endpoint pair. Reads are served from four IN transfers that stay queued from the first read
// until the endpoint is closed; each write sends one OUT transfer from the caller's buffer. A read or
// write waiting ends early when the endpoint or the device closes (kIoResult_Closed), the device is
// found gone (kIoResult_Disconnected), an abort object is signalled (kIoResult_Aborted) or the time-out
// passes (kIoResult_Timeout with the device's time-out switch, else kGeneralError_Timeout thrown).
//
// Threads: one thread reads while another writes (separate locks); Open, Close and SetBurstIn from any
// thread. Close does not wait for a write: it wakes it; the destructor waits for a read or write in
// progress to leave. Completions arrive on libusb's event thread and only set events.
class BulkEndpoint_Linux : public BulkEndpointInterface, public Endpoint_Linux {
public:
    static constexpr u32 kReadTransferCount = 4;
    static constexpr u32 kBurstBytes = 0x100000;
    // Four times the ring: a single stall of the device can fail every transfer it has queued.
    static constexpr u32 kDefaultStallLimit = 4 * kReadTransferCount;

    explicit BulkEndpoint_Linux(Device_Linux& device);
    ~BulkEndpoint_Linux() override;
    BulkEndpoint_Linux(const BulkEndpoint_Linux&) = delete;
    BulkEndpoint_Linux& operator=(const BulkEndpoint_Linux&) = delete;

    // Throws kGeneralError_AlreadyOpen when open, kGeneralError_InvalidParameter for endpoint 0 or an
    // endpoint that is not bulk, kGeneralError_NotFound when the pair is incomplete and
    // kGeneralError_OutOfRange for an IN maximum packet size of 0.
    EnumIoResult Open(u8 endpointNumber) override;
    // Sets the closed event, cancels the queued reads and discards what they hold.
    void Close() override;
    bool IsOpen() const override;
    bool IsConnected() const override;
    BaseEventCondition* GetClosedEvent() override { return &m_closedEvent; }
    BaseEventCondition* GetDisconnectedEvent() override { return m_device->GetDisconnectedEvent(); }
    // The OUT address (0x7F until found).
    u8 GetEndpointAddress() const override { return m_outAddress.load(); }
    void SetTimeoutAsIoResult(int asResult) override { m_timeoutAsResult.store(asResult); }
    int GetTimeoutAsIoResult() const override { return m_timeoutAsResult.load(); }

    // Takes whole and partial transfers in ring order until the buffer is full or a zero-length
    // transfer arrives; what does not fit stays for the next read. *bytesRead (may be null) gets the
    // bytes delivered, also when the read ends otherwise. A stalled transfer counts as a zero-length
    // one and is queued again, so a passing stall costs nothing; the stall that makes the stall limit's
    // worth in a row with no completed transfer between them means a halted endpoint (which the loaded
    // libusb functions cannot clear) and throws LIBUSB_ERROR_PIPE. That, and a transfer that failed
    // otherwise (error, overflow), leaves the transfer as it is: every later read throws the same until
    // the endpoint is opened anew.
    EnumIoResult Read(void* buffer, u32 size, u32* bytesRead, const WaitObjectList* abortObjects,
                      u32 timeoutMs) override;
    // One transfer of the whole block; *bytesWritten (may be null) gets what went out. A transfer that
    // completed short on a live device throws kGeneralError_UnexpectedResult ("USB write incomplete.").
    EnumIoResult Write(const void* data, u32 size, u32* bytesWritten, const WaitObjectList* abortObjects,
                       u32 timeoutMs) override;
    // Read transfers of about 1 MiB instead of one packet; read when the transfers are next queued.
    void SetBurstIn(bool burstIn) override;
    // Stalled read transfers in a row that mean a halted endpoint (kDefaultStallLimit; at least 1).
    // Any thread; read when a transfer stalls.
    void SetStallLimit(u32 limit) { m_stallLimit.store(limit != 0 ? limit : 1); }

private:
    // The endpoint or the device has been closed.
    bool IsClosing() const;
    EnumIoResult QueueReads();
    void CancelReads();

    Mutex_Cpp m_openMutex;
    Mutex_Cpp m_writeMutex;
    Mutex_Cpp m_readMutex;
    std::vector<std::shared_ptr<LibUsb::BulkReadTransfer>> m_readTransfers; // under m_readMutex
    u32 m_nextRead;
    bool m_readsQueued;
    bool m_burstIn;
    u32 m_stallsInRow; // under m_readMutex
    std::atomic<u32> m_stallLimit;
};

} // namespace Usb
} // namespace Platform
} // namespace Ovrel
