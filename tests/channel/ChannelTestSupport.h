// Fixtures of the channel tests: a channel transport over an in-memory pipe, with the virtual camera
// or a camera end driven by hand on the other side, and channels made ready to open.
#pragma once

#include "CameraWire.h"
#include "LogCapture.h"
#include "MemoryLink.h"
#include "MemoryPipe.h"
#include "PacketPeer.h"
#include "TestDevice.h"
#include "TestWaits.h"
#include "VirtualCamera.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// kBound in milliseconds, for the time-outs of the calls under test.
constexpr u32 kBoundMs = u32(std::chrono::milliseconds(kBound).count());

// The camera end of a link driven by hand: whole packets out, whole packets in.
using RawCamera = PacketPeer;

inline PacketHeader HeaderOf(const std::vector<uint8_t>& packet)
{
    PacketHeader header;
    DecodeHeader(packet.data(), packet.size(), header);
    return header;
}

// Records the errors a dispatcher reports.
class ErrorRecorder {
public:
    void Attach(Universal::ErrorDispatcher& dispatcher)
    {
        dispatcher.SetErrorCallback(Universal::ErrorFunction([this](const Universal::UniversalError& error) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto* module = dynamic_cast<const Universal::ModuleError*>(&error);
            m_ids.push_back(module != nullptr ? module->GetModuleErrorId() : 0);
            m_texts.push_back(Universal::ToUtf8String(error.GetExtraText()).CStr());
            m_changed.notify_all();
        }));
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = kBound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_ids.size() >= count; });
    }
    std::vector<u32> Ids() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }
    std::vector<std::string> Texts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<u32> m_ids;
    std::vector<std::string> m_texts;
};

// A transport on pipe 1 of a test device whose pipe is a MemoryPipe over the host end of a link.
// The transport is not started.
struct PipeRig {
    explicit PipeRig(const ChannelTransportTimeouts& timeouts = ChannelTransportTimeouts())
    {
        device.SetPipeFactory([this](TestDevice& owner, u32 pipeId) -> Transport::PipeInterface* {
            auto* made = new MemoryPipe(&owner, pipeId, link.HostEnd());
            pipe = made;
            return made;
        });
        device.Open();
        transport.reset(new ChannelTransport(device, 1, timeouts));
    }
    ~PipeRig()
    {
        transport.reset();
        device.Close();
    }

    MemoryLink link;
    TestDevice device;
    MemoryPipe* pipe = nullptr; // owned by the transport
    std::unique_ptr<ChannelTransport> transport;
};

// A started transport whose camera end is driven by hand.
struct RawCameraRig {
    RawCameraRig() : camera(rig.link.CameraEnd())
    {
        EXPECT_EQ(rig.transport->Start(), Platform::kIoResult_Success);
    }

    ChannelTransport& Transport() { return *rig.transport; }

    PipeRig rig;
    RawCamera camera;
};

// The usual camera: channels 2.0 and 3.0 on pipe 1, message-protocol versions 1.0 to 1.1.
inline Scenario MakeScenario(const std::string& code = "")
{
    Scenario scenario;
    scenario.authenticationCode = code;
    for (uint8_t channel : {uint8_t(2), uint8_t(3)}) {
        ChannelConfig config;
        config.channel = channel;
        config.pipeId = 1;
        config.minVersion = VersionWord(1, 0);
        config.maxVersion = VersionWord(1, 1);
        scenario.channels.push_back(config);
    }
    return scenario;
}

// The virtual camera attached to a started transport.
struct CameraRig {
    explicit CameraRig(const Scenario& scenario = MakeScenario(),
                       const ChannelTransportTimeouts& timeouts = ChannelTransportTimeouts())
        : camera(scenario), rig(timeouts)
    {
        camera.AttachLink(1, rig.link.CameraEnd());
        EXPECT_EQ(rig.transport->Start(), Platform::kIoResult_Success);
    }

    ChannelTransport& Transport() { return *rig.transport; }

    VirtualCamera camera;
    PipeRig rig;
};

// A channel that offers versions 1.0 and 1.1 and asks for 1.1, initialized.
inline std::unique_ptr<Channel> MakeChannel(ChannelTransport& transport, u8 channel, u8 subChannel = 0,
                                            const ChannelTimeouts& timeouts = ChannelTimeouts())
{
    std::unique_ptr<Channel> made(new Channel(channel, subChannel, transport, timeouts));
    made->AddSupportedVersion(ProtocolVersion(1, 0));
    made->AddSupportedVersion(ProtocolVersion(1, 1));
    made->SetClientMajorVersions(0x0101);
    made->Initialize();
    return made;
}

// The id of the ModuleError that the call throws, 0 when it throws none.
template <class Call>
u32 ThrownId(Call&& call, std::string* extraText = nullptr)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        if (extraText != nullptr)
            *extraText = Universal::ToUtf8String(error.GetExtraText()).CStr();
        return error.GetModuleErrorId();
    }
    return 0;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
