// The agent bases against the virtual camera: fixed versions for legacy channels, the range refused on
// an open channel, the digest reaching both channels of a data agent, and the default allocator.
#include "MessagesTestRig.h"

#include "LogCapture.h"
#include "VyxAgent.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Takes over the constructors of BaseAgent and adds nothing, so what the tests observe is the
// behaviour of the base itself.
class TestAgent : public BaseAgent {
public:
    using BaseAgent::BaseAgent;
};

class TestDataAgent : public BaseDataAgent {
public:
    using BaseDataAgent::BaseDataAgent;
};

// Initializes the channel before adding versions to it. The tests call it ahead of
// SetFixedProtocolVersion and Open, because the fixed version is matched against this list to find
// the desired one.
void Offer(Channel& channel, std::initializer_list<ProtocolVersion> versions)
{
    channel.Initialize();
    for (ProtocolVersion version : versions)
        channel.AddSupportedVersion(version);
}

TEST(AgentBaseTest, AFixedVersionHoldsUntilTheOpenReplyAndPicksTheDesiredOne)
{
    Rig rig;
    TestAgent agent(2, 0, rig.Transport());
    Offer(agent.GetChannel(), {ProtocolVersion(1, 0), ProtocolVersion(1, 1)});
    // Version 1.1 is among the two offered, so it becomes the desired version. Before an open
    // reply exists it also answers IsNegotiatedAtLeast: true for 1.1, false for 1.2.
    agent.SetFixedProtocolVersion(ProtocolVersion(1, 1));
    EXPECT_TRUE(agent.GetChannel().IsNegotiatedAtLeast(1, 1));
    EXPECT_FALSE(agent.GetChannel().IsNegotiatedAtLeast(1, 2));
    EXPECT_EQ(agent.GetChannel().GetDesiredVersion(), ProtocolVersion(1, 1));

    ASSERT_EQ(agent.GetChannel().Open(), Platform::kIoResult_Success);
    // Looks at the request as the camera received it, so the desired version is checked on the
    // wire and not just in the agent.
    EXPECT_EQ(rig.Camera().Snapshot().Channel(2, 0)->lastOpenRequest->protocolVersion, VersionWord(1, 1));
    EXPECT_EQ(agent.GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 1));

    try {
        agent.SetClientMajorVersions(0x0101);
        // Reached when the call returns without throwing; without this line such a call would pass
        // the test unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const Universal::ModuleError& error) {
        EXPECT_EQ(error.GetModuleErrorId(), Universal::kGeneralError_AlreadyOpen);
    }
}

TEST(AgentBaseTest, AFixedVersionOfAMajorTheAgentLacksOnlyWarns)
{
    LogCapture log; // first: it outlives the threads that log
    Rig rig;
    TestAgent agent(2, 0, rig.Transport());
    Offer(agent.GetChannel(), {ProtocolVersion(1, 0)});
    agent.SetFixedProtocolVersion(ProtocolVersion(2, 1));
    // The fixed version counts as negotiated although 2.1 was not offered, while the desired
    // version stays at 0.0 because no offered version matches.
    EXPECT_TRUE(agent.GetChannel().IsNegotiatedAtLeast(2, 1));
    EXPECT_EQ(agent.GetChannel().GetDesiredVersion(), ProtocolVersion(0, 0));
    EXPECT_EQ(log.Count(L"Vyx channel 2.0 (VyxMessageProtocolInfo)no matching protocol version."), 1u);
}

TEST(AgentBaseTest, ADataAgentGivesBothChannelsTheDigestAndTheirVersions)
{
    Scenario scenario = DefaultScenario();
    // The code has to be in the scenario before the Rig is built from it, since the camera derives
    // the digest it expects from this text.
    scenario.authenticationCode = "secret";
    Rig rig(scenario);
    ChannelTransport& dataTransport = rig.AddTransport(2);
    // Channel 4 gets its message side as subchannel 1 on the rig's first transport and its data
    // side as subchannel 2 on the added one.
    TestDataAgent agent(4, 1, 2, rig.Transport(), dataTransport);
    EXPECT_EQ(&agent.GetMessageChannel(), &agent.GetChannel());
    EXPECT_EQ(agent.GetDataChannel().GetSubChannelNumber(), 2);
    Offer(agent.GetMessageChannel(), {ProtocolVersion(1, 0)});
    Offer(agent.GetDataChannel(), {ProtocolVersion(1, 0)});
    agent.SetFixedProtocolVersions(ProtocolVersion(1, 0), ProtocolVersion(1, 0));
    EXPECT_EQ(agent.GetDataChannel().GetDesiredVersion(), ProtocolVersion(1, 0));

    const AuthenticationDigest digest = MakeAuthenticationDigest("secret");
    // Must precede both Open calls, as the digest travels in the open requests that the journal is
    // checked for below.
    agent.SetAuthenticationDigest(digest);
    ASSERT_EQ(agent.GetMessageChannel().Open(), Platform::kIoResult_Success);
    ASSERT_EQ(agent.GetDataChannel().Open(), Platform::kIoResult_Success);

    const Journal journal = rig.Camera().Snapshot();
    const auto expected = VirtualCamera::ExpectedDigest("secret");
    EXPECT_EQ(journal.Channel(4, 1)->lastOpenRequest->digest, expected);
    EXPECT_EQ(journal.Channel(4, 2)->lastOpenRequest->digest, expected);

    try {
        agent.SetClientMajorVersions(0x0101, 0x0101);
        ADD_FAILURE() << "no error";
    } catch (const Universal::ModuleError& error) {
        EXPECT_EQ(error.GetModuleErrorId(), Universal::kGeneralError_AlreadyOpen);
    }
}

TEST(AgentBaseTest, TheDefaultAllocatorHandsOutWritableBlocksAndIgnoresNull)
{
    Allocator allocator;
    // The calls go through the interface, the way code that is handed an IAllocator would make
    // them.
    IAllocator<unsigned char>& pool = allocator;
    unsigned char* block = pool.Allocate(64);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 64);
    pool.Free(block);
    // There is nothing to compare here: the test passes if the call simply returns.
    pool.Free(nullptr);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
