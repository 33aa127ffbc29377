// Tests of reading and writing TCP pipes against a raw loopback peer: whole blocks, time-outs and
// abort objects (a camera that stops reading cannot hold a writer), writes stopped part-way, closing
// under blocked calls, lost connections marking the device lost once, and interrupted system calls.
#include "VyxTransport_Tcp.h"

#include "LogCapture.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;
using Transport::AbortObjects;
using Transport::PipeInterface;
using Transport::TcpDevice;

// A device with one open pipe to a raw peer.
class TcpPipeFixture : public ::testing::Test {
protected:
    // The order matters: the lost callback is set before Open, so that a loss while opening is
    // counted too, and Accept follows the pipe's Open because it takes the connection which that
    // call made. A failed assertion ends SetUp early and leaves the later members null.
    void SetUp() override
    {
        m_device = std::make_unique<TcpDevice>(m_listener.Moniker());
        m_device->SetNotify(m_lost.Callback());
        ASSERT_EQ(m_device->Open(), Platform::kIoResult_Success);
        m_pipe.reset(m_device->CreatePipe(Transport::kDefaultPipeId));
        ASSERT_EQ(m_pipe->Open(), Platform::kIoResult_Success);
        m_peer = m_listener.Accept();
        ASSERT_TRUE(m_peer.IsValid());
    }

    // Runs even when SetUp stopped half-way, hence the null check on the device. The pipe goes
    // before the device that created it, and the callback is cleared first so that taking the
    // device down adds no calls to the counter.
    void TearDown() override
    {
        m_pipe.reset();
        if (m_device)
            m_device->SetNotify(Universal::FunctionPointer0<void>());
        m_device.reset();
    }

    // Writes blocks of blockSize with the time-out until one does not succeed: the peer reads
    // nothing, so the connection's buffers fill. Answers that result; written counts what went out.
    // A write that ignores its time-out is freed by closing the pipe, and answers success.
    Platform::EnumIoResult FillConnection(std::size_t blockSize, u32 timeoutMs, std::size_t& written)
    {
        // The writes run on their own thread so that this one can bound them. The lambda holds
        // references to the parameters, so every way out of the function calls get() before they
        // go out of scope.
        auto filler = std::async(std::launch::async, [&] {
            const std::vector<uint8_t> block(blockSize, 0x5A);
            written = 0;
            // The 1 GiB cap ends the loop if the connection never fills: with 4096-byte blocks
            // that is 262144 writes. The answer is then success, which callers expecting a
            // time-out turn into a failure.
            for (std::size_t total = 0; total < (1u << 30); total += blockSize) {
                u32 sent = 0;
                const Platform::EnumIoResult result =
                    m_pipe->Write(block.data(), static_cast<u32>(block.size()), nullptr, &sent, timeoutMs);
                // Added before the result is looked at, so that bytes of a block stopped part-way
                // count too and show up as a remainder of the block size.
                written += sent;
                if (result != Platform::kIoResult_Success)
                    return result;
            }
            return Platform::kIoResult_Success;
        });
        if (filler.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "a write ignored its time-out";
            m_pipe->Close();
            filler.get();
            return Platform::kIoResult_Success;
        }
        return filler.get();
    }

    // Members are destroyed in reverse order, so the counter, whose address the device's callback
    // holds, must be declared before the device, and the device before its pipe.
    RawListener m_listener;
    LostCounter m_lost;
    std::unique_ptr<TcpDevice> m_device;
    std::unique_ptr<PipeInterface> m_pipe;
    RawDescriptor m_peer;
};

// ---------------------------------------------------------------------------------------------
// Whole blocks

