// The live-view agent against the virtual camera: start and stop, the cached replies, the
// configuration and its notifications, the control state with its ignore window, and the time.
#include "LiveViewAgentRig.h"

#include "OvrelUniversalError.h"

#include <future>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;
using LiveView::Configuration;

bool ThrowsId(const std::function<void()>& call, Universal::ModuleErrorId id)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        return error.GetModuleErrorId() == id;
    }
    return false;
}

class LiveViewAgentOverRig : public ::testing::TestWithParam<RigKind> {};

// The whole road over both rigs: replies read, live view started, frames delivered, paused, stopped.
TEST_P(LiveViewAgentOverRig, ReadsStartsDeliversAndStops)
{
    LiveViewRig rig(GetParam());
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    LiveViewAgent& agent = rig.Agent();

    const LiveView::Capabilities capabilities = agent.GetCapabilities();
    EXPECT_EQ(640u, capabilities.m_sourceAreaWidth);
    EXPECT_EQ(0.0f, capabilities.m_qualityMin);
    EXPECT_EQ(20u, capabilities.m_minCompQuality.m_value);
    EXPECT_TRUE(agent.IsWhiteBalancePointSupported());
    EXPECT_EQ(640u, agent.GetConfiguration().m_cropWidth);
    EXPECT_EQ(LiveView::kLiveViewState_Stopped, agent.GetState());

    agent.StartLiveView();
    ASSERT_TRUE(rig.Notes().WaitForState(LiveView::kLiveViewState_Running));
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) {
        return !j.setControls.empty() && j.setControls.back() == 1;
    }));
    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(FrameOutcome::Acknowledged, rig.Camera5().SendFrame()) << log.Dump();
    ASSERT_TRUE(rig.Frames().WaitForDelivered(3));
    EXPECT_EQ((std::vector<bool>{true, true, true}), rig.Frames().Valid());

    agent.PauseLiveView();
    ASSERT_TRUE(rig.Notes().WaitForState(LiveView::kLiveViewState_Paused));
    EXPECT_EQ(FrameOutcome::Aborted, rig.Camera5().SendFrame()); // not running: refused with DataAbort

    u32 time = 0;
    EXPECT_TRUE(agent.GetTime(time));
    EXPECT_EQ(4242u, time);
    EXPECT_TRUE(agent.SetWhiteBalancePoint({12, 34}));
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) { return !j.whiteBalancePoints.empty(); }));
    EXPECT_EQ(std::make_pair(12u, 34u), rig.Camera5().Journal().whiteBalancePoints[0]);

    agent.StopLiveView();
    ASSERT_TRUE(rig.Notes().WaitForState(LiveView::kLiveViewState_Stopped));
    agent.Stop();
    EXPECT_FALSE(agent.AreThreadsRunning());
    EXPECT_EQ(3u, rig.Frames().Delivered().size());
}

INSTANTIATE_TEST_SUITE_P(Rigs, LiveViewAgentOverRig, ::testing::Values(RigKind::Memory, RigKind::Tcp),
                         [](const ::testing::TestParamInfo<RigKind>& info) {
                             return info.param == RigKind::Memory ? "Memory" : "Tcp";
                         });

TEST(LiveViewAgentLifecycle, StartStopAndStartAgain)
{
    LiveViewRig rig;
    LiveViewAgent& agent = rig.Agent();
    EXPECT_FALSE(agent.AreThreadsRunning());
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    agent.Start(); // all six run: nothing happens
    EXPECT_EQ(1u, rig.Camera5().Journal().Count(kTypeLvGetCapabilities));

    agent.Stop();
    EXPECT_FALSE(agent.AreThreadsRunning());
    // Without threads the requests queue nothing.
    EXPECT_FALSE(agent.SendGetTime());
    u32 time = 1;
    EXPECT_FALSE(agent.GetTime(time));
    EXPECT_EQ(0u, time);

    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    EXPECT_EQ(2u, rig.Camera5().Journal().Count(kTypeLvGetCapabilities));
    agent.Stop();
    agent.Stop();
    EXPECT_FALSE(agent.AreThreadsRunning());
}

TEST(LiveViewAgentLifecycle, ProbeThatDoesNotOpenStartsNothingQuietly)
{
    LiveViewRig rig;
    rig.Rig().DropConnection();
    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();
    EXPECT_NO_THROW(rig.Agent().Start());
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
    EXPECT_EQ(0u, log.CountType(Universal::kLogMsgType_InternalError));
}

