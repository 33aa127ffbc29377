// Latencies of the channel stack over TCP on loopback: the round trip from a property set to the state
// event it causes, the open handshake of one channel, and opening the whole stack from nothing.
#include "BenchSupport.h"

#include "VirtualCameraChannel2.h"
#include "VyxDeviceControl.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

namespace Ovrel {
namespace Vyx {
namespace Bench {
namespace {

using Clock = std::chrono::steady_clock;

// The property that is set: an I32 in -30..30.
constexpr u32 kPropertyId = 0x1003;

Testing::Scenario ControlScenario()
{
    Testing::Scenario scenario;
    scenario.serialNumber = "VC-BENCH-0002";
    Testing::ChannelConfig config;
    config.channel = 2;
    config.pipeId = Testing::kCameraPort;
    config.minVersion = Testing::VersionWord(1, 0);
    config.maxVersion = Testing::VersionWord(1, 1);
    scenario.channels.push_back(config);
    return scenario;
}

// What the agent announces: the ids added so far and a count of state events per id.
class Announcements {
public:
    void OnNotify(DeviceControlAgent::EnumPropertyNotify code, const std::vector<u32>& ids)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (u32 id : ids) {
            if (code == DeviceControlAgent::kPropertyNotify_Added)
                m_added.insert(id);
            else if (code == DeviceControlAgent::kPropertyNotify_StateChange && id == kPropertyId)
                ++m_stateEvents;
        }
        m_changed.notify_all();
    }

    DeviceControlAgent::NotifyReceiver Receiver()
    {
        return DeviceControlAgent::NotifyReceiver(
            Universal::MemberFunctionObject2<Announcements, void, DeviceControlAgent::EnumPropertyNotify,
                                             const std::vector<u32>&>(this, &Announcements::OnNotify));
    }

    bool WaitForAdded(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return m_added.size() >= count; });
    }

    std::size_t StateEvents()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stateEvents;
    }

    bool WaitForStateEvents(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return m_stateEvents >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<u32> m_added;
    std::size_t m_stateEvents = 0;
};

// The device-control agent's round trip: SetProperty, the camera checks and stores the value and
// sends its state as an event, the agent applies it and announces the change on its notify thread.
void BM_PropertySetToStateEvent(benchmark::State& state)
{
    try {
        TcpStack stack(ControlScenario());
        Testing::Channel2Config config;
        config.properties = Testing::MakeScenarioProperties();
        Testing::InstallChannel2(stack.camera, config);
        std::size_t listed = 0;
        for (const Testing::Ch2Property& property : config.properties)
            listed += property.listed ? 1 : 0;
        Announcements announcements;
        {
            DeviceControlAgent agent(*stack.transport);
            agent.SetNotifyReceiver(announcements.Receiver());
            agent.Start();
            if (!agent.IsRunning() || !announcements.WaitForAdded(listed)) {
                state.SkipWithError("the property table does not load");
                return;
            }
            s32 value = 0;
            for (auto _ : state) {
                value = value == 1 ? -1 : 1;
                const std::size_t before = announcements.StateEvents();
                if (!agent.SetProperty(kPropertyId, VyxValue(kValueType_I32, &value, sizeof value)) ||
                    !announcements.WaitForStateEvents(before + 1)) {
                    state.SkipWithError("no state event");
                    break;
                }
                // The camera's journal keeps every packet; forgotten outside the timing.
                if ((state.iterations() & 255) == 0) {
                    state.PauseTiming();
                    stack.camera.ClearPackets();
                    state.ResumeTiming();
                }
            }
            agent.Stop();
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// The open handshake of one channel on a running transport (OpenRequest, OpenReply, state Open);
// each iteration closes the channel again outside the timing.
void BM_ChannelOpen(benchmark::State& state)
{
    try {
        TcpStack stack(StreamScenario(Testing::kCameraPort));
        std::unique_ptr<Channel> channel = MakeChannel(*stack.transport, kStreamChannel, kStreamSubChannel);
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            const Platform::EnumIoResult result = channel->Open();
            const Clock::time_point end = Clock::now();
            if (result != Platform::kIoResult_Success) {
                state.SkipWithError("the channel does not open");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
            channel->Close();
            stack.camera.ClearPackets();
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// From nothing to an open channel: the device opened, the transport connected to the camera and
// started, the channel initialized (its threads started) and opened. Torn down outside the timing.
void BM_StackOpen(benchmark::State& state)
{
    try {
        Testing::VirtualCamera camera(StreamScenario(Testing::kCameraPort));
        Testing::TcpCameraListener listener(camera);
        const Transport::DeviceMoniker moniker = listener.DeviceMoniker();
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            Transport::TcpDevice device(moniker);
            bool open = device.Open() == Platform::kIoResult_Success;
            std::unique_ptr<ChannelTransport> transport(new ChannelTransport(device, Transport::kDefaultPipeId));
            open = open && transport->Start() == Platform::kIoResult_Success;
            std::unique_ptr<Channel> channel;
            if (open) {
                channel = MakeChannel(*transport, kStreamChannel, kStreamSubChannel);
                open = channel->Open() == Platform::kIoResult_Success;
            }
            const Clock::time_point end = Clock::now();
            if (!open) {
                state.SkipWithError("the stack does not open");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
            channel.reset();
            transport.reset();
            device.Close();
            camera.ClearPackets();
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

} // namespace

BENCHMARK(BM_PropertySetToStateEvent)->Name("Latency/PropertySetToStateEvent")->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelOpen)->Name("Latency/ChannelOpen")->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StackOpen)->Name("Latency/StackOpen")->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
