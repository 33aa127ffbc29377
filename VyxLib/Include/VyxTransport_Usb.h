// The USB transport: a camera on USB as a transport device, and its pipes, each one bulk endpoint pair
// (pipe n is the IN and OUT endpoints numbered n on interface 0).
#pragma once

#include "OvrelPlatformUsbDevice_Linux.h"
#include "VyxTransport.h"

namespace Ovrel {
namespace Vyx {
namespace Transport {

class UsbPipe;

// A USB camera. Time-outs and a lost camera are reported as I/O results, never thrown. The lost-device
// callback (SetNotify) runs on the thread "UsbDevice notify" once the camera is found gone or the
// device is closed; the thread is started by every Open, also one that does not succeed.
//
// Threads: any thread may call the device; Open, Close and the destructor are serialised. Pipes are
// made after Open and deleted before the device.
class UsbDevice : public BaseDevice {
public:
    // Throws kGeneralError_InvalidParameter ("UsbDevice constructor") for a moniker that is not a USB
    // one, and what the platform device throws when libusb cannot be loaded or initialised.
    explicit UsbDevice(const DeviceMoniker& moniker);
    ~UsbDevice() override;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    Platform::BaseEventCondition* GetClosedEvent() override;
    Platform::BaseEventCondition* GetDisconnectedEvent() override;
    // kDefaultPipeId means pipe 1; ids 1 to 15 give a new pipe (also on a closed device); any other id
    // is reported as an internal error and throws kGeneralError_InvalidParameter ("Invalid USB pipe ID.").
    PipeInterface* CreatePipe(u32 pipeId) override;
    // 1 on this platform (the platform kind plus one); 0, with a warning, for an unknown kind.
    u32 GetConnectionType() const override;

    Platform::Usb::Device_Linux& GetPlatformDevice() { return m_platformDevice; }

protected:
    Platform::EnumIoResult OpenTransport() override;
    void CloseTransport() override;

private:
    Platform::Usb::Device_Linux m_platformDevice;
};

// One bulk endpoint pair of a UsbDevice. One thread reads while others write.
class UsbPipe : public PipeInterface {
public:
    UsbPipe(UsbDevice& device, u8 pipeId);
    ~UsbPipe() override;
    UsbPipe(const UsbPipe&) = delete;
    UsbPipe& operator=(const UsbPipe&) = delete;

    u32 GetPipeId() const override { return m_pipeId; }
    DeviceInterface* GetDevice() const override { return m_device; }
    // Opens the endpoint pair numbered with the pipe id (an open pipe, a missing or wrong endpoint throw).
    Platform::EnumIoResult Open() override;
    // Cancels the queued reads; a blocked Read or Write answers kIoResult_Closed.
    void Close() override;
    bool IsOpen() const override;
    bool IsConnected() const override;
    Platform::BaseEventCondition* GetClosedEvent() override;
    // The USB device's disconnected event.
    Platform::BaseEventCondition* GetDisconnectedEvent() override;
    // Nothing is held here: true.
    bool Flush() override;
    // Endpoint reads until size bytes have arrived, all within one deadline; honours the abort objects
    // and the time-out. A read that ends otherwise still adds what arrived to *bytesRead.
    Platform::EnumIoResult Read(void* buffer, u32 size, const AbortObjects* abortObjects, u32* bytesRead,
                                u32 timeoutMs) override;
    // One endpoint write of the whole block; a short write on a live device throws
    // kGeneralError_UnexpectedResult ("USB write incomplete.").
    Platform::EnumIoResult Write(const void* data, u32 size, const AbortObjects* abortObjects, u32* bytesWritten,
                                 u32 timeoutMs) override;
    // Read transfers of about 1 MiB instead of one packet. The endpoint takes the switch when it
    // first queues its reads after opening, so the first read fixes it until the pipe is closed.
    virtual void SetEnableBurstIn(bool enable);

private:
    UsbDevice* m_device;
    u8 m_pipeId;
    Platform::Usb::BulkEndpoint_Linux m_endpoint;
};

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