TEST(LiveViewAgentLifecycle, RefusedProbeReachesTheCaller)
{
    LiveViewRig rig;
    VirtualCameraFaults faults;
    faults.refuseAuthentication = true;
    rig.Rig().Camera().SetFaults(faults);
    EXPECT_TRUE(ThrowsId([&] { rig.Agent().Start(); }, kVyxError_AuthenticationFailed));
    EXPECT_FALSE(rig.Agent().AreThreadsRunning());
}

TEST(LiveViewAgentCache, StaleReplyIsAnsweredAtOnceAndAskedAgain)
{
    LiveViewAgentSettings settings = FastLiveViewSettings();
    settings.m_tickMs = &FakeTick;
    LiveViewRig rig(RigKind::Memory, 2, settings);
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    EXPECT_EQ(1u, rig.Camera5().Journal().Count(kTypeLvGetCapabilities)); // fresh: from the cache

    // Past the age, with a camera that no longer answers: the cached value at once, and a request.
    rig.Camera5().SetAnswering(false);
    CameraLiveViewCapabilities changed = rig.Camera5().Config().capabilities;
    FakeTicks() += settings.m_cachedReplyAgeMs + 1;
    EXPECT_EQ(640u, rig.Agent().GetCapabilities().m_sourceAreaWidth);
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) { return j.Count(kTypeLvGetCapabilities) == 2; }));

    // At the age exactly the cache is still fresh.
    rig.Camera5().SetAnswering(true);
    changed.maxDimension = 2048;
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendCapabilities(changed));
    ASSERT_TRUE(rig.Notes().WaitFor([](const std::vector<LiveViewNotes::Entry>& entries) {
        for (const auto& e : entries)
            if (e.code == LiveViewAgent::kLiveViewNotify_CapabilitiesChange && e.capabilities.m_maxDimension == 2048)
                return true;
        return false;
    }));
    FakeTicks() += settings.m_cachedReplyAgeMs;
    EXPECT_EQ(2048u, rig.Agent().GetCapabilities().m_maxDimension);
    EXPECT_EQ(2u, rig.Camera5().Journal().Count(kTypeLvGetCapabilities));
}

TEST(LiveViewAgentCache, ReopeningClearsWhatArrived)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    rig.Camera5().HoldConfigReplies(true);
    ASSERT_NO_FATAL_FAILURE(rig.ForceReopen());
    // The first read after the reopening waits for a fresh reply, which does not come.
    EXPECT_TRUE(ThrowsId([&] { rig.Agent().GetConfiguration(); }, Universal::kGeneralError_UnexpectedError));
    rig.Camera5().HoldConfigReplies(false);
    EXPECT_EQ(640u, rig.Agent().GetConfiguration().m_cropWidth);
}

TEST(LiveViewAgentConfiguration, ChangeIsNotifiedAtOnceAndSent)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    LiveViewAgent& agent = rig.Agent();
    rig.Camera5().HoldConfigReplies(true); // the camera's answer never comes
    rig.Notes().Clear();

    Configuration same = agent.GetConfiguration();
    agent.SetConfiguration(same);
    Configuration changed = same;
    changed.m_cropWidth = 320;
    agent.SetConfiguration(changed);
    ASSERT_TRUE(rig.Notes().WaitFor([](const std::vector<LiveViewNotes::Entry>& entries) {
        return !entries.empty() && entries[0].code == LiveViewAgent::kLiveViewNotify_ConfigurationChange &&
               entries[0].configuration.m_cropWidth == 320;
    }));
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) { return j.setConfigurations.size() == 1; }));
    EXPECT_EQ(320u, rig.Camera5().Journal().setConfigurations[0].cropWidth);
    EXPECT_EQ(1u, rig.Notes().Count(LiveViewAgent::kLiveViewNotify_ConfigurationChange));
    EXPECT_EQ(320u, agent.GetConfiguration().m_cropWidth);
}

// SetFormat right after a reopening, with the camera answering at once: the configuration's lock is
// not held while the read waits for the camera, so the answer is stored and the format is set.
TEST(LiveViewAgentConfiguration, SetFormatRightAfterAReopening)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    rig.Camera5().HoldConfigReplies(true);
    ASSERT_NO_FATAL_FAILURE(rig.ForceReopen());
    rig.Camera5().HoldConfigReplies(false);
    ASSERT_NO_THROW(rig.Agent().SetFormat(LiveView::kLiveViewFormat_Compressed));
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) {
        return !j.setConfigurations.empty() && j.setConfigurations.back().format == kLvimCompressed;
    }));
}

