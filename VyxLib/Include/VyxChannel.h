// One (channel, sub-channel) connection to a camera over the channel transport of its pipe: the
// open/close handshake with version negotiation and authentication digest, pings, and the data path.
#pragma once

#include "VyxChannelTransport.h"
#include "VyxPacket.h"
#include "VyxProtocolVersion.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace Ovrel {
namespace Vyx {

namespace Detail {
class AdaptiveSpin;
}

// The 32 bytes every OpenRequest presents: the SHA-256 of the application's authentication code, all
// zero for an empty code. A secret: never logged; every copy clears its bytes when it goes.
class AuthenticationDigest {
public:
    static constexpr std::size_t kSize = kAuthenticationDigestLength;

    // All zero.
    AuthenticationDigest();
    explicit AuthenticationDigest(const u8 (&bytes)[kSize]);
    AuthenticationDigest(const AuthenticationDigest& other);
    AuthenticationDigest& operator=(const AuthenticationDigest& other);
    ~AuthenticationDigest();

    const u8 (&GetBytes() const)[kSize] { return m_bytes; }
    u8 (&GetBytes())[kSize] { return m_bytes; }
    bool IsZero() const;
    // Compares every byte whatever the first difference.
    bool operator==(const AuthenticationDigest& other) const;
    bool operator!=(const AuthenticationDigest& other) const { return !(*this == other); }

private:
    u8 m_bytes[kSize];
};

// The SHA-256 of the code's bytes without the terminating NUL; all zero for a null or empty code.
AuthenticationDigest MakeAuthenticationDigest(const char* code);

enum EnumChannelState : u32 {
    kChannelState_Offline = 0,      // not taking part in the protocol
    kChannelState_Closed = 1,       // online, not open
    kChannelState_OpenSend = 2,     // OpenRequest sent, waiting for the OpenReply
    kChannelState_OpenReceive = 3,  // named only; never entered
    kChannelState_Open = 4,         // open; Data may flow
    kChannelState_CloseSend = 5,    // CloseRequest sent, waiting for the CloseReply
    kChannelState_CloseReceive = 6  // the camera asked to close; the CloseReply is still to be sent
};

// "Offline", "Closed", ..., "Unknown".
const wchar_t* GetChannelStateText(u32 state);

// Module 350 ids of refused opens.
constexpr Universal::ModuleErrorId kVyxError_OpenStatusBase = 0x015E000A;      // + status 1 to 6
constexpr Universal::ModuleErrorId kVyxError_ConnectionLimit = 0x015E000F;     // status 5
constexpr Universal::ModuleErrorId kVyxError_AuthenticationFailed = 0x015E0010; // status 6
constexpr Universal::ModuleErrorId kVyxError_ErrorReplyBase = 0x015E0014;      // + code 1 to 8
constexpr Universal::ModuleErrorId kVyxError_ChannelNotSupported = 0x015E0018; // ErrorReply 4

// The durations a channel waits for. The defaults are the protocol's; tests shorten them.
struct ChannelTimeouts {
    // The write time-out the channel registers with, until an OpenReply gives its own.
    u32 registeredWriteTimeoutMs = 1000;
    // Waiting for the OpenReply to one OpenRequest, and for the CloseReply to a CloseRequest.
    u32 openReplyMs = 1000;
    u32 closeReplyMs = 5000;
    // After these, Open and Close log that they take long and go on waiting without limit.
    u32 openLimitMs = 10000;
    u32 closeLimitMs = 10000;
    // The pause before an OpenRequest is sent again.
    u32 openRetryDelayMs = 100;
    // How often Open looks again while the state thread takes the channel online.
    u32 onlineWaitSliceMs = 100;
    // One slice of waiting for a thread to stop; each slice that ends without it is logged.
    u32 stopSliceMs = Transport::kThreadStopSliceMs;
};

// Threads: Initialize, Uninitialize, Open and Close on the caller's thread, serialised by the API
// mutex; IsOpen, IsConnected, GetState, WaitForOpen, SetDebug and SetAuthenticationDigest from any
// thread; Write from one thread at a time and Read from one thread at a time (the data path). The
// channel runs two threads of its own, a receive thread that takes its packets from the transport
// and a state thread that answers them; their errors go to the error callbacks, on those threads.
class Channel : public Universal::ErrorDispatcher, public VyxMessageProtocolInfo {
public:
    // The transport is not owned and must outlive the channel.
    Channel(u8 channel, u8 subChannel, ChannelTransport& transport,
            const ChannelTimeouts& timeouts = ChannelTimeouts());
    // Uninitialize, then frees the buffers.
    ~Channel() override;

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Registers the channel with its transport and starts both threads; throws when that fails.
    void Initialize();
    // Closes, unregisters and stops both threads; nothing when not initialized; never throws.
    void Uninitialize();
    // The handshake, run by the state thread: 0 when open (at once when already open), 4 when the
    // channel went offline meanwhile. Every refusal throws a Universal::ModuleError: module 350 for
    // the camera's OpenReply statuses 1 to 6 and ErrorReply codes 1 to 8, kGeneralError_Timeout,
    // kGeneralError_UnexpectedError, kGeneralError_NotInitialized, kGeneralError_NotOpen.
    Platform::EnumIoResult Open();
    // Closes and waits until the channel is Closed or Offline; never throws.
    void Close();
    // State Open and the transport's pipe open.
    bool IsOpen() const;
    bool IsConnected() const;
    // True at once when open; else waits up to timeoutMs for the channel to open.
    bool WaitForOpen(u32 timeoutMs);
    EnumChannelState GetState() const { return m_state.load(); }
    u8 GetChannelNumber() const { return m_channel; }
    u8 GetSubChannelNumber() const { return m_subChannel; }
    // The largest Data payload this channel writes (240 until an OpenReply gives more).
    u16 GetMaxPayloadLength() const { return m_maxPayloadLength.load(); }
    ChannelTransport& GetTransport() const { return m_transport; }

