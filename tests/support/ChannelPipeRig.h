// A channel transport started on one pipe of an opened transport device, with the device's lost-device
// calls counted and plain channels made ready to open on the pipe (any transport: TCP, USB, in memory).
#pragma once

#include "TestWaits.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Threads: the test's thread; the lost-device count is written on the device's notify thread.
class ChannelPipeRig {
public:
    // Registers the counter, opens the device and starts a transport on the pipe, with short waits
    // so that a channel waiting for an answer that cannot come fails a test quickly.
    ChannelPipeRig(Transport::DeviceInterface& device, u32 pipeId) : m_device(device)
    {
        m_device.SetNotify(Universal::MemberFunctionObject0<ChannelPipeRig, void>(this, &ChannelPipeRig::OnLost));
        EXPECT_EQ(m_device.Open(), Platform::kIoResult_Success);
        ChannelTransportTimeouts timeouts;
        timeouts.discardReadMs = 50;
        timeouts.stopSliceMs = 2000;
        m_transport.reset(new ChannelTransport(m_device, pipeId, timeouts));
        EXPECT_EQ(m_transport->Start(), Platform::kIoResult_Success);
    }
    ~ChannelPipeRig()
    {
        m_transport->Stop();
        m_device.SetNotify(Universal::FunctionPointer0<void>());
        m_device.Close();
    }
    ChannelPipeRig(const ChannelPipeRig&) = delete;
    ChannelPipeRig& operator=(const ChannelPipeRig&) = delete;

    ChannelTransport& Transport() { return *m_transport; }

    // A channel for version 1.0 with the all-zero digest, initialized, not opened.
    std::unique_ptr<Channel> MakeChannel(u8 number)
    {
        ChannelTimeouts timeouts;
        timeouts.openReplyMs = 100;
        timeouts.closeReplyMs = 100;
        timeouts.openRetryDelayMs = 10;
        timeouts.stopSliceMs = 2000;
        std::unique_ptr<Channel> channel(new Channel(number, 0, *m_transport, timeouts));
        channel->AddSupportedVersion(ProtocolVersion(1, 0));
        channel->SetClientMajorVersions(0x0101);
        channel->Initialize();
        channel->SetAuthenticationDigest(AuthenticationDigest());
        return channel;
    }
    std::unique_ptr<Channel> OpenChannel(u8 number)
    {
        std::unique_ptr<Channel> channel = MakeChannel(number);
        EXPECT_EQ(channel->Open(), Platform::kIoResult_Success);
        return channel;
    }

    int LostCount() const { return m_lost.load(); }
    // Waits until the device reported itself lost at least once; false after the bound.
    bool WaitForLost() const
    {
        return WaitUntil([this] { return m_lost.load() > 0; });
    }

private:
    void OnLost() { ++m_lost; }

    Transport::DeviceInterface& m_device;
    std::unique_ptr<ChannelTransport> m_transport;
    std::atomic<int> m_lost{0};
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
