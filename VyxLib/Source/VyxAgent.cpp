// The agent bases: the embedded channels and the settings forwarded to them before they open; the
// default allocator of the buffer pools.
#include "VyxAgent.h"

namespace Ovrel {
namespace Vyx {

namespace {

// Both bytes of a range set to the version's major.
u16 MajorRange(ProtocolVersion version)
{
    // The major sits in the low and the high byte, so a fixed version with major 3 gives 0x0303, a
    // range that starts and ends at 3.
    return static_cast<u16>(version.GetMajor() | (version.GetMajor() << 8));
}

} // namespace

BaseAgent::BaseAgent(u8 channel, u8 subChannel, ChannelTransport& transport, const ChannelTimeouts& timeouts)
    : m_channel(channel, subChannel, transport, timeouts)
{
}

BaseAgent::~BaseAgent() = default;

void BaseAgent::SetAuthenticationDigest(const AuthenticationDigest& digest)
{
    m_channel.SetAuthenticationDigest(digest);
}

void BaseAgent::SetClientMajorVersions(u16 range)
{
    m_channel.SetClientMajorVersions(range);
}

void BaseAgent::SetFixedProtocolVersion(ProtocolVersion version)
{
    // The two settings belong together: the channel takes the version as already negotiated, and
    // the range is narrowed to that version's major so that the two agree.
    m_channel.SetNegotiatedVersion(version);
    m_channel.SetClientMajorVersions(MajorRange(version));
}

// The base is constructed first, so the channel that GetChannel() returns already exists when
// m_messageChannel is initialised from it. The data channel is built here with its own sub-channel
// and transport but shares the channel number and the timeouts.
BaseDataAgent::BaseDataAgent(u8 channel, u8 messageSubChannel, u8 dataSubChannel, ChannelTransport& messageTransport,
                             ChannelTransport& dataTransport, const ChannelTimeouts& timeouts)
    : BaseAgent(channel, messageSubChannel, messageTransport, timeouts),
      m_messageChannel(GetChannel()),
      m_dataChannel(channel, dataSubChannel, dataTransport, timeouts)
{
}

BaseDataAgent::~BaseDataAgent() = default;

void BaseDataAgent::SetAuthenticationDigest(const AuthenticationDigest& digest)
{
    m_messageChannel.SetAuthenticationDigest(digest);
    m_dataChannel.SetAuthenticationDigest(digest);
}

void BaseDataAgent::SetClientMajorVersions(u16 messageRange, u16 dataRange)
{
    m_messageChannel.SetClientMajorVersions(messageRange);
    m_dataChannel.SetClientMajorVersions(dataRange);
}

void BaseDataAgent::SetFixedProtocolVersions(ProtocolVersion messageVersion, ProtocolVersion dataVersion)
{
    m_messageChannel.SetNegotiatedVersion(messageVersion);
    m_dataChannel.SetNegotiatedVersion(dataVersion);
    m_messageChannel.SetClientMajorVersions(MajorRange(messageVersion));
    m_dataChannel.SetClientMajorVersions(MajorRange(dataVersion));
}

unsigned char* Allocator::Allocate(std::size_t size)
{
    // Throws std::bad_alloc when memory runs out instead of returning null. A size of 0 still
    // gives a pointer that has to go back through Free.
    return new unsigned char[size];
}

void Allocator::Free(unsigned char* pointer)
{
    // The array form has to match the new[] in Allocate; a null pointer is accepted and does
    // nothing.
    delete[] pointer;
}

} // namespace Vyx
} // namespace Ovrel