TEST_F(TcpPipeFixture, ReadsAndWritesWholeBlocks)
{
    // Larger than the connection's buffers, so that both sides go round more than once.
    const std::vector<uint8_t> out = PatternBlock(8u << 20, 1);
    const std::vector<uint8_t> in = PatternBlock(8u << 20, 2);
    // The peer reads first and writes second, the mirror of the pipe's write and read below. If
    // both sides wrote first, both could block on full buffers with nobody reading.
    auto peer = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got(out.size());
        const bool read = ReadAll(m_peer.Get(), got.data(), got.size());
        // Runs even when the read failed: the pipe's read below has no time-out and would
        // otherwise wait for bytes that never come.
        const bool written = WriteAll(m_peer.Get(), in.data(), in.size());
        return read && written && got == out;
    });
    u32 written = 0;
    EXPECT_EQ(m_pipe->Write(out.data(), static_cast<u32>(out.size()), nullptr, &written, 20000),
              Platform::kIoResult_Success);
    EXPECT_EQ(written, out.size());
    std::vector<uint8_t> got(in.size());
    u32 read = 0;
    EXPECT_EQ(m_pipe->Read(got.data(), static_cast<u32>(got.size()), nullptr, &read, Platform::kInfiniteTimeout),
              Platform::kIoResult_Success);
    EXPECT_EQ(read, in.size());
    EXPECT_TRUE(got == in);
    ASSERT_EQ(peer.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(peer.get());
}

TEST_F(TcpPipeFixture, NothingToTransferSucceedsAtOnceEvenWhenClosed)
{
    // The sevens show whether a read of no bytes touched the buffer. The peer sends nothing in
    // this test, so a call that waited for data would hang on its infinite time-out.
    uint8_t buffer[4] = {7, 7, 7, 7};
    u32 count = 0;
    EXPECT_EQ(m_pipe->Read(buffer, 0, nullptr, &count, Platform::kInfiniteTimeout), Platform::kIoResult_Success);
    EXPECT_EQ(m_pipe->Write(buffer, 0, nullptr, &count, Platform::kInfiniteTimeout), Platform::kIoResult_Success);
    m_pipe->Close();
    EXPECT_EQ(m_pipe->Read(buffer, 0, nullptr, &count, Platform::kInfiniteTimeout), Platform::kIoResult_Success);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer[0], 7);
    // Asking for a single byte gives Closed, which shows that the successes just above come from
    // the zero length and not from a pipe that is still open.
    EXPECT_EQ(m_pipe->Read(buffer, 1, nullptr, &count, Platform::kInfiniteTimeout), Platform::kIoResult_Closed);
}

// ---------------------------------------------------------------------------------------------
// Time-outs and abort objects

TEST_F(TcpPipeFixture, ReadTimeOutReportsTheBytesSoFarAndKeepsTheConnection)
{
    const std::vector<uint8_t> block = PatternBlock(8, 3);
    // Only 3 of the 8 bytes asked for are sent, so the read gets some data and then has to wait
    // out its 30 ms.
    ASSERT_TRUE(WriteAll(m_peer.Get(), block.data(), 3));
    uint8_t got[8] = {};
    u32 read = 0;
    const auto start = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [&] { return m_pipe->Read(got, sizeof got, nullptr, &read, 30); });
    if (reader.wait_for(kBound) != std::future_status::ready) {
        m_pipe->Close(); // frees the reader that ignored its time-out
        FAIL() << "the read did not end at its time-out";
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reader.get(), Platform::kIoResult_Timeout);
    // The lower bound leaves 5 ms of slack below the 30 ms time-out; the upper one allows for a
    // slow machine and for starting the thread.
    EXPECT_GE(elapsed, 25ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(read, 3u);
    EXPECT_TRUE(m_pipe->IsConnected());
    EXPECT_TRUE(m_device->IsConnected());

    // The caller goes on where the read stopped; the count adds up.
    ASSERT_TRUE(WriteAll(m_peer.Get(), block.data() + 3, 5));
    // Pointer and length are worked out from read = 3 before the call, so it asks for 5 bytes at
    // offset 3. The same variable receives the count, which is added to what it held: 3 + 5 = 8.
    EXPECT_EQ(m_pipe->Read(got + read, sizeof got - read, nullptr, &read, 5000), Platform::kIoResult_Success);
    EXPECT_EQ(read, 8u);
    EXPECT_EQ(std::memcmp(got, block.data(), block.size()), 0);
}

