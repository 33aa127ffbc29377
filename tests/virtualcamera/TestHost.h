// A host driven by hand for the virtual camera's tests: writes packets onto the host end of a
// MemoryLink and reads the camera's answers back one packet at a time.
#pragma once

#include "CameraWire.h"
#include "MemoryLink.h"
#include "PacketPeer.h"
#include "VirtualCamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// For things that should happen at once; only reached when something is broken.
constexpr std::chrono::milliseconds kTestBound = std::chrono::seconds(5);

// The host end of a link, driven by hand.
using TestHost = PacketPeer;

inline OpenRequestPacket MakeOpenRequest(uint8_t channel, uint8_t subChannel, uint16_t version,
                                         const std::string& code)
{
    OpenRequestPacket request;
    request.channel = channel;
    request.subChannel = subChannel;
    request.protocolVersion = version;
    request.digest = VirtualCamera::ExpectedDigest(code);
    return request;
}

inline std::vector<uint8_t> MakeDataPacket(uint8_t channel, uint8_t subChannel, const std::vector<uint8_t>& payload,
                                           uint8_t exponent = 0)
{
    return EncodeData(channel, subChannel, payload.data(), payload.size(), exponent);
}

// A camera with three channels: 0.0 (versions 1.0 to 2.1) and 2.0 (1.0 to 1.1, host exponent 4,
// camera exponent 3) on pipe 1, 4.2 on pipe 2; authentication code "secret"; a host on pipe 1.
class VirtualCameraFixture : public ::testing::Test {
protected:
    static constexpr const char* kCode = "secret";

    static Scenario MakeScenario()
    {
        Scenario scenario;
        scenario.authenticationCode = kCode;
        ChannelConfig ch0;
        ch0.pipeId = 1;
        ch0.minVersion = VersionWord(1, 0);
        ch0.maxVersion = VersionWord(2, 1);
        ch0.reply.maxPayloadLength = 4096;
        ch0.reply.timeoutMs = 3000;
        ChannelConfig ch2;
        ch2.channel = 2;
        ch2.pipeId = 1;
        ch2.minVersion = VersionWord(1, 0);
        ch2.maxVersion = VersionWord(1, 1);
        ch2.reply.alignment = 0x43;
        ChannelConfig ch42;
        ch42.channel = 4;
        ch42.subChannel = 2;
        ch42.pipeId = 2;
        scenario.channels = {ch0, ch2, ch42};
        return scenario;
    }

    static VirtualCameraTimeouts ShortTimeouts()
    {
        VirtualCameraTimeouts timeouts;
        timeouts.pollSlice = std::chrono::milliseconds(5);
        timeouts.packetCompletion = std::chrono::milliseconds(500);
        timeouts.write = std::chrono::milliseconds(1000);
        return timeouts;
    }

    VirtualCameraFixture() : camera(MakeScenario(), ShortTimeouts()), host(link.HostEnd())
    {
        camera.AttachLink(1, link.CameraEnd());
    }

    // Opens the channel with the right digest and returns the decoded OpenReply.
    OpenReplyPacket Open(uint8_t channel, uint8_t subChannel, uint16_t version = VersionWord(1, 0))
    {
        OpenReplyPacket reply;
        EXPECT_EQ(host.Send(EncodeOpenRequest(MakeOpenRequest(channel, subChannel, version, kCode))), LinkResult::Ok);
        const std::vector<uint8_t> bytes = host.Receive();
        EXPECT_EQ(DecodeOpenReply(bytes.data(), bytes.size(), reply), WireStatus::Ok);
        EXPECT_EQ(reply.status, 0);
        return reply;
    }

    MemoryLink link;
    VirtualCamera camera;
    TestHost host;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
