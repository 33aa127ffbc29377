// The channel's data path against the virtual camera over the in-memory pipe: Data packets cut to the
// camera's maximum payload, reads across and within packets, time-outs that keep the stream in step,
// the one-reader rule, the end of a read when the channel closes, debug mode, and the no-reader mark.
#include "MessagesTestRig.h"

#include "LogCapture.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <numeric>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;

// The values wrap after 255, so in Sequence(300) the byte at index 256 is 0 again. Blocks whose
// distance is not a multiple of 256 still differ, which lets the comparisons notice lost or
// reordered packets.
std::vector<u8> Sequence(std::size_t size, u8 first = 0)
{
    std::vector<u8> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Returns payload lengths in the order of arrival. Packets of other types or channels, such as the
// open requests, are in the same journal and have to be filtered out.
std::vector<std::size_t> DataPayloadsReceived(const Journal& journal, u8 channel, u8 subChannel)
{
    std::vector<std::size_t> sizes;
    for (const ReceivedPacket& packet : journal.received)
        if (packet.header.packetType == uint8_t(PacketType::Data) && packet.header.channel == channel &&
            packet.header.subChannel == subChannel)
            sizes.push_back(packet.header.payloadLength);
    return sizes;
}

// Applies the change to the entries for channel 2 of the default scenario and leaves the rest as
// it is. It must run before the Rig is built, which is why it returns a whole scenario.
Scenario WithChannel2(const std::function<void(ChannelConfig&)>& change)
{
    Scenario scenario = DefaultScenario();
    for (ChannelConfig& config : scenario.channels)
        if (config.channel == 2)
            change(config);
    return scenario;
}

TEST(ChannelDataTest, WriteCutsTheBufferIntoPacketsOfTheCamerasMaximumPayload)
{
    // The limit is part of the camera's open reply, so the channel knows it only after the open;
    // the assertion below confirms that it was taken over.
    Rig rig(WithChannel2([](ChannelConfig& config) { config.reply.maxPayloadLength = 240; }));
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    ASSERT_EQ(channel->GetMaxPayloadLength(), 240);

    const std::vector<u8> bytes = Sequence(1000);
    u32 written = 0;
    EXPECT_EQ(channel->Write(bytes.data(), u32(bytes.size()), {}, &written, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(written, 1000u);
    // A successful Write does not say that the camera has already handled the bytes. Without this
    // wait the snapshot could miss the last packets.
    ASSERT_TRUE(rig.Camera().WaitFor(
        [](const Journal& journal) { return journal.Channel(2, 0)->dataReceived.size() == 1000; }, kBound));
    const Journal journal = rig.Camera().Snapshot();
    // 1000 bytes at 240 each give four full packets, 4 * 240 = 960, and one with the remaining 40.
    EXPECT_EQ(DataPayloadsReceived(journal, 2, 0), (std::vector<std::size_t>{240, 240, 240, 240, 40}));
    EXPECT_EQ(journal.Channel(2, 0)->dataReceived, bytes);
}

TEST(ChannelDataTest, EmptyTransfersNeedNoTrafficAndNullBuffersAreRefused)
{
    LogCapture log; // first: it outlives the threads that log
    Rig rig;
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    // Taken after the open, whose own packets would otherwise be counted as traffic of the empty
    // transfers.
    const uint64_t before = rig.Camera().Snapshot().receivedTotal;
    u8 byte = 0;
    // A value the calls would not produce: it shows that the count is written as 0 and not just
    // left alone.
    u32 count = 77;
    EXPECT_EQ(channel->Write(&byte, 0, {}, &count, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(count, 0u);
    count = 77;
    EXPECT_EQ(channel->Read(&byte, 0, {}, &count, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(count, 0u);
    // With a size of 0 a null buffer is accepted, and so is a null count. The loop further down
    // shows that the same null buffer with a size of 4 is refused.
    EXPECT_EQ(channel->Write(nullptr, 0, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(channel->Read(nullptr, 0, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(rig.Camera().Snapshot().receivedTotal, before);

    // The refusal comes as a thrown error and not as a result code, so both operations need the
    // catch. Both are run with the same checks.
    for (const wchar_t* operation : {L"Write()", L"Read()"}) {
        try {
            // The conversion to std::wstring makes this a comparison of characters; comparing the
            // two pointers would compare addresses.
            if (std::wstring(operation) == L"Write()")
                channel->Write(nullptr, 4, {}, nullptr, kBoundMs);
            else
                channel->Read(nullptr, 4, {}, nullptr, kBoundMs);
            ADD_FAILURE() << "no error";
        } catch (const Universal::ModuleError& error) {
            EXPECT_EQ(error.GetModuleErrorId(), Universal::kGeneralError_InvalidParameter);
            EXPECT_STREQ(error.GetExtraText().CStr(), L"Vyx channel.");
        }
        const auto lines = log.Lines();
        // The log is not cleared between the two passes. Searching for the operation's name keeps
        // the line from Write() out of the count for Read().
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const CapturedLogLine& line) {
                                    return line.m_type == Universal::kLogMsgType_InternalError &&
                                           line.m_text.find(operation) != std::wstring::npos;
                                }),
                  1)
            << log.Dump();
    }
}

TEST(ChannelDataTest, OnePacketServesSeveralReadsAndOneReadTakesSeveralPackets)
{
    Rig rig;
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    const std::vector<u8> big = Sequence(300);
    // The 300 bytes fit within the limit of 1000 and go out as one packet. The first read takes 16
    // of them, and the other 284 must stay available for the second.
    ASSERT_EQ(rig.Camera().SendData(2, 0, big, 1000), LinkResult::Ok);
    std::vector<u8> first(16), second(284);
    EXPECT_EQ(channel->Read(first.data(), 16, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(channel->Read(second.data(), 284, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, big);

    const std::vector<u8> pieces = Sequence(100, 50);
    // Cut at 30, the 100 bytes arrive as packets of 30, 30, 30 and 10. A single read has to gather
    // the four before it succeeds.
    ASSERT_EQ(rig.Camera().SendData(2, 0, pieces, 30), LinkResult::Ok);
    std::vector<u8> whole(100);
    u32 count = 0;
    EXPECT_EQ(channel->Read(whole.data(), 100, {}, &count, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(whole, pieces);
}

TEST(ChannelDataTest, ATimedOutReadReportsWhatArrivedAndTheNextReadGoesOnFromThere)
{
    Rig rig;
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    const std::vector<u8> bytes = Sequence(100);
    // Only 60 of the 100 bytes the read asks for are sent, so it cannot complete and has to end by
    // its time-out.
    ASSERT_EQ(rig.Camera().SendData(2, 0, bytes.data(), 60), LinkResult::Ok);
    std::vector<u8> destination(100, 0xFF);
    u32 count = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel->Read(destination.data(), 100, {}, &count, 40), Platform::kIoResult_Timeout);
    // The bound is a little below the 40 ms of the read, so a timer that fires slightly early does
    // not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
    EXPECT_EQ(count, 60u);

    ASSERT_EQ(rig.Camera().SendData(2, 0, bytes.data() + 60, 40), LinkResult::Ok);
    std::vector<u8> rest(40);
    EXPECT_EQ(channel->Read(rest.data(), 40, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    // The 60 bytes are already in the caller's buffer although the read timed out. They count as
    // consumed, so the next read starts at byte 60 and does not deliver them again.
    EXPECT_EQ(std::vector<u8>(destination.begin(), destination.begin() + 60),
              std::vector<u8>(bytes.begin(), bytes.begin() + 60));
    EXPECT_EQ(rest, std::vector<u8>(bytes.begin() + 60, bytes.end()));
}

TEST(ChannelDataTest, OnlyOneReadMayWaitAtATime)
{
    LogCapture log; // first: it outlives the threads that log
    Rig rig;
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    // Neither read can end before the data comes, so the later of the two finds the other pending.
    auto read = [&] {
        u8 bytes[4] = {};
        try {
            return int(channel->Read(bytes, 4, {}, nullptr, kBoundMs));
        } catch (const Universal::ModuleError& error) {
            // Folds the outcome into one number: the result code of a finished read, -1 for the
            // expected refusal, -2 for another module error. No error may leave the lambda, or
            // get() would throw it again in the test.
            return error.GetModuleErrorId() == Universal::kGeneralError_NotSupported ? -1 : -2;
        }
    };
    auto a = std::async(std::launch::async, read);
    auto b = std::async(std::launch::async, read);
    // The data must not be sent before the refusal is logged. Sent earlier, it could finish one
    // read before the other began, and the second would then wait instead of being refused.
    ASSERT_TRUE(log.WaitFor(L"Only one read may be active at a time for each channel."));
    ASSERT_EQ(rig.Camera().SendData(2, 0, Sequence(4)), LinkResult::Ok);
    ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
    // Which of the two threads comes first is up to the scheduler, so the results are sorted
    // before they are compared.
    std::vector<int> results = {a.get(), b.get()};
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{-1, 0}));
}

TEST(ChannelDataTest, AReadEndsWhenTheCameraClosesTheChannel)
{
    Rig rig;
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    auto read = std::async(std::launch::async, [&] {
        u8 bytes[8];
        return channel->Read(bytes, 8, {}, nullptr, kBoundMs);
    });
    // The test does not wait for the reading thread to start, so the request may arrive before or
    // during the read. The expected result is Closed in both orders.
    ASSERT_EQ(rig.Camera().SendCloseRequest(2, 0), LinkResult::Ok);
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(read.get(), Platform::kIoResult_Closed);
}

TEST(ChannelDataTest, AnEmptyDataPacketHoldsNothingUp)
{
    Rig rig;
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    // The packet is put together by hand and sent raw, with a null payload of length 0.
    PacketHeader header;
    header.packetType = uint8_t(PacketType::Data);
    header.channel = 2;
    ASSERT_EQ(rig.Camera().SendRawPacket(1, EncodeRaw(header, nullptr, 0)), LinkResult::Ok);
    // Nobody reads: a packet with bytes would keep the state thread waiting, an empty one must not.
    EXPECT_EQ(rig.Camera().Ping(2, 0, 0x21, kBound), PingResult::Replied);
    ASSERT_EQ(rig.Camera().SendData(2, 0, Sequence(5, 1)), LinkResult::Ok);
    std::vector<u8> bytes(5);
    // The five bytes come out complete and from the start, so the empty packet neither ended a
    // read nor left anything in front of the data.
    EXPECT_EQ(channel->Read(bytes.data(), 5, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(bytes, Sequence(5, 1));
}

TEST(ChannelDataTest, InDebugModeAReadWaitsWhateverItsTimeOut)
{
    // The flag is in the open reply of channel 2, yet it is the transport that reports debug mode
    // afterwards. The open has to come before the check of IsDebug.
    Rig rig(WithChannel2([](ChannelConfig& config) { config.reply.flags = 1; }));
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    ASSERT_TRUE(rig.Transport().IsDebug());
    auto read = std::async(std::launch::async, [&] {
        u8 bytes[4];
        return channel->Read(bytes, 4, {}, nullptr, 10);
    });
    // Five times the read's own time-out of 10 ms has passed and it is still waiting; only the
    // data sent next lets it finish with success.
    EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(rig.Camera().SendData(2, 0, Sequence(4)), LinkResult::Ok);
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(read.get(), Platform::kIoResult_Success);
}

TEST(ChannelDataTest, AnAbortObjectEndsARead)
{
    Rig rig;
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    // Declared before the future because the reading thread holds a reference to it. Locals are
    // destroyed in reverse order, and the future from std::async waits for its thread first.
    Platform::EventCondition_Cpp abort;
    auto read = std::async(std::launch::async, [&] {
        u8 bytes[4];
        return channel->Read(bytes, 4, {&abort}, nullptr, kBoundMs);
    });
    // May happen before the read has begun to wait; the read has to notice the event in that case
    // too.
    abort.Set();
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(read.get(), Platform::kIoResult_Aborted);
    u8 byte = 0;
    // The event is still set, so a Write that is given it ends as aborted as well, even for a
    // single byte.
    EXPECT_EQ(channel->Write(&byte, 1, {&abort}, nullptr, kBoundMs), Platform::kIoResult_Aborted);
}

TEST(ChannelDataTest, DataNobodyReadsYetIsKeptInOrder)
{
    Rig rig;
    auto channel = MakeOpenChannel(rig.Transport(), 2, 0);
    const std::vector<u8> bytes = Sequence(500, 3);
    // Five packets of 100 bytes are sent before there is a reader, and one read of 500 then has to
    // return them in the order sent.
    ASSERT_EQ(rig.Camera().SendData(2, 0, bytes, 100), LinkResult::Ok);
    // The packets wait in the pipe and in the channel until a reader comes.
    std::vector<u8> received(500);
    EXPECT_EQ(channel->Read(received.data(), 500, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(received, bytes);
}

// The no-reader mark: data for a marked channel is dropped instead of holding up the pipe, also when
// the payload was already waiting when the mark was set; unmarked, the channel reads again.
TEST(ChannelDataTest, DataForAChannelMarkedAsHavingNoReaderIsDroppedAndThePipeGoesOn)
{
    LogCapture log; // first: it outlives the threads that log
    Rig rig;
    auto channel0 = MakeOpenChannel(rig.Transport(), 0, 0);
    // Both channels share the rig's one transport, so a payload stuck on channel 0 would also keep
    // channel 2 from being served.
    auto channel2 = MakeOpenChannel(rig.Transport(), 2, 0);

    channel0->SetNoReader(true);
    ASSERT_EQ(rig.Camera().SendData(0, 0, Sequence(50)), LinkResult::Ok);
    // The ping is sent after the data on the same pipe. A reply therefore shows that the 50 bytes
    // were passed over and did not block what follows.
    EXPECT_EQ(rig.Camera().Ping(2, 0, 0x31, kBound), PingResult::Replied);
    EXPECT_TRUE(log.WaitFor(L"Vyx channel 0.0 has no reader: dropping 50 bytes of data."));

    channel0->SetNoReader(false);
    // The size differs from the 50 bytes before, which lets the two log lines be told apart.
    ASSERT_EQ(rig.Camera().SendData(0, 0, Sequence(30, 100)), LinkResult::Ok);
    // Unmarked and unread, the payload waits: the mark set now lets it go.
    channel0->SetNoReader(true);
    EXPECT_EQ(rig.Camera().Ping(2, 0, 0x32, kBound), PingResult::Replied);
    EXPECT_TRUE(log.WaitFor(L"Vyx channel 0.0 has no reader: dropping 30 bytes of data."));

    channel0->SetNoReader(false);
    // The values start at 200, while the dropped payloads held 0 to 49 and 100 to 129. A leftover
    // of either would show in the comparison.
    ASSERT_EQ(rig.Camera().SendData(0, 0, Sequence(8, 200)), LinkResult::Ok);
    std::vector<u8> bytes(8);
    EXPECT_EQ(channel0->Read(bytes.data(), 8, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(bytes, Sequence(8, 200));
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