TEST_F(TcpPipeFixture, AbortObjectsEndARead)
{
    Platform::EventCondition_Cpp abort;
    const AbortObjects abortObjects = {&abort};
    uint8_t got[8] = {};
    u32 read = 0;
    // Two of eight bytes arrive beforehand, so the abort meets a read that has begun and the count
    // must still report 2. The buffer serves as the source here only because the reader has not
    // started.
    ASSERT_TRUE(WriteAll(m_peer.Get(), got, 2));
    auto reader = std::async(std::launch::async, [&] {
        return m_pipe->Read(got, sizeof got, &abortObjects, &read, Platform::kInfiniteTimeout);
    });
    // The read must still be waiting after 20 ms; otherwise its end could not be put down to the
    // abort object.
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    abort.Set();
    if (reader.wait_for(kBound) != std::future_status::ready) {
        // Returning with the reader still blocked would hang the test, because the destructor of a
        // future from std::async waits for its task.
        m_pipe->Close();
        FAIL() << "the read ignored its abort object";
    }
    EXPECT_EQ(reader.get(), Platform::kIoResult_Aborted);
    EXPECT_EQ(read, 2u);
    EXPECT_TRUE(m_pipe->IsConnected());
}

TEST_F(TcpPipeFixture, WriteToACameraThatStopsReadingTimesOutInStep)
{
    // Small blocks: the connection either takes a whole one or none within the time-out.
    std::size_t written = 0;
    ASSERT_EQ(FillConnection(4096, 50, written), Platform::kIoResult_Timeout);
    // A block cut short would leave a remainder: ten whole blocks give 40960, and 100 bytes of an
    // eleventh would make it 41060.
    EXPECT_EQ(written % 4096, 0u);
    EXPECT_TRUE(m_pipe->IsConnected());
    EXPECT_TRUE(m_device->IsConnected());

    // The stream is in step: the peer gets exactly the whole blocks, then the next one.
    const std::vector<uint8_t> last = PatternBlock(4096, 4);
    // Started before the write below, which finds the connection full and can go on only once the
    // peer drains the earlier blocks. The last block is compared at offset written, so a stray or
    // missing byte before it shifts the pattern and fails.
    auto peer = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got(written + last.size());
        return ReadAll(m_peer.Get(), got.data(), got.size()) &&
               std::memcmp(got.data() + written, last.data(), last.size()) == 0;
    });
    EXPECT_EQ(m_pipe->Write(last.data(), static_cast<u32>(last.size()), nullptr, nullptr, 20000),
              Platform::kIoResult_Success);
    ASSERT_EQ(peer.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(peer.get());
}

TEST_F(TcpPipeFixture, AbortObjectsEndAWriteToACameraThatStopsReading)
{
    Platform::EventCondition_Cpp abort;
    const AbortObjects abortObjects = {&abort};
    const std::vector<uint8_t> block(4096, 1);
    // Starts at a value that no result has, so the 0 checked at the end must have been stored by
    // Write. The count of a read, in contrast, is expected to add up over calls.
    u32 sent = 99;
    std::future<Platform::EnumIoResult> writer;
    // A connection that timed a write out can take more a moment later, as the system grows its
    // buffers: the write to abort is one that is still held after the wait; one the connection took
    // is followed by filling it again.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        std::size_t written = 0;
        ASSERT_EQ(FillConnection(4096, 50, written), Platform::kIoResult_Timeout);
        writer = std::async(std::launch::async, [&] {
            return m_pipe->Write(block.data(), static_cast<u32>(block.size()), &abortObjects, &sent,
                                 Platform::kInfiniteTimeout);
        });
        if (writer.wait_for(20ms) == std::future_status::timeout)
            break;
        // Also empties the future, so that the next round can assign a new one. Success means the
        // connection took the block, and it has to be filled again.
        ASSERT_EQ(writer.get(), Platform::kIoResult_Success);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connection never stayed full";
    }
    abort.Set();
    if (writer.wait_for(kBound) != std::future_status::ready) {
        m_pipe->Close();
        FAIL() << "the write ignored its abort object";
    }
    EXPECT_EQ(writer.get(), Platform::kIoResult_Aborted);
    // Nothing of the block went out, so the stream is still in step and the connection can stay
    // open, unlike after a write stopped part-way.
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(m_pipe->IsConnected());
}