    // Host debug mode: the transport's time-outs are disabled at once, the camera's at the next open.
    void SetDebug(bool debug);
    void SetAuthenticationDigest(const AuthenticationDigest& digest);

    // The data path over Data packets. Both set *bytes (when given) to 0 first and report the bytes
    // transferred whatever the result; a size of 0 answers 0 at once. Results: 0 all bytes, 1 an abort
    // object fired, 2 time-out (timeoutMs, Platform::kInfiniteTimeout for none; ignored while the
    // transport is in debug mode), 3 not open, 4 disconnected, or a packet write's result.
    Platform::EnumIoResult Write(const void* data, u32 size, const Transport::AbortObjects& abortObjects,
                                 u32* bytesWritten, u32 timeoutMs);
    // One pending Read per channel; a second one throws kGeneralError_NotSupported.
    Platform::EnumIoResult Read(void* destination, u32 size, const Transport::AbortObjects& abortObjects,
                                u32* bytesRead, u32 timeoutMs);
    // While set, a Data payload that no pending Read takes is dropped with a warning instead of holding
    // up the state thread, and with it every channel on the pipe. For a channel whose owner reads only
    // inside its own request/reply exchanges. Any thread.
    void SetNoReader(bool noReader);
    bool HasNoReader();

private:
    // What arrived for the pending Open: an OpenReply, an ErrorReply, nothing in time, or an OpenReply
    // this side refused.
    enum EnumOpenResultKind : u32 {
        kOpenResult_OpenReply = 0,
        kOpenResult_ErrorReply = 1,
        kOpenResult_NoReply = 2,
        kOpenResult_Refused = 3
    };
    enum EnumEvaluation { kEvaluation_Success, kEvaluation_Retry, kEvaluation_Offline };

    void EnsureOpen() const;
    void SetState(EnumChannelState state);
    bool IsStateThreadRunning();
    void StopThread(Platform::Thread_Cpp& thread);
    void RecordOpenResult(EnumOpenResultKind kind, u32 value);
    EnumEvaluation EvaluateOpenResult(bool retryAllowed);
    void CloseLocked();

    // Threads.
    void ReceiveThreadBody(Platform::Thread_Cpp& thread, void* param);
    void StateThreadBody(Platform::Thread_Cpp& thread, void* param);
    void ReportThreadError(const Universal::UniversalError& error, Platform::Thread_Cpp& thread);
    // How one state's handler waits (defined with the handlers).
    struct StateWait;
    // The loop every handler runs: waits for the stop event, the offline request, the state's own
    // request and the next packet, in that order, or for the state's reply time-out; on the request
    // or the time-out it runs the action given and returns, on a packet it takes it and returns once
    // the state changed.
    template <class OnRequest, class OnTimeout>
    void RunState(const StateWait& wait, OnRequest&& onRequest, OnTimeout&& onTimeout);
    void HandleOffline();
    void HandleClosed();
    void HandleOpenSend();
    void HandleOpen();
    void HandleCloseSend();
    void HandleCloseReceive();
    // Takes the packet that is ready and handles it under the state mutex when the state is still
    // the expected one; the packet is released in every case.
    void TakePacket(EnumChannelState expected);
    void HandlePacket(const u8* packet);
    bool CheckPacket(const u8* packet, const CommonPacketHeader& header, bool closeOnError);
    void HandleOpenReply(const u8* packet, const CommonPacketHeader& header);
    void RefuseOpenReply(const CommonPacketHeader& header);
    // Answer ErrorReply code, then (when closeAfter) send a CloseRequest; Offline when a write fails.
    void AnswerError(u8 code, const CommonPacketHeader& header, bool closeAfter);