TEST(LiveViewAgentConfiguration, ConfigIdRule)
{
    Channel5Config camera;
    camera.configuration.configId = 5;
    LiveViewRig rig(RigKind::Memory, 2, FastLiveViewSettings(), camera);
    CameraLiveViewConfig config = camera.configuration;
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    ASSERT_EQ(5u, rig.Agent().GetConfiguration().m_configId.m_value);
    rig.Notes().Clear();
    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();

    config.cropWidth = 100; // the same id: a change
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendConfig(config));
    ASSERT_TRUE(rig.Notes().WaitFor([](const std::vector<LiveViewNotes::Entry>& e) { return e.size() == 1; }));

    config.configId = 9; // another id: stored, not announced
    config.cropWidth = 200;
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendConfig(config));
    ASSERT_TRUE(log.WaitFor(L"Vyx ch5 Ignoring config change for id=9 (current=5)"));
    EXPECT_EQ(9u, rig.Agent().GetConfiguration().m_configId.m_value);
    EXPECT_EQ(200u, rig.Agent().GetConfiguration().m_cropWidth);

    // A later change carries the camera's id.
    rig.Agent().SetFormat(LiveView::kLiveViewFormat_Compressed);
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) { return !j.setConfigurations.empty(); }));
    EXPECT_EQ(9u, rig.Camera5().Journal().setConfigurations.back().configId);
    // Announced: the change of crop, then the host's own format; the change of id was not.
    EXPECT_TRUE(rig.Notes().WaitFor([](const std::vector<LiveViewNotes::Entry>& e) {
        return e.size() == 2 && e[0].configuration.m_cropWidth == 100 &&
               e[1].configuration.m_format == kLvimCompressed && e[1].configuration.m_cropWidth == 200;
    }));
}

// Changes sent before the camera answered: its answers report older states (the one before the
// changes, as to a GetConfiguration it took first, then each request in turn) and change nothing; the
// automatic control stays on and the cache keeps the latest change.
TEST(LiveViewAgentConfiguration, AnswersToEarlierRequestsAreNoChange)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    LiveViewAgent& agent = rig.Agent();
    const CameraLiveViewConfig before = rig.Camera5().Config().configuration;
    rig.Camera5().HoldConfigReplies(true);
    agent.SetAutoFormat(true, false); // the compressed format
    Configuration first = agent.GetConfiguration();
    first.m_cropWidth = 100;
    agent.SetConfiguration(first);
    Configuration second = first;
    second.m_cropWidth = 200;
    agent.SetConfiguration(second);
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) { return j.setConfigurations.size() == 3; }));
    ASSERT_TRUE(agent.GetConfiguration().m_autoFormat);

    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();
    const Channel5Journal journal = rig.Camera5().Journal();
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendConfig(before));
    for (const CameraLiveViewConfig& answer : journal.setConfigurations)
        ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendConfig(answer));
    ASSERT_TRUE(log.WaitFor(L"Vyx ch5 config msg ......", kBound, 4));
    EXPECT_TRUE(agent.GetConfiguration().m_autoFormat);
    EXPECT_EQ(200u, agent.GetConfiguration().m_cropWidth);
    EXPECT_EQ(u32(kLvimCompressed), agent.GetConfiguration().m_format);

    // A report after all were answered is the camera's own change again.
    CameraLiveViewConfig own = journal.setConfigurations.back();
    own.cropHeight = 100;
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendConfig(own));
    ASSERT_TRUE(rig.Notes().WaitFor([](const std::vector<LiveViewNotes::Entry>& entries) {
        return !entries.empty() && entries.back().configuration.m_cropHeight == 100;
    }));
    EXPECT_FALSE(agent.GetConfiguration().m_autoFormat);
    EXPECT_EQ(100u, agent.GetConfiguration().m_cropHeight);
}

// Either receive thread takes every class: a report on 5.2 counts as one on 5.1, and an unknown type
// is skipped without an answer.
TEST(LiveViewAgentConfiguration, ReportsOnTheDataSubChannelAndUnknownTypes)
{
    LiveViewRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();
    CameraLiveViewConfig config = rig.Camera5().Config().configuration;
    config.cropHeight = 240;
    std::vector<uint8_t> unknown = EncodeTimeMessage(1);
    unknown[5] = 0x8F;
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().Sender().SendRaw(unknown, 2));
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().Sender().SendRaw(EncodeConfigMessage(config, {1, 2}), 2));
    ASSERT_TRUE(rig.Notes().WaitFor([](const std::vector<LiveViewNotes::Entry>& entries) {
        for (const auto& e : entries)
            if (e.configuration.m_cropHeight == 240)
                return true;
        return false;
    }));
    EXPECT_EQ(1u, log.Count(L"Vyx ch5 Received unknown message: class = 105 type = 0x8F"));
    EXPECT_TRUE(rig.Camera5().Sender().HostCommonErrors().empty());
    EXPECT_TRUE(rig.Agent().AreThreadsRunning());
}