TEST_F(TcpPipeFixture, WriteStoppedPartWayClosesTheConnectionAndMarksTheDeviceLost)
{
    // One block larger than the buffers: part of it goes out before the time-out stops it.
    LogCapture log;
    // 64 MiB against a peer that never reads: the buffers take a part and the rest is still
    // waiting when the 50 ms end.
    const std::vector<uint8_t> block(64u << 20, 0x22);
    u32 sent = 0;
    auto writer = std::async(std::launch::async, [&] {
        return m_pipe->Write(block.data(), static_cast<u32>(block.size()), nullptr, &sent, 50);
    });
    if (writer.wait_for(kBound) != std::future_status::ready) {
        m_pipe->Close();
        FAIL() << "the write ignored its time-out";
    }
    // Not Timeout: the peer already holds the start of the block, and a caller that retried the
    // whole block would put the stream out of step.
    EXPECT_EQ(writer.get(), Platform::kIoResult_Disconnected);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, block.size());
    EXPECT_FALSE(m_pipe->IsOpen());
    EXPECT_TRUE(m_device->GetDisconnectedEvent()->IsSet());
    ASSERT_TRUE(m_lost.WaitFor(1));
    EXPECT_EQ(log.Count(L"socket send returned non-success"), 1u) << log.Dump();
    // Closed rather than Disconnected, because the stopped write has closed the pipe itself. The
    // refused call must not count as a second loss.
    EXPECT_EQ(m_pipe->Write(block.data(), 1, nullptr, nullptr, 50), Platform::kIoResult_Closed);
    EXPECT_EQ(m_lost.Count(), 1);
}

// ---------------------------------------------------------------------------------------------
// Closing under blocked calls

