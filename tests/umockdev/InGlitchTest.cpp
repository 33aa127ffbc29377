// Faults of an IN endpoint under the real libusb. Glitches a camera may show once (zero-length
// completions, a single stall) must cost nothing: the reply that follows arrives whole, on the same
// pipe, and the device stays connected. A halted endpoint must end the pipe, reported once.
#include "EmulatedUsbRig.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

struct InGlitch {
    const char* name;
    int zeroLengthCompletions;
    bool stallOnce;
};

std::ostream& operator<<(std::ostream& out, const InGlitch& glitch)
{
    return out << glitch.name;
}

class InGlitchTest : public EmulatedUsbTest, public ::testing::WithParamInterface<InGlitch> {
};

TEST_P(InGlitchTest, TheNextReplyArrivesWholeAndTheDeviceStaysConnected)
{
    const InGlitch& glitch = GetParam();
    PlugServedCamera();
    StackReceivers receivers;
    OpenStack stack(MonikerOf(m_camera), receivers);
    ASSERT_TRUE(stack.Opened());
    DeviceInfo info;
    ASSERT_TRUE(stack.Enumeration().GetDeviceInfo(info));
    // Every read the pipe keeps queued meets the glitch before the next reply's bytes.
    ASSERT_TRUE(m_bus->WaitPending(m_camera, 0x81, 1, kBound));
    if (glitch.zeroLengthCompletions > 0)
        m_bus->QueueZeroLengthIn(m_camera, 1, glitch.zeroLengthCompletions);
    if (glitch.stallOnce)
        m_bus->StallIn(m_camera, 1, StallMode::Once);

    for (int round = 0; round < 2; ++round) {
        DeviceInfo again;
        ASSERT_TRUE(stack.Enumeration().GetDeviceInfo(again)) << "round " << round;
        EXPECT_STREQ(again.m_serialNumber.CStr(), kSerial);
        EXPECT_STREQ(again.m_modelName.CStr(), "Virtual USB camera");
    }
    EXPECT_EQ(m_bus->Stats(m_camera).stalls, glitch.stallOnce ? 1u : 0u);
    EXPECT_TRUE(stack.Device().IsConnected());
    EXPECT_TRUE(stack.Transport0().IsConnected());
    EXPECT_TRUE(receivers.lost.All().empty());
}

std::string GlitchName(const ::testing::TestParamInfo<InGlitch>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(OneOff, InGlitchTest,
                         ::testing::Values(InGlitch{"OneZeroLengthCompletion", 1, false},
                                           InGlitch{"MoreZeroLengthCompletionsThanQueuedReads", 9, false},
                                           // A transient stall counts as an empty read queued again.
                                           InGlitch{"OneStall", 0, true}),
                         GlitchName);

// A halted IN endpoint (it stalls every transfer until cleared, which the stack cannot do) must end
// the pipe within a bound, reported once as a lost device, without spinning on the stalls.
TEST_F(EmulatedUsbTest, AHaltedInEndpointEndsInOneLostDeviceReportWithoutSpinning)
{
    PlugServedCamera();
    StackReceivers receivers;
    OpenStack stack(MonikerOf(m_camera), receivers);
    ASSERT_TRUE(stack.Opened());
    ASSERT_TRUE(m_bus->WaitPending(m_camera, 0x81, 1, kBound));
    m_bus->StallIn(m_camera, 1, StallMode::UntilCleared);

    DeviceInfo info;
    EXPECT_FALSE(stack.Enumeration().GetDeviceInfo(info));
    ASSERT_TRUE(receivers.lost.WaitForCount(1));
    const u64 stalls = m_bus->Stats(m_camera).stalls;
    EXPECT_GE(stalls, 1u);
    // Once the pipe has ended, no read is queued on it again.
    Platform::EventCondition_Cpp never;
    EXPECT_FALSE(Platform::WaitSingle(&never, 100));
    EXPECT_EQ(m_bus->Stats(m_camera).stalls, stalls);
    EXPECT_EQ(receivers.lost.All().size(), 1u);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
