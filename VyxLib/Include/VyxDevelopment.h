// The development agent of channel 255.0: sends development messages (class 255, any type, an
// uninterpreted payload) for its owner and hands every one it receives to a single receiver.
#pragma once

#include "VyxAgent.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxMessage.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalFunPtr_Template.h"

#include <memory>

namespace Ovrel {
namespace Vyx {

// The durations and limits of the development agent, with the product's defaults.
struct DevelopmentAgentSettings {
    // The largest payload a received development message may have; a larger one is refused with
    // ModuleError 0x00650003 before anything is allocated, and the channel is reopened.
    u32 m_maxPayloadBytes = 64u * 1024u * 1024u;
    // One slice of waiting for a thread to stop; each slice that ends without it is logged.
    u32 m_stopSliceMs = Transport::kThreadStopSliceMs;
    ChannelTimeouts m_channel;
};

// Threads: Start, Stop, SendMessage and SetNotifyReceiver on the owner's threads; the agent runs
// "Vyx ch255 send" (the only writer of the channel) and "Vyx ch255 recv" (the only reader), which
// also calls the receiver, under the receiver lock. The payload handed to the receiver is lent for
// the call.
class DevelopmentAgent : public Universal::ErrorDispatcher, public BaseAgent {
public:
    // (message type, payload or null when empty, payload size).
    using NotifyReceiver = Universal::FunctionPointer3<void, unsigned char, const void*, unsigned>;

    // Initializes the channel (its threads start) and registers version 1.0; no thread of the agent
    // runs yet. The transport must outlive the agent.
    explicit DevelopmentAgent(ChannelTransport& transport,
                              const DevelopmentAgentSettings& settings = DevelopmentAgentSettings());
    // Stop, then frees everything.
    ~DevelopmentAgent() override;

    // On the agent and on its channel.
    void SetErrorCallback(const Universal::ErrorCallback& callback) override;
    using Universal::ErrorDispatcher::SetErrorCallback;

    // Opens the channel on the caller's thread, closes it again and starts both threads; nothing while
    // both run. A refusal of the channel is thrown; any other failed open returns with nothing
    // started. ModuleError 0x00650066 when a thread does not start (both are stopped again).
    void Start();
    void Stop();
    // Both threads run.
    bool IsRunning();

    // Keeps a copy of the receiver (an empty one removes it). Waits for a call of the receiver in
    // progress on another thread; the receiver may replace itself, the running one stays alive until
    // its call returns.
    void SetNotifyReceiver(const NotifyReceiver& receiver);

    // Queues one development message of the type with a copy of the payload; the send thread writes it
    // with timeoutMs. Dropped without an error while either thread is not running. ModuleError
    // 0x00650001 for a size with null data.
    void SendMessage(u8 type, const void* data, u32 size, u32 timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Vyx
} // namespace Ovrel
