// The rig of the programming-agent tests: the virtual camera's channel 1.0 (versions 1.0 to 2.0) on the
// default pipe, over the in-memory link or TCP on loopback, and an agent with short stop slices.
#pragma once

#include "VyxProgramming.h"

#include "AgentRig.h"
#include "LogCapture.h"
#include "TestWaits.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel1.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

inline Scenario ProgrammingScenario(uint32_t pipeId, uint16_t maxVersion = VersionWord(2, 0))
{
    return ScenarioWith("VC-PRG-0001", {ChannelOn(1, pipeId, maxVersion)});
}

inline ProgrammingAgentSettings FastProgrammingSettings()
{
    ProgrammingAgentSettings settings;
    settings.m_channel.openRetryDelayMs = 10;
    return settings;
}

// The agent on a rig with the camera's channel 1 installed. Built and used on the test's thread.
class ProgrammingRig {
public:
    explicit ProgrammingRig(std::unique_ptr<CameraRig> rig, u16 clientMajors = 0x0201)
        : m_rig(std::move(rig)), m_channel1(InstallChannel1(m_rig->Camera()))
    {
        m_agent = std::make_unique<ProgrammingAgent>(m_rig->Transport(), FastProgrammingSettings());
        m_agent->SetClientMajorVersions(clientMajors);
        m_agent->SetErrorCallback(m_errors.Function());
    }
    ~ProgrammingRig()
    {
        m_agent->Stop();
        m_agent.reset();
    }

    ProgrammingAgent& Agent() { return *m_agent; }
    VirtualCamera& Camera() { return m_rig->Camera(); }
    VirtualCameraChannel1& Channel1() { return *m_channel1; }
    ErrorRecorder& Errors() { return m_errors; }
    CameraRig& Rig() { return *m_rig; }

    std::size_t CameraOpens() const
    {
        const Journal journal = m_rig->Camera().Snapshot();
        const ChannelRecord* record = journal.Channel(1, 0);
        return record != nullptr ? record->opensAccepted : 0;
    }
    // The camera has accepted the count-th open and the agent's threads have the channel open.
    ::testing::AssertionResult WaitForOpens(std::size_t count)
    {
        const bool camera = m_rig->Camera().WaitFor(
            [count](const Journal& journal) {
                const ChannelRecord* record = journal.Channel(1, 0);
                return record != nullptr && record->opensAccepted >= count && record->state == CameraChannelState::Open;
            },
            kBound);
        if (!camera)
            return ::testing::AssertionFailure() << "the camera saw " << CameraOpens() << " opens";
        if (!Platform::WaitSingle(&m_agent->GetChannelOpenEvent(), 10000))
            return ::testing::AssertionFailure() << "the agent's channel did not open";
        return ::testing::AssertionSuccess();
    }
    // Start, and the probe's and the send thread's opens accepted.
    ::testing::AssertionResult StartAndWaitForOpen()
    {
        const std::size_t before = CameraOpens();
        m_agent->Start();
        if (!m_agent->IsStarted())
            return ::testing::AssertionFailure() << "not started";
        return WaitForOpens(before + 2);
    }
    // Sends a message the agent does not know and waits for its CommonError: everything the camera
    // sent before has been handled, and the answers it queued have arrived.
    ::testing::AssertionResult Sync()
    {
        const uint8_t type = ++m_syncType;
        if (m_channel1->Send(BuildMessage(kSyncClass, type, {})) != LinkResult::Ok)
            return ::testing::AssertionFailure() << "the marker could not be sent";
        if (!m_channel1->WaitFor(
                [type](const MessageJournal& journal) {
                    for (const CommonErrorMessage& error : journal.commonErrors)
                        if (error.sourceClass == kSyncClass && error.sourceType == type)
                            return true;
                    return false;
                },
                kBound))
            return ::testing::AssertionFailure() << "the marker was not answered";
        return ::testing::AssertionSuccess();
    }

    static constexpr uint8_t kSyncClass = 0x77;

private:
    std::unique_ptr<CameraRig> m_rig;
    std::shared_ptr<VirtualCameraChannel1> m_channel1;
    ErrorRecorder m_errors;
    std::unique_ptr<ProgrammingAgent> m_agent;
    uint8_t m_syncType = 0;
};

inline std::unique_ptr<CameraRig> MemoryProgrammingRig(uint16_t maxVersion = VersionWord(2, 0))
{
    return std::make_unique<MemoryRig>(ProgrammingScenario(TestDevice::kDefaultPipe, maxVersion));
}

inline std::unique_ptr<CameraRig> TcpProgrammingRig()
{
    return std::make_unique<TcpRig>(ProgrammingScenario(kCameraPort));
}

// Bytes 0, 1, 2, ... times a factor, of the given length.
inline std::vector<u8> Pattern(std::size_t length, u8 factor = 7)
{
    std::vector<u8> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<u8>(i * factor + 1);
    return bytes;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
