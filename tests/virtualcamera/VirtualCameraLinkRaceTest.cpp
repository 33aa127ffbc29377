// The virtual camera when one thread drops a pipe's link while another attaches a new one to the
// same pipe, as the TCP listener's thread and a test do: every pipe thread is joined exactly once.
#include "CameraWireGolden.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Ovrel::Vyx::Testing;

TEST(VirtualCameraLife, DroppingAPipeWhileItIsAttachedAgainJoinsEachPipeThreadOnce)
{
    Scenario scenario;
    scenario.channels = {ChannelConfig()};
    VirtualCamera camera(scenario);

    std::atomic<bool> attaching{true};
    std::atomic<std::size_t> drops{0};
    std::thread dropper([&] {
        while (attaching.load()) {
            camera.DropLink(1);
            ++drops;
        }
    });
    for (int i = 0; i < 300; ++i) {
        MemoryLink link;
        camera.AttachLink(1, link.CameraEnd());
    }
    attaching.store(false);
    dropper.join();
    ASSERT_GT(drops.load(), 0u);

    // The pipe is still served by the link attached last.
    MemoryLink last;
    camera.AttachLink(1, last.CameraEnd());
    TestHost host(last.HostEnd());
    ASSERT_EQ(host.Send(EncodeOpenRequest(OpenRequestPacket())), LinkResult::Ok);
    OpenReplyPacket reply;
    const std::vector<uint8_t> answer = host.Receive();
    ASSERT_EQ(DecodeOpenReply(answer.data(), answer.size(), reply), WireStatus::Ok);
    EXPECT_EQ(reply.status, 0);
    const Journal journal = camera.Snapshot();
    EXPECT_TRUE(journal.pipes.at(1).attached);
    EXPECT_EQ(journal.pipeErrors, 0u);
}
