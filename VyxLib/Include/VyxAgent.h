// The bases of the protocol agents: one embedded channel (two for the data channels' agents) and the
// agent mutex, and the settings every agent takes before its channel opens; the default allocator.
#pragma once

#include "VyxAllocator.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxProtocolVersion.h"

#include "OvrelPlatformSync.h"

#include <cstddef>

namespace Ovrel {
namespace Vyx {

// The base of the single-channel agents. The concrete agent derives from Universal::ErrorDispatcher
// first and from this second, and takes the agent mutex around its start, stop, open and close; the
// base never takes it itself.
//
// Threads: the settings are made on the configuring thread (the camera object's) before the agent's
// threads start and before its channel opens; SetAuthenticationDigest may be called from any thread.
class BaseAgent {
public:
    // Constructs the channel (not initialized) on the transport, which must outlive the agent.
    BaseAgent(u8 channel, u8 subChannel, ChannelTransport& transport,
              const ChannelTimeouts& timeouts = ChannelTimeouts());
    // Destroys the mutex, then the channel (whose destructor stops its threads).
    virtual ~BaseAgent();

    BaseAgent(const BaseAgent&) = delete;
    BaseAgent& operator=(const BaseAgent&) = delete;

    // Stores the digest that the channel presents in every OpenRequest.
    virtual void SetAuthenticationDigest(const AuthenticationDigest& digest);
    // range: low byte the lowest, high byte the highest major the camera allows for the channel.
    // Chooses the desired version; ModuleError 0x0065006C while the channel is open.
    void SetClientMajorVersions(u16 range);
    // For a legacy camera's channel: the negotiated version becomes version until the open reply, and
    // the desired version the highest supported one of its major.
    void SetFixedProtocolVersion(ProtocolVersion version);

    Channel& GetChannel() { return m_channel; }
    const Channel& GetChannel() const { return m_channel; }

protected:
    Platform::Mutex_Cpp& GetAgentMutex() { return m_agentMutex; }

private:
    Channel m_channel;
    Platform::Mutex_Cpp m_agentMutex; // recursive
};

// The base of the agents of the data channels: the message sub-channel (the base's channel) and a
// data sub-channel of the same channel number with a transport of its own.
class BaseDataAgent : public BaseAgent {
public:
    BaseDataAgent(u8 channel, u8 messageSubChannel, u8 dataSubChannel, ChannelTransport& messageTransport,
                  ChannelTransport& dataTransport, const ChannelTimeouts& timeouts = ChannelTimeouts());
    // Destroys the data channel, then the base.
    ~BaseDataAgent() override;

    // Both channels: the message channel first.
    void SetAuthenticationDigest(const AuthenticationDigest& digest) override;
    // The message channel's range, then the data channel's. When the data channel refuses (open), the
    // message channel has already been changed.
    void SetClientMajorVersions(u16 messageRange, u16 dataRange);
    // Both negotiated versions (message, then data), then both ranges to the respective majors.
    void SetFixedProtocolVersions(ProtocolVersion messageVersion, ProtocolVersion dataVersion);

    Channel& GetMessageChannel() { return m_messageChannel; }
    Channel& GetDataChannel() { return m_dataChannel; }

private:
    Channel& m_messageChannel;
    Channel m_dataChannel;
};

// The default allocator of the buffer pools: new[] and delete[]. Stateless; any thread.
class Allocator : public IAllocator<unsigned char> {
public:
    Allocator() = default;
    ~Allocator() override = default;

    // Throws std::bad_alloc when memory runs out.
    unsigned char* Allocate(std::size_t size) override;
    // Ignores null.
    void Free(unsigned char* pointer) override;
};

} // namespace Vyx
} // namespace Ovrel
