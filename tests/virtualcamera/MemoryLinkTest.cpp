// The in-memory link: byte order and completeness across threads, its results when an end closes or
// the link is cut, bounded waits, abort checks and its fault switches.
#include "MemoryLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

using namespace Ovrel::Vyx::Testing;
using namespace std::chrono_literals;

namespace {

// Generous bound for things that should happen at once; only reached when something is broken.
constexpr std::chrono::milliseconds kBound = 5s;

// The count of bytes taken is dropped, so callers see just the result. Tests that care about a
// partial write call Write themselves.
LinkResult WriteAll(MemoryLinkEnd& end, const std::vector<uint8_t>& bytes)
{
    std::size_t written = 0;
    return end.Write(bytes.data(), bytes.size(), written, kBound);
}

} // namespace

TEST(MemoryLink, CarriesBytesInOrderBothWaysAcrossThreads)
{
    MemoryLink link(4096);  // small, so that the writer has to wait for the reader many times
    std::vector<uint8_t> sent(300000);
    // The pattern wraps at 256 (7, 8, ... 255, 0, 1 ...), so a lost, doubled or swapped neighbour
    // shows when the buffers are compared.
    std::iota(sent.begin(), sent.end(), uint8_t(7));

    // Sends the whole buffer in pieces of changing size: 1, 4, 13, 40, 121, 364, 1093, 3280, 4841
    // and so on. The step stays between 1 and 5000, so the loop makes progress, and a piece above
    // 4096 cannot fit the queue even when it is empty.
    auto pump = [&](MemoryLinkEnd& from) {
        std::size_t offset = 0;
        std::size_t step = 1;
        while (offset < sent.size()) {
            const std::size_t part = std::min(step, sent.size() - offset);
            std::size_t written = 0;
            if (from.Write(sent.data() + offset, part, written, kBound) != LinkResult::Ok)
                return false;
            // Ok stands for the whole part having gone in, so the offset moves by part and the
            // written count is not needed.
            offset += part;
            step = step * 3 % 5000 + 1;
        }
        return true;
    };
    auto drain = [&](MemoryLinkEnd& to) {
        std::vector<uint8_t> got(sent.size());
        std::size_t n = 0;
        return ReadFull(to, got.data(), got.size(), n, kBound) == LinkResult::Ok && got == sent;
    };
    // Both directions run at once, with this thread as the fourth party. launch::async matters: a
    // deferred pump would not start before get(), and the drain below would wait for bytes nobody
    // sends. std::ref is needed because async copies its arguments.
    auto hostToCamera = std::async(std::launch::async, pump, std::ref(*link.HostEnd()));
    auto cameraToHost = std::async(std::launch::async, pump, std::ref(*link.CameraEnd()));
    auto cameraReads = std::async(std::launch::async, drain, std::ref(*link.CameraEnd()));
    EXPECT_TRUE(drain(*link.HostEnd()));
    EXPECT_TRUE(hostToCamera.get());
    EXPECT_TRUE(cameraToHost.get());
    EXPECT_TRUE(cameraReads.get());
    // The counter covers one direction: 300000, although the link carried twice that.
    EXPECT_EQ(link.HostEnd()->BytesWritten(), sent.size());
}

TEST(MemoryLink, ReadTakesWhatIsThereUpToTheChunkLimit)
{
    MemoryLink link;
    ASSERT_EQ(WriteAll(*link.HostEnd(), {1, 2, 3, 4, 5, 6, 7}), LinkResult::Ok);
    EXPECT_EQ(link.CameraEnd()->Available(), 7u);
    // The limit caps a single Read: 3 bytes come back although 7 are queued and the buffer holds
    // 16.
    link.CameraEnd()->SetMaxReadChunk(3);
    uint8_t buffer[16] = {};
    std::size_t got = 0;
    ASSERT_EQ(link.CameraEnd()->Read(buffer, sizeof buffer, got, 0ms), LinkResult::Ok);
    EXPECT_EQ(got, 3u);
    // Zero lifts the limit, so the next Read takes the remaining 4 and places them right behind
    // the first 3.
    link.CameraEnd()->SetMaxReadChunk(0);
    ASSERT_EQ(link.CameraEnd()->Read(buffer + 3, sizeof buffer - 3, got, 0ms), LinkResult::Ok);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    // Nothing left: a zero time-out returns at once.
    EXPECT_EQ(link.CameraEnd()->Read(buffer, 1, got, 0ms), LinkResult::Timeout);
    // The count is reset on a time-out; it was 4 from the read before.
    EXPECT_EQ(got, 0u);
    // Asking for no bytes succeeds on an empty link, because there is nothing to wait for.
    EXPECT_EQ(link.CameraEnd()->Read(buffer, 0, got, 0ms), LinkResult::Ok);
}

