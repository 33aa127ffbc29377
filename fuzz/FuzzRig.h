// The live set-up of the fuzz targets whose parsers read from a channel: a virtual camera reached
// through a test device over in-memory links, and the started channel transport of its default pipe.
//
// A target makes one rig on its first input and keeps it for the whole run, so that an input costs
// only its own exchanges:
//
//     return RunLiveInput<MyState>(data, size);   // MyState(FuzzRig&) builds agents, Run takes an input
//
// The rig is torn down by an exit handler, before the library's own singletons go. Time-outs are
// short so that a refused exchange costs milliseconds, never the protocol's seconds.
#pragma once

#include "FuzzSupport.h"

#include "AgentRig.h"
#include "TestDevice.h"
#include "VirtualCamera.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {

using Testing::ChannelConfig;
using Testing::Scenario;
using Testing::VirtualCamera;

// A channel of the scenario: versions minVersion..maxVersion on pipe 1.
ChannelConfig MakeChannelConfig(u8 channel, u8 subChannel, u16 minVersion, u16 maxVersion);
// A camera with that one channel.
Scenario ScenarioWithChannel(u8 channel, u8 subChannel, u16 minVersion, u16 maxVersion);

// The channel's time-outs for fuzzing: each refused or unanswered step ends within a few tens of
// milliseconds.
ChannelTimeouts FastChannelTimeouts();
ChannelTransportTimeouts FastTransportTimeouts();

// A channel handler that drops whatever the host sends (so that nothing accumulates in the camera's
// records over millions of inputs).
class DropHandler : public Testing::ChannelHandler {
public:
    void OnData(const Testing::ChannelContext& context, const std::uint8_t* data, std::size_t size) override;
};

// The test rig over in-memory links with the fast transport time-outs; a rig that cannot be set up
// ends the run. Threads: built, used and destroyed on the fuzzing thread; the camera and the transport
// run their own threads.
class FuzzRig {
public:
    explicit FuzzRig(Scenario scenario);
    // Stops the transport, closes the device, then stops the camera.
    ~FuzzRig() = default;

    FuzzRig(const FuzzRig&) = delete;
    FuzzRig& operator=(const FuzzRig&) = delete;

    VirtualCamera& Camera() { return m_rig->Camera(); }
    Testing::TestDevice& Device() { return m_rig->Device(); }
    ChannelTransport& Transport() { return m_rig->Transport(); }

    // Forgets the camera's packet records (call once per input).
    void ForgetPackets() { m_rig->Camera().ClearPackets(); }

private:
    std::unique_ptr<Testing::MemoryRig> m_rig;
};

// The process's one rig and the target's state built on it (State::MakeScenario() gives the camera's
// scenario, State(FuzzRig&) builds the agents; the state goes before the rig). Made on the first call
// of Get; an exit handler destroys both.
template <class State>
class LiveRig {
public:
    static LiveRig& Get()
    {
        static LiveRig* instance = [] {
            TrapInternalErrors();
            auto* made = new LiveRig();
            std::atexit([] { Destroy(); });
            return made;
        }();
        return *instance;
    }

    FuzzRig& Rig() { return *m_rig; }
    State& GetState() { return *m_state; }

private:
    LiveRig()
        : m_rig(std::make_unique<FuzzRig>(State::MakeScenario())), m_state(std::make_unique<State>(*m_rig))
    {
    }

    static void Destroy()
    {
        LiveRig& rig = Get();
        rig.m_state.reset();
        rig.m_rig.reset();
    }

    std::unique_ptr<FuzzRig> m_rig;
    std::unique_ptr<State> m_state;
};

// One input of a live target, for its LLVMFuzzerTestOneInput.
template <class State>
int RunLiveInput(const std::uint8_t* data, std::size_t size)
{
    InputCursor input(data, size);
    LiveRig<State>::Get().GetState().Run(input);
    return 0;
}

} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel
