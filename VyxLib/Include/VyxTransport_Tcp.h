// The TCP transport: a network camera as a transport device whose pipes are TCP connections, one
// per port, each pipe id being the port it connects to on the camera's IPv4 address.
#pragma once

#include "VyxTransport.h"

#include "OvrelPlatformSocket.h"
#include "OvrelPlatformSync.h"

#include <memory>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Transport {

// The socket address of the camera a moniker names: family AF_INET, the moniker's port, IPv4
// address and connect time-out in seconds. A pipe sets the port to its own id before it connects.
std::unique_ptr<Platform::SocketAddress> MakeSocketAddress(const TcpMoniker& moniker);

// A network camera. The device holds no connection of its own: it tracks whether the camera is
// considered open and connected, and reports the loss of any of its pipes' connections to its owner
// through the lost-device callback ("TcpDevice notify" thread).
//
// Threads: any thread may call every operation; Open, Close and destruction are serialised on the
// main mutex (pipes never take it). The events are set from pipe threads without a lock.
class TcpDevice : public BaseDevice {
public:
    // Copies the moniker (of any type); the device starts closed (both events set).
    explicit TcpDevice(const DeviceMoniker& moniker, u32 stopSliceMs = kThreadStopSliceMs);
    // Closes the device. Its pipes must have been deleted before.
    ~TcpDevice() override;

    TcpDevice(const TcpDevice&) = delete;
    TcpDevice& operator=(const TcpDevice&) = delete;

    Platform::BaseEventCondition* GetClosedEvent() override { return &m_closedEvent; }
    Platform::BaseEventCondition* GetDisconnectedEvent() override { return &m_disconnectedEvent; }
    // A new, unopened TcpPipe owned by the caller; kDefaultPipeId becomes the moniker's port. Any id
    // is accepted here (the pipe's Open checks it). On a closed device a warning is logged first.
    PipeInterface* CreatePipe(u32 pipeId) override;
    // kConnectionType_Tcp.
    u32 GetConnectionType() const override { return kConnectionType_Tcp; }

protected:
    // Clears the disconnected, then the closed event; no connection is made here: the camera is
    // first contacted when a pipe opens. Always kIoResult_Success.
    Platform::EnumIoResult OpenTransport() override;
    // Sets the disconnected, then the closed event. The pipes' connections are left to their owners.
    void CloseTransport() override;

private:
    Platform::EventCondition_Cpp m_closedEvent;
    Platform::EventCondition_Cpp m_disconnectedEvent;
};

// One TCP connection to the camera of a TcpDevice, on the port equal to the pipe id.
//
// Threads: one thread reads while others write and any thread may close; Close ends a blocked Read
// or Write with kIoResult_Closed. Open is not called concurrently with Read or Write.
//
// Read and Write honour their time-outs (kIoResult_Timeout) and abort objects (kIoResult_Aborted):
// a camera that stops reading while its connection stays up cannot hold a writer for ever. A read
// stopped that way reports the bytes it stored, so the caller can stay in step with the stream; a
// write stopped after part of the block went out cannot, so the connection is closed and the answer
// is kIoResult_Disconnected. Any kIoResult_Disconnected from the socket (peer gone, reset, refused,
// dead link found by keep-alive) also marks the device lost.
class TcpPipe : public PipeInterface {
public:
    // Stores both; the socket starts closed. The device must outlive the pipe.
    TcpPipe(TcpDevice& device, u32 pipeId);
    // Closes the connection.
    ~TcpPipe() override;

    TcpPipe(const TcpPipe&) = delete;
    TcpPipe& operator=(const TcpPipe&) = delete;

    u32 GetPipeId() const override { return m_pipeId; }
    DeviceInterface* GetDevice() const override { return m_pDevice; }
    // Connects to the camera's address on the port equal to the pipe id (within the moniker's
    // connect time-out when it is positive) and switches keep-alive on. Answers the connect result;
    // kIoResult_Disconnected (refused, unreachable) also marks the device lost. Throws ModuleError
    // kGeneralError_OutOfRange for an id above 0xFFFF and kGeneralError_UnexpectedError when no
    // address can be made; an error number the socket does not know is thrown as it is.
    Platform::EnumIoResult Open() override;
    // Logs the connection's address and closes the socket.
    void Close() override;
    bool IsOpen() const override { return m_socket.IsOpen(); }
    bool IsConnected() const override { return m_socket.IsConnected(); }
    Platform::BaseEventCondition* GetClosedEvent() override { return m_socket.GetClosedEvent(); }
    Platform::BaseEventCondition* GetDisconnectedEvent() override { return m_socket.GetDisconnectedEvent(); }
    // Nothing is held here: true.
    bool Flush() override { return true; }
    // Reads exactly size bytes within timeoutMs (kInfiniteTimeout: no limit) unless an abort object
    // fires. The bytes stored are added to *bytesRead (may be null), also on a time-out or abort.
    Platform::EnumIoResult Read(void* buffer, u32 size, const AbortObjects* abortObjects, u32* bytesRead,
                                u32 timeoutMs) override;
    // Writes the whole block within timeoutMs unless an abort object fires (see the class comment).
    // *bytesWritten (may be null) receives the number of bytes the connection took.
    Platform::EnumIoResult Write(const void* data, u32 size, const AbortObjects* abortObjects,
                                 u32* bytesWritten, u32 timeoutMs) override;

private:
    // "[ a.b.c.d:port ]" of the connection, or an empty text when none can be formatted.
    std::string AddressText() const;
    void MarkDeviceLost();

    TcpDevice* const m_pDevice;
    const u32 m_pipeId;
    // The socket's state queries are not const; they only read its events.
    mutable Platform::Socket m_socket;
};

} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