TEST(MemoryLink, ReadTimeOutIsHonoured)
{
    MemoryLink link;
    uint8_t byte = 0;
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.CameraEnd()->Read(&byte, 1, got, 30ms), LinkResult::Timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Two milliseconds of slack below the 30 asked for absorb rounding; the upper bound is wide
    // enough for a busy machine.
    EXPECT_GE(elapsed, 28ms);
    EXPECT_LT(elapsed, 2s);
}

TEST(MemoryLink, ClosingOneEndLetsThePeerDrainThenReportsDisconnected)
{
    MemoryLink link;
    // These two bytes are still queued when the camera end closes, which is what the host's first
    // read depends on.
    ASSERT_EQ(WriteAll(*link.CameraEnd(), {9, 8}), LinkResult::Ok);
    link.CameraEnd()->Close();
    EXPECT_FALSE(link.CameraEnd()->IsOpen());
    EXPECT_FALSE(link.HostEnd()->IsConnected());
    EXPECT_TRUE(link.HostEnd()->IsOpen());

    uint8_t buffer[4] = {};
    std::size_t got = 0;
    // The end that closed itself gets Closed for reads and writes, while its peer gets
    // Disconnected.
    EXPECT_EQ(link.CameraEnd()->Read(buffer, 4, got, 0ms), LinkResult::Closed);
    EXPECT_EQ(WriteAll(*link.CameraEnd(), {1}), LinkResult::Closed);
    // Queued bytes come before the bad news: 2 of the 4 asked for arrive with Ok, and the next
    // read reports the loss.
    EXPECT_EQ(link.HostEnd()->Read(buffer, 4, got, kBound), LinkResult::Ok);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(link.HostEnd()->Read(buffer, 4, got, kBound), LinkResult::Disconnected);
    EXPECT_EQ(WriteAll(*link.HostEnd(), {1}), LinkResult::Disconnected);
}