TEST_F(TcpPipeFixture, CloseEndsABlockedReadAndABlockedWrite)
{
    uint8_t got[8] = {};
    u32 read = 0;
    // The peer neither sends nor reads, so the read waits with no bytes while the write fills the
    // buffers and then waits as well: both directions of one pipe are blocked at once.
    const std::vector<uint8_t> block(64u << 20, 0x44);
    auto reader = std::async(std::launch::async, [&] {
        return m_pipe->Read(got, sizeof got, nullptr, &read, Platform::kInfiniteTimeout);
    });
    auto writer = std::async(std::launch::async, [&] {
        return m_pipe->Write(block.data(), static_cast<u32>(block.size()), nullptr, nullptr,
                             Platform::kInfiniteTimeout);
    });
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
    m_pipe->Close();
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(reader.get(), Platform::kIoResult_Closed);
    // Closed even if part of the block has gone out: an asked-for close is told apart from a
    // time-out part-way, which gives Disconnected.
    EXPECT_EQ(writer.get(), Platform::kIoResult_Closed);
    EXPECT_EQ(read, 0u);
    // Closing a pipe is no loss of the camera.
    EXPECT_TRUE(m_device->IsConnected());
    EXPECT_EQ(m_lost.Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Lost connections

struct LossCase {
    const char* name;
    bool reset;   // the peer resets instead of closing in order
    bool write;   // the pipe meets it writing instead of reading
};

// GoogleTest prints a parameter with this operator; without it, a failure would show the bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const LossCase& c)
{
    return out << c.name;
}

class TcpPipeLossTest : public TcpPipeFixture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(TcpPipeLossTest, LostConnectionIsADisconnectionThatMarksTheDeviceLostOnce)
{
    // Set up before the peer goes away, so that the messages of the first failing call are
    // captured.
    LogCapture log;
    if (GetParam().reset)
        CloseWithReset(m_peer);
    else
        m_peer.Reset();

    const std::vector<uint8_t> block(4096, 3);
    Platform::EnumIoResult result = Platform::kIoResult_Success;
    if (GetParam().write) {
        // The first sends may still be taken before the reset is seen.
        for (int i = 0; i < 1000 && result == Platform::kIoResult_Success; ++i)
            result = m_pipe->Write(block.data(), static_cast<u32>(block.size()), nullptr, nullptr, 5000);
    } else {
        uint8_t got[16];
        result = m_pipe->Read(got, sizeof got, nullptr, nullptr, 5000);
    }
    EXPECT_EQ(result, Platform::kIoResult_Disconnected);
    // Waits instead of reading the count at once, so that a callback arriving on another thread is
    // seen too.
    ASSERT_TRUE(m_lost.WaitFor(1));
    EXPECT_FALSE(m_device->IsConnected());
    EXPECT_FALSE(m_pipe->IsConnected());

    // Later calls see the loss too, and report nothing more.
    uint8_t one = 0;
    EXPECT_EQ(m_pipe->Read(&one, 1, nullptr, nullptr, 5000), Platform::kIoResult_Disconnected);
    EXPECT_EQ(m_pipe->Write(&one, 1, nullptr, nullptr, 5000), Platform::kIoResult_Disconnected);
    // At least one, since the later calls may log again; it is the lost callback below that must
    // come exactly once.
    EXPECT_GE(log.Count(GetParam().write ? L"socket send returned non-success" : L"socket read returned non-success"),
              1u);
    EXPECT_EQ(m_lost.Count(), 1);
}

// The names become the last part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Peers, TcpPipeLossTest,
                         ::testing::Values(LossCase{"PeerClosesReading", false, false},
                                           LossCase{"PeerResetsReading", true, false},
                                           LossCase{"PeerResetsWriting", true, true}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

TEST_F(TcpPipeFixture, SecondPipeOfALostDeviceReportsNothingMore)
{
    auto second = std::unique_ptr<PipeInterface>(m_device->CreatePipe(Transport::kDefaultPipeId));
    ASSERT_EQ(second->Open(), Platform::kIoResult_Success);
    // SetUp has already taken the first connection, so this Accept gets the one of the second
    // pipe.
    RawDescriptor secondPeer = m_listener.Accept();
    ASSERT_TRUE(secondPeer.IsValid());

    CloseWithReset(m_peer);
    CloseWithReset(secondPeer);
    uint8_t got[4];
    EXPECT_EQ(m_pipe->Read(got, sizeof got, nullptr, nullptr, 5000), Platform::kIoResult_Disconnected);
    ASSERT_TRUE(m_lost.WaitFor(1));
    // The first read has already marked the device lost. This pipe still learns of its own broken
    // connection but must not call back again.
    EXPECT_EQ(second->Read(got, sizeof got, nullptr, nullptr, 5000), Platform::kIoResult_Disconnected);
    second.reset();
    m_pipe.reset();
    m_device->Close();
    // Checked after both pipes are gone and the device is closed, so that a further call from any
    // of these steps would be counted.
    EXPECT_EQ(m_lost.Count(), 1);
}

// ---------------------------------------------------------------------------------------------
// System calls that fail on the way

class TcpPipeSeamTest : public TcpPipeFixture {
protected:
    // Constructed before SetUp runs and destroyed after TearDown, so it is in place for the whole
    // life of the device and pipe. The tests change its fields only once the connection is open.
    ScriptedSocketCalls m_script;
};

TEST_F(TcpPipeSeamTest, DeadLinkFoundByKeepAliveIsALoss)
{
    // Keep-alive that gives up on the camera fails the transfer with ETIMEDOUT: no time-out to retry.
    uint8_t got[8] = {};
    ASSERT_TRUE(WriteAll(m_peer.Get(), got, 4)); // so that the read reaches recv
    m_script.recvError = ETIMEDOUT;
    EXPECT_EQ(m_pipe->Read(got, sizeof got, nullptr, nullptr, 5000), Platform::kIoResult_Disconnected);
    ASSERT_TRUE(m_lost.WaitFor(1));
    EXPECT_FALSE(m_device->IsConnected());
}

TEST_F(TcpPipeSeamTest, DeadLinkMetWritingIsALoss)
{
    const uint8_t data[8] = {};
    // No preparation is needed as for the read: a fresh connection has room, so the write gets to
    // send at once.
    m_script.sendError = ETIMEDOUT;
    EXPECT_EQ(m_pipe->Write(data, sizeof data, nullptr, nullptr, 5000), Platform::kIoResult_Disconnected);
    ASSERT_TRUE(m_lost.WaitFor(1));
    EXPECT_FALSE(m_device->IsConnected());
}

// Values for the script fields of the same names; a 0 leaves that kind of disturbance out.
struct HiccupCase {
    const char* name;
    int pollEintr;
    int recvEintr;
    int recvEagain;
    int sendEintr;
    int sendEagain;
    int sendLimit;
};

std::ostream& operator<<(std::ostream& out, const HiccupCase& c)
{
    return out << c.name;
}

class TcpPipeHiccupTest : public TcpPipeSeamTest, public ::testing::WithParamInterface<HiccupCase> {};

TEST_P(TcpPipeHiccupTest, InterruptedOrShortTransfersStillMoveTheWholeBlock)
{
    const HiccupCase& c = GetParam();
    m_script.pollEintr = c.pollEintr;
    m_script.recvEintr = c.recvEintr;
    m_script.recvEagain = c.recvEagain;
    m_script.sendEintr = c.sendEintr;
    m_script.sendEagain = c.sendEagain;
    m_script.sendLimit = c.sendLimit;

    const std::vector<uint8_t> out = PatternBlock(100000, 5);
    // The peer sends the block back only after getting it intact. If it did not, the pipe's read
    // below ends at its 10 second time-out instead of hanging.
    auto peer = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got(out.size());
        return ReadAll(m_peer.Get(), got.data(), got.size()) && got == out &&
               WriteAll(m_peer.Get(), out.data(), out.size());
    });
    u32 written = 0;
    EXPECT_EQ(m_pipe->Write(out.data(), static_cast<u32>(out.size()), nullptr, &written, 10000),
              Platform::kIoResult_Success);
    EXPECT_EQ(written, out.size());
    std::vector<uint8_t> in(out.size());
    u32 read = 0;
    EXPECT_EQ(m_pipe->Read(in.data(), static_cast<u32>(in.size()), nullptr, &read, 10000), Platform::kIoResult_Success);
    EXPECT_EQ(read, in.size());
    EXPECT_TRUE(in == out);
    ASSERT_EQ(peer.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(peer.get());
    EXPECT_TRUE(m_pipe->IsConnected());
    // Interrupted calls and short transfers are ordinary events, so none of them may mark the
    // device lost.
    EXPECT_EQ(m_lost.Count(), 0);
}

// Each row sets one kind of disturbance, so a failing name points at the call concerned. With
// sendLimit 1000, the 100000 bytes need at least 100 sends.
INSTANTIATE_TEST_SUITE_P(
    Calls, TcpPipeHiccupTest,
    ::testing::Values(HiccupCase{"SignalsDuringWaits", 3, 0, 0, 0, 0, 0},
                      HiccupCase{"InterruptedReceives", 0, 3, 0, 0, 0, 0},
                      HiccupCase{"ReceivesWithNothingThere", 0, 0, 3, 0, 0, 0},
                      HiccupCase{"InterruptedSends", 0, 0, 0, 3, 0, 0},
                      HiccupCase{"SendsWithNoRoom", 0, 0, 0, 0, 3, 0},
                      HiccupCase{"PartialSends", 0, 0, 0, 0, 0, 1000}),
    [](const ::testing::TestParamInfo<HiccupCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