TEST(LiveViewAgentConfiguration, SetConfigurationBeforeAnyArrivedDoesNothing)
{
    LiveViewRig rig;
    rig.Camera5().HoldConfigReplies(true);
    rig.Agent().Start();
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) { return j.Count(kTypeLvGetConfiguration) == 1; }));
    Configuration c;
    c.m_cropWidth = 10;
    EXPECT_NO_THROW(rig.Agent().SetConfiguration(c));
    EXPECT_EQ(0u, rig.Notes().Count(LiveViewAgent::kLiveViewNotify_ConfigurationChange));
}

TEST(LiveViewAgentControl, IgnoreWindowAfterStop)
{
    LiveViewAgentSettings settings = FastLiveViewSettings();
    settings.m_ignoreWindowMs = 200;
    LiveViewRig rig(RigKind::Memory, 2, settings);
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    LiveViewAgent& agent = rig.Agent();
    ASSERT_EQ(LiveView::kLiveViewState_Stopped, agent.GetState()); // the opening's answer is in
    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();

    // A stop while stopped still sends SetControl 0 and opens the window, but notifies nothing.
    rig.Notes().Clear();
    agent.StopLiveView();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendControl(1));
    ASSERT_TRUE(log.WaitFor(L"Vyx ch5 ignoring control msg (control=1)"));
    EXPECT_EQ(LiveView::kLiveViewState_Stopped, agent.GetState());
    ASSERT_TRUE(rig.Camera5().WaitFor([](const Channel5Journal& j) { return j.setControls.size() == 2; }));
    EXPECT_EQ(0u, rig.Camera5().Journal().setControls.back());
    EXPECT_EQ(0u, rig.Notes().Count(LiveViewAgent::kLiveViewNotify_StateChange));

    // After the window the same message makes it running. Time itself is the subject here.
    std::this_thread::sleep_until(stopped + 250ms);
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendControl(1));
    ASSERT_TRUE(rig.Notes().WaitForState(LiveView::kLiveViewState_Running));
    EXPECT_EQ(LiveView::kLiveViewState_Running, agent.GetState());

    // A control above 2 counts as stop.
    ASSERT_EQ(LinkResult::Ok, rig.Camera5().SendControl(3));
    ASSERT_TRUE(rig.Notes().WaitForState(LiveView::kLiveViewState_Stopped));
    EXPECT_TRUE(log.WaitFor(L"Vyx ch5 Unknown control state - treating as 'stop'"));
}

TEST(LiveViewAgentControl, StaleEchoOfTheStopIsIgnored)
{
    LiveViewAgentSettings settings = FastLiveViewSettings();
    settings.m_ignoreWindowMs = 10000; // far longer than the echo takes, even on a loaded machine
    LiveViewRig rig(RigKind::Memory, 2, settings);
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    rig.Agent().StartLiveView();
    ASSERT_TRUE(rig.Notes().WaitForState(LiveView::kLiveViewState_Running));
    rig.Camera5().EchoStaleControl(true);
    LogCapture& log = rig.Log(); // outlives the agent's threads
    log.Clear();
    rig.Agent().StopLiveView();
    ASSERT_TRUE(log.WaitFor(L"Vyx ch5 ignoring control msg (control=1)"));
    EXPECT_EQ(LiveView::kLiveViewState_Stopped, rig.Agent().GetState());
}

TEST(LiveViewAgentControl, CameraThatNeverAnswers)
{
    LiveViewRig rig;
    rig.Camera5().SetAnswering(false);
    rig.Agent().Start();
    ASSERT_TRUE(rig.Agent().AreThreadsRunning());
    EXPECT_TRUE(ThrowsId([&] { rig.Agent().GetCapabilities(); }, Universal::kGeneralError_UnexpectedError));
    EXPECT_TRUE(ThrowsId([&] { rig.Agent().GetState(); }, Universal::kGeneralError_UnexpectedError));
    u32 time = 7;
    EXPECT_FALSE(rig.Agent().GetTime(time));
    EXPECT_EQ(0u, time);
}

TEST(LiveViewAgentControl, AutoFormatNeedsProtocol12)
{
    LiveViewRig rig(RigKind::Memory, 1);
    ASSERT_NO_FATAL_FAILURE(rig.StartAndWaitForReplies());
    EXPECT_TRUE(ThrowsId([&] { rig.Agent().SetAutoFormat(true, false); }, kVyxError_FeatureNotSupported));
    EXPECT_TRUE(ThrowsId([&] { rig.Agent().SetCompressionQuality(50); }, kVyxError_FeatureNotSupported));
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
