// The channel transport: owns one pipe of a camera, writes whole packets on it one at a time, and
// with its own receive thread reads each packet and hands it to the channel it is addressed to.
#pragma once

#include "VyxPacket.h"
#include "VyxTransport.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"

#include <atomic>
#include <map>
#include <memory>
#include <utility>

namespace Ovrel {
namespace Vyx {

// The durations a channel transport waits for. The defaults are the protocol's; tests shorten them.
struct ChannelTransportTimeouts {
    // One slice of waiting for the receive thread to stop; each slice that ends without it is logged.
    u32 stopSliceMs = Transport::kThreadStopSliceMs;
    // Reading the rest of a packet that nobody takes.
    u32 discardReadMs = 2000;
    // One read of the stale-data drain, and the time after which the drain gives up.
    u32 staleReadMs = 50;
    u32 staleDrainLimitMs = 5000;
    // The write limit of an ErrorReply while no channel is registered: the time-out every channel
    // registers with.
    u32 unregisteredWriteTimeoutMs = 1000;
};

// Takes a whole received packet on the transport's receive thread, when that can be done at once and
// without waiting (a Data packet for a read that waits for it); otherwise the packet goes to the
// channel's pending ReadPacket as usual. Called under the channel's record lock: it must not block
// or call back into the transport.
class PacketSink {
public:
    virtual bool TryTakePacket(const u8* packet) = 0;

protected:
    ~PacketSink() = default;
};

// Threads: Start, Stop and the destructor on the owner's thread (the camera object); the channel
// bookkeeping, WritePacket and SendErrorReply from any thread (channels' state threads, agents' send
// threads); ReadPacket from each channel's own receive thread, one call at a time per channel.
// Errors of the receive thread go to the error callbacks (Universal::ErrorDispatcher), on that
// thread.
class ChannelTransport : public Universal::ErrorDispatcher {
public:
    // One per channel that was ever named to this transport; kept until the transport goes, so a
    // channel that registers again finds its time-out, debug flag and alignment.
    struct ChannelState {
        // Guarded by the transport's state mutex; registered is also read without it on the
        // receive path, where a record once found is kept (records are never removed).
        u8 channel = 0xFF;
        u8 subChannel = 0xFF;
        bool valid = false;
        std::atomic<bool> registered{false};
        bool debug = false;
        u32 timeoutMs = Platform::kInfiniteTimeout;
        u8 writeAlignment = 0;
        u8 readAlignment = 0;
        // Guards the hand-over of received packets.
        Platform::Mutex_Cpp mutex;
        // The 66048-byte buffer that the pending read offered, or null (under mutex).
        u8* pReceivePacket = nullptr;
        // Manual-reset events.
        Platform::EventCondition_Cpp unregistered;   // set while the channel is not registered
        Platform::EventCondition_Cpp readRequested;  // set while a read is pending
        Platform::EventCondition_Cpp packetReceived; // a whole packet is in pReceivePacket
        // True from a packet's hand-over until the read takes it. The receive thread sets it under
        // mutex and signals packetReceived after releasing mutex, so that the woken reader does not
        // find the lock still held; the event is therefore only a wake-up, and this the answer.
        std::atomic<bool> delivered{false};
        // Offered each packet of a pending ReadPacket first (under mutex), or null.
        PacketSink* pSink = nullptr;
        Platform::EventCondition_Cpp readFinished;   // the pending read ended or was abandoned
    };

    // A copy of a channel's settings, for the channel and for diagnostics.
    struct ChannelSettings {
        bool registered = false;
        bool debug = false;
        u32 timeoutMs = Platform::kInfiniteTimeout;
        u8 writeAlignment = 0;
        u8 readAlignment = 0;
    };

    // Creates the pipe (not yet opened) for the id (Transport::kDefaultPipeId: the device's default
    // pipe) and the receive thread (not yet started). The device must outlive the transport.
    ChannelTransport(Transport::DeviceInterface& device, u32 pipeId,
                     const ChannelTransportTimeouts& timeouts = ChannelTransportTimeouts());
    // Stop, then frees everything.
    ~ChannelTransport() override;

    ChannelTransport(const ChannelTransport&) = delete;
    ChannelTransport& operator=(const ChannelTransport&) = delete;

    // Opens the pipe, drains a USB pipe's stale input and starts the receive thread. The pipe's open
    // result when that is not success. Throws kGeneralError_AlreadyOpen when the pipe is open.
    Platform::EnumIoResult Start();
    // Closes the pipe and joins the receive thread. Harmless when not started; repeatable.
    void Stop();

    u32 GetPipeId() const;
    bool IsOpen() const;
    // The pipe is connected and its receive thread has not ended for good.
    bool IsConnected() const;
    // Burst reads on a USB pipe; nothing on any other pipe.
    void SetUsbEnableBurstIn(bool enable);
    // Reads and drops what a USB pipe still holds from an earlier connection (called by Start).
    void EmptyPipeForStaleData();

