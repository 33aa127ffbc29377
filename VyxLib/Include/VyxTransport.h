// Transport devices and pipes: the identity of a camera on USB or TCP (DeviceMoniker), the abstract
// device and pipe interfaces every transport implements, and the base with the lost-device thread.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelPlatformUsbEnum_Linux.h"
#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalString.h"

#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Transport {

// Moniker types.
constexpr u32 kMonikerType_Usb = 1;
constexpr u32 kMonikerType_Tcp = 2;

// Connection types as DeviceInterface::GetConnectionType reports them: a USB device answers its
// platform connection kind (0 to 2) plus one, so 1 to 3; a TCP device 4; 0 for a kind outside those.
constexpr u32 kConnectionType_Unknown = 0;
constexpr u32 kConnectionType_Usb = 1;
constexpr u32 kConnectionType_Tcp = 4;

// The pipe id that names a device's default pipe.
constexpr u32 kDefaultPipeId = 0xFFFFFFFFu;

// How long one wait for a thread to stop lasts before the wait is logged and repeated.
constexpr u32 kThreadStopSliceMs = 10000;

// Extra wait objects of a pipe read or write: when one fires, the call ends with kIoResult_Aborted.
using AbortObjects = std::vector<Platform::BaseWaitObject*>;

// A network camera: its name, host text, IPv4 address (host byte order, the first octet of the
// dotted form in the most significant byte), port, connect time-out in seconds (0 or less: a
// blocking connect) and a valid flag that is copied along and read by nothing in this layer.
// The texts are owned: a setter keeps the text as given (an empty text stays an empty text, distinct
// from null), a copy copies each non-empty text and leaves a null or empty one null. Assignments
// build their copies before they let the old texts go. A failed allocation throws std::bad_alloc.
class TcpMoniker {
public:
    TcpMoniker();
    TcpMoniker(const char* name, const char* host, u32 ipv4Address, u16 port, s32 connectTimeoutSec,
               bool valid = true);
    TcpMoniker(const TcpMoniker& other);
    TcpMoniker(TcpMoniker&& other) noexcept;
    TcpMoniker& operator=(const TcpMoniker& other);
    TcpMoniker& operator=(TcpMoniker&& other) noexcept;
    ~TcpMoniker();

    // Null when absent.
    const char* GetName() const { return m_name.get(); }
    const char* GetHost() const { return m_host.get(); }
    u32 GetIpv4Address() const { return m_ipv4Address; }
    u16 GetPort() const { return m_port; }
    s32 GetConnectTimeout() const { return m_connectTimeoutSec; }
    bool IsValid() const { return m_valid != 0; }

    void SetName(const char* name);
    void SetHost(const char* host);
    void SetIpv4Address(u32 address) { m_ipv4Address = address; }
    void SetPort(u16 port) { m_port = port; }
    void SetConnectTimeout(s32 seconds) { m_connectTimeoutSec = seconds; }
    void SetValid(bool valid) { m_valid = valid ? 1 : 0; }

    // The address as "%u.%u.%u.%u" (UTF-8).
    std::string GetAddressText() const;

    // Equal names (both null, or the same bytes), equal hosts (the same rule), equal addresses and
    // ports. The connect time-out and the valid flag are not compared.
    bool operator==(const TcpMoniker& other) const;
    bool operator!=(const TcpMoniker& other) const { return !(*this == other); }

private:
    std::unique_ptr<char[]> m_name;
    std::unique_ptr<char[]> m_host;
    u32 m_ipv4Address;
    u16 m_port;
    s32 m_connectTimeoutSec;
    u8 m_valid;
};

// The identity of a camera found on USB or TCP. Only the part that matches the type carries data;
// the other part stays zeroed. A value type: copies are deep, one object is not shared between
// threads while it changes.
class DeviceMoniker {
public:
    // Type 0 (invalid), both parts zeroed.
    DeviceMoniker();
    // Type 1 with a copy of the USB part.
    explicit DeviceMoniker(const Platform::Usb::DeviceMoniker_Linux& usb);
    // Type 2 with a copy of the TCP part.
    explicit DeviceMoniker(const TcpMoniker& tcp);

    u32 GetType() const { return m_type; }
    void SetType(u32 type) { m_type = type; }
    const Platform::Usb::DeviceMoniker_Linux& GetUsbMoniker() const { return m_usb; }
    Platform::Usb::DeviceMoniker_Linux& GetUsbMoniker() { return m_usb; }
    const TcpMoniker& GetTcpMoniker() const { return m_tcp; }
    TcpMoniker& GetTcpMoniker() { return m_tcp; }

    // Different types: not equal. USB: vendor id, product id, bus number and device address equal
    // (the texts are not compared: the same camera on another port is another moniker). TCP: the
    // TcpMoniker equality. Any other type logs an internal error and answers not equal.
    bool operator==(const DeviceMoniker& other) const;
    bool operator!=(const DeviceMoniker& other) const { return !(*this == other); }

private:
    u32 m_type;
    Platform::Usb::DeviceMoniker_Linux m_usb;
    TcpMoniker m_tcp;
};

class PipeInterface;

