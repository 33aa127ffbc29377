// The rig of the end-to-end tests: a virtual camera reached through a test device whose pipes are
// in-memory links, and the channel transport of the default pipe (and of any other pipe asked for).
#pragma once

#include "MemoryLink.h"
#include "MemoryPipe.h"
#include "TestDevice.h"
#include "VirtualCamera.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr auto kBound = std::chrono::seconds(10);
constexpr u32 kBoundMs = 10000;

inline ChannelConfig MakeChannel(u8 channel, u8 subChannel, uint32_t pipeId, uint16_t minVersion, uint16_t maxVersion)
{
    ChannelConfig config;
    config.channel = channel;
    config.subChannel = subChannel;
    config.pipeId = pipeId;
    config.minVersion = minVersion;
    config.maxVersion = maxVersion;
    return config;
}

// Channel 0.0 (1.0..2.1) and 2.0 (1.0..1.1) on pipe 1, 4.1 and 4.2 on pipes 1 and 2, 255.0 on pipe 1.
inline Scenario DefaultScenario()
{
    Scenario scenario;
    scenario.channels.push_back(MakeChannel(0, 0, 1, VersionWord(1, 0), VersionWord(2, 1)));
    scenario.channels.push_back(MakeChannel(2, 0, 1, VersionWord(1, 0), VersionWord(1, 1)));
    scenario.channels.push_back(MakeChannel(4, 1, 1, VersionWord(1, 0), VersionWord(1, 0)));
    scenario.channels.push_back(MakeChannel(4, 2, 2, VersionWord(1, 0), VersionWord(1, 0)));
    scenario.channels.push_back(MakeChannel(255, 0, 1, VersionWord(1, 0), VersionWord(1, 0)));
    return scenario;
}

// Members are destroyed in reverse: transports (which stop) before the device, the device before the
// camera. Channels and agents of a test are locals of the test and go before the rig.
class Rig {
public:
    explicit Rig(Scenario scenario = DefaultScenario()) : m_camera(std::move(scenario))
    {
        m_device.SetPipeFactory([this](TestDevice& device, u32 pipeId) -> Transport::PipeInterface* {
            auto link = std::make_shared<MemoryLink>();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_links[pipeId] = link;
            }
            m_camera.AttachLink(pipeId, link->CameraEnd());
            return new MemoryPipe(&device, pipeId, link->HostEnd());
        });
        EXPECT_EQ(m_device.Open(), Platform::kIoResult_Success);
        m_transport = std::make_unique<ChannelTransport>(m_device, Transport::kDefaultPipeId);
        EXPECT_EQ(m_transport->Start(), Platform::kIoResult_Success);
    }
    ~Rig()
    {
        for (auto& transport : m_otherTransports)
            transport->Stop();
        m_transport->Stop();
    }

    VirtualCamera& Camera() { return m_camera; }
    TestDevice& Device() { return m_device; }
    ChannelTransport& Transport() { return *m_transport; }

    // A started transport for another pipe.
    ChannelTransport& AddTransport(u32 pipeId)
    {
        m_otherTransports.push_back(std::make_unique<ChannelTransport>(m_device, pipeId));
        EXPECT_EQ(m_otherTransports.back()->Start(), Platform::kIoResult_Success);
        return *m_otherTransports.back();
    }

private:
    VirtualCamera m_camera;
    TestDevice m_device;
    std::mutex m_mutex;
    std::map<u32, std::shared_ptr<MemoryLink>> m_links;
    std::unique_ptr<ChannelTransport> m_transport;
    std::vector<std::unique_ptr<ChannelTransport>> m_otherTransports;
};

// An initialized channel that offers versions 1.0 and 1.1 and takes the range 1..1.
inline std::unique_ptr<Channel> MakeOpenChannel(ChannelTransport& transport, u8 channel, u8 subChannel)
{
    auto result = std::make_unique<Channel>(channel, subChannel, transport);
    result->Initialize();
    result->AddSupportedVersion(ProtocolVersion(1, 0));
    result->AddSupportedVersion(ProtocolVersion(1, 1));
    result->SetClientMajorVersions(0x0101);
    EXPECT_EQ(result->Open(), Platform::kIoResult_Success);
    return result;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