TEST(MemoryLink, CloseAndDisconnectWakeBlockedCalls)
{
    struct Case {
        const char* name;
        std::function<void(MemoryLink&)> act;
        LinkResult reader;  // of the blocked read at the camera end
        LinkResult writer;  // of the blocked write at the host end
    };
    // The expected pairs follow one rule: the end that closed itself sees Closed, the other end
    // sees Disconnected, and a cut link is Disconnected for both.
    const Case cases[] = {
        {"camera end closed", [](MemoryLink& l) { l.CameraEnd()->Close(); }, LinkResult::Closed,
         LinkResult::Disconnected},
        {"host end closed", [](MemoryLink& l) { l.HostEnd()->Close(); }, LinkResult::Disconnected, LinkResult::Closed},
        {"link cut", [](MemoryLink& l) { l.Disconnect(); }, LinkResult::Disconnected, LinkResult::Disconnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryLink link(4);
        std::size_t written = 0;
        // Four bytes fill the queue exactly, so this succeeds without waiting and the writer below
        // has no room left.
        ASSERT_EQ(link.HostEnd()->Write(std::vector<uint8_t>(4).data(), 4, written, 0ms), LinkResult::Ok);
        link.CameraEnd()->StallReads(true);  // the reader waits although bytes are there
        // The futures are declared after the link, so they are destroyed first, and a future from
        // async waits for its thread. The threads therefore cannot outlive the link they refer to.
        auto reader = std::async(std::launch::async, [&] {
            uint8_t byte = 0;
            std::size_t got = 0;
            return link.CameraEnd()->Read(&byte, 1, got, kLinkWaitForever);
        });
        auto writer = std::async(std::launch::async, [&] {
            const std::vector<uint8_t> more(8, 1);
            std::size_t n = 0;
            return link.HostEnd()->Write(more.data(), more.size(), n, kLinkWaitForever);
        });
        // Still waiting after 20 ms shows that the read is blocked, so its later result comes from
        // the act and not from an early return.
        EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
        c.act(link);
        // A bounded wait comes before get(), which would otherwise hang if the call had not been
        // woken.
        ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
        ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(reader.get(), c.reader);
        EXPECT_EQ(writer.get(), c.writer);
    }
}

TEST(MemoryLink, FullQueueTimesOutWithPartialWriteThenDrains)
{
    MemoryLink link(8);
    const std::vector<uint8_t> bytes(20, 0x42);
    std::size_t written = 0;
    EXPECT_EQ(link.HostEnd()->Write(bytes.data(), bytes.size(), written, 20ms), LinkResult::Timeout);
    // What fitted stays queued after the time-out, so the caller must resume at offset 8; starting
    // again would send the first 8 bytes twice.
    EXPECT_EQ(written, 8u);
    // The remaining 12 bytes exceed the capacity of 8 and the queue is full already, so this write
    // needs the reader below to run alongside it.
    auto rest = std::async(std::launch::async, [&] {
        std::size_t n = 0;
        return link.HostEnd()->Write(bytes.data() + 8, 12, n, kBound);
    });
    std::vector<uint8_t> got(20);
    std::size_t n = 0;
    EXPECT_EQ(ReadFull(*link.CameraEnd(), got.data(), got.size(), n, kBound), LinkResult::Ok);
    EXPECT_EQ(rest.get(), LinkResult::Ok);
    EXPECT_EQ(got, bytes);
}

TEST(MemoryLink, FaultSwitches)
{
    MemoryLink link;
    MemoryLinkEnd& host = *link.HostEnd();
    MemoryLinkEnd& camera = *link.CameraEnd();

    // The next two writes fail with the given result and queue nothing. The third passes, and
    // reading 3 further down shows that 1 and 2 left no trace.
    host.FailNextWrites(2, LinkResult::Timeout);
    EXPECT_EQ(WriteAll(host, {1}), LinkResult::Timeout);
    EXPECT_EQ(WriteAll(host, {2}), LinkResult::Timeout);
    EXPECT_EQ(camera.Available(), 0u);
    EXPECT_EQ(WriteAll(host, {3}), LinkResult::Ok);

    camera.StallReads(true);
    uint8_t byte = 0;
    std::size_t got = 0;
    EXPECT_EQ(camera.Read(&byte, 1, got, 20ms), LinkResult::Timeout);
    // A stalled end still counts the byte as available; the stall holds back Read and loses
    // nothing.
    EXPECT_EQ(camera.Available(), 1u);
    camera.StallReads(false);
    EXPECT_EQ(camera.Read(&byte, 1, got, kBound), LinkResult::Ok);
    EXPECT_EQ(byte, 3);

    // The other direction keeps working while one end is stalled.
    host.StallReads(true);
    EXPECT_EQ(WriteAll(camera, {4}), LinkResult::Ok);
    EXPECT_EQ(WriteAll(host, {5}), LinkResult::Ok);
    EXPECT_EQ(camera.Read(&byte, 1, got, kBound), LinkResult::Ok);
    EXPECT_EQ(byte, 5);

    // A cut link loses what was not read.
    host.Disconnect();
    EXPECT_FALSE(camera.IsConnected());
    EXPECT_EQ(camera.Available(), 0u);
    EXPECT_EQ(camera.Read(&byte, 1, got, 0ms), LinkResult::Disconnected);
    EXPECT_EQ(WriteAll(camera, {6}), LinkResult::Disconnected);
}

TEST(MemoryLink, AbortCheckEndsAWaitingCall)
{
    MemoryLink link;
    std::atomic<bool> abort{false};
    auto reader = std::async(std::launch::async, [&] {
        uint8_t byte = 0;
        std::size_t got = 0;
        return link.HostEnd()->Read(&byte, 1, got, kLinkWaitForever, [&] { return abort.load(); }, 1h);
    });
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    // The flag is set before the wake-up. The other way round, the reader could wake, find it
    // false and sleep on for up to an hour.
    abort = true;
    link.HostEnd()->Interrupt();  // with an hour between checks, only the wake-up can end it in time
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(reader.get(), LinkResult::Aborted);

    // Already set: no byte moves.
    std::size_t written = 0;
    const uint8_t byte = 1;
    // The abort check comes before the transfer, so the write is refused although the queue has
    // room.
    EXPECT_EQ(link.HostEnd()->Write(&byte, 1, written, kBound, [] { return true; }), LinkResult::Aborted);
    EXPECT_EQ(link.CameraEnd()->Available(), 0u);
}

TEST(MemoryLink, ReadFullCollectsAcrossChunksAndStopsOnTimeOut)
{
    MemoryLink link;
    link.CameraEnd()->SetMaxReadChunk(2);
    ASSERT_EQ(WriteAll(*link.HostEnd(), {1, 2, 3, 4, 5}), LinkResult::Ok);
    uint8_t buffer[8] = {};
    std::size_t got = 0;
    // With a chunk limit of 2, five bytes need at least three reads (2, 2, 1), which ReadFull
    // joins into one result.
    EXPECT_EQ(ReadFull(*link.CameraEnd(), buffer, 5, got, kBound), LinkResult::Ok);
    EXPECT_EQ(got, 5u);
    ASSERT_EQ(WriteAll(*link.HostEnd(), {6, 7}), LinkResult::Ok);
    // Three bytes are wanted and two exist. After the time-out, got tells how many were collected,
    // and they stay at the start of the buffer: 6, then 7.
    EXPECT_EQ(ReadFull(*link.CameraEnd(), buffer, 3, got, 20ms), LinkResult::Timeout);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buffer[1], 7);
}