    // Control packets (state thread, under the state mutex).
    void SendOpenRequest();
    void SendCloseRequest();
    bool SendCloseReply();
    void SendPingReply(const u8* packet, const CommonPacketHeader& header);

    // The data path's step of the state thread: hands a Data payload to the pending Read.
    void DeliverData(const u8* payload, u32 size);
    // The short way for a Data packet of an open channel (the transport's receive thread, through
    // the sink below, or this channel's receive thread): true when its payload went straight to the
    // pending Read; false leaves the packet to the usual way.
    bool DeliverDirect(const u8* packet);

    // Offers the transport's receive thread the short way while this channel's receive thread waits
    // for a packet, so that a stream's packets need not wake that thread each.
    struct DirectSink final : PacketSink {
        explicit DirectSink(Channel& owner) : channel(owner) {}
        bool TryTakePacket(const u8* packet) override { return channel.DeliverDirect(packet); }
        Channel& channel;
    };

    const u8 m_channel;
    const u8 m_subChannel;
    ChannelTransport& m_transport;
    const ChannelTimeouts m_timeouts;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_hostDebug{false};
    std::atomic<bool> m_cameraDebug{false};
    std::atomic<u16> m_maxPayloadLength{240};
    // Set from other threads while the state thread may read it: stored and loaded whole, under its
    // own mutex.
    mutable std::mutex m_digestMutex;
    AuthenticationDigest m_authenticationDigest;

    Platform::Mutex_Cpp m_apiMutex;
    Platform::Mutex_Cpp m_stateMutex;
    std::atomic<EnumChannelState> m_state{kChannelState_Offline};
    // Opened as the channel becomes Open, shut before it leaves Open or writes a CloseRequest: Data
    // packets are written through it under the transport's write mutex, so none follows a
    // CloseRequest or a CloseReply on the pipe.
    std::atomic<bool> m_dataGate{false};

    Platform::EventCondition_Cpp m_offlineEvent;
    Platform::EventCondition_Cpp m_notOfflineEvent;
    Platform::EventCondition_Cpp m_closedEvent;
    Platform::EventCondition_Cpp m_openEvent;
    Platform::EventCondition_Cpp m_notOpenEvent;
    Platform::EventCondition_Cpp m_onlineRequest;
    Platform::EventCondition_Cpp m_offlineRequest;
    Platform::EventCondition_Cpp m_openRequest;
    Platform::EventCondition_Cpp m_closeRequest;

    Platform::Thread_Cpp m_stateThread;
    Platform::Thread_Cpp m_receiveThread;

    // Two receive buffers of kMaxPacketLength bytes: the next packet is read into one while the state
    // thread handles the other.
    std::unique_ptr<u8[]> m_receiveBuffers;
    std::atomic<u8*> m_pPacket{nullptr};
    Platform::EventCondition_Cpp m_packetReady;
    Platform::EventCondition_Cpp m_packetConsumed;

    // The open result, under its mutex.
    Platform::Mutex_Cpp m_openResultMutex;
    Platform::EventCondition_Cpp m_openResultReady;
    u32 m_openResultKind = 0;
    u32 m_openResultStatus = 0;
    u32 m_openResultCode = 0;

    // The read record of the data path: the pending Read's destination and the bytes it still needs.
    Platform::Mutex_Cpp m_readMutex;
    Platform::EventCondition_Cpp m_readRequest;
    Platform::EventCondition_Cpp m_readDone;
    u8* m_pReadDestination = nullptr; // under m_readMutex
    u32 m_readRemaining = 0;          // under m_readMutex
    // Set while the channel is marked as having no reader (SetNoReader).
    Platform::EventCondition_Cpp m_noReaderEvent;
    DirectSink m_directSink{*this};
};

} // namespace Vyx
} // namespace Ovrel