// A transport device: one USB camera or one network camera. Constructed closed (closed and
// disconnected events set); Open makes it open and connected and starts its notify thread; a loss of
// the camera sets the disconnected event, and the notify thread calls the lost-device callback once;
// Close sets both events and stops the thread. Any thread may call a device.
class DeviceInterface {
public:
    // The device's own copy of the moniker it was made from.
    virtual const DeviceMoniker& GetMoniker() const = 0;
    // Closes first (also when closed), clears the events, opens the platform side and starts the
    // notify thread. If anything throws, the device is closed again and the exception propagates.
    virtual Platform::EnumIoResult Open() = 0;
    // Sets the disconnected and closed events, closes the platform side and stops the notify thread.
    // Harmless on a closed device.
    virtual void Close() = 0;
    // The closed event is not set.
    virtual bool IsOpen() const = 0;
    // Neither the closed nor the disconnected event is set.
    virtual bool IsConnected() const = 0;
    // Set from construction until Open, and again by Close.
    virtual Platform::BaseEventCondition* GetClosedEvent() = 0;
    // Set when the connection is lost, by Close, and from construction until Open.
    virtual Platform::BaseEventCondition* GetDisconnectedEvent() = 0;
    // A new, unopened pipe owned by the caller, who deletes it before the device. kDefaultPipeId
    // names the default pipe; valid ids depend on the transport.
    virtual PipeInterface* CreatePipe(u32 pipeId) = 0;
    // The destructor of an implementation closes the device as Close does.
    virtual ~DeviceInterface();
    virtual u32 GetConnectionType() const = 0;
    // Replaces the lost-device callback with a copy of the given one; an empty or unbound one clears
    // it. The callback runs on the device's notify thread, never at the same time as SetNotify.
    virtual void SetNotify(const Universal::FunctionPointer0<void>& callback) = 0;
    // A pipe of the device can carry nothing more (its reader ended for good): the device counts as
    // lost, and reports it as a dropped connection does, through the disconnected event and so the
    // notify callback (once, however many pipes fail). Nothing on a closed device. Any thread.
    virtual void ReportLost(const wchar_t* reason);
};

// A byte stream of a device on which the channel transport frames packets. One thread reads a pipe
// while other threads write it.
class PipeInterface {
public:
    // The id given to CreatePipe with the default applied.
    virtual u32 GetPipeId() const = 0;
    // The device that created the pipe.
    virtual DeviceInterface* GetDevice() const = 0;
    // Opens the pipe's endpoint or connection; kIoResult_Success on success.
    virtual Platform::EnumIoResult Open() = 0;
    // Closes it; a blocked Read or Write on the pipe returns.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual bool IsConnected() const = 0;
    virtual Platform::BaseEventCondition* GetClosedEvent() = 0;
    virtual Platform::BaseEventCondition* GetDisconnectedEvent() = 0;
    // Discards what the platform holds for the pipe.
    virtual bool Flush() = 0;
    // Success only after exactly size bytes were stored; size 0 answers success at once without
    // touching the buffer. The abort objects (the pointer may be null) end the read with
    // kIoResult_Aborted; timeoutMs kInfiniteTimeout waits without limit. The count of bytes read is
    // added to *bytesRead (may be null), so callers set it to 0 first. Which of the wait arguments an
    // implementation honours is its own to say.
    virtual Platform::EnumIoResult Read(void* buffer, u32 size, const AbortObjects* abortObjects,
                                        u32* bytesRead, u32 timeoutMs) = 0;
    // One write of the whole block; results as for Read.
    virtual Platform::EnumIoResult Write(const void* data, u32 size, const AbortObjects* abortObjects,
                                         u32* bytesWritten, u32 timeoutMs) = 0;
    // The destructor of an implementation closes the pipe.
    virtual ~PipeInterface();
};

// What the transport devices share: the moniker copy, the main mutex that serialises Open, Close
// and destruction, and the lost-device callback with its notify thread. The thread waits for its
// stop event and the device's disconnected event; once the latter is set (it wins over the stop
// event) it calls the callback once (under the notify mutex) and ends. Because Close sets the disconnected event before it stops the
// thread, closing an open device also calls the callback once, on the notify thread while Close
// waits; a caller that does not want this clears the callback first. The callback must not close
// or destroy the device (Close waits for the thread that runs it).
//
// A derived device supplies its events and the platform steps (OpenTransport, CloseTransport) and
// calls Close in its own destructor, before its events go.
class BaseDevice : public virtual DeviceInterface {
public:
    ~BaseDevice() override;

    const DeviceMoniker& GetMoniker() const override { return m_moniker; }
    // Under the main mutex: Close; OpenTransport; start the notify thread (also when OpenTransport
    // answered a failure); answer OpenTransport's result. On an exception: Close, then rethrow.
    Platform::EnumIoResult Open() override;
    // Under the main mutex: CloseTransport, then stop the notify thread, logging the error
    // "Thread '%ls' taking an unexpectedly long time to stop." after every slice it does not end.
    void Close() override;
    bool IsOpen() const override;
    bool IsConnected() const override;
    void SetNotify(const Universal::FunctionPointer0<void>& callback) override;

protected:
    BaseDevice(const DeviceMoniker& moniker, const wchar_t* notifyThreadName,
               u32 stopSliceMs = kThreadStopSliceMs);

    // Clears the events and opens the platform side; the result becomes Open's.
    virtual Platform::EnumIoResult OpenTransport() = 0;
    // Sets the disconnected and the closed event and closes the platform side. Also called on a
    // closed device.
    virtual void CloseTransport() = 0;

    Platform::Mutex_Cpp& GetMainMutex() { return m_mainMutex; }

private:
    void StopNotifyThread();
    void NotifyThreadBody(Platform::Thread_Cpp& thread, void* param);

    const DeviceMoniker m_moniker;
    Platform::Mutex_Cpp m_mainMutex;
    Platform::Mutex_Cpp m_notifyMutex;
    Universal::FunctionPointer0<void> m_notifyCallback; // guarded by m_notifyMutex
    Platform::Thread_Cpp m_notifyThread;
    const u32 m_stopSliceMs;
};

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