    // Channel bookkeeping; each makes the channel's record on first use.
    void RegisterChannel(u8 channel, u8 subChannel, bool registered);
    void SetChannelDebug(u8 channel, u8 subChannel, bool debug);
    void SetChannelTimeout(u8 channel, u8 subChannel, u32 timeoutMs);
    // Exponents above 8 are stored as 8.
    void SetChannelAlignment(u8 channel, u8 subChannel, u8 writeExponent, u8 readExponent);
    ChannelSettings GetChannelSettings(u8 channel, u8 subChannel);
    // True while at least one registered channel is in debug mode (time-outs are then disabled).
    bool IsDebug() const;
    // The largest write time-out of the registered channels; 0 when none is registered.
    u32 GetWriteTimeoutMs() const;

    // Writes a whole packet that lies contiguously in memory: the encoded header, then its payload
    // and padding (header.PacketLength() bytes in all). A packet whose length is not a multiple of
    // the channel's write alignment is re-padded in the write buffer. 3 when the pipe is not open or
    // the channel is not registered (also when it unregisters during the write), 4 when the pipe is
    // disconnected, else the pipe's write result.
    Platform::EnumIoResult WritePacket(const u8* packet);
    // Writes a header whose payload lies elsewhere (payloadLength bytes at payload); the packet is
    // assembled and padded in the write buffer. Results as above. With a gate, the packet goes out
    // only when the gate is true once the write mutex is held, else 3: a channel that closes its
    // gate before writing a control packet knows that no packet through the gate follows it.
    Platform::EnumIoResult WritePacket(const CommonPacketHeader& header, const u8* payload,
                                       const std::atomic<bool>* gate = nullptr);
    // Answers the offending packet with an ErrorReply of that code; true when it was written or
    // nothing had to be written (an ErrorReply is never answered).
    bool SendErrorReply(unsigned code, const CommonPacketHeader& offending);
    // Blocks until the receive thread has placed one whole packet for the channel into the buffer
    // (kMaxPacketLength bytes); false when no packet can come (pipe closed or lost, receive thread
    // ended, channel unregistered). A second concurrent call for one channel throws
    // kGeneralError_NotSupported.
    bool ReadPacket(u8 channel, u8 subChannel, u8* buffer);
    // Sets (or with null clears) the sink that the channel's packets are offered to while its
    // ReadPacket waits. Any thread; once it returns, no call of an earlier sink is running.
    void SetPacketSink(u8 channel, u8 subChannel, PacketSink* sink);

private:
    using ChannelKey = std::pair<u8, u8>;

    ChannelState& FindOrMakeRecord(u8 channel, u8 subChannel);
    ChannelState* FindRecord(u8 channel, u8 subChannel);
    void RecomputeSummaries();
    bool IsUsbPipe() const;

    Platform::EnumIoResult WriteLocked(const CommonPacketHeader& header, const u8* packet, const u8* payload,
                                       const std::atomic<bool>* gate);
    Platform::EnumIoResult WriteToPipe(const u8* bytes, const CommonPacketHeader& header,
                                       const Transport::AbortObjects* abortObjects);
    Platform::EnumIoResult WriteErrorReply(unsigned code, const CommonPacketHeader& offending);

    void ReceiveThreadBody(Platform::Thread_Cpp& thread, void* param);
    void ReceiveLoop(Platform::Thread_Cpp& thread);
    u32 ReceiveInto(Platform::Thread_Cpp& thread, ChannelState& record, const CommonPacketHeader& header,
                     const u8* headerBytes, bool& complete);
    bool DiscardAndAnswer(Platform::Thread_Cpp& thread, const CommonPacketHeader& header);
    Platform::EnumIoResult Discard(Platform::Thread_Cpp& thread, u32 count);
    void ReportFailure(Platform::EnumIoResult result, const wchar_t* what);

    const ChannelTransportTimeouts m_timeouts;
    std::unique_ptr<Transport::PipeInterface> m_pipe;
    Platform::Mutex_Cpp m_writeMutex;
    std::unique_ptr<u8[]> m_writePacketBuffer; // kMaxPacketLength bytes; under m_writeMutex
    Platform::Thread_Cpp m_receiveThread;
    mutable Platform::Mutex_Cpp m_stateMutex;
    std::map<ChannelKey, std::unique_ptr<ChannelState>> m_channels; // under m_stateMutex
    std::atomic<bool> m_debug{false};     // written under m_stateMutex
    std::atomic<u32> m_writeTimeoutMs{0}; // written under m_stateMutex
    std::atomic<bool> m_stopping{false};  // Stop is under way: receive-thread failures are expected
    std::atomic<bool> m_pipeLost{false};  // the receive thread ended other than by Stop
    std::unique_ptr<u8[]> m_discardBuffer; // receive thread only
    Transport::AbortObjects m_receiveAbortObjects; // receive thread only
};

} // namespace Vyx
} // namespace Ovrel
